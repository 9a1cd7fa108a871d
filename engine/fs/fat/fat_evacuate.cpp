// Emptying a cluster range: the plan that sends every used cluster of the range to a free one
// outside it, and its execution through the cluster mover.
#include <algorithm>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_mover.h"
#include "foundation/debug_log.h"


// Empties a range of clusters by moving its contents elsewhere on the volume. FreeClusterRange
// makes a move map, PlanRangeEvacuation fills it with a target for each cluster to move, and
// ExecuteMoveMap runs it; info_->moveMap carries the plan between them and is deleted at the end.
// CountUsedInRange then decides success, and leaves out bad clusters, which the plan does not
// move.
std::uint32_t FAT_FILESYSTEM::CountUsedInRange(std::uint32_t first, std::uint32_t last) const {
  if (!info_ || !info_->fat) return 0;
  first = std::max<std::uint32_t>(first, 2);
  last = std::min(last, GetLastCluster());
  if (first > last) return 0;
  return FatInfoCountUsedClusters(info_, first, last) - FatInfoCountBadClusters(info_, first, last);
}

ZKRESULT FAT_FILESYSTEM::PlanRangeEvacuation(std::uint32_t a, std::uint32_t b) {
  if (!info_ || !info_->fat || !info_->moveMap) return ERR_INVALID_PARAMETER;
  FAT_BLOCKS* fat = info_->fat;
  const std::uint32_t lastCluster = GetLastCluster();
  if (b < a) return ERR_CLUSTER_OUT_OF_RANGE;
  a = std::max<std::uint32_t>(a, 2);
  b = std::min(b, lastCluster);
  if (a > b) return ZK_OK;
  const std::uint32_t used = fat->CountUsedClusters(a, b);
  if (used > 0) {
    // Room below the range is counted first, and room above only when that falls short: with 30
    // used, 20 free below and 50 above, room goes from 20 to 70.
    std::uint32_t room = a <= 2 ? 0 : fat->CountFreeClusters(2, a - 1);
    if (room < used && b < lastCluster) room += fat->CountFreeClusters(b + 1, lastCluster);
    if (room < used) {
      DbgPrint("PlanRangeEvacuation - %d used clusters, room for %d\n", used, room);
      return ERR_NO_DISK_SPACE;
    }
  }
  // Reserved first, so that free clusters inside the range are not picked as targets. The search
  // then climbs from cluster 2, or from just above the range when nothing lies below it.
  fat->ReserveClusters(a, b);
  std::uint32_t search = a > 2 ? 2 : b + 1;
  for (std::uint32_t x = fat->GetNextUsedCluster(a); x != kNoCluster && x <= b; x = fat->GetNextUsedCluster(x + 1)) {
    const std::uint32_t t = fat->GetNextFreeCluster(search);
    if (t == kNoCluster || t > lastCluster) {
      DbgPrint("Unexpected ERR_NO_DISK_SPACE\r\n");
      return ERR_NO_DISK_SPACE;
    }
    const std::uint32_t entry = fat->GetNextCluster(x);
    if (entry >= 2 && entry != FAT_BAD) {
      info_->moveMap->SetNextCluster(x, t, 0);
      fat->ReserveClusters(t, t);
    }
    search = t + 1;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::ExecuteMoveMap() {
  if (!info_ || !info_->moveMap) return ERR_INVALID_PARAMETER;
  EXECUTOR_FAT* executor = new EXECUTOR_FAT(this);
  if (!executor) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = executor->Execute(info_->moveMap);
  delete executor;
  return r;
}

ZKRESULT FAT_FILESYSTEM::FreeClusterRange(std::uint32_t first, std::uint32_t last) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (!info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  delete info_->moveMap;
  info_->moveMap = new MOVE_MAP(GetClusterLimit());
  if (!info_->moveMap) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = info_->moveMap->CreateMap();
  // The targets are reserved by the plan; they are released with the range.
  std::vector<std::uint32_t> targets;
  if (r == ZK_OK) r = PlanRangeEvacuation(first, last);
  if (r == ZK_OK) {
    MOVE_MAP* map = info_->moveMap;
    // Listed before the moves run, so the release below does not depend on what the map holds
    // afterwards.
    for (std::uint32_t s = map->GetNextUsedCluster(2); s != kNoCluster; s = map->GetNextUsedCluster(s + 1))
      targets.push_back(map->GetNextCluster(s));
    r = ExecuteMoveMap();
  }
  FatInfoFreeReservedClusters(info_, first, last);
  for (std::uint32_t t : targets) FatInfoFreeReservedClusters(info_, t, t);
  // Moves that ran without an error are not enough: clusters still in use mean that the range was
  // not emptied.
  if (r == ZK_OK && CountUsedInRange(first, last) != 0) r = ERR_MOVES_STUCK;
  delete info_->moveMap;
  info_->moveMap = nullptr;
  return r;
}
