// The thread pool, the deadline queue and the wait group.
#include "server/tasks.hpp"

#include <algorithm>
#include <functional>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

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

Scheduler::Scheduler(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads)), timer_([this] { serveDeadlines(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
  pool_->join();
}

void Scheduler::post(std::coroutine_handle<> h) {
  asio::post(*pool_, [h] { h.resume(); });
}

void Scheduler::resumeAt(Clock::time_point when, std::coroutine_handle<> h) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    deadlines_.push_back(Deadline{when, h});
    std::push_heap(deadlines_.begin(), deadlines_.end(), std::greater<>());
    earliest = deadlines_.front().h == h;
  }
  if (earliest) changed_.notify_one();
}

void Scheduler::serveDeadlines() {
  std::vector<std::coroutine_handle<>> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (Clock::time_point next = deadlines_.front().when; next > now) {
      changed_.wait_until(lock, next);  // a copy: the heap may move while this waits
      continue;
    }
    while (!deadlines_.empty() && deadlines_.front().when <= now) {
      std::pop_heap(deadlines_.begin(), deadlines_.end(), std::greater<>());
      due.push_back(deadlines_.back().h);
      deadlines_.pop_back();
    }
    lock.unlock();
    for (std::coroutine_handle<> h : due) post(h);
    due.clear();
    lock.lock();
  }
}
