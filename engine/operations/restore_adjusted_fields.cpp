#include "engine/operations/restore_adjusted_fields.h"

#include <cstddef>
#include <cstring>

#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "foundation/endian.h"

namespace {

constexpr std::uint32_t kSector = 512;

// Boot sector fields a FAT restore rewrites: the system name, media byte, geometry, hidden
// sectors, both forms of the total, and the extended fields from the drive number to the system
// type (serial number and label among them).
void FatBootFields(std::uint64_t at, bool fat32, std::vector<RESTORE_ADJUSTED_FIELD>* out) {
  out->push_back({at + 3, 8, 0xFF, fat32 ? "MSWIN4.1" : "MSWIN4.0"});  // system name
  out->push_back({at + 19, 2, 0xFF});   // total sectors, 16-bit form
  out->push_back({at + 21, 1, 0xFF});   // media byte
  out->push_back({at + 24, 8, 0xFF});   // sectors per track, heads, hidden sectors
  out->push_back({at + 32, 4, 0xFF});   // total sectors, 32-bit form
  if (fat32)
    out->push_back({at + 64, 26, 0xFF});  // drive number to system type
  else
    out->push_back({at + 36, 26, 0xFF});
}

bool IsNtfsBoot(const std::uint8_t* s) {
  return std::memcmp(s + 3, "NTFS    ", 8) == 0 && zk::LoadLE16(s + 510) == 0xAA55 && zk::LoadLE16(s + 11) == kSector;
}

bool IsHpfsBoot(const std::uint8_t* s) {
  return std::memcmp(s + offsetof(hpfs::BOOT_SECTOR, fsName), "HPFS    ", 8) == 0 && zk::LoadLE16(s + 510) == 0xAA55 &&
         zk::LoadLE16(s + offsetof(hpfs::BOOT_SECTOR, bytesPerSector)) == kSector;
}

// An HPFS restore sets the boot sector's geometry, hidden sectors and (when another volume has it)
// serial number, and marks a volume stored in use clean: the spare block's dirty flag and the two
// checksums stamped with it.
void HpfsFields(std::vector<RESTORE_ADJUSTED_FIELD>* out) {
  out->push_back({offsetof(hpfs::BOOT_SECTOR, sectorsPerTrack), 8, 0xFF});  // geometry, hidden sectors
  out->push_back({offsetof(hpfs::BOOT_SECTOR, serial), 4, 0xFF});
  const std::uint64_t spare = std::uint64_t{hpfs::LSN_SPARE} * kSector;
  out->push_back({spare + offsetof(hpfs::SPARE_BLOCK, flags), 1, hpfs::SPARE_DIRTY});
  out->push_back({spare + offsetof(hpfs::SPARE_BLOCK, superChecksum), 8, 0xFF});
}

}  // namespace

std::vector<RESTORE_ADJUSTED_FIELD> RestoreAdjustedFields(const std::uint8_t* head, std::uint64_t headBytes,
                                                          std::uint64_t partitionSectors) {
  std::vector<RESTORE_ADJUSTED_FIELD> fields;
  if (!head || headBytes < kSector) return fields;
  if (IsNtfsBoot(head)) {
    // Geometry, hidden sectors and serial number, in the boot sector and in its backup in the
    // partition's last sector.
    for (std::uint64_t at : {std::uint64_t{0}, (partitionSectors ? partitionSectors - 1 : 0) * kSector}) {
      fields.push_back({at + 24, 8, 0xFF});
      fields.push_back({at + 72, 8, 0xFF});
    }
    return fields;
  }
  if (IsHpfsBoot(head)) {
    HpfsFields(&fields);
    return fields;
  }
  FAT_INFO info;
  if (FatInfoFromBootSector(head, &info) != ZK_OK) return fields;
  const bool fat32 = info.fatType == FAT_TYPE_32;
  FatBootFields(0, fat32, &fields);
  auto inReserved = [&](std::uint32_t sector) { return sector != 0 && sector != 0xFFFF && sector < info.reservedSectors; };
  if (fat32) {
    if (inReserved(info.backupBootSector)) FatBootFields(std::uint64_t{info.backupBootSector} * kSector, true, &fields);
    // The FSInfo free count and next free cluster are counted afresh; so are those of its copy
    // behind the backup boot sector.
    if (inReserved(info.fsInfoSector)) {
      fields.push_back({std::uint64_t{info.fsInfoSector} * kSector + 488, 8, 0xFF});
      if (inReserved(info.backupBootSector) && info.fsInfoSector + info.backupBootSector < info.reservedSectors)
        fields.push_back({(std::uint64_t{info.fsInfoSector} + info.backupBootSector) * kSector + 488, 8, 0xFF});
    }
  }
  // FAT entry 1 of every copy: the restore keeps the partition's type in it while it works and
  // leaves it all ones (the volume clean) at the end.
  for (std::uint32_t copy = 0; copy < info.fatCount; ++copy) {
    const std::uint64_t fat = (std::uint64_t{info.reservedSectors} + std::uint64_t{copy} * info.sectorsPerFat) * kSector;
    if (fat / kSector >= partitionSectors) break;
    if (info.fatType == FAT_TYPE_12) {
      fields.push_back({fat + 1, 1, 0xF0});
      fields.push_back({fat + 2, 1, 0xFF});
    } else if (info.fatType == FAT_TYPE_16) {
      fields.push_back({fat + 2, 2, 0xFF});
    } else {
      fields.push_back({fat + 4, 4, 0xFF});
    }
  }
  return fields;
}

bool SameFatTotal(const std::uint8_t* stored, const std::uint8_t* disk) {
  FAT_INFO a, b;
  if (FatInfoFromBootSector(stored, &a) != ZK_OK) return true;
  if (FatInfoFromBootSector(disk, &b) != ZK_OK) return false;
  auto total = [](const std::uint8_t* s) {
    const std::uint32_t small = zk::LoadLE16(s + 19);
    return small ? small : zk::LoadLE32(s + 32);
  };
  return total(stored) == total(disk);
}
