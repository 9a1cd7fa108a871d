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
// The table slot of a record that names none, as images of the older format give it.
inline constexpr std::uint32_t PART_RECORD_NO_SLOT = 0xFFFFFFFF;

extern "C" {
// Checks the values of the store's open partition record against each other: 512-byte sectors;
// at least one sector, block and used block... (see part_record_check.cpp for the list). Answers 0,
// or ERR_IMAGE_CORRUPT (1802) with what is wrong in `why` (cut to whyLength, may be null).
std::uint32_t PartStoreCheckRecord(PartStore* store, char* why, std::uint32_t whyLength);

// PartStoreCheckRecord, then the open partition's streams against the record: the used-block
// bitmap holds exactly the record's used count in its first block-count bits, and the data stream
// is exactly the used blocks long. Leaves no stream open.
std::uint32_t PartStoreCheckPartition(PartStore* store, char* why, std::uint32_t whyLength);
}
