// Calls in flight and their cancellation.
#include "server/calls.hpp"

#include <utility>
#include <vector>

namespace mcpdemo {

void Cancellation::cancel() {
  std::shared_ptr<Scheduler::ResponseWaiter> waiting;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    waiting = std::move(waiting_);
    grant_ = {};
  }
  if (waiting) waiting->put({});
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Cancellation::watch(std::shared_ptr<Scheduler::ResponseWaiter> waiter) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  waiting_ = std::move(waiter);
  return true;
}

void Cancellation::unwatch() {
  std::lock_guard lock(mu_);
  waiting_.reset();
}

Task<bool> Cancellation::pause(Scheduler& scheduler, std::chrono::nanoseconds d) {
  auto waiter = std::make_shared<Scheduler::ResponseWaiter>(scheduler);
  if (!watch(waiter)) co_return true;
  // A cancel that comes between here and the wait finds the waiter: its answer is there, and the
  // wait continues at once. Nothing else puts an answer there.
  std::optional<std::string> cancelled = co_await waiter->wait(Scheduler::Clock::now() + d);
  unwatch();
  co_return cancelled.has_value();
}

void Cancellation::keepBytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  grant_.keep(bytes);
}

void Cancellation::release() noexcept {
  std::lock_guard lock(mu_);
  grant_ = {};
}

Calls::InFlight::InFlight(Calls& calls, std::string key, Grant grant)
    : calls_(calls), key_(std::move(key)), cancellation_(std::make_shared<Cancellation>(std::move(grant))) {
  // A second call under an id still in flight (a client's fault) takes the entry over: a cancel
  // naming the id ends the newer one.
  std::lock_guard lock(calls_.mu_);
  calls_.inFlight_.insert_or_assign(key_, cancellation_);
}

Calls::InFlight::~InFlight() {
  cancellation_->release();  // endAll may hold the cancellation a moment longer
  std::lock_guard lock(calls_.mu_);
  if (auto it = calls_.inFlight_.find(key_); it != calls_.inFlight_.end() && it->second == cancellation_)
    calls_.inFlight_.erase(it);
}

void Calls::cancel(std::string_view key) {
  std::shared_ptr<Cancellation> cancellation;
  {
    std::lock_guard lock(mu_);
    if (auto it = inFlight_.find(std::string(key)); it != inFlight_.end()) cancellation = it->second;
  }
  if (cancellation) cancellation->cancel();
}

void Calls::endAll() {
  std::vector<std::shared_ptr<Cancellation>> calls;
  {
    std::lock_guard lock(mu_);
    calls.reserve(inFlight_.size());
    for (const auto& [key, cancellation] : inFlight_) calls.push_back(cancellation);
  }
  // Cancelled outside the lock: a cancel wakes a pause, which may run at once and leave the table.
  for (const auto& cancellation : calls) cancellation->cancel();
}

}  // namespace mcpdemo
