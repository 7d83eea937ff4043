// The built-in catalogues, held as JSON text. Their layout never reaches a client: every document
// is written re-formatted, without white space between tokens. loadCatalogue (methods.hpp) checks
// them once at start.
#pragma once

#include <string_view>

namespace mcpdemo::catalogue {

// The eight tool descriptions, in the order tools/list returns them.
inline constexpr std::string_view toolCatalogue = R"json([
  {"name": "echo", "title": "回声", "description": "Repeat a text a number of times.",
   "inputSchema": {"type": "object", "properties": {"text": {"type": "string", "description": "要重复的文字"}, "times": {"type": "integer", "minimum": 1, "maximum": 10, "default": 1}}, "required": ["text"]}},
  {"name": "add", "title": "加法", "description": "Add two numbers.",
   "inputSchema": {"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}}, "required": ["a", "b"]}},
  {"name": "image", "title": "生成图片", "description": "Return a small PNG gradient in the given colour.",
   "inputSchema": {"type": "object", "properties": {"color": {"type": "string", "enum": ["red", "green", "blue"]}}, "required": ["color"]}},
  {"name": "fail", "title": "报错", "description": "Always report a tool error (isError).",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "slow", "title": "慢调用", "description": "Sleep before answering (to try timeouts).",
   "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number", "minimum": 0, "maximum": 60}}, "required": ["seconds"]}},
  {"name": "notify", "title": "推送通知", "description": "Send log and progress notifications while working.",
   "inputSchema": {"type": "object", "properties": {"steps": {"type": "integer", "minimum": 1, "maximum": 10, "default": 3}}}},
  {"name": "ask_client", "title": "反向请求", "description": "Ask the client for its roots (a server-to-client request) and report the answer.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "crash", "title": "崩溃", "description": "Exit the server process (to try restarts).",
   "inputSchema": {"type": "object", "properties": {}}}
])json";

// The whole array becomes the value of "resources" in the list's result. It is held as a Raw
// value, so its members go out in the order typed here, uri first, not sorted by name as in
// objects built with set. It must stay valid JSON: a stray comma would make loadCatalogue fail,
// and the process would exit with status 2 before reading any input.
inline constexpr std::string_view resourceCatalogue = R"json([
  {"uri": "demo://readme", "name": "readme", "title": "说明", "mimeType": "text/markdown"}
])json";

inline constexpr std::string_view templateCatalogue = R"json([
  {"uriTemplate": "demo://notes/{name}", "name": "note", "title": "笔记", "mimeType": "text/plain"}
])json";

// Sent under "prompts". Line breaks and indentation between tokens are dropped on writing, while
// spaces inside the descriptions stay. The arguments only tell clients what to send, here code as
// required and language as optional: getPrompt is not handed the catalogue, so a name or required
// flag changed here does not reach it.
inline constexpr std::string_view promptCatalogue = R"json([
  {"name": "review", "title": "代码审查", "description": "Ask for a review of a code snippet.",
   "arguments": [
     {"name": "code", "description": "要审查的代码", "required": true},
     {"name": "language", "description": "语言", "required": false}
   ]}
])json";

// The content of demo://readme.
inline constexpr std::string_view readmeText = "# 示例服务端\n\n用来试用 MCP 调试台。";

}  // namespace mcpdemo::catalogue
