// Sizes and number lists on the command lines of the programs (zkengine, zkdisk, zkimg), read one
// way everywhere: a plain whole number counts the argument's own unit (sectors, or bytes where the
// argument is a byte count), a number with K, M, G or T (1024-based, upper or lower case, an
// optional B or iB after it) counts bytes. Header only: the programs share no library of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zktools {

inline constexpr std::uint64_t kSectorBytes = 512;

// A whole decimal number, no sign, no spaces; nullopt when it is not one or does not fit 64 bits.
inline std::optional<std::uint64_t> ParseWholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The size in units of `unitBytes` (512 for sectors, 1 for bytes). A suffixed size that is not a
// whole number of units (3K in sectors is fine, 1K of 4096-byte units is not) is refused rather than
// rounded: what the user asked for is either met or named as wrong.
inline std::optional<std::uint64_t> ParseSize(std::string_view text, std::uint64_t unitBytes) {
  if (unitBytes == 0) return std::nullopt;
  std::string_view digits = text;
  for (std::string_view tail : {"iB", "IB", "ib", "B", "b"}) {
    if (digits.size() > tail.size() + 1 && digits.ends_with(tail)) {
      const char before = digits[digits.size() - tail.size() - 1];
      if (std::string_view("KMGTkmgt").find(before) != std::string_view::npos) digits.remove_suffix(tail.size());
      break;
    }
  }
  unsigned shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: break;
    }
    if (shift) digits.remove_suffix(1);
  }
  if (!shift && digits.size() != text.size()) return std::nullopt;  // a B with no K, M, G or T before it
  const auto number = ParseWholeNumber(digits);
  if (!number) return std::nullopt;
  if (!shift) return number;
  if (*number > (UINT64_MAX >> shift)) return std::nullopt;
  const std::uint64_t bytes = *number << shift;
  if (bytes % unitBytes) return std::nullopt;
  return bytes / unitBytes;
}

inline std::optional<std::uint64_t> ParseSectors(std::string_view text) { return ParseSize(text, kSectorBytes); }
inline std::optional<std::uint64_t> ParseBytes(std::string_view text) { return ParseSize(text, 1); }

// What the size arguments take, for messages and usage texts.
inline constexpr const char* kSectorSizeForms = "a number of sectors or a size with K, M, G or T (1024-based)";
inline constexpr const char* kByteSizeForms = "a number of bytes or a size with K, M, G or T (1024-based)";

// The values of a list option: every argument from `*next` on that is not an option, each of them
// split at commas, so `--part 1 2 3` and `--part 1,2,3` give the same list. `*next` ends on the
// first argument not taken. An empty piece ("1,,2", a trailing comma) gives an empty value, which
// the caller refuses as it refuses any other bad value.
inline std::vector<std::string> TakeListValues(const std::vector<std::string>& args, std::size_t* next) {
  std::vector<std::string> values;
  for (; *next < args.size(); ++*next) {
    const std::string& a = args[*next];
    if (a.empty() || a[0] == '-') break;
    std::size_t from = 0;
    for (std::size_t comma; (comma = a.find(',', from)) != std::string::npos; from = comma + 1)
      values.push_back(a.substr(from, comma - from));
    values.push_back(a.substr(from));
  }
  return values;
}

}  // namespace zktools
