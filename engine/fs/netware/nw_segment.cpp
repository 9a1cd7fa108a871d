/*
 * Turns a NetWare partition's volume definition table into segment objects and keeps them in two
 * linked lists: the partition's, in disk order, and a volume's, in order of position.
 * nwBuildSegmentList makes the first; nwInsertVolumeSegment joins segments to a volume, with
 * nwScoreSegment judging whether one fits and which of two claimants stays. Free and minimum sizes
 * are worked out from the volume's FAT on request and cached in the segment. A segment must leave
 * both lists before its memory goes, which the destructor and nwFreeSegmentList see to.
 */
#include "engine/fs/netware/nw_segment.h"

#include <algorithm>
#include <vector>
#include <cstdio>
#include <cstring>
#include <new>

#include "disk/disk_upcalls.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/error_mgr.h"

namespace {
inline constexpr std::uint32_t kSeverityWarning = 64;
}  // namespace

NetW_Segment::NetW_Segment(PI* pi, const std::uint8_t* entry, std::int32_t tableIndex)
    : tableIndex_(tableIndex), m_pPi(pi) {
  // The entry is copied, so the caller's table buffer may go away once the segment is made.
  std::memcpy(&m_SegStruct, entry, sizeof(m_SegStruct));
  // Until computeUsage succeeds the segment counts as unshrinkable: its minimum is its full size.
  minSectors_ = m_SegStruct.sectorsInSegment;
}

// Fills freeSectors_ and minSectors_ from the volume's FAT. Without a volume it succeeds but
// leaves the values as they were and still stale, so a later call tries again.
ZKRESULT NetW_Segment::computeUsage() {
  if (!usageStale_) return ZK_OK;
  NWVolume* volume = nullptr;
  if (ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, this, m_pPi ? m_pPi->serial : 0, false)) return r;
  if (!volume) return ZK_OK;
  NWFat* fat = nullptr;
  ZKRESULT r = volume->getFat(&fat);
  if (r == ZK_OK) {
    const std::uint32_t spb = getSectorsPerBlock();
    const std::uint32_t first = getFirstBlockInSegment();
    const std::uint32_t blocks = getBlocksInSegment();
    // A segment that claims blocks beyond the FAT is counted only up to the FAT's last entry.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{first} + blocks, fat->getNumEntries());
    std::uint64_t freeBlocks = 0;
    for (std::uint64_t b = first; b < end; ++b) freeBlocks += fat->link(static_cast<std::uint32_t>(b)) == 0;
    // The primary FAT's blocks in this segment; the mirror is taken to have as many here. The walk
    // is bounded by the volume's blocks and ends at a link out of the volume.
    std::uint64_t fatBlocks = 0;
    std::uint32_t b = volume->getFirstFatBlock();
    for (std::uint32_t steps = 0; steps < fat->getNumEntries() && b < fat->getNumEntries(); ++steps) {
      if (b >= end) break;
      if (b >= first) ++fatBlocks;
      if (fat->isChainEnd(b)) break;
      b = fat->link(b);
    }
    fatBlocks *= 2;
    const std::uint64_t sectors = getSectorsInSegment();
    // The tail too short for a whole block counts as free. With 8 sectors per block, 8003 sectors
    // and 100 free blocks give 803 free sectors.
    const std::uint64_t freeSectors = freeBlocks * spb + sectors % spb;
    const std::uint64_t taken = spb * fatBlocks + freeSectors;
    // Blocks holding something other than free space or FAT, rounded up. Going on with 8003
    // sectors, 803 free and 4 FAT blocks: 8003 - 32 - 803 = 7168 sectors, or 896 blocks.
    const std::uint64_t used = sectors > taken ? (sectors - taken + spb - 1) / spb : 0;
    const std::uint64_t perFatBlock = 64u << getBlockShift();
    // The used blocks plus room for two FAT copies that cover them, never more than the segment
    // has. At block shift 3 a FAT block covers 512 blocks, so 1000 used blocks need 2 per copy:
    // 1000 + 4 + 2 = 1006.
    const std::uint64_t needed = std::min<std::uint64_t>(used + 2 * ((used + perFatBlock - 1) / perFatBlock) + 2, blocks);
    std::uint64_t span = 0;
    if (needed > 0) {
      // The shared FAT's entry range is this segment's for the walk, and given back after it.
      const std::uint32_t low = fat->getFirstEntryIndex(), high = fat->getLastEntryIndex();
      fat->setFirstEntryIndex(first);
      fat->setLastEntryIndex(blocks ? first + blocks - 1 : first);
      std::uint64_t highest = fat->getHighestLayoutBlock(this, first, static_cast<std::uint32_t>(needed));
      fat->setFirstEntryIndex(low);
      fat->setLastEntryIndex(high);
      // A result below the segment is replaced by a fixed distance from its start, 64 blocks at
      // shift 3; without this the subtraction below would wrap.
      if (highest < first) highest = std::uint64_t{first} + (512u >> getBlockShift());
      span = highest - first + 1;
    }
    freeSectors_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(freeSectors, sectors));
    // The larger of the two estimates wins, and the product is capped to fit the 32-bit field.
    minSectors_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(span, needed) * spb, 0xFFFFFFFF));
    usageStale_ = false;
    volume->releaseFat(&fat);
  }
  // The volume is given back on failure too; an error from the FAT takes precedence over one from
  // the release.
  const ZKRESULT released = NwVolMgr::releaseVolume(&volume);
  return r ? r : released;
}

ZKRESULT NetW_Segment::getFreeSectors(std::uint32_t* out) {
  *out = 0;
  if (ZKRESULT r = computeUsage()) return r;
  *out = freeSectors_;
  return ZK_OK;
}

// On failure the caller is left with the full size, so a segment whose usage is unknown does not
// look shrinkable.
ZKRESULT NetW_Segment::getMinSectors(std::uint32_t* out) {
  *out = getSectorsInSegment();
  if (ZKRESULT r = computeUsage()) return r;
  *out = minSectors_;
  return ZK_OK;
}

// Free space is reported only when all the volume's segments are attached; an incomplete volume or
// a failure gives 0.
std::uint32_t NetW_Segment::getImageFreeSectors() {
  NWVolume* volume = nullptr;
  if (NwVolMgr::getVolumeForSegment(&volume, this, m_pPi ? m_pPi->serial : 0, false) != ZK_OK || !volume) return 0;
  std::uint32_t free = 0;
  if (volume->getAttachedSegments() != volume->getSegmentCount() || getFreeSectors(&free) != ZK_OK) free = 0;
  NwVolMgr::releaseVolume(&volume);
  return free;
}

// When the free space cannot be found, the whole segment counts as used.
std::uint32_t NetW_Segment::getUsedSectors() {
  std::uint32_t free = 0;
  if (getFreeSectors(&free) != ZK_OK) return getSectorsInSegment();
  return getSectorsInSegment() - free;
}

NetW_Segment::~NetW_Segment() {
  if (volume_) {
    // A local copy of the head: the change removeFromVolume makes to it does not reach the volume,
    // which hears of the removal through detachSegment.
    NetW_Segment* head = volume_->getSegments();
    removeFromVolume(&head, true);
  }
  if (m_pPi && m_pPi->si) removeFromPartition(&m_pPi->si);
}

std::uint32_t NetW_Segment::getAbsoluteStartSector() const {
  return m_SegStruct.startingDiskSector + (m_pPi ? m_pPi->nwDataStart : 0);
}

void NetW_Segment::getName(char out[16]) const { nwSegmentName(m_SegStruct, out); }

void NetW_Segment::setName(const char* name) {
  // Longer names are cut to the field. No terminator is written and old bytes past the new name
  // stay, so nameLength alone tells where it ends.
  const std::size_t n = std::min<std::size_t>(std::strlen(name), sizeof(m_SegStruct.name));
  std::memcpy(m_SegStruct.name, name, n);
  m_SegStruct.nameLength = static_cast<std::uint8_t>(n);
}

void NetW_Segment::getDisplayName(char out[24]) const {
  char name[16];
  getName(name);
  std::snprintf(out, 24, "%s(%u)", name, static_cast<unsigned>(getMySegmentPosition()));
}

ZKRESULT NetW_Segment::validate(ZKERRORMGR* mgr) const {
  if (getBlockShift() < 3 || getBlockShift() > 7) return LogEngineError(mgr, ERR_NW_BAD_BLOCK_SHIFT, kSeverityWarning, nullptr);
  // The count may equal the maximum, while the position, which starts at 0, must stay below it.
  if (getSegmentCount() > kNwMaxSegmentsPerVolume)
    return LogEngineError(mgr, ERR_NW_BAD_SEGMENT_COUNT, kSeverityWarning, nullptr);
  if (getMySegmentPosition() >= kNwMaxSegmentsPerVolume)
    return LogEngineError(mgr, ERR_NW_BAD_SEGMENT_POSITION, kSeverityWarning, nullptr);
  return ZK_OK;
}

// Keeps the list sorted by starting sector. The first segment goes in unchecked; one that would
// run into its successor is refused with the list unchanged.
ZKRESULT NetW_Segment::insertIntoPartition(NetW_Segment** head) {
  if (*head == nullptr) {
    *head = this;
    return ZK_OK;
  }
  if (tableIndex_ >= static_cast<std::int32_t>(kNwMaxVolSegments)) return ERR_NW_SEGMENT_COUNT;
  NetW_Segment* last = nullptr;
  for (NetW_Segment* q = *head; q; last = q, q = q->nextInPartition) {
    if (q->getStartingDiskSector() <= getStartingDiskSector()) continue;
    // Touching is allowed, overlapping is not: 50 sectors from 100 fit before a segment at 150 but
    // not before one at 140. The 64-bit sum cannot wrap.
    if (std::uint64_t{getStartingDiskSector()} + getSectorsInSegment() > q->getStartingDiskSector())
      return ERR_NW_SEGMENT_START;
    nextInPartition = q;
    prevInPartition = q->prevInPartition;
    if (q->prevInPartition) q->prevInPartition->nextInPartition = this;
    else *head = this;
    q->prevInPartition = this;
    return ZK_OK;
  }
  last->nextInPartition = this;
  prevInPartition = last;
  return ZK_OK;
}

void NetW_Segment::removeFromPartition(NetW_Segment** head) {
  if (*head == this) *head = nextInPartition;
  if (prevInPartition) prevInPartition->nextInPartition = nextInPartition;
  if (nextInPartition) nextInPartition->prevInPartition = prevInPartition;
  prevInPartition = nextInPartition = nullptr;
}

void NetW_Segment::removeFromVolume(NetW_Segment** head, bool detach) {
  NWVolume* volume = volume_;
  if (*head == this) *head = nextInVolume;
  // The volume is told while this segment's links and volume_ are still set; they are cleared only
  // at the end.
  if (detach && volume) volume->detachSegment(this);
  if (prevInVolume) prevInVolume->nextInVolume = nextInVolume;
  if (nextInVolume) nextInVolume->prevInVolume = prevInVolume;
  prevInVolume = nextInVolume = nullptr;
  volume_ = nullptr;
}

ZKRESULT nwBuildSegmentList(PI* pi, NetW_Segment** head) {
  *head = nullptr;
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  std::uint8_t table[kNwSectorSize];
  ZKRESULT r = nwReadVdtOfHandle(handle, table);
  zkLogClose(handle);
  if (r != ZK_OK) return r;
  const NW_VDT* vdt = reinterpret_cast<const NW_VDT*>(table);
  // The count comes from the disk, so it is capped before it is used to step through the table.
  const std::uint32_t count = std::min<std::uint32_t>(vdt->entryCount, kNwMaxVolSegments);
  // The list runs in the order the segments lie in the data area, whatever order the table names
  // them in (a table may list a volume's segments together with another volume's between them):
  // a segment's neighbours in the list are its neighbours on the disk. Each keeps its table index.
  std::vector<NetW_Segment*> made;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto* s = new (std::nothrow)
        NetW_Segment(pi, table + offsetof(NW_VDT, entries) + sizeof(SegStruct) * i, static_cast<std::int32_t>(i));
    if (!s) {
      for (NetW_Segment* m : made) delete m;
      return ERR_OUT_OF_MEMORY;
    }
    made.push_back(s);
  }
  // Entries starting at 5000 and 0 are listed as index 1, then index 0; equal starts keep their
  // table order.
  std::stable_sort(made.begin(), made.end(), [](const NetW_Segment* a, const NetW_Segment* b) {
    return a->getStartingDiskSector() < b->getStartingDiskSector();
  });
  NetW_Segment* last = nullptr;
  // Linked directly and not through insertIntoPartition, which would refuse overlapping entries;
  // here they are listed as the table has them.
  for (NetW_Segment* s : made) {
    if (last) {
      last->nextInPartition = s;
      s->prevInPartition = last;
    } else {
      *head = s;
    }
    last = s;
  }
  return ZK_OK;
}

void nwFreeSegmentList(NetW_Segment** head) {
  while (NetW_Segment* s = *head) {
    // This moves *head on to the next segment, which is what ends the loop.
    s->removeFromPartition(head);
    NWVolume* volume = s->getVolume();
    if (volume) {
      NetW_Segment* vhead = volume->getSegments();
      s->removeFromVolume(&vhead, true);
    }
    // Already unlinked: the destructor has nothing left to do.
    delete s;
  }
}

// The index is the place in the table, not in the list, which runs in disk order; hence the
// search.
NetW_Segment* nwFindSegmentByIndex(NetW_Segment* list, std::int32_t index) {
  for (; list; list = list->nextInPartition)
    if (list->getTableIndex() == index) return list;
  return nullptr;
}

// Rates how well a segment suits a place between two neighbours: -1 means it cannot go there,
// otherwise higher is better. The segment and its neighbours must each have a partition, as
// getPi() is followed unchecked.
int nwScoreSegment(const NetW_Segment* s, const NetW_Segment* prev, const NetW_Segment* next, const NWVolume* volume) {
  int score = 0;
  auto pair = [&score](const NetW_Segment* a, const NetW_Segment* b) {
    if (a->getPi()->typeByte == b->getPi()->typeByte) ++score;
    // Only consecutive positions must join: if position 0 holds blocks 0 to 99, position 1 must
    // start at 100. Across a gap in the positions nothing is compared.
    if (a->getMySegmentPosition() + 1 == b->getMySegmentPosition() &&
        std::uint64_t{a->getFirstBlockInSegment()} + a->getBlocksInSegment() != b->getFirstBlockInSegment())
      return false;
    if (a->getPi()->serial == b->getPi()->serial && a->getTableIndex() < b->getTableIndex() &&
        std::uint64_t{a->getStartingDiskSector()} + a->getSectorsInSegment() > b->getStartingDiskSector())
      return false;
    return true;
  };
  if (prev && !pair(prev, s)) return -1;
  if (next && !pair(s, next)) return -1;
  if (s->getVolumeStamp() == volume->getStamp()) ++score;
  if (s->getSegmentCount() == volume->getSegmentCount()) ++score;
  if (s->getMySegmentPosition() >= volume->getSegmentCount() || s->getBlocksInVolume() != volume->getBlocksInVolume() ||
      std::uint64_t{s->getFirstBlockInSegment()} + s->getBlocksInSegment() > volume->getBlocksInVolume())
    return -1;
  score += (s->getFirstFatBlock() == volume->getFirstFatBlock()) + (s->getMirrorFatBlock() == volume->getMirrorFatBlock()) +
           (s->getFirstDirBlock() == volume->getFirstDirBlock()) + (s->getMirrorDirBlock() == volume->getMirrorDirBlock());
  // Outweighs all the other points together, which come to at most 8: two for neighbours, two for
  // stamp and count, four for the first blocks.
  if (volume->getPartitionId() == s->getPi()->serial) score += 10;
  if ((s->getPi()->flags2 & PI_FLAG2_NW_MIRROR_COPY) && volume->refusesMirrorCopies()) return -1;
  return score;
}

// Puts a segment at its position in the volume's list. A refusal is not reported: the segment's
// volume_ just stays null. With count 1 each insertion is also counted as an attached segment.
void nwInsertVolumeSegment(NetW_Segment** head, NetW_Segment* s, int count, NWVolume* volume) {
  auto link = [&](NetW_Segment* before, NetW_Segment* after) {
    s->prevInVolume = before;
    s->nextInVolume = after;
    if (before) before->nextInVolume = s;
    else *head = s;
    if (after) after->prevInVolume = s;
    s->volume_ = volume;
    if (count == 1) volume->segmentAttached();
  };
  if (s->volume_) return;  // already in a volume list
  NetW_Segment* last = nullptr;
  for (NetW_Segment* p = *head; p; last = p, p = p->nextInVolume) {
    if (p->getMySegmentPosition() == s->getMySegmentPosition()) {
      const int a = nwScoreSegment(p, p->prevInVolume, p->nextInVolume, volume);
      const int b = nwScoreSegment(s, p->prevInVolume, p->nextInVolume, volume);
      // On a tie the segment already there stays.
      if (a < b) {
        // The neighbours are saved first because removeFromVolume clears them. The displaced
        // segment is not deleted and remains in its partition's list.
        NetW_Segment* before = p->prevInVolume;
        NetW_Segment* after = p->nextInVolume;
        p->removeFromVolume(head, false);
        volume->segmentDropped();
        link(before, after);
        // The drop above was counted whatever count is, so the replacement must be too; link has
        // already done it when count is 1.
        if (count != 1) volume->segmentAttached();
      }
      return;
    }
    if (p->getMySegmentPosition() > s->getMySegmentPosition()) {
      if (nwScoreSegment(s, p->prevInVolume, p, volume) < 0) return;
      link(p->prevInVolume, p);
      return;
    }
  }
  if (nwScoreSegment(s, last, nullptr, volume) < 0) return;
  link(last, nullptr);
}

namespace {
ZKRESULT BuildListOfRecord(PI* pi) {
  // An existing list is kept, as its segments may already be linked into volumes.
  if (pi->si) return ZK_OK;
  return nwBuildSegmentList(pi, &pi->si);
}
void FreeListOfRecord(PI* pi) { nwFreeSegmentList(&pi->si); }
}  // namespace

void RegisterNetWareSegmentLists() { SetNetWareSegmentListHooks(&BuildListOfRecord, &FreeListOfRecord); }
