// The replaced global operator new and delete of a test binary that makes allocations fail.
#include "alloc_fault.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocfault {

namespace {

// The request shared between threads: failOne writes the other fields first and armed last, and
// shouldFail reads armed first, so a thread that sees it set sees the rest too.
std::atomic<bool> armed{false};
std::atomic<std::thread::id> target;
std::atomic<std::size_t> minimum{0};
std::atomic<std::size_t> countdown{0};
std::atomic<bool> happened{false};
thread_local std::size_t made = 0;

// Counts down over allocations that match both size and thread. After failOne(1, 100), sizes 150,
// 50 and 200 go: counter 1 to 0, not counted, then failure, since the counter is already 0.
bool shouldFail(std::size_t size) {
  if (!armed.load(std::memory_order_acquire)) return false;
  if (size < minimum.load(std::memory_order_relaxed) || std::this_thread::get_id() != target.load()) return false;
  if (countdown.fetch_sub(1) != 0) return false;
  armed.store(false);
  happened.store(true);
  return true;
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
  // Counted before the check, so an allocation made to fail counts too.
  ++made;
  if (shouldFail(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for a failure below.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128.
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                  : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void failOne(std::size_t skip, std::size_t atLeast, std::thread::id on) {
  target.store(on);
  minimum.store(atLeast);
  countdown.store(skip);
  happened.store(false);
  armed.store(true, std::memory_order_release);
}

// The answer stays the same on a second call, until failOne resets it.
bool disarm() {
  armed.store(false);
  return happened.load();
}

std::size_t allocations() { return made; }

}  // namespace allocfault

void* operator new(std::size_t size) { return allocfault::allocate(size); }
void* operator new[](std::size_t size) { return allocfault::allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocfault::allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocfault::allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocfault::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
// free releases memory from malloc and aligned_alloc alike, so no form of delete needs the size or
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
