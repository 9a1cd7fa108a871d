// A FAT volume after its image was laid onto a partition smaller than the volume: the clusters that
// fell beyond the new end were written into free clusters below it while the data streamed
// through. Two run lists say where: the n-th sector of the "from" list now lies at the n-th
// sector of the "to" list. The volume follows them before it is shrunk: every chain, directory
// start cluster and the FAT32 root cluster is repointed at the clusters that hold the data now,
// through the cluster mover in its data-in-place form (its crash-safe order, no data copied).
#include <algorithm>
#include <memory>

#include "engine/fs/copy_extent.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_mover.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

namespace {

// The cluster a re-laid view sends cluster c to; 0 when c stays where it is.
std::uint32_t RelaidTarget(MOVE_MAP* view, std::uint32_t c) {
  if (c < 2 || c >= view->GetValidClusters() || !view->IsUsed(c)) return 0;
  const std::uint32_t t = view->GetNextCluster(c);
  return t >= 2 && t < view->GetValidClusters() ? t : 0;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::ReadSectors(void* buffer, std::uint32_t sector, std::uint32_t count) {
  if (!relaidView_ || !info_ || count == 0) return FILESYSTEM::ReadSectors(buffer, sector, count);
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t first = GetFirstDataSector();
  const std::uint32_t spc = GetSectorsPerCluster();
  // Where a sector of the volume is read from under the view.
  auto place = [&](std::uint32_t s) -> std::uint32_t {
    if (s < first) return s;
    const std::uint32_t c = (s - first) / spc + 2;
    const std::uint32_t t = RelaidTarget(relaidView_, c);
    return t ? ClusterToSector(t) + (s - first) % spc : s;
  };
  std::uint32_t at = sector, left = count;
  while (left > 0) {
    // The longest piece whose sectors are read from consecutive places, taken cluster by cluster.
    const std::uint32_t from = place(at);
    std::uint32_t n = at < first ? std::min(left, first - at) : std::min(left, spc - (at - first) % spc);
    while (n < left && place(at + n) == from + n) {
      const std::uint32_t s = at + n;
      n += s < first ? std::min(left - n, first - s) : std::min(left - n, spc - (s - first) % spc);
    }
    if (ZKRESULT r = FILESYSTEM::ReadSectors(out, from, n)) return r;
    out += std::size_t{n} * 512;
    at += n;
    left -= n;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::PlanRelaidMoves(const COPY_EXTENT* from, const COPY_EXTENT* to, MOVE_MAP* map) {
  if (!from || !to || !map || !info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  FAT_BLOCKS* fat = info_->fat;
  const std::uint32_t first = GetFirstDataSector();
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint32_t last = GetLastCluster();
  const std::uint64_t total = GetTotalSectors();
  const auto invalid = [](const char* why, std::uint64_t a, std::uint64_t b) {
    DbgPrint("FAT Resize: the re-laid runs are not usable: %s (%llu, %llu)\n", why, static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return ERR_MOVE_PLAN_INVALID;
  };
  Bitmap targets;
  if (targets.Create(last + 1, 0) != ZK_OK) return ERR_OUT_OF_MEMORY;
  std::uint32_t fromDone = 0, toDone = 0;
  for (;;) {
    while (from && fromDone >= from->blockCount) {
      from = from->next;
      fromDone = 0;
    }
    while (to && toDone >= to->blockCount) {
      to = to->next;
      toDone = 0;
    }
    if (!from || !to) break;
    const std::uint32_t n = std::min(from->blockCount - fromDone, to->blockCount - toDone);
    const std::uint64_t source = std::uint64_t{from->firstBlock} + fromDone;
    const std::uint64_t target = std::uint64_t{to->firstBlock} + toDone;
    if (source < first || target < first) return invalid("a run lies before the data area", source, target);
    if (source + n > total || target + n > total) return invalid("a run ends beyond the volume", source, target);
    for (std::uint32_t k = 0; k < n;) {
      const std::uint32_t s = static_cast<std::uint32_t>(source + k), t = static_cast<std::uint32_t>(target + k);
      const std::uint32_t cs = (s - first) / spc + 2, ct = (t - first) / spc + 2;
      const std::uint32_t offset = (s - first) % spc;
      if (offset != (t - first) % spc) return invalid("a sector moved to another place inside its cluster", s, t);
      if (cs > last || ct > last) return invalid("a cluster beyond the last one", cs, ct);
      k += std::min(n - k, spc - offset);
      if (cs == ct) continue;  // written in place
      const std::uint32_t planned = RelaidTarget(map, cs);
      if (planned == ct) continue;  // more sectors of a cluster already placed
      if (planned) return invalid("one cluster went to two places", cs, ct);
      if (!fat->IsUsed(cs) || fat->GetNextCluster(cs) == FAT_BAD)
        return invalid("a moved cluster is free or bad", cs, fat->GetNextCluster(cs));
      if (fat->IsUsed(ct) || targets.IsSet(ct)) return invalid("a receiving cluster is in use", cs, ct);
      map->SetNextCluster(cs, ct, 0);
      targets.SetBit(ct);
    }
    fromDone += n;
    toDone += n;
  }
  // Blocks left on one side have no counterpart on the other.
  if (from || to) return invalid("the lists differ in length", from ? from->firstBlock : 0, to ? to->firstBlock : 0);
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::FollowRelaidRuns(const COPY_EXTENT* from, const COPY_EXTENT* to) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (!info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  auto map = std::make_unique<MOVE_MAP>(GetClusterLimit());
  if (!map) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = map->CreateMap()) return r;
  if (ZKRESULT r = PlanRelaidMoves(from, to, map.get())) return r;
  // The receiving clusters hold data while the FAT still calls them free: the type sector keeps
  // off them.
  Bitmap targets;
  if (targets.Create(GetLastCluster() + 1, 0) != ZK_OK) return ERR_OUT_OF_MEMORY;
  for (std::uint32_t c = 2; c <= GetLastCluster(); ++c)
    if (const std::uint32_t t = RelaidTarget(map.get(), c); t >= 2 && t <= GetLastCluster()) targets.SetBit(t);
  // A tree read before the view would hold directory sectors from the old places.
  DeleteDirTree();
  relaidView_ = map.get();
  relaidTargets_ = &targets;
  EXECUTOR_FAT executor(this);
  const ZKRESULT r = executor.ExecuteInPlace(map.get());
  relaidView_ = nullptr;
  relaidTargets_ = nullptr;
  DbgPrint("FAT Resize: %lu re-laid clusters followed (zkRet == %lu)\n", executor.GetMovedClusters(), r);
  return r;
}
