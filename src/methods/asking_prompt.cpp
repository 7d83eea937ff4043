// The prompt that asks the client for its context.
#include "methods/asking_prompt.hpp"

#include <chrono>

#include "json/reader.hpp"
#include "server/asking.hpp"
#include "server/content.hpp"

namespace mcpdemo::methods {

namespace {

using json::Valid;
using json::Value;

// The property name "context" in this schema is the one fromAnswers looks up in the reply, so the
// two must change together.
std::string askContext(Valid) {
  return R"({"message":"What context should the prompt use?","requestedSchema":{"type":"object","properties":{"context":{"type":"string"}},"required":["context"]}})";
}

// An empty context takes the general text, so an argument given as "" reads the same as none at
// all.
Value promptWith(std::string_view context) {
  std::string text = context.empty() ? "No context was given: answer in general terms."
                                     : "Use this context in your answer: " + std::string(context);
  auto message = Value::object().set("role", Value::string("user")).set("content", textContent(text));
  return Value::object()
      .set("description", Value::string("A prompt made with the user's context"))
      .set("messages", Value::array().push(std::move(message)));
}

// Runs only once the answers hold "user_context", the key set in kContext, because that lookup is
// dereferenced unchecked. An answer without content, or whose content lacks "context", falls back
// to the general text.
Value fromAnswers(const Value& answers, Valid) {
  const Value* content = answers.find("user_context")->find("content");
  const Value* context = content ? content->find("context") : nullptr;
  return promptWith(context ? context->text() : "");
}

constexpr Question kContext[] = {{"user_context", Asks::ElicitForm, askContext}};
constexpr std::span<const Question> kOneRound[] = {kContext};
constexpr Dialogue kAskContext{kOneRound, false, fromAnswers};

}  // namespace

Answer getInputPrompt(const MethodRequest& request) {
  std::optional<Valid> args = json::findObject(request.params, "arguments");
  // A string argument settles the request in either era, before any capability is looked at, so a
  // client without elicitation can still use the prompt.
  if (std::optional<std::string> context = args ? json::findString(*args, "context") : std::nullopt)
    return promptWith(*context);
  if (request.context.era == Era::Legacy) return promptWith("");
  // Tested before the dialogue starts, so a client that cannot show a form gets an error naming
  // what it lacks instead of a question.
  if (auto lacking = request.context.capabilities.lacking(capabilityOf(Asks::ElicitForm)))
    return std::unexpected(errors::missingCapability(lacking->name, lacking->holds));
  // Absent responses are fine and mean that nothing has been answered yet; malformed ones are
  // refused before the dialogue reads them.
  std::optional<Valid> responses = json::find(request.params, "inputResponses");
  if (responses && !validInputResponses(*responses)) return std::unexpected(errors::badInputResponses());
  Valid arguments = args.value_or(Valid::emptyObject());
  Retry retry{arguments, responses, json::find(request.params, "requestState"), request.context.capabilities,
              {"prompts/get", kInputPromptName, arguments}};
  return askByResult(kAskContext, retry, std::chrono::system_clock::now());
}

}  // namespace mcpdemo::methods
