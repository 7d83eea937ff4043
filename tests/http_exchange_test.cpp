// One connection's HTTP without a socket: the same requests get the same answers however the
// reads cut their bytes.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "methods/methods.hpp"
#include "runtime/scheduler.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;

struct ExchangeFixture : ::testing::Test {
  asio::io_context io;
  Scheduler scheduler{0};
  methods::Catalogue catalogue = *methods::loadCatalogue();
  Subscribers subscribers;
  Handlers handlers = [this] {
    Handlers h = methods::handlers(catalogue, tools::starter([](int) {}));
    h.subscribers = &subscribers;
    return h;
  }();
  http::CommandLine options;
  // Every line that the Servers write, however it then goes.
  std::atomic<int> written = 0;
  Hub hub{io, options, [this](Server::Sink sink) {
            return std::make_unique<Server>([this, sink = std::move(sink)](const Outgoing& o) { ++written, sink(o); }, handlers,
                             scheduler, kSessionServerOptions);
          }};
  Admission admission{"127.0.0.1", {}};

  ~ExchangeFixture() override {
    std::lock_guard lock(hub.mu);
    hub.endAll();
  }

  // What the exchange answers to `bytes` delivered `step` at a time, and how it went on.
  std::pair<std::string, Next> feed(Exchange& exchange, std::string_view bytes, std::size_t step) {
    std::string in, out;
    Next next = Next::Read;
    while (!bytes.empty() || !in.empty()) {
      std::string_view piece = bytes.substr(0, step);
      bytes.remove_prefix(piece.size());
      in += piece;
      std::string_view view = in;
      std::size_t before = out.size();
      next = exchange.read(view, out);
      bool progress = view.size() != in.size() || out.size() != before;
      in.erase(0, in.size() - view.size());
      if (next != Next::Read || (piece.empty() && !progress)) break;
    }
    return {out, next};
  }

  static std::string post(const std::string& body, const std::string& session = {}) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nContent-Type: application/json\r\n"
                       "Accept: application/json, text/event-stream\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // A modern request: its params (with its _meta) and the header fields that mirror them.
  static std::string modern(std::string_view id, std::string_view method, std::string_view params,
                            std::string_view name = {}, std::string_view accept = "application/json, text/event-stream") {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                       R"(","params":{)" + std::string(params) + (params.empty() ? "" : ",") +
                       R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                       R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nContent-Type: application/json\r\nAccept: " +
                       std::string(accept) + "\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) +
                       "\r\n";
    if (!name.empty()) head += "Mcp-Name: " + std::string(name) + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The text that the stream of `exchange` has been given so far, and whether it was told to end.
  static std::pair<std::string, bool> streamed(Exchange& exchange) {
    std::string text;
    Stream::Taken taken = exchange.stream().stream->take(text);
    return {text, taken.state != Stream::Open};
  }
};

TEST_F(ExchangeFixture, AnswersTheSameHoweverTheReadsCutTheBytes) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})";
  const std::string big(200'000, 'a');  // a body far larger than one read
  std::vector<std::string> answers;
  for (std::size_t step : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    Exchange exchange(hub, admission, io.get_executor());
    auto [opened, next] = feed(exchange, post(initialize), step);
    ASSERT_EQ(next, Next::Read);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(opened, id, std::regex("Mcp-Session-Id: ([0-9a-f]+)")));
    std::string session = id[1];
    std::string requests = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session) +
                           post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session) +
                           post(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":")" + big + R"("}})",
                                session) +
                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
                           session + "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"id\r\n24\r\n\":4,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\r\n0\r\n\r\n";
    auto [answered, then] = feed(exchange, requests, step);
    EXPECT_EQ(then, Next::Read);
    answers.push_back(std::regex_replace(answered, std::regex(session), "SESSION"));
  }
  for (const std::string& a : answers) EXPECT_EQ(a, answers.front());
  EXPECT_NE(answers.front().find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answers.front();
  EXPECT_NE(answers.front().find(R"({"id":4,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answers.front();
  EXPECT_EQ(answers.front().find("HTTP/1.1 400"), std::string::npos) << answers.front().substr(0, 2000);
}

// The host of each request of a connection is checked, whatever the requests before it named.
TEST_F(ExchangeFixture, EachRequestOfAConnectionHasItsHostChecked) {
  auto preflight = [](std::string_view fields) { return "OPTIONS /mcp HTTP/1.1\r\n" + std::string(fields) + "\r\n"; };
  const std::string allowed = "Host: 127.0.0.1:3001\r\n", foreign = "Host: evil.test\r\n";
  Exchange exchange(hub, admission, io.get_executor());
  auto [answers, next] = feed(exchange,
                              preflight("") + preflight(allowed) + preflight(foreign) + preflight(allowed), 1 << 30);
  EXPECT_EQ(next, Next::Read);
  std::vector<std::string> statuses;
  std::regex status("HTTP/1.1 (\\d+)");
  for (auto it = std::sregex_iterator(answers.begin(), answers.end(), status); it != std::sregex_iterator(); ++it)
    statuses.push_back((*it)[1]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"403", "204", "403", "204"})) << answers;
}

TEST_F(ExchangeFixture, ModernRequestsAreAnsweredWithoutASession) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // the status line
    std::string body;    // a part of the answer's body
  };
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/serverInfo")";
  const Case cases[] = {
      {"a list", modern("1", "tools/list", ""), "HTTP/1.1 200 OK", meta},
      {"a call answered at once: an error that is a JSON-RPC answer like any other",
       modern("2", "tools/call", R"("name":"nope")", "nope"), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":2,"jsonrpc":"2.0"})"},
      {"a call whose tool needs no pause: answered with its request",
       modern("6", "tools/call", R"("name":"echo","arguments":{"text":"hi"})", "echo"), "HTTP/1.1 200 OK",
       R"(,"content":[{"text":"hi","type":"text"}],"isError":false,"resultType":"complete"}})"},
      {"an unknown method", modern("3", "ping", ""), "HTTP/1.1 404 Not Found",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":3,"jsonrpc":"2.0"})"},
      {"headers that disagree with the body", modern("4", "tools/call", R"("name":"echo")", "add"),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":-32020,"message":"Header mismatch: Mcp-Name header value 'add' does not match body value )"
       R"('echo'"},"id":4,"jsonrpc":"2.0"})"},
      {"a legacy session id is ignored",
       std::regex_replace(modern("5", "tools/list", ""), std::regex("\r\n\r\n"), "\r\nMcp-Session-Id: 00ff\r\n\r\n"),
       "HTTP/1.1 200 OK", meta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange(hub, admission, io.get_executor());
    auto [answer, next] = feed(exchange, c.request, 1 << 30);
    EXPECT_EQ(next, Next::Read);
    EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Mcp-Session-Id"), std::string::npos) << answer;
  }
  MutexLock lock(hub.mu);
  EXPECT_EQ(hub.size(), 0u);
}

// Pipelined calls that need no pause are answered in turn, as one write, with no stream and no task.
TEST_F(ExchangeFixture, PipelinedModernCallsAreAnsweredInTurn) {
  Exchange exchange(hub, admission, io.get_executor());
  std::string requests;
  for (int i = 0; i < 3; ++i) {
    requests += modern(std::to_string(i), "tools/call", R"("name":"echo","arguments":{"text":"e)" + std::to_string(i) + R"("})", "echo");
    requests += modern(std::to_string(10 + i), "tools/call", R"("name":"add","arguments":{"a":1,"b":)" + std::to_string(i) + "}", "add");
  }
  auto [answers, next] = feed(exchange, requests, 1 << 30);
  EXPECT_EQ(next, Next::Read);
  std::regex text(R"re(\{"text":"([^"]*)")re");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(answers.begin(), answers.end(), text); it != std::sregex_iterator(); ++it)
    texts.push_back((*it)[1]);
  EXPECT_EQ(texts, (std::vector<std::string>{"e0", "1", "e1", "2", "e2", "3"})) << answers;
  // The pool runs nothing until it is drained, and no line went to a session's sink: every answer
  // was made on the connection's thread and came back with its request.
  EXPECT_EQ(written, 0);
}

TEST_F(ExchangeFixture, AModernCallIsAStreamOfItsOwnWithoutEventIds) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange, modern(R"("c")", "tools/call", R"("name":"slow","arguments":{"seconds":0})", "slow"), 1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Mcp-Session-Id"), std::string::npos) << head;
  scheduler.drain();
  io.poll();
  auto [text, ended] = streamed(exchange);
  EXPECT_TRUE(ended);
  // One chunk: the response as the one event, with no id to resume from.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^[0-9a-f]+\r\ndata: \{"id":"c","jsonrpc":"2.0","result":\{.*\}\n\n\r\n$)")))
      << text;
  exchange.streamEnded();
}

TEST_F(ExchangeFixture, AModernCallWhoseClientTakesOnlyJsonIsAnsweredAsJsonOnceDone) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange,
                           modern("8", "tools/call", R"("name":"notify","arguments":{"steps":2},"_meta":{"progressToken":1})",
                                  "notify", "application/json"),
                           1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_EQ(head, "");  // the header comes with the answer
  scheduler.drain();
  io.poll();
  auto [text, ended] = streamed(exchange);
  EXPECT_TRUE(ended);
  // The progress notifications have no place in a JSON answer: the response alone.
  EXPECT_TRUE(text.starts_with(R"({"id":8,"jsonrpc":"2.0","result":{"_meta")")) << text;
  std::string answer;
  exchange.answerLater(text, std::nullopt, answer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text),
            std::string::npos)
      << answer;
  exchange.streamEnded();
}

TEST_F(ExchangeFixture, ClosingAModernCallsStreamCancelsIt) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange, modern("7", "tools/call", R"("name":"slow","arguments":{"seconds":60})", "slow"), 1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  int before = written;
  // The writer ends the stream when its client goes away; the drain ends the pause at once, and a
  // call that was not cancelled would answer then.
  exchange.streamEnded();
  scheduler.drain();
  io.poll();
  EXPECT_EQ(written, before);
}

TEST_F(ExchangeFixture, AListenIsAcknowledgedAndHeldUntilTheStopEndsItWithItsClosingResult) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange, modern(R"("l")", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"),
                           1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_EQ(head.find("Mcp-Session-Id"), std::string::npos) << head;
  io.poll();  // the acknowledgment reaches the stream once the connection's thread is free
  io.restart();
  auto [text, ended] = streamed(exchange);
  EXPECT_FALSE(ended);
  EXPECT_NE(text.find(R"(data: {"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
                      R"({"io.modelcontextprotocol/subscriptionId":"l"},"notifications":{}}})"
                      "\n\n"),
            std::string::npos)
      << text;
  // The stop waits for the stream, which the subscriptions' end closes with its last two events.
  bool drained = false;
  {
    MutexLock lock(hub.mu);
    hub.drain([&] { drained = true; });
  }
  io.poll();
  io.restart();
  EXPECT_FALSE(drained);
  subscribers.close();
  io.poll();
  io.restart();
  auto [last, closed] = streamed(exchange);
  EXPECT_TRUE(closed);
  std::size_t cancelled = last.find(R"(data: {"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":)"
                                    R"({"io.modelcontextprotocol/subscriptionId":"l"},"reason":"the server is shutting down","requestId":"l"}})");
  std::size_t result = last.find(R"(data: {"id":"l","jsonrpc":"2.0","result":{"_meta":)");
  EXPECT_NE(cancelled, std::string::npos) << last;
  EXPECT_NE(result, std::string::npos) << last;
  EXPECT_LT(cancelled, result) << last;
  exchange.streamEnded();
  io.poll();
  EXPECT_TRUE(drained);
}

TEST_F(ExchangeFixture, WithoutASessionGetAndDeleteAreNotAllowed) {
  for (std::string method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    Exchange exchange(hub, admission, io.get_executor());
    auto [answer, next] = feed(exchange,
                               method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nAccept: text/event-stream\r\n"
                                        "MCP-Protocol-Version: 2026-07-28\r\nLast-Event-ID: 3\r\n\r\n",
                               1 << 30);
    EXPECT_EQ(next, Next::Read);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << answer;
    EXPECT_NE(answer.find("Allow: POST, OPTIONS\r\n"), std::string::npos) << answer;
  }
}

TEST_F(ExchangeFixture, WhileStoppingModernCallsAndListensAreRefusedAndListsAnswered) {
  {
    MutexLock lock(hub.mu);
    hub.drain([] {});
  }
  const std::pair<std::string, std::string> cases[] = {
      {modern("1", "tools/call", R"("name":"echo","arguments":{"message":"x"})", "echo"), "HTTP/1.1 503"},
      {modern("2", "subscriptions/listen", ""), "HTTP/1.1 503"},
      {modern("3", "tools/list", ""), "HTTP/1.1 200"},
  };
  for (const auto& [request, status] : cases) {
    Exchange exchange(hub, admission, io.get_executor());
    auto [answer, next] = feed(exchange, request, 1 << 30);
    EXPECT_TRUE(answer.starts_with(status)) << answer;
  }
}

}  // namespace
