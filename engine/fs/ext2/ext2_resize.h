// Resizing an ext2 volume: the partition and the file system's block count change together.
//
// Growing adds groups (and group-descriptor blocks: bitmaps, inode tables and data in their way
// move within their group). Shrinking moves the data out of the cut area, gives the inodes of the
// removed groups new numbers and rewrites the directory entries that name them. The new layout is
// built on a second library handle; the first stays as it was until the new one is written.
//
// A resize of a partition keeps a record in the superblock and marks the partition as work under
// way (type 0x3C) from its first write to its last; a resize cut short is finished or undone by
// ext2RecoverInterrupted on the next writable open.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/fs/ext2/ext2_io_manager.h"
#include "foundation/result_codes.h"

struct PI;
struct EXT2_PROGRESS_CONTEXT;

// The partition's table type while its resize is under way.
inline constexpr std::uint8_t kExt2InProgressType = 0x3C;

// Gives the partition's ext2 volume the new size in sectors (the start is kept). flags unused.
ZKRESULT ext2Resize(PI* pi, std::uint32_t sectors, std::uint32_t flags);

// What a resize of a partition needs for its record and mark (ext2Resize); a resize inside a
// restore or a copy, which mark the partition themselves, passes none.
struct EXT2_RESIZE_MARK {
  PI* pi = nullptr;
  std::uint32_t oldSectors = 0, newSectors = 0;
  std::uint8_t typeByte = 0;  // the type the partition gets back
  bool recorded = false;      // set once the record is written (the first write)
  bool marked = false;        // set once the partition carries the mark (never on a GUID table)
};

// Whether the partition is cut after the new layout is written (a shrink): the new layout then
// carries the record until the cut is made.
inline bool ext2CutsPartition(const EXT2_RESIZE_MARK& mark) { return mark.newSectors < mark.oldSectors; }

// The resize of an open handle to newBlocks blocks (cut back to whole groups when the last group
// would be too small to be worth its metadata). On success the handle is written and freed; on a
// failure it stays valid and the caller still owns it. progress may be null.
//
// A restore or copy into less room has already written the blocks beyond the new end elsewhere:
// the n-th block of the movedFrom runs is the n-th block of the movedTo runs (block relocation of
// the I/O manager on while this runs); those blocks are not copied again, only their pointers
// follow.
ZKRESULT ext2ResizeFs(ext2_filsys fs, std::uint64_t newBlocks, EXT2_PROGRESS_CONTEXT* progress,
                      const EXT2_BLOCK_RANGE* movedFrom = nullptr, const EXT2_BLOCK_RANGE* movedTo = nullptr,
                      EXT2_RESIZE_MARK* mark = nullptr);

// The block count a resize to newBlocks would give (0 when it is too small for one group).
std::uint64_t ext2ResizeBlockCount(ext2_filsys fs, std::uint64_t newBlocks);

// The new numbers a shrink to newCount inodes gives the used inodes above it (oldMap), in order:
// each takes the lowest number from firstInode up that keptMap leaves free, and is marked there.
// false when the kept groups have too few free inodes.
bool ext2PlanRenumbering(ext2fs_inode_bitmap oldMap, ext2fs_inode_bitmap keptMap, ext2_ino_t firstInode,
                         ext2_ino_t newCount, ext2_ino_t oldCount, std::vector<std::pair<ext2_ino_t, ext2_ino_t>>* map);

// The CRC of a resize journal of `bytes` bytes (the superblock's block first): every byte but the
// record's and the rest of the superblock after it.
std::uint32_t ext2ResizeJournalCrc(const std::uint8_t* journal, std::size_t bytes);

// For a partition of type 0x3C holding an ext2 volume: a resize cut short while it moved data is
// undone (the old layout's inode numbers, bitmaps and counts, the partition's old size), one cut
// short after its journal was written is finished from the journal; a volume without a record (a
// resize that had finished all but giving the type back) gets the type of an ext2 partition. Only a
// volume our check then finds whole gets its type back (*recovered); any other stays marked (ZK_OK).
// The partition must be locked.
ZKRESULT ext2RecoverInterrupted(PI* pi, bool* recovered);
