// The tools that run as tasks (Tasks extension), and greet, which never does: a slow computation, a
// job that reports a tool error, one that fails with a protocol error, two that ask the client for
// input mid-task, and one that gathers input before it becomes a task.
#include <array>
#include <chrono>
#include <cstdlib>

#include "platform/platform.hpp"

#include "json/reader.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

namespace {

using json::Value;
using namespace std::chrono_literals;

// How long the jobs work before they answer. Each pause's outcome is taken into a variable before
// it is tested: g++ 12 never starts the coroutine in `if (co_await work.pause(kConstant))`.
constexpr std::chrono::nanoseconds kFailingJobWork = 1s;
constexpr std::chrono::nanoseconds kProtocolErrorJobWork = 100ms;
constexpr std::chrono::nanoseconds kGreetLaterWork = 200ms;

// A task's answer for a tool's outcome: a bad argument is a tool error, as in a modern call.
Answer taskResult(ToolResult result) {
  if (result) return std::move(*result);
  return textResult(errors::invalidArguments(result.error()).message, true);
}

// An elicitation/create request of the form mode, for one property of `type`.
Value elicitation(std::string message, std::string_view property, std::string_view type) {
  Value schema = Value::object()
                     .set("type", Value::string("object"))
                     .set("properties", Value::object().set(std::string(property),
                                                            Value::object().set("type", Value::string(std::string(type)))))
                     .set("required", Value::array().push(Value::string(std::string(property))));
  return Value::object()
      .set("method", Value::string("elicitation/create"))
      .set("params", Value::object()
                         .set("mode", Value::string("form"))
                         .set("message", Value::string(std::move(message)))
                         .set("requestedSchema", std::move(schema)));
}

// The content of an accepted elicitation answer under `key` of `answers`; nothing when the client
// declined, cancelled, or gave no content.
std::optional<json::Valid> accepted(json::Valid answers, std::string_view key) {
  std::optional<json::Valid> answer = json::findObject(answers, key);
  if (!answer || json::findString(*answer, "action") != "accept") return std::nullopt;
  return json::findObject(*answer, "content");
}

// A string member of an accepted answer's content; `otherwise` when there is none.
std::string contentString(std::optional<json::Valid> content, std::string_view member, std::string otherwise) {
  std::optional<std::string> value = content ? json::findString(*content, member) : std::nullopt;
  return value ? std::move(*value) : std::move(otherwise);
}

bool contentTrue(std::optional<json::Valid> content, std::string_view member) {
  std::optional<json::Valid> value = content ? json::find(*content, member) : std::nullopt;
  return value && json::kindOf(*value) == Value::Kind::True;
}

// What a task whose work was cut short answers: nothing reads it, since the task is over already.
Answer cutShort() { return textResult("cancelled", true); }

ToolResult greet(json::Valid args) {
  auto name = argString(args, "name");
  if (!name) return std::unexpected(name.error());
  return textResult(fill("Hello, %s!", {*name}), false);
}

// slow_compute: slow's pause, as a task when the client can take one, and as a slow call otherwise.
Task<Answer> slowCompute(TaskStore::Work& work) {
  std::expected<Pause, std::string> pause = slowPause(work.args());
  if (!pause) co_return taskResult(std::unexpected(std::move(pause.error())));
  bool cut = co_await work.pause(pause->duration);
  if (cut) co_return cutShort();
  co_return taskResult(pause->then(pause->value));
}

// failing_job: a second's work, then a tool error (a task that completes, with isError).
Task<Answer> failingJob(TaskStore::Work& work) {
  bool cut = co_await work.pause(kFailingJobWork);
  if (cut) co_return cutShort();
  co_return textResult("failing_job failed (on purpose).", true);
}

// protocol_error_job: a moment's work, then a JSON-RPC error (a task that fails).
Task<Answer> protocolErrorJob(TaskStore::Work& work) {
  bool cut = co_await work.pause(kProtocolErrorJobWork);
  if (cut) co_return cutShort();
  co_return std::unexpected(errors::failedOnPurpose());
}

// confirm_delete: asks the client to confirm, mid-task, then says what it did.
Task<Answer> confirmDelete(TaskStore::Work& work) {
  auto filename = argString(work.args(), "filename");
  if (!filename) co_return taskResult(std::unexpected(filename.error()));
  Value requests = Value::object().set("confirm", elicitation(fill("Delete %s?", {*filename}), "confirm", "boolean"));
  std::optional<json::ValidString> answers = co_await work.ask(std::move(requests));
  if (!answers) co_return cutShort();
  bool confirmed = contentTrue(accepted(answers->view(), "confirm"), "confirm");
  co_return textResult(fill(confirmed ? "Deleted %s" : "Kept %s", {*filename}), false);
}

// multi_input: two input requests at once, which the client may answer one at a time.
Task<Answer> multiInput(TaskStore::Work& work) {
  Value requests = Value::object()
                       .set("name", elicitation("What is your name?", "name", "string"))
                       .set("confirm", elicitation("Go on?", "confirm", "boolean"));
  std::optional<json::ValidString> answers = co_await work.ask(std::move(requests));
  if (!answers) co_return cutShort();
  std::string name = contentString(accepted(answers->view(), "name"), "name", "nobody");
  bool confirmed = contentTrue(accepted(answers->view(), "confirm"), "confirm");
  co_return textResult(fill(confirmed ? "Hello, %s: confirmed" : "Hello, %s: not confirmed", {name}), false);
}

// test_tool_with_task: the user's name, gathered by input_required before the task is made.
constexpr std::string_view kUserNameKey = "user_name";

std::optional<Value> askUserName(std::optional<json::Valid> responses) {
  if (responses && json::findObject(*responses, kUserNameKey)) return std::nullopt;
  return Value::object()
      .set("inputRequests",
           Value::object().set(std::string(kUserNameKey), elicitation("What is your name?", "name", "string")))
      .set("resultType", Value::string("input_required"));
}

Task<Answer> greetLater(TaskStore::Work& work) {
  std::optional<json::Valid> responses = work.inputResponses();
  std::string name = contentString(responses ? accepted(*responses, kUserNameKey) : std::nullopt, "name", "nobody");
  bool cut = co_await work.pause(kGreetLaterWork);
  if (cut) co_return cutShort();
  co_return textResult(fill("Hello, %s! (from a task)", {name}), false);
}

constexpr Tool kTaskTools[] = {
    {"greet", [](const ToolCall& c) -> ToolRun { return greet(c.args()); }},
    {"slow_compute", slow, {}, slowCompute},
    {"failing_job", nullptr, {}, failingJob},
    {"protocol_error_job", nullptr, {}, protocolErrorJob},
    {"confirm_delete", nullptr, {}, confirmDelete},
    {"multi_input", nullptr, {}, multiInput},
    {"test_tool_with_task", nullptr, {}, greetLater, askUserName},
};

}  // namespace

std::span<const Tool> taskTools() { return kTaskTools; }

std::function<std::string()> taskIds(std::string prefix) {
  return [prefix = std::move(prefix)] {
    std::array<unsigned char, 16> bytes;
    if (!platform::randomBytes(bytes)) std::abort();  // the system has no random bytes: no safe task id exists
    std::string id = prefix;
    for (unsigned char b : bytes) {
      id += "0123456789abcdef"[b >> 4];
      id += "0123456789abcdef"[b & 15];
    }
    return id;
  };
}

const std::string_view taskToolDescriptions = R"json([
  {"name": "greet", "title": "Greet", "description": "Say hello to a name, at once (never a task).",
   "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}},
  {"name": "slow_compute", "title": "Slow computation", "description": "Sleep for a number of seconds, then answer: a task for a client that declared the Tasks extension, a slow call otherwise.",
   "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number", "minimum": 0, "maximum": 60}, "label": {"type": "string"}}, "required": ["seconds"]}},
  {"name": "failing_job", "title": "Failing job", "description": "A task that reports a tool error (isError) after a second. Only as a task.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "protocol_error_job", "title": "Protocol error job", "description": "A task that fails with a JSON-RPC error. Only as a task.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "confirm_delete", "title": "Confirm a deletion", "description": "A task that asks the client to confirm (elicitation) mid-task. Only as a task.",
   "inputSchema": {"type": "object", "properties": {"filename": {"type": "string"}}, "required": ["filename"]}},
  {"name": "multi_input", "title": "Two inputs at once", "description": "A task that asks the client for two inputs at once, which may be answered one at a time. Only as a task.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_tool_with_task", "title": "Input, then a task", "description": "Asks for the user's name (input_required), then answers through a task. Only as a task.",
   "inputSchema": {"type": "object", "properties": {}}}
])json";

}  // namespace mcpdemo::tools
