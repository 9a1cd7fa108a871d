// Reshaping a NetWare partition's redirection area: the planners that decide which spare block
// goes where, the executor that carries a plan out through the batched sector mover, and the
// operations built on them (packing, resizing, writing redirected data back home, dropping a range
// of the data area).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_mover.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_segment.h"
#include "foundation/debug_log.h"

namespace {

// Mover buffers: 64 KiB each from half the memory budget, with 10,240 bytes kept aside.
inline constexpr std::uint32_t kMemBlockSize = 0x10000;
inline constexpr std::uint32_t kMemReserve = 10240;


// The indexes of a header's system blocks: the first 160 sectors (the header copies lie there) and
// every copy of every table block in use.
template <typename F>
void ForEachSystemBlock(const RedirectInfoTable& header, F&& f) {
  const std::uint32_t n = header.sectorsPerBlock;
  if (n == 0) return;
  for (std::uint32_t b = 0; b < kNwFirstTableSector / n; ++b) f(b);
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    f(kNwHotfixSectors[i] / n);
    f(kNwMirrorSectors[i] / n);
  }
  for (std::uint32_t t = 0, used = nwTablesInUse(header); t < used; ++t) {
    const NW_TABLE_LOCATION& e = header.Tables[t];
    for (std::uint32_t sector : {std::uint32_t{e.RedirectionTable}, std::uint32_t{e.errorTable},
                                 std::uint32_t{e.redirectionCopy}, std::uint32_t{e.errorCopy}})
      f(sector / n);
  }
}

}  // namespace

// ---- Table helpers ----

void RedirectionAreaTable::markSystem(const RedirectInfoTable& header) {
  ForEachSystemBlock(header, [&](std::uint32_t b) {
    if (b < m_ulEntries) setEntry(b, kNwEntrySystem);
  });
}

void RedirectionAreaTable::markSystemInto(const RedirectInfoTable& header, std::uint32_t* plan) const {
  ForEachSystemBlock(header, [&](std::uint32_t b) {
    if (b < m_ulEntries) plan[b] = kNwEntryReserved;
  });
}

ZKRESULT RedirectionAreaTable::copyFrom(const RedirectionAreaTable& other) {
  const std::uint32_t count = std::min(m_ulEntries, other.m_ulEntries);
  const auto names = [](std::uint32_t v) { return v != kNwEntryFree && v < kNwEntryReserved; };
  for (std::uint32_t i = 0; i < count; ++i)
    if (names(other.m_pulTable[i]) && !isFree(i)) return ERR_NW_MOVE_PLAN;
  for (std::uint32_t i = 0; i < count; ++i)
    if (names(other.m_pulTable[i])) setEntry(i, other.m_pulTable[i]);
  return ZK_OK;
}

// ---- Planners ----

void RedirectTable::reserveFreeIn(std::uint32_t f, std::uint32_t l) {
  for (std::uint32_t i = f; i <= l && i < m_ulEntries; ++i)
    if (isFree(i)) setEntry(i, kNwEntryReserved);
}

void RedirectTable::unreserveIn(std::uint32_t f, std::uint32_t l) {
  for (std::uint32_t i = f; i <= l && i < m_ulEntries; ++i)
    if (getEntry(i) == kNwEntryReserved) setEntry(i, kNwEntryFree);
}

ZKRESULT RedirectTable::planShrink(std::uint32_t* plan, std::uint32_t f, std::uint32_t l) {
  if (l < f) return ERR_NW_EMPTY_RANGE;
  if (m_ulEntries == 0 || f >= m_ulEntries) return ZK_OK;
  if (l >= m_ulEntries) l = m_ulEntries - 1;
  std::uint32_t k = 0, room = 0;
  for (std::uint32_t i = 0; i < m_ulEntries; ++i) {
    const bool inside = i >= f && i <= l;
    if (inside && IsRedirected(getEntry(i))) ++k;
    if (!inside && isFree(i)) ++room;
  }
  if (room < k) return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
  std::uint32_t c = 0;
  for (std::uint32_t i = f; i <= l && k > 0; ++i) {
    if (!IsRedirected(getEntry(i))) continue;
    while (c < m_ulEntries && ((c >= f && c <= l) || !isFree(c))) c = (c == f) ? l + 1 : c + 1;
    if (c >= m_ulEntries) {
      // Counted above: cannot happen unless the table changed under the walk.
      DbgPrint("Unexpected ERR_NW_NO_ROOM_TO_RESIZE_REDIR\r\n");
      return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
    }
    plan[i] = c;
    setEntry(c, kNwEntryReserved);
    --k;
    ++c;
  }
  reserveFreeIn(f, l);
  return ZK_OK;
}

// Every index is looked at, not only the run of redirected entries after the system blocks: a
// block left behind on a new table place would be overwritten by the table.
ZKRESULT RedirectTable::planRelocate(const RedirectInfoTable& header, std::uint32_t* plan, std::uint32_t count) {
  markSystemInto(header, plan);
  if (count > m_ulEntries) count = m_ulEntries;
  std::uint32_t c = 0;
  ZKRESULT result = ZK_OK;
  for (std::uint32_t j = 0; j < m_ulEntries && result == ZK_OK; ++j) {
    if (plan[j] != kNwEntryReserved || !IsRedirected(getEntry(j))) continue;
    // A destination is free in the table and no new system block (those are marked in the plan).
    while (c < count && (plan[c] != 0 || !isFree(c))) ++c;
    if (c >= count) {
      result = ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
      break;
    }
    plan[j] = c;
    setEntry(c, kNwEntryReserved);
    ++c;
  }
  for (std::uint32_t i = 0; i < m_ulEntries; ++i)
    if (plan[i] == kNwEntryReserved) plan[i] = 0;
  return result;
}

// ---- RedirectionArea ----

ZKRESULT RedirectionArea::loadForEdit() {
  if (ZKRESULT r = checkTableBlocks()) return r;
  if (ZKRESULT r = loadRedirectTable()) return r;
  return loadErrorTable();
}

ZKRESULT RedirectionArea::writeTables() {
  if (ZKRESULT r = m_prTab->write(header_, 0, base_)) return r;
  return errorTable_->write(header_, 0, base_);
}

void RedirectionArea::dropTables() {
  m_prTab.reset();
  errorTable_.reset();
}

ZKRESULT RedirectionArea::applyPlan(std::uint32_t* plan) {
  if (ZKRESULT r = loadForEdit()) return r;
  RedirectTable& redirect = *m_prTab;
  ErrorTable& errors = *errorTable_;
  const std::uint32_t entries = redirect.getEntries();
  const std::uint32_t n = header_.sectorsPerBlock;
  if (std::none_of(plan, plan + entries, [](std::uint32_t d) { return d != 0; })) return ZK_OK;

  // Each destination once, inside the table, free or reserved, not moving itself; each source a
  // redirected block.
  std::vector<bool> named(entries + 1, false);
  for (std::uint32_t a = 0; a < entries; ++a) {
    const std::uint32_t d = plan[a];
    if (d == 0) continue;
    const std::uint32_t at = redirect.getEntry(d < entries ? d : 0);
    if (d >= entries || d == a || named[d] || plan[d] != 0 || !RedirectTable::IsRedirected(redirect.getEntry(a)) ||
        (at != kNwEntryFree && at != kNwEntryReserved)) {
      dropTables();
      return ERR_NW_MOVE_PLAN;
    }
    named[d] = true;
  }
  for (std::uint32_t d = 0; d < entries; ++d)
    if (named[d]) redirect.setEntry(d, kNwEntryReserved);

  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) {
    dropTables();
    return handle.result();
  }
  const std::uint32_t base = base_;
  const zkhandle h = handle.get();
  NWMover mover([h, base](std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write) {
    return write ? zkLogWrite(h, base + sector, bytes, count) : zkLogRead(h, base + sector, bytes, count);
  });
  if (ZKRESULT r = mover.allocateBuffers(kMemBlockSize, kMemReserve, getBytesPerBlock(), entries)) {
    dropTables();
    return r;
  }

  std::vector<bool> done(entries, false);
  for (;;) {
    bool queued = false;
    for (std::uint32_t a = 0; a < entries; ++a) {
      const std::uint32_t d = plan[a];
      if (d == 0 || done[a] || redirect.getEntry(d) != kNwEntryReserved) continue;
      NWMover::Request* request = mover.takeFreeRequest();
      if (!request) break;
      request->source = a * n;
      request->destination = d * n;
      request->count = n;
      mover.enqueue(request);
      redirect.setEntry(d, redirect.getEntry(a));
      errors.setEntry(d, errors.getEntry(a));
      done[a] = true;
      queued = true;
    }
    if (queued) {
      ZKRESULT r = mover.readAll();
      if (r == ZK_OK) r = mover.writeAll();
      mover.recycle();
      if (r != ZK_OK) {
        dropTables();
        return r;
      }
      continue;
    }
    // Every queued block is at its destination: its old entry is given back and the tables say so.
    bool freed = false;
    for (std::uint32_t a = 0; a < entries; ++a) {
      if (!done[a]) continue;
      plan[a] = 0;
      redirect.setEntry(a, kNwEntryFree);
      errors.setEntry(a, kNwEntryFree);
      done[a] = false;
      freed = true;
    }
    if (!freed) {
      dropTables();
      return ERR_NW_MOVE_PLAN;
    }
    if (ZKRESULT r = writeTables()) {
      dropTables();
      return r;
    }
    if (std::none_of(plan, plan + entries, [](std::uint32_t d) { return d != 0; })) return ZK_OK;
  }
}

ZKRESULT RedirectionArea::rewriteTables() {
  if (ZKRESULT r = loadForEdit()) return r;
  return writeTables();
}

ZKRESULT RedirectionArea::compact() {
  if (ZKRESULT r = loadForEdit()) return r;
  RedirectTable& redirect = *m_prTab;
  const std::uint32_t entries = redirect.getEntries();
  std::vector<std::uint32_t> plan(entries, 0);
  bool planned = false;
  std::uint32_t i = entries;
  for (std::uint32_t j = 0; j < entries && i > j; ++j) {
    if (!redirect.isFree(j)) continue;
    while (i > j) {
      --i;
      if (i > j && RedirectTable::IsRedirected(redirect.getEntry(i))) {
        plan[i] = j;
        redirect.setEntry(j, kNwEntryReserved);
        planned = true;
        break;
      }
    }
  }
  return planned ? applyPlan(plan.data()) : ZK_OK;
}

ZKRESULT RedirectionArea::resize(const NETWPART_LIMITS* limits) { return resize(limits->getRedirAreaSize()); }

// The new header of an area of `newSize` sectors (size, data area, table blocks placed anew), with
// both move plans made on a copy of the table: a size that does not fit is refused here.
ZKRESULT RedirectionArea::planResize(std::uint32_t newSize, RedirectInfoTable* next) {
  if (ZKRESULT r = loadForEdit()) return r;
  const std::uint32_t oldSize = header_.RedirectionAreaSize;
  const std::uint32_t n = header_.sectorsPerBlock;
  const std::uint32_t entries = m_prTab->getEntries();
  if (std::uint64_t{base_} + newSize > m_pPi->sectorCount) return ERR_NW_NO_TABLE_ROOM;
  *next = header_;
  next->RedirectionAreaSize = newSize;
  const std::int64_t dataSize = std::int64_t{header_.dataAreaSize} + oldSize - newSize;
  if (dataSize < 0) return ERR_NW_DATA_AREA_SIZE;
  next->dataAreaSize = static_cast<std::uint32_t>(dataSize);
  if (ZKRESULT r = nwPlaceTables(next)) return r;
  const std::uint32_t newEntries = newSize / n;
  const std::uint32_t room = std::min(entries, newEntries);
  const std::uint32_t cut = newEntries == 0 ? 0 : newEntries - 1;
  const bool shrinking = newEntries == 0 || cut < entries - 1;
  RedirectTable trial(m_pPi, header_);
  if (ZKRESULT r = trial.Allocate()) return r;
  for (std::uint32_t i = 0; i < entries; ++i) trial.setEntry(i, m_prTab->getEntry(i));
  std::vector<std::uint32_t> plan(entries, 0);
  if (shrinking) {
    if (ZKRESULT r = trial.planShrink(plan.data(), cut, entries - 1)) return r;
    trial.unreserveIn(cut, entries - 1);
    for (std::uint32_t a = 0; a < entries; ++a) {
      if (plan[a] == 0) continue;
      trial.setEntry(plan[a], trial.getEntry(a));
      trial.setEntry(a, kNwEntryFree);
    }
  }
  std::fill(plan.begin(), plan.end(), 0);
  return trial.planRelocate(*next, plan.data(), room);
}

ZKRESULT RedirectionArea::resize(std::uint32_t newSize) {
  const std::uint32_t oldSize = header_.RedirectionAreaSize;
  if (newSize == oldSize) return ZK_OK;
  // Both plans are made on a copy first: a size that does not fit is refused before any write.
  RedirectInfoTable next{};
  if (ZKRESULT r = planResize(newSize, &next)) return r;
  const std::uint32_t n = header_.sectorsPerBlock;
  const std::uint32_t entries = m_prTab->getEntries();
  const std::uint32_t oldBlocks = nwTablesInUse(header_);
  const std::uint32_t newEntries = newSize / n;
  const std::uint32_t room = std::min(entries, newEntries);
  const std::uint32_t cut = newEntries == 0 ? 0 : newEntries - 1;
  const bool shrinking = newEntries == 0 || cut < entries - 1;

  std::vector<std::uint32_t> plan(entries, 0);
  if (shrinking) {
    if (ZKRESULT r = m_prTab->planShrink(plan.data(), cut, entries - 1)) return r;
    m_prTab->unreserveIn(cut, entries - 1);
    if (ZKRESULT r = applyPlan(plan.data())) return r;
  }
  if (ZKRESULT r = loadForEdit()) return r;
  std::fill(plan.begin(), plan.end(), 0);
  if (ZKRESULT r = m_prTab->planRelocate(next, plan.data(), room)) {
    dropTables();
    return r;
  }
  if (ZKRESULT r = applyPlan(plan.data())) return r;
  if (ZKRESULT r = loadForEdit()) return r;

  // The tables of the new size: system blocks of the new header, the redirected blocks kept.
  std::unique_ptr<RedirectTable> redirect(new (std::nothrow) RedirectTable(m_pPi, next));
  std::unique_ptr<ErrorTable> errors(new (std::nothrow) ErrorTable(m_pPi, next));
  if (!redirect || !errors) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = redirect->Allocate()) return r;
  if (ZKRESULT r = errors->Allocate()) return r;
  redirect->markSystem(next);
  errors->markSystem(next);
  if (ZKRESULT r = redirect->copyFrom(*m_prTab)) return r;
  if (ZKRESULT r = errors->copyFrom(*errorTable_)) return r;
  header_ = next;
  m_prTab = std::move(redirect);
  errorTable_ = std::move(errors);

  // Tables first, then the header that names them; packing comes last, when the new header is on
  // disk, so that every table write goes to the places the header on disk names.
  if (ZKRESULT r = writeTables()) return r;
  if (ZKRESULT r = writeHeader()) return r;
  if (nwTablesInUse(header_) < oldBlocks) return compact();
  return ZK_OK;
}

ZKRESULT RedirectionArea::relocateHome(bool clear, std::uint32_t first, std::uint32_t last) {
  if (ZKRESULT r = clear ? loadForEdit() : loadRedirectTable()) return r;
  if (m_prTab->getRedirectedBlocks() == 0) return ZK_OK;
  const std::uint32_t n = header_.sectorsPerBlock;
  if (last == 0) last = header_.dataAreaSize ? header_.dataAreaSize - 1 : 0;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[getBytesPerBlock()]);
  if (!block) return ERR_OUT_OF_MEMORY;
  ZK_PARTITION_HANDLE handle(m_pPi);
  if (handle.result() != ZK_OK) return handle.result();
  const std::uint64_t dataStart = std::uint64_t{base_} + header_.RedirectionAreaSize;
  bool freed = false;
  ZKRESULT result = ZK_OK;
  for (std::uint32_t i = 0; i < m_prTab->getEntries() && result == ZK_OK; ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (!RedirectTable::IsRedirected(v) || v < first || v > last) continue;
    const std::uint64_t home = dataStart + v;
    if (home + n > m_pPi->sectorCount) continue;  // names no sector of the partition
    // The home is read first: a block still bad stays redirected.
    ZKRESULT r = zkLogRead(handle.get(), static_cast<std::uint32_t>(home), block.get(), n);
    if (r == ERR_READ_FAULT) continue;
    if (r == ZK_OK) r = zkLogRead(handle.get(), base_ + i * n, block.get(), n);
    if (r == ZK_OK) r = zkLogWrite(handle.get(), static_cast<std::uint32_t>(home), block.get(), n);
    if (r == ERR_WRITE_FAULT) continue;
    if (r != ZK_OK) {
      result = r;
      break;
    }
    if (clear) {
      m_prTab->setEntry(i, kNwEntryFree);
      errorTable_->setEntry(i, kNwEntryFree);
      freed = true;
    }
  }
  if (freed) {
    // The blocks already written home are given back even when a later block failed.
    ZKRESULT r = compact();
    if (r == ZK_OK && m_prTab && errorTable_) r = writeTables();
    if (result == ZK_OK) result = r;
  }
  return result;
}

ZKRESULT RedirectionArea::dropRange(std::uint32_t first, std::uint32_t count) {
  if (ZKRESULT r = loadForEdit()) return r;
  bool changed = false;
  const std::uint64_t end = std::uint64_t{first} + count;
  for (std::uint32_t i = 0; i < m_prTab->getEntries(); ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (!RedirectTable::IsRedirected(v) || v < first) continue;
    if (v < end) {
      m_prTab->setEntry(i, kNwEntryFree);
      errorTable_->setEntry(i, kNwEntryFree);
    } else {
      m_prTab->setEntry(i, v - count);
    }
    changed = true;
  }
  if (!changed) return ZK_OK;
  if (ZKRESULT r = compact()) return r;
  if (!m_prTab || !errorTable_) return ZK_OK;
  return writeTables();
}

ZKRESULT RedirectionArea::releaseCopiedOut(std::uint32_t first, std::uint32_t count, std::uint32_t keep,
                                           std::uint32_t keepCount) {
  if (ZKRESULT r = loadForEdit()) return r;
  const std::uint64_t n = header_.sectorsPerBlock;
  const std::uint64_t end = std::uint64_t{first} + count, keepEnd = std::uint64_t{keep} + keepCount;
  bool changed = false;
  for (std::uint32_t i = 0; i < m_prTab->getEntries(); ++i) {
    const std::uint32_t v = m_prTab->getEntry(i);
    if (!RedirectTable::IsRedirected(v) || v < first || v + n > end) continue;
    if (keepCount && v < keepEnd && v + n > keep) continue;
    m_prTab->setEntry(i, kNwEntryFree);
    errorTable_->setEntry(i, kNwEntryFree);
    changed = true;
  }
  if (!changed) return ZK_OK;
  if (ZKRESULT r = writeTables()) {
    dropTables();
    return r;
  }
  return ZK_OK;
}
