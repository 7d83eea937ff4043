// Byte budgets.
#include "runtime/budget.hpp"

namespace mcpdemo {

bool Budget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit_ || bytes > limit_ - used) return false;  // forced beyond the limit, or full
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace mcpdemo
