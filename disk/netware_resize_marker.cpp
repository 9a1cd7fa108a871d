/*
 * Packs a resize plan into 1536 bytes and reads it back, refusing bytes that fail the magic, the
 * CRC or a count limit. The kind byte at offset 9 picks one of three layouts, so an offset changed
 * in the builder has to change in the reader too. Magic, old type, kind and CRC keep their places
 * in every layout. FindNwResizeRecord reads the candidate sectors and passes them to
 * ReadNwResizeRecord; nothing here writes to the disk.
 */
#include "disk/netware_resize_marker.h"

#include <algorithm>
#include <cstring>

#include "disk/move_marker.h"
#include "disk/phy_io.h"
#include "foundation/endian.h"

namespace {
// Eight letters without a terminator, so sizeof covers just what is stored and compared.
constexpr char kMagic[8] = {'N', 'W', 'R', 'E', 'S', 'I', 'Z', 'E'};
constexpr std::size_t kCrcAt = 508;  // the CRC's place in the record sector
}  // namespace

void BuildNwResizeRecord(const NW_RESIZE_RECORD& record, std::uint8_t out[kNwResizeRecordSectors * 512]) {
  // Clearing first gives unused slots and gaps a fixed value; the CRC covers them as well, and
  // stray bytes would otherwise reach the disk.
  std::memset(out, 0, kNwResizeRecordSectors * 512);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[8] = record.oldType;
  out[9] = record.kind;
  if (record.kind == kNwResizeKindEndKept) {
    out[10] = record.sectorsPerBlock;
    out[11] = record.tableCopy;
    zk::StoreLE32(out + 12, record.oldStart);
    zk::StoreLE32(out + 16, record.newStart);
    zk::StoreLE32(out + 20, record.newSize);
    zk::StoreLE32(out + 24, record.newAreaSize);
    zk::StoreLE32(out + 28, record.newDataStart);
    zk::StoreLE32(out + 32, record.newDataSize);
    zk::StoreLE32(out + 36, record.partitionId);
    zk::StoreLE32(out + 40, record.recordAt);
    // The clamp keeps the list clear of the CRC: 28 entries of 16 bytes from offset 48 end at 496,
    // below 508. The clamped count is the one stored, so the reader's limit accepts it.
    const std::uint32_t count = std::min(record.carriedCount, kNwMaxCarriedBlocks);
    zk::StoreLE32(out + 44, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* at = out + 48 + 16 * i;
      zk::StoreLE32(at, record.carried[i].index);
      zk::StoreLE32(at + 4, record.carried[i].value);
      zk::StoreLE32(at + 8, record.carried[i].errors);
      zk::StoreLE32(at + 12, record.carried[i].crc);
    }
    std::memcpy(out + 512, record.newTable, 512);
    std::memcpy(out + 1024, record.definition, 512);
    // The CRC runs over bytes 0 to 507 and goes on at 512, passing over its own four bytes. It has
    // to come last, once all three sectors are filled.
    zk::StoreLE32(out + kCrcAt, MoveMarkerCrcContinue(MoveMarkerCrc(out, kCrcAt), out + 512, 1024));
    return;
  }
  if (record.kind == kNwResizeKindSwitch || record.kind == kNwResizeKindSwitchMember) {
    // Both lists fit at their limits: 16 members end at 48 + 256 = 304 in the first sector, and 80
    // extents of 12 bytes end at 512 + 960 = 1472 of 1536.
    const std::uint32_t members = std::min(record.memberCount, kNwMaxSwitchMembers);
    const std::uint32_t extents = std::min(record.extentCount, kNwMaxSwitchExtents);
    zk::StoreLE32(out + 12, members);
    zk::StoreLE32(out + 16, extents);
    zk::StoreLE32(out + 20, record.journalRuns);
    zk::StoreLE32(out + 24, record.indexSectors);
    zk::StoreLE32(out + 28, record.dataSectors);
    zk::StoreLE32(out + 32, record.bodyCrc);
    for (std::uint32_t i = 0; i < members; ++i) {
      std::uint8_t* at = out + 48 + 16 * i;
      zk::StoreLE32(at, record.members[i].partitionId);
      zk::StoreLE32(at + 4, record.members[i].start);
      zk::StoreLE32(at + 8, record.members[i].count);
      at[12] = record.members[i].oldType;
    }
    for (std::uint32_t i = 0; i < extents; ++i) {
      std::uint8_t* at = out + 512 + 12 * i;
      zk::StoreLE32(at, record.extents[i].member);
      zk::StoreLE32(at + 4, record.extents[i].start);
      zk::StoreLE32(at + 8, record.extents[i].count);
    }
    zk::StoreLE32(out + kCrcAt, MoveMarkerCrcContinue(MoveMarkerCrc(out, kCrcAt), out + 512, 1024));
    return;
  }
  zk::StoreLE32(out + 12, record.oldAreaSize);
  zk::StoreLE32(out + 16, record.newAreaSize);
  zk::StoreLE32(out + 20, record.oldDataStart);
  zk::StoreLE32(out + 24, record.newDataStart);
  // A negative shift is stored as its two's complement, -8 as 0xFFFFFFF8, and the reader's cast
  // turns it back.
  zk::StoreLE32(out + 28, static_cast<std::uint32_t>(record.homeShift));
  zk::StoreLE32(out + 32, record.homesBefore);
  zk::StoreLE32(out + 36, record.homesAfter);
  // Here the old table takes the second sector and the new one the third; in the end-kept layout
  // the new table is in the second.
  std::memcpy(out + 512, record.oldTable, 512);
  std::memcpy(out + 1024, record.newTable, 512);
  const std::uint32_t crc = MoveMarkerCrcContinue(MoveMarkerCrc(out, kCrcAt), out + 512, 1024);
  zk::StoreLE32(out + kCrcAt, crc);
}

// Fills just the fields of the kind it finds and leaves the others as they were. A refusal after
// the CRC check has already changed some fields, so the record counts only when the result is
// true.
bool ReadNwResizeRecord(const std::uint8_t in[kNwResizeRecordSectors * 512], NW_RESIZE_RECORD* record) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (MoveMarkerCrcContinue(MoveMarkerCrc(in, kCrcAt), in + 512, 1024) != zk::LoadLE32(in + kCrcAt)) return false;
  record->oldType = in[8];
  // Records written before there were two kinds hold 0 here: the hot-fix area kind.
  record->kind = in[9];
  if (record->kind == kNwResizeKindEndKept) {
    record->sectorsPerBlock = in[10];
    record->tableCopy = in[11];
    record->oldStart = zk::LoadLE32(in + 12);
    record->newStart = zk::LoadLE32(in + 16);
    record->newSize = zk::LoadLE32(in + 20);
    record->newAreaSize = zk::LoadLE32(in + 24);
    record->newDataStart = zk::LoadLE32(in + 28);
    record->newDataSize = zk::LoadLE32(in + 32);
    record->partitionId = zk::LoadLE32(in + 36);
    record->recordAt = zk::LoadLE32(in + 40);
    record->carriedCount = zk::LoadLE32(in + 44);
    // A matching CRC doesn't bound the count, and the loop below writes into a fixed array of 28.
    if (record->carriedCount > kNwMaxCarriedBlocks) return false;
    for (std::uint32_t i = 0; i < record->carriedCount; ++i) {
      const std::uint8_t* at = in + 48 + 16 * i;
      // The values go in by position, so their order must follow the fields of NW_CARRIED_BLOCK.
      record->carried[i] = {zk::LoadLE32(at), zk::LoadLE32(at + 4), zk::LoadLE32(at + 8), zk::LoadLE32(at + 12)};
    }
    std::memcpy(record->newTable, in + 512, 512);
    std::memcpy(record->definition, in + 1024, 512);
    return true;
  }
  if (record->kind == kNwResizeKindSwitch || record->kind == kNwResizeKindSwitchMember) {
    record->memberCount = zk::LoadLE32(in + 12);
    record->extentCount = zk::LoadLE32(in + 16);
    // A step needs at least its first member, the partition that holds the record; no extents at
    // all is accepted.
    if (record->memberCount == 0 || record->memberCount > kNwMaxSwitchMembers ||
        record->extentCount > kNwMaxSwitchExtents)
      return false;
    record->journalRuns = zk::LoadLE32(in + 20);
    record->indexSectors = zk::LoadLE32(in + 24);
    record->dataSectors = zk::LoadLE32(in + 28);
    record->bodyCrc = zk::LoadLE32(in + 32);
    for (std::uint32_t i = 0; i < record->memberCount; ++i) {
      const std::uint8_t* at = in + 48 + 16 * i;
      record->members[i] = {zk::LoadLE32(at), zk::LoadLE32(at + 4), zk::LoadLE32(at + 8), at[12]};
    }
    for (std::uint32_t i = 0; i < record->extentCount; ++i) {
      const std::uint8_t* at = in + 512 + 12 * i;
      record->extents[i] = {zk::LoadLE32(at), zk::LoadLE32(at + 4), zk::LoadLE32(at + 8)};
    }
    return true;
  }
  // Only the area kind is left here, and an unknown kind is refused rather than read with the
  // wrong layout.
  if (record->kind != kNwResizeKindArea) return false;
  record->oldAreaSize = zk::LoadLE32(in + 12);
  record->newAreaSize = zk::LoadLE32(in + 16);
  record->oldDataStart = zk::LoadLE32(in + 20);
  record->newDataStart = zk::LoadLE32(in + 24);
  record->homeShift = static_cast<std::int32_t>(zk::LoadLE32(in + 28));
  record->homesBefore = zk::LoadLE32(in + 32);
  record->homesAfter = zk::LoadLE32(in + 36);
  std::memcpy(record->oldTable, in + 512, 512);
  std::memcpy(record->newTable, in + 1024, 512);
  return true;
}

bool FindNwResizeRecord(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count, NW_RESIZE_RECORD* record) {
  // The partition must reach past sector 42, so at least 43 sectors; that covers the three at
  // sector 8 as well.
  if (count < kNwResizeRecordSector + kNwResizeRecordSectors) return false;
  std::uint8_t sectors[kNwResizeRecordSectors * 512];
  // A failed read and an invalid record are treated alike: both go on to the other place.
  if (phyRead(disk, first + kNwResizeRecordSector, sectors, kNwResizeRecordSectors) == ZK_OK &&
      ReadNwResizeRecord(sectors, record))
    return true;
  // An end-kept resize whose new head covers sectors 40 to 42 of the old extent keeps it at 8.
  return phyRead(disk, first + kNwResizeRecordOtherSector, sectors, kNwResizeRecordSectors) == ZK_OK &&
         ReadNwResizeRecord(sectors, record) && record->kind == kNwResizeKindEndKept &&
         record->recordAt == kNwResizeRecordOtherSector && record->oldStart == first;
}
