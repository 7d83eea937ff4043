// tools/call: the tool table, the tool-call starter that the core receives, and the eight tools.
//
// A call is checked and taken apart on the reading task (startToolCall), then runs on a tool task
// of its own (callTool, in call.cpp), which ends with exactly one response, whatever path the call
// takes. The tools know nothing of JSON-RPC framing: each returns a tool result, or the message of
// an argument error.
#pragma once

#include <chrono>
#include <expected>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "runtime/task.hpp"
#include "server/server.hpp"
#include "server/tasks.hpp"

namespace mcpdemo::tools {

// A tool's outcome: the tool result, or the message of an argument error.
using ToolResult = std::expected<json::Value, std::string>;

// How the crash tool ends the process with the given status. The entry supplies it, since the
// entry owns the process: it ends it at once, but not in the middle of a line being written.
using Exit = std::function<void(int status)>;

struct Tool;

// What a tool task owns, taken out of the request on the reading task: the request's Responder,
// through which the call answers once, and the texts the call needs. It holds only what the call
// needs, in one allocation, since a million calls may be in flight.
//
// A tool is told its request's Context through the call: whether and at which level it may log
// (logs), whether it asks the client through a request or an input_required result (era), and the
// answers of a modern retry (inputResponses). A cancelled call writes nothing more: notify() and the
// call's answer check, and pause() ends at once. Which calls can be cancelled: Server::endable.
class ToolCall {
 public:
  ToolCall(Server& server, const Exit& exit, const Tool& tool, Responder&& responder, json::Valid args,
           std::optional<json::Valid> progressToken, const Context& context = {},
           std::optional<json::Valid> inputResponses = std::nullopt,
           std::optional<json::Valid> requestState = std::nullopt)
      : server(server),
        exit(exit),
        tool(tool),
        context(context),
        responder_(std::move(responder)),
        texts_({args, progressToken, inputResponses, requestState}) {}

  Server& server;
  const Exit& exit;
  const Tool& tool;
  const Context context;
  // The request id, as it came.
  json::Valid id() const { return responder_.id(); }
  // The arguments: an object, {} when the call has none. Gone once forgetArguments has run.
  json::Valid args() const { return *texts_[0]; }
  std::optional<json::Valid> progressToken() const { return texts_[1]; }
  // The answers a modern retry carries: an object whose members are objects.
  std::optional<json::Valid> inputResponses() const { return texts_[2]; }
  // The requestState a modern retry carries, of whatever kind it came.
  std::optional<json::Valid> requestState() const { return texts_[3]; }

  // Answers the call with its tool's outcome, unless it has been cancelled: then it ends without
  // an answer. Invalid arguments are a JSON-RPC error in the legacy era and a tool result with
  // isError in the modern one, with the same text. The one place where a call answers.
  void answer(ToolResult result) const;
  // Answers the call with a JSON-RPC error, unless it has been cancelled: what a modern retry
  // whose requestState or answers fail their checks gets.
  void refuse(RpcError error) const;
  // Answers a call whose tool, or the response made of its result, needed more memory than the
  // process could get: the memory has been let go by the time the error answers it.
  void answerOutOfMemory() const;

  // The call goes on to a tool task: it registers among the Server's calls in flight, when it can
  // be ended (Server::endable), on the reading task, so that the transport can end it as soon as
  // handle() returns, and gives that entry its grant, which an end gives back at once; and its
  // answer goes to the sink. A call answered at once never goes on: nothing could end it meanwhile.
  void goOn() {
    if (server.endable(context.era))
      inFlight_ = std::make_unique<Server::InFlight>(server.calls(), json::compact(id()), responder_.takeGrant());
    responder_.goOn();
  }
  bool cancelled() const { return inFlight_ && inFlight_->cancellation().cancelled(); }
  // Sends a notification for this call, unless it has been cancelled.
  void notify(std::string_view method, json::Value params) const;
  // Whether the call can be cancelled (Server::endable).
  bool endable() const { return inFlight_ != nullptr; }
  // Pauses for `d`; an endable call's pause ends early when it is cancelled (true).
  Task<bool> pause(std::chrono::nanoseconds d) const;
  // Asks the client (Server::askClient) for this call; an endable call's wait ends when it is
  // cancelled, with no answer.
  Task<std::optional<std::string>> askClient(std::string_view method, json::Value params) const;

  // Lets go of the arguments once the tool has read what it needs of them (a paused call keeps its
  // Pause), and of the bytes of its request's grant beyond what the call still keeps.
  void forgetArguments();
  // Lets go of its place among the Server's calls in flight, once the call has answered (which
  // gave back its grant): before the task is counted out, since the transport and the Server may
  // be gone once every call is. Nothing may be asked of the call after it.
  void letGo() { inFlight_.reset(); }

 private:
  // The grant of a call in flight goes back before its answer is written, as a responder's does: a
  // client that has the answer finds its bytes free.
  void giveBackGrant() const {
    if (inFlight_) inFlight_->cancellation().release();
  }

  std::unique_ptr<Server::InFlight> inFlight_;
  // Answering is what a call does last, whoever holds it: tools see the call as const.
  mutable Responder responder_;
  json::ValidTexts<4> texts_;
};

// A pause, then a result made from one number: what the slow tool does, without a coroutine frame
// of its own beside its task's. It holds all the call needs of its arguments: the call forgets them
// while it pauses.
struct Pause {
  std::chrono::nanoseconds duration;
  ToolResult (*then)(double value);
  double value;
};

// What a tool's code gives its task: the result at once, a pause then a result, a task to await
// (the tools that talk to the client while they run), or a JSON-RPC error at once.
using ToolRun = std::variant<ToolResult, Pause, Task<ToolResult>, RpcError>;

// A tool's work as a task (server/tasks.hpp), on a tool task of its own: its answer ends the task,
// completed with the result or failed with the error.
using TaskWork = Task<Answer> (*)(TaskStore::Work& work);

struct Tool {
  std::string_view name;
  // Runs the tool up to its first pause. One that returns a task does nothing before but make it
  // (a lazy coroutine): a call run at once drops that task unstarted, and makes it again on the
  // call's own task, where the call then stays. None for a tool that runs only as a task.
  ToolRun (*run)(const ToolCall& call);
  // What the tool asks the client for: a modern call must have declared these capabilities.
  Capabilities needs = {};
  // The tool's work as a task, which a modern call whose client declared the Tasks extension gets:
  // the call is answered with the task at once. A call from any other client runs `run`, or gets
  // -32021 when the tool has none.
  TaskWork task = nullptr;
  // Before a task is made: the input_required result that answers a call whose inputResponses
  // lack what the task needs (its retry brings them, and then makes the task); nothing once they
  // have it.
  std::optional<json::Value> (*gather)(std::optional<json::Valid> inputResponses) = nullptr;
};

// The key of the roots/list request in a modern call's inputRequests and inputResponses.
inline constexpr std::string_view kRootsKey = "roots";

// Every tool, in no particular order: the one place that ties a tool's name to its code.
std::span<const Tool> toolTable();

// Checks the tool name of a tools/call request and starts a tool task for it (Running), or answers at
// once, through `responder`, for an unknown tool (Refused). A call whose Context is atOnce runs its tool here up to the
// tool's first pause: it is Answered when the tool needs none, and its task goes on from the pause
// otherwise. Reading task only. `tools` is the table the name is looked up in: toolTable() but in
// tests.
//
// A call whose tool, or the response made of its result, needs more memory than the process can
// get (std::bad_alloc) is answered with an internal error; the process and the other calls go on.
//
// In the modern era a call also fails at once when its tool needs a client capability that the
// request did not declare, or when it carries inputResponses that are not an object of objects.
// `in` is the request as read, `params` its params (an object); `responder` (with the request's
// grant) moves into the call, unless it answers at once.
//
// A tool with a task's work, called by a client that declared the Tasks extension, makes a task in
// `tasks` and is Answered with it; its work goes on in the task. Without `tasks`, no call makes one.
CallStart startToolCall(Server& server, const Inbound& in, json::Valid params, const Context& context,
                        Responder& responder, const Exit& exit, std::span<const Tool> tools = toolTable(),
                        TaskStore* tasks = nullptr);

// The starter that a Server's Handlers receive, with `exit` for the crash tool, and the store of the
// tasks that its tools make, if they make any.
Handlers::CallStarter starter(Exit exit, std::span<const Tool> tools = toolTable(), TaskStore* tasks = nullptr);

// The tools that run as tasks, and `greet`, which never does: the tools' code, and their
// descriptions (a JSON array, in the order tools/list gives them).
std::span<const Tool> taskTools();
extern const std::string_view taskToolDescriptions;
// The maker of task ids: `prefix`, then 128 random bits in hex. The prefix names the process (a
// replica) that holds the task, so that a balancer can send tasks/* there.
std::function<std::string()> taskIds(std::string prefix);

// {"content": [a text content item of `text`, `times` times with a space between], "isError": isError}
json::Value textResult(std::string text, bool isError, std::size_t times = 1);

// The tools. Each reads its own arguments (an object).
ToolResult echo(json::Valid args);
ToolResult add(json::Valid args);
ToolResult fail();
ToolResult image(json::Valid args);
ToolRun slow(const ToolCall& call);
// What slow does with its arguments: its pause, then "slept N s".
std::expected<Pause, std::string> slowPause(json::Valid args);
// Log notifications, and progress notifications when the call has a progress token, step by step.
Task<ToolResult> notify(const ToolCall& call);
// Legacy: asks the client with a roots/list request and waits for its answer. Modern: reports the
// answer that the retry carries, or asks for it with an input_required result.
ToolRun ask_client(const ToolCall& call);
ToolResult crash(const ToolCall& call);

}  // namespace mcpdemo::tools
