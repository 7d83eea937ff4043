// Content items, the pieces of prompt messages and tool results, each written in one place as
// compact JSON text with its members in sorted order. Plain functions; any task.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace mcpdemo {

// Appends {"text": text, "type": "text"}.
void appendTextContent(std::string& out, std::string_view text);
// Appends {"data": base64, "mimeType": mimeType, "type": "image"}; `base64` is the picture's
// Base64 text, which needs no escaping.
void appendImageContent(std::string& out, std::string_view base64, std::string_view mimeType);

// {"text": text, "type": "text"}, as a value.
json::Value textContent(std::string_view text);

}  // namespace mcpdemo
