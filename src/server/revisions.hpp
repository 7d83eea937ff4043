// The protocol revisions the server speaks, listed once, and the two eras they fall into.
//
// Legacy revisions are agreed once per client by the initialize handshake; the modern revision is
// named by every request in its params._meta. Plain constants and a pure function; any task.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mcpdemo {

// How a request is served. Legacy: the initialize handshake, a log level set for the whole
// session, requests from the server to the client. Modern: each request carries its revision and
// the client's capabilities in params._meta, results carry resultType, and the server asks the
// client for input through an input_required result rather than a request of its own.
enum class Era : unsigned char { Legacy, Modern };

// The legacy revisions, newest first: the first is what initialize answers to a revision it does
// not know.
inline constexpr std::array<std::string_view, 3> legacyRevisions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The one modern revision.
inline constexpr std::string_view modernRevision = "2026-07-28";
// The member of a modern request's params._meta that names its revision.
inline constexpr std::string_view revisionMetaKey = "io.modelcontextprotocol/protocolVersion";

// The era of a revision the server speaks; nothing for any other text.
constexpr std::optional<Era> eraOfRevision(std::string_view revision) {
  if (revision == modernRevision) return Era::Modern;
  for (std::string_view r : legacyRevisions)
    if (r == revision) return Era::Legacy;
  return std::nullopt;
}

}  // namespace mcpdemo
