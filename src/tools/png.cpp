// The PNG writer: chunks, IHDR and CRCs written here; deflate and CRC-32 from zlib.
#include "tools/png.hpp"

#include <zlib.h>

#include <string_view>

namespace mcpdemo {

namespace {

constexpr int kSize = 32;
constexpr std::string_view kSignature = "\x89PNG\r\n\x1A\n";

// A zlib stream of `data` at the default level, written in one go: header 78 9C, deflate data,
// Adler-32. Each thread keeps one compressor and resets it for every stream: zlib's state is about
// 256 KiB, and allocating and freeing it for every picture made the allocator hand that memory
// back to the kernel each time. A reset compressor writes the same bytes as a new one.
std::string zlibStream(std::string_view data) {
  struct Compressor {
    z_stream z{};
    Compressor() { deflateInit(&z, Z_DEFAULT_COMPRESSION); }
    ~Compressor() { deflateEnd(&z); }
  };
  thread_local Compressor c;
  deflateReset(&c.z);
  std::string out(deflateBound(&c.z, static_cast<uLong>(data.size())), '\0');
  c.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  c.z.avail_in = static_cast<uInt>(data.size());
  c.z.next_out = reinterpret_cast<Bytef*>(out.data());
  c.z.avail_out = static_cast<uInt>(out.size());
  deflate(&c.z, Z_FINISH);
  out.resize(c.z.total_out);
  return out;
}

}  // namespace

std::array<unsigned char, 4> be32(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

std::string gradientPNG(int channel) {
  // Every row is the same: the filter type 0 (none), then 32 pixels of 40, 40, 40 whose byte
  // `channel` runs 60 + 6x from left to right.
  std::string row(1 + 3 * kSize, static_cast<char>(40));
  row[0] = '\0';
  for (int x = 0; x < kSize; ++x) row[static_cast<std::size_t>(1 + 3 * x + channel)] = static_cast<char>(60 + 6 * x);
  std::string rows;
  rows.reserve(row.size() * kSize);
  for (int y = 0; y < kSize; ++y) rows += row;

  std::string idat = zlibStream(rows);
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

}  // namespace mcpdemo
