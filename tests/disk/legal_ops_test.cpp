// The allowed operations of every record, over disks laid out by our crafted-table writer.
#include <gtest/gtest.h>

#include "disk/disk_upcalls.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "tests/disk/model_fixture.h"
#include "tests/support/table_writer.h"

namespace {

constexpr std::uint32_t kCyl = 2048;  // 64 heads x 32 sectors

class LegalOps : public ModelFixture {
 protected:
  void TearDown() override {
    SetDiskSwitch(SW_DPC, false);
    ModelFixture::TearDown();
  }
  PI* At(DRIVE_INFO* disk, std::uint32_t start, std::int32_t kinds) {
    for (PI* p = disk->firstPi; p; p = p->next)
      if (p->startSector == start && (GetPiKind(p) & kinds)) return p;
    return nullptr;
  }
};

TEST_F(LegalOps, EachKindOfRecordGetsItsOperations) {
  const std::string img = NewImage("ops.img", 8 * kCyl);
  // Active FAT16 primary, a 0xDE utility partition, a primary gap, and an extended partition with
  // one logical partition and free space after it.
  zktest::WriteCraftedTable(img, 0,
                            {{0, 0x06, kCyl, kCyl, kCyl, 0x80}, {1, 0xDE, 2 * kCyl, kCyl, 2 * kCyl},
                             {2, 0x05, 4 * kCyl, 4 * kCyl, 4 * kCyl}});
  zktest::WriteCraftedTable(img, 4 * kCyl, {{0, 0x83, 32, kCyl - 32, 4 * kCyl + 32}});
  PutFatBootSector(img, kCyl, "ACTIVE     ", 0x12345678, kCyl);
  DRIVE_INFO* disk = Open(img);
  ASSERT_NE(nullptr, disk);
  ASSERT_TRUE(disk->flags & DRIVE_FLAG_FIRST);

  struct CASE {
    std::uint32_t start;
    std::int32_t kinds;
    std::uint32_t present, absent;
  };
  const CASE cases[] = {
      // The active partition of the first disk cannot be hidden or made active again.
      {kCyl, PI_KIND_PRIMARY, PI_LEGAL_DELETE | PI_LEGAL_CHECK, PI_LEGAL_HIDE | PI_LEGAL_SET_ACTIVE},
      {2 * kCyl, PI_KIND_PRIMARY, PI_LEGAL_DELETE, PI_LEGAL_MOVE | PI_LEGAL_SET_ACTIVE | PI_LEGAL_BIT24},
      // A free MBR slot is left: primary free space may take a partition.
      {3 * kCyl, PI_KIND_FREE, PI_LEGAL_CREATE, PI_LEGAL_DELETE},
      // An extended partition that holds a logical one cannot be deleted.
      {4 * kCyl, PI_KIND_EXTENDED, PI_LEGAL_MOVE | PI_LEGAL_RESIZE, PI_LEGAL_DELETE | PI_LEGAL_SET_ACTIVE},
      {4 * kCyl + 32, PI_KIND_LOGICAL, PI_LEGAL_DELETE | PI_LEGAL_BIT24, PI_LEGAL_SET_ACTIVE | PI_LEGAL_MOVE},
      {5 * kCyl, PI_KIND_FREE, PI_LEGAL_CREATE, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.start);
    const PI* p = At(disk, c.start, c.kinds);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.present, p->flags & c.present);
    EXPECT_EQ(0u, p->flags & c.absent);
  }
  // With the switch that allows it, the active partition of the first disk may be hidden.
  SetDiskSwitch(SW_DPC, true);
  SetDiskLegalOps(disk);
  EXPECT_TRUE(At(disk, kCyl, PI_KIND_PRIMARY)->flags & PI_LEGAL_HIDE);
}

TEST_F(LegalOps, FreeSpaceOutsideTheExtendedPartitionNeedsAFreeSlotAndRecordsPastTheEndGetNoFsBits) {
  const std::string img = NewImage("full.img", 8 * kCyl);
  zktest::WriteCraftedTable(img, 0,
                            {{0, 0x83, 32, kCyl - 32, 32}, {1, 0x83, kCyl, kCyl, kCyl}, {2, 0x83, 2 * kCyl, kCyl, 2 * kCyl},
                             {3, 0x83, 6 * kCyl, 4 * kCyl, 6 * kCyl}});
  // An entry past the end is a table error; the records stay with table errors ignored.
  SetDiskSwitch(SW_IPE, true);
  DRIVE_INFO* disk = Open(img);
  SetDiskSwitch(SW_IPE, false);
  ASSERT_NE(nullptr, disk);
  const PI* gap = At(disk, 3 * kCyl, PI_KIND_FREE);
  ASSERT_NE(nullptr, gap);
  EXPECT_FALSE(gap->flags & PI_LEGAL_CREATE);
  // The last entry reaches two cylinders past the end of the disk.
  const PI* past = At(disk, 6 * kCyl, PI_KIND_PRIMARY);
  ASSERT_NE(nullptr, past);
  EXPECT_FALSE(past->flags & (PI_LEGAL_BIT24 | PI_LEGAL_CHECK | PI_LEGAL_MOVE | PI_LEGAL_RESIZE));
  EXPECT_TRUE(past->flags & PI_LEGAL_DELETE);
}

}  // namespace
