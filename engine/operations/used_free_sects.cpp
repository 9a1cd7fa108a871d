// UpdateUsedFreeSects: the used and free sector counts of a partition by its file-system code.
#include "disk/drive_info.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/fs/lswap/lswap_filesystem.h"
#include "engine/fs/ntfs/ntfs_format.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/operations/fs_services.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"

namespace {

inline constexpr ZKRESULT ERR_UNKNOWN_FS = 101;
// Results of this value or higher make UpdateUsedFreeSects flag the partition unreadable and show
// it as full. A lower error, such as ERR_UNKNOWN_FS at 101, is only returned.
inline constexpr ZKRESULT kUnreadableFrom = 500;

// Free sectors of a FAT volume: its sectors less the system area and the sectors of every cluster
// whose FAT entry is not 0 (bad and reserved clusters count as used).
ZKRESULT CountFatFree(PI* pi, std::uint32_t* free) {
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_FAT)) return r;
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  // A file system of another class fails the cast and takes the error path below, so it is still
  // closed.
  ZKRESULT r = fat ? fat->InitIfNeeded() : ERR_INVALID_PARAMETER;
  if (r == ZK_OK) {
    // The product is 64 bits wide so that it cannot wrap. With data starting at sector 100 and 50
    // used clusters of 8 sectors, used is 500, and a volume of 2000 sectors has 1500 free.
    const std::uint64_t used =
        fat->GetFirstDataSector() + std::uint64_t{fat->CountUsedClusters()} * fat->GetSectorsPerCluster();
    *free = fat->GetTotalSectors() > used ? static_cast<std::uint32_t>(fat->GetTotalSectors() - used) : 0;
  }
  CloseFileSystem(fs);
  return r;
}

// A NetWare partition fills its record's label, data start, id and counts itself.
ZKRESULT NetWareSummary(PI* pi) {
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NETWARE)) return r;
  auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs);
  ZKRESULT r = volume ? volume->InitIfNeeded() : ERR_INVALID_PARAMETER;
  if (r == ZK_OK) r = volume->fillPiSummary();
  CloseFileSystem(fs);
  return r;
}

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

}  // namespace

void StoreUsedFreeSects(PI* pi, std::uint32_t free) {
  // A record without a file-system size falls back on the partition's size. With 1000 sectors and
  // 300 free, 700 are used; a free count above the size gives 0 used instead of wrapping.
  const std::uint32_t size = pi->fileSystemSectors ? pi->fileSystemSectors : pi->sectorCount;
  pi->freeSectors = free;
  pi->usedSectors = size > free ? size - free : 0;
}

// The partition stays open from zkLogOpen to zkLogClose, so every case leaves the switch by break
// and none returns. Only the FAT cases look at knownFree.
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
      // 0 means "not known", so the FAT is counted then.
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
    case FS_HPFS: {
      std::uint32_t files = 0;
      result = hpfsEstimateFilesAndFreeSects(pi, &free, &files);
      // The buffers are released whether or not the estimate succeeded.
      hpfsFreeWorkBuffers();
      // Only an estimateWord still at 0 or 1 is replaced, and never by a file count of 0.
      if (result == ZK_OK && pi->estimateWord <= 1 && files) pi->estimateWord = files;
      break;
    }
    case FS_NTFS:
      result = ntfsEstimateFilesAndFreeSects(pi, &free, &pi->ntfsLogSectors);
      break;
    case FS_NETWARE:
      if (NetWareOn()) {
        result = NetWareSummary(pi);
        // NetWareSummary has put the counts into the record; storing free, still 0 here, would
        // overwrite them.
        counted = false;
        break;
      }
      [[fallthrough]];
    default:
      result = ERR_UNKNOWN_FS;
      break;
  }
  if (result == ZK_OK && counted) StoreUsedFreeSects(pi, free);
  zkLogClose(handle);
  // A failed count skipped StoreUsedFreeSects, so these values are the ones that stay in the
  // record.
  if (result >= kUnreadableFrom) {
    pi->flags |= PI_FLAG_UNREADABLE;
    pi->freeSectors = 0;
    pi->usedSectors = pi->sectorCount;
  }
  return result;
}
