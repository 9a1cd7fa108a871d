// hpfsShrink: an HPFS volume made smaller in place. First every new place of the system
// structures that lie at or beyond the new end is chosen in memory, and the room the files need is
// counted: a shrink that cannot fit is refused before its first write. Then, with the partition's
// type byte 0x3C (an interrupted resize until the last write gives the type back), the system
// structures are copied to their new places and named by the super and spare blocks, the walk
// moves every directory, file, allocation tree and extended attribute, and a last count makes
// sure that nothing in use is left beyond the end before the volume is cut: the bad-sector list,
// the band bitmaps and their pointer list and the hot-fix area take the new size, then the super
// block, the boot sector and the partition table.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/os_glue.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

using namespace hpfs;

namespace {

inline constexpr std::uint8_t kInProgressType = 0x3C;
inline constexpr std::uint32_t kBadPerBlock = 511;

// A structure's sectors at or beyond the end.
std::uint32_t Beyond(std::uint32_t lsn, std::uint32_t count, std::uint32_t end) {
  const std::uint64_t last = std::uint64_t{lsn} + count;
  if (last <= end) return 0;
  return static_cast<std::uint32_t>(last - std::max<std::uint64_t>(lsn, end));
}

struct MOVE {
  std::uint32_t from = 0, to = 0, count = 0;
};

class HPFS_SHRINK {
 public:
  HPFS_SHRINK(PI* pi, std::uint32_t sectors, std::uint32_t* restart, const std::vector<std::uint32_t>* dirblks = nullptr)
      : pi_(pi), n_(sectors), t_(sectors & ~3u), restart_(restart), dirblks_(dirblks) {}
  ~HPFS_SHRINK() {
    if (handle_ != 0xFFFFFFFF) zkLogClose(handle_);
  }

  // The plan alone, the tree already followed: new places chosen in the map, nothing written.
  ZKRESULT PlanOnly() {
    if (ZKRESULT r = Open()) return r;
    return PlanInMap();
  }

  ZKRESULT Run(PROGRESS* level) {
    if (!(pi_->flags & PI_FLAG_LOCKED)) return ERR_LOCK_VIOLATION;
    if (ZKRESULT r = Open()) return r;
    level->SetRange(0, 12);
    // A tree the relocation walk cannot follow to its end stops the shrink here, before any write.
    std::vector<std::uint32_t> dirblks;
    if (ZKRESULT r = hpfsFollowTree(handle_, &dirblks)) return r;
    dirblks_ = &dirblks;
    // The plan: new places in memory only; a shrink that does not fit writes nothing.
    if (ZKRESULT r = PlanInMap()) return r;
    HPFS_VOLUME_MAP& m = hpfsMap();
    *restart_ = 1;
    if (ZKRESULT r = level->DisallowCancel()) return r;
    if (ZKRESULT r = SetPartitionType(pi_, kInProgressType, pi_->fsCode)) return r;
    level->SetRange(12, 30);
    if (ZKRESULT r = MoveSystem()) return r;
    level->SetRange(30, 85);
    if (ZKRESULT r = hpfsRelocateTree(handle_, t_, &space_, &freed_)) return r;
    level->SetRange(85, 95);
    // Nothing names the old places any more.
    for (const auto& [first, count] : freed_) {
      if (ZKRESULT r = hpfsMarkFree(handle_, first, count)) return r;
      if (first < t_) space_.Freed(first);
    }
    if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    if (ZKRESULT r = Verify()) {
      // Whatever is left there stays named where it was: everything moved is named at its new
      // place, so the volume is whole at its old size and gets its type back.
      DbgPrint("hpfsShrink: sectors in use remain at or beyond %lu; the volume keeps its size\n",
               static_cast<unsigned long>(t_));
      if (ZKRESULT t = SetPartitionType(pi_, GetHiddenType(0x07, hidden_), FS_HPFS)) return t;
      return r;
    }
    if (ZKRESULT r = Commit()) return r;
    level->SetRange(95, 100);
    OS_PARTITION_VIEW view;
    view.logical = (pi_->flags & PI_FLAG_LOGICAL) != 0;
    view.typeByte = pi_->typeByte;
    view.startSector = pi_->startSector;
    view.sectorCount = pi_->sectorCount;
    NotifyPartitionSize(&view, reinterpret_cast<const std::uint8_t*>(&m.boot), restart_, false);
    return ZK_OK;
  }

 private:
  ZKRESULT Open() {
    old_ = hpfsMap().Sectors();
    if (t_ < kMinSectors) return ERR_HPFS_BELOW_USED;
    hidden_ = IsHiddenType(pi_->typeByte);
    return zkLogOpen(pi_, &handle_);
  }

  ZKRESULT PlanInMap() {
    hpfsResetAllocator(old_);
    hpfsMap().sizeLimit = t_;
    space_.Init(t_);
    if (ZKRESULT r = Plan()) {
      DbgPrint("hpfsShrink: %lu sectors cannot hold the volume (%lu)\n", static_cast<unsigned long>(t_),
               static_cast<unsigned long>(r));
      return r == ERR_NO_DISK_SPACE ? ERR_HPFS_BELOW_USED : r;
    }
    return ZK_OK;
  }

  // ---- The plan ----
  bool Take(std::uint32_t count, bool align4, std::uint32_t* lsn) { return space_.TakeExact(count, align4, lsn); }

  // A structure of `count` sectors at `*lsn` gets a place below the end when it reaches the end.
  ZKRESULT Place(LeU32* field, std::uint32_t count, bool align4) {
    const std::uint32_t from = *field;
    if (!Beyond(from, count, t_)) return ZK_OK;
    system_ += Beyond(from, count, t_);
    std::uint32_t to = 0;
    if (!Take(count, align4, &to)) return ERR_NO_DISK_SPACE;
    moves_.push_back({from, to, count});
    released_.push_back({from, count});
    *field = to;
    return ZK_OK;
  }

  ZKRESULT Plan() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    SUPER_BLOCK& s = m.super;
    SPARE_BLOCK& p = m.spare;
    const std::uint32_t usedBeyond = (old_ - t_) - hpfsCountFreeSectors(t_, old_ - t_);
    // Band bitmaps: the kept bands' move below the end (the last odd band's to the four sectors
    // before the end when they are free, next to the following band's home as format places
    // them); the bitmaps of the bands that go vanish with them.
    bands_ = BandCount(t_);
    for (std::uint32_t b = 0; b < m.bandCount; ++b) {
      const std::uint32_t lsn = m.bitmapLsns[b];
      if (b >= bands_) {
        if (lsn < t_) commitReleased_.push_back({lsn, kBandBitmapSectors});
        expected_.push_back({lsn, kBandBitmapSectors});
        system_ += Beyond(lsn, kBandBitmapSectors, t_);
        continue;
      }
      if (!Beyond(lsn, kBandBitmapSectors, t_)) continue;
      system_ += Beyond(lsn, kBandBitmapSectors, t_);
      std::uint32_t to = t_ - kBandBitmapSectors;
      const bool home = (b & 1) && b == bands_ - 1 && hpfsCountFreeSectors(to, kBandBitmapSectors) == kBandBitmapSectors;
      if (home) hpfsMarkUsed(to, kBandBitmapSectors);
      else if (!Take(kBandBitmapSectors, true, &to)) return ERR_NO_DISK_SPACE;
      released_.push_back({lsn, kBandBitmapSectors});
      m.bitmapLsns[b] = to;
      m.bandDirty[b] = 1;
    }
    // The directory band: a band of the new size below the end, its slots free; the dirblks of
    // the old one stay where they are below the end (the walk moves the others), and its free
    // slots below the end are given back.
    if (s.dirBandLast >= t_) {
      system_ += Beyond(s.dirBandFirst, s.dirBandSectors, t_);
      const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
      for (std::uint32_t k = 0; k < slots; ++k) {
        const std::uint32_t lsn = s.dirBandFirst + kDirblkSectors * k;
        if (m.dirBitmap[k >> 3] >> (k & 7) & 1) {
          released_.push_back({lsn, kDirblkSectors});
        } else if (Beyond(lsn, kDirblkSectors, t_)) {
          dirblksBeyond_ += kDirblkSectors;
        }
      }
      newBand_ = true;
    }
    // The directory band bitmap is written from memory, not copied.
    if (Beyond(s.dirBandBitmap, 4, t_)) {
      system_ += Beyond(s.dirBandBitmap, 4, t_);
      std::uint32_t to = 0;
      if (!Take(4, true, &to)) return ERR_NO_DISK_SPACE;
      released_.push_back({s.dirBandBitmap, 4});
      s.dirBandBitmap = to;
    }
    std::fill(std::begin(m.dirBitmapDirty), std::end(m.dirBitmapDirty), true);
    if (ZKRESULT r = Place(&s.reservedBlock, 8, false)) return r;
    listSectors_ = PointerListSectors(old_);
    if (Beyond(s.bitmapList, listSectors_, t_)) {
      system_ += Beyond(s.bitmapList, listSectors_, t_);
      std::uint32_t to = 0;
      if (!Take(listSectors_, true, &to)) return ERR_NO_DISK_SPACE;
      released_.push_back({s.bitmapList, listSectors_});
      s.bitmapList = to;
    }
    // Spare dirblks hold nothing: new places only.
    const std::uint32_t spares = std::min<std::uint32_t>(p.spareDirblkCount, kMaxSpareDirblks);
    for (std::uint32_t i = 0; i < spares; ++i) {
      if (!Beyond(p.spareDirblks[i], kDirblkSectors, t_)) continue;
      system_ += Beyond(p.spareDirblks[i], kDirblkSectors, t_);
      std::uint32_t to = 0;
      if (!Take(kDirblkSectors, true, &to)) return ERR_NO_DISK_SPACE;
      released_.push_back({p.spareDirblks[i], kDirblkSectors});
      p.spareDirblks[i] = to;
    }
    if (ZKRESULT r = PlanHotFix()) return r;
    // A hot-fix area of another capacity gets its list in four new aligned sectors when the volume
    // is cut: they are kept free for it from here on.
    if (HotFixCapacity(t_) != p.hotFixCapacity && !Take(4, true, &hotFixReserve_)) return ERR_NO_DISK_SPACE;
    if (ZKRESULT r = PlanCodePages()) return r;
    if (ZKRESULT r = PlanBadList()) return r;
    // What the walk moves: everything else in use beyond the end.
    const std::uint32_t walk = usedBeyond > system_ ? usedBeyond - system_ + dirblksBeyond_ : dirblksBeyond_;
    if (!newBand_) return Fits(walk) && DirblksFit(FreeBandSlots()) ? ZK_OK : ERR_HPFS_BELOW_USED;
    // A new directory band: the size the new volume calls for, or a smaller one where that leaves
    // too little room for the walk (dirblks that find no slot go to four sectors of their own).
    const std::uint32_t floor = std::max(kDirblkSectors, (dirblksBeyond_ + 3) & ~3u);
    const std::uint32_t wanted = std::min(DirectoryBandSectors(t_), s.dirBandSectors.Get()) & ~3u;
    for (std::uint32_t size = std::max(wanted, floor); size >= floor;
         size = std::max(size / 2 & ~3u, size > floor ? floor : 0)) {
      std::uint32_t first = 0;
      if (!Take(size, true, &first)) continue;
      if (!Fits(walk) || !DirblksFit(size / kDirblkSectors)) {
        if (ZKRESULT r = hpfsMarkFree(handle_, first, size)) return r;
        space_.Freed(first);
        continue;
      }
      s.dirBandFirst = first;
      s.dirBandSectors = size;
      s.dirBandLast = first + size - 1;
      std::fill(m.dirBitmap.begin(), m.dirBitmap.end(), 0);
      for (std::uint32_t k = 0; k < size / kDirblkSectors; ++k) m.dirBitmap[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
      std::fill(std::begin(m.dirBitmapDirty), std::end(m.dirBitmapDirty), true);
      return ZK_OK;
    }
    return ERR_HPFS_BELOW_USED;
  }

  // Whether the free sectors below the end hold what the walk moves, with room for the allocation
  // sectors of runs that come back in pieces: at worst one for every eight pieces, and a piece for
  // every free extent. The free sectors and extents are counted a byte of the bitmap at a time.
  bool Fits(std::uint32_t walk) const {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    std::uint64_t room = 0, extents = 0;
    bool inFree = false;
    const std::uint8_t* bits = m.bitmaps.data();
    for (std::uint32_t s = kSystemSectors; s < t_;) {
      if ((s & 7) == 0 && s + 8 <= t_ && (bits[s >> 3] == 0 || bits[s >> 3] == 0xFF)) {
        const bool free = bits[s >> 3] == 0xFF;
        room += free ? 8 : 0;
        extents += free && !inFree;
        inFree = free;
        s += 8;
        continue;
      }
      const bool free = m.IsFree(s);
      room += free;
      extents += free && !inFree;
      inFree = free;
      ++s;
    }
    const std::uint64_t margin = 16 + std::min<std::uint64_t>(walk, extents) / 8;
    DbgPrint("hpfsShrink: %lu sectors to move, %lu free below %lu\n", static_cast<unsigned long>(walk),
             static_cast<unsigned long>(room), static_cast<unsigned long>(t_));
    return walk + margin <= room;
  }

  // The free slots of a directory band that stays below the end.
  std::uint32_t FreeBandSlots() const {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    const SUPER_BLOCK& s = m.super;
    if (s.dirBandLast >= t_ || m.dirBitmap.empty()) return 0;
    const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
    std::uint32_t free = 0;
    for (std::uint32_t k = 0; k < slots; ++k) free += m.dirBitmap[k >> 3] >> (k & 7) & 1;
    return free;
  }

  // Whether every dirblk at or beyond the end finds a place below it: a free slot of the directory
  // band there (`bandSlots`), else four free sectors on a multiple of 4, which a free space cut into
  // smaller pieces does not give however many sectors it holds.
  bool DirblksFit(std::uint32_t bandSlots) const {
    if (!dirblks_) return true;
    std::uint64_t needed = 0;
    for (std::uint32_t lsn : *dirblks_) needed += Beyond(lsn, kDirblkSectors, t_) != 0;
    if (needed <= bandSlots) return true;
    const std::uint8_t* bits = hpfsMap().bitmaps.data();
    std::uint64_t aligned = 0;
    for (std::uint32_t byte = kSystemSectors / 8 + 1; byte < t_ / 8; ++byte)
      aligned += ((bits[byte] & 0x0F) == 0x0F) + ((bits[byte] & 0xF0) == 0xF0);
    DbgPrint("hpfsShrink: %lu dirblks to place, %lu band slots and %lu aligned places below %lu\n",
             static_cast<unsigned long>(needed), static_cast<unsigned long>(bandSlots),
             static_cast<unsigned long>(aligned), static_cast<unsigned long>(t_));
    return needed <= bandSlots + aligned;
  }

  ZKRESULT PlanHotFix() {
    SPARE_BLOCK& p = hpfsMap().spare;
    const std::uint32_t capacity = std::min<std::uint32_t>(p.hotFixCapacity, 100);
    if (!p.hotFixList) return ZK_OK;
    hotFix_.assign(kBandBitmapBytes / 4, LeU32(0));
    if (ZKRESULT r = zkLogRead(handle_, p.hotFixList, hotFix_.data(), 4)) return r;
    const std::uint32_t kept = std::min(capacity, HotFixCapacity(t_));
    for (std::uint32_t i = 0; i < capacity; ++i) {
      LeU32& replacement = hotFix_[capacity + i];
      if (!Beyond(replacement, 1, t_)) continue;
      system_ += 1;
      if (i >= kept) {  // the smaller area leaves it out
        expected_.push_back({replacement, 1});
        continue;
      }
      std::uint32_t to = 0;
      if (!Take(1, false, &to)) return ERR_NO_DISK_SPACE;
      moves_.push_back({replacement, to, 1});
      released_.push_back({replacement, 1});
      replacement = to;
      hotFixChanged_ = true;
    }
    if (Beyond(p.hotFixList, 4, t_)) {
      system_ += Beyond(p.hotFixList, 4, t_);
      std::uint32_t to = 0;
      if (!Take(4, true, &to)) return ERR_NO_DISK_SPACE;
      released_.push_back({p.hotFixList, 4});
      p.hotFixList = to;
      hotFixChanged_ = true;
    }
    return ZK_OK;
  }

  ZKRESULT PlanCodePages() {
    SPARE_BLOCK& p = hpfsMap().spare;
    std::map<std::uint32_t, std::uint32_t> data;  // old place -> new place
    for (std::uint32_t lsn = p.codePageDir; lsn && codePages_.size() < 256;) {
      CODE_PAGE_DIR dir;
      if (ZKRESULT r = zkLogRead(handle_, lsn, &dir, 1)) return r;
      if (dir.signature != CPDIR_SIGNATURE) return ERR_HPFS_CODE_PAGES;
      CODE_PAGE_SECTOR s{lsn, lsn, dir};
      if (Beyond(lsn, 1, t_)) {
        system_ += 1;
        if (!Take(1, false, &s.to)) return ERR_NO_DISK_SPACE;
        released_.push_back({lsn, 1});
      }
      const std::uint32_t count = std::min<std::uint32_t>(dir.count, 31);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t from = dir.entries[i].dataSector;
        if (!Beyond(from, 1, t_)) continue;
        auto it = data.find(from);
        if (it == data.end()) {
          std::uint32_t to = 0;
          system_ += 1;
          if (!Take(1, false, &to)) return ERR_NO_DISK_SPACE;
          it = data.emplace(from, to).first;
          moves_.push_back({from, to, 1});
          released_.push_back({from, 1});
        }
        s.dir.entries[i].dataSector = it->second;
        s.changed = true;
      }
      codePages_.push_back(s);
      lsn = dir.next;
    }
    for (std::size_t i = 0; i < codePages_.size(); ++i) {
      CODE_PAGE_SECTOR& s = codePages_[i];
      const std::uint32_t next = i + 1 < codePages_.size() ? codePages_[i + 1].to : 0;
      if (s.dir.next != next) {
        s.dir.next = next;
        s.changed = true;
      }
      if (s.to != s.from) s.changed = true;
    }
    if (!codePages_.empty()) p.codePageDir = codePages_.front().to;
    return ZK_OK;
  }

  // The bad-sector list for the new size: the sectors below the end, in blocks below the end (the
  // old blocks there first).
  ZKRESULT PlanBadList() {
    SUPER_BLOCK& s = hpfsMap().super;
    std::vector<LeU32> block(kBandBitmapBytes / 4);
    std::vector<std::uint32_t> oldBlocks;
    std::uint32_t lsn = s.badList, left = s.badSectorCount;
    for (;;) {
      if (std::find(oldBlocks.begin(), oldBlocks.end(), lsn) != oldBlocks.end()) return ERR_HPFS_BAD_LIST;
      oldBlocks.push_back(lsn);
      if (ZKRESULT r = zkLogRead(handle_, lsn, block.data(), 4)) return r;
      const std::uint32_t here = std::min(left, kBadPerBlock);
      for (std::uint32_t i = 0; i < here; ++i) {
        if (block[1 + i] < t_) {
          bad_.push_back(block[1 + i]);
        } else {
          system_ += 1;
          expected_.push_back({block[1 + i], 1});
        }
      }
      left -= here;
      if (!left || !block[0]) break;
      lsn = block[0];
    }
    const bool blocksBeyond = std::any_of(oldBlocks.begin(), oldBlocks.end(), [&](std::uint32_t b) { return b + 4 > t_; });
    for (std::uint32_t b : oldBlocks) {
      system_ += Beyond(b, 4, t_);
      expected_.push_back({b, 4});
    }
    if (bad_.size() == s.badSectorCount && !blocksBeyond) return ZK_OK;
    badChanged_ = true;
    const std::size_t needed = std::max<std::size_t>(1, (bad_.size() + kBadPerBlock - 1) / kBadPerBlock);
    for (std::uint32_t b : oldBlocks) {
      if (b + 4 > t_) continue;
      if (badBlocks_.size() < needed) badBlocks_.push_back(b);
      else commitReleased_.push_back({b, 4});
    }
    while (badBlocks_.size() < needed) {
      std::uint32_t to = 0;
      if (!Take(4, true, &to)) return ERR_NO_DISK_SPACE;
      badBlocks_.push_back(to);
    }
    return ZK_OK;
  }

  // ---- The moves ----
  ZKRESULT MoveSystem() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    for (const MOVE& move : moves_)
      if (ZKRESULT r = hpfsCopySectors(handle_, move.to, move.from, move.count)) return r;
    if (hotFixChanged_)
      if (ZKRESULT r = zkLogWrite(handle_, m.spare.hotFixList, hotFix_.data(), 4)) return r;
    for (auto it = codePages_.rbegin(); it != codePages_.rend(); ++it)
      if (it->changed)
        if (ZKRESULT r = zkLogWrite(handle_, it->to, &it->dir, 1)) return r;
    // The band bitmaps at their places and the list that names them, then the super and spare
    // blocks that name the new places.
    if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    if (ZKRESULT r = WritePointerList(m.bandCount, listSectors_)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
    for (const auto& range : released_) {
      if (ZKRESULT r = hpfsMarkFree(handle_, range.first, range.second)) return r;
      space_.Freed(range.first);
    }
    return hpfsFlushBitmaps(handle_);
  }

  ZKRESULT WritePointerList(std::uint32_t bands, std::uint32_t sectors) {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    std::vector<LeU32> list(std::size_t{sectors} * kSectorSize / 4);
    for (std::uint32_t b = 0; b < bands && b < list.size(); ++b) list[b] = m.bitmapLsns[b];
    return zkLogWrite(handle_, m.super.bitmapList, list.data(), sectors);
  }

  // Nothing in use at or beyond the end but what leaves with it: the bitmaps of the bands that
  // go, listed bad sectors and the blocks of the old list, hot-fix replacements the smaller area
  // leaves out.
  ZKRESULT Verify() {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    std::vector<std::uint8_t> bits(m.bitmaps);
    for (const auto& [first, count] : expected_)
      for (std::uint64_t s = std::max(first, t_); s < std::uint64_t{first} + count && s < old_; ++s)
        bits[s >> 3] |= static_cast<std::uint8_t>(1u << (s & 7));
    std::uint32_t left = 0;
    for (std::uint32_t s = t_; s < old_; ++s) left += !(bits[s >> 3] >> (s & 7) & 1);
    if (left) DbgPrint("hpfsShrink: %lu sectors in use remain beyond the end\n", static_cast<unsigned long>(left));
    return left ? ERR_HPFS_CANNOT_MOVE : ZK_OK;
  }

  // The cut: the bad-sector list without what lies beyond the end, the map and the bitmap pointer
  // list for the bands that stay, the hot-fix area for the new size, then the super and spare
  // blocks with the new size, the boot sector and the partition table; its type byte last.
  ZKRESULT Commit() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    SUPER_BLOCK& s = m.super;
    if (badChanged_) {
      std::vector<LeU32> block(kBandBitmapBytes / 4);
      for (std::size_t i = 0; i < badBlocks_.size(); ++i) {
        std::fill(block.begin(), block.end(), LeU32(0));
        block[0] = i + 1 < badBlocks_.size() ? badBlocks_[i + 1] : 0;
        for (std::size_t k = 0; k < kBadPerBlock && i * kBadPerBlock + k < bad_.size(); ++k)
          block[1 + k] = bad_[i * kBadPerBlock + k];
        if (ZKRESULT r = zkLogWrite(handle_, badBlocks_[i], block.data(), 4)) return r;
      }
      s.badList = badBlocks_.front();
      s.badSectorCount = static_cast<std::uint32_t>(bad_.size());
    }
    s.sectorCount = t_;
    s.functionalVersion = FunctionalVersion(t_, s.functionalVersion);
    for (const auto& [first, count] : commitReleased_)
      if (ZKRESULT r = hpfsMarkFree(handle_, first, count)) return r;
    m.bandCount = bands_;
    m.bitmaps.resize(std::size_t{bands_} * kBandBitmapBytes);
    m.bandDirty.resize(bands_);
    m.bitmapLsns.resize(std::size_t{bands_} + 1);
    m.bitmapLsns[bands_] = 0;
    hpfsResetAllocator(t_);
    const std::uint32_t listSectors = PointerListSectors(t_);
    if (listSectors < listSectors_)
      if (ZKRESULT r = hpfsMarkFree(handle_, s.bitmapList + listSectors, listSectors_ - listSectors)) return r;
    // The super block takes the new size first; the list and the hot-fix area follow it (a cut in
    // between leaves what the recovery finishes: a longer list, the old capacity).
    if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
    if (ZKRESULT r = WritePointerList(bands_, listSectors)) return r;
    if (hotFixReserve_)
      if (ZKRESULT r = hpfsMarkFree(handle_, hotFixReserve_, 4)) return r;
    if (ZKRESULT r = hpfsAdjustHotFixList(handle_)) return r;
    // Whatever the area gave back beyond the end stays outside the volume.
    hpfsResetAllocator(t_);
    if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
    m.boot.totalSectors = n_;
    if (ZKRESULT r = zkLogWrite(handle_, LSN_BOOT, &m.boot, 1)) return r;
    if (ZKRESULT r = SetPartitionSize(pi_, n_)) return r;
    return SetPartitionType(pi_, GetHiddenType(0x07, hidden_), FS_HPFS);
  }

  struct CODE_PAGE_SECTOR {
    std::uint32_t from = 0, to = 0;
    CODE_PAGE_DIR dir;
    bool changed = false;
  };

  PI* pi_;
  std::uint32_t n_, t_;
  std::uint32_t* restart_;
  std::uint32_t old_ = 0, bands_ = 0, listSectors_ = 0;
  bool hidden_ = false;
  zkhandle handle_ = 0xFFFFFFFF;
  HPFS_SHRINK_SPACE space_;
  std::vector<MOVE> moves_;
  // Old places: free once the new ones are named (released_), or once the volume is cut
  // (commitReleased_); what may stay in use beyond the end until the cut (expected_).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> released_, commitReleased_, expected_, freed_;
  std::uint32_t system_ = 0, dirblksBeyond_ = 0;
  bool newBand_ = false, hotFixChanged_ = false, badChanged_ = false;
  std::vector<LeU32> hotFix_;
  std::vector<CODE_PAGE_SECTOR> codePages_;
  std::vector<std::uint32_t> bad_, badBlocks_;
  const std::vector<std::uint32_t>* dirblks_;  // every dirblk of the tree, when followed
  std::uint32_t hotFixReserve_ = 0;            // four aligned sectors kept for the new hot-fix list
};

// Whether the shrink's plan holds the volume (its map loaded, its tree followed) in `sectors`:
// the plan runs on the map, which gets its state back afterwards; nothing is written.
ZKRESULT PlanHolds(PI* pi, std::uint32_t sectors, const std::vector<std::uint32_t>& dirblks) {
  HPFS_VOLUME_MAP& m = hpfsMap();
  const HPFS_VOLUME_MAP kept = m;
  std::uint32_t ignored = 0;
  ZKRESULT r = ZK_OK;
  {
    HPFS_SHRINK plan(pi, sectors, &ignored, &dirblks);
    r = plan.PlanOnly();
  }
  m = kept;
  return r;
}

}  // namespace

ZKRESULT hpfsLeastShrinkSize(PI* pi, std::uint32_t floor, const std::function<std::uint32_t(std::uint32_t)>& up,
                             std::uint32_t* least) {
  if (!pi || !least) return ERR_INVALID_PARAMETER;
  *least = pi->sectorCount;
  hpfsResetFreeRunTable();
  hpfsClearReservedRanges();
  ZKRESULT r = hpfsReadSuperBlocks(pi);
  zkhandle handle = 0xFFFFFFFF;
  if (r == ZK_OK) r = zkLogOpen(pi, &handle);
  // A tree the shrink's walk cannot follow stops every shrink: the volume keeps its size.
  std::vector<std::uint32_t> dirblks;
  const bool followed = r == ZK_OK && hpfsFollowTree(handle, &dirblks) == ZK_OK;
  if (handle != 0xFFFFFFFF) zkLogClose(handle);
  if (r != ZK_OK || !followed) {
    hpfsFreeVolumeMap();
    return r;
  }
  // The plan holds a larger size wherever it holds a smaller one: the least size it holds is
  // found by halving the range of multiples of 4, then brought up to where the partition may end
  // and tried there (a few ends further at most).
  const std::uint32_t volume = hpfsMap().Sectors();
  std::uint32_t low = (std::max(floor, kMinSectors) + 3) / 4, high = volume / 4;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (PlanHolds(pi, mid * 4, dirblks) == ZK_OK) high = mid;
    else low = mid + 1;
  }
  for (std::uint32_t size = up(low * 4), tries = 0; size < pi->sectorCount && (size & ~3u) < volume && tries < 4;
       size = up(size + 1), ++tries) {
    if (PlanHolds(pi, size, dirblks) == ZK_OK) {
      *least = size;
      break;
    }
  }
  hpfsMap().sizeLimit = 0xFFFFFFFF;
  hpfsFreeVolumeMap();
  return ZK_OK;
}

ZKRESULT hpfsShrink(PI* pi, std::uint32_t sectors, std::uint32_t* restart, PROGRESS* level) {
  ZKRESULT r = ZK_OK;
  {
    HPFS_SHRINK shrink(pi, sectors, restart);
    r = shrink.Run(level);
  }
  hpfsMap().sizeLimit = 0xFFFFFFFF;
  return r;
}
