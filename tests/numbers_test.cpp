// formatNumber: the worked examples, and a randomised round trip.
#include "tools/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

using namespace mcpdemo;

// Checks formatNumber in two ways. A table pins the exact text for chosen doubles, including
// negative zero, the smallest subnormal, NaN and sums that overflow to infinity. Then a seeded
// random run requires each finite value to print without an exponent, parse back to the same bits
// and carry the same significant digits as std::to_chars, which significantDigits extracts from
// both texts.
TEST(FormatNumber, WorkedExamples) {
  const double maxDouble = std::numeric_limits<double>::max();
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.5 + 2, "3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21 + 0, "1000000000000000000000"},
      {2 + 3, "5"},
      {1e-7 + 0, "0.0000001"},
      {-2.5 + 1, "-1.5"},
      {-0.0 + -0.0, "-0"},
      {123456789012345678.0 + 0, "123456789012345680"},
      {maxDouble + maxDouble, "+Inf"},
      {-maxDouble - maxDouble, "-Inf"},
      {5e-324 + 0, "0." + std::string(323, '0') + "5"},
      {60, "60"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
}

// The significant digits of a decimal text: no sign, point, exponent, or leading and trailing zeros.
std::string significantDigits(std::string_view text) {
  // Without an exponent, find_first_of gives npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  // A zero is skipped only while no digit has been kept, so both "0.00120" and "1.2e-03" reduce to
  // "12".
  for (char c : text)
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

TEST(FormatNumber, ShortestDigitsInPositionalFormThatReadBack) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns spread over all exponents, subnormals included; infinities and NaNs also
    // turn up and are skipped.
    double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    std::string text = formatNumber(d);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Comparing bits rather than values also catches a lost sign on zero, since -0.0 == 0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d))
        << text;
    // The same digits as the shortest round-trip text in exponent form.
    char shortest[64];
    auto end = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
    ASSERT_EQ(significantDigits(text), significantDigits(std::string_view(shortest, end))) << text;
  }
}

}  // namespace
