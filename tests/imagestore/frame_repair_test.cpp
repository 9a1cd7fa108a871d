/*
 * Checks the repair code of a frame, in which the bytes at one offset of all the pieces form one
 * codeword. Field multiplication and the encoder are held against slow arithmetic written out
 * here, so a mistake in the fast code is not repeated in the expected values. The repair tests
 * encode random bytes, zero some pieces, call RepairFrame and compare the result with a copy taken
 * earlier.
 */
#include "imagestore/frame_repair.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

using Frame = std::vector<std::uint8_t>;

// An independent model of the field: shift-and-add multiplication with the polynomial 0x187.
std::uint8_t SlowMul(std::uint8_t a, std::uint8_t b) {
  unsigned x = a, r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b >> i & 1) r ^= x << i;
  }
  // Runs from the top bit down, because clearing one bit can set lower ones that still have to be
  // reduced. For 2 times 195 the loop above leaves 0x186; bit 8 is set, and 0x186 ^ 0x187 gives 1.
  for (int bit = 14; bit >= 8; --bit)
    if (r >> bit & 1) r ^= 0x187u << (bit - 8);
  return static_cast<std::uint8_t>(r);
}

std::uint8_t SlowPow(std::uint8_t a, int n) {
  std::uint8_t r = 1;
  for (int i = 0; i < n; ++i) r = SlowMul(r, a);
  return r;
}

// R(x) at x, piece 0 the highest power.
std::uint8_t Evaluate(const Frame& f, std::uint32_t offset, std::uint8_t x) {
  std::uint8_t s = 0;
  // Horner's rule; addition in this field is XOR, and neighbouring bytes of a codeword lie
  // kRepairPieceSize apart.
  for (std::uint32_t k = 0; k < kRepairPieces; ++k) s = SlowMul(s, x) ^ f[k * kRepairPieceSize + offset];
  return s;
}

Frame EncodedFrame(std::uint32_t seed) {
  auto bytes = test::RandomBytes(kRepairFrameSize, seed);
  Frame f(bytes.begin(), bytes.end());
  EncodeRepair(f.data());
  return f;
}

void ZeroPiece(Frame& f, std::uint32_t piece) {
  // A byte that was zero already stays right, so in random data about one codeword in 256 takes no
  // damage from a zeroed piece.
  std::fill_n(f.begin() + piece * kRepairPieceSize, kRepairPieceSize, 0);
}

TEST(FrameRepair, FieldAndGeneratorMatchTheModel) {
  const std::uint8_t alpha = 2, alphaInverse = 195;
  EXPECT_EQ(SlowMul(alpha, alphaInverse), 1);
  EXPECT_EQ(SlowMul(alphaInverse, alphaInverse), 162);
  EXPECT_EQ(SlowPow(alpha, 255), 1);
  for (int n = 1; n < 255; ++n) ASSERT_NE(SlowPow(alpha, n), 1) << "a is primitive";
  // (x + a^-1)(x + 1)(x + a) = x^3 + 192 x^2 + 192 x + 1
  const std::uint8_t c2 = alphaInverse ^ 1 ^ alpha;
  // The sum of the products of two roots each: 195 ^ 1 ^ 2 = 192.
  const std::uint8_t c1 = SlowMul(alphaInverse, 1) ^ SlowMul(alphaInverse, alpha) ^ SlowMul(1, alpha);
  const std::uint8_t c0 = SlowMul(SlowMul(alphaInverse, 1), alpha);
  EXPECT_EQ(c2, 192);
  EXPECT_EQ(c1, 192);
  EXPECT_EQ(c0, 1);
  for (int a = 0; a < 256; a += 7)
    for (int b = 0; b < 256; b += 3)
      ASSERT_EQ(gf::Mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                SlowMul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)));
}

TEST(FrameRepair, EncodedCodewordsHaveTheGeneratorsRoots) {
  const Frame f = EncodedFrame(1);
  for (std::uint32_t t = 0; t < kRepairPieceSize; t += 97) {
    EXPECT_EQ(Evaluate(f, t, 195), 0) << t;
    EXPECT_EQ(Evaluate(f, t, 1), 0) << t;
    EXPECT_EQ(Evaluate(f, t, 2), 0) << t;
  }
}

TEST(FrameRepair, RebuildsNamedAndUnnamedDamage) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> zeroed;  // pieces overwritten with zeros
    std::vector<std::uint32_t> named;   // pieces passed as unreadable
  };
  // Three roots give three equations per codeword. A named piece uses one, for its value; an
  // unnamed one uses two, for place and value. So three named pieces, or one named and one
  // unnamed, are the limit.
  const Case cases[] = {
      {"one data piece named", {5}, {5}},
      {"three pieces named, the largest number allowed", {0, 17, 31}, {0, 17, 31}},
      {"three pieces named, check pieces among them", {3, 32, 34}, {3, 32, 34}},
      {"two pieces named", {1, 33}, {1, 33}},
      {"one piece damaged, none named", {20}, {}},
      {"one named and one more damaged", {7, 29}, {7}},
      {"named pieces read correctly", {}, {2, 9, 30}},
  };
  const Frame original = EncodedFrame(2);
  for (const auto& c : cases) {
    Frame f = original;
    for (auto p : c.zeroed) ZeroPiece(f, p);
    RepairFrame(f.data(), static_cast<std::uint32_t>(c.named.size()), c.named.data());
    EXPECT_TRUE(f == original) << c.what;
  }
}

TEST(FrameRepair, LeavesWhatTheSyndromesDoNotConfirm) {
  const Frame original = EncodedFrame(3);
  // Two named pieces and a third damaged one: the S-1 check fails and no byte changes.
  Frame f = original;
  for (std::uint32_t p : {4u, 11u, 25u}) ZeroPiece(f, p);
  const Frame damaged = f;
  const std::uint32_t named[] = {4, 11};
  EXPECT_FALSE(RepairFrame(f.data(), 2, named));
  // Counted against the damaged copy. Where piece 25 held a zero from the start, only the two
  // named bytes can be wrong and a repair may succeed: about one codeword in 256 with at most two
  // bytes each, far below the bound.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < f.size(); ++i) changed += f[i] != damaged[i];
  // A codeword whose three damaged bytes happen to be right (all three zero already) stays right.
  EXPECT_LT(changed, kRepairPieceSize / 8);
  // One named piece, one byte per codeword wrong elsewhere: repaired. Two more unnamed: left.
  Frame g = original;
  // One named and two unnamed pieces would need 1 + 2 + 2 = 5 equations.
  for (std::uint32_t p : {6u, 13u, 14u}) ZeroPiece(g, p);
  const std::uint32_t one[] = {6};
  EXPECT_FALSE(RepairFrame(g.data(), 1, one));
  EXPECT_FALSE(g == original);
}

TEST(FrameRepair, RefusesMoreThanThreePiecesAndBadLists) {
  const Frame original = EncodedFrame(4);
  Frame f = original;
  for (std::uint32_t p : {1u, 2u, 3u, 4u}) ZeroPiece(f, p);
  const Frame damaged = f;
  const std::uint32_t four[] = {1, 2, 3, 4};
  EXPECT_FALSE(RepairFrame(f.data(), 4, four));
  EXPECT_TRUE(f == damaged) << "nothing changes";
  // A list must be in ascending order and stay within the piece numbers, which end at 34.
  const std::uint32_t unordered[] = {3, 1};
  const std::uint32_t outOfRange[] = {35};
  EXPECT_FALSE(RepairFrame(f.data(), 2, unordered));
  EXPECT_FALSE(RepairFrame(f.data(), 1, outOfRange));
  EXPECT_TRUE(f == damaged);
}

}  // namespace
}  // namespace zk::imagestore
