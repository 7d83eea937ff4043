// mcp-demo-http on the wire, byte for byte: requests whose framing is broken or ambiguous, HEAD,
// Expect: 100-continue and HTTP/1.0 clients, written by hand since a client library would refuse
// to send most of them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_harness.hpp"
#include "wire.hpp"

namespace {

using namespace httptest;

// A connection that writes bytes as given and reads what comes back, each read with a deadline.
class Raw {
 public:
  // `receiveBuffer`, when given, is the socket's receive buffer: little room for what the server
  // writes ahead of the reads.
  explicit Raw(const HttpServer& server, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receiveBuffer) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Says that nothing more comes, so that a server that keeps the connection open ends it.
  void finish() { ::shutdown(socket_.native_handle(), SHUT_WR); }
  // What arrives until the server closes the connection.
  std::string readToEnd() { return readUntil({}); }
  // What arrives until `marker` has been read (or the connection ends).
  // With a `pause`, reads at most 16 KiB at a time and waits that long after each read.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds pause = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(pause.count() ? 60 : 10);
    std::size_t searched = 0;  // the marker does not start before this: the search does not go over megabytes again
    for (;;) {
      if (!marker.empty()) {
        std::size_t at = got_.find(marker, searched);
        searched = got_.size() - std::min(got_.size(), marker.size() - 1);
        if (at != std::string::npos) {
          std::string head = got_.substr(0, at + marker.size());
          got_.erase(0, head.size());
          return head;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("nothing from mcp-demo-http for 10 s; so far: " + got_);
      char buf[16384];
      ssize_t n = ::read(socket_.native_handle(), buf, pause.count() ? sizeof buf : 4096);
      if (n <= 0) return std::exchange(got_, {});
      got_.append(buf, static_cast<std::size_t>(n));
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string got_;
};

// The status lines of the responses in `bytes`, in order.
std::vector<std::string> statusLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1)) {
    if (at == 0 || bytes.compare(at - 2, 2, "\r\n") == 0 || bytes[at - 1] == '}')
      lines.push_back(bytes.substr(at, bytes.find("\r\n", at) - at));
  }
  return lines;
}

std::string ping(const std::string& host, const std::string& sid, const std::string& framing) {
  return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nAccept: application/json\r\n" +
         "Mcp-Session-Id: " + sid + "\r\n" + framing;
}

TEST(HttpFraming, ABodyOfUncertainLengthOrABrokenRequestIsRefusedAndTheConnectionClosed) {
  HttpServer server;
  Connection setup(server);
  std::string sid = openSession(setup);
  const std::string host = server.hostHeader();
  // What a proxy in front might take as the body, and a server that reads no body as a request.
  const std::string smuggled = "GET /other HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string chunkedSmuggled = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string status;
  };
  const Case cases[] = {
      {"a coding that is not chunked", ping(host, sid, "Transfer-Encoding: gzip\r\n\r\n") + smuggled, "HTTP/1.1 400 Bad Request"},
      {"chunked, but not last", ping(host, sid, "Transfer-Encoding: chunked, identity\r\n\r\n") + chunkedSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"chunked in a first field, another coding in a second",
       ping(host, sid, "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n") + chunkedSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length beside a coding that is not chunked",
       ping(host, sid, "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n") + smuggled,
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length beside chunked",
       ping(host, sid, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n") + chunkedSmuggled,
       "HTTP/1.1 400 Bad Request"},
      {"a coding before chunked that the server cannot undo", ping(host, sid, "Transfer-Encoding: gzip, chunked\r\n\r\n") + chunkedSmuggled,
       "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding from an HTTP/1.0 client",
       "POST /mcp HTTP/1.0\r\nHost: " + host + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedSmuggled,
       "HTTP/1.0 400 Bad Request"},
      {"HTTP/2.0 in a request line", "GET /mcp HTTP/2.0\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /mcp\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a version that is no version", "GET /mcp HTTP/1.x\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a word after the version", "GET /mcp HTTP/1.1 please\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a space in the target", "GET /m cp HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no target", "GET HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control bytes for a method", "\x01\x02 /mcp HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a header line without a colon", "GET /mcp HTTP/1.1\r\nHost " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a space in a header name", "GET /mcp HTTP/1.1\r\nHost: " + host + "\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a Content-Length that is no number", ping(host, sid, "Content-Length: 4x\r\n\r\n") + "{}{}", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(server);
    raw.send(c.bytes);
    // No finish(): the server closes by itself, after exactly one answer.
    std::string got = raw.readToEnd();
    EXPECT_EQ(statusLines(got), std::vector<std::string>{c.status}) << got;
    if (c.status.starts_with("HTTP/1.1")) {  // HTTP/1.0 closes unless asked otherwise
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
    EXPECT_TRUE(got.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << got;
  }
}

TEST(HttpFraming, HeadGetsTheHeaderAlone) {
  HttpServer server;
  const std::string host = server.hostHeader();
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"the endpoint", "HEAD /mcp HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"another path", "HEAD /other HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"a foreign host", "HEAD /mcp HTTP/1.1\r\nHost: evil.test\r\n\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(server);
    // The next request on the connection follows the header at once: no body is in between.
    raw.send(c.request + "OPTIONS /mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string head = raw.readUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos) << head;
    EXPECT_TRUE(raw.readToEnd().starts_with("HTTP/1.1 204 No Content\r\n"));
  }
}

TEST(HttpFraming, ContinueIsSentForAnyCaseOfTheExpectation) {
  HttpServer server;
  Connection setup(server);
  std::string sid = openSession(setup);
  const std::string body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  for (std::string expectation : {"100-continue", "100-Continue", "100-CONTINUE"}) {
    SCOPED_TRACE(expectation);
    Raw raw(server);
    raw.send(ping(server.hostHeader(), sid,
                  "Expect: " + expectation + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The client sends its body only once the server has asked for it.
    EXPECT_EQ(raw.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.send(body);
    raw.finish();
    std::string got = raw.readToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" R"({"id":2,"jsonrpc":"2.0","result":{}})")) << got;
  }
}

TEST(HttpFraming, AnHttp10ClientGetsAStreamThatTheConnectionsEndEnds) {
  HttpServer server;
  Connection setup(server);
  std::string sid = openSession(setup);
  std::string line = call(3, R"({"name":"echo","arguments":{"text":"hi"}})");
  line.pop_back();
  for (std::string connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    Raw raw(server);
    raw.send("POST /mcp HTTP/1.0\r\nHost: " + server.hostHeader() +
             "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nMcp-Session-Id: " + sid +
             "\r\n" + connection + "Content-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line);
    std::string got = raw.readToEnd();
    std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end + 2), stream = got.substr(end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
    // The priming event, then the answer, unframed.
    EXPECT_TRUE(stream.starts_with("id: ")) << stream;
    EXPECT_TRUE(stream.ends_with("\ndata: " + text(3, "hi") + "\n\n")) << stream;
  }
}

// A write's deadline is about progress: a client that reads a large answer slowly but steadily, for
// far longer than the write time-out, gets all of it.
TEST(HttpWrites, AClientThatKeepsReadingIsNeverCut) {
  HttpServer server({"--write-timeout", "1"});
  Connection setup(server);
  std::string sid = openSession(setup);
  std::string line = call(3, R"({"name":"echo","arguments":{"text":")" + std::string(2'000'000, 'x') + R"(","times":10}})");
  line.pop_back();
  Raw raw(server, 16 << 10);
  raw.send("POST /mcp HTTP/1.1\r\nHost: " + server.hostHeader() +
           "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sid +
           "\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line);
  // 16 KiB every 2 ms at most: the 20 MB answer takes seconds, far more than the socket's buffers
  // hold.
  auto start = std::chrono::steady_clock::now();
  std::string got = raw.readUntil("\r\n0\r\n\r\n", std::chrono::milliseconds(2));
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));  // beyond the time-out
  EXPECT_TRUE(got.ends_with(R"("isError":false}})" "\n\n\r\n0\r\n\r\n")) << got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
  EXPECT_GT(got.size(), std::size_t{20'000'000});
}

}  // namespace
