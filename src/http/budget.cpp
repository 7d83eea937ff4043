// Byte budgets.
#include "http/budget.hpp"

namespace mcpdemo::http {

bool Budget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting instead of adding keeps a huge request from wrapping round: with a limit of 100
    // and 70 used, 30 fits and 31 does not. A failed exchange reloads `used`, so the check is made
    // again on the new count.
    if (used > limit_ || bytes > limit_ - used) return false;  // forced beyond the limit, or full
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

namespace {

thread_local std::optional<Grant>* tlsHandedOver = nullptr;

}  // namespace

// The earlier pointer is kept and put back by the destructor, so scopes on one thread must end in
// reverse order.
HandOver::HandOver(std::optional<Grant>& grant) : previous_(std::exchange(tlsHandedOver, &grant)) {}
HandOver::~HandOver() { tlsHandedOver = previous_; }

std::move_only_function<void(std::size_t)> takeHandedOver() {
  if (!tlsHandedOver || !*tlsHandedOver) return {};
  std::move_only_function<void(std::size_t)> holding = [grant = std::move(**tlsHandedOver)](std::size_t kept) mutable {
    grant.keep(kept);
  };
  tlsHandedOver->reset();
  return holding;
}

}  // namespace mcpdemo::http
