// The end of the process on an escaped exception.
#include "http/spawn.hpp"

#include <stdexcept>

#include "platform/platform.hpp"

namespace mcpdemo::http {

void EndOnEscape::operator()(const std::exception_ptr& escaped) const {
  if (!escaped) return;
  std::string_view why = "an exception of unknown type";
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  // Written in pieces, with nothing allocated: the exception may have been that memory ran out.
  for (std::string_view piece : {std::string_view("mcp-demo-http: "), coroutine, std::string_view(" failed: "), why,
                                 std::string_view("\n")})
    platform::writeAll(platform::Stream::err, piece);
  platform::exitNow(2);
}

}  // namespace mcpdemo::http
