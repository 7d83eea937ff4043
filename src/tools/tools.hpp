// The eight demo tools. Each reads its own arguments (an object, empty when the call has none) and
// returns a tool result or the message of an argument error. They run on the tool task of their
// call; the ones that pause are coroutines.
#pragma once

#include "server/tasks.hpp"
#include "tools/result.hpp"

class Server;

ToolResult echo(const json::Value& args);
ToolResult add(const json::Value& args);
ToolResult fail();
Task<ToolResult> slow(Server& server, const json::Value& args);
[[noreturn]] void crash();
