// The reboot bookkeeping that the partition handles keep for the reboot manager. Until those are
// built, this stand-in only counts the marks, so that callers and tests can see that a restart was
// found necessary.
#pragma once

#include <cstdint>

// Records that the running system must restart to see the disks as they are now (when the system
// is not of the NT family, or bit 0 of force is set).
void MarkRebootNeeded(std::uint32_t force);
// Marks recorded since the process started (or since the last reset).
std::uint32_t RebootNeededMarks();
void ResetRebootNeededMarks();
