// The FAT layout calculator and the cluster-size choice: every layout it makes over a wide sweep
// of partition sizes is one that readers count the same way it does, whose FAT holds every
// cluster, that never has the disputed counts 4,085 and 4,086, and that starts its data area on
// a 4 KB boundary; plus the size tables' corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "disk/preferences.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"

namespace {

struct FORMAT_LAYOUT {
  ZKRESULT result = 0;
  std::uint32_t spc = 0;
  FAT_INFO info;
};

// The layout a format makes of `total` sectors (cluster size by the tables unless given).
void Layout(std::uint32_t total, bool fat32, std::uint32_t spc, FORMAT_LAYOUT* out) {
  out->spc = spc;
  out->result = spc ? ZK_OK : ChooseFatClusterSize(total, fat32, nullptr, &out->spc);
  if (out->result == ZK_OK)
    out->result = BuildFatGeometry(&out->info, 1, 512, total, out->spc, 0, 2, fat32 ? 0 : 512, fat32, true);
}

// What a reader of the boot sector derives, checked against the layout.
void ExpectSound(std::uint32_t total, const FAT_INFO& i) {
  SCOPED_TRACE(testing::Message() << total << " sectors, " << i.sectorsPerCluster << " per cluster");
  const std::uint32_t first = FatInfoFirstDataSector(&i);
  ASSERT_LT(first, i.totalSectors);
  ASSERT_LE(i.totalSectors, total);
  EXPECT_EQ(0u, first % 8) << "data area on a 4 KB boundary";
  const std::uint32_t counted = (i.totalSectors - first) / i.sectorsPerCluster;
  EXPECT_EQ(counted, i.clusterCount);
  EXPECT_NE(4085u, counted);
  EXPECT_NE(4086u, counted);
  const std::uint8_t byCount = counted < 4085 ? FAT_TYPE_12 : counted < 65525 ? FAT_TYPE_16 : FAT_TYPE_32;
  EXPECT_EQ(byCount, i.fatType);
  EXPECT_GE(i.sectorsPerFat, FatSectorsFor(i.fatType, counted + 2)) << "the FAT holds every cluster";
  if (i.fatType == FAT_TYPE_32) {
    EXPECT_GE(i.reservedSectors, 32u);
    EXPECT_EQ(0u, i.rootEntries);
  } else {
    EXPECT_GE(i.rootEntries, 512u);
    EXPECT_LE(i.rootEntries, 1536u);
    EXPECT_EQ(0u, i.rootEntries % 16) << "whole root sectors";
    EXPECT_LE(i.sectorsPerFat, 0xFFFFu);
  }
  // A volume that does not use the partition's end leaves less than one cluster, except where it
  // stops short of the disputed counts.
  if (i.totalSectors == total) {
    EXPECT_LT(total - first - counted * i.sectorsPerCluster, i.sectorsPerCluster + 8u);
  }
}

// Partition sizes from 2,000 sectors to 2^32 - 1: a geometric sweep, plus every size near the
// corners of the cluster-size tables and of the FAT12/16 boundary.
std::vector<std::uint32_t> Sizes() {
  std::vector<std::uint32_t> sizes;
  for (double t = 2000; t < 4294967295.0; t *= 1.0173) sizes.push_back(static_cast<std::uint32_t>(t));
  for (std::uint32_t corner : {32737u, 262096u, 524192u, 1048384u, 2096768u, 4193536u, 2095104u, 4192256u,
                               8386560u, 16775168u, 33552384u, 67106816u, 67108864u, 536862720u})
    for (std::uint32_t d = 0; d < 80; ++d) {
      sizes.push_back(corner - d);
      sizes.push_back(corner + d);
    }
  sizes.push_back(0xFFFFFFFFu);
  return sizes;
}

TEST(FatGeometry, EveryTableLayoutIsOneReadersCountAlike) {
  int fat16Made = 0, fat32Made = 0;
  for (std::uint32_t total : Sizes()) {
    for (bool fat32 : {false, true}) {
      FORMAT_LAYOUT l;
      Layout(total, fat32, 0, &l);
      if (l.result != ZK_OK) {
        // Only a size beyond the tables, or a FAT32 volume too small for FAT32's counts.
        EXPECT_TRUE(l.result == ERR_NO_CLUSTER_SIZE || (fat32 && l.result == ERR_FAT_BAD_LAYOUT && total < 70000))
            << total << (fat32 ? " FAT32 " : " FAT16 ") << l.result;
        continue;
      }
      (fat32 ? fat32Made : fat16Made)++;
      ExpectSound(total, l.info);
    }
  }
  EXPECT_GT(fat16Made, 600);
  EXPECT_GT(fat32Made, 600);
}

TEST(FatGeometry, EveryClusterSizeGivesASoundLayoutOrARefusal) {
  for (std::uint32_t total = 300; total < 9000000; total = total * 21 / 20 + 7)
    for (std::uint32_t spc = 1; spc <= 128; spc *= 2)
      for (bool fat32 : {false, true}) {
        FORMAT_LAYOUT l;
        Layout(total, fat32, spc, &l);
        if (l.result == ZK_OK) ExpectSound(total, l.info);
        else
          EXPECT_TRUE(l.result == ERR_FAT_BAD_LAYOUT || l.result == ERR_FAT_TOO_MANY_CLUSTERS ||
                      l.result == ERR_INVALID_PARAMETER)
              << total << "/" << spc << ": " << l.result;
      }
}

// A volume that keeps its reserved area and root (a resize, a restore into less room) at 512-byte
// clusters and no alignment: where the FAT size for the clusters and the clusters behind the FAT
// alternate between two sizes, the layout still gets a FAT that holds every cluster (61,440
// sectors wants 239 FAT sectors, not 238).
TEST(FatGeometry, KeptSystemAreaLayoutsHoldEveryCluster) {
  for (std::uint32_t total = 8400; total <= 65000; ++total) {
    FAT_INFO info;
    const ZKRESULT r = BuildFatGeometry(&info, 4, 512, total, 1, 0, 2, 512, false, false);
    ASSERT_EQ(ZK_OK, r) << total;
    const std::uint32_t first = FatInfoFirstDataSector(&info);
    const std::uint32_t counted = (info.totalSectors - first) / info.sectorsPerCluster;
    ASSERT_EQ(counted, info.clusterCount) << total;
    ASSERT_GE(info.sectorsPerFat, FatSectorsFor(info.fatType, counted + 2)) << total;
  }
}

TEST(FatGeometry, SizeTableCorners) {
  struct Case {
    std::uint32_t total;
    bool fat32;
    bool f4k;
    ZKRESULT result;
    std::uint32_t spc;
    std::uint8_t type;
  };
  const Case cases[] = {
      {1000000, false, false, ZK_OK, 16, FAT_TYPE_16},
      {20000000, true, false, ZK_OK, 16, FAT_TYPE_32},
      {20000000, true, true, ZK_OK, 8, FAT_TYPE_32},
      {6000000, false, false, ERR_NO_CLUSTER_SIZE, 0, 0},  // 64 KB clusters not allowed
      {2880, false, false, ZK_OK, 8, FAT_TYPE_12},         // a floppy's size
      // The first table step ends where 4 KB clusters would give 4,085: the volume stays FAT12.
      {32737, false, false, ZK_OK, 8, FAT_TYPE_12},
      {32738, false, false, ZK_OK, 4, FAT_TYPE_16},
      {4193536, false, false, ZK_OK, 64, FAT_TYPE_16},  // FAT16's largest without 64 KB clusters
      {67106816, true, false, ZK_OK, 32, FAT_TYPE_32},  // 32 GiB less 1 MiB
      {67108864, true, false, ZK_OK, 64, FAT_TYPE_32},  // 32 GiB
      {536862721, true, false, ERR_NO_CLUSTER_SIZE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    SWITCH_TABLE switches;
    if (c.f4k) switches.Set(SW_F4K);
    SWITCH_TABLE* saved = theSwitchTable;
    if (c.f4k) theSwitchTable = &switches;
    FORMAT_LAYOUT l;
    Layout(c.total, c.fat32, 0, &l);
    theSwitchTable = saved;
    ASSERT_EQ(c.result, l.result);
    if (c.result != ZK_OK) continue;
    EXPECT_EQ(c.spc, l.spc);
    EXPECT_EQ(c.type, l.info.fatType);
    EXPECT_EQ(0u, FatInfoFirstDataSector(&l.info) % 8);
  }
}

TEST(FatGeometry, SixtyFourKilobyteClustersKeepTheRootSmall) {
  ENGINE_PREFERENCES preferences;
  preferences.SetAllow64KClusters(true);
  ENGINE_PREFERENCES* saved = theEnginePreferences;
  theEnginePreferences = &preferences;
  FORMAT_LAYOUT l;
  Layout(6000000, false, 0, &l);
  theEnginePreferences = saved;
  ASSERT_EQ(ZK_OK, l.result);
  EXPECT_EQ(128u, l.spc);
  EXPECT_LE(FatInfoRootDirSectors(&l.info), 96u);
  ExpectSound(6000000, l.info);
  // Asked for a root far beyond 96 sectors, the calculator still keeps 96 and puts the rest into
  // the FATs.
  FAT_LAYOUT_RECORD r;
  ASSERT_EQ(ZK_OK, ComputeFatLayout(1, 512, 6000000, 128, 0, 2, 4096, false, &r));
  EXPECT_LE(r.rootSectors, 96u);
}

TEST(FatGeometry, FatTypeAskedForChoosesTheClusterSize) {
  struct Case {
    std::uint32_t total;
    std::uint8_t wanted;
    ZKRESULT result;
    std::uint32_t spc;
  };
  const Case cases[] = {
      {100000, FAT_TYPE_16, ZK_OK, 4},          // the table's own choice
      {100000, FAT_TYPE_12, ZK_OK, 32},         // the smallest clusters that stay under 4,085
      {20000, FAT_TYPE_16, ZK_OK, 1},           // the table would give FAT12
      {3000, FAT_TYPE_16, ERR_FAT_BAD_LAYOUT, 0},  // too small for FAT16 at any size
      {600000, FAT_TYPE_12, ERR_FAT_BAD_LAYOUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    FAT_FORMAT_OPTIONS o;
    o.fatType = c.wanted;
    std::uint32_t spc = 0;
    ASSERT_EQ(c.result, ChooseFatClusterSize(c.total, false, &o, &spc));
    if (c.result != ZK_OK) continue;
    EXPECT_EQ(c.spc, spc);
    FORMAT_LAYOUT l;
    Layout(c.total, false, spc, &l);
    EXPECT_EQ(c.wanted, l.info.fatType);
  }
  // A cluster size that is not a power of two is refused.
  FAT_FORMAT_OPTIONS o;
  o.sectorsPerCluster = 3;
  std::uint32_t spc = 0;
  EXPECT_EQ(ERR_INVALID_PARAMETER, ChooseFatClusterSize(100000, false, &o, &spc));
}

TEST(FatGeometry, AlignmentPadAndHelpers) {
  EXPECT_EQ(0u, AlignmentPad(0, 16, 8));
  EXPECT_EQ(3u, AlignmentPad(3, 8, 8));
  EXPECT_EQ(5u, AlignmentPad(1, 4, 8));   // anchor below the value
  EXPECT_EQ(0u, AlignmentPad(1, 9, 8));
  EXPECT_EQ(0u, Log2(1));
  EXPECT_EQ(6u, Log2(64));
  EXPECT_EQ(6u, Log2(127));
  // 4,084 FAT12 clusters take 12 sectors, 4,087 FAT16 clusters 16; FAT32 keeps a spare sector.
  EXPECT_EQ(12u, FatSectorsForClusters(4084, 512, false));
  EXPECT_EQ(16u, FatSectorsForClusters(4087, 512, false));
  EXPECT_EQ(2u, FatSectorsForClusters(100, 512, true));
}

TEST(FatGeometry, AnchorPadsTheDataStartToItsPhase) {
  // A geometry change keeps clusters where they were: the new data area starts in the anchor's
  // phase of the cluster size.
  FAT_LAYOUT_RECORD r;
  ASSERT_EQ(ZK_OK, ComputeFatLayout(32, 512, 4000000, 8, 5, 2, 0, true, &r));
  EXPECT_EQ(5u, r.firstDataSector % 8);
  EXPECT_LE(std::uint64_t{r.totalUsed}, 4000000u);
  EXPECT_GE(r.sectorsPerFat, FatSectorsFor(FAT_TYPE_32, r.clusterCount + 2));
}

}  // namespace
