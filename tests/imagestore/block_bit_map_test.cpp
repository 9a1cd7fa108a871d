/*
 * Checks a bitmap held in 32-bit words: the count given to Resize bounds what Test and CountSet
 * see, whatever the words hold beyond it. The tests fill Words() directly and then ask through
 * those two methods.
 */
#include "imagestore/block_bit_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zk::imagestore {
namespace {

TEST(BlockBitMap, CountsOnlyBitsBelowTheBitCount) {
  struct Case {
    std::uint32_t bits;
    std::uint32_t fill;  // every word
    std::uint32_t expected;
  };
  // 33 bits take two words, of which the second gives only its bit 0, so 32 + 1 are counted.
  const Case cases[] = {
      {33, 0xFFFFFFFF, 33}, {1, 0xFFFFFFFF, 1}, {32, 0xFFFFFFFF, 32}, {64, 0x0000FFFF, 32},
      {100, 0x80000001, 7},  // bits 0, 31, 32, 63, 64, 95, 96
      {0, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    BlockBitMap map;
    ASSERT_EQ(map.Resize(c.bits), 0u);
    // A multiple of 32 gets a whole spare word: 64 bits give 3 words, the last never counted.
    ASSERT_EQ(map.WordCount(), c.bits / 32 + 1);
    for (std::uint32_t i = 0; i < map.WordCount(); ++i) map.Words()[i] = c.fill;
    EXPECT_EQ(map.CountSet(), c.expected) << c.bits;
    EXPECT_FALSE(map.Test(c.bits)) << "the bit at the count is outside";
  }
}

TEST(BlockBitMap, ReadsStoredBytesInLittleEndianBitOrder) {
  BlockBitMap map;
  ASSERT_EQ(map.Resize(40), 0u);
  // Bit i is bit i % 8 of byte i / 8: 0x80 in byte 1 is bit 15, 0x10 in byte 4 is bit 36.
  const std::uint8_t stored[8] = {0x01, 0x80, 0x00, 0x00, 0x10, 0, 0, 0};
  std::memcpy(map.Words(), stored, sizeof stored);
  std::vector<std::uint32_t> set;
  for (std::uint32_t i = 0; i < 40; ++i)
    if (map.Test(i)) set.push_back(i);
  EXPECT_EQ(set, (std::vector<std::uint32_t>{0, 15, 36}));
}

TEST(BlockBitMap, EmptyAndReleasedMapsAnswerNothing) {
  BlockBitMap map;
  EXPECT_FALSE(map.Test(0));
  EXPECT_EQ(map.CountSet(), 0u);
  ASSERT_EQ(map.Resize(64), 0u);
  map.Words()[0] = ~0u;
  map.Release();
  EXPECT_FALSE(map.Test(0));
  EXPECT_EQ(map.CountSet(), 0u);
  EXPECT_EQ(map.BitCount(), 0u);
}

}  // namespace
}  // namespace zk::imagestore
