// What the disk layer reads of a FAT volume on its own: the layout from the boot sector and the
// cluster chains of the first FAT copy. Used where a partition's file system must be judged before
// the partition records exist (table repair at disk open).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"

class DRIVE_INFO;

enum class FAT_KIND { Fat12, Fat16, Fat32 };

// The FAT kind that readers give a volume of this many data clusters.
FAT_KIND FatKindOfClusters(std::uint32_t clusters);

struct FAT_INFO {
  DRIVE_INFO* disk = nullptr;
  std::uint32_t start = 0;  // the volume's first sector on the disk
  FAT_KIND kind = FAT_KIND::Fat16;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCopies = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t rootSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t clusters = 0;  // data clusters, numbered 2 to clusters + 1
  // A window of the first FAT copy, so that walking neighbouring clusters reads each FAT sector once.
  std::vector<std::uint8_t> window;
  std::uint32_t windowFirst = 0;  // FAT-relative sector of window[0]
};

// Reads the boot sector at `start` and fills the layout; ERR_INVALID_PARAMETER when it is not a
// FAT boot sector whose fields make sense, or a sector I/O code.
ZKRESULT FatOpenInfo(DRIVE_INFO* disk, std::uint32_t start, FAT_INFO* info);
// Reserved sectors + FAT copies x FAT size + root-directory sectors.
std::uint32_t FatFirstDataSector(const FAT_INFO& info);
// The cluster that holds a volume-relative sector; 0 below the data area.
std::uint32_t FatSectorToCluster(const FAT_INFO& info, std::uint32_t sector);
// The FAT entry of a cluster (0 for a free one) into *next; ERR_INVALID_PARAMETER for a cluster
// outside the volume, or a sector I/O code.
ZKRESULT FatNextCluster(FAT_INFO& info, std::uint32_t cluster, std::uint32_t* next);
