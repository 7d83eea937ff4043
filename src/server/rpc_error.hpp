// The JSON-RPC error object and every error the server sends, each built in one place below.
// Plain functions; any task.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/text.hpp"

namespace mcpdemo {

struct rpcError {
  std::int64_t Code;
  std::string Message;
};

// Every -32602 error, its message made by `fill`.
inline rpcError invalid(std::string_view format, std::initializer_list<std::string_view> values = {}) {
  return {-32602, fill(format, values)};
}

namespace errors {

// Every error response the server can send; no other code occurs, nor any other message but those
// of a transport's refusals (the last two).
inline rpcError parseError() { return {-32700, "Parse error: invalid JSON"}; }
inline rpcError notAnObject() { return {-32600, "Invalid Request: expected an object"}; }
inline rpcError paramsNotObject() { return invalid("params must be an object"); }
inline rpcError methodNotFound(std::string_view method) {
  return {-32601, "Method not found: " + std::string(method)};
}
inline rpcError invalidCursor(std::string_view cursor) { return invalid("Invalid cursor: %s", {cursor}); }
inline rpcError unknownTool(std::string_view name) { return invalid("Unknown tool: %s", {name}); }
inline rpcError invalidArguments(std::string_view why) { return invalid("Invalid arguments: %v", {why}); }
inline rpcError unknownPrompt(std::string_view name) { return invalid("Unknown prompt: %s", {name}); }
inline rpcError missingCode() { return invalid("missing argument: code"); }
inline rpcError resourceNotFound(std::string_view uri) {
  return {-32002, "Resource not found: " + std::string(uri)};
}
// A tool call whose tool or result needed more memory than the process could get.
inline rpcError outOfMemory() { return {-32603, "Internal error: out of memory"}; }

// A transport's refusals of a request that reaches no session: -32001 for a session that is not
// open, -32000 for the others, whose messages the transport lists beside their statuses.
inline rpcError refused(std::string_view message) { return {-32000, std::string(message)}; }
inline rpcError sessionNotFound() { return {-32001, "Session not found"}; }

}  // namespace errors
}  // namespace mcpdemo
