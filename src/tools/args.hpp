// Argument readers: one member of a call's arguments (an object), with fixed messages for a
// missing member, a wrong type and a value out of bounds, each made by one builder below. Plain
// functions without state; any task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/valid.hpp"

namespace mcpdemo::tools {

std::expected<std::string, std::string> argString(json::Valid args, std::string_view key);
std::expected<double, std::string> argNumber(json::Valid args, std::string_view key);
// Absent or null gives `def`; the value must lie within [lo, hi].
std::expected<std::int64_t, std::string> argInt(json::Valid args, std::string_view key, std::int64_t def,
                                                std::int64_t lo, std::int64_t hi);

// The argument messages.
std::string missingArgument(std::string_view key);              // missing argument: <key>
std::string wrongType(std::string_view key, std::string_view a);  // <key> must be <a>
std::string outOfRange(std::string_view key, std::string_view lo, std::string_view hi);  // <key> must be between <lo> and <hi>

}  // namespace mcpdemo::tools
