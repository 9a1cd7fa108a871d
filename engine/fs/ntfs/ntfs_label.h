// The NTFS volume label of any partition, for the partition model and the engine's label query.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// The partition's label as UTF-16 into a buffer of `bytes` bytes, through its shared volume object,
// loaded only when it is not loaded yet.
ZKRESULT GetVolumeLabelW(PI* pi, char16_t* buffer, std::uint32_t bytes);
// Registers GetVolumeLabelW as the disk layer's reader of NTFS labels (disk/disk_upcalls.h).
void RegisterNtfsLabelHook();
