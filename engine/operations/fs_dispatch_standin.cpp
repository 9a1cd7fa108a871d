// Stand-ins of the file-system routines that the dispatchers call and whose layers are not part
// of the engine yet; see fs_dispatch.h. Each answers ERR_LAYER_NOT_AVAILABLE, says so in the debug
// log and changes nothing.
#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/operations/fs_dispatch.h"
#include "foundation/debug_log.h"

namespace {

ZKRESULT NotAvailable(const char* routine, const PI* pi) {
  DbgPrint("\n%s: the layer of this file system is not available (partition at %lu)\n", routine,
           pi ? pi->startSector : 0);
  return ERR_LAYER_NOT_AVAILABLE;
}

}  // namespace

ZKRESULT ntfsResize(PI* pi, std::uint32_t, std::uint32_t, std::uint32_t) { return NotAvailable("ntfsResize", pi); }
// The resizes that the stand-in above answers for are not available (nor an HPFS shrink, so an
// HPFS volume keeps its size); FAT resizes through its volume, ext2 through its layer, swap is made
// anew, extended and unformatted partitions change their table entry alone.
bool IsResizeAvailable(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_EXT2:
    case FS_LINUX_SWAP:
    case FS_EXTENDED:
    case FS_UNFORMATTED: return true;
    default: return false;
  }
}
