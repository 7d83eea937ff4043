// Throughput of the image tool against its floor, the deflate of the picture alone.
//
// BM_ImageTool    the tool as a call runs it: tools::image on {"color":"red"}, then the result
//                 encoded with json::write, as the response is.
// BM_GradientPNG  gradientPNG alone: scanlines, deflate, chunks and CRCs.
// BM_DeflateFloor zlib's deflate at the default level over the same 3104 scanline bytes, with one
//                 compressor reset for each stream (so the floor is the compression itself, not
//                 zlib's 256 KiB of state allocated and freed): the one step no image tool can skip.
//
// After the runs it prints the ratio of items per second ImageTool/DeflateFloor (and
// GradientPNG/DeflateFloor): how close the whole call comes to the floor. Run it pinned to one
// core, with repetitions:
//   taskset -c 1 image-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "deflate_floor.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using bench::DeflateFloor;

void BM_ImageTool(benchmark::State& state) {
  const std::string argsText = R"({"color":"red"})";
  const json::Valid args = *json::validate(argsText);
  for (auto _ : state) {
    tools::ToolResult result = tools::image(args);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    std::string line = json::write(*result);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageTool);

void BM_GradientPNG(benchmark::State& state) {
  for (auto _ : state) {
    std::string png = gradientPNG(0);
    benchmark::DoNotOptimize(png.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GradientPNG);

void BM_DeflateFloor(benchmark::State& state) {
  DeflateFloor floor(bench::redScanlines());
  // The floor is only a floor if it compresses what the tool compresses: same bytes in, same
  // stream out.
  if (floor.run() == 0 || floor.stream() != bench::idatOf(gradientPNG(0))) {
    state.SkipWithError("deflate of the scanlines differs from the IDAT data of gradientPNG(0)");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.run());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeflateFloor);

// The console report, plus the ratios to the floor once every benchmark has run. Takes the median
// of the repetitions when there are any, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      auto rate = run.counters.find("items_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_[name] = rate->second.value;
      } else if (run.run_type == Run::RT_Iteration) {
        single_[name] = rate->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [this](const std::string& name) {
      if (auto it = median_.find(name); it != median_.end()) return it->second;
      if (auto it = single_.find(name); it != single_.end()) return it->second;
      return 0.0;
    };
    double floor = rate("BM_DeflateFloor");
    if (floor <= 0) return;
    const char* of = median_.empty() ? "items/s" : "median items/s";
    for (const char* name : {"BM_ImageTool", "BM_GradientPNG"})
      if (double r = rate(name); r > 0)
        std::printf("%s/DeflateFloor (%s): %.3f\n", name + 3, of, r / floor);
  }

 private:
  std::map<std::string, double> median_;
  std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                               : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
