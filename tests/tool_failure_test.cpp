// A tool call that runs out of memory: answered with an internal error whatever the point where the
// allocation failed, while the server and its other calls go on. Fake tools throw std::bad_alloc,
// so no real shortage of memory is needed.
#include "tools/tools.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runtime/scheduler.hpp"
#include "wire.hpp"

namespace {

using namespace mcpdemo;
using tools::ToolResult;

ToolResult failAllocation() { throw std::bad_alloc(); }

Task<ToolResult> failingTask() {
  co_await ready(0);  // fails once it has awaited a task, as a tool that talks to the client would
  co_return failAllocation();
}

constexpr tools::Tool kFakeTools[] = {
    {"echo", [](const tools::ToolCall& c) -> tools::ToolRun { return tools::echo(c.args()); }},
    {"whileRunning", [](const tools::ToolCall&) -> tools::ToolRun { return failAllocation(); }},
    {"afterPause",
     [](const tools::ToolCall&) -> tools::ToolRun {
       return tools::Pause{std::chrono::milliseconds(1), [](double) { return failAllocation(); }, 0};
     }},
    {"inItsTask", [](const tools::ToolCall&) -> tools::ToolRun { return failingTask(); }},
};

TEST(ToolOutOfMemory, TheCallIsAnsweredWithAnInternalErrorAndTheServerGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  Scheduler scheduler(2);
  Handlers handlers;
  handlers.startToolCall = tools::starter([](int) {}, kFakeTools);
  auto server = std::make_unique<Server>(
      [&](const Outgoing& o) {
        std::lock_guard lock(mu);
        lines.emplace_back(o.line);
      },
      handlers, scheduler);

  struct Case {
    std::string tool;
    std::string response;
  };
  const auto outOfMemory = [](int id) {
    return R"({"error":{"code":-32603,"message":"Internal error: out of memory"},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  const Case cases[] = {
      {"whileRunning", outOfMemory(1)},
      {"afterPause", outOfMemory(2)},
      {"inItsTask", outOfMemory(3)},
      {"echo", text(4, "still here")},
  };
  for (int id = 1; const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string arguments = c.tool == "echo" ? R"({"text":"still here"})" : "{}";
    server->handle(call(id++, R"({"name":")" + c.tool + R"(","arguments":)" + arguments + "}"));
    server->running.wait();  // the call's one response is written before its task ends
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.response);
    lines.clear();
  }
}

}  // namespace
