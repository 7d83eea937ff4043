// The tools that talk to the client while their call is open: notify and ask_client.
#include <chrono>

#include "server/server.hpp"
#include "tools/args.hpp"
#include "tools/tools.hpp"

namespace tools {

using json::Value;

Task<ToolResult> notify(Server& server, const Value& args, const Value* progressToken) {
  auto steps = argInt(args, "steps", 3, 1, 10);
  if (!steps) co_return std::unexpected(steps.error());
  std::string total = std::to_string(*steps);
  // The token goes back as the client sent it: numbers with their text, objects with sorted members.
  std::optional<std::string> token;
  if (progressToken) token = json::write(*progressToken);
  for (std::int64_t k = 1; k <= *steps; ++k) {
    server.notify("notifications/message", Value::object()
                                                .set("level", Value::string("info"))
                                                .set("logger", Value::string("demo"))
                                                .set("data", Value::string(fill("step %d/%d", {std::to_string(k), total}))));
    if (token)
      server.notify("notifications/progress", Value::object()
                                                   .set("progressToken", Value::raw(*token))
                                                   .set("progress", Value::integer(k))
                                                   .set("total", Value::integer(*steps)));
    co_await server.scheduler.sleepFor(std::chrono::milliseconds(50));
  }
  co_return textResult(fill("done after %d steps", {total}), false);
}

Task<ToolResult> ask_client(Server& server) {
  std::optional<std::string> answer = co_await server.askClient("roots/list", Value::object());
  if (!answer) {
    co_return textResult(
        fill("the client did not answer within %d s", {std::to_string(Server::answerTimeout.count())}), true);
  }
  co_return textResult("client answered: " + compact(*answer), false);
}

}  // namespace tools
