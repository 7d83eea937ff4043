// The checks that decide whether an HTTP request may reach a session, kept free of sockets so that
// they can be tested as tables: which hosts and origins are let in, what an Accept header allows,
// which protocol revisions a client may name, and how a POST is answered once the core has
// handled its message.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace mcpdemo::http {

// Who may talk to the server. A request passes when its Host names a loopback name (localhost,
// 127.0.0.1, [::1], with any port), the address the server listens on, or the host of an allowed
// origin; and when its Origin, if it has one, is a loopback origin (http or https, any port) or
// exactly one of the allowed origins. Everything else is a DNS rebinding attempt or a foreign page.
struct Admission {
  std::string listenHost;                 // as given to --listen; wildcard addresses add nothing
  std::span<const std::string> origins;   // the --allow-origin values, as given
};

bool hostAllowed(std::string_view host, const Admission& admission);
bool originAllowed(std::string_view origin, const Admission& admission);

// The media types of the bodies the server sends.
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kEvents = "text/event-stream";

// The value of a header field without the spaces and tabs around it.
std::string_view trimOws(std::string_view value);
// Compares field names, tokens and media types, which ignore the case of ASCII letters.
bool equalNoCase(std::string_view a, std::string_view b);

// True when a Content-Type value names `type`, whatever its parameters.
bool mediaTypeIs(std::string_view value, std::string_view type);

// True when an Accept header admits `mediaType` ("application/json", "text/event-stream"): listed
// itself, through "type/*" or "*/*", with a q above zero. A request without Accept admits anything.
bool accepts(std::string_view accept, std::string_view mediaType);

// True for the protocol revisions that the server negotiates, the ones a client may put in the
// MCP-Protocol-Version header: `revisions` (legacyRevisionsOf the catalogue served).
bool knownRevision(std::string_view revision, std::span<const std::string_view> revisions = legacyRevisions);

// How a POST is answered, decided from what the core did with its message (and whether the client
// takes JSON) alone.
enum class PostAnswer {
  Accepted,  // 202, no body: a notification, or a response from the client
  Json,      // 200, the request's response as application/json
  Invalid,   // 400, the error as application/json: the body holds no JSON-RPC message
  Stream,    // 200, text/event-stream: the request's lines as events, which its response ends
};
PostAnswer postAnswer(Outcome::Kind outcome, bool acceptsJson);
int statusOf(PostAnswer answer);
std::string_view mediaTypeOf(PostAnswer answer);  // empty for no body (kJson or kEvents otherwise)

// The host part of a Host header value or of an origin's authority, without the port, brackets kept
// for IPv6 ("[::1]:3001" gives "[::1]"), lower-cased; empty when the authority is malformed, its
// port included ("localhost:evil.test", "127.0.0.1:3001@evil.test").
std::string hostName(std::string_view authority);

}  // namespace mcpdemo::http
