// Conversions between the library's bad-block lists and the engine's sector lists.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "disk/sect_list.h"

// A library list with the block of every partition-relative sector (sector / sectors per block)
// that lies below the volume's block count. A null list or fs gives 0 and no list. On failure the
// list made so far is freed and the library code returned.
errcode_t ext2BadBlocksFromSectors(const SECT_LIST* sectors, ext2_badblocks_list* out, ext2_filsys fs);

// Appends to *list (a BAD_SECT_LIST made here when null) the sector run of every listed block b with
// first <= b <= last: start + b x sectors per block, sectors per block long. A list made here is
// destroyed again on failure.
errcode_t ext2BadBlocksToSectors(ext2_badblocks_list blocks, SECT_LIST** list, std::uint32_t blockSize,
                                 std::uint32_t partitionStart, std::uint32_t first, std::uint32_t last);
