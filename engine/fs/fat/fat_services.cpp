// The FAT volume's answers to the framework's bad-sector, hidden-sector, resize, extent and
// bad-list operations.
#include <memory>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/sect_list.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/partition_limits.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

constexpr ZKRESULT ERR_BAD_SECTOR_IN_FS_AREA = 509;
constexpr ZKRESULT ERR_BAD_CLUSTER_HOLDS_DATA = 2022;
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kHiddenSectorsOffset = 28;
constexpr std::uint32_t kReservedSectorsOffset = 14;
constexpr std::uint32_t kSectorsPerFat16Offset = 22;  // 0 on FAT32
constexpr std::uint32_t kBackupBootOffset = 50;       // FAT32
constexpr std::uint32_t kBadMark = FAT_BAD;

bool IsBad(const FAT_FILESYSTEM& v, std::uint32_t c) { return v.GetNextCluster(c) == kBadMark; }

}  // namespace

ZKRESULT FAT_FILESYSTEM::AddBadSectors(SECT_LIST* sectors) {
  if (!sectors) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < sectors->GetCount(); ++i) {
    const std::uint32_t s = sectors->GetSector(i);
    if (s < GetFirstDataSector()) return ERR_BAD_SECTOR_IN_FS_AREA;
    if (s >= GetTotalSectors()) continue;
    const std::uint32_t c = SectorToCluster(s);
    if (c > GetLastCluster()) continue;
    const std::uint32_t entry = GetNextCluster(c);
    if (entry != kBadMark && entry != 0) return ERR_BAD_CLUSTER_HOLDS_DATA;
    SetNextCluster(c, kBadMark, 0);
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::ClearBadClusters() {
  if (!IsLoaded()) return ERR_INVALID_PARAMETER;
  for (std::uint32_t c = 2; c <= GetLastCluster(); ++c)
    if (IsBad(*this, c)) SetNextCluster(c, 0, 0);
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::GetBadSectors(SECT_LIST* list) {
  if (!list) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_INVALID_PARAMETER;
  for (std::uint32_t c = 2; c <= GetLastCluster(); ++c)
    if (IsBad(*this, c))
      if (ZKRESULT r = list->AddRange(ClusterToSector(c), GetSectorsPerCluster())) return r;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST* targetBad, PI* target) {
  if (!map || !targetBad || !target) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_INVALID_PARAMETER;
  PI* pi = GetPI();
  // On the same disk the target may overlap this volume: its bad clusters are bad there too.
  if (pi && target->disk == pi->disk) {
    for (std::uint32_t c = 2; c <= GetLastCluster(); ++c)
      if (IsBad(*this, c))
        if (ZKRESULT r = targetBad->AddRange(ClusterToSector(c) + pi->startSector, GetSectorsPerCluster())) return r;
  }
  for (std::uint32_t i = 0; i < targetBad->GetCount(); ++i) {
    const std::uint32_t s = targetBad->GetSector(i);
    if (s < target->startSector || s - target->startSector >= target->sectorCount) continue;
    const std::uint32_t r = s - target->startSector;
    if (r < GetFirstDataSector()) return ERR_BAD_SECTOR_IN_FS_AREA;
    const std::uint32_t c = SectorToCluster(r);
    if (c < 2 || c > GetLastCluster() || IsBad(*this, c)) continue;
    if (GetNextCluster(c) != 0)
      if (ZKRESULT e = FreeClusterRange(c, c)) return e;
    SetNextCluster(c, kBadMark, 0);
  }
  return GenerateBitmap(map, BITMAP_SYSTEM_AREA | BITMAP_FILE_DATA);
}

ZKRESULT FAT_FILESYSTEM::ResetBadClusters(SECT_LIST* sectors) {
  if (!sectors) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_INVALID_PARAMETER;
  ClearBadClusters();
  PI* pi = GetPI();
  const std::uint32_t start = pi ? pi->startSector : 0;
  for (std::uint32_t i = 0; i < sectors->GetCount(); ++i) {
    const std::uint32_t s = sectors->GetSector(i);
    if (s < start || s - start >= GetTotalSectors()) continue;
    const std::uint32_t r = s - start;
    if (r < GetFirstDataSector()) {
      DbgPrint("Error: bad sector in FS area\r\n");
      continue;
    }
    const std::uint32_t c = SectorToCluster(r);
    if (c < 2 || c > GetLastCluster() || IsBad(*this, c)) continue;
    if (GetNextCluster(c) != 0) {
      DbgPrint("Error: data in bad cluster\r\n");
      continue;
    }
    SetNextCluster(c, kBadMark, 0);
  }
  return WriteFats(0);
}

ZKRESULT FAT_FILESYSTEM::UpdateHiddenSectors() {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  if (pi->fsCode == FS_EXTENDED) return ZK_OK;
  std::uint8_t sector[kSector];
  if (ZKRESULT r = ReadSectors(sector, 0, 1)) return r;
  const std::uint32_t hidden =
      (pi->flags & PI_FLAG_LOGICAL) && pi->disk ? pi->disk->GetSectorsPerTrack() : pi->startSector;
  zk::StoreLE32(sector + kHiddenSectorsOffset, hidden);
  // FAT32 keeps a copy of the boot sector in its reserved area, which must say the same.
  const std::uint32_t reserved = zk::LoadLE16(sector + kReservedSectorsOffset);
  const std::uint32_t backup = zk::LoadLE16(sector + kBackupBootOffset);
  if (zk::LoadLE16(sector + kSectorsPerFat16Offset) == 0 && backup != 0 && backup != 0xFFFF && backup < reserved) {
    std::uint8_t copy[kSector];
    if (ZKRESULT r = ReadSectors(copy, backup, 1)) return r;
    if (zk::LoadLE16(copy + 510) == 0xAA55 && zk::LoadLE32(copy + kHiddenSectorsOffset) != hidden) {
      zk::StoreLE32(copy + kHiddenSectorsOffset, hidden);
      if (ZKRESULT r = WriteSectors(copy, backup, 1)) return r;
    }
  }
  if (ZKRESULT r = WriteSectors(sector, 0, 1)) return r;
  if (GetFatInfo()) GetFatInfo()->hiddenSectors = hidden;
  return UpdateBootSectorFiles();
}

ZKRESULT FAT_FILESYSTEM::Resize(std::uint32_t, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) {
  if (movedFrom && !movedTo) return ERR_INVALID_PARAMETER;
  // A fresh boot sector and FAT, and the volume counted as loaded: a check of the partition's
  // allowed operations in the middle of the change (after a type change) must find this FAT in
  // memory, not read the one on disk over it.
  ZKRESULT r = Init();
  // The clusters that were laid elsewhere are followed first: until then the chains name places
  // that may lie beyond the partition's end now. The shrink below then finds nothing to move there.
  if (r == ZK_OK && movedFrom) r = FollowRelaidRuns(movedFrom, movedTo);
  if (r == ZK_OK) r = TruncateSwapFiles();
  if (r == ZK_OK) {
    auto limits = std::make_unique<FAT_LIMITS>();
    r = LimitsForFittedSize(newSize, limits.get());
    if (r == ZK_OK) r = ChangeGeometry(limits.get(), 0);
  }
  // The volume's structures no longer describe it: it must be initialised again.
  UnInit();
  return r;
}

ZKRESULT FAT_FILESYSTEM::LimitsForFittedSize(std::uint32_t newSize, FAT_LIMITS* limits) {
  if (ZKRESULT r = GetGeometryLimits(this, limits, 0, 1, 1)) return r;
  const std::uint32_t clusterBytes = GetClusterBytes();
  limits->SetSize(newSize, 1);
  if (limits->GetClusterSize() > clusterBytes) limits->SetClusterSize(clusterBytes);
  limits->SetFatType(GetFatType());
  // Taking the type chooses that family's first cluster size: the volume's own stays wherever
  // it holds the new size, so that a change of size alone rewrites no cluster.
  std::uint32_t lowest = 0, highest = 0;
  if (limits->GetClusterSize() != clusterBytes &&
      limits->GetRange(limits->GetFatType(), clusterBytes, &lowest, &highest) && lowest <= limits->GetSize() &&
      limits->GetSize() <= highest)
    limits->SetClusterSize(clusterBytes);
  // The size ends on a cylinder where it can, but never beyond the room the caller has (a
  // rounding up would fail to grow the partition after the volume was already changed).
  if (limits->GetSize() > newSize) limits->SetStartAndSize(limits->GetStartSector(), newSize);
  return ZK_OK;
}

FILE_EXTENT* FAT_FILESYSTEM::GetFileExtents(const char* path) {
  FAT_FILE_HANDLE* file = nullptr;
  if (!path || FileOpen(path, &file, FAT_MASK_ANY) != ZK_OK) return nullptr;
  std::unique_ptr<FAT_FILE_HANDLE> hold(file);
  // A file without clusters has no runs.
  if (file->GetStartCluster() == 0) return nullptr;
  if (!file->extents) file->extents = BuildExtentList(file->GetStartCluster());
  if (!file->extents) return nullptr;
  FILE_EXTENT* head = nullptr;
  FILE_EXTENT* tail = nullptr;
  for (const FILE_EXTENT* e = file->extents; e; e = e->next) {
    auto* copy = new FILE_EXTENT;
    if (!copy) {
      FreeExtentList(head);
      return nullptr;
    }
    copy->startSector = e->startSector;
    copy->sectorCount = e->sectorCount;
    copy->previous = tail;
    (tail ? tail->next : head) = copy;
    tail = copy;
  }
  return head;
}

ZKRESULT FAT_FILESYSTEM::DetectEaFile() {
  FAT_FILE_HANDLE* file = nullptr;
  const ZKRESULT r = FileOpen("\\EA DATA. SF", &file, FAT_MASK_ANY);
  delete file;
  if (r == ERR_NAME_NOT_FOUND) {
    SetDeferredFat(true);
    return ZK_OK;
  }
  if (r == ZK_OK) SetDeferredFat(false);
  return r;
}

ZKRESULT FAT_FILESYSTEM::ClearEaHandles() {
  if (GetFatType() != FAT_TYPE_16) return ZK_OK;
  if (ZKRESULT r = LoadDirTree()) return r;
  GetDirTree()->ClearOS2EAs();
  return GetDirTree()->WriteDirectory(false, false);
}
