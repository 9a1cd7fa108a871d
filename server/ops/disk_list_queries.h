// Counts and sizes over the engine's disk list, by disk number (1-based, in list order; 0 names
// all disks), and the per-partition checks that the disk information reads. Partition numbers
// count over all disks; the extended container and free space are counted, EPBR placeholders
// never. With the disk library not opened the list is empty and every count is 0.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// Disks in the list; 0 when it is empty. A failing list query is reported through the bridge.
std::uint32_t GetDiskCount();
// Partition records of the disk (0: of all disks). A nonzero number that names no disk is
// reported through the bridge as ERR_BAD_DRIVE_NUMBER and counts 0.
std::uint32_t GetPartitionCount(std::uint32_t disk, bool includeExtended, bool includeFree);
// The number over all disks of the index-th partition of the disk; for disk 0 the index itself.
std::uint32_t GetGlobalPartitionIndex(std::uint32_t disk, std::uint32_t index);
// MB of the disk: usable sectors, or cylinders x heads x sectors when flag is 0; 0.0 for a
// number that names no disk.
double GetDiskSizeMB(std::uint32_t disk, std::uint32_t flag);
// MB below cylinder 1024; ERR_BAD_DRIVE_NUMBER (out 0.0) for a number that names no one disk.
ZKRESULT GetDiskChsLimitMB(std::uint32_t disk, double* outMB);
// The first record of the disk that is active and not logical, or null (also for a null disk).
PI* FindActivePrimaryPartition(DRIVE_INFO* disk);
// Whether the Windows installation on the partition is a domain controller. It needs the
// file-system layer, which is not built into this program: the flag stays false and the answer
// is ERR_UNSUPPORTED_REQUEST.
ZKRESULT CheckDomainController(PI* pi, bool* isController);
