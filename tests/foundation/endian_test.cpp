/*
 * Checks that the little-endian integer types store their low byte first and add no padding, and
 * that the load and store helpers work at byte offsets that need not be aligned.
 */
#include "foundation/endian.h"

#include <gtest/gtest.h>

namespace {

struct Record {
  zk::LeU16 a;
  zk::LeU32 b;
  zk::LeU64 c;
  std::uint8_t d;
};
// 2 + 4 + 8 + 1 = 15 holds only if no member asks for alignment.
static_assert(sizeof(Record) == 15);

TEST(Endian, FieldsAreLittleEndianAndUnaligned) {
  Record r{};
  r.a = 0x1122;
  r.b = 0x33445566;
  r.c = 0x778899AABBCCDDEEULL;
  r.d = 0xFF;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
  const std::uint8_t expected[15] = {0x22, 0x11, 0x66, 0x55, 0x44, 0x33, 0xEE, 0xDD,
                                     0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0xFF};
  EXPECT_EQ(0, std::memcmp(expected, bytes, 15));
  EXPECT_EQ(0x33445566u, zk::LoadLE32(bytes + 2));
  EXPECT_EQ(0x66554433u, zk::LoadBE32(bytes + 2));
  std::uint8_t buf[8] = {};
  zk::StoreBE16(buf + 1, 0x0102);
  EXPECT_EQ(1, buf[1]);
  EXPECT_EQ(2, buf[2]);
}

}  // namespace
