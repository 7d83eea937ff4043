// The lists of the features section, held as JSON text like the default catalogue's (catalogue.hpp).
// The names are those that MCP conformance suites call, so that a client author meets the names
// they know. test_image_content carries an icon (a blue disc, as an SVG data URI).
#pragma once

#include <string_view>

namespace mcpdemo::catalogue {

// Holds, as JSON arrays in raw string literals, what clients see of one section's tools,
// resources, templates and prompts; featuresSection() points its Section at all four. The texts
// only describe: the behaviour lives in tools::featureTools() and in read() and getPrompt() of
// features_section.cpp, which compare uris and prompt names with literals of their own. Nothing
// derives one side from the other, so a name, uri or argument changed here has to change there
// too, and in kCompletions where it is suggested. The literals have static storage, so views into
// them stay valid while the process runs.
inline constexpr std::string_view featureToolCatalogue = R"json([
  {"name": "test_simple_text", "title": "Simple text", "description": "Return one text content item.",
   "inputSchema": {"type": "object", "properties": {}},
   "annotations": {"readOnlyHint": true, "idempotentHint": true, "openWorldHint": false}},
  {"name": "test_image_content", "title": "Image content", "description": "Return one image content item (a PNG).",
   "inputSchema": {"type": "object", "properties": {}}, "icons": [{"src": "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAxNiAxNiI+PGNpcmNsZSBjeD0iOCIgY3k9IjgiIHI9IjciIGZpbGw9IiMzNmMiLz48L3N2Zz4=", "mimeType": "image/svg+xml", "sizes": ["16x16"]}]},
  {"name": "test_audio_content", "title": "Audio content", "description": "Return one audio content item (a short WAV).",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_embedded_resource", "title": "Embedded resource", "description": "Return a resource embedded in the result.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_multiple_content_types", "title": "Mixed content", "description": "Return text, an image and an embedded resource together.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_resource_link", "title": "Resource links", "description": "Return links to resources that resources/read serves.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_content_annotations", "title": "Annotated content", "description": "Return content items with audience, priority and lastModified annotations.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_structured_output", "title": "Structured output", "description": "Return structuredContent that matches the outputSchema, and the same as text.",
   "inputSchema": {"type": "object", "properties": {"city": {"type": "string", "default": "Oslo"}}},
   "outputSchema": {"type": "object", "properties": {"city": {"type": "string"}, "temperature": {"type": "number"}, "conditions": {"type": "string"}, "humidity": {"type": "integer", "minimum": 0, "maximum": 100}},
                    "required": ["city", "temperature", "conditions", "humidity"], "additionalProperties": false}},
  {"name": "test_tool_with_logging", "title": "Logging", "description": "Send three log notifications (info) 50 ms apart, then answer.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_logging_tool", "title": "Logging only when asked", "description": "The same as test_tool_with_logging: a modern request gets log notifications only with a logLevel.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_tool_with_progress", "title": "Progress", "description": "Report progress 0, 50 and 100 of 100, 50 ms apart, when the request has a progress token.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_error_handling", "title": "Tool error", "description": "Always report a tool error (isError).",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "json_schema_2020_12_tool", "description": "Tool with JSON Schema 2020-12 features",
   "inputSchema": {"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
                   "$defs": {"address": {"$anchor": "addressDef", "type": "object", "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
                   "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"}, "contactMethod": {"type": "string", "enum": ["phone", "email"]}, "phone": {"type": "string"}, "email": {"type": "string"}},
                   "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],
                   "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},
                   "then": {"required": ["phone"]}, "else": {"required": ["email"]}, "additionalProperties": false}},
  {"name": "test_custom_headers", "description": "A tool with x-mcp-header annotations to test custom header mirroring and encoding",
   "inputSchema": {"type": "object", "properties": {
     "region": {"type": "string", "description": "Plain ASCII string value", "x-mcp-header": "Region"},
     "priority": {"type": "integer", "description": "Integer numeric value", "x-mcp-header": "Priority"},
     "verbose": {"type": "boolean", "description": "Boolean value", "x-mcp-header": "Verbose"},
     "debug": {"type": "boolean", "description": "Boolean true value", "x-mcp-header": "Debug"},
     "empty_val": {"type": "string", "description": "Empty string value", "x-mcp-header": "EmptyVal"},
     "method_val": {"type": "string", "description": "Value for header named \"Method\" — tests that x-mcp-header \"Method\" produces Mcp-Param-Method (not Mcp-Method)", "x-mcp-header": "Method"},
     "float_val": {"type": "number", "description": "Floating point value — no x-mcp-header annotation, should not be mirrored"},
     "non_ascii_val": {"type": "string", "description": "Non-ASCII string value — requires Base64 encoding", "x-mcp-header": "NonAscii"},
     "whitespace_val": {"type": "string", "description": "String with leading/trailing whitespace — requires Base64 encoding", "x-mcp-header": "Whitespace"},
     "leading_space_val": {"type": "string", "description": "String with leading space only — requires Base64 encoding", "x-mcp-header": "LeadingSpace"},
     "trailing_space_val": {"type": "string", "description": "String with trailing space only — requires Base64 encoding", "x-mcp-header": "TrailingSpace"},
     "internal_space_val": {"type": "string", "description": "String with internal spaces only — plain ASCII, no Base64", "x-mcp-header": "InternalSpace"},
     "control_char_val": {"type": "string", "description": "String with control characters — requires Base64 encoding", "x-mcp-header": "ControlChar"},
     "crlf_val": {"type": "string", "description": "String with carriage return and line feed — requires Base64 encoding", "x-mcp-header": "CrLf"},
     "tab_val": {"type": "string", "description": "String with leading tab — requires Base64 encoding", "x-mcp-header": "Tab"},
     "query": {"type": "string", "description": "No x-mcp-header annotation - should not be mirrored"}},
     "required": ["region", "priority", "query"]}},
  {"name": "test_custom_headers_null", "description": "A tool for testing null/omitted x-mcp-header parameter handling",
   "inputSchema": {"type": "object", "properties": {
     "region": {"type": "string", "description": "Plain ASCII string value", "x-mcp-header": "Region"},
     "priority": {"type": "integer", "description": "Integer numeric value", "x-mcp-header": "Priority"},
     "verbose": {"type": "boolean", "description": "Boolean value — will be null to test omission", "x-mcp-header": "Verbose"},
     "query": {"type": "string", "description": "No x-mcp-header annotation"}},
     "required": ["region", "priority", "query"]}}
])json";

// Each uri here is matched whole by read(), which also repeats the mimeType as a literal, so both
// places must agree or a client is told one type by the list and another by the read. The
// annotations of static-text appear in the list alone, because contents() writes just the uri, the
// mimeType and one content member. That member is "text" for static-text and "blob" for
// static-binary. A uri added here without a branch in read() would be listed, yet this section
// would decline to read it.
inline constexpr std::string_view featureResourceCatalogue = R"json([
  {"uri": "test://static-text", "name": "static-text", "title": "Static text", "description": "A fixed text resource.", "mimeType": "text/plain",
   "annotations": {"audience": ["user", "assistant"], "priority": 0.5, "lastModified": "2025-01-01T00:00:00Z"}},
  {"uri": "test://static-binary", "name": "static-binary", "title": "Static binary", "description": "A fixed PNG, as a blob.", "mimeType": "image/png"}
])json";

inline constexpr std::string_view featureTemplateCatalogue = R"json([
  {"uriTemplate": "test://template/{id}/data", "name": "template-data", "title": "Data by id", "description": "A JSON document for any id.", "mimeType": "application/json"}
])json";

// The "required" flags tell the client what to send, but the server does not consult them:
// getPrompt() passes its own list of names to promptArguments(), so a flag changed here alone
// alters no check. The argument names must match those lists letter for letter, or a client that
// follows this text is told that an argument is missing. The descriptions are repeated in
// getPrompt(), which returns them with the messages. A prompt added here needs a branch there as
// well, since this section declines a name it has no branch for.
inline constexpr std::string_view featurePromptCatalogue = R"json([
  {"name": "test_simple_prompt", "title": "Simple prompt", "description": "A prompt without arguments."},
  {"name": "test_prompt_with_arguments", "title": "Prompt with arguments", "description": "A prompt filled with two arguments.",
   "arguments": [
     {"name": "arg1", "description": "First test argument", "required": true},
     {"name": "arg2", "description": "Second test argument", "required": true}
   ]},
  {"name": "test_prompt_with_embedded_resource", "title": "Prompt with a resource", "description": "A prompt that embeds the resource it is given.",
   "arguments": [{"name": "resourceUri", "description": "URI of the resource to embed", "required": true}]},
  {"name": "test_prompt_with_image", "title": "Prompt with an image", "description": "A prompt that holds an image."}
])json";

}  // namespace mcpdemo::catalogue
