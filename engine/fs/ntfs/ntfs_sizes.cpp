/*
 * Stateless arithmetic on NTFS size fields, format defaults and check codes. The volume loader
 * takes its record size from here and refuses the 0 of an unusable code as out of range.
 */
#include "engine/fs/ntfs/ntfs_sizes.h"

#include "disk/os_glue.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/endian.h"

namespace ntfs {

std::uint32_t NtfsBlockSize(std::int8_t code, std::uint32_t bytesPerCluster) {
  if (code < 0) {
    // Code 0xF6 is -10 and gives 1 << 10 = 1024 bytes. A shift of 32 or more would be undefined.
    const int shift = -static_cast<int>(code);
    return shift < 32 ? 1u << shift : 0;
  }
  const std::uint64_t size = bytesPerCluster > 4096 ? std::uint64_t(code) * kSectorSize
                                                    : std::uint64_t(code) * bytesPerCluster;
  return size > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(size);
}

std::uint32_t NtfsIndexBlockUnits(std::uint32_t blockSize, std::uint32_t bytesPerCluster) {
  if (bytesPerCluster == 0) return 0;
  // A 4096-byte block is 8 units under 8192-byte clusters, but 4 under 1024-byte ones.
  return blockSize < bytesPerCluster ? blockSize / kSectorSize : blockSize / bytesPerCluster;
}

std::uint32_t SizeTo32(std::uint32_t low, std::int32_t high) { return high < 0 ? 0xFFFFFFFFu : low; }

std::uint64_t Widen32To64(std::uint32_t value) { return value == 0xFFFFFFFFu ? ~std::uint64_t{0} : value; }

bool NtfsIsBaseRecord(const std::uint8_t* record) {
  return zk::LoadLE64(record + offsetof(FILE_RECORD_HEADER, baseRecord)) == 0;
}

std::uint64_t NtfsLogFileSize(std::uint64_t volumeBytes) {
  constexpr std::uint64_t kMiB = 0x100000;
  if (volumeBytes < 0x6400000) return kMiB;
  if (!(GetOsVersionMask() & OS_WIN2000) && (volumeBytes > 419470399 || volumeBytes >= 0x100000000ull)) return 4 * kMiB;
  // One percent, rounded up to 4096 bytes. At 0x6400000 bytes that is exactly 1 MiB, so it meets
  // the smaller case without a jump.
  return (volumeBytes / 100 + 4095) & ~std::uint64_t{4095};
}

std::uint32_t NtfsDefaultSectorsPerCluster(std::uint32_t sectors) {
  if (sectors < 0x100000) return 1;
  if (sectors < 0x200000) return 2;
  if (sectors > 0x3FFFFF) return 8;
  return 4;
}

ZKRESULT MapNtfsCheckCode(ZKRESULT code) {
  switch (code) {
    case 1680: return 350;
    case 1682: return 349;
    case 1685: return 352;
    case 1686: return 353;
    case 1687: return 354;
    case 1688: return 357;
    case 1689: return 355;
    case 1690: return 348;
    // Codes without a case, such as 1681, come out as 351.
    default: return 351;
  }
}

}  // namespace ntfs
