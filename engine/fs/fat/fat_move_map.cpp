// Carrying out the volume's move map. The cluster mover that copies the data, relinks the chains
// and rewrites the start clusters is a layer of its own; until it is part of the engine, a plan
// is refused here before anything on the volume changes.
#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"

ZKRESULT FAT_FILESYSTEM::ExecuteMoveMap() {
  const FAT_INFO* info = GetFatInfo();
  if (!info || !info->moveMap) return ERR_INVALID_PARAMETER;
  if (info->moveMap->CountUsedClusters(2, GetLastCluster()) == 0) return ZK_OK;  // nothing to move
  DbgPrint("ExecuteMoveMap: the cluster mover is not available; nothing was moved\n");
  return ERR_LAYER_NOT_AVAILABLE;
}
