// mcp-demo-http as a child process, and a small blocking HTTP client for it (Beast), for the HTTP
// process tests. Every read has a deadline: a server that stays silent fails the test with a
// message instead of hanging it.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httptest {

// A running mcp-demo-http on a port of its choosing.
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> args = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sends `sig`; under Wine, SIGTERM goes as SIGINT (Ctrl-C), the Windows request to end.
  void signal(int sig);
  // True when a TCP connection to the server's port is accepted.
  bool accepting() const;
  // Waits for the exit: the status, or 128 + the signal that ended it; nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What the server wrote to standard error (complete once it has exited).
  std::string stderrText();

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::uint16_t port_ = 0;
  std::string errText_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One server-sent event as read.
struct SseEvent {
  std::string id;
  std::string data;
  std::optional<std::string> retry;
};

// One keep-alive connection.
class Connection {
 public:
  explicit Connection(const HttpServer& server);
  ~Connection();

  // Sends a request and reads the whole response. `headers` replace the defaults of the same name
  // (Host, Content-Type and Accept for a POST); an empty value removes a default.
  Reply request(boost::beast::http::verb method, const std::string& body, const Headers& headers = {},
                const std::string& target = "/mcp");
  Reply post(const std::string& body, const Headers& headers = {}) {
    return request(boost::beast::http::verb::post, body, headers);
  }

  // Sends a request whose answer is an event stream and reads its status and header.
  Reply open(boost::beast::http::verb method, const std::string& body, const Headers& headers = {});
  // The next event of the stream opened last; nothing when the stream has ended.
  std::optional<SseEvent> next();
  // Every remaining event, until the stream ends.
  std::vector<SseEvent> rest();
  // The raw bytes of the stream's body so far.
  const std::string& streamBody() const;

  void close();

 private:
  void send(boost::beast::http::verb method, const std::string& body, const Headers& headers, const std::string& target);
  const HttpServer& server_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> stream_;
  std::size_t consumed_ = 0;  // bytes of the stream's body already returned as events
};

// The JSON-RPC texts the tests send.
std::string initialize(int id = 1, const std::string& revision = "2025-06-18");
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Opens a session on `c`: initialize and the initialized notification; returns the session id.
std::string openSession(Connection& c);

// A modern request: the body with its _meta, and the header fields that mirror it.
struct ModernRequest {
  std::string body;
  Headers headers;
};
// The request `id` (JSON text) of `method` with the members `params` (JSON text, without braces)
// and `meta` (more members of _meta, each after a comma); `name`, when given, goes in Mcp-Name.
ModernRequest modern(const std::string& id, const std::string& method, const std::string& params,
                     const std::string& name = {}, const std::string& meta = {});

}  // namespace httptest
