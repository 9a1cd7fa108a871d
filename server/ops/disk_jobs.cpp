#include "server/ops/disk_jobs.h"

#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "engine/operations/op_interfaces.h"

ZKRESULT HideNetWareMirrorSet(PI*) {
  DbgPrint("HideNetWareMirrorSet: not available\n");
  return ERR_OP_NOT_AVAILABLE;
}
