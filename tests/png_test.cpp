// The PNG writer and Base64: the file is taken apart and checked byte by byte, the pixels inflated.
#include "tools/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>

#include "tools/base64.hpp"

namespace {

using namespace mcpdemo;

std::uint32_t readBe32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint32_t crc(std::string_view s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Chunk {
  std::string kind;
  std::string data;
  std::string whole;  // length, type, data and CRC
};

// Splits a PNG file after its signature into chunks, checking every CRC on the way.
std::vector<Chunk> chunks(std::string_view png) {
  std::vector<Chunk> out;
  for (std::size_t at = 8; at < png.size();) {
    std::uint32_t length = readBe32(png, at);
    Chunk c{std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length)),
            std::string(png.substr(at, 12 + length))};
    EXPECT_EQ(readBe32(png, at + 8 + length), crc(png.substr(at + 4, 4 + length))) << "CRC of " << c.kind;
    out.push_back(c);
    at += 12 + length;
  }
  return out;
}

TEST(Checksums, KnownAnswers) {
  EXPECT_EQ(crc("123456789"), 0xCBF43926u);  // the CRC-32 check value of the PNG and zlib CRC
  EXPECT_EQ(crc("IEND"), 0xAE426082u);       // the CRC of an empty IEND chunk
  EXPECT_EQ(be32(0x0A0B0C0D), (std::array<unsigned char, 4>{0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(Base64, Rfc4648TestVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xFF\xFE\x00", 3), "//4A"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << out;
}

TEST(GradientPNG, EveryChannelGivesTheSpecifiedFile) {
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::string png = gradientPNG(channel);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n"));
    std::vector<Chunk> c = chunks(png);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].whole, std::string_view("\0\0\0\x0DIHDR\0\0\0\x20\0\0\0\x20\x08\x02\0\0\0\xFC\x18\xED\xA3", 25));
    EXPECT_EQ(c[1].kind, "IDAT");
    EXPECT_EQ(c[2].whole, std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
    EXPECT_EQ(png.size(), 57 + c[1].data.size());

    // A zlib stream at the default level (header 78 9C) of 32 scanlines of 1 + 96 bytes.
    ASSERT_GE(c[1].data.size(), 2u);
    EXPECT_EQ(c[1].data.substr(0, 2), "\x78\x9C");
    std::string rows(4096, '\0');
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                         reinterpret_cast<const Bytef*>(c[1].data.data()), c[1].data.size()),
              Z_OK);
    ASSERT_EQ(size, 3104u);
    for (int y = 0; y < 32; ++y) {
      EXPECT_EQ(rows[y * 97], '\0') << "filter byte of row " << y;
      for (int x = 0; x < 32; ++x)
        for (int k = 0; k < 3; ++k) {
          int want = k == channel ? 60 + 6 * x : 40;
          ASSERT_EQ(static_cast<unsigned char>(rows[y * 97 + 1 + 3 * x + k]), want) << "x " << x << " y " << y;
        }
    }
    EXPECT_EQ(gradientPNG(channel), png) << "the same channel gives the same bytes";
  }
}

}  // namespace
