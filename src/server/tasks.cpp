// The thread pool, the deadline queue and the wait group.
#include "server/tasks.hpp"

#include <algorithm>
#include <functional>
#include <utility>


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

Scheduler::Scheduler(std::size_t threads) : timer_([this] { serveDeadlines(); }) {
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
  {
    std::lock_guard lock(readyMu_);
    closing_ = true;
  }
  readyChanged_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void Scheduler::post(std::coroutine_handle<> h) { post(std::span(&h, 1)); }

void Scheduler::post(std::span<const std::coroutine_handle<>> hs) {
  std::size_t wake;
  {
    std::lock_guard lock(readyMu_);
    ready_.insert(ready_.end(), hs.begin(), hs.end());
    wake = std::min(idle_, hs.size());
  }
  for (; wake > 0; --wake) readyChanged_.notify_one();
}

void Scheduler::work() {
  std::unique_lock lock(readyMu_);
  for (;;) {
    if (ready_.empty()) {
      if (closing_) return;
      ++idle_;
      readyChanged_.wait(lock);
      --idle_;
      continue;
    }
    std::coroutine_handle<> h = ready_.front();
    ready_.pop_front();
    lock.unlock();
    h.resume();
    lock.lock();
  }
}

void AnswerSlot::put(std::string answer) {
  std::coroutine_handle<> resume;
  {
    std::lock_guard lock(mu_);
    if (settled_ || answer_) return;
    answer_ = std::move(answer);
    if (waiting_) {
      settled_ = true;
      resume = waiting_;
    }
  }
  if (resume) scheduler_.post(resume);
}

bool AnswerSlot::settle() {
  std::lock_guard lock(mu_);
  return !std::exchange(settled_, true);
}

void Scheduler::wait(std::shared_ptr<AnswerSlot> slot, Clock::time_point deadline, std::coroutine_handle<> h) {
  bool answered;
  {
    std::lock_guard lock(slot->mu_);
    slot->waiting_ = h;
    answered = slot->answer_.has_value();
    if (answered) slot->settled_ = true;
  }
  if (answered) {
    post(h);  // the answer came before the wait began
  } else {
    resumeAt(deadline, h, std::move(slot));
  }
}

void Scheduler::resumeAt(Clock::time_point when, std::coroutine_handle<> h, std::shared_ptr<AnswerSlot> race) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    earliest = deadlines_.empty() || when < deadlines_.front().when;
    deadlines_.push_back(Deadline{when, h, std::move(race)});
    std::push_heap(deadlines_.begin(), deadlines_.end(), std::greater<>());
  }
  if (earliest) changed_.notify_one();
}

void Scheduler::serveDeadlines() {
  // Deadlines are served in batches: the timer sleeps until the earliest one plus kSlack, then
  // resumes everything due by then. A pause thus ends up to kSlack late, never early, and a stream
  // of pauses ending microseconds apart costs one wake-up per batch rather than one per pause.
  constexpr std::chrono::milliseconds kSlack(1);
  std::vector<Deadline> due;
  std::vector<std::coroutine_handle<>> resume;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (Clock::time_point next = deadlines_.front().when; next > now) {
      changed_.wait_until(lock, next + kSlack);  // a copy: the heap may move while this waits
      continue;
    }
    while (!deadlines_.empty() && deadlines_.front().when <= now) {
      std::pop_heap(deadlines_.begin(), deadlines_.end(), std::greater<>());
      due.push_back(std::move(deadlines_.back()));
      deadlines_.pop_back();
    }
    lock.unlock();
    for (Deadline& d : due)
      if (!d.race || d.race->settle()) resume.push_back(d.h);
    post(resume);
    due.clear();
    resume.clear();
    lock.lock();
  }
}
