// The completion handler of every coroutine that the HTTP entry spawns on an io context, and what
// std::terminate does in this process.
//
// An exception that escapes one of them is a fault of the server: rather than leave it half
// stopped (no longer accepting, no longer sweeping sessions, a connection's count never given
// back), the process ends with status 2 and a line on stderr. Any thread.
//
// Memory that runs out inside Asio does the same. Asio 1.74 starts an operation that a coroutine
// awaits inside a noexcept function (the operation's own memory is taken there), and so does
// co_spawn the coroutine it starts: a std::bad_alloc there reaches std::terminate, never the
// coroutine, and g++ calls std::terminate with the exception no longer in flight. endOnTerminate()
// has std::terminate end the process as EndOnEscape does, with status 2 and a line on stderr,
// rather than abort it.
#pragma once

#include <exception>
#include <string_view>

namespace mcpdemo::http {

struct EndOnEscape {
  std::string_view coroutine;  // named in the line on stderr
  void operator()(const std::exception_ptr& escaped) const;
};

// Makes std::terminate end the process with status 2 and the line "mcp-demo-http: std::terminate
// was called: " and what was in flight, if anything. For the whole process, from any thread;
// Listener::start() calls it.
void endOnTerminate();

}  // namespace mcpdemo::http
