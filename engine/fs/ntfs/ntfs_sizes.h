// Sizes and numbers of NTFS volumes: the block-size rule of the boot sector's size codes, 32/64-bit
// size conversions, the defaults that formatting uses and the mapping of the check's codes.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

namespace ntfs {

// A size code with bit 7 set is -n and means 2^n bytes; otherwise it counts 512-byte units when the
// cluster is larger than 4096 bytes, else clusters. 0 for a code whose size cannot be held.
std::uint32_t NtfsBlockSize(std::int8_t code, std::uint32_t bytesPerCluster);

// The size field an $INDEX_ROOT keeps for its blocks: the block size in clusters, or in 512-byte
// units when the block is smaller than a cluster.
std::uint32_t NtfsIndexBlockUnits(std::uint32_t blockSize, std::uint32_t bytesPerCluster);

// -1 when the high half is negative, else the low half.
std::uint32_t SizeTo32(std::uint32_t low, std::int32_t high);
// All ones stays all ones; every other value is zero-extended.
std::uint64_t Widen32To64(std::uint32_t value);

// Whether the FILE record is a base record (its base-record reference is zero).
bool NtfsIsBaseRecord(const std::uint8_t* record);

// The $LogFile size for a volume of that many bytes.
std::uint64_t NtfsLogFileSize(std::uint64_t volumeBytes);
// Sectors per cluster by the partition's sector count: 1, 2, 4 or 8.
std::uint32_t NtfsDefaultSectorsPerCluster(std::uint32_t sectors);

// The engine code the NTFS check reports for one of its internal codes.
ZKRESULT MapNtfsCheckCode(ZKRESULT code);

}  // namespace ntfs
