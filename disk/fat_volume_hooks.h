// What the disk layer asks of a FAT volume. The FAT volume of the file-system layer answers
// (it registers itself with SetFatVolumeHooks when a program links it); the disk layer keeps no
// FAT reader of its own. Without a registration every question fails with
// ERR_LAYER_NOT_AVAILABLE and the disk layer leaves out what needs the answer.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// The layout of a FAT volume, as its boot sector gives it after the volume's own checks.
struct FAT_VOLUME_FACTS {
  std::uint8_t fatType = 0;  // 1 FAT12, 2 FAT16, 3 FAT32
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t sectorsPerFat = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t firstDataSector = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t clusterCount = 0;  // data clusters 2 .. clusterCount + 1
  std::uint32_t backupBootSector = 0;  // FAT32; 0 when none
};

struct FAT_VOLUME_HOOKS {
  // The volume that starts at disk sector `start`; with firstCluster <= lastCluster also the
  // number of those clusters (clamped to the volume) whose FAT entry is not 0.
  ZKRESULT (*describe)(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t firstCluster, std::uint32_t lastCluster,
                       FAT_VOLUME_FACTS* facts, std::uint32_t* usedInRange) = nullptr;
  // Used sectors (system area and clusters in use), the volume's sectors, and whether its data
  // area starts on a multiple of 8 sectors.
  ZKRESULT (*countUsedSectors)(PI* pi, std::uint32_t* usedSectors, std::uint32_t* totalSectors,
                               bool* dataAligned) = nullptr;
  // Finishes an interrupted shift of a FAT data area.
  ZKRESULT (*resumeAlignment)(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count,
                              const std::uint8_t* bootSector) = nullptr;
  // The smallest and largest size in sectors of the volume's geometry limits.
  ZKRESULT (*resizeBounds)(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum) = nullptr;
};

// The hooks are copied; null clears them.
void SetFatVolumeHooks(const FAT_VOLUME_HOOKS* hooks);
bool HaveFatVolumeHooks();

// The geometry limits' smallest and largest size of the FAT volume of the record.
ZKRESULT FatResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum);
ZKRESULT DescribeFatVolume(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t firstCluster,
                           std::uint32_t lastCluster, FAT_VOLUME_FACTS* facts, std::uint32_t* usedInRange);
