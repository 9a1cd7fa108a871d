// Stand-ins for the partition copy until it is linked into the engine: every copy answers "not
// available" and changes nothing; the smallest copy of a partition is the whole partition.
#include "disk/pi.h"
#include "engine/operations/copy_ops.h"
#include "foundation/debug_log.h"
#include "server/ops/op_interfaces.h"

ZKRESULT zkCopyPartition(PI*, PI*, std::uint32_t, std::uint32_t) {
  DbgPrint("zkCopyPartition: not available\n");
  return ERR_OP_NOT_AVAILABLE;
}

std::uint32_t GetMinCopySects(COPY_SIZE_QUERY query) { return query.pi ? query.pi->sectorCount : 0; }

ZKRESULT zkCopyFirstHeadPreservePartTable(DRIVE_INFO*, DRIVE_INFO*) {
  DbgPrint("zkCopyFirstHeadPreservePartTable: not available\n");
  return ERR_OP_NOT_AVAILABLE;
}

ZKRESULT CopyFirstHead(DRIVE_INFO*, DRIVE_INFO*) {
  DbgPrint("CopyFirstHead: not available\n");
  return ERR_OP_NOT_AVAILABLE;
}
