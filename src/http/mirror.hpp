// The header fields of a modern (stateless) request that mirror its body, so that load balancers
// and gateways can route on them without reading it, and their check against the body: a server
// that acts on the body must refuse headers that say something else, or the two would disagree on
// what is being done.
//
// The mirrored fields: MCP-Protocol-Version (the body's params._meta revision), Mcp-Method (its
// method) and, for the methods that name what they act on, Mcp-Name (tools/call and prompts/get:
// params.name; resources/read: params.uri). A value that cannot travel as plain header text comes
// in the Base64 form "=?base64?...?=", decoded before it is compared. Values compare as they are,
// case and all.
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

// Whether a POSTed message is served statelessly: a request whose body is of the modern era, or
// whose MCP-Protocol-Version names the modern revision (a body that then lacks its _meta revision
// fails the check below, rather than being taken for a legacy request without a session).
bool servedModern(const Inbound& in, std::optional<std::string_view> revision);

// Checks the mirrored fields of a request served statelessly against its body. Nothing when they
// agree; otherwise the refusal: 400 with -32020 (header mismatch) for a field that is missing,
// malformed (characters outside visible ASCII, space and tab; Base64 that does not decode) or that
// disagrees with the body, and 400 with -32022 for a revision, the same in both, that the modern
// era does not speak.
std::optional<RefusalText> checkMirrored(const Mirrored& headers, const Inbound& in);

// A mirrored value as it means: the decoded text of the Base64 form, or the value as it stands.
// Nothing when the value holds characters that a header may not carry plainly, or is Base64 that
// does not decode.
std::optional<std::string> mirroredValue(std::string_view value);

// The status of a modern answer that is the error `code`: 404 for an unknown method, 400 for the
// errors the modern revision defines for HTTP as such (header mismatch, missing client capability,
// unsupported revision), 200 for the others, which are JSON-RPC answers like any result.
int modernErrorStatus(std::int64_t code);

}  // namespace mcpdemo::http
