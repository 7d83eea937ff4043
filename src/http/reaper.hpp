// The reaper: destroys the Servers of ended sessions, each once its own tool tasks are done
// (whatever those of the others do), on a thread of its own: an ended session's calls have been
// told to end, and a task may still be on its way out (a tool that does not pause).
//
// Threads: add() from any thread; a Server with no task running is destroyed there and then, the
// others on the reaper's thread. The bytes a call
// holds in the call budget are held by its task, which gives them back as it ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <list>

#include "server/server.hpp"

namespace mcpdemo::http {

// The destructor waits for every Server added.
class Reaper {
 public:
  Reaper();
  ~Reaper();
  // Should it throw (no memory), the Server is left with the caller.
  void add(std::unique_ptr<Server>&& server);

 private:
  using Reaped = std::unique_ptr<Server>;
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Reaped> running_;  // guarded by mu_: tasks still run
  std::list<Reaped> done_;     // guarded by mu_: to destroy now
  bool closing_ = false;                         // guarded by mu_
  std::thread thread_;
};

}  // namespace mcpdemo::http
