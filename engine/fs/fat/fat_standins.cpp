// Operations of the FAT volume that the check (range evacuation) and the resize support (geometry
// limits and change) bring. Until each lands, its stand-in here says so in the log and fails with
// ERR_LAYER_NOT_AVAILABLE, so that no caller goes on as if the work had been done. Each definition
// moves to its own support when that is built.
#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"

ZKRESULT FAT_FILESYSTEM::FreeClusterRange(std::uint32_t first, std::uint32_t last) {
  DbgPrint("FreeClusterRange(%lu, %lu): moving cluster data is not available\n", first, last);
  return ERR_LAYER_NOT_AVAILABLE;
}

ZKRESULT FAT_FILESYSTEM::ChangeGeometry(FAT_LIMITS*, std::uint32_t) {
  DbgPrint("ChangeGeometry: the FAT resize is not available\n");
  return ERR_LAYER_NOT_AVAILABLE;
}

ZKRESULT GetGeometryLimits(FILESYSTEM*, PARTITION_LIMITS*, std::uint32_t, std::uint32_t, std::uint32_t) {
  DbgPrint("GetGeometryLimits: the FAT resize limits are not available\n");
  return ERR_LAYER_NOT_AVAILABLE;
}
