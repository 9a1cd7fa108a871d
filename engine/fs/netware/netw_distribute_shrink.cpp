// How a NetWare partition's data area, made smaller with its start kept, takes the sectors it loses
// from its volume segments: each gives up free blocks at its end in proportion to its free space,
// and the segments are laid down again from the front only as far as the smaller data area asks.
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_segment.h"
#include "foundation/debug_log.h"

namespace {

// The lowest sector at or after `from` that keeps a segment's block grid: congruent to `at` modulo
// its sectors per block.
std::int64_t AlignUp(std::int64_t from, std::int64_t at, std::int64_t spb) {
  const std::int64_t m = ((at - from) % spb + spb) % spb;
  return from + m;
}

}  // namespace

NETWSI_LIMITS* NETWPART_LIMITS::getSegLimits(std::uint32_t position) const {
  return position < kNwMaxVolSegments ? segLimits_[position].get() : nullptr;
}

void NETWPART_LIMITS::setSegLimits(std::uint32_t position, NETWSI_LIMITS* limits) {
  if (position >= kNwMaxVolSegments) {
    delete limits;
    return;
  }
  segLimits_[position].reset(limits);
}

void NETWPART_LIMITS::clearSegLimits() {
  for (auto& l : segLimits_) l.reset();
}

// Whether the resize, moving segment i down to `to` over part of its old place, finds a free place
// clear of both to copy it through. The segments before it have given up their ends and may have
// moved (each counts from its lowest place to the end of its old one), the ones behind it still lie
// where they were, and the data area still ends where it ended: the place is looked for as the
// resize looks for it, first fit from the end of the definition table.
bool NETWPART_LIMITS::HasStepPlace(std::size_t i, std::int64_t to, const std::vector<std::int64_t>& size,
                                   const std::vector<std::int64_t>& lowest) const {
  const std::vector<LEFT_SEGMENT>& segs = leftSegments_;
  const std::int64_t credit = credit_;
  const std::int64_t count = size[i];
  std::vector<std::pair<std::int64_t, std::int64_t>> taken;
  for (std::size_t j = 0; j < segs.size(); ++j) {
    const std::int64_t at = std::int64_t{segs[j].start} + credit;
    const std::int64_t from = j < i && lowest[j] > 0 ? std::min(lowest[j], at) : at;
    taken.emplace_back(from, at + std::max<std::int64_t>(segs[j].sectors, segs[j].whole));
  }
  taken.emplace_back(to, to + count);
  std::sort(taken.begin(), taken.end());
  std::int64_t u = kNwVdtAreaSectors;
  for (const auto& [start, end] : taken) {
    if (start >= u + count) break;
    u = std::max(u, end);
  }
  return u + count <= std::int64_t{oldLdaSize_};
}

ZKRESULT NETWPART_LIMITS::distributeShrink() {
  clearSegLimits();
  const std::vector<LEFT_SEGMENT>& segs = leftSegments_;
  if (segs.empty()) return ZK_OK;
  const std::int64_t target = ldaSize_;
  const std::int64_t credit = credit_;
  // Where each segment lies in the new data area when it stays.
  std::vector<std::int64_t> at(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) at[i] = segs[i].start + credit;
  bool fits = true;
  for (std::size_t i = 0; i < segs.size(); ++i) fits = fits && at[i] + segs[i].whole <= target;
  if (fits) return ZK_OK;

  // Segments up to the last one that must stay keep their places; the ones behind it are laid
  // from its end (or from the end of the definition table).
  std::size_t first = 0;
  std::int64_t base = kNwVdtAreaSectors;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i].fixed || segs[i].spb == 0) {
      first = i + 1;
      base = at[i] + segs[i].whole;
    }
  std::vector<std::int64_t> size(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) size[i] = segs[i].whole;
  // The lowest places the segments can take. A segment's old place must stay whole on the disk
  // until the definition table names the new one (a copy over part of its own place would leave it
  // half old, half new after a power cut): it moves down to a place that ends at or before its old
  // start, or to one over part of its old place when the resize will find a free place clear of
  // both to copy it through; else it stays where it lies.
  std::vector<std::int64_t> lowest(segs.size());
  const auto packedEnd = [&]() {
    std::int64_t u = base;
    for (std::size_t i = first; i < segs.size(); ++i) {
      const std::int64_t down = AlignUp(u, at[i], segs[i].spb);
      lowest[i] = down + size[i] <= at[i] || HasStepPlace(i, down, size, lowest) ? down : at[i];
      u = lowest[i] + size[i];
    }
    return u;
  };

  // What the segments must give up once every gap before the new end is closed, spread over them
  // by their free sectors: a share rounded to the nearest sector, taken in whole blocks, what a
  // segment gives beyond its share carried to the next one.
  const std::int64_t excess = packedEnd() - target;
  if (excess > 0) {
    std::int64_t pool = 0;
    for (std::size_t i = first; i < segs.size(); ++i) pool += segs[i].whole - segs[i].floor;
    std::int64_t carry = 0;
    for (std::size_t i = first; i < segs.size() && pool > 0; ++i) {
      const LEFT_SEGMENT& s = segs[i];
      const std::int64_t free = s.whole - s.floor;
      if (free <= 0) continue;
      const double share = static_cast<double>(excess) * static_cast<double>(free) / static_cast<double>(pool);
      std::int64_t asked = static_cast<std::int64_t>(share);
      if (share - static_cast<double>(asked) > 0.5) ++asked;
      const std::int64_t attempted = s.whole - asked;
      std::int64_t kept = std::max<std::int64_t>(attempted, 0) / s.spb * s.spb;
      if (kept < s.floor) kept = s.floor;
      const std::int64_t over = attempted + carry - kept;
      const std::int64_t back = over >= 1 ? over / s.spb * s.spb : 0;
      if (back >= 1 && kept + back <= s.whole && s.floor < kept + back) {
        kept += back;
        carry = over - back;
      } else {
        carry += attempted - kept;
      }
      size[i] = kept;
    }
  }
  // Where least sizes kept some segments from their shares, or the block grids of segments with
  // other block sizes leave sectors between them, the others give up more, from the last segment
  // forward, whole blocks down to their least sizes.
  for (bool gave = true; gave && packedEnd() > target;) {
    gave = false;
    const std::int64_t over = packedEnd() - target;
    for (std::size_t i = segs.size(); i-- > first && !gave;) {
      const LEFT_SEGMENT& s = segs[i];
      const std::int64_t room = size[i] - s.floor;
      if (room <= 0) continue;
      size[i] -= std::min<std::int64_t>(room, (over + s.spb - 1) / s.spb * s.spb);
      gave = true;
    }
  }

  // The segments are laid from the last one down: each stays where it lies when it ends inside the
  // room behind it, else it takes its lowest place (clear of its old one). Where even the closest
  // laying does not fit, the data area grows to its end.
  std::int64_t room = std::max<std::int64_t>(target, packedEnd());
  room = (room + 7) / 8 * 8;
  std::vector<std::int64_t> place(segs.size());
  std::int64_t limit = room;
  for (std::size_t i = segs.size(); i-- > first;) {
    place[i] = at[i] + size[i] <= limit ? at[i] : lowest[i];
    limit = place[i];
  }
  // What a segment gave up that no segment behind it moves into stays with it: each keeps every
  // whole block up to the place of the next one (or the data area's end), and one that moves
  // still ends clear of its old place.
  for (std::size_t i = first; i < segs.size(); ++i) {
    if (place[i] < at[i]) continue;
    const std::int64_t cap = i + 1 < segs.size() ? place[i + 1] : room;
    const std::int64_t fits = (cap - place[i]) / segs[i].spb * segs[i].spb;
    size[i] = std::max(size[i], std::min<std::int64_t>(segs[i].whole, fits));
  }
  if (first > 0 && limit < base) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  if (first == 0 && limit < std::int64_t{kNwVdtAreaSectors}) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  if (room > target) ldaSize_ = static_cast<std::uint32_t>(room);

  for (std::size_t i = first; i < segs.size(); ++i) {
    const LEFT_SEGMENT& s = segs[i];
    if (place[i] == at[i] && size[i] == s.sectors) continue;
    // Marked as a move when its size stays and its new place lies clear before its old one; the
    // resize gives up a segment's end in place and copies it down whole either way.
    const bool move = size[i] == s.sectors && place[i] + size[i] < at[i];
    auto* limits = new (std::nothrow) NETWSI_LIMITS(s.seg, move ? kNwSegmentMove : kNwAnchorLeft,
                                                    static_cast<std::uint32_t>(place[i]),
                                                    static_cast<std::uint32_t>(size[i]),
                                                    static_cast<std::uint32_t>(credit));
    if (!limits) return ERR_OUT_OF_MEMORY;
    setSegLimits(static_cast<std::uint32_t>(i), limits);
    DbgPrint("distributeShrink: segment %lu: %lu sectors at %lu to %lu at %lu\n", static_cast<std::uint32_t>(i),
             s.sectors, static_cast<std::uint32_t>(at[i]), static_cast<std::uint32_t>(size[i]),
             static_cast<std::uint32_t>(place[i]));
  }
  return ZK_OK;
}

std::uint32_t NETWPART_LIMITS::LeastLeftSize(std::uint32_t guess) {
  const std::uint32_t keepAnchor = anchorMode;
  anchorMode = ANCHOR_LEFT;
  std::uint32_t least = guess;
  for (int tries = 0; tries < 8; ++tries) {
    if (ApplySize(least, 1) != ZK_OK) {
      least = oldSize;
      break;
    }
    if (GetSize() <= least) break;
    least = GetSize();
    minSize = least;
  }
  anchorMode = keepAnchor;
  StoreSize(oldSize, 0);
  newSize = oldSize;
  redirAreaSize_ = oldRedirAreaSize_;
  ldaSize_ = oldLdaSize_ & ~7u;
  credit_ = 0;
  clearSegLimits();
  return std::min(least, oldSize);
}

// The chosen changes of the segments, counted in the new data area: each lies after the one before
// it (as chosen, or where it stays), before the next one and inside the data area.
ZKRESULT NETWPART_LIMITS::validateSegLimits() const {
  if (!isAnchorLeft()) return ZK_OK;
  bool any = false;
  for (const auto& l : segLimits_) any = any || l;
  if (!any) return ZK_OK;
  std::int64_t previousEnd = kNwVdtAreaSectors;
  for (std::size_t i = 0; i < leftSegments_.size(); ++i) {
    const LEFT_SEGMENT& s = leftSegments_[i];
    const NETWSI_LIMITS* l = getSegLimits(static_cast<std::uint32_t>(i));
    std::int64_t start = std::int64_t{s.start} + credit_;
    std::int64_t sectors = s.whole;
    if (l) {
      if (l->getSegment() != s.seg || l->getCredit() != credit_ || l->getNewSize() == 0) return ERR_NW_SEGMENT_LIMITS;
      if (l->getNewSize() < s.floor || l->getNewSize() > std::max(s.sectors, s.whole)) return ERR_NW_SEGMENT_LIMITS;
      start = l->getNewStart();
      sectors = l->getNewSize();
    }
    if (start < previousEnd || start + sectors > std::int64_t{ldaSize_}) return ERR_NW_SEGMENT_LIMITS;
    previousEnd = start + sectors;
  }
  for (std::size_t i = leftSegments_.size(); i < kNwMaxVolSegments; ++i)
    if (segLimits_[i]) return ERR_NW_SEGMENT_LIMITS;
  return ZK_OK;
}
