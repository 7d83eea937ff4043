// Tool results: what every tool returns, and the text content item. Plain functions; any task.
#pragma once

#include <expected>
#include <string>

#include "server/json.hpp"

// A tool's outcome: the tool result, or the message of an argument error.
using ToolResult = std::expected<json::Value, std::string>;

// {"text": text, "type": "text"}
json::Value textContent(std::string text);

// {"content": [textContent(text)], "isError": isError}
json::Value textResult(std::string text, bool isError);
