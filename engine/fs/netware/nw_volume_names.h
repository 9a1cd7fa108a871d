// Whether a volume name is taken on a host: looked up on the NetWare partitions of the open disks
// as they stand, not in the volume registry, whose names outlive the partitions that gave them.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct DRIVE_INFO;
struct PI;

// The volume name cannot be used: a volume of that name exists on the host already, and a second
// one would make its key name two volumes.
inline constexpr ZKRESULT ERR_NW_VOLUME_NAME_TAKEN = 1412;

// The first NetWare partition on the host of `hostDisk` (the disks of the same remote address, or
// the local disks) that holds a segment of the volume `name` (compared exactly, as the registry
// does); null when none does. The partitions of `hostDisk` that lie wholly in the sectors
// [skipStart, skipEnd) are not looked at: a restore deletes them before it makes its own.
PI* nwFindVolumeOnHost(const char* name, const DRIVE_INFO* hostDisk, std::uint64_t skipStart = 0,
                       std::uint64_t skipEnd = 0);
