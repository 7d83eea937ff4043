// tools/call over the wire: each tool's results and errors, ordering, draining, crash, and many
// calls at once. Tool responses leave in the order the calls finish, so these tests drive the
// server one request at a time, or match responses by id.
#include <gtest/gtest.h>

#include <map>

#include "process.hpp"
#include "wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace mcpdemo;

// Runs the tools in a real server process and compares the lines it writes, its exit status and,
// for the crash, its standard error. The table test keeps one server for all its cases, so a
// rejected call must leave it able to answer the next. The tests of overlap and load hand over
// their whole input at once, so that calls run together and input ends while some are still
// unfinished. Expected texts are raw JSON string contents, already escaped.
TEST(ToolCalls, ResultsAndErrorsOneAtATime) {
  struct Case {
    std::string params;
    std::string response;  // for id 1
  };
  // A name that is not a string is reported as an empty one. Echo joins its copies with one space,
  // so "a " twice gives "a  a " and an empty text three times gives two spaces. A null times means
  // the default of one, but a null text is an error. For times, -0 is an integer out of range,
  // while 2.0 is no integer at all. In add, 1e-400 becomes 0 and a sum too large becomes +Inf, yet
  // an argument of 1e400 is an error. The fail tool returns a result marked as an error, not a
  // JSON-RPC error.
  const Case cases[] = {
      {R"({})", invalidParams(1, "Unknown tool: ")},
      {R"({"name":5})", invalidParams(1, "Unknown tool: ")},
      {R"({"name":"ECHO"})", invalidParams(1, "Unknown tool: ECHO")},
      {R"({"name":"echo","arguments":{"text":"ab"}})", text(1, "ab")},
      {R"({"name":"echo","arguments":{"text":"ab","times":3}})", text(1, "ab ab ab")},
      {R"({"name":"echo","arguments":{"text":"","times":3}})", text(1, "  ")},
      {R"({"name":"echo","arguments":{"text":""}})", text(1, "")},
      {R"({"name":"echo","arguments":{"text":"a ","times":2}})", text(1, "a  a ")},
      {R"({"name":"echo","arguments":{"text":"<x>","times":null}})", text(1, R"(\u003cx\u003e)")},
      {R"({"name":"echo","arguments":{"text":"x","times":10}})", text(1, "x x x x x x x x x x")},
      {R"({"name":"echo","arguments":["text"]})", invalidParams(1, "Invalid arguments: missing argument: text")},
      {R"({"name":"echo","arguments":{"text":null}})", invalidParams(1, "Invalid arguments: text must be a string")},
      {R"({"name":"echo","arguments":{"text":"x","times":11}})", invalidParams(1, "Invalid arguments: times must be between 1 and 10")},
      {R"({"name":"echo","arguments":{"text":"x","times":-0}})", invalidParams(1, "Invalid arguments: times must be between 1 and 10")},
      {R"({"name":"echo","arguments":{"text":"x","times":2.0}})", invalidParams(1, "Invalid arguments: times must be an integer")},
      {R"({"name":"echo","arguments":{"text":"x","times":"2"}})", invalidParams(1, "Invalid arguments: times must be an integer")},
      {R"({"name":"add","arguments":{"a":1.5,"b":2}})", text(1, "3.5")},
      {R"({"name":"add","arguments":{"a":1e21,"b":0}})", text(1, "1000000000000000000000")},
      {R"({"name":"add","arguments":{"a":1e-400,"b":1}})", text(1, "1")},
      {R"({"name":"add","arguments":{"a":1.7976931348623157e308,"b":1.7976931348623157e308}})", text(1, "+Inf")},
      {R"({"name":"add","arguments":{"b":1}})", invalidParams(1, "Invalid arguments: missing argument: a")},
      {R"({"name":"add","arguments":{"a":"1","b":"x"}})", invalidParams(1, "Invalid arguments: a must be a number")},
      {R"({"name":"add","arguments":{"a":1,"b":null}})", invalidParams(1, "Invalid arguments: b must be a number")},
      {R"({"name":"add","arguments":{"a":1e400,"b":1}})",
       invalidParams(1, R"(Invalid arguments: numbers::parseDouble: parsing \"1e400\": value out of range)")},
      {R"({"name":"fail","arguments":{"any":1}})", text(1, "This tool always fails (on purpose).", true)},
      {R"({"name":"slow","arguments":{"seconds":0}})", text(1, "slept 0 s")},
      {R"({"name":"slow","arguments":{"seconds":-0}})", text(1, "slept -0 s")},
      {R"({"name":"slow","arguments":{"seconds":0.0000000001}})", text(1, "slept 0.0000000001 s")},
      {R"({"name":"slow","arguments":{"seconds":60.000001}})", invalidParams(1, "Invalid arguments: seconds must be between 0 and 60")},
      {R"({"name":"slow","arguments":{"seconds":-0.5}})", invalidParams(1, "Invalid arguments: seconds must be between 0 and 60")},
      {R"({"name":"slow","arguments":{}})", invalidParams(1, "Invalid arguments: missing argument: seconds")},
      {R"({"name":"slow","arguments":{"seconds":"1"}})", invalidParams(1, "Invalid arguments: seconds must be a number")},
      {R"({"name":"slow","arguments":{"seconds":1e999}})",
       invalidParams(1, R"(Invalid arguments: numbers::parseDouble: parsing \"1e999\": value out of range)")},
  };
  ServerProcess server;
  for (const Case& c : cases) {
    server.write(call(1, c.params));
    EXPECT_EQ(server.readLine().value_or("(no line)"), c.response) << c.params;
  }
  EXPECT_EQ(server.finish().status, 0);
}

TEST(ToolCalls, ASlowCallIsAnsweredAfterALaterEcho) {
  // Both calls arrive together. If the server ran them one after the other, id 1 would be answered
  // first.
  Finished f = runServer(call(1, R"({"name":"slow","arguments":{"seconds":0.25}})") +
                         call(2, R"({"name":"echo","arguments":{"text":"hi"}})"));
  // Must stop the test on failure, since the next lines index the vector.
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], text(2, "hi"));
  EXPECT_EQ(f.lines[1], text(1, "slept 0.25 s"));
  EXPECT_EQ(f.status, 0);
}

TEST(ToolCalls, EndOfInputWaitsForRunningCalls) {
  // Input ends while both calls sleep; both are answered before the process exits with status 0.
  Finished f = runServer(call(1, R"({"name":"slow","arguments":{"seconds":0.3}})") +
                         call(2, R"({"name":"slow","arguments":{"seconds":0.2}})"));
  // The shorter sleep is answered first although it was sent second, so the two sleeps overlap;
  // run in turn, they would give id 1 and then id 2.
  EXPECT_EQ(f.lines, (std::vector<std::string>{text(2, "slept 0.2 s"), text(1, "slept 0.3 s")}));
  EXPECT_EQ(f.status, 0);
}

TEST(ToolCalls, CrashEndsTheProcessWithStatus3AndNoResponse) {
  ServerProcess server;
  server.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  // Reading this reply shows that the server is up and takes the line out of the output, so
  // whatever finish() collects belongs to the two calls below.
  ASSERT_EQ(server.readLine().value_or(""), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Still asleep when the crash comes: unlike the end of input, a crash does not wait for running
  // calls, and this one gets no response either.
  server.write(call(2, R"({"name":"slow","arguments":{"seconds":30}})"));
  server.write(call(3, R"({"name":"crash","arguments":{"x":1}})"));
  Finished f = server.finish();
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.err, "demo MCP server (Zorv) ready\ncrashing on purpose\n");
  EXPECT_EQ(f.status, 3);
}

TEST(ToolCalls, ThousandsAtOnceAreEachAnsweredOnceInWholeLines) {
  constexpr int kCalls = 3000;
  std::string input;
  for (int id = 1; id <= kCalls; ++id) {
    // Mixes calls that finish at different speeds and differ in length: echo texts run from 0
    // characters (id 600) to 199 (id 399), so that lines mixed together or cut short would show up
    // as invalid JSON below.
    switch (id % 3) {
      case 0: input += call(id, R"({"name":"echo","arguments":{"text":")" + std::string(id % 200, 'x') + R"("}})"); break;
      case 1: input += call(id, R"({"name":"slow","arguments":{"seconds":0.01}})"); break;
      default: input += call(id, R"({"name":"add","arguments":{"a":)" + std::to_string(id) + R"(,"b":1}})"); break;
    }
  }
  Finished f = runServer(input);
  EXPECT_EQ(f.status, 0);
  std::map<int, int> answers;
  for (const std::string& line : f.lines) {
    std::optional<json::Valid> v = json::validate(line);
    ASSERT_TRUE(v) << line;
    std::optional<json::Valid> id = json::find(*v, "id");
    // An error response has an id but no result, so it fails here and is not counted as an answer.
    ASSERT_TRUE(id && json::find(*v, "result")) << line;
    ++answers[std::stoi(std::string(id->text()))];
  }
  // The map's size counts distinct ids, so a lost answer shows here even if another came twice;
  // the loop after it catches the duplicates.
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "id " << id;
}

}  // namespace
