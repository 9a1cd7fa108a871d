/*
 * Keeps a volume's FAT in memory as an array of value and link entries, one per block, and loads,
 * writes, resizes and checks it. The FAT lies in volume blocks chained through its own entries, so
 * load() finds each next block in the part it has just read, and write() follows the chain in
 * memory. The constructor sets the sizes and allocate() must provide the table before load().
 * firstEntry_ and lastEntry_ bound what may be freed, and checkSegmentFatBlocks borrows them for a
 * while. insertEntries and removeEntries renumber blocks and report moved chain heads in the form
 * NWDir::updateMovedBlocks takes.
 */
#include "engine/fs/netware/nw_fat.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"

namespace {
inline constexpr std::uint32_t kSeverityWarning = 64;
inline constexpr std::uint32_t kSeverityLost = 96;
inline constexpr std::uint32_t kSeverityCrossLink = 128;
}  // namespace

NWFat::NWFat(NWVolume* volume, std::uint32_t tableSize) : blockShift_(volume->getBlockShift()), m_pVol(volume) {
  const std::uint64_t e = entriesPerFatBlock();
  // Rounded up, so that a part-filled last block counts: with 512 entries per FAT block, 1000
  // volume blocks need (1000 + 511) / 512 = 2.
  m_ulNumberOfFATBlocks = static_cast<std::uint32_t>((volume->getBlocksInVolume() + e - 1) / e);
  // A size given by the caller can exceed what the volume needs now, which leaves room for
  // insertEntries to grow the table in place.
  m_ulTableSize = tableSize ? tableSize : m_ulNumberOfFATBlocks * volume->getBytesPerBlock();
}

NWFat::~NWFat() { delete[] m_pFatTable; }

ZKRESULT NWFat::allocate() {
  delete[] m_pFatTable;
  // The extra entry covers a table size that is not a multiple of the entry size. Any earlier
  // table is freed first, so the method can be called again.
  m_pFatTable = new (std::nothrow) FATStruct[m_ulTableSize / sizeof(FATStruct) + 1];
  if (!m_pFatTable) {
    DbgPrint("Error allocating memory for FAT\r\n");
    return ERR_NW_FAT_NO_MEMORY;
  }
  std::memset(static_cast<void*>(m_pFatTable), 0, (m_ulTableSize / sizeof(FATStruct) + 1) * sizeof(FATStruct));
  return ZK_OK;
}

ZKRESULT NWFat::load() {
  const std::uint32_t blocks = m_pVol->getBlocksInVolume();
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  const std::uint32_t n = m_ulNumberOfFATBlocks;
  // Tested before any read, since the loop puts up to n whole blocks into the table.
  if (std::uint64_t{n} * bpb > m_ulTableSize) return ERR_NW_FAT_TABLE_SIZE;
  std::uint32_t p = m_pVol->getFirstFatBlock(), m = m_pVol->getMirrorFatBlock();
  if (p >= blocks) return ERR_NW_FAT_BLOCK;
  if (m >= blocks) return ERR_NW_MIRROR_FAT_BLOCK;
  auto* bytes = reinterpret_cast<std::uint8_t*>(m_pFatTable);
  std::uint32_t prevP = 0, prevM = 0;
  bool mirrorOk = true;
  std::uint32_t i = 0;
  for (; i < n && p != FAT_CHAIN_END; ++i) {
    DbgPrint("Reading FAT block %u\r\n", p);
    ZKRESULT r = m_pVol->readBlock(p, bytes + std::size_t{i} * bpb);
    if (r != ZK_OK) {
      // The mirror can stand in only while its chain has been followed in step with the primary's.
      // Once it is lost, a failed primary read ends the load with the primary's error.
      if (!mirrorOk || m >= blocks) return r == ERR_NW_INVALID_BLOCK ? ERR_NW_FAT_INVALID : r;
      if (ZKRESULT rm = m_pVol->readBlock(m, bytes + std::size_t{i} * bpb)) return rm;
    }
    // The entries of block i are loaded now, so the chain can be followed to the next one.
    if (p >= (i + 1) * std::uint64_t{entriesPerFatBlock()} || p >= blocks) return ERR_NW_FAT_INVALID;
    // From the third block on, each number must be one above the one before. The numbers of the
    // first two blocks are not compared with each other.
    if (i >= 2 && value(p) != prevP + 1) return ERR_NW_FAT_CHAIN_SEQUENCE;
    prevP = value(p);
    p = link(p);
    if (p != FAT_CHAIN_END && p >= blocks) return ERR_NW_FAT_INVALID;
    // The mirror's next block can be looked up only if its entry is already loaded. With 512
    // entries per FAT block, after the first read that means a mirror block below 512. If it lies
    // beyond, the load goes on with the primary alone.
    if (mirrorOk && m < blocks && m < (i + 1) * std::uint64_t{entriesPerFatBlock()}) {
      if (i >= 2 && value(m) != prevM + 1) return ERR_NW_FAT_CHAIN_SEQUENCE;
      prevM = value(m);
      m = link(m);
    } else {
      mirrorOk = false;
    }
  }
  // The chain must have exactly n blocks: a short one ends with i below n, and a long one leaves p
  // at a further block.
  if (i != n || p != FAT_CHAIN_END) return ERR_NW_FAT_INVALID;
  m_ulEntries = blocks;
  lastEntry_ = blocks ? blocks - 1 : 0;
  return ZK_OK;
}

// The two copies keep separate errors. A copy that fails is not written any further while the
// other goes on, and one copy written whole is enough for ZK_OK. When both have failed, the
// primary's error is the answer.
ZKRESULT NWFat::write() {
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m_pFatTable);
  std::uint32_t p = m_pVol->getFirstFatBlock(), m = m_pVol->getMirrorFatBlock();
  ZKRESULT primaryError = ZK_OK, mirrorError = ZK_OK;
  auto put = [&](std::uint32_t block, std::uint32_t i, ZKRESULT* error) {
    if (*error) return;
    DbgPrint("Writing FAT block %u\r\n", block);
    const ZKRESULT r = block < m_ulEntries ? m_pVol->writeBlock(block, bytes + std::size_t{i} * bpb) : ERR_NW_FAT_INVALID;
    *error = r == ERR_NW_INVALID_BLOCK ? ERR_NW_FAT_INVALID : r;
  };
  std::uint32_t i = 0;
  for (; i < m_ulNumberOfFATBlocks && p != FAT_CHAIN_END; ++i) {
    put(p, i, &primaryError);
    put(m, i, &mirrorError);
    if (primaryError && mirrorError) return primaryError;
    // The places come from the links in memory, so new FAT blocks must be linked into both chains
    // before write() is called.
    p = p < m_ulEntries ? link(p) : FAT_CHAIN_END;
    m = m < m_ulEntries ? link(m) : FAT_CHAIN_END;
  }
  // insertEntries and removeEntries change the block count but not the length of the FAT's own
  // chains. The primary chain must be made to match the new count first, or the write ends here.
  if (i != m_ulNumberOfFATBlocks || p != FAT_CHAIN_END) return ERR_NW_FAT_INVALID;
  if (primaryError || mirrorError)
    DbgPrint("NWFat::write: the %s copy could not be written whole (%lu)\n", primaryError ? "primary" : "mirror",
             primaryError ? primaryError : mirrorError);
  return ZK_OK;
}

// Opens n zeroed entries at `at` and raises every block number from there on. With at = 100 and n
// = 10, a link to 120 becomes 130, and a chain head at 105 is reported as moves[105] = 115. Only
// heads are reported, because the links inside the chains are corrected here.
ZKRESULT NWFat::insertEntries(std::uint32_t* moves, Bitmap* moved, std::uint32_t at, std::uint32_t n) {
  // Every entry after the insertion must stay inside the table.
  if (at > m_ulEntries || std::uint64_t{m_ulEntries} + n > getCapacity()) return ERR_NW_FAT_TABLE_SIZE;
  if (at < m_ulEntries) {
    for (std::uint32_t i = 0; i < m_ulEntries; ++i) {
      if (i >= at && isChainHead(i)) {
        moves[i] = i + n;
        moved->SetBit(i);
      }
      // Runs over the whole table, as a block before `at` may link to one behind it. The link of a
      // chain end is no block number and stays. All this precedes the memmove, while indexes and
      // links both still use the old numbers.
      if (!isFree(i) && link(i) >= at && !isChainEnd(i)) setLink(i, link(i) + n);
    }
    std::memmove(static_cast<void*>(m_pFatTable + at + n), m_pFatTable + at, std::size_t{m_ulEntries - at} * sizeof(FATStruct));
  }
  // After the move these places still hold copies of the old entries, which would look like used
  // blocks.
  std::memset(static_cast<void*>(m_pFatTable + at), 0, std::size_t{n} * sizeof(FATStruct));
  m_ulEntries += n;
  m_ulNumberOfFATBlocks = fatBlocksFor(m_ulEntries);
  lastEntry_ = m_ulEntries ? m_ulEntries - 1 : 0;
  return ZK_OK;
}

// The reverse of insertEntries: with at = 100 and n = 10, a link to 120 becomes 110. The entries
// in the range are dropped as they are, so whatever they held must have been moved or freed
// before, with no link left leading into the range.
ZKRESULT NWFat::removeEntries(std::uint32_t* moves, Bitmap* moved, std::uint32_t at, std::uint32_t n) {
  if (std::uint64_t{at} + n > m_ulEntries) return ERR_NW_FAT_TABLE_SIZE;
  const std::uint32_t end = at + n;
  if (end < m_ulEntries) {
    for (std::uint32_t i = 0; i < m_ulEntries; ++i) {
      if (i >= end && isChainHead(i)) {
        moves[i] = i - n;
        moved->SetBit(i);
      }
      if (!isFree(i) && link(i) >= at && !isChainEnd(i)) setLink(i, link(i) - n);
    }
    std::memmove(static_cast<void*>(m_pFatTable + at), m_pFatTable + end, std::size_t{m_ulEntries - end} * sizeof(FATStruct));
  }
  // Uses the old count, so it must precede the subtraction: of 1000 entries with 10 removed, 990
  // to 999 are cleared. When the range is the table's end nothing was moved, and this clears the
  // removed entries themselves.
  std::memset(static_cast<void*>(m_pFatTable + m_ulEntries - n), 0, std::size_t{n} * sizeof(FATStruct));
  m_ulEntries -= n;
  m_ulNumberOfFATBlocks = fatBlocksFor(m_ulEntries);
  lastEntry_ = m_ulEntries ? m_ulEntries - 1 : 0;
  return ZK_OK;
}

void NWFat::freeChainInRange(std::uint32_t start) {
  std::uint32_t b = start;
  for (std::uint32_t steps = 0; steps < m_ulEntries && b < m_ulEntries; ++steps) {
    // The link and the end mark are read before the entry is cleared, since clearing wipes both.
    // Blocks outside the entry range keep their entries, but the walk goes on through them to
    // later blocks inside it. The step count ends a ring that lies outside the range.
    const std::uint32_t next = link(b);
    const bool end = isChainEnd(b);
    if (b >= firstEntry_ && b <= lastEntry_) {
      setValue(b, 0);
      setLink(b, 0);
    }
    if (end || next == 0 || next == kNwFatReserved) break;
    b = next;
  }
}

std::uint32_t NWFat::countUsed(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t count = 0;
  // Both `from` and `to` are counted, and a `to` beyond the table is cut at its last entry.
  for (std::uint32_t i = from; i <= to && i < m_ulEntries; ++i) count += isUsed(i);
  return count;
}

ZKRESULT NWFat::check(ZKERRORMGR* mgr, Bitmap* referenced) {
  Bitmap visited;
  // One bitmap serves all the chains, which is how a block reached from two heads shows up. It
  // also tells the second pass which blocks are accounted for.
  if (ZKRESULT r = visited.Create(m_ulEntries, 0)) return r;
  for (std::uint32_t head = 0; head < m_ulEntries; ++head) {
    if (!isChainHead(head)) continue;
    // A head that the directory and the other sources did not mark is lost. Its chain is still
    // walked below, so that the second pass does not file its blocks again.
    if (referenced && !referenced->IsSet(head)) {
      DbgPrint("A lost FAT chain was found, starting with #%u\r\n", head);
      if (ZKRESULT r = LogEngineError1(mgr, ERR_NW_LOST_CHAIN, kSeverityLost, head, nullptr)) return r;
    }
    std::uint32_t b = head;
    for (;;) {
      if (visited.IsSet(b)) {
        // Reached a block that an earlier chain or this one already holds: a cross-link, or a
        // loop. Either way the walk of this chain ends here.
        DbgPrint("Block #%u is cross-linked in chain starting at %u \r\n", b, head);
        if (ZKRESULT r = LogEngineError(mgr, ERR_NW_CROSS_LINKED, kSeverityCrossLink, nullptr)) return r;
        break;
      }
      visited.SetBit(b);
      if (isChainEnd(b)) break;
      const std::uint32_t next = link(b);
      if (next >= m_ulEntries) {
        DbgPrint("FAT link out of range: FAT[0x%08x].Link = 0x%08x\tBlocks in volume = 0x%08x\r\n", b, next,
                 m_ulEntries);
        if (ZKRESULT r = LogEngineError(mgr, ERR_NW_FAT_INVALID, kSeverityWarning, nullptr)) return r;
        break;
      }
      // Values have to rise but may leave gaps: 3 followed by 7 passes, 7 followed by 7 is a
      // finding. The link itself is usable, so the walk goes on.
      if (value(b) >= value(next)) {
        DbgPrint("FAT value out of sequence: FAT[0x%08x].Value = 0x%08x\tFAT[0x%08x].Value = 0x%08x\t\r\n", b,
                 value(b), next, value(next));
        if (ZKRESULT r = LogEngineError(mgr, ERR_NW_FAT_INVALID, kSeverityWarning, nullptr)) return r;
      }
      b = next;
    }
  }
  // Blocks in use that no chain from a head reached are the rest of chains whose heads are gone
  // (a chain cut short, or one whose head a step gave another number): lost as well. Each such
  // piece is filed once, at its first block met, and followed so that its other blocks are not.
  for (std::uint32_t start = 0; referenced && start < m_ulEntries; ++start) {
    if (visited.IsSet(start) || !isUsed(start)) continue;
    DbgPrint("A lost FAT chain was found without its head, at #%u\r\n", start);
    if (ZKRESULT r = LogEngineError1(mgr, ERR_NW_LOST_CHAIN, kSeverityLost, start, nullptr)) return r;
    for (std::uint32_t b = start; b < m_ulEntries && !visited.IsSet(b) && isUsed(b);) {
      visited.SetBit(b);
      if (isChainEnd(b)) break;
      b = link(b);
    }
  }
  if (ZKRESULT r = checkSegmentFatBlocks(mgr)) return r;
  return compareMirror(mgr);
}

ZKRESULT NWFat::checkSegmentFatBlocks(ZKERRORMGR* mgr) {
  const std::uint32_t low = firstEntry_, high = lastEntry_;
  ZKRESULT result = ZK_OK;
  std::uint32_t b = m_pVol->getFirstFatBlock();
  std::uint32_t steps = 0;
  for (const NetW_Segment* s = m_pVol->getSegments(); s && result == ZK_OK; s = s->nextInVolume) {
    if (s->getBlocksInSegment() == 0) continue;
    // The entry range is narrowed to the segment for countLayoutPositions(). Errors leave the loop
    // through `result` instead of a return, so the range is put back below in every case.
    firstEntry_ = s->getFirstBlockInSegment();
    lastEntry_ = s->getLastBlockInSegment();
    const std::uint32_t places = countLayoutPositions();
    // The primary's blocks met in this segment, following the chain on from the segment before.
    std::uint32_t met = 0;
    // b is carried from one segment to the next, which relies on segments and chain both running
    // upwards. For segments 0 to 499 and 500 to 999 and a chain 2, 498, 501, the first meets two
    // blocks and 501 waits for the second. The step count covers all segments together, so a ring
    // cannot hold the loop.
    while (b != FAT_CHAIN_END && b <= lastEntry_ && b < m_ulEntries && steps++ < m_ulEntries) {
      b = link(b);
      ++met;
    }
    if (met != places) {
      DbgPrint("Segment %u holds %u FAT blocks where its size gives %u\r\n", s->getMySegmentPosition(), met, places);
      result = LogEngineError(mgr, ERR_NW_SEGMENT_FAT_BLOCKS, kSeverityWarning, nullptr);
    }
  }
  firstEntry_ = low;
  lastEntry_ = high;
  return result;
}

ZKRESULT NWFat::compareMirror(ZKERRORMGR* mgr) {
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bpb]);
  if (!buffer) {
    DbgPrint("Error allocating memory for FAT mirror\r\n");
    return ERR_OUT_OF_MEMORY;
  }
  const auto* table = reinterpret_cast<const std::uint8_t*>(m_pFatTable);
  std::uint32_t m = m_pVol->getMirrorFatBlock();
  for (std::uint32_t i = 0; i < m_ulNumberOfFATBlocks; ++i) {
    // A mirror block that is out of range or unreadable counts as a difference, and the first
    // difference ends the comparison with one finding. The disk is compared with the table in
    // memory, so changes not yet written would show up as well.
    if (m >= m_ulEntries || m_pVol->readBlock(m, buffer.get()) != ZK_OK ||
        std::memcmp(buffer.get(), table + std::size_t{i} * bpb, bpb) != 0)
      return LogEngineError(mgr, ERR_NW_FAT_MIRROR, kSeverityWarning, nullptr);
    m = link(m);
  }
  return ZK_OK;
}

ZKRESULT NWFat::markUsedBlocks(Bitmap* map) {
  if (ZKRESULT r = m_pVol->markChain(map, m_pVol->getFirstFatBlock())) return r;
  return m_pVol->markChain(map, m_pVol->getMirrorFatBlock());
}
