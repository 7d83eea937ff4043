// Text helpers: filling a message format, trimming white space, and hashing strings and views
// alike. Pure functions; any task.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mcpdemo {

// Fills a message format: each %s, %d or %v takes the next value, inserted as it stands (callers
// turn numbers and errors into their text first). "%%" and other specifiers are left alone.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values = {});

// `s` without the Unicode White_Space characters at either end.
std::string_view trimUnicodeSpace(std::string_view s);

// Hashes strings and string views alike, for maps looked up by either.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace mcpdemo
