// libFuzzer target: arbitrary bytes through Server::Handle, line by line, checking every line written.
//
// The input is split at line feeds as the entry's reader splits standard input, and each line goes
// to Handle of one Server built once. After each line the target checks what the sink received: at
// most one line, and each line one compact JSON text without a raw line feed, shaped as a JSON-RPC
// response. Any breach aborts with the offending input and output lines on standard error.
//
// Requests for tools/call are never handed to Handle: they start real tool tasks that sleep, talk
// to a client that is not there, or end the process. Should one get through all the same, the
// target fails on its traces: a line written by another task, or an error only such a call causes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/json.hpp"
#include "server/server.hpp"

namespace {

// `bytes` as a C string literal body, cut after 400 bytes, for the failure report.
std::string show(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 400; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > 400) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "handle-fuzz: %s\n  input line:  \"%s\"\n  output line: \"%s\"\n", what,
               show(input).c_str(), show(output).c_str());
  std::abort();
}

// The lines the sink received while the current input line was handled.
std::vector<std::string> written;
// The task that calls Handle; every line it causes is written on it.
std::thread::id readingTask;

Server& server() {
  static std::unique_ptr<Server> s = [] {
    readingTask = std::this_thread::get_id();
    return NewServer([](std::string_view text) {
      if (std::this_thread::get_id() != readingTask)
        fail("a line written by a tool task: a tools/call request reached Handle", "", text);
      written.emplace_back(text);
    });
  }();
  return *s;
}

// True when Handle would take `line` for a tools/call request (or notification). Handle trims
// white space from the line and goes on only with one valid JSON text; a message with a method is
// an object. None of the white space it trims (ASCII, or the UTF-8 of Unicode White_Space) holds a
// brace byte, so that object runs from the first '{' of the line to its last '}'. Validating and
// decoding that span with the server's own functions sees the method as Handle does: escaped,
// under a case-folded member name, or repeated with the last one winning.
bool isToolCall(std::string_view line) {
  std::size_t open = line.find('{');
  std::size_t close = line.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  std::string_view text = line.substr(open, close - open + 1);
  if (!json::valid(text)) return false;
  std::optional<message> msg = decodeMessage(text);
  return msg && msg->Method == "tools/call";
}

// A response, its members sorted by name: "error", "id", "jsonrpc", or "id", "jsonrpc", "result";
// "jsonrpc" is the string "2.0".
bool isResponse(const json::Value& v) {
  if (!v.isObject() || v.members().size() != 3) return false;
  std::span<const json::Member> m = v.members();
  bool isError = m[0].name == "error";
  if (isError) m = m.subspan(1);
  if (m[0].name != "id" || m[1].name != "jsonrpc" || (!isError && m[2].name != "result")) return false;
  return m[1].value.isString() && m[1].value.text() == "2.0";
}

// True for the errors that only a tools/call request reaching Handle can cause: "Unknown tool" comes
// from startToolCall alone, and dispatch, which Handle never gives tools/call, would answer
// "Method not found: tools/call".
bool isToolCallError(const json::Value& response) {
  const json::Value* error = response.findObject("error");
  const std::string* message = error ? error->findString("message") : nullptr;
  return message && (message->starts_with("Unknown tool: ") || *message == "Method not found: tools/call");
}

void check(std::string_view input) {
  if (written.size() > 1) fail("more than one line written for one input line", input, written[1]);
  for (const std::string& out : written) {
    if (out.find('\n') != std::string::npos) fail("raw line feed in an output line", input, out);
    if (!json::valid(out)) fail("output line is not one valid JSON text", input, out);
    if (json::compact(out) != out) fail("output line has white space between tokens", input, out);
    json::Value response = json::parse(out);
    if (!isResponse(response)) fail("output line is not a JSON-RPC response", input, out);
    if (isToolCallError(response)) fail("a tools/call request reached Handle", input, out);
  }
}

void handleLine(std::string_view line) {
  if (isToolCall(line)) return;
  // An allocation of exactly the line's size, so that AddressSanitizer catches a read past its end
  // (in the fuzzer's buffer that would land unnoticed in the next line).
  std::unique_ptr<char[]> copy(new char[line.size()]);
  std::memcpy(copy.get(), line.data(), line.size());
  std::string_view own(copy.get(), line.size());
  written.clear();
  server().Handle(own);
  check(own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the line feed ends a line, which keeps it; a last line without one is handled too.
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
    handleLine(input.substr(0, end));
    input.remove_prefix(end);
  }
  return 0;
}
