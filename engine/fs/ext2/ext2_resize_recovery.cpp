// ext2RecoverInterrupted: an ext2 volume whose resize was cut short, finished or put back.
//
// The record in the superblock says how far the resize got. While it moved data (stage 1) the old
// superblock, descriptors, bitmaps and resize inode were never written: the inodes of removed
// groups that already have their new numbers get their old ones back in every directory entry,
// their copies are cleared, and the bitmaps and counts are made again from the inodes; the
// partition gets its old size. Once the journal held the new layout (stage 2) the new superblock
// and descriptors are written again from it, a resize inode the new layout does without is
// cleared, and the bitmaps and counts are made again; the partition gets its new size. Either way
// the record leaves the superblock copies and, if our check finds the volume whole, the partition
// gets its type back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/ext2_resize_record.h"
#include "disk/move_marker.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE32;

namespace {

constexpr std::uint8_t kExt2Type = 0x83;
constexpr std::uint32_t kSectorBytes = 512;

// The volume object of the partition, opened for the recovery and closed (written) with it.
class VOLUME {
 public:
  explicit VOLUME(PI* pi) {
    result_ = OpenFileSystem(pi, &fs_, 0, FS_EXT2);
    v_ = dynamic_cast<EXT2_FILESYSTEM*>(fs_);
    if (result_ == ZK_OK && !v_) result_ = ERR_INVALID_PARAMETER;
    if (result_ == ZK_OK && !v_->IsOpen()) result_ = v_->Init();
  }
  ~VOLUME() {
    if (v_) v_->UnInit();
    if (fs_) CloseFileSystem(fs_);
  }
  ZKRESULT Result() const { return result_; }
  ext2_filsys Fs() const { return v_->GetFs(); }
  // Writes what is dirty and closes the library handle.
  ZKRESULT Close() { return v_->UnInit(); }

 private:
  FILESYSTEM* fs_ = nullptr;
  EXT2_FILESYSTEM* v_ = nullptr;
  ZKRESULT result_ = ZK_OK;
};

// Directory entries naming a copy (the new number) name the original again.
struct UNDO_CONTEXT {
  const std::vector<std::pair<ext2_ino_t, ext2_ino_t>>* byCopy;  // (copy, original) by copy
};

int RenameEntry(ext2_ino_t, int, ext2_dir_entry* entry, int, int, char*, void* priv) {
  const auto* c = static_cast<UNDO_CONTEXT*>(priv);
  auto it = std::lower_bound(c->byCopy->begin(), c->byCopy->end(), entry->inode,
                             [](const std::pair<ext2_ino_t, ext2_ino_t>& p, ext2_ino_t v) { return p.first < v; });
  if (entry->inode == 0 || it == c->byCopy->end() || it->first != entry->inode) return 0;
  entry->inode = it->second;
  return DIRENT_CHANGED;
}

// The inodes a shrink to newBlocks renumbers, as its plan made them from the old inode bitmap
// (never written before the new layout): every directory entry that names a copy names the
// original again, and the copies are cleared.
errcode_t UndoRenumbering(ext2_filsys fs, std::uint32_t newBlocks) {
  ext2_super_block* sb = fs->super;
  const blk64_t perGroup = sb->s_blocks_per_group;
  if (newBlocks <= sb->s_first_data_block || perGroup == 0) return EXT2_ET_TOOSMALL;
  const std::uint64_t groups = (newBlocks - sb->s_first_data_block + perGroup - 1) / perGroup;
  const std::uint64_t newCount = groups * sb->s_inodes_per_group;
  if (newCount >= sb->s_inodes_count) return 0;  // a grow renumbers nothing
  if (errcode_t r = ext2fs_read_inode_bitmap(fs)) return r;
  std::vector<std::pair<ext2_ino_t, ext2_ino_t>> map;
  if (!ext2PlanRenumbering(fs->inode_map, fs->inode_map, EXT2_FIRST_INODE(sb), static_cast<ext2_ino_t>(newCount),
                           sb->s_inodes_count, &map))
    return 0;  // the resize refused such a plan before writing
  if (map.empty()) return 0;
  std::vector<std::pair<ext2_ino_t, ext2_ino_t>> byCopy;
  for (const auto& [original, copy] : map) byCopy.emplace_back(copy, original);
  std::sort(byCopy.begin(), byCopy.end());

  UNDO_CONTEXT context{&byCopy};
  ext2_inode_scan scan = nullptr;
  if (errcode_t r = ext2fs_open_inode_scan(fs, 0, &scan)) return r;
  std::vector<ext2_ino_t> directories;
  for (;;) {
    ext2_ino_t ino = 0;
    ext2_inode inode;
    if (errcode_t r = ext2fs_get_next_inode(scan, &ino, &inode)) {
      ext2fs_close_inode_scan(scan);
      return r;
    }
    if (ino == 0) break;
    // Only directories of the old layout: a copy's blocks are its original's.
    if (inode.i_links_count && LINUX_S_ISDIR(inode.i_mode) && ext2fs_test_inode_bitmap2(fs->inode_map, ino) &&
        !std::binary_search(byCopy.begin(), byCopy.end(), std::make_pair(ino, ext2_ino_t{0}),
                            [](const auto& a, const auto& b) { return a.first < b.first; }))
      directories.push_back(ino);
  }
  ext2fs_close_inode_scan(scan);
  for (ext2_ino_t dir : directories)
    if (errcode_t r = ext2fs_dir_iterate2(fs, dir, 0, nullptr, RenameEntry, &context)) return r;
  std::vector<char> zero(EXT2_INODE_SIZE(sb), 0);
  for (const auto& [copy, original] : byCopy)
    if (errcode_t r = ext2fs_write_inode_full(fs, copy, reinterpret_cast<ext2_inode*>(zero.data()),
                                              static_cast<int>(zero.size())))
      return r;
  return 0;
}

struct REBUILD {
  ext2_filsys fs;
};

int MarkBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t, blk64_t, int, void*) {
  if (*block >= fs->super->s_first_data_block && *block < ext2fs_blocks_count(fs->super))
    ext2fs_mark_block_bitmap2(fs->block_map, *block);
  return 0;
}

// The block and inode bitmaps and every count made again from the layout and the inodes: an inode
// is in use when it has links (or is one of the reserved ones), and so are its blocks.
errcode_t RebuildMaps(ext2_filsys fs) {
  if (errcode_t r = ext2fs_read_bitmaps(fs)) return r;
  ext2fs_clear_block_bitmap(fs->block_map);
  ext2fs_clear_inode_bitmap(fs->inode_map);
  ext2_super_block* sb = fs->super;
  const dgrp_t groups = fs->group_desc_count;
  std::vector<std::uint32_t> directories(groups, 0);
  for (dgrp_t g = 0; g < groups; ++g) {
    ext2fs_reserve_super_and_bgd(fs, g, fs->block_map);
    ext2fs_mark_block_bitmap2(fs->block_map, ext2fs_block_bitmap_loc(fs, g));
    ext2fs_mark_block_bitmap2(fs->block_map, ext2fs_inode_bitmap_loc(fs, g));
    ext2fs_mark_block_bitmap_range2(fs->block_map, ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group);
  }
  std::vector<char> buffer(3 * std::size_t{fs->blocksize});
  ext2_inode_scan scan = nullptr;
  if (errcode_t r = ext2fs_open_inode_scan(fs, 0, &scan)) return r;
  errcode_t result = 0;
  for (;;) {
    ext2_ino_t ino = 0;
    ext2_inode inode;
    if ((result = ext2fs_get_next_inode(scan, &ino, &inode)) != 0 || ino == 0) break;
    const bool reserved = ino < EXT2_FIRST_INODE(sb);
    if (!reserved && inode.i_links_count == 0) continue;
    ext2fs_mark_inode_bitmap2(fs->inode_map, ino);
    if (!reserved && LINUX_S_ISDIR(inode.i_mode)) ++directories[ext2fs_group_of_ino(fs, ino)];
    if (ino == EXT2_ROOT_INO && LINUX_S_ISDIR(inode.i_mode)) ++directories[0];
    if (ext2fs_inode_has_valid_blocks2(fs, &inode) &&
        (result = ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, buffer.data(), MarkBlock, nullptr)) != 0)
      break;
    blk64_t acl = ext2fs_file_acl_block(fs, &inode);
    if (acl) MarkBlock(fs, &acl, 0, 0, 0, nullptr);
  }
  ext2fs_close_inode_scan(scan);
  if (result) return result;

  std::uint64_t freeBlocks = 0;
  std::uint32_t freeInodes = 0;
  for (dgrp_t g = 0; g < groups; ++g) {
    std::uint32_t freeHere = 0;
    for (blk64_t b = ext2fs_group_first_block2(fs, g), last = ext2fs_group_last_block2(fs, g); b <= last; ++b)
      freeHere += !ext2fs_test_block_bitmap2(fs->block_map, b);
    ext2fs_bg_free_blocks_count_set(fs, g, freeHere);
    freeBlocks += freeHere;
    std::uint32_t inodesHere = 0;
    const ext2_ino_t base = g * sb->s_inodes_per_group;
    for (ext2_ino_t i = 1; i <= sb->s_inodes_per_group; ++i)
      inodesHere += !ext2fs_test_inode_bitmap2(fs->inode_map, base + i);
    ext2fs_bg_free_inodes_count_set(fs, g, inodesHere);
    freeInodes += inodesHere;
    ext2fs_bg_used_dirs_count_set(fs, g, directories[g]);
  }
  ext2fs_free_blocks_count_set(sb, freeBlocks);
  sb->s_free_inodes_count = freeInodes;
  ext2fs_mark_bb_dirty(fs);
  ext2fs_mark_ib_dirty(fs);
  ext2fs_mark_super_dirty(fs);
  return 0;
}

// The new superblock and descriptors from the journal the record names, back in their places;
// false when the journal does not hold what the record says.
ZKRESULT ReplayJournal(zkhandle handle, const EXT2_RESIZE_RECORD& record, std::uint32_t blockSize, bool* replayed) {
  *replayed = false;
  const std::uint32_t sectorsPerBlock = blockSize / kSectorBytes;
  if (record.journalBlocks < 2 || record.journalBlocks > 4096 ||
      std::uint64_t{record.journalBlock + record.journalBlocks} * sectorsPerBlock > 0xFFFFFFFFull)
    return ZK_OK;
  const std::size_t bytes = std::size_t{record.journalBlocks} * blockSize;
  std::vector<std::uint8_t> journal(bytes);
  if (ZKRESULT r = zkLogRead(handle, record.journalBlock * sectorsPerBlock, journal.data(),
                             record.journalBlocks * sectorsPerBlock))
    return r;
  EXT2_RESIZE_RECORD kept;
  const std::uint8_t* super = journal.data();
  if (!ReadExt2ResizeRecord(super, &kept) || kept.stage != kExt2ResizeCommitting || kept.newBlocks != record.newBlocks ||
      kept.journalBlock != record.journalBlock || kept.journalBlocks != record.journalBlocks ||
      ext2ResizeJournalCrc(journal.data(), bytes) != record.journalCrc)
    return ZK_OK;
  // The journal's superblock must describe the layout whose descriptors follow it.
  if (LoadLE16(super + 56) != EXT2_SUPER_MAGIC || LoadLE32(super + 4) != record.newBlocks ||
      (1024u << LoadLE32(super + 24)) != blockSize || LoadLE32(super + 32) == 0)
    return ZK_OK;
  const std::uint32_t first = LoadLE32(super + 20), perGroup = LoadLE32(super + 32);
  if (first >= record.newBlocks) return ZK_OK;
  const std::uint64_t groups = (std::uint64_t{record.newBlocks} - first + perGroup - 1) / perGroup;
  const std::uint64_t descBlocks = (groups + blockSize / 32 - 1) / (blockSize / 32);
  if (descBlocks + 1 != record.journalBlocks) return ZK_OK;
  // The descriptors first, the superblock last: a cut between leaves the journal to do it again.
  if (ZKRESULT r = zkLogWrite(handle, (first + 1) * sectorsPerBlock, journal.data() + blockSize,
                              static_cast<std::uint32_t>(descBlocks) * sectorsPerBlock))
    return r;
  if (ZKRESULT r = zkLogWrite(handle, kExt2SuperblockOffset / kSectorBytes, super, kExt2SuperblockSize / kSectorBytes))
    return r;
  *replayed = true;
  return ZK_OK;
}

// A resize inode the new layout does without (its feature cleared) is cleared.
errcode_t ClearDroppedResizeInode(ext2_filsys fs) {
  if (ext2fs_has_feature_resize_inode(fs->super)) return 0;
  ext2_inode inode;
  if (errcode_t r = ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode)) return r;
  static const ext2_inode kEmpty{};
  if (std::memcmp(&inode, &kEmpty, sizeof inode) == 0) return 0;
  ext2_inode empty{};
  return ext2fs_write_inode(fs, EXT2_RESIZE_INO, &empty);
}

// The volume as the stage left it made whole, checked, and the record gone from every copy.
ZKRESULT MendVolume(PI* pi, const EXT2_RESIZE_RECORD* record, bool* whole) {
  *whole = false;
  VOLUME volume(pi);
  if (ZKRESULT r = volume.Result()) return r;
  ext2_filsys fs = volume.Fs();
  // From the commit on, the resize writes the new layout into every superblock and descriptor
  // copy: a cut there leaves them part old, part new, and all of them are written again here.
  if (record && record->stage == kExt2ResizeCommitting) fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
  if (record) {
    errcode_t e = record->stage == kExt2ResizeMoving ? UndoRenumbering(fs, record->newBlocks) : ClearDroppedResizeInode(fs);
    if (!e) e = RebuildMaps(fs);
    if (!e) e = ext2fs_write_bitmaps(fs);
    if (!e) e = ext2fs_flush(fs);
    if (e) return ext2MapError(e);
  }
  if (ZKRESULT r = ext2CheckFs(fs, 0, nullptr)) {
    DbgPrint("ext2RecoverInterrupted: the check finds %lu; partition at %lu left marked\n", r,
             static_cast<unsigned long>(pi->startSector));
    return ZK_OK;
  }
  ClearExt2ResizeRecord(reinterpret_cast<std::uint8_t*>(fs->super));
  ext2fs_mark_super_dirty(fs);
  if (ZKRESULT r = volume.Close()) return r;
  *whole = true;
  return ZK_OK;
}

}  // namespace

ZKRESULT ext2RecoverInterrupted(PI* pi, bool* recovered) {
  if (!pi || !recovered) return ERR_INVALID_PARAMETER;
  *recovered = false;
  std::vector<std::uint8_t> super(kExt2SuperblockSize);
  EXT2_RESIZE_RECORD record;
  bool hasRecord = false;
  {
    zkhandle handle = 0;
    if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
    ZKRESULT r = zkLogRead(handle, kExt2SuperblockOffset / kSectorBytes, super.data(), kExt2SuperblockSize / kSectorBytes);
    if (r == ZK_OK && LoadLE16(&super[56]) != EXT2_SUPER_MAGIC) r = ERR_EXT2_BAD_SUPER_MAGIC;
    const std::uint32_t logSize = LoadLE32(&super[24]);
    if (r == ZK_OK && logSize > 2) r = ERR_EXT2_BLOCK_SIZE;
    hasRecord = r == ZK_OK && ReadExt2ResizeRecord(super.data(), &record);
    const std::uint32_t blocks = LoadLE32(&super[4]);
    if (r == ZK_OK && hasRecord) {
      if (record.stage == kExt2ResizeCommitting) {
        // A grow gave the partition its new size before its first block moved.
        if (pi->sectorCount < record.newSectors) r = SetPartitionSize(pi, record.newSectors);
        // A shrink's journal lies in its cut area: a partition already cut had its new layout
        // written whole before, and needs no journal.
        const std::uint64_t journalEnd =
            (std::uint64_t{record.journalBlock} + record.journalBlocks) * ((1024u << logSize) / kSectorBytes);
        const bool committed = journalEnd > pi->sectorCount && blocks == record.newBlocks;
        bool replayed = committed;
        if (r == ZK_OK && !committed) r = ReplayJournal(handle, record, 1024u << logSize, &replayed);
        if (r == ZK_OK && !replayed) {
          DbgPrint("ext2RecoverInterrupted: the journal does not hold the new layout; partition at %lu left marked\n",
                   static_cast<unsigned long>(pi->startSector));
          zkLogClose(handle);
          return ZK_OK;
        }
      } else if (blocks != record.oldBlocks) {
        DbgPrint("ext2RecoverInterrupted: %lu blocks fit neither side of the record; partition at %lu left marked\n",
                 blocks, static_cast<unsigned long>(pi->startSector));
        zkLogClose(handle);
        return ZK_OK;
      }
    }
    zkLogClose(handle);
    if (r != ZK_OK) return r;
  }
  // Without a record the resize had finished all but giving the type back; the volume must lie in
  // the partition.
  if (!hasRecord) {
    // A move cut short is the disk layer's to finish, whatever the volume looks like.
    MOVE_RECORD moving;
    if (pi->startSector <= 0xFFFFFFFFu && FindInterruptedMove(pi->disk, static_cast<std::uint32_t>(pi->startSector), &moving))
      return ZK_OK;
    const std::uint64_t sectors = std::uint64_t{LoadLE32(&super[4])} * ((1024u << LoadLE32(&super[24])) / kSectorBytes);
    if (sectors > pi->sectorCount) return ZK_OK;
  }
  // The partition takes the size of the side the volume is now on, before the record goes.
  if (hasRecord) {
    const std::uint32_t size = record.stage == kExt2ResizeCommitting ? record.newSectors : record.oldSectors;
    if (size != pi->sectorCount)
      if (ZKRESULT r = SetPartitionSize(pi, size)) return r;
  }
  bool whole = false;
  if (ZKRESULT r = MendVolume(pi, hasRecord ? &record : nullptr, &whole)) return r;
  if (!whole) return ZK_OK;
  const std::uint8_t type = hasRecord && record.typeByte != kExt2InProgressType ? record.typeByte : kExt2Type;
  if (pi->typeByte != type) {
    const ZKRESULT r = SetPartitionType(pi, type, FS_EXT2);
    if (r != ZK_OK && r != ERR_GPT_DISK) return r;
  }
  *recovered = true;
  return ZK_OK;
}
