/*
 * Finds one sector inside a FAT volume by a fixed search and keeps a small checksummed record with
 * the partition type there. Writing and reading both go through Place, which reads the boot
 * sector, scans the first FAT copy on the disk for the lowest free cluster and takes its first
 * sector. No pointer to that sector is stored, so the record is found again only while the same
 * cluster stays the lowest free one. Reading then checks the record against the volume before
 * returning its type.
 */
#include "disk/fat_type_sector.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "disk/drive_info.h"
#include "disk/move_marker.h"
#include "disk/phy_io.h"
#include "foundation/endian.h"

namespace {

using zk::LeU32;
using zk::LoadLE16;
using zk::LoadLE32;

constexpr char kMagic[8] = {'Z', 'K', 'F', 'A', 'T', 'T', 'Y', 'P'};
// FAT sectors read at a time while looking for the first free entry.
constexpr std::uint32_t kScanSectors = 64;

// The exact layout on disk, copied byte for byte to the start of the sector, so field order and
// sizes must stay as they are.
struct FAT_TYPE_SECTOR_FIELDS {
  char magic[8];
  LeU32 partitionStart;
  LeU32 serial;
  LeU32 cluster;
  std::uint8_t type;
  std::uint8_t reserved[3];
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(FAT_TYPE_SECTOR_FIELDS) == 28);

struct VOLUME {
  std::uint32_t bits = 16;  // entry width: 12, 16 or 32
  // Sector positions here count from the start of the volume, not of the disk.
  std::uint32_t fatStart = 0, fatSectors = 0, firstData = 0, clusters = 0, sectorsPerCluster = 0, total = 0;
  std::uint32_t serial = 0;
};

bool ReadVolume(DRIVE_INFO* disk, std::uint32_t start, const std::uint8_t* boot, VOLUME* v) {
  std::uint8_t bs[kSectorSize];
  // A boot image from the caller replaces only the boot sector; the FAT is still read from the
  // disk.
  if (boot) std::memcpy(bs, boot, kSectorSize);
  else if (phyRead(disk, start, bs, 1) != ZK_OK) return false;
  if (LoadLE16(bs + 510) != 0xAA55 || LoadLE16(bs + 11) != kSectorSize || bs[13] == 0 || bs[16] == 0) return false;
  const std::uint32_t fat16 = LoadLE16(bs + 22);
  // The type text sits at offset 54 in the FAT12 and FAT16 layout and at 82 in the FAT32 one, so
  // the 16-bit FAT size decides where to look.
  if (fat16 != 0 ? std::memcmp(bs + 54, "FAT", 3) != 0 : std::memcmp(bs + 82, "FAT32", 5) != 0) return false;
  v->sectorsPerCluster = bs[13];
  v->fatStart = LoadLE16(bs + 14);
  v->fatSectors = fat16 ? fat16 : LoadLE32(bs + 36);
  v->total = LoadLE16(bs + 19) ? LoadLE16(bs + 19) : LoadLE32(bs + 32);
  const std::uint64_t rootSectors = (std::uint64_t{LoadLE16(bs + 17)} * 32 + kSectorSize - 1) / kSectorSize;
  // Summed in 64 bits, so that a huge FAT size cannot wrap round and pass the test against the
  // total.
  const std::uint64_t firstData = v->fatStart + std::uint64_t{bs[16]} * v->fatSectors + rootSectors;
  if (v->fatSectors == 0 || firstData >= v->total) return false;
  v->firstData = static_cast<std::uint32_t>(firstData);
  v->clusters = (v->total - v->firstData) / v->sectorsPerCluster;
  v->bits = fat16 == 0 ? 32 : v->clusters <= 4085 ? 12 : 16;
  v->serial = LoadLE32(bs + (fat16 == 0 ? 67 : 39));
  return true;
}

// The lowest cluster FAT copy 0 calls free, 0 when none is.
std::uint32_t FirstFreeCluster(DRIVE_INFO* disk, std::uint32_t start, const VOLUME& v) {
  // The scan stops at the last cluster or at the FAT's end, whichever comes first: one FAT16
  // sector holds 256 entries, however many clusters there are.
  const std::uint64_t entries =
      std::min<std::uint64_t>(std::uint64_t{v.clusters} + 2, std::uint64_t{v.fatSectors} * kSectorSize * 8 / v.bits);
  if (v.bits == 12) {
    // A FAT12 table is at most 12 sectors: read whole, its entries straddle sector ends.
    std::vector<std::uint8_t> fat(std::size_t{v.fatSectors} * kSectorSize);
    // A failed read gives 0, the same answer as a full volume: no place.
    if (phyRead(disk, start + v.fatStart, fat.data(), v.fatSectors) != ZK_OK) return 0;
    for (std::uint32_t c = 2; c < entries; ++c) {
      const std::uint32_t pair = LoadLE16(fat.data() + c * 3 / 2);
      if (((c & 1) ? pair >> 4 : pair & 0xFFF) == 0) return c;
    }
    return 0;
  }
  const std::uint32_t perSector = kSectorSize * 8 / v.bits;
  std::vector<std::uint8_t> chunk(std::size_t{kScanSectors} * kSectorSize);
  for (std::uint32_t first = 0; first < v.fatSectors; first += kScanSectors) {
    const std::uint32_t n = std::min(kScanSectors, v.fatSectors - first);
    if (phyRead(disk, start + v.fatStart + first, chunk.data(), n) != ZK_OK) return 0;
    const std::uint64_t base = std::uint64_t{first} * perSector;
    const std::uint64_t end = std::min<std::uint64_t>(entries, base + std::uint64_t{n} * perSector);
    // The chunk begins with entry `base`: the second FAT16 chunk starts at 64 * 256 = 16384. The
    // lower limit of 2 matters only in the first chunk, whose entries 0 and 1 name no cluster.
    for (std::uint64_t c = std::max<std::uint64_t>(base, 2); c < end; ++c) {
      const std::uint8_t* at = chunk.data() + (c - base) * (v.bits / 8);
      if ((v.bits == 16 ? LoadLE16(at) : LoadLE32(at) & 0x0FFFFFFF) == 0) return static_cast<std::uint32_t>(c);
    }
    if (end >= entries) break;
  }
  return 0;
}

bool Place(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* boot, VOLUME* v,
           std::uint32_t* cluster, std::uint32_t* sector) {
  if (!disk || !ReadVolume(disk, start, boot, v)) return false;
  *cluster = FirstFreeCluster(disk, start, *v);
  if (*cluster == 0) return false;
  // With data from sector 200, 8 sectors per cluster and cluster 5 free, this is 200 + 3 * 8 =
  // 224. It must lie inside both the partition and the volume, and the disk sector must fit 32
  // bits.
  const std::uint64_t relative = v->firstData + std::uint64_t{*cluster - 2} * v->sectorsPerCluster;
  if (relative >= std::min(count, v->total) || start + relative > 0xFFFFFFFFu) return false;
  *sector = static_cast<std::uint32_t>(start + relative);
  return true;
}

}  // namespace

bool FatTypeSectorPlace(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, std::uint32_t* sector) {
  VOLUME v;
  std::uint32_t cluster = 0;
  return Place(disk, start, count, nullptr, &v, &cluster, sector);
}

ZKRESULT WriteFatTypeSector(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, std::uint8_t type,
                            const std::uint8_t* boot, const std::function<bool(std::uint32_t, std::uint32_t)>& allowed) {
  VOLUME v;
  std::uint32_t cluster = 0, sector = 0;
  if (!Place(disk, start, count, boot, &v, &cluster, &sector)) return ZK_OK;
  // Asked once the place is known and before anything is written, so a refusal leaves the disk as
  // it was.
  if (allowed && !allowed(sector, cluster)) return ZK_OK;
  std::uint8_t s[kSectorSize] = {};
  FAT_TYPE_SECTOR_FIELDS f{};
  std::memcpy(f.magic, kMagic, sizeof(kMagic));
  f.partitionStart = start;
  f.serial = v.serial;
  f.cluster = cluster;
  f.type = type;
  // The CRC also covers the reserved bytes, which f{} has set to zero.
  f.crc = MoveMarkerCrc(&f, offsetof(FAT_TYPE_SECTOR_FIELDS, crc));
  std::memcpy(s, &f, sizeof(f));
  // Only a failed write is reported; a volume that could not be read has already ended in ZK_OK
  // above.
  return phyWrite(disk, sector, s, 1);
}

// 0 stands for every failure, an unreadable sector included, so a stored type of 0 cannot be told
// from no record.
std::uint8_t ReadFatTypeSector(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count) {
  VOLUME v;
  std::uint32_t cluster = 0, sector = 0;
  if (!Place(disk, start, count, nullptr, &v, &cluster, &sector)) return 0;
  std::uint8_t s[kSectorSize];
  if (phyRead(disk, sector, s, 1) != ZK_OK) return 0;
  FAT_TYPE_SECTOR_FIELDS f;
  std::memcpy(&f, s, sizeof(f));
  if (std::memcmp(f.magic, kMagic, sizeof(kMagic)) != 0 || MoveMarkerCrc(&f, offsetof(FAT_TYPE_SECTOR_FIELDS, crc)) != f.crc)
    return 0;
  // An intact record may still belong elsewhere: one written before the volume's start changed
  // names the old sector and is refused.
  if (f.partitionStart != start || f.serial != v.serial || f.cluster != cluster) return 0;
  return f.type;
}
