// The line transport as a client meets it: framing of input lines, the ready line, exit status.
#include <gtest/gtest.h>

#include "process.hpp"

namespace {

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

TEST(Transport, EmptyInputWritesOnlyTheReadyLine) {
  Finished f = runServer("");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "demo MCP server (Zorv) ready\n");
  EXPECT_EQ(f.status, 0);
}

TEST(Transport, FramingCases) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"blank lines only", "\n \t \n\r\n\n", ""},
      {"line feed", kPing + "\n", kPong + "\n"},
      {"carriage return and line feed", kPing + "\r\n" + kPing + "\r\n", kPong + "\n" + kPong + "\n"},
      {"last line without line feed", "\n" + kPing, kPong + "\n"},
      {"Unicode white space around the message", "\xC2\xA0\xE3\x80\x80" + kPing + "\xE2\x80\xA8\x0B\n", kPong + "\n"},
      {"two values on one line", kPing + " " + kPing + "\n",
       R"({"error":{"code":-32700,"message":"Parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Finished f = runServer(c.input);
    EXPECT_EQ(f.out, c.output);
    EXPECT_EQ(f.status, 0);
  }
}

TEST(Transport, LineOfSeveralMegabytesIsOneLine) {
  // An echo of a long text would need tools; a ping whose params hold 8 MB is just as long a line.
  std::string big(8 << 20, 'x');
  std::string line = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")" + big + "\"}}\n";
  Finished f = runServer(line + kPing + "\n");
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(f.lines[1], kPong);
}

TEST(Transport, DeeplyNestedLineIsAnsweredWithoutCrashing) {
  // Ten million levels: validation must not recurse.
  std::string deep = std::string(10'000'000, '[') + std::string(10'000'000, ']') + "\n";
  Finished f = runServer(deep + kPing + "\n");
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], R"({"error":{"code":-32700,"message":"Parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.lines[1], kPong);
}

}  // namespace
