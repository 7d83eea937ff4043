// The eight demo tools. Each reads its own arguments (an object, empty when the call has none) and
// returns a tool result or the message of an argument error. They run on the tool task of their
// call; the ones that pause or wait are coroutines.
#pragma once

#include "server/tasks.hpp"
#include "tools/result.hpp"

class Server;

namespace tools {

ToolResult echo(const json::Value& args);
ToolResult add(const json::Value& args);
ToolResult fail();
Task<ToolResult> slow(Server& server, const json::Value& args);
[[noreturn]] void crash();
// Log notifications, and progress notifications when `progressToken` is given, step by step.
Task<ToolResult> notify(Server& server, const json::Value& args, const json::Value* progressToken);
Task<ToolResult> ask_client(Server& server);
ToolResult image(const json::Value& args);

}  // namespace tools
