// The check-up record fed directly: what no built-in tool can make the server send (a requestState
// to echo), and the bounds of what a record keeps of a client's messages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/checkup.hpp"

namespace {

using namespace mcpdemo;

void receive(Checkup& record, const std::string& line) { record.received(readMessage(line)); }

const CheckResult& resultOf(const CheckupView& view, std::string_view name) {
  for (const CheckResult& r : view.checks)
    if (r.row->name == name) return r;
  throw std::runtime_error("no check " + std::string(name));
}

std::string askClient(int id, const std::string& more = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"ask_client")" +
         more +
         R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{}}}}})";
}

// An input_required result that asks for roots and carries `state`.
json::Value inputRequired(const std::string& state) {
  return json::Value::object()
      .set("resultType", json::Value::string("input_required"))
      .set("requestState", json::Value::string(state))
      .set("inputRequests", json::Value::object().set("roots", json::Value::object()));
}

TEST(CheckupRecord, ARetryEchoesTheRequestStateExactly) {
  struct Case {
    std::string echoed;  // the retry's requestState member, as written; empty for none
    Verdict verdict;
  };
  const Case cases[] = {
      {R"("s\u00e9cret-1")", Verdict::Kept},  // the same text, escaped otherwise
      {R"("s\u00e9cret-2")", Verdict::Broken},
      {"", Verdict::Broken},
      {"42", Verdict::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoed);
    Checkup record(Transport::Stdio);
    receive(record, askClient(5));
    json::Value result = inputRequired("s\xc3\xa9" "cret-1");
    record.answered("5", &result);
    std::string state = c.echoed.empty() ? "" : R"(,"requestState":)" + c.echoed;
    receive(record, askClient(6, R"(,"inputResponses":{"roots":{"roots":[]}})" + state));
    CheckupView view = record.view();
    EXPECT_EQ(resultOf(view, "retry-request-state").verdict, c.verdict);
    EXPECT_EQ(resultOf(view, "retry-new-id").verdict, Verdict::Kept);
    EXPECT_EQ(resultOf(view, "retry-input-keys").verdict, Verdict::Kept);
  }
}

// A modern request of `method`; `params` go before its _meta.
std::string modernRequest(int id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + params +
         R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"1"}}}})";
}

json::Value listResult(std::int64_t ttlMs) {
  return json::Value::object()
      .set("prompts", json::Value::array())
      .set("resultType", json::Value::string("complete"))
      .set("ttlMs", json::Value::integer(ttlMs));
}

TEST(CheckupRecord, AListFetchedAgainWhileFreshIsAdviceNotABreak) {
  Checkup record(Transport::Stdio);
  // Fetched again once its ttlMs has lapsed: kept.
  receive(record, modernRequest(1, "prompts/list"));
  json::Value brief = listResult(1);
  record.answered("1", &brief);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  receive(record, modernRequest(2, "prompts/list"));
  EXPECT_EQ(resultOf(record.view(), "fresh-not-refetched").verdict, Verdict::Kept);
  // Fetched again within it: advice; another list, or the same with a cursor, is another result.
  json::Value lasting = listResult(3600000);
  record.answered("2", &lasting);
  receive(record, modernRequest(3, "tools/list"));
  json::Value page = listResult(3600000).set("nextCursor", json::Value::string("3"));
  record.answered("3", &page);
  receive(record, modernRequest(4, "tools/list", R"("cursor":"3",)"));
  receive(record, modernRequest(5, "prompts/list"));
  CheckupView view = record.view();
  const CheckResult& fresh = resultOf(view, "fresh-not-refetched");
  EXPECT_EQ(fresh.verdict, Verdict::Advice);
  EXPECT_EQ(fresh.times, 2u);
  EXPECT_TRUE(fresh.evidence.starts_with("(request 2 was answered with ttlMs 3600000, ")) << fresh.evidence;
  EXPECT_EQ(view.count(Verdict::Broken), 0u);
  EXPECT_EQ(view.count(Verdict::Advice), 1u);
  EXPECT_NE(checkupSummary(view).find(" 0 broken, "), std::string::npos);
  EXPECT_TRUE(checkupSummary(view).ends_with(", 1 advice")) << checkupSummary(view);
  std::string report = checkupJson({&view, 1});
  EXPECT_NE(report.find(R"("advice":1)"), std::string::npos);
  EXPECT_NE(report.find(R"("verdict":"advice")"), std::string::npos);

  // A client that listens may have heard of a change: what it fetches again is not judged.
  record.answered("5", &lasting);
  receive(record, modernRequest(6, "subscriptions/listen", R"("notifications":{"promptsListChanged":true},)"));
  receive(record, modernRequest(7, "prompts/list"));
  EXPECT_EQ(resultOf(record.view(), "fresh-not-refetched").times, 2u);
}

// A modern call whose stream the server broke (its client read too slowly, which no test client
// can make last long enough) is lost: its client sends it again, with a new id. The lost id is not
// in flight any more, and another request is no new sending of it.
TEST(CheckupRecord, ARequestLostWithItsStreamIsSentAgainWithANewId) {
  struct Case {
    std::string name, again;
    Verdict verdict;
  };
  const std::string list = R"({"jsonrpc":"2.0","id":5,"method":"prompts/list","params":{"_meta":{)"
                           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  const Case cases[] = {
      {"sent again with a new id", askClient(6), Verdict::Kept},
      {"sent again with its id", askClient(5), Verdict::Broken},
      {"another request with its id", list, Verdict::NotExercised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checkup record(Transport::Http);
    receive(record, askClient(5));
    record.lost("5");
    receive(record, c.again);
    CheckupView view = record.view();
    const CheckResult& reissue = resultOf(view, "reissue-new-id");
    EXPECT_EQ(reissue.verdict, c.verdict);
    if (c.verdict == Verdict::Broken) {
      EXPECT_EQ(reissue.evidence, "(the server broke the stream of request 5 before its answer)\n> " + c.again);
    }
    EXPECT_EQ(resultOf(view, "request-id-unique").broken, 0u);
  }
}

TEST(CheckupRecord, ALegacyAnswerNeedsTheCapabilityOfItsQuestionDeclared) {
  // Elicitation's two modes are two capabilities: "elicitation": {} declares form mode alone. An
  // answer that is an error uses nothing.
  struct Case {
    std::string declared, method, params, answer;
    Verdict verdict;
    std::string evidence = {};
  };
  const std::string url = R"({"mode":"url","url":"https://example.com","message":"go","elicitationId":"e"})";
  const std::string form = R"({"message":"name?","requestedSchema":{"type":"object","properties":{}}})";
  const Case cases[] = {
      {R"({"elicitation":{}})", "elicitation/create", url, R"("result":{"action":"accept"})", Verdict::Broken,
       R"((answered, but initialize did not declare elicitation {"url":{}}))"},
      {R"({"elicitation":{"url":{}}})", "elicitation/create", url, R"("result":{"action":"accept"})", Verdict::Kept},
      {R"({"elicitation":{"url":{}}})", "elicitation/create", form, R"("result":{"action":"decline"})", Verdict::Broken,
       "(answered, but initialize did not declare elicitation)"},
      {R"({"sampling":{}})", "sampling/createMessage", "{}",
       R"("result":{"role":"assistant","model":"m","content":{"type":"text","text":"hi"}})", Verdict::Kept},
      {"{}", "roots/list", "{}", R"("error":{"code":-32601,"message":"Method not found"})", Verdict::NotExercised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared + " " + c.method + " " + c.answer);
    Checkup record(Transport::Stdio);
    receive(record, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":)" +
                        c.declared + R"(,"clientInfo":{"name":"raw","version":"1"}}})");
    record.asked("1001", c.method,
                 R"({"id":1001,"jsonrpc":"2.0","method":")" + c.method + R"(","params":)" + c.params + "}");
    receive(record, R"({"jsonrpc":"2.0","id":1001,)" + c.answer + "}");
    CheckupView view = record.view();
    const CheckResult& negotiated = resultOf(view, "capabilities-negotiated");
    EXPECT_EQ(negotiated.verdict, c.verdict);
    EXPECT_NE(negotiated.evidence.find(c.evidence), std::string::npos) << negotiated.evidence;
    EXPECT_EQ(view.count(Verdict::Broken), c.verdict == Verdict::Broken ? 1u : 0u);
  }
}

TEST(CheckupRecord, EvidenceIsCutWithinItsBytesAndStaysText) {
  // A long line of three-byte characters: the evidence keeps its start, cut between characters (the
  // cut at kEvidenceBytes falls within one).
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "\xe5\x9b\x9e";
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x)" + text + R"("}})";
  Checkup record(Transport::Stdio);
  receive(record, line);
  CheckupView view = record.view();
  const CheckResult& first = resultOf(view, "initialize-first");
  ASSERT_EQ(first.verdict, Verdict::Broken);
  EXPECT_LE(first.evidence.size(), 2 + Checkup::kEvidenceBytes + 3);
  EXPECT_TRUE(first.evidence.starts_with(R"(> {"jsonrpc":"2.0","id":1,"method":"tools/list")"));
  EXPECT_TRUE(first.evidence.ends_with("..."));
  // Valid UTF-8: the writer, which writes each invalid byte as U+FFFD, writes none.
  EXPECT_EQ(json::write(json::Value::string(first.evidence)).find("\xef\xbf\xbd"), std::string::npos);
}

TEST(CheckupRecord, RequestsBeyondTheTrackedOnesAreNotJudgedForReuse) {
  // A client that keeps many requests in flight: the record tracks a bounded number of them, and
  // does not take an untracked id for a reuse.
  Checkup record(Transport::Stdio);
  receive(record, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  for (int id = 1; id <= 1000; ++id)
    receive(record, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"slow"}})");
  for (int id = 1; id <= 1000; ++id) record.answered(std::to_string(id), nullptr);
  receive(record, R"({"jsonrpc":"2.0","id":1000,"method":"ping"})");
  CheckupView view = record.view();
  EXPECT_EQ(resultOf(view, "request-id-unique").verdict, Verdict::Kept);
  EXPECT_EQ(resultOf(view, "request-id-unique").times, 1002u);
}

}  // namespace
