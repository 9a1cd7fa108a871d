/*
 * Checks how the unpartitioned space of a disk turns into free records, and the rounding that
 * places them. The FreeSpace tests prepare an image, usually with a crafted partition table, open
 * it, and compare the (start, count) pairs that FreeRecords collects, in list order, with the
 * expected gaps. Space inside and outside the extended partition is asked for separately, because
 * both kinds of record share the disk's one linked list. The rounding and CHS tests need no image
 * and call their functions directly.
 */
#include "disk/free_space.h"

#include <gtest/gtest.h>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/table_checks.h"
#include "tests/disk/model_fixture.h"

namespace {

using zktest::CLASSIC_PART;

// Track and cylinder in sectors, which means 64 heads. Tests that pass no geometry to Open state
// their layouts in these units.
constexpr std::uint32_t T = 32;
constexpr std::uint32_t C = 2048;

TEST(PlacementRounding, RoundsToTheGridInEveryMode) {
  struct CASE {
    std::uint32_t base, unit, value, mode, expected;
  };
  // ROUND_NEAREST sends a half upwards: 149 goes to 100, 150 to 200. In the last row the next
  // multiple of 63 would be 4294967355, which does not fit in 32 bits, so the result stays at the
  // maximum instead of wrapping.
  for (const CASE& c : std::vector<CASE>{{100, 100, 101, ROUND_UP, 200},
                                         {100, 100, 101, ROUND_DOWN, 100},
                                         {100, 100, 149, ROUND_NEAREST, 100},
                                         {100, 100, 150, ROUND_NEAREST, 200},
                                         {100, 100, 50, ROUND_UP, 100},
                                         {100, 100, 50, ROUND_NEAREST, 100},
                                         {100, 100, 300, ROUND_UP, 300},
                                         {100, 100, 301, 7, 300},
                                         {0, 63, 0xFFFFFFFFu, ROUND_UP, 0xFFFFFFFFu}}) {
    EXPECT_EQ(c.expected, RoundToUnit(c.base, c.unit, c.value, c.mode)) << c.value << " mode " << c.mode;
  }
  // Here base plus result must fall on a multiple of the unit: 63 + 101 = 164 goes up to 200,
  // giving 137. In the second call 63 + 5 = 68 would round down to nothing, yet the result still
  // reaches the first multiple: 100 - 63 = 37.
  EXPECT_EQ(137u, RoundToUnitEnd(63, 100, 101, ROUND_UP));
  EXPECT_EQ(37u, RoundToUnitEnd(63, 100, 5, ROUND_DOWN));
}

using FreeSpace = ModelFixture;

std::vector<std::pair<std::uint32_t, std::uint32_t>> FreeRecords(DRIVE_INFO* disk, bool logical) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
  for (PI* p = disk->firstPi; p; p = p->next) {
    // The flag has to match the side asked for, so free space inside the extended partition does
    // not appear among the primary gaps.
    if (p->fsCode != FS_FREE || ((p->flags & PI_FLAG_LOGICAL) != 0) != logical) continue;
    v.emplace_back(p->startSector, p->sectorCount);
    // No table entry stands behind a free record: its whole size counts as free, and its table
    // sector and slot hold the "none" values.
    EXPECT_EQ(0u, p->usedSectors);
    EXPECT_EQ(p->sectorCount, p->freeSectors);
    EXPECT_EQ(kNoTableSector, p->tableSector);
    EXPECT_EQ(kNoSlot, p->slot);
  }
  return v;
}

using Gaps = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(FreeSpace, EmptyTableGivesOneRecordFromTheSecondTrack) {
  const std::string img = NewImage("empty.img", 40 * 16 * 63);
  zktest::WriteCraftedTable(img, 0, {});
  DRIVE_INFO* disk = Open(img, 16, 63);
  // Of the 40320 sectors the first track of 63 is held back, which leaves 40257.
  EXPECT_EQ((Gaps{{63, 40 * 16 * 63 - 63}}), FreeRecords(disk, false));
  EXPECT_TRUE(disk->flags & DRIVE_FLAG_FREE_PIS);
}

TEST_F(FreeSpace, DiskWithoutTableIsOneRecordFromSectorZero) {
  const std::string img = NewImage("blank.img", 8 * C);
  DRIVE_INFO* disk = Open(img);
  EXPECT_EQ((Gaps{{0, 8 * C}}), FreeRecords(disk, false));
}

TEST_F(FreeSpace, SpaceBeyondTheUsableEndIsARecordOfItsOwn) {
  // 1100 cylinders of 8 sectors; without extended BIOS only the first 1024 are usable.
  const std::string img = NewImage("big.img", 1100 * 8);
  zktest::WriteCraftedTable(img, 0, {}, {2, 4});
  SetDiskSwitch(SW_IEB, true);
  DRIVE_INFO* disk = Open(img, 2, 4);
  ASSERT_EQ(1024u * 8, disk->usableSectors);
  // The usable end is 1024 * 8 = 8192 of 8800 sectors. The free space is split there into 8188
  // sectors from sector 4 and 608 from sector 8192, so no record straddles the limit.
  EXPECT_EQ((Gaps{{4, 1024 * 8 - 4}, {1024 * 8, 76 * 8}}), FreeRecords(disk, false));
}

TEST_F(FreeSpace, GapsBetweenPrimariesCountInWholeCylinders) {
  const std::string img = NewImage("gaps.img", 12 * C);
  // A gap of less than a cylinder after the first, one of a cylinder and a half after the second.
  zktest::WriteCraftedTable(img, 0,
                            {{0, 0x83, T, C - T, T}, {1, 0x83, C + 100, 2 * C - 100, C + 100},
                             {2, 0x83, 4 * C + C / 2, 2 * C, 4 * C + C / 2}});
  // The gap [C, C + 100) gives no record, because its end rounds down to C, where it starts.
  DRIVE_INFO* disk = Open(img);
  // [3C, 4.5C) rounds to [3C, 4C); the end of the disk after the last one rounds up to 7C.
  EXPECT_EQ((Gaps{{3 * C, C}, {7 * C, 5 * C}}), FreeRecords(disk, false));
}

TEST_F(FreeSpace, ReservedRegionKeepsFreeSpaceFromStartingInsideIt) {
  const std::string img = NewImage("reserved.img", 8 * C);
  zktest::WriteCraftedTable(img, 0, {{0, 0x83, T, C - T, T}, {1, 0x83, 4 * C, 4 * C, 4 * C}});
  DRIVE_INFO* disk = Open(img);
  EXPECT_EQ((Gaps{{C, 3 * C}}), FreeRecords(disk, false));
  // The region ends 100 sectors into the gap: the gap begins at the next track boundary.
  ASSERT_EQ(ZK_OK, SetReservedRegion(0, C + 100));
  // The same open disk shows the new records without being reopened. 100 sectors round up to 4
  // tracks, 128 sectors; the start moves by that much while the end stays at 4C.
  EXPECT_EQ((Gaps{{C + 4 * T, 3 * C - 4 * T}}), FreeRecords(disk, false));
  ASSERT_EQ(ZK_OK, SetReservedRegion(0, 0));
  EXPECT_EQ((Gaps{{C, 3 * C}}), FreeRecords(disk, false));
}

TEST_F(FreeSpace, LogicalFreeSpaceLeavesRoomForTheTableTrack) {
  const std::string img = NewImage("ext.img", 8 * C);
  // An extended partition whose first EPBR holds nothing.
  const CLASSIC_PART ext{0x05, 2 * C, 4 * C};
  zktest::WriteClassicLayout(img, {{0x83, T, C - T}}, &ext, {});
  zktest::WriteCraftedTable(img, 2 * C, {});
  DRIVE_INFO* disk = Open(img);
  // The extended partition covers [2C, 6C). Its first track belongs to the table, so 8192 - 32 =
  // 8160 sectors are free, and the totals of the extended record must show the same split.
  EXPECT_EQ((Gaps{{2 * C + T, 4 * C - T}}), FreeRecords(disk, true));
  EXPECT_EQ(4 * C - T, disk->extendedPi->freeSectors);
  EXPECT_EQ(std::uint32_t{T}, disk->extendedPi->usedSectors);
}

TEST_F(FreeSpace, GapThatWouldEndBeforeItStartsIsNotMade) {
  const std::string img = NewImage("f12.img", 8 * C);
  // The first logical ends 5 sectors into a cylinder, the next EPBR lies one cylinder less a
  // track later: moving the gap's start past the table track leaves nothing before its rounded end.
  const CLASSIC_PART ext{0x05, 2 * C, 4 * C};
  const std::uint32_t end1 = 3 * C + 5;
  const std::uint32_t epbr2 = end1 + C - T;
  zktest::WriteClassicLayout(img, {{0x83, T, C - T}}, &ext,
                             {{0x83, 2 * C + T, end1 - (2 * C + T)}, {0x83, epbr2 + T, 6 * C - (epbr2 + T)}});
  DRIVE_INFO* disk = Open(img);
  // In numbers the gap runs from 6149 to 8165. Its end rounds down to 6144 while its start moves
  // to at least 6181, so an unsigned subtraction would wrap to a count of nearly 2^32.
  EXPECT_EQ(Gaps{}, FreeRecords(disk, true));
  // This bound covers the whole list, not just logical free space. The sum is taken in 64 bits so
  // that a wrapped count cannot slip back under the limit.
  for (PI* p = disk->firstPi; p; p = p->next) EXPECT_LE(std::uint64_t{p->startSector} + p->sectorCount, 8u * C);
}

TEST(ChsPlaceholders, PositionsThatChsCannotExpress) {
  DRIVE_INFO disk;
  disk.heads = disk.tableHeads = 255;
  disk.sectorsPerTrack = disk.tableSectorsPerTrack = 63;
  disk.cylinders = 2000;
  disk.chsLimitSectors = 1024u * 255 * 63;
  const std::uint32_t below = 100u * 255 * 63;
  const std::uint32_t beyond = 1500u * 255 * 63;
  struct CASE {
    CHS_TRIPLE triple;
    std::uint8_t type;
    std::uint32_t sector;
    bool placeholder;
  };
  // Cylinder 1023 marks a placeholder even for a sector within reach, cylinder 1022 does so for
  // type 0x65 but not for 0x83. {100, 0, 1} is the true address of below, yet type 0x0C makes it a
  // placeholder. Past the limit even 1500 & 0x3FF = 476, the right cylinder cut to 10 bits, is
  // one.
  for (const CASE& c : std::vector<CASE>{{{1023, 254, 63}, 0x83, below, true},
                                         {{1022, 254, 63}, 0x65, below, true},
                                         {{1022, 254, 63}, 0x83, below, false},
                                         {{100, 0, 1}, 0x0C, below, true},
                                         {{100, 0, 1}, 0x83, below, false},
                                         {{1500 & 0x3FF, 0, 1}, 0x83, beyond, true},
                                         {{5, 0, 1}, 0x83, beyond, true}}) {
    EXPECT_EQ(c.placeholder, IsChsPlaceholder(c.triple, &disk, c.type, c.sector))
        << c.triple.cylinder << " type " << int(c.type);
  }
}

}  // namespace
