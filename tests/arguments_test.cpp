// mcp-demo's command line: --help and --version answer and end at once; any other arguments
// leave the server as it is without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"

namespace {

TEST(Arguments, HelpAndVersionAnswerWithoutStartingTheServer) {
  // Before, both printed the ready line and waited for input, which looks like a hang: here the
  // input stays open, so a server that waits is caught by the time-out of readLine.
  struct Case {
    std::string arg;
    std::string firstLine;
    std::string says;  // somewhere in the output
  };
  for (const Case& c : std::vector<Case>{
           {"--version", "mcp-demo " MCP_DEMO_VERSION, "mcp-demo " MCP_DEMO_VERSION "\n"},
           {"--help", "usage: mcp-demo [--help | --version]", "An MCP client starts it"},
           {"-h", "usage: mcp-demo [--help | --version]", "standard input and output"},
       }) {
    SCOPED_TRACE(c.arg);
    ServerProcess server({}, {c.arg});
    EXPECT_EQ(server.readLine().value_or("(no line)"), c.firstLine);
    Finished f = server.finish();
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.err, "") << "no ready line: the server did not start";
    EXPECT_NE(f.out.find(c.says), std::string::npos) << f.out;
  }
}

TEST(Arguments, AnyOtherArgumentsLeaveTheServerAsItIs) {
  // Client configurations copied from other servers pass such arguments.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stdio"}, {"--stdio"}, {"--version", "--stdio"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    ServerProcess server({}, args);
    server.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(server.readLine().value_or("(no line)"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    Finished f = server.finish();
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.err, "demo MCP server (Zorv) ready\n");
  }
}

}  // namespace
