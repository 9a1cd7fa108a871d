// Builds byte strings from written-out bits, for hand-made codec inputs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zk::imagestore::test {

// Bits as '0'/'1' characters (spaces ignored), most significant first, packed into bytes.
inline std::vector<std::uint8_t> BitsToBytes(std::string_view bits) {
  std::vector<std::uint8_t> out;
  int n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// The same bits packed into 16-bit words stored low byte first (the Huffman block's order).
inline std::vector<std::uint8_t> BitsToWords(std::string_view bits) {
  std::vector<std::uint8_t> bytes = BitsToBytes(bits);
  if (bytes.size() % 2) bytes.push_back(0);
  for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

inline std::string Binary(std::uint32_t value, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s += (value >> i & 1) ? '1' : '0';
  return s;
}

}  // namespace zk::imagestore::test
