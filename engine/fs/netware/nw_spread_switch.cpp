#include "engine/fs/netware/nw_spread_switch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/move_marker.h"
#include "disk/netware_resize_marker.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_resize_recovery.h"
#include "engine/fs/netware/nw_structures.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/ui_bridge.h"

namespace {
// The table type of a partition whose layout is being rewritten in steps.
inline constexpr std::uint8_t kNwWorkUnderWayType = 0x3C;
inline constexpr std::uint32_t kSector = 512;
inline constexpr std::uint32_t kRunLimit = 2048;  // sectors per write of the journal and in place
// The journal's index: per run of held sectors its member, first sector (partition-relative) and
// length.
inline constexpr std::uint32_t kIndexEntryBytes = 12;
inline constexpr std::uint32_t kIndexPerSector = kSector / kIndexEntryBytes;

struct INDEX_RUN {
  std::uint32_t member, start, count;
};

// A type that would hide the partition or take it for something else is never given back.
bool OwnType(std::uint8_t type) {
  return type != 0x00 && type != kNwWorkUnderWayType && type != 0x05 && type != 0x0F && type != 0x85;
}

bool Contains(const std::vector<SECTOR_RUN>& runs, std::uint32_t sector) {
  auto it = std::upper_bound(runs.begin(), runs.end(), sector,
                             [](std::uint32_t s, const SECTOR_RUN& r) { return s < r.start; });
  if (it == runs.begin()) return false;
  --it;
  return sector - it->start < it->count;
}

// The sectors in both lists of sorted, apart runs, less those of `minus` (sorted).
std::vector<SECTOR_RUN> BothLess(const std::vector<SECTOR_RUN>& a, const std::vector<SECTOR_RUN>& b,
                                 const std::vector<SECTOR_RUN>& minus) {
  std::vector<SECTOR_RUN> both;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const std::uint64_t ae = std::uint64_t{a[i].start} + a[i].count, be = std::uint64_t{b[j].start} + b[j].count;
    const std::uint64_t from = std::max(a[i].start, b[j].start), to = std::min(ae, be);
    if (from < to) both.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)});
    (ae < be ? i : j)++;
  }
  std::vector<SECTOR_RUN> out;
  std::size_t k = 0;
  for (const SECTOR_RUN& r : both) {
    std::uint64_t at = r.start;
    const std::uint64_t end = std::uint64_t{r.start} + r.count;
    while (k < minus.size() && std::uint64_t{minus[k].start} + minus[k].count <= at) ++k;
    for (std::size_t m = k; m < minus.size() && minus[m].start < end; ++m) {
      if (minus[m].start > at) out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(minus[m].start - at)});
      at = std::max<std::uint64_t>(at, std::uint64_t{minus[m].start} + minus[m].count);
    }
    if (at < end) out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end - at)});
  }
  return out;
}

ZKRESULT ClearRecord(PI* pi) {
  const std::uint8_t zero[kNwResizeRecordSectors * kSector] = {};
  return phyWrite(pi->disk, pi->startSector + kNwResizeRecordSector, zero, kNwResizeRecordSectors);
}

// A marked partition gets the type it had; one that is not marked keeps its own.
ZKRESULT TypeBack(PI* pi, std::uint8_t type) {
  if (pi->typeByte != kNwWorkUnderWayType || !OwnType(type)) return ZK_OK;
  return SetPartitionType(pi, type, FS_NETWARE);
}
}  // namespace

void nwRefuseSwitch(const char* why) {
  const std::string text = std::string("the change cannot be written as one switch that a power cut leaves whole: ") +
                           why + "; nothing of it was written";
  DbgPrint("nwRefuseSwitch: %s\n", text.c_str());
  GetUIBridge()->MessageBox(text.c_str(), MB_STATUS_ONLY | MB_ICON_ERROR);
}

NW_SPREAD_SWITCH::NW_SPREAD_SWITCH(std::vector<PI*> members) : members_(std::move(members)) {
  for (const PI* p : members_) oldTypes_.push_back(p->typeByte);
}

NW_SPREAD_SWITCH::~NW_SPREAD_SWITCH() {
  ReleaseHeldWrites(this);
  held_.clear();
  // The held writes are dropped: the disks hold the layout before the step (data copied into free
  // sectors aside), and the members may have their types back.
  if (!committed_) GiveTypesBack();
}

const char* NW_SPREAD_SWITCH::WhyNot(const std::vector<PI*>& members) {
  if (members.empty()) return "the step names no partition";
  if (members.size() > kNwMaxSwitchMembers) return "the volume lies in more partitions than one switch records (16)";
  if (HoldingSwitchJournal()) return "another switch holds the disks";
  for (PI* p : members) {
    NW_RESIZE_RECORD record;
    if (!p || !p->disk || p->sectorCount < kNwVdtAreaSectors) return "a partition of the volume is too small for its tables";
    if (p->serial == 0) return "a partition of the volume has no partition id";
    if (p->typeByte == kNwWorkUnderWayType || !OwnType(p->typeByte) ||
        FindNwResizeRecord(p->disk, p->startSector, p->sectorCount, &record))
      return "a partition of the volume is marked by a change cut short (open it writable with --yes to finish it)";
    for (PI* q : members)
      if (q != p && q->serial == p->serial) return "two partitions of the volume have the same id";
  }
  return nullptr;
}

ZKRESULT NW_SPREAD_SWITCH::Begin(std::vector<std::vector<SECTOR_RUN>> freeBefore) {
  passThrough_ = std::move(freeBefore);
  passThrough_.resize(members_.size());
  written_.assign(members_.size(), {});
  // Each member other than the first is marked with a note naming the step's members, so that
  // its open, even without the first, knows where the step's record lies.
  NW_RESIZE_RECORD note;
  note.kind = kNwResizeKindSwitchMember;
  note.memberCount = static_cast<std::uint32_t>(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i)
    note.members[i] = {members_[i]->serial, members_[i]->startSector, members_[i]->sectorCount, oldTypes_[i]};
  for (; marked_ < members_.size(); ++marked_) {
    if (ZKRESULT r = SetPartitionType(members_[marked_], kNwWorkUnderWayType, FS_NETWARE)) return r;
    if (marked_ == 0) continue;
    note.oldType = oldTypes_[marked_];
    std::uint8_t bytes[kNwResizeRecordSectors * kSector];
    BuildNwResizeRecord(note, bytes);
    PI* p = members_[marked_];
    if (ZKRESULT r = phyWrite(p->disk, p->startSector + kNwResizeRecordSector, bytes, kNwResizeRecordSectors)) {
      ++marked_;  // marked, maybe noted: given back with the others
      return r;
    }
  }
  holding_ = HoldWrites(this);
  return holding_ ? ZK_OK : ERR_INVALID_PARAMETER;
}

int NW_SPREAD_SWITCH::MemberOf(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  const std::uint64_t end = std::uint64_t{first} + count;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const PI* p = members_[i];
    if (p->disk == disk && first >= p->startSector && end <= std::uint64_t{p->startSector} + p->sectorCount)
      return static_cast<int>(i);
  }
  // Another NetWare partition written in the step (a mirror partner's table): held as well, so
  // that it changes with the step; it is not marked. One the record cannot name (no id, no place
  // left) makes the step one that cannot be covered.
  for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next) {
    if (p->fsCode != FS_NETWARE || first < p->startSector || end > std::uint64_t{p->startSector} + p->sectorCount)
      continue;
    if (p->serial == 0 || members_.size() >= kNwMaxSwitchMembers) {
      uncovered_ = true;
      return -2;
    }
    members_.push_back(p);
    oldTypes_.push_back(p->typeByte);
    passThrough_.emplace_back();
    written_.emplace_back();
    return static_cast<int>(members_.size() - 1);
  }
  return -1;
}

bool NW_SPREAD_SWITCH::PassesThrough(std::size_t member, std::uint32_t sector) {
  if (held_.count({static_cast<std::uint32_t>(member), sector}) || !Contains(passThrough_[member], sector)) return false;
  // What goes through may be data the step leaves in use: the journal keeps off it.
  std::vector<SECTOR_RUN>& w = written_[member];
  if (!w.empty() && w.back().start + w.back().count == sector) ++w.back().count;
  else w.push_back({sector, 1});
  return true;
}

bool NW_SPREAD_SWITCH::HoldWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer,
                                 std::uint32_t count) {
  if (!holding_ || count == 0) return false;
  const int member = MemberOf(disk, first, count);
  // Dropped: the step is refused at its commit, and nothing of it may reach the disk before.
  if (member == -2) return true;
  if (member < 0) {
    DbgPrint("NW_SPREAD_SWITCH: a write at %lu (%lu sectors) outside the partitions of the step goes through\n",
             first, count);
    return false;
  }
  const auto m = static_cast<std::uint32_t>(member);
  std::uint32_t through = 0;
  while (through < count && PassesThrough(m, first + through)) ++through;
  if (through == count) return false;
  // A write partly through and partly held: the part that went through was counted, the rest is
  // held, so the disk takes only that part now.
  if (through > 0) {
    ReleaseHeldWrites(this);
    const ZKRESULT r = phyWrite(const_cast<DRIVE_INFO*>(disk), first, buffer, through);
    HoldWrites(this);
    if (r != ZK_OK) DbgPrint("NW_SPREAD_SWITCH: a write through at %lu failed (%lu)\n", first, r);
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = through; i < count; ++i)
    held_[{m, first + i}].assign(in + std::size_t{i} * kSector, in + std::size_t{i + 1} * kSector);
  return true;
}

void NW_SPREAD_SWITCH::OverlayRead(const DRIVE_INFO* disk, std::uint32_t first, void* buffer,
                                   std::uint32_t count) const {
  if (!holding_) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t end = std::uint64_t{first} + count;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->disk != disk) continue;
    const auto m = static_cast<std::uint32_t>(i);
    for (auto it = held_.lower_bound({m, first}); it != held_.end() && it->first.first == m && it->first.second < end;
         ++it)
      std::memcpy(out + std::size_t{it->first.second - first} * kSector, it->second.data(), kSector);
  }
}

ZKRESULT NW_SPREAD_SWITCH::WriteInPlace() {
  UNORDERED_WRITES unordered;
  std::vector<std::uint8_t> run;
  for (auto it = held_.begin(); it != held_.end();) {
    const auto [member, start] = it->first;
    std::uint32_t n = 0;
    run.clear();
    while (it != held_.end() && it->first.first == member && it->first.second == start + n && n < kRunLimit) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      ++n;
      ++it;
    }
    if (ZKRESULT r = phyWrite(members_[member]->disk, start, run.data(), n)) return r;
  }
  return unordered.End();
}

ZKRESULT NW_SPREAD_SWITCH::GiveTypesBack() {
  // Each member's note goes before its mark: a marked member without a note is whole on its own.
  for (; marked_ > 0; --marked_) {
    PI* p = members_[marked_ - 1];
    if (marked_ > 1)
      if (ZKRESULT r = ClearRecord(p)) return r;
    if (ZKRESULT r = SetPartitionType(p, oldTypes_[marked_ - 1], FS_NETWARE)) return r;
  }
  return ZK_OK;
}

std::uint64_t NW_SPREAD_SWITCH::JournalSectors() const {
  std::uint64_t runs = 0;
  std::pair<std::uint32_t, std::uint32_t> last{~0u, 0};
  for (const auto& entry : held_) {
    const auto& key = entry.first;
    if (!(key.first == last.first && key.second == last.second + 1)) ++runs;
    last = key;
  }
  return held_.size() + (runs + kIndexPerSector - 1) / kIndexPerSector;
}

ZKRESULT NW_SPREAD_SWITCH::Commit(const std::vector<std::vector<SECTOR_RUN>>& freeAfter) {
  ReleaseHeldWrites(this);
  holding_ = false;
  // What went through goes down before the record.
  if (ZKRESULT r = UNORDERED_WRITES().End()) return r;
  if (uncovered_) {
    DbgPrint("NW_SPREAD_SWITCH: the step wrote a NetWare partition it cannot name; refused\n");
    return ERR_NW_NOT_ONE_SWITCH;
  }
  if (held_.empty()) return GiveTypesBack();
  std::vector<INDEX_RUN> index;
  for (const auto& [key, bytes] : held_) {
    const PI* p = members_[key.first];
    const std::uint32_t rel = key.second - p->startSector;
    if (!index.empty() && index.back().member == key.first && index.back().start + index.back().count == rel)
      ++index.back().count;
    else
      index.push_back({key.first, rel, 1});
  }
  const std::uint64_t indexSectors = (index.size() + kIndexPerSector - 1) / kIndexPerSector;
  const std::uint64_t need = indexSectors + held_.size();

  // Room: per member the sectors free before and after the step that no data went through and no
  // held write touches, largest runs first.
  struct ROOM {
    std::uint32_t member;
    SECTOR_RUN run;
  };
  std::vector<ROOM> room;
  for (std::size_t i = 0; i < members_.size() && i < freeAfter.size(); ++i) {
    std::vector<SECTOR_RUN> busy = written_[i];
    for (auto it = held_.lower_bound({static_cast<std::uint32_t>(i), 0});
         it != held_.end() && it->first.first == i; ++it) {
      if (!busy.empty() && busy.back().start + busy.back().count == it->first.second) ++busy.back().count;
      else busy.push_back({it->first.second, 1});
    }
    std::sort(busy.begin(), busy.end(), [](const SECTOR_RUN& a, const SECTOR_RUN& b) { return a.start < b.start; });
    for (const SECTOR_RUN& r : BothLess(passThrough_[i], freeAfter[i], busy))
      room.push_back({static_cast<std::uint32_t>(i), r});
  }
  std::stable_sort(room.begin(), room.end(), [](const ROOM& a, const ROOM& b) { return a.run.count > b.run.count; });
  NW_RESIZE_RECORD record;
  record.kind = kNwResizeKindSwitch;
  record.oldType = oldTypes_[0];
  std::uint64_t got = 0;
  for (const ROOM& r : room) {
    if (got >= need || record.extentCount == kNwMaxSwitchExtents) break;
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.run.count, need - got));
    record.extents[record.extentCount++] = {r.member, r.run.start - members_[r.member]->startSector, take};
    got += take;
  }
  if (got < need) {
    // Written in place the step could be split by a cut: it is dropped whole instead.
    DbgPrint("NW_SPREAD_SWITCH: no room for a journal of %lu sectors; refused\n", static_cast<std::uint32_t>(need));
    return ERR_NW_NOT_ONE_SWITCH;
  }
  record.memberCount = static_cast<std::uint32_t>(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i)
    record.members[i] = {members_[i]->serial, members_[i]->startSector, members_[i]->sectorCount, oldTypes_[i]};
  record.journalRuns = static_cast<std::uint32_t>(index.size());
  record.indexSectors = static_cast<std::uint32_t>(indexSectors);
  record.dataSectors = static_cast<std::uint32_t>(held_.size());

  // The journal: the index, then the held sectors in its order, made sector by sector as the runs
  // are written (no second copy of what is held), its CRC taken on the way.
  {
    std::uint64_t next = 0;
    auto data = held_.begin();
    auto fill = [&](std::uint8_t* out) {
      if (next < indexSectors) {
        std::memset(out, 0, kSector);
        const std::size_t from = static_cast<std::size_t>(next) * kIndexPerSector;
        for (std::size_t k = 0; k < kIndexPerSector && from + k < index.size(); ++k) {
          zk::StoreLE32(out + kIndexEntryBytes * k, index[from + k].member);
          zk::StoreLE32(out + kIndexEntryBytes * k + 4, index[from + k].start);
          zk::StoreLE32(out + kIndexEntryBytes * k + 8, index[from + k].count);
        }
      } else {
        std::memcpy(out, data->second.data(), kSector);
        ++data;
      }
      ++next;
    };
    std::vector<std::uint8_t> chunk(std::size_t{kRunLimit} * kSector);
    std::uint32_t crc = 0;
    UNORDERED_WRITES unordered;
    for (std::uint32_t e = 0; e < record.extentCount; ++e) {
      const NW_SWITCH_EXTENT& x = record.extents[e];
      PI* p = members_[x.member];
      for (std::uint32_t done = 0; done < x.count;) {
        const std::uint32_t n = std::min(kRunLimit, x.count - done);
        for (std::uint32_t k = 0; k < n; ++k) fill(chunk.data() + std::size_t{k} * kSector);
        crc = MoveMarkerCrcContinue(crc, chunk.data(), std::size_t{n} * kSector);
        if (ZKRESULT r = phyWrite(p->disk, p->startSector + x.start + done, chunk.data(), n)) return r;
        done += n;
      }
    }
    if (ZKRESULT r = unordered.End()) return r;
    record.bodyCrc = crc;
  }
  // The commit: from here the next writable open makes the step whole.
  std::uint8_t bytes[kNwResizeRecordSectors * kSector];
  BuildNwResizeRecord(record, bytes);
  if (ZKRESULT r = phyWrite(members_[0]->disk, members_[0]->startSector + kNwResizeRecordSector, bytes,
                            kNwResizeRecordSectors))
    return r;
  committed_ = true;
  if (ZKRESULT r = WriteInPlace()) return r;
  held_.clear();
  if (ZKRESULT r = ClearRecord(members_[0])) return r;
  return GiveTypesBack();
}

namespace {
// The partition's id: a marked partition (read as no NetWare partition) has it in its headers.
std::uint32_t IdOf(PI* p) {
  if (p->serial != 0 || p->typeByte != kNwWorkUnderWayType) return p->serial;
  std::uint8_t h[kSector];
  if (ReadNetWareMirrorHeader(p, h) == ZK_OK) return zk::LoadLE32(h + 8);
  if (ReadNetWareHotfixHeader(p, h) == ZK_OK && zk::LoadLE32(h + 24) != 0) return zk::LoadLE32(h + 8);
  if (ReadNetWareDefTableHeader(p, h) == ZK_OK) return zk::LoadLE32(h + 24);
  return 0;
}

// The partition a record's member names: the same id at the same place.
PI* FindMember(PI* holder, const NW_SWITCH_MEMBER& m, bool first) {
  if (first) return holder->startSector == m.start && holder->sectorCount == m.count ? holder : nullptr;
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next)
    for (PI* p = disk->firstPi; p; p = p->next)
      if (p != holder && p->startSector == m.start && p->sectorCount == m.count && IdOf(p) == m.partitionId)
        return p;
  return nullptr;
}

bool Overlaps(std::uint64_t a, std::uint64_t an, std::uint64_t b, std::uint64_t bn) { return a < b + bn && b < a + an; }

// The partitions a record names, each found by its id where the record saw it; false, with the
// user told which one is missing or cannot be written and what to do, when one is not at hand.
bool FindMembers(PI* holder, const NW_RESIZE_RECORD& record, std::vector<PI*>* members) {
  for (std::uint32_t i = 0; i < record.memberCount; ++i) {
    const NW_SWITCH_MEMBER& m = record.members[i];
    PI* p = FindMember(holder, m, holder && i == 0);
    // Missing, or on a disk the map keeps read-only.
    const char* problem = !p ? "which is on none of the disks given; add that disk to ZK_DISKS or the disk map and open "
                               "them together again with --yes"
                        : (!(p->disk->flags & DRIVE_FLAG_REMOTE) && !LocalDiskWritable(p->disk))
                            ? "whose disk is read-only in the disk map; mark it rw and open again with --yes"
                            : nullptr;
    if (problem) {
      char text[400];
      std::snprintf(text, sizeof text,
                    "the change cut short also wrote the NetWare partition with id %08X (sectors %u to %u of its "
                    "disk), %s. Nothing was written",
                    static_cast<unsigned>(m.partitionId), static_cast<unsigned>(m.start),
                    static_cast<unsigned>(std::uint64_t{m.start} + m.count - 1), problem);
      nwSetRecoveryRefusal(text);
      return false;
    }
    members->push_back(p);
  }
  return true;
}

// Whether the partition holds a member's note of a journalled step.
bool HoldsNote(PI* p) {
  NW_RESIZE_RECORD note;
  return FindNwResizeRecord(p->disk, p->startSector, p->sectorCount, &note) && note.kind == kNwResizeKindSwitchMember;
}
}  // namespace

ZKRESULT nwRecoverSpreadSwitch(PI* pi, const NW_RESIZE_RECORD& record, bool* recovered) {
  *recovered = false;
  std::vector<PI*> members;
  if (!FindMembers(pi, record, &members)) {
    DbgPrint("nwRecoverSpreadSwitch: a partition of the step is not at hand; left marked\n");
    return ZK_OK;
  }
  // The journal's runs lie inside their members, off the record, and add up to the journal.
  std::uint64_t total = 0;
  for (std::uint32_t e = 0; e < record.extentCount; ++e) {
    const NW_SWITCH_EXTENT& x = record.extents[e];
    if (x.member >= members.size() || x.count == 0 ||
        std::uint64_t{x.start} + x.count > members[x.member]->sectorCount ||
        (x.member == 0 && Overlaps(x.start, x.count, kNwResizeRecordSector, kNwResizeRecordSectors)))
      return ZK_OK;
    total += x.count;
  }
  if (total != std::uint64_t{record.indexSectors} + record.dataSectors ||
      record.indexSectors != (std::uint64_t{record.journalRuns} + kIndexPerSector - 1) / kIndexPerSector) {
    DbgPrint("nwRecoverSpreadSwitch: the record's journal figures do not agree; left marked\n");
    return ZK_OK;
  }
  std::vector<std::uint8_t> body;
  try {
    body.resize(total * kSector);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  std::size_t at = 0;
  for (std::uint32_t e = 0; e < record.extentCount; ++e) {
    const NW_SWITCH_EXTENT& x = record.extents[e];
    PI* p = members[x.member];
    if (ZKRESULT r = phyRead(p->disk, p->startSector + x.start, body.data() + at, x.count)) return r;
    at += std::size_t{x.count} * kSector;
  }
  if (MoveMarkerCrc(body.data(), body.size()) != record.bodyCrc) {
    DbgPrint("nwRecoverSpreadSwitch: the journal fails its checksum; left marked\n");
    return ZK_OK;
  }
  std::vector<INDEX_RUN> index(record.journalRuns);
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k < record.journalRuns; ++k) {
    const std::uint8_t* in = body.data() + std::size_t{k / kIndexPerSector} * kSector + kIndexEntryBytes * (k % kIndexPerSector);
    INDEX_RUN& run = index[k];
    run = {zk::LoadLE32(in), zk::LoadLE32(in + 4), zk::LoadLE32(in + 8)};
    if (run.member >= members.size() || run.count == 0 ||
        std::uint64_t{run.start} + run.count > members[run.member]->sectorCount ||
        (run.member == 0 && Overlaps(run.start, run.count, kNwResizeRecordSector, kNwResizeRecordSectors)))
      return ZK_OK;
    for (std::uint32_t e = 0; e < record.extentCount; ++e)
      if (record.extents[e].member == run.member &&
          Overlaps(run.start, run.count, record.extents[e].start, record.extents[e].count))
        return ZK_OK;
    sum += run.count;
  }
  if (sum != record.dataSectors) return ZK_OK;
  {
    UNORDERED_WRITES unordered;
    std::size_t from = std::size_t{record.indexSectors} * kSector;
    for (const INDEX_RUN& run : index) {
      PI* p = members[run.member];
      if (ZKRESULT r = phyWrite(p->disk, p->startSector + run.start, body.data() + from, run.count)) return r;
      from += std::size_t{run.count} * kSector;
    }
    if (ZKRESULT r = unordered.End()) return r;
  }
  DbgPrint("nwRecoverSpreadSwitch: %lu sectors in %lu runs on %lu partitions made again from the journal\n",
           record.dataSectors, record.journalRuns, record.memberCount);
  if (ZKRESULT r = ClearRecord(pi)) return r;
  // The partition holding the record is marked (it was found so); the others lose their notes and
  // get their types back where they are still marked, and every member reads its segments anew.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (i > 0 && HoldsNote(members[i]))
      if (ZKRESULT r = ClearRecord(members[i])) return r;
    if (ZKRESULT r = TypeBack(members[i], i == 0 ? record.oldType : record.members[i].oldType)) return r;
    FreeNetWareSegmentInfo(members[i]);
    if (ZKRESULT r = CompleteNetWarePi(members[i])) return r;
  }
  *recovered = true;
  return ZK_OK;
}

ZKRESULT nwRecoverSwitchMember(PI* pi, const NW_RESIZE_RECORD& note, bool* recovered) {
  *recovered = false;
  std::vector<PI*> members;
  if (!FindMembers(nullptr, note, &members)) {
    DbgPrint("nwRecoverSwitchMember: a partition of the step is not at hand; left marked\n");
    return ZK_OK;
  }
  if (std::find(members.begin(), members.end(), pi) == members.end()) {
    DbgPrint("nwRecoverSwitchMember: the note does not name the partition holding it; left marked\n");
    return ZK_OK;
  }
  // The partition holding the record follows it, this one with the others.
  PI* holder = members[0];
  NW_RESIZE_RECORD record;
  if (FindNwResizeRecord(holder->disk, holder->startSector, holder->sectorCount, &record) &&
      record.kind == kNwResizeKindSwitch)
    return nwRecoverSpreadSwitch(holder, record, recovered);
  // No record: the step never committed (nothing of it is in place) or it was made whole before the
  // record was cleared. Either way this partition is whole on its own.
  if (ZKRESULT r = ClearRecord(pi)) return r;
  if (ZKRESULT r = TypeBack(pi, note.oldType)) return r;
  FreeNetWareSegmentInfo(pi);
  if (ZKRESULT r = CompleteNetWarePi(pi)) return r;
  *recovered = true;
  return ZK_OK;
}
