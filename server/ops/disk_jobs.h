// The disk operation's jobs over several partitions: delete a disk's logical partitions or one
// partition by its number, hide a NetWare mirror set, and the disk-to-disk copy job. Each
// partition goes through the engine's entry points (server/ops/engine_services.h); the NetWare
// mirror set and the disk-to-disk copy answer ERR_OP_NOT_AVAILABLE until their layers are linked.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "server/ops/engine_services.h"

class CFSDiskOperation;
class JobStatus;
struct PI;

// The partition with this number counted over all disks; free space answers 0.
ZKRESULT DeletePartitionByNumber(std::uint32_t n);
// The logical partitions of the disk (numbered from 1), last first, then its extended partition;
// with the confirm flag the user is asked once before the first logical partition goes.
ZKRESULT DeleteLogicalPartitions(std::uint32_t disk, std::uint32_t confirm);

// Every partition of the disk (numbered from 1): logical ones through DeleteLogicalPartitions, then
// the others; with the confirm flag the user is asked first when the disk holds any. With switch
// WFS sector 0 is wiped afterwards.
ZKRESULT DeleteAllPartitions(std::uint32_t disk, std::uint32_t confirm);
// Whether the disk has an active primary partition, or none of its primaries may be made active
// (true also when the disk cannot be found).
bool DiskHasActivePartition(std::uint32_t disk);
// Writes zeros over sector 0 of the disk and forgets its NT disk signature.
ZKRESULT WipeDiskSector0(std::uint32_t disk);

// Hides the NetWare mirror set of a NetWare partition.
ZKRESULT HideNetWareMirrorSet(PI* pi);

// Copies the operation's selected source partitions into its target partition.
ZKRESULT RunDiskToDiskCopy(CFSDiskOperation* operation, JobStatus** status);
