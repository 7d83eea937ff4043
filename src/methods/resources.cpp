// Resources and prompts, answered from the built-in catalogues.
#include "methods/resources.hpp"

#include "methods/catalogue.hpp"
#include "tools/result.hpp"

using json::Value;

namespace {

Value listOf(std::string_view member, std::string_view document) {
  return Value::object().set(std::string(member), Value::raw(std::string(document)));
}

constexpr std::string_view kNotesPrefix = "demo://notes/";

}  // namespace

Answer listResources() { return listOf("resources", catalogue::resourceCatalogue); }
Answer listResourceTemplates() { return listOf("resourceTemplates", catalogue::templateCatalogue); }
Answer listPrompts() { return listOf("prompts", catalogue::promptCatalogue); }

Answer readResource(std::string_view uri) {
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
    return std::unexpected(errors::resourceNotFound(uri));
  }
  return Value::object().set(
      "contents", Value::array().push(Value::object()
                                          .set("uri", Value::string(std::string(uri)))
                                          .set("mimeType", Value::string(std::string(mimeType)))
                                          .set("text", Value::string(std::move(text)))));
}

Answer getPrompt(const Value& params) {
  const std::string* name = params.findString("name");
  if (!name || *name != "review") return std::unexpected(errors::unknownPrompt(name ? *name : ""));
  const Value* args = params.findObject("arguments");
  const std::string* code = args ? args->findString("code") : nullptr;
  if (!code) return std::unexpected(errors::missingCode());
  const std::string* language = args->findString("language");
  std::string text = fill("请审查这段%s代码：\n%s", {language ? *language : "", *code});
  auto message = Value::object().set("role", Value::string("user")).set("content", textContent(std::move(text)));
  return Value::object()
      .set("description", Value::string("Code review"))
      .set("messages", Value::array().push(std::move(message)));
}
