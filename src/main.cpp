// Process entry: the output sink, the ready line, and the loop that reads standard input by lines.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "methods/methods.hpp"
#include "runtime/scheduler.hpp"
#include "server/server.hpp"
#include "tools/tools.hpp"

namespace mcpdemo {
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
}  // namespace mcpdemo

int main() {
  using namespace mcpdemo;
  std::expected<methods::Catalogue, std::string> catalogue = methods::loadCatalogue();
  if (!catalogue) {
    writeAll(2, "mcp-demo: " + catalogue.error() + "\n");
    return 2;
  }
  std::mutex sinkMutex;
  auto sink = [&sinkMutex](const Outgoing& o) {
    std::lock_guard lock(sinkMutex);
    writeAll(1, o.line, "\n");
  };
  // The crash tool ends the process at once, but never in the middle of a line: taking the sink
  // mutex waits for a line being written and keeps any other from starting.
  auto exitNow = [&sinkMutex](int status) {
    sinkMutex.lock();
    ::_exit(status);
  };
  Handlers handlers{
      .dispatch = [&catalogue](std::string_view method, json::Valid params) {
        return methods::dispatch(*catalogue, method, params);
      },
      .startToolCall = tools::starter(exitNow),
  };
  Scheduler scheduler(std::max(2u, std::thread::hardware_concurrency()) - 1);
  std::unique_ptr<Server> server = NewServer(sink, handlers, scheduler);
  writeAll(2, "demo MCP server (Zorv) ready\n");
  int err = readLines([&](std::string_view line) { server->Handle(line); });
  if (err != 0) writeAll(2, std::string("stdin: ") + std::strerror(err) + "\n");
  server->running.wait();
  return 0;
}
