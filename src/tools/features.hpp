// The tools of the full catalogue's features section: one content type, one result shape or one
// kind of notification each, under the names that MCP conformance suites call them by; and the
// sample media that the section's resources and prompts share with them.
//
// Plain functions of fixed data and the call; any task.
#pragma once

#include <span>
#include <string>

#include "json/value.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

// The section's tools, in no particular order.
std::span<const Tool> featureTools();

// The Base64 text of the sample picture: the image tool's red gradient (a PNG), made once.
const std::string& samplePicture();

// Content items, as values.
json::Value imageItem(const std::string& base64, std::string_view mimeType);
// {"type": "resource", "resource": {"uri", "mimeType", "text"}}: a resource embedded as text.
json::Value embeddedText(std::string_view uri, std::string_view mimeType, std::string_view text);

}  // namespace mcpdemo::tools
