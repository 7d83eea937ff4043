// Subscriptions over HTTP, against mcp-demo-http: a legacy session hears of what it subscribed to on
// its standalone stream, a modern listen on its own stream, each change once; and on SIGTERM every
// listen ends with its cancellation and its closing result, then the process exits 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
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
