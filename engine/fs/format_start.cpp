#include "engine/fs/format_start.h"

#include "disk/partition_tables.h"
#include "foundation/debug_log.h"

ZKRESULT BeginFormatWrites(PI* pi) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  const ZKRESULT r = WipeSector(pi->disk, pi->startSector);
  if (r) DbgPrint("\nFormat: the first sector could not be overwritten (zkRet == %lu)", r);
  return r;
}
