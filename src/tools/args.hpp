// Argument readers: one member of a call's arguments (an object, empty when the call has none),
// with fixed messages for a missing member, a wrong type and a value out of bounds. Plain functions
// without state; any task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/json.hpp"

std::expected<std::string, std::string> argString(const json::Value& args, std::string_view key);
std::expected<double, std::string> argNumber(const json::Value& args, std::string_view key);
// Absent or null gives `def`; the value must lie within [lo, hi].
std::expected<std::int64_t, std::string> argInt(const json::Value& args, std::string_view key, std::int64_t def,
                                                std::int64_t lo, std::int64_t hi);
