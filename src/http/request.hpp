// Requests read from bytes: what the server looks at of each, Beast's parser that reads it, and the
// framing rules that decide whether its body can be read at all.
//
// A parser reads one request on one thread; the functions are pure.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/refusal.hpp"

namespace mcpdemo::http {

// The parts of a request that the server looks at.
struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  int version = 0;  // 10 or 11; 0 before the request line has been read
  bool keepAlive = true;
  std::string target;
  std::string host, origin, contentType, accept, expect, session, revision, lastEvent;
  bool hasOrigin = false, hasSession = false, hasRevision = false, hasLastEvent = false;
  // What a modern request mirrors of its body: Mcp-Method and Mcp-Name.
  std::string mcpMethod, mcpName;
  bool hasMcpMethod = false, hasMcpName = false;
  bool hasContentLength = false;
  std::string transferEncoding;  // every Transfer-Encoding field, joined with commas
  std::string body;

  void clear();
};

// Reads one request into a Request with Beast's parser, which keeps nothing of its own: the fields
// that the server does not look at are dropped as they are read.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request);

 private:
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb method, std::string_view, std::string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, std::string_view nameText, std::string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(std::string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  unsigned seen_ = 0;  // the fields already read: only the first of each counts
};

// A request that Beast's parser could not read as HTTP/1.0 or HTTP/1.1.
bool malformed(const boost::system::error_code& ec);

// What rules out reading a request's body once its header is read. Beast's parser takes a body as
// chunked only when chunked is the final coding, and otherwise reads no body at all: the body would
// then be read as the next request (request smuggling behind a proxy). A body whose length is not
// certain is refused, and the connection closed after the answer.
std::optional<Refusal> framingRefusal(const Request& head);

}  // namespace mcpdemo::http
