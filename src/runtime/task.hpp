// Coroutine task types: Task<T>, a lazily started coroutine awaited by another, and Detached, a
// coroutine that nobody awaits.
//
// A Task runs on whatever thread resumes it; it is moved between threads only through the
// Scheduler (scheduler.hpp). Tasks report failures as values; an exception that escapes one all the
// same (std::bad_alloc, from an allocation that failed) is thrown again to its awaiter, and one that
// escapes a Detached coroutine ends the process.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace mcpdemo {

// Produces a T for the coroutine that awaits it; starts when awaited, and resumes its awaiter when
// it ends. Owns its frame: a Task destroyed before it ran destroys the frame unrun.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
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
    void unhandled_exception() { error = std::current_exception(); }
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
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return std::move(*h_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A task that has its value already.
template <class T>
Task<T> ready(T value) {
  co_return std::move(value);
}

// A coroutine that nobody awaits: it starts at once, on the calling thread, and frees its frame
// when it ends. Whatever it owns (its parameters) lives exactly as long as it runs.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace mcpdemo
