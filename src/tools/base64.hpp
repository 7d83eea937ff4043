// Base64 with the standard alphabet and "=" padding, on one line. Plain functions; any task.
#pragma once

#include <string>
#include <string_view>

namespace mcpdemo {

// Appends the Base64 text of `bytes` to `out`.
void base64Append(std::string& out, std::string_view bytes);

inline std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64Append(out, bytes);
  return out;
}

}  // namespace mcpdemo
