// The tools that ask the client for input: elicitation (form and URL modes), sampling and roots,
// one question or several, in one round or several, with or without a requestState. In the legacy
// era each asks with requests to the client and waits for the answers; in the modern era with
// input_required results (server/asking.hpp).
#pragma once

#include <span>
#include <string_view>

#include "tools/tools.hpp"

namespace mcpdemo::tools {

// The asking tools' table, in the order tools/list gives them.
std::span<const Tool> askingTools();

// Their descriptions for tools/list, as one JSON array, in the same order.
inline constexpr std::string_view kAskingToolsJson = R"json([
  {"name": "test_elicitation", "description": "Ask the user for a username and an email address (elicitation, form mode) with the given message.",
   "inputSchema": {"type": "object", "properties": {"message": {"type": "string", "description": "The message to show the user"}}, "required": ["message"]}},
  {"name": "test_elicitation_sep1034_defaults", "description": "Ask the user for a form whose fields of every primitive type have defaults.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_elicitation_sep1330_enums", "description": "Ask the user for a form with each kind of enum: untitled, titled, legacy titled, multi-select untitled and titled.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_elicitation_url", "description": "Ask the user to visit a URL (elicitation, URL mode) and report the action taken.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_sampling", "description": "Ask the client's model to answer a prompt (sampling).",
   "inputSchema": {"type": "object", "properties": {"prompt": {"type": "string", "description": "The prompt to send to the model"}}, "required": ["prompt"]}},
  {"name": "test_input_required_result_elicitation", "description": "Ask the user's name (elicitation), then greet them.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_sampling", "description": "Ask the client's model the capital of France (sampling) and report its answer.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_list_roots", "description": "Ask the client for its roots and list them.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_request_state", "description": "Ask the user to confirm, with a signed requestState that the retry must bring back.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_tampered_state", "description": "Ask the user to confirm, with a signed requestState: a changed state is refused.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_multiple_inputs", "description": "Ask for a name (elicitation), a greeting (sampling) and the roots at once.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_multi_round", "description": "Ask for a name, then a favourite colour, in two rounds carried by requestState.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_input_required_result_capabilities", "description": "Ask for whichever of elicitation, sampling and roots the client declared.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_missing_capability", "description": "Ask the client's model a question (sampling): refused to a modern client that did not declare sampling.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_streaming_elicitation", "description": "Ask the user's name on the call's own response: an input_required result, never a request of the server's own.",
   "inputSchema": {"type": "object", "properties": {}}}
])json";

}  // namespace mcpdemo::tools
