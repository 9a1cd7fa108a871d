// How small and how large a FAT volume may become at each of the eight cluster sizes (512 bytes
// to 64 KB), for FAT12/16 and for FAT32 apart, given the data it holds: the tables that the
// partition limits (FAT_LIMITS) choose a size, a cluster size and a FAT type from.
#pragma once

#include <cstdint>

class FAT_FILESYSTEM;
class FILESYSTEM;
class PARTITION_LIMITS;

inline constexpr int kFatClusterSizes = 8;  // index k: 2^k sectors per cluster
// At most this many changes of size in a row at one cluster size. Each growth multiplies the room
// for the FAT by about the clusters a FAT sector numbers, each shrink divides what its FAT lacks by
// as much, so a few reach any size the tables offer.
inline constexpr int kFatSizeSteps = 8;

struct FAT_GEOMETRY_INPUT {
  std::uint32_t needed[kFatClusterSizes] = {};  // data clusters the contents need at each size
  std::uint32_t ea[kFatClusterSizes] = {};      // extra clusters of the extended-attribute file
  std::uint32_t bytesPerSector = 512;
  std::uint32_t sectorsPerCluster = 0;  // the present size
  std::uint32_t clusterCount = 0;
  std::uint32_t totalSectors = 0;  // the present size (0: growths in a row are not counted)
  bool fat32 = false;               // the present family
  std::uint32_t badClusters = 0;
  std::uint32_t freeClusters = 0;
  std::uint32_t firstDataSector = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t rootSectors = 0;
  std::uint32_t fatCount = 2;
  bool deferredFat = false;       // the FAT is written only at the end (room for any FAT size)
  bool growInSteps = true;        // the present cluster size's maximum counts growths in a row
  std::uint8_t partitionType = 0;  // 0x12 and 0xDE take no FAT32
  // Minimums are rounded up and maximums down to multiples of `unit` counted from `base`
  // (unit 0: no rounding).
  std::uint32_t unit = 0;
  std::uint32_t base = 0;
};

// Partition sizes in sectors; 0 where the combination is impossible (both limits of a pair).
struct FAT_GEOMETRY_TABLES {
  std::uint32_t min16[kFatClusterSizes] = {};
  std::uint32_t max16[kFatClusterSizes] = {};
  std::uint32_t min32[kFatClusterSizes] = {};
  std::uint32_t max32[kFatClusterSizes] = {};
};

// The limits for sizes at and above what the system area and the data allow.
void ComputeFatGeometryTables(const FAT_GEOMETRY_INPUT& in, FAT_GEOMETRY_TABLES* out);

// Measures a FAT volume (by file sizes from the directory tree, or by cluster chains) and fills
// a FAT_LIMITS with its tables. 4 for a null or non-FAT limits object or volume, 3 without memory,
// 2002 for a broken chain.
std::uint32_t GetGeometryLimits(FILESYSTEM* volume, PARTITION_LIMITS* limits, std::uint32_t byFiles,
                                std::uint32_t cap, std::uint32_t round);

// The sizes one geometry change reaches at the volume's present cluster size and FAT family,
// rounded like the partition's limits. A growth's FAT takes at most the room the volume has free;
// a shrink keeps the old system area until its switch, so the clusters in use must fit behind it.
// The tables' range at that size may take several such changes in a row.
std::uint32_t FatOneStepRange(FAT_FILESYSTEM* fat, std::uint32_t* minimum, std::uint32_t* maximum);
