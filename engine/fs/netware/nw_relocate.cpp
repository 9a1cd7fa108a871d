// Moving NetWare volume blocks: a segment carries out a move plan (the data copied in batches, the
// FAT, the directory and the volume's first blocks following), and the volume re-lays its FAT
// blocks in their standard places from a segment on.
#include <algorithm>
#include <vector>

#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_mover.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

namespace {

inline constexpr std::uint32_t kMemBlockSize = 0x10000;
inline constexpr std::uint32_t kMemReserve = 10240;

class RELOCATION {
 public:
  RELOCATION(NetW_Segment* segment, NWVolume* volume, NWFat* fat, std::uint32_t* moves)
      : seg_(segment), vol_(volume), fat_(fat), moves_(moves),
        mover_([this](std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write) {
          return vol_->transferSectors(seg_->getPi(), sector, count, bytes, write);
        }) {
    low_ = fat->getFirstEntryIndex();
    high_ = std::min(fat->getLastEntryIndex(), fat->getNumEntries() - 1);
  }
  ZKRESULT Run();

 private:
  std::uint32_t CountMoves() const {
    std::uint32_t n = 0;
    for (std::uint64_t i = low_; i <= high_; ++i) n += moves_[i] != 0;
    return n;
  }
  ZKRESULT Validate();
  void Apply(std::uint32_t src, std::uint32_t dst) {
    done_.SetBit(src);
    ++applied_;
    fat_->setValue(dst, fat_->value(src));
    fat_->setLink(dst, fat_->link(src));
    if (fat_->isChainHead(src)) heads_ = true;
  }
  bool Takes(std::uint32_t t) const { return fat_->link(t) == kNwFatReserved || fat_->isFree(t); }
  std::uint32_t QueueDirect();
  std::uint32_t QueueChains();
  std::uint32_t FindFree(std::uint32_t from);
  ZKRESULT UpdateDirectory();

  NetW_Segment* seg_;
  NWVolume* vol_;
  NWFat* fat_;
  std::uint32_t* moves_;
  NWMover mover_;
  Bitmap done_;
  std::uint32_t low_ = 0, high_ = 0, freeCursor_ = 0;
  bool heads_ = false;
  std::uint32_t applied_ = 0;  // moves made since the blocks they left were last freed
};

// Targets inside the range, none twice, each free, held for the move or itself moving away.
ZKRESULT RELOCATION::Validate() {
  Bitmap taken;
  if (ZKRESULT r = taken.Create(fat_->getNumEntries(), 0)) return r;
  for (std::uint64_t i = low_; i <= high_; ++i) {
    const std::uint32_t t = moves_[i];
    if (t == 0) continue;
    if (t < low_ || t > high_ || taken.IsSet(t) || (!Takes(t) && moves_[t] == 0)) {
      DbgPrint("NetW_Segment::relocateBlocks: the move of block %lu to %lu cannot be made\n",
               static_cast<std::uint32_t>(i), t);
      return ERR_NW_MOVE_PLAN;
    }
    taken.SetBit(t);
  }
  return ZK_OK;
}

// Moves into targets held for them (or free): as many as there are buffers.
std::uint32_t RELOCATION::QueueDirect() {
  std::uint32_t queued = 0;
  for (std::uint64_t i = low_; i <= high_; ++i) {
    const auto b = static_cast<std::uint32_t>(i);
    const std::uint32_t t = moves_[b];
    if (t == 0 || done_.IsSet(b) || !Takes(t)) continue;
    NWMover::Request* r = mover_.takeFreeRequest();
    if (!r) break;
    r->source = seg_->sectorOfBlock(b);
    r->destination = seg_->sectorOfBlock(t);
    r->count = seg_->getSectorsPerBlock();
    mover_.enqueue(r);
    Apply(b, t);
    ++queued;
  }
  return queued;
}

std::uint32_t RELOCATION::FindFree(std::uint32_t from) {
  for (std::uint64_t b = std::max(from, low_); b <= high_; ++b)
    if (fat_->link(static_cast<std::uint32_t>(b)) == 0) return static_cast<std::uint32_t>(b);
  for (std::uint64_t b = low_; b < from && b <= high_; ++b)
    if (fat_->link(static_cast<std::uint32_t>(b)) == 0) return static_cast<std::uint32_t>(b);
  return 0;
}

// A target held by a block that moves on itself: that block is parked in a free block first and
// goes on to its own target in a later round.
std::uint32_t RELOCATION::QueueChains() {
  std::uint32_t queued = 0;
  for (std::uint64_t i = low_; i <= high_; ++i) {
    const auto b = static_cast<std::uint32_t>(i);
    std::uint32_t t = moves_[b];
    if (t == 0 || Takes(t) || done_.IsSet(b) || done_.IsSet(t)) continue;
    for (std::uint32_t steps = 0; steps <= high_ - low_; ++steps) {
      const std::uint32_t t2 = moves_[t];
      if (t2 == 0 || t2 == kNwFatReserved || done_.IsSet(t)) break;
      const std::uint32_t f = FindFree(freeCursor_);
      NWMover::Request* r = f ? mover_.takeFreeRequest() : nullptr;
      if (!r) return queued;
      freeCursor_ = f + 1;
      r->source = seg_->sectorOfBlock(t);
      r->destination = seg_->sectorOfBlock(f);
      r->count = seg_->getSectorsPerBlock();
      mover_.enqueue(r);
      Apply(t, f);
      moves_[f] = t2;
      moves_[t] = f;
      ++queued;
      t = t2;
    }
  }
  return queued;
}

// The volume's first blocks and the directory's chain heads follow the moved heads; the
// directory is written.
ZKRESULT RELOCATION::UpdateDirectory() {
  vol_->updateFirstBlocks(moves_, &done_, false);
  NWDir* dir = nullptr;
  if (ZKRESULT r = vol_->getDir(&dir)) return r;
  ZKRESULT r = dir->updateMovedBlocks(moves_, done_);
  if (r == ZK_OK) r = dir->write();
  vol_->releaseDir(&dir);
  return r;
}

ZKRESULT RELOCATION::Run() {
  if (CountMoves() == 0) return ZK_OK;
  if (ZKRESULT r = done_.Create(vol_->getBlocksInVolume(), 0)) return r;
  if (ZKRESULT r = mover_.allocateBuffers(kMemBlockSize, kMemReserve, vol_->getBytesPerBlock(), CountMoves())) return r;
  if (ZKRESULT r = Validate()) return r;
  // Progress by blocks moved; a cancel ends the relocation between batches.
  PROGRESS progress;
  const std::uint64_t total = CountMoves();
  std::uint64_t copied = 0;
  for (;;) {
    if (CountMoves() == 0) {
      if (ZKRESULT r = fat_->write()) return r;
      return progress.Done();
    }
    bool moved = false;
    while (const std::uint32_t n = QueueDirect()) {
      moved = true;
      if (ZKRESULT r = mover_.readAll()) return r;
      if (ZKRESULT r = mover_.writeAll()) return r;
      mover_.recycle();
      copied += n;
      if (ZKRESULT r = progress.SetPosition(std::min(copied, total), total)) return r;
    }
    if (const std::uint32_t n = QueueChains()) {
      moved = true;
      if (ZKRESULT r = mover_.readAll()) return r;
      if (ZKRESULT r = mover_.writeAll()) return r;
      copied += n / 2;
      if (ZKRESULT r = progress.SetPosition(std::min(copied, total), total)) return r;
    }
    // A round that moves nothing and has no moved blocks to free would be followed by the same
    // round for ever.
    if (!moved && applied_ == 0) return ERR_NW_MOVE_PLAN;
    // The copies' entries reach the disk before any link names them, at the FAT blocks' old
    // places and at the new places of those that moved: a cut while the links are written leaves
    // each chain whole, through old blocks or new ones.
    if (ZKRESULT r = fat_->write()) return r;
    if (ZKRESULT r = fat_->writeToMovedPlaces(moves_, done_)) return r;
    const std::uint32_t entries = fat_->getNumEntries();
    for (std::uint32_t e = 0; e < entries; ++e) {
      if (fat_->isFree(e) || fat_->link(e) == kNwFatReserved || fat_->isChainEnd(e)) continue;
      const std::uint32_t l = fat_->link(e);
      if (l < entries && done_.IsSet(l)) fat_->setLink(e, moves_[l]);
    }
    if (ZKRESULT r = fat_->write()) return r;
    if (heads_) {
      if (ZKRESULT r = UpdateDirectory()) return r;
      heads_ = false;
    }
    for (std::uint64_t b = low_; b <= high_; ++b) {
      const auto i = static_cast<std::uint32_t>(b);
      if (!done_.IsSet(i)) continue;
      moves_[i] = 0;
      fat_->setValue(i, 0);
      fat_->setLink(i, 0);
      done_.ClearBit(i);
    }
    applied_ = 0;
    if (ZKRESULT r = fat_->write()) return r;
    // Parked blocks go on to their own targets once those are free.
    for (NWMover::Request* r : std::vector<NWMover::Request*>(mover_.queued())) {
      const std::uint32_t f = seg_->blockOfSector(r->destination);
      const std::uint32_t t2 = f <= high_ ? moves_[f] : 0;
      if (t2 != 0 && t2 != kNwFatReserved && fat_->link(t2) == 0) {
        r->source = 0;
        r->destination = seg_->sectorOfBlock(t2);
        r->count = seg_->getSectorsPerBlock();
        Apply(f, t2);
      } else {
        mover_.release(r);
      }
    }
    if (!mover_.queued().empty())
      if (ZKRESULT r = mover_.writeAll()) return r;
  }
}

}  // namespace

ZKRESULT NWFat::writeToMovedPlaces(const std::uint32_t* moves, const Bitmap& moved) {
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m_pFatTable);
  for (const std::uint32_t head : {m_pVol->getFirstFatBlock(), m_pVol->getMirrorFatBlock()}) {
    std::vector<std::uint32_t> chain;
    if (ZKRESULT r = walkChain(head, [&chain](std::uint32_t b) { chain.push_back(b); })) return r;
    for (std::size_t i = 0; i < chain.size() && i < m_ulNumberOfFATBlocks; ++i) {
      if (!moved.IsSet(chain[i])) continue;
      if (ZKRESULT r = m_pVol->writeBlock(moves[chain[i]], bytes + i * bpb)) return r;
    }
  }
  return ZK_OK;
}

ZKRESULT NetW_Segment::relocateBlocks(std::uint32_t* moves) {
  NWVolume* volume = getVolume();
  if (!volume) return ERR_NW_NO_SEGMENT_FOUND;
  NWFat* fat = nullptr;
  if (ZKRESULT r = volume->getFat(&fat)) return r;
  RELOCATION job(this, volume, fat, moves);
  const ZKRESULT r = job.Run();
  volume->releaseFat(&fat);
  return r;
}

void NWVolume::updateFirstBlocks(std::uint32_t* moves, Bitmap* moved, bool clear) {
  const auto follow = [&](std::uint32_t b, void (NWVolume::*set)(std::uint32_t)) {
    if (b >= blocks_ || !moved->IsSet(b)) return;
    (this->*set)(moves[b]);
    if (clear) {
      moves[b] = 0;
      moved->ClearBit(b);
    }
  };
  follow(firstFat_, &NWVolume::setFirstFatBlock);
  follow(mirrorFat_, &NWVolume::setMirrorFatBlock);
  follow(firstDir_, &NWVolume::setFirstDirBlock);
  follow(mirrorDir_, &NWVolume::setMirrorDirBlock);
}

ZKRESULT NWVolume::relocateSegmentBlocks(std::uint32_t position, std::uint32_t* moves, NWFat* fat) {
  NWFat* own = nullptr;
  if (!fat) {
    if (isFatInUse()) return ERR_NW_FAT_IN_USE;
    if (ZKRESULT r = getFat(&own)) return r;
    fat = own;
  }
  std::vector<std::uint32_t> plan;
  if (!moves) {
    plan.assign(blocks_, 0);
    moves = plan.data();
  }
  NetW_Segment* start = m_pSi;
  while (start && start->getMySegmentPosition() != position) start = start->nextInVolume;
  ZKRESULT r = start ? ZK_OK : ERR_NW_NO_SEGMENT_FOUND;
  // Both copies (2); the mirror dropped while the primary is laid out (0); the mirror laid out
  // alone (1).
  int state = 2;
  std::uint32_t mirrorBefore = 0, mirrorAfter = FAT_CHAIN_END, mirrorHead = FAT_CHAIN_END;
  for (NetW_Segment* s = start; r == ZK_OK && s;) {
    fat->setFirstEntryIndex(s->getFirstBlockInSegment());
    fat->setLastEntryIndex(s->getLastBlockInSegment());
    r = fat->planFatRelocation(moves, 0, 0);
    if (r == ERR_NW_NO_ROOM_TO_RESIZE && fat->bothInUse()) {
      // No room for both copies here: the mirror's blocks in the segment give their room, the
      // primary is laid out first, then the mirror.
      r = fat->findRangeNeighbours(true, &mirrorBefore, &mirrorAfter);
      mirrorHead = mirrorFat_;
      if (r == ZK_OK)
        r = fat->removeChainRange(&mirrorHead, s->getFirstBlockInSegment(), s->getLastBlockInSegment(), false);
      if (r == ZK_OK) {
        dropMirrorFat();
        r = writeEntries(true);
      }
      fat->setCopies(0);
      state = 0;
      continue;
    }
    if (r == ZK_OK) r = s->relocateBlocks(moves);
    if (r != ZK_OK) break;
    if (state == 0) {
      r = fat->rebuildChainsInRange();
      fat->setCopies(1);
      state = 1;
      continue;
    }
    if (state == 1) {
      restoreMirrorFat(mirrorHead);
      r = fat->rebuildChains(1, mirrorBefore, mirrorAfter, 0, FAT_CHAIN_END);
      fat->setCopies(2);
      state = 2;
    }
    s = s->nextInVolume;
  }
  if (state != 2) {
    // Left part-way: the mirror gets its own first block back before anything else is written.
    restoreMirrorFat(mirrorHead);
    fat->setCopies(2);
  }
  if (r == ZK_OK) {
    fat->setFirstEntryIndex(start->getFirstBlockInSegment());
    fat->setLastEntryIndex(blocks_ - 1);
    r = fat->rebuildChainsInRange();
  }
  if (r == ZK_OK) r = fat->write();
  if (r == ZK_OK) r = writeEntries(false);
  fat->setFirstEntryIndex(0);
  fat->setLastEntryIndex(blocks_ ? blocks_ - 1 : 0);
  if (own) releaseFat(&own);
  return r;
}
