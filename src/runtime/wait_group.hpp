// A wait group: counts running tasks, and lets one thread wait until none is left.
//
// add() and the Token's destruction may happen on any thread; wait() blocks its caller, so it is
// never called from a task. The group must outlive every Token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace mcpdemo {

class WaitGroup {
 public:
  // Proof of one count: lowers it when destroyed, on whatever path that happens.
  class Token {
   public:
    explicit Token(WaitGroup* group) : group_(group) {}
    Token(Token&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (group_) group_->done();
    }

   private:
    WaitGroup* group_;
  };

  Token add();
  // Returns once the count is zero.
  void wait();
  // Whether the count is zero and whatever brought it there has let go of the group: when nothing
  // can add to it any more, the group may then be destroyed.
  bool idle() const;
  // Calls `then` once the count is zero: at once on the caller's thread if it is zero now, else on
  // the thread whose Token brings it to zero, once that has let go of the group: `then` may
  // destroy it. At most one is pending.
  void whenZero(std::function<void()> then);

 private:
  void done();
  // The count changes without the lock, but for its fall to zero.
  std::atomic<std::size_t> count_ = 0;
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::function<void()> then_;  // guarded by mu_
};

}  // namespace mcpdemo
