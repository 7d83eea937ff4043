// Message formats and the -32602 error builder.
#include "server/rpc_error.hpp"

// The verbs %s, %d and %v are treated alike, each taking the next value: "Unknown tool: %s" with
// {"x"} gives "Unknown tool: x". Inserted values are not scanned for verbs.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // Once the values run out, further verbs are copied as written.
    if (c == '%' && i + 1 < format.size() && next != values.end()) {
      char verb = format[i + 1];
      if (verb == 's' || verb == 'd' || verb == 'v') {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

rpcError invalid(std::string_view format, std::initializer_list<std::string_view> values) {
  return {-32602, fill(format, values)};
}
