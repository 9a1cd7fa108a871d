// Stand-ins of the move entry points until the partition move is part of the engine: no room to
// move either way, and a move answers ERR_LAYER_NOT_AVAILABLE and changes nothing.
#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/operations/move_ops.h"
#include "foundation/debug_log.h"

ZKRESULT enGetMoveInfo(PI* pi, EN_MOVE_INFO* info) {
  if (!pi || !info) return ERR_INVALID_PARAMETER;
  *info = EN_MOVE_INFO{};
  info->size = pi->sectorCount;
  return ZK_OK;
}

ZKRESULT enMove(PI* pi, std::uint32_t, std::uint32_t) {
  if (!pi) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenMove: moving a partition is not available in this engine\n");
  return ERR_LAYER_NOT_AVAILABLE;
}
