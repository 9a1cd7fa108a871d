// The size limits of a FAT volume per cluster size, worked out by hand for a few volumes: the room
// the system area may take, the FAT12/16 and FAT32 minimums and maximums, and the sizes that
// cannot hold the data.
#include <gtest/gtest.h>

#include "engine/fs/fat/fat_geometry_limits.h"

namespace {

// A FAT16 volume of 20,000 clusters of 4 sectors, 15,000 free, 2 FATs, 4 reserved sectors, 32
// root sectors, first data sector 200; its data need 40,000 clusters of one sector, 20,000 of
// two, and so on.
FAT_GEOMETRY_INPUT Fat16Volume() {
  FAT_GEOMETRY_INPUT in;
  const std::uint32_t needed[8] = {40000, 20000, 10000, 5000, 2500, 1250, 625, 313};
  std::copy(needed, needed + 8, in.needed);
  in.sectorsPerCluster = 4;
  in.clusterCount = 20000;
  in.freeClusters = 15000;
  in.firstDataSector = 200;
  in.reservedSectors = 4;
  in.rootSectors = 32;
  in.fatCount = 2;
  return in;
}

struct ROW {
  int k;
  std::uint32_t min16, max16, min32, max32;
};

void ExpectRows(const FAT_GEOMETRY_TABLES& t, std::initializer_list<ROW> rows, const char* what) {
  for (const ROW& r : rows) {
    EXPECT_EQ(r.min16, t.min16[r.k]) << what << " k=" << r.k;
    EXPECT_EQ(r.max16, t.max16[r.k]) << what << " k=" << r.k;
    EXPECT_EQ(r.min32, t.min32[r.k]) << what << " k=" << r.k;
    EXPECT_EQ(r.max32, t.max32[r.k]) << what << " k=" << r.k;
  }
}

TEST(FatGeometryLimits, TablesWorkedByHand) {
  FAT_GEOMETRY_TABLES t;
  // k = 0: room 200 + 15,000 x 4 = 60,200. FAT16: FAT ceil(40,002 x 2 / 512) = 157 sectors, system
  // 4 + 314 + 32 = 350, minimum 40,000 + 350; largest FAT 256 sectors -> 65,524 clusters, maximum
  // 65,524 + 36 + 512. FAT32, by the layout's rule of (512 + 4n + 7) / 512 + 1 FAT sectors for n
  // clusters: minimum 65,792 clusters + 2 x 516 + 32 + 32; largest FAT 16,384 -> (512 x 16,383 -
  // 8) / 4 = 2,097,022 clusters + 32,768 + 64.
  // Smaller clusters than the present 4 sectors keep the data in its 40,000 sectors, behind a
  // system area of at least FAT(40,000) x 2 + 4 + 32 + 1 = 351 sectors: the FAT16 minimum becomes
  // 40,351.
  // k = 2 (the present size): FAT 40 sectors, system 116 raised to the first data sector 200.
  // k = 3: 20,000 / 2 = 10,000 clusters of 8 sectors, 5,000 needed: room 200 + 8 x 5,000 = 40,200.
  ComputeFatGeometryTables(Fat16Volume(), &t);
  ExpectRows(t,
             {{0, 40351, 66072, 66888, 2129854},
              {2, 40200, 262644, 264264, 8420920},
              {3, 40200, 524740, 527432, 16809008},
              {4, 40200, 1048932, 1053768, 33585184}},
             "FAT16 volume");

  // Data too large for a size: 20,000 / 8 = 2,500 clusters of 32 sectors hold fewer than 5,000;
  // this size and every larger one stay impossible.
  FAT_GEOMETRY_INPUT big = Fat16Volume();
  big.needed[5] = 5000;
  ComputeFatGeometryTables(big, &t);
  ExpectRows(t, {{5, 0, 0, 0, 0}, {6, 0, 0, 0, 0}, {7, 0, 0, 0, 0}}, "data larger than the volume");
  EXPECT_NE(0u, t.max16[4]);

  // More than 65,524 clusters of data: no FAT12/16 at that size; FAT32 takes FAT sectors for them:
  // (512 + 280,000 + 7) / 512 + 1 = 548.
  FAT_GEOMETRY_INPUT many = Fat16Volume();
  many.needed[0] = 70000;
  ComputeFatGeometryTables(many, &t);
  ExpectRows(t, {{0, 0, 0, 70000 + 2 * 548 + 64, 2129854}}, "more than 65,524 clusters");

  // A partition of type 0xDE offers no FAT32 sizes.
  FAT_GEOMETRY_INPUT typed = Fat16Volume();
  typed.partitionType = 0xDE;
  ComputeFatGeometryTables(typed, &t);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(0u, t.min32[k] | t.max32[k]) << k;
  EXPECT_EQ(262644u, t.max16[2]);
}

// Smaller clusters do not pack the data: the 40,000 sectors in use stay where they are, so a
// size whose own data would need less still needs room for them; a maximum below that is no size.
TEST(FatGeometryLimits, SmallerClustersKeepTheSectorsInUse) {
  FAT_GEOMETRY_TABLES t;
  FAT_GEOMETRY_INPUT in = Fat16Volume();
  in.needed[0] = 30000;  // files that take fewer sectors in smaller clusters
  in.needed[1] = 15000;
  ComputeFatGeometryTables(in, &t);
  EXPECT_EQ(40351u, t.min16[0]);  // raised from 30,350
  EXPECT_EQ(40200u, t.min16[1]);  // raised from 30,200: the first data sector dominates
  EXPECT_EQ(66072u, t.max16[0]);
  EXPECT_EQ(66888u, t.min32[0]);  // the FAT32 minimum lies above the floor anyway

  // 68,000 sectors in use (17,000 clusters of 4): FAT16 with 512-byte clusters ends below them.
  in.needed[0] = 60000;
  in.needed[2] = 17000;
  ComputeFatGeometryTables(in, &t);
  EXPECT_EQ(0u, t.min16[0] | t.max16[0]);
  EXPECT_NE(0u, t.min32[0]);
}

TEST(FatGeometryLimits, SmallVolumesAndTheDeferredFat) {
  // A floppy-sized FAT12: 1 reserved sector, 14 root sectors, first data sector 33, 5 clusters of
  // one sector free: room 38, largest FAT (38 - 14 - 1) / 2 = 11 sectors, under 16: FAT12 with
  // (512 x 11 - 5) x 2 / 3 = 3,751 clusters (n + (n + 4) / 2 + 3 bytes fit 11 sectors); maximum
  // 3,751 + 15 + 22. FAT32 has no room (38 - 46 < 0).
  FAT_GEOMETRY_INPUT floppy;
  floppy.needed[0] = 100;
  floppy.sectorsPerCluster = 1;
  floppy.clusterCount = 2800;
  floppy.freeClusters = 5;
  floppy.firstDataSector = 33;
  floppy.reservedSectors = 1;
  floppy.rootSectors = 14;
  FAT_GEOMETRY_TABLES t;
  ComputeFatGeometryTables(floppy, &t);
  ExpectRows(t, {{0, 133, 3788, 0, 0}}, "FAT12");

  // Under the deferred FAT, the FAT may take 256 sectors (FAT16) and 16,384 (FAT32; 65,536 at 64
  // sectors per cluster), whatever is free.
  FAT_GEOMETRY_INPUT deferred = Fat16Volume();
  deferred.deferredFat = true;
  deferred.freeClusters = 0;
  ComputeFatGeometryTables(deferred, &t);
  EXPECT_EQ(65524u * 4 + 36 + 512, t.max16[2]);
  EXPECT_EQ(2097022u * 4 + 32768 + 64, t.max32[2]);
  EXPECT_EQ((512u * 65535 - 8) / 4 * 64 + 2 * 65536 + 64, t.max32[6]);

  // Rounding to a cylinder of 16,065 sectors for a partition starting at 2,048: minimums go up and
  // maximums down to where the partition would end on a cylinder.
  FAT_GEOMETRY_INPUT rounded = Fat16Volume();
  rounded.unit = 16065;
  rounded.base = 2048;
  ComputeFatGeometryTables(rounded, &t);
  EXPECT_EQ(3u * 16065 - 2048, t.min16[2]);   // 40,200 up to 46,147
  EXPECT_EQ(16u * 16065 - 2048, t.max16[2]);  // 262,644 down to 254,992
  EXPECT_EQ(0u, (t.min32[2] + 2048) % 16065);
}

}  // namespace

namespace {

// A FAT32 volume of 512-byte clusters: 32 reserved sectors, two FATs of 800 sectors, first data
// sector 1,632, `clusters` clusters of which `free` are free, its size the data area's end.
FAT_GEOMETRY_INPUT Fat32Volume(std::uint32_t clusters, std::uint32_t free) {
  FAT_GEOMETRY_INPUT in;
  for (int k = 0; k < 8; ++k) in.needed[k] = (clusters - free + (1u << k) - 1) >> k;
  in.sectorsPerCluster = 1;
  in.clusterCount = clusters;
  in.freeClusters = free;
  in.firstDataSector = 1632;
  in.reservedSectors = 32;
  in.fatCount = 2;
  in.totalSectors = 1632 + clusters;
  in.fat32 = true;
  return in;
}

// One change gives the FAT at most the room that is free: 1,632 + 100 sectors, a FAT of 850
// sectors, (512 x 849 - 8) / 4 = 108,670 clusters, 110,402 sectors. Changes in a row each have
// the room the last one added (110,402 - 99,900 in use for the second), up to the family's largest
// FAT of 16,384 sectors: 2,097,022 clusters + 32,768 + 32.
TEST(FatGeometryLimits, ThePresentClusterSizeGrowsInSteps) {
  FAT_GEOMETRY_INPUT in = Fat32Volume(100000, 100);
  FAT_GEOMETRY_TABLES t;
  in.growInSteps = false;
  ComputeFatGeometryTables(in, &t);
  EXPECT_EQ(110402u, t.max32[0]);
  in.growInSteps = true;
  ComputeFatGeometryTables(in, &t);
  EXPECT_EQ(2097022u + 32768 + 32, t.max32[0]);
  EXPECT_EQ(t.max32[1], [&] {
    FAT_GEOMETRY_INPUT one = in;
    one.growInSteps = false;
    FAT_GEOMETRY_TABLES u;
    ComputeFatGeometryTables(one, &u);
    return u.max32[1];
  }()) << "another cluster size counts one change only";
}

// A full volume whose FAT another tool sized to the last entry (800 sectors for 102,398
// clusters; this layout's rule would take 802): its own cluster size keeps exactly its size,
// neither larger (no free cluster for a larger FAT) nor smaller.
TEST(FatGeometryLimits, AFullVolumeKeepsItsOwnSize) {
  const FAT_GEOMETRY_INPUT in = Fat32Volume(102398, 0);
  FAT_GEOMETRY_TABLES t;
  ComputeFatGeometryTables(in, &t);
  EXPECT_EQ(in.totalSectors, t.min32[0]);
  EXPECT_EQ(in.totalSectors, t.max32[0]);
}

}  // namespace
