// Text helpers.
#include "server/text.hpp"

namespace mcpdemo {
namespace {

// The length of the Unicode White_Space character that `s` starts with (or ends with, when
// `atEnd`), or 0. Covers U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t whiteSpaceLength(std::string_view s, bool atEnd) {
  auto take = [&](std::size_t n) { return atEnd ? s.substr(s.size() - n) : s.substr(0, n); };
  if (s.empty()) return 0;
  char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2) {
    std::string_view two = take(2);
    if (two == "\xC2\x85" || two == "\xC2\xA0") return 2;
  }
  if (s.size() >= 3) {
    std::string_view three = take(3);
    if (three == "\xE1\x9A\x80" || three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" ||
        three == "\xE2\x80\xAF" || three == "\xE2\x81\x9F" || three == "\xE3\x80\x80")
      return 3;
    auto last = static_cast<unsigned char>(three[2]);
    if (three.substr(0, 2) == "\xE2\x80" && last >= 0x80 && last <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

}  // namespace

std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size() && next != values.end()) {
      char verb = format[i + 1];
      if (verb == 's' || verb == 'd' || verb == 'v') {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = whiteSpaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = whiteSpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace mcpdemo
