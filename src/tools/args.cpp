// Argument readers and their messages.
#include "tools/args.hpp"

#include <charconv>
#include <optional>

#include "json/reader.hpp"
#include "server/text.hpp"
#include "tools/numbers.hpp"

namespace mcpdemo::tools {

using Kind = json::Value::Kind;

std::string missingArgument(std::string_view key) { return fill("missing argument: %s", {key}); }
std::string wrongType(std::string_view key, std::string_view a) { return fill("%s must be %s", {key, a}); }
std::string outOfRange(std::string_view key, std::string_view lo, std::string_view hi) {
  // The bounds arrive as text because fill inserts strings even for %d. It scans only the format,
  // so a percent sign inside `key` stays literal.
  return fill("%s must be between %d and %d", {key, lo, hi});
}

std::expected<std::string, std::string> argString(json::Valid args, std::string_view key) {
  std::optional<json::Valid> v = json::find(args, key);
  if (!v) return std::unexpected(missingArgument(key));
  // An explicit null is a wrong type here, whereas argInt treats it as absent.
  if (json::kindOf(*v) != Kind::String) return std::unexpected(wrongType(key, "a string"));
  return json::decodeString(v->text());
}

std::expected<double, std::string> argNumber(json::Valid args, std::string_view key) {
  std::optional<json::Valid> v = json::find(args, key);
  if (!v) return std::unexpected(missingArgument(key));
  if (json::kindOf(*v) != Kind::Number) return std::unexpected(wrongType(key, "a number"));
  return numbers::parseDouble(v->text());
}

std::expected<std::int64_t, std::string> argInt(json::Valid args, std::string_view key, std::int64_t def,
                                                std::int64_t lo, std::int64_t hi) {
  // The default passes through the range check below too, so a `def` outside lo..hi fails when the
  // argument is absent.
  std::int64_t n = def;
  std::optional<json::Valid> v = json::find(args, key);
  if (v && json::kindOf(*v) != Kind::Null) {
    std::string_view text = v->text();
    if (json::kindOf(*v) != Kind::Number) return std::unexpected(wrongType(key, "an integer"));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that cannot continue an integer: "3.0" and "1e3"
    // leave `end` short and are refused. A number too large for 64 bits sets `ec`, so it gets this
    // message, not the range one.
    if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(wrongType(key, "an integer"));
  }
  // The to_string temporaries live until the full expression ends, so the views passed to
  // outOfRange stay valid while it builds its own string.
  if (n < lo || n > hi) return std::unexpected(outOfRange(key, std::to_string(lo), std::to_string(hi)));
  return n;
}

}  // namespace mcpdemo::tools
