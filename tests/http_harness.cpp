// Child-process plumbing and the blocking HTTP client of the HTTP process tests.
#include "http_harness.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>

#include "launch_command.hpp"

// posix_spawnp gets this below, so the server runs with the environment of the test process.
extern char** environ;

namespace httptest {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// In the constructor this bounds the whole wait for the ready line, however many reads it takes.
constexpr std::chrono::seconds kReadDeadline{30};

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Starts the server with its standard error on a pipe and returns once the ready line has given
// the port. The caller's arguments come after the launch command and --listen; port 0 lets the
// system pick a free port, so servers can run side by side.
HttpServer::HttpServer(std::vector<std::string> args) {
  int errPipe[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it descriptor 2, which
  // stays open across the exec.
  if (::pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> command = launchCommand("MCP_DEMO_HTTP_BINARY", MCP_DEMO_HTTP_BINARY);
  command.insert(command.end(), {"--listen", "127.0.0.1:0"});
  args.insert(args.begin(), command.begin(), command.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  // The parent's write end is closed by now, so a read reports the end of the pipe once the
  // child's side is gone, instead of blocking.
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("cannot start " + args.front());
  // The ready line names the port: "demo MCP server (Zorv) ready at http://127.0.0.1:PORT/mcp".
  auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
  // The newline is part of the marker, so the loop does not stop at a port that has arrived only
  // in part.
  while (errText_.find("/mcp\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("no ready line from mcp-demo-http; stderr: " + errText_);
    char buf[512];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("mcp-demo-http ended before its ready line; stderr: " + errText_);
    errText_.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t colon = errText_.rfind(':', errText_.find("/mcp\n"));
  port_ = static_cast<std::uint16_t>(std::stoi(errText_.substr(colon + 1)));
}

// A child that wait() has already reaped has pid_ -1 and is not signalled again. Otherwise it is
// killed and reaped first, so that what it wrote is in the pipe when stderrText() drains it.
HttpServer::~HttpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A sanitizer build reports on standard error, also when the test ends the process itself.
  std::string err = stderrText();
  if (err.find("Sanitizer") != std::string::npos) ADD_FAILURE() << "mcp-demo-http reported:\n" << err;
  if (err_ >= 0) ::close(err_);
}

void HttpServer::signal(int sig) {
  // Windows has no SIGTERM; Wine turns SIGINT into Ctrl-C, which the Windows build takes as its
  // request to end, as the POSIX build takes SIGTERM.
  if (sig == SIGTERM && launchedThroughLauncher()) sig = SIGINT;
  ::kill(pid_, sig);
}

// Tries a connection of its own, which closes on return; a refused connection gives false, not an
// exception.
bool HttpServer::accepting() const {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
  return !ec;
}

// Returns nullopt when the child is still running at the time-out; pid_ is then kept, so the call
// can be repeated. An exit code comes back as it is, a death by signal as 128 plus its number:
// SIGKILL (9) gives 137.
std::optional<int> HttpServer::wait(std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the child ends, so the wait is one poll with the deadline.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
  pollfd p{pidfd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(pidfd);
  if (ready <= 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the child as reaped, so that the destructor neither kills nor awaits a process id that
  // the system may have given away again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes what is in the pipe now without waiting for more, and returns everything since the start,
// the ready line included. At the end of the pipe poll still reports it ready, so the read of 0
// bytes is what ends the loop.
std::string HttpServer::stderrText() {
  char buf[4096];
  pollfd p{err_, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    errText_.append(buf, static_cast<std::size_t>(n));
  }
  return errText_;
}

Connection::Connection(const HttpServer& server) : server_(server), socket_(io_) {
  socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  timeval tv{kReadDeadline.count(), 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Connection::~Connection() { close(); }

void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::send(http::verb method, const std::string& body, const Headers& headers, const std::string& target) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, server_.hostHeader());
  if (method == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
  }
  // An empty value removes a header, defaults included: {"Accept", ""} sends a POST without
  // Accept. Any other value replaces the default.
  for (const auto& [name, value] : headers) {
    if (value.empty()) {
      req.erase(name);
    } else {
      req.set(name, value);
    }
  }
  req.body() = body;
  // Derives the framing from the body, so it has to follow the assignment above.
  req.prepare_payload();
  // A server that refuses a request may stop reading it: the answer is read all the same.
  boost::system::error_code ignored;
  http::write(socket_, req, ignored);
}

namespace {

// Header names become lower case, so look-ups use names such as "mcp-session-id"; of repeated
// fields the last one stays.
Reply toReply(const http::response<http::string_body>& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& field : res) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  r.body = res.body();
  return r;
}

}  // namespace

Reply Connection::request(http::verb method, const std::string& body, const Headers& headers, const std::string& target) {
  send(method, body, headers, target);
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // The answer to HEAD can announce a Content-Length with no body behind it; without the skip the
  // parser would wait for those bytes.
  if (method == http::verb::head) parser.skip(true);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  if (ec) throw std::runtime_error("no response from mcp-demo-http: " + ec.message());
  return toReply(parser.get());
}

// Reads only the header and leaves the body to next(). The fresh parser and the zeroed consumed_
// belong together, since consumed_ is an offset into that parser's body.
Reply Connection::open(http::verb method, const std::string& body, const Headers& headers) {
  send(method, body, headers, "/mcp");
  stream_.emplace();
  stream_->body_limit(64 << 20);
  consumed_ = 0;
  boost::system::error_code ec;
  http::read_header(socket_, buffer_, *stream_, ec);
  if (ec) throw std::runtime_error("no response header from mcp-demo-http: " + ec.message());
  return toReply(stream_->get());
}

const std::string& Connection::streamBody() const { return stream_->get().body(); }

// Returns the next event, reading only when no complete one is left in the body. With "id:
// 7\ndata: {}\n\n" the blank line is found at 14, the block is the 14 characters before it, and
// consumed_ becomes 16. Needs open() first.
std::optional<SseEvent> Connection::next() {
  for (;;) {
    const std::string& body = stream_->get().body();
    std::size_t end = body.find("\n\n", consumed_);
    if (end != std::string::npos) {
      std::string_view block(body.data() + consumed_, end - consumed_);
      consumed_ = end + 2;
      if (block.starts_with(':')) continue;  // a comment
      SseEvent e;
      while (!block.empty()) {
        std::size_t lf = block.find('\n');
        std::string_view line = block.substr(0, lf);
        block = lf == std::string_view::npos ? std::string_view{} : block.substr(lf + 1);
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "id") e.id = value;
        if (name == "data") e.data = value;
        if (name == "retry") e.retry = std::string(value);
      }
      return e;
    }
    // Checked only after the search, so events that came with the last bytes are still handed out;
    // text without its closing blank line is dropped.
    if (stream_->is_done()) return std::nullopt;
    boost::system::error_code ec;
    // May bring part of an event or several, hence the loop back to the search.
    http::read_some(socket_, buffer_, *stream_, ec);
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) return std::nullopt;
    if (ec) throw std::runtime_error("event stream broke: " + ec.message() + "; so far: " + body);
  }
}

// Blocks until the stream ends, so it suits only streams that the server finishes.
std::vector<SseEvent> Connection::rest() {
  std::vector<SseEvent> events;
  while (auto e = next()) events.push_back(std::move(*e));
  return events;
}

std::string initialize(int id, const std::string& revision) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"capabilities":{"roots":{}},"clientInfo":{"name":"http-tests","version":"1"},"protocolVersion":")" +
         revision + R"("}})";
}

// The order is fixed: the session id comes from the header of the initialize answer, and the
// notification that follows must carry it.
std::string openSession(Connection& c) {
  Reply r = c.post(initialize());
  if (r.status != 200 || r.header("mcp-session-id").empty())
    throw std::runtime_error("initialize failed: " + std::to_string(r.status) + " " + r.body);
  std::string id = r.header("mcp-session-id");
  Reply ack = c.post(kInitialized, {{"Mcp-Session-Id", id}});
  if (ack.status != 202) throw std::runtime_error("initialized notification: " + std::to_string(ack.status));
  return id;
}

ModernRequest modern(const std::string& id, const std::string& method, const std::string& params,
                     const std::string& name, const std::string& meta) {
  // id goes in as raw JSON, so a string id brings its own quotes. params is the inside of an
  // object, without braces: "name":"echo" gives {"name":"echo","_meta":{...}}. A non-empty meta
  // starts with a comma, as it follows the capabilities directly.
  std::string body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
                     (params.empty() ? "" : ",") +
                     R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                     R"("io.modelcontextprotocol/clientCapabilities":{})" + meta + "}}}";
  Headers headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  if (!name.empty()) headers.emplace_back("Mcp-Name", name);
  return {body, headers};
}

}  // namespace httptest
