// The image tool: a gradient PNG in the colour asked for, and its caption.
#include <algorithm>

#include "server/content.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/base64.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

ToolResult image(json::Valid args) {
  auto color = argString(args, "color");
  if (!color) return std::unexpected(color.error());
  auto found = std::find(kColours.begin(), kColours.end(), *color);
  if (found == kColours.end()) return std::unexpected(fill("unknown color: %s", {*color}));
  // Written here rather than built as a tree: the picture's Base64 text (about 4 KiB) needs no
  // escaping, and goes straight into the result.
  std::string picture;
  base64Append(picture, gradientPNG(static_cast<int>(found - kColours.begin())));
  std::string out;
  out.reserve(256 + picture.size());
  out += R"({"content":[)";
  appendImageContent(out, picture, "image/png");
  out += ',';
  appendTextContent(out, fill("32×32 %s gradient", {*color}));
  out += "]}";
  return json::Value::encoded(std::move(out));
}

}  // namespace mcpdemo::tools
