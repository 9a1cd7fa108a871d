// The mark that the running system must restart to see the disks as they are now, as the reboot
// manager keeps it (MarkRebootNeeded in partition_handles.h records it).
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"

// 1 when the restart mark is recorded, else 0.
std::uint32_t RebootNeededMarks();
// Forgets every recorded change, the mark included.
void ResetRebootNeededMarks();
