// Carrying out the volume's move map through the cluster mover.
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_mover.h"

ZKRESULT FAT_FILESYSTEM::ExecuteMoveMap() {
  const FAT_INFO* info = GetFatInfo();
  if (!info || !info->moveMap) return ERR_INVALID_PARAMETER;
  EXECUTOR_FAT* executor = new EXECUTOR_FAT(this);
  if (!executor) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = executor->Execute(info->moveMap);
  delete executor;
  return r;
}
