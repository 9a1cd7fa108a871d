// The ext2 resizer: a second library handle carries the new layout; blocks, inode tables and
// inodes move to where that layout wants them, and the new handle is written last.
//
// Order of the writes, and what a stop between them leaves:
//   0. (a resize of a partition) the resize record goes into the superblock and the partition is
//      marked as work under way; a grow gives the partition its new size;
//   1. data blocks are copied to blocks that are free in both layouts (the old volume still names
//      the old copies, which stay untouched);
//   2. block pointers and, on a shrink, inodes of removed groups are rewritten through the old
//      handle; directory entries are switched to the new inode numbers;
//   3. inode tables that must move are copied to blocks that are free in both layouts;
//   4. (a resize of a partition) the new superblock and descriptors go to journal blocks that are
//      free in both layouts, and the record says so;
//   5. the new superblock, descriptors and bitmaps are written.
// Up to step 4 no block that the old superblock, descriptors, bitmaps, inode tables or resize
// inode use is written other than the inodes and directory entries of step 2: the old layout is
// whole apart from its bitmaps and the inodes given new numbers, which the recovery puts back
// (ext2_resize_recovery.cpp). From step 4 on the recovery writes the new layout again from the
// journal. The partition is only cut after step 5.
#include "engine/fs/ext2/ext2_resize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/engine_texts.h"
#include "disk/ext2_resize_record.h"
#include "disk/move_marker.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/unordered_writes.h"
#include "engine/fs/ext2/ext2_bits.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_io_manager.h"
#include "engine/fs/ext2/ext2_progress.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"
#include "foundation/ui_bridge.h"

namespace {

// Per-block marks of the plan.
constexpr std::uint8_t kReserved = 0x01;  // must be free of data in the new layout
constexpr std::uint8_t kOldMeta = 0x02;   // superblock copy, descriptors, bitmap or inode table of the old layout
constexpr std::uint8_t kMove = 0x04;      // data that must leave its block
constexpr std::uint8_t kNewMeta = 0x08;   // bitmap or inode table of the new layout
constexpr std::uint8_t kHold = 0x10;      // an old inode table that moves: nothing may land there before it has
constexpr std::uint8_t kBad = 0x20;       // listed in the bad-blocks inode
constexpr std::uint8_t kDropped = 0x40;   // the resize inode's block, freed by the new layout
constexpr std::uint8_t kJournal = 0x80;   // holds the new superblock and descriptors before they are written
// Blocks nothing may be written to before the new layout is: the old layout's metadata and the
// resize inode's blocks, which the old superblock still names.
constexpr std::uint8_t kOldLayout = kOldMeta | kDropped;

// The line said when a resize leaves the reserved descriptor blocks out.
constexpr std::uint32_t kMsgResizeInodeDropped = 605;

struct BlockMove {
  blk64_t from, to;
};

class Resizer {
 public:
  Resizer(ext2_filsys fs, EXT2_PROGRESS_CONTEXT* progress, const EXT2_BLOCK_RANGE* from, const EXT2_BLOCK_RANGE* to,
          EXT2_RESIZE_MARK* mark)
      : old_(fs), progress_(progress), mark_(mark) {
    // Block by block, where a copy that resized on the fly put the blocks beyond the new end.
    std::uint32_t fromLeft = 0, toLeft = 0, f = 0, t = 0;
    while (from && to) {
      if (fromLeft == 0) f = from->first, fromLeft = from->count;
      if (toLeft == 0) t = to->first, toLeft = to->count;
      const std::uint32_t n = std::min(fromLeft, toLeft);
      for (std::uint32_t i = 0; i < n; ++i) relocated_.push_back({f + i, t + i});
      f += n, t += n, fromLeft -= n, toLeft -= n;
      if (fromLeft == 0) from = from->next;
      if (toLeft == 0) to = to->next;
    }
    std::sort(relocated_.begin(), relocated_.end(), [](const BlockMove& a, const BlockMove& b) { return a.from < b.from; });
  }
  ~Resizer() {
    if (new_) ext2fs_free(new_);
  }
  errcode_t Run(std::uint64_t newBlocks);
  bool DroppedResizeInode() const { return dropResizeInode_; }

 private:
  errcode_t Plan(std::uint64_t newBlocks);
  errcode_t AdjustSuper(std::uint64_t newBlocks);
  errcode_t MarkBadBlocks();
  errcode_t DropResizeInode();
  static int DropBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* self);
  errcode_t PlaceGroupTables();
  errcode_t AllocateRun(dgrp_t group, blk_t count, blk64_t* at);
  errcode_t PlanMoves();
  errcode_t MoveBlocks();
  errcode_t RenumberInodes();
  errcode_t FixInodes();
  errcode_t FixDirectories();
  errcode_t MoveInodeTables();
  errcode_t ZeroNewInodeTables();
  void CountSummary();
  errcode_t PlaceJournal();
  errcode_t Begin();
  errcode_t WriteJournal();
  errcode_t WriteRecord();
  bool Cancelled(int pass, unsigned long done, unsigned long total) {
    return progress_ && ext2ProgressCallback(progress_, pass, done, total) != 0;
  }

  static int TranslateBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* self);
  errcode_t TranslateBlocks(ext2_ino_t ino, ext2_inode* inode, char* buffer);

  bool OldUsed(blk64_t b) const {
    return b < oldBlocks_ && !(marks_[b] & kDropped) && ext2fs_test_block_bitmap2(old_->block_map, b);
  }
  bool NewUsed(blk64_t b) const { return ext2fs_test_block_bitmap2(new_->block_map, b); }
  blk64_t GroupFirst(dgrp_t g) const { return first_ + blk64_t{g} * perGroup_; }
  blk64_t GroupLast(ext2_filsys fs, dgrp_t g) const {
    return std::min<blk64_t>(GroupFirst(g) + perGroup_, ext2fs_blocks_count(fs->super)) - 1;
  }
  blk64_t Translate(blk64_t b) const {
    auto it = std::lower_bound(moves_.begin(), moves_.end(), b, [](const BlockMove& m, blk64_t v) { return m.from < v; });
    return it != moves_.end() && it->from == b ? it->to : 0;
  }

  ext2_filsys old_;
  ext2_filsys new_ = nullptr;
  EXT2_PROGRESS_CONTEXT* progress_;
  EXT2_RESIZE_MARK* mark_;
  EXT2_RESIZE_RECORD record_;
  blk64_t journal_ = 0, journalBlocks_ = 0;
  blk64_t first_ = 0, perGroup_ = 0, oldBlocks_ = 0, newBlocks_ = 0;
  dgrp_t oldGroups_ = 0, newGroups_ = 0;
  std::vector<std::uint8_t> marks_;
  std::vector<BlockMove> moves_;                             // by source block
  std::vector<std::size_t> copies_;                          // moves whose data must be copied
  std::vector<BlockMove> relocated_;                         // already in place on the disk, by source block
  std::vector<std::pair<ext2_ino_t, ext2_ino_t>> inodeMap_;  // old -> new, by old number
  std::vector<std::pair<blk64_t, ext2_ino_t>> dirBlocks_;    // directory blocks (new numbers) and their inode
  std::vector<blk64_t> oldTables_;                           // old inode-table location per group
  blk64_t cursor_ = 0;
  int cursorPass_ = 1;
  bool iterateDirectory_ = false;
  ext2_ino_t iterateInode_ = 0;
  bool dropResizeInode_ = false;
};

errcode_t Resizer::Run(std::uint64_t newBlocks) {
  if (errcode_t r = ext2fs_read_bitmaps(old_)) return r;
  if (errcode_t r = Plan(newBlocks)) return r;
  // Nothing has been written so far: every refusal above leaves the volume as it was.
  if (errcode_t r = Begin()) return r;
  // From here the order that matters is the one between the steps: the moved data is synced
  // before any inode names it, and the inodes before the inode tables' copies overwrite what they
  // named; what follows goes out with the journal. The primary superblock is only written once
  // everything before it is synced. The writes within a step need no order.
  UNORDERED_WRITES steps;
  if (errcode_t r = MoveBlocks()) return r;
  if (errcode_t r = FixInodes()) return r;
  if (errcode_t r = FixDirectories()) return r;
  if (errcode_t r = MoveInodeTables()) return r;
  if (errcode_t r = ZeroNewInodeTables()) return r;
  CountSummary();
  // The zeroed inode tables of new groups go out with the journal, synced once before the record
  // says the journal holds the new layout.
  if (errcode_t r = WriteJournal()) return r;
  if (dropResizeInode_) {
    // The new layout has no reserved descriptor blocks: the resize inode goes with them. The old
    // superblock still names it until the journal holds the new layout.
    ext2_inode empty;
    std::memset(&empty, 0, sizeof(empty));
    if (errcode_t r = ext2fs_write_inode(new_, EXT2_RESIZE_INO, &empty)) return r;
  }
  Cancelled(5, 99, 100);
  ext2fs_mark_super_dirty(new_);
  ext2fs_mark_bb_dirty(new_);
  ext2fs_mark_ib_dirty(new_);
  // The library opens a volume to rewrite only its primary superblock and descriptors; every
  // backup copy must describe the new layout too (a check that falls back on one would otherwise
  // take the volume for its old size), and the new groups need theirs.
  new_->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
  errcode_t r = ext2fs_close2(new_, 0);
  if (r) return r;  // the handle is freed only by a close that succeeded
  new_ = nullptr;
  if (ZKRESULT e = steps.End()) return e;  // an engine code: passes the error map unchanged
  Cancelled(5, 100, 100);
  return 0;
}

errcode_t Resizer::Plan(std::uint64_t newBlocks) {
  ext2_super_block* sb = old_->super;
  first_ = sb->s_first_data_block;
  perGroup_ = sb->s_blocks_per_group;
  oldBlocks_ = ext2fs_blocks_count(sb);
  oldGroups_ = old_->group_desc_count;
  if (errcode_t r = ext2fs_dup_handle(old_, &new_)) return r;
  if (errcode_t r = AdjustSuper(newBlocks)) return r;
  const blk64_t span = std::max(oldBlocks_, newBlocks_);
  marks_.assign(span, 0);
  oldTables_.resize(oldGroups_);

  // The old layout's metadata.
  for (dgrp_t g = 0; g < oldGroups_; ++g) {
    const blk64_t start = GroupFirst(g);
    if (ext2fs_bg_has_super(old_, g))
      for (blk64_t b = start; b <= start + old_->desc_blocks && b < oldBlocks_; ++b) marks_[b] |= kOldMeta;
    const blk64_t bb = ext2fs_block_bitmap_loc(old_, g), ib = ext2fs_inode_bitmap_loc(old_, g);
    oldTables_[g] = ext2fs_inode_table_loc(old_, g);
    if (bb >= oldBlocks_ || ib >= oldBlocks_ || oldTables_[g] + old_->inode_blocks_per_group > oldBlocks_)
      return EXT2_ET_GDESC_BAD_INODE_TABLE;
    marks_[bb] |= kOldMeta;
    marks_[ib] |= kOldMeta;
    for (blk64_t b = 0; b < old_->inode_blocks_per_group; ++b) marks_[oldTables_[g] + b] |= kOldMeta;
  }
  if (errcode_t r = MarkBadBlocks()) return r;
  if (errcode_t r = DropResizeInode()) return r;
  // What the new layout keeps free of data: the cut area, and each superblock copy with its descriptors.
  for (blk64_t b = newBlocks_; b < span; ++b) marks_[b] |= kReserved;
  for (dgrp_t g = 0; g < newGroups_; ++g) {
    if (!ext2fs_bg_has_super(new_, g)) continue;
    const blk64_t start = GroupFirst(g);
    for (blk64_t b = start; b <= start + new_->desc_blocks; ++b) marks_[b] |= kReserved;
  }
  if (errcode_t r = PlaceGroupTables()) return r;
  // Data in a reserved block moves; a bad block cannot.
  for (blk64_t b = first_; b < oldBlocks_; ++b) {
    if (!(marks_[b] & kReserved) || (marks_[b] & kOldMeta) || !OldUsed(b)) continue;
    if (marks_[b] & kBad) return EXT2_ET_BAD_BLOCK_IN_INODE_TABLE;
    marks_[b] |= kMove;
  }
  if (errcode_t r = RenumberInodes()) return r;
  if (errcode_t r = PlaceJournal()) return r;
  return PlanMoves();
}

errcode_t Resizer::AdjustSuper(std::uint64_t newBlocks) {
  ext2_super_block* sb = new_->super;
  std::uint64_t blocks = ext2ResizeBlockCount(old_, newBlocks);
  if (!relocated_.empty() && blocks < newBlocks && newBlocks < oldBlocks_) {
    // Blocks already copied into the tail stay inside the volume: the last group keeps the tail
    // when its own bitmaps and inode table lie below the new end.
    const dgrp_t last = static_cast<dgrp_t>((newBlocks - 1 - first_) / perGroup_);
    const blk64_t end = std::max({ext2fs_block_bitmap_loc(old_, last), ext2fs_inode_bitmap_loc(old_, last),
                                  ext2fs_inode_table_loc(old_, last) + old_->inode_blocks_per_group - 1});
    if (end < newBlocks) blocks = newBlocks;
  }
  if (blocks == 0) return EXT2_ET_TOOSMALL;
  newBlocks_ = blocks;
  newGroups_ = static_cast<dgrp_t>((blocks - first_ + perGroup_ - 1) / perGroup_);
  const std::uint64_t inodes = std::uint64_t{sb->s_inodes_per_group} * newGroups_;
  if (inodes > 0xFFFFFFFFull) return EXT2_ET_TOO_MANY_INODES;
  // The inodes in use as the bitmaps count them (the superblock's count may be stale).
  std::uint64_t freeInodes = 0;
  if (errcode_t r = ext2CountFree(old_, nullptr, &freeInodes)) return r;
  if (inodes + freeInodes < old_->super->s_inodes_count) return ERR_EXT2_NO_ROOM;

  const std::uint64_t oldReserved = ext2fs_r_blocks_count(old_->super);
  ext2fs_blocks_count_set(sb, blocks);
  ext2fs_r_blocks_count_set(sb, oldReserved * 100 / oldBlocks_ * blocks / 100);
  sb->s_inodes_count = static_cast<std::uint32_t>(inodes);
  const unsigned long descBlocks = ext2fs_div_ceil(newGroups_, EXT2_DESC_PER_BLOCK(sb));
  if (descBlocks > new_->desc_blocks) {
    const unsigned long bytes = new_->blocksize;
    if (errcode_t r = ext2fs_resize_mem(new_->desc_blocks * bytes, descBlocks * bytes, &new_->group_desc)) return r;
    std::memset(reinterpret_cast<char*>(new_->group_desc) + new_->desc_blocks * bytes, 0,
                (descBlocks - new_->desc_blocks) * bytes);
  }
  new_->desc_blocks = descBlocks;
  new_->group_desc_count = newGroups_;
  for (dgrp_t g = oldGroups_; g < newGroups_; ++g) {
    ext2fs_block_bitmap_loc_set(new_, g, 0);
    ext2fs_inode_bitmap_loc_set(new_, g, 0);
    ext2fs_inode_table_loc_set(new_, g, 0);
    ext2fs_bg_free_blocks_count_set(new_, g, 0);
    ext2fs_bg_free_inodes_count_set(new_, g, 0);
    ext2fs_bg_used_dirs_count_set(new_, g, 0);
    ext2fs_bg_flags_set(new_, g, 0);
    ext2fs_bg_itable_unused_set(new_, g, 0);
  }
  if (errcode_t r = ext2fs_resize_inode_bitmap2(inodes, inodes, new_->inode_map)) return r;
  const blk64_t realEnd = first_ + blk64_t{newGroups_} * perGroup_ - 1;
  if (errcode_t r = ext2fs_resize_block_bitmap2(blocks - 1, realEnd, new_->block_map)) return r;
  if (blocks > oldBlocks_) ext2fs_unmark_block_bitmap_range2(new_->block_map, oldBlocks_, blocks - oldBlocks_);
  return 0;
}

errcode_t Resizer::MarkBadBlocks() {
  ext2_badblocks_list bad = nullptr;
  if (errcode_t r = ext2fs_read_bb_inode(old_, &bad)) return r;
  if (!bad) return 0;
  ext2_badblocks_iterate it = nullptr;
  if (ext2fs_badblocks_list_iterate_begin(bad, &it) == 0) {
    blk_t b = 0;
    while (ext2fs_badblocks_list_iterate(it, &b))
      if (b < marks_.size()) marks_[b] |= kBad;
    ext2fs_badblocks_list_iterate_end(it);
  }
  ext2fs_badblocks_list_free(bad);
  return 0;
}

// The reserved descriptor blocks after each superblock copy are laid out for the old group count;
// the new layout does without them: the feature is cleared and the resize inode's blocks (its
// index block and every reserved block) are free in the new map.
errcode_t Resizer::DropResizeInode() {
  if (!ext2fs_has_feature_resize_inode(old_->super)) return 0;
  dropResizeInode_ = true;
  if (errcode_t r = ext2fs_block_iterate3(old_, EXT2_RESIZE_INO, BLOCK_FLAG_READ_ONLY, nullptr, DropBlock, this))
    return r;
  ext2fs_clear_feature_resize_inode(new_->super);
  new_->super->s_reserved_gdt_blocks = 0;
  return 0;
}

int Resizer::DropBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* self) {
  auto* r = static_cast<Resizer*>(self);
  if (*block >= r->oldBlocks_) return BLOCK_ABORT;
  if (r->marks_[*block] & kOldMeta) return 0;  // never the case on a sound volume; kept as it is
  r->marks_[*block] |= kDropped;
  if (*block < r->newBlocks_) ext2fs_unmark_block_bitmap2(r->new_->block_map, *block);
  return 0;
}

// Bitmaps and inode tables of surviving groups that lie in a reserved block get a new place in
// their group; new groups get theirs. Blocks the new layout frees or takes are set in its map.
errcode_t Resizer::PlaceGroupTables() {
  const dgrp_t kept = std::min(oldGroups_, newGroups_);
  const blk_t tableBlocks = old_->inode_blocks_per_group;
  auto reserved = [&](blk64_t at, blk64_t count) {
    for (blk64_t b = at; b < at + count; ++b)
      if (marks_[b] & kReserved) return true;
    return false;
  };
  // Descriptor blocks the new layout no longer needs.
  for (dgrp_t g = 0; g < kept; ++g) {
    if (!ext2fs_bg_has_super(old_, g) || new_->desc_blocks >= old_->desc_blocks) continue;
    const blk64_t start = GroupFirst(g);
    ext2fs_unmark_block_bitmap_range2(new_->block_map, start + 1 + new_->desc_blocks,
                                      old_->desc_blocks - new_->desc_blocks);
  }
  for (dgrp_t g = 0; g < kept; ++g) {
    const blk64_t bb = ext2fs_block_bitmap_loc(old_, g), ib = ext2fs_inode_bitmap_loc(old_, g);
    if (reserved(bb, 1)) {
      ext2fs_unmark_block_bitmap2(new_->block_map, bb);
      ext2fs_block_bitmap_loc_set(new_, g, 0);
    }
    if (reserved(ib, 1)) {
      ext2fs_unmark_block_bitmap2(new_->block_map, ib);
      ext2fs_inode_bitmap_loc_set(new_, g, 0);
    }
    if (reserved(oldTables_[g], tableBlocks)) {
      ext2fs_unmark_block_bitmap_range2(new_->block_map, oldTables_[g], tableBlocks);
      for (blk64_t b = oldTables_[g]; b < oldTables_[g] + tableBlocks; ++b) marks_[b] |= kHold;
      ext2fs_inode_table_loc_set(new_, g, 0);
    }
  }
  for (dgrp_t g = 0; g < newGroups_; ++g) {
    if (!ext2fs_bg_has_super(new_, g)) continue;
    ext2fs_mark_block_bitmap_range2(new_->block_map, GroupFirst(g), 1 + new_->desc_blocks);
  }
  for (dgrp_t g = 0; g < newGroups_; ++g) {
    blk64_t at = 0;
    if (!ext2fs_block_bitmap_loc(new_, g)) {
      if (errcode_t r = AllocateRun(g, 1, &at)) return r;
      ext2fs_block_bitmap_loc_set(new_, g, at);
    }
    if (!ext2fs_inode_bitmap_loc(new_, g)) {
      if (errcode_t r = AllocateRun(g, 1, &at)) return r;
      ext2fs_inode_bitmap_loc_set(new_, g, at);
    }
    if (!ext2fs_inode_table_loc(new_, g)) {
      if (errcode_t r = AllocateRun(g, tableBlocks, &at)) return r;
      ext2fs_inode_table_loc_set(new_, g, at);
    }
  }
  return 0;
}

// count blocks in a row inside the group for new metadata: first where nothing is stored in
// either layout, else over data of the old layout, which then moves.
errcode_t Resizer::AllocateRun(dgrp_t group, blk_t count, blk64_t* at) {
  const blk64_t first = GroupFirst(group), last = GroupLast(new_, group);
  for (int pass = 1; pass <= 2; ++pass) {
    auto usable = [&](blk64_t b) {
      const std::uint8_t m = marks_[b];
      if (m & (kReserved | kHold | kOldLayout | kNewMeta | kBad | kJournal)) return false;
      if (pass == 1) return !NewUsed(b) && !OldUsed(b);
      return !NewUsed(b) || OldUsed(b);  // free, or old data that can move away
    };
    blk64_t run = 0;
    for (blk64_t b = first; b <= last; ++b) {
      run = usable(b) ? run + 1 : 0;
      if (run < count) continue;
      const blk64_t start = b + 1 - count;
      for (blk64_t c = start; c <= b; ++c) {
        if (OldUsed(c)) marks_[c] |= kMove;
        marks_[c] |= kNewMeta;
      }
      ext2fs_mark_block_bitmap_range2(new_->block_map, start, count);
      *at = start;
      return 0;
    }
  }
  return ERR_EXT2_NO_ROOM;
}

// The inodes of removed groups get free numbers in the kept ones.
errcode_t Resizer::RenumberInodes() {
  if (!ext2PlanRenumbering(old_->inode_map, new_->inode_map, EXT2_FIRST_INODE(new_->super), new_->super->s_inodes_count,
                           old_->super->s_inodes_count, &inodeMap_))
    return ERR_EXT2_NO_ROOM;
  return 0;
}

// Where each block that must move goes; nothing is written yet.
errcode_t Resizer::PlanMoves() {
  // Targets: free in the new layout and outside what it reserves; first blocks the old layout
  // does not use either, then any.
  auto nextTarget = [&](blk64_t* to) -> errcode_t {
    for (; cursorPass_ <= 2; ++cursorPass_, cursor_ = first_) {
      if (cursor_ < first_) cursor_ = first_;
      for (; cursor_ < newBlocks_; ++cursor_) {
        if (marks_[cursor_] & (kReserved | kHold | kBad | kOldLayout | kJournal) || NewUsed(cursor_)) continue;
        if (cursorPass_ == 1 && OldUsed(cursor_)) continue;
        *to = cursor_++;
        return 0;
      }
    }
    return ERR_EXT2_NO_ROOM;
  };
  for (const BlockMove& m : relocated_)
    if (m.to < newBlocks_) marks_[m.to] |= kHold;  // taken by relocated data, never a target of a copy
  for (blk64_t b = first_; b < oldBlocks_; ++b) {
    if (!(marks_[b] & kMove)) continue;
    blk64_t to = 0;
    auto placed = std::lower_bound(relocated_.begin(), relocated_.end(), b,
                                   [](const BlockMove& m, blk64_t v) { return m.from < v; });
    if (placed != relocated_.end() && placed->from == b) {
      // Already in place on the disk: a copy that resizes on the fly wrote it there.
      to = placed->to;
      if (to >= newBlocks_ || (marks_[to] & kReserved) || NewUsed(to)) return ERR_EXT2_NO_ROOM;
      moves_.push_back({b, to});
      ext2fs_mark_block_bitmap2(new_->block_map, to);
      continue;
    } else if (errcode_t r = nextTarget(&to)) {
      return r;
    }
    ext2fs_mark_block_bitmap2(new_->block_map, to);
    moves_.push_back({b, to});
    copies_.push_back(moves_.size() - 1);
  }
  return 0;
}

errcode_t Resizer::MoveBlocks() {
  const std::vector<std::size_t>& copies = copies_;
  if (copies.empty()) return 0;
  // Copy runs whose sources and targets are both consecutive, in pieces of at most one inode table.
  const blk64_t piece = std::max<blk64_t>(old_->inode_blocks_per_group, 64);
  std::unique_ptr<char[]> buffer(new char[piece * old_->blocksize]);
  Cancelled(2, 0, copies.size());
  for (std::size_t i = 0; i < copies.size();) {
    const BlockMove& m = moves_[copies[i]];
    std::size_t n = 1;
    while (i + n < copies.size() && n < piece && moves_[copies[i + n]].from == m.from + n &&
           moves_[copies[i + n]].to == m.to + n)
      ++n;
    const int count = static_cast<int>(n);
    if (errcode_t r = io_channel_read_blk64(old_->io, m.from, count, buffer.get())) return r;
    if (errcode_t r = io_channel_write_blk64(old_->io, m.to, count, buffer.get())) return r;
    i += n;
    if (Cancelled(2, i, copies.size())) return EXT2_ET_CANCEL_REQUESTED;
  }
  return io_channel_flush(old_->io);
}

int Resizer::TranslateBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* self) {
  auto* r = static_cast<Resizer*>(self);
  int answer = 0;
  if (const blk64_t to = r->Translate(*block)) {
    *block = to;
    answer = BLOCK_CHANGED;
  }
  if (count >= 0 && r->iterateDirectory_) r->dirBlocks_.emplace_back(*block, r->iterateInode_);
  return answer;
}

// Points the inode's blocks at their new places and writes it when one moved; *inode is the
// inode as it is afterwards. An inode whose blocks are all named in it is done from its copy.
errcode_t Resizer::TranslateBlocks(ext2_ino_t ino, ext2_inode* inode, char* buffer) {
  if (!ext2BlocksAllInInode(old_, inode)) {
    if (errcode_t r = ext2fs_block_iterate3(old_, ino, 0, buffer, TranslateBlock, this)) return r;
    return ext2fs_read_inode(old_, ino, inode) != 0 ? EXT2_ET_NEXT_INODE_READ : 0;
  }
  int answers = 0;
  for (int i = 0; i < EXT2_NDIR_BLOCKS; ++i) {
    if (inode->i_block[i] == 0) continue;
    blk64_t block = inode->i_block[i];
    answers |= TranslateBlock(old_, &block, i, 0, i, this);
    inode->i_block[i] = static_cast<blk_t>(block);
  }
  return (answers & BLOCK_CHANGED) ? ext2fs_write_inode(old_, ino, inode) : 0;
}

errcode_t Resizer::FixInodes() {
  if (moves_.empty() && inodeMap_.empty()) return 0;
  const ext2_ino_t count = old_->super->s_inodes_count;
  std::unique_ptr<char[]> buffer(new char[3 * old_->blocksize]);
  // Whole on-disk inodes: what lies past the classic 128 bytes (extended attributes kept in the
  // inode) goes with an inode that gets a new number.
  const unsigned inodeSize = EXT2_INODE_SIZE(old_->super);
  std::vector<char> whole(std::max<std::size_t>(inodeSize, sizeof(ext2_inode)));
  auto* full = reinterpret_cast<ext2_inode*>(whole.data());
  Cancelled(3, 0, count);
  std::size_t renumbered = 0;
  for (ext2_ino_t ino = 1; ino <= count; ++ino) {
    if (ino % 4096 == 0 && Cancelled(3, ino, count)) return EXT2_ET_CANCEL_REQUESTED;
    if (!ext2fs_test_inode_bitmap2(old_->inode_map, ino)) continue;
    if (dropResizeInode_ && ino == EXT2_RESIZE_INO) continue;
    ext2_inode inode;
    if (errcode_t r = ext2fs_read_inode(old_, ino, &inode)) return r;
    if (inode.i_links_count == 0 && ino >= EXT2_FIRST_INODE(old_->super)) continue;
    const bool directory = LINUX_S_ISDIR(inode.i_mode);
    const bool renumber = renumbered < inodeMap_.size() && inodeMap_[renumbered].first == ino;
    if (ext2fs_inode_has_valid_blocks2(old_, &inode) && (!moves_.empty() || (directory && !inodeMap_.empty()))) {
      iterateDirectory_ = directory && !inodeMap_.empty();
      iterateInode_ = renumber ? inodeMap_[renumbered].second : ino;
      if (errcode_t r = TranslateBlocks(ino, &inode, buffer.get())) return r;
    }
    // An extended-attribute block, shared by every inode that names it, moves like data: each of
    // those inodes gets its new place.
    if (const blk64_t acl = ext2fs_file_acl_block(old_, reinterpret_cast<ext2_inode*>(&inode))) {
      if (const blk64_t to = Translate(acl)) {
        ext2fs_file_acl_block_set(old_, reinterpret_cast<ext2_inode*>(&inode), to);
        if (!renumber)
          if (errcode_t r = ext2fs_write_inode(old_, ino, &inode)) return r;
      }
    }
    if (renumber) {
      const ext2_ino_t to = inodeMap_[renumbered++].second;
      if (errcode_t r = ext2fs_read_inode_full(old_, ino, full, inodeSize)) return r;
      std::memcpy(full, &inode, sizeof(inode));
      if (errcode_t r = ext2fs_write_inode_full(old_, to, full, inodeSize)) return r;
      if (directory) {
        const dgrp_t g = ext2fs_group_of_ino(new_, to);
        ext2fs_bg_used_dirs_count_set(new_, g, ext2fs_bg_used_dirs_count(new_, g) + 1);
      }
    }
  }
  return io_channel_flush(old_->io);
}

errcode_t Resizer::FixDirectories() {
  if (inodeMap_.empty()) return 0;
  auto translate = [&](ext2_ino_t ino) -> ext2_ino_t {
    auto it = std::lower_bound(inodeMap_.begin(), inodeMap_.end(), ino,
                               [](const std::pair<ext2_ino_t, ext2_ino_t>& e, ext2_ino_t v) { return e.first < v; });
    return it != inodeMap_.end() && it->first == ino ? it->second : 0;
  };
  std::unique_ptr<char[]> buffer(new char[old_->blocksize]);
  Cancelled(4, 0, dirBlocks_.size());
  std::size_t done = 0;
  for (const auto& [block, dir] : dirBlocks_) {
    if (errcode_t r = ext2fs_read_dir_block4(old_, block, buffer.get(), 0, dir)) return r;
    bool changed = false;
    for (unsigned offset = 0; offset + 8 <= old_->blocksize;) {
      auto* entry = reinterpret_cast<ext2_dir_entry*>(buffer.get() + offset);
      unsigned length = 0;
      if (ext2fs_get_rec_len(old_, entry, &length) || length < 8 || offset + length > old_->blocksize) break;
      if (const ext2_ino_t to = entry->inode ? translate(entry->inode) : 0) {
        entry->inode = to;
        changed = true;
      }
      offset += length;
    }
    if (changed)
      if (errcode_t r = ext2fs_write_dir_block4(old_, block, buffer.get(), 0, dir)) return r;
    if (Cancelled(4, ++done, dirBlocks_.size())) return EXT2_ET_CANCEL_REQUESTED;
  }
  // No sync of its own: the recovery gives every entry that names a new number its old one back,
  // whichever of these blocks reached the disk, so they go out with the inode tables' copies.
  return 0;
}

errcode_t Resizer::MoveInodeTables() {
  const dgrp_t kept = std::min(oldGroups_, newGroups_);
  const blk_t tableBlocks = old_->inode_blocks_per_group;
  dgrp_t moving = 0;
  for (dgrp_t g = 0; g < kept; ++g) moving += ext2fs_inode_table_loc(new_, g) != oldTables_[g];
  if (moving == 0) return 0;
  std::unique_ptr<char[]> buffer(new char[std::size_t{tableBlocks} * old_->blocksize]);
  Cancelled(5, 0, moving + 1);
  dgrp_t moved = 0;
  for (dgrp_t g = 0; g < kept; ++g) {
    const blk64_t to = ext2fs_inode_table_loc(new_, g);
    if (to == oldTables_[g]) continue;
    if (errcode_t r = io_channel_read_blk64(old_->io, oldTables_[g], static_cast<int>(tableBlocks), buffer.get())) return r;
    if (errcode_t r = io_channel_write_blk64(old_->io, to, static_cast<int>(tableBlocks), buffer.get())) return r;
    if (Cancelled(5, ++moved, moving + 1)) return EXT2_ET_CANCEL_REQUESTED;
  }
  // The copies land on blocks that only the new layout names: they are synced with the journal,
  // before the record says it holds that layout.
  return 0;
}

errcode_t Resizer::ZeroNewInodeTables() {
  for (dgrp_t g = oldGroups_; g < newGroups_; ++g)
    if (errcode_t r = ext2ZeroStaleBlocks(new_->io, ext2fs_inode_table_loc(new_, g), new_->inode_blocks_per_group)) return r;
  return 0;
}

// The journal: a superblock's block and the new descriptor blocks in a row that nothing of either
// layout names while the resize runs, kept from every other write of it. It lies where it takes no
// room from the data: in the cut area of a shrink (blocks the old layout leaves free, inside the
// partition until its end is cut, which is after the commit), in the added area of a grow (outside
// the new groups' own blocks); else in blocks free in both layouts.
errcode_t Resizer::PlaceJournal() {
  if (!mark_) return 0;
  journalBlocks_ = 1 + new_->desc_blocks;
  auto usable = [&](blk64_t b) {
    if (marks_[b] & (kHold | kOldLayout | kNewMeta | kBad | kMove | kJournal)) return false;
    if (b < std::min(oldBlocks_, newBlocks_)) return !(marks_[b] & kReserved) && !OldUsed(b) && !NewUsed(b);
    if (b < oldBlocks_) return !OldUsed(b);  // the cut area
    return !NewUsed(b) && !(marks_[b] & kReserved);  // the added area
  };
  auto find = [&](blk64_t from, blk64_t to) {
    blk64_t run = 0;
    for (blk64_t b = from; b < to; ++b) {
      run = usable(b) ? run + 1 : 0;
      if (run < journalBlocks_) continue;
      journal_ = b + 1 - journalBlocks_;
      for (blk64_t c = journal_; c <= b; ++c) marks_[c] |= kJournal | kHold;
      return true;
    }
    return false;
  };
  const blk64_t kept = std::min(oldBlocks_, newBlocks_), span = std::max(oldBlocks_, newBlocks_);
  if (find(kept, span) || find(first_, kept)) return 0;
  return ERR_EXT2_NO_ROOM;
}

// The record goes into the primary superblock; the channel syncs what the step wrote before it
// (see Transfer in ext2_io_manager.cpp) and the flush syncs the record itself.
errcode_t Resizer::WriteRecord() {
  std::vector<std::uint8_t> super(SUPERBLOCK_SIZE);
  io_channel_set_blksize(old_->io, SUPERBLOCK_OFFSET);
  errcode_t r = io_channel_read_blk64(old_->io, 1, -SUPERBLOCK_SIZE, super.data());
  if (!r) {
    StoreExt2ResizeRecord(super.data(), record_);
    r = io_channel_write_blk64(old_->io, 1, -SUPERBLOCK_SIZE, super.data());
  }
  io_channel_set_blksize(old_->io, old_->blocksize);
  return r ? r : io_channel_flush(old_->io);
}

// The first writes: the record, then the mark; a grow gives the partition its new size.
// The record is synced before the mark. The mark and the new size change the same entry and go
// out as one group: a cut between them leaves the mark with the old size, which the record undoes.
errcode_t Resizer::Begin() {
  if (!mark_) return 0;
  PI* pi = mark_->pi;
  record_.stage = kExt2ResizeMoving;
  record_.typeByte = mark_->typeByte;
  record_.oldSectors = mark_->oldSectors;
  record_.newSectors = mark_->newSectors;
  record_.oldBlocks = static_cast<std::uint32_t>(oldBlocks_);
  record_.newBlocks = static_cast<std::uint32_t>(newBlocks_);
  if (errcode_t r = WriteRecord()) return r;
  mark_->recorded = true;
  UNORDERED_WRITES entry;
  const ZKRESULT t = SetPartitionType(pi, kExt2InProgressType, FS_EXT2);
  if (t != ZK_OK && t != ERR_GPT_DISK) return t;  // an engine code passes through unmapped
  mark_->marked = t == ZK_OK;
  if (mark_->newSectors > mark_->oldSectors)
    if (ZKRESULT g = SetPartitionSize(pi, mark_->newSectors)) return g;
  return entry.End();
}

// The new superblock (carrying the record of the commit) and descriptors go to the journal; then
// the record says the journal holds them. The new layout written afterwards carries the record
// only when the partition is still to be cut (a shrink): until then the recovery needs the new
// size from it. Otherwise the primary superblock written last is the end of the resize.
errcode_t Resizer::WriteJournal() {
  if (!mark_) return io_channel_flush(old_->io);
  const std::size_t bytes = journalBlocks_ * new_->blocksize;
  std::vector<std::uint8_t> journal(bytes, 0);
  record_.stage = kExt2ResizeCommitting;
  record_.journalBlock = static_cast<std::uint32_t>(journal_);
  record_.journalBlocks = static_cast<std::uint32_t>(journalBlocks_);
  std::memcpy(journal.data(), new_->super, SUPERBLOCK_SIZE);
  std::memcpy(journal.data() + new_->blocksize, new_->group_desc, new_->desc_blocks * new_->blocksize);
  record_.journalCrc = ext2ResizeJournalCrc(journal.data(), bytes);
  // The superblock in the journal carries the record too.
  StoreExt2ResizeRecord(journal.data(), record_);
  if (ext2CutsPartition(*mark_)) StoreExt2ResizeRecord(reinterpret_cast<std::uint8_t*>(new_->super), record_);
  if (errcode_t r = io_channel_write_blk64(old_->io, journal_, static_cast<int>(journalBlocks_), journal.data())) return r;
  return WriteRecord();
}

// Free counts of every group and of the volume from the new maps, a group's bits at a time.
void Resizer::CountSummary() {
  ext2_super_block* sb = new_->super;
  std::uint64_t freeBlocks = 0;
  std::uint32_t freeInodes = 0;
  for (dgrp_t g = 0; g < newGroups_; ++g) {
    std::uint32_t blocksHere = 0, inodesHere = 0;
    ext2GroupFreeCounts(new_, g, &blocksHere, &inodesHere);
    ext2fs_bg_free_blocks_count_set(new_, g, blocksHere);
    freeBlocks += blocksHere;
    ext2fs_bg_free_inodes_count_set(new_, g, inodesHere);
    freeInodes += inodesHere;
  }
  ext2fs_free_blocks_count_set(sb, freeBlocks);
  sb->s_free_inodes_count = freeInodes;
}

}  // namespace

std::uint32_t ext2ResizeJournalCrc(const std::uint8_t* journal, std::size_t bytes) {
  // Everything but the record's own bytes and what follows them in the superblock.
  const std::uint32_t crc = MoveMarkerCrc(journal, kExt2ResizeRecordOffset);
  return MoveMarkerCrcContinue(crc, journal + SUPERBLOCK_SIZE, bytes - SUPERBLOCK_SIZE);
}

bool ext2PlanRenumbering(ext2fs_inode_bitmap oldMap, ext2fs_inode_bitmap keptMap, ext2_ino_t firstInode,
                         ext2_ino_t newCount, ext2_ino_t oldCount, std::vector<std::pair<ext2_ino_t, ext2_ino_t>>* map) {
  ext2_ino_t next = firstInode;
  for (ext2_ino_t ino = newCount + 1; ino <= oldCount && ino > newCount; ++ino) {
    if (!ext2fs_test_inode_bitmap2(oldMap, ino)) continue;
    while (next <= newCount && ext2fs_test_inode_bitmap2(keptMap, next)) ++next;
    if (next > newCount) return false;
    ext2fs_mark_inode_bitmap2(keptMap, next);
    map->emplace_back(ino, next);
  }
  return true;
}

std::uint64_t ext2ResizeBlockCount(ext2_filsys fs, std::uint64_t newBlocks) {
  ext2_super_block* sb = fs->super;
  const std::uint64_t first = sb->s_first_data_block, perGroup = sb->s_blocks_per_group;
  std::uint64_t blocks = newBlocks;
  for (;;) {
    if (blocks <= first) return 0;
    const std::uint64_t groups = (blocks - first + perGroup - 1) / perGroup;
    const std::uint64_t descBlocks = ext2fs_div_ceil(groups, EXT2_DESC_PER_BLOCK(sb));
    const std::uint64_t overhead = 3 + descBlocks + fs->inode_blocks_per_group;
    const std::uint64_t rem = (blocks - first) % perGroup;
    if (groups == 1 && rem > 0 && rem < overhead) return 0;
    if (rem > 0 && rem < overhead + 50) {
      blocks -= rem;
      continue;
    }
    return blocks;
  }
}

ZKRESULT ext2ResizeFs(ext2_filsys fs, std::uint64_t newBlocks, EXT2_PROGRESS_CONTEXT* progress,
                      const EXT2_BLOCK_RANGE* movedFrom, const EXT2_BLOCK_RANGE* movedTo, EXT2_RESIZE_MARK* mark) {
  if (!fs) return ERR_INVALID_PARAMETER;
  Resizer resizer(fs, progress, movedFrom, movedTo, mark);
  const errcode_t r = resizer.Run(newBlocks);
  if (r) return ext2MapError(r);
  if (resizer.DroppedResizeInode()) {
    MSG_TABLE* table = DiskMessageTable();
    GetUIBridge()->MessageBox(table->GetString(kMsgResizeInodeDropped), MB_STATUS_ONLY | MB_ICON_INFORMATION);
  }
  // The new handle is written; the old one goes without a flush.
  ext2fs_free(fs);
  return ZK_OK;
}

namespace {

// The last steps of a resize whose new layout is written: a shrink cuts the partition and the
// record leaves every superblock copy (a grow wrote the new layout without it), and the partition
// gets its type back.
ZKRESULT FinishResize(EXT2_FILESYSTEM* v, PI* pi, const EXT2_RESIZE_MARK& mark) {
  ZKRESULT r = ZK_OK;
  const bool shrink = ext2CutsPartition(mark);
  if (shrink) r = SetPartitionSize(pi, mark.newSectors);
  if (r == ZK_OK && shrink) r = v->Init();
  if (r == ZK_OK && shrink) {
    ClearExt2ResizeRecord(reinterpret_cast<std::uint8_t*>(v->GetFs()->super));
    ext2fs_mark_super_dirty(v->GetFs());
    // The copies were written with the record in them, as the primary one was.
    v->GetFs()->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
    // The backup superblocks need no order among themselves; the close syncs them before the
    // primary one, and the group's end syncs that before the partition's type comes back.
    UNORDERED_WRITES copies;
    r = v->UnInit();
    if (ZKRESULT e = copies.End(); r == ZK_OK) r = e;
  }
  if (r == ZK_OK && mark.marked) r = SetPartitionType(pi, mark.typeByte, FS_EXT2);
  return r;
}

}  // namespace

ZKRESULT ext2Resize(PI* pi, std::uint32_t sectors, std::uint32_t /*flags*/) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_EXT2)) return r;
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(fs);
  ZKRESULT r = v ? (v->IsOpen() ? ZK_OK : v->Init()) : ERR_INVALID_PARAMETER;
  if (r == ZK_OK) {
    const std::uint64_t oldBlocks = v->GetBlockCount();
    const std::uint64_t newBlocks = v->SectorsToBlocks(sectors);
    const bool grow = newBlocks > oldBlocks;
    EXT2_PROGRESS_CONTEXT progress;
    progress.main = level.get();
    progress.firstMessageId = MSG_EXT2_RESIZE_FIRST_PASS;
    progress.table = grow ? kExt2GrowPassTable : kExt2ShrinkPassTable;
    if (newBlocks != oldBlocks) {
      EXT2_RESIZE_MARK mark;
      mark.pi = pi;
      mark.oldSectors = pi->sectorCount;
      mark.newSectors = sectors;
      mark.typeByte = pi->typeByte;
      r = ext2ResizeFs(v->GetFs(), newBlocks, &progress, nullptr, nullptr, &mark);
      ext2CloseProgressPass(&progress);
      if (r == ZK_OK) {
        v->DetachFs();
        ext2UnbindVolume(v);
        r = FinishResize(v, pi, mark);
      } else if (mark.recorded) {
        // Stopped after its first write: the recovery puts the volume and the partition back
        // (or finishes a resize whose journal was written).
        v->UnInit();
        bool recovered = false;
        const ZKRESULT again = ext2RecoverInterrupted(pi, &recovered);
        DbgPrint("ext2Resize: stopped with %lu; the volume %s (%lu)\n", r, recovered ? "is whole again" : "stays marked",
                 again);
      }
      if (r == ZK_OK) pi->fileSystemSectors = sectors;
    }
    if (r == ZK_OK) {
      level->SetRange(0, 100);
      level->SetPercent(100);
      level->Done();
    }
  }
  if (v) {
    const ZKRESULT closed = v->UnInit();
    if (r == ZK_OK) r = closed;
  }
  CloseFileSystem(fs);
  return r;
}
