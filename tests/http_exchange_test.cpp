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

// Members are built from top to bottom and destroyed in reverse, so their order matters: handlers
// is made from catalogue and points at subscribers, and the hub's factory uses written, handlers
// and scheduler. Keep hub below everything it uses. GoogleTest builds a new fixture for each test,
// so sessions, a stop or a count do not carry over from one test to the next.
struct ExchangeFixture : ::testing::Test {
  asio::io_context io;
  // Work given to this scheduler waits until a test calls drain(). The test therefore decides when
  // a tool call goes on, and can look at the exchange before that.
  Scheduler scheduler{0};
  methods::Catalogue catalogue = *methods::loadCatalogue();
  Subscribers subscribers;
  // The lambda is called on the spot, so handlers is complete before hub is built with it. It
  // stores the address of subscribers, which is how a test can end the subscriptions through the
  // fixture's own object.
  Handlers handlers = [this] {
    Handlers h = methods::handlers(catalogue, tools::starter([](int) {}));
    h.subscribers = &subscribers;
    return h;
  }();
  http::CommandLine options;
  // Every line that the Servers write, however it then goes.
  std::atomic<int> written = 0;
  // The factory wraps each sink so that a line is counted and then passed on; the comma operator
  // fixes that order. Both lambdas hold this, so the fixture has to stay in place and outlive the
  // Servers made here.
  Hub hub{io, options, handlers, [this](Server::Sink sink) {
            return std::make_unique<Server>([this, sink = std::move(sink)](const Outgoing& o) { ++written, sink(o); }, handlers,
                             scheduler, kSessionServerOptions);
          }};
  Admission admission{"127.0.0.1", {}};

  // The sessions are ended while all the members they use still exist. The guard is released at
  // the end of this body, before hub, which owns the mutex, is destroyed.
  ~ExchangeFixture() override {
    std::lock_guard lock(hub.mu);
    hub.endAll();
  }

  // What the exchange answers to `bytes` delivered `step` at a time, and how it went on.
  std::pair<std::string, Next> feed(Exchange& exchange, std::string_view bytes, std::size_t step) {
    // `in` holds what has been delivered but not yet consumed, as a connection's read buffer
    // would; `out` gathers the answers of all rounds.
    std::string in, out;
    Next next = Next::Read;
    // The loop goes on after `bytes` has run out, with empty pieces, because one read() need not
    // consume all it is given. With a step of 1 << 30 several pipelined requests arrive in the
    // first round, and any left over are picked up in later ones.
    while (!bytes.empty() || !in.empty()) {
      std::string_view piece = bytes.substr(0, step);
      bytes.remove_prefix(piece.size());
      in += piece;
      std::string_view view = in;
      std::size_t before = out.size();
      // read() moves the front of `view` past what it consumed and appends its answer to `out`.
      // `view` points into `in`, so it is made anew each round, after the append that may move the
      // buffer.
      next = exchange.read(view, out);
      bool progress = view.size() != in.size() || out.size() != before;
      // Drops the consumed front only: if 10 bytes were held and `view` still has 4, the first 6
      // go and the 4 wait for the next piece.
      in.erase(0, in.size() - view.size());
      // Anything but Next::Read hands control to the caller, and the bytes not yet delivered are
      // dropped. The second condition ends the loop on an incomplete request: with no new bytes,
      // nothing consumed and nothing answered, another round would be the same forever.
      if (next != Next::Read || (piece.empty() && !progress)) break;
    }
    return {out, next};
  }

  // Builds a legacy request: it names no protocol version in its header. An empty `session` leaves
  // the session header out, as initialize needs, since the id is only known from its answer.
  static std::string post(const std::string& body, const std::string& session = {}) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nContent-Type: application/json\r\n"
                       "Accept: application/json, text/event-stream\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // A modern request: its params (with its _meta) and the header fields that mirror them.
  static std::string modern(std::string_view id, std::string_view method, std::string_view params,
                            std::string_view name = {}, std::string_view accept = "application/json, text/event-stream") {
    // `id` and `params` are pasted in as raw JSON. A string id must bring its own quotes, as "c"
    // does, and `params` is a list of members without braces. A comma is put before _meta only
    // when there are members, so empty params still give a valid object.
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                       R"(","params":{)" + std::string(params) + (params.empty() ? "" : ",") +
                       R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                       R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nContent-Type: application/json\r\nAccept: " +
                       std::string(accept) + "\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) +
                       "\r\n";
    // Leaving the name out sends no Mcp-Name at all, which is how a test makes a request without
    // it. A name that differs from the body's gives a header mismatch.
    if (!name.empty()) head += "Mcp-Name: " + std::string(name) + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The text that the stream of `exchange` has been given so far, and whether it was told to end.
  static std::pair<std::string, bool> streamed(Exchange& exchange) {
    std::string text;
    // Call this only once feed() has returned Next::Stream, because the stream is used without a
    // check. Any state other than Open counts as the end.
    Stream::Taken taken = exchange.stream().stream->take(text);
    return {text, taken.state != Stream::Open};
  }
};

TEST_F(ExchangeFixture, AnswersTheSameHoweverTheReadsCutTheBytes) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})";
  // At 4096 bytes a time this body needs about 49 reads, and at 7 or 1 far more, so the exchange
  // has to keep a partial body across many calls.
  const std::string big(200'000, 'a');  // a body far larger than one read
  std::vector<std::string> answers;
  // The first step delivers everything in one piece and is the yardstick for the others. One byte
  // cuts at every possible place, including inside a CRLF or a chunk size; seven makes the cuts
  // drift across the fields.
  for (std::size_t step : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    Exchange exchange(hub, admission, io.get_executor());
    // initialize is fed by itself because the requests after it must carry the session id from its
    // answer.
    auto [opened, next] = feed(exchange, post(initialize), step);
    ASSERT_EQ(next, Next::Read);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(opened, id, std::regex("Mcp-Session-Id: ([0-9a-f]+)")));
    std::string session = id[1];
    // Four pipelined requests: a notification, a ping, a read with the huge uri and a chunked
    // ping. The chunk sizes are hexadecimal: the first chunk is the 4 bytes `{"id`, the second the
    // remaining 36 bytes, written 24. The cut falls inside the "id" key, so the body only parses
    // once the chunks are joined. Recount both sizes if that JSON changes.
    std::string requests = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session) +
                           post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session) +
                           post(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":")" + big + R"("}})",
                                session) +
                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
                           session + "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"id\r\n24\r\n\":4,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\r\n0\r\n\r\n";
    auto [answered, then] = feed(exchange, requests, step);
    EXPECT_EQ(then, Next::Read);
    // Each round opens a session of its own with its own id. Without this replacement the answers
    // could differ by the id alone and the comparison would fail.
    answers.push_back(std::regex_replace(answered, std::regex(session), "SESSION"));
  }
  for (const std::string& a : answers) EXPECT_EQ(a, answers.front());
  // The loop above would also pass if every round gave the same wrong text or none, so the two
  // pings' answers are looked for as well. The second shows that the chunked body was read.
  EXPECT_NE(answers.front().find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answers.front();
  EXPECT_NE(answers.front().find(R"({"id":4,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answers.front();
  EXPECT_EQ(answers.front().find("HTTP/1.1 400"), std::string::npos) << answers.front().substr(0, 2000);
}

// The host of each request of a connection is checked, whatever the requests before it named.
TEST_F(ExchangeFixture, EachRequestOfAConnectionHasItsHostChecked) {
  // Each field must end in its own CRLF; the last CRLF closes the header. With empty `fields` the
  // request has no Host at all.
  auto preflight = [](std::string_view fields) { return "OPTIONS /mcp HTTP/1.1\r\n" + std::string(fields) + "\r\n"; };
  const std::string allowed = "Host: 127.0.0.1:3001\r\n", foreign = "Host: evil.test\r\n";
  Exchange exchange(hub, admission, io.get_executor());
  // All four requests arrive in one read on one connection: no host, an allowed one, a foreign
  // one, then an allowed one again.
  auto [answers, next] = feed(exchange,
                              preflight("") + preflight(allowed) + preflight(foreign) + preflight(allowed), 1 << 30);
  EXPECT_EQ(next, Next::Read);
  std::vector<std::string> statuses;
  // The regex needs a name: the iterators keep a pointer to it, so a temporary would be gone
  // before the loop used it.
  std::regex status("HTTP/1.1 (\\d+)");
  for (auto it = std::sregex_iterator(answers.begin(), answers.end(), status); it != std::sregex_iterator(); ++it)
    statuses.push_back((*it)[1]);
  // The third status shows that an allowed host does not vouch for the next request, the fourth
  // that a refusal does not stick or close the connection.
  EXPECT_EQ(statuses, (std::vector<std::string>{"403", "204", "403", "204"})) << answers;
}

TEST_F(ExchangeFixture, ModernRequestsAreAnsweredWithoutASession) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // the status line
    std::string body;    // a part of the answer's body
  };
  // A piece of the _meta found in a list's result. It stands for a successful answer without
  // pinning the whole list.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/serverInfo")";
  // Each row is fed to a new Exchange, so no row depends on another. In the last row the blank
  // line after the header is replaced by one more field and a blank line; this works because the
  // body holds no blank line of its own.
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
      {"a method of a section the catalogue lacks, without the Mcp-Name that it would need",
       modern("7", "tasks/get", R"("taskId":"t1")"), "HTTP/1.1 404 Not Found",
       R"({"error":{"code":-32601,"message":"Method not found: tasks/get"},"id":7,"jsonrpc":"2.0"})"},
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
    // Holds for the 404 and 400 rows too: a refusal is a JSON-RPC answer with a JSON content type,
    // not a bare status.
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Mcp-Session-Id"), std::string::npos) << answer;
  }
  // The hub's size is read under its mutex. It is still zero after all the rows, so none of these
  // requests opened a session that stayed.
  MutexLock lock(hub.mu);
  EXPECT_EQ(hub.size(), 0u);
}

// Pipelined calls that need no pause are answered in turn, as one write, with no stream and no task.
TEST_F(ExchangeFixture, PipelinedModernCallsAreAnsweredInTurn) {
  Exchange exchange(hub, admission, io.get_executor());
  std::string requests;
  // The calls alternate between the two tools, with ids 0, 10, 1, 11, 2, 12, so an answer out of
  // turn shows up in the texts.
  for (int i = 0; i < 3; ++i) {
    requests += modern(std::to_string(i), "tools/call", R"("name":"echo","arguments":{"text":"e)" + std::to_string(i) + R"("})", "echo");
    requests += modern(std::to_string(10 + i), "tools/call", R"("name":"add","arguments":{"a":1,"b":)" + std::to_string(i) + "}", "add");
  }
  auto [answers, next] = feed(exchange, requests, 1 << 30);
  EXPECT_EQ(next, Next::Read);
  // The raw string needs the delimiter `re` because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  std::regex text(R"re(\{"text":"([^"]*)")re");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(answers.begin(), answers.end(), text); it != std::sregex_iterator(); ++it)
    texts.push_back((*it)[1]);
  // echo returns e0, e1 and e2, and add returns 1 + 0, 1 + 1 and 1 + 2, interleaved in the order
  // of the requests.
  EXPECT_EQ(texts, (std::vector<std::string>{"e0", "1", "e1", "2", "e2", "3"})) << answers;
  // The pool runs nothing until it is drained, and no line went to a session's sink: every answer
  // was made on the connection's thread and came back with its request.
  EXPECT_EQ(written, 0);
}

// Even with a pause of 0 seconds, the slow tool's call is not answered along with its request:
// feed() returns the header only and the event follows on the stream. In the pattern for that
// event `.` does not match a newline, so a second event in the text would make the test fail.
TEST_F(ExchangeFixture, AModernCallIsAStreamOfItsOwnWithoutEventIds) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange, modern(R"("c")", "tools/call", R"("name":"slow","arguments":{"seconds":0})", "slow"), 1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Mcp-Session-Id"), std::string::npos) << head;
  // The order matters: drain() lets the call finish, then poll() runs what was posted to the
  // connection's io_context. Until both have run, the stream need not hold the response.
  scheduler.drain();
  io.poll();
  auto [text, ended] = streamed(exchange);
  EXPECT_TRUE(ended);
  // One chunk: the response as the one event, with no id to resume from.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^[0-9a-f]+\r\ndata: \{"id":"c","jsonrpc":"2.0","result":\{.*\}\n\n\r\n$)")))
      << text;
  // The test plays the connection's writer here and reports that the stream is over before the
  // exchange is destroyed.
  exchange.streamEnded();
}

TEST_F(ExchangeFixture, AModernCallWhoseClientTakesOnlyJsonIsAnsweredAsJsonOnceDone) {
  Exchange exchange(hub, admission, io.get_executor());
  auto [head, next] = feed(exchange,
                           modern("8", "tools/call", R"("name":"notify","arguments":{"steps":2},"_meta":{"progressToken":1})",
                                  "notify", "application/json"),
                           1 << 30);
  // Next::Stream is returned here too, although the client takes no event stream: the answer is
  // not ready, so it is collected through the same stream object, but without event or chunk
  // framing.
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_EQ(head, "");  // the header comes with the answer
  scheduler.drain();
  io.poll();
  auto [text, ended] = streamed(exchange);
  EXPECT_TRUE(ended);
  // The progress notifications have no place in a JSON answer: the response alone.
  EXPECT_TRUE(text.starts_with(R"({"id":8,"jsonrpc":"2.0","result":{"_meta")")) << text;
  std::string answer;
  // Once the whole body is known, answerLater() puts the header in front of it. Content-Length can
  // only be given now, as it is the size of the collected text.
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
  // Counted after feed(), so only lines written from here on matter to the comparison at the end.
  int before = written;
  // The writer ends the stream when its client goes away; the drain ends the pause at once, and a
  // call that was not cancelled would answer then.
  exchange.streamEnded();
  scheduler.drain();
  io.poll();
  // No line was written after the client left: the call ended without an answer, although its
  // pause was cut short.
  EXPECT_EQ(written, before);
}

TEST_F(ExchangeFixture, AListenIsAcknowledgedAndHeldUntilTheStopEndsItWithItsClosingResult) {
  Exchange exchange(hub, admission, io.get_executor());
  // The client asks for toolsListChanged, but the acknowledgment expected below has an empty
  // `notifications` object: it states what was granted, not what was asked for.
  auto [head, next] = feed(exchange, modern(R"("l")", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"),
                           1 << 30);
  ASSERT_EQ(next, Next::Stream) << head;
  EXPECT_EQ(head.find("Mcp-Session-Id"), std::string::npos) << head;
  io.poll();  // the acknowledgment reaches the stream once the connection's thread is free
  // A poll() that runs out of work leaves the io_context stopped, and a later poll() would return
  // without running anything. Each poll() that is followed by another therefore needs a restart().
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
    // The callback is to run once nothing is left to wait for. The listen's stream is still open,
    // so `drained` must stay false through the next poll().
    hub.drain([&] { drained = true; });
  }
  io.poll();
  io.restart();
  EXPECT_FALSE(drained);
  // This is what ends the listen: the cancelled notification and the closing result are written,
  // and the stream is closed behind them.
  subscribers.close();
  io.poll();
  io.restart();
  auto [last, closed] = streamed(exchange);
  EXPECT_TRUE(closed);
  std::size_t cancelled = last.find(R"(data: {"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":)"
                                    R"({"io.modelcontextprotocol/subscriptionId":"l"},"reason":"the server is shutting down","requestId":"l"}})");
  std::size_t result = last.find(R"(data: {"id":"l","jsonrpc":"2.0","result":{"_meta":)");
  // Both finds are checked before the order is compared. npos is the largest value, so the
  // comparison alone would also pass if the result were missing.
  EXPECT_NE(cancelled, std::string::npos) << last;
  EXPECT_NE(result, std::string::npos) << last;
  EXPECT_LT(cancelled, result) << last;
  // A closed stream is not enough for the stop. Only when the writer reports that it is done does
  // the hub let go of the stream, and the next poll() runs the callback.
  exchange.streamEnded();
  io.poll();
  EXPECT_TRUE(drained);
}

TEST_F(ExchangeFixture, WithoutASessionGetAndDeleteAreNotAllowed) {
  // `method` is a std::string so that + can join it to the literals. The request also carries a
  // Last-Event-ID, which must not lead to a resumed stream.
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
    // The stop begins here and stays in force for the rest of the test; there is nothing to wait
    // for, so the callback is empty. The braces release the mutex before any request is fed.
    hub.drain([] {});
  }
  // The listen has no filter, which gets an invalid params error from a running server, as the
  // edge cases below show. The 503 here means that the stop is looked at first. A list needs no
  // held stream or tool call and is still answered.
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

// The edge cases of the modern revision at the endpoint, each with the words of the 2026-07-28
// documents that decide it, beside the legacy answers that stay as they were. Each row is one
// request on a connection of its own; the answer's status, and its body's error code and id.
TEST_F(ExchangeFixture, ModernEdgeCasesAreAnsweredAsTheDocumentsSay) {
  // Unlike the _meta in modern(), this one declares the roots capability, which the rows that
  // answer ask_client's question about roots rely on.
  const std::string kMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                            R"("io.modelcontextprotocol/clientCapabilities":{"roots":{}}})";
  // A POST of `body` with `fields` (the modern revision's unless they name it themselves).
  auto raw = [](std::string_view body, std::string fields) {
    // Rows that test the version header or speak the legacy revision name the field themselves;
    // adding it again would send it twice. Content-Type is never added here, so each row has to
    // bring its own.
    if (fields.find("MCP-Protocol-Version") == std::string::npos) fields += "MCP-Protocol-Version: 2026-07-28\r\n";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nAccept: application/json, text/event-stream\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string json = "Content-Type: application/json\r\n";
  // A modern request of `method` whose params are `members` and kMeta.
  auto request = [&](std::string_view method, std::string_view members, std::string_view name = {},
                     std::string fields = {}) {
    // The id is always 7, so the table can expect "7" wherever the id could be read from the body.
    std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":{)" +
                       std::string(members) + (members.empty() ? "" : ",") + kMeta + "}}";
    fields = json + "Mcp-Method: " + std::string(method) + "\r\n" + fields;
    if (!name.empty()) fields += "Mcp-Name: " + std::string(name) + "\r\n";
    return raw(body, fields);
  };
  auto listRequest = [&](std::string_view method) { return request(method, R"("cursor":"1")"); };
  // Sends the call as a client does when it comes back with its answer: `responses` is the raw
  // JSON given under the key "roots", so a row can make it malformed at any depth.
  auto askWith = [&](std::string_view responses) {
    return request("tools/call", R"("name":"ask_client","inputResponses":{"roots":)" + std::string(responses) + "}",
                   "ask_client");
  };
  const std::string legacyNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string toolsList =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{)" + kMeta + "}}";

  // What a modern refusal carries: -32000 to -32019 are not for new implementations, and the
  // codes of the documents' own range have other meanings.
  const char* kNotLegacyCodes =
      "basic/index.mdx: \"-32000 to -32019 - legacy. [...] new implementations SHOULD NOT use codes from this "
      "sub-range at all.\" \"New error codes for purposes not defined by this specification SHOULD be allocated "
      "outside the JSON-RPC reserved range (-32768 to -32000)\"";
  const char* kNoId =
      "basic/index.mdx: \"Error responses MUST include the same ID as the request they correspond to (except in "
      "error cases where the ID could not be read due a malformed request).\" schema.json: JSONRPCErrorResponse "
      "requires only \"error\" and \"jsonrpc\", and an id is a string or an integer, never null";
  // `id` tells apart three outcomes: "7" for an echoed id, "null" for a legacy error that writes
  // null, and nothing for an answer without the key. `words` goes into the trace, so a failing row
  // prints the rule it breaks.
  struct Case {
    const char* what;
    const char* words;  // what the documents say of it
    std::string request;
    int status;
    std::optional<std::int64_t> code;  // the error's; nothing for no error
    std::optional<std::string> id;     // the answer's id as written; nothing for none
    bool stopping = false;             // the server stops first (for good: the last rows)
  };
  // The status and the error code vary separately: invalid params in a well-formed call come with
  // 200, a missing revision with 400. Refusals for a foreign Origin or a stop carry -31000 in the
  // modern revision, while the legacy rows keep -32000. The row over the limit announces
  // kBodyLimit + 1 bytes but sends none, so it must be refused from its header alone.
  const Case cases[] = {
      // Bodies that hold no request, under the modern revision's header.
      {"a modern notification",
       "basic/transports/streamable-http.mdx: \"If the server accepts it, the server MUST return HTTP status code "
       "202 Accepted with no body.\"",
       raw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", json), 202,
       std::nullopt, std::nullopt},
      {"invalid JSON", kNoId, raw(R"({"jsonrpc":"2.0","id":7,"method")", json), 400, -32700, std::nullopt},
      {"a batch",
       "basic/transports/streamable-http.mdx: \"The body of the HTTP POST MUST be a single JSON-RPC request or "
       "notification.\"",
       raw("[" + toolsList + "]", json), 400, -32600, std::nullopt},
      {"a legacy notification without a session: the legacy session error", "(legacy)", raw(legacyNotification,
       json + "MCP-Protocol-Version: 2025-06-18\r\n"), 400, -32000, "null"},

      // The Base64 form of Mcp-Name only.
      {"the revision in the Base64 form",
       "basic/transports/streamable-http.mdx: \"For headers that permit the Base64 sentinel encoding (Mcp-Name and "
       "Mcp-Param-{Name}), servers MUST decode encoded values\"",
       raw(toolsList, json + "MCP-Protocol-Version: =?base64?MjAyNi0wNy0yOA==?=\r\nMcp-Method: tools/list\r\n"), 400,
       -32020, "7"},
      {"the method in the Base64 form", "(the same)",
       raw(toolsList, json + "Mcp-Method: =?base64?dG9vbHMvbGlzdA==?=\r\n"), 400, -32020, "7"},
      {"the name in the Base64 form",
       "(the same) \"servers MUST decode an encoded Mcp-Name or Mcp-Param-{Name} value before comparing it\"",
       request("tools/call", R"("name":"echo","arguments":{"text":"hi"})", "=?base64?ZWNobw==?="), 200,
       std::nullopt, "7"},

      // Refusals.
      {"a foreign Origin",
       "basic/transports/streamable-http.mdx: \"servers MUST respond with HTTP 403 Forbidden. The HTTP response body "
       "MAY comprise a JSON-RPC error response that has no id.\"",
       request("tools/list", "", {}, "Origin: http://evil.test\r\n"), 403, -31000, std::nullopt},
      {"a foreign Origin, legacy", "(legacy)",
       raw(legacyNotification, json + "MCP-Protocol-Version: 2025-06-18\r\nOrigin: http://evil.test\r\n"), 403,
       -32000, "null"},
      {"GET", "basic/transports/streamable-http.mdx: \"HTTP GET or DELETE to the MCP endpoint: respond with 405 "
       "Method Not Allowed.\"",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nAccept: text/event-stream\r\nMCP-Protocol-Version: "
       "2026-07-28\r\n\r\n",
       405, -32600, std::nullopt},
      {"DELETE with a session id", "(the same) \"An Mcp-Session-Id header on a request: ignore it\"",
       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nMcp-Session-Id: 00ff\r\nMCP-Protocol-Version: "
       "2026-07-28\r\n\r\n",
       405, -32600, std::nullopt},
      {"an Accept without JSON", kNotLegacyCodes,
       std::regex_replace(request("tools/list", ""), std::regex("Accept: [^\r]*"), "Accept: text/html"), 406, -32600,
       "7"},
      {"a body over the limit", kNotLegacyCodes,
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nContent-Type: application/json\r\nMCP-Protocol-Version: "
       "2026-07-28\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       413, -32600, std::nullopt},
      {"a body that is not JSON", kNotLegacyCodes,
       raw(toolsList, "Content-Type: text/plain\r\nMcp-Method: tools/list\r\n"), 415, -32600, std::nullopt},

      // Malformed requests: invalid params.
      {"the client's capabilities without the revision",
       "basic/versioning.mdx: \"A request carrying modern per-request _meta is served statelessly according to this "
       "revision.\" basic/index.mdx: \"A request missing any required field is malformed; the server MUST reject it "
       "with JSON-RPC error code -32602 (Invalid params). On HTTP, the response status MUST be 400 Bad Request.\"",
       raw(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{)"
           R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
           json + "Mcp-Method: tools/list\r\n"),
       400, -32602, "7"},
      {"a cursor on resources/list",
       "server/utilities/pagination.mdx: \"Invalid cursors SHOULD result in an error with code -32602 (Invalid "
       "params).\"",
       listRequest("resources/list"), 200, -32602, "7"},
      {"a cursor on resources/templates/list", "(the same)", listRequest("resources/templates/list"), 200, -32602,
       "7"},
      {"a cursor on prompts/list", "(the same)", listRequest("prompts/list"), 200, -32602, "7"},
      {"arguments that are no object",
       "server/tools.mdx: \"Protocol Errors [...] Malformed requests (requests that fail to satisfy CallToolRequest "
       "schema) [...] are returned as standard JSON-RPC errors\"",
       request("tools/call", R"("name":"echo","arguments":"x")", "echo"), 200, -32602, "7"},
      {"a roots answer whose roots are no array",
       "basic/patterns/mrtr.mdx: \"Servers SHOULD validate that the data provided by the client is a valid "
       "InputResponses object and that the information inside can be correctly parsed.\"",
       askWith(R"({"roots":{"foo":1}})"), 200, -32602, "7"},
      {"a roots answer with a root without its uri", "(the same) schema.json: Root requires \"uri\"",
       askWith(R"({"roots":[{"name":"a"}]})"), 200, -32602, "7"},
      {"a roots answer with a uri that is no string", "(the same)", askWith(R"({"roots":[{"uri":1}]})"), 200,
       -32602, "7"},
      {"a roots answer as the schema has it", "(the same)",
       askWith(R"({"roots":[{"uri":"file:///a","name":"a","_meta":{}}],"other":1})"), 200, std::nullopt, "7"},
      {"a listen without its filter",
       "schema.json: SubscriptionsListenRequestParams requires \"_meta\" and \"notifications\"",
       request("subscriptions/listen", ""), 200, -32602, "7"},
      {"a call while the server stops", kNotLegacyCodes,
       request("tools/call", R"("name":"echo","arguments":{"text":"hi"})", "echo"), 503, -31000, "7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.words);
    if (c.stopping) {
      MutexLock lock(hub.mu);
      hub.drain([] {});
    }
    Exchange exchange(hub, admission, io.get_executor());
    auto [answer, next] = feed(exchange, c.request, 1 << 30);
    // The checks below need a complete answer in `answer`. As an ASSERT it ends the whole test, so
    // the rows after a failing one are not run.
    ASSERT_NE(next, Next::Stream) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    // The body starts 4 bytes after the start of the blank line, the length of its two CRLFs.
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.status == 202) {
      EXPECT_EQ(body, "");
      continue;
    }
    std::smatch code;
    // The pattern is anchored to the start, where "error" comes first because the keys are written
    // in alphabetical order. A body starting `{"error":{"code":-32602` gives -32602; a result does
    // not match and compares as no error.
    bool isError = std::regex_search(body, code, std::regex(R"(^\{"error":\{"code":(-?\d+))"));
    EXPECT_EQ(isError ? std::optional<std::int64_t>(std::stoll(code[1])) : std::nullopt, c.code) << body;
    std::smatch id;
    // Takes the id as it is written, so 7 and null stay distinct. It has to be followed directly
    // by the "jsonrpc" key, which keeps an "id" nested elsewhere in the body from being taken for
    // it.
    bool hasId = std::regex_search(body, id, std::regex(R"re("id":([^,]*),"jsonrpc":"2.0")re"));
    EXPECT_EQ(hasId ? std::optional<std::string>(id[1]) : std::nullopt, c.id) << body;
  }
}

}  // namespace
