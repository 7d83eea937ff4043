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
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "tools/png.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;

constexpr int kSize = 32;

// The scanlines of the red gradient: per row a filter byte 0, then 32 pixels of 40, 40, 40 with
// the red byte 60 + 6x.
std::string redScanlines() {
  std::string rows;
  for (int y = 0; y < kSize; ++y) {
    rows += '\0';
    for (int x = 0; x < kSize; ++x) {
      rows += static_cast<char>(60 + 6 * x);
      rows += static_cast<char>(40);
      rows += static_cast<char>(40);
    }
  }
  return rows;
}

// The data of the IDAT chunk of a PNG as gradientPNG writes it (signature, IHDR, then IDAT).
std::string idatOf(const std::string& png) {
  constexpr std::size_t kIdatLength = 8 + 25;
  if (png.size() < kIdatLength + 8) return {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(png[kIdatLength + i]);
  if (png.compare(kIdatLength + 4, 4, "IDAT") != 0 || png.size() < kIdatLength + 8 + n) return {};
  return png.substr(kIdatLength + 8, n);
}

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
  const std::string rows = redScanlines();
  std::vector<Bytef> out(compressBound(static_cast<uLong>(rows.size())));
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  auto deflate = [&]() -> uLongf {
    deflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
    z.avail_in = static_cast<uInt>(rows.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return ::deflate(&z, Z_FINISH) == Z_STREAM_END ? z.total_out : 0;
  };
  // The floor is only a floor if it compresses what the tool compresses: same bytes in, same
  // stream out.
  uLongf size = deflate();
  if (std::string(reinterpret_cast<const char*>(out.data()), size) != idatOf(gradientPNG(0))) {
    state.SkipWithError("deflate of the scanlines differs from the IDAT data of gradientPNG(0)");
    deflateEnd(&z);
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(deflate());
    benchmark::ClobberMemory();
  }
  deflateEnd(&z);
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
