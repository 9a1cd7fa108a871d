#include "disk/netware_resize_marker.h"

#include <cstring>

#include "disk/move_marker.h"
#include "disk/phy_io.h"
#include "foundation/endian.h"

namespace {
constexpr char kMagic[8] = {'N', 'W', 'R', 'E', 'S', 'I', 'Z', 'E'};
constexpr std::size_t kCrcAt = 508;  // the CRC's place in the record sector
}  // namespace

void BuildNwResizeRecord(const NW_RESIZE_RECORD& record, std::uint8_t out[kNwResizeRecordSectors * 512]) {
  std::memset(out, 0, kNwResizeRecordSectors * 512);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[8] = record.oldType;
  zk::StoreLE32(out + 12, record.oldAreaSize);
  zk::StoreLE32(out + 16, record.newAreaSize);
  zk::StoreLE32(out + 20, record.oldDataStart);
  zk::StoreLE32(out + 24, record.newDataStart);
  zk::StoreLE32(out + 28, static_cast<std::uint32_t>(record.homeShift));
  zk::StoreLE32(out + 32, record.homesBefore);
  zk::StoreLE32(out + 36, record.homesAfter);
  std::memcpy(out + 512, record.oldTable, 512);
  std::memcpy(out + 1024, record.newTable, 512);
  const std::uint32_t crc = MoveMarkerCrcContinue(MoveMarkerCrc(out, kCrcAt), out + 512, 1024);
  zk::StoreLE32(out + kCrcAt, crc);
}

bool ReadNwResizeRecord(const std::uint8_t in[kNwResizeRecordSectors * 512], NW_RESIZE_RECORD* record) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (MoveMarkerCrcContinue(MoveMarkerCrc(in, kCrcAt), in + 512, 1024) != zk::LoadLE32(in + kCrcAt)) return false;
  record->oldType = in[8];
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
  if (count < kNwResizeRecordSector + kNwResizeRecordSectors) return false;
  std::uint8_t sectors[kNwResizeRecordSectors * 512];
  if (phyRead(disk, first + kNwResizeRecordSector, sectors, kNwResizeRecordSectors) != ZK_OK) return false;
  return ReadNwResizeRecord(sectors, record);
}
