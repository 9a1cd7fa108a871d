// A NetWare partition made larger or smaller with its start kept: the hot-fix area takes the size
// the limits chose (the data area's first sector moving with it, while the segments keep their
// places on the disk), the segments give up their ends and move down as the limits chose, then the
// partition's entry, the data-area size and the headers change.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/netware_resize_marker.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_resize_recovery.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_moves.h"
#include "engine/fs/netware/nw_segment_switch.h"
#include "engine/fs/netware/nw_spread_switch.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"

namespace {
// The table type of a partition whose layout is being rewritten in steps.
inline constexpr std::uint8_t kNwWorkUnderWayType = 0x3C;
inline constexpr std::uint32_t kNwResizingSegmentText = 464;
}  // namespace

void NETWPART_VOLUME::shiftSegmentStarts(std::int64_t delta) {
  if (delta == 0) return;
  for (NetW_Segment* s = GetPI()->si; s; s = s->nextInPartition)
    s->setStartingDiskSector(static_cast<std::uint32_t>(std::int64_t{s->getStartingDiskSector()} + delta));
  renumberSegments();
}

// Both sides of a hot-fix area change: the sizes, the data area's starts, the definition table as
// the disk holds it and as it is written at the new start, and the redirected homes before and
// after they follow the start.
ZKRESULT NETWPART_VOLUME::makeResizeRecord(std::uint32_t newAreaSize, NW_RESIZE_RECORD* record) {
  PI* pi = GetPI();
  record->oldType = pi->typeByte;
  record->oldAreaSize = m_pRedirectArea->getRedirectionAreaSize();
  record->newAreaSize = newAreaSize;
  record->oldDataStart = getDataAreaStart();
  record->newDataStart = m_pRedirectArea->getStartSector() + newAreaSize;
  const std::int64_t delta = std::int64_t{record->oldDataStart} - record->newDataStart;
  record->homeShift = delta > 0 ? static_cast<std::int32_t>(delta) : 0;
  RedirectTable* table = nullptr;
  if (ZKRESULT r = m_pRedirectArea->getRedirectTable(&table)) return r;
  if (!table) return ERR_NW_BAD_REDIR_AREA;
  record->homesBefore = nwHomesCrc(*table, 0);
  record->homesAfter = nwHomesCrc(*table, record->homeShift);
  if (ZKRESULT r = nwReadVdt(GetHandle(), record->oldDataStart, record->oldTable)) return r;
  shiftSegmentStarts(delta);
  BuildVdt(segments_, record->newTable);
  shiftSegmentStarts(-delta);
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::changeArea(NETWPART_LIMITS* limits) {
  PI* pi = GetPI();
  const std::uint8_t type = pi->typeByte;
  const std::uint32_t oldDataStart = getDataAreaStart();
  NW_RESIZE_RECORD record;
  if (ZKRESULT r = makeResizeRecord(limits->getRedirAreaSize(), &record)) return r;
  // The area's tables, spare blocks and headers, the homes and the table at the new data start go
  // down as one switch: held, journalled in sectors that nothing uses before or after (outside
  // the segments past both data starts' tables), then written in place.
  const std::uint64_t gapsFrom = std::max<std::uint64_t>(oldDataStart, record.newDataStart) + kNwVdtAreaSectors;
  std::vector<SECTOR_RUN> gaps = nwSegmentGaps(pi, gapsFrom, 0, 0);
  const bool headFree = !gaps.empty() && std::uint64_t{gaps.back().start} + gaps.back().count ==
                                             std::uint64_t{pi->startSector} + pi->sectorCount;
  if (HoldingSwitchJournal() || pi->startSector > 0xFFFFFFFFu) {
    nwRefuseSwitch(HoldingSwitchJournal() ? "another switch holds the disks" : "the partition lies beyond what a switch records");
    return ERR_NW_NOT_ONE_SWITCH;
  }
  // On a refusal the disk holds the old area: so does what is read next.
  const auto undo = [&](ZKRESULT r) {
    shiftSegmentStarts(std::int64_t{getDataAreaStart()} - oldDataStart);
    pi->nwDataStart = oldDataStart;
    UnInit();
    return r;
  };
  const auto change = [&]() -> ZKRESULT {
    if (ZKRESULT r = m_pRedirectArea->resize(limits)) return r;
    // The data area's first sector moved by what the area gave up: the redirected blocks' homes
    // and the segments' table starts, counted from it, follow; the table is written at its new
    // place.
    const std::int64_t delta = std::int64_t{oldDataStart} - getDataAreaStart();
    if (delta > 0)
      if (ZKRESULT r = m_pRedirectArea->shiftFrom(0, static_cast<std::int32_t>(delta))) return r;
    pi->nwDataStart = getDataAreaStart();
    shiftSegmentStarts(delta);
    return writeVdt(false);
  };
  if (!headFree || pi->typeByte == kNwNssType) {
    // The partition's last sector is in use (or keeps an NSS expansion record): the switch keeps
    // its record at sector 40 instead, and its journal goes where the gaps and the volumes' free
    // blocks in the partition lie, before the change and after it.
    if (const char* why = NW_SPREAD_SWITCH::WhyNot({pi})) {
      nwRefuseSwitch(why);
      return ERR_NW_NOT_ONE_SWITCH;
    }
    std::vector<std::vector<SECTOR_RUN>> before(1), after(1);
    if (ZKRESULT r = freeOfVolumes(gapsFrom, &before[0])) return r;
    NW_SPREAD_SWITCH step({pi});
    if (ZKRESULT r = step.Begin(before)) return r;
    if (ZKRESULT r = change()) return undo(r);
    // The journal keeps to the gaps between the segments where they hold it: what it leaves in
    // free blocks would stand there as stale copies of the carried blocks' data.
    std::uint64_t inGaps = 0;
    for (const SECTOR_RUN& run : gaps) inGaps += run.count;
    if (inGaps >= step.JournalSectors()) after[0] = gaps;
    else if (ZKRESULT r = freeOfVolumes(gapsFrom, &after[0])) return undo(r);
    if (ZKRESULT r = step.Commit(after)) {
      if (r == ERR_NW_NOT_ONE_SWITCH) nwRefuseSwitch("no free sectors hold the journal of its writes");
      return undo(r);
    }
    return ZK_OK;
  }
  // From the area's new header until the redirected homes and the definition table follow it,
  // the disk holds a layout that reads wrong: the partition carries the work-under-way type, and
  // a record of both sides lets the next open finish the change or put it back.
  std::uint8_t recordSectors[kNwResizeRecordSectors * kNwSectorSize];
  BuildNwResizeRecord(record, recordSectors);
  const auto clearRecord = [&]() {
    std::memset(recordSectors, 0, sizeof recordSectors);
    return WriteSectors(recordSectors, kNwResizeRecordSector, kNwResizeRecordSectors);
  };
  // The record is written only under the mark and cleared before the mark goes: an unmarked
  // partition never holds one that a later mark could be taken for. A cut before the record is
  // whole leaves the mark over an unchanged layout, which the next open unmarks.
  if (ZKRESULT r = SetPartitionType(pi, kNwWorkUnderWayType, FS_NETWARE)) return r;
  if (ZKRESULT r = WriteSectors(recordSectors, kNwResizeRecordSector, kNwResizeRecordSectors)) {
    SetPartitionType(pi, type, FS_NETWARE);
    return r;
  }
  // The journal's head goes in the partition's last sector. A cut before the head leaves the old
  // area whole (the record puts back its table), one after it the new one (the next open replays
  // the journal and the record finishes the change).
  auto journal = std::make_unique<SWITCH_JOURNAL>(pi->disk, static_cast<std::uint32_t>(pi->startSector),
                                                  pi->sectorCount);
  journal->RefuseWithoutRoom(ERR_NW_NOT_ONE_SWITCH);
  ZKRESULT r = change();
  bool journaled = false;
  if (r == ZK_OK) r = journal->Commit(gaps, &journaled);
  if (r != ZK_OK && !journaled) {
    // Nothing of the change reached the disk: the record goes, and the mark.
    journal.reset();
    if (r == ERR_NW_NOT_ONE_SWITCH) nwRefuseSwitch("no free sectors hold the journal of its writes");
    if (clearRecord() == ZK_OK) SetPartitionType(pi, type, FS_NETWARE);
    return undo(r);
  }
  if (r != ZK_OK) return r;
  if (ZKRESULT t = ClearSwitchJournal(pi->disk, journal->HeadSector())) return t;
  journal.reset();
  if (ZKRESULT t = clearRecord()) return t;
  return SetPartitionType(pi, type, FS_NETWARE);
}

ZKRESULT NETWPART_VOLUME::freeOfVolumes(std::uint64_t from, std::vector<SECTOR_RUN>* out) {
  PI* pi = GetPI();
  std::vector<SECTOR_RUN> all = nwSegmentGaps(pi, from, 0, 0);
  for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
    NWVolume* volume = nullptr;
    // A volume that cannot be read (another disk missing) lends no free blocks.
    if (NwVolMgr::getVolumeForSegment(&volume, s, pi->serial, false) != ZK_OK || !volume) continue;
    std::vector<SECTOR_RUN> free;
    const ZKRESULT r = nwFreeSectorsOf(pi, volume, 0, 0, &free);
    NwVolMgr::releaseVolume(&volume);
    if (r != ZK_OK) return r;
    for (const SECTOR_RUN& run : free)
      if (run.start >= pi->startSector + from) all.push_back(run);
  }
  std::sort(all.begin(), all.end(), [](const SECTOR_RUN& a, const SECTOR_RUN& b) { return a.start < b.start; });
  out->clear();
  for (const SECTOR_RUN& run : all) {
    if (!out->empty() && std::uint64_t{out->back().start} + out->back().count >= run.start) {
      const std::uint64_t end = std::max<std::uint64_t>(std::uint64_t{out->back().start} + out->back().count,
                                                        std::uint64_t{run.start} + run.count);
      out->back().count = static_cast<std::uint32_t>(end - out->back().start);
    } else {
      out->push_back(run);
    }
  }
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::resize(NETWPART_LIMITS* limits, bool retest, ZKERRORMGR* mgr) {
  (void)mgr;
  PI* pi = GetPI();
  if (!limits || limits->GetPI() != pi) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = InitIfNeeded()) return r;
  if (ZKRESULT r = limits->validateLimits()) return r;
  const bool mirrored = pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
  // A new head at another first sector on every member of a mirror set is not done here.
  if (mirrored && limits->isAnchorRight()) return ERR_LAYER_NOT_AVAILABLE;
  // A mirror set is resized as one: its partners follow the primary with the same plan.
  if (mirrored && !followsPrimary_)
    return resizeMirrorSet(limits, retest, mgr);
  // With the end kept the partition's first sector moves and a new head is laid there.
  if (limits->isAnchorRight()) return resizeAnchorRight(limits, retest);
  if (!limits->isAnchorLeft()) return ERR_LAYER_NOT_AVAILABLE;
  const std::uint32_t chosen = limits->GetSize();
  const bool areaChanges = hasRedirectionArea_ && limits->getRedirAreaSize() != limits->getOldRedirAreaSize();
  if (!hasRedirectionArea_ && limits->getRedirAreaSize() != 0) return ERR_NW_PARTITION_LIMITS;
  // The segments keep their places on the disk unless the limits chose a change for them: each
  // must lie in the new data area, after the definition table. Checked before anything is written.
  const std::int64_t newDataStart = hasRedirectionArea_
                                        ? std::int64_t{m_pRedirectArea->getStartSector()} + limits->getRedirAreaSize()
                                        : std::int64_t{getDataAreaStart()};
  const std::int64_t shift = std::int64_t{getDataAreaStart()} - newDataStart;
  std::vector<std::pair<NetW_Segment*, NETWSI_LIMITS*>> changes;
  std::uint32_t position = 0;
  for (NetW_Segment* s = pi->si; s; s = s->nextInPartition, ++position) {
    const std::uint32_t n = s->getSectorsPerBlock();
    std::int64_t first = std::int64_t{s->getStartingDiskSector()} + shift;
    std::int64_t sectors = std::int64_t{s->getBlocksInSegment()} * n;
    if (NETWSI_LIMITS* l = limits->getSegLimits(position)) {
      if (l->getSegment() != s || std::int64_t{l->getCredit()} != shift ||
          l->getInitialStart() != s->getStartingDiskSector() || l->getInitialSize() != s->getSectorsInSegment())
        return ERR_NW_SEGMENT_LIMITS;
      if (l->getNewSize() < s->getSectorsInSegment()) {
        std::uint32_t least = 0;
        if (ZKRESULT r = s->getMinSectors(&least)) return r;
        if (l->getNewSize() / n < std::max(least, s->getShrinkFloor()) / n) return ERR_NW_NO_ROOM_TO_RESIZE;
      }
      first = l->getNewStart();
      sectors = l->getNewSize();
      changes.emplace_back(s, l);
    }
    if (first < kNwVdtAreaSectors || first + sectors > std::int64_t{limits->getLDASize()}) return ERR_NW_PARTITION_LIMITS;
  }
  if (chosen == pi->sectorCount && !areaChanges && changes.empty() && limits->getLDASize() == (getDataAreaSize() & ~7u)) return ZK_OK;

  // Whatever happens below, the volumes read the partition's hot-fix table anew afterwards.
  NW_FORGET_AREA_ON_EXIT forget(pi);
  PROGRESS progress;
  if (areaChanges)
    if (ZKRESULT r = changeArea(limits)) return r;
  // The segments then give up their ends and move down as chosen, from the first on, so that each
  // finds the sectors it moves into given up already. A segment gives up its end in place first and
  // is then copied down whole (through a free place clear of both where the two overlap): taking
  // the sectors before it in would renumber its blocks, and a cut between the table's write and
  // the FAT's would leave its files unreadable. Each step leaves its volume whole on the disk; the
  // volumes read the hot-fix area's new tables (the homes moved with the data start).
  if (!changes.empty() && areaChanges) {
    NW_FORGET_AREA_ON_EXIT readAnew(pi);
  }
  for (const auto& [segment, segmentLimits] : changes) {
    const std::uint32_t newStart = segmentLimits->getNewStart(), newSize = segmentLimits->getNewSize();
    if (newSize < segment->getSectorsInSegment()) {
      NETWSI_LIMITS inPlace(segment, kNwAnchorLeft, segment->getStartingDiskSector(), newSize,
                            segmentLimits->getCredit());
      if (ZKRESULT r = segment->resize(&inPlace, kNwResizingSegmentText, retest ? 1 : 0)) return r;
    }
    if (segment->getSectorsInSegment() == newSize && newStart < segment->getStartingDiskSector())
      if (ZKRESULT r = moveSegment(segment, FreeSpace(pi, getDataAreaStart() + newStart, newSize), retest, false))
        return r;
    // Short of the place chosen the data area cannot shrink around it.
    if (segment->getStartingDiskSector() != newStart || segment->getSectorsInSegment() != newSize)
      return ERR_NW_NO_ROOM_TO_RESIZE;
  }
  if (ZKRESULT r = progress.SetPosition(1, 3)) return r;
  // A last segment that is not whole blocks gives up its partial block.
  NetW_Segment* last = pi->si;
  while (last && last->nextInPartition) last = last->nextInPartition;
  if (last && last->getSectorsInSegment() % last->getSectorsPerBlock() != 0) {
    last->setSectorCount(last->getBlocksInSegment() * last->getSectorsPerBlock());
    renumberSegments();
    if (ZKRESULT r = writeVdt(false)) return r;
  }
  const std::uint32_t areaDataSize = getDataAreaSize();
  const auto writeHeaders = [&]() -> ZKRESULT {
    setDataAreaSize(limits->getLDASize());
    setDefTableSize(chosen);
    return writeHeader();
  };
  // A smaller partition names its smaller data area before its entry shrinks; a larger one gets
  // its entry first: a cut between the two leaves a data area inside the partition.
  if (chosen < pi->sectorCount) {
    if (ZKRESULT r = writeHeaders()) return r;
    if (ZKRESULT r = SetPartitionSize(pi, chosen)) return r;
  } else {
    if (chosen != pi->sectorCount)
      if (ZKRESULT r = SetPartitionSize(pi, chosen)) return r;
    if (ZKRESULT r = writeHeaders()) return r;
  }
  if (ZKRESULT r = progress.SetPosition(2, 3)) return r;
  // Redirected blocks whose homes lay in the part given up are given back.
  if (hasRedirectionArea_ && limits->getLDASize() < areaDataSize)
    if (ZKRESULT r = m_pRedirectArea->dropRange(limits->getLDASize(), areaDataSize - limits->getLDASize())) return r;
  fillPiSummary(false);
  DbgPrint("NETWPART_VOLUME::resize: %lu sectors, data area %lu from %lu\n", chosen, getDataAreaSize(),
           getDataAreaStart());
  return progress.Done();
}

ZKRESULT NETWPART_VOLUME::Resize(std::uint32_t, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) {
  if (movedFrom || movedTo) return 1;
  NETWPART_LIMITS limits;
  if (ZKRESULT r = getResizeLimits(&limits)) return r;
  limits.SetSize(newSize, 1);
  return resize(&limits, false, theErrorMgr);
}
