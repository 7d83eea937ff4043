// The reaper: destroys the Servers of ended sessions, each once its own tool tasks are done
// (whatever those of the others do), on a thread of its own, so that a call whose session is gone
// still runs to its end.
//
// Threads: add() from any thread; the Servers are destroyed on the reaper's thread, and the bytes
// their calls held in the call budget come back from there (budgets are atomic).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <list>

#include "server/server.hpp"
#include "http/budget.hpp"

namespace mcpdemo::http {

// The destructor waits for every Server added.
class Reaper {
 public:
  Reaper();
  ~Reaper();
  // `calls` is given back once the Server is destroyed: the bytes its calls hold. Should it throw
  // (no memory), both are left with the caller.
  void add(std::unique_ptr<Server>&& server, Grant&& calls = Grant());

 private:
  struct Reaped {
    Grant calls;  // declared first, so destroyed after the Server that holds the calls
    std::unique_ptr<Server> server;
  };
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Reaped> running_;  // guarded by mu_: tasks still run
  std::list<Reaped> done_;     // guarded by mu_: to destroy now
  bool closing_ = false;                         // guarded by mu_
  std::thread thread_;
};

}  // namespace mcpdemo::http
