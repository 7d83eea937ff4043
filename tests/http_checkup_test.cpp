// The client check-up of mcp-demo-http: the rules only HTTP shows (the session id on every request,
// DELETE at the end), the modern clients told apart by clientInfo, and where the pages are served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "http_harness.hpp"
#include "json/reader.hpp"

namespace {

using namespace httptest;
namespace http = boost::beast::http;
using namespace mcpdemo;

// A list of one page: nothing is left to follow.
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})";

// A client of the report: its checks' verdicts and evidence, by check id.
struct Client {
  // The name and the session are empty when the report gives none; a client whose initialize was
  // refused has no session.
  std::string name, era, session;
  // Verdicts seen in these tests are kept, broken, advice and "not exercised". The evidence map
  // has an entry only for checks that came with evidence.
  std::map<std::string, std::string> verdict, evidence;
};

// A report that is not valid JSON gives an empty list, which the callers notice by their count of
// clients. Beyond that the layout is taken for granted: clients, era, checks, id and verdict must
// be present, because they are dereferenced untested.
std::vector<Client> clientsOf(const std::string& report) {
  std::vector<Client> clients;
  std::optional<json::Valid> doc = json::validate(report);
  if (!doc) return clients;
  std::vector<json::Valid> list = json::elements(*json::find(*doc, "clients")).value();
  for (json::Valid c : list) {
    Client client{json::findString(c, "name").value_or(""), *json::findString(c, "era"),
                  json::findString(c, "session").value_or(""), {}, {}};
    std::vector<json::Valid> checks = json::elements(*json::find(c, "checks")).value();
    for (json::Valid check : checks) {
      std::string id = *json::findString(check, "id");
      client.verdict[id] = *json::findString(check, "verdict");
      if (std::optional<json::Valid> lines = json::find(check, "evidence")) {
        std::vector<json::Valid> items = json::elements(*lines).value();
        // Lines are joined with a newline after each, the last one too, so every full text of
        // evidence expected below ends with one.
        for (json::Valid line : items) client.evidence[id] += json::decodeString(line.text()) + "\n";
      }
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

// Reads the report over a connection of its own, leaving those under test alone. The read adds no
// client to the board, which the tests rely on when they count clients.
std::vector<Client> report(const HttpServer& server) {
  Connection c(server);
  Reply r = c.request(http::verb::get, "", {}, "/checkup.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  return clientsOf(r.body);
}

// The checks broken by a client, with their evidence.
std::map<std::string, std::string> brokenOf(const Client& c) {
  std::map<std::string, std::string> broken;
  // Only "broken" is collected, so a check with the verdict "advice" doesn't count as a failure.
  // at() throws when a broken check has no evidence, which makes evidence part of what each broken
  // verdict must have.
  for (const auto& [id, verdict] : c.verdict)
    if (verdict == "broken") broken[id] = c.evidence.at(id);
  return broken;
}

// The evidence of `check` when the server has seen one client and it broke that check and no other;
// otherwise the test fails, and the text says what was broken instead.
std::string onlyBroken(const HttpServer& server, const std::string& check) {
  std::vector<Client> clients = report(server);
  if (clients.size() != 1) {
    // ASSERT macros return void and can't be used in a function that returns a string, so the
    // failure is recorded and an empty text returned.
    ADD_FAILURE() << clients.size() << " clients";
    return {};
  }
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  std::string names;
  for (const auto& [id, evidence] : broken) names += id + " ";
  // The names are printed with the failure, since the caller sees only the evidence of the check
  // it asked for.
  if (broken.size() != 1 || !broken.contains(check)) ADD_FAILURE() << "broken: " << names;
  // Empty when the check was not broken, so the caller's comparison fails as well instead of
  // throwing.
  return broken[check];
}

// What a legacy client sends with every request after initialize.
Headers sessionHeaders(const std::string& session) {
  // The order matters: one test changes the revision by its index, 1.
  return {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-06-18"}};
}

// Opens a session as a well-behaved client does; returns its id.
std::string open(Connection& c) {
  Reply r = c.post(initialize());
  std::string session = r.header("mcp-session-id");
  // The notification must carry both headers. Without the revision the client would already have
  // broken protocol-version-header, and tests that expect one broken rule would find two.
  EXPECT_EQ(c.post(kInitialized, sessionHeaders(session)).status, 202);
  return session;
}

TEST(HttpCheckup, ARequestWithoutTheSessionIdIsItsClientsFault) {
  HttpServer server;
  Connection c(server);
  std::string session = open(c);
  // Nothing in this request names the session, yet the fault must land in the record of the client
  // that opened it, not in a record of its own.
  EXPECT_EQ(c.post(kList, {{"MCP-Protocol-Version", "2025-06-18"}}).status, 400);
  EXPECT_EQ(c.post(kList, sessionHeaders(session)).status, 200);
  // Ends the session properly; left open, it would in time break delete-at-end as well.
  EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
  std::vector<Client> clients = report(server);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].session, session);
  EXPECT_EQ(clients[0].name, "http-tests");
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  ASSERT_EQ(broken.size(), 1u) << broken.begin()->first;
  // In evidence, lines with > are what the client sent, lines with < what the server answered, and
  // text in parentheses is the board's own remark.
  EXPECT_EQ(broken["session-header"], "> POST /mcp without Mcp-Session-Id\n> " + kList +
                                         "\n< 400 Bad Request: Mcp-Session-Id header is required\n");
  EXPECT_EQ(clients[0].verdict["delete-at-end"], "kept");
  // The faulty request left out the session id only; its revision was there, so this neighbouring
  // rule must not be blamed.
  EXPECT_EQ(clients[0].verdict["protocol-version-header"], "kept");
}

// Legacy clients over HTTP that each break one rule in an otherwise good session, which ends with
// DELETE.
struct FaultyHttpClient {
  std::string name;
  Headers headers;  // of the one request that breaks the rule (a prompts/list), besides the session's
  // The id of the one check that must be broken.
  std::string broken;
  // Without the final newline, which the comparison adds.
  std::string evidence;
};

TEST(HttpCheckup, FaultyHeadersBreakExactlyTheirRule) {
  // The server answers all of these with 200: the faults are tolerated by the transport and found
  // only by the check-up. The revision 2025-03-26 is one the server knows, so it isn't refused,
  // but the session agreed on 2025-06-18.
  const FaultyHttpClient cases[] = {
      {"Accept without event streams", {{"Accept", "application/json"}}, "accept-header",
       "> POST /mcp Accept: application/json\n> " + kList},
      {"another revision than agreed", {{"MCP-Protocol-Version", "2025-03-26"}}, "protocol-version-header",
       "(the revision agreed: 2025-06-18)\n> POST /mcp MCP-Protocol-Version: 2025-03-26\n> " + kList},
      {"no Accept (served as if it took anything)", {{"Accept", ""}}, "accept-header",
       "> POST /mcp without Accept\n> " + kList},
      {"a POST that names the event it resumes from", {{"Last-Event-ID", "1"}}, "resume-last-event-id",
       "(a stream is resumed with GET)\n> POST /mcp Last-Event-ID: 1\n> " + kList},
  };
  for (const FaultyHttpClient& f : cases) {
    SCOPED_TRACE(f.name);
    // A fresh server for each case, because onlyBroken wants a board with a single client.
    HttpServer server;
    Connection c(server);
    std::string session = open(c);
    Headers headers = sessionHeaders(session);
    // The row's headers go after the session's. In the revision row the field is therefore listed
    // twice, and the evidence expected shows that the later value is the one sent.
    headers.insert(headers.end(), f.headers.begin(), f.headers.end());
    EXPECT_EQ(c.post(kList, headers).status, 200);
    EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
    EXPECT_EQ(onlyBroken(server, f.broken), f.evidence + "\n");
  }
}

TEST(HttpCheckup, ARootsChangeNeedsListChangedDeclared) {
  // The harness's initialize declares roots without listChanged.
  HttpServer server;
  Connection c(server);
  std::string session = open(c);
  // A notification has no id and gets a bare 202, so the transport sees nothing wrong with it. The
  // verdict comes from comparing the message with the capabilities of initialize, and its evidence
  // is the message alone, without an HTTP line.
  const std::string change = R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})";
  EXPECT_EQ(c.post(change, sessionHeaders(session)).status, 202);
  EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
  EXPECT_EQ(onlyBroken(server, "capabilities-negotiated"), "> " + change + "\n");
}

// A modern request whose _meta names `revision` and declares `capabilities`; `params` go first.
std::string modernBody(int id, const std::string& method, const std::string& params, const std::string& capabilities = "{}",
                       const std::string& revision = "2026-07-28") {
  // The comma is added only when there are params. Empty params give "params":{"_meta":...}, and
  // "name":"ask_client" gives "params":{"name":"ask_client","_meta":...}. The client is named raw
  // each time, so all bodies posted to one server belong to one client.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + revision +
         R"(","io.modelcontextprotocol/clientCapabilities":)" + capabilities +
         R"(,"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"1"}}}})";
}

// The headers that mirror a modern body, as a well-behaved client sends them.
Headers mirroredHeaders(const std::string& body) {
  // The body must be valid JSON with a method and a _meta that names the revision, as modernBody
  // builds it; nothing is tested before it is dereferenced.
  json::Valid doc = *json::validate(body);
  json::Valid params = *json::find(doc, "params");
  Headers headers{{"MCP-Protocol-Version", *json::findString(*json::find(params, "_meta"), "io.modelcontextprotocol/protocolVersion")},
                  {"Mcp-Method", *json::findString(doc, "method")}};
  // Only a request with a name in its params gets the third header: a tools/call of ask_client has
  // Mcp-Name: ask_client, a prompts/list has two headers.
  if (std::optional<std::string> name = json::findString(params, "name")) headers.emplace_back("Mcp-Name", *name);
  return headers;
}

// Modern clients over HTTP that each break one rule of the core, judged from the same record as
// over stdio: exactly that verdict, with its evidence, and no other failure.
TEST(HttpCheckup, FaultyModernClientsBreakExactlyTheirRule) {
  struct Faulty {
    std::string name;
    std::vector<std::string> bodies;  // posted in turn, each with the headers that mirror it
    // The evidence is a fragment to be found in the whole text, not the whole text itself; several
    // rows stop in the middle of a line.
    std::string check, evidence;
    // The default serves most rows; the row about a fresh list expects "advice" and gives its own.
    std::string verdict = "broken";
    std::vector<std::string> args = {};
  };
  // For the rows that call the test_input_required_result tools.
  const std::vector<std::string> full = {"--catalogue", "full"};
  // Each row needs two requests, as the fault lies in how the second follows the first. A refused
  // revision is named again although the refusal listed 2026-07-28. A list with a ttlMs of
  // 3600000, one hour, is fetched again at once. In the last three, request 5 asks for input and
  // request 6 brings inputResponses. The roots row leaves out the capabilities of request 6, so
  // they fall back to {} and no longer declare roots.
  const Faulty cases[] = {
      {"retry with the revision refused",
       {modernBody(1, "prompts/list", "", "{}", "2026-01-01"), modernBody(2, "prompts/list", "", "{}", "2026-01-01")},
       "version-retry",
       "(request 1 was refused with -32022: {\"requested\":\"2026-01-01\",\"supported\":[\"2026-07-28\"]})\n> "
       "{\"jsonrpc\":\"2.0\",\"id\":2,"},
      {"list fetched again while fresh",
       {modernBody(1, "prompts/list", ""), modernBody(2, "prompts/list", "")},
       "fresh-not-refetched",
       "(request 1 was answered with ttlMs 3600000, ",
       "advice"},
      {"retry that no longer declares roots",
       {modernBody(5, "tools/call", R"("name":"ask_client")", R"({"roots":{}})"),
        modernBody(6, "tools/call", R"("name":"ask_client","inputResponses":{"roots":{"roots":[]}})")},
       "capabilities-declared", "(input_required for request 5)\n(roots answered, but roots not declared)\n> "},
      {"elicitation answered with an unknown action",
       {modernBody(5, "tools/call", R"("name":"test_input_required_result_elicitation")", R"({"elicitation":{}})"),
        modernBody(6, "tools/call",
                   R"("name":"test_input_required_result_elicitation","inputResponses":{"user_name":{"action":"maybe"}})",
                   R"({"elicitation":{}})")},
       "elicitation-result", "(action must be \"accept\", \"decline\" or \"cancel\")", "broken", full},
      {"sampling answered without content",
       {modernBody(5, "tools/call", R"("name":"test_input_required_result_sampling")", R"({"sampling":{}})"),
        modernBody(6, "tools/call",
                   R"("name":"test_input_required_result_sampling","inputResponses":{"capital_question":{"role":"assistant","model":"m"}})",
                   R"({"sampling":{}})")},
       "sampling-result", "(content is missing)", "broken", full},
  };
  for (const Faulty& f : cases) {
    SCOPED_TRACE(f.name);
    HttpServer server(f.args);
    Connection c(server);
    // The replies are not looked at: some of these requests are meant to be refused, and only the
    // verdict counts here.
    for (const std::string& body : f.bodies) c.post(body, mirroredHeaders(body));
    std::vector<Client> clients = report(server);
    ASSERT_EQ(clients.size(), 1u);
    // A check missing from the report reads as an empty verdict, so this fails instead of passing
    // unnoticed.
    EXPECT_EQ(clients[0].verdict[f.check], f.verdict);
    EXPECT_NE(clients[0].evidence[f.check].find(f.evidence), std::string::npos) << clients[0].evidence[f.check];
    std::map<std::string, std::string> broken = brokenOf(clients[0]);
    // Takes out the verdict already tested, so that what remains is unexpected. In the advice row
    // there is nothing to take out, and the call does nothing.
    broken.erase(f.check);
    EXPECT_TRUE(broken.empty()) << broken.begin()->first << ":\n" << broken.begin()->second;
  }
}

// Legacy requests that the transport refuses before the session's server reads them, each in an
// otherwise good session (which ends with DELETE): the refusal is judged for the session's client,
// with the request and its refusal as evidence.
struct RefusedHttpClient {
  std::string name;
  http::verb method;
  std::string body;
  Headers headers;  // besides the session's; an empty value removes the field
  // The status of the faulty request; the DELETE after it must still get 200.
  int status;
  std::string broken;
  std::string evidence;
};

TEST(HttpCheckup, RefusedRequestsBreakExactlyTheirRule) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})";
  const std::string noEvents = "\n< 406 Not Acceptable: Accept must include text/event-stream";
  const std::string noJson = "\n< 406 Not Acceptable: Accept must include application/json";
  const std::string unknownEvent = "\n< 400 Bad Request: Last-Event-ID is unknown or no longer held";
  // 999 has the form of an id but was never given, x has not even that; both get the same refusal.
  // Accept is right in both, so that only Last-Event-ID is at fault.
  const Headers resumeFrom999 = {{"Accept", "text/event-stream"}, {"Last-Event-ID", "999"}};
  const Headers resumeFromX = {{"Accept", "text/event-stream"}, {"Last-Event-ID", "x"}};
  // The evidence closes with the refusal, on a line with <, unlike that of faults the server
  // tolerates. A GET or DELETE has no body, so its request line is followed directly by the
  // refusal. Here the revision is one the server doesn't speak, which gets 400, where a known but
  // different one is served.
  const RefusedHttpClient cases[] = {
      {"a call without event streams in Accept", http::verb::post, call, {{"Accept", "application/json"}}, 406,
       "accept-header", "> POST /mcp Accept: application/json\n> " + call + noEvents},
      {"a list without JSON in Accept", http::verb::post, kList, {{"Accept", "text/event-stream"}}, 406,
       "accept-header", "> POST /mcp Accept: text/event-stream\n> " + kList + noJson},
      {"a GET without event streams in Accept", http::verb::get, "", {{"Accept", "application/json"}}, 406,
       "accept-header", "> GET /mcp Accept: application/json" + noEvents},
      {"a revision the server does not speak", http::verb::post, kList, {{"MCP-Protocol-Version", "1999-01-01"}}, 400,
       "protocol-version-header",
       "(the revision agreed: 2025-06-18)\n> POST /mcp MCP-Protocol-Version: 1999-01-01\n> " + kList +
           "\n< 400 Bad Request: Unsupported protocol version"},
      {"a DELETE without the session id", http::verb::delete_, "", {{"Mcp-Session-Id", ""}}, 405, "session-header",
       "> DELETE /mcp without Mcp-Session-Id\n< 405 Method Not Allowed: without a session, use POST"},
      {"a resume from an event never given", http::verb::get, "", resumeFrom999, 400, "resume-last-event-id",
       "(the session has given no event)\n> GET /mcp Last-Event-ID: 999" + unknownEvent},
      {"a resume from no event id at all", http::verb::get, "", resumeFromX, 400, "resume-last-event-id",
       "(the session has given no event)\n> GET /mcp Last-Event-ID: x" + unknownEvent},
  };
  for (const RefusedHttpClient& f : cases) {
    SCOPED_TRACE(f.name);
    HttpServer server;
    Connection c(server);
    std::string session = open(c);
    Headers headers = sessionHeaders(session);
    for (const auto& [name, value] : f.headers) {
      // The row's field replaces the session's instead of following it, which is what lets an
      // empty value take it away. Names are compared exactly, so a row must spell a header as
      // sessionHeaders does.
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      headers.emplace_back(name, value);
    }
    EXPECT_EQ(c.request(f.method, f.body, headers).status, f.status);
    // The refusal must leave the session alive, or this DELETE would not find it. That holds even
    // for the row whose refused request was itself a DELETE.
    EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
    EXPECT_EQ(onlyBroken(server, f.broken), f.evidence + "\n");
  }
}

TEST(HttpCheckup, ACallRefusedForTheIdOfARunningOneHasItsHeadersJudged) {
  HttpServer server;
  // Two connections, as caller is taken up by the stream of the running call while c sends the
  // second one.
  Connection c(server), caller(server);
  std::string session = open(c);
  // Half a second keeps id 7 in use long enough for the second request to collide with it.
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":0.5}}})";
  EXPECT_EQ(caller.open(http::verb::post, call, sessionHeaders(session)).status, 200);
  Headers headers = sessionHeaders(session);
  // Index 1 is the MCP-Protocol-Version of sessionHeaders. The new value is a revision the server
  // knows, so the request gets as far as the conflict of ids.
  headers[1].second = "2025-03-26";
  EXPECT_EQ(c.post(call, headers).status, 409);
  // Reads the stream to its end, so the call has finished before the session is deleted.
  caller.rest();
  EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
  // There is no line with < here: the 409 was about the id, while the broken rule is about the
  // header.
  EXPECT_EQ(onlyBroken(server, "protocol-version-header"),
            "(the revision agreed: 2025-06-18)\n> POST /mcp MCP-Protocol-Version: 2025-03-26\n> " + call + "\n");
}

TEST(HttpCheckup, ARefusedInitializeGetsARecordOfItsOwnWithinTheBoardsBound) {
  HttpServer server;
  const Headers eventsOnly = {{"Accept", "text/event-stream"}};
  {
    // Refused twice on one connection: one client, one record.
    Connection c(server);
    EXPECT_EQ(c.post(initialize(), eventsOnly).status, 406);
    EXPECT_EQ(c.post(initialize(), eventsOnly).status, 406);
  }
  std::vector<Client> clients = report(server);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "http-tests");
  // No session was ever made, so nothing but the connection ties the two refused requests
  // together.
  EXPECT_EQ(clients[0].session, "");
  // The refusal doesn't undo the order: initialize was still the first thing this client sent.
  EXPECT_EQ(clients[0].verdict["initialize-first"], "kept");
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  ASSERT_EQ(broken.size(), 1u) << broken.begin()->first;
  EXPECT_EQ(broken["accept-header"], "> POST /mcp Accept: text/event-stream\n> " + initialize() +
                                        "\n< 406 Not Acceptable: Accept must include application/json\n");
  // A client per connection, and never more records than the board keeps.
  for (int i = 0; i < 70; ++i) {
    Connection c(server);
    EXPECT_EQ(c.post(initialize(), eventsOnly).status, 406);
  }
  // With the client from before, 71 clients have been refused, and the board holds 64 of them.
  EXPECT_EQ(report(server).size(), 64u);
}

TEST(HttpCheckup, AStreamIsResumedFromAnEventTheSessionGave) {
  HttpServer server;
  Connection c(server);
  std::string session = open(c);
  std::string id;
  {
    Connection caller(server);
    const std::string call =
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":0.5}}})";
    Reply r = caller.open(http::verb::post, call, sessionHeaders(session));
    ASSERT_EQ(r.status, 200);
    // The first event arrives while the call is still running; it is needed only for its id, the
    // point to resume from.
    std::optional<SseEvent> priming = caller.next();
    ASSERT_TRUE(priming);
    id = priming->id;
  }  // the connection breaks with the call running
  Headers resume = sessionHeaders(session);
  resume.emplace_back("Accept", "text/event-stream");
  resume.emplace_back("Last-Event-ID", id);
  // A third connection: neither the one that broke nor the one that opened the session. The
  // session id alone ties the stream to its client.
  Connection again(server);
  EXPECT_EQ(again.open(http::verb::get, "", resume).status, 200);
  std::vector<SseEvent> events = again.rest();
  ASSERT_FALSE(events.empty());
  // The result comes as the last event of the resumed stream, so the call went on after its
  // connection was gone.
  EXPECT_NE(events.back().data.find("slept 0.5 s"), std::string::npos) << events.back().data;
  EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
  std::vector<Client> clients = report(server);
  // Three connections with one session id must count as one client.
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(brokenOf(clients[0]).empty()) << brokenOf(clients[0]).begin()->first;
  EXPECT_EQ(clients[0].verdict["resume-last-event-id"], "kept");
  EXPECT_EQ(clients[0].verdict["accept-header"], "kept");
}

TEST(HttpCheckup, AModernClientCancelsByClosingItsStream) {
  HttpServer server;
  // Thirty seconds keeps the call running while the test goes on. The client's name is a parameter
  // because it is what separates the good client from the faulty one.
  auto slow = [](const std::string& client) {
    return modern("1", "tools/call", R"("name":"slow","arguments":{"seconds":30})", "slow",
                  R"(,"io.modelcontextprotocol/clientInfo":{"name":")" + client + R"(","version":"1"})");
  };
  auto list = [](const std::string& id, const std::string& client) {
    return modern(id, "prompts/list", "", "", R"(,"io.modelcontextprotocol/clientInfo":{"name":")" + client +
                                                  R"(","version":"1"})");
  };
  // The server notices a closed connection some time after it happens, so the report is read every
  // 100 ms, up to 300 times, about 30 seconds. The size is tested before the index, as the client
  // may not be listed yet. When time runs out the last report is returned and the caller's own
  // checks fail on it.
  auto cancelled = [&](int i) {
    for (int tries = 0; tries < 300; ++tries) {
      std::vector<Client> clients = report(server);
      if (clients.size() > static_cast<std::size_t>(i) && clients[i].verdict["cancel-by-closing"] != "not exercised")
        return clients;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return report(server);
  };
  // The good client closes the stream of its call, then uses the call's id again: it is free.
  {
    // The stream is closed by the end of this block, where the connection is destroyed with the
    // call unanswered.
    Connection caller(server);
    ModernRequest call = slow("closer");
    EXPECT_EQ(caller.open(http::verb::post, call.body, call.headers).status, 200);
  }
  std::vector<Client> clients = cancelled(0);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].verdict["cancel-by-closing"], "kept");
  Connection c(server);
  // The same id, 1, as the cancelled call, from the same client. Were the call still held as
  // running, the id would be taken.
  ModernRequest reuse = list("1", "closer");
  EXPECT_EQ(c.post(reuse.body, reuse.headers).status, 200);
  EXPECT_TRUE(brokenOf(report(server)[0]).empty()) << brokenOf(report(server)[0]).begin()->first;

  // The faulty one sends notifications/cancelled for its running call (from a connection it has
  // used), as it would over stdio.
  Connection caller(server), other(server);
  ModernRequest call = slow("notifier");
  EXPECT_EQ(caller.open(http::verb::post, call.body, call.headers).status, 200);
  // The cancel notification below has no _meta and so names no client. This ordinary request makes
  // the connection known as the notifier's, by which the notification can be charged to it.
  ModernRequest first = list("2", "notifier");
  EXPECT_EQ(other.post(first.body, first.headers).status, 200);
  // The id is that of the call still running on the other connection.
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  EXPECT_EQ(other.post(cancel, {{"MCP-Protocol-Version", "2026-07-28"}}).status, 202);
  clients = report(server);
  ASSERT_EQ(clients.size(), 2u);
  // The newest client comes first, so the closer has moved to index 1.
  EXPECT_EQ(clients[0].name, "notifier");
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  ASSERT_EQ(broken.size(), 1u) << broken.begin()->first;
  EXPECT_EQ(broken["cancel-by-closing"],
            "(over HTTP, closing the request's stream cancels it)\n> POST /mcp\n> " + cancel + "\n");
  // The request was in fact running when the notification came, so this rule holds; only the way
  // of cancelling was wrong.
  EXPECT_EQ(clients[0].verdict["cancel-in-flight"], "kept");
}

TEST(HttpCheckup, AfterA404TheNextRequestIsANewInitialize) {
  // One second for both kinds of time-out, so that the sessions end soon whether or not they count
  // as used.
  HttpServer server({"--session-timeout", "1", "--unused-session-timeout", "1"});
  // Both sessions are left to their time-out (the board sees them end); then the faulty client
  // sends its request again after the 404, the good one initializes.
  Connection faulty(server), good(server);
  std::string lost = open(faulty), found = open(good);
  // Waits up to about 30 seconds for both sessions to end. The lambda takes its client by
  // non-const reference because operator[] on the map may insert.
  for (int i = 0; i < 300; ++i) {
    std::vector<Client> clients = report(server);
    if (std::all_of(clients.begin(), clients.end(), [](Client& c) { return c.verdict["delete-at-end"] == "broken"; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The first 404 is how the client learns that its session is gone; it is the repeat that breaks
  // the rule. The good client gets its 404 and then initializes.
  EXPECT_EQ(faulty.post(kList, sessionHeaders(lost)).status, 404);
  EXPECT_EQ(faulty.post(kList, sessionHeaders(lost)).status, 404);
  EXPECT_EQ(good.post(kList, sessionHeaders(found)).status, 404);
  std::string again = open(good);
  EXPECT_EQ(good.request(http::verb::delete_, "", sessionHeaders(again)).status, 200);
  // Looked up by session id, so the order of the report doesn't matter. The good client has two
  // records, one for the expired session and one for the new.
  std::map<std::string, Client> bySession;
  for (Client& c : report(server)) bySession[c.session] = c;
  ASSERT_EQ(bySession.size(), 3u);
  EXPECT_EQ(bySession[lost].verdict["initialize-after-404"], "broken");
  EXPECT_EQ(bySession[lost].evidence["initialize-after-404"], "(its session was not found: 404)\n> " + kList + "\n");
  // The initialize was sent without a session id, yet it has to be credited to the record of the
  // session that was lost.
  EXPECT_EQ(bySession[found].verdict["initialize-after-404"], "kept");
  for (const std::string& s : {lost, found}) {
    std::map<std::string, std::string> broken = brokenOf(bySession[s]);
    // For the good client this finds nothing to erase; for the faulty one it removes the verdict
    // tested above.
    broken.erase("initialize-after-404");
    // Their sessions ended by time-out, not by DELETE.
    EXPECT_EQ(broken.size(), 1u);
    EXPECT_TRUE(broken.contains("delete-at-end"));
  }
  EXPECT_TRUE(brokenOf(bySession[again]).empty());
}

TEST(HttpCheckup, ARequestWithoutTheRevisionAgreedIsItsClientsFault) {
  // The initialized notification of the harness carries no MCP-Protocol-Version.
  HttpServer server;
  Connection c(server);
  // The harness's openSession is used instead of this file's open, which would add the revision
  // and leave nothing to find.
  std::string session = openSession(c);
  EXPECT_EQ(c.request(http::verb::delete_, "", sessionHeaders(session)).status, 200);
  // The initialized notification itself is the evidence. The DELETE afterwards carries the
  // revision, so the rule is broken by that one message.
  EXPECT_EQ(onlyBroken(server, "protocol-version-header"), "(the revision agreed: 2025-06-18)\n> POST /mcp without MCP-Protocol-Version\n> " +
                                                   kInitialized + "\n");
}

TEST(HttpCheckup, ASessionLeftToItsTimeOutBreaksDeleteAtTheEnd) {
  // Short time-outs, as the test has to wait for the session to end by itself.
  HttpServer server({"--session-timeout", "1", "--unused-session-timeout", "1"});
  {
    Connection c(server);
    std::string session = open(c);
    EXPECT_EQ(c.post(kList, sessionHeaders(session)).status, 200);
  }
  // Judged once the session has ended, which its sweep does within a few seconds.
  std::vector<Client> clients;
  for (int i = 0; i < 300; ++i) {
    clients = report(server);
    // While the session lives the verdict is "not exercised", since a DELETE could still come. The
    // size is tested first because the list may be empty.
    if (clients.size() == 1 && clients[0].verdict["delete-at-end"] != "not exercised") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(clients.size(), 1u);
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  ASSERT_EQ(broken.size(), 1u) << broken.begin()->first;
  // Only a part of the remark is matched, so the rest of its wording is free to change.
  EXPECT_NE(broken["delete-at-end"].find("ended without DELETE"), std::string::npos) << broken["delete-at-end"];
}

TEST(HttpCheckup, ModernClientsAreToldApartByClientInfo) {
  HttpServer server;
  // Hides the harness's function of the same name within this test. The bodies differ only in id,
  // method and client name, so the name is all that can separate the clients.
  auto modern = [](int id, const std::string& method, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":")" +
           name + R"(","version":"1"}}}})";
  };
  // The method is passed apart from the body, so that a header can be made to disagree with it.
  auto headers = [](const std::string& method) {
    return Headers{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  };
  Connection c(server);
  EXPECT_EQ(c.post(modern(1, "tools/list", "good"), headers("tools/list")).status, 200);
  // Same connection as the request before but another clientInfo, so it must start a second
  // record. The 404 is a refusal, and the client is judged nevertheless.
  EXPECT_EQ(c.post(modern(1, "ping", "pinger"), headers("ping")).status, 404);
  Connection other(server);
  // The reverse case: another connection with a name already seen, which must join the first
  // record.
  EXPECT_EQ(other.post(modern(2, "prompts/list", "good"), headers("prompts/list")).status, 200);
  // Refused before it is served, and judged all the same; its refusal answered it, so the same id
  // may come again.
  EXPECT_EQ(other.post(modern(3, "tools/list", "mirror"), headers("prompts/list")).status, 400);
  EXPECT_EQ(other.post(modern(3, "tools/list", "mirror"), headers("tools/list")).status, 200);
  std::vector<Client> clients = report(server);
  // Five requests over two connections come from three names, so there are three records.
  ASSERT_EQ(clients.size(), 3u);
  // Newest first.
  EXPECT_EQ(clients[0].name, "mirror");
  std::map<std::string, std::string> mismatch = brokenOf(clients[0]);
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_NE(mismatch["mirrored-headers"].find("Header mismatch"), std::string::npos) << mismatch["mirrored-headers"];
  EXPECT_NE(mismatch["mirrored-headers"].find(R"(> {"jsonrpc":"2.0","id":3,"method":"tools/list")"), std::string::npos);
  EXPECT_EQ(clients[0].verdict["modern-meta"], "kept");
  // Shifts the others down: pinger is now at 0 and good at 1. Good stays last although its second
  // request came after the ping, so the order goes by when a client was first seen.
  clients.erase(clients.begin());
  EXPECT_EQ(clients[0].name, "pinger");
  EXPECT_EQ(clients[0].era, "modern");
  std::map<std::string, std::string> broken = brokenOf(clients[0]);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_NE(broken["no-removed-method"].find(R"("method":"ping")"), std::string::npos);
  EXPECT_EQ(clients[1].name, "good");
  EXPECT_TRUE(brokenOf(clients[1]).empty());
  EXPECT_EQ(clients[1].verdict["no-removed-method"], "kept");
}

TEST(HttpCheckup, ThePagesAndWhereTheyAreServed) {
  HttpServer server;
  Connection c(server);
  open(c);
  // Sent without the session id to break session-header, so that the page has a broken row to
  // show.
  c.post(kList);
  Reply page = c.request(http::verb::get, "", {}, "/checkup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The row carries the check's id and its verdict as a class, both of which the page must keep
  // for this to match.
  EXPECT_NE(page.body.find(R"(<tr class="broken" id="session-header">)"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("http-tests 1"), std::string::npos);
  // The page must contain no script element at all.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  // The rules of /mcp: a foreign Host or Origin is refused; and only GET and HEAD are answered.
  EXPECT_EQ(c.request(http::verb::get, "", {{"Host", "evil.example"}}, "/checkup").status, 403);
  EXPECT_EQ(c.request(http::verb::get, "", {{"Origin", "http://evil.example"}}, "/checkup.json").status, 403);
  Reply post = c.request(http::verb::post, "{}", {}, "/checkup");
  EXPECT_EQ(post.status, 405);
  // A 405 has to name the methods that are allowed.
  EXPECT_EQ(post.header("allow"), "GET, HEAD");

  // Off: nothing watched, nothing served.
  HttpServer off({"--checkup", "off"});
  Connection d(off);
  // With the check-up off, the page and its JSON are plain unknown paths and give 404, not 403.
  EXPECT_EQ(d.request(http::verb::get, "", {}, "/checkup").status, 404);
  EXPECT_EQ(d.request(http::verb::get, "", {}, "/checkup.json").status, 404);
}

}  // namespace
