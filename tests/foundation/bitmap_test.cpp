/*
 * Checks a bitmap that keeps its bits in blocks of 0x8000, each wholly clear, wholly set, a list
 * of set runs, or raw bits. Tests change bits through the map, then compare search and count
 * results with hand-worked numbers and look through Store() at the form a block has taken. Many
 * end with IsConsistent(), which also covers the mirror that small maps keep beside the store. The
 * last tests call BitmapStore directly, where calls that the map clips or ignores come back as
 * error codes.
 */
#include "foundation/bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Bitmap, CreateRefusesBadSizesAndLeavesAnEmptyMap) {
  Bitmap map;
  EXPECT_EQ(ERR_BITMAP_BAD_BIT_COUNT, map.Create(0, 0));
  EXPECT_EQ(0u, map.GetValidBits());
  EXPECT_FALSE(map.IsSet(0));
  EXPECT_EQ(BITMAP_NONE, map.GetNextClear(0));
  // Writing to a map without bits succeeds and does nothing, while the bare store answers
  // ERR_BITMAP_OUT_OF_RANGE to the same kind of call.
  EXPECT_EQ(ZK_OK, map.SetBit(0)) << "ignored";
  EXPECT_EQ(ERR_BITMAP_BAD_BIT_COUNT, map.Create(0xFFFFFFF1, 1));
  EXPECT_EQ(0u, map.GetValidBits());
  ASSERT_EQ(ZK_OK, map.Create(100, 1));
  EXPECT_EQ(100u, map.GetSetCount());
  EXPECT_TRUE(map.IsConsistent());
}

TEST(Bitmap, LastBlockHoldsTheRemainder) {
  Bitmap map;
  // One bit more than a block: block 0 holds bits 0 to 0x7FFF and block 1 holds only bit 0x8000.
  ASSERT_EQ(ZK_OK, map.Create(0x8001, 0));
  EXPECT_EQ(2u, map.Store().GetBlockCount());
  EXPECT_EQ(BITMAP_NONE, map.GetNextSet(0));
  map.SetBit(0x8000);
  EXPECT_EQ(0x8000u, map.GetNextSet(0));
  // A block counts as wholly set by the bits it really holds, so this single bit is enough to make
  // the short last block uniform.
  EXPECT_EQ(BITMAP_ALL_SET, map.Store().GetBlockForm(1));
  EXPECT_EQ(BITMAP_NONE, map.GetNextClear(0x8000));
  EXPECT_EQ(0x7FFFu, map.GetPrevClear(0xFFFFFFFF));
  EXPECT_TRUE(map.IsConsistent());
}

TEST(Bitmap, TheRunAfterTheLastRunListSlotMakesTheBlockRaw) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(3 * BITMAP_BLOCK_BITS, 0));
  const std::uint32_t base = BITMAP_BLOCK_BITS;  // the middle block
  // Bits base, base + 2 up to base + 248 never touch, so each is a run of its own: 125 runs, the
  // most a list keeps.
  for (std::uint32_t run = 0; run < 125; ++run) map.SetBit(base + 2 * run);
  EXPECT_EQ(BITMAP_SET_RUN_LIST, map.Store().GetBlockForm(1));
  map.SetBit(base + 2 * 125);
  EXPECT_EQ(BITMAP_BIT_FIELDS, map.Store().GetBlockForm(1));
  // The scan starts five bits early and ends past the last set bit, so a conversion to raw bits
  // that spilled into block 0 or shifted the runs would show.
  for (std::uint32_t bit = base - 5; bit < base + 300; ++bit) {
    const bool expected = bit >= base && bit <= base + 250 && (bit - base) % 2 == 0;
    ASSERT_EQ(expected, map.IsSet(bit)) << bit;
  }
  EXPECT_EQ(126u, map.GetSetCount());
  EXPECT_EQ(base + 250, map.GetPrevSet(0xFFFFFFFF));
  // Filling the gaps leaves one run: raw blocks become uniform only when wholly set or clear.
  map.Set(base, 251);
  map.Set(base, BITMAP_BLOCK_BITS);
  EXPECT_EQ(BITMAP_ALL_SET, map.Store().GetBlockForm(1));
  EXPECT_TRUE(map.IsConsistent());

  // Clearing every other bit of a set block splits its one run until the 126th piece goes raw.
  map.Clear(base, BITMAP_BLOCK_BITS);
  map.Set(base, 1000);
  // Each cleared bit lies inside the run and cuts off one more piece: 124 cuts leave 125 runs,
  // still a list. The cut at base + 249 makes the 126th.
  for (std::uint32_t k = 0; k < 124; ++k) map.ClearBit(base + 1 + 2 * k);
  EXPECT_EQ(BITMAP_SET_RUN_LIST, map.Store().GetBlockForm(1));
  map.ClearBit(base + 1 + 2 * 124);
  EXPECT_EQ(BITMAP_BIT_FIELDS, map.Store().GetBlockForm(1));
  // The end of a count is inclusive, so this also looks at the first bit of the next block; it is
  // clear and adds nothing.
  EXPECT_EQ(1000u - 125u, map.CountSet(base, base + BITMAP_BLOCK_BITS, 0xFFFFFFFF));
  EXPECT_TRUE(map.IsConsistent());
}

// Whole blocks stored from bytes switch to raw bits sooner than blocks changed bit by bit: 116
// runs are already raw here, while single SetBit calls keep a list up to 125. The form therefore
// depends on how the bits arrived, not only on their values.
TEST(Bitmap, StoredBytesTakeTheRunListUpTo115Runs) {
  struct Case {
    std::uint32_t runs;
    BITMAP_BLOCK_FORM form;
  };
  const Case cases[] = {{0, BITMAP_ALL_CLEAR}, {1, BITMAP_SET_RUN_LIST}, {115, BITMAP_SET_RUN_LIST},
                        {116, BITMAP_BIT_FIELDS}, {125, BITMAP_BIT_FIELDS}};
  for (const auto& c : cases) {
    Bitmap map;
    // Starting from a set map makes the case with 0 runs prove that storing zero bytes really
    // clears the block.
    ASSERT_EQ(ZK_OK, map.Create(BITMAP_BLOCK_BITS, 1));
    std::vector<std::uint8_t> bytes(BITMAP_BLOCK_BYTES, 0);
    // 0x3C sets bits 2 to 5 of its byte, and the bytes are 16 apart, so neighbouring runs never
    // merge. The largest case ends at byte 124 * 16 + 3 = 1987, well inside the 4096 of a block.
    for (std::uint32_t r = 0; r < c.runs; ++r) bytes[r * 16 + 3] = 0x3C;  // runs of 4 bits
    ASSERT_EQ(ZK_OK, map.StoreBits(bytes.data(), BITMAP_BLOCK_BYTES));
    EXPECT_EQ(c.form, map.Store().GetBlockForm(0)) << c.runs << " runs";
    EXPECT_EQ(4 * c.runs, map.GetSetCount());
    std::vector<std::uint8_t> back(BITMAP_BLOCK_BYTES);
    ASSERT_EQ(ZK_OK, map.GetBits(0, back.data(), BITMAP_BLOCK_BYTES));
    EXPECT_EQ(bytes, back);
    EXPECT_TRUE(map.IsConsistent());
  }
  Bitmap full;
  ASSERT_EQ(ZK_OK, full.Create(20, 0));
  const std::uint8_t ones[3] = {0xFF, 0xFF, 0xFF};
  // Three bytes carry 24 bits for a map of 20; the upper four are dropped, which leaves one full
  // block instead of a count of 24.
  ASSERT_EQ(ZK_OK, full.StoreBits(ones, 3));
  EXPECT_EQ(BITMAP_ALL_SET, full.Store().GetBlockForm(0)) << "bits past the end are not stored";
  EXPECT_EQ(20u, full.GetSetCount());
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, full.StoreBits(ones, 4)) << "more bytes than the map";
  EXPECT_TRUE(full.IsConsistent());
}

TEST(Bitmap, RangesAreClippedToTheMap) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(1000, 0));
  // 990 + 0xFFFFFFFF would wrap in 32 bits, so the length has to be cut to the 10 bits that remain
  // before an end is computed.
  EXPECT_EQ(ZK_OK, map.Set(990, 0xFFFFFFFF));
  EXPECT_EQ(10u, map.GetSetCount());
  EXPECT_EQ(999u, map.GetPrevSet(0xFFFFFFFF)) << "a bound past the map searches from its last bit";
  EXPECT_EQ(BITMAP_NONE, map.GetPrevSet(0));
  // The bound of a backward search is exclusive: 990 does not find bit 990, but 991 does. Forward
  // searches include their start.
  EXPECT_EQ(BITMAP_NONE, map.GetPrevSet(990));
  EXPECT_EQ(990u, map.GetPrevSet(991));
  EXPECT_EQ(ZK_OK, map.Set(1000, 5));
  EXPECT_EQ(ZK_OK, map.Clear(5000, 5));
  // Outside the map a bit is neither set nor clear, so !IsSet(bit) must not be used in place of
  // IsClear(bit).
  EXPECT_FALSE(map.IsSet(1000));
  EXPECT_FALSE(map.IsClear(1000));
  EXPECT_EQ(BITMAP_NONE, map.GetNextSet(1000));
  EXPECT_EQ(10u, map.CountSet(0, 0xFFFFFFFF, 0xFFFFFFFF));
  // The third argument caps the result: ten bits are set, but counting stops at 4.
  EXPECT_EQ(4u, map.CountSet(0, 0xFFFFFFFF, 4));
  EXPECT_EQ(0u, map.CountSet(995, 994, 100));
  EXPECT_EQ(0u, map.CountSet(1000, 2000, 100));
  // First and last bit are both included, so 5 to 5 is one bit; a last bit below the first, as in
  // 995 to 994, counts nothing.
  EXPECT_EQ(1u, map.CountClear(5, 5, 100));
  EXPECT_EQ(0u, map.CountClear(995, 995, 100));
  EXPECT_EQ(990u, map.CountClear(0, 5000, 0xFFFFFFFF));
}

TEST(Bitmap, OrAtDropsRunsThatLandPastTheEnd) {
  Bitmap target, source;
  ASSERT_EQ(ZK_OK, target.Create(100, 0));
  ASSERT_EQ(ZK_OK, source.Create(200, 0));
  source.Set(0, 5);    // -> 90..94
  source.Set(8, 4);    // -> 98..99 (cut at the end)
  source.Set(10 + 5, 1);  // -> 105: past the end, dropped
  source.Set(150, 10);
  ASSERT_EQ(ZK_OK, target.OrAt(source, 90));
  // Five bits from the first run and two from the cut one; the runs moved to 105 and 240 add none.
  EXPECT_EQ(7u, target.GetSetCount());
  EXPECT_EQ(90u, target.GetNextSet(0));
  EXPECT_EQ(95u, target.GetNextClear(90));
  EXPECT_EQ(98u, target.GetNextSet(95));
  // An offset that would wrap 32 bits lands past the end as well.
  ASSERT_EQ(ZK_OK, target.OrAt(source, 0xFFFFFFF0));
  EXPECT_EQ(7u, target.GetSetCount());
  // A map ORed into itself takes its runs as they were before.
  Bitmap self;
  ASSERT_EQ(ZK_OK, self.Create(64, 0));
  self.SetBit(0);
  ASSERT_EQ(ZK_OK, self.OrAt(self, 1));
  // Bit 0 gives bit 1 and no more. Reading the map while it changes would carry bit 1 on to bit 2,
  // and so on to the end.
  EXPECT_EQ(2u, self.GetSetCount());
  EXPECT_TRUE(target.IsConsistent());
}

TEST(Bitmap, SubtractNeedsAMapAtLeastAsLarge) {
  Bitmap a, b;
  ASSERT_EQ(ZK_OK, a.Create(100, 1));
  ASSERT_EQ(ZK_OK, b.Create(101, 0));
  b.Set(10, 20);
  // The return code does not tell whether anything was subtracted: a larger other map also yields
  // ZK_OK, so callers have to compare the sizes themselves.
  ASSERT_EQ(ZK_OK, a.Subtract(b));
  EXPECT_EQ(100u, a.GetSetCount()) << "the other map is larger: nothing happens";
  ASSERT_EQ(ZK_OK, b.SetBitCount(100));
  ASSERT_EQ(ZK_OK, a.Subtract(b));
  // Bits 10 to 29 survived the resize of b and are now taken out of a: 100 - 20 = 80.
  EXPECT_EQ(80u, a.GetSetCount());
  EXPECT_EQ(10u, a.GetNextClear(0));
  EXPECT_EQ(30u, a.GetNextSet(10));
}

TEST(Bitmap, CopyAndAssignment) {
  Bitmap a;
  ASSERT_EQ(ZK_OK, a.Create(5 * BITMAP_BLOCK_BITS, 0));
  // The source mixes block forms. This run covers bits 100 to 50099 and so crosses from block 0
  // into block 1, while the 300 separate bits below turn block 3 raw.
  a.Set(100, 50000);
  for (std::uint32_t k = 0; k < 300; ++k) a.SetBit(3 * BITMAP_BLOCK_BITS + 3 * k);
  a.SetUnitCount(7);
  a.SetUnitsPerBit(8);
  a.SetMark1(9);
  a.SetMark2(10);
  Bitmap b;
  ASSERT_EQ(ZK_OK, b.Copy(a));
  EXPECT_EQ(1u, b.GetUnitsPerBit()) << "Copy takes only the bits";
  EXPECT_EQ(a.GetSetCount(), b.GetSetCount());
  EXPECT_EQ(a.GetCurrentMemory(), b.GetCurrentMemory());
  Bitmap c;
  c = a;
  EXPECT_EQ(7u, c.GetUnitCount());
  EXPECT_EQ(8u, c.GetUnitsPerBit());
  EXPECT_EQ(9u, c.GetMark1());
  EXPECT_EQ(10u, c.GetMark2());
  a.Clear(0, 0xFFFFFFFF);  // the copies have memory of their own
  std::vector<std::uint8_t> bb(5 * BITMAP_BLOCK_BYTES), cb(5 * BITMAP_BLOCK_BYTES);
  ASSERT_EQ(ZK_OK, b.GetBits(0, bb.data(), static_cast<std::uint32_t>(bb.size())));
  ASSERT_EQ(ZK_OK, c.GetBits(0, cb.data(), static_cast<std::uint32_t>(cb.size())));
  EXPECT_EQ(bb, cb);
  // Two copies emptied along with the source would still have equal bytes, so the count of 50000 +
  // 300 is what shows that the bits outlived the Clear.
  EXPECT_EQ(50300u, c.GetSetCount());
  EXPECT_TRUE(b.IsConsistent());
  EXPECT_TRUE(c.IsConsistent());
  EXPECT_EQ(ZK_OK, c.Copy(c));
}

TEST(Bitmap, GetBitsNeverWritesPastTheCount) {
  struct Case {
    std::uint32_t bits;
    std::uint32_t count;
  };
  // Small maps read their mirror (whole 32-bit words) over the result; large ones have none.
  const Case cases[] = {{100, 13}, {100, 5}, {100, 20}, {33, 5}, {0x10000, 0x2000}, {0x10000, 100},
                        {0x10001, 0x2001}, {3 * BITMAP_BLOCK_BITS + 9, 3 * BITMAP_BLOCK_BYTES + 2},
                        {3 * BITMAP_BLOCK_BITS + 9, BITMAP_BLOCK_BYTES + 7}};
  for (const auto& c : cases) {
    Bitmap map;
    ASSERT_EQ(ZK_OK, map.Create(c.bits, 1));
    EXPECT_EQ(c.bits <= Bitmap::kMirrorMaxBits, map.HasMirror());
    // The 64 extra bytes are a guard zone. Their value 0x5A differs from both 0xFF and 0, the
    // values of full and missing map bytes, so a stray write shows either way. With 33 bits, two
    // mirror words would be 8 bytes where only 5 were asked for.
    std::vector<std::uint8_t> out(c.count + 64, 0x5A);
    ASSERT_EQ(ZK_OK, map.GetBits(0, out.data(), c.count));
    const std::uint32_t mapBytes = (c.bits + 7) / 8;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      // Bytes asked for beyond the map must come back as 0. In the last map byte only the low bits
      // count: 100 bits make 13 bytes, and the last is (1 << 4) - 1 = 0x0F.
      std::uint8_t expected = i < mapBytes ? 0xFF : 0;
      if (i == mapBytes - 1 && c.bits % 8) expected = static_cast<std::uint8_t>((1u << (c.bits % 8)) - 1);
      ASSERT_EQ(expected, out[i]) << c.bits << " bits, byte " << i;
    }
    for (std::uint32_t i = c.count; i < out.size(); ++i)
      ASSERT_EQ(0x5A, out[i]) << c.bits << " bits, " << c.count << " bytes asked, written at " << i;
  }
}

TEST(Bitmap, PartOfABlockStoredClearsTheRestOfThatBlock) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(2 * BITMAP_BLOCK_BITS + 50, 1));
  const std::uint8_t bytes[3] = {0x0F, 0x00, 0x80};
  ASSERT_EQ(ZK_OK, map.StoreBits(bytes, 3));
  // 0x0F gives four bits and 0x80 one, at 2 * 8 + 7 = 23. The rest of block 0 is cleared, while
  // block 1 and the 50 bits of block 2 keep their old value.
  EXPECT_EQ(5u + BITMAP_BLOCK_BITS + 50, map.GetSetCount());
  EXPECT_EQ(BITMAP_ALL_SET, map.Store().GetBlockForm(1));
  EXPECT_EQ(23u, map.GetPrevSet(BITMAP_BLOCK_BITS));
  EXPECT_TRUE(map.IsConsistent());
  Bitmap small;  // with the mirror
  ASSERT_EQ(ZK_OK, small.Create(1000, 1));
  ASSERT_EQ(ZK_OK, small.StoreBits(bytes, 3));
  EXPECT_EQ(5u, small.GetSetCount());
  EXPECT_TRUE(small.IsConsistent()) << "the mirror follows the store";
}

TEST(Bitmap, ResizingDropsAndClearsBits) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(3 * BITMAP_BLOCK_BITS, 1));
  ASSERT_EQ(ZK_OK, map.SetBitCount(BITMAP_BLOCK_BITS + 10));
  EXPECT_EQ(BITMAP_BLOCK_BITS + 10, map.GetSetCount());
  // Growing again must not bring back the bits dropped by the shrink, even those in the block that
  // was only cut short.
  ASSERT_EQ(ZK_OK, map.SetBitCount(4 * BITMAP_BLOCK_BITS + 1));
  EXPECT_EQ(BITMAP_BLOCK_BITS + 10, map.GetSetCount()) << "new bits are clear";
  EXPECT_EQ(BITMAP_BLOCK_BITS + 10, map.GetNextClear(0));
  EXPECT_EQ(ERR_BITMAP_BAD_BIT_COUNT, map.SetBitCount(0));
  EXPECT_TRUE(map.IsConsistent());
  Bitmap empty;
  // Resizing a map that was never created works like creating it with clear bits.
  ASSERT_EQ(ZK_OK, empty.SetBitCount(40));
  EXPECT_EQ(40u, empty.GetValidBits());
  EXPECT_EQ(0u, empty.GetNextClear(0));
}

TEST(Bitmap, StoreCountsItsMemory) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(32 * BITMAP_BLOCK_BITS, 0));
  // The fixed cost of 32 blocks without bits of their own is 28 + 32 * 45 = 1468 bytes; the steps
  // below add to it.
  const std::uint32_t base = 28 + 32 * (4 + 41);
  EXPECT_EQ(base, map.GetCurrentMemory());
  map.Set(10, 10);
  EXPECT_EQ(base + 512, map.GetCurrentMemory());
  // The 126th separate bit turns block 1 raw: its 512-byte list gives way to 4096 bytes of bits.
  // Both exist during the change, which only the peak records, and clearing later does not lower
  // the peak.
  for (std::uint32_t k = 0; k < 130; ++k) map.SetBit(BITMAP_BLOCK_BITS + 2 * k);
  EXPECT_EQ(base + 512 + 4096, map.GetCurrentMemory());
  EXPECT_EQ(base + 512 + 4096 + 512, map.GetPeakMemory()) << "the list and the raw bits at once";
  map.Clear(0, 0xFFFFFFFF);
  EXPECT_EQ(base, map.GetCurrentMemory());
  EXPECT_EQ(base + 512 + 4096 + 512, map.GetPeakMemory());
}

TEST(Bitmap, TheLargestMapReachesItsLastBit) {
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(BITMAP_MAX_BITS, 0));
  EXPECT_FALSE(map.HasMirror());
  const std::uint32_t last = BITMAP_MAX_BITS - 1;
  map.SetBit(last);
  // The start is near the top of the 32-bit range and the length is the largest possible, so
  // clipping must not wrap. Bits last - 100 to last make 101.
  map.Set(last - 100, 0xFFFFFFFF);
  EXPECT_EQ(last - 100, map.GetNextSet(0));
  EXPECT_EQ(last, map.GetPrevSet(0xFFFFFFFF));
  // A forward search that reaches the end has to stop there rather than wrap round to the clear
  // bits at the start.
  EXPECT_EQ(BITMAP_NONE, map.GetNextClear(last - 100));
  EXPECT_EQ(101u, map.CountSet(0, 0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(BITMAP_MAX_BITS - 101, map.CountClear(0, 0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(ZK_OK, map.Set(0, 0xFFFFFFFF));
  EXPECT_EQ(BITMAP_MAX_BITS, map.GetSetCount());
  EXPECT_EQ(BITMAP_NONE, map.GetNextClear(0));
}

}  // namespace

namespace {

TEST(BitmapStore, RefusesBadCallsWithTheirCodes) {
  BitmapStore store;
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, store.Set(0, 1)) << "not created";
  ASSERT_EQ(ZK_OK, store.Create(2 * BITMAP_BLOCK_BITS, false));
  EXPECT_EQ(ERR_BITMAP_ALREADY_CREATED, store.Create(10, false));
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, store.Set(2 * BITMAP_BLOCK_BITS, 1));
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, store.Clear(0xFFFFFFFF, 1));
  std::vector<std::uint8_t> bytes(3 * BITMAP_BLOCK_BYTES, 0xFF);
  // The store moves whole blocks and refuses other sizes, while the map accepts part of a block.
  // Its first argument is a block number, so two blocks from block 1 pass the end of this
  // two-block store.
  EXPECT_EQ(ERR_BITMAP_BAD_BUFFER_SIZE, store.StoreBits(0, bytes.data(), 100));
  EXPECT_EQ(ERR_BITMAP_BAD_BUFFER_SIZE, store.GetBits(0, bytes.data(), BITMAP_BLOCK_BYTES + 1, false));
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, store.StoreBits(1, bytes.data(), 2 * BITMAP_BLOCK_BYTES));
  EXPECT_EQ(ERR_BITMAP_OUT_OF_RANGE, store.GetBits(3, bytes.data(), BITMAP_BLOCK_BYTES, false));
  EXPECT_EQ(ERR_BITMAP_BAD_BIT_COUNT, store.SetBitCount(0, false));
  EXPECT_EQ(ERR_BITMAP_BAD_BIT_COUNT, store.SetBitCount(0xFFFFFFF1, false));
  EXPECT_EQ(0u, store.GetSetCount()) << "nothing was changed by the refused calls";
  EXPECT_TRUE(store.IsConsistent());
}

TEST(BitmapStore, ReadingWithReleaseLeavesClearBlocksAndFreesTheirMemory) {
  BitmapStore store;
  ASSERT_EQ(ZK_OK, store.Create(2 * BITMAP_BLOCK_BITS, false));
  const std::uint32_t empty = store.GetCurrentMemory();
  // 200 separate bits are too many for a list, so one read with release has to free both raw bits
  // and a run list.
  for (std::uint32_t k = 0; k < 200; ++k) store.Set(3 * k, 1);  // raw
  store.Set(BITMAP_BLOCK_BITS + 5, 7);                          // run list
  std::vector<std::uint8_t> bytes(2 * BITMAP_BLOCK_BYTES);
  ASSERT_EQ(ZK_OK, store.GetBits(0, bytes.data(), 2 * BITMAP_BLOCK_BYTES, true));
  EXPECT_EQ(0x49, bytes[0]);  // bits 0, 3 and 6
  // Bits 5 to 11 of the block, lowest bit first: 5 to 7 give 0xE0 and 8 to 11 give 0x0F in the
  // next byte.
  EXPECT_EQ(0xE0, bytes[BITMAP_BLOCK_BYTES]);
  EXPECT_EQ(0x0F, bytes[BITMAP_BLOCK_BYTES + 1]);
  EXPECT_EQ(BITMAP_ALL_CLEAR, store.GetBlockForm(0));
  EXPECT_EQ(BITMAP_ALL_CLEAR, store.GetBlockForm(1));
  EXPECT_EQ(0u, store.GetSetCount());
  EXPECT_EQ(empty, store.GetCurrentMemory());
  EXPECT_TRUE(store.IsConsistent());
}

}  // namespace
