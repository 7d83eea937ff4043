// bench-batchecho: answers every line of standard input with one fixed response line, like
// bench-lineecho, but answers all the complete lines of one read(2) with one write(2). It reads
// 64 KiB at a time and writes the answers to what it has read before it reads again, so no line
// waits for company: a line is answered as soon as the read that completed it returns. A last line
// without a line feed is answered at the end of input. It parses nothing; ping.py compares the
// server against it, as the least work a server that gathers its replies can do.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "write_all.h"

static const char kResponse[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
#define RESPONSE_SIZE (sizeof kResponse - 1)
#define READ_SIZE (1 << 16)

// Room for the answers to the most lines one read can complete: every byte a line feed.
static char answers[READ_SIZE * RESPONSE_SIZE];

// Writes `size` bytes of `answers`. Returns 0 when the reader has gone.
static int flush(size_t size) { return write_all(answers, size); }

int main(void) {
  static char buffer[READ_SIZE];
  int unterminated = 0;  // bytes of a line whose line feed has not come yet were read
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    const char* lf;
    size_t size = 0;
    while ((lf = memchr(p, '\n', (size_t)(end - p))) != NULL) {
      memcpy(answers + size, kResponse, RESPONSE_SIZE);
      size += RESPONSE_SIZE;
      p = lf + 1;
      unterminated = 0;
    }
    if (p < end) unterminated = 1;
    if (!flush(size)) return 1;
  }
  if (unterminated) {
    memcpy(answers, kResponse, RESPONSE_SIZE);
    if (!flush(RESPONSE_SIZE)) return 1;
  }
  return 0;
}
