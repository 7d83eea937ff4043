// Answers written as bytes.
#include "http/answer.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace mcpdemo::http {

namespace bhttp = boost::beast::http;

// The 24 places hold any 64-bit number in base 10 (at most 20 digits) or 16 (at most 16), so the
// error code is not looked at; base 2 could need 64.
void appendNumber(std::string& out, std::uint64_t n, int base) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

void statusLine(int version, int status, std::string& out) {
  // "HTTP/1.1 200 ", made in place: versions and statuses are one and three digits.
  char start[] = "HTTP/x.y nnn ";
  // The version is the major number times ten plus the minor: 11 gives "1.1".
  start[5] = static_cast<char>('0' + version / 10 % 10);
  start[7] = static_cast<char>('0' + version % 10);
  std::to_chars(start + 9, start + 12, status % 1000);
  out.append(start, sizeof start - 1);
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
}

void field(std::string_view name, std::string_view value, std::string& out) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void finishHead(int version, int status, bool keepAlive, std::size_t length, std::string& out) {
  // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 closes it, so only a
  // departure from that default is written.
  if (version >= 11 && !keepAlive) field("Connection", "close", out);
  if (version < 11 && keepAlive) field("Connection", "keep-alive", out);
  if (status != 204) {
    out += "Content-Length: ";
    appendNumber(out, length);
    out += "\r\n";
  }
  out += "\r\n";
}

void finishAnswer(int version, int status, bool keepAlive, std::string_view body, bool withBody, std::string& out) {
  // The length is the body's even when the body is left out, so HEAD announces what GET would
  // send.
  finishHead(version, status, keepAlive, body.size(), out);
  if (withBody) out += body;
}

void appendChunk(std::string_view text, bool chunked, std::string& out) {
  // An empty chunk would have size 0, which ends a chunked body.
  if (text.empty()) return;
  if (!chunked) {
    out += text;
    return;
  }
  // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
  appendNumber(out, text.size(), 16);
  out += "\r\n";
  out += text;
  out += "\r\n";
}

void finishChunks(bool chunked, std::string& out) {
  if (chunked) out += "0\r\n\r\n";
}

}  // namespace mcpdemo::http
