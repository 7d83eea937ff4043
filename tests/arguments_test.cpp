// mcp-demo's command line: --help and --version answer and end at once; any other arguments
// leave the server as it is without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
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
           {"--help", "usage: mcp-demo [--catalogue spec|full] [--checkup FILE [--checkup-fail]] | --help | --version", "An MCP client starts it"},
           {"-h", "usage: mcp-demo [--catalogue spec|full] [--checkup FILE [--checkup-fail]] | --help | --version", "standard input and output"},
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

// The catalogue comes from --catalogue, else from MCP_DEMO_CATALOGUE; the full one's handshake
// also speaks 2025-11-25, which the default catalogue answers with its newest, 2025-06-18. Other
// arguments are ignored beside it.
TEST(Arguments, CatalogueChosenByArgumentOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::string revision;  // what initialize answers to 2025-11-25
  };
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, "2025-06-18"},
           {{"--catalogue", "full"}, std::nullopt, "2025-11-25"},
           {{"stdio", "--catalogue=full", "--stdio"}, std::nullopt, "2025-11-25"},
           {{}, "full", "2025-11-25"},
           {{"--catalogue", "spec"}, "full", "2025-06-18"},
           {{"--catalogue", "full"}, "spec", "2025-11-25"},
       }) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace + "MCP_DEMO_CATALOGUE=" + c.variable.value_or("(unset)"));
    if (c.variable) setenv("MCP_DEMO_CATALOGUE", c.variable->c_str(), 1);
    ServerProcess server({}, c.args);
    unsetenv("MCP_DEMO_CATALOGUE");
    server.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n");
    std::string line = server.readLine().value_or("(no line)");
    EXPECT_NE(line.find(R"("protocolVersion":")" + c.revision + '"'), std::string::npos) << line;
    Finished f = server.finish();
    EXPECT_EQ(f.status, 0);
  }
}

TEST(Arguments, AnUnknownCatalogueEndsTheProcessAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"--catalogue", "Full"}, std::nullopt, "mcp-demo: --catalogue wants spec or full, got Full\n"},
           {{"--catalogue"}, std::nullopt, "mcp-demo: --catalogue wants spec or full\n"},
           {{}, "everything", "mcp-demo: MCP_DEMO_CATALOGUE wants spec or full, got everything\n"},
       }) {
    SCOPED_TRACE(c.says);
    if (c.variable) setenv("MCP_DEMO_CATALOGUE", c.variable->c_str(), 1);
    ServerProcess server({}, c.args);
    unsetenv("MCP_DEMO_CATALOGUE");
    Finished f = server.finish();
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err, c.says);
    EXPECT_EQ(f.out, "");
  }
}

}  // namespace
