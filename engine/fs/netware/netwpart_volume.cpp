/*
 * Reads a NetWare partition's layout from disk, answers questions about it, checks it and writes
 * it back. Init loads either the hot-fix area's header or the definition sector in sector 0, then
 * the volume definition table into segments_, and the size, start and id methods choose between
 * the two layouts by hasRedirectionArea_. Segment starts are counted from the data area's first
 * sector, so code that marks or reports sectors of the partition adds getDataAreaStart() first.
 * Work on a segment's blocks needs the PI record's own segment list as well, which is matched to
 * segments_ entry by entry. Header setters and renumberSegments change memory, and writeHeader and
 * writeVdt bring such changes to the disk.
 */
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_mirror_walk.h"
#include "engine/fs/partition_sectors.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"

namespace {

inline constexpr std::uint32_t kSeverityError = 96;
inline constexpr std::uint32_t kLabelRoom = 120;
// Progress text of a check: "diagnosing the current state".
inline constexpr std::uint32_t kMsgDiagnosing = 428;
// What the reboot manager is told when the partition got a new file system.
inline constexpr std::uint32_t kPartitionFormatted = 6;

// Internal flag of GenerateBitmap: every sector of every segment counts (the map a move carries).
inline constexpr std::uint32_t kWholeSegments = 0x80000000;

// Callers compare this count with segments_.size() and look up segment objects only when the two
// agree; otherwise they treat the table's segments as fully used.
std::size_t CountListed(const PI* pi) {
  std::size_t n = 0;
  for (const NetW_Segment* q = pi->si; q; q = q->nextInPartition) ++n;
  return n;
}

// The segment object of the record's list that a table entry describes.
NetW_Segment* ListedSegment(const PI* pi, const SegStruct& s) {
  // Start, size and position must all match, so an entry whose segment has since moved or changed
  // size finds nothing. Callers must handle null, which they do by counting the whole segment as
  // used.
  for (NetW_Segment* q = pi->si; q; q = q->nextInPartition)
    if (q->getStartingDiskSector() == s.startingDiskSector && q->getSectorsInSegment() == s.sectorsInSegment &&
        q->getMySegmentPosition() == s.segmentNumber)
      return q;
  return nullptr;
}

// A shift of 32 or more would be undefined on a 32-bit value, so it gives 0, meaning that the
// block size is not usable. A shift of 3 gives 8 sectors.
std::uint32_t SegmentSectorsPerBlock(const SegStruct& s) {
  return s.blockShift < 32 ? std::uint32_t{1} << s.blockShift : 0;
}

}  // namespace

FILESYSTEM* NewNetwareVolume(PI* pi) { return new NETWPART_VOLUME(pi); }

NETWPART_VOLUME::~NETWPART_VOLUME() { UnInit(); }

// Init calls this first and again on failure, so a failed Init leaves no half-read layout behind.
// m_pDefTable points into sector0_ and owns nothing, hence it is cleared and not deleted. The
// cached mirror header is not touched here.
ZKRESULT NETWPART_VOLUME::UnInit() {
  m_pRedirectArea.reset();
  m_pDefTable = nullptr;
  hasRedirectionArea_ = false;
  std::memset(tableName_, 0, sizeof(tableName_));
  std::memset(tableHeaderBytes_, 0, sizeof(tableHeaderBytes_));
  m_numberOfSegmentEntries = 0;
  segmentsRepointed_ = false;
  segments_.clear();
  return ZK_OK;
}

// Lays a new, empty or prepared layout and then reads it back. The old segment list and the loaded
// state go first, since both describe the layout about to be overwritten. CompleteNetWarePi and
// Init run after the headers and the table are on disk because they read what was just written.
// areaSize must not be null, and a failure midway leaves the steps already written in place.
ZKRESULT NETWPART_VOLUME::initializeNew(std::uint32_t sectorsPerBlock, const std::uint8_t* image,
                                        std::uint32_t* areaSize) {
  PI* pi = GetPI();
  FreeNetWareSegmentInfo(pi);
  UnInit();
  if (GetHandle() == kNoHandle) return ERR_BAD_HANDLE;
  if (ZKRESULT r = nwCreatePartitionHeaders(pi, sectorsPerBlock, areaSize, 0)) return r;
  // An image must hold at least one full sector. Without one the table stays zeroed, which means
  // an entry count of 0.
  std::uint8_t table[kNwSectorSize] = {};
  if (image) std::memcpy(table, image, sizeof table);
  // The value in *areaSize after the headers are made is the sector at which the table's area
  // begins, so this write cannot come before them.
  if (ZKRESULT r = nwWriteVdt(GetHandle(), *areaSize, table)) return r;
  if (ZKRESULT r = CompleteNetWarePi(pi)) return r;
  if (ZKRESULT r = Init()) return r;
  RecordPartitionChange(kPartitionFormatted, pi, 1);
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::Init() {
  UnInit();
  ZKRESULT r = ZK_OK;
  std::unique_ptr<RedirectionArea> area(new (std::nothrow) RedirectionArea(GetPI(), 0));
  if (!area) return ERR_OUT_OF_MEMORY;
  r = area->loadHeader();
  // Only this code means "no hot-fix area here" and leads to the definition sector; another error,
  // such as a failed read, ends Init, so that it is not mistaken for the other layout.
  if (r == ERR_NW_BAD_REDIR_AREA) {
    area.reset();
    r = ReadSectors(sector0_, 0, 1);
    if (r == ZK_OK && !nwIsDefSector(sector0_)) r = ERR_NW_BAD_REDIR_AREA;
    if (r == ZK_OK) m_pDefTable = sector0_;
  } else if (r == ZK_OK) {
    m_pRedirectArea = std::move(area);
    hasRedirectionArea_ = true;
  }
  if (r == ZK_OK) {
    std::uint8_t table[kNwSectorSize];
    r = GetHandle() == kNoHandle ? ERR_BAD_HANDLE : nwReadVdt(GetHandle(), getDataAreaStart(), table);
    // A partition without a definition table is still accepted.
    if (r == ZK_OK || r == ERR_NW_NO_VDT) {
      r = ZK_OK;
      // The text is taken from the constant and not from the sector read, so a table that BuildVdt
      // makes later carries it even when none was found on disk.
      std::memcpy(tableName_, kNwVdtText, sizeof(tableName_));
      std::memcpy(tableHeaderBytes_, table + offsetof(NW_VDT, headerBytes), sizeof(tableHeaderBytes_));
      std::uint32_t count = zk::LoadLE32(table + offsetof(NW_VDT, entryCount));
      // The sector holds eight entries; a larger count names none beyond them.
      if (count > kNwMaxVolSegments) count = kNwMaxVolSegments;
      for (std::uint32_t i = 0; i < count; ++i) {
        SegStruct entry;
        std::memcpy(&entry, table + offsetof(NW_VDT, entries) + i * sizeof(SegStruct), sizeof(entry));
        segments_.push_back(entry);
      }
      // Others rely on this order: validate compares each segment with its neighbours, and
      // getResizeLimits takes the last entry's end as the end of them all. Entries with equal
      // starts keep their order in the table.
      std::stable_sort(segments_.begin(), segments_.end(), [](const SegStruct& a, const SegStruct& b) {
        return a.startingDiskSector < b.startingDiskSector;
      });
      m_numberOfSegmentEntries = static_cast<std::uint32_t>(segments_.size());
    }
  }
  if (r != ZK_OK) UnInit();
  return r;
}

// The result is relative to the partition. With a hot-fix area starting at sector 32 and 1024
// sectors long, the data area starts at 1056; without one the start is fixed.
std::uint32_t NETWPART_VOLUME::getDataAreaStart() const {
  if (!hasRedirectionArea_) return kNwDefTableDataStart;
  return m_pRedirectArea->getStartSector() + m_pRedirectArea->getRedirectionAreaSize();
}

std::uint32_t NETWPART_VOLUME::getDataAreaSize() const {
  if (hasRedirectionArea_) return m_pRedirectArea->getDataAreaSize();
  // The definition sector records the size of the whole partition, so the fixed data start is
  // taken off. A recorded size no larger than that start gives 0 instead of wrapping round to a
  // huge number.
  const std::uint32_t size = zk::LoadLE32(sector0_ + offsetof(NW_DEF_SECTOR, partitionSize));
  return size > kNwDefTableDataStart ? size - kNwDefTableDataStart : 0;
}

// Does nothing without a hot-fix area, just as setDefTableSize does nothing with one. The two take
// different figures: this one the data area's size, the other the whole partition's.
void NETWPART_VOLUME::setDataAreaSize(std::uint32_t sectors) {
  if (hasRedirectionArea_) m_pRedirectArea->setDataAreaSize(sectors);
}

std::uint32_t NETWPART_VOLUME::getRedirectionAreaSize() const {
  return hasRedirectionArea_ ? m_pRedirectArea->getRedirectionAreaSize() : 0;
}

std::uint32_t NETWPART_VOLUME::getPartitionId() const {
  if (hasRedirectionArea_) return m_pRedirectArea->getPartitionId();
  return zk::LoadLE32(sector0_ + offsetof(NW_DEF_SECTOR, partitionId));
}

void NETWPART_VOLUME::setPartitionId(std::uint32_t id) {
  if (hasRedirectionArea_) m_pRedirectArea->setPartitionId(id);
  else zk::StoreLE32(sector0_ + offsetof(NW_DEF_SECTOR, partitionId), id);
}

void NETWPART_VOLUME::setDefTableSize(std::uint32_t sectors) {
  if (!hasRedirectionArea_) zk::StoreLE32(sector0_ + offsetof(NW_DEF_SECTOR, partitionSize), sectors);
}

ZKRESULT NETWPART_VOLUME::writeHeader() {
  if (hasRedirectionArea_) return m_pRedirectArea->writeHeader();
  return WriteSectors(sector0_, 0, 1);
}

ZKRESULT NETWPART_VOLUME::readMirrorHeader() {
  // A nonzero first member marks the header as already loaded. Code that changes the header on
  // disk must zero mirrorHeader_ to have it read again, as restampAfterRestore does.
  if (zk::LoadLE32(mirrorHeader_ + offsetof(NW_MIRROR_HEADER, members)) != 0) return ZK_OK;
  std::uint8_t sector[kNwSectorSize];
  bool found = false;
  if (ZKRESULT r = nwReadMirrorHeaderBest(GetHandle(), sector, &found)) return r;
  std::memcpy(mirrorHeader_, sector, sizeof(mirrorHeader_));
  return ZK_OK;
}

// The name and header bytes come from this object even when writeVdt passes a partner's segments.
// Unused entry slots are zero, and segments beyond kNwMaxVolSegments are left out, with the count
// lowered to match.
void NETWPART_VOLUME::BuildVdt(const std::vector<SegStruct>& segments, std::uint8_t table[kNwSectorSize]) const {
  std::memset(table, 0, kNwSectorSize);
  std::memcpy(table, tableName_, sizeof(tableName_));
  std::memcpy(table + offsetof(NW_VDT, headerBytes), tableHeaderBytes_, sizeof(tableHeaderBytes_));
  const std::size_t count = std::min<std::size_t>(segments.size(), kNwMaxVolSegments);
  zk::StoreLE32(table + offsetof(NW_VDT, entryCount), static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(table + offsetof(NW_VDT, entries) + i * sizeof(SegStruct), &segments[i], sizeof(SegStruct));
}

// Call this after the record's segment list has changed, and before writeVdt, which writes
// segments_. The entries are not sorted here: the list's order becomes the table's order, so the
// list must already run by ascending start.
void NETWPART_VOLUME::renumberSegments() {
  segments_.clear();
  std::int32_t index = 0;
  for (NetW_Segment* s = GetPI()->si; s; s = s->nextInPartition) {
    s->setTableIndex(index++);
    segments_.push_back(s->entry());
  }
  m_numberOfSegmentEntries = static_cast<std::uint32_t>(segments_.size());
}

// This partition's table is written first, and the members follow only when propagate is set and
// the partition is in a mirror set. The first failure ends the walk, and tables written before it
// stay written.
ZKRESULT NETWPART_VOLUME::writeVdt(bool propagate) {
  std::uint8_t table[kNwSectorSize];
  BuildVdt(segments_, table);
  ZKRESULT result = nwWriteVdt(GetHandle(), getDataAreaStart(), table);
  PI* pi = GetPI();
  if (result != ZK_OK || !propagate || !(pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) return result;
  if (ZKRESULT r = readMirrorHeader()) return r;
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) {
    const std::uint32_t id = zk::LoadLE32(mirrorHeader_ + offsetof(NW_MIRROR_HEADER, members) + 4 * i);
    PI* member = nullptr;
    // An empty slot, a member that is not present and this partition itself are passed over, so a
    // set with an absent disk can still be written.
    if (id == 0 || FindPiBySerial(&member, id, nullptr, nullptr) != ZK_OK || !member || member == pi) continue;
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(member, &fs, 0, FS_NETWARE)) return r;
    auto* partner = dynamic_cast<NETWPART_VOLUME*>(fs);
    result = partner ? partner->InitIfNeeded() : ERR_INVALID_PARAMETER;
    // Every member of a set holds as many segments as this one.
    if (result == ZK_OK && partner->getSegments().size() != segments_.size()) result = ERR_NW_SEGMENT_COUNT;
    if (result == ZK_OK) {
      // Each member's table stands at its own data start: its hot-fix area may be larger or smaller
      // than this one's (a member made on another disk).
      BuildVdt(partner->getSegments(), table);
      result = nwWriteVdt(partner->GetHandle(), partner->getDataAreaStart(), table);
    }
    // The member is closed before the result is looked at, so a failure does not leave it open.
    CloseFileSystem(fs);
    if (result != ZK_OK) return result;
  }
  return result;
}

// The map belongs to this object: *map is a borrowed pointer that the next call deletes. On
// failure both usedMap_ and *map are null, because the new map is handed over only at the end.
ZKRESULT NETWPART_VOLUME::GenerateBitmap(Bitmap** map, std::uint32_t flags) {
  const bool wholeSegments = (flags & kWholeSegments) != 0;
  flags &= ~kWholeSegments;
  delete usedMap_;
  usedMap_ = nullptr;
  if (map) *map = nullptr;
  PI* pi = GetPI();
  // A pending size takes precedence over the present one, so during a resize the map covers the
  // size to come.
  const std::uint32_t bits = pi->pendingSize ? pi->pendingSize : pi->sectorCount;
  std::unique_ptr<Bitmap> made(new (std::nothrow) Bitmap);
  if (!made) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = made->Create(bits ? bits : 1, 0)) return r;
  // A range that leaves the map names sectors the partition does not have: the layout is damaged.
  auto set = [&](std::uint64_t start, std::uint64_t count) -> ZKRESULT {
    // The sum is made in 64 bits so that it cannot wrap. With 1000 bits, a start of 996 and a
    // count of 8 reach 1004 and are refused.
    if (start + count > bits) return ERR_NW_DATA_AREA_SIZE;
    return count ? made->Set(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count)) : ZK_OK;
  };
  ZKRESULT r = ZK_OK;
  if (hasRedirectionArea_) {
    // The area marks its sectors in the map itself, without going through set, so its bounds are
    // checked here.
    if (std::uint64_t{m_pRedirectArea->getStartSector()} + m_pRedirectArea->getRedirectionAreaSize() > bits)
      r = ERR_NW_DATA_AREA_SIZE;
    else
      r = m_pRedirectArea->markUsedSectors(made.get(), flags | 3);
  } else {
    r = set(0, kNwVdtAreaSectors + 1);
  }
  const std::uint64_t dataStart = getDataAreaStart();
  for (std::uint32_t copy : kNwVdtSectors)
    if (r == ZK_OK) r = set(dataStart + copy, 1);
  // A segment's blocks that its volume's FAT uses; every sector of it where the volume cannot be
  // built whole or its FAT not read.
  const bool listed = CountListed(pi) == segments_.size();
  for (const SegStruct& s : segments_) {
    if (r != ZK_OK) break;
    char name[16];
    nwSegmentName(s, name);
    DbgPrint("segment %d of volume %s\r\n", s.segmentNumber, name);
    // Passing this check also means that the segment's start in the partition fits 32 bits, which
    // the cast below needs.
    if (std::uint64_t{dataStart} + s.startingDiskSector + s.sectorsInSegment > bits) {
      r = ERR_NW_DATA_AREA_SIZE;
      break;
    }
    NetW_Segment* seg = listed && !wholeSegments ? ListedSegment(pi, s) : nullptr;
    if (seg) r = seg->markUsedSectorsAt(made.get(), static_cast<std::uint32_t>(dataStart + s.startingDiskSector));
    else r = set(dataStart + s.startingDiskSector, s.sectorsInSegment);
  }
  if (r != ZK_OK) return r;
  made->SetUnitCount(bits);
  made->SetUnitsPerBit(1);
  // The layout's headers name the partition's size: a copy or restore keeps all of it.
  made->SetMark1(bits ? bits - 1 : 0);
  made->SetMark2(bits ? bits - 1 : 0);
  usedMap_ = made.release();
  if (map) *map = usedMap_;
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::GenerateCopyBitmap(Bitmap** map, SECT_LIST* sectors) {
  // Bad sectors on the target are refused, not worked around. A null list counts as empty.
  if (sectors && sectors->GetCount() != 0) return ERR_NW_TOO_MANY_BAD;
  return GenerateBitmap(map, 3);
}

ZKRESULT NETWPART_VOLUME::MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI*) {
  segmentsRepointed_ = false;
  if (targetBadSectors && targetBadSectors->GetCount() != 0) return ERR_NW_TOO_MANY_BAD;
  // A move carries every sector of the segments: over its own old place a move of the used blocks
  // alone would leave the free blocks holding what the old layout had there.
  return GenerateBitmap(map, 3 | kWholeSegments);
}

ZKRESULT NETWPART_VOLUME::ResetBadClusters(SECT_LIST* sectors) {
  // The old marks are cleared before the new list is looked at, so an empty or null list leaves
  // just the clearing. The given sectors are then converted to partition-relative numbers for
  // AddBadSectors.
  if (ZKRESULT r = ClearBadClusters()) return r;
  if (!sectors || sectors->GetCount() == 0) return ZK_OK;
  SECT_LIST relative;
  if (ZKRESULT r = PartitionRelativeSectors(GetPI(), *sectors, &relative)) return r;
  return AddBadSectors(&relative);
}

ZKRESULT NETWPART_VOLUME::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer || length == 0) return ERR_INVALID_PARAMETER;
  // The label is at most 120 characters, and never more than the caller's buffer holds.
  const std::uint32_t limit = std::min<std::uint32_t>(kLabelRoom, length - 1);
  std::string label;
  auto append = [&](const std::string& piece) {
    if (label.size() < limit) label += piece.substr(0, limit - label.size());
  };
  for (const SegStruct& s : segments_) {
    if (label.size() >= limit) break;
    if (!label.empty()) append(", ");
    char name[16];
    nwSegmentName(s, name);
    append(name);
    char number[16];
    std::snprintf(number, sizeof(number), "(%d)", s.segmentNumber);
    append(number);
  }
  std::memcpy(buffer, label.c_str(), label.size() + 1);
  return ZK_OK;
}

// Counts as free whatever neither the segments' used blocks nor the layout itself takes. It reads
// pi->nwDataStart, so that field must be current before the call; fillPiSummary sets it first.
std::uint32_t NETWPART_VOLUME::countFreeSectors() {
  DbgPrint("Calculating free sectors:\n");
  const PI* pi = GetPI();
  std::int64_t used = 0;
  const bool listed = CountListed(pi) == segments_.size();
  for (const SegStruct& s : segments_) {
    char name[16];
    nwSegmentName(s, name);
    DbgPrint("segment %d of volume %s\r\n", s.segmentNumber, name);
    // The whole segment is counted as used, and its free blocks are then taken off again where the
    // segment object can be found.
    used += s.sectorsInSegment;
    // The free blocks the volume's FAT gives (none where the volume cannot be built whole).
    if (NetW_Segment* seg = listed ? ListedSegment(pi, s) : nullptr) used -= seg->getImageFreeSectors();
  }
  if (!segments_.empty()) used += kNwVdtAreaSectors;
  // Sectors behind the data area that do not make up a group of eight cannot be used and are not
  // counted as free. With 100003 sectors, a data start of 1056 and a data size of 98936, the tail
  // is 11 sectors, of which 3 are dropped.
  const std::int64_t tail =
      std::int64_t{pi->sectorCount} - std::int64_t{getDataAreaStart()} - std::int64_t{getDataAreaSize()};
  const std::int64_t free = std::int64_t{pi->sectorCount} - pi->nwDataStart - used - (tail > 0 ? tail % 8 : 0);
  // Damaged figures can make more used than the partition holds; the result is then 0.
  return free > 0 ? static_cast<std::uint32_t>(free) : 0;
}

ZKRESULT NETWPART_VOLUME::fillPiSummary(bool withPartners) {
  PI* pi = GetPI();
  std::snprintf(pi->label, sizeof(pi->label), "%s", "NETWARE");
  pi->nwDataStart = getDataAreaStart();
  pi->serial = getPartitionId();
  // Must follow the nwDataStart assignment above, which countFreeSectors reads.
  pi->freeSectors = countFreeSectors();
  pi->usedSectors = pi->sectorCount > pi->freeSectors ? pi->sectorCount - pi->freeSectors : 0;
  // Two damaged headers may each name the other as its member: a partner never walks on.
  if (!withPartners || !(pi->flags2 & PI_FLAG2_NW_MIRRORED)) return ZK_OK;
  return nwWalkMirrorPartners(pi, [pi](PI* partner) -> ZKRESULT {
    if (!partner || partner == pi) return ZK_OK;
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(partner, &fs, 0, 0)) return r;
    ZKRESULT r = fs->Init();
    // The partner fills in its own record, with false so that it does not walk to its partners in
    // turn. A file system of another kind is passed over without an error.
    if (auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs); r == ZK_OK && volume) volume->fillPiSummary(false);
    CloseFileSystem(fs);
    return r;
  });
}

// Findings go to the error manager and the check goes on as long as logging returns 0; a nonzero
// result from logging ends it. The layout is checked first and the volumes after it, and
// skipVolumes leaves out just the volumes while the progress still advances.
ZKRESULT NETWPART_VOLUME::validate(ZKERRORMGR* mgr, std::uint32_t skipVolumes) {
  const PI* pi = GetPI();
  std::unique_ptr<PROGRESS> progress;
  if (!segments_.empty()) {
    progress.reset(new (std::nothrow) PROGRESS);
    if (!progress) return ERR_OUT_OF_MEMORY;
    progress->SetTextId(kMsgDiagnosing);
    progress->SetRange(0, 10);
  }
  if (hasRedirectionArea_)
    if (ZKRESULT r = m_pRedirectArea->check(mgr)) return r;
  const std::uint32_t start = getDataAreaStart();
  const std::uint32_t size = getDataAreaSize();
  if (std::uint64_t{start} + size > pi->sectorCount)
    if (ZKRESULT r = LogEngineError2(mgr, ERR_NW_DATA_AREA_SIZE, kSeverityError, start, size, nullptr)) return r;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const SegStruct& s = segments_[i];
    const std::uint64_t sStart = s.startingDiskSector, sSize = s.sectorsInSegment;
    bool badStart = false, badSize = false;
    if (i > 0) {
      const SegStruct& p = segments_[i - 1];
      // An overlap is reported for both segments. If one starts at 100 with 1000 sectors and the
      // next starts at 1050, the end at 1100 marks the second here and the first in the test
      // against its successor below.
      if (std::uint64_t{p.startingDiskSector} + p.sectorsInSegment > sStart) badStart = true;
    } else if (sStart < kNwVdtAreaSectors) {
      badStart = true;
    }
    if (i + 1 < segments_.size()) {
      const std::uint64_t next = segments_[i + 1].startingDiskSector;
      if (sStart >= next || sStart + sSize > next) badStart = true;
      // The size is faulted only when it alone would reach the next start: in a layout with the
      // next start at 1050, 1000 sectors pass and 1050 do not.
      if (sSize >= next) badSize = true;
    }
    // Both sides are relative to the data area, so its start is not added.
    if (sStart + sSize > size) badSize = true;
    if (badStart)
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_SEGMENT_START, kSeverityError, nullptr)) return r;
    if (badSize)
      if (ZKRESULT r = LogEngineError2(mgr, ERR_NW_SEGMENT_SIZE, kSeverityError, s.sectorsInSegment, size, nullptr))
        return r;
  }
  if (ZKRESULT r = checkMirrorPartners(mgr)) return r;
  // There is a progress object exactly when there are segments, so a partition without any is done
  // here.
  if (!progress) return ZK_OK;
  if (ZKRESULT r = progress->SetPercent(10)) return r;
  std::vector<std::string> names;
  for (const SegStruct& s : segments_) {
    char name[16];
    nwSegmentName(s, name);
    // Several segments of one volume may lie in this partition; its name is kept once so that the
    // volume is checked once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  // Each volume's share of the rest: the volume is assembled from its segments on every disk and
  // checked as a whole. A volume that cannot be assembled is a finding, not the end of the check.
  std::uint32_t low = 11;
  for (std::size_t k = 1; k <= names.size(); ++k) {
    DbgPrint("Validating volume %s\r\n", names[k - 1].c_str());
    // The volumes share the range from 10 to 100 evenly: three of them end at 40, 70 and 100.
    const std::uint32_t high = 10 + static_cast<std::uint32_t>(90 * k / names.size());
    progress->SetRange(low, high);
    low = high;
    if (skipVolumes) continue;
    // One segment of the volume is enough to assemble it from. If the record's list has none with
    // this name, seed ends as null and the volume is passed over.
    NetW_Segment* seed = pi->si;
    for (char name[16]; seed; seed = seed->nextInPartition) {
      seed->getName(name);
      if (names[k - 1] == name) break;
    }
    if (seed) {
      NWVolume* volume = nullptr;
      ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, seed, pi->serial, false);
      if (r == ZK_OK) {
        r = volume->check(mgr);
        NwVolMgr::releaseVolume(&volume);
      } else if (r != ERR_OUT_OF_MEMORY) {
        // Logging replaces the error with its own result, so a volume that cannot be assembled
        // does not stop the ones after it. Running out of memory is not logged and is returned as
        // it is.
        r = LogEngineError(mgr, r, kSeverityError, nullptr);
      }
      if (r) return r;
    }
    if (ZKRESULT r = progress->SetPercent(100)) return r;
  }
  return progress->Done();
}

// Copies the layout into plain values that stay usable after the file system is closed. On an
// error out may be partly filled, so callers should go by the result first.
ZKRESULT nwSummarizePartition(PI* pi, NW_PARTITION_SUMMARY* out) {
  *out = NW_PARTITION_SUMMARY{};
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NETWARE)) return r;
  auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs);
  ZKRESULT r = volume ? volume->InitIfNeeded() : ERR_INVALID_PARAMETER;
  if (r == ZK_OK) {
    out->hotFix = volume->hasRedirectionArea();
    out->dataStart = volume->getDataAreaStart();
    out->dataSize = volume->getDataAreaSize();
    out->redirectionAreaSize = volume->getRedirectionAreaSize();
    out->partitionId = volume->getPartitionId();
    if (out->hotFix) r = volume->getRedirectionArea()->getRedirectedBlocks(&out->redirectedBlocks);
    if (r == ZK_OK && (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) {
      out->mirrorPrimary = (pi->flags2 & PI_FLAG2_NW_MIRRORED) != 0;
      r = volume->readMirrorHeader();
      for (std::uint32_t i = 0; r == ZK_OK && i < kNwMaxMirrorMembers; ++i)
        if (const std::uint32_t id = zk::LoadLE32(volume->getMirrorHeader() + offsetof(NW_MIRROR_HEADER, members) + 4 * i))
          out->mirrorMembers.push_back(id);
    }
    // The segments are listed even when the redirected-block count or the mirror header could not
    // be read; that error is still returned.
    for (const SegStruct& s : volume->getSegments()) {
      NW_SEGMENT_SUMMARY seg{};
      nwSegmentName(s, seg.volumeName);
      seg.segmentNumber = s.segmentNumber;
      seg.segmentsInVolume = s.segmentsInVolume;
      // Converted from data-area to partition numbering: a data start of 1056 and a segment start
      // of 160 give 1216.
      seg.startSector = out->dataStart + s.startingDiskSector;
      seg.sectors = s.sectorsInSegment;
      seg.sectorsPerBlock = SegmentSectorsPerBlock(s);
      seg.blocksInVolume = s.blocksInVolume;
      out->segments.push_back(seg);
    }
  }
  CloseFileSystem(fs);
  return r;
}
