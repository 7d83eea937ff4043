// Subscriptions in process: Servers over handlers with the trigger tools and the watched resource,
// each over a sink that records its lines, and one Subscribers shared by all of them, as an entry
// wires them.
#include "server/subscriptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "methods/methods.hpp"
#include "tools/changes.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace std::chrono_literals;

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

struct Line {
  std::string text;
  std::string requestID;
  bool isResponse;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << l.text << " [" << l.requestID << (l.isResponse ? ", response]" : "]");
}

// One client's Server and the lines it writes.
class Client {
 public:
  Client(const Handlers& handlers, Scheduler& scheduler)
      : server_(std::make_unique<Server>([this](const Outgoing& o) { record(o); }, handlers, scheduler)) {}
  ~Client() { server_->running.wait(); }

  Outcome handle(const std::string& line) { return server_->handle(line); }
  Server& server() { return *server_; }

  // The next line written, waiting up to 10 s for it.
  Line next() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 10s, [this] { return read_ < lines_.size(); })) return {"(no line)", "", false};
    return lines_[read_++];
  }
  // The lines not yet read, once every tool task has ended.
  std::vector<Line> rest() {
    server_->running.wait();
    std::lock_guard lock(mu_);
    std::vector<Line> rest(lines_.begin() + static_cast<std::ptrdiff_t>(read_), lines_.end());
    read_ = lines_.size();
    return rest;
  }

 private:
  void record(const Outgoing& o) {
    std::lock_guard lock(mu_);
    lines_.push_back({std::string(o.line), std::string(o.requestID), o.isResponse});
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::size_t read_ = 0;
  std::unique_ptr<Server> server_;
};

// The full catalogue's methods, and `subscribers` of what it can change.
class Changing : public testing::Test {
 protected:
  explicit Changing(std::size_t limit = kSubscriptionLimit)
      : catalogue_(*methods::loadCatalogue(CatalogueKind::Full)), subscribers(catalogue_.changes, limit), scheduler_(2) {
    handlers_ = methods::handlers(catalogue_, tools::starter([](int) {}, catalogue_.toolTable));
    handlers_.subscribers = &subscribers;
  }

  std::unique_ptr<Client> client() { return std::make_unique<Client>(handlers_, scheduler_); }
  std::unique_ptr<Client> legacyClient() {
    auto c = client();
    c->handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    c->next();
    return c;
  }

  methods::Catalogue catalogue_;
  Subscribers subscribers;
  Scheduler scheduler_;
  Handlers handlers_;
};

std::string request(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}
std::string trigger(int id, std::string_view tool) {
  return request(id, "tools/call", R"({"name":")" + std::string(tool) + R"("})");
}
std::string modernTrigger(int id, std::string_view tool) {
  return request(id, "tools/call", R"({"name":")" + std::string(tool) + R"(",)" + std::string(kModernMeta) + "}");
}
std::string listen(int id, std::string_view notifications) {
  return request(id, "subscriptions/listen",
                 R"({"notifications":)" + std::string(notifications) + "," + std::string(kModernMeta) + "}");
}
Line result(int id, std::string_view text) {
  return {R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + std::string(text) +
              R"(","type":"text"}],"isError":false}})",
          std::to_string(id), true};
}
Line empty(int id) { return {R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})", std::to_string(id), true}; }

const Line kUpdated{
    R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"test://watched-resource"}})", "",
    false};

TEST_F(Changing, ALegacyClientHearsOfEachUpdateOnceWhileSubscribed) {
  auto c = legacyClient();
  c->handle(request(1, "resources/subscribe", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next(), empty(1));
  // Subscribing again changes nothing: still one notification per update.
  c->handle(request(2, "resources/subscribe", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next(), empty(2));
  std::uint64_t version = tools::watchedVersion();
  c->handle(trigger(3, "test_trigger_resource_update"));
  std::vector<Line> want = {kUpdated,
                            result(3, "test://watched-resource is now at version " + std::to_string(version + 1))};
  EXPECT_EQ(c->rest(), want);
  c->handle(request(4, "resources/read", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next().text, R"({"id":4,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"text/plain","text":"version )" +
                                std::to_string(version + 1) + R"(","uri":"test://watched-resource"}]}})");

  c->handle(request(5, "resources/unsubscribe", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next(), empty(5));
  c->handle(trigger(6, "test_trigger_resource_update"));
  EXPECT_EQ(c->rest(), std::vector<Line>{result(6, "test://watched-resource is now at version " +
                                                       std::to_string(version + 2))});
}

TEST_F(Changing, ListChangesReachEveryLegacyClientThatMadeTheHandshakeAndNoOther) {
  auto a = legacyClient();
  auto b = legacyClient();
  auto none = client();  // no handshake: a modern client, which asked for nothing
  struct Case {
    std::string_view tool, method;
  } cases[] = {
      {"test_trigger_tool_change", "notifications/tools/list_changed"},
      {"test_trigger_prompt_change", "notifications/prompts/list_changed"},
      {"test_trigger_resource_list_change", "notifications/resources/list_changed"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    a->handle(trigger(id, c.tool));
    Line notification{R"({"jsonrpc":"2.0","method":")" + std::string(c.method) + R"(","params":{}})", "", false};
    EXPECT_EQ(a->rest(), (std::vector<Line>{notification, result(id, "sent " + std::string(c.method))}));
    EXPECT_EQ(b->rest(), std::vector<Line>{notification});
    EXPECT_EQ(none->rest(), std::vector<Line>{});
    ++id;
  }
}

TEST_F(Changing, SubscribingAnswersAsTheDocumentsSay) {
  auto c = legacyClient();
  struct Case {
    std::string name, params, answer;
  } cases[] = {
      {"an unknown resource", R"({"uri":"test://nope"})",
       R"({"error":{"code":-32002,"message":"Resource not found: test://nope"},"id":1,"jsonrpc":"2.0"})"},
      {"no uri", R"({})", R"({"error":{"code":-32002,"message":"Resource not found: "},"id":1,"jsonrpc":"2.0"})"},
      {"a resource that never changes", R"({"uri":"demo://readme"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a note of the template", R"({"uri":"demo://notes/a"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c->handle(request(1, "resources/subscribe", k.params));
    EXPECT_EQ(c->next().text, k.answer);
  }
  // Unsubscribing from what was never subscribed to is no error.
  c->handle(request(2, "resources/unsubscribe", R"({"uri":"test://never"})"));
  EXPECT_EQ(c->next(), empty(2));
  // A modern request has no such method.
  c->handle(request(3, "resources/subscribe", R"({"uri":"test://watched-resource",)" + std::string(kModernMeta) + "}"));
  EXPECT_EQ(c->next().text.substr(0, 31), R"({"error":{"code":-32601,"messag)");
}

class Limited : public Changing {
 protected:
  Limited() : Changing(2) {}
};

TEST_F(Limited, SubscriptionsPastTheLimitAreRefusedResourcesAndListensAlike) {
  auto c = legacyClient();
  c->handle(request(1, "resources/subscribe", R"({"uri":"demo://notes/a"})"));
  c->handle(request(2, "resources/subscribe", R"({"uri":"demo://notes/b"})"));
  c->handle(request(3, "resources/subscribe", R"({"uri":"demo://notes/c"})"));
  c->handle(listen(4, "{}"));
  const std::string refused = R"({"error":{"code":-32602,"message":"Too many subscriptions: a client holds at most 2"},"id":)";
  std::vector<Line> want = {empty(1), empty(2), {refused + R"(3,"jsonrpc":"2.0"})", "3", true},
                            {refused + R"(4,"jsonrpc":"2.0"})", "4", true}};
  EXPECT_EQ(c->rest(), want);
  // One that is let go makes room.
  c->handle(request(5, "resources/unsubscribe", R"({"uri":"demo://notes/a"})"));
  c->handle(request(6, "resources/subscribe", R"({"uri":"demo://notes/c"})"));
  EXPECT_EQ(c->rest(), (std::vector<Line>{empty(5), empty(6)}));
}

TEST_F(Changing, AListenHearsWhatItsFilterAsksAndTheCatalogueCanChange) {
  auto c = client();
  EXPECT_EQ(c->handle(listen(7, R"({"toolsListChanged":true,"promptsListChanged":false,)"
                                R"("resourceSubscriptions":["test://other","test://watched-resource","test://watched-resource"]})"))
                .kind,
            Outcome::Kind::Held);
  EXPECT_EQ(c->next(),
            (Line{R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},)"
                  R"("notifications":{"resourceSubscriptions":["test://watched-resource"],"toolsListChanged":true}}})",
                  "7", false}));
  auto other = client();
  // One at a time: calls run concurrently.
  for (auto [id, tool] : {std::pair{1, "test_trigger_prompt_change"}, {2, "test_trigger_tool_change"},
                          {3, "test_trigger_resource_update"}}) {
    other->handle(modernTrigger(id, tool));
    other->rest();
  }
  std::vector<Line> want = {
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})",
       "7", false},
      {R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},"uri":"test://watched-resource"}})",
       "7", false},
  };
  EXPECT_EQ(c->rest(), want);

  // Cancelled by the client: nothing more, not even an answer.
  c->handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(subscribers.listens(), 0u);
  other->handle(modernTrigger(4, "test_trigger_tool_change"));
  other->rest();
  EXPECT_EQ(c->rest(), std::vector<Line>{});
}

TEST_F(Changing, ClosingEndsEveryListenWithItsCancellationAndClosingResult) {
  auto c = client();
  c->handle(listen(1, R"({"toolsListChanged":true})"));
  c->handle(listen(2, "{}"));
  c->rest();
  subscribers.close();
  auto ending = [](std::string_view id) {
    std::string i(id);
    return std::vector<Line>{
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
             i + R"(},"reason":"the server is shutting down","requestId":)" + i + "}}",
         i, false},
        {R"({"id":)" + i +
             R"(,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quelm-demo-zorv","title":"示例服务端（Zorv）","version":"1.0.0"},"io.modelcontextprotocol/subscriptionId":)" +
             i + R"(},"resultType":"complete"}})",
         i, true},
    };
  };
  std::vector<Line> want = ending("1");
  for (Line& l : ending("2")) want.push_back(l);
  EXPECT_EQ(c->rest(), want);
  // One that comes once the process is closing is acknowledged, then ended at once.
  c->handle(listen(3, R"({"toolsListChanged":true})"));
  std::vector<Line> got = c->rest();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].text.find("notifications/subscriptions/acknowledged") != std::string::npos) << got[0];
  EXPECT_EQ(std::vector<Line>(got.begin() + 1, got.end()), ending("3"));
  EXPECT_EQ(subscribers.listens(), 0u);
}

TEST_F(Changing, OneUpdateReachesEveryListenerOnceAndNothingAfterItsClientIsGone) {
  std::vector<std::unique_ptr<Client>> listeners;
  for (int i = 0; i < 200; ++i) {
    listeners.push_back(client());
    listeners.back()->handle(listen(i, R"({"resourceSubscriptions":["test://watched-resource"]})"));
    listeners.back()->rest();
  }
  // A client gone (its session ended) hears of nothing; the Server itself may live on a while.
  listeners[0]->server().endCalls();
  listeners.push_back(legacyClient());
  listeners.back()->handle(request(1, "resources/subscribe", R"({"uri":"test://watched-resource"})"));
  listeners.back()->rest();

  subscribers.changed(Change::ResourceUpdated, tools::kWatchedResource);
  EXPECT_EQ(listeners[0]->rest().size(), 0u);
  for (std::size_t i = 1; i < 200; ++i) {
    std::vector<Line> got = listeners[i]->rest();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].requestID, std::to_string(i));
  }
  EXPECT_EQ(listeners.back()->rest(), std::vector<Line>{kUpdated});
  // Gone with its Server: the table forgets it.
  listeners.clear();
  EXPECT_EQ(subscribers.listens(), 0u);
}

TEST(Unchanging, SubscriptionsAreUnknownAndAListenAgreesToNothing) {
  methods::Catalogue catalogue = *methods::loadCatalogue();
  Handlers handlers = methods::handlers(catalogue, tools::starter([](int) {}));
  Scheduler scheduler(1);
  Client c(handlers, scheduler);
  c.handle(request(1, "resources/subscribe", R"({"uri":"demo://readme"})"));
  EXPECT_EQ(c.next().text,
            R"({"error":{"code":-32601,"message":"Method not found: resources/subscribe"},"id":1,"jsonrpc":"2.0"})");
  c.handle(listen(2, R"({"toolsListChanged":true,"resourceSubscriptions":["demo://readme"]})"));
  EXPECT_EQ(c.next().text,
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":2},"notifications":{}}})");
}

}  // namespace
