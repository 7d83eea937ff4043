// The PNG writer: chunks, IHDR and CRCs written here; deflate and CRC-32 from zlib.
#include "tools/png.hpp"

#include <zlib.h>

#include <string_view>

namespace {
constexpr int kSize = 32;
constexpr std::string_view kSignature = "\x89PNG\r\n\x1A\n";
}  // namespace

std::array<unsigned char, 4> be32(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

std::string gradientPNG(int channel) {
  std::string rows;
  rows.reserve(kSize * (1 + 3 * kSize));
  for (int y = 0; y < kSize; ++y) {
    rows += '\0';  // filter type 0: none
    for (int x = 0; x < kSize; ++x) {
      unsigned char pixel[3] = {40, 40, 40};
      pixel[channel] = static_cast<unsigned char>(60 + 6 * x);
      rows.append(reinterpret_cast<const char*>(pixel), 3);
    }
  }

  // One zlib stream at the default level, written in one go: header 78 9C, deflate data, Adler-32.
  uLongf idatSize = compressBound(static_cast<uLong>(rows.size()));
  std::string idat(idatSize, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &idatSize, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), Z_DEFAULT_COMPRESSION);
  idat.resize(idatSize);

  std::string png(kSignature);
  auto append = [&png](std::array<unsigned char, 4> bytes) { png.append(reinterpret_cast<const char*>(bytes.data()), 4); };
  auto chunk = [&](std::string_view kind, std::string_view data) {
    append(be32(static_cast<std::uint32_t>(data.size())));
    std::string body = std::string(kind) + std::string(data);
    png += body;
    append(be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())))));
  };
  std::string ihdr;
  for (auto field : {be32(kSize), be32(kSize)}) ihdr.append(reinterpret_cast<const char*>(field.data()), 4);
  ihdr += std::string_view("\x08\x02\x00\x00\x00", 5);  // depth 8, truecolour, deflate, filter 0, no interlace
  chunk("IHDR", ihdr);
  chunk("IDAT", idat);
  chunk("IEND", "");
  return png;
}
