#include "engine/operations/fs_services.h"

#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

ZKRESULT LabelNotAvailable(const char* reader, const PI* pi) {
  DbgPrint("%s: the file-system layer is not available; partition at %lu keeps its boot-sector label\n", reader,
           pi ? pi->startSector : 0u);
  return ERR_LAYER_NOT_AVAILABLE;
}

}  // namespace

ZKRESULT GetBootSectorLabel(PI* pi, char*, std::uint32_t) { return LabelNotAvailable("GetBootSectorLabel", pi); }
// NTFS labels come from the NTFS volume (GetVolumeLabelW), ext2 and swap labels from their volume
// classes: the engine links the file-system layer, which defines them.
