// The wait group.
#include "runtime/wait_group.hpp"

namespace mcpdemo {

WaitGroup::Token WaitGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
  return Token(this);
}

void WaitGroup::done() {
  // Notifying under the lock: once wait() returns, this object may be gone, and nothing here
  // touches it after the unlock.
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace mcpdemo
