// Tool tasks: a minimal coroutine task type, the thread pool that runs them, one shared deadline
// queue for every pause, and the wait group that counts running tasks.
//
// A tool call costs one coroutine frame per level of co_await and, while it pauses, one entry in
// the deadline queue; no thread and no timer object of its own. That is what lets the server hold a
// million calls in flight. Every function here may be called from any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A lazily started coroutine that produces a T for the coroutine that awaits it.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct ResumeAwaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          return h.promise().continuation;
        }
        void await_resume() noexcept {}
      };
      return ResumeAwaiter{};
    }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A task that has its value already.
template <class T>
Task<T> ready(T value) {
  co_return std::move(value);
}

// A coroutine that nobody awaits: it starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// Counts running tasks; wait() returns once the count is back to zero.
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
  void wait();

 private:
  void done();
  std::mutex mu_;
  std::condition_variable zero_;
  std::size_t count_ = 0;  // guarded by mu_
};

class Scheduler;

// A response waiter: a one-slot channel that carries one answer from the reading task to a task
// waiting in Scheduler::receive, raced against a deadline. Protocol: the reading task puts at most
// one answer and never blocks; the waiting task is resumed exactly once, by whichever of the answer
// and the deadline comes first. An answer that comes after the deadline won is dropped with the
// slot, and the deadline's entry finds the slot settled and does nothing.
class AnswerSlot {
 public:
  explicit AnswerSlot(Scheduler& scheduler) : scheduler_(scheduler) {}
  void put(std::string answer);

 private:
  friend class Scheduler;
  // True for the first caller only: the one that resumes the waiting task.
  bool settle();

  Scheduler& scheduler_;
  std::mutex mu_;
  std::optional<std::string> answer_;  // guarded by mu_
  std::coroutine_handle<> waiting_;    // guarded by mu_: the task suspended in receive
  bool settled_ = false;               // guarded by mu_: the waiting task has been resumed
};

// The pool that runs tool tasks, and the deadline queue that resumes paused ones.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Scheduler(std::size_t threads);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // co_await schedule(): continues the awaiting coroutine on a pool thread.
  auto schedule() {
    struct Awaiter {
      Scheduler& s;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { s.post(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

  // co_await sleepFor(d): resumes the awaiting coroutine on a pool thread once `d` has passed (up to
  // a millisecond later: deadlines are served in batches). Zero or less does not pause at all.
  auto sleepFor(std::chrono::nanoseconds d) {
    struct Awaiter {
      Scheduler& s;
      Clock::time_point when;
      bool skip;
      bool await_ready() const noexcept { return skip; }
      void await_suspend(std::coroutine_handle<> h) { s.resumeAt(when, h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, Clock::now() + d, d.count() <= 0};
  }

  // co_await receive(slot, deadline): the answer put into `slot`, or nothing when `deadline`
  // comes first. Only one task may wait on a slot.
  auto receive(std::shared_ptr<AnswerSlot> slot, Clock::time_point deadline) {
    struct Awaiter {
      Scheduler& s;
      std::shared_ptr<AnswerSlot> slot;
      Clock::time_point deadline;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { s.wait(slot, deadline, h); }
      std::optional<std::string> await_resume() {
        std::lock_guard lock(slot->mu_);
        return std::move(slot->answer_);
      }
    };
    return Awaiter{*this, std::move(slot), deadline};
  }

  void post(std::coroutine_handle<> h);
  void post(std::span<const std::coroutine_handle<>> hs);
  void resumeAt(Clock::time_point when, std::coroutine_handle<> h, std::shared_ptr<AnswerSlot> race = nullptr);

 private:
  struct Deadline {
    Clock::time_point when;
    std::coroutine_handle<> h;
    std::shared_ptr<AnswerSlot> race;  // when set, h is resumed only if the deadline settles it
    bool operator>(const Deadline& o) const { return when > o.when; }
  };
  // Suspends `h` on `slot` until its answer or `deadline`. Nothing after the slot publishes `h`
  // touches the awaiter: the task may already run again on another thread.
  void wait(std::shared_ptr<AnswerSlot> slot, Clock::time_point deadline, std::coroutine_handle<> h);
  void serveDeadlines();

  void work();

  // The pool: tasks ready to run, taken in order by the worker threads. A post wakes a worker only
  // when one is idle, so a busy pool takes a stream of posts without a system call each.
  std::mutex readyMu_;
  std::condition_variable readyChanged_;
  std::deque<std::coroutine_handle<>> ready_;  // guarded by readyMu_
  std::size_t idle_ = 0;                       // guarded by readyMu_: workers waiting for work
  bool closing_ = false;                       // guarded by readyMu_
  std::vector<std::thread> workers_;

  // The deadline queue, served by the timer thread.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Deadline> deadlines_;  // a min-heap by time; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread timer_;
};
