// The stdio transport under odd launchers and adversarial clients, and the promises of its
// batched output: replies leave together, but none waits for company and none is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "proc_status.hpp"
#include "process.hpp"
#include "wire.hpp"

namespace {

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

TEST(Output, AReplyIsNotHeldWhileInputPauses) {
  // The rest of a line is already buffered: the reply to the line before it leaves all the same.
  ServerProcess server;
  server.write(ping(1) + R"({"jsonrpc":"2.0","id":2,)");
  EXPECT_EQ(server.readLine().value_or("(no line)"), pong(1));
  server.write(R"("method":"ping"})" "\n");
  EXPECT_EQ(server.readLine().value_or("(no line)"), pong(2));
  EXPECT_EQ(server.finish().status, 0);
}

TEST(Output, RepliesToTheLinesBeforeACrashAreOut) {
  // The pings are answered on the reading task, whose replies wait to leave together; the crash
  // comes on a tool task meanwhile, and every one of them still leaves before the exit.
  std::string input;
  for (int id = 1; id <= 2000; ++id) input += ping(id);
  input += call(9999, R"({"name":"crash"})");
  for (int id = 2001; id <= 2100; ++id) input += ping(id);
  Finished f = runServer(input);
  EXPECT_EQ(f.status, 3);
  ASSERT_GE(f.lines.size(), 2000u);
  for (int id = 1; id <= 2000; ++id) ASSERT_EQ(f.lines[static_cast<std::size_t>(id - 1)], pong(id));
  for (std::size_t i = 2000; i < f.lines.size(); ++i) EXPECT_EQ(f.lines[i], pong(static_cast<int>(i) + 1));
  EXPECT_EQ(f.out.back(), '\n') << "the last line is whole";
}

TEST(Launch, NonBlockingDescriptorsLoseNothing) {
  // Standard input arrives in pieces and standard output fills up while the test does not read:
  // the server waits until each is ready instead of failing.
  ServerProcess server(Launch{.nonBlocking = true});
  std::string text(300, 'x');
  const int kCalls = 3000;
  for (int id = 1; id <= kCalls; ++id) {
    std::string line = call(id, R"({"name":"echo","arguments":{"text":")" + text + R"("}})");
    server.write(line.substr(0, 100));
    server.write(line.substr(100));
  }
  server.write(ping(0));
  Finished f = server.finish();
  EXPECT_EQ(f.status, 0);
  ASSERT_EQ(f.lines.size(), static_cast<std::size_t>(kCalls + 1));
  std::size_t echoes = 0;
  for (const std::string& line : f.lines)
    if (line.find(text) != std::string::npos) {
      EXPECT_EQ(line.find(R"(","type":"text"}],"isError":false}})"), line.size() - 35) << "a cut line: " << line;
      ++echoes;
    }
  EXPECT_EQ(echoes, static_cast<std::size_t>(kCalls));
}

TEST(Launch, AServerLaunchedWithSigpipeIgnoredEndsWhenItsReaderHasGone) {
  ServerProcess server(Launch{.ignoresSigpipe = true});
  server.write(ping(1));
  ASSERT_EQ(server.readLine().value_or("(no line)"), pong(1));
  server.closeOutput();
  server.write(ping(2));
  Finished f = server.finish();
  EXPECT_EQ(f.status, 128 + 13) << "ended by SIGPIPE";
}

TEST(Launch, AReadErrorIsReportedOnStandardErrorAndTheServerExits0) {
  ServerProcess server(Launch{.unreadableInput = true});
  Finished f = server.finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.out.empty()) << f.out;
  // Two whole lines, each ending in a line feed alone; the system's own words after "stdin: ".
  ASSERT_TRUE(f.err.starts_with("demo MCP server (Zorv) ready\nstdin: ")) << f.err;
  EXPECT_TRUE(f.err.ends_with("\n")) << f.err;
  EXPECT_EQ(f.err.find('\r'), std::string::npos) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 2) << f.err;
}

TEST(Memory, ALongLineKeepsNoMemoryOnceHandled) {
  if (kSanitized) GTEST_SKIP() << "resident sizes are the sanitizer's";
  ServerProcess server;
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(100 << 20, 'x') + "\"}}\n";
  server.write(line);
  ASSERT_EQ(server.readLine(std::chrono::seconds(60)).value_or("(no line)"), pong(1));
  server.write(ping(2));
  ASSERT_EQ(server.readLine().value_or("(no line)"), pong(2));
  std::size_t rssKiB = server.statusKiB("VmRSS");
  EXPECT_LT(rssKiB, 32u << 10) << "resident after a 100 MB line";
  EXPECT_EQ(server.finish().status, 0);
}

TEST(Memory, ParamsOfManySmallValuesCostNoTree) {
  // 10 MB of params holding 5 million numbers, in a ping and in the arguments of a tool call
  // where no tool reads them: decoding them into a tree took over a gigabyte.
  if (kSanitized) GTEST_SKIP() << "resident sizes are the sanitizer's";
  std::string numbers = "[";
  for (int i = 0; i < 5'000'000; ++i) numbers += i ? ",1" : "1";
  numbers += "]";
  struct Case {
    const char* what;
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":)" + numbers + "}}\n", pong(1)},
      {"tools/call", call(1, R"({"name":"add","arguments":{"a":1,"b":2,"unused":)" + numbers + "}}"), text(1, "3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    server.write(c.line);
    ASSERT_EQ(server.readLine(std::chrono::seconds(60)).value_or("(no line)"), c.reply);
    EXPECT_LT(server.statusKiB("VmHWM"), 64u << 10) << "peak resident size";
    EXPECT_EQ(server.finish().status, 0);
  }
}

}  // namespace
