// The floors' one way to write: all of `size` bytes to standard output, retrying only what a short
// write left. Returns 0 when a write fails (the reader has gone).
#ifndef BENCH_WRITE_ALL_H
#define BENCH_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

static inline int write_all(const char* p, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    p += n;
    size -= (size_t)n;
  }
  return 1;
}

#endif
