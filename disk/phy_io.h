// Absolute sector I/O of a disk: the cache first, then driver requests of at most 10000 sectors.
#pragma once

#include <cstdint>

#include "disk/unordered_writes.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kMaxSectorsPerCall = 10000;

// count x 512 bytes into the buffer. ERR_READ_FAULT on a failure; with the switch that overrides
// read errors, the unread rest of the buffer is zero-filled and the read succeeds.
ZKRESULT phyRead(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count);
// ERR_WRITE_FAULT on a failure. The cache takes the sectors only once they are written; a failed
// write drops the cached copies of the sectors it may have touched.
ZKRESULT phyWrite(DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count);

// True when the sectors are known to read as zeros without a read (a hole of an image file); false
// when that cannot be told cheaply (a block device, a remote disk, writes a switch holds back), and
// the caller reads. Nothing is read or written.
bool phyReadsAsZeros(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count);
// Makes the sectors read as zeros as one write request: a local disk gives up or zeroes the range
// without being sent zeros (a hole of an image file, BLKZEROOUT of a block device); a remote disk,
// or a write a switch holds back, gets zeros written in large pieces. ERR_WRITE_FAULT on a failure.
ZKRESULT phyZeroRange(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count);

// Whether the disk services let the engine write this (local) disk; nothing is written to find out.
bool LocalDiskWritable(const DRIVE_INFO* disk);

// A system error of the disk services as an engine code.
ZKRESULT MapOsError(std::uint32_t osError);
