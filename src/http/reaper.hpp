// The reaper: destroys the Servers of ended sessions, each once its own tool tasks are done
// (whatever those of the others do), on a thread of its own, so that a call whose session is gone
// still runs to its end.
//
// Threads: add() from any thread; the Servers are destroyed on the reaper's thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/server.hpp"

namespace mcpdemo::http {

// The destructor waits for every Server added.
class Reaper {
 public:
  Reaper();
  ~Reaper();
  void add(std::unique_ptr<Server> server);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<Server*, std::unique_ptr<Server>> running_;  // guarded by mu_: tasks still run
  std::vector<std::unique_ptr<Server>> done_;                     // guarded by mu_: to destroy now
  bool closing_ = false;                         // guarded by mu_
  std::thread thread_;
};

}  // namespace mcpdemo::http
