// The protocol revisions the server speaks, listed once, and the two eras they fall into.
//
// Legacy revisions are agreed once per client by the initialize handshake; the modern revision is
// named by every request in its params._meta. Plain constants and a pure function; any task.
#pragma once

#include <array>
#include <optional>
#include <span>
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

// The catalogue a process serves: the default one alone (spec), or the full one, which
// adds the sections that exercise everything else a client must handle (methods/sections.hpp).
enum class CatalogueKind : unsigned char { Spec, Full };

// The catalogue that --catalogue or the environment variable names; nothing for another name.
constexpr std::optional<CatalogueKind> catalogueNamed(std::string_view name) {
  if (name == "spec") return CatalogueKind::Spec;
  if (name == "full") return CatalogueKind::Full;
  return std::nullopt;
}
// The environment variable that chooses the catalogue for launchers that cannot pass arguments;
// --catalogue wins over it.
inline constexpr const char* catalogueVariable = "MCP_DEMO_CATALOGUE";

// The legacy revisions of the full catalogue, newest first: 2025-11-25 beside the others.
inline constexpr std::array<std::string_view, 4> fullLegacyRevisions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                        "2024-11-05"};

// The legacy revisions that the handshake of a catalogue accepts, newest first.
constexpr std::span<const std::string_view> legacyRevisionsOf(CatalogueKind kind) {
  if (kind == CatalogueKind::Full) return fullLegacyRevisions;
  return legacyRevisions;
}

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
