// tools/call: the tool table, the name check on the reading task, and the tool task.
#include <array>
#include <memory>
#include <new>

#include "json/lazy.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/asking.hpp"
#include "server/content.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

namespace {

// Tools that pause return their own task or a Pause; the others are done before they return.
constexpr Tool kTools[] = {
    {"echo", [](const ToolCall& c) -> ToolRun { return echo(c.args()); }},
    {"add", [](const ToolCall& c) -> ToolRun { return add(c.args()); }},
    {"image", [](const ToolCall& c) -> ToolRun { return image(c.args()); }},
    {"fail", [](const ToolCall&) -> ToolRun { return fail(); }},
    {"slow", slow},
    {"notify", [](const ToolCall& c) -> ToolRun { return notify(c); }},
    {"ask_client", ask_client, {.roots = true}},
    {"crash", [](const ToolCall& c) -> ToolRun { return crash(c); }},
};

const Tool* findTool(std::span<const Tool> tools, std::string_view name) {
  for (const Tool& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

// What is left of a call once its tool has run up to its first pause: nothing (it has answered),
// a pause, or a task to await.
using Rest = std::variant<std::monostate, Pause, Task<ToolResult>>;

Rest start(const ToolCall& call) {
  ToolRun run = call.tool.run(call);
  if (auto* pause = std::get_if<Pause>(&run)) return *pause;
  if (auto* task = std::get_if<Task<ToolResult>>(&run)) return std::move(*task);
  if (auto* error = std::get_if<RpcError>(&run)) call.refuse(std::move(*error));
  else call.answer(std::move(std::get<ToolResult>(run)));
  return {};
}

// start(), for a call that fails alone when memory runs out.
Rest startOrFail(const ToolCall& call) {
  try {
    return start(call);
  } catch (const std::bad_alloc&) {
  }
  call.answerOutOfMemory();
  return {};
}

void finish(const ToolCall& call, const Pause& pause) { call.answer(pause.then(pause.value)); }

// Awaits a tool's task and answers with its result, in a frame of its own: so the frame of the
// tool task, which every slow call keeps while it pauses, holds no result.
Task<bool> answerWhenDone(const ToolCall& call, Task<ToolResult> task) {
  call.answer(co_await std::move(task));
  co_return true;
}

// The tool task of one accepted call: it moves to the pool, runs the tool (unless it has run up to
// its pause already: `rest`) and answers. `counted` lowers `running` when the frame is destroyed,
// whatever path the call took. Which parameter goes first is the compiler's choice (g++ 12 destroys
// `counted` first), and once `running` is zero the Server may be gone (the HTTP reaper destroys it):
// so the call lets go of all it holds of the Server before the end (letGo). The work is done in
// plain functions, so that the frame holds little more than the call, and a paused slow call costs
// this one frame. The call comes by reference and moves into the frame as the body starts: should
// there be no memory for the frame, the caller still has it, to answer.
Detached callTool([[maybe_unused]] WaitGroup::Token counted, ToolCall&& started, std::optional<Rest> rest) {
  ToolCall call = std::move(started);
  bool outOfMemory = false;
  try {
    co_await call.server.scheduler().schedule();
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // no room in the pool's queue: the call answers so, still on the reading task
  }
  if (outOfMemory) {
    call.answerOutOfMemory();
    call.letGo();
    co_return;
  }
  if (!rest) rest.emplace(startOrFail(call));
  try {
    if (std::holds_alternative<Pause>(*rest)) {
      call.forgetArguments();
      // A pause that cannot be cut short costs no frame of its own.
      if (call.endable()) {
        co_await call.pause(std::get<Pause>(*rest).duration);
      } else {
        co_await call.server.scheduler().sleepFor(std::get<Pause>(*rest).duration);
      }
      finish(call, std::get<Pause>(*rest));
    } else if (std::holds_alternative<Task<ToolResult>>(*rest)) {
      co_await answerWhenDone(call, std::get<Task<ToolResult>>(std::move(*rest)));
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // answered outside the handler, where co_await and the rest are allowed
  }
  if (outOfMemory) call.answerOutOfMemory();
  call.letGo();
}

// The work of one task, on a tool task of its own, counted in the store's `running` while `work`
// lives. A work that runs out of memory fails its task.
Detached runTask(TaskStore::Work work, const Tool& tool) {
  co_await work.scheduler().schedule();
  bool outOfMemory = false;
  try {
    work.finish(co_await tool.task(work));
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // answered outside the handler, where the rest is allowed
  }
  if (outOfMemory) work.finish(std::unexpected(errors::outOfMemory()));
}

// A call of a tool that runs as a task, from a client that declared the extension, whose request
// passed the modern checks: an input_required result while its retry lacks what the task needs,
// else the task, made before its CreateTaskResult answers (a tasks/get right after finds it).
CallStart startTask(TaskStore& tasks, const Tool& tool, json::Valid args, std::optional<json::Valid> responses,
                    Responder& responder) {
  if (tool.gather)
    if (std::optional<json::Value> ask = tool.gather(responses)) {
      responder.reply(std::move(*ask));
      return CallStart::Answered;
    }
  std::expected<TaskStore::Work, RpcError> work = tasks.create(args, responses);
  if (!work) {
    responder.reply(std::unexpected(std::move(work.error())));
    return CallStart::Refused;
  }
  responder.reply(work->created());
  runTask(std::move(*work), tool);
  return CallStart::Answered;
}

}  // namespace

std::span<const Tool> toolTable() { return kTools; }

void ToolCall::notify(std::string_view method, json::Value params) const {
  if (!cancelled()) server.notify(method, std::move(params), id().text());
}

Task<bool> ToolCall::pause(std::chrono::nanoseconds d) const {
  if (inFlight_) co_return co_await inFlight_->cancellation().pause(server.scheduler(), d);
  co_await server.scheduler().sleepFor(d);
  co_return false;
}

Task<std::optional<std::string>> ToolCall::askClient(std::string_view method, json::Value params) const {
  return server.askClient(method, std::move(params), id().text(), inFlight_ ? &inFlight_->cancellation() : nullptr);
}

void ToolCall::answer(ToolResult result) const {
  giveBackGrant();
  if (cancelled()) {
    responder_.withdraw();
    return;
  }
  if (result) {
    responder_.reply(std::move(*result));
  } else if (context.era == Era::Modern) {
    responder_.reply(textResult(errors::invalidArguments(result.error()).message, true));
  } else {
    responder_.reply(std::unexpected(errors::invalidArguments(result.error())));
  }
}

void ToolCall::refuse(RpcError error) const {
  if (cancelled()) {
    responder_.withdraw();
    return;
  }
  responder_.reply(std::unexpected(std::move(error)));
}

void ToolCall::answerOutOfMemory() const {
  giveBackGrant();
  if (cancelled()) {
    responder_.withdraw();
    return;
  }
  // No part of the response has been written: a responder hands the sink only whole lines.
  responder_.reply(std::unexpected(errors::outOfMemory()));
}

void ToolCall::forgetArguments() {
  texts_.drop(0);
  std::size_t kept = id().text().size() + texts_.size();
  if (inFlight_) {
    inFlight_->cancellation().keepBytes(kept);
  } else {
    responder_.keepBytes(kept);
  }
}

CallStart startToolCall(Server& server, const Inbound& in, json::Valid params, const Context& context,
                        Responder& responder, const Exit& exit, std::span<const Tool> tools, TaskStore* tasks) {
  // The members a call uses, read through the line's index; of repeated names the last one counts,
  // and a member of another type than expected counts as absent. Its name intake has found already
  // (Inbound::named).
  std::optional<json::Valid> name, args, responses, state;
  bool argsMalformed = false;
  if (in.named && json::kindOf(*in.named) == json::Value::Kind::String) name = in.named;
  json::MemberReader members(params, &in.index);
  while (members.next()) {
    json::Valid value = members.value();
    if (members.is("arguments")) {
      args = json::kindOf(value) == json::Value::Kind::Object ? std::optional(value) : std::nullopt;
      // A null counts as no arguments, as in the legacy era.
      argsMalformed = !args && json::kindOf(value) != json::Value::Kind::Null;
    } else if (members.is("inputResponses")) {
      responses = value;
    } else if (members.is("requestState")) {
      state = value;
    }
  }
  std::string toolName = name ? json::decodeString(name->text()) : std::string();
  const Tool* tool = name ? findTool(tools, toolName) : nullptr;
  if (!tool) {
    responder.reply(std::unexpected(errors::unknownTool(toolName)));
    return CallStart::Refused;
  }
  // A tool with a task's work makes a task for a modern client that declared the extension; one
  // with no other way to run refuses every other client.
  bool asTask = tool->task && tasks && context.era == Era::Modern && context.tasks;
  if (!asTask && !tool->run) {
    responder.reply(std::unexpected(errors::missingExtension(kTasksExtension)));
    return CallStart::Refused;
  }
  if (context.era == Era::Modern) {
    // A request that does not fit what a call is (arguments that are no object, answers that are
    // not objects) is refused as a request, not run as a tool; so is an answer that is not the result
    // of the request it answers, by the tool that asked.
    std::optional<RpcError> refused;
    if (argsMalformed) refused = errors::invalidArguments("arguments must be an object");
    else if (auto lacking = context.capabilities.lacking(tool->needs))
      refused = errors::missingCapability(lacking->name, lacking->holds);
    else if (responses && !validInputResponses(*responses)) refused = errors::badInputResponses();
    if (refused) {
      responder.reply(std::unexpected(std::move(*refused)));
      return CallStart::Refused;
    }
    if (asTask) return startTask(*tasks, *tool, args.value_or(json::Valid::emptyObject()), responses, responder);
  } else {
    responses.reset();
    state.reset();
  }
  ToolCall call(server, exit, *tool, std::move(responder), args.value_or(json::Valid::emptyObject()), in.progressToken,
                context, responses, state);
  std::optional<Rest> begun;
  if (context.atOnce) {
    // Its tool runs here up to its first pause: one that needs none has answered, and takes no task.
    Rest rest = startOrFail(call);
    if (std::holds_alternative<std::monostate>(rest)) {
      call.letGo();
      return CallStart::Answered;
    }
    // A pause holds values alone, and the task goes on from it. A tool's task refers to the call,
    // which moves into the task's frame: it is dropped unstarted (a tool makes its task lazily and
    // does nothing else first) and made again there.
    if (auto* pause = std::get_if<Pause>(&rest)) begun.emplace(*pause);
  }
  call.goOn();
  try {
    callTool(server.running.add(), std::move(call), std::move(begun));
  } catch (const std::bad_alloc&) {
    // No memory for the task's frame, which is taken before the call moves into it.
    call.answerOutOfMemory();
    call.letGo();
  }
  return CallStart::Running;
}

Handlers::CallStarter starter(Exit exit, std::span<const Tool> tools, TaskStore* tasks) {
  return [exit = std::move(exit), tools, tasks](Server& server, const Inbound& in, json::Valid params,
                                                const Context& context, Responder& responder) {
    return startToolCall(server, in, params, context, responder, exit, tools, tasks);
  };
}

json::Value textResult(std::string text, bool isError, std::size_t times) {
  std::string_view end = isError ? R"(],"isError":true})" : R"(],"isError":false})";
  // A large text is made as it is written (json::Lazy): the answer it makes is never held whole
  // before its transport can take it.
  if (text.size() * times >= json::kLargeText) {
    // Made as it is written: the text is held once, and its escapes never whole.
    json::Lazy lazy;
    lazy.text(R"({"content":[{"text":")")
        .escaped(std::make_shared<const std::string>(std::move(text)), times, " ")
        .text(R"(","type":"text"})" + std::string(end));
    return json::Value::lazy(std::move(lazy));
  }
  if (times > 1) {
    std::string joined;
    joined.reserve((text.size() + 1) * times);
    for (std::size_t i = 0; i < times; ++i) {
      if (i > 0) joined += ' ';
      joined += text;
    }
    text = std::move(joined);
  }
  // Written here rather than built as a tree: every tool but image answers with one.
  std::string out;
  out.reserve(64 + text.size() + text.size() / 8);  // escapes aside
  out += R"({"content":[)";
  appendTextContent(out, text);
  out += end;
  return json::Value::encoded(std::move(out));
}

}  // namespace mcpdemo::tools
