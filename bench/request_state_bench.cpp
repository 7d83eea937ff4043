// The cost of a requestState round trip (Google Benchmark): a modern retry of a sealed dialogue,
// whose state is checked and whose answer is read, against a retry of an unsealed one with the same
// kind of answer, each handled whole by a Server (tools/call run at once, on the calling thread);
// and sealing and checking a state alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "methods/methods.hpp"
#include "server/request_state.hpp"
#include "server/server.hpp"

namespace {

using namespace mcpdemo;

constexpr std::string_view kMeta =
    R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

std::string callLine(const std::string& members) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)" + members + "," + std::string(kMeta) + "}}";
}

// A Server of the full catalogue whose modern calls run at once, and the last line it wrote.
struct Served {
  methods::Catalogue catalogue = *methods::loadCatalogue(CatalogueKind::Full);
  Handlers handlers = methods::handlers(catalogue, tools::starter([](int) {}, catalogue.toolTable));
  Scheduler scheduler{1};
  std::string last;
  Server server{[this](const Outgoing& o) { last = o.line; }, handlers, scheduler,
                ServerOptions{.modernCallsAtOnce = 1 << 16}};

  std::string handle(const std::string& line) {
    server.handle(line);
    return last;
  }
};

// The state that round two of test_input_required_result_multi_round is given.
std::string roundTwoState(Served& s) {
  std::string first = s.handle(callLine(R"("name":"test_input_required_result_multi_round")"));
  std::string state = *json::findString(*json::find(*json::validate(first), "result"), "requestState");
  std::string second = s.handle(callLine(R"("name":"test_input_required_result_multi_round","requestState":")" + state +
                                         R"(","inputResponses":{"step1":{"action":"accept","content":{"name":"Ann"}}})"));
  return *json::findString(*json::find(*json::validate(second), "result"), "requestState");
}

void BM_RetryWithState(benchmark::State& state) {
  Served s;
  std::string line = callLine(R"("name":"test_input_required_result_multi_round","requestState":")" + roundTwoState(s) +
                              R"(","inputResponses":{"step2":{"action":"accept","content":{"color":"teal"}}})");
  if (s.handle(line).find("favorite color is teal") == std::string::npos) state.SkipWithError("no result");
  for (auto _ : state) benchmark::DoNotOptimize(s.handle(line));
}
BENCHMARK(BM_RetryWithState);

void BM_RetryWithoutState(benchmark::State& state) {
  Served s;
  std::string line = callLine(
      R"("name":"test_input_required_result_elicitation","inputResponses":{"user_name":{"action":"accept","content":{"name":"Ann"}}})");
  if (s.handle(line).find("Hello, Ann!") == std::string::npos) state.SkipWithError("no result");
  for (auto _ : state) benchmark::DoNotOptimize(s.handle(line));
}
BENCHMARK(BM_RetryWithoutState);

const StatePurpose kPurpose{"tools/call", "test_input_required_result_multi_round", *json::validate("{}")};

void BM_SealState(benchmark::State& state) {
  json::Value data = json::parse(*json::validate(R"({"step1":{"action":"accept","content":{"name":"Ann"}}})"));
  for (auto _ : state)
    benchmark::DoNotOptimize(sealState(stateKey(), kPurpose, 1, data, std::chrono::system_clock::now()));
}
BENCHMARK(BM_SealState);

void BM_OpenState(benchmark::State& state) {
  json::Value data = json::parse(*json::validate(R"({"step1":{"action":"accept","content":{"name":"Ann"}}})"));
  std::string sealed = *sealState(stateKey(), kPurpose, 1, data, std::chrono::system_clock::now());
  for (auto _ : state)
    benchmark::DoNotOptimize(openState(stateKey(), kPurpose, sealed, std::chrono::system_clock::now()));
}
BENCHMARK(BM_OpenState);

}  // namespace

BENCHMARK_MAIN();
