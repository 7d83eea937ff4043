// bench-deflate: the floor of image_calls.py, zlib alone on one core. Deflates the 3104 scanline
// bytes of one picture N times (default 20,000) with one reused compressor at the default level,
// on one thread, and prints the calls per second. The stream is checked once to be the IDAT data
// of the image tool's picture, so that the floor compresses what the tool compresses.
//   bench-deflate [N]     prints "N calls in S s (cpu C s): R calls/s"
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "deflate_floor.hpp"
#include "tools/png.hpp"

int main(int argc, char** argv) {
  using namespace mcpdemo;
  long calls = 20000;
  if (argc > 2 || (argc == 2 && (calls = std::strtol(argv[1], nullptr, 10)) < 1)) {
    std::fprintf(stderr, "usage: bench-deflate [calls]\n");
    return 2;
  }
  bench::DeflateFloor floor(bench::redScanlines());
  if (floor.run() == 0 || floor.stream() != bench::idatOf(gradientPNG(0))) {
    std::fprintf(stderr, "bench-deflate: the stream differs from the IDAT data of gradientPNG(0)\n");
    return 1;
  }
  // The CPU time too: on a busy machine it says more about the work than the wall time does.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  uLong total = 0;
  double cpuStart = cpu();
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) total += floor.run();
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  double cpuSeconds = cpu() - cpuStart;
  if (total == 0) return 1;  // also keeps the loop from being optimised away
  std::printf("%ld calls in %.4f s (cpu %.4f s): %.0f calls/s\n", calls, seconds.count(), cpuSeconds,
              static_cast<double>(calls) / seconds.count());
  return 0;
}
