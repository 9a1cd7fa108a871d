#include "engine/operations/volume_head.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/fat_type_sector.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/operations/image_restore.h"

namespace {

constexpr std::uint32_t kSectorBytes = 512;

}  // namespace

ZKRESULT VOLUME_HEAD::Begin(std::uint32_t handle, std::uint32_t partitionSectors, bool verify) {
  const std::uint32_t count = std::min(kSectors, partitionSectors);
  try {
    held_.assign(std::size_t{count} * kSectorBytes, 0);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  handle_ = handle;
  verify_ = verify;
  if (count == 0) return ZK_OK;
  if (ZKRESULT r = WriteAndVerifySectors(handle_, 0, held_.data(), count, verify_)) return r;
  holding_ = true;
  unordered_.emplace();
  return ZK_OK;
}

ZKRESULT VOLUME_HEAD::Write(std::uint32_t first, const void* data, std::uint32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t headSectors = static_cast<std::uint32_t>(held_.size() / kSectorBytes);
  if (holding_ && first < headSectors && count > 0) {
    const std::uint32_t kept = std::min(count, headSectors - first);
    std::memcpy(held_.data() + std::size_t{first} * kSectorBytes, bytes, std::size_t{kept} * kSectorBytes);
    first += kept;
    count -= kept;
    bytes += std::size_t{kept} * kSectorBytes;
  }
  if (count == 0) return ZK_OK;
  return WriteAndVerifySectors(handle_, first, bytes, count, verify_);
}

ZKRESULT VOLUME_HEAD::Finish() {
  if (!holding_) return ZK_OK;
  // Everything written since Begin reaches the disk before any of the head does.
  if (unordered_) {
    const ZKRESULT r = unordered_->End();
    unordered_.reset();
    if (r != ZK_OK) return r;
  }
  if (ZKRESULT r = RecordFatType()) return r;
  // The sectors after the first, then the first alone: a cut inside these writes leaves no boot
  // sector over a head that is not all there.
  const auto sectors = static_cast<std::uint32_t>(held_.size() / kSectorBytes);
  if (sectors > 1)
    if (ZKRESULT r = WriteAndVerifySectors(handle_, 1, held_.data() + kSectorBytes, sectors - 1, verify_)) return r;
  if (ZKRESULT r = WriteAndVerifySectors(handle_, 0, held_.data(), 1, verify_)) return r;
  holding_ = false;
  return ZK_OK;
}

ZKRESULT VOLUME_HEAD::Abandon() {
  holding_ = false;
  if (!unordered_) return ZK_OK;
  const ZKRESULT r = unordered_->End();
  unordered_.reset();
  return r;
}

ZKRESULT VOLUME_HEAD::RecordFatType() {
  if (keptType_ == 0 || keptType_ == kVolumeInProgressType || held_.size() < kSectorBytes) return ZK_OK;
  FAT_INFO info;
  if (FatInfoFromBootSector(held_.data(), &info) != ZK_OK) return ZK_OK;  // not a FAT volume
  const std::uint32_t value = FatTypeRecord(info.fatType, keptType_);
  const std::uint64_t headSectors = held_.size() / kSectorBytes;
  std::uint8_t sector[kSectorBytes];
  for (std::uint32_t copy = 0; copy < info.fatCount; ++copy) {
    const std::uint64_t at = info.reservedSectors + std::uint64_t{copy} * info.sectorsPerFat;
    if (at < headSectors) {
      // Held: it goes to the disk with the head.
      StoreFatEntryOne(info.fatType, held_.data() + at * kSectorBytes, value);
      continue;
    }
    if (at > 0xFFFFFFFFu) break;
    if (ZKRESULT r = zkLogRead(handle_, static_cast<std::uint32_t>(at), sector, 1)) return r;
    StoreFatEntryOne(info.fatType, sector, value);
    if (ZKRESULT r = WriteAndVerifySectors(handle_, static_cast<std::uint32_t>(at), sector, 1, verify_)) return r;
  }
  return ZK_OK;
}

ZKRESULT ReleaseFatType(PI* pi, std::uint8_t type, const std::function<ZKRESULT()>& giveTableType) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  std::uint8_t boot[kSectorBytes];
  if (ZKRESULT r = phyRead(pi->disk, pi->startSector, boot, 1)) return r;
  FAT_INFO info;
  if (FatInfoFromBootSector(boot, &info) != ZK_OK) return giveTableType();
  // The type sector keeps the type from here until the table has it. It goes into a cluster the
  // FAT calls free, which still holds what was written there (every block of an image that stores
  // them all, a cluster a damaged directory names): that sector gets its bytes back afterwards.
  std::uint32_t typeSector = 0;
  std::uint8_t kept[kSectorBytes];
  const bool placed = FatTypeSectorPlace(pi->disk, pi->startSector, pi->sectorCount, &typeSector);
  if (placed)
    if (ZKRESULT r = phyRead(pi->disk, typeSector, kept, 1)) return r;
  if (ZKRESULT r = WriteFatTypeSector(pi->disk, pi->startSector, pi->sectorCount, type, boot)) return r;
  const std::uint32_t record = FatTypeRecord(info.fatType, type);
  std::uint8_t sector[kSectorBytes], cleared[kSectorBytes];
  for (std::uint32_t copy = 0; copy < info.fatCount; ++copy) {
    const std::uint64_t at = std::uint64_t{pi->startSector} + info.reservedSectors + std::uint64_t{copy} * info.sectorsPerFat;
    if (at > 0xFFFFFFFFu) break;
    if (ZKRESULT r = phyRead(pi->disk, static_cast<std::uint32_t>(at), sector, 1)) return r;
    // Only an entry that still holds the record is cleared (a shrink writes its FATs afresh).
    std::memcpy(cleared, sector, sizeof(sector));
    StoreFatEntryOne(info.fatType, cleared, record);
    if (std::memcmp(cleared, sector, 8) != 0) continue;
    StoreFatEntryOne(info.fatType, sector, 0xFFFFFFFF);
    if (ZKRESULT r = phyWrite(pi->disk, static_cast<std::uint32_t>(at), sector, 1)) return r;
  }
  if (ZKRESULT r = giveTableType()) return r;
  return placed ? phyWrite(pi->disk, typeSector, kept, 1) : ZK_OK;
}
