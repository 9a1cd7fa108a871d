// Recovery of a FAT partition whose in-place change was interrupted: the engine marks such a
// partition with type 0x3C and records in the first FAT entry what is under way and the real
// type byte. When a disk is opened, the marked partition is finished or repaired (after the user
// agrees), its type byte restored and the markers cleared.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// Marker bits in the first byte of a FAT copy (a byte below 8).
inline constexpr std::uint8_t FAT_MARK_COPIES_DIFFER = 0x1;
inline constexpr std::uint8_t FAT_MARK_DYNAMIC_ROOT = 0x2;
inline constexpr std::uint8_t FAT_MARK_ALIGNING = 0x4;

// Resumes an interrupted FAT alignment through the FAT volume (disk/fat_volume_hooks.h); fails
// with ERR_LAYER_NOT_AVAILABLE when no FAT support is registered.
ZKRESULT ResumeFatAlignment(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* bootSector);
// Whether the partition holds an interrupted (or finished but untidied) FAT data-area shift that
// fits its boot sector; *savedType the type byte recorded with it. ERR_LAYER_NOT_AVAILABLE
// without FAT support.
ZKRESULT FindFatAlignment(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* bootSector,
                          bool* pending, std::uint8_t* savedType);

// The FAT partitions whose in-place change the recovery finished or rolled back while the disk's
// tables were read: the engine repairs what the cut left (lost clusters, counts, entries) once
// the partition records exist. Each one is answered once.
bool TakeRecoveredFatPartition(const DRIVE_INFO* disk, std::uint32_t start);

// For a file system whose recovery runs once the partition records exist (HPFS): whether the
// disk may be written and the user agrees to recover an interrupted partition (the question the
// FAT recovery asks); and the answer after one was recovered (the host must restart).
bool AgreesToRecoverInterrupted(const DRIVE_INFO* disk);
void ReportRecoveredInterrupted();

// The questions go to the user through the user-interface bridge's message box; only Yes (3)
// repairs, so nothing is changed without the user's consent (the default bridge answers neither).
