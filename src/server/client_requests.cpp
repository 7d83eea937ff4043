// Requests to the client and the routing of their answers.
#include "server/client_requests.hpp"

#include <utility>

namespace mcpdemo {

ClientRequests::Open ClientRequests::open(Scheduler& scheduler) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(scheduler);
  std::lock_guard lock(mu_);
  std::int64_t id = ++nextID_;
  std::string key = std::to_string(id);
  pending_.emplace(key, waiter);
  return {id, std::move(key), std::move(waiter)};
}

void ClientRequests::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

void ClientRequests::route(const Message& msg, std::string_view line) {
  // Only an id written with exactly the digits of a request's id matches: a string "1001", 1001.0
  // or 1.001e3 do not.
  if (!msg.id) return;
  std::string key = json::compact(*msg.id);
  std::shared_ptr<Scheduler::ResponseWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      waiter = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (waiter) waiter->put(std::string(line));
}

}  // namespace mcpdemo
