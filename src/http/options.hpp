// The command line of mcp-demo-http and the limits that protect the server.
//
// parseCommandLine fails with a message for the user; it touches nothing but its arguments (the
// entry reads the environment for it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/tasks.hpp"

#include "server/revisions.hpp"
#include "server/subscriptions.hpp"

namespace mcpdemo::http {

struct CommandLine {
  std::string host = "127.0.0.1";  // as written, IPv6 without brackets; "localhost" means 127.0.0.1
  std::uint16_t port = 3001;       // 0 lets the system choose; the ready line tells which
  std::vector<std::string> allowedOrigins;
  std::size_t maxSessions = 20000;
  // Subscriptions of one session (its resources and listens together), at most.
  std::size_t maxSubscriptions = kSubscriptionLimit;
  std::chrono::seconds sessionTimeout{30 * 60};  // an idle session ends after this long
  // An idle session that has seen nothing but initialize and the initialized notification ends
  // after this long: sessions opened and never used cannot fill the table for half an hour.
  std::chrono::seconds unusedSessionTimeout{2 * 60};
  // A write that makes no progress for this long (its client reads nothing) ends the connection;
  // one that makes progress, however slowly, goes on.
  std::chrono::seconds writeTimeout{30};
  // Connections open at once, at most. At the cap, a new connection takes the place of one that
  // waits for its client (see Listener); when every one is busy, it gets 503 and is closed. 0 (the
  // default) and anything larger mean the process's descriptor limit less kDescriptorReserve: see
  // connectionCap.
  std::size_t maxConnections = 0;
  // Bytes that the replay logs of all sessions and the event text not yet written to streams hold
  // together, at most.
  std::size_t eventMemory = std::size_t{512} << 20;
  // Bytes of the bodies of the calls in flight, at most; a call beyond them is refused.
  std::size_t callMemory = std::size_t{256} << 20;
  // The catalogue served: --catalogue, else the environment's choice, else the default one (spec).
  CatalogueKind catalogue = CatalogueKind::Spec;
  // The tasks of the Tasks extension (full catalogue) held at once at most, and how long each is
  // kept from its creation (--max-tasks, --task-ttl in seconds).
  TaskLimits tasks;
  // This replica's name, which begins the id of every task it makes (as NAME.): a balancer in front
  // of several replicas sends tasks/* by it. Letters, digits, '-' and '_'; empty for none.
  std::string replica;
  // The file of the key that signs requestState; empty: a random key, for this process alone.
  std::string stateKeyFile;
  // --checkup on|off: whether clients are watched and /checkup served; by default only on loopback.
  std::optional<bool> checkup;
  bool help = false;
  bool version = false;
};

// Whether the check-up is served: as --checkup says, else when the server listens on loopback alone.
bool checkupServed(const CommandLine& options);

// The fixed limits.
inline constexpr std::size_t kBodyLimit = 4 << 20;          // bytes of one POST body (413 beyond)
inline constexpr std::uint32_t kHeaderLimit = 16 << 10;     // bytes of a request's header (431 beyond)
inline constexpr std::chrono::seconds kIdleConnection{60};  // a connection waiting for a request
inline constexpr std::chrono::seconds kLinger{2};           // reading what follows a refused body
inline constexpr std::chrono::seconds kKeepAlive{25};       // a comment on an idle event stream

// Descriptors kept out of the connection cap: the standard streams, the listener, the io loop's
// own, the signal pipe, the connections being turned away (kRefusingAtOnce of them) and those
// evicted at the cap that have not closed yet (as many again).
inline constexpr std::size_t kDescriptorReserve = 64;
inline constexpr std::size_t kRefusingAtOnce = 16;

// The connection cap for `requested` (the option; 0 when not given) under a limit of `descriptors`
// open at once: never so high that the listener has no descriptor left to answer 503 with.
std::size_t connectionCap(std::size_t requested, std::size_t descriptors);

extern const char* const kUsage;

// `catalogueVariable`: the value of the environment variable that chooses the catalogue, if it is
// set; --catalogue wins over it.
std::expected<CommandLine, std::string> parseCommandLine(std::span<const char* const> args,
                                                         std::optional<std::string_view> catalogueVariable = {});

}  // namespace mcpdemo::http
