// One change fanned out to thousands of open streams of one mcp-demo-http: half legacy GET streams,
// each on a session of its own, half subscriptions/listen. The streams are held by the client of
// bench/streams.py (bench-streams-client, one process, one epoll), which reports what each stream
// read; every stream must get each change exactly once, in the order the changes were made.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_harness.hpp"

extern char** environ;

namespace {

using namespace httptest;

// bench-streams-client as a child: commands on its standard input, lines from its standard output,
// each read with a deadline. Killed when the test ends, however it ends.
class StreamsClient {
 public:
  explicit StreamsClient(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), MCP_STREAMS_CLIENT);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args.front());
  }
  ~StreamsClient() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StreamsClient(const StreamsClient&) = delete;
  StreamsClient& operator=(const StreamsClient&) = delete;

  void send(const std::string& command) {
    std::string text = command + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the client");
  }

  // The next line; "(nothing)" when none came before the deadline or the client ended.
  std::string line(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(nothing)";
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "(nothing)";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string text = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// The words of a line after its first ("kinds u u ..." gives "u", "u", ...).
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> all;
  std::string word;
  in >> word;
  while (in >> word) all.push_back(word);
  return all;
}

void trigger(Connection& c, const std::string& tool) {
  ModernRequest call = modern("1", "tools/call", R"("name":")" + tool + R"(")", tool);
  Reply r = c.post(call.body, call.headers);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NE(r.body.find(R"("isError":false)"), std::string::npos) << r.body;
}

// The list change before the update and the one after it fence it in: an update that comes twice,
// late, early or not at all shows in a stream's sequence.
TEST(HttpFanout, TwoThousandStreamsGetTheUpdateOnceInOrderWithTheChangesAroundIt) {
  const int streams = 2000;
  // The client holds a descriptor per stream and raises its limit to the hard one; so does the server.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < static_cast<rlim_t>(streams) + 128)
    GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below " << streams << " streams";

  HttpServer server({"--catalogue", "full"});
  StreamsClient client({"--port", std::to_string(server.port()), "--legacy", std::to_string(streams / 2), "--modern",
                        std::to_string(streams - streams / 2), "--lists", "--timeout", "600"});
  // Bounds for a sanitizer build on a loaded machine, not measurements.
  std::string opened = client.line(std::chrono::seconds(620));
  ASSERT_EQ(opened.rfind("open " + std::to_string(streams) + " ", 0), 0u) << opened;

  Connection c(server);
  trigger(c, "test_trigger_tool_change");
  trigger(c, "test_trigger_resource_update");
  trigger(c, "test_trigger_prompt_change");
  client.send("wait 3 600");
  std::vector<std::string> kinds = words(client.line(std::chrono::seconds(620)));
  std::vector<std::string> times = words(client.line(std::chrono::seconds(10)));
  client.line(std::chrono::seconds(10));  // the keep-alive comments: however many came
  std::string closed = client.line(std::chrono::seconds(10));
  client.send("quit");

  ASSERT_EQ(kinds.size(), static_cast<std::size_t>(streams));
  ASSERT_EQ(times.size(), static_cast<std::size_t>(streams));
  EXPECT_EQ(closed, "closed 0");
  // Tools changed, the resource updated, prompts changed; a modern line not tagged with its own
  // listen would show as "w".
  int wrong = 0;
  for (int i = 0; i < streams; ++i) {
    if (kinds[i] == "tup" && times[i] != "0") continue;
    if (++wrong <= 5) ADD_FAILURE() << (i < streams / 2 ? "legacy" : "modern") << " stream " << i << " got " << kinds[i];
  }
  EXPECT_EQ(wrong, 0) << "streams whose notifications were not the three changes once each, in order";
}

}  // namespace
