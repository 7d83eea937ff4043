// The catalogue: loading its sections, and tools/list in pages of three.
#include <algorithm>
#include <array>

#include "methods/methods.hpp"
#include "methods/sections.hpp"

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

// A built-in list, checked: its elements.
std::expected<std::vector<json::Valid>, std::string> listElements(std::string_view name, std::string_view text) {
  std::optional<json::Valid> v = json::validate(text);
  std::optional<std::vector<json::Valid>> elements = v ? json::elements(*v) : std::nullopt;
  if (!elements) return std::unexpected("a built-in " + std::string(name) + " list is not a JSON array");
  return std::move(*elements);
}

// The list `name` of the catalogue: the lists that `member` picks out of its sections, joined in
// order. A list of one section is that section's text, as it stands.
std::expected<json::Valid, std::string> joinedList(Catalogue& c, std::string_view name,
                                                   std::string_view Section::*member) {
  if (c.sections.size() == 1) {
    std::string_view text = c.sections.front()->*member;
    if (auto checked = listElements(name, text); !checked) return std::unexpected(checked.error());
    return *json::validate(text);
  }
  auto text = std::make_shared<std::string>("[");
  for (const Section* section : c.sections) {
    auto elements = listElements(name, section->*member);
    if (!elements) return std::unexpected(elements.error());
    for (json::Valid e : *elements) {
      if (text->size() > 1) *text += ',';
      *text += e.text();
    }
  }
  *text += ']';
  c.joined.push_back(text);
  return *json::validate(*text);
}

// The name of a tool description; nothing when it has none.
std::optional<std::string> toolName(json::Valid description) {
  // Each description is decoded as a record with one field, its name.
  static constexpr std::array<std::string_view, 1> kFields = {"name"};
  std::optional<std::string> name;
  bool ok = json::decodeRecord(description, kFields, [&](std::size_t, json::Valid raw) {
    if (json::kindOf(raw) != Value::Kind::String) return false;
    name = json::decodeString(raw.text());
    return true;
  });
  return ok ? name : std::nullopt;
}

// The string `member` of each element of a checked list ("" for an element without it).
std::vector<std::string> memberStrings(json::Valid list, std::string_view member) {
  std::vector<std::string> out;
  std::vector<json::Valid> elements = *json::elements(list);
  for (json::Valid e : elements) out.push_back(json::findString(e, member).value_or(""));
  return out;
}

}  // namespace

std::expected<Catalogue, std::string> loadCatalogue(CatalogueKind kind) { return loadCatalogue(kind, sectionsOf(kind)); }

std::expected<Catalogue, std::string> loadCatalogue(CatalogueKind kind, std::span<const Section* const> sections) {
  Catalogue c;
  c.kind = kind;
  c.sections = sections;
  for (const Section* section : c.sections) c.toolTable.insert(c.toolTable.end(), section->tools.begin(), section->tools.end());
  auto tools = joinedList(c, "tool", &Section::toolDescriptions);
  if (!tools) return std::unexpected(tools.error());
  std::vector<json::Valid> descriptions = *json::elements(*tools);
  for (json::Valid d : descriptions) {
    std::optional<std::string> name = toolName(d);
    if (!name) return std::unexpected("a built-in tool description has no name");
    c.tools.push_back(d);
    c.toolNames.push_back(std::move(*name));
  }
  // Every tool has one description and its code, once.
  for (const std::string& name : c.toolNames) {
    if (std::ranges::count(c.toolNames, name) != 1) return std::unexpected("two built-in tools are named " + name);
    if (std::ranges::count(c.toolTable, std::string_view(name), &tools::Tool::name) != 1)
      return std::unexpected("the built-in tool " + name + " has no code, or two");
  }
  if (c.toolTable.size() != c.toolNames.size()) return std::unexpected("a built-in tool has no description");
  auto resources = joinedList(c, "resource", &Section::resources);
  auto templates = joinedList(c, "resource template", &Section::resourceTemplates);
  auto prompts = joinedList(c, "prompt", &Section::prompts);
  for (const auto* d : {&resources, &templates, &prompts})
    if (!*d) return std::unexpected(d->error());
  c.resources = *resources;
  c.resourceTemplates = *templates;
  c.prompts = *prompts;
  c.promptNames = memberStrings(c.prompts, "name");
  c.templateUris = memberStrings(c.resourceTemplates, "uriTemplate");
  for (const Section* section : c.sections) {
    if (!section->changes) continue;
    Offer offer = section->changes();
    c.changes.lists = c.changes.lists || offer.lists;
    c.changes.changing.insert(c.changes.changing.end(), offer.changing.begin(), offer.changing.end());
  }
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
