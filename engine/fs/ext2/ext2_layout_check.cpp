// Checks of the superblock and the group descriptors before the library opens a volume.
#include "engine/fs/ext2/ext2_layout_check.h"

#include <algorithm>
#include <cstring>

#include "engine/fs/ext2/ext2_codes.h"
#include "foundation/debug_log.h"

namespace {

// Decides whether an ext2 superblock and its group descriptors describe a layout that fits the
// volume, by plain arithmetic on their fields. The superblock check comes first: it bounds a field
// before a later formula shifts, subtracts or divides by it, and fills the layout. The descriptor
// check then takes that layout, works out each group's block range and compares the group's
// metadata as half-open runs. Both stop at the first mismatch and return its code.
bool IsPowerOf(std::uint32_t value, std::uint32_t base) {
  while (value > 1 && value % base == 0) value /= base;
  // 9 goes to 3 and then 1, so it is a power of 3; 15 stops at 5 and is not. Zero skips the loop
  // and answers false.
  return value == 1;
}

// A run of blocks [first, first + count).
struct RUN {
  std::uint64_t first;
  std::uint64_t count;
};

bool Inside(const RUN& run, std::uint64_t groupFirst, std::uint64_t groupEnd) {
  // The sum cannot wrap, since the runs are built from 32-bit values widened to 64 bits. An empty
  // run is never inside.
  return run.count > 0 && run.first >= groupFirst && run.first + run.count <= groupEnd;
}

// Runs that only touch are apart: [5, 6) and [6, 8) do not overlap.
bool Overlap(const RUN& a, const RUN& b) { return a.first < b.first + b.count && b.first < a.first + a.count; }

ZKRESULT Corrupt(const char* what, std::uint64_t value) {
  DbgPrint("ext2CheckSuperblock: %s (%lu) does not fit the volume\n", what, static_cast<std::uint32_t>(value));
  return ERR_EXT2_CORRUPT_SUPER;
}

}  // namespace

bool ext2GroupHasSuperCopy(std::uint32_t group, bool sparse) {
  // Group 0 has to be answered here, because the power test says false for it.
  if (!sparse || group <= 1) return true;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

bool ext2HasOnlyCarriedFeatures(const ext2_super_block& super) {
  return (super.s_feature_compat & ~kExt2CompatCarried) == 0 && (super.s_feature_incompat & ~kExt2IncompatCarried) == 0 &&
         (super.s_feature_ro_compat & ~kExt2RoCompatCarried) == 0;
}

ZKRESULT ext2CheckSuperblock(const ext2_super_block& super, std::uint64_t volumeSectors, EXT2_LAYOUT* layout) {
  if (super.s_magic != EXT2_SUPER_MAGIC) return ERR_EXT2_BAD_SUPER_MAGIC;
  if (super.s_rev_level > EXT2_DYNAMIC_REV || !ext2HasOnlyCarriedFeatures(super)) return ERR_EXT2_UNSUPPORTED;
  // Bounds the exponent before it becomes a shift count: 0 gives blocks of 1024 bytes, 2 gives
  // 4096.
  if (super.s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE)
    return Corrupt("block size", super.s_log_block_size);
  if (super.s_log_cluster_size != super.s_log_block_size) return Corrupt("cluster size", super.s_log_cluster_size);
  const std::uint32_t blockSize = EXT2_MIN_BLOCK_SIZE << super.s_log_block_size;
  const std::uint64_t blocks = super.s_blocks_count;
  // Block 0 holds the boot block and, with blocks of 2 KiB and more, the superblock too.
  if (super.s_first_data_block != (blockSize == 1024 ? 1u : 0u)) return Corrupt("first data block", super.s_first_data_block);
  // Keeps the subtraction in the group count below from wrapping or giving zero.
  if (blocks <= super.s_first_data_block) return Corrupt("block count", blocks);
  if (blocks * (blockSize / 512) > volumeSectors) return Corrupt("block count", blocks);
  const std::uint32_t bitsPerBlock = blockSize * 8;
  const std::uint32_t bpg = super.s_blocks_per_group, ipg = super.s_inodes_per_group;
  // A group's block bitmap is one block, so 1 KiB blocks allow at most 8192 blocks per group. The
  // lower limit also keeps zero out of the division that counts the groups.
  if (bpg < 8 || bpg > bitsPerBlock || bpg % 8 != 0) return Corrupt("blocks per group", bpg);
  if (super.s_clusters_per_group != bpg) return Corrupt("clusters per group", super.s_clusters_per_group);
  if (ipg < 8 || ipg > bitsPerBlock || ipg % 8 != 0) return Corrupt("inodes per group", ipg);
  std::uint32_t inodeSize = EXT2_GOOD_OLD_INODE_SIZE;
  if (super.s_rev_level != EXT2_GOOD_OLD_REV) {
    inodeSize = super.s_inode_size;
    // A power of two no larger than the block means that a whole number of inodes fills each
    // block.
    if (inodeSize < EXT2_GOOD_OLD_INODE_SIZE || inodeSize > blockSize || (inodeSize & (inodeSize - 1)) != 0)
      return Corrupt("inode size", inodeSize);
  }
  // Rounds up, as the last group may be short: 20000 blocks of 1 KiB with first block 1 and 8192
  // per group give 28190 / 8192, so 3 groups.
  const std::uint64_t groups = (blocks - super.s_first_data_block + bpg - 1) / bpg;
  if (std::uint64_t{super.s_inodes_count} != groups * ipg) return Corrupt("inode count", super.s_inodes_count);
  if (super.s_rev_level != EXT2_GOOD_OLD_REV &&
      (super.s_first_ino < EXT2_GOOD_OLD_FIRST_INO || super.s_first_ino >= super.s_inodes_count))
    return Corrupt("first inode", super.s_first_ino);
  const std::uint32_t descriptorsPerBlock = blockSize / sizeof(ext2_group_desc);
  // A 1 KiB block holds 32 descriptors, so 33 groups need 2 blocks.
  const std::uint64_t descriptorBlocks = (groups + descriptorsPerBlock - 1) / descriptorsPerBlock;
  // The superblock's block and the descriptor table after it lie in the first group.
  if (super.s_first_data_block + 1 + descriptorBlocks > std::min<std::uint64_t>(blocks, super.s_first_data_block + bpg))
    return Corrupt("group count", groups);
  // A null layout asks for the verdict alone. A refused superblock leaves the caller's layout
  // untouched.
  if (layout) {
    layout->blockSize = blockSize;
    layout->groupCount = static_cast<std::uint32_t>(groups);
    layout->descriptorBlocks = static_cast<std::uint32_t>(descriptorBlocks);
    layout->inodeTableBlocks = static_cast<std::uint32_t>((std::uint64_t{ipg} * inodeSize + blockSize - 1) / blockSize);
    layout->descriptorTableBlock = super.s_first_data_block + 1;
  }
  return ZK_OK;
}

ZKRESULT ext2CheckDescriptors(const ext2_super_block& super, const EXT2_LAYOUT& layout, const std::uint8_t* table,
                              std::size_t bytes) {
  if (!table || bytes < std::size_t{layout.groupCount} * sizeof(ext2_group_desc)) return ERR_EXT2_BAD_DESCRIPTOR;
  const bool sparse = (super.s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0;
  const std::uint64_t blocks = super.s_blocks_count, bpg = super.s_blocks_per_group;
  for (std::uint32_t g = 0; g < layout.groupCount; ++g) {
    ext2_group_desc d;
    // Copied out because the byte table carries no promise of alignment for the descriptor type.
    std::memcpy(&d, table + std::size_t{g} * sizeof(d), sizeof(d));
    const std::uint64_t first = super.s_first_data_block + g * bpg;
    const std::uint64_t end = std::min(first + bpg, blocks);
    // Without a copy the run is empty and, starting at the group's first block, overlaps nothing
    // inside the group.
    const RUN copy{first, ext2GroupHasSuperCopy(g, sparse) ? 1u + layout.descriptorBlocks : 0u};
    const RUN blockMap{d.bg_block_bitmap, 1}, inodeMap{d.bg_inode_bitmap, 1};
    const RUN inodeTable{d.bg_inode_table, layout.inodeTableBlocks};
    // The Inside tests come first, so Overlap only ever compares runs already known to lie in this
    // group.
    const bool placed = Inside(blockMap, first, end) && Inside(inodeMap, first, end) && Inside(inodeTable, first, end) &&
                        !Overlap(blockMap, inodeMap) && !Overlap(blockMap, inodeTable) &&
                        !Overlap(inodeMap, inodeTable) && !Overlap(copy, blockMap) && !Overlap(copy, inodeMap) &&
                        !Overlap(copy, inodeTable);
    // The free blocks are held against the group's real length, which is less than bpg in a short
    // last group.
    const bool counted = d.bg_free_blocks_count <= end - first && d.bg_free_inodes_count <= super.s_inodes_per_group &&
                         d.bg_used_dirs_count <= super.s_inodes_per_group;
    if (!placed || !counted) {
      DbgPrint("ext2CheckDescriptors: group %lu: bitmaps %lu %lu, inode table %lu, free %lu %lu\n", g,
               d.bg_block_bitmap, d.bg_inode_bitmap, d.bg_inode_table, std::uint32_t{d.bg_free_blocks_count},
               std::uint32_t{d.bg_free_inodes_count});
      return ERR_EXT2_BAD_DESCRIPTOR;
    }
  }
  return ZK_OK;
}
