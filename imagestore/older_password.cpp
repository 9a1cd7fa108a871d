/*
 * Turns a password text into a 32-bit value and XORs partition data with a four-byte pattern built
 * from such a value. Numeric texts are parsed as numbers; other texts go through a rotate, XOR and
 * multiply fold. The two public functions share no state, so a stream can be processed in pieces
 * of any size as long as each call gets the right position.
 */
#include "imagestore/older_password.h"

#include <bit>
#include <cstring>

namespace zk::imagestore {

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters IsHex accepts; OR with 0x20 folds case, so 'F' (0x46) becomes 'f' and
// gives 15.
std::uint32_t HexValue(char c) {
  if (IsDecimal(c)) return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

// Numeric texts: all decimal digits, or 0x/0X and at least one hexadecimal digit.
bool IsNumericText(const char* text, std::size_t length) {
  if (length == 0) return false;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (std::size_t i = 2; i < length; ++i)
      if (!IsHex(text[i])) return false;
    return true;
  }
  for (std::size_t i = 0; i < length; ++i)
    if (!IsDecimal(text[i])) return false;
  return true;
}

std::uint32_t ParseNumber(const char* text, std::size_t length) {
  std::uint32_t base = 10;
  std::size_t at = 0;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (text[0] == '0') {
    base = 8;
  }
  // 64 bits wide so that one more step from 0xFFFFFFFF cannot wrap before the range check.
  std::uint64_t value = 0;
  for (; at < length; ++at) {
    const std::uint32_t digit = HexValue(text[at]);
    // For example, "0179" gives 1 * 8 + 7 = 15.
    if (digit >= base) break;  // octal stops at the first 8 or 9
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t ConvertPasswordString(const char* text) {
  if (text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  if (IsNumericText(text, length)) return ParseNumber(text, length);
  std::uint32_t value = 0x3A6D1F05;
  for (std::size_t at = 0; at < length; at += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4 && at + k < length; ++k) {
      char c = text[at + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // The unsigned cast keeps bytes above 0x7F from sign-extending over the word; "ab" gives
      // 0x4241.
      word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << (8 * k);
    }
    value = std::rotl(value, 7) ^ word;
    value *= 0x9E3779B1u;
  }
  return value;
}

static_assert(std::endian::native == std::endian::little, "the scrambler lines its pattern up on little-endian words");

void ScrambleOlderData(std::uint32_t value, std::uint32_t rotation, std::uint64_t position, std::uint8_t* data,
                       std::size_t length) {
  if (value == 0) return;
  const std::uint32_t pattern = std::rotl(value, static_cast<int>(8 * (rotation & 3)));
  std::uint8_t bytes[4];
  // Starts the pattern at the stream's phase: position 5 puts pattern byte 1 first, then 2, 3, 0.
  for (std::uint32_t k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(pattern >> (8 * ((position + k) & 3)));
  std::size_t i = 0;
  // Whole 8-byte steps with the pattern lined up on the data.
  std::uint64_t wide = 0;
  for (std::uint32_t k = 0; k < 8; ++k) wide |= static_cast<std::uint64_t>(bytes[k & 3]) << (8 * k);
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    // memcpy because data may be unaligned.
    std::memcpy(&w, data + i, 8);
    w ^= wide;  // little-endian host: byte k of w is data[i + k]
    std::memcpy(data + i, &w, 8);
  }
  // i is a multiple of 8 here, so the pattern continues in phase.
  for (; i < length; ++i) data[i] ^= bytes[i & 3];
}

}  // namespace zk::imagestore
