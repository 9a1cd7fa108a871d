// Checks of the partition tables while a disk is opened, the replacement of a bad table by one
// placeholder record, and the diagnostic dumps of the debug log.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;
struct PARTITION_TABLE_ENTRY;

// A CHS address of an entry: cylinder (10 bits), head, sector.
struct CHS_TRIPLE {
  std::uint32_t cylinder;
  std::uint32_t head;
  std::uint32_t sector;
};

// Logs the entry's dump line and checks it; the first table error, or 0 (always 0 with ignore).
ZKRESULT CheckTableEntry(DRIVE_INFO* disk, const PARTITION_TABLE_ENTRY* entry, PI* pi, bool ignore);
// True when the triple stands for a position that CHS cannot express.
bool IsChsPlaceholder(const CHS_TRIPLE& triple, const DRIVE_INFO* disk, std::uint8_t type, std::uint32_t sector);
// The last step of building a disk's list: the first EPBR's placeholder and the whole-disk check.
ZKRESULT CompleteDnPi(DRIVE_INFO* disk, bool ignore);
ZKRESULT CheckPartitionList(DRIVE_INFO* disk, bool ignore);
// Replaces the disk's records by one bad-table placeholder (not for error 0 or with ignore).
ZKRESULT BadMbr(DRIVE_INFO* disk, ZKRESULT error, bool ignore);
// Shows a dynamic disk as one whole-disk record.
ZKRESULT HandleLDM(DRIVE_INFO* disk);

// ---- Dumps ----
void DumpDiskPartitions(DRIVE_INFO* disk);
// Megabytes with one decimal ("12.5"), in a buffer that the next call overwrites.
const char* FormatMegabytes(std::uint32_t sectors);
ZKRESULT DumpBootSectors(PI* pi);
ZKRESULT ReadBootSect(PI* pi, std::uint8_t* buffer);
// A loader address of 5 bytes, in one of four buffers used in turn.
const char* FormatLiloAddress(const std::uint8_t* address);
