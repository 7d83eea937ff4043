// mcp-demo-http over real connections: what is refused and how, the three shapes of an answer,
// resuming a dropped stream, the life of sessions, and the process (signals, crash, limits).
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "http_harness.hpp"
#include "launch_command.hpp"
#include "proc_status.hpp"
#include "wire.hpp"

namespace {

using namespace httptest;
namespace http = boost::beast::http;

const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string kPong = R"({"id":2,"jsonrpc":"2.0","result":{}})";

std::string refusal(int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":null,"jsonrpc":"2.0"})";
}

// The body of a tools/call request (without the line feed that the stdio helper adds).
std::string message(int step, int steps) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"step )" + std::to_string(step) + "/" +
         std::to_string(steps) + R"(","level":"info","logger":"demo"}})";
}
std::string progress(int step, int steps, const std::string& token) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" + std::to_string(step) +
         R"(,"progressToken":)" + token + R"(,"total":)" + std::to_string(steps) + "}}";
}

// The lines that a notify call of `steps` steps writes, as the stdio server writes them.
std::vector<std::string> notifyLines(int id, int steps, const std::string& token) {
  std::vector<std::string> lines;
  for (int i = 1; i <= steps; ++i) {
    lines.push_back(message(i, steps));
    lines.push_back(progress(i, steps, token));
  }
  lines.push_back(text(id, "done after " + std::to_string(steps) + " steps"));
  return lines;
}

std::vector<std::string> dataOf(const std::vector<SseEvent>& events) {
  std::vector<std::string> data;
  for (const SseEvent& e : events) data.push_back(e.data);
  return data;
}

TEST(HttpTransport, RefusedRequests) {
  HttpServer server;
  Connection setup(server);
  std::string sid = openSession(setup);
  const std::string notify = callBody(3, R"({"name":"notify","arguments":{"steps":1}})");
  struct Case {
    const char* what;
    http::verb method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"another path", http::verb::post, "/other", kPing, {{"Mcp-Session-Id", sid}}, 404,
       refusal(-32000, "Not Found: the endpoint is /mcp")},
      {"PUT", http::verb::put, "/mcp", kPing, {{"Mcp-Session-Id", sid}}, 405,
       refusal(-32000, "Method Not Allowed: use POST, GET or DELETE")},
      {"a foreign Host (DNS rebinding)", http::verb::post, "/mcp", kPing,
       {{"Mcp-Session-Id", sid}, {"Host", "evil.example.com:3001"}}, 403, refusal(-32000, "Forbidden: Host not allowed")},
      {"no Host", http::verb::post, "/mcp", kPing, {{"Mcp-Session-Id", sid}, {"Host", ""}}, 403,
       refusal(-32000, "Forbidden: Host not allowed")},
      {"a foreign Origin", http::verb::post, "/mcp", kPing,
       {{"Mcp-Session-Id", sid}, {"Origin", "http://evil.example.com"}}, 403,
       refusal(-32000, "Forbidden: Origin not allowed")},
      {"a foreign Origin on initialize", http::verb::post, "/mcp", initialize(), {{"Origin", "https://localhost.evil.example"}},
       403, refusal(-32000, "Forbidden: Origin not allowed")},
      {"a body that is not JSON by its type", http::verb::post, "/mcp", kPing,
       {{"Mcp-Session-Id", sid}, {"Content-Type", "text/plain"}}, 415,
       refusal(-32000, "Unsupported Media Type: Content-Type must be application/json")},
      {"ping from a client that takes only events", http::verb::post, "/mcp", kPing,
       {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}, 406,
       refusal(-32000, "Not Acceptable: Accept must include application/json")},
      {"tools/call from a client that takes only JSON", http::verb::post, "/mcp", notify,
       {{"Mcp-Session-Id", sid}, {"Accept", "application/json"}}, 406,
       refusal(-32000, "Not Acceptable: Accept must include text/event-stream")},
      {"event streams refused with q=0", http::verb::post, "/mcp", notify,
       {{"Mcp-Session-Id", sid}, {"Accept", "application/json, text/event-stream;q=0"}}, 406,
       refusal(-32000, "Not Acceptable: Accept must include text/event-stream")},
      {"GET from a client that takes only JSON", http::verb::get, "/mcp", "",
       {{"Mcp-Session-Id", sid}, {"Accept", "application/json"}}, 406,
       refusal(-32000, "Not Acceptable: Accept must include text/event-stream")},
      {"no session id", http::verb::post, "/mcp", kPing, {}, 400,
       refusal(-32000, "Bad Request: Mcp-Session-Id header is required")},
      {"no session id on DELETE", http::verb::delete_, "/mcp", "", {}, 405,
       refusal(-32000, "Method Not Allowed: without a session, use POST")},
      {"an unknown session", http::verb::post, "/mcp", kPing, {{"Mcp-Session-Id", sid + "0"}}, 404,
       refusal(-32001, "Session not found")},
      {"an unknown protocol revision", http::verb::post, "/mcp", kPing,
       {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2099-01-01"}}, 400,
       refusal(-32000, "Bad Request: Unsupported protocol version")},
      {"a body that is not JSON (the stdio server's parse error)", http::verb::post, "/mcp", R"({"jsonrpc":)",
       {{"Mcp-Session-Id", sid}}, 400, R"({"error":{"code":-32700,"message":"Parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"a Last-Event-ID that was never sent", http::verb::get, "/mcp", "",
       {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}, {"Last-Event-ID", "99999"}}, 400,
       refusal(-32000, "Bad Request: Last-Event-ID is unknown or no longer held")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(server);
    Reply r = conn.request(c.method, c.body, c.headers, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST(HttpTransport, AcceptedRequests) {
  HttpServer server({"--allow-origin", "http://app.example:8080"});
  Connection setup(server);
  std::string sid = openSession(setup);
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    int status;
    std::string answer;
    std::string allowOrigin;  // the CORS header expected back
  };
  const Case cases[] = {
      {"ping", kPing, {}, 200, kPong, ""},
      {"ping with Accept */*", kPing, {{"Accept", "*/*"}}, 200, kPong, ""},
      {"ping without Accept", kPing, {{"Accept", ""}}, 200, kPong, ""},
      {"ping naming a revision", kPing, {{"MCP-Protocol-Version", "2025-03-26"}}, 200, kPong, ""},
      {"ping from a page on a loopback origin", kPing, {{"Origin", "http://localhost:5173"}}, 200, kPong,
       "http://localhost:5173"},
      {"ping from an allowed origin, through its host name", kPing,
       {{"Origin", "http://app.example:8080"}, {"Host", "app.example:8080"}}, 200, kPong, "http://app.example:8080"},
      {"a notification", kInitialized, {}, 202, "", ""},
      {"a response that nobody waits for", R"({"jsonrpc":"2.0","id":77,"result":{}})", {}, 202, "", ""},
      {"a tools/call answered at once (unknown tool)", callBody(4, R"({"name":"nope"})"), {}, 200,
       invalidParams(4, "Unknown tool: nope"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers = c.headers;
    headers.emplace_back("Mcp-Session-Id", sid);
    Reply r = setup.post(c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowOrigin);
  }
}

TEST(HttpTransport, InitializeOpensASessionWithARandomId) {
  HttpServer server;
  Connection c(server);
  Reply first = c.post(initialize(1, "2025-03-26"));
  Reply second = c.post(initialize(1, "2025-03-26"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_TRUE(first.body.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":)")) << first.body;
  EXPECT_NE(first.body.find(R"("protocolVersion":"2025-03-26")"), std::string::npos);
  // 128 bits in hex, and no two alike.
  EXPECT_EQ(first.header("mcp-session-id").size(), 32u);
  EXPECT_EQ(first.header("mcp-session-id").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.header("mcp-session-id"), second.header("mcp-session-id"));
}

TEST(HttpTransport, ToolCallIsAStreamOfItsLinesThatItsResponseEnds) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  Reply head = c.open(http::verb::post, callBody(3, R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":"p1"}})"),
                      {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("mcp-session-id"), sid);
  std::vector<SseEvent> events = c.rest();
  ASSERT_EQ(events.size(), 6u) << c.streamBody();
  // First a priming event: an id to resume from, and how long to wait before reconnecting.
  EXPECT_EQ(events[0].data, "");
  EXPECT_EQ(events[0].retry, "1000");
  std::vector<std::string> expected = notifyLines(3, 2, R"("p1")");
  expected.insert(expected.begin(), "");
  EXPECT_EQ(dataOf(events), expected);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LT(std::stoull(events[i - 1].id), std::stoull(events[i].id));
  // The connection carries on after the stream.
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", sid}}).body, kPong);
}

// The bytes of a POST of `body` (in session `sid`, unless empty), for a client of its own.
std::string rawPost(const HttpServer& server, const std::string& body, const std::string& sid = {}) {
  std::string head = "POST /mcp HTTP/1.1\r\nHost: " + server.hostHeader() +
                     "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  if (!sid.empty()) head += "Mcp-Session-Id: " + sid + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A reader that takes one event and then nothing more, and vanishes. Its receive buffer is as small
// as the system allows: what the server writes after the event it read waits, unacknowledged, in the
// server's socket, although the writes are done.
//
// How much the peer's system acknowledges unread is its own affair: it doubles the buffer asked for,
// raises it to a minimum that differs from kernel to kernel, and opens its window by how the
// segments that came fill their buffers (so by how the server's writes happened to be gathered).
// What it can have taken beyond what the reader read is bounded by the buffer it reports and the
// tail of the reader's last read; an event larger than both together is never acknowledged whole
// unread, on any system.
class VanishingReader {
 public:
  explicit VanishingReader(const HttpServer& server) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(1024));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  }
  // More than the peer can acknowledge of the stream beyond what the reader read.
  std::size_t unreadCeiling() {
    boost::asio::socket_base::receive_buffer_size given;
    socket_.get_option(given);
    return static_cast<std::size_t>(given.value()) + kRead;
  }
  void send(const std::string& request) { boost::asio::write(socket_, boost::asio::buffer(request)); }
  // Reads until `marker` and the end of the event holding it have come; the id of that event.
  std::string readThrough(std::string_view marker) {
    std::string got;
    std::array<char, kRead> buffer;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      got.append(buffer.data(), socket_.read_some(boost::asio::buffer(buffer)));
      std::size_t at = got.find(marker);
      if (at != std::string::npos) end = got.find("\n\n", at);
    }
    std::size_t id = got.rfind("id: ", end);
    return got.substr(id + 4, got.find('\n', id) - id - 4);
  }
  // Goes without reading the rest: the connection is reset.
  void vanish() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }

 private:
  static constexpr std::size_t kRead = 1024;  // what one read takes at most
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// An event counts as delivered once the peer has acknowledged it, not once it is written: a reader
// that vanishes after one event, while the session delivers more than its window of other events,
// resumes from that event and gets everything after it.
TEST(HttpTransport, AResumeAfterAVanishedReaderGetsEveryEventItDidNotReceive) {
  // The Windows build sees no acknowledgements: there an event counts as delivered once written.
  if (launchedThroughLauncher()) GTEST_SKIP() << "the native process counts what its peer acknowledged";
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  VanishingReader reader(server);
  // Each progress event is larger than what the peer may acknowledge unread: it acknowledges none
  // whole that the reader did not read, nor anything after it.
  const std::string token = "\"" + std::string(2 * reader.unreadCeiling(), 't') + "\"";
  reader.send(rawPost(server, callBody(7, R"({"name":"notify","arguments":{"steps":10},"_meta":{"progressToken":)" + token + "}}"), sid));
  std::string last = reader.readThrough("step 2/10");  // the log event before the second progress event
  // More delivered events than the session keeps of them (512), while the call ends.
  for (int i = 0; i < 300; ++i) {
    Reply r = c.post(callBody(100 + i, R"({"name":"echo","arguments":{"text":"e"}})"), {{"Mcp-Session-Id", sid}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  reader.vanish();

  Connection again(server);
  Reply head =
      again.open(http::verb::get, "", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}, {"Last-Event-ID", last}});
  ASSERT_EQ(head.status, 200) << head.body;
  std::vector<std::string> expected = notifyLines(7, 10, token);
  expected.erase(expected.begin(), expected.begin() + 3);  // those it read
  EXPECT_EQ(dataOf(again.rest()), expected);
}

// A client that reads its stream at a steady pace, 16 KiB every 2 ms into a receive buffer of as
// much, however busy the server is meanwhile: each event's data, until the stream ends.
std::vector<std::string> readSteadily(const HttpServer& server, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  socket.set_option(boost::asio::socket_base::receive_buffer_size(16 << 10));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string got;
  std::array<char, 16 << 10> buffer;
  for (;;) {
    boost::system::error_code ec;
    got.append(buffer.data(), socket.read_some(boost::asio::buffer(buffer), ec));
    if (ec || got.ends_with("\r\n0\r\n\r\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each event is one chunk: its data line is never cut by a chunk's framing. (The priming event's
  // is empty: "data:".)
  std::vector<std::string> data;
  for (std::size_t at = got.find("\ndata: "); at != std::string::npos; at = got.find("\ndata: ", at + 1)) {
    std::size_t from = at + 7;
    data.push_back(got.substr(from, got.find('\n', from) - from));
  }
  return data;
}

// Whether an event fits in the event budget or not, whether it is made as the socket takes it or
// whole, a client that reads at a steady pace gets all of its stream: it is never cut, however long
// the server's writer takes to come round to what waits for it.
TEST(HttpBudgets, AClientThatReadsSteadilyIsNeverCut) {
  struct Case {
    const char* what;
    std::size_t tokenBytes;  // of '<': six bytes each as JSON
  };
  const Case cases[] = {
      {"progress events made as the socket takes them", 150'000},
      {"progress events made whole", 60'000},
  };
  HttpServer server({"--event-memory", "1"});  // each event is a third of it or more
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection setup(server);
    std::string sid = openSession(setup);
    const std::string token = "\"" + std::string(c.tokenBytes, '<') + "\"";
    std::vector<std::string> data = readSteadily(
        server, rawPost(server, callBody(7, R"({"name":"notify","arguments":{"steps":10},"_meta":{"progressToken":)" + token + "}}"), sid));
    std::string written = "\"";
    for (std::size_t i = 0; i < c.tokenBytes; ++i) written += "\\u003c";
    std::vector<std::string> expected = notifyLines(7, 10, written + "\"");
    ASSERT_EQ(data.size(), expected.size());
    EXPECT_TRUE(data == expected);
  }
}

TEST(HttpTransport, AskClientAsksOnTheCallsStreamAndTheAnswerComesByPost) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  c.open(http::verb::post, callBody(5, R"({"name":"ask_client"})"), {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(c.next().value().data, "");
  ASSERT_EQ(c.next().value().data, R"({"id":1001,"jsonrpc":"2.0","method":"roots/list","params":{}})");
  Connection answer(server);
  Reply accepted = answer.post(R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[]}})", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(dataOf(c.rest()),
            std::vector<std::string>{text(5, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1001,\"result\":{\"roots\":[]}})")});
}

TEST(HttpTransport, DroppedStreamIsResumedWithNothingLost) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  c.open(http::verb::post, callBody(7, R"({"name":"notify","arguments":{"steps":3},"_meta":{"progressToken":7}})"),
         {{"Mcp-Session-Id", sid}});
  std::string primed = c.next().value().id;
  c.close();  // the call goes on without its stream

  Connection again(server);
  Reply head = again.open(http::verb::get, "",
                          {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}, {"Last-Event-ID", primed}});
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(dataOf(again.rest()), notifyLines(7, 3, "7"));

  // Once the call has ended, resuming from anywhere in it replays the rest and ends at once.
  Connection late(server);
  late.open(http::verb::get, "", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}, {"Last-Event-ID", primed}});
  EXPECT_EQ(dataOf(late.rest()), notifyLines(7, 3, "7"));
}

TEST(HttpTransport, ModernRequestsAreServedBesideSessions) {
  HttpServer server;
  Connection legacy(server);
  std::string sid = openSession(legacy);

  // A modern call answered as a stream of its own: its log and progress lines, then its response,
  // with no event ids and no session.
  Connection c(server);
  ModernRequest call = modern("3", "tools/call", R"("name":"notify","arguments":{"steps":2})", "notify",
                              R"(,"progressToken":"p","io.modelcontextprotocol/logLevel":"info")");
  Reply head = c.open(http::verb::post, call.body, call.headers);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("mcp-session-id"), "");
  std::vector<SseEvent> events = c.rest();
  ASSERT_EQ(events.size(), 5u) << c.streamBody();
  for (const SseEvent& e : events) EXPECT_EQ(e.id, "");
  EXPECT_NE(events[0].data.find(R"("method":"notifications/message")"), std::string::npos) << events[0].data;
  EXPECT_NE(events[1].data.find(R"("method":"notifications/progress")"), std::string::npos) << events[1].data;
  EXPECT_TRUE(events[4].data.starts_with(R"({"id":3,"jsonrpc":"2.0","result":{"_meta")")) << events[4].data;

  // The same connection goes on with the legacy session, and with a modern list as JSON.
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", sid}}).body, kPong);
  ModernRequest list = modern("4", "tools/list", "");
  Reply listed = c.post(list.body, list.headers);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  EXPECT_EQ(listed.header("mcp-session-id"), "");
  EXPECT_NE(listed.body.find(R"("resultType":"complete")"), std::string::npos) << listed.body;
  // A call whose client takes only JSON is answered as JSON once done.
  ModernRequest echo = modern("6", "tools/call", R"("name":"echo","arguments":{"message":"hi"})", "echo");
  echo.headers.emplace_back("Accept", "application/json");
  Reply echoed = c.post(echo.body, echo.headers);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.header("content-type"), "application/json");
  EXPECT_TRUE(echoed.body.starts_with(R"({"id":6,"jsonrpc":"2.0","result":{"_meta")")) << echoed.body;

  // A listen is acknowledged and stays open; its client ends it by closing.
  Connection listener(server);
  ModernRequest listen = modern(R"("l")", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  ASSERT_EQ(listener.open(http::verb::post, listen.body, listen.headers).status, 200);
  EXPECT_EQ(listener.next().value().data,
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"l"},"notifications":{}}})");
  listener.close();

  // What only sessions have is not there without one.
  EXPECT_EQ(c.request(http::verb::get, "", {{"Accept", "text/event-stream"}}).status, 405);
  ModernRequest mismatched = modern("5", "tools/call", R"("name":"echo","arguments":{"message":"x"})", "add");
  Reply refused = c.post(mismatched.body, mismatched.headers);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":-32020,"message":"Header mismatch: Mcp-Name header value 'add' does not match body value )"
            R"('echo'"},"id":5,"jsonrpc":"2.0"})");

  // The session saw none of it.
  EXPECT_EQ(legacy.post(kPing, {{"Mcp-Session-Id", sid}}).body, kPong);
}

// Modern calls on several connections at once, calls answered at once (echo) between calls that go
// on as streams (notify): each connection's stateless session is handed to a stream and made anew,
// the stream's lines reach it, and every call is answered once with its own result.
TEST(HttpTransport, ModernCallsOnManyConnectionsAreEachAnsweredOnce) {
  HttpServer server;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&server, t] {
      Connection c(server);
      for (int i = 0; i < 20; ++i) {
        std::string id = std::to_string(t * 100 + i);
        if (i % 2 == 0) {
          ModernRequest echo = modern(id, "tools/call", R"("name":"echo","arguments":{"text":"e)" + id + R"("})", "echo");
          Reply r = c.post(echo.body, echo.headers);
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.header("content-type"), "application/json");
          EXPECT_TRUE(r.body.starts_with(R"({"id":)" + id + ",")) << r.body;
          EXPECT_NE(r.body.find(R"("text":"e)" + id + "\""), std::string::npos) << r.body;
          continue;
        }
        ModernRequest call = modern(id, "tools/call", R"("name":"notify","arguments":{"steps":1})", "notify",
                                    R"(,"progressToken":)" + id + R"(,"io.modelcontextprotocol/logLevel":"info")");
        ASSERT_EQ(c.open(http::verb::post, call.body, call.headers).status, 200);
        std::vector<SseEvent> events = c.rest();
        ASSERT_EQ(events.size(), 3u) << c.streamBody();
        EXPECT_NE(events[1].data.find(R"("progressToken":)" + id + ","), std::string::npos) << events[1].data;
        EXPECT_TRUE(events[2].data.starts_with(R"({"id":)" + id + ",")) << events[2].data;
      }
    });
  }
  for (std::thread& client : clients) client.join();
}

TEST(HttpTransport, SessionsAreApartEndOnDeleteAndAreCapped) {
  HttpServer server({"--max-sessions", "2"});
  Connection c(server);
  std::string a = openSession(c);
  std::string b = openSession(c);
  EXPECT_NE(a, b);
  // Each session's call streams only its own lines, though both run at once.
  Connection ca(server), cb(server);
  ca.open(http::verb::post, callBody(1, R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":"a"}})"),
          {{"Mcp-Session-Id", a}});
  cb.open(http::verb::post, callBody(1, R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":"b"}})"),
          {{"Mcp-Session-Id", b}});
  std::vector<std::string> expectA = notifyLines(1, 2, R"("a")"), expectB = notifyLines(1, 2, R"("b")");
  expectA.insert(expectA.begin(), "");
  expectB.insert(expectB.begin(), "");
  EXPECT_EQ(dataOf(ca.rest()), expectA);
  EXPECT_EQ(dataOf(cb.rest()), expectB);

  // A session with something going on is never ended to make room: a table full of them refuses.
  Connection la(server), lb(server);
  ASSERT_EQ(la.open(http::verb::get, "", {{"Mcp-Session-Id", a}, {"Accept", "text/event-stream"}}).status, 200);
  ASSERT_EQ(lb.open(http::verb::get, "", {{"Mcp-Session-Id", b}, {"Accept", "text/event-stream"}}).status, 200);
  Reply full = c.post(initialize());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, refusal(-32000, "Service Unavailable: too many open sessions"));
  EXPECT_EQ(c.request(http::verb::delete_, "", {{"Mcp-Session-Id", a}}).status, 200);
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", a}}).status, 404);
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", b}}).body, kPong);
  EXPECT_EQ(c.post(initialize()).status, 200);
}

// A client may open several standalone streams: the newest takes over, and the one before ends
// properly.
TEST(HttpTransport, ANewStandaloneStreamTakesOverFromTheOldOne) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  Connection first(server), second(server);
  Headers get{{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}};
  ASSERT_EQ(first.open(http::verb::get, "", get).status, 200);
  EXPECT_EQ(first.next().value().data, "");
  ASSERT_EQ(second.open(http::verb::get, "", get).status, 200);
  EXPECT_EQ(second.next().value().data, "");
  EXPECT_FALSE(first.next().has_value());
  // Ending the session ends its streams.
  EXPECT_EQ(c.request(http::verb::delete_, "", {{"Mcp-Session-Id", sid}}).status, 200);
  EXPECT_FALSE(second.next().has_value());
}

// A client cut right after the priming event of its call gets everything by resuming from it,
// however large the events that came meanwhile, and also when it resumes one event at a time.
TEST(HttpTransport, EventsNobodyReceivedAreResumedHoweverLarge) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  Headers get{{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}};
  auto cutAfterPriming = [&](const std::string& body) {
    Connection cut(server);
    cut.open(http::verb::post, body, {{"Mcp-Session-Id", sid}});
    std::string primed = cut.next().value().id;
    cut.close();
    return primed;
  };

  // An answer of 1.1 MB.
  std::string primed = cutAfterPriming(callBody(3, R"({"name":"echo","arguments":{"text":")" + std::string(110'000, 'a') + R"(","times":10}})"));
  Connection again(server);
  get.emplace_back("Last-Event-ID", primed);
  ASSERT_EQ(again.open(http::verb::get, "", get).status, 200);
  std::vector<SseEvent> events = again.rest();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(events[0].data.size(), std::size_t{1'100'000});

  // Ten progress events of 300 KB, each resume reading one event.
  const std::string token = "\"" + std::string(300'000, 't') + "\"";
  std::string last = cutAfterPriming(callBody(4, R"({"name":"notify","arguments":{"steps":10},"_meta":{"progressToken":)" + token + "}}"));
  // Every event is made before the first resume: an event that came live to a resumed stream would
  // count as delivered once written, whether or not its client read it before going. While the call
  // runs, another call with its id is refused; then one of no tool is answered at once.
  auto refusedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c.post(callBody(4, R"({"name":"none"})"), {{"Mcp-Session-Id", sid}}).status == 409) {
    ASSERT_LT(std::chrono::steady_clock::now(), refusedUntil) << "the call never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 30 && (got.empty() || got.back().find(R"("result")") == std::string::npos); ++i) {
    Connection one(server);
    get.back().second = last;
    Reply head = one.open(http::verb::get, "", get);
    ASSERT_EQ(head.status, 200) << "resume " << i << " from " << last << ": " << head.body;
    std::optional<SseEvent> e = one.next();
    ASSERT_TRUE(e.has_value()) << "resume " << i;
    got.push_back(e->data);
    last = e->id;
  }
  EXPECT_EQ(got, notifyLines(4, 10, token));
}

// Waits until `sid` has expired. A request naming a revision that the server does not speak finds
// the session without using it: 400 while it is open, 404 once it has ended.
bool expires(Connection& c, const std::string& sid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = c.post(kPing, {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2099-01-01"}}).status;
    if (status == 404) return true;
    if (status != 400) ADD_FAILURE() << "status " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(HttpTransport, IdleSessionExpires) {
  HttpServer server({"--session-timeout", "1"});
  Connection c(server);
  std::string sid = openSession(c);
  ASSERT_EQ(c.post(kPing, {{"Mcp-Session-Id", sid}}).body, kPong);
  EXPECT_TRUE(expires(c, sid)) << "the idle session did not expire within 20 s";
}

TEST(HttpTransport, ASessionNeverUsedBeyondInitializeExpiresSooner) {
  HttpServer server({"--unused-session-timeout", "1"});
  Connection c(server);
  std::string unused = openSession(c), used = openSession(c);
  ASSERT_EQ(c.post(kPing, {{"Mcp-Session-Id", used}}).body, kPong);
  EXPECT_TRUE(expires(c, unused)) << "the unused session did not expire within 20 s";
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", used}}).body, kPong);
}

TEST(HttpTransport, OversizedBodyOrHeaderIsRefusedAndTheConnectionClosed) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
                    std::string(5 << 20, 'x') + R"("}}})";
  Reply r = c.post(big, {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, refusal(-32000, "Payload Too Large: a message has at most 4194304 bytes"));
  EXPECT_EQ(r.header("connection"), "close");

  Connection again(server);
  Reply head = again.post(kPing, {{"Mcp-Session-Id", sid}, {"X-Padding", std::string(20000, 'x')}});
  EXPECT_EQ(head.status, 431);
  EXPECT_EQ(head.body, refusal(-32000, "Request Header Fields Too Large"));
}

// A ping on a new connection, tried every 50 ms until one is answered or `within` has passed: the
// last answer.
Reply pingOnANewConnection(const HttpServer& server, const std::string& sid, std::chrono::milliseconds within) {
  Reply served;
  for (auto start = std::chrono::steady_clock::now();
       served.status != 200 && std::chrono::steady_clock::now() - start < within;) {
    if (served.status) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Connection next(server);
    served = next.post(kPing, {{"Mcp-Session-Id", sid}});
  }
  return served;
}

TEST(HttpTransport, AConnectionBeyondTheCapWhenEveryOneIsBusyGets503AndIsClosed) {
  HttpServer server({"--max-connections", "3"});
  Connection first(server), second(server), third(server);
  std::string sid = openSession(first);
  // Each of the three carries a call's stream: none waits for its client.
  int id = 10;
  for (Connection* c : {&first, &second, &third}) {
    c->open(http::verb::post, callBody(++id, R"({"name":"slow","arguments":{"seconds":20}})"), {{"Mcp-Session-Id", sid}});
    ASSERT_EQ(c->next().value().data, "");
  }

  Connection fourth(server);
  Reply r = fourth.post(kPing, {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, refusal(-32000, "Service Unavailable: too many open connections"));
  EXPECT_EQ(r.header("connection"), "close");

  // A connection that closes makes room, once the server has seen it close.
  third.close();
  EXPECT_EQ(pingOnANewConnection(server, sid, std::chrono::seconds(5)).body, kPong);
}

// A connection as one who holds the server's connections to keep others out holds it: it sends
// some bytes, then reads only when asked.
class Held {
 public:
  Held(const HttpServer& server, const std::string& bytes) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    if (!bytes.empty()) boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  // What arrives before the server closes the connection, or nothing when it is still open after
  // `within`; with a `marker`, what arrives until it has come.
  std::optional<std::string> read(std::chrono::milliseconds within, std::string_view marker = {}) {
    bool ended = false;
    std::array<char, 4096> buffer;
    std::function<void()> more = [&] {
      socket_.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
        got_.append(buffer.data(), n);
        if (ec) {
          ended = true;
        } else if (marker.empty() || got_.find(marker) == std::string::npos) {
          more();
        }
      });
    };
    more();
    io_.restart();
    io_.run_for(within);
    bool done = ended || (!marker.empty() && got_.find(marker) != std::string::npos);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    if (!done) return std::nullopt;
    return std::exchange(got_, {});
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string got_;
};

// Sessions opened on one connection, which then closes: at a cap, none that closed early is left
// for the server to notice before the next comes.
std::vector<std::string> sessions(const HttpServer& server, int n) {
  Connection c(server);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(openSession(c));
  return ids;
}

std::string standaloneStream(const HttpServer& server, const std::string& sid) {
  return "GET /mcp HTTP/1.1\r\nHost: " + server.hostHeader() + "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sid +
         "\r\n\r\n";
}

// Whoever holds every connection the server may have, and the places for turning more away, one
// byte of a request on each, or idle between requests, or on a standalone stream, keeps no one
// out: each newcomer takes the place of one of them.
TEST(HttpConnectionCap, ConnectionsThatWaitForTheirClientsMakeRoomForNewcomers) {
  HttpServer server({"--max-connections", "4"});
  constexpr int kHeld = 4 + 16 + 4;
  std::vector<std::string> ids = sessions(server, kHeld);
  const std::string options = "OPTIONS /mcp HTTP/1.1\r\nHost: " + server.hostHeader() + "\r\n\r\n";
  struct Case {
    const char* what;
    std::function<std::string(int)> bytes;  // what the i-th sends
    std::string_view answered;  // what each shows once the server has it where the case says
  };
  const Case cases[] = {
      {"trickling", [](int) { return "P"; }, {}},
      {"idle between requests", [&](int) { return options; }, "\r\n\r\n"},
      {"on standalone streams", [&](int i) { return standaloneStream(server, ids[i]); }, "data:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(std::make_unique<Held>(server, c.bytes(i)));
      if (!c.answered.empty()) {
        ASSERT_TRUE(held.back()->read(std::chrono::seconds(10), c.answered)) << i;
      }
    }
    for (int i = 0; i < 10; ++i) {
      Connection newcomer(server);
      Reply r = newcomer.post(initialize());
      EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    }
  }
}

// The one that makes room is the connection trickling a request longest, then the one idle
// longest, then the oldest standalone stream, which ends properly so that its client resumes.
TEST(HttpConnectionCap, TheTricklingGoFirstThenTheIdleThenTheOldestStandaloneStream) {
  HttpServer server({"--max-connections", "4"});
  // Every session on one connection: none that closes is left for the server to notice.
  Connection setup(server);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(openSession(setup));
  // Busy throughout: it carries a call's stream.
  setup.open(http::verb::post, callBody(5, R"({"name":"slow","arguments":{"seconds":20}})"), {{"Mcp-Session-Id", ids[0]}});
  ASSERT_EQ(setup.next().value().data, "");

  constexpr auto kNow = std::chrono::seconds(10);
  constexpr auto kStill = std::chrono::milliseconds(200);  // not closed so soon
  Held trickling(server, "POST /mcp HTTP/1.1\r\n");
  Held idle(server, "OPTIONS /mcp HTTP/1.1\r\nHost: " + server.hostHeader() + "\r\n\r\n");
  ASSERT_TRUE(idle.read(kNow, "\r\n\r\n"));
  Held listening(server, standaloneStream(server, ids[0]));
  ASSERT_TRUE(listening.read(kNow, "data:\n\n"));

  // Newcomers on standalone streams of their own, newer than the first.
  std::vector<std::unique_ptr<Held>> newcomers;
  auto arrive = [&] {
    newcomers.push_back(std::make_unique<Held>(server, standaloneStream(server, ids[newcomers.size() + 1])));
    ASSERT_TRUE(newcomers.back()->read(kNow, "data:\n\n"));
  };
  arrive();
  EXPECT_EQ(trickling.read(kNow), "");
  EXPECT_FALSE(idle.read(kStill));
  arrive();
  EXPECT_EQ(idle.read(kNow), "");
  EXPECT_FALSE(listening.read(kStill));
  arrive();
  EXPECT_EQ(listening.read(kNow), "0\r\n\r\n");  // the stream's end
  EXPECT_FALSE(newcomers.front()->read(kStill));
}


// The server's peak resident size, in MiB.
std::size_t peakMiB(const HttpServer& server) { return procStatusKiB(server.pid(), "VmHWM") >> 10; }

// The process at rest, and what the allocator keeps of memory given back.
constexpr std::size_t kBaseMiB = 64;

// Clients that read nothing of what they asked for hold the event budget and a constant per
// connection, not every byte of their answers; another client is served meanwhile.
TEST(HttpBudgets, ClientsThatReadNothingHoldTheBudgetsAndAConstantPerConnection) {
  if (launchedThroughLauncher()) GTEST_SKIP() << "measures the native process";
  if (kSanitized) GTEST_SKIP() << "resident sizes are the sanitizer's";
  struct Case {
    const char* what;
    int clients;
    std::function<std::string(int id)> call;
    std::string marker;  // what shows that the server has made the answer
  };
  // What one connection whose client reads nothing holds beyond the budgets: its request as read,
  // what its call keeps of it, and the text that its answer or its notifications are made from
  // (each at most a body), and the window of a line made as the socket takes it.
  constexpr std::size_t kPerConnectionMiB = 3 * 4 + 1;  // bodies are 4 MiB at most
  const std::string plainToken = "\"" + std::string(4'000'000, 't') + "\"";
  const std::string escapedToken = "\"" + std::string(4'000'000, '<') + "\"";
  auto notify = [](const std::string& token) {
    return [token](int id) {
      return callBody(id, R"({"name":"notify","arguments":{"steps":10},"_meta":{"progressToken":)" + token + "}}");
    };
  };
  const Case cases[] = {
      // Each '<' is six bytes of JSON: one answer of 240 MiB.
      {"two echoes of 4 MB of '<', ten times", 2,
       [](int id) {
         return callBody(id, R"({"name":"echo","arguments":{"text":")" + std::string(4'000'000, '<') + R"(","times":10}})");
       },
       R"("text":")"},
      {"ten notify calls with a 4 MB progress token", 10, notify(plainToken), R"("progressToken":")"},
      // Each notification 24 MiB.
      {"ten notify calls with a progress token of 4 MB of '<'", 10, notify(escapedToken), R"("progressToken":")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer server({"--event-memory", "64"});
    Connection served(server);
    std::string sid = openSession(served);
    std::vector<std::unique_ptr<Held>> held;
    // Each client's answer is made before the next client comes. The first has the budget to itself;
    // a later one may be cut instead once the budget is full, when its writer has yet to take an
    // event as the next comes (a busy machine can delay it that long).
    for (int i = 0; i < c.clients; ++i) {
      held.push_back(std::make_unique<Held>(server, rawPost(server, c.call(i + 1), sid)));
      std::optional<std::string> got = held.back()->read(std::chrono::seconds(60), c.marker);
      ASSERT_TRUE(got.has_value()) << i << ": neither answered nor cut";
      if (i == 0) {
        EXPECT_NE(got->find(c.marker), std::string::npos) << got->substr(0, 300);
      }
    }
    for (int i = 0; i < 3; ++i) {
      Reply r = served.post(callBody(100 + i, R"({"name":"echo","arguments":{"text":"hi"}})"),
                            {{"Mcp-Session-Id", sid}, {"Accept", "application/json, text/event-stream"}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    std::size_t peak = peakMiB(server);
    std::size_t bound = kBaseMiB + 64 + c.clients * kPerConnectionMiB;
    std::cout << "[ MEASURED ] " << c.what << ": peak " << peak << " MiB, bound " << bound << " MiB\n";
    EXPECT_LE(peak, bound);
  }
}

// An answer or a notification too large for what its stream may hold is made as the socket takes
// it: its client reads the same bytes as from a server with room to make it whole.
TEST(HttpBudgets, ALineMadeAsTheSocketTakesItIsTheLineMadeWhole) {
  const std::string text = "e" + std::string(150'000, '<') + "\xE2\x80\xA8&\xC3\xA9";
  const std::string token = "\"" + std::string(300'000, '<') + "\"";
  const std::string echo = R"({"name":"echo","arguments":{"text":")" + text + R"(","times":4}})";
  struct Case {
    const char* what;
    bool modern;
    std::string body;
    Headers headers;
  };
  ModernRequest modernEcho = modern("7", "tools/call", R"("name":"echo","arguments":{"text":")" + text + R"(","times":3})",
                                    "echo");
  Headers jsonOnly = modernEcho.headers;
  jsonOnly.emplace_back("Accept", "application/json");
  const Case cases[] = {
      {"a legacy echo on its stream", false, callBody(3, echo), {}},
      {"progress notifications with a large token", false,
       callBody(4, R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":)" + token + "}}"), {}},
      {"progress notifications with a large token that is an object", false,
       callBody(5, R"({"name":"notify","arguments":{"steps":2},"_meta":{"progressToken":{"z":1,"a":)" + token + "}}}"), {}},
      {"an error about a large argument", false,
       callBody(6, R"({"name":"image","arguments":{"color":")" + std::string(200'000, '<') + R"("}})"), {}},
      {"a modern echo on its stream", true, modernEcho.body, modernEcho.headers},
      {"a modern echo answered as JSON", true, modernEcho.body, jsonOnly},
  };
  // Each answer is several MiB; the event budget of the first server is one.
  HttpServer lazy({"--event-memory", "1"}), whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bodies;
    for (HttpServer* server : {&lazy, &whole}) {
      Connection conn(*server);
      Headers headers = c.headers;
      if (!c.modern) headers.emplace_back("Mcp-Session-Id", openSession(conn));
      Reply r = conn.post(c.body, headers);
      ASSERT_EQ(r.status, 200);
      bodies.push_back(r.header("content-type") + "\n" + r.body);
    }
    EXPECT_GT(bodies[0].size(), std::size_t{1} << 20);
    EXPECT_TRUE(bodies[0] == bodies[1]) << bodies[0].substr(0, 200) << "\n" << bodies[1].substr(0, 200);
  }
}

// The server runs out of descriptors (its limit lowered while it runs, below its connection cap)
// while an attacker holds every one: each newcomer the system queues makes room for itself by
// evicting one that waits for its client, and a legitimate client's initialize gets 200.
TEST(HttpConnectionCap, OutOfDescriptorsTheServerEvictsRatherThanLockEveryoneOut) {
  if (launchedThroughLauncher()) GTEST_SKIP() << "lowers a native process's descriptor limit";
  constexpr rlim_t kLimit = 256;
  constexpr int kHeld = 300;
  HttpServer server;
  std::vector<std::string> ids = sessions(server, kHeld);
  rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  struct Case {
    const char* what;
    std::function<std::string(int)> bytes;
  };
  const Case cases[] = {
      {"slow headers", [](int) { return "POST /mcp HTTP/1.1\r\n"; }},
      {"standalone streams", [&](int i) { return standaloneStream(server, ids[i]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(std::make_unique<Held>(server, c.bytes(i)));
    Held legitimate(server, rawPost(server, initialize()));
    std::optional<std::string> answer = legitimate.read(std::chrono::seconds(30), "\r\n\r\n");
    ASSERT_TRUE(answer) << "no answer within 30 s";
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 200") << *answer;
  }
}

TEST(HttpTransport, AStreamWhoseClientGoesAwayLetsGoOfItsConnectionAtOnce) {
  HttpServer server({"--max-connections", "2"});
  Connection first(server);
  std::string sid = openSession(first);
  {
    Connection caller(server);
    caller.open(http::verb::post, callBody(3, R"({"name":"slow","arguments":{"seconds":30}})"), {{"Mcp-Session-Id", sid}});
    ASSERT_EQ(caller.next().value().data, "");  // the call runs
  }  // and its client goes away
  // The stream reads its socket while the call runs, so its connection ends now rather than after
  // the call: a new client is served within moments, not refused for half a minute.
  EXPECT_EQ(pingOnANewConnection(server, sid, std::chrono::seconds(2)).body, kPong);
}

TEST(HttpTransport, CallsBeyondTheMemoryForArgumentsAreRefusedAndRunningOnesAnswer) {
  HttpServer server({"--call-memory", "1"});
  Connection c(server), other(server), late(server);
  std::string sid = openSession(c);
  // A notify call reads its arguments as it goes: those of 600 kB are held while it runs, and two
  // of them would hold more than 1 MiB.
  auto notifyCall = [](int id) {
    return callBody(id, R"({"name":"notify","arguments":{"steps":10,"pad":")" + std::string(600'000, 'x') + R"("}})");
  };
  c.open(http::verb::post, notifyCall(1), {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(c.next().value().data, "");  // running
  Reply refused = other.post(notifyCall(2), {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, refusal(-32000, "Service Unavailable: too much memory held by calls in flight"));
  EXPECT_EQ(dataOf(c.rest()).back(), text(1, "done after 10 steps"));
  // Once the call has answered, its arguments no longer count.
  late.open(http::verb::post, notifyCall(3), {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(dataOf(late.rest()).back(), text(3, "done after 10 steps"));
}

// A tools/call of `body` on `c`, posted again every 50 ms while the calls in flight hold too much
// for it, for `within` at most: the last answer. (Bytes that a call lets go of come back from its
// task's thread, a moment after what made them go.)
Reply callOnceThereIsRoom(Connection& c, const std::string& body, const std::string& sid,
                          std::chrono::milliseconds within) {
  Reply r;
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < within;) {
    r = c.post(body, {{"Mcp-Session-Id", sid}, {"Accept", "application/json, text/event-stream"}});
    if (r.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

std::string bigEcho(int id) {
  return callBody(id, R"({"name":"echo","arguments":{"text":")" + std::string(600'000, 'y') + R"("}})");
}

// A slow call keeps its seconds, not its request: calls abandoned by a client that sent large
// bodies and went away leave the call budget to the others.
TEST(HttpTransport, AbandonedSlowCallsDoNotHoldTheirRequests) {
  HttpServer server({"--call-memory", "1"});
  std::string sid;
  {
    Connection attacker(server);
    sid = openSession(attacker);
    for (int id = 1; id <= 6; ++id) {
      // The call before lets go of its request once its task runs, a moment after its stream has
      // opened: on a busy machine this one may come first, and is posted again.
      std::unique_ptr<Connection> abandoned;
      Reply opened;
      for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < std::chrono::seconds(5);) {
        abandoned = std::make_unique<Connection>(server);
        opened = abandoned->open(http::verb::post,
                                 callBody(id, R"({"name":"slow","arguments":{"seconds":30,"pad":")" + std::string(600'000, 'x') + R"("}})"),
                                 {{"Mcp-Session-Id", sid}});
        if (opened.status != 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(opened.status, 200) << id << ": " << opened.body;
      ASSERT_EQ(abandoned->next().value().data, "") << id;
    }
    EXPECT_EQ(attacker.request(http::verb::delete_, "", {{"Mcp-Session-Id", sid}}).status, 200);
  }
  Connection c(server);
  std::string mine = openSession(c);
  Reply r = callOnceThereIsRoom(c, bigEcho(9), mine, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Calls that hold most of the call budget while they wait: a slow call its progress token, a
// notify call and an ask_client call their arguments (the one between its steps, the other while
// its question waits for the client, which never answers). A DELETE ends the session's calls, and
// the budget is whole again once it is answered: the first call after it is admitted, not one
// that comes when the calls would have ended (a minute, half a second, ten seconds later).
TEST(HttpTransport, ADeleteGivesBackAtOnceWhatItsSessionsCallsHold) {
  const std::string big(900'000, 't');
  const struct {
    std::string tool;
    std::string params;
  } kHolders[] = {
      {"slow", R"({"name":"slow","arguments":{"seconds":60},"_meta":{"progressToken":")" + big + R"("}})"},
      {"notify", R"({"name":"notify","arguments":{"steps":10,"pad":")" + big + R"("}})"},
      {"ask_client", R"({"name":"ask_client","arguments":{"pad":")" + big + R"("}})"},
  };
  HttpServer server({"--call-memory", "1"});
  Connection c(server);
  std::string mine = openSession(c);
  int id = 1;
  for (const auto& holder : kHolders) {
    SCOPED_TRACE(holder.tool);
    Connection attacker(server);
    std::string sid = openSession(attacker);
    Reply opened = attacker.open(http::verb::post, callBody(id++, holder.params), {{"Mcp-Session-Id", sid}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    ASSERT_TRUE(attacker.next().has_value());  // the call runs
    EXPECT_EQ(c.post(bigEcho(id++), {{"Mcp-Session-Id", mine}}).status, 503);

    Connection ender(server);
    EXPECT_EQ(ender.request(http::verb::delete_, "", {{"Mcp-Session-Id", sid}}).status, 200);
    Reply r = c.post(bigEcho(id++), {{"Mcp-Session-Id", mine}});
    EXPECT_EQ(r.status, 200) << r.body;
    for (const SseEvent& e : attacker.rest()) EXPECT_EQ(e.data.find("result"), std::string::npos) << e.data;
  }
}

TEST(HttpProcess, SigtermLetsRunningCallsAnswerThenExits0) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  c.open(http::verb::post, callBody(9, R"({"name":"slow","arguments":{"seconds":0.3}})"), {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(c.next().value().data, "");  // the call is running
  server.signal(SIGTERM);
  EXPECT_EQ(dataOf(c.rest()), std::vector<std::string>{text(9, "slept 0.3 s")});
  EXPECT_EQ(server.wait(), 0);
}

// A DELETE ends the session's calls, since nobody can receive their answers: a call of a minute
// stops, and the process, asked to end, has nothing left to wait for.
TEST(HttpProcess, ADeleteEndsTheSessionsCallsAndTheExitWaitsForNone) {
  HttpServer server;
  Connection c(server), other(server);
  std::string sid = openSession(c);
  c.open(http::verb::post, callBody(9, R"({"name":"slow","arguments":{"seconds":60}})"), {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(c.next().value().data, "");
  EXPECT_EQ(other.request(http::verb::delete_, "", {{"Mcp-Session-Id", sid}}).status, 200);
  // The session's streams end with it, without the call's answer.
  EXPECT_TRUE(c.rest().empty());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(HttpProcess, ASecondSignalEndsTheProcessAtOnce) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  c.open(http::verb::post, callBody(9, R"({"name":"slow","arguments":{"seconds":60}})"), {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(c.next().value().data, "");
  server.signal(SIGINT);
  // The first signal has been taken once connections are refused.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.accepting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server.accepting()) << "still accepting connections 20 s after SIGINT";
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 128 + SIGINT);
}

TEST(HttpProcess, CrashEndsTheProcessWithStatus3) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  try {
    c.open(http::verb::post, callBody(3, R"({"name":"crash"})"), {{"Mcp-Session-Id", sid}});
  } catch (const std::runtime_error&) {
    // The process may end before it writes the response header.
  }
  EXPECT_EQ(server.wait(), 3);
  EXPECT_NE(server.stderrText().find("crashing on purpose\n"), std::string::npos);
}

}  // namespace
