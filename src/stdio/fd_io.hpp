// Whole writes and waiting reads on a file descriptor, whatever mode the launcher left it in.
//
// A descriptor handed over in non-blocking mode answers "try again" when it is not ready; these
// functions then wait until it is (poll) and carry on, so a line is never cut and input never
// ends early. Plain functions; any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace mcpdemo::stdio {

// Writes every byte of `parts` in order, going on after short writes; false when a write fails.
bool writeAll(int fd, std::span<iovec> parts);
bool writeAll(int fd, std::string_view text);

// Reads up to `size` bytes; the count read, 0 at end of input, or -1 with errno set on an error.
long readSome(int fd, char* into, std::size_t size);

}  // namespace mcpdemo::stdio
