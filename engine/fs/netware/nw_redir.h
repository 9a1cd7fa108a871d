// The redirection (hot-fix) area of a NetWare partition: its chosen HOTFIX00 header, the
// redirection table (which spare block holds the data of which data-area block) and the error
// table (which sectors of a redirected block failed), both loaded on first use, and what the rest
// of the NetWare code asks of them: where a data-area sector really lives, the area's blocks in a
// used-space map, and the check of both tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fs/netware/nw_structures.h"

struct PI;
class Bitmap;
class ZKERRORMGR;
class NETWPART_LIMITS;

// Not enough free spare blocks to empty the part of the area that is given up, or the blocks its
// new table blocks need.
inline constexpr ZKRESULT ERR_NW_NO_ROOM_TO_RESIZE_REDIR = 1431;

// One of the two tables: one u32 per block of the area, kept in the blocks that the header's
// Tables entries name, each in two copies.
class RedirectionAreaTable {
 public:
  RedirectionAreaTable(PI* pi, const RedirectInfoTable& header);
  virtual ~RedirectionAreaTable();
  RedirectionAreaTable(const RedirectionAreaTable&) = delete;
  RedirectionAreaTable& operator=(const RedirectionAreaTable&) = delete;

  // Allocates the zeroed array; ERR_OUT_OF_MEMORY when it cannot.
  ZKRESULT Allocate();
  // flags bit 0: first copies only (a failed read is the answer); bit 1: second copies only.
  // Otherwise a failed first copy is replaced by the second.
  ZKRESULT read(const RedirectInfoTable& header, std::uint32_t flags, std::uint32_t base);
  // flags bit 0: first copies only; bit 1: second copies only. A failed second copy does not stop
  // the later first copies; the first error met is answered.
  ZKRESULT write(const RedirectInfoTable& header, std::uint32_t flags, std::uint32_t base);
  // Reads the second copy and compares it with the array.
  ZKRESULT compareWithCopy(const RedirectInfoTable& header, bool* equal);

  std::uint32_t getEntries() const { return m_ulEntries; }
  std::uint32_t getEntry(std::uint32_t index) const { return m_pulTable[index]; }
  virtual void setEntry(std::uint32_t index, std::uint32_t value) { m_pulTable[index] = value; }
  bool isFree(std::uint32_t index) const { return m_pulTable[index] == kNwEntryFree; }
  std::uint32_t getTableSize() const { return m_ulTableSize; }

  // The system blocks of a header (the first 160 sectors, the header copies and the table blocks)
  // become 0xFFFFFFFF.
  void markSystem(const RedirectInfoTable& header);
  // The same indexes, below this table's entry count, become 0xFFFFFFFE in `plan`.
  void markSystemInto(const RedirectInfoTable& header, std::uint32_t* plan) const;
  // Takes every value of `other` that names a block (neither free, reserved nor system) at the
  // same index, for the indexes both tables have. ERR_NW_MOVE_PLAN when such an index is not free
  // here (nothing is taken then).
  ZKRESULT copyFrom(const RedirectionAreaTable& other);

 protected:
  ZKRESULT readInto(std::uint32_t* table, const RedirectInfoTable& header, std::uint32_t flags, std::uint32_t base);
  virtual std::uint32_t firstCopySector(const NW_TABLE_LOCATION& entry) const = 0;
  virtual std::uint32_t secondCopySector(const NW_TABLE_LOCATION& entry) const = 0;

  PI* m_pPi;
  std::uint32_t* m_pulTable = nullptr;
  std::uint32_t m_ulSectorsPerBlock;
  std::uint32_t m_ulEntries;
  std::uint32_t m_ulTableSize;  // bytes
};

class RedirectTable : public RedirectionAreaTable {
 public:
  using RedirectionAreaTable::RedirectionAreaTable;
  void setEntry(std::uint32_t index, std::uint32_t value) override {
    RedirectionAreaTable::setEntry(index, value);
    dirty_ = true;
  }
  // The counts are taken again at the next reader (after the array was read anew).
  void Invalidate() { dirty_ = true; }
  std::uint32_t getSystemBlocks() { return Recount().system; }
  std::uint32_t getRedirectedBlocks() { return Recount().redirected; }
  std::uint32_t getFreeBlocks() { return Recount().free; }
  // The first redirected entry, or without one the last free entry (0 with neither).
  std::uint32_t getFirstIndex() { return Recount().first; }
  // Every redirected entry in index order, calls f(index, value). A table that was never packed
  // keeps redirected entries behind free ones: those hold data as much as the first.
  template <typename F>
  void forEachRedirected(F&& f) {
    for (std::uint32_t i = getFirstIndex(); i < m_ulEntries; ++i)
      if (IsRedirected(m_pulTable[i])) f(i, m_pulTable[i]);
  }
  // The redirected entry whose block (n sectors from its value) holds data-area sector v: its index
  // and value, the lowest index when several do; false when none.
  bool findCovering(std::uint64_t v, std::uint32_t n, std::uint32_t* index, std::uint32_t* value);
  // The lowest redirected value in [first, end); false when none.
  bool firstValueIn(std::uint64_t first, std::uint64_t end, std::uint32_t* value);
  static bool IsRedirected(std::uint32_t value) {
    return value != kNwEntryFree && value != kNwEntrySystem && value != kNwEntryReserved;
  }

  // Move plans: one value per index, 0 = the block stays, d = it moves to index d; every planned
  // destination is reserved (0xFFFFFFFE) here so that nothing else takes it.
  // Empties the indexes f..l (clamped to the table): each redirected block there gets the next free
  // index outside f..l, and the free entries of f..l are reserved. ERR_NW_EMPTY_RANGE for l < f,
  // ERR_NW_NO_ROOM_TO_RESIZE_REDIR when too few free entries lie outside (nothing planned then).
  ZKRESULT planShrink(std::uint32_t* plan, std::uint32_t f, std::uint32_t l);
  // Moves every redirected block off the system blocks of `header` (the new places of the header
  // copies and table blocks) to free indexes below `count`.
  // ERR_NW_NO_ROOM_TO_RESIZE_REDIR when they do not all find one.
  ZKRESULT planRelocate(const RedirectInfoTable& header, std::uint32_t* plan, std::uint32_t count);
  void reserveFreeIn(std::uint32_t f, std::uint32_t l);
  void unreserveIn(std::uint32_t f, std::uint32_t l);

 protected:
  std::uint32_t firstCopySector(const NW_TABLE_LOCATION& e) const override { return e.RedirectionTable; }
  std::uint32_t secondCopySector(const NW_TABLE_LOCATION& e) const override { return e.redirectionCopy; }

 private:
  struct COUNTS {
    std::uint32_t system = 0, redirected = 0, free = 0, first = 0;
  };
  // A redirected entry, kept sorted by value (then index) so that a sector's lookup does not walk
  // the table.
  struct HOME {
    std::uint32_t value, index;
  };
  const COUNTS& Recount();
  bool dirty_ = true;
  COUNTS counts_;
  std::vector<HOME> homes_;
};

class ErrorTable : public RedirectionAreaTable {
 public:
  using RedirectionAreaTable::RedirectionAreaTable;

 protected:
  std::uint32_t firstCopySector(const NW_TABLE_LOCATION& e) const override { return e.errorTable; }
  std::uint32_t secondCopySector(const NW_TABLE_LOCATION& e) const override { return e.errorCopy; }
};

class RedirectionArea {
 public:
  RedirectionArea(PI* pi, std::uint32_t base);
  ~RedirectionArea();
  RedirectionArea(const RedirectionArea&) = delete;
  RedirectionArea& operator=(const RedirectionArea&) = delete;

  // The best HOTFIX00 copy (ERR_NW_BAD_REDIR_AREA when none), then the id of the best MIRROR00.
  ZKRESULT loadHeader();
  // Writes the header, update count raised, to its four copies; Tables entries beyond the table
  // block count are dropped first.
  ZKRESULT writeHeader();

  const RedirectInfoTable& header() const { return header_; }
  RedirectInfoTable& header() { return header_; }
  std::uint32_t getStartSector() const { return base_; }
  std::uint32_t getSectorsPerBlock() const { return header_.sectorsPerBlock; }
  std::uint32_t getBytesPerBlock() const { return getSectorsPerBlock() * kNwSectorSize; }
  std::uint32_t getRedirectionAreaSize() const { return header_.RedirectionAreaSize; }
  std::uint32_t getDataAreaSize() const { return header_.dataAreaSize; }
  void setDataAreaSize(std::uint32_t sectors) { header_.dataAreaSize = sectors; }
  std::uint32_t getPartitionId() const { return partitionId_; }
  void setPartitionId(std::uint32_t id) {
    partitionId_ = id;
    header_.partitionId = id;
  }
  PI* getPi() const { return m_pPi; }

  // Load on first use. ERR_NW_BLOCK_SIZE for a header without block size; ERR_NW_BAD_REDIR_AREA
  // when Tables[0] is empty or not inside the area; ERR_NW_NO_TABLE_ROOM when a table block in use
  // reaches past the area.
  ZKRESULT loadRedirectTable();
  ZKRESULT loadErrorTable();
  ZKRESULT getRedirectTable(RedirectTable** out);
  ZKRESULT getErrorTable(ErrorTable** out);
  ZKRESULT getRedirectedBlocks(std::uint32_t* count);
  ZKRESULT getUsedBlocks(std::uint32_t* count);
  // Redirected entries whose value lies in [first, first + count).
  ZKRESULT countRedirectedIn(std::uint32_t* out, std::uint32_t first, std::uint32_t count);

  // flags bit 1: every non-zero entry's n sectors; without it only the system blocks.
  ZKRESULT markUsedSectors(Bitmap* map, std::uint32_t flags);
  // Clears the home sectors (partition-relative) of every redirected block.
  ZKRESULT clearRedirectedHomes(Bitmap* map);
  // Clears the bits of redirected blocks in a map whose bit 0 is data-area sector `first`.
  ZKRESULT clearRedirectedIn(std::uint32_t first, std::uint32_t count, Bitmap* map);

  // ---- Reshaping the area ----
  // Carries out a move plan (see RedirectTable): the spare blocks are copied in batches through
  // buffers taken from half the memory budget, both tables follow, and the tables are written when
  // every move is done, so that on disk they always name the block that holds the data.
  // ERR_NW_MOVE_PLAN for a destination named twice, taken, or itself moving. On failure the
  // tables in memory are dropped (the next use reads them from disk again).
  ZKRESULT applyPlan(std::uint32_t* plan);
  // Packs the redirected blocks to the front of the spare pool: the highest redirected block moves
  // to the lowest free index, and so on, until no free index lies below a redirected one.
  ZKRESULT compact();
  // Gives the area the redirection-area size the limits chose; the data-area size takes what the
  // area gives up or takes. See resize(std::uint32_t).
  ZKRESULT resize(const NETWPART_LIMITS* limits);
  // Gives the area `newSize` sectors: blocks in the part given up move to free blocks before it,
  // blocks where the new table blocks go move away, the tables are rebuilt for the new size and
  // written, then the header. Everything is planned before the first write: a size whose blocks do
  // not fit (ERR_NW_NO_ROOM_TO_RESIZE_REDIR, ERR_NW_NO_TABLE_ROOM) writes nothing. Segments and
  // redirected values, which count from the data area's start, are the caller's to shift.
  ZKRESULT resize(std::uint32_t newSize);
  // The planning of resize(newSize) alone, nothing written: 0 when the size fits (its header in
  // `next`), else the code resize would answer before its first write.
  ZKRESULT planResize(std::uint32_t newSize, RedirectInfoTable* next);
  // Writes the data of every redirected block whose value lies in [first, last] (last 0: the end
  // of the data area) back to its home block; with `clear` its entry is freed and the area packed.
  // A home that cannot be read or written keeps its block redirected.
  ZKRESULT relocateHome(bool clear, std::uint32_t first, std::uint32_t last);
  // The data area loses the sectors [first, first + count): redirected blocks there are given
  // back, values behind it move down by count; the area is packed and both tables written.
  ZKRESULT dropRange(std::uint32_t first, std::uint32_t count);
  // The data of [first, first + count) (data-area sectors) was copied out to a new place: every
  // redirected block lying wholly there is given back (both tables, written once when anything
  // changed), except a block reaching into [keep, keep + keepCount), where the copy wrote through
  // this area so that the spare block holds the new data. Blocks that reach past the range hold
  // a neighbour's sectors too and stay.
  ZKRESULT releaseCopiedOut(std::uint32_t first, std::uint32_t count, std::uint32_t keep, std::uint32_t keepCount);

  // Gives spare block `index` back: its entry in both tables becomes free, and both tables are
  // written (both copies). The edits refuse a header with the wrong number of table blocks
  // (ERR_NW_TABLE_BLOCKS).
  ZKRESULT freeEntry(std::uint32_t index);
  // Every redirected value at or above `first` (data-area sectors) moves by `delta`; the
  // redirection table is written when anything changed.
  ZKRESULT shiftFrom(std::uint32_t first, std::int32_t delta);
  // Writes both tables, both copies, as read from the disk: copies that a cut left apart agree
  // again with the table that is read first.
  ZKRESULT rewriteTables();

  // The first partition sector in [p, p + c) whose block is redirected (into *sector); false when
  // none. The redirection table must be loaded.
  bool firstRedirectedSectorIn(std::uint32_t* sector, std::uint32_t p, std::uint32_t c);
  // The spare-block sector (from the area's base) holding partition sector p, 0 when p is not redirected.
  std::uint32_t mapToSpare(std::uint32_t p);
  // Sectors of p's spare block from p to its end, 0 when p is not redirected.
  std::uint32_t sectorsLeftInSpare(std::uint32_t p);

  // Checks the table-block count, the block size and both tables against their copies; findings go
  // to the manager, whose first non-zero answer is returned.
  ZKRESULT check(ZKERRORMGR* mgr);

 private:
  template <typename T>
  ZKRESULT loadTable(std::unique_ptr<T>* table, std::uint32_t flags);
  ZKRESULT checkTables();
  // ERR_NW_TABLE_BLOCKS unless the header names exactly the table blocks the area needs.
  ZKRESULT checkTableBlocks() const;
  // The redirected entry whose home block holds partition sector p: its index, or 0xFFFFFFFF.
  std::uint32_t findHome(std::uint32_t p, std::uint32_t* home);
  // Loads both tables and refuses a header whose table-block count is wrong.
  ZKRESULT loadForEdit();
  ZKRESULT writeTables();
  // Drops the tables in memory after a failed edit: the next use reads what the disk holds.
  void dropTables();

  PI* m_pPi;
  RedirectInfoTable* m_pRedirectInfoTable;
  RedirectInfoTable header_{};
  std::uint32_t base_;
  std::uint32_t partitionId_ = 0;
  std::unique_ptr<RedirectTable> m_prTab;
  std::unique_ptr<ErrorTable> errorTable_;
};

// Sectors of a partition read or written through its hot-fix area (none: straight): a redirected
// block's sectors live in its spare block. One transfer per run of sectors at home or in a spare.
ZKRESULT nwTransferThroughArea(PI* pi, RedirectionArea* area, std::uint32_t sector, std::uint32_t count,
                               std::uint8_t* bytes, bool write);
