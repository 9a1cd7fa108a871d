// NetWare volumes in images: a volume, which may span several NetWare partitions, is stored as one
// partition record of its volume blocks.
#pragma once

#include <cstdint>

#include "engine/fs/netware/nw_volume_names.h"
#include "foundation/result_codes.h"

struct DRIVE_INFO;
class PartStore;
struct PI;

// Partition flag of a stored NetWare volume record.
inline constexpr std::uint32_t kNwPartFlagVolume = 0x10;

// Store flags: every block the volume FAT marks allocated (else only the blocks of the FAT's,
// the directory's and the live files' chains), and progress in pieces of about 1 %.
inline constexpr std::uint32_t kNwStoreAllocated = 0x100000;

// Checks the named volume of this machine's disks and stores it as a new partition record.
ZKRESULT StoreNetWareVolume(PartStore* store, const char* name, std::uint32_t flags);

// RetrieveNetWareVolumes flags: read-test the new partition first; progress in pieces of about 1 %.
inline constexpr std::uint32_t kNwRestoreTestSectors = 0x1;
inline constexpr std::uint32_t kNwRestoreFineProgress = 0x10000;

// Restores the stored volume record `number` (from 1) into the free space: a new NetWare partition
// at its start (hot-fix area of the default size, one segment holding the whole volume), the
// volume's used blocks written back to their volume blocks, deleted directory entries purged
// when only live blocks were stored, and the volume checked. Every value of the record, its
// bitmap and its data stream are checked, and the room measured, before the disk changes; a
// restore that fails later deletes the partition it made. A volume whose name the target's host
// has already is refused (ERR_NW_VOLUME_NAME_TAKEN) before anything is written. The record is left
// open.
ZKRESULT RetrieveNetWareVolumes(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags);

// ERR_NW_VOLUME_NAME_TAKEN when a volume of the name exists on the host of `disk` already (the
// disks of its remote address, or the local disks); the partitions of `disk` lying wholly in the
// sectors [goingStart, goingEnd) are left out, as a restore deletes them before it makes its own.
ZKRESULT CheckNetWareVolumeName(const char* name, const DRIVE_INFO* disk, std::uint64_t goingStart,
                                std::uint64_t goingEnd);

// The sectors of the partition a restore makes for a volume of `volumeSectors` (before its
// rounding to whole cylinders): the table area, the volume and a hot-fix area of the default
// size for that much; *areaSize (when given) gets the hot-fix area's sectors.
std::uint64_t NetWareRestoreSectors(std::uint64_t volumeSectors, std::uint32_t* areaSize = nullptr);
