// The refusals of the transport: every way a request is turned away before it reaches a session,
// each with its status and JSON-RPC error.
#pragma once

#include <string>
#include <string_view>

#include "server/rpc_error.hpp"

namespace mcpdemo::http {

enum class Refusal {
  NoSuchPath,          // the target is not the endpoint
  Method,              // a method other than POST, GET, DELETE and OPTIONS
  Sessionless,         // GET or DELETE without an Mcp-Session-Id: only a session has a stream to open or an end
  ForeignHost,         // Host names no admitted host (DNS rebinding)
  ForeignOrigin,       // Origin names no admitted origin
  NotJson,             // a POST whose Content-Type is not application/json
  AcceptJson,          // the answer is JSON and Accept does not admit it
  AcceptEvents,        // the answer is an event stream and Accept does not admit it
  BodyTooLarge,        // a body beyond kBodyLimit
  HeaderTooLarge,      // a header beyond kHeaderLimit
  MissingSession,      // no Mcp-Session-Id on anything but initialize
  UnknownSession,      // an Mcp-Session-Id that is not (or no longer) open
  UnknownRevision,     // an MCP-Protocol-Version that the server does not speak
  TooManySessions,     // the session table is full
  TooManyConnections,  // every connection the server may hold is open
  Stopping,            // initialize, or a tools/call, while the server stops
  CallRunning,         // a tools/call whose id is that of a call still running in the session
  CallMemory,          // a tools/call beyond what the arguments of the calls in flight may hold
  UnknownEvent,        // a Last-Event-ID that the session does not hold
  Malformed,           // a request line or header that is not HTTP
  BodyLength,          // a body whose length the header does not fix (Transfer-Encoding not ending in chunked,
                       // or beside Content-Length, or from an HTTP/1.0 client)
  Coding,              // a transfer coding other than chunked
};

struct RefusalText {
  int status;
  RpcError error;
};

// The status and error of a refusal of a request of `era`: the same status and message in both. A
// legacy refusal has -32000 (-32001 for a session not found); a modern one a code that the modern
// revision lets a new implementation use: -32600 (Invalid Request) when the HTTP request breaks
// what the endpoint takes (its target, method, media types, size or framing), and -31000
// (errors::declined) when nothing is wrong with the request but the server will not serve it here
// or now (a foreign Host or Origin, the server stopping, a budget full).
RefusalText describe(Refusal r, Era era);

}  // namespace mcpdemo::http
