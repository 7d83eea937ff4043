// One connection's HTTP without a socket: the same requests get the same answers however the
// reads cut their bytes.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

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
  Handlers handlers{
      methods::dispatcher(catalogue),
      tools::starter([](int) {}),
  };
  http::Options options;
  Hub hub{io, options, [this](Server::Sink sink) { return NewServer(std::move(sink), handlers, scheduler); }};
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

}  // namespace
