// requestState: sealing and checking, and the process's key.
#include "server/request_state.hpp"

#include <charconv>
#include <cstdio>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"

namespace mcpdemo {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// High half first, so 0x2f becomes "2f"; fromHex reads the pairs back in the same order.
void appendHex(std::string& out, std::span<const unsigned char> bytes) {
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: the server writes lower case only, so any other text is not its own
}

// Undoes appendHex, giving nothing for an odd length or any character that hexValue refuses. The
// length test also keeps hex[i + 1] in range below. Empty text gives an empty string, not nothing.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "7b" gives 7 << 4 | 11 = 123, the character '{'.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

// What the MAC covers: the purpose as a JSON array (which delimits itself), a line feed, the payload.
std::string macInput(const StatePurpose& purpose, std::string_view payload) {
  // The arguments are parsed and written again, so a retry that only spaces them differently gives
  // the same bytes. The array keeps the parts apart: "a" with "bc" and "ab" with "c" would run
  // together if merely joined.
  json::Value array = json::Value::array()
                          .push(json::Value::string(std::string(purpose.method)))
                          .push(json::Value::string(std::string(purpose.name)))
                          .push(json::parse(purpose.arguments));
  std::string input = json::write(array);
  input += '\n';
  input += payload;
  return input;
}

// Compares two MACs in time that does not depend on where they differ.
bool sameMac(const platform::Mac& a, std::string_view b) {
  // The length of `b` is the client's choice, and the loop below indexes it by the size of `a`.
  if (b.size() != a.size()) return false;
  unsigned char differ = 0;
  // Differences gather in one byte with no early exit: a single differing bit anywhere leaves it
  // nonzero.
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ static_cast<unsigned char>(b[i]));
  return differ == 0;
}

std::int64_t millisSinceEpoch(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The number must be an integer to its last character: from_chars stops at the '.' of 1.5 or the
// 'e' of 1e3, which leaves text over and gives nothing. So does a value beyond 64 bits.
std::optional<std::int64_t> integerMember(json::Valid object, std::string_view name) {
  std::optional<json::Valid> value = json::find(object, name);
  if (!value || json::kindOf(*value) != json::Value::Kind::Number) return std::nullopt;
  std::int64_t n = 0;
  std::string_view text = value->text();
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Made at the first call, whichever function makes it: useStateKey too draws a random key first,
// then replaces it. The initialization is guarded against concurrent first calls, the later
// assignment is not, so it has to come before other threads read the key.
StateKey& processKey() {
  static StateKey key = StateKey::random();
  return key;
}

}  // namespace

std::expected<StateKey, std::string> StateKey::fromFile(const std::string& path) {
  // C's streams rather than iostreams: the MinGW build's static libstdc++ brings a second
  // definition of type_info's comparison along with <fstream>'s locale code.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected("cannot read the state key file " + path);
  std::string bytes;
  char chunk[256];
  // Reading goes on until the size has passed the limit, not just reached it, so a file of exactly
  // 4096 bytes is told from a longer one.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && bytes.size() <= kMaxKeyFileBytes;)
    bytes.append(chunk, n);
  // fread returns 0 at the end of the file and on an error alike; only the stream can tell which,
  // so it is asked before it is closed.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::unexpected("cannot read the state key file " + path);
  if (bytes.size() > kMaxKeyFileBytes)
    return std::unexpected("the state key file " + path + " holds more than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  // Trimmed before the minimum is checked: 31 bytes and a line feed are too few. A binary key that
  // ends in one of these four bytes loses it.
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' || bytes.back() == '\t'))
    bytes.pop_back();
  if (bytes.size() < kMinKeyBytes)
    return std::unexpected("the state key file " + path + " holds fewer than " + std::to_string(kMinKeyBytes) +
                           " bytes");
  return StateKey(std::move(bytes));
}

StateKey StateKey::random() {
  std::string bytes(kMinKeyBytes, '\0');
  // Without random bytes there is no key a client cannot guess: the empty key, which seals nothing.
  if (!platform::randomBytes(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()))) bytes.clear();
  return StateKey(std::move(bytes));
}

void useStateKey(StateKey key) { processKey() = std::move(key); }
const StateKey& stateKey() { return processKey(); }

std::optional<std::string> sealState(const StateKey& key, const StatePurpose& purpose, std::int64_t round,
                                     const json::Value& data, SystemTime now) {
  std::string payload = json::write(json::Value::object()
                                        .set("data", json::Value::encoded(json::write(data)))
                                        .set("exp", json::Value::integer(millisSinceEpoch(now + kStateLifetime)))
                                        .set("round", json::Value::integer(round)));
  // Each byte takes two digits, and the dot one more: with a 32-byte MAC, a payload of 2015 bytes
  // makes 4095 characters and fits, one of 2016 makes 4097 and does not. openState applies the
  // same limit.
  if (key.bytes().empty() || 2 * (payload.size() + platform::Mac().size()) + 1 > kMaxStateBytes) return std::nullopt;
  std::optional<platform::Mac> mac = platform::hmacSha256(key.bytes(), macInput(purpose, payload));
  if (!mac) return std::nullopt;
  std::string state;
  state.reserve(2 * (payload.size() + mac->size()) + 1);
  appendHex(state, std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
  state += '.';
  appendHex(state, *mac);
  return state;
}

std::expected<OpenedState, RpcError> openState(const StateKey& key, const StatePurpose& purpose,
                                               std::string_view state, SystemTime now) {
  // Every failure but expiry gives this one error, so the answer does not tell which check failed.
  auto bad = [] { return std::unexpected(errors::badRequestState()); };
  if (key.bytes().empty() || state.size() > kMaxStateBytes) return bad();
  // A second dot would fall in the MAC's part, where fromHex refuses it.
  std::size_t dot = state.find('.');
  if (dot == std::string_view::npos) return bad();
  std::optional<std::string> payload = fromHex(state.substr(0, dot));
  std::optional<std::string> mac = fromHex(state.substr(dot + 1));
  if (!payload || !mac) return bad();
  // The purpose comes from the retry itself, and the MAC is checked before the payload is read as
  // JSON.
  std::optional<platform::Mac> expected = platform::hmacSha256(key.bytes(), macInput(purpose, *payload));
  if (!expected || !sameMac(*expected, *mac)) return bad();
  // Sealed by this key for this request: the payload is one the server wrote.
  std::optional<json::Valid> object = json::validate(*payload);
  std::optional<json::Valid> data = object ? json::findObject(*object, "data") : std::nullopt;
  std::optional<std::int64_t> expires = object ? integerMember(*object, "exp") : std::nullopt;
  std::optional<std::int64_t> round = object ? integerMember(*object, "round") : std::nullopt;
  if (!data || !expires || !round) return bad();
  // The last millisecond still counts: a state sealed at 1000000 has exp 1600000, opens at 1600000
  // and has expired at 1600001.
  if (millisSinceEpoch(now) > *expires) return std::unexpected(errors::expiredRequestState());
  return OpenedState{*round, json::parse(*data)};
}

}  // namespace mcpdemo
