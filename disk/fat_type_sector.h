// The partition's own type, kept in a free cluster of a FAT volume while work on it begins or
// ends under the in-progress type 0x3C.
//
// Between the table write that marks a partition 0x3C and the first write that records its type
// inside the volume (FAT entry 1 of every copy, a move's markers), and again between the last of
// those records being cleared and the type's return, the volume carries no type of its own. So
// that a cut there still gives the partition its own type back, the type is written first (while
// the partition still has its type, or while it still shows 0x3C at the end) into the first
// sector of the lowest cluster that FAT copy 0 on the disk calls free: a place the recovery finds
// from the same FAT, and one no checker or system reads while the cluster is free. The sector
// names the partition's first sector and the volume's serial number and is checked by a CRC, so
// that one left from earlier work on another volume is never taken.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// Writes `type` into the type sector of the FAT volume at `start` (`count` sectors), whose boot
// sector is `boot` (read from `start` when null). Nothing is written, and ZK_OK returned, when it
// holds no FAT volume, no cluster is free, or `allowed` refuses the place (its sector and cluster):
// a caller whose FAT in memory is ahead of the disk's keeps off clusters it has given out.
ZKRESULT WriteFatTypeSector(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, std::uint8_t type,
                            const std::uint8_t* boot = nullptr,
                            const std::function<bool(std::uint32_t sector, std::uint32_t cluster)>& allowed = {});

// The sector WriteFatTypeSector would write for the volume at `start`; false when there is none.
bool FatTypeSectorPlace(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, std::uint32_t* sector);

// The type the volume's type sector keeps; 0 when it has none for this volume.
std::uint8_t ReadFatTypeSector(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count);
