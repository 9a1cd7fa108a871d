// The file allocation table of a NetWare volume, whole in memory: one 8-byte entry per volume
// block (its sequence number in its chain and the next block). The table is stored twice on the
// volume, the primary and the mirror copy, each a chain of whole blocks that the table itself
// describes.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/endian.h"
#include "foundation/result_codes.h"

class Bitmap;
class NWVolume;
class ZKERRORMGR;
struct NetW_Segment;

struct FATStruct {
  zk::LeU32 FATValue;  // sequence number of the block in its chain
  zk::LeU32 FATLink;   // next block, or a marker
};
static_assert(sizeof(FATStruct) == 8);

inline constexpr std::uint32_t FAT_CHAIN_END = 0xFFFFFFFF;
inline constexpr std::uint32_t kNwFatReserved = 0xFFFFFFFE;
inline constexpr std::uint32_t kNwFatTopBit = 0x80000000;

inline constexpr ZKRESULT ERR_NW_CROSS_LINKED = 501;
inline constexpr ZKRESULT ERR_NW_FAT_TABLE_SIZE = 1437;
inline constexpr ZKRESULT ERR_NW_FAT_CHAIN_SEQUENCE = 1464;
inline constexpr ZKRESULT ERR_NW_SEGMENT_FAT_BLOCKS = 1465;  // a segment's FAT blocks do not fit its size
inline constexpr ZKRESULT ERR_NW_FAT_NO_MEMORY = 1471;
inline constexpr ZKRESULT ERR_NW_FAT_MIRROR = 2001;
inline constexpr ZKRESULT ERR_NW_FAT_INVALID = 2002;
inline constexpr ZKRESULT ERR_NW_LOST_CHAIN = 2005;
inline constexpr ZKRESULT ERR_NW_NO_ROOM_TO_RESIZE = 511;     // no free blocks left for FAT or moved blocks
inline constexpr ZKRESULT ERR_NW_FAT_FORWARD_REFERENCE = 1455;  // a FAT block no earlier FAT block maps
inline constexpr ZKRESULT ERR_NW_EMPTY_RANGE = 712;

class NWFat {
 public:
  NWFat(NWVolume* volume, std::uint32_t tableSize);
  ~NWFat();
  NWFat(const NWFat&) = delete;
  NWFat& operator=(const NWFat&) = delete;

  ZKRESULT allocate();
  // Reads the FAT blocks by following the primary chain (a block that cannot be read is taken
  // from the mirror).
  ZKRESULT load();
  // Writes the table back to both copies, block by block along their chains. A copy that fails
  // part-way does not fail the write while the other copy is written whole; when both fail, the
  // primary's code.
  ZKRESULT write();
  // For every block of either copy's chain set in `moved`: the table's block for that place is
  // written at moves[block] too, so that a FAT block's new place holds what its old one holds.
  ZKRESULT writeToMovedPlaces(const std::uint32_t* moves, const Bitmap& moved);

  // Walks every chain from its head: links out of the volume, sequence errors and cross-links are
  // logged (2002, 501); with `referenced`, a chain head no directory entry names is a lost chain
  // (2005). A chain is followed only to the first block already met, so no walk can loop. Then
  // each segment must hold as many primary FAT blocks as its size gives it (1465); then the mirror
  // copy is compared (2001).
  ZKRESULT check(ZKERRORMGR* mgr, Bitmap* referenced);
  ZKRESULT compareMirror(ZKERRORMGR* mgr);
  // The blocks of both FAT copies' chains.
  ZKRESULT markUsedBlocks(Bitmap* map);

  bool isFree(std::uint32_t i) const { return link(i) == 0 && value(i) == 0; }
  bool isChainEnd(std::uint32_t i) const { return link(i) == FAT_CHAIN_END || (link(i) & kNwFatTopBit) != 0; }
  bool isChainHead(std::uint32_t i) const { return value(i) == 0 && link(i) != 0; }
  bool isUsed(std::uint32_t i) const { return link(i) != 0 && link(i) != kNwFatReserved; }
  std::uint32_t value(std::uint32_t i) const { return m_pFatTable[i].FATValue; }
  std::uint32_t link(std::uint32_t i) const { return m_pFatTable[i].FATLink; }
  std::uint32_t getNumEntries() const { return m_ulEntries; }
  std::uint32_t getNumberOfFatBlocks() const { return m_ulNumberOfFATBlocks; }
  std::uint32_t entriesPerFatBlock() const { return 64u << blockShift_; }
  std::uint32_t countUsed(std::uint32_t from, std::uint32_t to) const;
  void setValue(std::uint32_t i, std::uint32_t v) { m_pFatTable[i].FATValue = v; }
  void setLink(std::uint32_t i, std::uint32_t l) { m_pFatTable[i].FATLink = l; }

  // A segment grows or shrinks: n free entries come in at `at` (entries from `at` on move up by n),
  // or the n entries from `at` go (the ones after move down; the caller has moved every used block
  // out of them). Links follow their blocks; a chain head that moves gets moves[old] = new and its
  // bit in `moved`. The table keeps its size: ERR_NW_FAT_TABLE_SIZE when the entries would not fit
  // (nothing changes).
  ZKRESULT insertEntries(std::uint32_t* moves, Bitmap* moved, std::uint32_t at, std::uint32_t n);
  ZKRESULT removeEntries(std::uint32_t* moves, Bitmap* moved, std::uint32_t at, std::uint32_t n);
  std::uint32_t getCapacity() const { return m_ulTableSize / sizeof(FATStruct); }

  // The blocks that chain maintenance may change: [first, last].
  void setFirstEntryIndex(std::uint32_t i) { firstEntry_ = i; }
  void setLastEntryIndex(std::uint32_t i) { lastEntry_ = i; }
  std::uint32_t getFirstEntryIndex() const { return firstEntry_; }
  std::uint32_t getLastEntryIndex() const { return lastEntry_; }
  // Frees the blocks of the chain from `start` that lie in the entry range. The walk ends at the
  // chain's end, at a link out of the volume or after as many steps as the volume has blocks.
  void freeChainInRange(std::uint32_t start);

  // ---- Standard placement of the FAT's own blocks ----
  // Segments in volume order: inside each, both copies start at its first block (the first
  // segment's at block 0) and alternate in runs of runLength() blocks, the primary first; a segment
  // gets the FAT blocks that the blocks it adds need beyond what the earlier FAT blocks map.
  // `visit` (previous position, position, index) is called for every position of one copy that
  // lies in the entry range, then once with FAT_CHAIN_END when the last position lies in it; a
  // nonzero answer ends the walk. With `seg`, that segment is taken as starting at `first` with
  // `blocks` blocks.
  using LayoutVisit = std::function<ZKRESULT(std::uint32_t previous, std::uint32_t position, std::uint32_t index)>;
  ZKRESULT forEachLayoutBlock(bool mirror, const LayoutVisit& visit, const NetW_Segment* seg = nullptr,
                              std::uint32_t first = 0, std::uint32_t blocks = 0) const;
  // Positions of the primary copy in the entry range.
  std::uint32_t countLayoutPositions() const;
  // The highest position of either copy in the entry range with `seg` taken as above; 0 when none.
  std::uint32_t getHighestLayoutBlock(const NetW_Segment* seg, std::uint32_t first, std::uint32_t blocks) const;
  std::uint32_t runLength() const { return 512u >> blockShift_; }
  std::uint32_t fatBlocksFor(std::uint64_t blocks) const {
    return static_cast<std::uint32_t>((blocks + entriesPerFatBlock() - 1) / entriesPerFatBlock());
  }
  // Whether block a is a standard place of the primary (or mirror) copy, over the whole volume.
  bool isLayoutPosition(bool mirror, std::uint32_t a) const;

  // ---- The copies in use and the maintenance of the FAT's own chains ----
  // 0: primary only, 1: mirror only, 2: both (while a relocation drops the mirror for a while).
  void setCopies(std::uint32_t copies) { copies_ = copies; }
  bool primaryInUse() const { return copies_ != 1; }
  bool mirrorInUse() const { return copies_ != 0; }
  bool bothInUse() const { return copies_ == 2; }
  // Whether the block is one of the FAT's own blocks (a copy in use).
  bool isInFatChain(std::uint32_t block) const;
  // Of a copy's chain: the last block below the entry range (its first block when none is) and the
  // block the last block inside the range links to (FAT_CHAIN_END when none).
  ZKRESULT findRangeNeighbours(bool mirror, std::uint32_t* before, std::uint32_t* after) const;
  // Frees the FAT blocks of the copies named by `which` (0 primary, 1 mirror, 2 both) inside the
  // entry range and links their standard places there in, from `head` on to `tail`. A standard
  // place taken by something else is refused with ERR_NW_FAT_INVALID (the table is then
  // part-changed and must not be written).
  ZKRESULT rebuildChains(int which, std::uint32_t headA, std::uint32_t tailA, std::uint32_t headB, std::uint32_t tailB);
  ZKRESULT rebuildChainsInRange();
  // After the volume got more blocks: each copy's chain gets the blocks it lacks from the free
  // entries of the range (every other one for the primary), sorted into block order.
  ZKRESULT extendChains();
  // Relinks a copy's chain in ascending block order; ERR_NW_FAT_FORWARD_REFERENCE when a FAT block
  // would not be mapped by itself or an earlier one.
  ZKRESULT sortChain(std::uint32_t* first);
  // After the volume lost blocks: each copy keeps as many blocks in the range as it has standard
  // places there; the rest are freed and the blocks above renumbered.
  ZKRESULT trimChains();
  // Unlinks and frees the chain's blocks in [low, high]; with `renumber` the blocks above get their
  // new sequence numbers, else the walk ends at the first of them.
  ZKRESULT removeChainRange(std::uint32_t* head, std::uint32_t low, std::uint32_t high, bool renumber);
  // Plans which data blocks must leave the standard places of the entry range: moves[p] = a free
  // block of the range that is no standard place (reserved for it). ERR_NW_NO_ROOM_TO_RESIZE when
  // the range has too few free blocks.
  ZKRESULT planFatRelocation(std::uint32_t* moves, std::uint32_t excludeLow, std::uint32_t excludeHigh);
  // Plans the moves of every used block of [low, high] to free blocks of the entry range outside
  // it and reserves the free blocks inside it.
  ZKRESULT planRemoval(std::uint32_t* moves, std::uint32_t low, std::uint32_t high);
  void releaseReservations(std::uint32_t low, std::uint32_t high);

 private:
  FATStruct* m_pFatTable = nullptr;
  std::uint32_t m_ulEntries = 0;
  std::uint32_t m_ulTableSize = 0;
  std::uint32_t m_ulNumberOfFATBlocks = 0;
  std::uint32_t blockShift_;
  NWVolume* m_pVol;
  std::uint32_t firstEntry_ = 0, lastEntry_ = 0;
  std::uint32_t copies_ = 2;
  ZKRESULT extendChain(std::uint32_t start, bool mirror);
  ZKRESULT checkSegmentFatBlocks(ZKERRORMGR* mgr);
  ZKRESULT trimChain(std::uint32_t start);
  // Follows a chain from `start`: visit(block) for each; ERR_NW_FAT_INVALID for a link out of the
  // volume or a chain longer than the volume.
  template <typename F>
  ZKRESULT walkChain(std::uint32_t start, F&& visit) const;
};

template <typename F>
ZKRESULT NWFat::walkChain(std::uint32_t start, F&& visit) const {
  std::uint32_t b = start;
  for (std::uint32_t steps = 0; b != FAT_CHAIN_END; ++steps) {
    if (b >= m_ulEntries || steps >= m_ulEntries) return ERR_NW_FAT_INVALID;
    const std::uint32_t next = link(b);
    const bool end = isChainEnd(b);
    visit(b);
    if (end) break;
    b = next;
  }
  return ZK_OK;
}
