// Subscriptions over HTTP, against mcp-demo-http: a legacy session hears of what it subscribed to on
// its standalone stream, a modern listen on its own stream, each change once; and on SIGTERM every
// listen ends with its cancellation and its closing result, then the process exits 0.
#include <signal.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_harness.hpp"
#include "wire.hpp"

namespace {

using namespace httptest;
namespace http = boost::beast::http;

const std::string kUpdated =
    R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"test://watched-resource"}})";
const std::string kToolsChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";

// Calls the trigger tool `tool` in a session (or modern, without one) and checks its answer.
void trigger(Connection& c, const std::string& tool, const std::string& sid = {}) {
  Reply r;
  if (sid.empty()) {
    ModernRequest call = modern("90", "tools/call", R"("name":")" + tool + R"(")", tool);
    r = c.post(call.body, call.headers);
  } else {
    r = c.post(callBody(90, R"({"name":")" + tool + R"("})"), {{"Mcp-Session-Id", sid}});
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("isError":false)"), std::string::npos) << r.body;
}

std::string subscription(const std::string& method, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"resources/)" + method +
         R"(","params":{"uri":"test://watched-resource"}})";
}

// The data of the next event of `c`'s stream, but for events without data (a stream's first).
std::string nextData(Connection& c) {
  for (;;) {
    std::optional<SseEvent> e = c.next();
    if (!e) return "(the stream ended)";
    if (!e->data.empty()) return e->data;
  }
}

TEST(HttpSubscriptions, ALegacySessionHearsOfEachUpdateOnItsStreamWhileSubscribed) {
  HttpServer server({"--catalogue", "full"});
  Connection c(server), stream(server);
  std::string sid = openSession(c);
  ASSERT_EQ(stream.open(http::verb::get, "", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}).status, 200);
  EXPECT_EQ(c.post(subscription("subscribe", 2), {{"Mcp-Session-Id", sid}}).body,
            R"({"id":2,"jsonrpc":"2.0","result":{}})");

  // A modern call changes it as well as a call of the session.
  Connection other(server);
  trigger(other, "test_trigger_resource_update");
  EXPECT_EQ(nextData(stream), kUpdated);
  trigger(c, "test_trigger_resource_update", sid);
  EXPECT_EQ(nextData(stream), kUpdated);

  EXPECT_EQ(c.post(subscription("unsubscribe", 3), {{"Mcp-Session-Id", sid}}).body,
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
  trigger(c, "test_trigger_resource_update", sid);
  // The next event is the list change that follows: nothing came of the update.
  trigger(other, "test_trigger_tool_change");
  EXPECT_EQ(nextData(stream), kToolsChanged);

  // Modern requests have no such methods: 404, like any method unknown to them.
  ModernRequest modernSubscribe = modern("4", "resources/subscribe", R"("uri":"test://watched-resource")");
  Reply refused = c.post(modernSubscribe.body, modernSubscribe.headers);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(refused.body.substr(0, 27), R"({"error":{"code":-32601,"me)");
}

TEST(HttpSubscriptions, ListensHearWhatTheyAskedForOnceAndEndWithTheirClosingResultsOnShutdown) {
  HttpServer server({"--catalogue", "full"});
  Connection updates(server), tools(server), c(server);
  ModernRequest askUpdates =
      modern(R"("u")", "subscriptions/listen", R"("notifications":{"resourceSubscriptions":["test://watched-resource"]})");
  ModernRequest askTools = modern("7", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  ASSERT_EQ(updates.open(http::verb::post, askUpdates.body, askUpdates.headers).status, 200);
  ASSERT_EQ(tools.open(http::verb::post, askTools.body, askTools.headers).status, 200);
  EXPECT_EQ(nextData(updates),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"u"},"notifications":{"resourceSubscriptions":["test://watched-resource"]}}})");
  EXPECT_EQ(nextData(tools),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":7},"notifications":{"toolsListChanged":true}}})");

  trigger(c, "test_trigger_resource_update");
  trigger(c, "test_trigger_tool_change");
  EXPECT_EQ(nextData(updates),
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"u"},"uri":"test://watched-resource"}})");
  EXPECT_EQ(nextData(tools),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":7}}})");

  // The stop ends each listen: what it hears next is its cancellation, then its closing result.
  server.signal(SIGTERM);
  struct Case {
    Connection& stream;
    std::string id;
  } cases[] = {{updates, R"("u")"}, {tools, "7"}};
  for (Case& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(nextData(k.stream),
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                  k.id + R"(},"reason":"the server is shutting down","requestId":)" + k.id + "}}");
    EXPECT_EQ(nextData(k.stream),
              R"({"id":)" + k.id +
                  R"(,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quelm-demo-zorv","title":"示例服务端（Zorv）","version":"1.0.0"},"io.modelcontextprotocol/subscriptionId":)" +
                  k.id + R"(},"resultType":"complete"}})");
    EXPECT_EQ(nextData(k.stream), "(the stream ended)");
  }
  EXPECT_EQ(server.wait(), 0);
}

// One change reaches many streams at once, sessions' and listens' alike, each once and in the order
// of the changes.
TEST(HttpSubscriptions, EachChangeReachesEveryStreamOnceInOrder) {
  HttpServer server({"--catalogue", "full"});
  constexpr int kEach = 100;
  std::vector<std::unique_ptr<Connection>> legacy, listens;
  for (int i = 0; i < kEach; ++i) {
    Connection& c = *legacy.emplace_back(std::make_unique<Connection>(server));
    std::string sid = openSession(c);
    ASSERT_EQ(c.post(subscription("subscribe", 2), {{"Mcp-Session-Id", sid}}).status, 200);
    ASSERT_EQ(c.open(http::verb::get, "", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}).status, 200);
    Connection& l = *listens.emplace_back(std::make_unique<Connection>(server));
    ModernRequest listen = modern(std::to_string(i), "subscriptions/listen",
                                  R"("notifications":{"toolsListChanged":true,"resourceSubscriptions":["test://watched-resource"]})");
    ASSERT_EQ(l.open(http::verb::post, listen.body, listen.headers).status, 200);
    ASSERT_NE(nextData(l).find("acknowledged"), std::string::npos);
  }
  Connection c(server);
  trigger(c, "test_trigger_resource_update");
  trigger(c, "test_trigger_tool_change");
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nextData(*legacy[i]), kUpdated);
    EXPECT_EQ(nextData(*legacy[i]), kToolsChanged);
    std::string meta = R"("params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" + std::to_string(i) + "}";
    std::string updated = nextData(*listens[i]);
    EXPECT_NE(updated.find(R"("method":"notifications/resources/updated",)" + meta), std::string::npos) << updated;
    std::string changed = nextData(*listens[i]);
    EXPECT_NE(changed.find(R"("method":"notifications/tools/list_changed",)" + meta), std::string::npos) << changed;
  }
}

const std::string kAskedUpdates = R"("notifications":{"resourceSubscriptions":["test://watched-resource"]})";

// Opens a listen for the watched resource's updates on `socket`, whose receive buffer is kept small,
// so that what waits for its client stays in the server; nothing of the answer is read.
void listenWithSmallBuffer(HttpServer& server, boost::asio::ip::tcp::socket& socket) {
  socket.open(boost::asio::ip::tcp::v4());
  socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  ModernRequest listen = modern("1", "subscriptions/listen", kAskedUpdates);
  std::string raw = "POST /mcp HTTP/1.1\r\nHost: " + server.hostHeader() +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  for (const auto& [name, value] : listen.headers) raw += name + ": " + value + "\r\n";
  raw += "Content-Length: " + std::to_string(listen.body.size()) + "\r\n\r\n" + listen.body;
  boost::asio::write(socket, boost::asio::buffer(raw));
}

std::size_t updatesIn(const std::string& got) {
  std::size_t updates = 0;
  for (std::size_t at = got.find("resources/updated"); at != std::string::npos; at = got.find("resources/updated", at + 1))
    ++updates;
  return updates;
}

// Updates that come faster than a client takes them fill its connection's buffers: the writes of
// its stream are cut short, and what is left of each goes out after it. Once the client reads, it
// has every update once, whole: each `data:` line is the update and nothing else.
TEST(HttpSubscriptions, AClientThatPausesGetsEveryUpdateWholeOnceItReads) {
  HttpServer server({"--catalogue", "full"});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket paused(io);
  listenWithSmallBuffer(server, paused);
  Connection c(server);
  // About 190 bytes each: more than the system's buffers of the connection take while nothing is
  // read (a send buffer of 4 MiB at most here).
  constexpr std::size_t kUpdates = 30'000;
  for (std::size_t i = 0; i < kUpdates; ++i) trigger(c, "test_trigger_resource_update");
  std::string got;
  std::size_t counted = 0, scanned = 0;  // the updates in got up to `scanned`, counted as they come
  std::vector<char> piece(64 << 10);
  std::function<void()> readMore = [&] {
    paused.async_read_some(boost::asio::buffer(piece), [&](boost::system::error_code ec, std::size_t n) {
      got.append(piece.data(), n);
      for (std::size_t at; (at = got.find("resources/updated", scanned)) != std::string::npos; scanned = at + 1)
        ++counted;
      if (!ec && counted < kUpdates) readMore();
    });
  };
  readMore();
  io.run_for(std::chrono::seconds(120));  // ends as soon as every update has come
  EXPECT_EQ(counted, kUpdates);
  std::size_t lines = 0;
  for (std::size_t at = got.find("\ndata: "); at != std::string::npos; at = got.find("\ndata: ", at + 1)) {
    std::string line = got.substr(at + 7, got.find('\n', at + 7) - at - 7);
    if (line.find("resources/updated") == std::string::npos) continue;  // the listen's acknowledgement
    ++lines;
    ASSERT_NE(line.find(R"({"jsonrpc":"2.0","method":"notifications/resources/updated",)"), std::string::npos) << line;
    ASSERT_EQ(line.find("resources/updated", line.find("resources/updated") + 1), std::string::npos) << line;
  }
  EXPECT_EQ(lines, kUpdates);
}

// An update goes the way of every event: one that meets a stream whose client reads nothing waits
// for it counted against the event budget, and once the budget is full and the client has taken
// nothing for longer than a client that keeps up may, the stream is cut, as any other would be.
// A listen whose client reads hears every update meanwhile.
TEST(HttpSubscriptions, AnUpdateThatMeetsAStreamWhoseClientNeverReadsIsBoundedByTheEventBudget) {
  HttpServer server({"--catalogue", "full", "--event-memory", "1"});
  const std::string asked = kAskedUpdates;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket stuck(io);
  listenWithSmallBuffer(server, stuck);

  Connection reader(server);
  ModernRequest listening = modern("2", "subscriptions/listen", asked);
  ASSERT_EQ(reader.open(http::verb::post, listening.body, listening.headers).status, 200);
  ASSERT_NE(nextData(reader).find("acknowledged"), std::string::npos);
  // 40,000 updates of about 190 bytes each on the silent stream: more than the system's buffers
  // of its connection (a send buffer of 4 MiB at most here) and the 1 MiB budget together.
  constexpr int kBefore = 40'000, kAfter = 10;
  int heard = 0;
  std::thread reading([&] {
    while (heard < kBefore + kAfter && nextData(reader).find("resources/updated") != std::string::npos) ++heard;
  });
  Connection c(server);
  for (int i = 0; i < kBefore; ++i) trigger(c, "test_trigger_resource_update");
  // Longer than a client that takes nothing counts as keeping up.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  for (int i = 0; i < kAfter; ++i) trigger(c, "test_trigger_resource_update");
  reading.join();
  EXPECT_EQ(heard, kBefore + kAfter);

  // The silent stream was cut: its connection ends without the body's last chunk, short of the
  // updates that came after the cut.
  std::string got;
  boost::system::error_code ended;
  boost::asio::async_read(stuck, boost::asio::dynamic_buffer(got),
                          [&](boost::system::error_code ec, std::size_t) { ended = ec; });
  io.run_for(std::chrono::seconds(60));  // a stream left open ends the test's wait here
  // Closed, or reset once the system gave up on a peer that took nothing (a slow run reads late).
  EXPECT_TRUE(ended == boost::asio::error::eof || ended == boost::asio::error::connection_reset) << ended.message();
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_LT(updatesIn(got), std::size_t{kBefore + kAfter});
  trigger(c, "test_trigger_resource_update");  // and the server goes on
}

// The default catalogue changes nothing, but its listens end on shutdown all the same.
TEST(HttpSubscriptions, AListenOfTheDefaultCatalogueEndsWithItsClosingResultOnShutdown) {
  HttpServer server;
  Connection listener(server);
  ModernRequest listen = modern("1", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  ASSERT_EQ(listener.open(http::verb::post, listen.body, listen.headers).status, 200);
  EXPECT_NE(nextData(listener).find("notifications/subscriptions/acknowledged"), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_NE(nextData(listener).find(R"("method":"notifications/cancelled")"), std::string::npos);
  EXPECT_TRUE(nextData(listener).starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"_meta":)"));
  EXPECT_EQ(nextData(listener), "(the stream ended)");
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
