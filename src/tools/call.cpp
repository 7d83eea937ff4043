// tools/call: the name check on the reading task, the tool task, and the choice of tool.
#include "server/server.hpp"
#include "tools/tools.hpp"

namespace {

const json::Value& noArguments() {
  static const json::Value empty = json::Value::object();
  return empty;
}

// The tool task of one accepted call. `counted` lowers `running` when the frame is destroyed,
// whatever path the call took; as the first parameter it is destroyed last.
Detached toolTask([[maybe_unused]] WaitGroup::Token counted, Server& server, std::string id, json::Value params) {
  co_await server.scheduler.schedule();
  const std::string* name = params.findString("name");
  const json::Value* args = params.findObject("arguments");
  const json::Value* meta = params.findObject("_meta");
  const json::Value* token = meta ? meta->find("progressToken") : nullptr;
  if (token && token->kind() == json::Value::Kind::Null) token = nullptr;
  ToolResult result = co_await server.callTool(*name, args ? *args : noArguments(), token);
  if (result) {
    server.reply(id, std::move(*result));
  } else {
    server.reply(id, std::unexpected(errors::invalidArguments(result.error())));
  }
}

}  // namespace

void Server::startToolCall(std::string_view id, json::Value params) {
  const std::string* name = params.findString("name");
  if (!name || !toolNames.contains(*name)) return reply(id, std::unexpected(errors::unknownTool(name ? *name : "")));
  toolTask(running.add(), *this, std::string(id), std::move(params));
}

Task<ToolResult> Server::callTool(std::string_view name, const json::Value& args, const json::Value* progressToken) {
  if (name == "echo") co_return tools::echo(args);
  if (name == "add") co_return tools::add(args);
  if (name == "image") co_return tools::image(args);
  if (name == "fail") co_return tools::fail();
  if (name == "slow") co_return co_await tools::slow(*this, args);
  if (name == "notify") co_return co_await tools::notify(*this, args, progressToken);
  if (name == "ask_client") co_return co_await tools::ask_client(*this);
  if (name == "crash") tools::crash();
  co_return std::unexpected(fill("no such tool: %s", {name}));
}
