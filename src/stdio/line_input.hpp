// The stdio entry's input: standard input split into lines.
//
// Only the line feed ends a line; a line has no length limit; a last line without a line feed is
// handed on too. The buffer grows to hold a long line and is given back once that line is handled,
// so one long line does not keep its memory for the life of the process. Reading task only.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace mcpdemo::stdio {

// Reads `stream` to its end and hands each line, line feed included, to `handle`, in order. Calls
// `beforeRead` each time every line read so far has been handed on, before reading more (which
// may block). Fails with the system's description of a read error.
std::expected<void, std::string> readLines(platform::Stream stream,
                                           const std::function<void(std::string_view line)>& handle,
                                           const std::function<void()>& beforeRead);

}  // namespace mcpdemo::stdio
