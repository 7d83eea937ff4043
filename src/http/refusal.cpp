// The status and JSON-RPC error of each refusal.
#include "http/refusal.hpp"

namespace mcpdemo::http {

RefusalText describe(Refusal r) {
  using enum Refusal;
  switch (r) {
    case NoSuchPath: return {404, -32000, "Not Found: the endpoint is /mcp"};
    case Method: return {405, -32000, "Method Not Allowed: use POST, GET or DELETE"};
    case ForeignHost: return {403, -32000, "Forbidden: Host not allowed"};
    case ForeignOrigin: return {403, -32000, "Forbidden: Origin not allowed"};
    case NotJson: return {415, -32000, "Unsupported Media Type: Content-Type must be application/json"};
    case AcceptJson: return {406, -32000, "Not Acceptable: Accept must include application/json"};
    case AcceptEvents: return {406, -32000, "Not Acceptable: Accept must include text/event-stream"};
    case BodyTooLarge: return {413, -32000, "Payload Too Large: a message has at most 4194304 bytes"};
    case HeaderTooLarge: return {431, -32000, "Request Header Fields Too Large"};
    case MissingSession: return {400, -32000, "Bad Request: Mcp-Session-Id header is required"};
    case UnknownSession: return {404, -32001, "Session not found"};
    case UnknownRevision: return {400, -32000, "Bad Request: Unsupported protocol version"};
    case TooManySessions: return {503, -32000, "Service Unavailable: too many open sessions"};
    case TooManyConnections: return {503, -32000, "Service Unavailable: too many open connections"};
    case Stopping: return {503, -32000, "Service Unavailable: the server is stopping"};
    case CallRunning: return {409, -32000, "Conflict: a call with this id is still running"};
    case CallMemory: return {503, -32000, "Service Unavailable: too much memory held by calls in flight"};
    case UnknownEvent: return {400, -32000, "Bad Request: Last-Event-ID is unknown or no longer held"};
    case Malformed: return {400, -32000, "Bad Request: malformed request"};
    case BodyLength: return {400, -32000, "Bad Request: the length of the body is not certain"};
    case Coding: return {501, -32000, "Not Implemented: the only transfer coding is chunked"};
  }
  return {500, -32603, "Internal error"};
}

std::string refusalBody(const RefusalText& r) {
  std::string body = R"({"error":{"code":)";
  body += std::to_string(r.code);
  body += R"(,"message":")";
  body += r.message;  // plain ASCII without quotes or backslashes: nothing to escape
  body += R"("},"id":null,"jsonrpc":"2.0"})";
  return body;
}

}  // namespace mcpdemo::http
