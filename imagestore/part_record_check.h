// The one check of a stored partition that every reader applies before it trusts it: the listing,
// the verification and the extraction of the image tools, and the engine's verify and restore.
// A partition record is outside input (removable media, shares, a multicast session): its values
// size buffers, divide, pick a type byte and a table slot, and say how long the streams are. One
// rule for all readers means that an image one of them calls good, the others can read too.
#pragma once

#include <cstdint>

class PartStore;

// The largest block a record may name: 65536 sectors (32 MiB).
inline constexpr std::uint32_t PART_RECORD_MAX_SECTORS_PER_BLOCK = 0x10000;

extern "C" {
typedef void (*PART_READ_PROGRESS)(void* context, std::uint64_t done, std::uint64_t length);

// Checks the values of the store's open partition record against each other: 512-byte sectors;
// at least one sector, block and used block; every block starting inside the partition; used
// blocks, marks and table slot (0-3) in range; a file-system code and a type byte that name a
// stored partition (not free space, an extended container, the interrupted-move marker); the
// NetWare volume flag on NetWare records only; for FAT a
// cluster of 1-128 sectors (a power of two) and a data start inside the partition. Answers 0, or
// ERR_IMAGE_CORRUPT (1802) with what is wrong in `why` (cut to whyLength, may be null).
std::uint32_t PartStoreCheckRecord(PartStore* store, char* why, std::uint32_t whyLength);

// PartStoreCheckRecord, then the open partition's streams against the record: the used-block
// bitmap holds exactly the record's used count in its first block-count bits, and the data stream
// is exactly the used blocks long. Leaves no stream open. A record of the older format, which only
// the image tools read (the engine refuses it), is held to its sizes and streams alone.
std::uint32_t PartStoreCheckPartition(PartStore* store, char* why, std::uint32_t whyLength);

// PartStoreCheckPartition, then the open partition's data stream read through to its end a piece
// at a time, so that every frame it lies in passes the frame checks (headers, CRCs, decompression)
// the way a restore will read it. What writes the data somewhere that holds something else (a
// restore onto a disk) calls this first, so that an image damaged part-way is refused before the
// first write instead of after the first frames. `progress` (may be null) is told after each piece
// the bytes of the data stream read so far and its length. Leaves no stream open.
std::uint32_t PartStoreReadPartitionData(PartStore* store, PART_READ_PROGRESS progress, void* context, char* why,
                                         std::uint32_t whyLength);
}
