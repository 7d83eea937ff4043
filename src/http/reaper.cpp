// The reaper of ended sessions' Servers.
#include "http/reaper.hpp"

namespace mcpdemo::http {

Reaper::Reaper() : thread_([this] { run(); }) {}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Reaper::add(Reaped server, Place& place) noexcept {
  // A Server none of whose tasks runs (that of a modern request answered at once, say) goes at
  // once, on the caller's thread: its session has ended, so nothing can start another.
  if (server->running.idle()) {
    server.reset();
    return;
  }
  // The record moves between lists without allocating, so the Server cannot end up nowhere (or be
  // destroyed here while its tasks run).
  auto it = place.begin();
  *it = std::move(server);
  Server& added = **it;
  {
    std::lock_guard lock(mu_);
    running_.splice(running_.end(), place, it);
  }
  // Called once the last task has ended: at once if none runs, else on that task's thread. Two
  // pointers, which std::function holds in place, without allocating.
  added.running.whenZero([this, it] {
    // Notified under the lock: once it is let go, the reaper may finish and be destroyed.
    std::lock_guard lock(mu_);
    done_.splice(done_.end(), running_, it);
    changed_.notify_one();
  });
}

void Reaper::run() {
  for (;;) {
    std::list<Reaped> done;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !done_.empty() || (closing_ && running_.empty()); });
      if (done_.empty()) return;
      done.swap(done_);
    }
    // The Servers are destroyed here: the task that ended each one's last call has let go of it.
  }
}

}  // namespace mcpdemo::http
