// The features section of the full catalogue: content types, structured output, logging and
// progress; text, binary and templated resources; prompts with arguments, a resource and an image;
// and completions for the arguments of its prompts, its template and the review prompt.
#include "json/writer.hpp"
#include "methods/features_catalogue.hpp"
#include "methods/sections.hpp"
#include "server/content.hpp"
#include "server/text.hpp"
#include "tools/features.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

// Answers resource reads and prompt requests for one section and bundles them with its lists,
// tools and completions into a single constant Section. read() and getPrompt() share a convention:
// an empty optional passes the request on to the next section, while a filled one ends the search,
// whether it holds a result or an error. Both work from the request and fixed data and keep no
// state between calls.
constexpr std::string_view kTemplatePrefix = "test://template/", kTemplateSuffix = "/data";

// {"contents": [{"uri": uri, "mimeType": mimeType, member: content}]}
Answer contents(std::string_view uri, std::string_view mimeType, std::string_view member, std::string content) {
  return Value::object().set("contents", Value::array().push(Value::object()
                                                                 .set("uri", Value::string(std::string(uri)))
                                                                 .set("mimeType", Value::string(std::string(mimeType)))
                                                                 .set(std::string(member), Value::string(std::move(content)))));
}

// The two fixed resources, and the template's document for test://template/<id>/data, whose id is
// any text without a slash.
std::optional<Answer> read(std::string_view uri, const MethodRequest&) {
  if (uri == "test://static-text") return contents(uri, "text/plain", "text", "This is the content of the static text resource.");
  if (uri == "test://static-binary") return contents(uri, "image/png", "blob", tools::samplePicture());
  if (uri.size() > kTemplatePrefix.size() + kTemplateSuffix.size() && uri.starts_with(kTemplatePrefix) &&
      uri.ends_with(kTemplateSuffix)) {
    std::string_view id = uri.substr(kTemplatePrefix.size(), uri.size() - kTemplatePrefix.size() - kTemplateSuffix.size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    // The members in the order the document is known by: id, templateTest, data.
    std::string text = R"({"id":)";
    // The literals around the id hold no quotes for it, so writeString has to supply them. Id 7
    // gives {"id":"7","templateTest":true,"data":"Data for ID: 7"}.
    json::writeString(text, id);
    text += R"(,"templateTest":true,"data":)";
    json::writeString(text, "Data for ID: " + std::string(id));
    text += '}';
    return contents(uri, "application/json", "text", std::move(text));
  }
  return std::nullopt;
}

Value userMessage(Value content) { return Value::object().set("role", Value::string("user")).set("content", std::move(content)); }

Answer prompt(std::string_view description, Value messages) {
  return Value::object().set("description", Value::string(std::string(description))).set("messages", std::move(messages));
}

// The string arguments of a prompts/get, each required: their values, or the error that names the
// first one missing.
std::expected<std::vector<std::string>, RpcError> promptArguments(const MethodRequest& request,
                                                                  std::initializer_list<std::string_view> names) {
  std::optional<json::Valid> args = json::findObject(request.params, "arguments");
  std::vector<std::string> values;
  for (std::string_view name : names) {
    std::optional<std::string> v = args ? json::findString(*args, name) : std::nullopt;
    // The order of `names` decides which error a client sees: with no "arguments" object at all,
    // or with arg2 alone, arg1 is reported.
    if (!v) return std::unexpected(errors::missingPromptArgument(name));
    values.push_back(std::move(*v));
  }
  return values;
}

std::optional<Answer> getPrompt(std::string_view name, const MethodRequest& request) {
  if (name == "test_simple_prompt")
    return prompt("A prompt without arguments.",
                  Value::array().push(userMessage(textContent("This is a simple prompt for testing."))));
  if (name == "test_prompt_with_arguments") {
    auto args = promptArguments(request, {"arg1", "arg2"});
    // The error travels inside a filled optional. Returning nullopt instead would let the search
    // go on and end as an unknown prompt.
    if (!args) return std::unexpected(args.error());
    std::string text = fill("Prompt with arguments: arg1='%s', arg2='%s'", {(*args)[0], (*args)[1]});
    return prompt("A prompt filled with two arguments.", Value::array().push(userMessage(textContent(text))));
  }
  if (name == "test_prompt_with_embedded_resource") {
    auto args = promptArguments(request, {"resourceUri"});
    if (!args) return std::unexpected(args.error());
    // The uri is echoed, not looked up: the embedded text is the same for any resourceUri. The
    // resource goes first because the second message refers to it as "above".
    return prompt("A prompt that embeds the resource it is given.",
                  Value::array()
                      .push(userMessage(tools::embeddedText((*args)[0], "text/plain", "Embedded resource content for testing.")))
                      .push(userMessage(textContent("Please process the embedded resource above."))));
  }
  if (name == "test_prompt_with_image")
    return prompt("A prompt that holds an image.",
                  Value::array()
                      .push(userMessage(tools::imageItem(tools::samplePicture(), "image/png")))
                      .push(userMessage(textContent("Please analyze the image above."))));
  return std::nullopt;
}

// Matching is by prefix, ignoring ASCII case, so "PAR" selects paris, park and party.
constexpr std::string_view kFirstWords[] = {"hello", "help", "paris", "park", "party", "test", "testing"};
constexpr std::string_view kSecondWords[] = {"world", "word", "work"};
// The last uri is the template with id 7 filled in, which read() serves as well.
constexpr std::string_view kResourceUris[] = {"test://static-text", "test://static-binary", "test://template/7/data"};
constexpr std::string_view kIds[] = {"1", "2", "3", "7", "42", "123"};
constexpr std::string_view kLanguages[] = {"C", "C++", "Go", "JavaScript", "Python", "Rust", "SQL", "TypeScript", "Zorv"};

using Ref = Completion::Ref;
// The second and third columns must equal the names in the catalogue texts. The last row serves a
// prompt of another section, which is allowed because completions are gathered over the whole
// catalogue.
constexpr Completion kCompletions[] = {
    {Ref::Prompt, "test_prompt_with_arguments", "arg1", kFirstWords},
    {Ref::Prompt, "test_prompt_with_arguments", "arg2", kSecondWords},
    {Ref::Prompt, "test_prompt_with_embedded_resource", "resourceUri", kResourceUris},
    {Ref::ResourceTemplate, "test://template/{id}/data", "id", kIds},
    {Ref::Prompt, "review", "language", kLanguages},
};

}  // namespace

const Section& featuresSection() {
  // Built on the first call, which C++ makes safe between threads, and then shared by reference.
  // `changes` stays null, so this section offers nothing to subscribe to.
  static const Section section{
      .tools = tools::featureTools(),
      .toolDescriptions = catalogue::featureToolCatalogue,
      .resources = catalogue::featureResourceCatalogue,
      .resourceTemplates = catalogue::featureTemplateCatalogue,
      .prompts = catalogue::featurePromptCatalogue,
      .read = read,
      .getPrompt = getPrompt,
      .completions = kCompletions,
  };
  return section;
}

}  // namespace mcpdemo::methods
