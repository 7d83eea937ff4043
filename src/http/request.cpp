// Reading requests, and their framing.
#include "http/request.hpp"

#include <boost/beast/http/error.hpp>
#include <algorithm>

#include "http/checks.hpp"
#include "http/options.hpp"

namespace mcpdemo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Copies what Beast's parser reads into a Request, and judges from the finished header whether the
// body's length is certain. The parser calls back for the request line, each field, the end of the
// header and then the body piece by piece; each callback writes straight into the caller's
// Request, which must outlive the parser. The record of fields seen is not reset by clear(), so a
// parser serves one request.
void Request::clear() {
  method = bhttp::verb::unknown;
  version = 0;
  keepAlive = true;
  for (std::string* s : {&target, &host, &origin, &contentType, &accept, &expect, &session, &revision, &lastEvent,
                         &mcpMethod, &mcpName, &transferEncoding, &body})
    s->clear();
  // A large body's buffer is not kept for the next request, which is most likely small.
  if (body.capacity() > (64 << 10)) std::string().swap(body);
  // A flag left set here would make a field of the previous request look present in the next.
  hasOrigin = hasSession = hasRevision = hasLastEvent = hasMcpMethod = hasMcpName = hasContentLength = false;
}

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(kHeaderLimit);
  body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(bhttp::verb method, std::string_view, std::string_view target, int version,
                                    error_code&) {
  request_.method = method;
  request_.target = target;
  request_.version = version;
}

void RequestParser::on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value, error_code&) {
  // Only the first of each field counts, as in a lookup by name.
  auto first = [&](unsigned bit, std::string& to, bool* has = nullptr) {
    // The bit, not an empty string, marks a field as read: after an empty first Origin, a second
    // one is still ignored.
    if (seen_ & bit) return;
    seen_ |= bit;
    to = value;
    if (has) *has = true;
  };
  using F = bhttp::field;
  switch (name) {
    case F::host: return first(1u << 0, request_.host);
    case F::origin: return first(1u << 1, request_.origin, &request_.hasOrigin);
    case F::content_type: return first(1u << 2, request_.contentType);
    case F::accept: return first(1u << 3, request_.accept);
    case F::expect: return first(1u << 4, request_.expect);
    case F::content_length: request_.hasContentLength = true; return;
    case F::transfer_encoding:
      // Fields are joined in order, "gzip" then "chunked" giving "gzip,chunked", so that
      // framingRefusal sees which coding is last overall.
      if (!request_.transferEncoding.empty()) request_.transferEncoding += ',';
      request_.transferEncoding += value;
      return;
    default: break;
  }
  if (equalNoCase(nameText, "Mcp-Session-Id")) return first(1u << 5, request_.session, &request_.hasSession);
  if (equalNoCase(nameText, "MCP-Protocol-Version")) return first(1u << 6, request_.revision, &request_.hasRevision);
  if (equalNoCase(nameText, "Last-Event-ID")) return first(1u << 7, request_.lastEvent, &request_.hasLastEvent);
  if (equalNoCase(nameText, "Mcp-Method")) return first(1u << 8, request_.mcpMethod, &request_.hasMcpMethod);
  if (equalNoCase(nameText, "Mcp-Name")) return first(1u << 9, request_.mcpName, &request_.hasMcpName);
}

// Depends on the version and the Connection field, so it is asked only once the whole header is
// read.
void RequestParser::on_header_impl(error_code&) { request_.keepAlive = keep_alive(); }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // What the header announces is reserved only up to a point: the bytes have yet to arrive.
  if (length) request_.body.reserve(std::min<std::uint64_t>(*length, 64 << 10));
}

std::size_t RequestParser::on_body_impl(std::string_view body, error_code&) {
  request_.body += body;
  // Beast takes the result as the number of bytes consumed.
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) {
  request_.body += body;
  return body.size();
}

bool malformed(const error_code& ec) {
  using E = bhttp::error;
  for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field, E::bad_value,
              E::bad_content_length, E::bad_transfer_encoding, E::bad_chunk, E::bad_chunk_extension, E::bad_obs_fold})
    if (ec == e) return true;
  // Other errors, such as a passed size limit, are not counted as malformed.
  return false;
}

std::optional<Refusal> framingRefusal(const Request& head) {
  bool coded = false, chunkedLast = false, otherCoding = false;
  std::string_view value = head.transferEncoding;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Parameters are cut off: "gzip;q=1, chunked" gives "gzip". npos is the largest value, so a
    // missing separator never wins over one found.
    std::string_view coding = value.substr(0, std::min(comma, value.find(';')));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    coding = trimOws(coding);
    if (coding.empty()) continue;
    coded = true;
    // Overwritten on each turn, so after the loop it describes the last coding that is not empty.
    chunkedLast = equalNoCase(coding, "chunked");
    otherCoding = otherCoding || !chunkedLast;
  }
  if (!coded) return std::nullopt;
  // Tested before the codings: "chunked, gzip" gives BodyLength, while "gzip, chunked" on HTTP/1.1
  // without Content-Length goes on to give Coding.
  if (head.version < 11 || !chunkedLast || head.hasContentLength) return Refusal::BodyLength;
  if (otherCoding) return Refusal::Coding;
  return std::nullopt;
}

}  // namespace mcpdemo::http
