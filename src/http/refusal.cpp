// The status and JSON-RPC error of each refusal.
#include "http/refusal.hpp"

#include "http/options.hpp"
#include "server/server.hpp"
#include "server/text.hpp"

namespace mcpdemo::http {

namespace {

// The refusals of requests with nothing wrong with them.
bool declined(Refusal r) {
  using enum Refusal;
  // The answer matters only in the modern era, where it picks the error code. Because of the
  // default, a refusal added to the enum and not listed here counts as a fault of the request,
  // with no compiler warning.
  switch (r) {
    case ForeignHost:
    case ForeignOrigin:
    case TooManySessions:
    case TooManyConnections:
    case Stopping:
    case CallMemory: return true;
    default: return false;
  }
}

// Status and message for both eras come from here, since describe rewrites only the error:
// rewording a message here changes it for modern clients too.
RefusalText legacy(Refusal r) {
  using enum Refusal;
  // There is no default on purpose of coverage: compilers can then warn when a new refusal has no
  // case.
  switch (r) {
    case NoSuchPath: return {404, errors::refused("Not Found: the endpoint is /mcp")};
    case Method: return {405, errors::refused("Method Not Allowed: use POST, GET or DELETE")};
    case Sessionless: return {405, errors::refused("Method Not Allowed: without a session, use POST")};
    case ForeignHost: return {403, errors::refused("Forbidden: Host not allowed")};
    case ForeignOrigin: return {403, errors::refused("Forbidden: Origin not allowed")};
    case NotJson: return {415, errors::refused("Unsupported Media Type: Content-Type must be application/json")};
    case AcceptJson: return {406, errors::refused("Not Acceptable: Accept must include application/json")};
    case AcceptEvents: return {406, errors::refused("Not Acceptable: Accept must include text/event-stream")};
    case BodyTooLarge:
      // The limit is put into the text from kBodyLimit, 4 << 20, so the client reads "at most
      // 4194304 bytes" and the message follows the constant.
      return {413, errors::refused(fill("Payload Too Large: a message has at most %d bytes", {std::to_string(kBodyLimit)}))};
    case HeaderTooLarge: return {431, errors::refused("Request Header Fields Too Large")};
    case MissingSession: return {400, errors::refused("Bad Request: Mcp-Session-Id header is required")};
    // Shares its 404 with NoSuchPath; in the legacy era the error, the one here not made by
    // errors::refused, tells the two apart.
    case UnknownSession: return {404, errors::sessionNotFound()};
    case UnknownRevision: return {400, errors::refused("Bad Request: Unsupported protocol version")};
    case TooManySessions: return {503, errors::refused("Service Unavailable: too many open sessions")};
    case TooManyConnections: return {503, errors::refused("Service Unavailable: too many open connections")};
    case Stopping: return {503, errors::refused("Service Unavailable: the server is stopping")};
    case CallRunning: return {409, errors::refused("Conflict: a call with this id is still running")};
    case CallMemory: return {503, errors::refused("Service Unavailable: too much memory held by calls in flight")};
    case UnknownEvent: return {400, errors::refused("Bad Request: Last-Event-ID is unknown or no longer held")};
    case Malformed: return {400, errors::refused("Bad Request: malformed request")};
    case BodyLength: return {400, errors::refused("Bad Request: the length of the body is not certain")};
    case Coding: return {501, errors::refused("Not Implemented: the only transfer coding is chunked")};
  }
  return {500, errors::outOfMemory()};  // not reached: the switch names every refusal
}

}  // namespace

// For example, Stopping gives 503 in both eras; the modern answer carries the same message inside
// errors::declined. NotJson keeps 415 and goes through errors::invalidRequest.
RefusalText describe(Refusal r, Era era) {
  RefusalText text = legacy(r);
  // The new error is built from the old message before it replaces it.
  if (era == Era::Modern)
    text.error = declined(r) ? errors::declined(text.error.message) : errors::invalidRequest(text.error.message);
  return text;
}

}  // namespace mcpdemo::http
