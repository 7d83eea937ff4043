// The wait group.
#include "runtime/wait_group.hpp"

namespace mcpdemo {

WaitGroup::Token WaitGroup::add() {
  count_.fetch_add(1, std::memory_order_relaxed);
  return Token(this);
}

void WaitGroup::done() {
  // A count that stays above zero falls without the lock.
  std::size_t n = count_.load(std::memory_order_relaxed);
  while (n > 1)
    if (count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  // The fall to zero happens under the lock, which wait() holds from its check to its sleep: so
  // the wake-up cannot fall between them, and wait() cannot return (and the group be destroyed)
  // before this has let go of the lock. After that, only what whenZero left is called, from a
  // local: it may destroy the group.
  std::function<void()> then;
  {
    std::lock_guard lock(mu_);
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    zero_.notify_all();
    then = std::exchange(then_, nullptr);
  }
  if (then) then();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_.load(std::memory_order_acquire) == 0; });
}

bool WaitGroup::idle() const {
  // Under the lock: the fall to zero happens under it, and nothing touches the group after that.
  std::lock_guard lock(mu_);
  return count_.load(std::memory_order_acquire) == 0;
}

void WaitGroup::whenZero(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    if (count_.load(std::memory_order_acquire) != 0) {
      then_ = std::move(then);
      return;
    }
  }
  then();
}

}  // namespace mcpdemo
