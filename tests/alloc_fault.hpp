// Allocations that fail on purpose, to see what a std::bad_alloc leaves behind. A test binary that
// links alloc_fault.cpp has its global operator new replaced; nothing fails until a test asks.
#pragma once

#include <cstddef>
#include <thread>

namespace allocfault {

// The allocation of at least `atLeast` bytes on thread `on` that comes after `skip` others like it
// throws std::bad_alloc; the ones after it succeed again.
void failOne(std::size_t skip = 0, std::size_t atLeast = 0, std::thread::id on = std::this_thread::get_id());
// Cancels a failure that has not happened yet; true when the last one asked for has happened.
bool disarm();
// The allocations made on the calling thread so far.
std::size_t allocations();

}  // namespace allocfault
