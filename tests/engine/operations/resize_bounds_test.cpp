// How far a partition may shrink or grow in place by its file system (GetFsResizeBounds), worked
// by hand on a disk of 255 heads x 63 sectors (16,065 sectors a cylinder), and the dispatchers'
// answers that leave a partition unchanged (zkResize, zkCheckFs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "engine/operations/fs_dispatch.h"

namespace {

constexpr std::uint32_t kCylinder = 16065;

struct BOUNDS_CASE {
  const char* what;
  std::uint8_t fsCode;
  std::uint8_t typeByte;
  std::uint32_t start, size, used, free, files, room;
  std::uint32_t usable;  // the disk's usable end
  ZKRESULT result;
  std::uint32_t minimum, maximum;
};

// A disk record and one partition record on it, as the partition model fills them.
struct SYNTHETIC_DISK {
  DRIVE_INFO disk;
  PI pi;
  PI logical;
  explicit SYNTHETIC_DISK(const BOUNDS_CASE& c) {
    disk.heads = 255;
    disk.sectorsPerTrack = 63;
    disk.totalSectors = 0x40000000;
    disk.usableSectors = c.usable;
    disk.chsLimitSectors = 1024 * kCylinder;
    disk.firstPi = &pi;
    pi.disk = &disk;
    pi.fsCode = c.fsCode;
    pi.typeByte = c.typeByte;
    pi.startSector = c.start;
    pi.sectorCount = c.size;
    pi.usedSectors = c.used;
    pi.freeSectors = c.free;
    pi.estimateWord = c.files;
    pi.room = c.room;
    pi.sectorsPerCylinder = kCylinder;
    pi.sectorsToCylinderEnd = kCylinder - c.start % kCylinder;
    pi.fileSystemSectors = c.size;
    pi.flags = PI_FLAG_ACCESSIBLE;
  }
  ~SYNTHETIC_DISK() {
    pi.next = nullptr;
    disk.firstPi = nullptr;
  }
};

TEST(GetFsResizeBounds, TableOfFileSystemsWorkedByHand) {
  // Cylinder ends from a start at 63: 16,002 + k x 16,065; from a start at 2,048 (1 MiB): 14,017 + k x 16,065.
  const std::vector<BOUNDS_CASE> cases = {
      {"NTFS: used / 16 = 6,250 is the reserve, 106,250 rounded up to the 6th cylinder end", FS_NTFS, 0x07, 63,
       1606437, 100000, 1000000, 0, 1606437, 0xFFFFFFFF, ZK_OK, 16002 + 6 * kCylinder, 1606437},
      {"NTFS on a 1 MiB start: the same data ends on the cylinder after 2,048 + 106,250", FS_NTFS, 0x07, 2048,
       1604452, 100000, 1000000, 0, 1604452, 0xFFFFFFFF, ZK_OK, 14017 + 6 * kCylinder, 1604452},
      {"ext2 nearly empty: the reserve is at least 2,048; below the first cylinder end it is that end", FS_EXT2, 0x83,
       63, 160587, 10000, 150587, 0, 160587, 0xFFFFFFFF, ZK_OK, 16002, 160587},
      {"ext2 nearly full: never more than the partition itself", FS_EXT2, 0x83, 63, 160587, 160487, 100, 0, 321237,
       0xFFFFFFFF, ZK_OK, 160587, 321237},
      {"HPFS with 1,000 used: the reserve is 500", FS_HPFS, 0x07, 63, 160587, 1000, 150000, 10, 160587, 0xFFFFFFFF,
       ZK_OK, 16002, 160587},
      {"HPFS: twice the file count is the smallest of the three", FS_HPFS, 0x07, 63, 2506077, 1600000, 900000, 40000,
       2506077, 0xFFFFFFFF, ZK_OK, 16002 + 104 * kCylinder, 2506077},
      {"Linux swap: the used sectors rounded up, no larger than 0x3FFFF0 rounded up", FS_LINUX_SWAP, 0x82, 63, 160587,
       20000, 0, 0, 5000000, 0xFFFFFFFF, ZK_OK, 16002 + kCylinder, 16002 + 261 * kCylinder},
      {"unformatted with an NTFS type: 1,000 sectors rounded up", FS_UNFORMATTED, 0x07, 63, 160587, 0, 160587, 0,
       160587, 0xFFFFFFFF, ZK_OK, 16002, 160587},
      {"unformatted otherwise: the first cylinder end", FS_UNFORMATTED, 0x06, 2048, 160587, 0, 160587, 0, 160587,
       0xFFFFFFFF, ZK_OK, 14017, 160587},
      {"the disk's usable end limits a partition that could grow past it", FS_NTFS, 0x07, 63, 160587, 1000, 159587, 0,
       321237, 200000, ZK_OK, 16002, 200000 - 63},
      {"a file system without a rule: 1, the maximum still given", FS_XENIX, 0x02, 63, 160587, 0, 0, 0, 321237,
       0xFFFFFFFF, ERR_UNKNOWN_FS_FOR_BOUNDS, 0, 321237},
  };
  for (const BOUNDS_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    SYNTHETIC_DISK d(c);
    std::uint32_t minimum = 0, maximum = 0;
    EXPECT_EQ(c.result, GetFsResizeBounds(&d.pi, &minimum, &maximum));
    if (c.result == ZK_OK) {
      EXPECT_EQ(c.minimum, minimum);
    }
    EXPECT_EQ(c.maximum, maximum);
  }
}

// An NTFS volume whose cluster size is known shrinks to what its shrink asks for: every used
// cluster, its bitmap's clusters and 256 clusters to spare, then the backup boot sector, rounded up
// to the alignment unit (never past the partition's size).
TEST(GetFsResizeBounds, NtfsKeepsItsUsedClustersAndTheShrinksSpare) {
  struct CASE {
    const char* what;
    std::uint32_t clusterSectors, used;
    std::uint32_t minimum;
  };
  // 1,606,437 sectors from 63: the bitmap of 200,804 clusters (4 KiB) takes 7 clusters.
  const CASE cases[] = {
      {"4 KiB clusters: (12,500 + 7 + 256) x 8 + 1 = 102,105, the 7th cylinder end", 8, 100000, 16002 + 6 * kCylinder},
      {"used sectors round up to whole clusters", 8, 100001, 16002 + 6 * kCylinder},
      {"64 KiB clusters: 256 clusters are 32,768 sectors", 128, 100000, 16002 + 8 * kCylinder},
      {"nearly full: the partition's own size", 8, 1600000, 1606437},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    BOUNDS_CASE b{c.what, FS_NTFS, 0x07, 63, 1606437, c.used, 1606437 - c.used, 0, 1606437, 0xFFFFFFFF, ZK_OK, 0, 0};
    SYNTHETIC_DISK d(b);
    d.pi.clusterSectors = c.clusterSectors;
    std::uint32_t minimum = 0, maximum = 0;
    ASSERT_EQ(ZK_OK, GetFsResizeBounds(&d.pi, &minimum, &maximum));
    EXPECT_EQ(c.minimum, minimum);
  }
}

TEST(GetFsResizeBounds, ExtendedContainerShrinksToItsLastLogicalPartition) {
  BOUNDS_CASE c{"extended", FS_EXTENDED, 0x05, 10 * kCylinder, 20 * kCylinder, 0, 0, 0, 20 * kCylinder, 0xFFFFFFFF,
                ZK_OK, 0, 0};
  SYNTHETIC_DISK d(c);
  std::uint32_t minimum = 0, maximum = 0;
  // Without logical partitions: 1,024 sectors rounded up to the first cylinder end.
  ASSERT_EQ(ZK_OK, GetFsResizeBounds(&d.pi, &minimum, &maximum));
  EXPECT_EQ(kCylinder, minimum);
  // With one logical partition: the sectors up to its end, not rounded.
  d.logical.flags = PI_FLAG_LOGICAL;
  d.logical.fsCode = FS_FAT;
  d.logical.startSector = c.start + 63;
  d.logical.sectorCount = 50000;
  d.pi.next = &d.logical;
  ASSERT_EQ(ZK_OK, GetFsResizeBounds(&d.pi, &minimum, &maximum));
  EXPECT_EQ(63u + 50000, minimum);
  // Filled to its end: its size.
  d.logical.sectorCount = c.size - 63;
  ASSERT_EQ(ZK_OK, GetFsResizeBounds(&d.pi, &minimum, &maximum));
  EXPECT_EQ(c.size, minimum);
  d.pi.next = nullptr;
}

TEST(ZkResize, AnswersThatLeaveThePartitionUnchanged) {
  BOUNDS_CASE c{"ext2", FS_EXT2, 0x83, 63, 10 * kCylinder - 63, 20000, 100000, 0, 20 * kCylinder - 63, 0xFFFFFFFF,
                ZK_OK, 0, 0};
  SYNTHETIC_DISK d(c);
  std::uint32_t quarantine = 7;
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkResize(nullptr, 1000, 0, &quarantine));
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkResize(&d.pi, 1000, 0, nullptr));
  // Not locked by the caller.
  EXPECT_EQ(ERR_LOCK_VIOLATION, zkResize(&d.pi, 1000, 0, &quarantine));
  d.pi.flags |= PI_FLAG_LOCKED;
  // FAT resizes through its own volume.
  d.pi.fsCode = FS_FAT;
  EXPECT_EQ(ERR_FS_NOT_HANDLED, zkResize(&d.pi, 1000, 0, &quarantine));
  EXPECT_EQ(0u, quarantine);
  // A size that rounds to the present one: nothing to do, and the allowed operations are
  // recomputed all the same (the stale bits below go).
  d.pi.fsCode = FS_EXT2;
  d.pi.flags |= PI_LEGAL_BIT28;
  EXPECT_EQ(ERR_SIZE_UNCHANGED, zkResize(&d.pi, c.size + 100, 0, &quarantine));
  EXPECT_EQ(c.size, d.pi.sectorCount);
  EXPECT_EQ(0u, d.pi.flags & PI_LEGAL_BIT28);
  EXPECT_NE(0u, d.pi.flags & PI_LEGAL_RESIZE);
}

TEST(ZkCheckFs, UnformattedIsCleanAndUnknownCodesOpenNothing) {
  BOUNDS_CASE c{"", FS_UNFORMATTED, 0x06, 63, 160587, 0, 160587, 0, 160587, 0xFFFFFFFF, ZK_OK, 0, 0};
  SYNTHETIC_DISK d(c);
  EXPECT_EQ(ZK_OK, zkCheckFs(&d.pi, nullptr, 0));
  EXPECT_NE(0u, d.pi.flags & PI_FLAG_CHECKED);
  d.pi.flags &= ~PI_FLAG_CHECKED;
  d.pi.fsCode = FS_XENIX;
  EXPECT_EQ(ERR_FS_NOT_HANDLED, zkCheckFs(&d.pi, nullptr, 0));
  EXPECT_EQ(0u, d.pi.flags & PI_FLAG_CHECKED);
  EXPECT_EQ(nullptr, d.pi.fileSystem);
  // A FAT partition is checked through its volume object, which the caller must give.
  d.pi.fsCode = FS_FAT;
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkCheckFs(&d.pi, nullptr, 0));
}

}  // namespace
