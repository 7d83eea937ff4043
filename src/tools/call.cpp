// tools/call: the name check on the reading task, the tool task, and the choice of tool.
#include "server/server.hpp"
#include "tools/tools.hpp"

namespace {

// What a tool task owns, taken out of the request's params on the reading task. It holds only what
// the call needs, since a million calls may be in flight.
struct ToolCall {
  std::string id;        // the request id, raw
  std::string name;
  json::Value args;      // an object; empty when the call has none
  json::Value progressToken;  // null when the call has none
};

void answer(Server& server, std::string_view id, ToolResult result) {
  if (result) {
    server.reply(id, std::move(*result));
  } else {
    server.reply(id, std::unexpected(errors::invalidArguments(result.error())));
  }
}

// The tool task of one accepted call. `counted` lowers `running` when the frame is destroyed,
// whatever path the call took; as the first parameter it is destroyed last.
Detached toolTask([[maybe_unused]] WaitGroup::Token counted, Server& server, ToolCall call) {
  co_await server.scheduler.schedule();
  const json::Value* token = call.progressToken.kind() == json::Value::Kind::Null ? nullptr : &call.progressToken;
  answer(server, call.id, co_await server.callTool(call.name, call.args, token));
}

}  // namespace

void Server::startToolCall(std::string_view id, json::Value params) {
  const std::string* name = params.findString("name");
  if (!name || !toolNames.contains(*name)) return reply(id, std::unexpected(errors::unknownTool(name ? *name : "")));
  ToolCall call{std::string(id), *name, json::Value::object(), json::Value()};
  if (params.findObject("arguments")) call.args = params.take("arguments");
  if (params.findObject("_meta")) call.progressToken = params.take("_meta").take("progressToken");
  toolTask(running.add(), *this, std::move(call));
}

Task<ToolResult> Server::callTool(std::string_view name, const json::Value& args, const json::Value* progressToken) {
  // Tools that pause return their own task; the others are done before they return.
  if (name == "echo") return ready(tools::echo(args));
  if (name == "add") return ready(tools::add(args));
  if (name == "image") return ready(tools::image(args));
  if (name == "fail") return ready(tools::fail());
  if (name == "slow") return tools::slow(*this, args);
  if (name == "notify") return tools::notify(*this, args, progressToken);
  if (name == "ask_client") return tools::ask_client(*this);
  if (name == "crash") tools::crash();
  return ready<ToolResult>(std::unexpected(fill("no such tool: %s", {name})));
}
