// Decimal conversion of doubles.
#include "tools/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mcpdemo {
namespace numbers {

std::expected<double, std::string> parseDouble(std::string_view text) {
  // strtod, not from_chars: it tells overflow (HUGE_VAL) apart from underflow (a tiny or zero
  // value), and only overflow is an error. It needs a terminated string.
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (errno == ERANGE && std::isinf(d))
    return std::unexpected("numbers::parseDouble: parsing \"" + s + "\": value out of range");
  return d;
}

}  // namespace numbers

std::string formatNumber(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits come from to_chars in exponent form ("-d.ddde+XX"); they are
  // then placed positionally. (to_chars in fixed form writes large values with all the digits of
  // their exact binary value, which is not the shortest text.)
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end, exponent);
  std::string out;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') out += c;
    if (c >= '0' && c <= '9') digits += c;
  }
  int point = exponent + 1;  // how many digits stand before the decimal point
  int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace mcpdemo
