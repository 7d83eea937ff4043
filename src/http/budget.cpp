// Byte budgets.
#include "http/budget.hpp"

namespace mcpdemo::http {

bool Budget::take(std::size_t bytes) {
  // Nothing but take raises the count, so it never exceeds the limit and limit_ - used cannot wrap.
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace mcpdemo::http
