// Byte budgets: a limit on what all holders of one kind of memory hold together, and the grant that
// gives back what was taken from one when it goes.
//
// Any thread: the count is one atomic, so the reaper thread and the io threads share a budget
// without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace mcpdemo::http {

class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `bytes` when they fit under the limit beside what is taken; false, taking nothing, when
  // they do not.
  bool take(std::size_t bytes);
  // Gives back bytes taken before.
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes already taken from a budget, given back when the grant is destroyed: whoever ends up
// holding it frees them, on whatever thread.
class Grant {
 public:
  Grant() = default;
  Grant(Budget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  Grant(Grant&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  Grant& operator=(Grant&& other) noexcept {
    if (this != &other) {
      if (budget_) budget_->give(bytes_);
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~Grant() {
    if (budget_) budget_->give(bytes_);
  }

  // Hands the bytes over to whoever keeps count of them from now on.
  std::size_t release() {
    budget_ = nullptr;
    return std::exchange(bytes_, 0);
  }

 private:
  Budget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace mcpdemo::http
