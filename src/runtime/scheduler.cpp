// The pool, the deadline queue and the response waiter.
#include "runtime/scheduler.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace mcpdemo {

Scheduler::Scheduler(std::size_t workers, std::function<void()> beforeIdle) : beforeIdle_(std::move(beforeIdle)) {
  if (workers == 0) return;
  timer_ = std::thread([this] { serveDeadlines(); });
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

Scheduler::~Scheduler() {
  drain();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  readyChanged_.notify_all();
  deadlinesChanged_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (std::thread& w : workers_) w.join();
}

namespace {
// The posts that the calling thread holds, and the Scheduler they are for; none when it holds none.
thread_local std::vector<std::coroutine_handle<>>* heldPosts = nullptr;
thread_local const Scheduler* heldFor = nullptr;
}  // namespace

void Scheduler::post(std::coroutine_handle<> h) {
  if (heldFor == this) return heldPosts->push_back(h);
  std::lock_guard lock(mu_);
  makeReady(h);
}

void Scheduler::holdPosts() {
  static thread_local std::vector<std::coroutine_handle<>> batch;
  heldPosts = &batch;
  heldFor = this;
}

void Scheduler::releasePosts() {
  if (heldFor != this || heldPosts->empty()) return;
  {
    std::lock_guard lock(mu_);
    ready_.insert(ready_.end(), heldPosts->begin(), heldPosts->end());
    if (idle_ > 1 && heldPosts->size() > 1) {
      readyChanged_.notify_all();
    } else if (idle_ > 0) {
      readyChanged_.notify_one();
    }
  }
  heldPosts->clear();
}

void Scheduler::makeReady(std::coroutine_handle<> h) {
  ready_.push_back(h);
  // A worker is woken only when one is idle, so a busy pool takes a stream of posts without a
  // system call each.
  if (idle_ > 0) readyChanged_.notify_one();
}

void Scheduler::resumeAt(Clock::time_point when, std::coroutine_handle<> h) {
  std::lock_guard lock(mu_);
  if (draining_) return makeReady(h);
  bool earliest = sleeps_.empty() || when < sleeps_.front().when;
  sleeps_.push_back(Sleep{when, h});
  std::push_heap(sleeps_.begin(), sleeps_.end(), std::greater<>());
  if (earliest) deadlinesChanged_.notify_one();
}

void Scheduler::expire(Clock::time_point now) {
  while (!sleeps_.empty() && (draining_ || sleeps_.front().when <= now)) {
    std::pop_heap(sleeps_.begin(), sleeps_.end(), std::greater<>());
    makeReady(sleeps_.back().h);
    sleeps_.pop_back();
  }
  while (!answerDeadlines_.empty() && (draining_ || answerDeadlines_.begin()->first <= now)) {
    ResponseWaiter* w = answerDeadlines_.begin()->second;
    answerDeadlines_.erase(answerDeadlines_.begin());
    w->entry_.reset();
    w->closed_ = true;
    makeReady(w->waiting_);
  }
}

bool Scheduler::quiet() const {
  return ready_.empty() && running_ == 0 && sleeps_.empty() && answerDeadlines_.empty();
}

void Scheduler::drain() {
  std::unique_lock lock(mu_);
  draining_ = true;
  if (workers_.empty()) {
    // No threads: run everything here.
    for (;;) {
      expire(Clock::now());
      if (ready_.empty()) break;
      std::coroutine_handle<> h = ready_.front();
      ready_.pop_front();
      lock.unlock();
      h.resume();
      lock.lock();
    }
  } else {
    expire(Clock::now());
    quietChanged_.wait(lock, [this] { return quiet(); });
  }
  draining_ = false;
}

void Scheduler::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (beforeIdle_) {
        lock.unlock();
        beforeIdle_();
        lock.lock();
        if (!ready_.empty()) continue;
      }
      if (stopping_) return;
      if (draining_ && quiet()) quietChanged_.notify_all();
      ++idle_;
      readyChanged_.wait(lock);
      --idle_;
      continue;
    }
    std::coroutine_handle<> h = ready_.front();
    ready_.pop_front();
    ++running_;
    lock.unlock();
    h.resume();
    lock.lock();
    --running_;
  }
}

void Scheduler::serveDeadlines() {
  // Deadlines are served in batches: the timer sleeps until the earliest one plus kSlack, then
  // makes ready everything due by then. A pause thus ends up to kSlack late, never early, and a
  // stream of pauses ending microseconds apart costs one wake-up per batch rather than one each.
  constexpr std::chrono::milliseconds kSlack(1);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    expire(now);
    std::optional<Clock::time_point> next;
    if (!sleeps_.empty()) next = sleeps_.front().when;
    if (!answerDeadlines_.empty() && (!next || answerDeadlines_.begin()->first < *next))
      next = answerDeadlines_.begin()->first;
    if (next) {
      deadlinesChanged_.wait_until(lock, *next + kSlack);
    } else {
      deadlinesChanged_.wait(lock);
    }
  }
}

Scheduler::ResponseWaiter::~ResponseWaiter() {
  // Only a task that is not waiting destroys its waiter; this keeps a fault from leaving a
  // dangling entry in the queue.
  std::lock_guard lock(s_.mu_);
  if (entry_) s_.answerDeadlines_.erase(*entry_);
}

bool Scheduler::ResponseWaiter::put(std::string answer) {
  std::lock_guard lock(s_.mu_);
  if (closed_ || answer_) return false;
  answer_ = std::move(answer);
  if (entry_) {  // the task waits: withdraw its deadline and wake it
    s_.answerDeadlines_.erase(*entry_);
    entry_.reset();
    closed_ = true;
    s_.makeReady(waiting_);
  }
  return true;
}

bool Scheduler::ResponseWaiter::suspend(std::coroutine_handle<> h, Clock::time_point deadline) {
  std::lock_guard lock(s_.mu_);
  if (answer_ || s_.draining_) return false;
  waiting_ = h;
  entry_ = s_.answerDeadlines_.emplace(deadline, this);
  if (*entry_ == s_.answerDeadlines_.begin()) s_.deadlinesChanged_.notify_one();
  return true;
}

std::optional<std::string> Scheduler::ResponseWaiter::take() {
  std::lock_guard lock(s_.mu_);
  closed_ = true;
  return std::move(answer_);
}

}  // namespace mcpdemo
