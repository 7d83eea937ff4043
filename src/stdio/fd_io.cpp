// Whole writes and waiting reads.
#include "stdio/fd_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace mcpdemo::stdio {
namespace {

// Waits until `fd` is ready for `events`; a descriptor in blocking mode never gets here.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  // Only an interrupted poll is repeated. Any other outcome returns to the caller, whose next read
  // or write reports the actual state of the descriptor.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool writeAll(int fd, std::span<iovec> parts) {
  iovec* next = parts.data();
  int count = static_cast<int>(parts.size());
  while (count > 0 && next->iov_len == 0) ++next, --count;
  while (count > 0) {
    // writev refuses more than IOV_MAX parts in one call, so a longer list goes out over several
    // rounds.
    ssize_t n = ::writev(fd, next, count < IOV_MAX ? count : IOV_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReady(fd, POLLOUT);
      continue;
    }
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    // Drops the parts that went out whole, and empty ones after them. With parts of 5 and 10 bytes
    // and n = 8, the first is passed, done becomes 3, and the second resumes at offset 3 with 7
    // left. This edits the caller's array.
    for (; count > 0 && done >= next->iov_len; ++next, --count) done -= next->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool writeAll(int fd, std::string_view text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  return writeAll(fd, std::span(&part, 1));
}

long readSome(int fd, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    waitReady(fd, POLLIN);
  }
}

}  // namespace mcpdemo::stdio
