// completion/complete over the completions of a catalogue's sections.
#include <algorithm>

#include "methods/methods.hpp"
#include "methods/sections.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

// At most this many values in one answer; hasMore says when there were more.
constexpr std::size_t kMaxValues = 100;

// Folds only A to Z, so "PY" matches "python" while bytes beyond ASCII must be equal. The size
// test must come first: std::equal is given no end for the text and would read past a shorter one.
// An empty prefix matches every text.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

// Checks the ref, then the argument, and only then searches the sections. An unknown prompt or
// template is an error, but a known one with no completions for the argument gives an empty list.
Answer complete(const Catalogue& catalogue, const MethodRequest& request) {
  std::optional<json::Valid> ref = json::findObject(request.params, "ref");
  if (!ref) return std::unexpected(errors::badCompletion("ref must be an object"));
  std::optional<std::string> type = json::findString(*ref, "type");
  // Left unset here because each branch below either assigns it or returns an error; a new branch
  // must do the same.
  Completion::Ref kind;
  std::optional<std::string> name;
  if (type == "ref/prompt") {
    kind = Completion::Ref::Prompt;
    name = json::findString(*ref, "name");
    if (!name) return std::unexpected(errors::badCompletion("ref.name must be a string"));
    if (std::ranges::find(catalogue.promptNames, *name) == catalogue.promptNames.end())
      return std::unexpected(errors::unknownPrompt(*name));
  } else if (type == "ref/resource") {
    kind = Completion::Ref::ResourceTemplate;
    // For a template the name is its URI, which is what the search below compares with the
    // completion's name.
    name = json::findString(*ref, "uri");
    if (!name) return std::unexpected(errors::badCompletion("ref.uri must be a string"));
    if (std::ranges::find(catalogue.templateUris, *name) == catalogue.templateUris.end())
      return std::unexpected(errors::unknownTemplate(*name));
  } else {
    return std::unexpected(errors::badCompletion("ref.type must be ref/prompt or ref/resource"));
  }
  std::optional<json::Valid> argument = json::findObject(request.params, "argument");
  std::optional<std::string> argumentName = argument ? json::findString(*argument, "name") : std::nullopt;
  std::optional<std::string> value = argument ? json::findString(*argument, "value") : std::nullopt;
  if (!argumentName || !value)
    return std::unexpected(errors::badCompletion("argument must be an object with a string name and value"));

  Value values = Value::array();
  // Counts every match, also those past the cap, since total and hasMore are derived from it. With
  // 130 matches, 100 values are sent, total is 130 and hasMore is true; with exactly 100, hasMore
  // is false.
  std::size_t matches = 0;
  for (const Section* section : catalogue.sections)
    for (const Completion& c : section->completions) {
      if (c.ref != kind || c.name != *name || c.argument != *argumentName) continue;
      // The prefix test stands before the increment so that only matching values are counted.
      // Values keep the order of the sections and their lists, and duplicates are not removed.
      for (std::string_view v : c.values)
        if (startsWithIgnoringCase(v, *value) && ++matches <= kMaxValues) values.push(Value::string(std::string(v)));
    }
  return Value::object().set("completion", Value::object()
                                               .set("values", std::move(values))
                                               .set("total", Value::integer(static_cast<std::int64_t>(matches)))
                                               .set("hasMore", Value::boolean(matches > kMaxValues)));
}

}  // namespace mcpdemo::methods
