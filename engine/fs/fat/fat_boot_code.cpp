/*
 * Picks a ready boot image by loader and FAT type, and recognises a loader by searching a sector
 * for its file name.
 */
#include "engine/fs/fat/fat_boot_code.h"

#include <algorithm>
#include <cstring>

#include "engine/fs/fat/fat_boot_images.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"

namespace {

constexpr std::uint32_t kSector = 512;
// Names stand as in a directory entry: eight characters and three, space-padded, without a dot.
constexpr char kDosLoader[] = "IO      SYS";
constexpr char kNtLoader[] = "NTLDR      ";

// Matches at any offset within the 512 bytes, terminator excluded; a null sector gives false.
bool HoldsName(const std::uint8_t* sector, const char* name) {
  if (!sector) return false;
  const std::size_t n = std::strlen(name);
  return std::search(sector, sector + kSector, name, name + n) != sector + kSector;
}

}  // namespace

ZKRESULT GetBootCode(const FAT_FILESYSTEM* volume, std::uint8_t* buffer, std::uint32_t osBootType) {
  if (!buffer) {
    DbgPrint("GetBootCode: NULL buffer passed in.\n");
    return ERR_INVALID_PARAMETER;
  }
  if (osBootType != OS_BOOT_DOS && osBootType != OS_BOOT_NT) {
    DbgPrint("InserBootCode: Invalid osBootType %08X\n", osBootType);
    return ERR_INVALID_PARAMETER;
  }
  const bool nt = osBootType == OS_BOOT_NT;
  // A null volume gets the one-sector image. For FAT32 the buffer must hold 3 * 512 = 1,536 bytes.
  if (volume && volume->GetFatType() == FAT_TYPE_32)
    std::memcpy(buffer, nt ? kFat32BootNt : kFat32BootDos, kFat32BootSectors * kSector);
  else
    std::memcpy(buffer, nt ? kFatBootNt : kFatBootDos, kSector);
  return ZK_OK;
}

bool IsDosBootCode(const FAT_FILESYSTEM*, const std::uint8_t* sector) { return HoldsName(sector, kDosLoader); }
bool IsNtBootCode(const FAT_FILESYSTEM*, const std::uint8_t* sector) { return HoldsName(sector, kNtLoader); }

// Points 1,024 bytes into the image, at the third sector GetBootCode copies.
const std::uint8_t* NtFat32CodeSector() { return kFat32BootNt + 2 * kSector; }
