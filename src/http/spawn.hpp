// The completion handler of every coroutine that the HTTP entry spawns on an io context.
//
// An exception that escapes one of them is a fault of the server: rather than leave it half
// stopped (no longer accepting, no longer sweeping sessions, a connection's count never given
// back), the process ends with status 2 and a line on stderr. Any thread.
#pragma once

#include <exception>
#include <string_view>

namespace mcpdemo::http {

struct EndOnEscape {
  std::string_view coroutine;  // named in the line on stderr
  void operator()(const std::exception_ptr& escaped) const;
};

}  // namespace mcpdemo::http
