// The prompt that asks the client for input: test_input_required_result_prompt. Its context comes
// from its "context" argument when given; otherwise a modern prompts/get asks the user for it with
// an input_required result (an elicitation form), and the retry brings the answer. A legacy
// prompts/get is answered on the reading task, where nothing can wait for the client: without the
// argument its message says that no context was given.
#pragma once

#include <string_view>

#include "server/server.hpp"

namespace mcpdemo::methods {

inline constexpr std::string_view kInputPromptName = "test_input_required_result_prompt";

// Its description for prompts/list, as a list of one.
inline constexpr std::string_view kInputPromptJson = R"json([
  {"name": "test_input_required_result_prompt", "description": "A prompt made from a context that, unless given, the user is asked for (elicitation).",
   "arguments": [{"name": "context", "description": "The context the prompt uses; asked for when missing", "required": false}]}
])json";

// prompts/get of the prompt.
Answer getInputPrompt(const MethodRequest& request);

}  // namespace mcpdemo::methods
