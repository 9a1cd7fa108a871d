// The points where disk open and close hand over to the partition model, the partition handles,
// the reboot manager and the remote-disk transport. Until those are built, the stand-ins in
// disk_model_hooks.cpp answer as a disk without partitions would and say so in the debug log.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// Disk open, after the geometry is known: overlays, table repair, table reading, the partition
// records and the free-space records of one disk.
ZKRESULT BuildDiskModel(DRIVE_INFO* disk, std::uint32_t expectedCount);
// Disk open, after every disk was scanned: drive letters and the table dumps.
ZKRESULT FinishDiskModels();
// Frees a disk's partition records.
void DeleteDiskPis(DRIVE_INFO* disk);
// Disk close: closes every open partition handle.
void CloseAllPartitionHandles();
// Whether partition changes wait for a restart of the host.
bool IsRebootPending();
