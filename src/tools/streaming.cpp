// The tools that talk to the client while their call is open: notify and ask_client.
#include <chrono>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/numbers.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

using json::Value;

Task<ToolResult> notify(const ToolCall& call) {
  auto steps = argInt(call.args(), "steps", 3, 1, 10);
  if (!steps) co_return std::unexpected(steps.error());
  std::string total = std::to_string(*steps);
  std::string_view during = call.id().text();
  for (std::int64_t k = 1; k <= *steps; ++k) {
    call.server.notify("notifications/message",
                       Value::object()
                           .set("level", Value::string("info"))
                           .set("logger", Value::string("demo"))
                           .set("data", Value::string(fill("step %d/%d", {std::to_string(k), total}))),
                       during);
    // The token goes back as the client sent it: numbers with their text, objects with sorted
    // members (a parsed Value sorts them).
    if (call.progressToken())
      call.server.notify("notifications/progress",
                         Value::object()
                             .set("progressToken", json::parse(*call.progressToken()))
                             .set("progress", Value::integer(k))
                             .set("total", Value::integer(*steps)),
                         during);
    co_await call.server.scheduler().sleepFor(std::chrono::milliseconds(50));
  }
  co_return textResult(fill("done after %d steps", {total}), false);
}

Task<ToolResult> ask_client(const ToolCall& call) {
  std::optional<std::string> answer =
      co_await call.server.askClient("roots/list", Value::object(), call.id().text());
  if (!answer) {
    double seconds = std::chrono::duration<double>(call.server.answerTimeout()).count();
    co_return textResult(fill("the client did not answer within %d s", {formatNumber(seconds)}), true);
  }
  // The answer is a line that Handle validated.
  co_return textResult("client answered: " + json::compact(*json::validate(*answer)), false);
}

}  // namespace mcpdemo::tools
