// The bytes of an HTTP answer: its status line, its fields, and the end of its header with the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mcpdemo::http {

void appendNumber(std::string& out, std::uint64_t n, int base = 10);

void statusLine(int version, int status, std::string& out);

void field(std::string_view name, std::string_view value, std::string& out);

// The end of an answer's header: its connection field and the length of its body (but for 204).
void finishHead(int version, int status, bool keepAlive, std::size_t length, std::string& out);
// The end of an answer's header, its connection field and length, then its body unless `withBody`
// is false (HEAD).
void finishAnswer(int version, int status, bool keepAlive, std::string_view body, bool withBody, std::string& out);

// A piece of a body whose length is not known beforehand (an event stream): a chunk of its own, or
// the bytes as they are when the body is the rest of an HTTP/1.0 connection. Nothing for no text.
void appendChunk(std::string_view text, bool chunked, std::string& out);
// The end of such a body: the last chunk, or nothing (the connection's end ends it).
void finishChunks(bool chunked, std::string& out);

}  // namespace mcpdemo::http
