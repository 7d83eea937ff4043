// Byte-level helpers that the reader and the writer share. Pure functions; any task.
#pragma once

#include <cstddef>
#include <string_view>

namespace mcpdemo::json::detail {

constexpr bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (Unicode's table of well-formed byte sequences: no overlong forms, no surrogates).
std::size_t utf8Length(std::string_view s, std::size_t i);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace mcpdemo::json::detail
