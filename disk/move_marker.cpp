/*
 * Records an unfinished partition move on the disk itself and carries it to its end after an
 * interruption. A pointer in the sector where the move's span starts names two record sectors and
 * a copy of the boot sector. Each progress step rewrites one of the two records, so the other
 * survives a cut. ResumeInterruptedMove follows pointer and records, copies what is left chunk by
 * chunk, and lets FinishMoveMarkers put the boot sector and the final table entry in place. Data
 * must reach the disk before the progress that counts it.
 */
#include "disk/move_marker.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "disk/drive_info.h"
#include "disk/fat_type_sector.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

using zk::LeU32;

constexpr char kPointerMagic[8] = {'Z', 'K', 'M', 'O', 'V', 'E', 'P', '1'};
constexpr char kRecordMagic[8] = {'Z', 'K', 'M', 'O', 'V', 'E', 'R', '1'};
// The second copy of the 24 pointer bytes fills 480 to 503, so the last eight bytes of the sector
// stay zero and it never carries the 0xAA55 boot signature.
constexpr std::size_t kPointerTailOffset = 480;
// The type of the table entry while a forward move's boot sector is not yet in place.
constexpr std::uint8_t kInProgressType = 0x3C;
// The resume's chunk when the areas lie apart: big enough to stream, small enough to hold.
constexpr std::uint32_t kResumeChunkSectors = 2048;

struct MOVE_POINTER_FIELDS {
  char magic[8];
  LeU32 records[2];
  LeU32 bootCopy;
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(MOVE_POINTER_FIELDS) == 24);

// The fields up to bootCrc take 60 bytes and the padding runs to 508, which puts the checksum in
// the last four bytes of the sector.
struct MOVE_RECORD_SECTOR {
  char magic[8];
  LeU32 sequence;
  LeU32 source, destination, size;
  // Sectors already copied when the move runs forwards, but sectors still to copy when it runs the
  // other way.
  LeU32 progress;
  LeU32 tableSector;
  std::uint8_t slot;
  std::uint8_t finalType;
  std::uint8_t reserved[2];
  LeU32 backupBoot, hidden;
  LeU32 records[2];
  LeU32 bootCopy, bootCrc;
  std::uint8_t unused[508 - 60];
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(MOVE_RECORD_SECTOR) == kSectorSize);

// The type text sits at 54 in FAT12 and FAT16 boot sectors and at 82 in FAT32 ones; both are
// tried. The resume asks this before it patches a sector, so other data is left unchanged.
bool IsFatBootSector(const std::uint8_t* s) {
  if (zk::LoadLE16(s + 510) != 0xAA55) return false;
  return std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0;
}

bool ParsePointer(const std::uint8_t* at, MOVE_RECORD* record) {
  MOVE_POINTER_FIELDS f;
  std::memcpy(&f, at, sizeof(f));
  if (std::memcmp(f.magic, kPointerMagic, sizeof(kPointerMagic)) != 0) return false;
  if (MoveMarkerCrc(&f, offsetof(MOVE_POINTER_FIELDS, crc)) != f.crc) return false;
  record->records[0] = f.records[0];
  record->records[1] = f.records[1];
  record->bootCopy = f.bootCopy;
  return true;
}

}  // namespace

std::uint32_t MoveMarkerCrc(const void* bytes, std::size_t size) { return MoveMarkerCrcContinue(0, bytes, size); }

// The inversions on entry and exit cancel between calls, so feeding A and then B with the first
// result gives the CRC-32 of A followed by B. A start value of 0 begins a new checksum.
std::uint32_t MoveMarkerCrcContinue(std::uint32_t crc, const void* bytes, std::size_t size) {
  // Eight tables, eight bytes a step (journals run to megabytes).
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // Entry t[k][i] is the effect of byte i with k zero bytes after it, which lets eight lookups
    // be combined by XOR in one step.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (; size >= 8; size -= 8, p += 8) {
    const std::uint32_t lo = c ^ zk::LoadLE32(p);
    const std::uint32_t hi = zk::LoadLE32(p + 4);
    c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
        tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^ tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
  }
  for (; size > 0; --size, ++p) c = tables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void BuildMovePointer(const MOVE_RECORD& record, std::uint8_t* sector) {
  std::memset(sector, 0, kSectorSize);
  MOVE_POINTER_FIELDS f{};
  std::memcpy(f.magic, kPointerMagic, sizeof(kPointerMagic));
  f.records[0] = record.records[0];
  f.records[1] = record.records[1];
  f.bootCopy = record.bootCopy;
  f.crc = MoveMarkerCrc(&f, offsetof(MOVE_POINTER_FIELDS, crc));
  std::memcpy(sector, &f, sizeof(f));
  std::memcpy(sector + kPointerTailOffset, &f, sizeof(f));
}

// The copy at the tail is tried only when the head fails its magic or checksum; one intact copy is
// enough.
bool ReadMovePointer(const std::uint8_t* sector, MOVE_RECORD* record) {
  return ParsePointer(sector, record) || ParsePointer(sector + kPointerTailOffset, record);
}

void BuildMoveRecord(const MOVE_RECORD& r, std::uint8_t* sector) {
  MOVE_RECORD_SECTOR s{};
  std::memcpy(s.magic, kRecordMagic, sizeof(kRecordMagic));
  s.sequence = r.sequence;
  s.source = r.source;
  s.destination = r.destination;
  s.size = r.size;
  s.progress = r.progress;
  s.tableSector = r.tableSector;
  s.slot = r.slot;
  s.finalType = r.finalType;
  s.backupBoot = r.backupBoot;
  s.hidden = r.hidden;
  s.records[0] = r.records[0];
  s.records[1] = r.records[1];
  s.bootCopy = r.bootCopy;
  s.bootCrc = r.bootCrc;
  s.crc = MoveMarkerCrc(&s, offsetof(MOVE_RECORD_SECTOR, crc));
  std::memcpy(sector, &s, sizeof(s));
}

bool ReadMoveRecord(const std::uint8_t* sector, MOVE_RECORD* r) {
  MOVE_RECORD_SECTOR s;
  std::memcpy(&s, sector, sizeof(s));
  if (std::memcmp(s.magic, kRecordMagic, sizeof(kRecordMagic)) != 0) return false;
  if (MoveMarkerCrc(&s, offsetof(MOVE_RECORD_SECTOR, crc)) != s.crc) return false;
  r->sequence = s.sequence;
  r->source = s.source;
  r->destination = s.destination;
  r->size = s.size;
  r->progress = s.progress;
  r->tableSector = s.tableSector;
  r->slot = s.slot;
  r->finalType = s.finalType;
  r->backupBoot = s.backupBoot;
  r->hidden = s.hidden;
  r->records[0] = s.records[0];
  r->records[1] = s.records[1];
  r->bootCopy = s.bootCopy;
  r->bootCrc = s.bootCrc;
  // The resume relies on these limits: equal places would give a distance and chunk of 0 and a
  // loop that never advances, and progress above size would wrap its subtractions. The caller's
  // record is already filled when this check fails.
  return r->size != 0 && r->source != r->destination && r->progress <= r->size;
}

ZKRESULT WriteMoveProgress(DRIVE_INFO* disk, MOVE_RECORD* record) {
  ++record->sequence;
  std::uint8_t s[kSectorSize];
  BuildMoveRecord(*record, s);
  // The parity of the sequence picks the sector: after sequence 6 in records[0], 7 goes to
  // records[1]. A write cut halfway therefore spoils only the older record.
  return phyWrite(disk, record->records[record->sequence & 1], s, 1);
}

ZKRESULT FinishMoveMarkers(DRIVE_INFO* disk, const MOVE_RECORD& record) {
  std::uint8_t table[kSectorSize];
  if (ZKRESULT r = phyRead(disk, record.tableSector, table, 1)) return r;
  const std::uint8_t bootFlag = table[kTableEntriesOffset + 16 * record.slot];
  std::uint8_t boot[kSectorSize];
  if (ZKRESULT r = phyRead(disk, record.bootCopy, boot, 1)) return r;
  // The saved boot sector is verified before the first write, so a damaged copy leaves the disk as
  // it was.
  if (MoveMarkerCrc(boot, kSectorSize) != record.bootCrc) return ERR_INVALID_PARAMETER;
  const std::uint32_t last = record.destination + record.size - 1;
  // A FAT volume gets its type sector at the new place before its boot sector makes it whole
  // there: a cut before the final type then gives that type back (disk/fat_type_sector.h). The
  // markers, still needed until then, keep their sectors.
  const auto notAMarker = [&record](std::uint32_t sector, std::uint32_t) {
    return sector != record.records[0] && sector != record.records[1] && sector != record.bootCopy;
  };
  if (ZKRESULT r = WriteFatTypeSector(disk, record.destination, record.size, record.finalType, boot, notAMarker)) return r;
  if (record.Forwards()) {
    // The boot sector written next lands on the pointer, after which the move can no longer be
    // found. The entry must already have its new place and size by then.
    if (ZKRESULT r = WriteTableEntry(disk, record.tableSector, record.slot, record.destination, last, bootFlag,
                                     kInProgressType))
      return r;
  }
  if (ZKRESULT r = phyWrite(disk, record.destination, boot, 1)) return r;
  if (ZKRESULT r = WriteTableEntry(disk, record.tableSector, record.slot, record.destination, last, bootFlag,
                                   record.finalType))
    return r;
  if (record.Forwards()) return ZK_OK;
  // Moving towards the end, the pointer stays behind in the space the partition left: cleared, so
  // that no later entry starting there is taken for this move.
  const std::uint8_t zeros[kSectorSize] = {};
  return phyWrite(disk, record.source, zeros, 1);
}

bool FindInterruptedMove(DRIVE_INFO* disk, std::uint32_t spanStart, MOVE_RECORD* record) {
  std::uint8_t s[kSectorSize];
  MOVE_RECORD places;
  if (phyRead(disk, spanStart, s, 1) != ZK_OK || !ReadMovePointer(s, &places)) return false;
  bool found = false;
  for (std::uint32_t sector : places.records) {
    MOVE_RECORD r;
    if (phyRead(disk, sector, s, 1) != ZK_OK || !ReadMoveRecord(s, &r)) continue;
    // A record counts only if it names the same marker sectors as the pointer and the same span,
    // which rules out one left by a different move.
    if (r.records[0] != places.records[0] || r.records[1] != places.records[1] || r.bootCopy != places.bootCopy ||
        r.SpanStart() != spanStart)
      continue;
    // Of two valid records the higher sequence holds the latest progress. One unreadable or
    // damaged record does not stop the search.
    if (!found || r.sequence > record->sequence) *record = r;
    found = true;
  }
  return found;
}

ZKRESULT ResumeInterruptedMove(TABLE_SECTOR_RECORD* table, DRIVE_INFO* disk, std::uint32_t tableSector,
                               std::uint8_t slot, bool* found) {
  *found = false;
  PARTITION_TABLE_ENTRY& entry = table->entries[slot];
  // Summed in 64 bits, so an entry pointing past the 32-bit sector range is passed over instead of
  // wrapping to a low sector.
  const std::uint64_t first = std::uint64_t{tableSector} + entry.relativeStart;
  if (first > 0xFFFFFFFFu) return ZK_OK;
  MOVE_RECORD record;
  if (!FindInterruptedMove(disk, static_cast<std::uint32_t>(first), &record)) return ZK_OK;
  // Both the table sector and the slot must match, or another entry starting at the same sector
  // would take over this move.
  if (record.tableSector != tableSector || record.slot != slot) return ZK_OK;
  *found = true;
  DbgPrint("ResumeInterruptedMove: %lu sectors from %lu to %lu, %lu done\n", record.size, record.source,
           record.destination, record.Forwards() ? record.progress : record.size - record.progress);

  const std::uint32_t distance =
      record.Forwards() ? record.source - record.destination : record.destination - record.source;
  // When old and new areas overlap, a chunk is no longer than the distance, so it never overwrites
  // its own source and can be repeated after a cut. With source 1100, destination 1000 and size
  // 5000, a chunk is 100 sectors: it reads 1100 to 1199 and writes 1000 to 1099.
  const std::uint32_t chunk = distance < record.size ? std::min(distance, kResumeChunkSectors) : kResumeChunkSectors;
  std::vector<std::uint8_t> buffer(std::size_t{chunk} * kSectorSize);
  // Every sector of the rest is copied (the file system's map of used blocks cannot be trusted
  // over a half-moved area), except the destination's first sector and the marker sectors.
  auto skipped = [&](std::uint32_t at) {
    return at == record.destination || at == record.records[0] || at == record.records[1] || at == record.bootCopy;
  };
  auto copy = [&](std::uint32_t a, std::uint32_t n) -> ZKRESULT {
    if (ZKRESULT r = phyRead(disk, record.source + a, buffer.data(), n)) return r;
    UNORDERED_WRITES unordered;
    // backupBoot is an offset within the partition, with 0 for none. Its hidden-sector count at
    // byte 28 is changed in the buffer only, so the source stays as it was.
    if (record.backupBoot != 0 && record.backupBoot >= a && record.backupBoot - a < n) {
      std::uint8_t* s = buffer.data() + std::size_t{record.backupBoot - a} * kSectorSize;
      if (IsFatBootSector(s)) zk::StoreLE32(s + 28, record.hidden);
    }
    // Writes each unbroken run between skipped sectors in one call; with only sector 5 of 10
    // skipped, 0 to 4 and 6 to 9 go out separately.
    for (std::uint32_t i = 0; i < n;) {
      if (skipped(record.destination + a + i)) {
        ++i;
        continue;
      }
      std::uint32_t j = i + 1;
      while (j < n && !skipped(record.destination + a + j)) ++j;
      if (ZKRESULT r = phyWrite(disk, record.destination + a + i, buffer.data() + std::size_t{i} * kSectorSize, j - i))
        return r;
      i = j;
    }
    return unordered.End();
  };
  if (record.Forwards()) {
    while (record.progress < record.size) {
      const std::uint32_t n = std::min(chunk, record.size - record.progress);
      if (ZKRESULT r = copy(record.progress, n)) return r;
      record.progress += n;
      if (ZKRESULT r = WriteMoveProgress(disk, &record)) return r;
    }
  } else {
    // Works from the end down, as the destination lies above the source. With progress 5000 and a
    // chunk of 2048, sectors 2952 to 4999 are copied and progress becomes 2952. At 0 the loop is
    // skipped and only the finishing steps run again.
    while (record.progress > 0) {
      const std::uint32_t n = std::min(chunk, record.progress);
      if (ZKRESULT r = copy(record.progress - n, n)) return r;
      record.progress -= n;
      if (ZKRESULT r = WriteMoveProgress(disk, &record)) return r;
    }
  }
  if (ZKRESULT r = FinishMoveMarkers(disk, record)) return r;
  std::uint8_t s[kSectorSize];
  // FinishMoveMarkers changed the entry on disk only, so the caller's table takes it over from
  // there; its other entries are not touched.
  if (ZKRESULT r = phyRead(disk, tableSector, s, 1)) return r;
  std::memcpy(&entry, s + kTableEntriesOffset + 16 * slot, sizeof(entry));
  return ZK_OK;
}
