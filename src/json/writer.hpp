// The JSON writer.
//
// The writing policy, stated once here:
// - Writing is compact. Strings escape '"' and '\\'; U+0008, U+0009, U+000A, U+000C, U+000D as
//   \b \t \n \f \r; every other control character as \u00xx (lowercase hex); '<', '>', '&', U+2028
//   and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029; each byte of invalid UTF-8 as U+FFFD.
//   Everything else, solidus and U+007F included, is written as itself. Writing never fails.
// - Raw values (JSON text kept as it was received or stored) are written re-formatted: white space
//   between tokens is dropped, everything else is copied as it stands (escapes, number texts,
//   member order, invalid UTF-8), except that a literal '<', '>', '&', U+2028 or U+2029 inside a
//   string is written as its escape. `compact` does the same without that escaping.
//
// Every function here is pure and may be called from any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "json/value.hpp"

namespace mcpdemo::json {

class Lazy;

// Appends the compact encoding of `v` to `out`. With `pieces`, a Lazy value within `v` is not
// written whole: what `out` holds before it goes to `pieces` as a text, followed by the value's own
// pieces, and what comes after it is written to `out` again. (Nothing goes to `pieces` when `v`
// holds no Lazy value.)
void write(std::string& out, const Value& v, Lazy* pieces = nullptr);
std::string write(const Value& v);

// Appends `s` as a JSON string token.
void writeString(std::string& out, std::string_view s);
// Appends the characters of `s` from `from` as they are written inside a string token, whole
// characters, until `out` holds `upTo` bytes (an escape or a character beyond them at most) or `s`
// ends; returns where it stopped in `s`. Resumed from there, the parts make the bytes of the whole.
std::size_t writeStringPart(std::string& out, std::string_view s, std::size_t from = 0,
                            std::size_t upTo = std::string::npos);
// Appends a raw value re-formatted.
void writeRaw(std::string& out, Valid raw);

// A raw value without the white space between its tokens.
std::string compact(Valid raw);

}  // namespace mcpdemo::json
