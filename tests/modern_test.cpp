// Requests of the 2026-07-28 revision over the wire: the edge cases of their _meta, of log levels,
// of ask_client's retries and of cancellation, one request at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "wire.hpp"

namespace {

constexpr std::string_view kServerMeta =
    R"({"io.modelcontextprotocol/serverInfo":{"name":"quelm-demo-zorv","title":"示例服务端（Zorv）","version":"1.0.0"}})";

// The _meta of a modern request: the revision, the client's capabilities and what `extra` adds.
std::string meta(const std::string& extra = "", const std::string& capabilities = R"({"roots":{}})") {
  return R"("_meta":{"io.modelcontextprotocol/clientCapabilities":)" + capabilities +
         R"(,"io.modelcontextprotocol/protocolVersion":"2026-07-28")" + extra + "}";
}

// A modern tools/call's params: `members` (name, arguments...) then the _meta.
std::string params(const std::string& members, const std::string& metaText = meta()) {
  return "{" + members + "," + metaText + "}";
}

// The modern response that carries a tool result with one text content.
std::string modernText(int id, const std::string& text, bool isError = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"_meta":)" + std::string(kServerMeta) +
         R"(,"content":[{"text":")" + text + R"(","type":"text"}],"isError":)" + (isError ? "true" : "false") +
         R"(,"resultType":"complete"}})";
}

std::string inputRequired(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"_meta":)" + std::string(kServerMeta) +
         R"(,"inputRequests":{"roots":{"method":"roots/list","params":{}}},"resultType":"input_required"}})";
}

std::string log(int step, int steps) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"step )" + std::to_string(step) + "/" +
         std::to_string(steps) + R"(","level":"info","logger":"demo"}})";
}

std::string error(int id, int code, const std::string& message, const std::string& data = "") {
  return R"({"error":{"code":)" + std::to_string(code) + (data.empty() ? "" : R"(,"data":)" + data) +
         R"(,"message":")" + message + R"("},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

const std::string kLegacyToolsPage =
    R"({"id":1,"jsonrpc":"2.0","result":{"nextCursor":"3","tools":[{"name":"echo","title":"回声")";

TEST(ModernRequests, EdgeCasesOneAtATime) {
  struct Case {
    std::string what;
    std::string request;                 // a whole line
    std::vector<std::string> expected;   // the lines that answer it, in order
  };
  auto list = [](const std::string& p) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + p + "}\n";
  };
  auto notify = [](const std::string& level, int steps = 1) {
    return call(1, params(R"("name":"notify","arguments":{"steps":)" + std::to_string(steps) + "}",
                          meta(R"(,"io.modelcontextprotocol/logLevel":")" + level + "\"")));
  };
  auto ask = [](const std::string& responses) {
    return call(1, params(R"("name":"ask_client","inputResponses":)" + responses));
  };
  const std::string badVersion = R"({"requested":"2026-07-29","supported":["2026-07-28"]})";
  const Case cases[] = {
      // _meta present but malformed. Without the revision in an object _meta, the request is legacy.
      {"_meta a string", list(R"({"_meta":"2026-07-28"})"), {kLegacyToolsPage}},
      {"_meta an array", list(R"({"_meta":[{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}]})"), {kLegacyToolsPage}},
      {"revision null", list(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":null}})"),
       {error(1, -32602, "_meta member io.modelcontextprotocol/protocolVersion must be a string")}},
      {"revision an object", list(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":{}}})"),
       {error(1, -32602, "_meta member io.modelcontextprotocol/protocolVersion must be a string")}},
      {"capabilities missing", list(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"),
       {error(1, -32602, "missing _meta member: io.modelcontextprotocol/clientCapabilities")}},
      {"capabilities null", list("{" + meta("", "null") + "}"),
       {error(1, -32602, "_meta member io.modelcontextprotocol/clientCapabilities must be an object")}},
      {"log level a number", list("{" + meta(R"(,"io.modelcontextprotocol/logLevel":6)") + "}"),
       {error(1, -32602, "_meta member io.modelcontextprotocol/logLevel must be a log level")}},
      {"log level in capitals", list("{" + meta(R"(,"io.modelcontextprotocol/logLevel":"INFO")") + "}"),
       {error(1, -32602, "_meta member io.modelcontextprotocol/logLevel must be a log level")}},
      {"params not an object", R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":[]})" "\n",
       {error(1, -32602, "params must be an object")}},
      // Unknown revisions, checked before anything else in _meta.
      {"a later revision", list(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-29"}})"),
       {error(1, -32022, "Unsupported protocol version", badVersion)}},
      {"the revision with white space", list(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28 "}})"),
       {error(1, -32022, "Unsupported protocol version",
              R"({"requested":"2026-07-28 ","supported":["2026-07-28"]})")}},
      // notify's log messages are "info": a level at or below it lets them out, one above does not.
      {"logLevel debug", notify("debug"), {log(1, 1), modernText(1, "done after 1 steps")}},
      {"logLevel info", notify("info"), {log(1, 1), modernText(1, "done after 1 steps")}},
      {"logLevel notice", notify("notice"), {modernText(1, "done after 1 steps")}},
      {"logLevel emergency", notify("emergency"), {modernText(1, "done after 1 steps")}},
      {"no logLevel", call(1, params(R"("name":"notify","arguments":{"steps":1})")),
       {modernText(1, "done after 1 steps")}},
      {"bad steps with a logLevel: nothing sent", notify("debug", 0),
       {modernText(1, "Invalid arguments: steps must be between 1 and 10", true)}},
      // ask_client retries.
      {"no inputResponses", call(1, params(R"("name":"ask_client")")), {inputRequired(1)}},
      {"inputResponses empty", ask("{}"), {inputRequired(1)}},
      {"inputResponses without roots", ask(R"({"other":{"roots":[]}})"), {inputRequired(1)}},
      {"roots answer and an extra one", ask(R"({"x":{"action":"accept"},"roots":{"roots":[]}})"),
       {modernText(1, R"(client answered: {\"roots\":[]})")}},
      {"roots answer as the client wrote it", ask(R"({"roots":{ "roots" : [ {"uri":"file:///a"} ], "z":1.0e0 }})"),
       {modernText(1, R"(client answered: {\"roots\":[{\"uri\":\"file:///a\"}],\"z\":1.0e0})")}},
      {"requestState never given is ignored", call(1, params(R"("name":"ask_client","requestState":"forged")")),
       {inputRequired(1)}},
      {"inputResponses an array", ask("[]"), {error(1, -32602, "inputResponses must be an object of objects")}},
      {"inputResponses null", ask("null"), {error(1, -32602, "inputResponses must be an object of objects")}},
      {"roots answer an array", ask(R"({"roots":[]})"), {error(1, -32602, "inputResponses must be an object of objects")}},
      {"another answer a string", ask(R"({"roots":{"roots":[]},"x":"y"})"),
       {error(1, -32602, "inputResponses must be an object of objects")}},
      {"no roots capability", call(1, params(R"("name":"ask_client")", meta("", "{}"))),
       {error(1, -32021, "Server requires the roots capability for this request", R"({"requiredCapabilities":{"roots":{}}})")}},
      {"roots capability not an object", call(1, params(R"("name":"ask_client")", meta("", R"({"roots":true})"))),
       {error(1, -32021, "Server requires the roots capability for this request", R"({"requiredCapabilities":{"roots":{}}})")}},
  };
  ServerProcess server;
  for (const Case& c : cases) {
    server.write(c.request);
    for (const std::string& want : c.expected) {
      std::string got = server.readLine().value_or("(no line)");
      if (want == kLegacyToolsPage) got = got.substr(0, want.size());
      EXPECT_EQ(got, want) << c.what;
    }
  }
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{});
  EXPECT_EQ(f.status, 0);
}

// A cancelled modern call writes nothing more, whether it sleeps (slow) or sends as it goes
// (notify); a legacy call goes on, since the legacy revisions drop cancellations; a cancellation
// naming no call in flight changes nothing.
TEST(ModernRequests, CancellationEndsOnlyModernCallsInFlight) {
  ServerProcess server;
  server.write(call(1, params(R"("name":"slow","arguments":{"seconds":30})")));
  server.write(call(2, params(R"("name":"notify","arguments":{"steps":10})",
                              meta(R"(,"io.modelcontextprotocol/logLevel":"info")"))));
  ASSERT_EQ(server.readLine().value_or("(no line)"), log(1, 10));
  server.write(call(3, R"({"name":"slow","arguments":{"seconds":0.3}})"));
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)";
  server.write(cancel + "1}}\n" + cancel + "2}}\n" + cancel + "3}}\n" + cancel + "\"1\"}}\n" + cancel + "99}}\n");
  // Only the legacy call answers. A step of notify that was under way as the cancellation came may
  // still leave, but never its response.
  std::vector<std::string> seen;
  while (true) {
    std::string line = server.readLine().value_or("(no line)");
    seen.push_back(line);
    if (line == text(3, "slept 0.3 s") || line == "(no line)") break;
  }
  EXPECT_EQ(seen.back(), text(3, "slept 0.3 s"));
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i].find("notifications/message"), std::string::npos) << seen[i];
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{});
  EXPECT_EQ(f.status, 0);
}

// At the end of input the modern calls still running are cancelled, so the process exits promptly
// (stdio.mdx: "Servers SHOULD exit promptly when their standard input is closed"): a slow call
// writes nothing more, nor does a notify between its steps. Legacy calls are awaited and answer. A
// modern call that needs no pause, sent last, is answered all the same: the same input gives the
// same output.
TEST(ModernRequests, EndOfInputCancelsModernCallsAndAwaitsLegacyOnes) {
  ServerProcess server;
  server.write(call(1, params(R"("name":"slow","arguments":{"seconds":60})")));
  server.write(call(2, params(R"("name":"notify","arguments":{"steps":10})",
                              meta(R"(,"io.modelcontextprotocol/logLevel":"info")"))));
  ASSERT_EQ(server.readLine().value_or("(no line)"), log(1, 10));
  server.write(call(3, R"({"name":"slow","arguments":{"seconds":0.3}})") +
               call(4, params(R"("name":"echo","arguments":{"text":"last"})")));
  server.closeInput();
  Finished f = server.finish();
  std::vector<std::string> responses;
  for (const std::string& line : f.lines)
    if (line.find("notifications/message") == std::string::npos) responses.push_back(line);
  EXPECT_EQ(responses, (std::vector<std::string>{modernText(4, "last"), text(3, "slept 0.3 s")})) << f.out;
  EXPECT_EQ(f.status, 0);
}

// A task of the full catalogue over stdio: made by a call, found by tasks/get on a later line,
// cancelled; at the end of input the tasks still running are cancelled too, and the process ends
// at once rather than after their work.
TEST(ModernRequests, TasksOfTheFullCatalogueLiveInTheProcessAndEndWithIt) {
  const std::string tasks = meta("", R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})");
  auto request = [&](int id, const std::string& method, const std::string& members) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
           params(members, tasks) + "}\n";
  };
  ServerProcess server({}, {"--catalogue", "full"});
  auto taskId = [&](int id, const std::string& tool) {
    server.write(request(id, "tools/call", R"("name":")" + tool + R"(","arguments":{"seconds":60})"));
    std::string created = server.readLine().value_or("(no line)");
    std::size_t at = created.find(R"("taskId":")");
    EXPECT_NE(at, std::string::npos) << created;
    EXPECT_NE(created.find(R"("resultType":"task","status":"working")"), std::string::npos) << created;
    return at == std::string::npos ? std::string() : created.substr(at + 10, 32);
  };
  std::string cancelled = taskId(1, "slow_compute"), running = taskId(2, "slow_compute");
  EXPECT_NE(cancelled, running);
  server.write(request(3, "tasks/cancel", R"("taskId":")" + cancelled + '"'));
  EXPECT_EQ(server.readLine().value_or("(no line)"),
            R"({"id":3,"jsonrpc":"2.0","result":{"_meta":)" + std::string(kServerMeta) + R"(,"resultType":"complete"}})");
  server.write(request(4, "tasks/get", R"("taskId":")" + cancelled + '"'));
  EXPECT_NE(server.readLine().value_or("(no line)").find(R"("status":"cancelled")"), std::string::npos);
  server.write(request(5, "tasks/get", R"("taskId":")" + running + '"'));
  EXPECT_NE(server.readLine().value_or("(no line)").find(R"("status":"working")"), std::string::npos);
  server.closeInput();
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{}) << f.out;
  EXPECT_EQ(f.status, 0);
}

TEST(ModernRequests, CrashEndsTheProcessAsInTheLegacyEra) {
  ServerProcess server;
  server.write(call(1, params(R"("name":"crash")")));
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{});
  EXPECT_EQ(f.status, 3);
}

}  // namespace
