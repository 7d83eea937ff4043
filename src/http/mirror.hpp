// The header fields of a modern (stateless) request that mirror its body, so that load balancers
// and gateways can route on them without reading it, and their check against the body: a server
// that acts on the body must refuse headers that say something else, or the two would disagree on
// what is being done.
//
// The mirrored fields: MCP-Protocol-Version (the body's params._meta revision), Mcp-Method (its
// method) and, for the methods that name what they act on, Mcp-Name (tools/call and prompts/get:
// params.name; resources/read: params.uri). A name that cannot travel as plain header text comes
// in the Base64 form "=?base64?...?=", decoded before it is compared; the revision and the method
// never do, and are compared as they came, as a balancer that routes on them reads them. Values
// compare as they are, case and all.
//
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/refusal.hpp"
#include "server/server.hpp"

namespace mcpdemo::http {

// The mirrored fields of a request as they came; nothing for one that is absent.
struct Mirrored {
  std::optional<std::string_view> revision;  // MCP-Protocol-Version
  std::optional<std::string_view> method;    // Mcp-Method
  std::optional<std::string_view> name;      // Mcp-Name
};

// Whether a POST's MCP-Protocol-Version names the modern revision: its message is then read as a
// modern request whatever its body holds (readMessage's `modern`), so that a body without its
// _meta is refused as such rather than taken for a legacy request without a session.
bool modernHeader(std::optional<std::string_view> revision);

// Checks a modern request (Inbound::era) before it is served: its mirrored fields against its
// body, then its _meta. Nothing when all is well; otherwise the refusal, with status 400: -32020
// (header mismatch) for a field that is missing, malformed (characters outside visible ASCII, space
// and tab; Base64 that does not decode) or that disagrees with the body; -32022 for a revision that
// the modern era does not speak; and the core's own error for a _meta that lacks what a modern
// request must carry (-32602). Mcp-Name is checked only for a method that `handlers` answer: one
// they do not is the core's to answer as unknown, whatever that header says.
std::optional<RefusalText> checkModern(const Mirrored& headers, const Inbound& in, const Handlers& handlers);

// The value of a field that may come in the Base64 form (Mcp-Name) as it means: the decoded text of
// that form (kept in `decoded`), or the value as it stands. Nothing when the value holds characters
// that a header may not carry plainly, or is Base64 that does not decode.
std::optional<std::string_view> mirroredValue(std::string_view value, std::string& decoded);

// The status of a modern request's answer, told the code of its error (Outcome::errorCode,
// Outgoing::errorCode): 404 for an unknown method and 400 for the errors the modern revision
// defines for HTTP as such (header mismatch, missing client capability, unsupported revision); 200
// for a result and for the other errors, which are JSON-RPC answers like any result.
int modernStatus(std::optional<std::int64_t> errorCode);

}  // namespace mcpdemo::http
