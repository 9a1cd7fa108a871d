// HPFS records: checksums of the code pages a new volume carries, and the sizes that follow from
// a volume's sector count.
#include "engine/fs/hpfs/hpfs_layout.h"

#include <gtest/gtest.h>

namespace {

using namespace hpfs;

TEST(HpfsLayout, CodePageEntriesCarryTheirKnownChecksums) {
  // The entry starts uninitialised and is reused for the second page, while the checksum runs over
  // its whole size. BuildCodePageEntry must therefore set each byte itself, or leftovers would
  // change the sum.
  CODE_PAGE_ENTRY entry;
  BuildCodePageEntry(0, &entry);
  EXPECT_EQ(850, entry.codePage);
  EXPECT_EQ(kCodePage850Checksum, Checksum(&entry, sizeof(entry)));
  BuildCodePageEntry(1, &entry);
  EXPECT_EQ(437, entry.codePage);
  EXPECT_EQ(1, entry.index);
  EXPECT_EQ(kCodePage437Checksum, Checksum(&entry, sizeof(entry)));
}

TEST(HpfsLayout, SizesFollowTheSectorCount) {
  struct Case {
    std::uint32_t sectors;
    std::uint32_t hotFix, pointerSectors, bands;
    std::uint8_t version;
  } cases[] = {
      {400, 1, 4, 1, 2},
      {39999, 99, 4, 3, 2},
      {40000, 100, 4, 3, 2},
      {0x800000, 100, 4, 512, 2},
      {0x800001, 100, 8, 513, 3},
  };
  // One band is 16384 sectors: 39999 sectors need 3 bands and 0x800000 need exactly 512. Their 512
  // four-byte pointers fill 4 sectors; one sector more starts band 513, and the list grows to 8.
  // The hot fix figures fit one per 400 sectors, held at 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    EXPECT_EQ(c.hotFix, HotFixCapacity(c.sectors));
    EXPECT_EQ(c.pointerSectors, PointerListSectors(c.sectors));
    EXPECT_EQ(c.bands, BandCount(c.sectors));
    EXPECT_EQ(c.version, FunctionalVersion(c.sectors, 0));
    EXPECT_EQ(4, FunctionalVersion(c.sectors, 4));  // a 4 is kept whenever the field is rewritten
  }
}

TEST(HpfsLayout, BandBitmapsOfNeighbouringBandsMeetAtTheirBoundary) {
  // Band 1 keeps its bitmap in its last four sectors and band 2 in its first, so the two lie side
  // by side.
  EXPECT_EQ(kBandSectors * 2 - 4, PreferredBitmapHome(1));
  EXPECT_EQ(kBandSectors * 2, PreferredBitmapHome(2));
  EXPECT_EQ(kBandSectors * 4 - 4, PreferredBitmapHome(3));
}

TEST(HpfsLayout, SpareChecksumCoversTheSpareBlockWithItsOwnFieldAsZero) {
  SUPER_BLOCK super{};
  super.signature1 = SUPER_SIGNATURE1;
  super.sectorCount = 4000;
  SPARE_BLOCK spare{};
  spare.signature1 = SPARE_SIGNATURE1;
  spare.spareChecksum = 0x12345678;  // a stale value must not take part
  StampChecksums(super, &spare);
  EXPECT_EQ(Checksum(&super, sizeof(super)), spare.superChecksum);
  // The copy keeps superChecksum, so that field must be stored before the spare block is summed.
  SPARE_BLOCK copy = spare;
  copy.spareChecksum = 0;
  EXPECT_EQ(Checksum(&copy, sizeof(copy)), spare.spareChecksum);
}

}  // namespace
