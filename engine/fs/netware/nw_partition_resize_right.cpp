// A NetWare partition made larger or smaller with its end kept: its first sector moves down into
// free space before it or up into its own head, while every volume segment and the data area's end
// stay where they lie on the disk. A new head is laid at the new first sector (the hot-fix area
// with the redirected blocks' data and tables, or the definition sector), the volume definition
// table follows at the new data start with the segments' starts counted from it, and the
// partition's entry takes the new start and size last.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

namespace {

// A redirected block carried over: its data, its data-area value and error bits, its old and new
// spare block.
struct CARRIED_BLOCK {
  std::uint32_t oldIndex = 0;
  std::uint32_t newIndex = 0;
  std::uint32_t value = 0;
  std::uint32_t errors = 0;
  std::vector<std::uint8_t> data;
};

// A handle on a stretch of the disk seen as one partition (the old and the new extent together),
// closed by the destructor.
class SPAN_HANDLE {
 public:
  explicit SPAN_HANDLE(PI* span) { result_ = zkLogOpen(span, &handle_); }
  ~SPAN_HANDLE() {
    if (result_ == ZK_OK) zkLogClose(handle_);
  }
  ZKRESULT result() const { return result_; }
  zkhandle get() const { return handle_; }

 private:
  zkhandle handle_ = 0;
  ZKRESULT result_ = ERR_BAD_HANDLE;
};

}  // namespace

ZKRESULT NETWPART_VOLUME::resizeAnchorRight(NETWPART_LIMITS* limits, bool retest) {
  (void)retest;  // nothing is written where no data lay before but the new head itself
  PI* pi = GetPI();
  if (!limits->isAnchorRight()) return ERR_NW_PARTITION_LIMITS;
  if (pi->startSector > 0xFFFFFFFFu) return ERR_NW_PARTITION_LIMITS;
  const std::uint32_t oldStart = static_cast<std::uint32_t>(pi->startSector);
  const std::uint64_t end = std::uint64_t{oldStart} + pi->sectorCount;
  const std::uint32_t newStart = limits->GetStartSector();
  const std::uint32_t chosen = limits->GetSize();
  if (std::uint64_t{newStart} + chosen != end || newStart == 0) return ERR_NW_PARTITION_LIMITS;
  if (newStart == oldStart) return ZK_OK;

  // ---- Everything is planned and checked before the first write. ----
  DRIVE_INFO* disk = pi->disk;
  if (!disk || (disk->flags & DRIVE_FLAG_GPT)) return ERR_GPT_DISK;
  // The start may go down only into the free space before the partition; a logical partition's
  // start stays behind its own extended boot record.
  if (newStart < oldStart && newStart < limits->GetMinStart()) return ERR_LARGER_THAN_ROOM;
  if ((pi->flags & PI_FLAG_LOGICAL) && newStart <= pi->tableSector) return ERR_LARGER_THAN_ROOM;

  const std::uint32_t newArea = limits->getRedirAreaSize();
  const std::uint32_t newDataSize = limits->getLDASize();
  const std::uint32_t newDataStart = newArea ? newArea : kNwDefTableDataStart;
  if (std::uint64_t{newDataStart} + newDataSize > chosen || newDataSize < kNwVdtAreaSectors)
    return ERR_NW_PARTITION_LIMITS;
  const std::uint32_t oldDataStart = getDataAreaStart();
  // What every data-area relative position moves by: the data stays where it lies on the disk.
  const std::int64_t delta =
      (std::int64_t{oldStart} + oldDataStart) - (std::int64_t{newStart} + newDataStart);
  for (const SegStruct& s : segments_) {
    const std::int64_t first = std::int64_t{s.startingDiskSector} + delta;
    if (first < kNwVdtAreaSectors || first + s.sectorsInSegment > newDataSize) return ERR_NW_PARTITION_LIMITS;
  }

  // The old and the new extent seen as one stretch; old and new head counted from its start.
  const std::uint32_t spanStart = std::min(oldStart, newStart);
  PI span = *pi;
  span.startSector = spanStart;
  span.sectorCount = static_cast<std::uint32_t>(end - spanStart);
  span.si = nullptr;
  span.fileSystem = nullptr;
  span.next = nullptr;
  const std::uint32_t oldBase = oldStart - spanStart;
  const std::uint32_t newBase = newStart - spanStart;

  // The redirected blocks whose homes stay inside the new data area (behind its table sectors)
  // keep their data: read now, before the new head may cover the old one.
  std::vector<CARRIED_BLOCK> carried;
  std::uint32_t n = 8;
  if (hasRedirectionArea_) {
    RedirectTable* redirect = nullptr;
    ErrorTable* errors = nullptr;
    if (ZKRESULT r = m_pRedirectArea->getRedirectTable(&redirect)) return r;
    if (ZKRESULT r = m_pRedirectArea->getErrorTable(&errors)) return r;
    if (!redirect || !errors) return ERR_NW_BAD_REDIR_AREA;
    n = m_pRedirectArea->getSectorsPerBlock();
    for (std::uint32_t i = 0; i < redirect->getEntries(); ++i) {
      const std::uint32_t v = redirect->getEntry(i);
      if (!RedirectTable::IsRedirected(v)) continue;
      const std::int64_t moved = std::int64_t{v} + delta;
      if (moved < kNwVdtAreaSectors || moved + n > newDataSize) continue;
      CARRIED_BLOCK block;
      block.oldIndex = i;
      block.value = static_cast<std::uint32_t>(moved);
      block.errors = i < errors->getEntries() ? errors->getEntry(i) : 0;
      carried.push_back(std::move(block));
    }
  }
  // The carried blocks take the new area's first free spare blocks in their old order (the new
  // tables are packed); planned on the new area's system blocks before anything is written.
  if (newArea) {
    RedirectInfoTable next{};
    if (hasRedirectionArea_) next = m_pRedirectArea->header();
    next.sectorsPerBlock = static_cast<std::uint8_t>(n);
    next.RedirectionAreaSize = newArea;
    next.dataAreaSize = newDataSize;
    if (ZKRESULT r = nwPlaceTables(&next)) return r;
    RedirectTable plan(&span, next);
    if (ZKRESULT r = plan.Allocate()) return r;
    plan.markSystem(next);
    const std::uint32_t entries = plan.getEntries();
    std::uint32_t free = 0;
    for (CARRIED_BLOCK& b : carried) {
      while (free < entries && !plan.isFree(free)) ++free;
      if (free >= entries) return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
      b.newIndex = free;
      plan.setEntry(free, b.value);
    }
  } else if (!carried.empty()) {
    return ERR_NW_PARTITION_LIMITS;
  }

  SPAN_HANDLE handle(&span);
  if (handle.result() != ZK_OK) return handle.result();
  for (CARRIED_BLOCK& b : carried) {
    b.data.resize(std::size_t{n} * kNwSectorSize);
    if (ZKRESULT r = zkLogRead(handle.get(), oldBase + b.oldIndex * n, b.data.data(), n)) return r;
  }
  std::uint8_t definition[kNwSectorSize];
  std::memcpy(definition, sector0_, sizeof definition);

  // The segments' table starts count from the new data start.
  shiftSegmentStarts(delta);
  std::uint8_t table[kNwSectorSize];
  BuildVdt(segments_, table);

  // Volumes keep the partition's hot-fix table for their transfers: they read it anew afterwards.
  struct FORGET_AREA {
    PI* pi;
    ~FORGET_AREA() {
      for (NetW_Segment* s = pi->si; s; s = s->nextInPartition)
        if (NWVolume* v = s->getVolume()) v->forgetArea(pi);
    }
  } forget{pi};
  // A failure from here on leaves the table entry as it was; the segments' starts in memory go
  // back with it.
  bool committed = false;
  struct UNDO_SHIFT {
    NETWPART_VOLUME* self;
    std::int64_t delta;
    bool* committed;
    ~UNDO_SHIFT() {
      if (!*committed) self->shiftSegmentStarts(-delta);
    }
  } undo{this, delta, &committed};

  PROGRESS progress;
  // ---- The new head, laid at the new first sector. ----
  if (newArea) {
    std::uint32_t size = newArea;
    if (ZKRESULT r = nwCreatePartitionHeaders(&span, n, &size, newBase)) return r;
    RedirectionArea area(&span, newBase);
    if (ZKRESULT r = area.loadHeader()) return r;
    area.setDataAreaSize(newDataSize);
    area.setPartitionId(getPartitionId());
    RedirectTable* redirect = nullptr;
    ErrorTable* errors = nullptr;
    if (ZKRESULT r = area.getRedirectTable(&redirect)) return r;
    if (ZKRESULT r = area.getErrorTable(&errors)) return r;
    for (const CARRIED_BLOCK& b : carried) {
      if (ZKRESULT r = zkLogWrite(handle.get(), newBase + b.newIndex * n, b.data.data(), n)) return r;
      redirect->setEntry(b.newIndex, b.value);
      errors->setEntry(b.newIndex, b.errors);
    }
    if (ZKRESULT r = area.rewriteTables()) return r;
    if (ZKRESULT r = area.writeHeader()) return r;
  } else {
    zk::StoreLE32(definition + offsetof(NW_DEF_SECTOR, partitionSize), chosen);
    if (ZKRESULT r = zkLogWrite(handle.get(), newBase, definition, 1)) return r;
  }
  if (ZKRESULT r = nwWriteVdt(handle.get(), newBase + newDataStart, table)) return r;
  if (ZKRESULT r = progress.SetPosition(1, 2)) return r;

  // ---- The partition's entry takes the new start and size. ----
  // The free-space records and every record's room follow the new extent.
  const bool freeRecords = (disk->flags & DRIVE_FLAG_FREE_PIS) != 0;
  if (freeRecords) DropFreeSpacePis(disk);
  ZKRESULT r = (pi->flags & PI_FLAG_LOGICAL) ? SetLogicalPartitionExtent(pi, newStart, chosen)
                                             : SetPartitionExtent(pi, newStart, static_cast<std::uint32_t>(end));
  if (freeRecords)
    if (ZKRESULT f = BuildFreeSpacePis(disk); f != ZK_OK && r == ZK_OK) r = f;
  if (r != ZK_OK && pi->startSector != newStart) return r;
  committed = true;
  RecordPartitionChange(PARTITION_CHANGED, pi, 0);
  if (r != ZK_OK) return r;
  if (ZKRESULT t = Init()) return t;
  pi->nwDataStart = getDataAreaStart();
  fillPiSummary(false);
  DbgPrint("NETWPART_VOLUME::resizeAnchorRight: %lu sectors from %lu, data area %lu from %lu\n", chosen, newStart,
           getDataAreaSize(), getDataAreaStart());
  return progress.Done();
}
