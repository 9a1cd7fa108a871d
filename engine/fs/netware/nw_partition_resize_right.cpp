// A NetWare partition made larger or smaller with its end kept: its first sector moves down into
// free space before it or up into its own head, while every volume segment and the data area's end
// stay where they lie on the disk. A new head is laid at the new first sector (the hot-fix area
// with the redirected blocks' data and tables, or the definition sector), the volume definition
// table follows at the new data start with the segments' starts counted from it, and the
// partition's entry takes the new start and size last. Segments the new head would reach change
// first, from the last to the first (moved up whole, or given up at their front with their ends
// kept), each step leaving its volume whole; every check of the head change is made with them at
// their planned places before the first step.
//
// The work is marked: from the first write the partition carries the work-under-way type 0x3C.
// The redirected blocks' data goes first to spare blocks of the new area that lie outside the old
// head, so that until the record is written the old layout is untouched; from the record on, the
// next writable open lays the new head again from it and finishes the change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/move_marker.h"
#include "disk/netware_resize_marker.h"
#include "disk/phy_io.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/free_space.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_resize_recovery.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_moves.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"

namespace {

// Progress text of a segment's resize or move.
inline constexpr std::uint32_t kNwResizingSegmentText = 464;

// The passes of an end-kept resize whose segments must change first: every check of the head
// change is made with the segments at their planned places before any of them changes; then the
// segments change; then the head change runs on the segments as they now lie.
enum class RightPass { kWhole, kCheckOnly, kHeadOnly };
thread_local RightPass tlsRightPass = RightPass::kWhole;
thread_local const std::vector<NW_RIGHT_SEGMENT_STEP>* tlsPlannedSteps = nullptr;

struct RIGHT_PASS_SCOPE {
  RIGHT_PASS_SCOPE(RightPass pass, const std::vector<NW_RIGHT_SEGMENT_STEP>* steps) {
    tlsRightPass = pass;
    tlsPlannedSteps = steps;
  }
  ~RIGHT_PASS_SCOPE() {
    tlsRightPass = RightPass::kWhole;
    tlsPlannedSteps = nullptr;
  }
};

inline constexpr std::uint8_t kNwWorkUnderWayType = 0x3C;
// Progress text of a read test.
inline constexpr std::uint32_t kNwTestingSectorsText = 427;

// A redirected block carried over: its old spare block and its data while it is read.
struct CARRIED_DATA {
  std::uint32_t oldIndex = 0;
  std::vector<std::uint8_t> data;
};

// The partition record seen over the old and the new extent together: from the lower start to the
// end, which both share.
PI SpanOf(const PI* pi, const NW_RESIZE_RECORD& record) {
  PI span = *pi;
  const std::uint64_t end = std::uint64_t{record.newStart} + record.newSize;
  span.startSector = std::min(record.oldStart, record.newStart);
  span.sectorCount = static_cast<std::uint32_t>(end - span.startSector);
  span.serial = record.partitionId;
  span.si = nullptr;
  span.fileSystem = nullptr;
  span.next = nullptr;
  return span;
}

// The sectors the new head writes, counted from the new start: header copies, table blocks, the
// record, the definition table copies (or the definition sector), the carried blocks.
void NewHeadSectors(const NW_RESIZE_RECORD& record, const RedirectInfoTable* header,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>* out) {
  out->clear();
  const std::uint32_t n = record.sectorsPerBlock;
  out->push_back({kNwResizeRecordSector, kNwResizeRecordSectors});
  if (record.tableCopy) out->push_back({1, 1});
  for (std::uint32_t copy : kNwVdtSectors) out->push_back({record.newDataStart + copy, 1});
  if (!header) {
    out->push_back({0, 1});
    return;
  }
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    out->push_back({kNwHotfixSectors[i], 1});
    out->push_back({kNwMirrorSectors[i], 1});
  }
  for (std::uint32_t t = 0, used = nwTablesInUse(*header); t < used; ++t) {
    const NW_TABLE_LOCATION& e = header->Tables[t];
    for (std::uint32_t sector : {std::uint32_t{e.RedirectionTable}, std::uint32_t{e.errorTable},
                                 std::uint32_t{e.redirectionCopy}, std::uint32_t{e.errorCopy}})
      out->push_back({sector, n});
  }
  for (std::uint32_t i = 0; i < record.carriedCount; ++i) out->push_back({record.carried[i].index * n, n});
}

bool Meets(std::int64_t first, std::int64_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  for (const auto& [s, c] : runs)
    if (first < std::int64_t{s} + c && std::int64_t{s} < first + count) return true;
  return false;
}

// Whether the record's plan is one this partition on this disk can take: the recovery writes the
// new head, the entry and the records where the record says, so a record that names places outside
// the partition, on another partition or on its own volumes is not followed.
bool EndKeptPlanHolds(PI* pi, const NW_RESIZE_RECORD& record) {
  const auto refuse = [](const char* why) {
    DbgPrint("nwRecoverEndKeptResize: %s; left marked\n", why);
    return false;
  };
  DRIVE_INFO* disk = pi->disk;
  if (!disk || (disk->flags & DRIVE_FLAG_GPT)) return refuse("not a disk with a partition table of sectors");
  switch (record.oldType) {
    case 0x00: case 0x3C: case 0x05: case 0x0F: case 0x85:
      return refuse("the recorded type is not a partition's own");
    default:
      break;
  }
  const std::uint32_t n = record.sectorsPerBlock;
  if (n == 0 || n > 128 || (n & (n - 1)) != 0) return refuse("the recorded block size is not one");

  // The extents: the end kept, the start moved, the old and the new extent on the disk and clear of
  // every other partition, the table sectors and the extended partition's bounds.
  const std::uint64_t end = std::uint64_t{record.newStart} + record.newSize;
  if (record.newStart == record.oldStart || record.newStart == 0 || record.oldStart == 0 ||
      std::uint64_t{record.oldStart} >= end || std::uint64_t{pi->startSector} + pi->sectorCount != end)
    return refuse("the recorded extents do not keep the partition's end");
  if (disk->totalSectors && end > disk->totalSectors) return refuse("the recorded extent passes the disk's end");
  if (end - record.oldStart < std::uint64_t{record.recordAt} + kNwResizeRecordSectors ||
      (record.recordAt != kNwResizeRecordSector && record.recordAt != kNwResizeRecordOtherSector))
    return refuse("the record's place in the old extent is not one");
  const std::uint64_t low = std::min(record.oldStart, record.newStart);
  const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
  if (logical && low <= pi->tableSector) return refuse("the recorded start lies before the partition's table sector");
  bool inside = !logical;
  for (PI* other = disk->firstPi; other; other = other->next) {
    if (other == pi || other->fsCode == FS_FREE) continue;
    const std::uint64_t first = other->startSector;
    const std::uint64_t last = first + (other->sectorCount ? other->sectorCount : 1);
    if (other->fsCode == FS_EXTENDED) {
      if (logical) {
        inside = inside || (first <= low && end <= last);
      } else if (first < end && low < last) {
        return refuse("the recorded extent meets the extended partition");
      }
      continue;
    }
    if (other->fsCode == FS_EPBR) {
      if (low <= first && first < end) return refuse("the recorded extent holds a table sector");
      continue;
    }
    if (first < end && low < last) return refuse("the recorded extent meets another partition");
    if ((other->flags & PI_FLAG_LOGICAL) && low <= other->tableSector && other->tableSector < end)
      return refuse("the recorded extent holds a table sector");
  }
  if (!inside) return refuse("the recorded extent leaves the extended partition");

  // The new head: the data area behind the hot-fix area (or the definition sector), inside the new
  // extent, with room for the definition table copies.
  if (record.newDataStart != (record.newAreaSize ? record.newAreaSize : kNwDefTableDataStart) ||
      record.newDataSize < kNwVdtAreaSectors ||
      std::uint64_t{record.newDataStart} + record.newDataSize > record.newSize)
    return refuse("the recorded data area does not follow the head inside the new extent");
  if (record.tableCopy > 1 || (record.tableCopy && !record.newAreaSize) ||
      (record.tableCopy && (record.definition[510] != 0x55 || record.definition[511] != 0xAA)))
    return refuse("the recorded table-sector copy is not one");
  RedirectInfoTable next{};
  if (!record.newAreaSize) {
    if (record.carriedCount) return refuse("blocks are carried without a hot-fix area");
    if (!nwIsDefSector(record.definition) ||
        zk::LoadLE32(record.definition + offsetof(NW_DEF_SECTOR, partitionSize)) != record.newSize)
      return refuse("the recorded definition sector is not the new extent's");
  } else {
    if (record.newAreaSize < kNwFirstTableSector + n) return refuse("the recorded hot-fix area holds no table");
    next.sectorsPerBlock = static_cast<std::uint8_t>(n);
    next.RedirectionAreaSize = record.newAreaSize;
    next.dataAreaSize = record.newDataSize;
    if (nwPlaceTables(&next) != ZK_OK) return refuse("the recorded hot-fix area's tables find no room");
    // Each carried block takes a spare block of its own that the new tables leave free, for a home
    // inside the data area behind its table sectors.
    if (record.carriedCount > kNwMaxCarriedBlocks) return refuse("more carried blocks than a record holds");
    PI span = SpanOf(pi, record);
    RedirectTable plan(&span, next);
    if (plan.Allocate() != ZK_OK) return refuse("the recorded hot-fix area's table does not fit in memory");
    plan.markSystem(next);
    for (std::uint32_t i = 0; i < record.carriedCount; ++i) {
      const NW_CARRIED_BLOCK& b = record.carried[i];
      if (b.index >= plan.getEntries() || !plan.isFree(b.index))
        return refuse("a carried block's spare block is not a free one of the new area");
      if (b.value < kNwVdtAreaSectors || std::uint64_t{b.value} + n > record.newDataSize)
        return refuse("a carried block's home lies outside the data area");
      plan.setEntry(b.index, b.value);
    }
  }

  // The segments stay where they lie: inside the new data area behind its table sectors, and the
  // new head ends before the first of them.
  if (!nwIsVdtSector(record.newTable)) return refuse("the recorded definition table is not one");
  const std::uint32_t count = zk::LoadLE32(record.newTable + offsetof(NW_VDT, entryCount));
  if (count > kNwMaxVolSegments) return refuse("the recorded definition table holds more segments than it can");
  std::uint64_t firstSegment = std::uint64_t{record.newSize};
  for (std::uint32_t i = 0; i < count; ++i) {
    SegStruct s;
    std::memcpy(&s, record.newTable + offsetof(NW_VDT, entries) + i * sizeof(SegStruct), sizeof s);
    const std::uint64_t first = s.startingDiskSector;
    if (first < kNwVdtAreaSectors || first + s.sectorsInSegment > record.newDataSize)
      return refuse("a recorded segment lies outside the data area");
    firstSegment = std::min(firstSegment, record.newDataStart + first);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
  NewHeadSectors(record, record.newAreaSize ? &next : nullptr, &written);
  for (const auto& [s, c] : written)
    if (std::uint64_t{s} + c > firstSegment) return refuse("the new head reaches a segment");
  // The old record is cleared last: it lies outside the new head and before the first segment, or
  // outside the new extent.
  const std::int64_t oldRecord = std::int64_t{record.oldStart} - record.newStart + record.recordAt;
  if (Meets(oldRecord, kNwResizeRecordSectors, written)) return refuse("the new head covers the old record");
  if (oldRecord + kNwResizeRecordSectors > 0 && oldRecord < std::int64_t{record.newSize} &&
      static_cast<std::uint64_t>(oldRecord) + kNwResizeRecordSectors > firstSegment)
    return refuse("the old record lies on a segment");

  // The record was read where this extent keeps it.
  const std::uint64_t at = std::uint64_t{pi->startSector} +
                           (pi->startSector == record.oldStart ? record.recordAt : kNwResizeRecordSector);
  std::uint8_t found[kNwResizeRecordSectors * kNwSectorSize];
  std::uint8_t expected[kNwResizeRecordSectors * kNwSectorSize];
  BuildNwResizeRecord(record, expected);
  if (phyRead(disk, static_cast<std::uint32_t>(at), found, kNwResizeRecordSectors) != ZK_OK ||
      std::memcmp(found, expected, sizeof found) != 0)
    return refuse("the record does not lie where its extent keeps it");
  return true;
}

ZKRESULT WriteRecordAt(PI* span, std::uint32_t sector, const NW_RESIZE_RECORD* record) {
  std::uint8_t bytes[kNwResizeRecordSectors * kNwSectorSize] = {};
  if (record) BuildNwResizeRecord(*record, bytes);
  ZK_PARTITION_HANDLE handle(span);
  if (handle.result() != ZK_OK) return handle.result();
  return zkLogWrite(handle.get(), sector, bytes, kNwResizeRecordSectors);
}

}  // namespace

// The new head as the record plans it, at the record's new start: the hot-fix area (headers,
// tables with the carried blocks, whose data is already in place) or the definition sector, the
// definition table copies and the record itself at sector 40. Every write says the same when it is
// made again.
ZKRESULT nwLayEndKeptHead(PI* pi, const NW_RESIZE_RECORD& record) {
  PI span = SpanOf(pi, record);
  const std::uint32_t newBase = record.newStart - static_cast<std::uint32_t>(span.startSector);
  ZK_PARTITION_HANDLE handle(&span);
  if (handle.result() != ZK_OK) return handle.result();
  if (record.newAreaSize) {
    std::uint32_t size = record.newAreaSize;
    if (ZKRESULT r = nwCreatePartitionHeaders(&span, record.sectorsPerBlock, &size, newBase)) return r;
    RedirectionArea area(&span, newBase);
    if (ZKRESULT r = area.loadHeader()) return r;
    area.setDataAreaSize(record.newDataSize);
    area.setPartitionId(record.partitionId);
    RedirectTable* redirect = nullptr;
    ErrorTable* errors = nullptr;
    if (ZKRESULT r = area.getRedirectTable(&redirect)) return r;
    if (ZKRESULT r = area.getErrorTable(&errors)) return r;
    for (std::uint32_t i = 0; i < record.carriedCount; ++i) {
      const NW_CARRIED_BLOCK& b = record.carried[i];
      if (b.index >= redirect->getEntries() || !redirect->isFree(b.index)) return ERR_NW_BAD_REDIR_AREA;
      redirect->setEntry(b.index, b.value);
      errors->setEntry(b.index, b.errors);
    }
    if (ZKRESULT r = area.rewriteTables()) return r;
    if (ZKRESULT r = area.writeHeader()) return r;
    if (record.tableCopy)
      if (ZKRESULT r = zkLogWrite(handle.get(), newBase + 1, record.definition, 1)) return r;
  } else {
    if (ZKRESULT r = zkLogWrite(handle.get(), newBase, record.definition, 1)) return r;
  }
  if (ZKRESULT r = nwWriteVdt(handle.get(), newBase + record.newDataStart, record.newTable)) return r;
  return WriteRecordAt(&span, newBase + kNwResizeRecordSector, &record);
}

// The entry takes the new extent (unless it has it), both records are cleared, the old one first,
// and the partition gets its type back.
ZKRESULT nwFinishEndKeptResize(PI* pi, const NW_RESIZE_RECORD& record) {
  const std::uint64_t end = std::uint64_t{record.newStart} + record.newSize;
  if (pi->startSector != record.newStart) {
    DRIVE_INFO* disk = pi->disk;
    const bool freeRecords = (disk->flags & DRIVE_FLAG_FREE_PIS) != 0;
    if (freeRecords) DropFreeSpacePis(disk);
    ZKRESULT r = (pi->flags & PI_FLAG_LOGICAL) ? SetLogicalPartitionExtent(pi, record.newStart, record.newSize)
                                               : SetPartitionExtent(pi, record.newStart, static_cast<std::uint32_t>(end));
    if (freeRecords)
      if (ZKRESULT f = BuildFreeSpacePis(disk); f != ZK_OK && r == ZK_OK) r = f;
    if (pi->startSector != record.newStart) return r != ZK_OK ? r : ERR_NW_PARTITION_LIMITS;
    RecordPartitionChange(PARTITION_CHANGED, pi, 0);
    if (r != ZK_OK) return r;
  }
  PI span = SpanOf(pi, record);
  const std::uint32_t spanStart = static_cast<std::uint32_t>(span.startSector);
  if (ZKRESULT r = WriteRecordAt(&span, record.oldStart - spanStart + record.recordAt, nullptr)) return r;
  if (ZKRESULT r = WriteRecordAt(&span, record.newStart - spanStart + kNwResizeRecordSector, nullptr)) return r;
  return SetPartitionType(pi, record.oldType, FS_NETWARE);
}

ZKRESULT nwRecoverEndKeptResize(PI* pi, const NW_RESIZE_RECORD& record, bool* recovered) {
  *recovered = false;
  const std::uint64_t end = std::uint64_t{record.newStart} + record.newSize;
  if (std::uint64_t{pi->startSector} + pi->sectorCount != end ||
      (pi->startSector != record.oldStart && pi->startSector != record.newStart)) {
    DbgPrint("nwRecoverEndKeptResize: the entry matches neither extent; left marked\n");
    return ZK_OK;
  }
  if (!EndKeptPlanHolds(pi, record)) return ZK_OK;
  if (pi->startSector == record.oldStart) {
    // The head is laid again; the carried blocks' data must be whole where the record says.
    PI span = SpanOf(pi, record);
    const std::uint32_t newBase = record.newStart - static_cast<std::uint32_t>(span.startSector);
    ZK_PARTITION_HANDLE handle(&span);
    if (handle.result() != ZK_OK) return handle.result();
    std::vector<std::uint8_t> block(std::size_t{record.sectorsPerBlock} * kNwSectorSize);
    for (std::uint32_t i = 0; i < record.carriedCount; ++i) {
      const NW_CARRIED_BLOCK& b = record.carried[i];
      if (ZKRESULT r = zkLogRead(handle.get(), newBase + b.index * record.sectorsPerBlock, block.data(),
                                 record.sectorsPerBlock))
        return r;
      if (MoveMarkerCrc(block.data(), block.size()) != b.crc) {
        DbgPrint("nwRecoverEndKeptResize: a carried block's data is not whole; left marked\n");
        return ZK_OK;
      }
    }
    if (ZKRESULT r = nwLayEndKeptHead(pi, record)) return r;
  }
  if (ZKRESULT r = nwFinishEndKeptResize(pi, record)) return r;
  FreeNetWareSegmentInfo(pi);
  if (ZKRESULT r = CompleteNetWarePi(pi)) return r;
  DbgPrint("nwRecoverEndKeptResize: partition finished at %lu, %lu sectors\n", record.newStart, record.newSize);
  *recovered = true;
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::resizeAnchorRight(NETWPART_LIMITS* limits, bool retest) {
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

  if (tlsRightPass == RightPass::kWhole) {
    // Segments the new head would reach change first, from the last to the first, each step
    // leaving its volume whole on the disk; the head change is checked with them at their planned
    // places before the first of them changes.
    std::vector<NW_RIGHT_SEGMENT_STEP> steps;
    if (!limits->PlanRightSegments(chosen, &steps)) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
    if (!steps.empty()) {
      if (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) return ERR_NW_PARTITION_LIMITS;
      for (const NW_RIGHT_SEGMENT_STEP& step : steps) {
        const NetW_Segment* q = pi->si;
        for (std::uint32_t i = 0; q && i < step.position; ++i) q = q->nextInPartition;
        if (!q || q->getStartingDiskSector() != step.oldStart || q->getSectorsInSegment() != step.oldSize)
          return ERR_NW_PARTITION_LIMITS;
      }
      {
        RIGHT_PASS_SCOPE check(RightPass::kCheckOnly, &steps);
        if (ZKRESULT r = resizeAnchorRight(limits, retest)) return r;
      }
      if (ZKRESULT r = changeSegmentsForHead(steps, retest)) return r;
      RIGHT_PASS_SCOPE head(RightPass::kHeadOnly, nullptr);
      return resizeAnchorRight(limits, retest);
    }
  }
  const bool checkOnly = tlsRightPass == RightPass::kCheckOnly;

  NW_RESIZE_RECORD record;
  record.kind = kNwResizeKindEndKept;
  record.oldType = pi->typeByte;
  record.oldStart = oldStart;
  record.newStart = newStart;
  record.newSize = chosen;
  record.newAreaSize = limits->getRedirAreaSize();
  record.newDataSize = limits->getLDASize();
  record.newDataStart = record.newAreaSize ? record.newAreaSize : kNwDefTableDataStart;
  record.partitionId = getPartitionId();
  record.sectorsPerBlock = static_cast<std::uint8_t>(hasRedirectionArea_ ? m_pRedirectArea->getSectorsPerBlock() : 8);
  const std::uint32_t n = record.sectorsPerBlock;
  if (n == 0) return ERR_NW_BAD_REDIR_AREA;
  if (std::uint64_t{record.newDataStart} + record.newDataSize > chosen || record.newDataSize < kNwVdtAreaSectors)
    return ERR_NW_PARTITION_LIMITS;
  const std::uint32_t oldDataStart = getDataAreaStart();
  // What every data-area relative position moves by: the data stays where it lies on the disk.
  const std::int64_t delta =
      (std::int64_t{oldStart} + oldDataStart) - (std::int64_t{newStart} + record.newDataStart);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    std::int64_t first = std::int64_t{segments_[i].startingDiskSector} + delta;
    std::int64_t count = segments_[i].sectorsInSegment;
    // Checked before the segments change: they count at their planned places.
    if (checkOnly && tlsPlannedSteps)
      for (const NW_RIGHT_SEGMENT_STEP& step : *tlsPlannedSteps)
        if (step.position == i) {
          first = std::int64_t{step.newStart} + delta;
          count = step.newSize;
        }
    if (first < kNwVdtAreaSectors || first + count > record.newDataSize) return ERR_NW_PARTITION_LIMITS;
  }
  // The old head (hot-fix area or definition sector, and the definition table sectors), counted
  // from the new start: the carried blocks' new spare blocks lie outside it.
  const std::int64_t oldHeadFirst = std::int64_t{oldStart} - newStart;
  const std::int64_t oldHeadCount = std::int64_t{oldDataStart} + kNwVdtAreaSectors;

  // The redirected blocks whose homes stay inside the new data area (behind its table sectors)
  // keep their data.
  std::vector<CARRIED_DATA> carried;
  if (hasRedirectionArea_) {
    RedirectTable* redirect = nullptr;
    ErrorTable* errors = nullptr;
    if (ZKRESULT r = m_pRedirectArea->getRedirectTable(&redirect)) return r;
    if (ZKRESULT r = m_pRedirectArea->getErrorTable(&errors)) return r;
    if (!redirect || !errors) return ERR_NW_BAD_REDIR_AREA;
    for (std::uint32_t i = 0; i < redirect->getEntries(); ++i) {
      const std::uint32_t v = redirect->getEntry(i);
      if (!RedirectTable::IsRedirected(v)) continue;
      const std::int64_t moved = std::int64_t{v} + delta;
      if (moved < kNwVdtAreaSectors || moved + n > record.newDataSize) continue;
      if (record.carriedCount >= kNwMaxCarriedBlocks) return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
      NW_CARRIED_BLOCK& b = record.carried[record.carriedCount++];
      b.value = static_cast<std::uint32_t>(moved);
      b.errors = i < errors->getEntries() ? errors->getEntry(i) : 0;
      CARRIED_DATA d;
      d.oldIndex = i;
      carried.push_back(std::move(d));
    }
  }
  RedirectInfoTable next{};
  if (record.newAreaSize) {
    // The carried blocks take the new area's first free spare blocks outside the old head, in
    // their old order (the new tables are packed).
    if (hasRedirectionArea_) next = m_pRedirectArea->header();
    next.sectorsPerBlock = static_cast<std::uint8_t>(n);
    next.RedirectionAreaSize = record.newAreaSize;
    next.dataAreaSize = record.newDataSize;
    if (ZKRESULT r = nwPlaceTables(&next)) return r;
    PI span = SpanOf(pi, record);
    RedirectTable plan(&span, next);
    if (ZKRESULT r = plan.Allocate()) return r;
    plan.markSystem(next);
    const std::uint32_t entries = plan.getEntries();
    std::uint32_t free = 0;
    for (std::uint32_t i = 0; i < record.carriedCount; ++i) {
      while (free < entries &&
             (!plan.isFree(free) ||
              (std::int64_t{free} * n < oldHeadFirst + oldHeadCount && oldHeadFirst < std::int64_t{free} * n + n)))
        ++free;
      if (free >= entries) return ERR_NW_NO_ROOM_TO_RESIZE_REDIR;
      record.carried[i].index = free;
      plan.setEntry(free, record.carried[i].value);
    }
    // An NSS partition's copy of the disk's table sector in its sector 1 follows to the new start,
    // its entry naming the new extent.
    std::uint8_t copy[kNwSectorSize];
    if (ReadSectors(copy, 1, 1) == ZK_OK && copy[510] == 0x55 && copy[511] == 0xAA) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t* e = copy + 446 + 16 * i;
        if (zk::LoadLE32(e + 8) == oldStart) {
          zk::StoreLE32(e + 8, newStart);
          zk::StoreLE32(e + 12, chosen);
        }
      }
      std::memcpy(record.definition, copy, sizeof copy);
      record.tableCopy = 1;
    }
  } else if (record.carriedCount) {
    return ERR_NW_PARTITION_LIMITS;
  } else {
    std::memcpy(record.definition, sector0_, sizeof record.definition);
    zk::StoreLE32(record.definition + offsetof(NW_DEF_SECTOR, partitionSize), chosen);
  }
  // The record of the old extent lies where the new head does not write: sector 40, else 8.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
  NewHeadSectors(record, record.newAreaSize ? &next : nullptr, &written);
  record.recordAt = 0;
  for (std::uint32_t at : {kNwResizeRecordSector, kNwResizeRecordOtherSector})
    if (!record.recordAt && !Meets(oldHeadFirst + at, kNwResizeRecordSectors, written)) record.recordAt = at;
  if (!record.recordAt) return ERR_NW_NO_TABLE_ROOM;

  PI span = SpanOf(pi, record);
  const std::uint32_t spanStart = static_cast<std::uint32_t>(span.startSector);
  if (retest && !checkOnly && newStart < oldStart) {
    // The sectors the new head takes in before the old start are read-tested first.
    const std::uint32_t head = std::min<std::uint32_t>(oldStart - newStart, record.newDataStart + kNwVdtAreaSectors);
    const SECTOR_TEST_RANGE range{disk, spanStart, span.sectorCount};
    BAD_SECT_LIST bad;
    if (ZKRESULT r = bad.TestSects(range, 0, head, kNwTestingSectorsText, 1)) return r;
  }
  const std::uint32_t oldBase = oldStart - spanStart;
  const std::uint32_t newBase = newStart - spanStart;
  {
    ZK_PARTITION_HANDLE handle(&span);
    if (handle.result() != ZK_OK) return handle.result();
    for (std::size_t i = 0; i < carried.size(); ++i) {
      carried[i].data.resize(std::size_t{n} * kNwSectorSize);
      if (ZKRESULT r = zkLogRead(handle.get(), oldBase + carried[i].oldIndex * n, carried[i].data.data(), n)) return r;
      record.carried[i].crc = MoveMarkerCrc(carried[i].data.data(), carried[i].data.size());
    }
  }

  // The segments' table starts count from the new data start.
  shiftSegmentStarts(delta);
  BuildVdt(segments_, record.newTable);

  // Whatever happens below, the volumes read the partition's hot-fix table anew afterwards.
  NW_FORGET_AREA_ON_EXIT forget(pi);
  // Until the entry takes the new extent the segments' starts in memory go back on failure.
  bool committed = false;
  struct UNDO_SHIFT {
    NETWPART_VOLUME* self;
    std::int64_t delta;
    bool* committed;
    ~UNDO_SHIFT() {
      if (!*committed) self->shiftSegmentStarts(-delta);
    }
  } undo{this, delta, &committed};

  if (checkOnly) return ZK_OK;
  PROGRESS progress;
  // ---- Marked from the first write on. ----
  if (ZKRESULT r = SetPartitionType(pi, kNwWorkUnderWayType, FS_NETWARE)) return r;
  // The carried blocks' data at their new spare blocks, outside the old head: a cut here leaves the
  // old layout whole under the mark, which the next open takes off.
  {
    ZK_PARTITION_HANDLE handle(&span);
    ZKRESULT r = handle.result();
    for (std::size_t i = 0; r == ZK_OK && i < carried.size(); ++i)
      r = zkLogWrite(handle.get(), newBase + record.carried[i].index * n, carried[i].data.data(), n);
    if (r != ZK_OK) {
      SetPartitionType(pi, record.oldType, FS_NETWARE);
      return r;
    }
  }
  // From the record on, the next open lays the new head again and finishes the change.
  if (ZKRESULT r = WriteRecordAt(&span, oldBase + record.recordAt, &record)) {
    if (WriteRecordAt(&span, oldBase + record.recordAt, nullptr) == ZK_OK) SetPartitionType(pi, record.oldType, FS_NETWARE);
    return r;
  }
  if (ZKRESULT r = nwLayEndKeptHead(pi, record)) return r;
  if (ZKRESULT r = progress.SetPosition(1, 2)) return r;
  const ZKRESULT finished = nwFinishEndKeptResize(pi, record);
  if (pi->startSector == newStart) committed = true;
  if (finished != ZK_OK) return finished;
  if (ZKRESULT t = Init()) return t;
  pi->nwDataStart = getDataAreaStart();
  fillPiSummary(false);
  DbgPrint("NETWPART_VOLUME::resizeAnchorRight: %lu sectors from %lu, data area %lu from %lu\n", chosen, newStart,
           getDataAreaSize(), getDataAreaStart());
  return progress.Done();
}

// Each planned segment step, last segment first: a move to a place that does not overlap the old
// one (the table names the new place only when the data is there), or a front shrink that keeps
// the end. The volume is whole on the disk after each.
ZKRESULT NETWPART_VOLUME::changeSegmentsForHead(const std::vector<NW_RIGHT_SEGMENT_STEP>& steps, bool retest) {
  PI* pi = GetPI();
  for (const NW_RIGHT_SEGMENT_STEP& step : steps) {
    NetW_Segment* seg = pi->si;
    for (std::uint32_t i = 0; seg && i < step.position; ++i) seg = seg->nextInPartition;
    if (!seg || seg->getStartingDiskSector() != step.oldStart || seg->getSectorsInSegment() != step.oldSize)
      return ERR_NW_PARTITION_LIMITS;
    char name[24];
    seg->getDisplayName(name);
    DbgPrint("NETWPART_VOLUME::changeSegmentsForHead: %s from %lu (%lu sectors) to %lu (%lu sectors)%s\n", name,
             step.oldStart, step.oldSize, step.newStart, step.newSize, step.move ? ", moved" : "");
    if (step.move) {
      PROGRESS progress;
      progress.SetText(DiskMessageTable()->FormatMessage(kNwResizingSegmentText, name));
      const FreeSpace free(pi, getDataAreaStart() + step.newStart, step.newSize);
      if (ZKRESULT r = moveSegment(seg, free, retest, false)) return r;
      if (ZKRESULT r = progress.Done()) return r;
    } else {
      NETWSI_LIMITS segmentLimits(seg, kNwAnchorRight);
      if (ZKRESULT r = seg->getLimits(&segmentLimits, this)) return r;
      segmentLimits.setSize(step.newSize);
      segmentLimits.setStart(step.newStart, 0);
      if (segmentLimits.getNewSize() != step.newSize || segmentLimits.getNewStart() != step.newStart)
        return ERR_NW_PARTITION_LIMITS;
      if (ZKRESULT r = seg->resize(&segmentLimits, kNwResizingSegmentText, retest ? 1 : 0)) return r;
    }
    renumberSegments();
    if (seg->getStartingDiskSector() != step.newStart || seg->getSectorsInSegment() != step.newSize)
      return ERR_NW_PARTITION_LIMITS;
  }
  return ZK_OK;
}
