// Table repairs made while the disks open, held back from the disks until the run's work is known.
// A program that runs one command over the disks turns holding on before it opens them: a command
// refused after the open then leaves every disk as it was, and one that goes on to work writes the
// repairs before its own first write to that disk (or at its end, when it writes nothing else).
// Until then every read of the disk sees the repaired tables, so the partition records, the
// command's checks and its work all stand on them.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// Process-wide; off by default (the repair is written as it is answered).
void HoldTableRepairsAtOpen(bool hold);

// Marks the repair of one disk's tables as under way, for the disk layer's writes.
class TABLE_REPAIR_AT_OPEN {
 public:
  explicit TABLE_REPAIR_AT_OPEN(DRIVE_INFO* disk);
  ~TABLE_REPAIR_AT_OPEN();
  TABLE_REPAIR_AT_OPEN(const TABLE_REPAIR_AT_OPEN&) = delete;
  TABLE_REPAIR_AT_OPEN& operator=(const TABLE_REPAIR_AT_OPEN&) = delete;

 private:
  bool holding_ = false;
};

// The disk layer's hooks. HoldTableRepairWrite: whether the write is a repair at open and was held.
bool HoldTableRepairWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count);
// Lays the held repairs over what was read from the disk.
void OverlayTableRepairs(const DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count);
// Whether a repair is held for a sector of the range.
bool TableRepairHeldIn(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count);

// Writes what is held for the disk (nothing when nothing is). What fails to be written stays held.
ZKRESULT WriteHeldTableRepairs(DRIVE_INFO* disk);
// The end of the run: every disk's held repairs written, or all dropped. *dropped (may be null)
// gets how many disks had repairs that were dropped.
ZKRESULT WriteAllHeldTableRepairs();
void DropHeldTableRepairs(std::uint32_t* dropped = nullptr);
