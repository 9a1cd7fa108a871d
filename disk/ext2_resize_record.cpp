/*
 * Turns the resize record into a fixed little-endian byte layout inside a superblock image and
 * back. Only memory is touched: the caller reads the superblock from the disk and writes it back.
 * Storing and reading use the same field offsets and the same CRC range, and a record is accepted
 * only when signature, CRC and stage all hold.
 */
#include "disk/ext2_resize_record.h"

#include <cstring>

#include "disk/move_marker.h"
#include "foundation/endian.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE32;

namespace {

constexpr char kSignature[8] = {'Z', 'K', 'E', '2', 'R', 'S', 'Z', '1'};
// Field offsets inside the record.
constexpr std::size_t kStage = 8, kType = 9, kOldSectors = 12, kNewSectors = 16, kOldBlocks = 20, kNewBlocks = 24,
                      kJournalBlock = 28, kJournalBlocks = 32, kJournalCrc = 36, kCrc = 40;
static_assert(kCrc + 4 <= kExt2ResizeRecordSize);
// 0x3C0 + 0x3C = 0x3FC: the record stops exactly where the superblock's last four bytes, its
// checksum, begin.
static_assert(kExt2ResizeRecordOffset + kExt2ResizeRecordSize <= kExt2SuperblockSize - 4);

}  // namespace

bool ReadExt2ResizeRecord(const std::uint8_t* superblock, EXT2_RESIZE_RECORD* record) {
  const std::uint8_t* r = superblock + kExt2ResizeRecordOffset;
  if (std::memcmp(r, kSignature, sizeof kSignature) != 0) return false;
  if (LoadLE32(r + kCrc) != MoveMarkerCrc(r, kCrc)) return false;
  EXT2_RESIZE_RECORD out;
  out.stage = r[kStage];
  out.typeByte = r[kType];
  out.oldSectors = LoadLE32(r + kOldSectors);
  out.newSectors = LoadLE32(r + kNewSectors);
  out.oldBlocks = LoadLE32(r + kOldBlocks);
  out.newBlocks = LoadLE32(r + kNewBlocks);
  out.journalBlock = LoadLE32(r + kJournalBlock);
  out.journalBlocks = LoadLE32(r + kJournalBlocks);
  out.journalCrc = LoadLE32(r + kJournalCrc);
  if (out.stage != kExt2ResizeMoving && out.stage != kExt2ResizeCommitting) return false;
  // Copied out only after every check, so a refused record leaves the caller's untouched; a null
  // pointer just asks whether one is there.
  if (record) *record = out;
  return true;
}

void StoreExt2ResizeRecord(std::uint8_t* superblock, const EXT2_RESIZE_RECORD& record) {
  std::uint8_t* r = superblock + kExt2ResizeRecordOffset;
  // Bytes 10 and 11 belong to no field but lie under the CRC; zeroing first gives them a fixed
  // value.
  std::memset(r, 0, kExt2ResizeRecordSize);
  std::memcpy(r, kSignature, sizeof kSignature);
  r[kStage] = record.stage;
  r[kType] = record.typeByte;
  StoreLE32(r + kOldSectors, record.oldSectors);
  StoreLE32(r + kNewSectors, record.newSectors);
  StoreLE32(r + kOldBlocks, record.oldBlocks);
  StoreLE32(r + kNewBlocks, record.newBlocks);
  StoreLE32(r + kJournalBlock, record.journalBlock);
  StoreLE32(r + kJournalBlocks, record.journalBlocks);
  StoreLE32(r + kJournalCrc, record.journalCrc);
  // Stored last, because it covers the 40 bytes before it, signature included.
  StoreLE32(r + kCrc, MoveMarkerCrc(r, kCrc));
}

void ClearExt2ResizeRecord(std::uint8_t* superblock) {
  std::memset(superblock + kExt2ResizeRecordOffset, 0, kExt2ResizeRecordSize);
}
