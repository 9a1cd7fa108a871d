// Stand-ins of the check and the resize limits until the check, move and resize entry points are
// part of the engine; see fs_dispatch.h for what each answers.
#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/fs_dispatch.h"
#include "foundation/debug_log.h"

ZKRESULT zkCheckFs(PI* pi, FILESYSTEM*, std::uint32_t) {
  DbgPrint("\nzkCheckFs (%c:)  ...", pi ? pi->driveLetter : '*');
  DbgPrint("\nzkCheckFs: the file-system check is not available in this engine\n");
  return ERR_LAYER_NOT_AVAILABLE;
}

ZKRESULT enGetResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t) {
  if (!pi || !limits) return ERR_INVALID_PARAMETER;
  *limits = new PARTITION_LIMITS;
  if (!*limits) return ERR_OUT_OF_MEMORY;
  (*limits)->Init(pi, pi->sectorCount, pi->sectorCount, pi->sectorCount);
  DbgPrint("\nenGetResizeLimits: resize limits are not available; the present size is the smallest\n");
  return ZK_OK;
}

ZKRESULT nwReadNssMediaExpand(PI*, std::uint32_t* sectors) {
  if (sectors) *sectors = 0;
  return ERR_LAYER_NOT_AVAILABLE;
}
