// The redirection (hot-fix) area of a NetWare partition: its chosen HOTFIX00 header, the
// redirection table (which spare block holds the data of which data-area block) and the error
// table (which sectors of a redirected block failed), both loaded on first use, and what the rest
// of the NetWare code asks of them: where a data-area sector really lives, the area's blocks in a
// used-space map, and the check of both tables.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/fs/netware/nw_structures.h"

struct PI;
class Bitmap;
class ZKERRORMGR;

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
  // The redirected entries kept together after the system blocks: from the first index up to the
  // first free entry; calls f(index, value).
  template <typename F>
  void forEachRedirected(F&& f) {
    for (std::uint32_t i = getFirstIndex(); i < m_ulEntries && !isFree(i); ++i)
      if (IsRedirected(m_pulTable[i])) f(i, m_pulTable[i]);
  }
  static bool IsRedirected(std::uint32_t value) {
    return value != kNwEntryFree && value != kNwEntrySystem && value != kNwEntryReserved;
  }

 protected:
  std::uint32_t firstCopySector(const NW_TABLE_LOCATION& e) const override { return e.RedirectionTable; }
  std::uint32_t secondCopySector(const NW_TABLE_LOCATION& e) const override { return e.redirectionCopy; }

 private:
  struct COUNTS {
    std::uint32_t system = 0, redirected = 0, free = 0, first = 0;
  };
  const COUNTS& Recount();
  bool dirty_ = true;
  COUNTS counts_;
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

  // Gives spare block `index` back: its entry in both tables becomes free, and both tables are
  // written (both copies). The edits refuse a header with the wrong number of table blocks
  // (ERR_NW_TABLE_BLOCKS).
  ZKRESULT freeEntry(std::uint32_t index);
  // Every redirected value at or above `first` (data-area sectors) moves by `delta`; the
  // redirection table is written when anything changed.
  ZKRESULT shiftFrom(std::uint32_t first, std::int32_t delta);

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

  PI* m_pPi;
  RedirectInfoTable* m_pRedirectInfoTable;
  RedirectInfoTable header_{};
  std::uint32_t base_;
  std::uint32_t partitionId_ = 0;
  std::unique_ptr<RedirectTable> m_prTab;
  std::unique_ptr<ErrorTable> errorTable_;
};
