// The ext2 volume object: open and close, used-block bitmap, bad blocks, label.
#include "engine/fs/ext2/ext2_filesystem.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/sect_list.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/ext2/ext2_bad_blocks.h"
#include "engine/fs/ext2/ext2_bits.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_layout_check.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/partition_sectors.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

namespace {

// Reads the primary superblock and descriptor table through the partition handle and checks them,
// so that the library is only given a volume whose layout fits its partition.
ZKRESULT CheckLayout(zkhandle handle, std::uint64_t volumeSectors) {
  ext2_super_block super;
  if (volumeSectors < 4) return ERR_EXT2_BAD_SUPER_MAGIC;
  if (ZKRESULT r = zkLogRead(handle, 2, &super, 2)) return r;
  EXT2_LAYOUT layout;
  if (ZKRESULT r = ext2CheckSuperblock(super, volumeSectors, &layout)) return r;
  const std::uint32_t sectorsPerBlock = layout.blockSize / 512;
  std::vector<std::uint8_t> table(std::size_t{layout.descriptorBlocks} * layout.blockSize);
  if (ZKRESULT r = zkLogRead(handle, layout.descriptorTableBlock * sectorsPerBlock, table.data(),
                             layout.descriptorBlocks * sectorsPerBlock))
    return r;
  return ext2CheckDescriptors(super, layout, table.data(), table.size());
}

// Sets a block of the volume in the used map; blocks outside the volume are no block of it.
ZKRESULT SetBlock(Bitmap* used, blk64_t block, blk64_t count, std::uint64_t blockCount) {
  if (block >= blockCount) return ZK_OK;
  count = std::min<blk64_t>(count, blockCount - block);
  return count ? used->Set(static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(count)) : ZK_OK;
}

struct CLAIMED_BLOCKS {
  Bitmap* used;
  std::uint64_t blockCount;
  ZKRESULT result;
};

int MarkClaimedBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* data) {
  auto* c = static_cast<CLAIMED_BLOCKS*>(data);
  c->result = SetBlock(c->used, *block, 1, c->blockCount);
  return c->result ? BLOCK_ABORT : 0;
}

// Every block the volume's structures claim, whatever its bitmap says: each group's superblock
// copy, descriptors, bitmaps and inode table, and the data, index and attribute blocks of every
// inode in use (the bad-blocks inode aside). An image made from the bitmap alone would leave out a
// block whose bit was lost and restore the file that owns it with a block of zeros.
ZKRESULT MarkClaimedBlocks(ext2_filsys fs, Bitmap* used, std::uint64_t blockCount) {
  const blk64_t descriptorBlocks =
      ext2fs_has_feature_meta_bg(fs->super) ? fs->super->s_first_meta_bg
                                            : fs->desc_blocks + fs->super->s_reserved_gdt_blocks;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t super = 0, oldDesc = 0, newDesc = 0;
    blk_t metaBlocks = 0;
    ext2fs_super_and_bgd_loc2(fs, g, &super, &oldDesc, &newDesc, &metaBlocks);
    ZKRESULT r = ZK_OK;
    if (super || g == 0) r = SetBlock(used, super, 1, blockCount);
    if (!r && oldDesc) r = SetBlock(used, oldDesc, descriptorBlocks, blockCount);
    if (!r && newDesc) r = SetBlock(used, newDesc, 1, blockCount);
    if (!r) r = SetBlock(used, ext2fs_block_bitmap_loc(fs, g), 1, blockCount);
    if (!r) r = SetBlock(used, ext2fs_inode_bitmap_loc(fs, g), 1, blockCount);
    if (!r) r = SetBlock(used, ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group, blockCount);
    if (r) return r;
  }
  ext2_inode_scan scan = nullptr;
  if (errcode_t e = ext2fs_open_inode_scan(fs, 0, &scan)) return ext2MapError(e);
  const int inodeSize = EXT2_INODE_SIZE(fs->super);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(inodeSize));
  auto* inode = reinterpret_cast<ext2_inode*>(buffer.data());
  CLAIMED_BLOCKS claimed{used, blockCount, ZK_OK};
  ZKRESULT r = ZK_OK;
  for (;;) {
    ext2_ino_t ino = 0;
    const errcode_t e = ext2fs_get_next_inode_full(scan, &ino, inode, inodeSize);
    if (e == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) continue;
    if (e) {
      r = ext2MapError(e);
      break;
    }
    if (ino == 0) break;
    if (ino == EXT2_BAD_INO) continue;
    const bool inUse = inode->i_links_count != 0 || (fs->inode_map && ext2fs_test_inode_bitmap2(fs->inode_map, ino));
    if (!inUse || inode->i_mode == 0) continue;
    if (const blk64_t acl = ext2fs_file_acl_block(fs, inode)) {
      if ((r = SetBlock(used, acl, 1, blockCount))) break;
    }
    if (!ext2fs_inode_has_valid_blocks2(fs, inode)) continue;
    // A damaged block map is the check's to report: what can be read of it is kept.
    ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, MarkClaimedBlock, &claimed);
    if ((r = claimed.result)) break;
  }
  ext2fs_close_inode_scan(scan);
  return r;
}

}  // namespace

FILESYSTEM* NewExt2FileSystem(PI* pi) { return new EXT2_FILESYSTEM(pi); }

std::uint32_t ext2InodeAttributes(const ext2_inode* inode) {
  if (!inode) return 0;
  std::uint32_t a = EXT2_ATTR_ALWAYS;
  if ((inode->i_mode & 0x92) == 0) a |= EXT2_ATTR_READ_ONLY;
  if ((inode->i_mode & 0xF000) == 0x4000) a |= EXT2_ATTR_DIRECTORY;
  if (inode->i_uid == 0) a |= EXT2_ATTR_ROOT_OWNER;
  if (inode->i_gid == 0) a |= EXT2_ATTR_ROOT_GROUP;
  return a | std::uint32_t{inode->i_mode} << 16;
}

std::string ext2LibraryPath(const char* path) {
  std::string p(path ? path : "");
  if (p.size() > 255) p.resize(255);
  if (p.starts_with("\\") || p.starts_with(".\\") || p.starts_with("..\\")) std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

EXT2_FILESYSTEM::EXT2_FILESYSTEM(PI* pi) : FILESYSTEM(pi) {}

EXT2_FILESYSTEM::~EXT2_FILESYSTEM() {
  UnInit();
  // A handle whose close failed cannot be written any more; its memory goes now.
  if (fs_) ext2fs_free(fs_);
  fs_ = nullptr;
  ext2UnbindVolume(this);
}

ZKRESULT EXT2_FILESYSTEM::Init() { return OpenFs(0, 0, false); }

ZKRESULT EXT2_FILESYSTEM::OpenFs(std::uint32_t superblock, std::uint32_t blockSize, bool create) {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  char name[kExt2DeviceNameSize];
  errcode_t r = ext2BindVolume(this, GetHandle(), name);
  if (!r && create) {
    const std::uint32_t size = blockSize ? blockSize : 1024;
    if (size != 1024 && size != 2048 && size != 4096) return ERR_INVALID_PARAMETER;
    ext2_super_block param;
    std::memset(&param, 0, sizeof(param));
    param.s_log_block_size = param.s_log_cluster_size = size == 1024 ? 0 : size == 2048 ? 1 : 2;
    const std::uint32_t blocks = pi->sectorCount / (size / 512);
    ext2fs_blocks_count_set(&param, blocks);
    ext2fs_r_blocks_count_set(&param, blocks / 20);
    // Revision 1 with sparse superblock copies: groups 0 and 1 and the powers of 3, 5 and 7 carry
    // the superblock and the descriptor table. Revision 0 puts a copy in every group, and the
    // table grows with the group count: a 64 GiB volume of 1 KiB blocks would carry 8192 copies
    // of a 256-block table, 2 GiB to write at every format and at every grow.
    param.s_rev_level = EXT2_DYNAMIC_REV;
    ext2fs_set_feature_sparse_super(&param);
    if (fs_) {  // a new layout replaces whatever was open
      ext2fs_free(fs_);
      fs_ = nullptr;
      flags_ = 0;
    }
    r = ext2fs_initialize(name, EXT2_FLAG_64BITS, &param, zk_io_manager, &fs_);
  } else if (!r && !fs_) {
    if (ZKRESULT refused = CheckLayout(GetHandle(), std::max(pi->sectorCount, claimedSectors_))) {
      DbgPrint("EXT2_FILESYSTEM::OpenFs: the volume's layout is refused (%lu)\n", refused);
      return refused;
    }
    r = ext2fs_open(name, EXT2_FLAG_RW | EXT2_FLAG_64BITS, static_cast<int>(superblock), blockSize, zk_io_manager, &fs_);
    if (!r && !ext2HasOnlyCarriedFeatures(*fs_->super)) {
      DbgPrint("EXT2_FILESYSTEM::OpenFs: features %08lX %08lX %08lX are not supported\n", fs_->super->s_feature_compat,
               fs_->super->s_feature_incompat, fs_->super->s_feature_ro_compat);
      r = EXT2_ET_UNSUPP_FEATURE;
    }
  }
  if (r) {
    if (fs_) ext2fs_free(fs_);
    fs_ = nullptr;
    flags_ = 0;
    return ext2MapError(r);
  }
  pi->clusterSectors = fs_->blocksize / 512;
  sectorsPerBlock_ = fs_->blocksize / 512;
  blockCount_ = static_cast<std::uint32_t>(ext2fs_blocks_count(fs_->super));
  flags_ |= kOpen;
  return create ? ZK_OK : AfterOpen();
}

ZKRESULT EXT2_FILESYSTEM::UnInit() {
  ZKRESULT result = FILESYSTEM::UnInit();
  if (!IsOpen()) return result;
  if (errcode_t r = ext2fs_close(fs_)) return ext2MapError(r);
  fs_ = nullptr;
  flags_ = 0;
  ext2UnbindVolume(this);
  return result;
}

void EXT2_FILESYSTEM::DetachFs() {
  fs_ = nullptr;
  flags_ = 0;
}

std::uint32_t EXT2_FILESYSTEM::GetGroupMetaBlocks() const {
  if (!fs_) return 0;
  return 1024 / fs_->blocksize + static_cast<std::uint32_t>(fs_->desc_blocks) + fs_->inode_blocks_per_group;
}

ZKRESULT EXT2_FILESYSTEM::ReadBadBlocks(ext2_badblocks_list* list) {
  *list = nullptr;
  if (errcode_t r = ext2fs_read_bb_inode(fs_, list)) {
    // The library may leave a partly filled list behind on failure.
    if (*list) ext2fs_badblocks_list_free(*list);
    *list = nullptr;
    return ext2MapError(r);
  }
  return ZK_OK;
}

ZKRESULT EXT2_FILESYSTEM::GenerateBitmap(Bitmap** map, std::uint32_t /*flags*/) {
  if (!map) return ERR_INVALID_PARAMETER;
  *map = nullptr;
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  if (errcode_t r = ext2fs_read_bitmaps(fs_)) return ext2MapError(r);
  ext2_badblocks_list bad = nullptr;
  if (ZKRESULT r = ReadBadBlocks(&bad)) return r;
  Bitmap* used = new Bitmap;
  ZKRESULT r = used ? used->Create(blockCount_, 0) : ERR_OUT_OF_MEMORY;
  if (!r) {
    used->SetUnitCount(blockCount_);
    used->SetUnitsPerBit(sectorsPerBlock_);
    // Copy the library's map run by run.
    const blk64_t last = blockCount_ ? blockCount_ - 1 : 0;
    blk64_t next = fs_->super->s_first_data_block;
    while (!r && blockCount_ && next <= last) {
      blk64_t set = 0, clear = 0;
      if (ext2fs_find_first_set_block_bitmap2(fs_->block_map, next, last, &set) != 0) break;
      if (ext2fs_find_first_zero_block_bitmap2(fs_->block_map, set, last, &clear) != 0) clear = last + 1;
      r = used->Set(static_cast<std::uint32_t>(set), static_cast<std::uint32_t>(clear - set));
      next = clear;
    }
  }
  if (!r) r = MarkClaimedBlocks(fs_, used, blockCount_);
  if (!r && bad) {
    ext2_badblocks_iterate it = nullptr;
    if (ext2fs_badblocks_list_iterate_begin(bad, &it) == 0) {
      blk_t b = 0;
      while (!r && ext2fs_badblocks_list_iterate(it, &b)) r = used->ClearBit(b);
      ext2fs_badblocks_list_iterate_end(it);
    }
  }
  if (!r) r = used->SetBit(0);
  if (bad) ext2fs_badblocks_list_free(bad);
  if (r) {
    delete used;
    return r;
  }
  const std::uint32_t lastUsed = used->GetPrevSet(blockCount_);
  used->SetMark1(lastUsed == BITMAP_NONE ? 0 : lastUsed);
  used->SetMark2(GetGroupMetaBlocks());
  *map = used;
  return ZK_OK;
}

ZKRESULT EXT2_FILESYSTEM::AddInodeTablesToBitmap(const Bitmap* source, Bitmap** out) const {
  if (!source || !out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!fs_) return ERR_EXT2_NOT_OPEN;
  Bitmap* map = new Bitmap;
  ZKRESULT r = map ? map->Create(source->GetValidBits(), 0) : ERR_OUT_OF_MEMORY;
  if (!r) r = map->Copy(*source);
  for (dgrp_t g = 0; !r && g < fs_->group_desc_count; ++g)
    r = map->Set(static_cast<std::uint32_t>(ext2fs_inode_table_loc(fs_, g)), fs_->inode_blocks_per_group);
  if (r) {
    delete map;
    return r;
  }
  *out = map;
  return ZK_OK;
}

ZKRESULT EXT2_FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) {
  PI* pi = GetPI();
  if (target && pi && target->disk == pi->disk && IsOpen()) {
    // The blocks of this volume that the target's sectors overlap.
    const std::uint64_t s = pi->startSector, ownEnd = s + pi->sectorCount;
    const std::uint64_t t = target->startSector, targetEnd = t + target->sectorCount;
    const std::uint64_t from = std::max(s, t), to = std::min(ownEnd, targetEnd);
    if (from < to && targetBadSectors) {
      const auto first = static_cast<std::uint32_t>((from - s) / sectorsPerBlock_);
      const auto last = static_cast<std::uint32_t>((to - 1 - s) / sectorsPerBlock_);
      ext2_badblocks_list bad = nullptr;
      if (ZKRESULT r = ReadBadBlocks(&bad)) return r;
      errcode_t e = ext2BadBlocksToSectors(bad, &targetBadSectors, fs_->blocksize, pi->startSector, first, last);
      if (bad) ext2fs_badblocks_list_free(bad);
      if (e) return ext2MapError(e);
      targetBadSectors->Sort();
    }
  }
  return GenerateBitmap(map, BITMAP_SYSTEM_AREA | BITMAP_SECOND_MAP);
}

ZKRESULT EXT2_FILESYSTEM::AddBadSectors(SECT_LIST* sectors) {
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  if (errcode_t r = ext2fs_read_bitmaps(fs_)) return ext2MapError(r);
  ext2_badblocks_list list = nullptr;
  errcode_t r = sectors ? ext2BadBlocksFromSectors(sectors, &list, fs_) : ext2fs_badblocks_list_create(&list, 1);
  if (!r) r = ext2fs_update_bb_inode(fs_, list);
  if (list) ext2fs_badblocks_list_free(list);
  return ext2MapError(r);
}

ZKRESULT EXT2_FILESYSTEM::ClearBadClusters() {
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  // A volume that lists no bad blocks keeps its bad-block inode as it is: rewriting it would only
  // give it new times.
  ext2_badblocks_list bad = nullptr;
  if (ZKRESULT r = ReadBadBlocks(&bad)) return r;
  const bool none = !bad || ext2fs_u32_list_count(bad) == 0;
  if (bad) ext2fs_badblocks_list_free(bad);
  return none ? ZK_OK : AddBadSectors(nullptr);
}

ZKRESULT EXT2_FILESYSTEM::ResetBadClusters(SECT_LIST* sectors) {
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  if (ZKRESULT r = ClearBadClusters()) return r;
  if (!sectors) return ZK_OK;
  // The listed sectors are absolute; only those inside the partition count.
  SECT_LIST relative;
  if (ZKRESULT r = PartitionRelativeSectors(GetPI(), *sectors, &relative)) return r;
  return AddBadSectors(&relative);
}

ZKRESULT EXT2_FILESYSTEM::Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                                  COPY_EXTENT* movedTo) {
  const bool held = IsOpen();
  if (!held) {
    // A restore or copy into less room opens the volume at its old size inside the smaller
    // partition; only the blocks below the new end are read.
    claimedSectors_ = oldSize;
    const ZKRESULT r = Init();
    claimedSectors_ = 0;
    if (r) return r;
  }
  // The runs the caller moved, as the I/O manager's relocation lists.
  std::vector<EXT2_BLOCK_RANGE> from, to;
  for (const COPY_EXTENT* e = movedFrom; e; e = e->next) from.push_back({e->firstBlock, e->blockCount, nullptr});
  for (const COPY_EXTENT* e = movedTo; e; e = e->next) to.push_back({e->firstBlock, e->blockCount, nullptr});
  for (std::size_t i = 1; i < from.size(); ++i) from[i - 1].next = &from[i];
  for (std::size_t i = 1; i < to.size(); ++i) to[i - 1].next = &to[i];
  const bool relocating = !from.empty() && !to.empty();
  if (relocating) ext2SetBlockRelocation(true, from.data(), to.data());
  ZKRESULT r = ext2ResizeFs(fs_, SectorsToBlocks(newSize), nullptr, relocating ? from.data() : nullptr,
                            relocating ? to.data() : nullptr);
  if (relocating) ext2SetBlockRelocation(false, nullptr, nullptr);
  if (r != ZK_OK) {
    if (!held) UnInit();
    return r;
  }
  DetachFs();  // the resize wrote and freed the handle
  ext2UnbindVolume(this);
  return held ? Init() : ZK_OK;
}

ZKRESULT EXT2_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer || length == 0) return ERR_INVALID_PARAMETER;
  if (!IsOpen()) return ERR_EXT2_NOT_OPEN;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, fs_->super->s_volume_name, std::min<std::uint32_t>(length, sizeof(fs_->super->s_volume_name)));
  buffer[length - 1] = 0;
  return ZK_OK;
}

void ext2GroupFreeCounts(ext2_filsys fs, dgrp_t g, std::uint32_t* freeBlocks, std::uint32_t* freeInodes) {
  ext2_super_block* sb = fs->super;
  const blk64_t first = sb->s_first_data_block + blk64_t{g} * sb->s_blocks_per_group;
  const blk64_t end = std::min<blk64_t>(first + sb->s_blocks_per_group, ext2fs_blocks_count(sb));
  const blk64_t count = end > first ? end - first : 0;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((count + 7) / 8), 0);
  std::uint32_t blocks = 0;
  if (count != 0 && ext2fs_get_block_bitmap_range2(fs->block_map, first, count, bits.data()) == 0) {
    EXT2_BITS::ClearTail(bits.data(), count);
    blocks = static_cast<std::uint32_t>(count - EXT2_BITS::CountSet(bits.data(), count));
  } else {
    for (blk64_t b = first; b < end; ++b) blocks += !ext2fs_test_block_bitmap2(fs->block_map, b);
  }
  const std::uint32_t perGroup = sb->s_inodes_per_group;
  const ext2_ino_t base = g * perGroup;
  bits.assign((std::size_t{perGroup} + 7) / 8, 0);
  std::uint32_t inodes = 0;
  if (ext2fs_get_inode_bitmap_range2(fs->inode_map, base + 1, perGroup, bits.data()) == 0) {
    EXT2_BITS::ClearTail(bits.data(), perGroup);
    inodes = static_cast<std::uint32_t>(perGroup - EXT2_BITS::CountSet(bits.data(), perGroup));
  } else {
    for (ext2_ino_t i = 1; i <= perGroup; ++i) inodes += !ext2fs_test_inode_bitmap2(fs->inode_map, base + i);
  }
  if (freeBlocks) *freeBlocks = blocks;
  if (freeInodes) *freeInodes = inodes;
}

errcode_t ext2CountFree(ext2_filsys fs, std::uint64_t* freeBlocks, std::uint64_t* freeInodes) {
  if (!fs->block_map || !fs->inode_map)
    if (errcode_t e = ext2fs_read_bitmaps(fs)) return e;
  std::uint64_t blocks = 0, inodes = 0;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    std::uint32_t b = 0, i = 0;
    ext2GroupFreeCounts(fs, g, &b, &i);
    blocks += b;
    inodes += i;
  }
  if (freeBlocks) *freeBlocks = blocks;
  if (freeInodes) *freeInodes = inodes;
  return 0;
}

ZKRESULT ext2EstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors) {
  return ext2WithVolume(pi, [&](EXT2_FILESYSTEM& v) -> ZKRESULT {
    ext2_inode inode;
    if (errcode_t e = ext2fs_read_inode(v.GetFs(), EXT2_BAD_INO, &inode)) return ext2MapError(e);
    ext2_super_block* sb = v.GetFs()->super;
    // Counted from the bitmaps: the superblock's counts are stale on a volume the host had mounted,
    // and the least size of a shrink is worked out from what this says is used.
    std::uint64_t freeBlocks = 0, freeInodes = 0;
    if (errcode_t e = ext2CountFree(v.GetFs(), &freeBlocks, &freeInodes)) return ext2MapError(e);
    if (freeSectors) *freeSectors = static_cast<std::uint32_t>(freeBlocks * v.GetSectorsPerBlock());
    pi->estimateWord = static_cast<std::uint32_t>(sb->s_inodes_count - std::min<std::uint64_t>(freeInodes, sb->s_inodes_count));
    return ZK_OK;
  });
}

ZKRESULT ext2GetLabel(PI* pi, char* buffer, std::uint32_t length) {
  if (!buffer || length == 0) return ERR_INVALID_PARAMETER;
  return ext2WithVolume(pi, [&](EXT2_FILESYSTEM& v) { return v.GetVolumeLabel(buffer, length); });
}
