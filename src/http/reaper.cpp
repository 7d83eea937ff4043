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

void Reaper::add(std::unique_ptr<Server> server) {
  Server* raw = server.get();
  {
    std::lock_guard lock(mu_);
    running_.emplace(raw, std::move(server));
  }
  // Called once the last task has ended: at once if none runs, else on that task's thread.
  raw->running.whenZero([this, raw] {
    // Notified under the lock: once it is let go, the reaper may finish and be destroyed.
    std::lock_guard lock(mu_);
    auto it = running_.find(raw);
    done_.push_back(std::move(it->second));
    running_.erase(it);
    changed_.notify_one();
  });
}

void Reaper::run() {
  for (;;) {
    std::vector<std::unique_ptr<Server>> done;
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
