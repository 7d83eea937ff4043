// Envelopes: the JSON-RPC text around what the server sends. Every response, of either era, and
// every notification and request to the client is written by one of the functions below, and
// leaves through the Server's sink as an Outgoing line.
//
// Pure functions and plain data; any task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/lazy.hpp"
#include "json/valid.hpp"
#include "json/value.hpp"
#include "server/revisions.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

// The answer to a request: a result, or an error.
using Answer = std::expected<json::Value, RpcError>;

// The response to the request `id`, as one compact line, in the envelope of its era: a modern
// result carries the server's identity in "_meta" and a "resultType".
std::string responseLine(json::Valid id, Answer&& answer, Era era);

// The same response to a result made as it is written (json::Value::Kind::Lazy, an object with
// members), itself made as it is written.
json::Lazy lazyResponseLine(json::Valid id, const json::Lazy& result, Era era);

// The error response to the request `id`, as one compact line: the one envelope of every error
// sent, those of the transports' refusals included. An error that answers no request that could be
// read (its id null: invalid JSON, a batch, a refusal made before the body is read) has the id null
// in the legacy era, and no id in the modern one, whose ids are never null.
std::string errorLine(json::Valid id, const RpcError& error, Era era = Era::Legacy);

// The same error response, made as it is written: for an error with a large message.
json::Lazy lazyErrorLine(json::Valid id, const RpcError& error, Era era);

// The message {"jsonrpc":"2.0","method":method,"params":params}: a notification, or a request
// once it has an "id".
json::Value methodMessage(std::string_view method, json::Value params);

// A notification of a modern subscription: `method`, its params the subscription's id in "_meta"
// and `members`, compact JSON members that sort after "_meta" (or none). `written` is the id as a
// line carries it (json::writeRaw): a change to many subscriptions writes each id once.
std::string subscriptionNotification(std::string_view method, std::string_view written, std::string_view members = {});

// The closing result of a subscription, its id `written` as above: the response to its listen
// request, which the server sends when it ends the subscription itself, a modern result whose
// "_meta" also carries the subscription's id.
std::string subscriptionEndLine(std::string_view written);

// One outgoing line, and what a transport needs to route it.
struct Outgoing {
  std::string_view line;       // one compact JSON text, without line feed
  std::string_view requestID;  // the id, as it came, of the client's request that the line answers
                               // or was sent while serving; empty when none
  bool isResponse;             // the line is the response to requestID: nothing follows for it
  bool awaitsAnswer = false;   // the line is a request to the client whose answer the server waits
                               // for, its time-out counting once the sink returns: a sink that holds
                               // lines back writes this one at once
  std::optional<std::int64_t> errorCode = std::nullopt;  // a response that is an error: its code
  // The line made as it is written, when `line` is empty: only for a sink that takes them
  // (ServerOptions::lazyLines), and only for large lines.
  std::shared_ptr<const json::Lazy> lazy = nullptr;
};

}  // namespace mcpdemo
