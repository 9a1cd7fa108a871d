// The standard places of a NetWare volume's FAT blocks, walked over the volume's segments.
#include <algorithm>

#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"

// Works out where the FAT's own blocks belong from the segments and the block size, without
// looking at the table. forEachLayoutBlock steps through one copy's places in order, and the
// counting and highest-place methods are visitors on that walk, so they see just the entry range.
// isLayoutPosition computes the same placement per segment for a single block, so the two must
// change together. Coverage carries over between segments: at 1024 entries per FAT block, segments
// of 1500 and 500 blocks need two FAT blocks, both in the first.
ZKRESULT NWFat::forEachLayoutBlock(bool mirror, const LayoutVisit& visit, const NetW_Segment* seg, std::uint32_t first,
                                   std::uint32_t blocks) const {
  const std::uint64_t e = entriesPerFatBlock();
  const std::uint32_t k = runLength();
  std::uint64_t soFar = 0, covered = 0;
  std::uint32_t previous = 0, index = 0;
  bool lastInRange = false;
  for (const NetW_Segment* q = m_pVol->getSegments(); q; q = q->nextInVolume) {
    const std::uint32_t qFirst = q == seg ? first : q->getFirstBlockInSegment();
    const std::uint32_t qBlocks = q == seg ? blocks : q->getBlocksInSegment();
    std::int64_t d = (mirror ? k : 0) + (q->getMySegmentPosition() != 0 ? std::int64_t{qFirst} : 0);
    soFar += qBlocks;
    while (covered < soFar) {
      const auto position = static_cast<std::uint32_t>(d);
      lastInRange = d >= std::int64_t{firstEntry_} && d <= std::int64_t{lastEntry_};
      if (lastInRange)
        if (ZKRESULT r = visit(previous, position, index)) return r;
      previous = position;
      ++index;
      ++d;
      // A run ends at a multiple of k from the segment's start, and the other copy's run is
      // skipped: with k = 32 and a segment at 0, the primary goes from 31 to 64, the mirror from
      // 63 to 96.
      if ((d - std::int64_t{qFirst}) % k == 0) d += k;
      covered += e;
    }
  }
  if (lastInRange) return visit(previous, FAT_CHAIN_END, index);
  return ZK_OK;
}

std::uint32_t NWFat::countLayoutPositions() const {
  std::uint32_t count = 0;
  forEachLayoutBlock(false, [&count](std::uint32_t, std::uint32_t position, std::uint32_t) {
    if (position != FAT_CHAIN_END) ++count;
    return ZK_OK;
  });
  return count;
}

std::uint32_t NWFat::getHighestLayoutBlock(const NetW_Segment* seg, std::uint32_t first, std::uint32_t blocks) const {
  std::uint32_t highest = 0;
  const auto visit = [&highest](std::uint32_t, std::uint32_t position, std::uint32_t) {
    if (position != FAT_CHAIN_END) highest = std::max(highest, position);
    return ZK_OK;
  };
  forEachLayoutBlock(false, visit, seg, first, blocks);
  forEachLayoutBlock(true, visit, seg, first, blocks);
  return highest;
}

bool NWFat::isLayoutPosition(bool mirror, std::uint32_t a) const {
  const std::uint64_t e = entriesPerFatBlock();
  const std::uint64_t k = runLength();
  std::uint64_t leftover = 0, total = 0, soFar = 0;
  for (const NetW_Segment* p = m_pVol->getSegments(); p; p = p->nextInVolume) {
    const std::uint64_t c = p->getBlocksInSegment();
    const std::uint64_t first = p->getFirstBlockInSegment();
    // h is the number of FAT blocks this segment adds; leftover is what earlier FAT blocks map
    // beyond their segments. With e = 1024, leftover 548 and c = 1000, h = 1475 / 1024 = 1.
    const std::uint64_t h = c > leftover ? (c + e - leftover - 1) / e : 0;
    if (leftover < h * e) total += h * e;
    if (a < first) return false;
    if (a < first + c) {
      std::uint64_t l = (mirror ? k : 0) + first;
      const std::uint64_t runs = (h + k - 1) / k;
      if (a >= l + runs * 2 * k) return false;
      for (std::uint64_t i = 0; i < runs; ++i) {
        if (a < l) return false;
        // The last run may be short: h = 40 and k = 32 give runs of 32 and 8.
        const std::uint64_t t = (i + 1 == runs && h % k != 0) ? l + h % k - 1 : l + k - 1;
        if (a <= t) return true;
        l = t + k + 1;
      }
      return false;
    }
    leftover = total > soFar + c ? total - (soFar + c) : 0;
    soFar += c;
  }
  return false;
}
