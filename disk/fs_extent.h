// How far the file system at the start of a partition reaches, as far as the disk layer reads it
// on its own: FAT through the FAT volume (disk/fat_volume_hooks.h), NTFS from its boot sector's total sectors,
// ext2/3/4 from the superblock's block count, Linux swap from its header. Used to keep a table
// change from ending a partition inside its file system.
#pragma once

#include <cstdint>

class DRIVE_INFO;

struct FS_EXTENT {
  const char* name = "";       // "FAT", "NTFS", "ext2", "ext3", "ext4", "swap"
  std::uint64_t sectors = 0;   // sectors from the partition's start that the file system uses
  bool moves = false;          // true: only the engine can move it (its own records hold positions)
};

// True and the extent when one of those file systems begins at `start` (a partition of `count`
// sectors); false when none is found or the sectors cannot be read.
bool FindFileSystemExtent(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out);
