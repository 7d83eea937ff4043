// Argument readers.
#include "tools/args.hpp"

#include <charconv>

#include "server/rpc_error.hpp"
#include "tools/numbers.hpp"

std::expected<std::string, std::string> argString(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return std::unexpected(fill("missing argument: %s", {key}));
  if (!v->isString()) return std::unexpected(fill("%s must be a string", {key}));
  return v->text();
}

std::expected<double, std::string> argNumber(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return std::unexpected(fill("missing argument: %s", {key}));
  if (!v->isNumber()) return std::unexpected(fill("%s must be a number", {key}));
  return numbers::parseDouble(v->text());
}

std::expected<std::int64_t, std::string> argInt(const json::Value& args, std::string_view key, std::int64_t def,
                                                std::int64_t lo, std::int64_t hi) {
  std::int64_t n = def;
  const json::Value* v = args.find(key);
  if (v && v->kind() != json::Value::Kind::Null) {
    if (!v->isNumber()) return std::unexpected(fill("%s must be an integer", {key}));
    const std::string& text = v->text();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
      return std::unexpected(fill("%s must be an integer", {key}));
  }
  if (n < lo || n > hi)
    return std::unexpected(fill("%s must be between %d and %d", {key, std::to_string(lo), std::to_string(hi)}));
  return n;
}
