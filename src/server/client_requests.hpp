// Requests to the client: the ids the server gives its own requests, and the waiter of each one's
// answer until it comes or its time-out ends the wait (Server::askClient).
//
// Threads: a tool task opens a request; the reading task routes the client's response to it. The
// lock is never held while another is taken, nor while a waiter is woken.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/scheduler.hpp"
#include "server/intake.hpp"

namespace mcpdemo {

class ClientRequests {
 public:
  // A request to the client waiting for its answer.
  struct Open {
    std::int64_t id;
    std::string key;  // the id as compact JSON text
    std::shared_ptr<Scheduler::ResponseWaiter> waiter;
  };
  // Gives out the next id, with the waiter of its answer. The entry exists before the request is
  // written, so an answer that comes back at once finds it.
  Open open(Scheduler& scheduler);
  // Forgets a request whose wait has ended without an answer.
  void forget(const std::string& key);
  // Hands a client's response (the trimmed line) to the request waiting for it, if any.
  void route(const Message& msg, std::string_view line);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Scheduler::ResponseWaiter>> pending_;
  std::int64_t nextID_ = 1000;
};

}  // namespace mcpdemo
