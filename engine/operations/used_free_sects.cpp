// UpdateUsedFreeSects: the used and free sector counts of a partition by its file-system code.
#include "disk/drive_info.h"
#include "disk/fat_info.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/lswap/lswap_filesystem.h"
#include "engine/operations/fs_services.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"

namespace {

inline constexpr ZKRESULT ERR_UNKNOWN_FS = 101;
inline constexpr ZKRESULT kUnreadableFrom = 500;

// Free sectors of a FAT volume: its sectors less the system area and the sectors of every cluster
// whose FAT entry is not 0 (bad and reserved clusters count as used).
ZKRESULT CountFatFree(PI* pi, std::uint32_t* free) {
  FAT_INFO info;
  if (ZKRESULT r = FatOpenInfo(pi->disk, pi->startSector, &info)) return r;
  std::uint64_t usedClusters = 0;
  for (std::uint32_t c = 2; c < info.clusters + 2; ++c) {
    std::uint32_t next = 0;
    if (ZKRESULT r = FatNextCluster(info, c, &next)) return r;
    if (next != 0) ++usedClusters;
  }
  const std::uint64_t system = FatFirstDataSector(info);
  const std::uint64_t used = system + usedClusters * info.sectorsPerCluster;
  *free = info.totalSectors > used ? static_cast<std::uint32_t>(info.totalSectors - used) : 0;
  return ZK_OK;
}

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

}  // namespace

ZKRESULT UpdateUsedFreeSects(PI* pi, std::uint32_t knownFree) {
  if (!pi) return ERR_INVALID_PARAMETER;
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  ZKRESULT result = ZK_OK;
  std::uint32_t free = 0;
  bool counted = true;
  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32:
      if (knownFree != 0) free = knownFree;
      else result = CountFatFree(pi, &free);
      pi->estimateWord = 1;
      break;
    case FS_UNFORMATTED:
      free = pi->sectorCount;
      break;
    case FS_EXT2:
      result = ext2EstimateFilesAndFreeSects(pi, &free);
      break;
    case FS_LINUX_SWAP:
      result = lswapEstimateFilesAndFreeSects(pi, &free);
      break;
    case FS_HPFS:
    case FS_NTFS:
      DbgPrint("UpdateUsedFreeSects: the layer of fs %u is not available; partition at %lu keeps every sector used\n",
               static_cast<unsigned>(pi->fsCode), pi->startSector);
      counted = false;
      break;
    case FS_NETWARE:
      if (NetWareOn()) {
        DbgPrint("UpdateUsedFreeSects: the NetWare layer is not available; partition at %lu keeps its counts\n",
                 pi->startSector);
        counted = false;
        break;
      }
      [[fallthrough]];
    default:
      result = ERR_UNKNOWN_FS;
      break;
  }
  if (result == ZK_OK && counted) {
    const std::uint32_t size = pi->fileSystemSectors ? pi->fileSystemSectors : pi->sectorCount;
    pi->freeSectors = free;
    pi->usedSectors = size > free ? size - free : 0;
  }
  zkLogClose(handle);
  if (result >= kUnreadableFrom) {
    pi->flags |= PI_FLAG_UNREADABLE;
    pi->freeSectors = 0;
    pi->usedSectors = pi->sectorCount;
  }
  return result;
}
