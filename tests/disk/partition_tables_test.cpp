// Table writing inside one process: failures that must keep the model whole, the undo list, a
// blank disk's first partition and entries past cylinder 1023.
#include <gtest/gtest.h>

#include <algorithm>

#include "disk/disk_upcalls.h"
#include "disk/engine_texts.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "foundation/resource_file.h"
#include "tests/disk/model_fixture.h"
#include "tests/support/table_writer.h"

namespace {

constexpr std::uint32_t kCyl = 2048;  // 64 heads x 32 sectors

class PartitionTables : public ModelFixture {
 protected:
  DRIVE_INFO* OpenWritable(std::uint32_t heads = 64, std::uint32_t spt = 32) {
    DISK_MAP_ENTRY e = Disk(image_, true);
    e.heads = heads;
    e.sectorsPerTrack = spt;
    EXPECT_EQ(ZK_OK, OpenLib({e}));
    return Nth(0);
  }
  static PI* At(DRIVE_INFO* disk, std::uint32_t start, std::int32_t kinds) {
    for (PI* p = disk->firstPi; p; p = p->next)
      if (p->startSector == start && (GetPiKind(p) & kinds)) return p;
    return nullptr;
  }
  static int FreeRecords(DRIVE_INFO* disk) {
    int n = 0;
    for (PI* p = disk->firstPi; p; p = p->next) n += p->fsCode == FS_FREE;
    return n;
  }
  void TearDown() override {
    FinishTableUndo();
    ModelFixture::TearDown();
  }
};

TEST_F(PartitionTables, FailedChangesKeepTheFreeSpaceRecordsAndTheDisk) {
  image_ = NewImage("full.img", 8 * kCyl);
  zktest::WriteCraftedTable(image_, 0,
                            {{0, 0x83, 32, kCyl - 32, 32}, {1, 0x83, kCyl, kCyl, kCyl}, {2, 0x83, 2 * kCyl, kCyl, 2 * kCyl},
                             {3, 0x83, 6 * kCyl, 2 * kCyl, 6 * kCyl}});
  const std::uint64_t before = zktest::FileChecksum(image_);
  DRIVE_INFO* disk = OpenWritable();
  ASSERT_NE(nullptr, disk);
  const int freeBefore = FreeRecords(disk);
  ASSERT_GT(freeBefore, 0);
  EXPECT_EQ(ERR_NO_FREE_SLOT, zkCreatePartition(disk, 0x83, 3 * kCyl, kCyl, 255, false));
  EXPECT_EQ(freeBefore, FreeRecords(disk));
  EXPECT_EQ(ERR_LARGER_THAN_ROOM, SetPartitionSize(At(disk, kCyl, PI_KIND_PRIMARY), 3 * kCyl));
  EXPECT_EQ(freeBefore, FreeRecords(disk));
  EXPECT_EQ(ERR_SIZE_ZERO, zkCreatePartition(disk, 0x83, 3 * kCyl, 0, 255, false));
  Close();
  EXPECT_EQ(before, zktest::FileChecksum(image_));
}

TEST_F(PartitionTables, UndoWritesBackTheFirstSavedContentOfEveryTableSector) {
  // Three logical partitions, each one track after its EPBR.
  image_ = NewImage("chain.img", 8 * kCyl);
  zktest::WriteCraftedTable(image_, 0, {{0, 0x83, 32, kCyl - 32, 32}, {1, 0x05, kCyl, 6 * kCyl, kCyl}});
  zktest::WriteCraftedTable(image_, kCyl, {{0, 0x83, 32, kCyl - 32, kCyl + 32}, {1, 0x05, kCyl, 2 * kCyl, 2 * kCyl}});
  zktest::WriteCraftedTable(image_, 2 * kCyl,
                            {{0, 0x83, 32, 2 * kCyl - 32, 2 * kCyl + 32}, {1, 0x05, 3 * kCyl, 2 * kCyl, 4 * kCyl}});
  zktest::WriteCraftedTable(image_, 4 * kCyl, {{0, 0x83, 32, 2 * kCyl - 32, 4 * kCyl + 32}});
  const std::uint64_t before = zktest::FileChecksum(image_);
  DRIVE_INFO* disk = OpenWritable();
  ASSERT_NE(nullptr, disk);
  ASSERT_EQ(ZK_OK, StartTableUndo());
  PI* middle = At(disk, 2 * kCyl + 32, PI_KIND_LOGICAL);
  ASSERT_EQ(ZK_OK, zkDeletePartition(&middle, true));
  // The first EPBR now links to the last one.
  PI* last = At(disk, 4 * kCyl + 32, PI_KIND_LOGICAL);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(kCyl, At(disk, 4 * kCyl, PI_KIND_EPBR)->tableSector);
  ASSERT_EQ(ZK_OK, zkDeletePartition(&last, true));
  EXPECT_NE(before, zktest::FileChecksum(image_));
  ASSERT_EQ(ZK_OK, FinishTableUndo());
  Close();
  EXPECT_EQ(before, zktest::FileChecksum(image_));
}

TEST_F(PartitionTables, ABlankDiskGetsTheMbrImageAndEntriesPastCylinder1023CarryTheLimit) {
  // 2 heads x 4 sectors: cylinder 1024 begins at sector 8192.
  image_ = NewImage("blank.img", 12000);
  DRIVE_INFO* disk = OpenWritable(2, 4);
  ASSERT_NE(nullptr, disk);
  ASSERT_EQ(ZK_OK, zkCreatePartition(disk, 0x05, 4096, 7000, 255, false));
  ASSERT_EQ(ZK_OK, zkCreatePartition(disk, 0x83, 4096, 2000, 255, false));
  ASSERT_EQ(ZK_OK, zkCreatePartition(disk, 0x83, 8200, 2000, 255, false));
  Close();
  EnsureEngineResources();
  std::uint8_t mbr[512];
  ASSERT_EQ(512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr, sizeof mbr));
  const auto s0 = zktest::ReadFileRange(image_, 0, 512);
  EXPECT_TRUE(std::equal(mbr, mbr + 440, s0.begin()));
  EXPECT_EQ(0x55, s0[510]);
  EXPECT_EQ(0xAA, s0[511]);
  // The extended partition ends past the limit: type 0x0F, end at cylinder 1023, last head and sector.
  const std::uint8_t* e = s0.data() + 446;
  EXPECT_EQ(0x0F, e[4]);
  EXPECT_EQ(1, e[5]);
  EXPECT_EQ(4, e[6] & 0x3F);
  EXPECT_EQ(1023u, ChsCylinder(e[6], e[7]));
  EXPECT_EQ(512u, ChsCylinder(e[2], e[3]));  // the start is below the limit
  // The first logical partition reuses the EPBR at the start of the extended partition.
  const auto epbr = zktest::ReadFileRange(image_, 4096 * 512ull, 512);
  EXPECT_EQ(0x83, epbr[446 + 4]);
  EXPECT_EQ(4u, epbr[446 + 8]);  // one track after its EPBR
  EXPECT_EQ(0x05, epbr[446 + 16 + 4]);
  // The second one's EPBR lies past the limit: its entries start at cylinder 1023 too.
  const auto second = zktest::ReadFileRange(image_, 8200 * 512ull, 512);
  EXPECT_EQ(1023u, ChsCylinder(second[446 + 2], second[446 + 3]));
  EXPECT_EQ(4u, second[446 + 8]);

  // Read back, the model agrees with what was written.
  disk = OpenWritable(2, 4);
  ASSERT_NE(nullptr, disk);
  ASSERT_NE(nullptr, At(disk, 4100, PI_KIND_LOGICAL));
  EXPECT_EQ(1996u, At(disk, 4100, PI_KIND_LOGICAL)->sectorCount);
  ASSERT_NE(nullptr, At(disk, 8204, PI_KIND_LOGICAL));
  EXPECT_EQ(1996u, At(disk, 8204, PI_KIND_LOGICAL)->sectorCount);
}

}  // namespace
