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
  // 65,524 + 36 + 512. FAT32: minimum 65,792 clusters + 2 x 514 + 32 + 32; largest FAT 16,384 ->
  // 2,097,152 clusters + 32,768 + 64.
  // Smaller clusters than the present 4 sectors keep the data in its 40,000 sectors, behind a
  // system area of at least FAT(40,000) x 2 + 4 + 32 + 1 = 351 sectors: the FAT16 minimum becomes
  // 40,351.
  // k = 2 (the present size): FAT 40 sectors, system 116 raised to the first data sector 200.
  // k = 3: 20,000 / 2 = 10,000 clusters of 8 sectors, 5,000 needed: room 200 + 8 x 5,000 = 40,200.
  ComputeFatGeometryTables(Fat16Volume(), &t);
  ExpectRows(t,
             {{0, 40351, 66072, 66884, 2129984},
              {2, 40200, 262644, 264260, 8421440},
              {3, 40200, 524740, 527428, 16810048},
              {4, 40200, 1048932, 1053764, 33587264}},
             "FAT16 volume");

  // Data too large for a size: 20,000 / 8 = 2,500 clusters of 32 sectors hold fewer than 5,000;
  // this size and every larger one stay impossible.
  FAT_GEOMETRY_INPUT big = Fat16Volume();
  big.needed[5] = 5000;
  ComputeFatGeometryTables(big, &t);
  ExpectRows(t, {{5, 0, 0, 0, 0}, {6, 0, 0, 0, 0}, {7, 0, 0, 0, 0}}, "data larger than the volume");
  EXPECT_NE(0u, t.max16[4]);

  // More than 65,524 clusters of data: no FAT12/16 at that size; FAT32 takes FAT sectors for them:
  // ceil(70,000 x 4 / 512) = 547.
  FAT_GEOMETRY_INPUT many = Fat16Volume();
  many.needed[0] = 70000;
  ComputeFatGeometryTables(many, &t);
  ExpectRows(t, {{0, 0, 0, 70000 + 2 * 547 + 64, 2129984}}, "more than 65,524 clusters");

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
  EXPECT_EQ(66884u, t.min32[0]);  // the FAT32 minimum lies above the floor anyway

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
  // 512 x 11 x 2 / 3 = 3,754 clusters; maximum 3,754 + 15 + 22. FAT32 has no room (38 - 46 < 0).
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
  ExpectRows(t, {{0, 133, 3791, 0, 0}}, "FAT12");

  // Under the deferred FAT, the FAT may take 256 sectors (FAT16) and 16,384 (FAT32; 65,536 at 64
  // sectors per cluster), whatever is free.
  FAT_GEOMETRY_INPUT deferred = Fat16Volume();
  deferred.deferredFat = true;
  deferred.freeClusters = 0;
  ComputeFatGeometryTables(deferred, &t);
  EXPECT_EQ(65524u * 4 + 36 + 512, t.max16[2]);
  EXPECT_EQ(2097152u * 4 + 32768 + 64, t.max32[2]);
  EXPECT_EQ(65536u * 128 * 64 + 2 * 65536 + 64, t.max32[6]);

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
