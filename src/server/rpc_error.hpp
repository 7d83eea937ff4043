// The JSON-RPC error object and every error the server sends, each built in one place below.
// Plain functions; any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "server/revisions.hpp"
#include "server/text.hpp"

namespace mcpdemo {

struct RpcError {
  std::int64_t code;
  std::string message;
  std::string data = {};  // the "data" member as compact JSON text; empty when the error has none
};

// Every -32602 error, its message made by `fill`.
inline RpcError invalid(std::string_view format, std::initializer_list<std::string_view> values = {}) {
  return {-32602, fill(format, values)};
}

namespace errors {

// Every error response the server can send; no other code occurs, nor any other message but those
// of a transport's refusals (the last two).
inline RpcError parseError() { return {-32700, "Parse error: invalid JSON"}; }
inline RpcError notAnObject() { return {-32600, "Invalid Request: expected an object"}; }
inline RpcError paramsNotObject() { return invalid("params must be an object"); }
inline RpcError methodNotFound(std::string_view method) {
  return {-32601, "Method not found: " + std::string(method)};
}
inline RpcError invalidCursor(std::string_view cursor) { return invalid("Invalid cursor: %s", {cursor}); }
inline RpcError unknownTool(std::string_view name) { return invalid("Unknown tool: %s", {name}); }
inline RpcError invalidArguments(std::string_view why) { return invalid("Invalid arguments: %v", {why}); }
inline RpcError unknownPrompt(std::string_view name) { return invalid("Unknown prompt: %s", {name}); }
inline RpcError missingCode() { return invalid("missing argument: code"); }
inline RpcError missingPromptArgument(std::string_view name) { return invalid("missing argument: %s", {name}); }
inline RpcError badCompletion(std::string_view why) { return invalid("Invalid completion request: %s", {why}); }
inline RpcError unknownTemplate(std::string_view uri) { return invalid("Unknown resource template: %s", {uri}); }
inline RpcError resourceNotFound(std::string_view uri) {
  return {-32002, "Resource not found: " + std::string(uri)};
}
// A modern request for a resource that does not exist: invalid params, the uri in its data.
inline RpcError unknownResource(std::string_view uri) {
  std::string data = R"({"uri":)";
  json::writeString(data, uri);
  return {-32602, "Resource not found: " + std::string(uri), data + "}"};
}
// A Server that holds as many subscriptions as it may (resources and listens alike).
inline RpcError tooManySubscriptions(std::size_t limit) {
  return invalid("Too many subscriptions: a client holds at most %s", {std::to_string(limit)});
}

// The errors of modern requests only.
// A revision in params._meta that the modern era does not speak; its data lists the one it does.
inline RpcError unsupportedRevision(std::string_view requested) {
  std::string data = R"({"requested":)";
  json::writeString(data, requested);
  data += R"(,"supported":[")";
  data += modernRevision;
  data += R"("]})";
  return {-32022, "Unsupported protocol version", std::move(data)};
}
inline RpcError missingMeta(std::string_view member) { return invalid("missing _meta member: %s", {member}); }
inline RpcError badMeta(std::string_view member, std::string_view what) {
  return invalid("_meta member %s must be %s", {member, what});
}
inline RpcError badInputResponses() { return invalid("inputResponses must be an object of objects"); }
// An answer in inputResponses that is not the result of the request it answers (`what`).
inline RpcError badInputResponse(std::string_view key, std::string_view what) {
  return invalid("inputResponses member %s must be %s", {key, what});
}
// A required member of params that is absent or of another kind than `what`.
inline RpcError badParam(std::string_view member, std::string_view what) {
  return invalid("params member %s must be %s", {member, what});
}
// A call that needs a client capability the request did not declare, such as "roots"; `holds` is
// what the capability must hold, as a JSON object ({"url":{}} for URL elicitation).
inline RpcError missingCapability(std::string_view capability, std::string_view holds = "{}") {
  return {-32021, fill("Server requires the %s capability for this request", {capability}),
          fill(R"({"requiredCapabilities":{"%s":%v}})", {capability, holds})};
}
// A modern retry's requestState that fails its check: not one this server's key sealed for this
// very request (altered, forged, or made for another tool, prompt or arguments), or one too old.
inline RpcError badRequestState() {
  return invalid("requestState does not verify: it was altered, or made by another key or for another request");
}
inline RpcError expiredRequestState() { return invalid("requestState has expired: start the request again"); }
// Answers too long for the requestState that would carry them to the next round.
inline RpcError stateTooLong(std::size_t most) {
  return invalid("the answers are too long to carry to the next round: a requestState holds %d bytes at most",
                 {std::to_string(most)});
}
// An answer in inputResponses to a question of the server's that does not fit what was asked:
// `why` says how.
inline RpcError badAnswer(std::string_view key, std::string_view why) {
  return invalid("inputResponses member %s: %v", {key, why});
}
// The errors of the Tasks extension. A request that needs the extension from a client that did not
// declare it (tasks/*, a tool that runs only as a task).
inline RpcError missingExtension(std::string_view extension) {
  return {-32021, "Missing required client capability",
          fill(R"({"requiredCapabilities":{"extensions":{"%s":{}}}})", {extension})};
}
inline RpcError missingTaskId() { return invalid("params.taskId must be a string"); }
// An id that names no task, or one whose time to live is over (it is forgotten then).
inline RpcError taskNotFound(std::string_view id) {
  std::string data = R"({"taskId":)";
  json::writeString(data, id);
  return {-32602, "Failed to retrieve task: Task not found", data + "}"};
}
// tasks/update naming an input request that has its answer already.
inline RpcError inputGivenAlready(std::string_view key) { return invalid("Input already given for key: %s", {key}); }
// The protocol error of protocol_error_job, a tool whose task fails on purpose.
inline RpcError failedOnPurpose() { return {-32603, "Internal error: this job fails on purpose"}; }
inline RpcError tooManyTasks() { return {-32603, "Internal error: too many tasks at once; try again later"}; }
// HTTP headers that mirror the body and disagree with it, or are missing or malformed: `why`
// says which, in the words of the message that follows "Header mismatch: ".
inline RpcError headerMismatch(std::string_view why) { return {-32020, "Header mismatch: " + std::string(why)}; }
// A tool call whose tool or result needed more memory than the process could get.
inline RpcError outOfMemory() { return {-32603, "Internal error: out of memory"}; }

// A transport's refusals of a legacy request that reaches no session: -32001 for a session that is
// not open, -32000 for the others, whose messages the transport lists beside their statuses.
inline RpcError refused(std::string_view message) { return {-32000, std::string(message)}; }
inline RpcError sessionNotFound() { return {-32001, "Session not found"}; }
// A transport's refusal of a modern request whose HTTP request breaks what the endpoint takes (its
// target, method, media types, size or framing).
inline RpcError invalidRequest(std::string_view message) { return {-32600, std::string(message)}; }
// A transport's refusal of a modern request with nothing wrong with it, which the server will not
// serve here or now (a foreign page, the server stopping, a budget full). The modern revision
// defines no code for it, and asks of new implementations none between -32000 and -32019, and new
// ones outside the range that JSON-RPC reserves (-32768 to -32000): this one.
inline RpcError declined(std::string_view message) { return {-31000, std::string(message)}; }

}  // namespace errors
}  // namespace mcpdemo
