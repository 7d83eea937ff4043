// The tool catalogue: loading the built-in catalogues, and tools/list in pages of three.
#include <array>

#include "methods/catalogue.hpp"
#include "methods/methods.hpp"

namespace mcpdemo::methods {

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

// A built-in document, checked.
std::expected<json::Valid, std::string> document(std::string_view name, std::string_view text) {
  std::optional<json::Valid> v = json::validate(text);
  if (!v) return std::unexpected("the built-in " + std::string(name) + " catalogue does not decode");
  return *v;
}

}  // namespace

std::expected<Catalogue, std::string> loadCatalogue() {
  Catalogue c;
  auto tools = document("tool", catalogue::toolCatalogue);
  auto resources = document("resource", catalogue::resourceCatalogue);
  auto templates = document("resource template", catalogue::templateCatalogue);
  auto prompts = document("prompt", catalogue::promptCatalogue);
  for (const auto* d : {&tools, &resources, &templates, &prompts})
    if (!*d) return std::unexpected(d->error());
  std::optional<std::vector<json::Valid>> descriptions = json::elements(*tools);
  if (!descriptions) return std::unexpected("the built-in tool catalogue is not a list");
  // Each description is decoded as a record with one field, its name.
  static constexpr std::array<std::string_view, 1> kFields = {"name"};
  for (json::Valid d : *descriptions) {
    std::optional<std::string> name;
    bool ok = json::decodeRecord(d, kFields, [&](std::size_t, json::Valid raw) {
      if (json::kindOf(raw) != Value::Kind::String) return false;
      name = json::decodeString(raw.text());
      return true;
    });
    if (!ok || !name) return std::unexpected("a built-in tool description has no name");
    c.tools.push_back(d);
    c.toolNames.push_back(std::move(*name));
  }
  c.resources = *resources;
  c.resourceTemplates = *templates;
  c.prompts = *prompts;
  return c;
}

Answer toolsPage(const Catalogue& catalogue, json::Valid params) {
  std::size_t start = 0;
  if (std::optional<std::string> cursor = json::findString(params, "cursor")) {
    std::optional<std::size_t> position = cursorPosition(*cursor, catalogue.tools.size());
    if (!position) return std::unexpected(errors::invalidCursor(*cursor));
    start = *position;
  }
  std::size_t end = std::min(start + kPageSize, catalogue.tools.size());
  Value page = Value::array();
  for (std::size_t i = start; i < end; ++i) page.push(Value::raw(catalogue.tools[i]));
  Value result = Value::object().set("tools", std::move(page));
  if (end < catalogue.tools.size()) result.set("nextCursor", Value::string(std::to_string(end)));
  return result;
}

}  // namespace mcpdemo::methods
