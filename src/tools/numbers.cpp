// Decimal conversion of doubles.
#include "tools/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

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
  // The shortest round-trip text in fixed form: at most 309 integer digits, or "0." and 1074
  // fraction digits for the smallest subnormal, and a sign.
  char buf[1100];
  auto result = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}
