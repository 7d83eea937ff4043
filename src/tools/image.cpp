// The image tool: a gradient PNG in the colour asked for, and its caption.
#include <algorithm>

#include "server/content.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/base64.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

using json::Value;

ToolResult image(json::Valid args) {
  auto color = argString(args, "color");
  if (!color) return std::unexpected(color.error());
  auto found = std::find(kColours.begin(), kColours.end(), *color);
  if (found == kColours.end()) return std::unexpected(fill("unknown color: %s", {*color}));
  auto picture = Value::object()
                     .set("type", Value::string("image"))
                     .set("data", Value::string(base64Encode(gradientPNG(static_cast<int>(found - kColours.begin())))))
                     .set("mimeType", Value::string("image/png"));
  return Value::object().set(
      "content", Value::array().push(std::move(picture)).push(textContent(fill("32×32 %s gradient", {*color}))));
}

}  // namespace mcpdemo::tools
