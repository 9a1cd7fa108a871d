/*
 * Judges a FAT volume from its boot sector and then follows cluster chains through the first FAT
 * copy. FatOpenInfo has to succeed first: the other functions rely on the layout it fills in and
 * repeat none of its checks. FatNextCluster also keeps a window of FAT sectors in the same
 * FAT_INFO, so a lookup changes the structure and may read the disk.
 */
#include "disk/fat_info.h"

#include <algorithm>
#include <cstring>

#include "disk/phy_io.h"
#include "foundation/endian.h"

using zk::LoadLE16;
using zk::LoadLE32;

namespace {

constexpr std::uint32_t kWindowSectors = 64;

}  // namespace

FAT_KIND FatKindOfClusters(std::uint32_t clusters) {
  if (clusters < 4085) return FAT_KIND::Fat12;
  if (clusters < 65525) return FAT_KIND::Fat16;
  return FAT_KIND::Fat32;
}

ZKRESULT FatOpenInfo(DRIVE_INFO* disk, std::uint32_t start, FAT_INFO* info) {
  std::uint8_t bs[kSectorSize];
  if (ZKRESULT r = phyRead(disk, start, bs, 1)) return r;
  if (LoadLE16(bs + 510) != 0xAA55 || LoadLE16(bs + 11) != kSectorSize) return ERR_INVALID_PARAMETER;
  const std::uint32_t spc = bs[13];
  // A power of two has a single bit set: 8 & 7 is 0, while 6 & 5 is 4 and is refused. The zero
  // test also protects the division below.
  if (spc == 0 || (spc & (spc - 1)) != 0 || bs[16] == 0 || LoadLE16(bs + 14) == 0) return ERR_INVALID_PARAMETER;
  *info = FAT_INFO{};
  info->disk = disk;
  info->start = start;
  info->reservedSectors = LoadLE16(bs + 14);
  info->fatCopies = bs[16];
  info->sectorsPerCluster = spc;
  // Rounds up to whole sectors: 512 root entries take 32 sectors, 513 take 33.
  info->rootSectors = (LoadLE16(bs + 17) * 32u + kSectorSize - 1) / kSectorSize;
  info->totalSectors = LoadLE16(bs + 19) ? LoadLE16(bs + 19) : LoadLE32(bs + 32);
  // A zero 16-bit FAT size marks FAT32, whose size is in the 32-bit field at offset 36.
  const bool fat32 = LoadLE16(bs + 22) == 0;
  info->fatSectors = fat32 ? LoadLE32(bs + 36) : LoadLE16(bs + 22);
  if (info->fatSectors == 0) return ERR_INVALID_PARAMETER;
  const std::uint64_t data = std::uint64_t{info->reservedSectors} + std::uint64_t{info->fatCopies} * info->fatSectors +
                             info->rootSectors;
  if (data >= info->totalSectors) return ERR_INVALID_PARAMETER;
  info->clusters = static_cast<std::uint32_t>((info->totalSectors - data) / spc);
  info->kind = fat32 ? FAT_KIND::Fat32 : FatKindOfClusters(info->clusters);
  // Fails when the 16-bit FAT size is in use but there are 65525 clusters or more, a count that
  // belongs to FAT32.
  if (fat32 != (info->kind == FAT_KIND::Fat32)) return ERR_INVALID_PARAMETER;
  // The FAT must hold an entry for every cluster.
  const std::uint64_t bits = info->kind == FAT_KIND::Fat12 ? 12 : info->kind == FAT_KIND::Fat16 ? 16 : 32;
  // Entries 0 and 1 stand for no cluster, hence the + 2: one FAT12 sector has 4096 bits, so 341
  // entries, room for 339 clusters.
  if ((std::uint64_t{info->clusters} + 2) * bits > std::uint64_t{info->fatSectors} * kSectorSize * 8)
    return ERR_INVALID_PARAMETER;
  return ZK_OK;
}

std::uint32_t FatFirstDataSector(const FAT_INFO& info) {
  return info.reservedSectors + info.fatCopies * info.fatSectors + info.rootSectors;
}

// With data from sector 100 and 4 sectors per cluster, sector 109 lies in cluster 9 / 4 + 2 = 4. A
// sector past the last cluster gives a number above clusters + 1, which FatNextCluster refuses.
std::uint32_t FatSectorToCluster(const FAT_INFO& info, std::uint32_t sector) {
  const std::uint32_t first = FatFirstDataSector(info);
  if (sector < first) return 0;
  return (sector - first) / info.sectorsPerCluster + 2;
}

ZKRESULT FatNextCluster(FAT_INFO& info, std::uint32_t cluster, std::uint32_t* next) {
  if (cluster < 2 || cluster > info.clusters + 1) return ERR_INVALID_PARAMETER;
  // A FAT12 entry takes a byte and a half: cluster 5 starts at byte 7, and its value is the upper
  // 12 bits of the two bytes there.
  const std::uint32_t offset = info.kind == FAT_KIND::Fat12   ? cluster + cluster / 2
                               : info.kind == FAT_KIND::Fat16 ? cluster * 2
                                                              : cluster * 4;
  const std::uint32_t width = info.kind == FAT_KIND::Fat32 ? 4 : 2;
  const std::uint32_t windowBytes = static_cast<std::uint32_t>(info.window.size());
  if (info.window.empty() || offset < info.windowFirst * kSectorSize ||
      offset + width > info.windowFirst * kSectorSize + windowBytes) {
    const std::uint32_t first = offset / kSectorSize;
    const std::uint32_t count = std::min(kWindowSectors, info.fatSectors - first);
    info.window.assign(std::size_t{count} * kSectorSize, 0);
    if (ZKRESULT r = phyRead(info.disk, info.start + info.reservedSectors + first, info.window.data(), count)) {
      // An empty window forces a new read next time; if it were kept, its bytes could pass for FAT
      // entries.
      info.window.clear();
      return r;
    }
    info.windowFirst = first;
  }
  const std::uint8_t* p = info.window.data() + (offset - info.windowFirst * kSectorSize);
  switch (info.kind) {
    case FAT_KIND::Fat12: {
      const std::uint32_t v = LoadLE16(p);
      *next = (cluster & 1) ? v >> 4 : v & 0xFFF;
      break;
    }
    case FAT_KIND::Fat16: *next = LoadLE16(p); break;
    // The top four bits of a FAT32 entry are not part of the cluster number.
    case FAT_KIND::Fat32: *next = LoadLE32(p) & 0x0FFFFFFF; break;
  }
  return ZK_OK;
}
