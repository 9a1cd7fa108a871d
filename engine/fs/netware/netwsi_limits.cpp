// The bounds of a volume segment's resize and the choice of a new start and size within them.
#include "engine/fs/netware/netwsi_limits.h"

#include <algorithm>
#include <cassert>

#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"

namespace {
// The first sector after the four copies of the volume definition table.
inline constexpr std::uint32_t kNwFirstSegmentSector = 160;
inline constexpr std::uint32_t kNwResizingSegmentText = 464;
}  // namespace

NETWSI_LIMITS::NETWSI_LIMITS(NetW_Segment* seg, std::uint32_t anchor) : m_pSeg(seg), anchor_(anchor) {
  assert(m_pSeg != nullptr);
  reset();
}

NETWSI_LIMITS::NETWSI_LIMITS(NetW_Segment* seg, const NETWSI_LIMITS& source) : NETWSI_LIMITS(source) {
  assert(seg != nullptr);
  m_pSeg = seg;
}

NETWSI_LIMITS::NETWSI_LIMITS(NetW_Segment* seg, std::uint32_t anchor, std::uint32_t newStart, std::uint32_t newSize,
                             std::uint32_t credit)
    : NETWSI_LIMITS(seg, anchor) {
  newStart_ = newStart;
  newSize_ = newSize;
  credit_ = credit;
}

void NETWSI_LIMITS::reset() {
  initialSize_ = newSize_ = minSize_ = maxSize_ = m_pSeg->getSectorsInSegment();
  initialStart_ = newStart_ = lowestStart_ = highestStart_ = highestForInitial_ = m_pSeg->getStartingDiskSector();
}

void NETWSI_LIMITS::setSize(std::uint32_t size) {
  const std::uint32_t spb = m_pSeg->getSectorsPerBlock();
  size = std::clamp(size, minSize_, maxSize_);
  if (const std::uint32_t r = size % spb) {
    size -= r;
    if (r >= spb / 2) size += spb;
    size = std::clamp(size, minSize_, maxSize_);
  }
  // A grow takes FAT blocks (a primary and a mirror) for its new blocks' entries from the volume's
  // free blocks and the new ones: a size whose blocks cannot hold them is raised to the least that
  // can, so that every size within the bounds is one the resize carries out.
  if (NWVolume* volume = m_pSeg->getVolume(); volume && size > initialSize_) {
    const std::uint64_t entries = std::uint64_t{64} << m_pSeg->getBlockShift();
    const std::uint64_t v0 = volume->getBlocksInVolume();
    const std::uint64_t free = volume->getFreeSectors() / spb;
    const auto fatBlocks = [&](std::uint64_t v) { return (v + entries - 1) / entries; };
    const std::uint64_t whole = std::uint64_t{m_pSeg->getBlocksInSegment()} * spb;
    while (size > whole && size + spb <= maxSize_) {
      const std::uint64_t added = (size - whole) / spb;
      if (free + added >= 2 * (fatBlocks(v0 + added) - fatBlocks(v0))) break;
      size += spb;
    }
  }
  newSize_ = size;
  if (!(anchor_ & kNwAnchorLeft)) highestStart_ = highestForInitial_ + initialSize_ - size;
}

void NETWSI_LIMITS::setStart(std::uint32_t start, std::int32_t offset) {
  const std::int64_t spb = m_pSeg->getSectorsPerBlock();
  const std::int64_t shift = (std::int64_t{initialStart_} + offset - std::int64_t{start}) % spb;
  const std::int64_t aligned = std::int64_t{start} + shift;
  newStart_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(aligned, lowestStart_, highestStart_));
}

ZKRESULT NetW_Segment::getLimits(NETWSI_LIMITS* limits, NETWPART_VOLUME* part) {
  limits->reset();
  const std::uint32_t spb = getSectorsPerBlock();
  const std::uint32_t start = getStartingDiskSector();
  const std::uint32_t sectors = getSectorsInSegment();
  const std::uint32_t base =
      prevInPartition ? prevInPartition->getStartingDiskSector() + prevInPartition->getSectorsInSegment()
                      : kNwFirstSegmentSector;
  const std::uint32_t end = nextInPartition ? nextInPartition->getStartingDiskSector() : part->getDataAreaSize();
  if (!(limits->anchor_ & kNwAnchorLeft)) {
    limits->lowestStart_ = base + (start - base) % spb;
    limits->highestStart_ = end - sectors - (end - start) % spb;
    limits->highestForInitial_ = limits->highestStart_;
  }
  std::uint32_t least = 0;
  if (ZKRESULT r = getMinSectors(&least)) {
    limits->reset();
    return r;
  }
  limits->minSize_ = least;
  std::uint32_t most = sectors;
  if (!(limits->anchor_ & kNwAnchorRight) && end > start + sectors) most += (end - start - sectors) / spb * spb;
  if (!(limits->anchor_ & kNwAnchorLeft) && start > base) most += (start - base) / spb * spb;
  // A grow makes whole blocks of the sectors after the last whole block: the largest size it
  // reaches is whole blocks (a segment that cannot grow keeps its size as its largest).
  if (most > sectors) most = most / spb * spb;
  limits->maxSize_ = most;
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::resizeSegment(std::int32_t index, NETWSI_LIMITS* limits, bool retest) {
  PI* pi = GetPI();
  NetW_Segment* seg = nwFindSegmentByIndex(pi->si, index);
  if (!seg) return ERR_NW_SEGMENT_NOT_FOUND;
  // The members of a mirror set hold the same segments: the primary's partners follow it.
  if ((pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) && !followsPrimary_)
    return resizeMirroredSegment(seg, limits, retest);
  return seg->resize(limits, kNwResizingSegmentText, retest ? 1 : 0);
}
