/*
 * Reads, edits and checks the tables by which blocks inside a partition's hot-fix area stand in
 * for redirected blocks elsewhere on it. Entry i of the redirect table describes block i of the
 * area: a marker, or the home of the block it replaces, counted from the area's end.
 * RedirectionArea needs its header filled first, as by loadHeader, and then loads the redirect and
 * error tables on first use. RedirectionAreaTable moves a table between memory and its two disk
 * copies, and RedirectTable keeps a sorted index for lookups. nwTransferThroughArea splits
 * ordinary transfers along these mappings.
 */
#include "engine/fs/netware/nw_redir.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_headers.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"
#include "foundation/memory.h"

namespace {

inline constexpr std::uint32_t kSeverityWarning = 64;
inline constexpr std::uint32_t kSeverityError = 96;

}  // namespace

// ---- RedirectionAreaTable ----

RedirectionAreaTable::RedirectionAreaTable(PI* pi, const RedirectInfoTable& header)
    : m_pPi(pi), m_ulSectorsPerBlock(header.sectorsPerBlock) {
  const NW_TABLE_GEOMETRY g = nwTableGeometry(header.RedirectionAreaSize, m_ulSectorsPerBlock);
  m_ulEntries = g.entries;
  std::uint32_t blocks = g.tableBlocks;
  // The buffer is sized for the larger of the blocks the area needs and the blocks the header
  // names, so that a header naming extra blocks can still be read whole. The entry count stays the
  // one the area's size gives.
  const std::uint32_t inUse = nwTablesInUse(header);
  if (inUse > blocks) blocks = inUse;
  m_ulTableSize = blocks * m_ulSectorsPerBlock * kNwSectorSize;
}

RedirectionAreaTable::~RedirectionAreaTable() {
  void* table = m_pulTable;
  if (table) zkFreeMemory(table);
}

// Must succeed before read, which fills the buffer without checking it. A table size of zero still
// asks for 4 bytes, so the allocator is not handed a zero length.
ZKRESULT RedirectionAreaTable::Allocate() {
  void* table = nullptr;
  if (zkGetMemory(m_ulTableSize ? m_ulTableSize : 4, &table) != ZK_OK || !table) return ERR_OUT_OF_MEMORY;
  // Zeroed: with fewer table blocks on disk than the area needs, the entries no block covers read
  // as free rather than as whatever the memory held.
  std::memset(table, 0, m_ulTableSize ? m_ulTableSize : 4);
  m_pulTable = static_cast<std::uint32_t*>(table);
  return ZK_OK;
}

ZKRESULT RedirectionAreaTable::read(const RedirectInfoTable& header, std::uint32_t flags, std::uint32_t base) {
  return readInto(m_pulTable, header, flags, base);
}

// Fills a caller's buffer of m_ulTableSize bytes, so the same code serves the live table and the
// scratch copy in compareWithCopy. With flags 0 each block comes from its first copy and falls
// back to the second; 1 allows the first copy alone, 2 the second alone. On an error the buffer
// may be partly filled and not yet converted to host byte order.
ZKRESULT RedirectionAreaTable::readInto(std::uint32_t* table, const RedirectInfoTable& header, std::uint32_t flags,
                                        std::uint32_t base) {
  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) return handle.result();
  const std::uint32_t blockBytes = m_ulSectorsPerBlock * kNwSectorSize;
  auto* bytes = reinterpret_cast<std::uint8_t*>(table);
  std::uint32_t p = 0;
  for (std::uint32_t i = 0; i < kNwMaxRedirectTables && header.Tables[i].RedirectionTable != 0; ++i) {
    // Stops before a block that would not fit, since the header passed in may name more blocks
    // than the one the buffer was sized from.
    if (p + blockBytes > m_ulTableSize) break;
    ZKRESULT r = ZK_OK;
    if (!(flags & 2))
      r = zkLogRead(handle.get(), base + firstCopySector(header.Tables[i]), bytes + p, m_ulSectorsPerBlock);
    if (r != ZK_OK || (flags & 2)) {
      if (flags & 1) return r;
      r = zkLogRead(handle.get(), base + secondCopySector(header.Tables[i]), bytes + p, m_ulSectorsPerBlock);
    }
    if (r != ZK_OK) return r;
    p += blockBytes;
  }
  // Entries are little-endian on disk.
  for (std::uint32_t i = 0; i < m_ulTableSize / 4; ++i) table[i] = zk::LoadLE32(bytes + 4 * i);
  return ZK_OK;
}

// Flags 0 writes both copies of each block, 1 the first alone and 2 the second alone. A failure on
// a first copy ends the write at once, while one on a second copy is remembered and the remaining
// blocks are still written, so as many first copies as possible get stored.
ZKRESULT RedirectionAreaTable::write(const RedirectInfoTable& header, std::uint32_t flags, std::uint32_t base) {
  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) return handle.result();
  const std::uint32_t blockBytes = m_ulSectorsPerBlock * kNwSectorSize;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[blockBytes]);
  if (!block) return ERR_OUT_OF_MEMORY;
  ZKRESULT remembered = ZK_OK;
  std::uint32_t p = 0;
  for (std::uint32_t i = 0; i < kNwMaxRedirectTables && header.Tables[i].RedirectionTable != 0; ++i) {
    if (p + blockBytes > m_ulTableSize) break;
    // The conversion goes through a separate block buffer, which leaves m_pulTable in host byte
    // order for further use after the write.
    for (std::uint32_t k = 0; k < blockBytes / 4; ++k) zk::StoreLE32(block.get() + 4 * k, m_pulTable[p / 4 + k]);
    if (!(flags & 2)) {
      if (ZKRESULT r = zkLogWrite(handle.get(), base + firstCopySector(header.Tables[i]), block.get(),
                                  m_ulSectorsPerBlock))
        return r;
    }
    if (!(flags & 1)) {
      const ZKRESULT r = zkLogWrite(handle.get(), base + secondCopySector(header.Tables[i]), block.get(),
                                    m_ulSectorsPerBlock);
      if (r != ZK_OK && (flags & 2)) return r;
      if (r != ZK_OK && remembered == ZK_OK) remembered = r;
    }
    p += blockBytes;
  }
  return remembered;
}

// Reads the second copies into a scratch buffer of the same size and compares it with the entries
// in memory, so the result speaks of the two disk copies only when memory holds the first one.
// When the read fails, equal stays false and the error is returned.
ZKRESULT RedirectionAreaTable::compareWithCopy(const RedirectInfoTable& header, bool* equal) {
  *equal = false;
  void* copy = nullptr;
  if (zkGetMemory(m_ulTableSize ? m_ulTableSize : 4, &copy) != ZK_OK || !copy) return ERR_OUT_OF_MEMORY;
  std::memset(copy, 0, m_ulTableSize ? m_ulTableSize : 4);
  const ZKRESULT r = readInto(static_cast<std::uint32_t*>(copy), header, 2, 0);
  if (r == ZK_OK) *equal = std::memcmp(copy, m_pulTable, m_ulTableSize) == 0;
  zkFreeMemory(copy);
  return r;
}

// ---- RedirectTable ----

const RedirectTable::COUNTS& RedirectTable::Recount() {
  // The counts and homes_ are rebuilt together and kept until dirty_ is set again, so anything
  // that changes entries has to mark them stale before the next lookup.
  if (!dirty_) return counts_;
  COUNTS c;
  bool haveRedirected = false;
  homes_.clear();
  for (std::uint32_t i = 0; i < m_ulEntries; ++i) {
    const std::uint32_t v = m_pulTable[i];
    if (v == kNwEntrySystem) {
      ++c.system;
    } else if (v == kNwEntryFree || v == kNwEntryReserved) {
      ++c.free;
      // Each free entry ahead of the first redirected one moves first along, and the first
      // redirected entry then fixes it. For system, free, free, redirected, free it goes 1, 2, 3
      // and stays 3; with no redirected entry it ends on the last free one.
      if (!haveRedirected) c.first = i;
    } else {
      ++c.redirected;
      if (!haveRedirected) c.first = i;
      haveRedirected = true;
      homes_.push_back(HOME{v, i});
    }
  }
  // findCovering and firstValueIn search homes_ by binary search and rely on this ascending order
  // of values.
  std::sort(homes_.begin(), homes_.end(),
            [](const HOME& a, const HOME& b) { return a.value != b.value ? a.value < b.value : a.index < b.index; });
  counts_ = c;
  dirty_ = false;
  return counts_;
}

bool RedirectTable::findCovering(std::uint64_t v, std::uint32_t n, std::uint32_t* index, std::uint32_t* value) {
  Recount();
  // Blocks whose value lies in (v - n, v] hold v; blocks of a damaged table may overlap, and the
  // lowest index among them answers.
  const std::uint64_t low = v >= n ? v - n + 1 : 0;
  auto it = std::lower_bound(homes_.begin(), homes_.end(), low,
                             [](const HOME& h, std::uint64_t x) { return h.value < x; });
  bool found = false;
  for (; it != homes_.end() && it->value <= v; ++it)
    if (!found || it->index < *index) {
      *index = it->index;
      *value = it->value;
      found = true;
    }
  return found;
}

// Finds the lowest redirected value in the half-open range from first to end. Only block starts
// count, so a block that begins before first and reaches into the range is not found.
bool RedirectTable::firstValueIn(std::uint64_t first, std::uint64_t end, std::uint32_t* value) {
  Recount();
  auto it = std::lower_bound(homes_.begin(), homes_.end(), first,
                             [](const HOME& h, std::uint64_t x) { return h.value < x; });
  if (it == homes_.end() || it->value >= end) return false;
  *value = it->value;
  return true;
}

// ---- RedirectionArea ----

RedirectionArea::RedirectionArea(PI* pi, std::uint32_t base)
    : m_pPi(pi), m_pRedirectInfoTable(&header_), base_(base) {}

RedirectionArea::~RedirectionArea() = default;

ZKRESULT RedirectionArea::loadHeader() {
  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) return handle.result();
  std::uint8_t sector[kNwSectorSize];
  bool found = false;
  if (ZKRESULT r = nwReadHotfixSector(handle.get(), sector, &found, base_)) return r;
  if (!found) return ERR_NW_BAD_REDIR_AREA;
  std::memcpy(m_pRedirectInfoTable, sector, kNwSectorSize);
  if (ZKRESULT r = nwReadMirrorHeaderBest(handle.get(), sector, &found, base_)) return r;
  partitionId_ = found ? zk::LoadLE32(sector + offsetof(NW_MIRROR_HEADER, partitionId)) : 0;
  // Both tables were sized and located by the former header, so they are dropped and the next use
  // loads them anew. Pointers handed out earlier by getRedirectTable or getErrorTable end here.
  m_prTab.reset();
  errorTable_.reset();
  return ZK_OK;
}

ZKRESULT RedirectionArea::writeHeader() {
  const NW_TABLE_GEOMETRY g = nwTableGeometry(header_.RedirectionAreaSize, header_.sectorsPerBlock);
  // Locations past the number of blocks the area needs are blanked, because the loops over Tables
  // end at the first zero RedirectionTable. This changes header_ in memory even if the write then
  // fails.
  for (std::uint32_t i = g.tableBlocks; i < kNwMaxRedirectTables; ++i) header_.Tables[i] = NW_TABLE_LOCATION{};
  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) return handle.result();
  return nwWriteHotfixHeader(handle.get(), &header_, base_);
}

template <typename T>
ZKRESULT RedirectionArea::loadTable(std::unique_ptr<T>* table, std::uint32_t flags) {
  // A table already loaded is returned as it is, without another disk read or a fresh look at the
  // header; flags matter only on the first load.
  if (*table) return ZK_OK;
  const std::uint32_t n = header_.sectorsPerBlock;
  const std::uint32_t s = header_.RedirectionAreaSize;
  if (n == 0) return ERR_NW_BLOCK_SIZE;
  // The area lies inside the partition and its tables' bytes fit their 32-bit count: a damaged
  // size field would otherwise size the tables alone (gigabytes, or a count that wraps and leaves
  // the entries past the buffer).
  if (std::uint64_t{base_} + s > std::max<std::uint64_t>(m_pPi->sectorCount, m_pPi->pendingSize))
    return ERR_NW_BAD_REDIR_AREA;
  // The same maximum as in the table's constructor, so the limit is tested on the size that will
  // really be allocated. The 64-bit product shows an overflow that the constructor's 32-bit one
  // would hide.
  const std::uint64_t tableBlocks = std::max(nwTableGeometry(s, n).tableBlocks, nwTablesInUse(header_));
  if (tableBlocks * n * kNwSectorSize > 0xFFFFFFFFu) return ERR_NW_BAD_REDIR_AREA;
  if (header_.Tables[0].RedirectionTable == 0 || header_.Tables[0].RedirectionTable >= s) return ERR_NW_BAD_REDIR_AREA;
  // Every block a table is read from or written to must lie inside the area.
  for (std::uint32_t i = 0, used = nwTablesInUse(header_); i < used; ++i) {
    const NW_TABLE_LOCATION& e = header_.Tables[i];
    // The sectors are widened to 64 bits so that sector + n cannot wrap round and pass as a small
    // number.
    for (std::uint64_t sector : {std::uint64_t{e.RedirectionTable}, std::uint64_t{e.errorTable},
                                 std::uint64_t{e.redirectionCopy}, std::uint64_t{e.errorCopy}})
      if (sector + n > s) return ERR_NW_NO_TABLE_ROOM;
  }
  std::unique_ptr<T> made(new (std::nothrow) T(m_pPi, header_));
  if (!made) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = made->Allocate()) return r;
  // The table is handed over only after a complete read, so a failure leaves the slot empty and a
  // later call tries again.
  if (ZKRESULT r = made->read(header_, flags, base_)) return r;
  *table = std::move(made);
  return ZK_OK;
}

ZKRESULT RedirectionArea::loadRedirectTable() { return loadTable(&m_prTab, 0); }
ZKRESULT RedirectionArea::loadErrorTable() { return loadTable(&errorTable_, 0); }

// The table stays owned by the area; the caller must not free it.
ZKRESULT RedirectionArea::getRedirectTable(RedirectTable** out) {
  *out = nullptr;
  if (ZKRESULT r = loadRedirectTable()) return r;
  *out = m_prTab.get();
  return ZK_OK;
}

ZKRESULT RedirectionArea::getErrorTable(ErrorTable** out) {
  *out = nullptr;
  if (ZKRESULT r = loadErrorTable()) return r;
  *out = errorTable_.get();
  return ZK_OK;
}

ZKRESULT RedirectionArea::getRedirectedBlocks(std::uint32_t* count) {
  *count = 0;
  if (ZKRESULT r = loadRedirectTable()) return r;
  *count = m_prTab->getRedirectedBlocks();
  return ZK_OK;
}

ZKRESULT RedirectionArea::getUsedBlocks(std::uint32_t* count) {
  *count = 0;
  if (ZKRESULT r = loadRedirectTable()) return r;
  *count = m_prTab->getSystemBlocks() + m_prTab->getRedirectedBlocks();
  return ZK_OK;
}

ZKRESULT RedirectionArea::countRedirectedIn(std::uint32_t* out, std::uint32_t first, std::uint32_t count) {
  *out = 0;
  if (ZKRESULT r = loadRedirectTable()) return r;
  m_prTab->forEachRedirected([&](std::uint32_t, std::uint32_t v) {
    // Subtracting first avoids the sum first + count, which could overflow. With first = 100 and
    // count = 50, values 100 to 149 are counted.
    if (v >= first && v - first < count) ++*out;
  });
  return ZK_OK;
}

// Without flag 2 only the blocks marked as system are set; with it, every entry other than a free
// one is, redirected and reserved ones included. Entry i stands for n sectors from base_ + i * n,
// so with n = 8 and base 0 entry 3 sets 24 to 31.
ZKRESULT RedirectionArea::markUsedSectors(Bitmap* map, std::uint32_t flags) {
  if (ZKRESULT r = loadRedirectTable()) return r;
  const std::uint32_t n = header_.sectorsPerBlock;
  for (std::uint32_t i = 0; i < m_prTab->getEntries(); ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (v == kNwEntryFree || (!(flags & 2) && v != kNwEntrySystem)) continue;
    if (ZKRESULT r = map->Set(base_ + i * n, n)) return r;
  }
  return ZK_OK;
}

ZKRESULT RedirectionArea::clearRedirectedHomes(Bitmap* map) {
  if (ZKRESULT r = loadRedirectTable()) return r;
  const std::uint32_t n = header_.sectorsPerBlock;
  const std::uint64_t s = header_.RedirectionAreaSize;
  ZKRESULT result = ZK_OK;
  m_prTab->forEachRedirected([&](std::uint32_t, std::uint32_t v) {
    // A home beyond the partition names no sector of it (the check reports such a value).
    if (result != ZK_OK || v + s + n > m_pPi->sectorCount) return;
    // Values are counted from the end of the area, so its size is added to get the sector: with an
    // area of 1000 sectors, value 40 clears from 1040. The first error is kept, and the entries
    // after it are passed over.
    result = map->Clear(static_cast<std::uint32_t>(v + s), n);
  });
  return result;
}

ZKRESULT RedirectionArea::clearRedirectedIn(std::uint32_t first, std::uint32_t count, Bitmap* map) {
  if (ZKRESULT r = loadRedirectTable()) return r;
  const std::uint32_t n = header_.sectorsPerBlock;
  ZKRESULT result = ZK_OK;
  m_prTab->forEachRedirected([&](std::uint32_t, std::uint32_t v) {
    // Bit 0 of this map stands for the value first, unlike in clearRedirectedHomes: with first =
    // 100, value 116 clears n bits from bit 16.
    if (result == ZK_OK && v >= first && v - first < count) result = map->Clear(v - first, n);
  });
  return result;
}

// Returns the index of the entry whose home block holds sector p, and that block's first sector in
// home. 0xFFFFFFFF covers a sector inside the area, one that is not redirected and a failed load
// alike; home is then left untouched.
std::uint32_t RedirectionArea::findHome(std::uint32_t p, std::uint32_t* home) {
  if (loadRedirectTable() != ZK_OK) return 0xFFFFFFFF;
  const std::uint64_t s = header_.RedirectionAreaSize;
  if (p < s) return 0xFFFFFFFF;
  std::uint32_t index = 0, value = 0;
  if (!m_prTab->findCovering(p - s, header_.sectorsPerBlock, &index, &value)) return 0xFFFFFFFF;
  *home = static_cast<std::uint32_t>(value + s);
  return index;
}

// Edits write whole tables: a header that names fewer or more table blocks than the area needs
// would leave part of an edited table unwritten, or write blocks that are not the table's.
ZKRESULT RedirectionArea::checkTableBlocks() const {
  const NW_TABLE_GEOMETRY g = nwTableGeometry(header_.RedirectionAreaSize, header_.sectorsPerBlock);
  return nwTablesInUse(header_) == g.tableBlocks ? ZK_OK : ERR_NW_TABLE_BLOCKS;
}

ZKRESULT RedirectionArea::freeEntry(std::uint32_t index) {
  if (ZKRESULT r = checkTableBlocks()) return r;
  if (ZKRESULT r = loadRedirectTable()) return r;
  if (ZKRESULT r = loadErrorTable()) return r;
  // Both indexes are tested before either table changes, so a bad index leaves memory and disk as
  // they were.
  if (index >= m_prTab->getEntries() || index >= errorTable_->getEntries()) return ERR_INVALID_PARAMETER;
  m_prTab->setEntry(index, kNwEntryFree);
  errorTable_->setEntry(index, kNwEntryFree);
  if (ZKRESULT r = m_prTab->write(header_, 0, base_)) return r;
  return errorTable_->write(header_, 0, base_);
}

ZKRESULT RedirectionArea::shiftFrom(std::uint32_t first, std::int32_t delta) {
  if (ZKRESULT r = checkTableBlocks()) return r;
  if (ZKRESULT r = loadRedirectTable()) return r;
  // A value that would leave the 32-bit range or become a marker names no block: nothing moves.
  bool changed = false;
  // The first pass only validates, so one value that cannot move rejects the whole shift before an
  // entry is touched. With first = 1000 and delta = -200, value 1000 becomes 800 and 999 stays.
  for (std::uint32_t i = 0; i < m_prTab->getEntries(); ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (!RedirectTable::IsRedirected(v) || v < first) continue;
    const std::int64_t moved = std::int64_t{v} + delta;
    if (moved <= 0 || moved >= kNwEntryReserved) return ERR_NW_REDIR_OUTSIDE_LDA;
    changed = true;
  }
  if (!changed) return ZK_OK;
  for (std::uint32_t i = 0; i < m_prTab->getEntries(); ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (RedirectTable::IsRedirected(v) && v >= first)
      m_prTab->setEntry(i, static_cast<std::uint32_t>(std::int64_t{v} + delta));
  }
  return m_prTab->write(header_, 0, base_);
}

// Consults the redirect table only if it is already loaded and does not load it. When nothing is
// found, sector receives the end of the range. With an area of 1000 sectors, p = 1040 and c = 100,
// values 40 to 139 are searched, and value 64 gives sector 1064.
bool RedirectionArea::firstRedirectedSectorIn(std::uint32_t* sector, std::uint32_t p, std::uint32_t c) {
  const std::uint64_t end = std::uint64_t{p} + c;
  std::uint64_t r = end;
  if (m_prTab) {
    const std::uint64_t s = header_.RedirectionAreaSize;
    std::uint32_t value = 0;
    if (end > s && m_prTab->firstValueIn(p > s ? p - s : 0, end - s, &value)) r = value + s;
  }
  *sector = static_cast<std::uint32_t>(r);
  return r != end;
}

std::uint32_t RedirectionArea::mapToSpare(std::uint32_t p) {
  std::uint32_t home = 0;
  const std::uint32_t i = findHome(p, &home);
  if (i == 0xFFFFFFFF) return 0;
  // The offset within the home block is kept in the spare. With n = 8, an area of 1000 sectors and
  // value 64 in entry 5, home is 1064, so sector 1067 maps to 3 + 40 = 43 and sectorsLeftInSpare
  // gives 5.
  return p - home + i * header_.sectorsPerBlock;
}

std::uint32_t RedirectionArea::sectorsLeftInSpare(std::uint32_t p) {
  std::uint32_t home = 0;
  const std::uint32_t i = findHome(p, &home);
  if (i == 0xFFFFFFFF) return 0;
  return header_.sectorsPerBlock + home - p;
}

// Each finding goes to the error manager, and the check carries on as long as the logging call
// returns zero; any other result ends it and is returned.
ZKRESULT RedirectionArea::check(ZKERRORMGR* mgr) {
  const std::uint32_t n = header_.sectorsPerBlock;
  const NW_TABLE_GEOMETRY g = nwTableGeometry(header_.RedirectionAreaSize, n);
  const std::uint32_t inUse = nwTablesInUse(header_);
  if (inUse != g.tableBlocks)
    if (ZKRESULT r = LogEngineError1(mgr, ERR_NW_TABLE_BLOCKS, kSeverityWarning, inUse, nullptr)) return r;
  if (n != kNwBlockSectors)
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_BLOCK_SIZE, kSeverityError, nullptr)) return r;
  if (ZKRESULT r = loadRedirectTable()) return r;
  if (ZKRESULT r = loadErrorTable()) return r;

  RedirectTable& redirect = *m_prTab;
  // The first load may have fallen back to second copies, so the table is read again from the
  // first copies alone; otherwise the later comparison could set a second copy against itself. The
  // kept counts belong to the former contents and are invalidated.
  if (ZKRESULT r = redirect.read(header_, 1, 0)) return r;
  redirect.Invalidate();
  const std::uint32_t entries = redirect.getEntries();
  if (redirect.getSystemBlocks() + redirect.getRedirectedBlocks() + redirect.getFreeBlocks() != entries)
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_REDIR_COUNTS, kSeverityWarning, nullptr)) return r;
  for (std::uint32_t t = 0; t < inUse; ++t) {
    const NW_TABLE_LOCATION& e = header_.Tables[t];
    bool marked = true;
    for (std::uint32_t sector : {std::uint32_t{e.RedirectionTable}, std::uint32_t{e.errorTable},
                                 std::uint32_t{e.redirectionCopy}, std::uint32_t{e.errorCopy}}) {
      // The blocks that hold the tables must themselves be marked as system, or they could pass
      // for spares. With n = 8, a table at sector 16 is covered by entry 2. One warning is logged
      // per location set, however many of its four blocks fail.
      const std::uint32_t block = sector / n;
      if (block >= entries || redirect.getEntry(block) != kNwEntrySystem) marked = false;
    }
    if (!marked)
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_TABLE_NOT_SYSTEM, kSeverityWarning, nullptr)) return r;
  }
  bool seenFree = false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t v = redirect.getEntry(i);
    if (v == kNwEntryFree) seenFree = true;
    if (!RedirectTable::IsRedirected(v)) continue;
    if (seenFree)
      if (ZKRESULT r = LogEngineError1(mgr, ERR_NW_REDIR_FREE_ENTRY, kSeverityWarning, i, nullptr)) return r;
    if (v > header_.dataAreaSize)
      if (ZKRESULT r = LogEngineError1(mgr, ERR_NW_REDIR_OUTSIDE_LDA, kSeverityWarning, v, nullptr)) return r;
  }
  bool equal = false;
  if (ZKRESULT r = redirect.compareWithCopy(header_, &equal)) return r;
  if (!equal)
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_REDIR_COPY_DIFFERS, kSeverityWarning, nullptr)) return r;

  ErrorTable& errors = *errorTable_;
  // An error entry may use one bit for each sector of a block: n = 8 gives 0xFF, so an entry of
  // 0x100 is reported. From 32 sectors on, all bits of the entry are allowed.
  const std::uint64_t mask = n >= 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << n) - 1;
  for (std::uint32_t i = 0; i < errors.getEntries() && i < entries; ++i) {
    const std::uint32_t e = errors.getEntry(i);
    const std::uint32_t v = redirect.getEntry(i);
    ZKRESULT r = ZK_OK;
    if (e == kNwEntrySystem) {
      if (v != kNwEntrySystem) r = LogEngineError1(mgr, ERR_NW_ERROR_ENTRY_MISMATCH, kSeverityWarning, i, nullptr);
    } else if (e != 0) {
      if (e & ~mask) r = LogEngineError1(mgr, ERR_NW_ERROR_ENTRY_BAD, kSeverityWarning, i, nullptr);
      if (r == ZK_OK && !RedirectTable::IsRedirected(v))
        r = LogEngineError1(mgr, ERR_NW_ERROR_ENTRY_MISMATCH, kSeverityWarning, i, nullptr);
    }
    if (r != ZK_OK) return r;
  }
  if (ZKRESULT r = errors.compareWithCopy(header_, &equal)) return r;
  if (!equal)
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_ERROR_COPY_DIFFERS, kSeverityWarning, nullptr)) return r;
  return ZK_OK;
}

// Sectors of a partition read or written through its hot-fix area: a redirected block's sectors
// live in its spare block.
ZKRESULT nwTransferThroughArea(PI* pi, RedirectionArea* area, std::uint32_t sector, std::uint32_t count,
                               std::uint8_t* bytes, bool write) {
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  ZKRESULT r = ZK_OK;
  // Each pass moves one run that is contiguous on disk. With n = 8, an area of 1000 sectors and
  // value 64 in entry 5, 20 sectors from 1060 go as 4 at 1060, 8 at 40 and 8 at 1072. Runs
  // finished before an error stay transferred.
  while (r == ZK_OK && count > 0) {
    std::uint32_t at = sector, n = count;
    if (area) {
      // This call comes first because it loads the redirect table, which firstRedirectedSectorIn
      // only consults. It also catches a home block starting at sector itself, so the next one
      // found lies further on and n is never zero.
      if (const std::uint32_t left = area->sectorsLeftInSpare(sector)) {
        at = area->mapToSpare(sector);
        n = std::min(left, count);
      } else {
        std::uint32_t next = 0;
        if (area->firstRedirectedSectorIn(&next, sector, count)) n = next - sector;
      }
    }
    r = write ? zkLogWrite(handle, at, bytes, n) : zkLogRead(handle, at, bytes, n);
    bytes += std::size_t{n} * 512;
    sector += n;
    count -= n;
  }
  zkLogClose(handle);
  return r;
}
