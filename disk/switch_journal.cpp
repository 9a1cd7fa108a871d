/*
 * Makes a group of sector writes within one span of a disk take effect together. While a
 * SWITCH_JOURNAL holds, HoldWrite keeps the writes in memory and OverlayRead lays them over what
 * was read. If free sectors allow it, Commit copies them there, then writes a head to the span's
 * last sector, then writes them in place. If that is interrupted, ReplaySwitchJournal repeats the
 * writes from the journal and clears the head. The order matters: a head must not reach the disk
 * before the body it describes.
 */
#include "disk/switch_journal.h"

#include <algorithm>
#include <cstring>

#include "disk/disk_codes.h"
#include "disk/move_marker.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

using zk::LeU32;

constexpr char kHeadMagic[8] = {'Z', 'K', 'S', 'W', 'J', 'R', 'N', '1'};
constexpr std::uint32_t kMaxExtents = 56;
constexpr std::uint32_t kIndexPerSector = kSectorSize / 8;
constexpr std::uint32_t kRunLimit = 2048;  // sectors per write of the journal and of its replay

// The head: where the journal lies in the span and what it holds. The body is the extents read
// one after the other: first the index (per run of held writes its first sector and length), then
// the runs' sectors in the index's order.
struct JOURNAL_HEAD {
  char magic[8];
  LeU32 spanStart, spanCount;
  LeU32 runs;           // index entries
  LeU32 dataSectors;    // sectors of the runs together
  LeU32 indexSectors;
  LeU32 bodyCrc;        // of the index sectors and then the data sectors
  LeU32 extentCount;
  struct {
    LeU32 start, count;  // absolute sectors
  } extents[kMaxExtents];
  std::uint8_t unused[508 - 36 - 8 * kMaxExtents];
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(JOURNAL_HEAD) == kSectorSize);

struct INDEX_ENTRY {
  LeU32 start, count;
};
static_assert(sizeof(INDEX_ENTRY) == 8);

// The one registered holder, not owned here. HoldWrites refuses a second one until the first is
// released.
HELD_WRITES* g_holding = nullptr;

// Accepts a head only if it was written for this same span and its extents stay inside it, clear
// of the head's own sector. The sums use 64 bits so that start plus count cannot wrap past the
// check. The sizes must also agree: 65 runs need 2 index sectors, for example. The body's checksum
// is left to the replay.
bool ReadHead(const std::uint8_t* sector, std::uint32_t spanStart, std::uint32_t spanCount, JOURNAL_HEAD* head) {
  std::memcpy(head, sector, sizeof(*head));
  if (std::memcmp(head->magic, kHeadMagic, sizeof(kHeadMagic)) != 0) return false;
  if (head->crc != MoveMarkerCrc(sector, offsetof(JOURNAL_HEAD, crc))) return false;
  if (head->spanStart != spanStart || head->spanCount != spanCount || head->extentCount > kMaxExtents) return false;
  const std::uint64_t end = std::uint64_t{spanStart} + spanCount - 1;  // the head's own sector is no extent
  std::uint64_t room = 0;
  for (std::uint32_t i = 0; i < head->extentCount; ++i) {
    const std::uint64_t s = head->extents[i].start, n = head->extents[i].count;
    if (s < spanStart || s + n > end) return false;
    room += n;
  }
  return room == std::uint64_t{head->indexSectors} + head->dataSectors &&
         head->indexSectors == (head->runs + kIndexPerSector - 1) / kIndexPerSector;
}

// The runs of sectors in [from, from + count) that no held write touches.
template <class HELD>
void Untouched(const HELD& held, std::uint32_t from, std::uint32_t count, std::uint32_t head,
               std::vector<SECTOR_RUN>* out) {
  // With from 100, count 10 and sectors 103 and 104 held, this yields 100 to 102 and 105 to 109.
  std::uint32_t at = from;
  const std::uint32_t end = from + count;
  auto flush = [&](std::uint32_t upTo) {
    if (upTo > at) out->push_back({at, upTo - at});
  };
  for (auto it = held.lower_bound(from); it != held.end() && it->first < end; ++it) {
    flush(it->first);
    at = it->first + 1;
  }
  flush(end);
  // The head's sector is never part of the body.
  for (std::size_t i = 0; i < out->size(); ++i) {
    SECTOR_RUN& r = (*out)[i];
    if (head < r.start || head >= r.start + r.count) continue;
    // The tail is worked out before r.count is cut, and the push_back comes last because it may
    // move the vector's storage and leave r dangling.
    const SECTOR_RUN after{head + 1, r.start + r.count - head - 1};
    r.count = head - r.start;
    if (after.count) out->push_back(after);
  }
}

}  // namespace

HELD_WRITES* HoldingSwitchJournal() { return g_holding; }

bool HoldWrites(HELD_WRITES* holder) {
  if (g_holding || !holder) return false;
  g_holding = holder;
  return true;
}

void ReleaseHeldWrites(HELD_WRITES* holder) {
  // A journal that failed to register must not end the hold of the one that did.
  if (g_holding == holder) g_holding = nullptr;
}

SWITCH_JOURNAL::SWITCH_JOURNAL(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount)
    : disk_(disk), spanStart_(spanStart), spanCount_(spanCount) {
  if (spanCount_ == 0 || !HoldWrites(this)) holding_ = false;
}

SWITCH_JOURNAL::~SWITCH_JOURNAL() { Release(); }

// held_ is kept, because Commit releases first and then writes from it.
void SWITCH_JOURNAL::Release() {
  ReleaseHeldWrites(this);
  holding_ = false;
}

// A range that crosses the span's edge is not held, not even in part. For a span of 100 sectors
// from 1000, sectors 1095 to 1099 can be held, but 1095 to 1100 cannot.
bool SWITCH_JOURNAL::Holds(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) const {
  return holding_ && disk == disk_ && first >= spanStart_ &&
         std::uint64_t{first} + count <= std::uint64_t{spanStart_} + spanCount_;
}

bool SWITCH_JOURNAL::HoldWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) {
  if (!Holds(disk, first, count)) return false;
  // A write passes through only when passThrough_ accepts each of its sectors and none is held
  // already. If one were held, its older copy would later overwrite the newer data on the disk.
  if (passThrough_) {
    std::uint32_t through = 0;
    while (through < count && held_.count(first + through) == 0 && passThrough_(first + through)) ++through;
    if (through == count) return false;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < count; ++i)
    held_[first + i].assign(in + std::size_t{i} * kSectorSize, in + std::size_t{i + 1} * kSectorSize);
  return true;
}

// The buffer must already contain the disk's data, since sectors without a held copy are left as
// they are.
void SWITCH_JOURNAL::OverlayRead(const DRIVE_INFO* disk, std::uint32_t first, void* buffer,
                                 std::uint32_t count) const {
  if (!holding_ || disk != disk_) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (auto it = held_.lower_bound(first); it != held_.end() && it->first < std::uint64_t{first} + count; ++it)
    std::memcpy(out + std::size_t{it->first - first} * kSectorSize, it->second.data(), kSectorSize);
}

// The held sectors in runs, each run in one write (up to kRunLimit sectors), synced once.
ZKRESULT SWITCH_JOURNAL::WriteInPlace() {
  UNORDERED_WRITES unordered;
  std::vector<std::uint8_t> run;
  for (auto it = held_.begin(); it != held_.end();) {
    const std::uint32_t start = it->first;
    std::uint32_t n = 0;
    run.clear();
    while (it != held_.end() && it->first == start + n && n < kRunLimit) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      ++n;
      ++it;
    }
    if (ZKRESULT r = phyWrite(disk_, start, run.data(), n)) return r;
  }
  return unordered.End();
}

ZKRESULT SWITCH_JOURNAL::Commit(const std::vector<SECTOR_RUN>& freeRuns, bool* journaled) {
  // From here HoldWrite refuses, so the writes below are not taken back into held_ while it is
  // being walked.
  Release();
  if (journaled) *journaled = false;
  // What went through goes down before the head.
  if (passThrough_)
    if (ZKRESULT r = UNORDERED_WRITES().End()) return r;
  if (held_.empty()) return ZK_OK;
  // The index and the data, one after the other.
  std::vector<INDEX_ENTRY> index;
  // held_ runs in ascending order, so neighbours join: sectors 10, 11, 12 and 20 give the entries
  // {10, 3} and {20, 1}, and need becomes 1 index sector plus 4 data sectors.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (!index.empty() && index.back().start + index.back().count == it->first) index.back().count = index.back().count + 1;
    else index.push_back({it->first, 1});
  }
  const std::uint32_t indexSectors = static_cast<std::uint32_t>((index.size() + kIndexPerSector - 1) / kIndexPerSector);
  const std::uint64_t need = std::uint64_t{indexSectors} + held_.size();
  // Room: the free runs less what the held writes touch and the head, largest first.
  std::vector<SECTOR_RUN> room;
  const std::uint64_t spanEnd = std::uint64_t{spanStart_} + spanCount_;
  // Writing the head's sector in place would wipe the head while a replay may still need it, so in
  // this case no journal is made.
  const bool headHeld = held_.count(HeadSector()) != 0;
  // Free runs that reach outside the span are passed over whole, as ReadHead would reject such
  // extents. Sectors with held writes are cut out, since writing in place would destroy the
  // journal lying there.
  for (const SECTOR_RUN& r : freeRuns)
    if (r.count && r.start >= spanStart_ && std::uint64_t{r.start} + r.count <= spanEnd)
      Untouched(held_, r.start, r.count, HeadSector(), &room);
  // Largest first keeps the extents few, as the head has room for 56.
  std::sort(room.begin(), room.end(), [](const SECTOR_RUN& a, const SECTOR_RUN& b) { return a.count > b.count; });
  JOURNAL_HEAD head{};
  std::uint64_t got = 0;
  for (const SECTOR_RUN& r : room) {
    if (got >= need || head.extentCount == kMaxExtents) break;
    // The last extent is cut to fit: a need of 5 with runs of 4 and 3 takes 4 and 1.
    const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.count, need - got));
    head.extents[head.extentCount].start = r.start;
    head.extents[head.extentCount].count = take;
    head.extentCount = head.extentCount + 1;
    got += take;
  }
  // No held sector has been written yet, so a refusal leaves the disk's old contents in those
  // sectors.
  if ((got < need || headHeld) && refuseWithoutRoom_ != ZK_OK) {
    DbgPrint("SwitchJournal: no room for a journal of %lu sectors; the switch is refused\n",
             static_cast<std::uint32_t>(need));
    return refuseWithoutRoom_;
  }
  if (got < need || headHeld) {
    DbgPrint("SwitchJournal: no room for a journal of %lu sectors (%s); the switch is written in place\n",
             static_cast<std::uint32_t>(need), headHeld ? "the head's sector is written" : "free runs too small");
    return WriteInPlace();
  }

  // The body: index then data, made sector by sector as the extents are written (no second
  // copy of what is held), its CRC taken on the way.
  std::memcpy(head.magic, kHeadMagic, sizeof(kHeadMagic));
  head.spanStart = spanStart_;
  head.spanCount = spanCount_;
  head.runs = static_cast<std::uint32_t>(index.size());
  head.dataSectors = static_cast<std::uint32_t>(held_.size());
  head.indexSectors = indexSectors;
  {
    std::uint64_t next = 0;  // body sector
    auto data = held_.begin();
    // Makes the next body sector on each call, so the calls must follow body order. Index sectors
    // are padded with zeros: with 70 runs the first holds 64 entries and the second 6. The data
    // follows in the order of held_, from which the index was built.
    auto fill = [&](std::uint8_t* out) {
      if (next < indexSectors) {
        std::memset(out, 0, kSectorSize);
        const std::size_t first = static_cast<std::size_t>(next) * kIndexPerSector;
        const std::size_t n = std::min<std::size_t>(kIndexPerSector, index.size() - std::min(index.size(), first));
        if (n) std::memcpy(out, index.data() + first, n * sizeof(INDEX_ENTRY));
      } else {
        std::memcpy(out, data->second.data(), kSectorSize);
        ++data;
      }
      ++next;
    };
    std::vector<std::uint8_t> chunk(std::size_t{kRunLimit} * kSectorSize);
    std::uint32_t crc = 0;
    UNORDERED_WRITES unordered;
    for (std::uint32_t e = 0; e < head.extentCount; ++e)
      for (std::uint32_t done = 0; done < head.extents[e].count;) {
        const std::uint32_t n = std::min(kRunLimit, head.extents[e].count - done);
        for (std::uint32_t k = 0; k < n; ++k) fill(chunk.data() + std::size_t{k} * kSectorSize);
        crc = MoveMarkerCrcContinue(crc, chunk.data(), std::size_t{n} * kSectorSize);
        if (ZKRESULT r = phyWrite(disk_, head.extents[e].start + done, chunk.data(), n)) return r;
        done += n;
      }
    if (ZKRESULT r = unordered.End()) return r;
    head.bodyCrc = crc;
  }
  // Taken last, because it covers bodyCrc and the other fields before it.
  head.crc = MoveMarkerCrc(&head, offsetof(JOURNAL_HEAD, crc));
  // The commit: from here the next open makes the switch whole.
  if (ZKRESULT r = phyWrite(disk_, HeadSector(), &head, 1)) return r;
  // Set before the writes in place, so an error returned with *journaled true means that the
  // journal is on the disk to finish the switch.
  if (journaled) *journaled = true;
  // The head stays on the disk after this, until ClearSwitchJournal or a replay zeroes it.
  return WriteInPlace();
}

ZKRESULT ReplaySwitchJournal(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount, bool* replayed) {
  if (replayed) *replayed = false;
  if (!disk || spanCount == 0) return ERR_INVALID_PARAMETER;
  std::uint8_t sector[kSectorSize];
  const std::uint32_t headSector = spanStart + spanCount - 1;
  if (ZKRESULT r = phyRead(disk, headSector, sector, 1)) return r;
  JOURNAL_HEAD head;
  if (!ReadHead(sector, spanStart, spanCount, &head)) return ZK_OK;
  const std::size_t total = std::size_t{head.indexSectors} + head.dataSectors;
  // ReadHead has checked that the extents add up to this total, so the reads below fill the body
  // exactly.
  std::vector<std::uint8_t> body(total * kSectorSize);
  std::size_t at = 0;
  for (std::uint32_t e = 0; e < head.extentCount; ++e) {
    if (ZKRESULT r = phyRead(disk, head.extents[e].start, body.data() + at, head.extents[e].count)) return r;
    at += std::size_t{head.extents[e].count} * kSectorSize;
  }
  if (MoveMarkerCrc(body.data(), body.size()) != head.bodyCrc) {
    DbgPrint("ReplaySwitchJournal: the journal at %lu fails its checksum; left as it is\n", headSector);
    return ERR_DATA_CRC;
  }
  // Every run lies inside the span, off the head and the journal's own sectors, and the runs
  // together are the data.
  std::vector<INDEX_ENTRY> index(head.runs);
  std::memcpy(index.data(), body.data(), index.size() * sizeof(INDEX_ENTRY));
  std::uint64_t sum = 0;
  for (const INDEX_ENTRY& e : index) {
    const std::uint64_t s = e.start, n = e.count;
    if (n == 0 || s < spanStart || s + n > headSector) return ERR_DATA_CRC;
    // Two ranges overlap if each starts before the other ends: a run of 8 sectors from 200 does
    // not meet an extent from 208. A run over the journal would destroy the source that a repeated
    // replay needs.
    for (std::uint32_t x = 0; x < head.extentCount; ++x)
      if (s < std::uint64_t{head.extents[x].start} + head.extents[x].count && head.extents[x].start < s + n)
        return ERR_DATA_CRC;
    sum += n;
  }
  if (sum != head.dataSectors) return ERR_DATA_CRC;
  DbgPrint("ReplaySwitchJournal: %lu sectors in %lu runs made again from the journal at %lu\n",
           static_cast<std::uint32_t>(head.dataSectors), static_cast<std::uint32_t>(head.runs), headSector);
  {
    // The head stays until these writes have ended, so an interrupted replay can start again from
    // the beginning with the same result.
    UNORDERED_WRITES unordered;
    std::size_t from = std::size_t{head.indexSectors} * kSectorSize;
    for (const INDEX_ENTRY& e : index) {
      if (ZKRESULT r = phyWrite(disk, e.start, body.data() + from, e.count)) return r;
      from += std::size_t{e.count} * kSectorSize;
    }
    if (ZKRESULT r = unordered.End()) return r;
  }
  if (replayed) *replayed = true;
  return ClearSwitchJournal(disk, headSector);
}

// A read error also gives false. True vouches for the head alone: the replay may still return
// ERR_DATA_CRC for the body.
bool FindSwitchJournal(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount) {
  std::uint8_t sector[kSectorSize];
  JOURNAL_HEAD head;
  return disk && spanCount != 0 && phyRead(disk, spanStart + spanCount - 1, sector, 1) == ZK_OK &&
         ReadHead(sector, spanStart, spanCount, &head);
}

// Zeroing the head is enough. The body stays on the disk, but ReadHead now fails on the magic and
// nothing leads to it.
ZKRESULT ClearSwitchJournal(DRIVE_INFO* disk, std::uint32_t headSector) {
  if (!disk) return ERR_INVALID_PARAMETER;
  const std::uint8_t zero[kSectorSize] = {};
  return phyWrite(disk, headSector, zero, 1);
}
