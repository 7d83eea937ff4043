// Connections: reading requests with Beast, the checks, and the three ways a POST is answered.
#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/range/iterator_range.hpp>
#include <array>
#include <charconv>
#include <optional>

#include "json/reader.hpp"

namespace mcpdemo::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using boost::system::error_code;

constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kRevisionHeader = "MCP-Protocol-Version";
constexpr std::string_view kLastEventHeader = "Last-Event-ID";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEvents = "text/event-stream";

// Every refusal of the transport, with its status and the JSON-RPC error of its body.
enum class Refusal {
  NoSuchPath,       // the target is not the endpoint
  Method,           // a method other than POST, GET, DELETE and OPTIONS
  ForeignHost,      // Host names no admitted host (DNS rebinding)
  ForeignOrigin,    // Origin names no admitted origin
  NotJson,          // a POST whose Content-Type is not application/json
  AcceptJson,       // the answer is JSON and Accept does not admit it
  AcceptEvents,     // the answer is an event stream and Accept does not admit it
  BodyTooLarge,     // a body beyond kBodyLimit
  HeaderTooLarge,   // a header beyond kHeaderLimit
  MissingSession,   // no Mcp-Session-Id on anything but initialize
  UnknownSession,   // an Mcp-Session-Id that is not (or no longer) open
  UnknownRevision,  // an MCP-Protocol-Version that the server does not speak
  TooManySessions,  // the session table is full
  TooManyConnections,  // every connection the server may hold is open
  Stopping,         // initialize while the server stops
  StreamOpen,       // a second standalone stream for one session
  CallRunning,      // a tools/call whose id is that of a call still running in the session
  UnknownEvent,     // a Last-Event-ID that the session does not hold
  Malformed,        // a request line or header that is not HTTP
  BodyLength,       // a body whose length the header does not fix (Transfer-Encoding not ending in chunked, or
                    // beside Content-Length, or from an HTTP/1.0 client)
  Coding,           // a transfer coding other than chunked
};

struct RefusalText {
  bhttp::status status;
  int code;
  std::string_view message;
};

constexpr RefusalText describe(Refusal r) {
  using enum Refusal;
  using S = bhttp::status;
  switch (r) {
    case NoSuchPath: return {S::not_found, -32000, "Not Found: the endpoint is /mcp"};
    case Method: return {S::method_not_allowed, -32000, "Method Not Allowed: use POST, GET or DELETE"};
    case ForeignHost: return {S::forbidden, -32000, "Forbidden: Host not allowed"};
    case ForeignOrigin: return {S::forbidden, -32000, "Forbidden: Origin not allowed"};
    case NotJson: return {S::unsupported_media_type, -32000, "Unsupported Media Type: Content-Type must be application/json"};
    case AcceptJson: return {S::not_acceptable, -32000, "Not Acceptable: Accept must include application/json"};
    case AcceptEvents: return {S::not_acceptable, -32000, "Not Acceptable: Accept must include text/event-stream"};
    case BodyTooLarge: return {S::payload_too_large, -32000, "Payload Too Large: a message has at most 4194304 bytes"};
    case HeaderTooLarge: return {S::request_header_fields_too_large, -32000, "Request Header Fields Too Large"};
    case MissingSession: return {S::bad_request, -32000, "Bad Request: Mcp-Session-Id header is required"};
    case UnknownSession: return {S::not_found, -32001, "Session not found"};
    case UnknownRevision: return {S::bad_request, -32000, "Bad Request: Unsupported protocol version"};
    case TooManySessions: return {S::service_unavailable, -32000, "Service Unavailable: too many open sessions"};
    case TooManyConnections: return {S::service_unavailable, -32000, "Service Unavailable: too many open connections"};
    case Stopping: return {S::service_unavailable, -32000, "Service Unavailable: the server is stopping"};
    case StreamOpen: return {S::conflict, -32000, "Conflict: only one standalone stream per session"};
    case CallRunning: return {S::conflict, -32000, "Conflict: a call with this id is still running"};
    case UnknownEvent: return {S::bad_request, -32000, "Bad Request: Last-Event-ID is unknown or no longer held"};
    case Malformed: return {S::bad_request, -32000, "Bad Request: malformed request"};
    case BodyLength: return {S::bad_request, -32000, "Bad Request: the length of the body is not certain"};
    case Coding: return {S::not_implemented, -32000, "Not Implemented: the only transfer coding is chunked"};
  }
  return {S::internal_server_error, -32603, "Internal error"};
}

std::string refusalBody(const RefusalText& r) {
  std::string body = R"({"error":{"code":)";
  body += std::to_string(r.code);
  body += R"(,"message":")";
  body += r.message;  // plain ASCII without quotes or backslashes: nothing to escape
  body += R"("},"id":null,"jsonrpc":"2.0"})";
  return body;
}

bool mediaTypeIs(std::string_view value, std::string_view type) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value.size() == type.size() &&
         std::equal(value.begin(), value.end(), type.begin(), [](char a, char b) { return std::tolower(a) == b; });
}

// A request that Beast's parser could not read as HTTP/1.0 or HTTP/1.1, rather than a connection that
// ended or timed out.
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
  for (const auto& field : boost::make_iterator_range(head.equal_range(bhttp::field::transfer_encoding))) {
    std::string_view value = field.value();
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
  }
  if (!coded) return std::nullopt;
  if (head.version() < 11 || !chunkedLast || head.count(bhttp::field::content_length)) return Refusal::BodyLength;
  if (otherCoding) return Refusal::Coding;
  return std::nullopt;
}

auto onError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// One connection: requests read in turn; an event stream holds the connection until it ends.
class Connection {
 public:
  Connection(Listener& listener, tcp::socket socket) : listener_(listener), hub_(listener.hub), stream_(std::move(socket)) {}

  asio::awaitable<void> run() {
    listener_.open_.insert(&stream_.socket());
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      error_code ec;
      stream_.expires_after(kIdleConnection);
      co_await bhttp::async_read_header(stream_, buffer, parser, onError(ec));
      // Requests that cannot be read as such are answered here, before the router, and end the
      // connection: what follows them cannot be told apart from a next request.
      std::optional<Refusal> refusal;
      if (!ec) refusal = framingRefusal(parser.get());
      if (!ec && !refusal && beast::iequals(parser.get()[bhttp::field::expect], "100-continue") &&
          parser.get().version() >= 11) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream_, cont, onError(ec));
      }
      if (!ec && !refusal && !parser.is_done()) co_await bhttp::async_read(stream_, buffer, parser, onError(ec));
      if (ec == bhttp::error::body_limit) refusal = Refusal::BodyTooLarge;
      if (ec == bhttp::error::header_limit) refusal = Refusal::HeaderTooLarge;
      if (malformed(ec)) refusal = Refusal::Malformed;
      if (refusal) {
        Request head = parser.release();
        co_await refuse(head, *refusal, false);
        co_await linger();
        break;
      }
      if (ec) break;
      Request request = parser.release();
      if (!co_await route(request) || !request.keep_alive()) break;
    }
    listener_.open_.erase(&stream_.socket());
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A connection beyond the cap: its first request (or none, after a short wait) gets 503, and the
  // connection closes.
  asio::awaitable<void> turnAway() {
    listener_.open_.insert(&stream_.socket());
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    error_code ec;
    stream_.expires_after(kLinger);
    co_await bhttp::async_read_header(stream_, buffer, parser, onError(ec));
    if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset) {
      Request head = parser.release();
      co_await refuse(head, Refusal::TooManyConnections, false);
      co_await linger();
    }
    listener_.open_.erase(&stream_.socket());
  }

 private:
  // Closes after a refusal while the client may still be sending: the sending side first, then what
  // arrives is read and dropped for a while. Closing with unread input would reset the connection,
  // and the client could lose the refusal before reading it.
  asio::awaitable<void> linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> scratch;
    stream_.expires_after(kLinger);
    while (!ec) co_await stream_.async_read_some(asio::buffer(scratch), onError(ec));
  }

  // Answers one request. False when the connection should close.
  asio::awaitable<bool> route(Request& req) {
    origin_.clear();
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    if (target != kEndpoint) co_return co_await refuse(req, Refusal::NoSuchPath);
    if (!hostAllowed(req[bhttp::field::host], listener_.admission)) co_return co_await refuse(req, Refusal::ForeignHost);
    if (auto origin = req.find(bhttp::field::origin); origin != req.end()) {
      if (!originAllowed(origin->value(), listener_.admission)) co_return co_await refuse(req, Refusal::ForeignOrigin);
      origin_ = origin->value();
    }
    switch (req.method()) {
      case bhttp::verb::post: co_return co_await post(req);
      case bhttp::verb::get: co_return co_await get(req);
      case bhttp::verb::delete_: co_return co_await remove(req);
      case bhttp::verb::options: co_return co_await preflight(req);
      default: co_return co_await refuse(req, Refusal::Method);
    }
  }

  // The session named by the request, or the refusal that answers it.
  std::expected<std::shared_ptr<Session>, Refusal> sessionOf(const Request& req) {
    auto id = req.find(kSessionHeader);
    if (id == req.end() || id->value().empty()) return std::unexpected(Refusal::MissingSession);
    std::shared_ptr<Session> session = hub_.find(id->value());
    if (!session) return std::unexpected(Refusal::UnknownSession);
    if (auto revision = req.find(kRevisionHeader); revision != req.end() && !knownRevision(revision->value()))
      return std::unexpected(Refusal::UnknownRevision);
    session->lastUsed = Clock::now();
    return session;
  }

  asio::awaitable<bool> post(Request& req) {
    if (!mediaTypeIs(req[bhttp::field::content_type], kJson)) co_return co_await refuse(req, Refusal::NotJson);
    Inbound in = readMessage(req.body());
    // A line may be blank; a body must hold a message, and an empty one is no JSON at all.
    if (in.kind == Inbound::Kind::Blank) in.kind = Inbound::Kind::Invalid;
    bool request = in.kind == Inbound::Kind::Request;
    bool call = request && *in.msg.Method == "tools/call";
    bool initialize = request && *in.msg.Method == "initialize";
    std::string_view accept = req[bhttp::field::accept];
    if (request && !accepts(accept, call ? kEvents : kJson))
      co_return co_await refuse(req, call ? Refusal::AcceptEvents : Refusal::AcceptJson);

    std::shared_ptr<Session> session;
    if (initialize) {
      session = hub_.create();
      if (!session) co_return co_await refuse(req, hub_.draining() ? Refusal::Stopping : Refusal::TooManySessions);
    } else {
      auto found = sessionOf(req);
      if (!found) co_return co_await refuse(req, found.error());
      session = std::move(*found);
    }
    if (call && hub_.draining()) co_return co_await refuse(req, Refusal::Stopping);
    // The response of a call is routed by its id: a second call with the id of one that runs would
    // take over its stream.
    if (call && session->running(std::string(in.msg.ID->text()))) co_return co_await refuse(req, Refusal::CallRunning);

    if (!initialize && !(in.kind == Inbound::Kind::Notification && *in.msg.Method == "notifications/initialized"))
      session->used = true;
    std::vector<Event> lines;
    Outcome outcome;
    {
      CollectScope collect(*session, lines);
      outcome = session->server->Handle(in);
    }
    PostAnswer answer = postAnswer(outcome.kind, accepts(accept, kJson));
    auto status = static_cast<bhttp::status>(statusOf(answer));
    if (answer == PostAnswer::Stream) {
      // The answer comes later (or the client takes only events): the request gets a stream of
      // its own, which its response ends.
      std::string key(outcome.id);
      Stream stream(stream_.get_executor(), key);
      std::string first = session->open(stream);
      session->startCall(key);
      for (Event& e : lines) session->deliver(std::move(e.line), std::move(e.key), e.isResponse);
      co_return co_await writeStream(req, *session, stream, std::move(first));
    }
    // The response written at once is the body; any other line becomes an event.
    std::string body;
    if (auto response = std::ranges::find_if(lines, [](const Event& e) { return e.isResponse; }); response != lines.end()) {
      body = std::move(response->line);
      lines.erase(response);
    }
    for (Event& e : lines) session->deliver(std::move(e.line), std::move(e.key), e.isResponse);
    if (answer != PostAnswer::Json) co_return co_await reply(req, status, std::move(body), nullptr);
    // An initialize that failed opens no session.
    if (initialize && outcome.failed) {
      hub_.end(*session);
      co_return co_await reply(req, status, std::move(body), nullptr);
    }
    co_return co_await reply(req, status, std::move(body), session.get());
  }

  asio::awaitable<bool> get(Request& req) {
    if (!accepts(req[bhttp::field::accept], kEvents)) co_return co_await refuse(req, Refusal::AcceptEvents);
    auto found = sessionOf(req);
    if (!found) co_return co_await refuse(req, found.error());
    Session& session = **found;
    session.used = true;
    auto last = req.find(kLastEventHeader);
    if (last == req.end()) {
      if (session.hasStream({})) co_return co_await refuse(req, Refusal::StreamOpen);
      Stream stream(stream_.get_executor(), {});
      std::string first = session.open(stream);
      co_return co_await writeStream(req, session, stream, std::move(first));
    }
    std::string_view text = last->value();
    std::uint64_t eventID = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), eventID);
    std::optional<std::string> key;
    if (ec == std::errc() && end == text.data() + text.size()) key = session.keyOf(eventID);
    if (!key) co_return co_await refuse(req, Refusal::UnknownEvent);
    Stream stream(stream_.get_executor(), std::move(*key));
    if (!session.resume(stream, eventID)) co_return co_await refuse(req, Refusal::UnknownEvent);
    co_return co_await writeStream(req, session, stream, {});
  }

  asio::awaitable<bool> remove(Request& req) {
    auto found = sessionOf(req);
    if (!found) co_return co_await refuse(req, found.error());
    hub_.end(**found);
    co_return co_await reply(req, bhttp::status::ok, {}, nullptr);
  }

  // A browser's CORS preflight, for pages of admitted origins.
  asio::awaitable<bool> preflight(Request& req) {
    Response res{bhttp::status::no_content, req.version()};
    res.set(bhttp::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
    res.set(bhttp::field::access_control_allow_headers,
            "Content-Type, Accept, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
    res.set(bhttp::field::access_control_max_age, "600");
    co_return co_await send(req, std::move(res));
  }

  asio::awaitable<bool> refuse(const Request& req, Refusal refusal, bool keepAlive = true) {
    RefusalText r = describe(refusal);
    Response res{r.status, req.version() ? req.version() : 11};
    res.set(bhttp::field::content_type, kJson);
    if (refusal == Refusal::Method) res.set(bhttp::field::allow, "GET, POST, DELETE, OPTIONS");
    res.body() = refusalBody(r);
    if (!keepAlive) res.keep_alive(false);
    bool ok = co_await send(req, std::move(res), keepAlive);
    co_return ok && keepAlive;
  }

  asio::awaitable<bool> reply(const Request& req, bhttp::status status, std::string body, const Session* session) {
    Response res{status, req.version()};
    if (!body.empty()) res.set(bhttp::field::content_type, kJson);
    if (session) res.set(kSessionHeader, session->id);
    res.body() = std::move(body);
    co_return co_await send(req, std::move(res));
  }

  void decorate(bhttp::fields& fields) const {
    if (origin_.empty()) return;
    fields.set(bhttp::field::access_control_allow_origin, origin_);
    fields.set(bhttp::field::access_control_expose_headers, "Mcp-Session-Id");
    fields.set(bhttp::field::vary, "Origin");
  }

  asio::awaitable<bool> send(const Request& req, Response res, bool keepAlive = true) {
    decorate(res);
    res.keep_alive(keepAlive && req.keep_alive());
    res.prepare_payload();
    error_code ec;
    stream_.expires_after(kWriteTimeout);
    if (req.method() == bhttp::verb::head) {
      // The answer to HEAD is the header that the same request would get, without its body.
      bhttp::response_serializer<bhttp::string_body> head{res};
      co_await bhttp::async_write_header(stream_, head, onError(ec));
    } else {
      co_await bhttp::async_write(stream_, res, onError(ec));
    }
    co_return !ec;
  }

  // Writes `stream` as the response to `req`: `first`, then what the session pushes, until the
  // stream is ended. A stream that answers a request counts for the drain until it is written.
  asio::awaitable<bool> writeStream(const Request& req, Session& session, Stream& stream, std::string first) {
    bool counted = !stream.key.empty();
    if (counted) hub_.writerStarted();
    struct Unregister {
      Session& session;
      Stream& stream;
      Hub& hub;
      bool counted;
      ~Unregister() {
        session.close(stream);
        if (counted) hub.writerDone();
      }
    } unregister{session, stream, hub_, counted};

    bhttp::response<bhttp::empty_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, kEvents);
    res.set(bhttp::field::cache_control, "no-cache, no-transform");
    res.set(kSessionHeader, session.id);
    decorate(res);
    // HTTP/1.0 has no chunks: the stream is the rest of the connection, which its end closes.
    bool chunked = req.version() >= 11;
    res.keep_alive(chunked && req.keep_alive());
    res.chunked(chunked);
    bhttp::response_serializer<bhttp::empty_body> head{res};
    error_code ec;
    stream_.expires_after(kWriteTimeout);
    co_await bhttp::async_write_header(stream_, head, onError(ec));
    if (ec) co_return false;

    std::string text = std::move(first);
    for (;;) {
      text += stream.pending;
      stream.pending.clear();
      if (!text.empty()) {
        stream_.expires_after(kWriteTimeout);
        if (chunked) {
          co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(text)), onError(ec));
        } else {
          co_await asio::async_write(stream_, asio::buffer(text), onError(ec));
        }
        if (ec) co_return false;
        text.clear();
        continue;
      }
      if (stream.ending) {
        if (!chunked) co_return false;
        stream_.expires_after(kWriteTimeout);
        co_await asio::async_write(stream_, bhttp::make_chunk_last(), onError(ec));
        co_return !ec;
      }
      stream_.expires_never();
      stream.wake.expires_after(kKeepAlive);
      co_await stream.wake.async_wait(onError(ec));
      if (!ec) text = ": keep-alive\n\n";  // nothing for a while: a comment shows the peer is still there
    }
  }

  Listener& listener_;
  Hub& hub_;
  beast::tcp_stream stream_;
  std::string origin_;  // the admitted Origin of the request being answered, for the CORS headers
};

std::expected<tcp::endpoint, std::string> Listener::listen(const tcp::endpoint& at) {
  error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor_.local_endpoint();
}

asio::awaitable<void> Listener::run() {
  asio::steady_timer backoff(acceptor_.get_executor());
  while (acceptor_.is_open()) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(onError(ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, most likely: wait for connections to end instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(onError(ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // The cap keeps descriptors for turning the connections beyond it away with an answer, rather
    // than leaving them to time out; past that reserve, one is closed at once.
    bool refuse = serving_ >= hub.options.maxConnections;
    if (refuse && refusing_ >= kRefusingAtOnce) continue;
    ++(refuse ? refusing_ : serving_);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), refuse), asio::detached);
  }
}

asio::awaitable<void> Listener::serve(tcp::socket socket, bool refuse) {
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{refuse ? refusing_ : serving_};
  Connection connection(*this, std::move(socket));
  if (refuse) {
    co_await connection.turnAway();
  } else {
    co_await connection.run();
  }
}

void Listener::stop() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::closeAll() {
  for (tcp::socket* socket : open_) {
    error_code ignored;
    socket->close(ignored);
  }
}

}  // namespace mcpdemo::http
