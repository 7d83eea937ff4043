// Byte-level helpers that the reader and the writer share. Pure functions; any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mcpdemo::json::detail {

constexpr bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (Unicode's table of well-formed byte sequences: no overlong forms, no surrogates).
std::size_t utf8Length(std::string_view s, std::size_t i);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the character that starts at s[i] as it stands, or U+FFFD when the byte there starts no
// valid sequence; returns how many bytes of `s` it took.
inline std::size_t appendCharacter(std::string& out, std::string_view s, std::size_t i) {
  std::size_t n = utf8Length(s, i);
  if (n == 0) {
    out += kReplacement;
    return 1;
  }
  out.append(s, i, n);
  return n;
}

}  // namespace mcpdemo::json::detail
