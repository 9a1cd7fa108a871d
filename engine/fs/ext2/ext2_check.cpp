// The ext2 checker's passes and the filing of what they find.
#include "engine/fs/ext2/ext2_check.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_bits.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_problems.h"
#include "engine/fs/ext2/ext2_progress.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"

namespace {

using namespace ext2problem;

// Bytes of inode table read at a time (whole blocks, at least 64): fewer reads, and a buffer that
// stays small enough not to cost more in fresh pages than the reads it saves.
constexpr unsigned kScanBytes = 256 * 1024;

// One directory: the inode, what its ".." names and the directory whose entry names it.
struct DirInfo {
  ext2_ino_t inode = 0, dotdot = 0, parent = 0;
  std::uint8_t connected = 0;
};

struct DirBlock {
  ext2_ino_t inode;
  blk64_t block;
  e2_blkcnt_t index;
};

class Checker {
 public:
  Checker(ext2_filsys fs, bool repair, EXT2_PROGRESS_CONTEXT* progress)
      : fs_(fs), repair_(repair), progress_(progress), now_(static_cast<std::uint32_t>(std::time(nullptr))) {}
  // A trial run before a repairing one: nothing is filed or written, what a repair would mend is
  // passed over, and only an error no repair mends ends the run with its code.
  void MakeTrial() {
    trial_ = true;
    repair_ = false;
  }
  ZKRESULT Run();
  // True when the run met nothing to file or mend: a second run over the same volume would
  // find nothing either.
  bool FoundNothing() const { return findings_ == 0; }
  // The repairs were not all written: the findings filed as repaired are no longer called so.
  void RepairsNotWritten();

 private:
  // Files a finding; true when the checker is to repair it. An unrepaired error, a refusal of the
  // error manager or a cancel sets stop_.
  bool Problem(std::uint32_t problem, ext2_ino_t inode = 0, blk64_t block = 0, errcode_t error = 0);
  bool Progress(int pass, unsigned long done, unsigned long total) {
    if (progress_ && ext2ProgressCallback(progress_, pass, done, total) != 0 && !stop_) stop_ = ERR_USER_CANCELLED;
    return stop_ == ZK_OK;
  }
  errcode_t WriteInode(ext2_ino_t ino, ext2_inode* inode) {
    const errcode_t r = ext2fs_write_inode(fs_, ino, inode);
    if (r) {
      RepairsNotWritten();
      Problem(kBlockWalk, ino, 0, r);
    }
    return r;
  }
  DirInfo* FindDir(ext2_ino_t ino) {
    auto it = std::lower_bound(dirs_.begin(), dirs_.end(), ino, [](const DirInfo& d, ext2_ino_t v) { return d.inode < v; });
    return it != dirs_.end() && it->inode == ino ? &*it : nullptr;
  }

  void Pass1();
  void MarkMetadata(blk64_t block, blk64_t count, std::uint32_t problem);
  bool TablesReadable() const;
  void ReadTables(int pieceBlocks);
  void CheckInode(ext2_ino_t ino, ext2_inode* inode);
  errcode_t WalkBlocks(ext2_ino_t ino, const ext2_inode* inode);
  int WalkIndirect(blk_t block, int depth, e2_blkcnt_t* index, errcode_t* error);
  int WalkEntries(const blk_t* entries, std::uint64_t limit, e2_blkcnt_t* index);
  void CheckResizeInode(const ext2_inode* inode);
  static int WalkBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t index, blk64_t, int, void* self);
  void Pass2();
  void Pass3();
  void Pass4();
  void Pass5();
  void CompareBlocks();
  void CompareInodes();

  ext2_filsys fs_;
  bool repair_;
  bool trial_ = false;
  EXT2_PROGRESS_CONTEXT* progress_;
  std::uint32_t now_;
  ZKRESULT stop_ = ZK_OK;
  EXT2_BITS found_, tables_;      // blocks: claimed by metadata or a file; in an inode table
  EXT2_BITS used_, directories_;  // inodes: in use; directories among them
  EXT2_ZEROED<std::uint16_t> links_;  // link count of each used inode as pass 1 read it
  EXT2_ZEROED<std::uint32_t> refs_;   // entries naming each inode
  std::vector<DirInfo> dirs_;         // by inode number
  std::vector<DirBlock> dirBlocks_;
  std::unordered_set<blk64_t> attributeBlocks_;  // extended-attribute blocks met so far
  std::vector<char> walkBuffer_;  // the block walk's indirect blocks
  std::vector<ZKERROR_HANDLE> repaired_;  // the findings filed as repaired
  blk64_t firstDuplicate_ = 0;
  bool duplicates_ = false;
  bool superDirty_ = false;
  std::uint64_t findings_ = 0;  // findings met, filed or not

  // State of the block walk of one inode.
  struct Walk {
    ext2_ino_t inode = 0;
    bool directory = false;
    bool badBlocks = false;
    blk64_t blocks = 0;  // data and indirect blocks
    e2_blkcnt_t last = -1;
  } walk_;
};

bool Checker::Problem(std::uint32_t problem, ext2_ino_t inode, blk64_t block, errcode_t error) {
  if (stop_) return false;
  const EXT2_PROBLEM* row = ext2FindProblem(problem);
  ZKRESULT code = ERR_EXT2_CORRUPT;
  std::uint32_t severity = EXT2_SEVERITY_ERROR, flags = 0;
  std::uint32_t values[2] = {}, count = 0;
  if (!row) {
    values[count++] = problem;
  } else {
    if (row->flags & EXT2_PROBLEM_IGNORE) return false;
  }
  ++findings_;
  if (row) {
    flags = row->flags;
    severity = row->severity;
    code = (flags & EXT2_PROBLEM_LIBRARY) ? ext2MapError(error) : row->code;
    if (flags & EXT2_PROBLEM_INODE) values[count++] = inode;
    if (flags & EXT2_PROBLEM_BLOCK) values[count++] = static_cast<std::uint32_t>(block);
  }
  // Without repairs a finding the checker would repair is filed as it stands and the check goes on.
  const bool fix = (flags & EXT2_PROBLEM_FIX) != 0 && repair_;
  DbgPrint("ext2 check: problem %06lX inode %lu block %llu -> %lu%s\n", problem, inode,
           static_cast<unsigned long long>(block), code, fix ? " (repaired)" : "");
  if (code == 0) return fix;  // a repair with nothing to file
  if (trial_) {
    if (!(flags & EXT2_PROBLEM_FIX) && severity >= EXT2_SEVERITY_ERROR) stop_ = code;
    return false;
  }
  if (!fix && (flags & EXT2_PROBLEM_FIX)) severity = std::max(severity, EXT2_SEVERITY_FIXED);
  ZKRESULT filed = ZK_OK;
  if (theErrorMgr) {
    ZKERROR* e = count == 0   ? new ZKLOGERROR(code, severity)
                 : count == 1 ? new ZKLOGERROR(code, severity, values[0])
                              : new ZKLOGERROR(code, severity, values[0], values[1]);
    if (!e) {
      filed = ERR_OUT_OF_MEMORY;
    } else {
      // A repair the checker makes is filed as fixed: it is neither counted nor fatal. Should its
      // write fail later, the flag is taken back.
      if (fix) *e->FixedFlag() = 1;
      ZKERROR_HANDLE handle = ZKERROR_NO_HANDLE;
      filed = theErrorMgr->LogError(&e, fix ? &handle : nullptr);
      if (filed == ZK_OK && fix && handle != ZKERROR_NO_HANDLE) repaired_.push_back(handle);
    }
  }
  if (!fix && severity >= EXT2_SEVERITY_ERROR) {
    stop_ = code;  // an error left as it is ends the check with its own code
    return false;
  }
  if (filed) stop_ = filed;
  return fix && !stop_;
}

void Checker::RepairsNotWritten() {
  for (ZKERROR_HANDLE handle : repaired_) {
    ZKERROR* e = nullptr;
    if (ZKERRORMGR::ResolveHandle(handle, &e) == ZK_OK && e) *e->FixedFlag() = 0;
  }
  repaired_.clear();
}

std::uint64_t checkRuns = 0;

ZKRESULT Checker::Run() {
  ++checkRuns;
  if (errcode_t r = ext2fs_read_bitmaps(fs_)) return ext2MapError(r);
  const blk64_t firstBlock = fs_->super->s_first_data_block, blocks = ext2fs_blocks_count(fs_->super);
  const std::size_t inodes = fs_->super->s_inodes_count;
  if (!found_.Reset(firstBlock, blocks > firstBlock ? blocks - firstBlock : 0) ||
      !tables_.Reset(firstBlock, found_.Count()) || !used_.Reset(1, inodes) || !directories_.Reset(1, inodes) ||
      !links_.Reset(inodes + 1) || !refs_.Reset(inodes + 1))
    return ERR_OUT_OF_MEMORY;
  walkBuffer_.assign(3 * std::size_t{fs_->blocksize}, 0);
  void (Checker::*passes[])() = {&Checker::Pass1, &Checker::Pass2, &Checker::Pass3, &Checker::Pass4, &Checker::Pass5};
  for (auto pass : passes) {
    (this->*pass)();
    if (stop_) break;
    Progress(0, 0, 0);
  }
  if (progress_) ext2CloseProgressPass(progress_);
  if (stop_) return stop_;
  if (superDirty_) ext2fs_mark_super_dirty(fs_);
  return ZK_OK;
}

// ---- Pass 1 ----

void Checker::MarkMetadata(blk64_t block, blk64_t count, std::uint32_t problem) {
  const blk64_t end = ext2fs_blocks_count(fs_->super);
  for (blk64_t b = block; b < block + count && !stop_; ++b) {
    if (b < fs_->super->s_first_data_block || b >= end) {
      Problem(problem);
      return;
    }
    if (found_.Test(b)) {
      Problem(kMetadataOverlap);
      return;
    }
    found_.Mark(b);
  }
}

void Checker::Pass1() {
  const dgrp_t groups = fs_->group_desc_count;
  const blk_t tableBlocks = fs_->inode_blocks_per_group;
  Progress(1, 0, groups);
  for (dgrp_t g = 0; g < groups && !stop_; ++g) {
    const blk64_t first = ext2fs_group_first_block2(fs_, g), last = ext2fs_group_last_block2(fs_, g);
    // A superblock copy, its descriptors and the descriptor blocks reserved for growing.
    if (ext2fs_bg_has_super(fs_, g))
      MarkMetadata(first, 1 + fs_->desc_blocks + fs_->super->s_reserved_gdt_blocks, kMetadataOverlap);
    const blk64_t bb = ext2fs_block_bitmap_loc(fs_, g), ib = ext2fs_inode_bitmap_loc(fs_, g);
    const blk64_t it = ext2fs_inode_table_loc(fs_, g);
    if (bb < first || bb > last) Problem(kBlockBitmapOutside);
    else MarkMetadata(bb, 1, kBlockBitmapOutside);
    if (ib < first || ib > last) Problem(kInodeBitmapOutside);
    else MarkMetadata(ib, 1, kInodeBitmapOutside);
    if (it < first || it + tableBlocks - 1 > last) {
      Problem(kInodeTableOutside);
    } else {
      MarkMetadata(it, tableBlocks, kInodeTableOutside);
      tables_.MarkRange(it, tableBlocks);
    }
  }
  if (stop_) return;

  ext2_inode_scan scan = nullptr;
  const int scanBlocks = static_cast<int>(std::max(64u, kScanBytes / fs_->blocksize));
  if (errcode_t r = ext2fs_open_inode_scan(fs_, scanBlocks, &scan)) {
    Problem(kInodeScan, 0, 0, r);
    return;
  }
  const ext2_ino_t perGroup = fs_->super->s_inodes_per_group;
  if (TablesReadable()) {
    ReadTables(scanBlocks);
  } else {
    for (;;) {
      ext2_ino_t ino = 0;
      ext2_inode inode;
      const errcode_t r = ext2fs_get_next_inode(scan, &ino, &inode);
      if (r) {
        Problem(kInodeScan, ino, 0, r);
        break;
      }
      if (ino == 0) break;
      CheckInode(ino, &inode);
      if (stop_) break;
      if (ino % perGroup == 0 && !Progress(1, ino / perGroup, groups)) break;
    }
  }
  ext2fs_close_inode_scan(scan);
  if (!stop_ && duplicates_) {
    // Sorting out which file keeps a block claimed twice is not the checker's: the check ends.
    Problem(0x010014, 0, firstDuplicate_);
    stop_ = ERR_EXT2_CORRUPT;
  }
}

// The library's scan copies every inode out one call at a time. Pass 1 reads the tables itself
// where that gives the same inodes: every group holds exactly its share of the numbered inodes,
// no group may leave part of its table unwritten, and no listed bad block (which the scan, once
// open, has read) lies in a table, where the scan would answer its inodes with an error.
bool Checker::TablesReadable() const {
  if (ext2fs_has_group_desc_csum(fs_)) return false;
  if (std::uint64_t{fs_->group_desc_count} * fs_->super->s_inodes_per_group != fs_->super->s_inodes_count) return false;
  if (!fs_->badblocks) return true;
  ext2_badblocks_iterate it = nullptr;
  if (ext2fs_badblocks_list_iterate_begin(fs_->badblocks, &it) != 0) return false;
  bool readable = true;
  blk_t b = 0;
  while (readable && ext2fs_badblocks_list_iterate(it, &b)) readable = !tables_.Test(b);
  ext2fs_badblocks_list_iterate_end(it);
  return readable;
}

// Pass 1 over the inode tables, pieceBlocks blocks at a read. An inode that is neither linked nor
// given a mode has nothing to check and is passed over where it lies.
void Checker::ReadTables(int pieceBlocks) {
  const dgrp_t groups = fs_->group_desc_count;
  const ext2_ino_t perGroup = fs_->super->s_inodes_per_group, firstInode = EXT2_FIRST_INODE(fs_->super);
  const unsigned inodeSize = EXT2_INODE_SIZE(fs_->super);
  const blk64_t tableBlocks = fs_->inode_blocks_per_group;
  const std::size_t perBlock = fs_->blocksize / inodeSize;
  if (inodeSize < sizeof(ext2_inode) || perBlock == 0) {
    Problem(kInodeScan, 0, 0, EXT2_ET_CORRUPT_SUPERBLOCK);
    return;
  }
  // Filled by the reads: no need to clear it first.
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(pieceBlocks) * fs_->blocksize]);
  char* const piece = buffer.get();
  for (dgrp_t g = 0; g < groups && !stop_; ++g) {
    const blk64_t table = ext2fs_inode_table_loc(fs_, g);
    ext2_ino_t ino = g * perGroup;  // the last inode read
    const ext2_ino_t groupEnd = ino + perGroup;
    for (blk64_t b = 0; b < tableBlocks && ino < groupEnd; b += static_cast<blk64_t>(pieceBlocks)) {
      const auto n = static_cast<int>(std::min<blk64_t>(static_cast<blk64_t>(pieceBlocks), tableBlocks - b));
      // A piece the disk knows to be zeros (a hole of an image, as the new groups of a grow
      // are) holds only unused inodes: nothing to read.
      const bool zeros = ext2ReadsAsZeros(fs_->io, table + b, static_cast<blk64_t>(n));
      if (!zeros && io_channel_read_blk64(fs_->io, table + b, n, piece) != 0) {
        Problem(kInodeScan, 0, 0, EXT2_ET_NEXT_INODE_READ);
        return;
      }
      const char* at = piece;
      for (std::size_t k = 0; k < static_cast<std::size_t>(n) * perBlock && ino < groupEnd; ++k, at += inodeSize) {
        ++ino;
        std::uint16_t mode = 0, links = 0;
        if (!zeros) {
          std::memcpy(&mode, at + offsetof(ext2_inode, i_mode), sizeof(mode));
          std::memcpy(&links, at + offsetof(ext2_inode, i_links_count), sizeof(links));
        }
        if (mode != 0 || links != 0 || ino < firstInode || ino == EXT2_ROOT_INO) {
          ext2_inode inode;
          if (zeros) std::memset(&inode, 0, sizeof(inode));
          else std::memcpy(&inode, at, sizeof(inode));
          CheckInode(ino, &inode);
          if (stop_) return;
        }
        if (ino % perGroup == 0 && !Progress(1, ino / perGroup, groups)) return;
      }
    }
  }
}

void Checker::CheckInode(ext2_ino_t ino, ext2_inode* inode) {
  const ext2_ino_t firstInode = EXT2_FIRST_INODE(fs_->super);
  bool write = false;
  if (ino == EXT2_ROOT_INO) {
    if (inode->i_links_count && !LINUX_S_ISDIR(inode->i_mode)) {
      Problem(kRootNotDirectory, ino);
      return;
    }
    if (inode->i_links_count && inode->i_dtime && Problem(kRootDeletionTime, ino)) {
      inode->i_dtime = 0;
      write = true;
    }
  } else if (ino < firstInode) {
    // Reserved inodes: in use whatever their link count; the bad-blocks inode lists bad blocks.
    used_.Mark(ino);
    const bool badMode = ino == EXT2_BAD_INO        ? false
                         : ino == EXT2_BOOT_LOADER_INO ? LINUX_S_ISDIR(inode->i_mode)
                         : ino == EXT2_RESIZE_INO      ? inode->i_mode && !LINUX_S_ISREG(inode->i_mode)
                                                       : inode->i_mode != 0;
    if (badMode && Problem(kReservedBadMode, ino)) {
      inode->i_mode = 0;
      if (WriteInode(ino, inode)) return;
    }
    if (stop_) return;
    if (ino == EXT2_RESIZE_INO) {
      CheckResizeInode(inode);
      return;
    }
    walk_ = Walk{ino, false, ino == EXT2_BAD_INO};
    if (ext2fs_inode_has_valid_blocks2(fs_, inode) || ino == EXT2_BAD_INO) {
      const errcode_t r = ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, walkBuffer_.data(), WalkBlock, this);
      if (r && !stop_) Problem(kBlockWalk, ino, 0, r);
    }
    return;
  }
  if (inode->i_links_count == 0) {
    if (inode->i_mode && !inode->i_dtime && Problem(kUnusedNoDeletionTime, ino)) {
      inode->i_dtime = now_;
      WriteInode(ino, inode);
    }
    return;
  }
  if (ino != EXT2_ROOT_INO && inode->i_dtime && Problem(kUsedDeletionTime, ino)) {
    inode->i_dtime = 0;
    write = true;
  }
  if (stop_) return;
  const bool directory = LINUX_S_ISDIR(inode->i_mode);
  walk_ = Walk{ino, directory, false};
  if (ext2fs_inode_has_valid_blocks2(fs_, inode)) {
    if (write && WriteInode(ino, inode)) return;  // the walk reads the inode back
    write = false;
    const errcode_t r = WalkBlocks(ino, inode);
    if (stop_) return;
    if (r) {
      Problem(kBlockWalk, ino, 0, r);
      return;
    }
  }
  // The inode's extended-attribute block is its own too (counted in its blocks), shared by every
  // inode that names it; a data block named as one is a duplicate.
  if (const blk64_t acl = ext2fs_file_acl_block(fs_, inode);
      acl != 0 && acl >= fs_->super->s_first_data_block && acl < ext2fs_blocks_count(fs_->super)) {
    if (attributeBlocks_.insert(acl).second) {
      if (found_.Test(acl)) {
        if (!duplicates_) firstDuplicate_ = acl;
        duplicates_ = true;
      }
      found_.Mark(acl);
    }
    ++walk_.blocks;
  }
  if (directory && walk_.last < 0) {
    if (Problem(kDirectoryNoBlocks, ino)) {
      inode->i_links_count = 0;
      inode->i_dtime = now_;
      WriteInode(ino, inode);
    }
    return;
  }
  used_.Mark(ino);
  links_[ino] = inode->i_links_count;
  if (directory) {
    directories_.Mark(ino);
    dirs_.push_back({ino, 0, 0, 0});
  }
  const std::uint64_t size = EXT2_I_SIZE(inode);
  const std::uint64_t blockSize = fs_->blocksize;
  if (walk_.last >= 0) {
    const std::uint64_t needed = static_cast<std::uint64_t>(walk_.last + 1) * blockSize;
    const bool bad = directory ? size != needed : (LINUX_S_ISREG(inode->i_mode) && size <= needed - blockSize);
    if (bad && Problem(kBadSize, ino)) {
      inode->i_size = static_cast<std::uint32_t>(needed);
      inode->i_size_high = static_cast<std::uint32_t>(needed >> 32);
      write = true;
    }
  }
  const std::uint64_t sectors = walk_.blocks * (blockSize / 512);
  if (ext2fs_inode_has_valid_blocks2(fs_, inode) && inode->i_blocks != sectors && Problem(kBadBlockCount, ino)) {
    inode->i_blocks = static_cast<std::uint32_t>(sectors);
    write = true;
  }
  if (write && !stop_) WriteInode(ino, inode);
}

// The blocks of a file in the library's order, with its results. A file mapped by its inode and
// indirect blocks is walked here from the inode the scan read: the library's walk would read the
// inode again and call through its iterator for each block, where a run of consecutive blocks in
// an indirect block here costs one test and one mark on the map. Extents, inline data and the
// other system's translator block are left to the library.
errcode_t Checker::WalkBlocks(ext2_ino_t ino, const ext2_inode* inode) {
  if ((inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)) || fs_->super->s_creator_os == EXT2_OS_HURD)
    return ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, walkBuffer_.data(), WalkBlock, this);
  e2_blkcnt_t index = 0;
  for (; index < EXT2_NDIR_BLOCKS; ++index) {
    if (inode->i_block[index] == 0) continue;
    blk64_t block = inode->i_block[index];
    if (WalkBlock(fs_, &block, index, 0, static_cast<int>(index), this) & BLOCK_ABORT) return 0;
  }
  // As the library does: a bad or unreadable indirect block makes the walk's result the error of
  // the last indirect block it went to, and one at the top does not stop the next tree.
  errcode_t error = 0;
  int answers = 0;
  const std::uint64_t limit = fs_->blocksize / 4;
  const std::uint64_t spans[] = {limit, limit * limit};
  for (int depth = 1; depth <= 3; ++depth) {
    const blk_t top = inode->i_block[EXT2_IND_BLOCK + depth - 1];
    if (top == 0) {
      if (depth < 3) index += static_cast<e2_blkcnt_t>(spans[depth - 1]);
      continue;
    }
    answers |= WalkIndirect(top, depth, &index, &error);
    if (answers & BLOCK_ABORT) break;
  }
  return (answers & BLOCK_ERROR) ? error : 0;
}

// One indirect block of the given depth (1: it names data blocks) and what it names: the block
// itself first, then its entries; zero entries skip what they would name. *index is the file block
// number of the next data block, *error what the last read or range test of an indirect block gave.
int Checker::WalkIndirect(blk_t block, int depth, e2_blkcnt_t* index, errcode_t* error) {
  const std::uint64_t limit = fs_->blocksize / 4;
  std::uint64_t span = limit;
  for (int d = 1; d < depth; ++d) span *= limit;
  static constexpr e2_blkcnt_t kCounts[] = {BLOCK_COUNT_IND, BLOCK_COUNT_DIND, BLOCK_COUNT_TIND};
  static constexpr errcode_t kBad[] = {EXT2_ET_BAD_IND_BLOCK, EXT2_ET_BAD_DIND_BLOCK, EXT2_ET_BAD_TIND_BLOCK};
  blk64_t self = block;
  int answers = WalkBlock(fs_, &self, kCounts[depth - 1], 0, 0, this);
  if (answers & BLOCK_ABORT) {
    *index += static_cast<e2_blkcnt_t>(span);
    return answers;
  }
  if (block >= ext2fs_blocks_count(fs_->super) || block < fs_->super->s_first_data_block) {
    *error = kBad[depth - 1];
    return answers | BLOCK_ERROR;
  }
  char* buffer = walkBuffer_.data() + std::size_t{fs_->blocksize} * static_cast<std::size_t>(depth - 1);
  *error = ext2fs_read_ind_block(fs_, block, buffer);
  if (*error) return answers | BLOCK_ERROR;
  const auto* entries = reinterpret_cast<const blk_t*>(buffer);
  if (depth == 1) return answers | WalkEntries(entries, limit, index);
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (entries[i] == 0) {
      *index += static_cast<e2_blkcnt_t>(span / limit);
      continue;
    }
    const int below = WalkIndirect(entries[i], depth - 1, index, error);
    if (below & (BLOCK_ABORT | BLOCK_ERROR)) return answers | (below & (BLOCK_ABORT | BLOCK_ERROR));
  }
  return answers;
}

// The data blocks an indirect block names, run by run. A run that leaves the volume goes block by
// block through WalkBlock, which files the finding.
int Checker::WalkEntries(const blk_t* entries, std::uint64_t limit, e2_blkcnt_t* index) {
  const blk64_t first = fs_->super->s_first_data_block, end = ext2fs_blocks_count(fs_->super);
  for (std::uint64_t i = 0; i < limit;) {
    if (entries[i] == 0) {
      ++i;
      continue;
    }
    const blk64_t start = entries[i];
    std::uint64_t n = 1;
    while (i + n < limit && entries[i + n] == start + n) ++n;
    const e2_blkcnt_t at = *index + static_cast<e2_blkcnt_t>(i);
    if (start >= first && start + n <= end) {
      if (!duplicates_) {
        if (const std::uint64_t taken = found_.FirstSet(start, n); taken < start + n) {
          firstDuplicate_ = taken;
          duplicates_ = true;
        }
      }
      found_.MarkRange(start, n);
      walk_.blocks += n;
      walk_.last = std::max(walk_.last, at + static_cast<e2_blkcnt_t>(n - 1));
      if (walk_.directory)
        for (std::uint64_t k = 0; k < n; ++k) dirBlocks_.push_back({walk_.inode, start + k, at + static_cast<e2_blkcnt_t>(k)});
    } else {
      for (std::uint64_t k = 0; k < n; ++k) {
        blk64_t block = start + k;
        if (WalkBlock(fs_, &block, at + static_cast<e2_blkcnt_t>(k), 0, 0, this) & BLOCK_ABORT) return BLOCK_ABORT;
      }
    }
    i += n;
  }
  *index += static_cast<e2_blkcnt_t>(limit);
  return 0;
}

// The resize inode names the reserved descriptor blocks: its double-indirect block lists those of
// the first group, each of which lists its copies in the groups with a superblock copy, in group
// order. Those blocks are marked with the superblock copies; the inode's own block is its only
// other one. Without the feature the inode holds no block at all.
void Checker::CheckResizeInode(const ext2_inode* inode) {
  ext2_super_block* sb = fs_->super;
  const bool feature = ext2fs_has_feature_resize_inode(sb);
  bool valid = true;
  for (int i = 0; i < EXT2_N_BLOCKS; ++i)
    if (inode->i_block[i] && (!feature || i != EXT2_DIND_BLOCK)) valid = false;
  const blk64_t dind = inode->i_block[EXT2_DIND_BLOCK];
  if (valid && feature) {
    const blk64_t end = ext2fs_blocks_count(sb);
    if (dind < sb->s_first_data_block || dind >= end) valid = false;
    std::vector<std::uint32_t> list(fs_->blocksize / 4), copies(fs_->blocksize / 4);
    if (valid && io_channel_read_blk64(fs_->io, dind, 1, list.data()) != 0) valid = false;
    const std::uint32_t perBlock = fs_->blocksize / 4;
    for (std::uint32_t r = 0; valid && r < sb->s_reserved_gdt_blocks; ++r) {
      const blk64_t reserved = sb->s_first_data_block + 1 + fs_->desc_blocks + r;
      if (ext2fs_le32_to_cpu(list[(fs_->desc_blocks + r) % perBlock]) != reserved ||
          io_channel_read_blk64(fs_->io, reserved, 1, copies.data()) != 0) {
        valid = false;
        break;
      }
      std::uint32_t k = 0;
      for (dgrp_t g = 1; valid && g < fs_->group_desc_count; ++g) {
        if (!ext2fs_bg_has_super(fs_, g)) continue;
        if (k >= perBlock || ext2fs_le32_to_cpu(copies[k++]) != reserved + blk64_t{g} * sb->s_blocks_per_group) valid = false;
      }
    }
  }
  if (!valid) {
    Problem(kMetadataOverlap, EXT2_RESIZE_INO);
    return;
  }
  if (feature) MarkMetadata(dind, 1, kMetadataOverlap);
}

int Checker::WalkBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t index, blk64_t, int, void* self) {
  auto* c = static_cast<Checker*>(self);
  const blk64_t b = *block;
  if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super)) {
    c->Problem(c->walk_.badBlocks && index >= 0 ? kBadBlockListIllegal : kIllegalBlock, c->walk_.inode, b);
    return c->stop_ ? BLOCK_ABORT : 0;
  }
  if (c->found_.Test(b)) {
    if (c->walk_.badBlocks && index >= 0) {
      // A bad block where the volume keeps its own structures.
      c->Problem(c->tables_.Test(b) ? kBadBlockInInodeTable : kBadBlockInMetadata, c->walk_.inode, b);
      return c->stop_ ? BLOCK_ABORT : 0;
    }
    if (!c->duplicates_) c->firstDuplicate_ = b;
    c->duplicates_ = true;
  }
  c->found_.Mark(b);
  ++c->walk_.blocks;
  if (index >= 0) {
    c->walk_.last = std::max(c->walk_.last, index);
    if (c->walk_.directory) c->dirBlocks_.push_back({c->walk_.inode, b, index});
  }
  return 0;
}

// ---- Pass 2 ----

void Checker::Pass2() {
  std::sort(dirBlocks_.begin(), dirBlocks_.end(), [](const DirBlock& a, const DirBlock& b) { return a.block < b.block; });
  const unsigned size = fs_->blocksize;
  const ext2_ino_t inodes = fs_->super->s_inodes_count, firstInode = EXT2_FIRST_INODE(fs_->super);
  std::unique_ptr<char[]> buffer(new char[size]);
  Progress(2, 0, dirBlocks_.size());
  std::size_t done = 0;
  for (const DirBlock& d : dirBlocks_) {
    if (errcode_t r = ext2fs_read_dir_block4(fs_, d.block, buffer.get(), 0, d.inode)) {
      Problem(kDirectoryRead, d.inode, d.block, r);
      return;
    }
    bool changed = false;
    unsigned index = 0;
    for (unsigned offset = 0; offset < size && !stop_; ++index) {
      auto* entry = reinterpret_cast<ext2_dir_entry*>(buffer.get() + offset);
      unsigned length = 0;
      const unsigned nameLength = ext2fs_dirent_name_len(entry);
      if (offset + 8 > size || ext2fs_get_rec_len(fs_, entry, &length) || length < 8 || length % 4 ||
          offset + length > size || nameLength + 8 > length) {
        Problem(kEntryBadRecord, d.inode);
        return;
      }
      const bool dot = nameLength == 1 && entry->name[0] == '.';
      const bool dotdot = nameLength == 2 && entry->name[0] == '.' && entry->name[1] == '.';
      if (d.index == 0 && index == 0) {
        if (!dot) Problem(kMissingDot, d.inode);
        else if (entry->inode != d.inode) Problem(kDotNotSelf, d.inode);
      } else if (d.index == 0 && index == 1) {
        if (!dotdot) Problem(kMissingDotDot, d.inode);
        else if (DirInfo* info = FindDir(d.inode)) info->dotdot = entry->inode;
      } else if (entry->inode && nameLength == 0) {
        Problem(kEntryZeroName, d.inode);
      }
      if (stop_) return;
      const ext2_ino_t target = entry->inode;
      offset += length;
      if (target == 0) continue;
      if (target > inodes || (target < firstInode && target != EXT2_ROOT_INO)) {
        Problem(target > inodes ? kEntryBadInode : kEntryReservedInode, d.inode);
        return;
      }
      if (!used_.Test(target)) {
        if (Problem(kEntryDeleted, target)) {
          entry->inode = 0;
          changed = true;
        }
        continue;
      }
      ++refs_[target];
      if (!dot && !dotdot && directories_.Test(target)) {
        DirInfo* info = FindDir(target);
        if (info && info->parent && info->parent != d.inode) {
          Problem(kEntryLinksDirectory, d.inode);
          return;
        }
        if (info) info->parent = d.inode;
      }
    }
    if (stop_) return;
    if (changed)
      if (errcode_t r = ext2fs_write_dir_block4(fs_, d.block, buffer.get(), 0, d.inode)) {
        Problem(kDirectoryWrite, d.inode, d.block, r);
        return;
      }
    if (++done % 64 == 0 && !Progress(2, done, dirBlocks_.size())) return;
  }
  Progress(2, dirBlocks_.size(), dirBlocks_.size());
}

// ---- Pass 3 ----

void Checker::Pass3() {
  DirInfo* root = FindDir(EXT2_ROOT_INO);
  if (!root) {
    Problem(0x030001);
    return;
  }
  root->parent = EXT2_ROOT_INO;
  root->connected = 1;
  if (root->dotdot != EXT2_ROOT_INO) {
    Problem(kDotDotWrong, EXT2_ROOT_INO);
    return;
  }
  Progress(3, 0, dirs_.size());
  std::vector<DirInfo*> path;
  std::size_t done = 0;
  for (DirInfo& d : dirs_) {
    // Up the parents until a directory known to be connected; a chain longer than the number of
    // directories is a loop.
    path.clear();
    DirInfo* at = &d;
    while (at && !at->connected && path.size() <= dirs_.size()) {
      path.push_back(at);
      at = at->parent ? FindDir(at->parent) : nullptr;
    }
    if (!at || !at->connected) {
      Problem(kDirectoryUnconnected, path.empty() ? d.inode : path.back()->inode);
      return;
    }
    for (DirInfo* p : path) p->connected = 1;
    if (d.dotdot != d.parent) {
      Problem(kDotDotWrong, d.inode);
      return;
    }
    if (++done % 256 == 0 && !Progress(3, done, dirs_.size())) return;
  }
  Progress(3, dirs_.size(), dirs_.size());
}

// ---- Pass 4 ----

void Checker::Pass4() {
  const ext2_ino_t inodes = fs_->super->s_inodes_count, firstInode = EXT2_FIRST_INODE(fs_->super);
  const ext2_ino_t perGroup = fs_->super->s_inodes_per_group;
  Progress(4, 0, fs_->group_desc_count);
  for (ext2_ino_t ino = EXT2_ROOT_INO; ino <= inodes && !stop_; ino = ino == EXT2_ROOT_INO ? firstInode : ino + 1) {
    if (ino % perGroup == 0 && !Progress(4, ino / perGroup, fs_->group_desc_count)) return;
    if (!used_.Test(ino)) continue;
    const std::uint32_t refs = refs_[ino];
    if (refs == links_[ino]) continue;
    ext2_inode inode;
    if (errcode_t r = ext2fs_read_inode(fs_, ino, &inode)) {
      Problem(kBlockWalk, ino, 0, r);
      return;
    }
    if (refs == 0) {
      if (EXT2_I_SIZE(&inode) == 0 && inode.i_blocks == 0) {
        if (Problem(kZeroLengthUnattached, ino)) {
          inode.i_links_count = 0;
          inode.i_dtime = now_;
          if (WriteInode(ino, &inode)) return;
          used_.Unmark(ino);
          directories_.Unmark(ino);
        }
      } else {
        Problem(kUnattached, ino);
      }
      continue;
    }
    if (Problem(kLinkCount, ino)) {
      inode.i_links_count = static_cast<std::uint16_t>(std::min<std::uint32_t>(refs, 0xFFFF));
      WriteInode(ino, &inode);
    }
  }
  Progress(4, fs_->group_desc_count, fs_->group_desc_count);
}

// ---- Pass 5 ----

void Checker::Pass5() {
  Progress(5, 0, 2 * fs_->group_desc_count);
  CompareBlocks();
  if (!stop_) CompareInodes();
  if (!stop_) Progress(5, 2 * fs_->group_desc_count, 2 * fs_->group_desc_count);
}

void Checker::CompareBlocks() {
  const dgrp_t groups = fs_->group_desc_count;
  std::uint64_t freeTotal = 0;
  bool bitmapChanged = false;
  std::vector<std::uint8_t> found, marked;
  for (dgrp_t g = 0; g < groups && !stop_; ++g) {
    const blk64_t first = ext2fs_group_first_block2(fs_, g), last = ext2fs_group_last_block2(fs_, g);
    const unsigned count = static_cast<unsigned>(last - first + 1);
    found.assign((count + 7) / 8, 0);
    marked.assign((count + 7) / 8, 0);
    found_.Get(first, count, found.data());
    ext2fs_get_block_bitmap_range2(fs_->block_map, first, count, marked.data());
    EXT2_BITS::ClearTail(marked.data(), count);
    const auto used = static_cast<std::uint32_t>(EXT2_BITS::CountSet(found.data(), count));
    if (found != marked) {
      // One finding a run of differing blocks, with its first block.
      for (unsigned i = 0; i < count && !stop_;) {
        const bool f = (found[i / 8] >> (i % 8)) & 1, m = (marked[i / 8] >> (i % 8)) & 1;
        if (f == m) {
          ++i;
          continue;
        }
        unsigned j = i + 1;
        while (j < count && ((found[j / 8] >> (j % 8)) & 1) == f && ((marked[j / 8] >> (j % 8)) & 1) == m) ++j;
        if (Problem(f ? kBlockUsedUnmarked : kBlockUnusedMarked, 0, first + i)) bitmapChanged = true;
        i = j;
      }
      if (bitmapChanged) ext2fs_set_block_bitmap_range2(fs_->block_map, first, count, found.data());
    }
    const std::uint32_t freeHere = count - used;
    if (ext2fs_bg_free_blocks_count(fs_, g) != freeHere && Problem(kGroupFreeBlocks)) {
      ext2fs_bg_free_blocks_count_set(fs_, g, freeHere);
      superDirty_ = true;
    }
    freeTotal += freeHere;
    if (!Progress(5, g + 1, 2 * groups)) return;
  }
  if (stop_) return;
  if (bitmapChanged) ext2fs_mark_bb_dirty(fs_);
  if (ext2fs_free_blocks_count(fs_->super) != freeTotal && Problem(kFreeBlocks)) {
    ext2fs_free_blocks_count_set(fs_->super, freeTotal);
    superDirty_ = true;
  }
}

void Checker::CompareInodes() {
  const dgrp_t groups = fs_->group_desc_count;
  const ext2_ino_t perGroup = fs_->super->s_inodes_per_group;
  // The library's map ends at the last inode and answers clear past it; its range call is only
  // asked for groups that lie wholly below that end.
  const bool wholeGroups = std::uint64_t{groups} * perGroup == fs_->super->s_inodes_count;
  std::uint32_t freeTotal = 0;
  bool bitmapChanged = false;
  std::vector<std::uint8_t> used((std::size_t{perGroup} + 7) / 8), marked(used.size()), dirs(used.size());
  auto bit = [](const std::vector<std::uint8_t>& bytes, ext2_ino_t i) { return ((bytes[(i - 1) >> 3] >> ((i - 1) & 7)) & 1) != 0; };
  for (dgrp_t g = 0; g < groups && !stop_; ++g) {
    const ext2_ino_t base = g * perGroup;  // the group's inodes are base + 1 ... base + perGroup
    used_.Get(base + 1, perGroup, used.data());
    directories_.Get(base + 1, perGroup, dirs.data());
    if (!wholeGroups || ext2fs_get_inode_bitmap_range2(fs_->inode_map, base + 1, perGroup, marked.data()) != 0) {
      std::fill(marked.begin(), marked.end(), 0);
      for (ext2_ino_t i = 1; i <= perGroup; ++i)
        if (ext2fs_test_inode_bitmap2(fs_->inode_map, base + i))
          marked[(i - 1) >> 3] |= static_cast<std::uint8_t>(1u << ((i - 1) & 7));
    }
    EXT2_BITS::ClearTail(marked.data(), perGroup);
    for (std::size_t k = 0; k < dirs.size(); ++k) dirs[k] &= used[k];
    const auto freeHere = static_cast<std::uint32_t>(perGroup - EXT2_BITS::CountSet(used.data(), perGroup));
    const auto dirsHere = static_cast<std::uint32_t>(EXT2_BITS::CountSet(dirs.data(), perGroup));
    // One finding a run of differing inodes, with its first inode.
    for (ext2_ino_t i = 1; used != marked && i <= perGroup && !stop_;) {
      const bool f = bit(used, i), m = bit(marked, i);
      if (f == m) {
        ++i;
        continue;
      }
      ext2_ino_t j = i;
      while (j <= perGroup && bit(used, j) == f && bit(marked, j) == m) ++j;
      if (Problem(f ? kInodeUsedUnmarked : kInodeUnusedMarked, base + i)) {
        for (ext2_ino_t k = i; k < j; ++k) {
          if (f) ext2fs_mark_inode_bitmap2(fs_->inode_map, base + k);
          else ext2fs_unmark_inode_bitmap2(fs_->inode_map, base + k);
        }
        bitmapChanged = true;
      }
      i = j;
    }
    if (stop_) return;
    if (ext2fs_bg_free_inodes_count(fs_, g) != freeHere && Problem(kGroupFreeInodes)) {
      ext2fs_bg_free_inodes_count_set(fs_, g, freeHere);
      superDirty_ = true;
    }
    if (ext2fs_bg_used_dirs_count(fs_, g) != dirsHere && Problem(kGroupDirectories)) {
      ext2fs_bg_used_dirs_count_set(fs_, g, dirsHere);
      superDirty_ = true;
    }
    freeTotal += freeHere;
    if (!Progress(5, groups + g + 1, 2 * groups)) return;
  }
  if (stop_) return;
  if (bitmapChanged) ext2fs_mark_ib_dirty(fs_);
  if (fs_->super->s_free_inodes_count != freeTotal && Problem(kFreeInodes)) {
    fs_->super->s_free_inodes_count = freeTotal;
    superDirty_ = true;
  }
}

}  // namespace

std::uint64_t ext2CheckRuns() { return checkRuns; }

ZKRESULT ext2CheckFs(ext2_filsys fs, std::uint32_t fixErrors, EXT2_PROGRESS_CONTEXT* progress) {
  if (!fs) return ERR_INVALID_PARAMETER;
  Checker checker(fs, fixErrors != 0, progress);
  return checker.Run();
}

ZKRESULT ext2Check(PI* pi, void* /*statistics*/, std::uint32_t fixErrors) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_EXT2)) return r;
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(fs);
  const bool held = v && v->IsOpen();
  ZKRESULT r = v ? (held ? ZK_OK : v->Init()) : ERR_INVALID_PARAMETER;
  if (r == ZK_OK) {
    EXT2_PROGRESS_CONTEXT progress;
    progress.main = level.get();
    progress.firstMessageId = MSG_EXT2_CHECK_FIRST_PASS;
    progress.table = kExt2CheckPassTable;
    // A repair starts only on a volume it can finish: where a trial finds an error no repair
    // mends (blocks claimed twice, say), the check reports without writing anything.
    // A trial that meets nothing at all is the whole check: the volume is clean and a second
    // run would neither file nor mend anything, so it shows the progress and is the answer.
    bool repair = fixErrors != 0;
    bool done = false;  // the trial is the answer: clean, or cancelled
    if (repair) {
      Checker trial(v->GetFs(), false, &progress);
      trial.MakeTrial();
      const ZKRESULT found = trial.Run();
      done = found == ERR_USER_CANCELLED || (found == ZK_OK && trial.FoundNothing());
      r = found == ERR_USER_CANCELLED ? found : ZK_OK;
      if (found != ZK_OK && !done) {
        DbgPrint("ext2Check: %lu is not repaired; the volume is reported as it is\n", found);
        repair = false;
      }
    }
    Checker checker(v->GetFs(), repair, &progress);
    if (!done) r = checker.Run();
    // The repairs are written now, so that a failure to write them is the check's answer; the
    // findings are called repaired only once they are on the disk.
    ZKRESULT written = ZK_OK;
    if (held) {
      ext2_filsys lib = v->GetFs();
      errcode_t e = ext2fs_write_bitmaps(lib);
      if (!e && (lib->flags & EXT2_FLAG_DIRTY)) e = ext2fs_flush(lib);
      if (e) written = ext2MapError(e);
    } else {
      written = v->UnInit();
    }
    if (written != ZK_OK) checker.RepairsNotWritten();
    if (r == ZK_OK) r = written;
    if (r == ZK_OK) {
      level->SetRange(0, 100);
      level->SetPercent(100);
      r = level->Done();
    }
  }
  CloseFileSystem(fs);
  return r;
}
