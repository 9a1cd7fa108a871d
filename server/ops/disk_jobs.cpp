#include "server/ops/disk_jobs.h"

#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "engine/operations/op_interfaces.h"

ZKRESULT HideNetWareMirrorSet(PI*) {
  DbgPrint("HideNetWareMirrorSet: not available\n");
  return ERR_OP_NOT_AVAILABLE;
}

ZKRESULT CheckDomainController(PI* pi, bool* isController) {
  if (isController) *isController = false;
  DbgPrint("CheckDomainController: file-system layer not available (partition at %lu)\n", pi ? pi->startSector : 0u);
  return ERR_UNSUPPORTED_REQUEST;
}
