// The maintenance of a NetWare volume FAT's own chains (the primary and mirror copies of the FAT
// blocks) when blocks are added to or taken from a segment, and the plans that move data blocks
// out of the way: the FAT blocks' standard places, and a range about to disappear.
#include <algorithm>
#include <vector>

#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"

namespace {
// Block 0 is where the primary placement starts; the mirror placement starts a run later.
inline constexpr std::uint32_t kFirst = 0;

// Logs before it returns the code; planFatRelocation's first count returns the same code unlogged.
ZKRESULT NoRoom() {
  DbgPrint("Unexpected ERR_NO_ROOM_TO_RESIZE\r\n");
  return ERR_NW_NO_ROOM_TO_RESIZE;
}
}  // namespace

bool NWFat::isInFatChain(std::uint32_t block) const {
  bool found = false;
  auto look = [&](std::uint32_t b) { found = found || b == block; };
  if (primaryInUse()) walkChain(m_pVol->getFirstFatBlock(), look);
  if (!found && mirrorInUse()) walkChain(m_pVol->getMirrorFatBlock(), look);
  return found;
}

ZKRESULT NWFat::findRangeNeighbours(bool mirror, std::uint32_t* before, std::uint32_t* after) const {
  const std::uint32_t start = mirror ? m_pVol->getMirrorFatBlock() : m_pVol->getFirstFatBlock();
  *before = start;
  *after = FAT_CHAIN_END;
  // Goes by chain order, not block order. With the range [40, 50] and the chain 0, 1, 40, 41, 90,
  // before becomes 1 and after becomes 90, the link of the last block met inside.
  return walkChain(start, [&](std::uint32_t b) {
    if (b < firstEntry_) *before = b;
    else if (b <= lastEntry_) *after = link(b);
  });
}

ZKRESULT NWFat::rebuildChains(int which, std::uint32_t headA, std::uint32_t tailA, std::uint32_t headB,
                              std::uint32_t tailB) {
  // Both copies are freed before either is placed, because a primary place may still hold an old
  // mirror block and linkIn refuses a place that is not free.
  if (which != 1) freeChainInRange(m_pVol->getFirstFatBlock());
  if (which != 0) freeChainInRange(m_pVol->getMirrorFatBlock());
  struct Link {
    std::uint32_t count, total, tail, head;
  };
  const auto linkIn = [this](Link& c) {
    return [this, &c](std::uint32_t previous, std::uint32_t position, std::uint32_t index) -> ZKRESULT {
      if (position != FAT_CHAIN_END) {
        // Only a place emptied by the plan may take a FAT block.
        if (position >= m_ulEntries || !isFree(position)) return ERR_NW_FAT_INVALID;
        ++c.count;
        setValue(position, index);
      }
      // The first place in the range hangs on head, since the layout's previous place may not be
      // in the chain; later places hang on the one before. Head 31 with places 1500 and 1501 links
      // 31 to 1500 and 1500 to 1501. Index 0 has no predecessor. The closing call with
      // FAT_CHAIN_END replaces the tail link of the copy's last place.
      if (position == FAT_CHAIN_END || index != 0) setLink(c.count == 1 && position != FAT_CHAIN_END ? c.head : previous, position);
      if (position != FAT_CHAIN_END && c.count == c.total) setLink(position, c.tail);
      return ZK_OK;
    };
  };
  const std::uint32_t total = countLayoutPositions();
  if (which != 1) {
    Link c{0, total, tailA, headA};
    if (ZKRESULT r = forEachLayoutBlock(false, linkIn(c))) return r;
    if (firstEntry_ == 0) m_pVol->setFirstFatBlock(kFirst);
  }
  if (which != 0) {
    Link c = which == 2 ? Link{0, total, tailB, headB} : Link{0, total, tailA, headA};
    if (ZKRESULT r = forEachLayoutBlock(true, linkIn(c))) return r;
    if (firstEntry_ == 0) m_pVol->setMirrorFatBlock(kFirst + runLength());
  }
  return ZK_OK;
}

ZKRESULT NWFat::rebuildChainsInRange() {
  // The neighbours must be read first: rebuildChains frees the blocks in the range, and their
  // links are gone after that.
  std::uint32_t before = 0, after = 0, mirrorBefore = 0, mirrorAfter = 0;
  if (primaryInUse())
    if (ZKRESULT r = findRangeNeighbours(false, &before, &after)) return r;
  if (mirrorInUse())
    if (ZKRESULT r = findRangeNeighbours(true, &mirrorBefore, &mirrorAfter)) return r;
  if (bothInUse()) return rebuildChains(2, before, after, mirrorBefore, mirrorAfter);
  if (primaryInUse()) return rebuildChains(0, before, after, 0, FAT_CHAIN_END);
  return rebuildChains(1, mirrorBefore, mirrorAfter, 0, FAT_CHAIN_END);
}

ZKRESULT NWFat::extendChain(std::uint32_t start, bool mirror) {
  // Signed, because a chain longer than needed takes it below zero, and then nothing is added. The
  // volume's block count must already include the new blocks.
  std::int64_t need = fatBlocksFor(m_pVol->getBlocksInVolume());
  std::uint32_t last = start;
  if (ZKRESULT r = walkChain(start, [&](std::uint32_t b) {
        last = b;
        --need;
      }))
    return r;
  for (std::uint64_t u = firstEntry_; need > 0 && u <= lastEntry_ && u < m_ulEntries;) {
    const auto b = static_cast<std::uint32_t>(u);
    if (isFree(b)) {
      setValue(b, value(last) + 1);
      setLink(last, b);
      last = b;
      --need;
      // The primary skips the entry after each one it takes and so leaves it for the mirror. With
      // 100 to 103 free and two blocks needed each, the primary gets 100 and 102, the mirror 101
      // and 103.
      u += mirror ? 1 : 2;
    } else {
      ++u;
    }
  }
  if (need > 0) return NoRoom();
  setLink(last, FAT_CHAIN_END);
  return ZK_OK;
}

ZKRESULT NWFat::sortChain(std::uint32_t* first) {
  std::vector<std::uint32_t> blocks;
  if (ZKRESULT r = walkChain(*first, [&](std::uint32_t b) { blocks.push_back(b); })) return r;
  std::sort(blocks.begin(), blocks.end());
  // FAT block i maps entries i * e to (i + 1) * e - 1, so its own entry must lie below (i + 1) * e
  // to be known when the chain is followed from its start. With e = 1024 the second block may be
  // 2047 at most. The test comes before the first change, so a refusal leaves the table as it was.
  const std::uint64_t e = entriesPerFatBlock();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i] > (i + 1) * e - 1) return ERR_NW_FAT_FORWARD_REFERENCE;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    setValue(blocks[i], static_cast<std::uint32_t>(i));
    setLink(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : FAT_CHAIN_END);
  }
  if (!blocks.empty()) *first = blocks.front();
  return ZK_OK;
}

// The primary goes first, since the gaps it leaves serve the mirror. Sorting can change the first
// block, so the volume's start is set again afterwards.
ZKRESULT NWFat::extendChains() {
  if (primaryInUse()) {
    std::uint32_t first = m_pVol->getFirstFatBlock();
    if (ZKRESULT r = extendChain(first, false)) return r;
    if (ZKRESULT r = sortChain(&first)) return r;
    m_pVol->setFirstFatBlock(first);
  }
  if (mirrorInUse()) {
    std::uint32_t first = m_pVol->getMirrorFatBlock();
    if (ZKRESULT r = extendChain(first, true)) return r;
    if (ZKRESULT r = sortChain(&first)) return r;
    m_pVol->setMirrorFatBlock(first);
  }
  m_ulNumberOfFATBlocks = fatBlocksFor(m_pVol->getBlocksInVolume());
  return ZK_OK;
}

ZKRESULT NWFat::trimChain(std::uint32_t start) {
  std::uint32_t keep = countLayoutPositions();
  // Collected first, because the loop clears links that a walk would still need.
  std::vector<std::uint32_t> chain;
  if (ZKRESULT r = walkChain(start, [&](std::uint32_t b) { chain.push_back(b); })) return r;
  std::uint32_t count = 0, previous = FAT_CHAIN_END;
  for (std::uint32_t b : chain) {
    const bool inRange = b >= firstEntry_ && b <= lastEntry_;
    if (inRange && keep == 0) {
      // Unlinked and freed: the block before takes its link.
      if (previous != FAT_CHAIN_END) setLink(previous, link(b));
      setValue(b, 0);
      setLink(b, 0);
      continue;
    }
    // Kept blocks hold their numbers, because in an ascending chain the surplus comes after them.
    // With the range [40, 50], one place to keep and the chain 0, 40, 41, 90, block 41 goes, 40
    // links to 90, and 90 is renumbered from 3 to 2.
    if (inRange) --keep;
    else if (b > lastEntry_) setValue(b, count);
    ++count;
    previous = b;
  }
  // m_ulNumberOfFATBlocks must already hold the count for the smaller volume.
  return count == m_ulNumberOfFATBlocks ? ZK_OK : ERR_NW_FAT_INVALID;
}

ZKRESULT NWFat::trimChains() {
  if (primaryInUse())
    if (ZKRESULT r = trimChain(m_pVol->getFirstFatBlock())) return r;
  if (mirrorInUse())
    if (ZKRESULT r = trimChain(m_pVol->getMirrorFatBlock())) return r;
  return ZK_OK;
}

// Relies on ascending block order: without renumber the loop stops at the first block above high,
// and a later block inside the range would stay.
ZKRESULT NWFat::removeChainRange(std::uint32_t* head, std::uint32_t low, std::uint32_t high, bool renumber) {
  std::vector<std::uint32_t> chain;
  if (ZKRESULT r = walkChain(*head, [&](std::uint32_t b) { chain.push_back(b); })) return r;
  std::uint32_t count = 0, previous = FAT_CHAIN_END;
  for (std::uint32_t b : chain) {
    if (b < low) {
      ++count;
      previous = b;
    } else if (b <= high) {
      const std::uint32_t next = link(b);
      // Until a kept block is met, each removal moves the start on, as far as the end marker when
      // the whole chain goes.
      if (previous == FAT_CHAIN_END) *head = next;
      else setLink(previous, next);
      setValue(b, 0);
      setLink(b, 0);
    } else {
      if (!renumber) break;
      setValue(b, count++);
      previous = b;
    }
  }
  return ZK_OK;
}

ZKRESULT NWFat::planFatRelocation(std::uint32_t* moves, std::uint32_t excludeLow, std::uint32_t excludeHigh) {
  const auto standard = [this](std::uint32_t b) {
    return (primaryInUse() && isLayoutPosition(false, b)) || (mirrorInUse() && isLayoutPosition(true, b));
  };
  std::uint32_t placed = 0;
  const auto countPlaced = [&](std::uint32_t b) {
    if (b >= firstEntry_ && b <= lastEntry_ && standard(b)) ++placed;
  };
  if (primaryInUse())
    if (ZKRESULT r = walkChain(m_pVol->getFirstFatBlock(), countPlaced)) return r;
  if (mirrorInUse())
    if (ZKRESULT r = walkChain(m_pVol->getMirrorFatBlock(), countPlaced)) return r;
  const std::uint64_t copies = bothInUse() ? 2 : 1;
  const std::uint64_t wanted = std::uint64_t{countLayoutPositions()} * copies;
  // The places that no FAT block holds yet. Those already free count in `free` too, so with
  // nothing excluded the test below asks for one free block off the standard places per data block
  // to move. With four places, one held and two free, need is 3 and three free blocks are enough.
  const std::uint64_t need = wanted > placed ? wanted - placed : 0;
  if (need == 0) return ZK_OK;
  const bool excluding = excludeLow < excludeHigh;
  std::uint64_t free = 0;
  for (std::uint64_t b = firstEntry_; b <= lastEntry_ && b < m_ulEntries; ++b)
    if (link(static_cast<std::uint32_t>(b)) == 0 && !(excluding && b >= excludeLow && b <= excludeHigh)) ++free;
  if (free < need) return ERR_NW_NO_ROOM_TO_RESIZE;
  // The FAT's own blocks, listed once: a data block on a standard place is one that is not theirs.
  std::vector<bool> own(m_ulEntries, false);
  const auto mark = [&own](std::uint32_t b) { own[b] = true; };
  if (primaryInUse()) walkChain(m_pVol->getFirstFatBlock(), mark);
  if (mirrorInUse()) walkChain(m_pVol->getMirrorFatBlock(), mark);
  // Runs on through the walks of both copies, so no free block is given out twice.
  std::uint64_t next = firstEntry_;
  const auto reserve = [&](std::uint32_t, std::uint32_t p, std::uint32_t) -> ZKRESULT {
    // Zero in moves means not planned yet, so the array must come in cleared except for earlier
    // plans.
    if (p == FAT_CHAIN_END || p >= m_ulEntries || isFree(p) || own[p] || moves[p] != 0) return ZK_OK;
    for (;; ++next) {
      if (excluding && next >= excludeLow && next <= excludeHigh) next = std::uint64_t{excludeHigh} + 1;
      if (next > lastEntry_ || next >= m_ulEntries) return NoRoom();
      const auto t = static_cast<std::uint32_t>(next);
      if (isFree(t) && !standard(t)) break;
    }
    moves[p] = static_cast<std::uint32_t>(next);
    // The marker makes the block neither free nor used, so later searches pass it over until
    // releaseReservations clears it.
    setLink(static_cast<std::uint32_t>(next), kNwFatReserved);
    ++next;
    return ZK_OK;
  };
  if (primaryInUse())
    if (ZKRESULT r = forEachLayoutBlock(false, reserve)) return r;
  if (mirrorInUse())
    if (ZKRESULT r = forEachLayoutBlock(true, reserve)) return r;
  return ZK_OK;
}

ZKRESULT NWFat::planRemoval(std::uint32_t* moves, std::uint32_t low, std::uint32_t high) {
  if (high < low) return ERR_NW_EMPTY_RANGE;
  if (firstEntry_ >= lastEntry_) return ERR_NW_EMPTY_RANGE;
  low = std::max(low, firstEntry_);
  high = std::min(high, lastEntry_);
  std::uint64_t n = 0, free = 0;
  for (std::uint64_t b = firstEntry_; b <= lastEntry_ && b < m_ulEntries; ++b) {
    const auto i = static_cast<std::uint32_t>(b);
    // A caller keeps a used block out of the plan by setting its moves slot to kNwFatReserved.
    if (i >= low && i <= high) n += isUsed(i) && moves[i] != kNwFatReserved;
    else free += link(i) == 0;
  }
  if (free < n) return NoRoom();
  std::uint64_t t = firstEntry_;
  for (std::uint64_t b = low; b <= high && b < m_ulEntries && n > 0; ++b) {
    const auto i = static_cast<std::uint32_t>(b);
    if (!isUsed(i) || moves[i] == kNwFatReserved) continue;
    for (;; ++t) {
      // Targets lie outside the blocks to be removed. With entries 0 to 99, removal of 40 to 49
      // and only 10 and 60 free, used blocks 41 and 45 go to 10 and 60.
      if (t >= low && t <= high) t = std::uint64_t{high} + 1;
      if (t > lastEntry_ || t >= m_ulEntries) return NoRoom();
      if (link(static_cast<std::uint32_t>(t)) == 0) break;
    }
    moves[i] = static_cast<std::uint32_t>(t);
    setLink(static_cast<std::uint32_t>(t), kNwFatReserved);
    --n;
    ++t;
  }
  // Keeps later searches from taking a free entry that is about to disappear.
  for (std::uint64_t b = low; b <= high && b < m_ulEntries; ++b)
    if (link(static_cast<std::uint32_t>(b)) == 0) setLink(static_cast<std::uint32_t>(b), kNwFatReserved);
  return ZK_OK;
}

// Undoes the markers in the clipped range, whichever plan set them. Clearing the link is enough,
// as the plans change nothing else in an entry.
void NWFat::releaseReservations(std::uint32_t low, std::uint32_t high) {
  low = std::max(low, firstEntry_);
  high = std::min(high, lastEntry_);
  for (std::uint64_t b = low; b <= high && b < m_ulEntries; ++b)
    if (link(static_cast<std::uint32_t>(b)) == kNwFatReserved) setLink(static_cast<std::uint32_t>(b), 0);
}
