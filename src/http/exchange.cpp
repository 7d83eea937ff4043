// Requests read from bytes, the checks, and the three ways a POST is answered, written as bytes.
#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

namespace mcpdemo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

enum class Refusal {
  NoSuchPath,          // the target is not the endpoint
  Method,              // a method other than POST, GET, DELETE and OPTIONS
  ForeignHost,         // Host names no admitted host (DNS rebinding)
  ForeignOrigin,       // Origin names no admitted origin
  NotJson,             // a POST whose Content-Type is not application/json
  AcceptJson,          // the answer is JSON and Accept does not admit it
  AcceptEvents,        // the answer is an event stream and Accept does not admit it
  BodyTooLarge,        // a body beyond kBodyLimit
  HeaderTooLarge,      // a header beyond kHeaderLimit
  MissingSession,      // no Mcp-Session-Id on anything but initialize
  UnknownSession,      // an Mcp-Session-Id that is not (or no longer) open
  UnknownRevision,     // an MCP-Protocol-Version that the server does not speak
  TooManySessions,     // the session table is full
  TooManyConnections,  // every connection the server may hold is open
  Stopping,            // initialize, or a tools/call, while the server stops
  StreamOpen,          // a second standalone stream for one session
  CallRunning,         // a tools/call whose id is that of a call still running in the session
  CallMemory,          // a tools/call beyond what the arguments of the calls in flight may hold
  UnknownEvent,        // a Last-Event-ID that the session does not hold
  Malformed,           // a request line or header that is not HTTP
  BodyLength,          // a body whose length the header does not fix (Transfer-Encoding not ending in chunked,
                       // or beside Content-Length, or from an HTTP/1.0 client)
  Coding,              // a transfer coding other than chunked
};

namespace {

constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEvents = "text/event-stream";

// Answers are gathered until this many bytes are pending, then written before more is read.
constexpr std::size_t kBatch = 64 << 10;

struct RefusalText {
  int status;
  int code;
  std::string_view message;
};

constexpr RefusalText describe(Refusal r) {
  using enum Refusal;
  switch (r) {
    case NoSuchPath: return {404, -32000, "Not Found: the endpoint is /mcp"};
    case Method: return {405, -32000, "Method Not Allowed: use POST, GET or DELETE"};
    case ForeignHost: return {403, -32000, "Forbidden: Host not allowed"};
    case ForeignOrigin: return {403, -32000, "Forbidden: Origin not allowed"};
    case NotJson: return {415, -32000, "Unsupported Media Type: Content-Type must be application/json"};
    case AcceptJson: return {406, -32000, "Not Acceptable: Accept must include application/json"};
    case AcceptEvents: return {406, -32000, "Not Acceptable: Accept must include text/event-stream"};
    case BodyTooLarge: return {413, -32000, "Payload Too Large: a message has at most 4194304 bytes"};
    case HeaderTooLarge: return {431, -32000, "Request Header Fields Too Large"};
    case MissingSession: return {400, -32000, "Bad Request: Mcp-Session-Id header is required"};
    case UnknownSession: return {404, -32001, "Session not found"};
    case UnknownRevision: return {400, -32000, "Bad Request: Unsupported protocol version"};
    case TooManySessions: return {503, -32000, "Service Unavailable: too many open sessions"};
    case TooManyConnections: return {503, -32000, "Service Unavailable: too many open connections"};
    case Stopping: return {503, -32000, "Service Unavailable: the server is stopping"};
    case StreamOpen: return {409, -32000, "Conflict: only one standalone stream per session"};
    case CallRunning: return {409, -32000, "Conflict: a call with this id is still running"};
    case CallMemory: return {503, -32000, "Service Unavailable: too much memory held by calls in flight"};
    case UnknownEvent: return {400, -32000, "Bad Request: Last-Event-ID is unknown or no longer held"};
    case Malformed: return {400, -32000, "Bad Request: malformed request"};
    case BodyLength: return {400, -32000, "Bad Request: the length of the body is not certain"};
    case Coding: return {501, -32000, "Not Implemented: the only transfer coding is chunked"};
  }
  return {500, -32603, "Internal error"};
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

std::string refusalBody(const RefusalText& r) {
  std::string body = R"({"error":{"code":)";
  body += std::to_string(r.code);
  body += R"(,"message":")";
  body += r.message;  // plain ASCII without quotes or backslashes: nothing to escape
  body += R"("},"id":null,"jsonrpc":"2.0"})";
  return body;
}

void statusLine(int version, int status, std::string& out) {
  out += "HTTP/";
  appendNumber(out, static_cast<unsigned>(version / 10));
  out += '.';
  appendNumber(out, static_cast<unsigned>(version % 10));
  out += ' ';
  appendNumber(out, static_cast<unsigned>(status));
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
}

void field(std::string_view name, std::string_view value, std::string& out) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The end of an answer's header, its connection field and length, then its body unless `withBody`
// is false (HEAD).
void finishAnswer(int version, int status, bool keepAlive, std::string_view body, bool withBody, std::string& out) {
  if (version >= 11 && !keepAlive) field("Connection", "close", out);
  if (version < 11 && keepAlive) field("Connection", "keep-alive", out);
  if (status != 204) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (withBody) out += body;
}

bool mediaTypeIs(std::string_view value, std::string_view type) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return beast::iequals(value, type);
}

// A request that Beast's parser could not read as HTTP/1.0 or HTTP/1.1.
bool malformed(const error_code& ec) {
  using E = bhttp::error;
  for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field, E::bad_value,
              E::bad_content_length, E::bad_transfer_encoding, E::bad_chunk, E::bad_chunk_extension, E::bad_obs_fold})
    if (ec == e) return true;
  return false;
}

// What rules out reading a request's body once its header is read. Beast's parser takes a body as
// chunked only when chunked is the final coding, and otherwise reads no body at all: the body would
// then be read as the next request (request smuggling behind a proxy). A body whose length is not
// certain is refused, and the connection closed after the answer.
std::optional<Refusal> framingRefusal(const Request& head) {
  bool coded = false, chunkedLast = false, otherCoding = false;
  std::string_view value = head.transferEncoding;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, std::min(comma, value.find(';')));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (coding.empty()) continue;
    coded = true;
    chunkedLast = beast::iequals(coding, "chunked");
    otherCoding = otherCoding || !chunkedLast;
  }
  if (!coded) return std::nullopt;
  if (head.version < 11 || !chunkedLast || head.hasContentLength) return Refusal::BodyLength;
  if (otherCoding) return Refusal::Coding;
  return std::nullopt;
}

}  // namespace

void Request::clear() {
  method = bhttp::verb::unknown;
  version = 0;
  keepAlive = true;
  for (std::string* s : {&target, &host, &origin, &contentType, &accept, &expect, &session, &revision, &lastEvent,
                         &transferEncoding, &body})
    s->clear();
  // A large body's buffer is not kept for the next request, which is most likely small.
  if (body.capacity() > (64 << 10)) std::string().swap(body);
  hasOrigin = hasSession = hasRevision = hasLastEvent = hasContentLength = false;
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
      if (!request_.transferEncoding.empty()) request_.transferEncoding += ',';
      request_.transferEncoding += value;
      return;
    default: break;
  }
  if (beast::iequals(nameText, "Mcp-Session-Id")) return first(1u << 5, request_.session, &request_.hasSession);
  if (beast::iequals(nameText, "MCP-Protocol-Version")) return first(1u << 6, request_.revision, &request_.hasRevision);
  if (beast::iequals(nameText, "Last-Event-ID")) return first(1u << 7, request_.lastEvent, &request_.hasLastEvent);
}

void RequestParser::on_header_impl(error_code&) { request_.keepAlive = keep_alive(); }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // What the header announces is reserved only up to a point: the bytes have yet to arrive.
  if (length) request_.body.reserve(std::min<std::uint64_t>(*length, 64 << 10));
}

std::size_t RequestParser::on_body_impl(std::string_view body, error_code&) {
  request_.body += body;
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) {
  request_.body += body;
  return body.size();
}

Exchange::Exchange(Hub& hub, const Admission& admission, boost::asio::any_io_executor executor)
    : hub_(hub), admission_(admission), executor_(std::move(executor)) {}

Exchange::~Exchange() {
  if (open_) streamEnded();
}

Next Exchange::read(std::string_view& in, std::string& out) {
  for (;;) {
    if (in.empty()) return Next::Read;
    if (!parser_) {
      request_.clear();
      parser_.emplace(request_);
    }
    error_code ec;
    if (!parser_->is_header_done()) {
      in.remove_prefix(parser_->put(boost::asio::buffer(in.data(), in.size()), ec));
      if (ec == bhttp::error::need_more) return Next::Read;
      if (ec) return broken(ec, out);
      // Requests that cannot be read as such are answered before the router, and end the
      // connection: what follows them cannot be told apart from a next request.
      if (std::optional<Refusal> refusal = framingRefusal(request_)) return refuse(*refusal, out, false);
      if (request_.version >= 11 && beast::iequals(request_.expect, "100-continue"))
        out += "HTTP/1.1 100 Continue\r\n\r\n";
      parser_->eager(true);
    }
    if (!parser_->is_done()) {
      if (in.empty()) return Next::Read;
      in.remove_prefix(parser_->put(boost::asio::buffer(in.data(), in.size()), ec));
      if (ec == bhttp::error::need_more) return Next::Read;
      if (ec) return broken(ec, out);
      if (!parser_->is_done()) continue;  // the body goes on beyond what has come
    }
    parser_.reset();
    Next next = answer(out);
    if (next != Next::Read || out.size() >= kBatch) return next;
  }
}

Next Exchange::broken(const error_code& ec, std::string& out) {
  parser_.reset();
  if (ec == bhttp::error::body_limit) return refuse(Refusal::BodyTooLarge, out, false);
  if (ec == bhttp::error::header_limit) return refuse(Refusal::HeaderTooLarge, out, false);
  if (malformed(ec)) return refuse(Refusal::Malformed, out, false);
  return Next::Close;
}

Next Exchange::answer(std::string& out) {
  origin_ = {};
  std::string_view target = request_.target;
  target = target.substr(0, target.find('?'));
  if (target != kEndpoint) return refuse(Refusal::NoSuchPath, out);
  if (!hostAllowed(request_.host, admission_)) return refuse(Refusal::ForeignHost, out);
  if (request_.hasOrigin) {
    if (!originAllowed(request_.origin, admission_)) return refuse(Refusal::ForeignOrigin, out);
    origin_ = request_.origin;
  }
  switch (request_.method) {
    case bhttp::verb::post: return post(out);
    case bhttp::verb::get: return get(out);
    case bhttp::verb::delete_: return remove(out);
    case bhttp::verb::options: return preflight(out);
    default: return refuse(Refusal::Method, out);
  }
}

std::shared_ptr<Session> Exchange::sessionOf(std::optional<Refusal>& refusal) {
  if (!request_.hasSession || request_.session.empty()) {
    refusal = Refusal::MissingSession;
    return nullptr;
  }
  std::shared_ptr<Session> session = hub_.find(request_.session);
  if (!session) {
    refusal = Refusal::UnknownSession;
    return nullptr;
  }
  if (request_.hasRevision && !knownRevision(request_.revision)) {
    refusal = Refusal::UnknownRevision;
    return nullptr;
  }
  hub_.touch(*session);
  return session;
}

Next Exchange::post(std::string& out) {
  if (!mediaTypeIs(request_.contentType, kJson)) return refuse(Refusal::NotJson, out);
  Inbound in = readMessage(request_.body);
  // A line may be blank; a body must hold a message, and an empty one is no JSON at all.
  if (in.kind == Inbound::Kind::Blank) in.kind = Inbound::Kind::Invalid;
  bool request = in.kind == Inbound::Kind::Request;
  bool call = request && *in.msg.Method == "tools/call";
  bool initialize = request && *in.msg.Method == "initialize";
  if (request && !accepts(request_.accept, call ? kEvents : kJson))
    return refuse(call ? Refusal::AcceptEvents : Refusal::AcceptJson, out);

  std::unique_lock lock(hub_.mu);
  std::shared_ptr<Session> session;
  std::optional<Refusal> refusal;
  if (initialize) {
    session = hub_.create();
    if (!session) refusal = hub_.draining() ? Refusal::Stopping : Refusal::TooManySessions;
  } else {
    session = sessionOf(refusal);
  }
  if (!refusal && call && hub_.draining()) refusal = Refusal::Stopping;
  // The response of a call is routed by its id: a second call with the id of one that runs would
  // take over its stream.
  if (!refusal && call && session->running(std::string(in.msg.ID->text()))) refusal = Refusal::CallRunning;
  // A call's request counts against the call budget while the call holds it: its tool task takes
  // the grant, and gives back what it does not keep once its tool has read its arguments.
  std::optional<Grant> held;
  if (!refusal && call) {
    if (hub_.callBytes.take(request_.body.size())) {
      held.emplace(hub_.callBytes, request_.body.size());
    } else {
      refusal = Refusal::CallMemory;
    }
  }
  if (refusal) {
    lock.unlock();
    return refuse(*refusal, out);
  }

  if (!initialize && !(in.kind == Inbound::Kind::Notification && *in.msg.Method == "notifications/initialized"))
    session->used = true;
  std::vector<Event> lines;
  Outcome outcome;
  {
    CollectScope collect(*session, lines);
    HandOver handOver(held);
    outcome = session->server->Handle(in);
  }
  PostAnswer answer = postAnswer(outcome.kind, accepts(request_.accept, kJson));
  if (answer == PostAnswer::Stream) {
    // The answer comes later (or the client takes only events): the request gets a stream of its
    // own, which its response ends.
    std::string key(outcome.id);
    auto stream = std::make_shared<Stream>(executor_, key, hub_.eventBytes);
    std::string first = session->open(stream);
    session->startCall(key);
    hub_.writerStarted();
    for (Event& e : lines) session->deliver(std::move(e.line), std::move(e.key), e.isResponse);
    lock.unlock();
    return openStream(std::move(session), std::move(stream), first, out);
  }
  // The response written at once is the body; any other line becomes an event.
  std::string body;
  if (auto response = std::ranges::find_if(lines, [](const Event& e) { return e.isResponse; }); response != lines.end()) {
    body = std::move(response->line);
    lines.erase(response);
  }
  for (Event& e : lines) session->deliver(std::move(e.line), std::move(e.key), e.isResponse);
  // An initialize that failed opens no session.
  bool opened = answer == PostAnswer::Json && !(initialize && outcome.failed);
  if (answer == PostAnswer::Json && !opened) hub_.end(*session);
  lock.unlock();
  return reply(statusOf(answer), body, opened ? session.get() : nullptr, out);
}

Next Exchange::get(std::string& out) {
  if (!accepts(request_.accept, kEvents)) return refuse(Refusal::AcceptEvents, out);
  std::unique_lock lock(hub_.mu);
  std::optional<Refusal> refusal;
  std::shared_ptr<Session> session = sessionOf(refusal);
  if (session) session->used = true;
  std::shared_ptr<Stream> stream;
  std::string first;
  if (!session) {
    // refused as the session check says
  } else if (!request_.hasLastEvent) {
    if (session->hasStream({})) {
      refusal = Refusal::StreamOpen;
    } else {
      stream = std::make_shared<Stream>(executor_, std::string(), hub_.eventBytes);
      first = session->open(stream);
    }
  } else {
    std::string_view text = request_.lastEvent;
    std::uint64_t eventID = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), eventID);
    std::optional<std::string> key;
    if (ec == std::errc() && end == text.data() + text.size()) key = session->keyOf(eventID);
    if (key) stream = std::make_shared<Stream>(executor_, std::move(*key), hub_.eventBytes);
    if (!stream || !session->resume(stream, eventID)) {
      stream = nullptr;
      refusal = Refusal::UnknownEvent;
    }
  }
  // A resumed stream that carries an answer counts for the drain like the one it replaces.
  if (stream && !stream->key.empty()) hub_.writerStarted();
  lock.unlock();
  if (refusal) return refuse(*refusal, out);
  return openStream(std::move(session), std::move(stream), first, out);
}

Next Exchange::remove(std::string& out) {
  std::unique_lock lock(hub_.mu);
  std::optional<Refusal> refusal;
  std::shared_ptr<Session> session = sessionOf(refusal);
  if (session) hub_.end(*session);
  lock.unlock();
  if (refusal) return refuse(*refusal, out);
  return reply(200, {}, nullptr, out);
}

// A browser's CORS preflight, for pages of admitted origins.
Next Exchange::preflight(std::string& out) {
  head(204, out);
  field("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS", out);
  field("Access-Control-Allow-Headers",
        "Content-Type, Accept, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID", out);
  field("Access-Control-Max-Age", "600", out);
  return end(204, {}, true, out);
}

Next Exchange::refuse(Refusal refusal, std::string& out, bool keepAlive) {
  RefusalText r = describe(refusal);
  head(r.status, out);
  field("Content-Type", kJson, out);
  if (refusal == Refusal::Method) field("Allow", "GET, POST, DELETE, OPTIONS", out);
  Next next = end(r.status, refusalBody(r), keepAlive, out);
  return keepAlive ? next : Next::Linger;
}

void Exchange::refuseConnection(std::string& out) {
  RefusalText r = describe(Refusal::TooManyConnections);
  statusLine(11, r.status, out);
  field("Content-Type", kJson, out);
  finishAnswer(11, r.status, false, refusalBody(r), true, out);
}

Next Exchange::reply(int status, std::string_view body, const Session* session, std::string& out) {
  head(status, out);
  if (!body.empty()) field("Content-Type", kJson, out);
  if (session) field("Mcp-Session-Id", session->id, out);
  return end(status, body, true, out);
}

void Exchange::head(int status, std::string& out) const {
  statusLine(version(), status, out);
  if (origin_.empty()) return;
  field("Access-Control-Allow-Origin", origin_, out);
  field("Access-Control-Expose-Headers", "Mcp-Session-Id", out);
  field("Vary", "Origin", out);
}

Next Exchange::end(int status, std::string_view body, bool keepAlive, std::string& out) const {
  keepAlive = keepAlive && request_.keepAlive;
  // The answer to HEAD is the header that the same request would get, without its body.
  finishAnswer(version(), status, keepAlive, body, request_.method != bhttp::verb::head, out);
  return keepAlive ? Next::Read : Next::Close;
}

Next Exchange::openStream(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream, std::string_view first,
                          std::string& out) {
  head(200, out);
  field("Content-Type", kEvents, out);
  field("Cache-Control", "no-cache, no-transform", out);
  field("Mcp-Session-Id", session->id, out);
  // HTTP/1.0 has no chunks: the stream is the rest of the connection, which its end closes.
  bool chunked = request_.version >= 11;
  bool keepAlive = chunked && request_.keepAlive;
  if (chunked && !keepAlive) field("Connection", "close", out);
  if (chunked) field("Transfer-Encoding", "chunked", out);
  out += "\r\n";
  open_ = OpenStream{std::move(session), std::move(stream), chunked, keepAlive};
  frame(first, out);
  return Next::Stream;
}

void Exchange::frame(std::string_view text, std::string& out) const {
  if (text.empty()) return;
  if (!open_->chunked) {
    out += text;
    return;
  }
  appendNumber(out, text.size(), 16);
  out += "\r\n";
  out += text;
  out += "\r\n";
}

void Exchange::finish(std::string& out) const {
  if (open_->chunked) out += "0\r\n\r\n";
}

void Exchange::streamEnded() {
  {
    std::lock_guard lock(hub_.mu);
    open_->session->close(*open_->stream);
    if (!open_->stream->key.empty()) hub_.writerDone();
  }
  open_.reset();
}

}  // namespace mcpdemo::http
