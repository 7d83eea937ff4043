// The default catalogue as a section: the eight tools, the readme and the notes, and the
// review prompt.
#include "methods/catalogue.hpp"
#include "methods/sections.hpp"
#include "server/content.hpp"
#include "server/text.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

constexpr std::string_view kNotesPrefix = "demo://notes/";

// The contents of demo://readme or of a note demo://notes/<name>.
std::optional<Answer> read(std::string_view uri, const MethodRequest&) {
  std::string_view mimeType;
  std::string text;
  if (uri == "demo://readme") {
    mimeType = "text/markdown";
    text = catalogue::readmeText;
  } else if (uri.starts_with(kNotesPrefix)) {
    mimeType = "text/plain";
    text = "笔记：";
    // No list of notes is consulted: whatever follows the prefix, slashes included, is echoed as
    // the note's text.
    text += uri.substr(kNotesPrefix.size());
  } else {
    // An empty optional says the URI is not this section's, which is distinct from an Answer that
    // holds an error.
    return std::nullopt;
  }
  return Value::object().set(
      "contents", Value::array().push(Value::object()
                                          .set("uri", Value::string(std::string(uri)))
                                          .set("mimeType", Value::string(std::string(mimeType)))
                                          .set("text", Value::string(std::move(text)))));
}

// The review prompt filled with the arguments "code" (required) and "language".
std::optional<Answer> getPrompt(std::string_view name, const MethodRequest& request) {
  if (name != "review") return std::nullopt;
  std::optional<json::Valid> args = json::findObject(request.params, "arguments");
  // Absent arguments and an absent "code" end in the same error; past that check `args` is known
  // to hold a value, so it can be dereferenced for "language".
  std::optional<std::string> code = args ? json::findString(*args, "code") : std::nullopt;
  if (!code) return std::unexpected(errors::missingCode());
  std::optional<std::string> language = json::findString(*args, "language");
  // The values fill the placeholders in order, language first; without a language, code "x" gives
  // "请审查这段代码：\nx".
  std::string text = fill("请审查这段%s代码：\n%s", {language ? *language : "", *code});
  auto message = Value::object().set("role", Value::string("user")).set("content", textContent(text));
  return Value::object()
      .set("description", Value::string("Code review"))
      .set("messages", Value::array().push(std::move(message)));
}

}  // namespace

const Section& specSection() {
  // Built once, on the first call, and kept for the life of the process. `tools` and
  // `toolDescriptions` must name the same tools, each once, or loadCatalogue fails.
  static const Section section{
      .tools = tools::toolTable(),
      .toolDescriptions = catalogue::toolCatalogue,
      .resources = catalogue::resourceCatalogue,
      .resourceTemplates = catalogue::templateCatalogue,
      .prompts = catalogue::promptCatalogue,
      .read = read,
      .getPrompt = getPrompt,
  };
  return section;
}

}  // namespace mcpdemo::methods
