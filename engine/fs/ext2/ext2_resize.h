// Resizing an ext2 volume: the partition and the file system's block count change together.
//
// Growing adds groups (and group-descriptor blocks: bitmaps, inode tables and data in their way
// move within their group). Shrinking moves the data out of the cut area, gives the inodes of the
// removed groups new numbers and rewrites the directory entries that name them. The new layout is
// built on a second library handle; the first stays as it was until the new one is written.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "engine/fs/ext2/ext2_io_manager.h"
#include "foundation/result_codes.h"

struct PI;
struct EXT2_PROGRESS_CONTEXT;

// Gives the partition's ext2 volume the new size in sectors (the start is kept). flags unused.
ZKRESULT ext2Resize(PI* pi, std::uint32_t sectors, std::uint32_t flags);

// The resize of an open handle to newBlocks blocks (cut back to whole groups when the last group
// would be too small to be worth its metadata). On success the handle is written and freed; on a
// failure it stays valid and the caller still owns it. progress may be null.
//
// A restore or copy into less room has already written the blocks beyond the new end elsewhere:
// the n-th block of the movedFrom runs is the n-th block of the movedTo runs (block relocation of
// the I/O manager on while this runs); those blocks are not copied again, only their pointers
// follow.
ZKRESULT ext2ResizeFs(ext2_filsys fs, std::uint64_t newBlocks, EXT2_PROGRESS_CONTEXT* progress,
                      const EXT2_BLOCK_RANGE* movedFrom = nullptr, const EXT2_BLOCK_RANGE* movedTo = nullptr);

// The block count a resize to newBlocks would give (0 when it is too small for one group).
std::uint64_t ext2ResizeBlockCount(ext2_filsys fs, std::uint64_t newBlocks);
