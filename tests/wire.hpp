// Lines of the wire for the process tests: a tools/call request, and the responses to expect.
#pragma once

#include <string>

// A tools/call request line (with its line feed) with the given id and params text.
inline std::string call(int id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}\n";
}

// The same request as a POST body: without the line feed.
inline std::string callBody(int id, const std::string& params) {
  std::string line = call(id, params);
  line.pop_back();
  return line;
}

// The response that carries a tool result with one text content.
inline std::string text(int id, const std::string& text, bool isError = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
         R"(","type":"text"}],"isError":)" + (isError ? "true" : "false") + "}}";
}

// The response that carries error -32602 with the given message.
inline std::string invalidParams(int id, const std::string& message) {
  return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}
