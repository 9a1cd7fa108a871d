// Bad-block list conversions.
#include "engine/fs/ext2/ext2_bad_blocks.h"

// Translates between 512-byte sectors and the larger blocks of libext2fs, by the ratio block size
// / 512. The way back is not an exact inverse: one bad sector returns as all the sectors of its
// block, moved by partitionStart. Both functions hand over their list only once the whole loop has
// succeeded.
errcode_t ext2BadBlocksFromSectors(const SECT_LIST* sectors, ext2_badblocks_list* out, ext2_filsys fs) {
  if (!out) return EXT2_ET_INVALID_ARGUMENT;
  *out = nullptr;
  if (!sectors || !fs) return 0;
  const std::uint32_t spb = static_cast<std::uint32_t>(fs->blocksize) / 512;
  // The library takes the size as an int, so the count is capped at the largest one.
  const int room = static_cast<int>(sectors->GetCount() > 0x7FFFFFFFu ? 0x7FFFFFFFu : sectors->GetCount());
  ext2_badblocks_list list = nullptr;
  if (errcode_t r = ext2fs_badblocks_list_create(&list, room)) return r;
  const std::uint64_t blockCount = ext2fs_blocks_count(fs->super);
  for (std::uint32_t i = 0; i < sectors->GetCount(); ++i) {
    const std::uint32_t block = sectors->GetSector(i) / spb;
    if (block >= blockCount) continue;
    if (errcode_t r = ext2fs_badblocks_list_add(list, block)) {
      ext2fs_badblocks_list_free(list);
      return r;
    }
  }
  *out = list;
  return 0;
}

errcode_t ext2BadBlocksToSectors(ext2_badblocks_list blocks, SECT_LIST** list, std::uint32_t blockSize,
                                 std::uint32_t partitionStart, std::uint32_t first, std::uint32_t last) {
  if (!list) return EXT2_ET_INVALID_ARGUMENT;
  SECT_LIST* target = *list;
  const bool made = !target;
  if (made) {
    target = new BAD_SECT_LIST;
    if (!target) return EXT2_ET_NO_MEMORY;
  }
  const std::uint32_t spb = blockSize / 512;
  ext2_badblocks_iterate it = nullptr;
  errcode_t r = blocks ? ext2fs_badblocks_list_iterate_begin(blocks, &it) : 0;
  if (!r && it) {
    blk_t b = 0;
    while (ext2fs_badblocks_list_iterate(it, &b)) {
      if (b < first || b > last) continue;
      // With 4096-byte blocks and a start of 63, block 10 gives 8 sectors from 63 + 80 = 143.
      if ((r = target->AddRange(partitionStart + b * spb, spb)) != 0) break;
    }
    ext2fs_badblocks_list_iterate_end(it);
  }
  if (r) {
    // A list the caller passed in stays alive and keeps the runs added before the failure.
    if (made) delete target;
    return r;
  }
  *list = target;
  return 0;
}
