// The floor of the image tool: zlib's deflate at the default level over the scanlines of one
// picture, with one compressor kept and reset for every stream (so the floor is the compression
// itself, not zlib's 256 KiB of state allocated and freed). image-bench (BM_DeflateFloor) and
// bench-deflate share it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mcpdemo::bench {

inline constexpr int kSize = 32;

// The 3104 scanline bytes of the red gradient as the image tool builds them: per row a filter
// byte 0, then 32 pixels of 40, 40, 40 with the red byte 60 + 6x.
inline std::string redScanlines() {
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
inline std::string idatOf(const std::string& png) {
  constexpr std::size_t kIdatLength = 8 + 25;
  if (png.size() < kIdatLength + 8) return {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(png[kIdatLength + i]);
  if (png.compare(kIdatLength + 4, 4, "IDAT") != 0 || png.size() < kIdatLength + 8 + n) return {};
  return png.substr(kIdatLength + 8, n);
}

// One zlib compressor at the default level, reset for every stream of `input`.
class DeflateFloor {
 public:
  explicit DeflateFloor(std::string input)
      : input_(std::move(input)), out_(compressBound(static_cast<uLong>(input_.size()))) {
    deflateInit(&z_, Z_DEFAULT_COMPRESSION);
  }
  ~DeflateFloor() { deflateEnd(&z_); }
  DeflateFloor(const DeflateFloor&) = delete;
  DeflateFloor& operator=(const DeflateFloor&) = delete;

  // Compresses the input as one stream; returns its size, or 0 when zlib failed.
  uLong run() {
    deflateReset(&z_);
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(input_.size());
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    return ::deflate(&z_, Z_FINISH) == Z_STREAM_END ? z_.total_out : 0;
  }

  // The stream of the last run().
  std::string stream() const {
    return std::string(reinterpret_cast<const char*>(out_.data()), z_.total_out);
  }

 private:
  std::string input_;
  std::vector<Bytef> out_;
  z_stream z_{};
};

}  // namespace mcpdemo::bench
