// Partition limits: clamping, cylinder rounding, anchors and move ranges, and the FAT limits'
// choice of cluster size, FAT type and root-directory size. Expected values are worked by hand.
#include <gtest/gtest.h>

#include "disk/preferences.h"
#include "engine/fs/partition_limits.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"

extern ENGINE_PREFERENCES* theEnginePreferences;

namespace {

// A partition record at `start` on a disk with `cylinder` sectors per cylinder.
PI MakePi(std::uint32_t start, std::uint32_t size, std::uint32_t cylinder, std::uint8_t fsCode = FS_FAT,
          std::uint8_t type = 0x06) {
  PI pi;
  pi.startSector = start;
  pi.sectorCount = size;
  pi.sectorsPerCylinder = cylinder;
  pi.sectorsToCylinderEnd = cylinder - start % cylinder;
  pi.room = 4000000;
  pi.fsCode = fsCode;
  pi.typeByte = type;
  return pi;
}

TEST(PartitionLimits, SizesAreClampedAndRoundedToCylinderEnds) {
  struct Case {
    const char* what;
    std::uint32_t start, cylinder, minimum, maximum, asked, round, expected;
  } cases[] = {
      {"above the maximum", 2048, 16065, 100000, 1000000, 2000000, 0, 1000000},
      {"below the minimum", 2048, 16065, 100000, 1000000, 50, 0, 100000},
      {"unrounded", 2048, 16065, 100000, 1000000, 500001, 0, 500001},
      // 1 MiB-aligned start, 255 x 63: the first boundary is 14,017 sectors away.
      // (500,000 - 14,017) mod 16,065 = 4,033 < 8,032: down to 495,967; 2,048 + 495,967 = 31 cylinders.
      {"rounded down", 2048, 16065, 100000, 1000000, 500000, 1, 495967},
      // (510,000 - 14,017) mod 16,065 = 14,033: up to 512,032; 2,048 + 512,032 = 32 cylinders.
      {"rounded up", 2048, 16065, 100000, 1000000, 510000, 1, 512032},
      {"below the first boundary", 2048, 16065, 0, 1000000, 10000, 1, 14017},
      // Cylinder-aligned start: 83,935 mod 16,065 = 3,610: down to 96,390 (6 cylinders).
      {"cylinder-aligned start", 16065, 16065, 0, 1000000, 100000, 1, 96390},
      // The nearest end lies past the maximum: 975,983 mod 16,065 = 12,083, up to 993,982; the
      // cylinder end below it is taken, 990,000 - 12,083 = 977,917 (a plan never leaves the limits).
      {"rounded past the maximum", 2048, 16065, 100000, 990000, 990000, 1, 977917},
      // 1 MiB cylinders (64 x 32): (1,000,000 - 2,048) mod 2,048 = 576: down to 999,424.
      {"1 MiB cylinders", 2048, 2048, 0, 2000000, 1000000, 1, 999424},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI pi = MakePi(c.start, 500000, c.cylinder);
    PARTITION_LIMITS limits;
    limits.Init(&pi, c.minimum, c.maximum, 500000);
    limits.SetSize(c.asked, c.round);
    EXPECT_EQ(c.expected, limits.GetSize());
    EXPECT_EQ(c.start, limits.GetStartSector());  // the left anchor keeps the start
    EXPECT_EQ(c.expected != 500000 ? 1u : 0u, limits.IsChanged());
  }
}

TEST(PartitionLimits, RightAnchorKeepsTheEndAndMovesTheStart) {
  PI pi = MakePi(2048, 500000, 16065);
  PARTITION_LIMITS limits;
  limits.Init(&pi, 100000, 1000000, 500000);
  // 1,000 sectors free before, 20,000 the start may move forward: end 502,048, starts 1,048..22,048.
  limits.SetMoveRange(1000, 20000);
  EXPECT_EQ(1048u, limits.GetMinStart());
  limits.SetAnchorRight();
  EXPECT_TRUE(limits.isAnchorRight());
  EXPECT_EQ(480000u, limits.GetMinSize());
  EXPECT_EQ(501000u, limits.GetMaxSize());
  struct Case {
    std::uint32_t asked, size, start;
  } cases[] = {{490000, 490000, 12048}, {10, 480000, 22048}, {600000, 501000, 1048}};
  for (const Case& c : cases) {
    limits.SetSize(c.asked, 0);
    EXPECT_EQ(c.size, limits.GetSize());
    EXPECT_EQ(c.start, limits.GetStartSector());
    EXPECT_EQ(502048u, limits.GetStartSector() + limits.GetSize());
  }
  EXPECT_EQ(2048u, limits.GetOriginalStart());
  // Back to the left anchor: the start stays where it is now.
  limits.SetAnchorLeft();
  limits.SetSize(490000, 0);
  EXPECT_EQ(1048u, limits.GetStartSector());
}

TEST(PartitionLimits, WithoutARecordNothingChanges) {
  PARTITION_LIMITS limits;
  limits.SetSize(1000, 1);
  EXPECT_EQ(0u, limits.GetSize());
  FAT_LIMITS fat;
  fat.SetSize(1000, 1);
  EXPECT_EQ(0u, fat.GetSize());
  const std::uint32_t table[8] = {};
  PI pi = MakePi(2048, 1000, 2048);
  EXPECT_EQ(ERR_INVALID_PARAMETER, fat.Init(table, table, nullptr, table, 1000, 8, 512, 0, 512, &pi, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER, fat.Init(table, table, table, table, 1000, 8, 512, 0, 512, nullptr, 0));
}

// Ranges per cluster size: 512 B, 1, 2, 4, 8, 16, 32, 64 KB. FAT16 has a gap between its 2 KB and
// 4 KB ranges.
constexpr std::uint32_t kMin16[8] = {0, 0, 100000, 300000, 500000, 1000000, 2000000, 3000000};
constexpr std::uint32_t kMax16[8] = {0, 0, 200000, 1100000, 2000000, 3000000, 3500000, 5000000};
constexpr std::uint32_t kMin32[8] = {0, 0, 0, 1000000, 2000000, 4000000, 8000000, 16000000};
constexpr std::uint32_t kMax32[8] = {0, 0, 0, 16000000, 32000000, 64000000, 128000000, 256000000};

class FatLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    theEnginePreferences = nullptr;
    theSwitchTable = previousSwitches_;
  }
  // A 4 KB-cluster volume of `size` sectors on 1 MiB cylinders.
  void Init(FAT_LIMITS& limits, PI& pi, std::uint32_t size, std::uint32_t inUse = 10, std::uint32_t cap = 0) {
    ASSERT_EQ(ZK_OK, limits.Init(kMin16, kMax16, kMin32, kMax32, size, 8, 512, inUse, 512, &pi, cap));
  }
  SWITCH_TABLE* previousSwitches_ = theSwitchTable;
};

TEST_F(FatLimits, InitTakesTheFamilyBoundsAndPrefersTheSmallestAllowedClusterBelowThePresentOne) {
  PI pi = MakePi(2048, 1000000, 2048);
  FAT_LIMITS limits;
  Init(limits, pi, 1000000);
  // 64 KB clusters are not offered: the largest maximum is the 32 KB one.
  EXPECT_EQ(100000u, limits.GetMinSize());
  EXPECT_EQ(3500000u, limits.GetMaxSize());
  EXPECT_EQ(4096u, limits.GetClusterSize());
  EXPECT_EQ(2048u, limits.GetPreferredClusterSize());
  EXPECT_EQ(FAT_LIMITS_FAT16, limits.GetFatType());
  EXPECT_EQ(512u, limits.GetRootEntries());
  EXPECT_EQ(0u, limits.IsChanged());

  // With the cap the maximum is the record's room.
  PI small = MakePi(2048, 1000000, 2048);
  small.room = 1500000;
  FAT_LIMITS capped;
  Init(capped, small, 1000000, 10, 1);
  EXPECT_EQ(1500000u, capped.GetMaxSize());

  // FAT12 by the type byte, FAT32 by the file-system code.
  PI fat12 = MakePi(2048, 150000, 2048, FS_FAT, 0x01);
  FAT_LIMITS l12;
  Init(l12, fat12, 150000);
  EXPECT_EQ(FAT_LIMITS_FAT12, l12.GetFatType());
  PI fat32 = MakePi(2048, 10000000, 2048, FS_FAT32, 0x0C);
  FAT_LIMITS l32;
  Init(l32, fat32, 10000000);
  EXPECT_EQ(FAT_LIMITS_FAT32, l32.GetFatType());
  EXPECT_EQ(1000000u, l32.GetMinSize());
  EXPECT_EQ(128000000u, l32.GetMaxSize());
  EXPECT_EQ(4096u, l32.GetPreferredClusterSize());  // nothing smaller is allowed
  EXPECT_EQ(0u, l32.GetRootEntries());
}

TEST_F(FatLimits, SetSizeChoosesTheClusterSizeThatHoldsTheSize) {
  struct Case {
    const char* what;
    std::uint8_t fsCode, typeByte;
    std::uint32_t present, asked;
    std::uint32_t cluster;
    std::uint8_t type;
    std::uint32_t size;
  } cases[] = {
      {"the preferred cluster holds it", FS_FAT, 0x06, 1000000, 150000, 2048, FAT_LIMITS_FAT16, 150000},
      {"first of the FAT16 order", FS_FAT, 0x06, 1000000, 1050000, 4096, FAT_LIMITS_FAT16, 1050000},
      {"grown into the 32 KB range", FS_FAT, 0x06, 1000000, 3200000, 32768, FAT_LIMITS_FAT16, 3200000},
      // Without 64 KB clusters the largest size is the 32 KB maximum.
      {"clamped below 64 KB", FS_FAT, 0x06, 1000000, 4500000, 32768, FAT_LIMITS_FAT16, 3500000},
      // In the gap between the 2 KB and 4 KB ranges: the preferred cluster and the wanted type stay.
      {"fits no range", FS_FAT, 0x06, 1000000, 250000, 2048, FAT_LIMITS_FAT16, 250000},
      {"FAT12 grows into FAT16", FS_FAT, 0x01, 150000, 1000000, 4096, FAT_LIMITS_FAT16, 1000000},
      {"FAT32 grown into the 16 KB range", FS_FAT32, 0x0C, 10000000, 40000000, 16384, FAT_LIMITS_FAT32, 40000000},
      {"FAT32 in its own range", FS_FAT32, 0x0C, 10000000, 12000000, 4096, FAT_LIMITS_FAT32, 12000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI pi = MakePi(2048, c.present, 2048, c.fsCode, c.typeByte);
    FAT_LIMITS limits;
    Init(limits, pi, c.present);
    limits.SetSize(c.asked, 0);
    EXPECT_EQ(c.size, limits.GetSize());
    EXPECT_EQ(c.cluster, limits.GetClusterSize());
    EXPECT_EQ(c.type, limits.GetFatType());
    EXPECT_EQ(c.size, limits.GetRequestedSize());
    EXPECT_EQ(1u, limits.IsChanged());
  }
}

TEST_F(FatLimits, SixtyFourKilobyteClustersOnlyWhenAllowedOrPresent) {
  ENGINE_PREFERENCES preferences;
  preferences.SetAllow64KClusters(true);
  theEnginePreferences = &preferences;
  PI pi = MakePi(2048, 1000000, 2048);
  FAT_LIMITS limits;
  Init(limits, pi, 1000000);
  EXPECT_EQ(5000000u, limits.GetMaxSize());
  limits.SetSize(4500000, 0);
  EXPECT_EQ(65536u, limits.GetClusterSize());
  EXPECT_EQ(4500000u, limits.GetSize());

  // A volume that already has 64 KB clusters keeps them on offer without the preference.
  theEnginePreferences = nullptr;
  PI big = MakePi(2048, 4000000, 2048);
  FAT_LIMITS present64;
  ASSERT_EQ(ZK_OK, present64.Init(kMin16, kMax16, kMin32, kMax32, 4000000, 128, 512, 10, 512, &big, 0));
  EXPECT_EQ(5000000u, present64.GetMaxSize());
}

TEST_F(FatLimits, TheF4kSwitchKeepsFat32AtFourKilobytes) {
  SWITCH_TABLE switches;
  switches.Set(SW_F4K);
  theSwitchTable = &switches;
  PI pi = MakePi(2048, 10000000, 2048, FS_FAT32, 0x0C);
  FAT_LIMITS limits;
  Init(limits, pi, 10000000);
  limits.SetSize(40000000, 0);
  EXPECT_EQ(4096u, limits.GetClusterSize());
  EXPECT_EQ(FAT_LIMITS_FAT32, limits.GetFatType());
}

TEST_F(FatLimits, RootDirectoryKeepsRoomForTheEntriesInUse) {
  // 700 entries in use on 512-byte sectors: at least 704 entries (whole sectors of 16).
  PI pi = MakePi(2048, 1000000, 2048);
  FAT_LIMITS limits;
  Init(limits, pi, 1000000, 700);
  EXPECT_EQ(512u, limits.GetRootEntries());  // unchanged until the size or cluster size changes
  limits.SetSize(1050000, 0);
  EXPECT_EQ(704u, limits.GetRootEntries());
  EXPECT_EQ(1u, limits.IsChanged());
}

TEST_F(FatLimits, ClusterSizeAndTypeChangesBringTheSizeIntoTheirRange) {
  PI pi = MakePi(2048, 1000000, 2048);
  FAT_LIMITS limits;
  Init(limits, pi, 1000000);
  // 8 KB holds the requested size (rounded to the 1 MiB cylinder: 999,424).
  limits.SetClusterSize(8192);
  EXPECT_EQ(8192u, limits.GetClusterSize());
  EXPECT_EQ(999424u, limits.GetSize());
  // 16 KB needs at least 1,000,000 sectors: the size is set to that minimum, whose cylinder
  // rounding (down to 999,424) still lies below it; the cluster size is taken all the same.
  limits.SetClusterSize(16384);
  EXPECT_EQ(16384u, limits.GetClusterSize());
  EXPECT_EQ(999424u, limits.GetSize());
  // 512-byte clusters are not allowed for FAT16: the cluster size stays.
  limits.SetClusterSize(512);
  EXPECT_EQ(16384u, limits.GetClusterSize());

  // To FAT32: the FAT32 family's 4 KB range holds the size.
  PI pi2 = MakePi(2048, 2000000, 2048);
  FAT_LIMITS convert;
  Init(convert, pi2, 2000000);
  convert.SetFatType(FAT_LIMITS_FAT32);
  EXPECT_EQ(FAT_LIMITS_FAT32, convert.GetFatType());
  EXPECT_EQ(4096u, convert.GetClusterSize());
  EXPECT_EQ(2000896u, convert.GetSize());  // (2,000,000 - 2,048) mod 2,048 = 1,152: up to the next MiB
  EXPECT_EQ(0u, convert.GetRootEntries());
  // Back to FAT16: 2,000,896 sectors lie past the 8 KB range, in the 16 KB one.
  convert.SetFatType(FAT_LIMITS_FAT16);
  EXPECT_EQ(FAT_LIMITS_FAT16, convert.GetFatType());
  EXPECT_EQ(16384u, convert.GetClusterSize());
  EXPECT_EQ(512u, convert.GetRootEntries());
}

// Ranges at the cluster-count edges, worked by hand for 512-byte sectors and two FAT copies.
// FAT16 (1 reserved sector, 512 root entries = 32 sectors): 4,087 clusters need a FAT of 16
// sectors, 65,524 clusters one of 256; 2 KB: 65 + 4,087 x 4 = 16,413 .. 545 + 65,524 x 4 = 262,641;
// 4 KB: 65 + 4,087 x 8 = 32,761 .. 545 + 65,524 x 8 = 524,737.
// FAT32 (32 reserved sectors): 65,525 clusters need a FAT of 512 sectors; 4 KB from
// 1,056 + 65,525 x 8 = 525,256, 8 KB from 1,056 + 65,525 x 16 = 1,049,456.
TEST_F(FatLimits, ClusterCountEdgesPickTheClusterSize) {
  const std::uint32_t min16[8] = {0, 0, 16413, 32761, 0, 0, 0, 0};
  const std::uint32_t max16[8] = {0, 0, 262641, 524737, 0, 0, 0, 0};
  const std::uint32_t min32[8] = {0, 0, 0, 525256, 1049456, 0, 0, 0};
  const std::uint32_t max32[8] = {0, 0, 0, 16777216, 33554432, 0, 0, 0};
  struct Case {
    std::uint8_t fsCode, typeByte;
    std::uint32_t sectorsPerCluster, present, asked, size, cluster;
  } cases[] = {
      // Volumes of 512-byte clusters, which no size of these ranges keeps: the size picks.
      {FS_FAT, 0x06, 1, 300000, 262641, 262641, 2048},  // the 2 KB maximum: 65,524 clusters
      {FS_FAT, 0x06, 1, 300000, 262642, 262642, 4096},  // one sector more: 4 KB
      {FS_FAT, 0x06, 1, 300000, 16413, 16413, 2048},    // the smallest FAT16
      {FS_FAT, 0x06, 1, 300000, 16412, 16413, 2048},    // below it: clamped
      {FS_FAT, 0x06, 1, 300000, 600000, 524737, 4096},  // above the largest: clamped
      // A volume of 4 KB clusters keeps them wherever they hold the size.
      {FS_FAT, 0x06, 8, 300000, 262641, 262641, 4096},
      {FS_FAT, 0x06, 8, 300000, 16413, 16413, 2048},    // below the 4 KB range: the size picks
      {FS_FAT32, 0x0C, 16, 2000000, 525256, 525256, 4096},       // the smallest FAT32 at 4 KB
      {FS_FAT32, 0x0C, 16, 2000000, 525255, 525256, 4096},       // below it: clamped
      {FS_FAT32, 0x0C, 16, 2000000, 16777217, 16777217, 8192},   // past the 4 KB range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "asked " << c.asked);
    PI pi = MakePi(2048, c.present, 2048, c.fsCode, c.typeByte);
    pi.room = 40000000;
    FAT_LIMITS limits;
    ASSERT_EQ(ZK_OK, limits.Init(min16, max16, min32, max32, c.present, c.sectorsPerCluster, 512, 10, 512, &pi, 0));
    limits.SetSize(c.asked, 0);
    EXPECT_EQ(c.size, limits.GetSize());
    EXPECT_EQ(c.cluster, limits.GetClusterSize());
  }
}

}  // namespace
