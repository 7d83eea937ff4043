// The asking section of the full catalogue: the tools that ask the client for input (elicitation,
// sampling, roots; several inputs, several rounds, requestState) and the prompt that does.
#include "methods/asking_prompt.hpp"
#include "methods/sections.hpp"
#include "tools/asking.hpp"

namespace mcpdemo::methods {

namespace {

std::optional<Answer> getPrompt(std::string_view name, const MethodRequest& request) {
  if (name != kInputPromptName) return std::nullopt;
  return getInputPrompt(request);
}

}  // namespace

const Section& askingSection() {
  static const Section section{
      .tools = tools::askingTools(),
      .toolDescriptions = tools::kAskingToolsJson,
      .prompts = kInputPromptJson,
      .getPrompt = getPrompt,
  };
  return section;
}

}  // namespace mcpdemo::methods
