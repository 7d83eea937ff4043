// The PNG writer behind the image tool. Plain functions; callable from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mcpdemo {

// The four bytes of `n`, most significant first.
std::array<unsigned char, 4> be32(std::uint32_t n);

// The colours of the image tool, by channel: red, green and blue.
inline constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};

// A 32x32 8-bit RGB PNG: every byte 40 except channel `channel` (0 red, 1 green, 2 blue), which
// runs 60 + 6x from left to right. The file holds the signature, IHDR, one IDAT (the scanlines,
// filter 0, in a zlib stream at the default level) and IEND. The same channel gives the same bytes.
std::string gradientPNG(int channel);

}  // namespace mcpdemo
