// Base64 with the standard alphabet and "=" padding, on one line. A plain function; any task.
#pragma once

#include <string>
#include <string_view>

namespace mcpdemo {

std::string base64Encode(std::string_view bytes);

}  // namespace mcpdemo
