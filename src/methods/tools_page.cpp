// The tool catalogue: loading it into the server, and tools/list in pages of three.
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "methods/catalogue.hpp"
#include "server/server.hpp"

using json::Value;

namespace {

constexpr std::size_t kPageSize = 3;

// The cursor as a position: an optionally signed run of decimal digits (leading zeros allowed)
// whose value lies between 0 and `count`; nothing otherwise.
std::optional<std::size_t> cursorPosition(std::string_view cursor, std::size_t count) {
  bool negative = false;
  if (!cursor.empty() && (cursor.front() == '+' || cursor.front() == '-')) {
    negative = cursor.front() == '-';
    cursor.remove_prefix(1);
  }
  if (cursor.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : cursor) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > count) return std::nullopt;  // also keeps long runs of digits from overflowing
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

void Server::loadTools() {
  std::optional<std::vector<std::string_view>> descriptions = json::rawElements(catalogue::toolCatalogue);
  if (!descriptions) {
    std::fputs("mcp-demo: the built-in tool catalogue does not decode\n", stderr);
    std::exit(2);
  }
  static constexpr std::array<std::string_view, 1> kFields = {"name"};
  for (std::string_view d : *descriptions) {
    tools.emplace_back(d);
    json::decodeRecord(d, kFields, [&](std::size_t, std::string_view raw) {
      if (raw.front() != '"') return false;
      toolNames.insert(json::decodeString(raw));
      return true;
    });
  }
}

Answer Server::toolsPage(const Value& params) const {
  std::size_t start = 0;
  if (const std::string* cursor = params.findString("cursor")) {
    std::optional<std::size_t> position = cursorPosition(*cursor, tools.size());
    if (!position) return std::unexpected(errors::invalidCursor(*cursor));
    start = *position;
  }
  std::size_t end = std::min(start + kPageSize, tools.size());
  Value page = Value::array();
  for (std::size_t i = start; i < end; ++i) page.push(Value::raw(tools[i]));
  Value result = Value::object().set("tools", std::move(page));
  if (end < tools.size()) result.set("nextCursor", Value::string(std::to_string(end)));
  return result;
}
