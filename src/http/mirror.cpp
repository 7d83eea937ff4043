// The mirrored header fields of modern requests, checked against their bodies.
#include "http/mirror.hpp"

#include <algorithm>

#include "http/checks.hpp"
#include "server/revisions.hpp"

namespace mcpdemo::http {

namespace {

constexpr std::string_view kSentinelStart = "=?base64?";
constexpr std::string_view kSentinelEnd = "?=";

// What a header may carry as it is: visible ASCII, space and tab.
bool plainText(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with the standard alphabet; the "=" padding may be left out, but nothing may follow it.
std::optional<std::string> decodeBase64(std::string_view text) {
  while (text.ends_with('=') && text.size() % 4 != 1) text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int digit = base64Digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

RefusalText mismatch(std::string why) { return {400, errors::headerMismatch(why)}; }

RefusalText missing(std::string_view header) { return mismatch(std::string(header) + " header is required"); }

RefusalText malformed(std::string_view header) { return mismatch(std::string(header) + " header value is malformed"); }

// A mirrored field whose value, `raw` as it came and `value` as it means, is not the body's
// (nothing when the body has none); nothing when it is.
std::optional<RefusalText> differs(std::string_view header, std::string_view raw, std::string_view value,
                                   std::optional<std::string_view> body) {
  if (body && value == *body) return std::nullopt;
  // The value is echoed as it came: plain text, which the error's JSON carries whatever it holds.
  std::string why = fill("%s header value '%s' does not match ", {header, trimOws(raw)});
  why += body ? fill("body value '%s'", {*body}) : "the body, which has no such value";
  return mismatch(std::move(why));
}

// A field's value as it means: the Base64 form decoded where the field `encodable` (Mcp-Name), the
// value as it stands in any other (MCP-Protocol-Version and Mcp-Method, which a balancer routes on
// as they are). Nothing for a value that is malformed.
std::optional<std::string_view> meaning(std::string_view raw, bool encodable, std::string& decoded) {
  if (encodable) return mirroredValue(raw, decoded);
  std::string_view value = trimOws(raw);
  if (!plainText(value)) return std::nullopt;
  return value;
}

// Compares one mirrored field with the body's value (nothing when the body has none).
std::optional<RefusalText> compare(std::string_view header, std::string_view raw, bool encodable,
                                   std::optional<std::string_view> body) {
  std::string decoded;
  std::optional<std::string_view> value = meaning(raw, encodable, decoded);
  if (!value) return malformed(header);
  return differs(header, raw, *value, body);
}

}  // namespace

bool modernHeader(std::optional<std::string_view> revision) { return revision && trimOws(*revision) == modernRevision; }

std::optional<std::string_view> mirroredValue(std::string_view value, std::string& decoded) {
  value = trimOws(value);
  if (!plainText(value)) return std::nullopt;
  if (value.size() < kSentinelStart.size() + kSentinelEnd.size() || !value.starts_with(kSentinelStart) ||
      !value.ends_with(kSentinelEnd))
    return value;
  std::optional<std::string> bytes =
      decodeBase64(value.substr(kSentinelStart.size(), value.size() - kSentinelStart.size() - kSentinelEnd.size()));
  if (!bytes) return std::nullopt;
  decoded = std::move(*bytes);
  return decoded;
}

std::optional<RefusalText> checkModern(const Mirrored& headers, const Inbound& in, const Handlers& handlers) {
  // A body without the revision is the core's to refuse, below; one with another is a mismatch. A
  // body whose _meta the core took holds the modern revision.
  if (!headers.revision) return missing("MCP-Protocol-Version");
  std::optional<std::string> written = !in.context && in.meta ? json::findString(*in.meta, revisionMetaKey) : std::nullopt;
  std::optional<std::string_view> revision = written;
  if (in.context) revision = modernRevision;
  std::string decoded;
  std::optional<std::string_view> requested = meaning(*headers.revision, false, decoded);
  if (!requested) return malformed("MCP-Protocol-Version");
  if (revision)
    if (auto refused = differs("MCP-Protocol-Version", *headers.revision, *requested, revision)) return refused;
  if (*requested != modernRevision) return RefusalText{400, errors::unsupportedRevision(*requested)};

  if (!headers.method) return missing("Mcp-Method");
  if (auto refused = compare("Mcp-Method", *headers.method, false, in.msg.method)) return refused;

  if (in.method && !in.method->named.empty() && handlers.answers(*in.method, in.era)) {
    if (!headers.name) return missing("Mcp-Name");
    // A member of another kind than a string counts as absent.
    std::optional<std::string> name;
    if (in.named && json::kindOf(*in.named) == json::Value::Kind::String) name = json::decodeString(in.named->text());
    if (auto refused = compare("Mcp-Name", *headers.name, true, name)) return refused;
  }

  // A _meta without what every modern request carries is refused with the core's own error, as a
  // bad request.
  if (!in.context) return RefusalText{400, in.context.error()};
  return std::nullopt;
}

int modernStatus(std::optional<std::int64_t> errorCode) {
  switch (errorCode.value_or(0)) {
    case -32601: return 404;
    case -32020:
    case -32021:
    case -32022: return 400;
    default: return 200;
  }
}

}  // namespace mcpdemo::http
