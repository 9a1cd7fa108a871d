#include "engine/fs/netware/nw_segment_switch.h"

#include <algorithm>

#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_spread_switch.h"
#include "engine/fs/netware/nw_structures.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

namespace {
// The table type of a partition whose layout is being rewritten in steps.
inline constexpr std::uint8_t kNwWorkUnderWayType = 0x3C;

// Adds [start, start + count) to sorted, apart runs kept in `runs` (appended in order).
void Append(std::vector<SECTOR_RUN>* runs, std::uint64_t start, std::uint64_t count) {
  if (count == 0) return;
  if (!runs->empty() && std::uint64_t{runs->back().start} + runs->back().count == start)
    runs->back().count += static_cast<std::uint32_t>(count);
  else
    runs->push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count)});
}

// The sectors in both lists of sorted, apart runs.
std::vector<SECTOR_RUN> Intersect(const std::vector<SECTOR_RUN>& a, const std::vector<SECTOR_RUN>& b) {
  std::vector<SECTOR_RUN> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint64_t ae = std::uint64_t{a[i].start} + a[i].count, be = std::uint64_t{b[j].start} + b[j].count;
    const std::uint64_t from = std::max(a[i].start, b[j].start), to = std::min(ae, be);
    if (from < to) Append(&out, from, to - from);
    (ae < be ? i : j)++;
  }
  return out;
}

// The sectors of `a` outside the runs of `b` (sorted; b's runs may touch or overlap).
std::vector<SECTOR_RUN> Subtract(const std::vector<SECTOR_RUN>& a, const std::vector<SECTOR_RUN>& b) {
  std::vector<SECTOR_RUN> out;
  std::size_t j = 0;
  for (const SECTOR_RUN& r : a) {
    std::uint64_t at = r.start;
    const std::uint64_t end = std::uint64_t{r.start} + r.count;
    while (j < b.size() && std::uint64_t{b[j].start} + b[j].count <= at) ++j;
    for (std::size_t k = j; k < b.size() && b[k].start < end; ++k) {
      if (b[k].start > at) Append(&out, at, b[k].start - at);
      at = std::max<std::uint64_t>(at, std::uint64_t{b[k].start} + b[k].count);
    }
    if (at < end) Append(&out, at, end - at);
  }
  return out;
}

}  // namespace

ZKRESULT nwFreeSectorsOf(const PI* pi, NWVolume* volume, std::uint32_t extraStart, std::uint32_t extraSize,
                       std::vector<SECTOR_RUN>* out) {
  std::vector<SECTOR_RUN> free =
      nwSegmentGaps(pi, std::uint64_t{pi->nwDataStart} + kNwVdtAreaSectors, extraStart, extraSize);
  const std::uint64_t base = std::uint64_t{pi->startSector} + pi->nwDataStart;
  for (const NetW_Segment* s = volume ? pi->si : nullptr; s; s = s->nextInPartition) {
    if (s->getVolume() != volume) continue;
    Bitmap used;
    if (ZKRESULT r = const_cast<NetW_Segment*>(s)->markUsedSectors(&used)) return r;
    const std::uint64_t first = base + s->getStartingDiskSector();
    const std::uint32_t n = s->getSectorsInSegment();
    for (std::uint32_t i = 0; i < n;) {
      if (used.IsSet(i)) {
        ++i;
        continue;
      }
      const std::uint32_t from = i;
      while (i < n && !used.IsSet(i)) ++i;
      free.push_back({static_cast<std::uint32_t>(first + from), i - from});
    }
  }
  std::sort(free.begin(), free.end(), [](const SECTOR_RUN& a, const SECTOR_RUN& b) { return a.start < b.start; });
  out->clear();
  for (const SECTOR_RUN& r : free) Append(out, r.start, r.count);
  return ZK_OK;
}

NW_SEGMENT_SWITCH::NW_SEGMENT_SWITCH(NetW_Segment* segment, std::uint32_t newStart, std::uint32_t newSize)
    : segment_(segment), newStart_(newStart), newSize_(newSize) {}

NW_SEGMENT_SWITCH::~NW_SEGMENT_SWITCH() {
  spread_.reset();
  journal_.reset();
  // The held writes are dropped: the disk holds the layout before the step (data copied into free
  // sectors aside), and the partition may have its type back.
  if (marked_) SetPartitionType(pi_, oldType_, FS_NETWARE);
}

bool NW_SEGMENT_SWITCH::InUse(std::uint64_t relative) const {
  if (relative < std::uint64_t{pi_->nwDataStart} + kNwVdtAreaSectors) return true;
  const std::uint64_t d = relative - pi_->nwDataStart;
  if (d >= newStart_ && d < std::uint64_t{newStart_} + newSize_) return true;
  for (const NetW_Segment* s = pi_->si; s; s = s->nextInPartition)
    if (d >= s->getStartingDiskSector() && d < std::uint64_t{s->getStartingDiskSector()} + s->getSectorsInSegment())
      return true;
  return false;
}

std::vector<SECTOR_RUN> nwSegmentGaps(const PI* pi, std::uint64_t from, std::uint32_t extraStart,
                                      std::uint32_t extraSize) {
  // The extents in use, in order: every segment and the extra extent (data-area sectors).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  for (const NetW_Segment* s = pi->si; s; s = s->nextInPartition)
    used.emplace_back(s->getStartingDiskSector(), std::uint64_t{s->getStartingDiskSector()} + s->getSectorsInSegment());
  used.emplace_back(extraStart, std::uint64_t{extraStart} + extraSize);
  std::sort(used.begin(), used.end());
  std::vector<SECTOR_RUN> gaps;
  if (from < pi->nwDataStart) return gaps;
  const std::uint64_t base = std::uint64_t{pi->startSector} + pi->nwDataStart;
  const std::uint64_t end = pi->sectorCount > pi->nwDataStart ? pi->sectorCount - pi->nwDataStart : 0;
  std::uint64_t at = from - pi->nwDataStart;
  for (const auto& [first, last] : used) {
    if (first > at && at < end) Append(&gaps, base + at, std::min(first, end) - at);
    at = std::max(at, last);
  }
  if (at < end) Append(&gaps, base + at, end - at);
  return gaps;
}

std::vector<SECTOR_RUN> NW_SEGMENT_SWITCH::Gaps() const {
  return nwSegmentGaps(pi_, std::uint64_t{pi_->nwDataStart} + kNwVdtAreaSectors, newStart_, newSize_);
}

ZKRESULT NW_SEGMENT_SWITCH::FreeSectors(NWVolume* volume, std::vector<SECTOR_RUN>* out) const {
  return nwFreeSectorsOf(pi_, volume, newStart_, newSize_, out);
}

ZKRESULT NW_SEGMENT_SWITCH::Begin() {
  pi_ = segment_->getPi();
  NWVolume* volume = segment_->getVolume();
  if (!pi_ || !pi_->disk || !volume) return ERR_NW_NO_SEGMENT_FOUND;
  if (HoldingSwitchJournal() || pi_->startSector > 0xFFFFFFFFu || pi_->sectorCount < kNwVdtAreaSectors) {
    nwRefuseSwitch(HoldingSwitchJournal() ? "another switch holds the disks" : "the partition lies beyond what a switch records");
    return ERR_NW_NOT_ONE_SWITCH;
  }
  // The journal covers this partition only, and its head takes the partition's last sector: a
  // step over more partitions, or with the last sector in use (an NSS partition keeps its
  // expansion record there), keeps its journal's record at sector 40 of this partition instead.
  for (const NetW_Segment* s = volume->getSegments(); s; s = s->nextInVolume)
    if (s->getPi() != pi_) return BeginSpread(volume);
  if (pi_->typeByte == kNwNssType || InUse(pi_->sectorCount - 1)) return BeginSpread(volume);
  // Sectors that nothing uses before the step: the gaps between the segments (the new extent's
  // part included) and the free blocks of the volume's segments.
  const std::uint32_t savedSize = newSize_;
  newSize_ = 0;
  ZKRESULT r = FreeSectors(volume, &passThrough_);
  newSize_ = savedSize;
  if (r != ZK_OK) return r;
  oldType_ = pi_->typeByte;
  if (oldType_ != kNwWorkUnderWayType) {
    if (ZKRESULT r = SetPartitionType(pi_, kNwWorkUnderWayType, FS_NETWARE)) return r;
    marked_ = true;
  }
  journal_ = std::make_unique<SWITCH_JOURNAL>(pi_->disk, static_cast<std::uint32_t>(pi_->startSector),
                                              pi_->sectorCount);
  journal_->PassThrough([this](std::uint32_t sector) {
    auto it = std::upper_bound(passThrough_.begin(), passThrough_.end(), sector,
                               [](std::uint32_t s, const SECTOR_RUN& r) { return s < r.start; });
    if (it == passThrough_.begin()) return false;
    --it;
    if (sector - it->start >= it->count) return false;
    // What goes through may be data the step leaves in use: the journal keeps off it.
    if (!written_.empty() && written_.back().start + written_.back().count == sector) ++written_.back().count;
    else written_.push_back({sector, 1});
    return true;
  });
  return ZK_OK;
}

ZKRESULT NW_SEGMENT_SWITCH::BeginSpread(NWVolume* volume) {
  spreadMembers_ = {pi_};
  for (const NetW_Segment* s = volume->getSegments(); s; s = s->nextInVolume)
    if (std::find(spreadMembers_.begin(), spreadMembers_.end(), s->getPi()) == spreadMembers_.end())
      spreadMembers_.push_back(s->getPi());
  if (const char* why = NW_SPREAD_SWITCH::WhyNot(spreadMembers_)) {
    spreadMembers_.clear();
    nwRefuseSwitch(why);
    return ERR_NW_NOT_ONE_SWITCH;
  }
  std::vector<std::vector<SECTOR_RUN>> before;
  const std::uint32_t savedSize = newSize_;
  newSize_ = 0;
  const ZKRESULT r = SpreadFree(false, &before);
  newSize_ = savedSize;
  if (r != ZK_OK) return r;
  spread_ = std::make_unique<NW_SPREAD_SWITCH>(spreadMembers_);
  return spread_->Begin(std::move(before));
}

ZKRESULT NW_SEGMENT_SWITCH::SpreadFree(bool after, std::vector<std::vector<SECTOR_RUN>>* out) const {
  out->assign(spreadMembers_.size(), {});
  NWVolume* volume = segment_->getVolume();
  for (std::size_t i = 0; i < spreadMembers_.size(); ++i) {
    const PI* p = spreadMembers_[i];
    // The members of a mirror set hold their segments alike block for block, free blocks too:
    // after the step the journal keeps to the sectors outside every segment there.
    const bool mirrored = p->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
    NWVolume* blocks = after && mirrored ? nullptr : volume;
    const ZKRESULT r = p == pi_ ? nwFreeSectorsOf(p, blocks, newStart_, newSize_, &(*out)[i])
                                : nwFreeSectorsOf(p, blocks, 0, 0, &(*out)[i]);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

ZKRESULT NW_SEGMENT_SWITCH::Commit() {
  if (spread_) {
    std::vector<std::vector<SECTOR_RUN>> after;
    ZKRESULT r = SpreadFree(true, &after);
    if (r == ZK_OK) r = spread_->Commit(after);
    if (r == ERR_NW_NOT_ONE_SWITCH) nwRefuseSwitch("no free sectors hold the journal of its writes, or it wrote a partition it cannot name");
    // A failure after the record leaves the members marked: the next writable open follows it.
    spread_.reset();
    return r;
  }
  if (!journal_) return ZK_OK;
  bool journaled = false;
  const std::uint32_t head = journal_->HeadSector();
  // The journal lies where nothing is in use before the step nor after it, and where no data went
  // through: sectors outside every segment and free blocks of the volume. The free blocks after the
  // step are read from the FAT as the step left it (the reads see what is held).
  // The members of a mirror set hold their segments alike block for block, free blocks too: there
  // the journal keeps to the sectors outside every segment.
  std::vector<SECTOR_RUN> after, room;
  ZKRESULT r = ZK_OK;
  if (pi_->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) after = Gaps();
  else r = FreeSectors(segment_->getVolume(), &after);
  if (r == ZK_OK) {
    std::sort(written_.begin(), written_.end(), [](const SECTOR_RUN& a, const SECTOR_RUN& b) { return a.start < b.start; });
    room = Subtract(Intersect(passThrough_, after), written_);
    // Written in place the step could be split by a cut: without room it is dropped whole.
    journal_->RefuseWithoutRoom(ERR_NW_NOT_ONE_SWITCH);
    r = journal_->Commit(room, &journaled);
  }
  if (r == ERR_NW_NOT_ONE_SWITCH) {
    journal_.reset();
    nwRefuseSwitch("no free sectors hold the journal of its writes");
    return r;  // the destructor gives the type back
  }
  journal_.reset();
  if (r == ZK_OK && journaled) r = ClearSwitchJournal(pi_->disk, head);
  if (r != ZK_OK) {
    // Left marked: the next writable open replays a committed journal and gives the type back.
    marked_ = false;
    return r;
  }
  if (marked_) {
    marked_ = false;
    if (ZKRESULT t = SetPartitionType(pi_, oldType_, FS_NETWARE)) return t;
  }
  return ZK_OK;
}
