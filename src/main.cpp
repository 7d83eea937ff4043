// The stdio entry: one Server over standard input and output, the process's exit statuses, and
// the wiring of the layers.
#include <csignal>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "methods/methods.hpp"
#include "runtime/scheduler.hpp"
#include "server/server.hpp"
#include "stdio/fd_io.hpp"
#include "stdio/line_input.hpp"
#include "stdio/line_output.hpp"
#include "tools/tools.hpp"

int main() {
  using namespace mcpdemo;
  // A launcher may leave the broken-pipe signal ignored; its default effect ends the server once
  // the reader of its output has gone, instead of letting it write into nothing.
  std::signal(SIGPIPE, SIG_DFL);
  std::expected<methods::Catalogue, std::string> catalogue = methods::loadCatalogue();
  if (!catalogue) {
    stdio::writeAll(2, "mcp-demo: " + catalogue.error() + "\n");
    return 2;
  }
  // Lines leave when their thread flushes, before it blocks: the replies to the input read so far
  // leave together, and so do those of the tool tasks that a worker ran in one go.
  stdio::LineOutput output(1);
  Handlers handlers{
      .dispatch = methods::dispatcher(*catalogue),
      .startToolCall = tools::starter([&output](int status) { output.exitProcess(status); }),
  };
  // Tool tasks get every core: the reading task mostly waits for input.
  Scheduler scheduler(std::max(1u, std::thread::hardware_concurrency()), [&output] { output.flush(); });
  std::unique_ptr<Server> server = NewServer(
      [&output](const Outgoing& o) { o.awaitsAnswer ? output.writeNow(o.line) : output.write(o.line); },
      handlers, scheduler);
  stdio::writeAll(2, "demo MCP server (Zorv) ready\n");
  // The tool tasks that a run of input lines starts go to the pool together, and the replies to
  // those lines leave together, before the reading task blocks on input.
  scheduler.holdPosts();
  int err = stdio::readLines(
      0, [&server](std::string_view line) { server->Handle(line); },
      [&output, &scheduler] {
        scheduler.releasePosts();
        output.flush();
      });
  if (err != 0) stdio::writeAll(2, std::string("stdin: ") + std::strerror(err) + "\n");
  server->running.wait();
  output.flushAll();
  return 0;
}
