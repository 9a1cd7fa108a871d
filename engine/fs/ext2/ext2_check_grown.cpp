// ext2CheckGrown: the check after a grow of a volume that the whole check found clean just before.
// A grow that moves nothing writes the superblock and its copies, the descriptors, every group's
// bitmaps and free counts, the new groups' zeroed inode tables, and, where the volume kept
// descriptor blocks reserved for growing, an empty resize inode with those blocks freed (the
// descriptor table may then take some of them). This reads those back and judges them against
// what the volume held before (ext2NoteBeforeGrow) and against each other, without walking the
// inodes and directories the grow never touched.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_bits.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_io_manager.h"
#include "engine/fs/ext2/ext2_problems.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"

namespace {

constexpr const char* kName = "ext2 grown-part check";
// Bytes of a new inode table read at a time where the disk cannot tell that they read as zeros.
constexpr std::size_t kZeroCheckBytes = 256 * 1024;

// A digest of a group's bits: a change of any bit changes it but by a chance of 2^-64.
std::uint64_t Digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, std::min<std::size_t>(8, bytes.size() - i));
    h = std::rotl(h ^ (w * 0xFF51AFD7ED558CCDull), 31) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 29);
}

blk64_t GroupFirst(ext2_super_block* sb, dgrp_t g) {
  return sb->s_first_data_block + blk64_t{g} * sb->s_blocks_per_group;
}

// The group's blocks below `end`.
blk64_t GroupBlocks(ext2_super_block* sb, dgrp_t g, blk64_t end) {
  const blk64_t first = GroupFirst(sb, g);
  return first < end ? std::min<blk64_t>(sb->s_blocks_per_group, end - first) : 0;
}

// The bits of `count` blocks from `first` (bit 0 the first block), the bits past them clear.
bool BlockBits(ext2_filsys fs, blk64_t first, blk64_t count, std::vector<std::uint8_t>* bits) {
  bits->assign(static_cast<std::size_t>((count + 7) / 8), 0);
  if (count == 0) return true;
  if (ext2fs_get_block_bitmap_range2(fs->block_map, first, count, bits->data()) != 0) return false;
  EXT2_BITS::ClearTail(bits->data(), count);
  return true;
}

bool InodeBits(ext2_filsys fs, dgrp_t g, std::vector<std::uint8_t>* bits) {
  const std::uint32_t perGroup = fs->super->s_inodes_per_group;
  bits->assign((std::size_t{perGroup} + 7) / 8, 0);
  if (ext2fs_get_inode_bitmap_range2(fs->inode_map, g * perGroup + 1, perGroup, bits->data()) != 0) return false;
  EXT2_BITS::ClearTail(bits->data(), perGroup);
  return true;
}

bool TestBit(const std::vector<std::uint8_t>& bits, blk64_t n) { return (bits[n >> 3] >> (n & 7)) & 1; }
void SetBit(std::vector<std::uint8_t>* bits, blk64_t n) { (*bits)[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7)); }

bool ReadsAsZeros(ext2_filsys fs, blk64_t block, blk64_t count) {
  if (ext2ReadsAsZeros(fs->io, block, count)) return true;
  const blk64_t step = std::max<blk64_t>(1, kZeroCheckBytes / fs->blocksize);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(step * fs->blocksize));
  for (blk64_t b = block; b < block + count; b += step) {
    const blk64_t n = std::min(step, block + count - b);
    const std::size_t bytes = static_cast<std::size_t>(n * fs->blocksize);
    if (io_channel_read_blk64(fs->io, b, static_cast<int>(n), buffer.data()) != 0) return false;
    if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes), [](std::uint8_t c) { return c != 0; }))
      return false;
  }
  return true;
}

// The superblock's layout as the grow must have kept it: the same geometry and features, the resize
// inode's feature dropped, the block count grown within the partition.
bool LayoutHolds(ext2_filsys fs, const PI* pi, const EXT2_VOLUME_NOTE& before) {
  ext2_super_block* sb = fs->super;
  const blk64_t blocks = ext2fs_blocks_count(sb);
  const dgrp_t groups = fs->group_desc_count;
  if (blocks <= before.blocks || groups < before.groups.size()) {
    DbgPrint("%s: the volume did not grow\n", kName);
    return false;
  }
  if (blocks > std::uint64_t{pi->sectorCount} / (fs->blocksize / 512)) {
    DbgPrint("%s: %lu blocks do not fit the partition\n", kName, static_cast<unsigned long>(blocks));
    return false;
  }
  const bool keeps = sb->s_first_data_block == before.firstDataBlock && sb->s_log_block_size == before.logBlockSize &&
                     sb->s_blocks_per_group == before.blocksPerGroup && sb->s_inodes_per_group == before.inodesPerGroup &&
                     std::uint32_t{EXT2_INODE_SIZE(sb)} == before.inodeSize && EXT2_FIRST_INO(sb) == before.firstInode &&
                     sb->s_rev_level == before.revision && sb->s_feature_incompat == before.incompat &&
                     sb->s_feature_ro_compat == before.roCompat &&
                     sb->s_feature_compat == (before.compat & ~EXT2_FEATURE_COMPAT_RESIZE_INODE) &&
                     sb->s_reserved_gdt_blocks == 0;
  const std::uint32_t reserved =
      (before.compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) ? before.reservedDescBlocks : 0;
  const bool counts = std::uint64_t{sb->s_inodes_count} == std::uint64_t{sb->s_inodes_per_group} * groups &&
                      ext2fs_r_blocks_count(sb) <= blocks && fs->desc_blocks >= before.descBlocks &&
                      fs->desc_blocks <= std::uint64_t{before.descBlocks} + reserved;
  if (!keeps || !counts) {
    DbgPrint("%s: the superblock's layout is not the one a grow that moves nothing gives\n", kName);
    return false;
  }
  return true;
}

// The descriptors: the old groups' as they were, the new groups' metadata inside their groups.
bool DescriptorsHold(ext2_filsys fs, const EXT2_VOLUME_NOTE& before) {
  ext2_super_block* sb = fs->super;
  const blk64_t blocks = ext2fs_blocks_count(sb);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const blk64_t bb = ext2fs_block_bitmap_loc(fs, g), ib = ext2fs_inode_bitmap_loc(fs, g);
    const blk64_t it = ext2fs_inode_table_loc(fs, g);
    bool holds;
    if (g < before.groups.size()) {
      const EXT2_GROUP_NOTE& n = before.groups[g];
      holds = bb == n.blockBitmap && ib == n.inodeBitmap && it == n.inodeTable &&
              ext2fs_bg_free_inodes_count(fs, g) == n.freeInodes && ext2fs_bg_used_dirs_count(fs, g) == n.directories;
    } else {
      const blk64_t first = GroupFirst(sb, g), end = first + GroupBlocks(sb, g, blocks);
      holds = bb >= first && bb < end && ib >= first && ib < end && it >= first &&
              it + fs->inode_blocks_per_group <= end && ext2fs_bg_free_inodes_count(fs, g) == sb->s_inodes_per_group &&
              ext2fs_bg_used_dirs_count(fs, g) == 0 && ext2fs_bg_flags(fs, g) == 0;
    }
    if (!holds) {
      DbgPrint("%s: the descriptor of group %lu differs\n", kName, static_cast<unsigned long>(g));
      return false;
    }
  }
  return true;
}

// An old group's block bits: what they were, but the resize inode's blocks free and the
// descriptor table's new blocks in use, and the blocks the group gained free. *free counts them.
bool OldGroupBlocksHold(ext2_filsys fs, const EXT2_VOLUME_NOTE& before, dgrp_t g, std::uint32_t* free) {
  ext2_super_block* sb = fs->super;
  const blk64_t first = GroupFirst(sb, g);
  const blk64_t count = GroupBlocks(sb, g, ext2fs_blocks_count(sb)), oldCount = GroupBlocks(sb, g, before.blocks);
  std::vector<std::uint8_t> bits;
  if (oldCount == 0 || !BlockBits(fs, first, count, &bits)) return false;
  *free = static_cast<std::uint32_t>(count - EXT2_BITS::CountSet(bits.data(), count));
  for (blk64_t b = oldCount; b < count; ++b)
    if (TestBit(bits, b)) return false;
  // The blocks the grow may give back or take, as they must be now; before, all were in use.
  auto expect = [&](blk64_t block, bool used) {
    if (block < first || block >= first + oldCount) return true;
    if (TestBit(bits, block - first) != used) return false;
    SetBit(&bits, block - first);
    return true;
  };
  if (before.compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) {
    if (!expect(before.resizeInodeBlock, false)) return false;
    if (ext2fs_bg_has_super(fs, g)) {
      const blk64_t from = first + 1 + before.descBlocks;
      for (blk64_t b = from; b < from + before.reservedDescBlocks; ++b)
        if (!expect(b, b < first + 1 + fs->desc_blocks)) return false;
    }
  }
  bits.resize(static_cast<std::size_t>((oldCount + 7) / 8));
  EXT2_BITS::ClearTail(bits.data(), oldCount);
  return Digest(bits) == before.groups[g].blockDigest;
}

// A new group's block bits: exactly its superblock copy and descriptors (where it has them), its
// bitmaps and its inode table, none of them twice. *free counts the others.
bool NewGroupBlocksHold(ext2_filsys fs, dgrp_t g, std::uint32_t* free) {
  ext2_super_block* sb = fs->super;
  const blk64_t first = GroupFirst(sb, g), count = GroupBlocks(sb, g, ext2fs_blocks_count(sb));
  std::vector<std::uint8_t> bits, wanted(static_cast<std::size_t>((count + 7) / 8), 0);
  if (!BlockBits(fs, first, count, &bits)) return false;
  auto mark = [&](blk64_t block, blk64_t n) {
    for (blk64_t b = block; b < block + n; ++b) {
      if (b < first || b >= first + count || TestBit(wanted, b - first)) return false;
      SetBit(&wanted, b - first);
    }
    return true;
  };
  const bool laid = (!ext2fs_bg_has_super(fs, g) || mark(first, 1 + fs->desc_blocks)) &&
                    mark(ext2fs_block_bitmap_loc(fs, g), 1) && mark(ext2fs_inode_bitmap_loc(fs, g), 1) &&
                    mark(ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group);
  if (!laid || bits != wanted) return false;
  *free = static_cast<std::uint32_t>(count - EXT2_BITS::CountSet(bits.data(), count));
  return true;
}

// The bitmaps and free counts of every group, and the volume's totals.
bool BitmapsHold(ext2_filsys fs, const EXT2_VOLUME_NOTE& before) {
  if (ext2fs_read_bitmaps(fs) != 0) return false;
  ext2_super_block* sb = fs->super;
  std::uint64_t freeBlocks = 0, freeInodes = 0;
  std::vector<std::uint8_t> inodes;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const bool old = g < before.groups.size();
    std::uint32_t free = 0;
    if (!(old ? OldGroupBlocksHold(fs, before, g, &free) : NewGroupBlocksHold(fs, g, &free)) ||
        ext2fs_bg_free_blocks_count(fs, g) != free) {
      DbgPrint("%s: the block bits or free count of group %lu differ\n", kName, static_cast<unsigned long>(g));
      return false;
    }
    if (!InodeBits(fs, g, &inodes) ||
        (old ? Digest(inodes) != before.groups[g].inodeDigest : EXT2_BITS::CountSet(inodes.data(), sb->s_inodes_per_group) != 0)) {
      DbgPrint("%s: the inode bits of group %lu differ\n", kName, static_cast<unsigned long>(g));
      return false;
    }
    freeBlocks += free;
    freeInodes += ext2fs_bg_free_inodes_count(fs, g);
  }
  if (ext2fs_free_blocks_count(sb) != freeBlocks || sb->s_free_inodes_count != freeInodes) {
    DbgPrint("%s: the superblock's free counts are not the groups' sums\n", kName);
    return false;
  }
  return true;
}

// Each superblock copy names the same layout as the primary one, and its own group.
bool CopiesAgree(ext2_filsys fs) {
  ext2_super_block* sb = fs->super;
  ext2_super_block copy;
  for (dgrp_t g = 1; g < fs->group_desc_count; ++g) {
    if (!ext2fs_bg_has_super(fs, g)) continue;
    const bool agrees = io_channel_read_blk64(fs->io, GroupFirst(sb, g), -SUPERBLOCK_SIZE, &copy) == 0 &&
                        copy.s_magic == sb->s_magic && ext2fs_blocks_count(&copy) == ext2fs_blocks_count(sb) &&
                        copy.s_inodes_count == sb->s_inodes_count && copy.s_first_data_block == sb->s_first_data_block &&
                        copy.s_log_block_size == sb->s_log_block_size &&
                        copy.s_blocks_per_group == sb->s_blocks_per_group &&
                        copy.s_inodes_per_group == sb->s_inodes_per_group && copy.s_rev_level == sb->s_rev_level &&
                        copy.s_feature_compat == sb->s_feature_compat &&
                        copy.s_feature_incompat == sb->s_feature_incompat &&
                        copy.s_feature_ro_compat == sb->s_feature_ro_compat &&
                        copy.s_reserved_gdt_blocks == sb->s_reserved_gdt_blocks &&
                        (sb->s_rev_level == EXT2_GOOD_OLD_REV || copy.s_block_group_nr == std::min<dgrp_t>(g, 0xFFFF));
    if (!agrees) {
      DbgPrint("%s: the superblock copy of group %lu differs\n", kName, static_cast<unsigned long>(g));
      return false;
    }
  }
  return true;
}

// The judgement itself; a false answer names what does not hold in the debug log.
bool GrownPartHolds(ext2_filsys fs, const PI* pi, const EXT2_VOLUME_NOTE& before) {
  if (!LayoutHolds(fs, pi, before) || !DescriptorsHold(fs, before)) return false;
  if (before.compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) {
    // The resize inode is emptied along with its blocks.
    ext2_inode inode;
    if (ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode) != 0) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&inode);
    if (std::any_of(bytes, bytes + sizeof(inode), [](std::uint8_t c) { return c != 0; })) {
      DbgPrint("%s: the resize inode is not empty\n", kName);
      return false;
    }
  }
  if (!BitmapsHold(fs, before) || !CopiesAgree(fs)) return false;
  for (dgrp_t g = static_cast<dgrp_t>(before.groups.size()); g < fs->group_desc_count; ++g) {
    if (!ReadsAsZeros(fs, ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group)) {
      DbgPrint("%s: the inode table of group %lu does not read as zeros\n", kName, static_cast<unsigned long>(g));
      return false;
    }
  }
  return true;
}

}  // namespace

ZKRESULT ext2NoteBeforeGrow(PI* pi, EXT2_VOLUME_NOTE* note) {
  if (!pi || !note) return ERR_INVALID_PARAMETER;
  *note = EXT2_VOLUME_NOTE{};
  // A volume another caller holds open may carry bitmaps that are not on the disk: not noted.
  return ext2WithVolume(pi, [&](EXT2_FILESYSTEM& v) -> ZKRESULT {
    ext2_filsys fs = v.GetFs();
    if (errcode_t e = ext2fs_read_bitmaps(fs)) return ext2MapError(e);
    ext2_super_block* sb = fs->super;
    EXT2_VOLUME_NOTE n;
    n.blocks = ext2fs_blocks_count(sb);
    n.firstDataBlock = sb->s_first_data_block;
    n.logBlockSize = sb->s_log_block_size;
    n.blocksPerGroup = sb->s_blocks_per_group;
    n.inodesPerGroup = sb->s_inodes_per_group;
    n.inodeSize = EXT2_INODE_SIZE(sb);
    n.firstInode = EXT2_FIRST_INO(sb);
    n.revision = sb->s_rev_level;
    n.compat = sb->s_feature_compat;
    n.incompat = sb->s_feature_incompat;
    n.roCompat = sb->s_feature_ro_compat;
    n.descBlocks = static_cast<std::uint32_t>(fs->desc_blocks);
    n.reservedDescBlocks = sb->s_reserved_gdt_blocks;
    if (ext2fs_has_feature_resize_inode(sb)) {
      ext2_inode inode;
      if (errcode_t e = ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode)) return ext2MapError(e);
      n.resizeInodeBlock = inode.i_block[EXT2_DIND_BLOCK];
    }
    n.groups.resize(fs->group_desc_count);
    std::vector<std::uint8_t> bits;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
      EXT2_GROUP_NOTE& group = n.groups[g];
      group.blockBitmap = ext2fs_block_bitmap_loc(fs, g);
      group.inodeBitmap = ext2fs_inode_bitmap_loc(fs, g);
      group.inodeTable = ext2fs_inode_table_loc(fs, g);
      group.freeInodes = ext2fs_bg_free_inodes_count(fs, g);
      group.directories = ext2fs_bg_used_dirs_count(fs, g);
      if (!BlockBits(fs, GroupFirst(sb, g), GroupBlocks(sb, g, n.blocks), &bits)) return ERR_EXT2_CORRUPT;
      group.blockDigest = Digest(bits);
      if (!InodeBits(fs, g, &bits)) return ERR_EXT2_CORRUPT;
      group.inodeDigest = Digest(bits);
    }
    *note = std::move(n);
    return ZK_OK;
  }, true);
}

ZKRESULT ext2CheckGrown(PI* pi, const EXT2_VOLUME_NOTE& before, bool* sound) {
  if (!pi || !sound) return ERR_INVALID_PARAMETER;
  *sound = false;
  // A volume that does not load is the whole check's to describe.
  if (before.blocks != 0)
    ext2WithVolume(pi, [&](EXT2_FILESYSTEM& v) {
      *sound = GrownPartHolds(v.GetFs(), pi, before);
      return ZK_OK;
    }, true);
  DbgPrint("%s: %s\n", kName, *sound ? "what the grow wrote holds together" : "the whole check follows");
  return ZK_OK;
}
