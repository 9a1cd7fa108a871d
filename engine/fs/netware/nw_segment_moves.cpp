// Whole NetWare segments: their data moved or copied into a free range of a NetWare partition,
// the segment following it there, its removal from a partition and its volume name. Mirror
// members keep their segments in step for removal and renaming.
#include "engine/fs/netware/nw_segment_moves.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "disk/engine_texts.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_mover.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

namespace {

inline constexpr std::uint32_t kMemBlockSize = 0x10000;
inline constexpr std::uint32_t kMemReserve = 10240;
inline constexpr std::uint32_t kNwTestingSectorsText = 427;

// The partition's hot-fix area with its redirection table loaded, or null without one (or with
// nothing redirected in [first, first + count) of the data area).
ZKRESULT AreaFor(NETWPART_VOLUME* part, std::uint32_t first, std::uint32_t count, RedirectionArea** out) {
  *out = nullptr;
  RedirectionArea* area = part->getRedirectionArea();
  if (!part->hasRedirectionArea() || !area) return ZK_OK;
  if (ZKRESULT r = area->loadRedirectTable()) return r;
  std::uint32_t redirected = 0;
  if (ZKRESULT r = area->countRedirectedIn(&redirected, first, count)) return r;
  if (redirected) *out = area;
  return ZK_OK;
}

// The NetWare volume object of another partition, opened and loaded; closed by the destructor.
class OTHER_PARTITION {
 public:
  ~OTHER_PARTITION() {
    if (fs_) CloseFileSystem(fs_);
  }
  ZKRESULT Open(PI* pi) {
    if (ZKRESULT r = OpenFileSystem(pi, &fs_, 0, FS_NETWARE)) return r;
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    if (!part_) return ERR_NW_UNEXPECTED_PI;
    return part_->InitIfNeeded();
  }
  NETWPART_VOLUME* get() const { return part_; }

 private:
  FILESYSTEM* fs_ = nullptr;
  NETWPART_VOLUME* part_ = nullptr;
};

std::uint32_t CountSegments(const PI* pi) {
  std::uint32_t n = 0;
  for (const NetW_Segment* s = pi->si; s; s = s->nextInPartition) ++n;
  return n;
}

// The partition records a mirror set's member names besides `pi` (through its MIRROR00 header).
ZKRESULT MirrorMembers(NETWPART_VOLUME* part, PI* pi, std::vector<PI*>* out) {
  out->clear();
  if (!(pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) return ZK_OK;
  if (ZKRESULT r = part->readMirrorHeader()) return r;
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) {
    const std::uint32_t id = zk::LoadLE32(part->getMirrorHeader() + offsetof(NW_MIRROR_HEADER, members) + 4 * i);
    PI* member = nullptr;
    if (id == 0 || FindPiBySerial(&member, id, nullptr, nullptr) != ZK_OK || !member || member == pi) continue;
    if (std::find(out->begin(), out->end(), member) == out->end()) out->push_back(member);
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT NetW_Segment::markUsedSectors(Bitmap* map) {
  if (ZKRESULT r = map->Create(getSectorsInSegment(), 0)) return r;
  return markUsedSectorsAt(map, 0);
}

ZKRESULT NetW_Segment::markUsedSectorsAt(Bitmap* map, std::uint32_t at) {
  const std::uint32_t sectors = getSectorsInSegment();
  NWVolume* volume = nullptr;
  if (NwVolMgr::getVolumeForSegment(&volume, this, m_pPi ? m_pPi->serial : 0, false) != ZK_OK || !volume ||
      volume->getAttachedSegments() != volume->getSegmentCount()) {
    if (volume) NwVolMgr::releaseVolume(&volume);
    return sectors ? map->Set(at, sectors) : ZK_OK;
  }
  NWFat* fat = nullptr;
  ZKRESULT r = volume->getFat(&fat);
  if (r == ZK_OK) {
    // Runs of blocks in use, each set at once.
    const std::uint32_t spb = getSectorsPerBlock();
    const std::uint32_t first = getFirstBlockInSegment();
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{first} + getBlocksInSegment(), fat->getNumEntries());
    std::uint64_t runStart = end;
    for (std::uint64_t b = first; r == ZK_OK && b <= end; ++b) {
      const bool used = b < end && fat->link(static_cast<std::uint32_t>(b)) != 0;
      if (used && runStart == end) runStart = b;
      if (!used && runStart != end) {
        r = map->Set(static_cast<std::uint32_t>(at + (runStart - first) * spb),
                     static_cast<std::uint32_t>((b - runStart) * spb));
        runStart = end;
      }
    }
    volume->releaseFat(&fat);
  } else {
    // A FAT that cannot be read: every sector counts.
    r = sectors ? map->Set(at, sectors) : ZK_OK;
  }
  NwVolMgr::releaseVolume(&volume);
  return r;
}

ZKRESULT NETWPART_VOLUME::moveRegion(const NwRegion& region, const FreeSpace& free, NWMover* mover, bool retest) {
  const std::uint32_t s = region.start, d = free.start, c = region.count;
  const std::uint32_t spb = std::max<std::uint32_t>(region.sectorsPerBlock, 1);
  const std::uint32_t pieces = (c + spb - 1) / spb;
  const auto used = [&](std::uint32_t k) {
    if (!region.used) return true;
    const std::uint32_t first = k * spb, last = std::min(c, first + spb) - 1;
    return region.used->CountSet(first, last, 1) != 0;
  };
  std::uint64_t work = 0;
  for (std::uint32_t k = 0; k < pieces; ++k) work += used(k) ? 2 : 0;
  if (work == 0) return ZK_OK;
  OTHER_PARTITION other;
  if (free.pi != GetPI()) {
    if (ZKRESULT r = other.Open(free.pi)) return r;
    if (CountSegments(free.pi) >= kNwMaxVolSegments) return ERR_NW_TOO_MANY_SEGMENTS;
  }
  const bool samePartition = free.pi == GetPI();
  const bool forward = samePartition && s < d && d < std::uint64_t{s} + c;
  const bool backward = samePartition && !forward && std::uint64_t{d} + c > s && d < s;

  PROGRESS progress;
  const std::uint64_t moveWork = work;
  if (retest) {
    // Only the sectors the source does not cover already.
    std::uint32_t first = d, count = c;
    if (forward) first = s + c, count = d - s;
    else if (backward) count = s - d;
    work += count;
    const SECTOR_TEST_RANGE partition{free.pi->disk, free.pi->startSector, free.pi->sectorCount};
    BAD_SECT_LIST bad;
    if (ZKRESULT r = bad.TestSects(partition, first, count, kNwTestingSectorsText, 1)) return r;
    if (ZKRESULT r = progress.SetPosition(count, work)) return r;
  }
  std::uint64_t done = work - moveWork;
  const auto flush = [&]() -> ZKRESULT {
    const std::uint64_t n = mover->queued().size();
    if (n == 0) return ZK_OK;
    if (ZKRESULT r = mover->readAll()) return r;
    if (ZKRESULT r = progress.SetPosition(done + n, work)) return r;
    if (ZKRESULT r = mover->writeAll()) return r;
    done += 2 * n;
    mover->recycle();
    return progress.SetPosition(done, work);
  };
  // Walking from the last piece back when the destination lies after the source inside it.
  for (std::uint32_t step = 0; step < pieces; ++step) {
    const std::uint32_t k = forward ? pieces - 1 - step : step;
    if (!used(k)) continue;
    NWMover::Request* request = mover->takeFreeRequest();
    if (!request) {
      if (ZKRESULT r = flush()) return r;
      request = mover->takeFreeRequest();
      if (!request) return ERR_OUT_OF_MEMORY;
    }
    request->source = s + k * spb;
    request->destination = d + k * spb;
    request->count = std::min(spb, c - k * spb);
    mover->enqueue(request);
  }
  if (ZKRESULT r = flush()) return r;
  return progress.Done();
}

ZKRESULT NETWPART_VOLUME::moveSegmentData(NetW_Segment* segment, const FreeSpace& free, bool retest) {
  if (!segment || !free.pi) return ERR_INVALID_PARAMETER;
  const std::uint32_t sectors = segment->getSectorsInSegment();
  if (free.count == 0) return ERR_NW_REGION_OVERLAP;
  OTHER_PARTITION other;
  NETWPART_VOLUME* target = this;
  if (free.pi != GetPI()) {
    if (ZKRESULT r = other.Open(free.pi)) return r;
    target = other.get();
    if (CountSegments(free.pi) >= kNwMaxVolSegments) return ERR_NW_TOO_MANY_SEGMENTS;
  }
  const std::uint32_t dataStart = target->getDataAreaStart();
  const std::uint64_t dataEnd = std::uint64_t{dataStart} + target->getDataAreaSize();
  if (free.count < sectors || free.start < dataStart + kNwVdtAreaSectors ||
      std::uint64_t{free.start} + free.count > dataEnd)
    return ERR_NW_BAD_RANGE;
  // The range may not run into another segment of its partition (the segment itself may overlap
  // it: that is a move by part of its length).
  for (const NetW_Segment* q = free.pi->si; q; q = q->nextInPartition) {
    if (q == segment) continue;
    const std::uint64_t qs = q->getAbsoluteStartSector(), qe = qs + q->getSectorsInSegment();
    if (free.start < qe && std::uint64_t{free.start} + sectors > qs) return ERR_NW_REGION_OVERLAP;
  }
  Bitmap used;
  if (ZKRESULT r = segment->markUsedSectors(&used)) return r;
  // Reads and writes follow the hot-fix areas where redirected blocks lie in the ranges.
  RedirectionArea* from = nullptr;
  RedirectionArea* to = nullptr;
  if (ZKRESULT r = AreaFor(this, segment->getStartingDiskSector(), sectors, &from)) return r;
  if (ZKRESULT r = AreaFor(target, free.start - dataStart, sectors, &to)) return r;
  PI* source = GetPI();
  PI* destination = free.pi;
  NWMover mover([&](std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write) {
    return write ? nwTransferThroughArea(destination, to, sector, count, bytes, true)
                 : nwTransferThroughArea(source, from, sector, count, bytes, false);
  });
  if (ZKRESULT r = mover.allocateBuffers(kMemBlockSize, kMemReserve, segment->getSectorsPerBlock() * 512,
                                         sectors / segment->getSectorsPerBlock()))
    return r;
  NwRegion region;
  region.pi = source;
  region.start = segment->getAbsoluteStartSector();
  region.count = sectors;
  region.sectorsPerBlock = segment->getSectorsPerBlock();
  region.used = &used;
  return moveRegion(region, free, &mover, retest);
}

ZKRESULT NETWPART_VOLUME::moveSegment(NetW_Segment* segment, const FreeSpace& free, bool retest, bool copy) {
  if (!segment) return ERR_INVALID_PARAMETER;
  const std::uint32_t sourceStart = segment->getStartingDiskSector();
  const std::uint32_t sourceSectors = segment->getSectorsInSegment();
  // A move over part of its own place overwrites sectors that the table still names until the
  // last batch: a cut in between leaves the segment half old, half new. Where a free place clear
  // of both exists, the segment goes there first and then on, each step whole on the disk.
  std::uint32_t via = 0;
  if (!copy && free.pi == GetPI() && free.count >= sourceSectors && free.start >= getDataAreaStart() &&
      findStepPlace(segment, free.start - getDataAreaStart(), &via)) {
    const std::uint32_t s = segment->getAbsoluteStartSector(), d = free.start;
    if (retest && s != d) {
      // The sectors newly taken, tested before anything is written; the step place is tested by
      // the first step.
      const std::uint32_t first = d > s ? s + sourceSectors : d;
      const std::uint32_t count = d > s ? d - s : s - d;
      const SECTOR_TEST_RANGE partition{free.pi->disk, free.pi->startSector, free.pi->sectorCount};
      BAD_SECT_LIST bad;
      if (ZKRESULT r = bad.TestSects(partition, first, count, kNwTestingSectorsText, 1)) return r;
    }
    if (ZKRESULT r = moveSegment(segment, FreeSpace(GetPI(), getDataAreaStart() + via, sourceSectors), retest, false))
      return r;
    return moveSegment(segment, free, false, false);
  }
  if (ZKRESULT r = moveSegmentData(segment, free, retest)) return r;
  OTHER_PARTITION other;
  NETWPART_VOLUME* target = this;
  if (free.pi != GetPI()) {
    if (ZKRESULT r = other.Open(free.pi)) return r;
    target = other.get();
  }
  const std::uint32_t start = free.start - target->getDataAreaStart();
  if (copy) {
    std::int32_t index = 0;
    for (const NetW_Segment* q = free.pi->si; q && q->getStartingDiskSector() <= start; q = q->nextInPartition) ++index;
    std::unique_ptr<NetW_Segment> made(new (std::nothrow) NetW_Segment(
        free.pi, reinterpret_cast<const std::uint8_t*>(&segment->entry()), index));
    if (!made) return ERR_OUT_OF_MEMORY;
    made->setStartingDiskSector(start);
    if (ZKRESULT r = made->insertIntoPartition(&free.pi->si)) return r;
    made.release();
  } else {
    const std::uint32_t oldStart = segment->getStartingDiskSector();
    segment->removeFromPartition(&GetPI()->si);
    PI* previous = segment->setPi(free.pi);
    segment->setStartingDiskSector(start);
    if (ZKRESULT r = segment->insertIntoPartition(&free.pi->si)) {
      // Back where it was: its entry still describes the source, which still holds the data.
      segment->setPi(previous);
      segment->setStartingDiskSector(oldStart);
      segment->insertIntoPartition(&previous->si);
      return r;
    }
  }
  // A segment cut to whole blocks.
  const std::uint32_t whole = segment->getBlocksInSegment() * segment->getSectorsPerBlock();
  if (!copy && whole != segment->getSectorsInSegment()) segment->setSectorCount(whole);
  renumberSegments();
  ZKRESULT r = writeVdt(false);
  if (r == ZK_OK && target != this) {
    target->renumberSegments();
    r = target->writeVdt(false);
  }
  if (r == ZK_OK && !copy) {
    const bool same = target == this;
    r = releaseMovedBlocks(sourceStart, sourceSectors, same ? start : 0, same ? sourceSectors : 0);
  }
  return r;
}

bool NETWPART_VOLUME::findStepPlace(const NetW_Segment* segment, std::uint32_t to, std::uint32_t* via) {
  const std::uint64_t from = segment->getStartingDiskSector(), count = segment->getSectorsInSegment();
  const std::uint64_t toEnd = std::uint64_t{to} + count;
  if (count == 0 || from == to || to >= from + count || toEnd <= from) return false;
  // A destination the move refuses anyway is left to its checks.
  if (to < kNwVdtAreaSectors || toEnd > getDataAreaSize()) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken{{from, from + count}, {to, toEnd}};
  for (const NetW_Segment* q = GetPI()->si; q; q = q->nextInPartition) {
    if (q == segment) continue;
    const std::uint64_t qs = q->getStartingDiskSector(), qe = qs + q->getSectorsInSegment();
    if (to < qe && toEnd > qs) return false;
    taken.emplace_back(qs, qe);
  }
  std::sort(taken.begin(), taken.end());
  std::uint64_t at = kNwVdtAreaSectors;
  for (const auto& [start, end] : taken) {
    if (start >= at + count) break;
    at = std::max(at, end);
  }
  if (at + count > getDataAreaSize()) return false;
  *via = static_cast<std::uint32_t>(at);
  return true;
}

// The redirected blocks of a moved segment's old place: their data now stands at the new place, so
// their entries are given back. Left in the table, an entry would send the reads and writes of
// whatever is later placed there to the spare block. Done once the tables name the new place: a
// cut before it leaves only a spare block taken.
ZKRESULT NETWPART_VOLUME::releaseMovedBlocks(std::uint32_t first, std::uint32_t count, std::uint32_t keep,
                                             std::uint32_t keepCount) {
  RedirectionArea* area = getRedirectionArea();
  if (!hasRedirectionArea() || !area) return ZK_OK;
  if (ZKRESULT r = area->loadRedirectTable()) return r;
  std::uint32_t redirected = 0;
  if (ZKRESULT r = area->countRedirectedIn(&redirected, first, count)) return r;
  if (redirected == 0) return ZK_OK;
  const ZKRESULT r = area->releaseCopiedOut(first, count, keep, keepCount);
  // Volumes keep the partition's table for their transfers: they read it anew.
  for (NetW_Segment* s = GetPI()->si; s; s = s->nextInPartition)
    if (NWVolume* v = s->getVolume()) v->forgetArea(GetPI());
  return r;
}

ZKRESULT NETWPART_VOLUME::removeSegment(std::int32_t index) {
  PI* pi = GetPI();
  std::vector<PI*> members;
  if (ZKRESULT r = MirrorMembers(this, pi, &members)) return r;
  // Every member must hold the segment before any loses it.
  if (!nwFindSegmentByIndex(pi->si, index)) return ERR_NW_SEGMENT_NOT_FOUND;
  for (PI* member : members)
    if (!nwFindSegmentByIndex(member->si, index)) return ERR_NW_SEGMENT_NOT_FOUND;
  delete nwFindSegmentByIndex(pi->si, index);
  renumberSegments();
  ZKRESULT r = writeVdt(false);
  // Each member removes its own segment of that index and writes its own table; members do not
  // walk the set again.
  for (PI* member : members) {
    if (r != ZK_OK) break;
    OTHER_PARTITION other;
    r = other.Open(member);
    if (r != ZK_OK) break;
    delete nwFindSegmentByIndex(member->si, index);
    other.get()->renumberSegments();
    r = other.get()->writeVdt(false);
  }
  fillPiSummary();
  return r;
}

ZKRESULT NETWPART_VOLUME::setSegmentName(const char* name, std::int32_t index) {
  if (!name) return ERR_INVALID_PARAMETER;
  PI* pi = GetPI();
  std::vector<NetW_Segment*> named;
  named.push_back(nwFindSegmentByIndex(pi->si, index));
  if (!named.back()) return ERR_NW_SEGMENT_NOT_FOUND;
  std::vector<PI*> members;
  if (ZKRESULT r = MirrorMembers(this, pi, &members)) return r;
  for (PI* member : members) {
    named.push_back(nwFindSegmentByIndex(member->si, index));
    if (!named.back()) return ERR_NW_SEGMENT_NOT_FOUND;
  }
  for (NetW_Segment* s : named) s->setName(name);
  return ZK_OK;
}
