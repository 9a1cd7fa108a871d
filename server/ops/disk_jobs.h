// The engine's whole-partition entry points that the disk operation runs: set active, create,
// delete and hide a partition, delete a disk's logical partitions or one partition by its number,
// and the disk-to-disk copy job. They change the partition tables through the disk layer and
// leave the free-space records and the allowed operations of the disk recomputed.
//
// This is the part of the engine's partition operations that needs no file system: a partition
// that would have to be formatted, a wipe of a deleted partition's sectors, a NetWare mirror set
// and the disk-to-disk copy answer ERR_OP_NOT_AVAILABLE until the file-system and copy layers
// are linked.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class CFSDiskOperation;
class JobStatus;
struct PI;

// No room for the new partition at the requested place, or a second extended partition.
inline constexpr ZKRESULT ERR_CREATE_NO_ROOM = 717;
// enCreate on a record that is not free space.
inline constexpr ZKRESULT ERR_NOT_FREE_SPACE = 708;

// enCreate flag: write the table entry only (no format, no wipe of the first sector).
inline constexpr std::uint8_t CREATE_TABLE_ENTRY_ONLY = 0x8;

ZKRESULT enSetActive(PI* pi);
// Creates a partition of the fs code in the free space at about [start, start + size), placed on
// cylinder boundaries that stay clear of the records around it.
ZKRESULT enCreate(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                  std::uint8_t flags, char driveLetter);
ZKRESULT enDelete(PI* pi, std::uint32_t wipe);
// Hides a partition that may be hidden, unhides a hidden one; other types change nothing.
ZKRESULT enHide(PI* pi);

// The partition with this number counted over all disks; free space answers 0.
ZKRESULT DeletePartitionByNumber(std::uint32_t n);
// The logical partitions of the disk (numbered from 1), last first, then its extended partition;
// with the confirm flag the user is asked once before the first logical partition goes.
ZKRESULT DeleteLogicalPartitions(std::uint32_t disk, std::uint32_t confirm);

// Hides the NetWare mirror set of a NetWare partition.
ZKRESULT HideNetWareMirrorSet(PI* pi);

// Copies the operation's selected source partitions into its target partition.
ZKRESULT RunDiskToDiskCopy(CFSDiskOperation* operation, JobStatus** status);
