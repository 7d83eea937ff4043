// Base64 encoding.
#include "tools/base64.hpp"

namespace mcpdemo {

// Grows `out` once, then fills the new tail through a raw pointer, so text already in `out` stays
// in front.
void base64Append(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t start = out.size();
  // Rounded up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8, and empty input
  // adds none.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  // Without the unsigned char step, a byte from 0x80 up could sign-extend and spill into its
  // neighbours' bits.
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i) {  // one or two bytes left: padded
    unsigned v = byte(i) << 16 | (rest > 1 ? byte(i + 1) << 8 : 0);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

}  // namespace mcpdemo
