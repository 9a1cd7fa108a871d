// The size and list arguments that every program reads the same way.
#include "tools/common/size_argument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct SIZE_CASE {
  const char* text;
  std::optional<std::uint64_t> sectors;  // in 512-byte units
  std::optional<std::uint64_t> bytes;    // in bytes
};

TEST(SizeArgument, SectorsAndBytesWithAndWithoutSuffixes) {
  const std::vector<SIZE_CASE> cases = {
      {"163840", 163840, 163840},
      {"0", 0, 0},
      {"80M", 163840, 80ull << 20},
      {"80m", 163840, 80ull << 20},
      {"80MiB", 163840, 80ull << 20},
      {"80MB", 163840, 80ull << 20},
      {"1K", 2, 1024},
      {"3k", 6, 3072},
      {"2G", 4194304, 2ull << 30},
      {"1T", 2147483648ull, 1ull << 40},
      {"1t", 2147483648ull, 1ull << 40},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      // Refused: no number, a sign, spaces, decimals, a B with no unit, unknown units, overflow.
      {"", std::nullopt, std::nullopt},
      {"M", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"1.5G", std::nullopt, std::nullopt},
      {"512B", std::nullopt, std::nullopt},
      {"5P", std::nullopt, std::nullopt},
      {"5 M", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"16777216T", std::nullopt, std::nullopt},
  };
  for (const SIZE_CASE& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.sectors, zktools::ParseSectors(c.text));
    EXPECT_EQ(c.bytes, zktools::ParseBytes(c.text));
  }
}

// A suffixed size that is not a whole number of the argument's units is refused, never rounded.
TEST(SizeArgument, PartialUnitsAreRefused) {
  EXPECT_EQ(std::nullopt, zktools::ParseSize("1K", 4096));
  EXPECT_EQ(std::optional<std::uint64_t>(1), zktools::ParseSize("4K", 4096));
  EXPECT_EQ(std::optional<std::uint64_t>(7), zktools::ParseSize("7", 4096));
}

TEST(SizeArgument, ListValuesBySpacesOrCommasStopAtTheNextOption) {
  struct LIST_CASE {
    std::vector<std::string> args;
    std::vector<std::string> values;
    std::size_t next;  // the first argument not taken
  };
  const std::vector<LIST_CASE> cases = {
      {{"--part", "1", "2", "3"}, {"1", "2", "3"}, 4},
      {{"--part", "1,2,3"}, {"1", "2", "3"}, 2},
      {{"--part", "1,2", "5", "--fit"}, {"1", "2", "5"}, 3},
      {{"--part", "--fit"}, {}, 1},
      {{"--part"}, {}, 1},
      {{"--part", "1,,2,"}, {"1", "", "2", ""}, 2},
  };
  for (const LIST_CASE& c : cases) {
    std::size_t next = 1;
    EXPECT_EQ(c.values, zktools::TakeListValues(c.args, &next));
    EXPECT_EQ(c.next, next);
  }
}

}  // namespace
