// The first track of a disk in an image, and the smallest partition that can hold a stored one.
#include <algorithm>
#include <cstring>
#include <memory>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/image_store.h"
#include "engine/operations/netware_image.h"
#include "engine/operations/image_store_parts.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/globals_manager.h"
#include "imagestore/part_store.h"

using namespace zk::imaging;

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kBootCodeBytes = 440;

ZKRESULT StoreMbr(DRIVE_INFO* disk, PartStore* store) {
  if (!disk || !store) return ERR_INVALID_PARAMETER;
  const std::uint32_t sectors = disk->sectorsPerTrack ? disk->sectorsPerTrack : 1;
  if (ZKRESULT r = store->CreateMbrStream()) return r;
  EngineBuffer track;
  ZKRESULT r = track.Allocate(std::size_t{sectors} * kSector);
  if (r == ZK_OK) r = phyRead(disk, 0, track.Data(), sectors);
  if (r == ZK_OK) r = store->WriteStream(track.Data(), sectors * kSector);
  const ZKRESULT c = store->CloseStream();
  return r != ZK_OK ? r : c;
}

ZKRESULT RetrieveMbr(DRIVE_INFO* disk, PartStore* store) {
  if (!disk || !store) return ERR_INVALID_PARAMETER;
  std::uint64_t length = 0;
  if (ZKRESULT r = store->OpenMbrStream(&length)) return r;
  // The disk's own track, or less when the image holds less; never a part of a sector.
  const std::uint64_t track = std::uint64_t{disk->sectorsPerTrack ? disk->sectorsPerTrack : 1u} * kSector;
  const std::uint32_t size = static_cast<std::uint32_t>(std::min(track, length) / kSector * kSector);
  if (size < kSector) {
    DbgPrint("zkRetrieveMbr: the image holds %lu bytes of the first track, less than a sector\n",
             static_cast<std::uint32_t>(length));
    return ERR_IMAGE_CORRUPT;
  }
  EngineBuffer stored, sector0;
  if (ZKRESULT r = stored.Allocate(size)) return r;
  if (ZKRESULT r = sector0.Allocate(kSector)) return r;
  if (ZKRESULT r = phyRead(disk, 0, sector0.Data(), 1)) return r;
  std::uint32_t got = 0;
  for (std::uint32_t n = 0; got < size; got += n) {
    if (ZKRESULT r = store->ReadStream(stored.Data() + got, size - got, &n)) return r;
    if (n == 0) break;
  }
  if (got < size) return ERR_IMAGE_READ;

  std::uint8_t* mine = sector0.Data();
  if (zk::LoadLE16(mine + kSignatureOffset) == kTableSignature) {
    // The disk has a table: it keeps its signature, table and end mark; only the boot code comes back.
    std::memcpy(mine, stored.Data(), kBootCodeBytes);
  } else {
    std::memcpy(mine, stored.Data(), kSector);
    std::memset(mine + kTableEntriesOffset, 0, 4 * sizeof(PARTITION_TABLE_ENTRY));
  }
  if (ZKRESULT r = phyWrite(disk, 0, mine, 1)) return r;
  disk->SetNtSignature(zk::LoadLE32(mine + kNtSignatureOffset));
  if (size > kSector) {
    if (ZKRESULT r = phyWrite(disk, 1, stored.Data() + kSector, size / kSector - 1)) return r;
  }
  return ZK_OK;
}

bool NetWareSupport() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

// The end (in blocks) of the used clusters of a FAT volume once they are packed from its data
// start: a cluster counts when any of its blocks is used.
std::uint64_t PackedFatEnd(const Bitmap& map, std::uint32_t blocks, std::uint32_t spb, std::uint32_t clusterSectors,
                           std::uint32_t dataStart) {
  const std::uint64_t base = (std::uint64_t{dataStart} + spb - 1) / spb;
  const std::uint64_t unit = std::max<std::uint32_t>(1, clusterSectors / spb);
  std::uint64_t clusters = 0;
  std::uint64_t lastCounted = UINT64_MAX;
  for (std::uint32_t b = base < blocks ? map.GetNextSet(static_cast<std::uint32_t>(base)) : BITMAP_NONE;
       b != BITMAP_NONE && b < blocks;) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE || e > blocks) e = blocks;
    const std::uint64_t firstUnit = (b - base) / unit, lastUnit = (e - 1 - base) / unit;
    clusters += lastUnit - firstUnit + 1 - (firstUnit == lastCounted ? 1 : 0);
    lastCounted = lastUnit;
    b = e < blocks ? map.GetNextSet(e) : BITMAP_NONE;
  }
  return base + clusters * unit;
}

}  // namespace

ZKRESULT zkStoreMbr(DRIVE_INFO* disk, PartStore* store) {
  const ZKRESULT r = StoreMbr(disk, store);
  if (r != ZK_OK) DbgPrint("zkStoreMbr failed with error code %lu.\n", r);
  return r;
}

ZKRESULT zkRetrieveMbr(DRIVE_INFO* disk, PartStore* store) {
  const ZKRESULT r = RetrieveMbr(disk, store);
  if (store) store->CloseStream();
  if (r != ZK_OK) DbgPrint("zkStoreMbr failed with error code %lu.\n", r);
  return r;
}

std::uint32_t enGetImageMinSects(PartStore* store) {
  if (!store) return 0;
  IMAGE_RECORD rec;
  if (ReadImageRecord(store, &rec) != ZK_OK) return store->GetTotalSectors();
  const std::uint64_t spb = rec.sectorsPerBlock;
  const bool fat = rec.fileSystemType == FS_FAT || rec.fileSystemType == FS_FAT32;
  std::uint64_t result = rec.totalSectors;
  std::unique_ptr<Bitmap> map;
  auto readMap = [&]() {
    if (map) return true;
    Bitmap* m = nullptr;
    if (ReadImageBitmap(&m, rec.blockCount, store) != ZK_OK) return false;
    map.reset(m);
    return true;
  };
  // A NetWare volume goes into a partition of its own: its table area, the volume and a hot-fix
  // area.
  if (rec.fileSystemType == FS_NETWARE && (rec.partFlags & kNwPartFlagVolume))
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(NetWareRestoreSectors(rec.totalSectors), 0xFFFFFFFF));
  // The end of the last used block: the volume fits as it is.
  if (rec.bitmapMark1 != 0) {
    result = (rec.bitmapMark1 + 1) * spb;
  } else if (fat || rec.fileSystemType == FS_NTFS) {
    if (!readMap()) return rec.totalSectors;
    const std::uint32_t last = map->GetPrevSet(rec.blockCount);
    result = last == BITMAP_NONE ? spb : (last + 1) * spb;
  }
  // With the used blocks packed below the end: what a shrink can reach.
  if (!NetWareSupport()) {
    if (rec.fileSystemType == FS_EXT2) {
      if (readMap()) result = std::max<std::uint64_t>(1, map->CountSet(0, rec.blockCount - 1, 0xFFFFFFFF)) * spb;
    } else if (rec.bitmapMark2 != 0 && (rec.bitmapMark2 + 1) * spb < result && readMap()) {
      if (fat) {
        const std::uint64_t end = PackedFatEnd(*map, rec.blockCount, rec.sectorsPerBlock, rec.fatParam1, rec.fatParam2);
        result = std::min(result, std::max<std::uint64_t>(end, rec.bitmapMark2 + 1) * spb);
      } else {
        // The used blocks beyond the fixed area moved into its free blocks, then the rest packed.
        const std::uint32_t mark2 = rec.bitmapMark2;
        const std::uint64_t freeInside = map->CountClear(0, mark2, 0xFFFFFFFF);
        const std::uint64_t beyond = map->CountSet(mark2 + 1, rec.blockCount - 1, 0xFFFFFFFF);
        result = beyond <= freeInside ? (mark2 + 1) * spb : (mark2 + 1 + beyond - freeInside) * spb;
      }
    }
  }
  // NTFS keeps a sector past its clusters for the backup boot sector.
  if (rec.fileSystemType == FS_NTFS) ++result;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(result, rec.totalSectors));
}

std::uint32_t GetImageMinSectsByIndex(PartStore* store, std::uint32_t number) {
  if (!store || number == 0 || store->OpenPartition(number - 1) != ZK_OK) return 0;
  const std::uint32_t sectors = enGetImageMinSects(store);
  store->ClosePartition();
  return sectors;
}
