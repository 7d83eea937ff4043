// The end of the process on an escaped exception, or on std::terminate.
#include "http/spawn.hpp"

#include <initializer_list>
#include <stdexcept>

#include "platform/platform.hpp"

namespace mcpdemo::http {

namespace {

// What `escaped` says of itself.
std::string_view whatOf(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

// Written in pieces, with nothing allocated: the failure may have been that memory ran out.
[[noreturn]] void endWith(std::initializer_list<std::string_view> line) {
  for (std::string_view piece : line) platform::writeAll(platform::Stream::err, piece);
  platform::exitNow(2);
}

[[noreturn]] void onTerminate() {
  std::exception_ptr inFlight = std::current_exception();
  std::string_view why = inFlight ? whatOf(inFlight) : "no exception in flight (memory may have run out inside Asio)";
  endWith({"mcp-demo-http: std::terminate was called: ", why, "\n"});
}

}  // namespace

void EndOnEscape::operator()(const std::exception_ptr& escaped) const {
  if (!escaped) return;
  endWith({"mcp-demo-http: ", coroutine, " failed: ", whatOf(escaped), "\n"});
}

void endOnTerminate() { std::set_terminate(onTerminate); }

}  // namespace mcpdemo::http
