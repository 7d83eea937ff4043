// The image tool: a gradient PNG in the colour asked for, and its caption.
#include <array>
#include <string_view>

#include "server/rpc_error.hpp"
#include "tools/args.hpp"
#include "tools/base64.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"

namespace tools {

using json::Value;

ToolResult image(const Value& args) {
  static constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};  // by channel
  auto color = argString(args, "color");
  if (!color) return std::unexpected(color.error());
  int channel = 0;
  while (channel < 3 && kColours[static_cast<std::size_t>(channel)] != *color) ++channel;
  if (channel == 3) return std::unexpected(fill("unknown color: %s", {*color}));
  auto picture = Value::object()
                     .set("type", Value::string("image"))
                     .set("data", Value::string(base64Encode(gradientPNG(channel))))
                     .set("mimeType", Value::string("image/png"));
  return Value::object().set(
      "content", Value::array().push(std::move(picture)).push(textContent(fill("32×32 %s gradient", {*color}))));
}

}  // namespace tools
