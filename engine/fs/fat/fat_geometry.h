// The FAT layout calculator: from a partition size and a cluster size to a complete FAT layout
// (reserved sectors, FAT size, root directory, data area), and the cluster size a new volume
// takes by its size. The format lays new volumes out with it, and a geometry change of an
// existing volume computes its target layout with it.
//
// Every layout obeys the cluster-count rule of fat_type_rule.h: FAT12 up to 4,084 clusters, FAT16
// from 4,087 to 65,524, FAT32 from 65,525 on; and the cluster count that readers derive from the
// boot sector ((total - first data sector) / sectors per cluster) is the count the layout has and
// its FAT can hold.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct FAT_INFO;

inline constexpr ZKRESULT ERR_NO_CLUSTER_SIZE = 727;        // no cluster size fits the partition size
inline constexpr ZKRESULT ERR_FAT_TOO_MANY_CLUSTERS = 2006;  // too many clusters for FAT12/16
inline constexpr ZKRESULT ERR_FAT_ROOT_TOO_LARGE = 2025;     // root directory too large
inline constexpr ZKRESULT ERR_FAT_BAD_LAYOUT = 2026;         // the layout breaks its FAT type's range

// The calculator's result; sector counts unless said otherwise.
struct FAT_LAYOUT_RECORD {
  std::uint32_t totalUsed = 0;  // reserved + FATs + root + data
  std::uint32_t sectorsPerFat = 0;
  std::uint32_t rootEntries = 0;  // FAT12/16; 0 on FAT32
  std::uint32_t rootSectors = 0;  // FAT12/16; 0 on FAT32
  std::uint32_t firstDataSector = 0;
  std::uint32_t dataSectors = 0;  // clusterCount * sectorsPerCluster
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusterCount = 0;
  std::uint32_t reservedSectors = 0;
};

// Sectors of one FAT copy for n data clusters (with a little room on FAT32).
std::uint32_t FatSectorsForClusters(std::uint32_t n, std::uint32_t bytesPerSector, bool fat32);
// The smallest p >= 0 with (value + p) = anchor (mod step).
std::uint32_t AlignmentPad(std::uint32_t anchor, std::uint32_t value, std::uint32_t step);
// How often the value can be halved while above 1.
std::uint32_t Log2(std::uint32_t value);

// Sectors per cluster of a new volume by its size in sectors: 0, ERR_INVALID_PARAMETER for a null out
// pointer, ERR_NO_CLUSTER_SIZE when none fits. The FAT12/16 table offers 64 KB clusters only
// when allow64K is set (or the engine preferences allow them); the FAT32 table keeps clusters at
// 4 KB under the 4 KB switch.
ZKRESULT SelectFat16ClusterSize(std::uint32_t totalSectors, std::uint32_t* sectorsPerCluster, bool allow64K);
ZKRESULT SelectFat32ClusterSize(std::uint32_t totalSectors, std::uint32_t* sectorsPerCluster);

// The layout of a volume of `total` sectors with clusters of `sectorsPerCluster` sectors, `fats`
// FAT copies and (FAT12/16) room for at least `rootEntries` root entries. A nonzero anchor pads
// the system area so that the first data sector is congruent to it modulo the cluster size.
// ERR_INVALID_PARAMETER for zero sizes or a volume too small for its system area.
ZKRESULT ComputeFatLayout(std::uint32_t reserved, std::uint32_t bytesPerSector, std::uint32_t total,
                          std::uint32_t sectorsPerCluster, std::uint32_t anchor, std::uint32_t fats,
                          std::uint32_t rootEntries, bool fat32, FAT_LAYOUT_RECORD* out);

// Fills `info` with a new layout (no FAT attached): root entries raised to 512, the layout
// computed, and with `align` the first data sector moved to a multiple of 8 sectors (4 KB) by
// growing the reserved area. ERR_FAT_TOO_MANY_CLUSTERS, ERR_FAT_ROOT_TOO_LARGE or
// ERR_FAT_BAD_LAYOUT when the result cannot be a volume of its type (the 4 KB switch lifts the
// FAT32 cluster-count ceiling).
ZKRESULT BuildFatGeometry(FAT_INFO* info, std::uint32_t reserved, std::uint32_t bytesPerSector, std::uint32_t total,
                          std::uint32_t sectorsPerCluster, std::uint32_t anchor, std::uint32_t fats,
                          std::uint32_t rootEntries, bool fat32, bool align);

// What a caller may ask of a new FAT12/16 volume beyond what its size gives.
struct FAT_FORMAT_OPTIONS {
  std::uint8_t fatType = 0;             // FAT_TYPE_12 or FAT_TYPE_16 to insist on one; 0 either
  std::uint32_t sectorsPerCluster = 0;  // a power of two up to 128; 0 by the volume's size
};

// The cluster size of a new volume of `total` sectors: the caller's, else the size tables', and
// for a FAT12/16 volume that must be of one type the smallest cluster size that makes it so.
// ERR_INVALID_PARAMETER for a cluster size that is not a power of two up to 128 sectors;
// ERR_NO_CLUSTER_SIZE or ERR_FAT_BAD_LAYOUT when none fits.
ZKRESULT ChooseFatClusterSize(std::uint32_t total, bool fat32, const FAT_FORMAT_OPTIONS* options,
                              std::uint32_t* sectorsPerCluster);
