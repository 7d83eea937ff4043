// The server in process, wired as the entry wires it, over a sink that records every line: what
// needs a short answer time-out, the routing information of each line, and the catalogues.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "methods/methods.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"
#include "valid_text.hpp"
#include "wire.hpp"
#include "written_lines.hpp"

namespace {

using namespace mcpdemo;
using namespace std::chrono_literals;

// A server with the real methods and tools, an answer time-out (20 ms unless told), and the lines it
// writes.
class InProcess {
 public:
  explicit InProcess(bool endableCalls = false, std::size_t modernCallsAtOnce = 0,
                     std::chrono::nanoseconds answerTimeout = 20ms)
      : catalogue_(*methods::loadCatalogue()),
        handlers_(methods::handlers(catalogue_, tools::starter([this](int status) { exitStatus = status; }))),
        scheduler_(2),
        server_(std::make_unique<Server>([this](const Outgoing& o) { lines_.record(o); }, handlers_, scheduler_,
                          ServerOptions{.answerTimeout = answerTimeout,
                                  .endableCalls = endableCalls,
                                  .modernCallsAtOnce = modernCallsAtOnce})) {}
  ~InProcess() { server_->running.wait(); }

  Outcome handle(const std::string& line) { return server_->handle(line); }
  Server& server() { return *server_; }

  // The next line written, waiting up to 10 s for it.
  Line next() { return lines_.next(); }
  // The lines written and not yet read, without waiting.
  std::size_t unread() { return lines_.unread(); }
  // Waits until every tool task has ended; true when no line is left unread.
  bool drained() {
    server_->running.wait();
    return lines_.unread() == 0;
  }

  int exitStatus = -1;

 private:
  methods::Catalogue catalogue_;
  Handlers handlers_;
  Scheduler scheduler_;
  WrittenLines lines_;
  std::unique_ptr<Server> server_;
};

std::string roots(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"roots/list","params":{}})"; }

TEST(AskClient, AnUnansweredRequestTimesOutAndALateAnswerIsDropped) {
  InProcess s;
  s.handle(call(7, R"({"name":"ask_client"})"));
  EXPECT_EQ(s.next(), (Line{roots(1001), "7", false}));
  // Ids that do not hold exactly the digits of the request's id answer nothing.
  s.handle(R"({"jsonrpc":"2.0","id":"1001","result":{}})");
  s.handle(R"({"jsonrpc":"2.0","id":1001.0,"result":{}})");
  EXPECT_EQ(s.next(), (Line{text(7, "the client did not answer within 0.02 s", true), "7", true}));
  s.handle(R"({"jsonrpc":"2.0","id":1001,"result":{}})");
  EXPECT_TRUE(s.drained());
}

TEST(AskClient, TheAnswerReachesItsOwnCall) {
  // However long the test takes to answer, the call waits for it: a time-out no test can reach.
  InProcess s(false, 0, std::chrono::hours(1));
  s.handle(call(1, R"({"name":"ask_client"})"));
  EXPECT_EQ(s.next().text, roots(1001));
  s.handle(R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[]}})");
  EXPECT_EQ(s.next().text, text(1, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1001,\"result\":{\"roots\":[]}})"));
}

TEST(Outgoing, EachLineNamesTheRequestItServes) {
  InProcess s;
  s.handle(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  EXPECT_EQ(s.next(), (Line{R"({"id":"a","jsonrpc":"2.0","result":{}})", R"("a")", true}));
  s.handle("{");
  EXPECT_EQ(s.next(), (Line{R"({"error":{"code":-32700,"message":"Parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})", "null", true}));
  s.handle(call(2, R"({"name":"notify","arguments":{"steps":1},"_meta":{"progressToken":5}})"));
  EXPECT_EQ(s.next(), (Line{R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"step 1/1","level":"info","logger":"demo"}})", "2", false}));
  EXPECT_EQ(s.next(), (Line{R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":5,"total":1}})", "2", false}));
  EXPECT_EQ(s.next(), (Line{text(2, "done after 1 steps"), "2", true}));
}

TEST(ServerHandle, SaysWhatItDidWithEachLine) {
  using K = Outcome::Kind;
  struct Case {
    const char* what;
    std::string line;
    K kind;
    std::string id;  // as it came
    bool failed;
  };
  const Case cases[] = {
      {"a blank line", " \t\xC2\xA0\r\n", K::Skipped, "", false},
      {"invalid JSON", "{\n", K::Invalid, "", true},
      {"a batch", "[]\n", K::Invalid, "", true},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::Notification, "", false},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", K::Notification, "", false},
      {"a response", R"({"jsonrpc":"2.0","id":1001,"result":{}})", K::Response, "", false},
      {"ping, after a form feed", "\f" R"({"jsonrpc":"2.0","id":"a","method":"ping"})", K::Answered, R"("a")", false},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1.0,"method":"nope"})", K::Answered, "1.0", true},
      {"params that are no object", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":1})", K::Answered, "2", true},
      {"a failed initialize", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":[]})",
       K::Answered, "3", true},
      {"an unknown tool", call(4, R"({"name":"nope"})"), K::Answered, "4", true},
      {"a call with params that are no object", call(5, "[]"), K::Answered, "5", true},
      {"a call that starts its tool", call(6, R"({"name":"fail"})"), K::Started, "6", false},
  };
  InProcess s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = s.handle(c.line);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.id, c.id);
    EXPECT_EQ(o.errorCode.has_value(), c.failed);
    // Whatever it answered was written before handle() returned, and only then.
    if (c.kind == K::Invalid || c.kind == K::Answered || c.kind == K::Started) s.next();
  }
  EXPECT_TRUE(s.drained());
}

// A transport that answers its client's requests in turn has a modern call of a small request run
// its tool at once: one that needs no pause is answered before handle() returns, with no task; one
// that pauses goes on on a task from its pause. Legacy calls, and larger requests, always start a
// task.
TEST(ServerHandle, AModernCallOfASmallRequestRunsItsToolAtOnce) {
  using K = Outcome::Kind;
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  auto modern = [&](int id, const std::string& params) {
    return call(id, params.substr(0, params.size() - 1) + "," + meta + "}");
  };
  struct Case {
    const char* what;
    std::string line;
    K kind;
    bool failed;
    std::string answer;  // the start of the response, when answered at once
  };
  const Case cases[] = {
      {"echo", modern(1, R"({"name":"echo","arguments":{"text":"hi"}})"), K::Answered, false,
       R"({"id":1,"jsonrpc":"2.0","result":{"_meta":)"},
      {"bad arguments: a tool result", modern(2, R"({"name":"add","arguments":{}})"), K::Answered, false,
       R"({"id":2,"jsonrpc":"2.0","result":{"_meta":)"},
      {"a capability the request lacks", modern(3, R"({"name":"ask_client"})"), K::Answered, true,
       R"({"error":)"},
      {"a tool that pauses", modern(4, R"({"name":"slow","arguments":{"seconds":0}})"), K::Started, false, ""},
      {"a request over the bound", modern(5, R"({"name":"echo","arguments":{"text":")" + std::string(300, 'a') + R"("}})"),
       K::Started, false, ""},
      {"a legacy call", call(6, R"({"name":"echo","arguments":{"text":"hi"}})"), K::Started, false, ""},
  };
  InProcess s(true, 256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = s.handle(c.line);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.errorCode.has_value(), c.failed);
    if (c.kind == K::Answered) {
      EXPECT_TRUE(s.server().running.idle());
      ASSERT_EQ(s.unread(), 1u);
      EXPECT_TRUE(s.next().text.starts_with(c.answer));
    } else {
      EXPECT_TRUE(s.next().isResponse);
    }
  }
  EXPECT_TRUE(s.drained());
}

// What a transport learns from readMessage without reading a method name: the era of a request,
// and whether it opens a session, starts a call or ends the handshake.
TEST(ReadMessage, SaysTheEraAndTheRoleOfEachMessage) {
  using R = Role;
  struct Case {
    const char* what;
    std::string line;
    Era era;
    R role;
  };
  const std::string modern = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", Era::Legacy, R::OpensSession},
      {"a modern initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + modern + "}}",
       Era::Modern, R::Plain},
      {"a legacy call", call(1, R"({"name":"echo"})"), Era::Legacy, R::StartsCall},
      {"a modern call", call(1, R"({"name":"echo",)" + modern + "}"), Era::Modern, R::StartsCall},
      {"a revision of any type", call(1, R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})"), Era::Modern,
       R::StartsCall},
      {"_meta not an object", call(1, R"({"_meta":"io.modelcontextprotocol/protocolVersion"})"), Era::Legacy,
       R::StartsCall},
      {"the revision outside _meta", call(1, R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       Era::Legacy, R::StartsCall},
      {"server/discover without _meta", R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", Era::Modern,
       R::Discovers},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Era::Legacy, R::Plain},
      {"a modern listen", R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{)" + modern + "}}",
       Era::Modern, R::Listens},
      {"a legacy listen", R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen"})", Era::Legacy, R::Plain},
      {"the handshake's end", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Era::Legacy, R::Initialized},
      {"tools/call as a notification", R"({"jsonrpc":"2.0","method":"tools/call"})", Era::Legacy, R::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inbound in = readMessage(c.line);
    EXPECT_EQ(in.era, c.era);
    EXPECT_EQ(in.role, c.role);
  }
}

TEST(Crash, TheEntryDecidesHowTheProcessEnds) {
  InProcess s;
  s.handle(call(3, R"({"name":"crash"})"));
  s.next();  // this entry keeps its process, so the call answers
  EXPECT_EQ(s.exitStatus, 3);
}

// A call holds the grant that its transport reserved for its request until its tool has read its
// arguments. A paused call then keeps its id and progress token only; the others keep it to their
// end, a question to the client while it waits. Whatever the path, the grant goes back once the call
// has answered, and the moment it is ended.
TEST(Grant, APausedCallKeepsItsIdAndTokenNotItsArgumentsAndItsEndGivesThemBack) {
  struct Case {
    std::string params;
    std::size_t paused;  // what a paused call keeps; 0 for a call that does not pause
  };
  const std::string pad(100'000, 'x');
  const std::string ask = R"({"name":"ask_client","arguments":{"pad":")" + pad + R"("}})";
  const std::string askLine = R"({"jsonrpc":"2.0","id":"call-7","method":"tools/call","params":)" + ask + "}";
  const Case cases[] = {
      {R"({"name":"slow","arguments":{"seconds":60,"pad":")" + pad + R"("},"_meta":{"progressToken":"tok"}})",
       std::string(R"("call-7")").size() + std::string(R"("tok")").size()},
      {ask, askLine.size()},  // its arguments, while it waits ten seconds for the client
      {R"({"name":"echo","arguments":{"text":")" + pad + R"("}})", 0},
      {R"({"name":"nothing"})", 0},  // unknown: answered at once
  };
  methods::Catalogue catalogue = *methods::loadCatalogue();
  Handlers handlers = methods::handlers(catalogue, tools::starter([](int) {}));
  Scheduler scheduler(2);
  Budget budget(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.substr(0, 40));
    std::mutex mu;
    std::string answer;  // guarded by mu
    std::optional<std::size_t> heldAsAnswered;  // guarded by mu
    Server server(
        [&](const Outgoing& o) {
          std::lock_guard lock(mu);
          answer = o.line;
          if (o.isResponse) heldAsAnswered = budget.used();
        },
        handlers, scheduler, ServerOptions{.endableCalls = true});
    std::string line = R"({"jsonrpc":"2.0","id":"call-7","method":"tools/call","params":)" + c.params + "}";
    ASSERT_TRUE(budget.take(line.size()));
    server.handle(readMessage(line), Grant(budget, line.size()));
    if (c.paused) {
      // The tool task lets go of the arguments as it starts its pause.
      for (int i = 0; i < 10'000 && budget.used() != c.paused; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(budget.used(), c.paused);
      // Ending the call gives its bytes back there and then, before its task has run again.
      server.endCalls();
      EXPECT_EQ(budget.used(), 0u);
    }
    server.running.wait();
    EXPECT_EQ(budget.used(), 0u);
    // A call ended while paused writes nothing more; the others answered.
    std::lock_guard lock(mu);
    EXPECT_EQ(answer.find(R"("id":"call-7")") != std::string::npos, c.paused == 0) << answer;
    // A client that has the answer finds the bytes free.
    EXPECT_EQ(heldAsAnswered.value_or(0), 0u);
  }
}

// Each request ends with exactly one answer. A second is dropped, and a responder that goes without
// an answer or a withdrawal is a fault: the Debug builds stop at both (so every suite run under a
// sanitizer checks each path it takes). An answer given before goOn() comes back with its code when
// the transport asks for it; after, it goes to the sink. The grant goes back with the answer.
TEST(Responder, AnswersExactlyOnce) {
  Scheduler scheduler(0);
  Handlers handlers;
  std::vector<std::string> sent;
  Server server([&](const Outgoing& o) { sent.emplace_back(o.line); }, handlers, scheduler);
  Budget budget(100);
  ASSERT_TRUE(budget.take(60));
  Outcome outcome;
  {
    Responder now(server, json::Valid::null(), Era::Legacy, Grant(budget, 60), outcome, true);
    now.reply(std::unexpected(errors::methodNotFound("x")));
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_DEBUG_DEATH(now.reply(json::Value::object()), "answered twice");
  }
  EXPECT_EQ(outcome.errorCode, -32601);
  EXPECT_EQ(outcome.response, R"({"error":{"code":-32601,"message":"Method not found: x"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(sent.empty());
  {
    Responder later(server, json::Valid::null(), Era::Legacy, {}, outcome, true);
    later.goOn();
    later.reply(json::Value::object());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"id":null,"jsonrpc":"2.0","result":{}})"}));
  { Responder(server, json::Valid::null(), Era::Legacy, {}, outcome, false).withdraw(); }
  EXPECT_DEBUG_DEATH({ Responder lost(server, json::Valid::null(), Era::Legacy, {}, outcome, false); },
                     "without an answer");
  EXPECT_EQ(sent.size(), 1u);
}

// A transport whose clients can go away ends calls of either era: cancel() one by its id, and
// endCalls() the rest. Each stops at once, sleeping or sending as it goes, and writes nothing more:
// whatever notify had sent before the end came may be there, but never a response.
TEST(EndCalls, EveryCallStopsAndWritesNothingMore) {
  InProcess p(true);
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  p.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":60}}})");
  p.handle(R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"slow","arguments":{"seconds":60},)" +
           meta + "}}");
  p.handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"notify","arguments":{"steps":10}}})");
  p.server().cancel("1");
  p.server().cancel("99");  // no such call: nothing happens
  p.server().endCalls();
  // drained() waits for every call to stop: a minute unless they did.
  while (!p.drained()) {
    Line line = p.next();
    EXPECT_FALSE(line.isResponse) << line.text;
    EXPECT_EQ(line.requestID, "3") << line.text;
  }
}

TEST(Catalogue, NamesTheToolsOfTheToolTable) {
  methods::Catalogue c = *methods::loadCatalogue();
  std::multiset<std::string> listed(c.toolNames.begin(), c.toolNames.end());
  std::multiset<std::string> table;
  for (const tools::Tool& t : tools::toolTable()) table.emplace(t.name);
  EXPECT_EQ(listed, table);
}

// The full catalogue lists the default catalogue's tools, resources and prompts first, as they are,
// and then its sections'.
TEST(Catalogue, FullBeginsWithTheDefaults) {
  methods::Catalogue spec = *methods::loadCatalogue(CatalogueKind::Spec);
  auto full = methods::loadCatalogue(CatalogueKind::Full);
  ASSERT_TRUE(full) << full.error();
  ASSERT_GT(full->toolNames.size(), spec.toolNames.size());
  EXPECT_TRUE(std::equal(spec.toolNames.begin(), spec.toolNames.end(), full->toolNames.begin()));
  EXPECT_EQ(full->toolTable.size(), full->toolNames.size());
  for (auto member : {&methods::Catalogue::resources, &methods::Catalogue::resourceTemplates, &methods::Catalogue::prompts}) {
    std::vector<json::Valid> mine = *json::elements(spec.*member), all = *json::elements(*full.*member);
    ASSERT_GE(all.size(), mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(all[i].text(), mine[i].text());
  }
}

TEST(Catalogue, OffersTheColoursOfTheImageTool) {
  methods::Catalogue c = *methods::loadCatalogue();
  auto image = std::find(c.toolNames.begin(), c.toolNames.end(), "image");
  ASSERT_NE(image, c.toolNames.end());
  json::Valid d = c.tools[static_cast<std::size_t>(image - c.toolNames.begin())];
  std::optional<json::Valid> color = json::findObject(d, "inputSchema");
  for (std::string_view member : {"properties", "color"}) color = color ? json::findObject(*color, member) : std::nullopt;
  ASSERT_TRUE(color);
  std::vector<std::string> offered;
  for (json::Valid e : json::elements(*json::find(*color, "enum")).value_or(std::vector<json::Valid>{}))
    offered.push_back(json::decodeString(e.text()));
  EXPECT_EQ(offered, std::vector<std::string>(kColours.begin(), kColours.end()));
}

}  // namespace
