// Process entry: the output sink, the ready line, and the loop that reads standard input by lines.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace {

// Writes all of `bytes` to `fd`, retrying short writes; gives up silently when a write fails.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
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
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    std::lock_guard lock(sinkMutex);
    writeAll(1, line);
  };
  std::unique_ptr<Server> server = NewServer(sink);
  writeAll(2, "demo MCP server (Zorv) ready\n");
  int err = readLines([&](std::string_view line) { server->Handle(line); });
  if (err != 0) writeAll(2, std::string("stdin: ") + std::strerror(err) + "\n");
  server->running.wait();
  return 0;
}
