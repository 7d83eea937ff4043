// Process entry: the output sink, the ready line, and the loop that reads standard input by lines.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace {

// Writes `text` and then `end` to `fd` in one write operation, going on after a short write until
// every byte is out; gives up silently when a write fails.
void writeAll(int fd, std::string_view text, std::string_view end = {}) {
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(end.data()), end.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    for (; count > 0 && done >= next->iov_len; ++next, --count) done -= next->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

// Reads standard input and hands each line, line feed included, to `handle`. Only the line feed
// ends a line; a line has no length limit; a last line without a line feed is handed on too.
// Returns the errno of a read error, or 0 at end of input.
template <class Handle>
int readLines(Handle&& handle) {
  constexpr std::size_t kBufferSize = 1 << 16;
  std::string buffer(kBufferSize, '\0');
  std::string partial;  // the start of a line that continues beyond the bytes read so far
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      if (!partial.empty()) handle(std::string_view(partial));
      return err;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.empty()) {
        handle(chunk.substr(0, lf + 1));
      } else {
        partial.append(chunk.substr(0, lf + 1));
        handle(std::string_view(partial));
        partial.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace

int main() {
  std::mutex sinkMutex;
  auto sink = [&sinkMutex](std::string_view text) {
    std::lock_guard lock(sinkMutex);
    writeAll(1, text, "\n");
  };
  std::unique_ptr<Server> server = NewServer(sink);
  writeAll(2, "demo MCP server (Zorv) ready\n");
  int err = readLines([&](std::string_view line) { server->Handle(line); });
  if (err != 0) writeAll(2, std::string("stdin: ") + std::strerror(err) + "\n");
  server->running.wait();
  return 0;
}
