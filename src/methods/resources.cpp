// Resources and prompts, answered from the built-in catalogues.
#include "methods/resources.hpp"

#include "methods/catalogue.hpp"
#include "server/content.hpp"
#include "server/text.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {
constexpr std::string_view kNotesPrefix = "demo://notes/";
}  // namespace

// The branches only choose a MIME type and a text; the single return at the end wraps them with
// the uri exactly as it was asked for.
Answer readResource(std::string_view uri, Era era) {
  std::string_view mimeType;
  std::string text;
  if (uri == "demo://readme") {
    mimeType = "text/markdown";
    text = catalogue::readmeText;
  } else if (uri.starts_with(kNotesPrefix)) {
    mimeType = "text/plain";
    text = "笔记：";
    text += uri.substr(kNotesPrefix.size());
  } else {
    return std::unexpected(era == Era::Modern ? errors::unknownResource(uri) : errors::resourceNotFound(uri));
  }
  return Value::object().set(
      "contents", Value::array().push(Value::object()
                                          .set("uri", Value::string(std::string(uri)))
                                          .set("mimeType", Value::string(std::string(mimeType)))
                                          .set("text", Value::string(std::move(text)))));
}

Answer getPrompt(std::optional<std::string> name, json::Valid params) {
  // An absent name is reported like an unknown one, as the empty string.
  if (!name || *name != "review") return std::unexpected(errors::unknownPrompt(name ? *name : ""));
  std::optional<json::Valid> args = json::findObject(params, "arguments");
  // Absent arguments and an absent code both leave this empty and share one error, so past that
  // check args is known to hold a value and can be dereferenced for the language.
  std::optional<std::string> code = args ? json::findString(*args, "code") : std::nullopt;
  if (!code) return std::unexpected(errors::missingCode());
  std::optional<std::string> language = json::findString(*args, "language");
  // The values follow the order of the placeholders, language then code; a missing language
  // becomes an empty string rather than an error.
  std::string text = fill("请审查这段%s代码：\n%s", {language ? *language : "", *code});
  auto message = Value::object().set("role", Value::string("user")).set("content", textContent(text));
  return Value::object()
      .set("description", Value::string("Code review"))
      .set("messages", Value::array().push(std::move(message)));
}

}  // namespace mcpdemo::methods
