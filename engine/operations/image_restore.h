// Restoring from an image: one stored partition written back into free space of a local disk
// (created at the stored size, or shrunk into smaller room with the blocks beyond the new end
// relocated), the first track of a disk stored and restored, and the smallest partition that can
// hold a stored one.
//
// Every record value is checked (ReadImageRecord) and the bitmap and data stream are checked
// against the used count before the first change of the disk; a restore that fails after it
// created the partition deletes it again and leaves the free space as it was.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
class PartStore;
struct COPY_EXTENT;
struct PI;

// RetrievePartition flags.
inline constexpr std::uint32_t RESTORE_TEST_SECTORS = 0x1;       // read-test the new partition first
inline constexpr std::uint32_t RESTORE_FINE_PROGRESS = 0x10000;  // reads and writes of about 1 % each

// The free space is too small and the stored partition cannot be shrunk into it.
inline constexpr ZKRESULT ERR_TARGET_TOO_SMALL = 982;
// The partition just created is not in the partition model.
inline constexpr ZKRESULT ERR_RESTORED_PARTITION_NOT_FOUND = 1801;
// A bad sector of the target lies in a block that holds data.
inline constexpr ZKRESULT ERR_BAD_SECTORS_UNDER_DATA = 122;

// Restores stored partition `number` (from 1) of the image into the free space: the partition is
// created at the free space's start, its used blocks written back, its file system fitted when the
// room is smaller, and its label, bad clusters, geometry, serial number, hidden sectors, active flag
// and the disk's signature repaired. The image's partition record is left open for the caller.
ZKRESULT RetrievePartition(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags);

// Writes count sectors at the partition-relative sector; with verify, reads them back and compares
// (ERR_WRITE_FAULT on a difference).
ZKRESULT WriteAndVerifySectors(std::uint32_t handle, std::uint32_t sector, const void* buffer, std::uint32_t count,
                               bool verify);

// Opens the partition's volume and lets it follow a resize from oldSize to newSize sectors with
// the relocated runs (both lists null when nothing moved).
ZKRESULT ResizeRestoredFileSystem(PI* pi, std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                                  COPY_EXTENT* movedTo);

// True when a partition of some disk carries the volume serial number.
bool IsSerialNumberInUse(std::uint32_t serial);

// The first track of the disk (sector 0 to sectors per track - 1) into the image's MBR stream.
ZKRESULT zkStoreMbr(DRIVE_INFO* disk, PartStore* store);
// The stored first track back onto the disk, at most the disk's own track. A disk whose sector 0
// has a table (ends with 0xAA55) keeps its signature and table: only the boot code (440 bytes)
// and the rest of the track are replaced. Onto a disk without one the stored sector 0 is written
// with its partition table cleared. ERR_IMAGE_CORRUPT when the stream holds less than a sector.
ZKRESULT zkRetrieveMbr(DRIVE_INFO* disk, PartStore* store);

// Sectors of the smallest partition that can hold the store's open partition record: the end of
// its last used block, or of the packed used blocks where the file system can be shrunk; the
// stored size when the record cannot be read. (The server's GetImageMinSects reaches this through
// the engine's services.)
std::uint32_t enGetImageMinSects(PartStore* store);
// The same for partition `number` (from 1), opened and closed here; 0 when it cannot be opened.
std::uint32_t GetImageMinSectsByIndex(PartStore* store, std::uint32_t number);
