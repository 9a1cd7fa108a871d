// ntfsCheckGrown: the check after a grow of a volume that the whole check found clean just before.
// A grow writes only the boot sectors, $Bad's new length, $Bitmap (its value and record, and
// clusters of the added room when its own are too few) and the mirror of those records: this reads
// those back and judges them against each other, without walking the files the grow never touched.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"

using namespace ntfs;

namespace {

constexpr const char* kName = "NTFS grown-part check";

// Whether every real run of the attribute lies inside the volume; its clusters at or above `from`
// join `used` (indexed from `from`).
bool CollectRuns(const NTFS_ATTRIBUTE* a, std::uint64_t clusters, std::uint64_t from, std::vector<bool>* used) {
  std::uint32_t count = 0;
  const NTFS_RUN* runs = a->Runs(&count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (IsHoleLcn(runs[i].lcn)) continue;
    const std::uint64_t first = runs[i].lcn, end = first + runs[i].length;
    if (end > clusters) return false;
    for (std::uint64_t c = std::max(first, from); c < end; ++c) (*used)[c - from] = true;
  }
  return true;
}

// The judgement itself; a false answer names what does not hold in the debug log.
bool GrownPartHolds(NTFS_FILESYSTEM* v, PI* pi, std::uint64_t oldVolumeSectors) {
  const std::uint32_t spc = v->GetSectorsPerCluster();
  const std::uint64_t clusters = v->GetClusterCount();
  const NTFS_BOOT_SECTOR& boot = v->BootSector();
  // The boot sector counts the partition less its last sector, which holds the same sector.
  std::uint8_t first[kSectorSize], last[kSectorSize];
  if (boot.totalSectors != std::uint64_t{pi->sectorCount} - 1 || v->ReadSectors(first, 0, 1) != ZK_OK ||
      v->ReadSectors(last, pi->sectorCount - 1, 1) != ZK_OK || std::memcmp(first, last, kSectorSize) != 0) {
    DbgPrint("%s: the boot sectors do not name the partition's size alike\n", kName);
    return false;
  }
  const std::uint64_t oldClusters = oldVolumeSectors / spc;
  if (spc == 0 || oldClusters >= clusters) {
    DbgPrint("%s: the volume did not grow\n", kName);
    return false;
  }
  // $Bad reaches the last cluster; $Bitmap holds a bit for each cluster, to a 64-bit end.
  std::vector<bool> used(static_cast<std::size_t>(clusters - oldClusters), false);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  static const char16_t kBad[] = u"$Bad";
  if (v->OpenFrsAttribute(FRS_BAD_CLUS, ATTR_DATA, 4, kBad, &frs, &a) != ZK_OK) return false;
  bool holds = a->GetAllocatedSize() == clusters * v->GetBytesPerCluster() &&
               a->GetValueSize() == a->GetAllocatedSize() && CollectRuns(a, clusters, oldClusters, &used);
  v->CloseFrsAttribute(frs, a);
  if (!holds) {
    DbgPrint("%s: $Bad does not cover the volume\n", kName);
    return false;
  }
  const std::uint64_t bytes = Round64(static_cast<std::uint32_t>(clusters)) / 8;
  if (v->OpenFrsAttribute(FRS_BITMAP, ATTR_DATA, 0, nullptr, &frs, &a) != ZK_OK) return false;
  holds = a->IsNonResident() && a->GetValueSize() == bytes && a->GetInitializedSize() == bytes &&
          a->GetAllocatedSize() >= bytes && CollectRuns(a, clusters, oldClusters, &used);
  // The bits from the old end on: set for the clusters $Bitmap and $Bad hold there, clear for the
  // others, set past the last cluster.
  const std::uint64_t from = oldClusters / 8;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(bytes - from));
  if (holds) holds = a->Read(from, tail.data(), static_cast<std::uint32_t>(tail.size())) == ZK_OK;
  v->CloseFrsAttribute(frs, a);
  for (std::uint64_t bit = oldClusters; holds && bit < bytes * 8; ++bit) {
    const bool set = (tail[static_cast<std::size_t>(bit / 8 - from)] >> (bit % 8)) & 1;
    const bool wanted = bit >= clusters || used[static_cast<std::size_t>(bit - oldClusters)];
    if (set != wanted) {
      DbgPrint("%s: the bit of cluster %lu is %s\n", kName, static_cast<unsigned long>(bit), set ? "set" : "clear");
      holds = false;
    }
  }
  if (!holds) return false;
  // The mirror holds $MFT's first records as they are (records 6 and 8 among them where its
  // clusters are large).
  if (v->OpenFrsAttribute(FRS_MFT_MIRROR, ATTR_DATA, 0, nullptr, &frs, &a) != ZK_OK) return false;
  const std::uint32_t mirrored = v->MirroredRecords(a->GetValueSize()) * v->GetFrsSize();
  std::vector<std::uint8_t> mirror(mirrored), mft(mirrored);
  holds = mirrored > 0 && a->Read(0, mirror.data(), mirrored) == ZK_OK &&
          v->GetMftData()->Read(0, mft.data(), mirrored) == ZK_OK && mirror == mft;
  v->CloseFrsAttribute(frs, a);
  if (!holds) DbgPrint("%s: the mirror differs from $MFT's first records\n", kName);
  return holds;
}

}  // namespace

ZKRESULT ntfsCheckGrown(PI* pi, std::uint64_t oldVolumeSectors, bool* sound) {
  if (!pi || !sound) return ERR_INVALID_PARAMETER;
  *sound = false;
  NTFS_FILESYSTEM volume(pi);
  // A volume that does not load is the whole check's to describe.
  if (volume.InitEx(0, 0, 1, 1, 2) == ZK_OK) *sound = GrownPartHolds(&volume, pi, oldVolumeSectors);
  volume.UnInit();
  DbgPrint("%s: %s\n", kName, *sound ? "what the grow wrote holds together" : "the whole check follows");
  return ZK_OK;
}
