// Disk helpers of the operation objects and the disk jobs: counts and sizes over the engine's disk
// list, the translation between partition numbers over all disks and numbers within one disk, the
// active-partition test, the emptying of a disk (its logical partitions, or all of them) and the
// check that a set of partitions can be shrunk onto a smaller disk.
//
// Disks are numbered from 1 in list order (0 names all disks where a routine says so). Partition
// numbers count from 1 over all disks; the extended container and free space count, EPBR
// placeholders never. With the disk library not opened the list is empty and every count is 0.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"
#include "engine/operations/partition_lookup.h"  // GetDiskOfPartition, GetPartitionIndexOnDisk

class DRIVE_INFO;
struct PI;

// Disks in the list; 0 when it is empty. A failing list query is reported through the bridge.
std::uint32_t GetDiskCount();
// Partition records of the disk (0: of all disks). A nonzero number that names no disk is
// reported through the bridge as ERR_BAD_DRIVE_NUMBER and counts 0.
std::uint32_t GetPartitionCount(std::uint32_t disk, bool includeExtended, bool includeFree);
// The number over all disks of the index-th partition of the disk; for disk 0 the index itself.
std::uint32_t GetGlobalPartitionIndex(std::uint32_t disk, std::uint32_t index);
// MB of the disk: usable sectors, or cylinders x heads x sectors when flag is 0; 0.0 for a number
// that names no disk and for a disk without free-space records.
double GetDiskSizeMB(std::uint32_t disk, std::uint32_t flag);
// MB below cylinder 1024 (heads x sectors per track x 1024 / 2048, whole MB); ERR_BAD_DRIVE_NUMBER
// (out 0.0) for a number that names no disk.
ZKRESULT GetDiskChsLimitMB(std::uint32_t disk, double* outMB);
// The 1-based number of the disk in the disk list; 0 when it is not in the list.
std::uint32_t GetDiskListNumber(const DRIVE_INFO* disk);
// The first record of the disk that is active and not logical, or null (also for a null disk).
PI* FindActivePrimaryPartition(DRIVE_INFO* disk);

// The partition with this number counted over all disks; free space answers 0.
ZKRESULT DeletePartitionByNumber(std::uint32_t n);
// The logical partitions of the disk, last first, then its extended partition; with the confirm
// flag the user is asked once before the first logical partition goes. A disk without an
// extended partition is left as it is (0).
ZKRESULT DeleteLogicalPartitions(std::uint32_t disk, std::uint32_t confirm);
// Every partition of the disk: logical ones through DeleteLogicalPartitions, then the others; with
// the confirm flag the user is asked first when the disk holds any. With switch WFS sector 0 is
// wiped afterwards (only when every deletion succeeded).
ZKRESULT DeleteAllPartitions(std::uint32_t disk, std::uint32_t confirm);
// Whether the disk has an active primary partition, or none of its primaries may be made active
// (true also when the disk cannot be found: nothing to offer).
bool DiskHasActivePartition(std::uint32_t disk);
// Writes zeros over sector 0 of the disk and forgets its NT disk signature.
ZKRESULT WipeDiskSector0(std::uint32_t disk);

struct SELECTED_PARTITION;
// Whether the selected partitions, each shrunk as far as its file system allows (one the engine
// cannot shrink at its size), on whole placement units of the target's disk and a logical one
// behind its table's unit, can be copied onto that whole disk: 0, or ERR_JOB_DOES_NOT_FIT (982)
// after the user has been told how many MiB are missing. *needs gets each partition's least room
// in sectors, in list order. With `keepSizes` no partition shrinks: each needs its own size, as a
// copy without fitting keeps it.
ZKRESULT CheckShrunkFit(PI* target, SELECTED_PARTITION* list, std::vector<std::uint64_t>* needs, bool keepSizes);

// One line on the user's status output about what a job did to a partition without being asked:
// its file system could not be checked (written unchecked), its type byte or its size changed.
// The partition is named by its start sector.
void SayWrittenUnchecked(std::uint32_t start);
void SayTypeChanged(std::uint32_t start, std::uint8_t before, std::uint8_t after);
void SaySizeChanged(std::uint32_t start, std::uint32_t before, std::uint32_t after);
// A FAT volume written into room that does not hold its cluster size gets another one: said, and
// where the user answers, asked before anything is written (ERR_USER_CANCELLED on a no).
ZKRESULT TellClusterSizeChange(std::uint32_t start, std::uint32_t sectors, std::uint32_t before, std::uint32_t after);
// A volume found shorter than its partition, grown to it by the resize under way.
void SayVolumeShorter(std::uint32_t start, std::uint64_t volumeSectors, std::uint32_t partitionSectors);
