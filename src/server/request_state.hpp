// requestState: the text a modern input_required result gives the client to send back on its
// retry, sealed so that any replica holding the same key can trust what it carries.
//
// A state is  HEX(payload) "." HEX(mac) , lowercase hex. The payload is the compact JSON object
// {"data":{...},"exp":MS,"round":N}: what the request has gathered so far, when the state lapses
// (milliseconds since the Unix epoch, by the system clock) and which round it ends. The MAC is
// HMAC-SHA256 under the key (platform::hmacSha256) of what the state is for (its method, the name
// of the tool or prompt, the arguments as parsed, members sorted) followed by the payload: a state
// presented on another request, or with a byte changed, fails the same check. A state lives
// kStateLifetime and holds at most kMaxStateBytes.
//
// Plain functions, any thread; the process's key is set once before any request is served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "json/value.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

// How long a state may come back after it was made: a person may take a while to answer a form.
inline constexpr std::chrono::minutes kStateLifetime{10};
// The longest state made or accepted; anything longer is refused before its MAC is computed.
inline constexpr std::size_t kMaxStateBytes = 4096;
// The shortest key accepted from a file: as many bytes as the MAC; and the longest file read.
inline constexpr std::size_t kMinKeyBytes = 32;
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

class StateKey {
 public:
  // The key in `path`: the file's bytes, less the line breaks and spaces at its end; at least
  // kMinKeyBytes of them. Replicas that should accept each other's states read the same file.
  static std::expected<StateKey, std::string> fromFile(const std::string& path);
  // kMinKeyBytes from the system's random source: states verify in this process alone. A system
  // that gives none gets the empty key, with which nothing is sealed and nothing verifies.
  static StateKey random();
  explicit StateKey(std::string bytes) : bytes_(std::move(bytes)) {}

  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
};

// The process's key. useStateKey is called once, at start, before any request is served; without
// it the first use makes a random key.
void useStateKey(StateKey key);
const StateKey& stateKey();

// The request a state is for: it verifies only on a request with these three.
struct StatePurpose {
  std::string_view method;  // "tools/call", "prompts/get"
  std::string_view name;    // the tool's or prompt's
  json::Valid arguments;    // an object
};

// What a state that verified carries.
struct OpenedState {
  std::int64_t round = 0;
  json::Value data = json::Value::object();
};

using SystemTime = std::chrono::system_clock::time_point;

// Seals `data` (an object) for the round `round` of `purpose`: the state's text, or nothing when it
// would be longer than kMaxStateBytes (or the key is empty, or the MAC fails).
std::optional<std::string> sealState(const StateKey& key, const StatePurpose& purpose, std::int64_t round,
                                     const json::Value& data, SystemTime now);

// Checks a state that a retry carries: what it holds, or the error that answers the retry
// (errors::badRequestState, errors::expiredRequestState).
std::expected<OpenedState, RpcError> openState(const StateKey& key, const StatePurpose& purpose,
                                               std::string_view state, SystemTime now);

}  // namespace mcpdemo
