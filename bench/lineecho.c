// bench-lineecho: answers every line of standard input with one fixed response line, one write(2)
// per line, reading standard input 64 KiB at a time as mcp-demo does. It parses nothing. This is
// the least work any server that writes each response with its own write can do per request;
// ping.py and rtt.py compare the server against it.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "write_all.h"

static const char kResponse[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

// Writes the response as one write(2). Returns 0 when the reader has gone.
static int respond(void) { return write_all(kResponse, sizeof kResponse - 1); }

int main(void) {
  static char buffer[1 << 16];
  int unterminated = 0;  // bytes of a line whose line feed has not come yet were read
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    const char* lf;
    while ((lf = memchr(p, '\n', (size_t)(end - p))) != NULL) {
      if (!respond()) return 1;
      p = lf + 1;
      unterminated = 0;
    }
    if (p < end) unterminated = 1;
  }
  // A last line without a line feed is answered too, as the server does.
  if (unterminated && !respond()) return 1;
  return 0;
}
