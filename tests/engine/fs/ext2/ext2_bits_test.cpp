// The checker's plain block map: range marks and the search for a set bit against the same work
// done bit by bit, over ranges that start and end inside bytes and words and cross the map's ends.
#include "engine/fs/ext2/ext2_bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

TEST(Ext2Bits, RangeMarksAndFirstSetAgreeWithSingleBits) {
  constexpr std::uint64_t kFirst = 1, kCount = 700;
  EXT2_BITS ranged, single;
  ASSERT_TRUE(ranged.Reset(kFirst, kCount));
  ASSERT_TRUE(single.Reset(kFirst, kCount));
  std::mt19937 random(7);
  // Ranges from before the map's first number to past its last, of every length up to 200.
  std::uniform_int_distribution<std::uint64_t> start(0, kFirst + kCount + 10), length(0, 200);
  for (int round = 0; round < 5000; ++round) {
    // A fresh map now and then, so that the marks stay few and scattered between long clear stretches.
    if (round % 100 == 0) {
      ASSERT_TRUE(ranged.Reset(kFirst, kCount));
      ASSERT_TRUE(single.Reset(kFirst, kCount));
    }
    const std::uint64_t n = start(random), count = length(random);
    SCOPED_TRACE(testing::Message() << "range " << n << "+" << count);
    std::uint64_t expected = n + count;
    for (std::uint64_t i = n; i < n + count; ++i)
      if (single.Test(i)) {
        expected = i;
        break;
      }
    ASSERT_EQ(expected, ranged.FirstSet(n, count));
    if (round % 10 == 0) {
      ranged.MarkRange(n, count % 70);
      for (std::uint64_t i = n; i < n + count % 70; ++i) single.Mark(i);
      for (std::uint64_t i = 0; i < kFirst + kCount + 220; ++i) ASSERT_EQ(single.Test(i), ranged.Test(i)) << i;
    }
  }
}

}  // namespace
