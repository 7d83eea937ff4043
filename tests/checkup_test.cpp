// The client check-up over stdio: clients that each break one rule get exactly that failure, with
// the exchange that shows it; well-behaved ones get none; and watching changes no byte of output.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "launch_command.hpp"
#include "process.hpp"

namespace {

using namespace mcpdemo;

// One line to the server; when `after` is set, written only once a line of output holds it (an
// answer to a request of the server must follow that request).
struct Step {
  // The line goes without its newline, which the sender adds, so a step holds exactly one message.
  std::string line;
  // A plain substring, sought only in output not yet read: two steps that wait for the same text
  // need two separate lines that hold it. Left empty, the step is written at once.
  std::string after = {};
};

// It declares roots but not its listChanged, which is what makes a later
// notifications/roots/list_changed a break. Its id 1 is the one the "cancel of initialize" row
// names, and its revision shows up in the evidence of the fallback row.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"raw","version":"0.1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// An initialize that declares `capabilities`.
std::string initialize(const std::string& capabilities) {
  // `capabilities` is pasted in as JSON text, so it must be a whole object, such as
  // {"sampling":{}} or {}. The id is 1 here as well, so the requests that follow start at 2.
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":)" +
         capabilities + R"(,"clientInfo":{"name":"raw","version":"0.1"}}})";
}

// A modern _meta; `extra` goes in it after the required fields.
std::string meta(const std::string& extra = R"(,"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"0.1"})") {
  // `extra` must bring its own leading comma. The closing brace ends _meta alone; the caller
  // closes params and the message. An empty `extra` leaves clientInfo out, which is the break of
  // the modern-client-info row.
  return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{}})" +
         extra + "}";
}
std::string modern(int id, const std::string& method, const std::string& params = "") {
  // `params` is a list of members without braces, and the comma before _meta is written only when
  // there are some: modern(1, "ping") gives "params":{"_meta":{...}}. The last two braces close
  // params and the message.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + meta() + "}}";
}
// Its _meta declares roots, so the server can answer it with an input_required that asks for them.
// The retry rows build on its id: 5 again is a break, 6 is a proper new sending.
const std::string kAskClient = modern(5, "tools/call", R"("name":"ask_client")");
// A modern request whose _meta names `revision` and declares `capabilities`.
std::string modernWith(int id, const std::string& method, const std::string& params, const std::string& revision,
                       const std::string& capabilities) {
  // The clientInfo stays fixed, so a row that varies the revision or the capabilities does not
  // break modern-client-info as well. The four closing braces end clientInfo, _meta, params and
  // the message.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + revision +
         R"(","io.modelcontextprotocol/clientCapabilities":)" + capabilities +
         R"(,"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"0.1"}}}})";
}

// A file of this test process's own: runs side by side do not share it.
std::string tempFile(const std::string& name) {
  // The process id keeps runs apart, and `name` must keep the tests of one run apart. `name` also
  // ends the path, so its extension picks the form of the report: .json or .html.
  return testing::TempDir() + "checkup-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened reads as an empty string, not as an error; the callers notice it by
// what they then fail to find in the text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  Finished finished;
  // The whole report file, read only once the server process has ended.
  std::string report;
};

// Runs a session with --checkup FILE (and `more` arguments), step by step, to its end.
Outcome session(const std::vector<Step>& steps, const std::string& file, std::vector<std::string> more = {}) {
  // The file must directly follow --checkup as its value; the arguments of the caller come after
  // the pair.
  std::vector<std::string> args = {"--checkup", file};
  args.insert(args.end(), more.begin(), more.end());
  ServerProcess server({}, args);
  for (const Step& step : steps) {
    if (!step.after.empty()) {
      // Reads and drops lines until one holds the text. The loop also stops when the output ends,
      // so a server that quit early leads to failed expectations and not to an endless wait.
      for (std::optional<std::string> line; (line = server.readLine());)
        if (line->find(step.after) != std::string::npos) break;
    }
    // Over stdio a newline ends a message; without it the server would go on waiting for the rest
    // of the line.
    server.write(step.line + "\n");
  }
  // End of input is what ends an ordinary session. The report is complete only after the process
  // has finished, so closing, finishing and reading the file must stay in this order.
  server.closeInput();
  Finished finished = server.finish();
  return {finished, slurp(file)};
}

struct Verdicts {
  // The values are the report's own words: "kept", "broken", "advice" or "not exercised".
  std::map<std::string, std::string> verdict;   // by check id
  // Filled for each check that has an evidence member, so a check with the verdict "advice" can
  // have an entry too. Looking up an id without one through [] adds an empty string.
  std::map<std::string, std::string> evidence;  // the broken ones', lines joined
};

// Flattens a JSON report into two maps. A text that is not JSON, or a report that does not hold
// exactly one client, gives empty maps; callers therefore assert that `verdict` is not empty
// before they loop over it.
Verdicts verdictsOf(const std::string& report) {
  Verdicts v;
  std::optional<json::Valid> doc = json::validate(report);
  if (!doc) return v;
  std::optional<std::vector<json::Valid>> clients = json::elements(*json::find(*doc, "clients"));
  // One stdio session has one client. With several, checks of the same id would overwrite each
  // other in the maps.
  if (!clients || clients->size() != 1) return v;
  // value() throws when "checks" is not an array, so a report of the wrong shape fails the test
  // instead of passing as an empty one.
  std::vector<json::Valid> checks = json::elements(*json::find((*clients)[0], "checks")).value();
  for (json::Valid check : checks) {
    std::string id = *json::findString(check, "id");
    v.verdict[id] = *json::findString(check, "verdict");
    if (std::optional<json::Valid> lines = json::find(check, "evidence")) {
      std::vector<json::Valid> items = json::elements(*lines).value();
      // Each evidence line is a JSON string, decoded here so that rows can quote messages without
      // a second level of escapes. Every line gets a newline, so an expected text can span lines,
      // as in "(input_required for request 5)\n(roots answered, ...".
      for (json::Valid line : items) v.evidence[id] += json::decodeString(line.text()) + "\n";
    }
  }
  return v;
}

// One row of the table below, filled by position. The defaults let most rows stop after
// `evidence`; a row that needs `args` has to write its verdict out first, even when it is
// "broken".
struct FaultyClient {
  // It also becomes part of the test's name, with everything but letters and digits turned into
  // '_', so names must still differ after that change.
  std::string name;
  std::vector<Step> steps;
  std::string broken;    // the one check it breaks
  // A substring of the joined evidence, not the whole of it. A leading "> " marks a line from the
  // client, "< " one from the server, and parentheses a remark of the check-up.
  std::string evidence;  // what the evidence of the break holds
  std::string verdict = "broken";  // or "advice", for a rule that leaves the client room
  std::vector<std::string> args = {};
};

// Passed by the rows that call the test_* tools.
const std::vector<std::string> kFull = {"--catalogue", "full"};

// Each row must break its own rule and no other, so the steps around the break have to be correct:
// a legacy row about something else still sends initialize and the initialized notification. A row
// that calls tools/list and stops at the first page breaks pages-followed, which is why
// prompts/list suits the others. The rows on reuse call slow for 0.3 seconds so that the first
// request is still in flight when the second arrives. The server's own first request has id 1001.
// The strings used here must be defined above, as they are initialized in order.
const std::vector<FaultyClient> kFaultyClients = {
    {"no initialize", {{R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"}}, "initialize-first",
     R"(> {"jsonrpc":"2.0","id":1,"method":"prompts/list"})"},
    {"no initialized notification", {{kInitialize}, {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"}},
     "initialized-before-requests", R"("id":2,"method":"prompts/list")"},
    {"jsonrpc 1.0", {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"1.0","id":2,"method":"ping"})"}}, "jsonrpc-2.0",
     R"("jsonrpc":"1.0")"},
    {"no jsonrpc member", {{kInitialize}, {kInitialized}, {R"({"id":2,"method":"ping"})"}}, "jsonrpc-2.0",
     R"(> {"id":2,"method":"ping"})"},
    {"fractional id", {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})"}},
     "request-id-type", R"("id":2.5)"},
    {"null id", {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","id":null,"method":"ping"})"}},
     "request-id-type", R"("id":null)"},
    {"id reused in flight",
     {{kInitialize},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":0.3}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})"}},
     "request-id-unique", R"(> {"jsonrpc":"2.0","id":7,"method":"ping"})"},
    {"progress token of a request in flight",
     {{kInitialize},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":0.3},"_meta":{"progressToken":"p"}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":0.3},"_meta":{"progressToken":"p"}}})"}},
     "progress-token-unique", R"("id":8,)"},
    {"list left at its first page",
     {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}}, "pages-followed",
     "(request 2 was given nextCursor 3, which never came back)"},
    {"cursor never given",
     {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"6"}})"}},
     "cursor-unchanged", R"("cursor":"6")"},
    {"cancel of no request",
     {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})"}},
     "cancel-in-flight", R"("requestId":99)"},
    {"cancel of initialize",
     {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"}},
     "cancel-not-initialize", R"("requestId":1)"},
    {"roots answer with the id as a string",
     {{kInitialize},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ask_client"}})"},
      {R"({"jsonrpc":"2.0","id":"1001","result":{"roots":[]}})", "roots/list"}},
     "answer-to-server-request", "< {\"id\":1001,\"jsonrpc\":\"2.0\",\"method\":\"roots/list\",\"params\":{}}\n> "
                                 "{\"jsonrpc\":\"2.0\",\"id\":\"1001\""},
    {"roots of the wrong shape",
     {{kInitialize},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ask_client"}})"},
      {R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[{"name":"no uri"}]}})", "roots/list"}},
     "roots-result", R"("roots":[{"name":"no uri"}])"},
    {"modern request without capabilities",
     {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"raw","version":"0.1"}}}})"}},
     "modern-meta", R"("method":"tools/list")"},
    {"modern client that drops _meta",
     {{modern(1, "resources/list")}, {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"}}, "modern-meta",
     R"(> {"jsonrpc":"2.0","id":2,"method":"prompts/list"})"},
    {"modern request without clientInfo",
     {{R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":{)" + meta("") + "}}"}}, "modern-client-info",
     R"("id":1,"method":"prompts/list")"},
    {"modern ping", {{modern(1, "ping")}}, "no-removed-method", R"("method":"ping")"},
    {"modern logging/setLevel", {{modern(1, "logging/setLevel", R"("level":"info")")}}, "no-removed-method",
     R"("method":"logging/setLevel")"},
    {"invalid logLevel",
     {{R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":{)" +
       meta(R"(,"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"0.1"},"io.modelcontextprotocol/logLevel":"verbose")") +
       "}}"}},
     "log-level-valid", R"("verbose")"},
    {"retry with the same id",
     {{kAskClient}, {modern(5, "tools/call", R"("name":"ask_client","inputResponses":{"roots":{"roots":[]}})")}},
     "retry-new-id", "(input_required for request 5)"},
    {"retry without the asked key",
     {{kAskClient}, {modern(6, "tools/call", R"("name":"ask_client","inputResponses":{"other":{}})")}},
     "retry-input-keys", R"("inputResponses":{"other":{}})"},
    {"retry with a requestState never given",
     {{kAskClient},
      {modern(6, "tools/call", R"("name":"ask_client","inputResponses":{"roots":{"roots":[]}},"requestState":"x")")}},
     "retry-request-state", R"("requestState":"x")"},
    {"roots list_changed without listChanged",
     {{kInitialize}, {kInitialized}, {R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"}},
     "capabilities-negotiated", R"("method":"notifications/roots/list_changed")"},
    {"roots answered though not declared",
     {{initialize("{}")},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ask_client"}})"},
      {R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[]}})", "roots/list"}},
     "capabilities-negotiated",
     "\"method\":\"roots/list\",\"params\":{}}\n(answered, but initialize did not declare roots)\n> {\"jsonrpc\":\"2.0\",\"id\":1001,"},
    {"retry that no longer declares roots",
     {{kAskClient}, {modernWith(6, "tools/call", R"("name":"ask_client","inputResponses":{"roots":{"roots":[]}})", "2026-07-28", "{}")}},
     "capabilities-declared", "(input_required for request 5)\n(roots answered, but roots not declared)\n> "},
    {"retry with the revision refused",
     {{modernWith(1, "prompts/list", "", "2026-01-01", "{}")}, {modernWith(2, "prompts/list", "", "2026-01-01", "{}")}},
     "version-retry", "(request 1 was refused with -32022: {\"requested\":\"2026-01-01\",\"supported\":[\"2026-07-28\"]})\n> "
                      "{\"jsonrpc\":\"2.0\",\"id\":2,"},
    {"fallback to a revision not offered after -32022",
     {{modernWith(1, "server/discover", "", "2026-01-01", "{}")}, {kInitialize}, {kInitialized}},
     "version-retry", R"("method":"initialize","params":{"protocolVersion":"2025-06-18")"},
    {"list fetched again while fresh",
     {{modern(1, "prompts/list")}, {modern(2, "prompts/list")}},
     "fresh-not-refetched", "(request 1 was answered with ttlMs 3600000, ", "advice"},
    {"elicitation answered with an unknown action",
     {{initialize(R"({"elicitation":{}})")},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test_elicitation","arguments":{"message":"hi"}}})"},
      {R"({"jsonrpc":"2.0","id":1001,"result":{"action":"maybe"}})", "elicitation/create"}},
     "elicitation-result", "(action must be \"accept\", \"decline\" or \"cancel\")", "broken", kFull},
    {"sampling answered without a model",
     {{initialize(R"({"sampling":{}})")},
      {kInitialized},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test_sampling","arguments":{"prompt":"hi"}}})"},
      {R"({"jsonrpc":"2.0","id":1001,"result":{"role":"assistant","content":{"type":"text","text":"hi"}}})",
       "sampling/createMessage"}},
     "sampling-result", "(model must be a string)", "broken", kFull},
    {"modern elicitation answered with content of the wrong kind",
     {{modernWith(5, "tools/call", R"("name":"test_input_required_result_elicitation")", "2026-07-28", R"({"elicitation":{}})")},
      {modernWith(6, "tools/call",
                  R"("name":"test_input_required_result_elicitation","inputResponses":{"user_name":{"action":"accept","content":{"name":{"first":"Ada"}}}})",
                  "2026-07-28", R"({"elicitation":{}})")}},
     "elicitation-result", "(each value of content must be", "broken", kFull},
    {"modern sampling answered by a bot",
     {{modernWith(5, "tools/call", R"("name":"test_input_required_result_sampling")", "2026-07-28", R"({"sampling":{}})")},
      {modernWith(6, "tools/call",
                  R"("name":"test_input_required_result_sampling","inputResponses":{"capital_question":{"role":"bot","model":"m","content":{"type":"text","text":"Paris"}}})",
                  "2026-07-28", R"({"sampling":{}})")}},
     "sampling-result", "(role must be \"assistant\" or \"user\")", "broken", kFull},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultyClient. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const FaultyClient& c, std::ostream* os) { *os << c.name; }

class FaultyClients : public testing::TestWithParam<FaultyClient> {};

// Checks one row from both sides: the expected check has its verdict and evidence, and every other
// check in the report is kept or not exercised. The summary on standard error must then count the
// same.
TEST_P(FaultyClients, BreakExactlyTheirRuleWithItsEvidence) {
  const FaultyClient& c = GetParam();
  // The name is hashed because it can hold spaces and even a slash ("modern logging/setLevel"),
  // which would be taken for a directory in the path.
  std::string file = tempFile(std::to_string(std::hash<std::string>()(c.name)) + ".json");
  Outcome run = session(c.steps, file, c.args);
  EXPECT_EQ(run.finished.status, 0) << "without --checkup-fail a broken rule does not change the exit status";
  Verdicts v = verdictsOf(run.report);
  // With no verdicts the loop below would check nothing and pass.
  ASSERT_FALSE(v.verdict.empty()) << run.report;
  // A row that names an id no check has cannot pass: the check that did break falls into the else
  // branch, and if none broke, the count in the summary is wrong.
  for (const auto& [id, verdict] : v.verdict) {
    if (id == c.broken) {
      EXPECT_EQ(verdict, c.verdict) << id;
      EXPECT_NE(v.evidence[id].find(c.evidence), std::string::npos) << "evidence:\n" << v.evidence[id];
    } else {
      // "advice" fails here as well, so a row may not draw advice beside its break.
      EXPECT_TRUE(verdict == "kept" || verdict == "not exercised") << id << " " << verdict << " too:\n" << v.evidence[id];
    }
  }
  EXPECT_NE(run.finished.err.find("check-up: "), std::string::npos) << run.finished.err;
  bool advice = c.verdict == "advice";
  // The leading space matters: " 1 broken" does not match "11 broken", and " 0 broken" does not
  // match "10 broken". A row that expects advice must show no broken rule at all.
  EXPECT_NE(run.finished.err.find(advice ? " 0 broken" : " 1 broken"), std::string::npos) << run.finished.err;
  // The advice count is expected even when it is zero.
  EXPECT_NE(run.finished.err.find(advice ? " 1 advice" : " 0 advice"), std::string::npos) << run.finished.err;
}

INSTANTIATE_TEST_SUITE_P(Checkup, FaultyClients, testing::ValuesIn(kFaultyClients),
                         [](const testing::TestParamInfo<FaultyClient>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores: "jsonrpc
                           // 1.0" becomes "jsonrpc_1_0". The cast is needed because std::isalnum
                           // is undefined for negative values, which a plain char can have.
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A legacy session and a modern one that keep every rule they exercise.
const std::vector<Step> kGoodLegacy = {
    {kInitialize},
    {kInitialized},
    {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
    {R"({"jsonrpc":"2.0","id":22,"method":"tools/list","params":{"cursor":"3"}})"},
    {R"({"jsonrpc":"2.0","id":23,"method":"tools/list","params":{"cursor":"6"}})"},
    {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":1},"_meta":{"progressToken":3}}})"},
    {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"},
    {R"({"jsonrpc":"2.0","id":"four","method":"tools/call","params":{"name":"ask_client"}})"},
    {R"({"jsonrpc":"2.0","id":1001,"result":{"roots":[{"uri":"file:///tmp","name":"tmp"}]}})", "roots/list"},
};
// Request 2 is written by hand because modern() has no way to add a logLevel to its _meta. The
// retry keeps the rules the faulty rows break: a new id, 6 after 5, the asked key "roots", and no
// requestState, as none was given.
const std::vector<Step> kGoodModern = {
    {modern(1, "server/discover")},
    {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"notify","arguments":{"steps":1},)" +
     meta(R"(,"io.modelcontextprotocol/clientInfo":{"name":"raw","version":"0.1"},"io.modelcontextprotocol/logLevel":"info")") +
     "}}"},
    // Once notify has answered: a modern call still running at the end of input is cancelled, and
    // the output would depend on the timing.
    {kAskClient, "done after 1 steps"},
    {modern(6, "tools/call", R"("name":"ask_client","inputResponses":{"roots":{"roots":[]}})")},
};

// Runs each session twice, with the check-up and without it. The first run shows that nothing is
// broken, the second that the output lines are the same.
TEST(Checkup, WellBehavedClientsBreakNothingAndTheOutputIsUnchanged) {
  for (const auto& [name, steps] : {std::pair{"legacy", kGoodLegacy}, std::pair{"modern", kGoodModern}}) {
    SCOPED_TRACE(name);
    std::string file = tempFile(std::string("good-") + name + ".json");
    // With --checkup-fail a broken rule would give exit status 1, so the status 0 expected next is
    // a second witness beside the report.
    Outcome run = session(steps, file, {"--checkup-fail"});
    EXPECT_EQ(run.finished.status, 0) << run.finished.err;
    Verdicts v = verdictsOf(run.report);
    ASSERT_FALSE(v.verdict.empty()) << run.report;
    std::size_t kept = 0;
    for (const auto& [id, verdict] : v.verdict) {
      EXPECT_NE(verdict, "broken") << id << ":\n" << v.evidence[id];
      // Adds one for each kept check, as the comparison converts to 0 or 1.
      kept += verdict == "kept";
    }
    // Guards against a hollow pass: a report in which every check is "not exercised" has nothing
    // broken either.
    EXPECT_GE(kept, 7u);
    // The legacy session ends with a call still running, whose answer comes after the cancel; the
    // same input without the check-up gives the same bytes.
    ServerProcess plain;
    // The steps must be sent with the same waits as in session(), or the two runs would differ for
    // reasons other than the check-up.
    for (const Step& step : steps) {
      if (!step.after.empty())
        for (std::optional<std::string> line; (line = plain.readLine());)
          if (line->find(step.after) != std::string::npos) break;
      plain.write(step.line + "\n");
    }
    plain.closeInput();
    Finished bare = plain.finish();
    std::vector<std::string> watched = run.finished.lines, unwatched = bare.lines;
    // Both sides are sorted, so the order in which calls running side by side answer does not
    // count, while a missing, changed or doubled line still does.
    std::sort(watched.begin(), watched.end());
    std::sort(unwatched.begin(), unwatched.end());
    EXPECT_EQ(watched, unwatched);
  }
}

TEST(Checkup, FailOptionAndHtmlReport) {
  // --checkup-fail turns a broken rule into exit status 1; a .html file gets the page, with the
  // broken check's row and its evidence, escaped.
  std::string file = tempFile("fail.html");
  // One request without an initialize before it is the shortest session that breaks a rule.
  Outcome run = session({{R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"}}, file, {"--checkup-fail"});
  EXPECT_EQ(run.finished.status, 1);
  EXPECT_NE(run.report.find("<!DOCTYPE html>"), std::string::npos);
  // A row of the page has the verdict as its class and the check's id as its id.
  EXPECT_NE(run.report.find(R"(<tr class="broken" id="initialize-first">)"), std::string::npos) << run.report;
  // The evidence quotes text the client chose, so its markup characters must arrive as entities.
  EXPECT_NE(run.report.find("&gt; {&quot;jsonrpc&quot;:&quot;2.0&quot;,&quot;id&quot;:1"), std::string::npos);
  EXPECT_EQ(run.report.find("<script"), std::string::npos);
  // Advice fails nothing: a list fetched again while fresh leaves the exit status 0.
  std::string advised = tempFile("advice.html");
  Outcome again = session({{modern(1, "prompts/list")}, {modern(2, "prompts/list")}}, advised, {"--checkup-fail"});
  EXPECT_EQ(again.finished.status, 0) << again.finished.err;
  EXPECT_NE(again.report.find(R"(<tr class="advice" id="fresh-not-refetched">)"), std::string::npos) << again.report;
}

// Each ending gets the same four lines first: one breaks jsonrpc-2.0, and one asks for a list
// whose next page is never fetched. The report must show the break and leave the list unjudged.
TEST(Checkup, AProcessEndedSoonerWritesItsReportFirst) {
  // A signal, or the crash tool: the report is written as the session stood, and the process ends
  // with the status it would have had. A list left at its first page is not held against a session
  // cut short.
  struct Ending {
    std::string name;
    int signal;  // 0: the crash tool
    int status;
  };
  // The signal statuses follow the shell's 128 plus the signal's number: SIGTERM is 15, so 143,
  // and SIGINT is 2, so 130. Through the launcher, SIGTERM is expected to give 130 too.
  const Ending endings[] = {
      {"SIGTERM", SIGTERM, launchedThroughLauncher() ? 130 : 143},
      {"SIGINT", SIGINT, 130},
      {"crash", 0, 3},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal that lands on a thread blocked in read() (the reading task's,
    // on standard input) until the read returns: the process would see it only once input ends.
    if (e.signal) continue;
#endif
    std::string file = tempFile("ended-" + e.name + ".json");
    // A leftover file of the same name could pass for this run's report. The result is ignored
    // because usually there is no such file.
    std::remove(file.c_str());
    // Although --checkup-fail is given and a rule is broken, the statuses expected are those of
    // the ending, not 1.
    ServerProcess server({}, {"--checkup", file, "--checkup-fail"});
    for (const std::string& line : {kInitialize, kInitialized, std::string(R"({"jsonrpc":"1.0","id":2,"method":"ping"})"),
                                    std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")})
      server.write(line + "\n");
    // The answer to request 3 shows that the server has read all four lines; ending it sooner
    // could leave the broken ping out of the report.
    for (std::optional<std::string> line; (line = server.readLine());)
      if (line->find(R"("id":3)") != std::string::npos) break;
    // Signal 0 stands for the crash tool, which is called as an ordinary request and ends the
    // process from within.
    if (e.signal) server.signal(e.signal);
    else server.write(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"crash"}})"
                      "\n");
    // The output ends with the process; only then is its input closed (finish), which would end
    // the session the ordinary way had the process still run.
    while (server.readLine()) {
    }
    Finished finished = server.finish();
    EXPECT_EQ(finished.status, e.status) << finished.err;
    EXPECT_NE(finished.err.find("check-up: "), std::string::npos) << finished.err;
    Verdicts v = verdictsOf(slurp(file));
    ASSERT_FALSE(v.verdict.empty()) << finished.err;
    EXPECT_EQ(v.verdict["jsonrpc-2.0"], "broken");
    // The same unfinished list is "broken" in the "list left at its first page" row, where the
    // input ends the ordinary way.
    EXPECT_EQ(v.verdict["pages-followed"], "not exercised");
  }
}

TEST(Checkup, BadOptionsAreRefused) {
  // In turn: --checkup without its file, a file that ends in neither .json nor .html, and
  // --checkup-fail without --checkup. The first element spells out its type so that the loop can
  // deduce the type of the others.
  for (std::vector<std::string> args : {std::vector<std::string>{"--checkup"}, {"--checkup", "report.txt"},
                                        {"--checkup-fail"}}) {
    ServerProcess server({}, args);
    // Were the options accepted by mistake, the end of input would let the server finish, and the
    // test would fail on the status instead of hanging.
    server.closeInput();
    Finished f = server.finish();
    // Status 2 keeps refused options apart from the 1 of a broken rule.
    EXPECT_EQ(f.status, 2) << args.back();
    EXPECT_NE(f.err.find("--checkup"), std::string::npos) << f.err;
  }
}

}  // namespace
