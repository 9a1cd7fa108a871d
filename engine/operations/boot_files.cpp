#include "engine/operations/boot_files.h"

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

ZKRESULT UpdateBootFiles(std::uint32_t code, PI* pi, PI*) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (IsRemoteDisk(pi) || (GetPiKind(pi) & (PI_KIND_FREE | PI_KIND_EXTENDED | PI_KIND_EPBR))) return ZK_OK;
  DbgPrint("UpdateBootFiles: boot files are not rewritten in this engine (operation %lu, partition at %lu)\n", code,
           pi->startSector);
  return ERR_LAYER_NOT_AVAILABLE;
}
