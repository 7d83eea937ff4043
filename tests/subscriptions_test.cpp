// Subscriptions in process: Servers over handlers with the trigger tools and the watched resource,
// each over a sink that records its lines, and one Subscribers shared by all of them, as an entry
// wires them.
#include "server/subscriptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "methods/methods.hpp"
#include "tools/changes.hpp"
#include "tools/tools.hpp"
#include "written_lines.hpp"

namespace {

using namespace mcpdemo;
using namespace std::chrono_literals;

// Members for the params of a request, without braces around them, so a builder can splice them
// into any object. The era goes with the request and not only with the client: a legacy client
// that sends this with resources/subscribe is told the method is unknown, and it can still ask for
// a listen this way.
constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// One client's Server and the lines it writes.
class Client {
 public:
  // `before`, when given, sees each line before it is recorded, on the writer's thread.
  Client(const Handlers& handlers, Scheduler& scheduler, std::function<void(std::string_view)> before = {})
      : before_(std::move(before)),
        server_(std::make_unique<Server>(
            [this](const Outgoing& o) {
              // The hook runs first and outside lines_, so a hook that blocks keeps its line
              // unrecorded and holds up the thread that writes it. That is how a test plays a
              // stuck sink.
              if (before_) before_(o.line);
              lines_.record(o);
            },
            handlers, scheduler)) {}
  // Tool tasks write through the sink, which points back into this object, so none may still be
  // running when the members go.
  ~Client() { server_->running.wait(); }

  // Answers are not returned here: they reach lines_ through the sink, and the Outcome only tells
  // how the request was taken, such as Held for a listen that stays open.
  Outcome handle(const std::string& line) { return server_->handle(line); }
  Server& server() { return *server_; }

  // The next line written, waiting up to 10 s for it.
  Line next() { return lines_.next(); }
  // The lines not yet read, once every tool task has ended.
  std::vector<Line> rest() {
    // This waits for this client's own tools only. To read what another client's trigger caused,
    // call rest() on that other client first, so that its tool has ended and the notification is
    // written.
    server_->running.wait();
    return lines_.rest();
  }

 private:
  // Declared ahead of server_ and so destroyed after it: the sink that server_ holds uses both
  // lines_ and before_.
  WrittenLines lines_;
  std::function<void(std::string_view)> before_;
  std::unique_ptr<Server> server_;
};

// The full catalogue's methods, and `subscribers` of what it can change.
class Changing : public testing::Test {
 protected:
  // The initializers follow the members' order: subscribers is built from catalogue_.changes, so
  // catalogue_ has to come first. A derived fixture passes a small limit to make refusals
  // reachable.
  explicit Changing(std::size_t limit = kSubscriptionLimit)
      : catalogue_(*methods::loadCatalogue(CatalogueKind::Full)), subscribers(catalogue_.changes, limit), scheduler_(2) {
    handlers_ = methods::handlers(catalogue_, tools::starter([](int) {}, catalogue_.toolTable));
    handlers_.subscribers = &subscribers;
  }

  std::unique_ptr<Client> client(std::function<void(std::string_view)> before = {}) {
    return std::make_unique<Client>(handlers_, scheduler_, std::move(before));
  }
  // The handshake is what makes the client a legacy one. Its answer is read off here, so a test's
  // first next() or rest() starts with the lines of its own requests.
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

// Nothing is escaped or checked: params must already be JSON text, and method must need no
// escaping.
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
// The notifications argument is a JSON object in text. With "{}" the listen asks for nothing, yet
// it is held and counts towards the limit like any other.
std::string listen(int id, std::string_view notifications) {
  return request(id, "subscriptions/listen",
                 R"({"notifications":)" + std::string(notifications) + "," + std::string(kModernMeta) + "}");
}
// A Line compares by its text, the id of the request it belongs to as JSON text, and whether it is
// that request's final answer. Notifications have false there, and so has a listen's
// acknowledgment, though it carries the listen's id.
Line result(int id, std::string_view text) {
  return {R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + std::string(text) +
              R"(","type":"text"}],"isError":false}})",
          std::to_string(id), true};
}
Line empty(int id) { return {R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})", std::to_string(id), true}; }

// The legacy form: it belongs to no request, so its id is empty and its params name no
// subscription. A listen gets the same change with its subscriptionId in _meta and its own request
// id.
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
  // Taken as a starting point, so the test does not depend on how often the resource was updated
  // before. From version 4, the first trigger must report 5, the read must show "version 5" and
  // the second trigger must report 6.
  std::uint64_t version = tools::watchedVersion();
  c->handle(trigger(3, "test_trigger_resource_update"));
  std::vector<Line> want = {kUpdated,
                            result(3, "test://watched-resource is now at version " + std::to_string(version + 1))};
  // The order counts: the notification is written before the result of the tool that caused it. A
  // second subscription wrongly kept would show up as a second kUpdated.
  EXPECT_EQ(c->rest(), want);
  c->handle(request(4, "resources/read", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next().text, R"({"id":4,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"text/plain","text":"version )" +
                                std::to_string(version + 1) + R"(","uri":"test://watched-resource"}]}})");

  c->handle(request(5, "resources/unsubscribe", R"({"uri":"test://watched-resource"})"));
  EXPECT_EQ(c->next(), empty(5));
  c->handle(trigger(6, "test_trigger_resource_update"));
  // Only the result is left after unsubscribing, while the version still moves on: the resource
  // changes whether or not anyone listens.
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
    // Reading a first waits for the trigger to end. Only then do the checks on b and none mean
    // something, since neither has a tool of its own to wait for.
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
    // Id 1 can serve every case because each answer is read before the next request. A missing uri
    // is looked up as an empty one, hence the message that ends after its colon.
    c->handle(request(1, "resources/subscribe", k.params));
    EXPECT_EQ(c->next().text, k.answer);
  }
  // Unsubscribing from what was never subscribed to is no error.
  c->handle(request(2, "resources/unsubscribe", R"({"uri":"test://never"})"));
  EXPECT_EQ(c->next(), empty(2));
  // A modern request has no such method.
  c->handle(request(3, "resources/subscribe", R"({"uri":"test://watched-resource",)" + std::string(kModernMeta) + "}"));
  // The first 31 characters end inside the word "message", so the error code is checked and the
  // wording is left open.
  EXPECT_EQ(c->next().text.substr(0, 31), R"({"error":{"code":-32601,"messag)");
}

class Limited : public Changing {
 protected:
  // Two places are enough to fill a client's share with two subscriptions and have the third
  // refused.
  Limited() : Changing(2) {}
};

TEST_F(Limited, SubscriptionsPastTheLimitAreRefusedResourcesAndListensAlike) {
  auto c = legacyClient();
  c->handle(request(1, "resources/subscribe", R"({"uri":"demo://notes/a"})"));
  c->handle(request(2, "resources/subscribe", R"({"uri":"demo://notes/b"})"));
  c->handle(request(3, "resources/subscribe", R"({"uri":"demo://notes/c"})"));
  c->handle(listen(4, "{}"));
  // Cut off right after "id": so that each expected line can add its own id. The refused listen
  // gets this as a final answer and is not held open.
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
  // The acknowledgment tells what was agreed to, not what was asked: the uri the catalogue lacks
  // is dropped, the repeated one appears once, and the filter set to false is left out.
  EXPECT_EQ(c->next(),
            (Line{R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},)"
                  R"("notifications":{"resourceSubscriptions":["test://watched-resource"],"toolsListChanged":true}}})",
                  "7", false}));
  auto other = client();
  // One at a time: calls run concurrently.
  for (auto [id, tool] : {std::pair{1, "test_trigger_prompt_change"}, {2, "test_trigger_tool_change"},
                          {3, "test_trigger_resource_update"}}) {
    // The prompt change goes first and must leave no trace in the listener's lines, as its filter
    // declined it.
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
  // The count drops by the time handle() returns, so the trigger that follows cannot find the
  // listen any more.
  EXPECT_EQ(subscribers.listens(), 0u);
  other->handle(modernTrigger(4, "test_trigger_tool_change"));
  other->rest();
  EXPECT_EQ(c->rest(), std::vector<Line>{});
}

TEST_F(Changing, ClosingEndsEveryListenWithItsCancellationAndClosingResult) {
  auto c = client();
  c->handle(listen(1, R"({"toolsListChanged":true})"));
  c->handle(listen(2, "{}"));
  // Drops the two acknowledgments, so that only what close() causes is compared below.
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
  // Listens end in the order they were opened, and for each the cancellation comes before the
  // final result.
  std::vector<Line> want = ending("1");
  for (Line& l : ending("2")) want.push_back(l);
  EXPECT_EQ(c->rest(), want);
  // One that comes once the process is closing is acknowledged, then ended at once.
  c->handle(listen(3, R"({"toolsListChanged":true})"));
  std::vector<Line> got = c->rest();
  // Three lines: the acknowledgment and the two of the ending. The size is asserted first because
  // the checks below index into them.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].text.find("notifications/subscriptions/acknowledged") != std::string::npos) << got[0];
  EXPECT_EQ(std::vector<Line>(got.begin() + 1, got.end()), ending("3"));
  EXPECT_EQ(subscribers.listens(), 0u);
}

TEST_F(Changing, OneUpdateReachesEveryListenerOnceAndNothingAfterItsClientIsGone) {
  std::vector<std::unique_ptr<Client>> listeners;
  for (int i = 0; i < 200; ++i) {
    listeners.push_back(client());
    // Each listen uses its client's index as its request id, so a line that went to the wrong
    // client is caught by the requestID check below.
    listeners.back()->handle(listen(i, R"({"resourceSubscriptions":["test://watched-resource"]})"));
    listeners.back()->rest();
  }
  // A client gone (its session ended) hears of nothing; the Server itself may live on a while.
  listeners[0]->server().endCalls();
  listeners.push_back(legacyClient());
  listeners.back()->handle(request(1, "resources/subscribe", R"({"uri":"test://watched-resource"})"));
  listeners.back()->rest();

  // Called on the test's own thread, which writes the lines itself, so they are all recorded when
  // it returns and rest() has nothing to wait for.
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

// A change is written to its listeners with the table let go: while one listener's sink is stuck,
// others subscribe, listen, stop and go, and a client gone meanwhile hears nothing of it.
TEST_F(Changing, AChangeOnItsWayLeavesTheTableFreeAndReachesNobodyGone) {
  std::promise<void> stuck, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // Only the first update blocks. The acknowledgment fails the find() and leaves first untouched,
  // and a later update must pass because a promise throws if it is set twice.
  auto slow = client([&](std::string_view line) {
    if (line.find("resources/updated") == std::string_view::npos || !std::exchange(first, false)) return;
    stuck.set_value();
    released.wait();
  });
  slow->handle(listen(1, R"({"resourceSubscriptions":["test://watched-resource"]})"));
  slow->rest();
  auto leaving = client();
  leaving->handle(listen(2, R"({"resourceSubscriptions":["test://watched-resource"]})"));
  leaving->rest();

  std::thread change([&] { subscribers.changed(Change::ResourceUpdated, tools::kWatchedResource); });
  // From here the change is known to be inside the slow sink. Without this wait the others might
  // finish before the change had begun, and the test would prove nothing.
  stuck.get_future().wait();
  // Each of these takes the table: none waits for the stuck sink.
  auto others = std::async(std::launch::async, [&] {
    auto legacy = legacyClient();
    legacy->handle(request(3, "resources/subscribe", R"({"uri":"test://watched-resource"})"));
    legacy->rest();
    auto listening = client();
    listening->handle(listen(4, R"({"resourceSubscriptions":["test://watched-resource"]})"));
    listening->handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4,)" +
                      std::string(kModernMeta) + "}}");
    listening->rest();
    leaving->server().endCalls();  // its client has gone
  });
  // Measured before the release, as afterwards even a table held all along would come free. The
  // limit of 10 s turns a deadlock into a failed check instead of a hang.
  bool free = others.wait_for(10s) == std::future_status::ready;
  // Has to come before join() and get(): the change cannot end while its sink waits, and the
  // others might be waiting for it. The result is checked only after both, so no thread is left
  // running.
  release.set_value();
  change.join();
  others.get();
  EXPECT_TRUE(free) << "a subscription waited for a change on its way";
  std::vector<Line> got = slow->rest();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestID, "1");
  EXPECT_EQ(got[0].text.find("resources/updated") != std::string::npos, true);
}

// Changes fanned out from several threads at once reach every listen once each, and all in the
// same order.
TEST_F(Changing, ConcurrentChangesReachEveryListenOnceAndInOneOrder) {
  std::vector<std::unique_ptr<Client>> listens;
  for (int i = 0; i < 50; ++i) {
    listens.push_back(client());
    // A listen hears of tasks when its client declares the tasks extension.
    listens.back()->handle(request(i, "subscriptions/listen",
                                   R"({"notifications":{"taskIds":["t1"]},"_meta":{)"
                                   R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                   R"("io.modelcontextprotocol/clientCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}}})"));
    listens.back()->rest();
  }
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each number is used once: thread 0 sends 0 to 24 and thread 3 sends 75 to 99, 100 in all.
      // A repeat in a listener's lines is therefore a change delivered twice.
      for (int i = 0; i < kEach; ++i) subscribers.taskChanged("t1", R"("n":)" + std::to_string(t * kEach + i));
    });
  for (std::thread& t : threads) t.join();
  std::vector<Line> first = listens[0]->rest();
  ASSERT_EQ(first.size(), std::size_t{kThreads * kEach});
  std::set<std::string> distinct;
  for (const Line& l : first) distinct.insert(l.text);
  EXPECT_EQ(distinct.size(), first.size()) << "a change came twice";
  // Keeps each line from "n" onwards, since the part before it holds the subscriptionId and
  // differs between listens.
  auto order = [](const std::vector<Line>& lines) {
    std::vector<std::string> numbers;
    for (const Line& l : lines) numbers.push_back(l.text.substr(l.text.find(R"("n":)")));
    return numbers;
  };
  // Which order the threads produce is open. What counts is that all the listens saw the same one
  // as the first.
  for (std::size_t i = 1; i < listens.size(); ++i) EXPECT_EQ(order(listens[i]->rest()), order(first)) << i;
}

TEST(Unchanging, SubscriptionsAreUnknownAndAListenAgreesToNothing) {
  methods::Catalogue catalogue = *methods::loadCatalogue();
  // handlers.subscribers is left unset here, unlike in the Changing fixture.
  Handlers handlers = methods::handlers(catalogue, tools::starter([](int) {}));
  Scheduler scheduler(1);
  Client c(handlers, scheduler);
  c.handle(request(1, "resources/subscribe", R"({"uri":"demo://readme"})"));
  EXPECT_EQ(c.next().text,
            R"({"error":{"code":-32601,"message":"Method not found: resources/subscribe"},"id":1,"jsonrpc":"2.0"})");
  // The listen is no error even so: it is acknowledged with an empty notifications object, which
  // tells the client that nothing it asked for will come.
  c.handle(listen(2, R"({"toolsListChanged":true,"resourceSubscriptions":["demo://readme"]})"));
  EXPECT_EQ(c.next().text,
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":2},"notifications":{}}})");
}

}  // namespace
