// The tools that talk to the client while their call is open: notify and ask_client.
#include <chrono>
#include <memory>
#include <optional>

#include "json/lazy.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/asking.hpp"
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
  // The token goes back as the client sent it: numbers with their text, objects with sorted
  // members (a parsed Value sorts them). A large one is held once for every notification, as its
  // text (a string's escaped as each notification is written), and goes in each as it is.
  std::optional<json::Lazy> largeToken;
  if (auto token = call.progressToken(); token && token->text().size() >= json::kLargeText) {
    largeToken.emplace();
    if (json::kindOf(*token) == Value::Kind::String) {
      largeToken->text("\"").escaped(std::make_shared<const std::string>(json::decodeString(token->text()))).text("\"");
    } else {
      largeToken->text(std::make_shared<const std::string>(json::write(json::parse(*token))));
    }
  }
  for (std::int64_t k = 1; k <= *steps; ++k) {
    if (call.context.logs(LogLevel::info))
      call.notify("notifications/message",
                  Value::object()
                      .set("level", Value::string("info"))
                      .set("logger", Value::string("demo"))
                      .set("data", Value::string(fill("step %d/%d", {std::to_string(k), total}))));
    if (call.progressToken())
      call.notify("notifications/progress",
                  Value::object()
                      .set("progressToken", largeToken ? Value::lazy(*largeToken) : json::parse(*call.progressToken()))
                      .set("progress", Value::integer(k))
                      .set("total", Value::integer(*steps)));
    if (co_await call.pause(std::chrono::milliseconds(50))) break;
  }
  co_return textResult(fill("done after %d steps", {total}), false);
}

namespace {

// Legacy: the client's whole response line to a roots/list request, or the time-out.
Task<ToolResult> askForRoots(const ToolCall& call) {
  std::optional<std::string> answer =
      co_await call.askClient("roots/list", Value::object());
  if (!answer) {
    double seconds = std::chrono::duration<double>(call.server.answerTimeout()).count();
    co_return textResult(fill("the client did not answer within %d s", {formatNumber(seconds)}), true);
  }
  // The answer is a line that intake validated.
  co_return textResult("client answered: " + json::compact(*json::validate(*answer)), false);
}

// Modern: the client's result for the roots/list request, as the retry carries it (a roots/list
// result, with whatever else the client put there), or a request for it. Nothing is kept between the
// two: the retry holds all.
ToolRun rootsFromRetry(const ToolCall& call) {
  std::optional<json::Valid> answer =
      call.inputResponses() ? json::findObject(*call.inputResponses(), kRootsKey) : std::nullopt;
  if (answer && !checkAnswer(Asks::ListRoots, json::Valid::emptyObject(), *answer))
    return errors::badInputResponse(kRootsKey, "a roots/list result");
  if (answer) return ToolResult(textResult("client answered: " + json::compact(*answer), false));
  auto request = Value::object().set("method", Value::string("roots/list")).set("params", Value::object());
  return ToolResult(Value::object()
                        .set("inputRequests", Value::object().set(std::string(kRootsKey), std::move(request)))
                        .set("resultType", Value::string("input_required")));
}

}  // namespace

ToolRun ask_client(const ToolCall& call) {
  if (call.context.era == Era::Modern) return rootsFromRetry(call);
  return askForRoots(call);
}

}  // namespace mcpdemo::tools
