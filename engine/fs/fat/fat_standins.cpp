// The geometry change of a FAT volume comes with the resize support. Until it lands, this stand-in
// says so in the log and fails with ERR_LAYER_NOT_AVAILABLE, so that no caller goes on as if the
// work had been done.
#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"

ZKRESULT FAT_FILESYSTEM::ChangeGeometry(FAT_LIMITS*, std::uint32_t) {
  DbgPrint("ChangeGeometry: the FAT resize is not available\n");
  return ERR_LAYER_NOT_AVAILABLE;
}
