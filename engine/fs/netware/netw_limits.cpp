#include "engine/fs/netware/netw_limits.h"

#include <algorithm>
#include <memory>

#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_mirror_walk.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_segment.h"
#include "foundation/debug_log.h"

namespace {

std::uint32_t RoundUpToCylinder(const PI* pi, std::uint32_t value) {
  if (pi->sectorsPerCylinder == 0) return value;
  return RoundToUnit(pi->sectorsToCylinderEnd, pi->sectorsPerCylinder, value, ROUND_UP);
}

std::uint32_t SectorsPerBlock(const SegStruct& s) { return s.blockShift < 31 ? 1u << s.blockShift : 0; }

}  // namespace

ZKRESULT NETWPART_VOLUME::getResizeLimits(NETWPART_LIMITS* limits) {
  PI* pi = GetPI();
  std::uint64_t maximum = pi->room;
  std::uint64_t minimum = std::uint64_t{getDataAreaStart()} + kNwVdtAreaSectors;
  std::uint64_t end = kNwVdtAreaSectors;
  for (const SegStruct& s : segments_) {
    const std::uint32_t n = SectorsPerBlock(s);
    end = std::uint64_t{s.startingDiskSector} + (n ? s.sectorsInSegment / n * n : std::uint32_t{s.sectorsInSegment});
  }
  limits->dataEnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(end + getDataAreaStart(), 0xFFFFFFFFu));
  limits->segmentsEnd_ = segments_.empty() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu));
  // With the start kept each segment may give up its free blocks down to the least size its
  // volume's figures allow; one whose volume cannot be read whole stays as it lies, and so does
  // every segment of a mirror set, whose members would have to follow. The least size counts the
  // segments that stay (up to the end of the last of them) and the others at their least sizes.
  const bool mirrored = pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
  limits->leftSegments_.clear();
  std::uint64_t fixedEnd = kNwVdtAreaSectors, movable = 0;
  for (NetW_Segment* q = pi->si; q; q = q->nextInPartition) {
    NETWPART_LIMITS::LEFT_SEGMENT l;
    l.seg = q;
    l.start = q->getStartingDiskSector();
    l.sectors = q->getSectorsInSegment();
    l.spb = q->getSectorsPerBlock();
    l.whole = l.spb ? l.sectors / l.spb * l.spb : l.sectors;
    l.floor = l.whole;
    std::uint32_t least = 0;
    // A segment followed by more of its volume's segments stays too: its blocks are numbered
    // before theirs, so giving up or taking in blocks renumbers all of theirs, and a cut between
    // the FAT's write and the table's would leave the volume unreadable.
    const bool volumeGoesOn = q->getMySegmentPosition() + 1 < q->getSegmentCount();
    l.fixed = mirrored || l.spb == 0 || volumeGoesOn || q->getMinSectors(&least) != ZK_OK;
    if (!l.fixed) {
      least = std::max(least, q->getShrinkFloor());
      const std::uint64_t rounded = (std::uint64_t{least} + l.spb - 1) / l.spb * l.spb;
      l.floor = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, l.whole));
      movable += l.floor;
    } else {
      fixedEnd = std::uint64_t{l.start} + l.whole;
      movable = 0;
    }
    limits->leftSegments_.push_back(l);
  }
  if (limits->leftSegments_.size() > kNwMaxVolSegments) return ERR_NW_PARTITION_LIMITS;
  minimum += fixedEnd - kNwVdtAreaSectors + movable;
  // What each segment may give up at its front with the end kept.
  limits->rightSegments_.clear();
  if (!(pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) {
    for (NetW_Segment* q = pi->si; q; q = q->nextInPartition) {
      NETWPART_LIMITS::RIGHT_SEGMENT r;
      r.start = q->getStartingDiskSector();
      r.size = q->getSectorsInSegment();
      r.spb = q->getSectorsPerBlock();
      r.floor = r.size;
      std::uint32_t least = 0;
      if (r.spb && q->getMinSectors(&least) == ZK_OK) {
        least = std::max(least, q->getShrinkFloor());
        const std::uint64_t rounded = (std::uint64_t{least} + r.spb - 1) / r.spb * r.spb;
        r.floor = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, r.size));
      }
      limits->rightSegments_.push_back(r);
    }
    if (limits->rightSegments_.size() != segments_.size()) limits->rightSegments_.clear();
  }
  limits->firstSegmentBlock_ = segments_.empty() ? 0 : SectorsPerBlock(segments_.front());
  limits->firstSegmentStart_ = segments_.empty() ? 0u : std::uint32_t{segments_.front().startingDiskSector};
  if (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) {
    if (ZKRESULT r = readMirrorHeader()) return r;
    for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) {
      const std::uint32_t id = zk::LoadLE32(mirrorHeader_ + offsetof(NW_MIRROR_HEADER, members) + 4 * i);
      PI* member = nullptr;
      if (id == 0 || FindPiBySerial(&member, id, nullptr, nullptr) != ZK_OK || !member) continue;
      if (member->room < maximum) maximum = member->room;
      if (std::int64_t{member->room} - member->sectorCount < std::int64_t{member->sectorsPerCylinder})
        maximum = std::min<std::uint64_t>(maximum, member->sectorCount);
    }
  }
  const std::uint32_t low = RoundUpToCylinder(pi, static_cast<std::uint32_t>(std::min<std::uint64_t>(minimum, 0xFFFFFFFFu)));
  std::uint32_t high = RoundUpToCylinder(pi, static_cast<std::uint32_t>(maximum));
  if (high < low) high = low;
  limits->Init(pi, low, high, pi->sectorCount);
  limits->hasRedirectionArea_ = hasRedirectionArea_;
  limits->oldDataStart_ = getDataAreaStart();
  limits->oldRedirAreaSize_ = limits->redirAreaSize_ = getRedirectionAreaSize();
  limits->oldLdaSize_ = limits->ldaSize_ = getDataAreaSize() & ~7u;
  const std::int64_t tail = std::int64_t{pi->sectorCount} - getDataAreaStart() - getDataAreaSize();
  limits->tailSectors_ = tail > 0 ? static_cast<std::uint32_t>(tail) : 0;
  // Only the least size with the end kept counts on it; a table that cannot be read leaves it 0
  // (the size chosen then reads it again and is refused).
  limits->usedSpareBlocks_ = 0;
  if (hasRedirectionArea_ && m_pRedirectArea->getUsedBlocks(&limits->usedSpareBlocks_) != ZK_OK)
    limits->usedSpareBlocks_ = 0;
  // The least size is one at which the segments fit as a resize would lay them: alignment of the
  // moved segments and sizes the hot-fix area keeps may ask a little more than their sum.
  if (!mirrored && !segments_.empty() && limits->minSize < limits->oldSize) {
    limits->minSize = limits->LeastLeftSize(limits->minSize);
  }
  return ZK_OK;
}

std::uint32_t NETWPART_LIMITS::RightHeadSize(std::uint32_t chosen) const {
  const std::uint32_t oldRedir = oldRedirAreaSize_ & ~7u;
  std::uint32_t h = oldRedir;
  if (chosen < oldSize) h = nwDefaultRedirAreaSize(chosen / 8) * 8;
  if (hasRedirectionArea_) h = std::max(h, (usedSpareBlocks_ + 1) * 8);
  h = std::min(h, oldRedir);
  if (segmentsEnd_ != 0) {
    // The data area keeps its end where it lies on the disk: the hot-fix area takes the sectors
    // that do not make a whole block (a partition without one gets one when there are such).
    const std::uint32_t k = (chosen - tailSectors_ % 8) % 8;
    if (!hasRedirectionArea_ && k != 0) h = kNwRightCreatedArea;
    h += k;
  }
  return h;
}

bool NETWPART_LIMITS::RightSizeFits(std::uint32_t chosen) const {
  if (chosen > end || chosen <= tailSectors_) return false;
  const std::uint32_t h = RightHeadSize(chosen);
  const std::uint64_t g = h ? h : kNwDefTableDataStart;
  if (g + kNwVdtAreaSectors + tailSectors_ + 8 > chosen) return false;
  if (segmentsEnd_ == 0) return true;
  return PlanRightFrontier(RightFrontier(chosen), nullptr);
}

std::int64_t NETWPART_LIMITS::RightFrontier(std::uint32_t chosen) const {
  const std::uint32_t h = RightHeadSize(chosen);
  const std::int64_t g = h ? h : kNwDefTableDataStart;
  return std::int64_t{end} - chosen + g + kNwVdtAreaSectors - (std::int64_t{oldStart} + oldDataStart_);
}

bool NETWPART_LIMITS::PlanRightSegments(std::uint32_t chosen, std::vector<NW_RIGHT_SEGMENT_STEP>* steps) const {
  steps->clear();
  if (segmentsEnd_ == 0 || chosen >= oldSize) return true;
  return PlanRightFrontier(RightFrontier(chosen), steps);
}

// The segments are taken from the first on: one that starts at or beyond the sector asked of it
// stays. One before it moves up whole, by whole blocks, into the free space before the next
// segment when it fits there beside its old place (it keeps its free blocks); else it gives up
// whole blocks at its front when its free blocks allow; else it moves up all the same and asks the
// next segment to start beyond it. The last segment cannot move (its end is the data area's). The
// steps are carried out in the reverse order, so that each move finds its place already given up.
bool NETWPART_LIMITS::PlanRightFrontier(std::int64_t frontier, std::vector<NW_RIGHT_SEGMENT_STEP>* steps) const {
  if (steps) steps->clear();
  if (rightSegments_.empty()) return frontier <= std::int64_t{firstSegmentStart_};
  std::int64_t need = frontier;
  for (std::size_t i = 0; i < rightSegments_.size(); ++i) {
    const RIGHT_SEGMENT& s = rightSegments_[i];
    if (need <= std::int64_t{s.start}) {
      need = frontier;
      continue;
    }
    if (s.spb == 0) return false;
    const bool last = i + 1 == rightSegments_.size();
    const std::int64_t shift = (need - s.start + s.spb - 1) / s.spb * s.spb;
    const std::int64_t clear = (std::int64_t{s.size} + s.spb - 1) / s.spb * s.spb;
    const std::int64_t to = s.start + std::max(shift, clear);
    const bool shrinks = shift < std::int64_t{s.size} && std::int64_t{s.size} - shift >= std::int64_t{s.floor};
    const bool inGap = !last && to + s.size <= std::int64_t{rightSegments_[i + 1].start};
    NW_RIGHT_SEGMENT_STEP step;
    step.position = static_cast<std::uint32_t>(i);
    step.oldStart = s.start;
    step.oldSize = s.size;
    if (!inGap && shrinks) {
      step.newStart = static_cast<std::uint32_t>(s.start + shift);
      step.newSize = static_cast<std::uint32_t>(s.size - shift);
      need = frontier;
    } else {
      if (last || to + s.size > std::int64_t{rightSegments_[i + 1].start} + rightSegments_[i + 1].size) return false;
      step.newStart = static_cast<std::uint32_t>(to);
      step.newSize = s.size;
      step.move = true;
      need = std::max(frontier, to + std::int64_t{s.size});
    }
    if (steps) steps->insert(steps->begin(), step);
  }
  return true;
}

void NETWPART_LIMITS::SetAnchorRight() {
  anchorMode = ANCHOR_RIGHT;
  // A logical partition's boot record is written one track before its start and may not go below
  // where it lies: the start stays at least a track behind it.
  if (pi && (pi->flags & PI_FLAG_LOGICAL) && pi->disk) {
    const std::uint64_t least = std::uint64_t{pi->tableSector} + std::max<std::uint32_t>(pi->disk->sectorsPerTrack, 1);
    if (lowestStart < least && least <= oldStart) lowestStart = static_cast<std::uint32_t>(least);
  }
  maxSize = oldStart + oldSize > lowestStart ? oldStart + oldSize - lowestStart : 0;
  // The least size with the end kept: the start may move up to where the segments, moved up or
  // given up at their fronts, still lie behind the new hot-fix area and the definition table. The
  // highest such place is found by halving (a lower place never needs more of the segments); the
  // head's size depends on the chosen size by a few sectors, so the sizes are tried upward from a
  // bound that no smaller size can pass.
  std::uint32_t least = oldSize;
  if (pi && (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) == 0) {
    const std::uint64_t bound = std::uint64_t{tailSectors_} + kNwVdtAreaSectors + 8;
    std::uint64_t from = bound;
    if (segmentsEnd_ != 0) {
      std::int64_t lo = firstSegmentStart_, hi = std::int64_t{segmentsEnd_} + 1;
      while (lo + 1 < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (PlanRightFrontier(mid, nullptr)) lo = mid;
        else hi = mid;
      }
      const std::uint64_t firstSegment = std::uint64_t{oldStart} + oldDataStart_ + static_cast<std::uint64_t>(lo);
      from = firstSegment >= kNwVdtAreaSectors && end > firstSegment - kNwVdtAreaSectors
                 ? end - (firstSegment - kNwVdtAreaSectors)
                 : oldSize;
      from = std::max(from, bound);
    }
    for (std::uint64_t c = from; c < oldSize; ++c)
      if (RightSizeFits(static_cast<std::uint32_t>(c))) {
        least = static_cast<std::uint32_t>(c);
        break;
      }
  }
  minSize = std::min(least, oldSize);
  if (maxSize < minSize) maxSize = minSize;
}

void NETWPART_LIMITS::SetSize(std::uint32_t size, std::uint32_t round) {
  if (!pi) return;
  if (ApplySize(size, round) != ZK_OK) {
    StoreSize(oldSize, round);
    redirAreaSize_ = oldRedirAreaSize_;
    ldaSize_ = oldLdaSize_ & ~7u;
    credit_ = 0;
    clearSegLimits();
  }
}

ZKRESULT NETWPART_LIMITS::ApplySize(std::uint32_t size, std::uint32_t round) {
  // A record cannot be the primary and a member of a mirror set at once.
  if ((pi->flags2 & PI_FLAG2_NW_MIRROR_COPY) && (pi->flags2 & PI_FLAG2_NW_MIRRORED)) return ERR_NW_PARTITION_LIMITS;
  StoreSize(size, round);
  const std::uint32_t chosen = GetSize();
  const std::uint32_t oldRedir = oldRedirAreaSize_ & ~7u;
  std::uint32_t h = oldRedir;
  if (chosen < oldSize) h = nwDefaultRedirAreaSize(chosen / 8) * 8;
  if (hasRedirectionArea_) {
    RedirectionArea area(pi, 0);
    std::uint32_t used = 0;
    if (ZKRESULT r = area.loadHeader()) return r;
    if (ZKRESULT r = area.getUsedBlocks(&used)) return r;
    h = std::max(h, (used + 1) * 8);
  }
  h = std::min(h, oldRedir);
  const bool segments = segmentsEnd_ != 0;
  const std::uint32_t n = firstSegmentBlock_;
  if (isAnchorLeft() && segments && n) {
    // The data start may move only by whole blocks of the first segment, so that its blocks stay
    // where they are relative to the data area's block grid.
    std::uint32_t m = (oldRedir > h ? oldRedir - h : h - oldRedir) % n;
    if (m > 7) {
      h += m & ~7u;
      m = (oldRedir - h) % n;
      if (m > 7) return ERR_NW_PARTITION_LIMITS;
    }
    h += m;
  }
  std::uint32_t t = 0;
  if (isAnchorRight()) {
    // The end stays and so does every segment on the disk; the data area keeps its end too.
    if (chosen != oldSize && !RightSizeFits(chosen)) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
    if (segments) {
      t = tailSectors_ % 8;
      const std::uint32_t k = (chosen - t) % 8;
      if (!hasRedirectionArea_ && k != 0) h = kNwRightCreatedArea;
      h += k;
    }
  }
  const std::uint32_t g = h ? h : kNwDefTableDataStart;
  const std::uint32_t keptTail = isAnchorRight() && segments ? tailSectors_ : t;
  std::uint32_t b = chosen > keptTail + g ? (chosen - keptTail - g) / 8 : 0;
  if ((pi->flags2 & PI_FLAG2_NW_MIRRORED) && !asPartner_) {
    const ZKRESULT walked = nwWalkMirrorPartners(pi, [&](PI* partner) -> ZKRESULT {
      if (!partner || partner == pi) return ZK_OK;
      FILESYSTEM* fs = nullptr;
      if (ZKRESULT r = OpenFileSystem(partner, &fs, 0, FS_NETWARE)) return r;
      auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs);
      ZKRESULT r = volume ? volume->InitIfNeeded() : ERR_INVALID_PARAMETER;
      NETWPART_LIMITS partnerLimits;
      partnerLimits.asPartner_ = true;
      if (r == ZK_OK) r = volume->getResizeLimits(&partnerLimits);
      CloseFileSystem(fs);
      if (r != ZK_OK) return r;
      if (isAnchorRight()) partnerLimits.SetAnchorRight();
      else partnerLimits.SetAnchorLeft();
      partnerLimits.SetSize(chosen, round);
      if (partnerLimits.getLDABlocks() < b) {
        if (isAnchorRight()) return ERR_NW_PARTITION_LIMITS;
        b = partnerLimits.getLDABlocks();
      }
      return ZK_OK;
    });
    if (walked != ZK_OK) return walked;
  }
  ldaSize_ = b * 8;
  redirAreaSize_ = h;
  credit_ = 0;
  clearSegLimits();
  if (segments && isAnchorLeft()) {
    // The segments' sectors count from the new data start, which moves down by what the hot-fix
    // area gives up; they give up what the smaller data area cannot hold.
    credit_ = oldDataStart_ > g ? oldDataStart_ - g : 0;
    if (ZKRESULT r = distributeShrink()) return r;
    if (ldaSize_ > b * 8) {
      // What the segments could not give up: the size grows by the missing blocks.
      const std::uint64_t missing = ldaSize_ - b * 8;
      std::uint64_t s = std::max<std::uint64_t>(size, chosen) + missing;
      s = RoundUpToCylinder(pi, static_cast<std::uint32_t>(std::min<std::uint64_t>(s, 0xFFFFFFFFu)));
      if (s > GetMaxSize()) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
      const std::uint32_t needed = ldaSize_;
      StoreSize(static_cast<std::uint32_t>(s), round);
      b = GetSize() > t + g ? (GetSize() - t - g) / 8 : 0;
      if (b * 8 < needed) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
      ldaSize_ = b * 8;
    }
  }
  return ZK_OK;
}

ZKRESULT NETWPART_LIMITS::validateLimits() {
  const std::uint32_t chosen = GetSize();
  if (std::uint64_t{redirAreaSize_} + ldaSize_ > chosen) return ERR_NW_PARTITION_LIMITS;
  // The disk's own sector count bounds the end: a disk laid out to its last sector has a last
  // partition that ends beyond its last whole cylinder.
  const DRIVE_INFO* disk = pi ? pi->disk : nullptr;
  if (disk && disk->totalSectors && std::uint64_t{chosen} + newStart > disk->totalSectors) return ERR_NW_PARTITION_LIMITS;
  return validateSegLimits();
}
