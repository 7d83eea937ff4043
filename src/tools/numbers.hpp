// Decimal conversion of doubles: parsing a JSON number text, and the shortest positional text.
// Plain functions; callable from any task.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mcpdemo {
namespace numbers {

// The double nearest to a JSON number text (correct rounding, ties to even). A value too small for
// a double reads as zero or the nearest subnormal; one that rounds beyond the largest finite double
// fails with `numbers::parseDouble: parsing "<text>": value out of range`.
std::expected<double, std::string> parseDouble(std::string_view text);

}  // namespace numbers

// The fewest significant digits that read back to exactly `n`, in positional notation (never an
// exponent), "-0" for negative zero, "+Inf" and "-Inf" for the infinities, "NaN" for a NaN.
std::string formatNumber(double n);

}  // namespace mcpdemo
