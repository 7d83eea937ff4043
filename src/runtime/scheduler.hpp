// The Scheduler: the pool that runs tasks, one deadline queue for every pause, and the response
// waiter, a one-slot channel raced against a deadline.
//
// A paused task costs its frames and one deadline entry; no thread and no timer of its own. That is
// what lets a server hold a million calls in flight.
//
// The contract:
// - Threads. schedule(), sleepFor(), post() and ResponseWaiter::put() may be called from any
//   thread, tasks included. drain() and the destructor block their caller and are called by the
//   owner, never from a task.
// - Lifetime. The Scheduler outlives every task that it runs or holds, and every ResponseWaiter.
// - Order. Tasks made ready together run in the order they were made ready; deadlines are served in
//   batches, so a pause ends up to a millisecond late, never early (except while draining).
// - Shutdown. drain() ends every pause at once: sleeps end early, answer waits end as timed out,
//   and a pause that begins while draining ends at once too. It returns when no task is ready,
//   running or paused. So no frame is left in the queue (none leaked), and the destructor, which
//   drains before it stops its threads, resumes nothing afterwards. Whoever owns the Scheduler stops
//   starting tasks and delivering answers before draining.
// - Locking. One mutex guards the ready queue, the deadline queue and every ResponseWaiter; it is
//   never held while a task runs, and nothing else is locked while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcpdemo {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // `workers` threads run the tasks and one more serves the deadlines. With no workers, nothing
  // runs until the owner calls drain(), which then runs every task on the owner's thread: a runtime
  // that a test controls. `beforeIdle`, when given, runs on a worker each time it has run out of
  // ready tasks, before it waits for more (the stdio entry writes the lines the worker queued).
  explicit Scheduler(std::size_t workers, std::function<void()> beforeIdle = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // co_await schedule(): continues the awaiting task on a worker.
  auto schedule() {
    struct Awaiter {
      Scheduler& s;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { s.post(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

  // co_await sleepFor(d): continues the awaiting task on a worker once `d` has passed. Zero or
  // less does not pause at all.
  auto sleepFor(std::chrono::nanoseconds d) {
    // The deadline is taken when the task suspends, right after this call: the awaiter, which a
    // paused task keeps in its frame, holds just the duration.
    struct Awaiter {
      Scheduler& s;
      std::chrono::nanoseconds d;
      bool await_ready() const noexcept { return d.count() <= 0; }
      void await_suspend(std::coroutine_handle<> h) { s.resumeAt(Clock::now() + d, h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, d};
  }

  // Makes `h` ready to run on a worker; while the calling thread holds its posts, at its
  // releasePosts().
  void post(std::coroutine_handle<> h);

  // From holdPosts() on, the tasks that the calling thread makes ready wait in a batch of its own;
  // each releasePosts() sends the batch to the workers together (one lock, and at most one wake-up
  // per worker, for the whole batch) and the thread goes on holding: the hold lasts as long as the
  // thread. The reading task holds its posts for good, and releases them each time it has handled
  // the input read so far, before it reads more.
  void holdPosts();
  void releasePosts();

  // Ends every pause and runs until no task is ready, running or paused (see the contract above).
  void drain();

  class ResponseWaiter;

 private:
  struct Sleep {
    Clock::time_point when;
    std::coroutine_handle<> h;
    bool operator>(const Sleep& o) const { return when > o.when; }
  };
  using AnswerDeadlines = std::multimap<Clock::time_point, ResponseWaiter*>;

  void resumeAt(Clock::time_point when, std::coroutine_handle<> h);
  // The rest run with mu_ held.
  void makeReady(std::coroutine_handle<> h);
  // Moves every pause due by `now` (every pause, while draining) to the ready queue.
  void expire(Clock::time_point now);
  bool quiet() const;
  void serveDeadlines();
  void work();

  const std::function<void()> beforeIdle_;
  std::mutex mu_;
  std::condition_variable readyChanged_;      // workers wait on it for work
  std::condition_variable deadlinesChanged_;  // the timer waits on it for an earlier deadline
  std::condition_variable quietChanged_;      // drain() waits on it
  std::deque<std::coroutine_handle<>> ready_;
  std::vector<Sleep> sleeps_;        // a min-heap by time
  AnswerDeadlines answerDeadlines_;  // the deadlines of waiting ResponseWaiters, withdrawn by answers
  std::size_t idle_ = 0;             // workers waiting for work
  std::size_t running_ = 0;          // tasks being run by workers
  bool draining_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

// A response waiter: carries one answer from whoever receives it to the one task waiting for it,
// raced against a deadline. Protocol (all under the scheduler's mutex):
// - put() stores the first answer and drops any later one. If the task waits already, put()
//   withdraws the wait's deadline entry and makes the task ready: the answer won.
// - wait(deadline) continues at once when the answer is there already; otherwise it suspends the
//   task with one entry in the deadline queue. When the deadline comes first, the timer removes the
//   entry and makes the task ready: the wait has timed out and a later put() is dropped.
// - The waiting task is resumed exactly once and receives the answer, or nothing on time-out.
// Owned by the waiting task; whoever puts holds it too (a shared_ptr) until put() returns.
class Scheduler::ResponseWaiter {
 public:
  explicit ResponseWaiter(Scheduler& scheduler) : s_(scheduler) {}
  ~ResponseWaiter();
  ResponseWaiter(const ResponseWaiter&) = delete;
  ResponseWaiter& operator=(const ResponseWaiter&) = delete;

  // Hands over the answer; false when it is dropped (one came before, or the wait has timed out).
  bool put(std::string answer);

  // co_await wait(deadline): the answer, or nothing when `deadline` comes first. Once per waiter.
  auto wait(Clock::time_point deadline) {
    struct Awaiter {
      ResponseWaiter& w;
      Clock::time_point deadline;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> h) { return w.suspend(h, deadline); }
      std::optional<std::string> await_resume() { return w.take(); }
    };
    return Awaiter{*this, deadline};
  }

 private:
  friend class Scheduler;
  // False when the task need not suspend: the answer is there, or the scheduler is draining.
  bool suspend(std::coroutine_handle<> h, Clock::time_point deadline);
  std::optional<std::string> take();

  Scheduler& s_;
  // Guarded by s_.mu_.
  std::optional<std::string> answer_;
  std::coroutine_handle<> waiting_;
  std::optional<AnswerDeadlines::iterator> entry_;  // while the task waits
  bool closed_ = false;                             // the task has been resumed: put() drops
};

}  // namespace mcpdemo
