// The reaper: destroys the Servers of ended sessions, each once its own tool tasks are done
// (whatever those of the others do), on a thread of its own: an ended session's calls have been
// told to end, and a task may still be on its way out (a tool that does not pause).
//
// Threads: add() from any thread; a Server with no task running is destroyed there and then, the
// others on the reaper's thread. The bytes that a call held in the call budget went back as its
// session ended it (Server::endCalls), before its Server came here.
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
  using Reaped = std::unique_ptr<Server>;
  // Where a Server waits on the reaper's lists: made with its session, so that handing the Server
  // over at the session's end (in its destructor, too) allocates nothing and cannot fail.
  using Place = std::list<Reaped>;
  static Place place() { return Place(1); }

  Reaper();
  ~Reaper();
  // Takes the Server, in `place` (one from place(), emptied by it). Allocates nothing, throws
  // nothing.
  void add(Reaped server, Place& place) noexcept;

 private:
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Reaped> running_;  // guarded by mu_: tasks still run
  std::list<Reaped> done_;     // guarded by mu_: to destroy now
  bool closing_ = false;                         // guarded by mu_
  std::thread thread_;
};

}  // namespace mcpdemo::http
