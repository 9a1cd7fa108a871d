// GetFsResizeBounds: how far a partition may shrink or grow in place, by its file system.
#include <algorithm>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/fat_volume_hooks.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"

namespace {

// Working room a volume keeps beyond what it holds: HPFS at least 500 sectors, NTFS and ext2 at
// least 2,048.
constexpr std::uint32_t kHpfsReserve = 500;
constexpr std::uint32_t kNtfsExt2Reserve = 2048;
// Clusters an NTFS volume keeps free below its new end when it shrinks (the shrink's own rule).
constexpr std::uint64_t kNtfsShrinkSpareClusters = 256;
// The smallest extended container without logical partitions, before rounding.
constexpr std::uint32_t kEmptyExtendedSectors = 1024;
// The smallest unformatted partition of an NTFS or HPFS type, before rounding.
constexpr std::uint32_t kUnformattedNtfsSectors = 1000;
// Linux swap areas are not made larger than this.
constexpr std::uint32_t kSwapMaxSectors = 0x3FFFF0;

// Rounded up so that the partition ends on a boundary of its alignment unit.
std::uint32_t Up(const PI* pi, std::uint32_t sectors) {
  return RoundToUnit(pi->sectorsToCylinderEnd, pi->sectorsPerCylinder, sectors, ROUND_UP);
}

// The held sectors plus the reserve, rounded up; never more than the partition's size (a partition
// that does not end on a boundary, as the last one of a disk laid out in MiB, keeps its own end).
std::uint32_t HeldPlusReserve(const PI* pi, std::uint32_t reserve) {
  const std::uint64_t wanted = std::uint64_t{pi->usedSectors} + reserve;
  const std::uint32_t up = Up(pi, static_cast<std::uint32_t>(std::min<std::uint64_t>(pi->sectorCount, wanted)));
  return std::min(up, pi->sectorCount);
}

// The least size an NTFS shrink accepts: every cluster in use, the volume bitmap's clusters and
// 256 clusters to spare below the new end, then the backup boot sector; rounded up, never more
// than the partition's size. The used clusters are counted from the used sectors upwards, so the
// figure never lies below what the shrink itself asks for.
std::uint32_t NtfsLeast(const PI* pi) {
  const std::uint64_t spc = pi->clusterSectors;
  const std::uint64_t size = pi->fileSystemSectors ? pi->fileSystemSectors : pi->sectorCount;
  const std::uint64_t used = (std::uint64_t{pi->usedSectors} + spc - 1) / spc;
  const std::uint64_t bitmapBytes = ((size / spc + 63) / 64) * 8;
  const std::uint64_t bitmap = (bitmapBytes + spc * 512 - 1) / (spc * 512);
  const std::uint64_t least = (used + bitmap + kNtfsShrinkSpareClusters) * spc + 1;
  const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(least, pi->sectorCount));
  return std::min(Up(pi, wanted), pi->sectorCount);
}

}  // namespace

ZKRESULT GetFsResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum) {
  if (!pi || !minimum || !maximum || !pi->disk) return ERR_INVALID_PARAMETER;
  std::uint32_t max = pi->room;
  const std::uint32_t limit = pi->disk->usableSectors;
  if (pi->sectorCount < max && limit != 0xFFFFFFFFu && limit >= pi->startSector)
    max = std::min(max, limit - pi->startSector);
  *maximum = max;

  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32: {
      std::uint32_t fatMin = 0, fatMax = 0;
      if (ZKRESULT r = FatResizeBounds(pi, &fatMin, &fatMax)) return r;
      *minimum = fatMin;
      *maximum = std::min(max, fatMax);
      break;
    }
    case FS_HPFS: {
      std::uint32_t reserve = std::min({pi->freeSectors, pi->usedSectors / 16, 2 * pi->estimateWord});
      reserve = std::max(reserve, kHpfsReserve);
      *minimum = HeldPlusReserve(pi, reserve);
      break;
    }
    case FS_NTFS:
      if (pi->clusterSectors) {
        *minimum = NtfsLeast(pi);
        break;
      }
      [[fallthrough]];
    case FS_EXT2: {
      const std::uint32_t reserve = std::max(std::min(pi->freeSectors, pi->usedSectors / 16), kNtfsExt2Reserve);
      *minimum = HeldPlusReserve(pi, reserve);
      break;
    }
    case FS_LINUX_SWAP:
      *minimum = Up(pi, pi->usedSectors);
      *maximum = std::min(max, Up(pi, kSwapMaxSectors));
      break;
    case FS_EXTENDED: {
      const std::uint32_t held = GetExtendedUsedLength(pi);
      if (held == 0) *minimum = Up(pi, kEmptyExtendedSectors);
      else *minimum = held >= pi->sectorCount ? pi->sectorCount : held;
      break;
    }
    case FS_UNFORMATTED:
      *minimum = pi->typeByte == 0x07 || pi->typeByte == 0x17 ? Up(pi, kUnformattedNtfsSectors)
                                                                : pi->sectorsToCylinderEnd;
      break;
    default:
      return ERR_UNKNOWN_FS_FOR_BOUNDS;
  }
  return ZK_OK;
}
