/*
 * Works out how many sectors the file system at the start of a partition covers, from its own
 * signature and size fields. The probes run in a fixed order and the first to recognize its format
 * fills the result; one that cannot read its sectors counts as no match, so the next still runs.
 * The size is what the file system claims, not cut to the partition's count.
 */
#include "disk/fs_extent.h"

#include <cstring>

#include "disk/fat_volume_hooks.h"
#include "disk/phy_io.h"
#include "foundation/endian.h"

using zk::LoadLE16;
using zk::LoadLE32;

namespace {

bool ReadSectors(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, std::uint32_t at, std::uint32_t n,
                 std::uint8_t* buffer) {
  // Added in 64 bits so the sum cannot wrap; a partition too short for the probe is turned down
  // without a read.
  if (std::uint64_t{at} + n > count) return false;
  return phyRead(disk, start + at, buffer, n) == ZK_OK;
}

bool Ntfs(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out) {
  std::uint8_t bs[kSectorSize];
  if (!ReadSectors(disk, start, count, 0, 1, bs) || LoadLE16(bs + 510) != 0xAA55) return false;
  if (std::memcmp(bs + 3, "NTFS    ", 8) != 0) return false;
  const std::uint64_t total = LoadLE32(bs + 40) | std::uint64_t{LoadLE32(bs + 44)} << 32;
  const std::uint32_t bytesPerSector = LoadLE16(bs + 11);
  // Keeps the division below exact: 4096-byte sectors give a factor of 8.
  if (bytesPerSector == 0 || bytesPerSector % kSectorSize != 0) return false;
  // The volume's sectors and, after them, the copy of its boot sector.
  *out = {"NTFS", (total + 1) * (bytesPerSector / kSectorSize), true};
  return true;
}

bool Fat(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out) {
  if (count == 0) return false;
  FAT_VOLUME_FACTS facts;
  if (DescribeFatVolume(disk, start, 1, 0, &facts, nullptr) != ZK_OK) return false;
  *out = {"FAT", facts.totalSectors, true};
  return true;
}

bool Ext(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out) {
  std::uint8_t sb[2 * kSectorSize];
  if (!ReadSectors(disk, start, count, 2, 2, sb) || LoadLE16(sb + 56) != 0xEF53) return false;
  const std::uint32_t logBlock = LoadLE32(sb + 24);
  // Bounds the shift below at 64 KiB blocks. With logBlock 2, 1000 blocks come to 1000 x 8 = 8000
  // sectors.
  if (logBlock > 6) return false;
  const std::uint32_t compat = LoadLE32(sb + 92), incompat = LoadLE32(sb + 96);
  std::uint64_t blocks = LoadLE32(sb + 4);
  if (incompat & 0x80) blocks |= std::uint64_t{LoadLE32(sb + 0x150)} << 32;  // 64-bit block numbers
  // ext4 is tested first, since such volumes usually have a journal too and would pass for ext3.
  const char* name = (incompat & 0x2C0) ? "ext4" : (compat & 0x4) ? "ext3" : "ext2";
  *out = {name, blocks * ((1024ull << logBlock) / kSectorSize), true};
  return true;
}

bool Swap(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out) {
  std::uint8_t page[8 * kSectorSize];
  if (!ReadSectors(disk, start, count, 0, 8, page)) return false;
  if (std::memcmp(page + 4086, "SWAPSPACE2", 10) != 0) return false;
  // The number of the last page, counted from 0: 255 means 256 pages, or 2048 sectors.
  const std::uint64_t lastPage = LoadLE32(page + 1028);
  // The header counts 4 KiB pages; nothing in it names a position, so the table may move it.
  *out = {"swap", (lastPage + 1) * 8, false};
  return true;
}

}  // namespace

bool FindFileSystemExtent(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, FS_EXTENT* out) {
  return Ntfs(disk, start, count, out) || Fat(disk, start, count, out) || Ext(disk, start, count, out) ||
         Swap(disk, start, count, out);
}
