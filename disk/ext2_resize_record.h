// The record an ext2 resize keeps in the tail of the volume's superblock (bytes the format leaves
// unused and zero) while the partition carries the work-under-way type 0x3C, so that a resize cut
// short is finished or undone on the next writable open.
//
// The record is written before the partition is marked and cleared only after every other step,
// the type coming back last but one; a CRC covers it, so a torn superblock write reads as no
// record. Stage 1: blocks, inodes and tables are moving; the old superblock, descriptors and
// bitmaps are untouched, so the old layout is whole apart from its bitmaps and the inodes given
// new numbers. Stage 2: the new superblock and descriptors lie whole in the journal blocks; from
// here the new layout is written and the recovery writes it again from the journal.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kExt2SuperblockOffset = 1024;  // bytes into the partition
inline constexpr std::uint32_t kExt2SuperblockSize = 1024;
// Where the record lies inside the superblock: after every field the format defines and before
// the superblock's own checksum.
inline constexpr std::uint32_t kExt2ResizeRecordOffset = 0x3C0;
inline constexpr std::uint32_t kExt2ResizeRecordSize = 0x3C;

inline constexpr std::uint8_t kExt2ResizeMoving = 1;
inline constexpr std::uint8_t kExt2ResizeCommitting = 2;

struct EXT2_RESIZE_RECORD {
  std::uint8_t stage = 0;
  std::uint8_t typeByte = 0;          // the partition's type before it was marked
  std::uint32_t oldSectors = 0;       // the partition's size before and after
  std::uint32_t newSectors = 0;
  std::uint32_t oldBlocks = 0;        // the volume's block count before and after
  std::uint32_t newBlocks = 0;
  std::uint32_t journalBlock = 0;     // stage 2: the new superblock, then the new descriptor blocks
  std::uint32_t journalBlocks = 0;
  std::uint32_t journalCrc = 0;       // of those blocks
};

// The record in a 1024-byte superblock image; false when there is none or its CRC fails.
bool ReadExt2ResizeRecord(const std::uint8_t* superblock, EXT2_RESIZE_RECORD* record);
// Puts the record into the superblock image (with its signature and CRC).
void StoreExt2ResizeRecord(std::uint8_t* superblock, const EXT2_RESIZE_RECORD& record);
// Zeroes the record's bytes (as the format has them).
void ClearExt2ResizeRecord(std::uint8_t* superblock);
