// ntfsResize: an NTFS volume given a new size in place. Growing takes the partition to its new
// size, lengthens "$Bad" of $BadClus to the new cluster count, gives $Bitmap the bits (and, when
// they no longer fit its clusters, more clusters) of the new clusters, and writes the boot sector
// with the new total to the new last sector and then to sector 0. The volume's own boot sector goes
// last: until it is written the volume is whole at its old size inside the larger partition.
// A shrink is refused before anything is written.
#include <cstring>

#include "disk/disk_upcalls.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/operations/fs_dispatch.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

using namespace ntfs;

namespace {

constexpr const char* kName = "NTFS Resize";

ZKRESULT Step(const char* step, ZKRESULT r) {
  if (r != ZK_OK) DbgPrint("%s: [%s] error %lu\n", kName, step, static_cast<unsigned long>(r));
  return r;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::GrowTo(std::uint32_t sectors, bool keepPartition) {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = Step("INIT101", InitEx(0, 0, 1, 1, 2))) return r;
  const std::uint32_t spc = GetSectorsPerCluster();
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  if (sectors < 2 || spc == 0) return ERR_INVALID_PARAMETER;
  const std::uint32_t clusters = (sectors - 1) / spc;
  DbgPrint("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(pi->sectorCount),
           static_cast<unsigned long>(sectors));
  if (clusters < oldClusters) {
    DbgPrint("%s: a shrink is not available; nothing written\n", kName);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  if (clusters == oldClusters) {
    UnInit();
    if (!keepPartition && sectors != pi->sectorCount) return Step("LSETP01", SetPartitionSize(pi, sectors));
    return ZK_OK;
  }

  // The plan, nothing written yet: the volume loaded with room for the new clusters, $Bitmap's
  // size and the clusters it lacks.
  if (ZKRESULT r = Step("INIT102", InitEx(clusters, 0, 1, 1, 2))) return r;
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;
  const auto held = static_cast<std::uint32_t>(bitmapData_->GetAllocatedSize() / bytesPerCluster_);
  NTFS_FRS* badFile = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = Step("IBADC01", OpenBadClusters(&badFile, &bad))) return r;
  const auto badClusters = static_cast<std::uint32_t>(bad->GetAllocatedSize() / bytesPerCluster_);
  if (badClusters > clusters) {
    CloseBadClusters(badFile, bad);
    return Step("IBADC01", ERR_NTFS_NOT_FOUND);
  }

  // The new clusters are free; bits past the last cluster up to the map's 64-bit end stay set.
  ZKRESULT r = volumeBitmap_->Clear(oldClusters, clusters - oldClusters);
  if (r == ZK_OK && bits > clusters) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) freeClusters_ += clusters - oldClusters;

  if (r == ZK_OK && !keepPartition) r = Step("LSETP01", SetPartitionSize(pi, sectors));
  if (r == ZK_OK && badClusters < clusters) {
    r = Step("LBADC05", bad->AppendRun(LCN_HOLE_READ, clusters - badClusters));
    if (r == ZK_OK)
      r = Step("LBADC07", bad->SetSizes(std::uint64_t{clusters} * bytesPerCluster_, ~std::uint64_t{0},
                                         bad->GetInitializedSize(), false));
    if (r == ZK_OK) r = Step("LBADC07", bad->FlushRuns());
    if (r == ZK_OK) r = Step("LBADC08", badFile->Write());
  }
  CloseBadClusters(badFile, bad);

  // $Bitmap: its added clusters come from the new room when its own are too few; the bits are
  // written before record 6 names them.
  if (r == ZK_OK && needed > held) r = Step("LBITM01", bitmapData_->AddClusts(needed - held));
  if (r == ZK_OK) r = Step("LBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, false));
  if (r == ZK_OK) r = Step("LBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
  if (r == ZK_OK) r = Step("LBITM04", bitmapData_->FlushRuns());
  if (r == ZK_OK) r = Step("LBITM04", bitmapFrs_->Write());
  if (r == ZK_OK) stateFlags_ &= ~kStateVolumeBitmapChanged;

  // The boot sectors: the backup in the new last sector, then sector 0.
  if (r == ZK_OK) {
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    if (r == ZK_OK) clusterCount_ = clusters;
  }
  if (r != ZK_OK) {
    // Nothing of the grown volume is to be written by the unload.
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  const ZKRESULT closed = UnInit();
  return r != ZK_OK ? r : closed;
}

ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t keep, std::uint32_t flags) {
  (void)flags;
  if (!pi) return ERR_INVALID_PARAMETER;
  NTFS_FILESYSTEM volume(pi);
  const ZKRESULT r = volume.GrowTo(sectors, keep != 0);
  return r;
}
