// What mcp-demo-http makes of a POST body: the core's own reading of the message, so that a body
// gets the answer that the same text gets as a stdio line; and the requests refused before the core
// acts on them (a reused call id, an Accept that cannot take the answer, a call while stopping).
#include "http/checks.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http_harness.hpp"
#include "launch_command.hpp"
#include "wire.hpp"

extern char** environ;

namespace {

using namespace httptest;
namespace http = boost::beast::http;
using mcpdemo::Outcome;
using mcpdemo::http::PostAnswer;

TEST(PostAnswer, StatusAndMediaTypeFollowFromTheOutcome) {
  struct Case {
    Outcome::Kind outcome;
    bool acceptsJson;
    int status;
    std::string_view mediaType;
  };
  const Case cases[] = {
      {Outcome::Kind::Invalid, true, 400, "application/json"},
      {Outcome::Kind::Invalid, false, 400, "application/json"},
      {Outcome::Kind::Notification, true, 202, ""},
      {Outcome::Kind::Response, true, 202, ""},
      {Outcome::Kind::Answered, true, 200, "application/json"},
      // A client that takes only events gets even an answer given at once as a stream.
      {Outcome::Kind::Answered, false, 200, "text/event-stream"},
      {Outcome::Kind::Started, true, 200, "text/event-stream"},
      {Outcome::Kind::Started, false, 200, "text/event-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "outcome " << static_cast<int>(c.outcome) << ", accepts JSON " << c.acceptsJson);
    PostAnswer answer = mcpdemo::http::postAnswer(c.outcome, c.acceptsJson);
    EXPECT_EQ(mcpdemo::http::statusOf(answer), c.status);
    EXPECT_EQ(mcpdemo::http::mediaTypeOf(answer), c.mediaType);
  }
}

// The lines that the stdio server writes for `input`, fed whole to a new process (started as the
// process tests start it).
std::vector<std::string> stdioLines(const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> command = launchCommand("MCP_DEMO_BINARY", MCP_DEMO_BINARY);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + command.back());
  // The inputs are small: the pipe takes them whole before the server answers.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) throw std::runtime_error("write failed");
  ::close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  return lines;
}

struct Answered {
  int status;
  std::vector<std::string> lines;  // the JSON body, or the data of the events after the priming one
};

// Posts `body` and reads the whole answer, whatever its shape.
Answered postLines(Connection& c, const std::string& body, const std::string& sid) {
  Reply head = c.open(http::verb::post, body, {{"Mcp-Session-Id", sid}});
  std::vector<SseEvent> events = c.rest();
  Answered a{head.status, {}};
  if (head.header("content-type") == "text/event-stream") {
    for (std::size_t i = 1; i < events.size(); ++i) a.lines.push_back(events[i].data);
  } else if (!c.streamBody().empty()) {
    a.lines.push_back(c.streamBody());
  }
  return a;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

TEST(PostBody, AnsweredAsTheSameTextIsAsAStdioLine) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  const std::string echo = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  struct Case {
    std::string what;
    std::string body;
    int status;
  };
  std::vector<Case> cases = {
      {"ping", kPing, 200},
      {"invalid JSON", R"({"jsonrpc":)", 400},
      {"a lone string", R"("ping")", 400},
      {"an empty batch", "[]", 400},
      {"a batch", "[" + kPing + "]", 400},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202},
      {"a notification with a null id", R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled"})", 202},
      {"a response nobody waits for", R"({"jsonrpc":"2.0","id":77,"result":{}})", 202},
      {"an error response", R"({"jsonrpc":"2.0","id":78,"error":{"code":-1,"message":"no"}})", 202},
      {"params that are no object", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[]})", 200},
      {"an unknown method", R"({"jsonrpc":"2.0","id":5,"method":"nope"})", 200},
      {"a tools/call answered at once", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})", 200},
      {"a tools/call that runs its tool", echo, 200},
  };
  // Every white space that intake trims, before and after a request answered at once, a call that
  // runs its tool, a notification and invalid JSON.
  const std::pair<const char*, std::string> blanks[] = {
      {"space", " "},         {"tab", "\t"},           {"line feed", "\n"},    {"vertical tab", "\v"},
      {"form feed", "\f"},    {"carriage return", "\r"}, {"U+0085", "\xC2\x85"}, {"U+00A0", "\xC2\xA0"},
      {"U+1680", "\xE1\x9A\x80"}, {"U+2000", "\xE2\x80\x80"}, {"U+200A", "\xE2\x80\x8A"}, {"U+2028", "\xE2\x80\xA8"},
      {"U+2029", "\xE2\x80\xA9"}, {"U+202F", "\xE2\x80\xAF"}, {"U+205F", "\xE2\x81\x9F"}, {"U+3000", "\xE3\x80\x80"},
  };
  for (const auto& [name, blank] : blanks) {
    cases.push_back({std::string("ping around ") + name, blank + kPing + blank, 200});
    cases.push_back({std::string("a tools/call after ") + name, blank + echo, 200});
    cases.push_back({std::string("a notification before ") + name, R"({"jsonrpc":"2.0","method":"n"})" + blank, 202});
    cases.push_back({std::string("invalid JSON around ") + name, blank + "{" + blank, 400});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Answered a = postLines(c, k.body, sid);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.lines, stdioLines(k.body + "\n"));
  }
}

TEST(PostBody, ABlankBodyIsAParseError) {
  HttpServer server;
  Connection c(server);
  std::string sid = openSession(c);
  const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})";
  for (std::string body : {"", " ", "\r\n", "\xC2\xA0\t"}) {
    SCOPED_TRACE("body \"" + body + "\"");
    Reply r = c.post(body, {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, parseError);
  }
}

TEST(PostBody, AFailedInitializeOpensNoSession) {
  HttpServer server({"--max-sessions", "1"});
  Connection c(server);
  Reply r = c.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, invalidParams(1, "params must be an object"));
  EXPECT_EQ(r.header("mcp-session-id"), "");
  EXPECT_NO_THROW(openSession(c));  // the one place in the table is still free
}

std::string refusal(const std::string& message) {
  return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":null,"jsonrpc":"2.0"})";
}

std::string roots = R"({"id":1001,"jsonrpc":"2.0","method":"roots/list","params":{}})";
std::string rootsAnswer = R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[]}})";
std::string clientAnswered(int id) {
  return text(id, R"(client answered: {\"jsonrpc\":\"2.0\",\"id\":1001,\"result\":{\"roots\":[]}})");
}

// A session in which call 5, ask_client, runs until the client answers it, on `running`; `c` is
// the client's other connection.
struct PostBodyWhileACallRuns : ::testing::Test {
  HttpServer server;
  Connection c{server};
  std::string sid = openSession(c);
  Connection running{server};

  void SetUp() override {
    running.open(http::verb::post, callBody(5, R"({"name":"ask_client"})"), {{"Mcp-Session-Id", sid}});
    ASSERT_EQ(running.next().value().data, "");
    ASSERT_EQ(running.next().value().data, roots);
  }
};

TEST_F(PostBodyWhileACallRuns, RefusedBeforeTheCoreActsAndTheRunningCallKeepsItsStream) {

  const std::string echo5 = callBody(5, R"({"name":"echo","arguments":{"text":"other"}})");
  const std::string echo6 = callBody(6, R"({"name":"echo","arguments":{"text":"other"}})");
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a call reusing the running id", echo5, {}, 409, "Conflict: a call with this id is still running"},
      {"the same after a form feed", "\f" + echo5, {}, 409, "Conflict: a call with this id is still running"},
      {"the same around no-break spaces", "\xC2\xA0" + echo5 + "\xC2\xA0", {}, 409,
       "Conflict: a call with this id is still running"},
      {"an unknown tool reusing the running id", callBody(5, R"({"name":"nope"})"), {}, 409,
       "Conflict: a call with this id is still running"},
      {"a call after a form feed, for a client that takes only JSON", "\f" + echo6, {{"Accept", "application/json"}}, 406,
       "Not Acceptable: Accept must include text/event-stream"},
      {"a ping after a form feed, for a client that takes only events", "\f" + kPing,
       {{"Accept", "text/event-stream"}}, 406, "Not Acceptable: Accept must include application/json"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Headers headers = k.headers;
    headers.emplace_back("Mcp-Session-Id", sid);
    Reply r = c.post(k.body, headers);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, refusal(k.message));
  }
  // The running call's stream carries its own answer and nothing else.
  EXPECT_EQ(c.post(rootsAnswer, {{"Mcp-Session-Id", sid}}).status, 202);
  std::vector<std::string> rest;
  for (const SseEvent& e : running.rest()) rest.push_back(e.data);
  EXPECT_EQ(rest, std::vector<std::string>{clientAnswered(5)});
}

TEST_F(PostBodyWhileACallRuns, WhileStoppingANewCallIsRefusedAndTheRunningOneAnswers) {

  server.signal(SIGTERM);
  // The signal has been taken once connections are refused.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.accepting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server.accepting()) << "still accepting connections 20 s after SIGTERM";

  Reply refused = c.post(callBody(6, R"({"name":"echo","arguments":{"text":"late"}})"), {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, refusal("Service Unavailable: the server is stopping"));
  // Everything else is still answered, the client's answer to the running call included.
  EXPECT_EQ(c.post(kPing, {{"Mcp-Session-Id", sid}}).body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(c.post(rootsAnswer, {{"Mcp-Session-Id", sid}}).status, 202);
  std::vector<std::string> rest;
  for (const SseEvent& e : running.rest()) rest.push_back(e.data);
  EXPECT_EQ(rest, std::vector<std::string>{clientAnswered(5)});
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
