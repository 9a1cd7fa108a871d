/*
 * Hides the mirror set of a NetWare partition by opening its volume and giving it the engine's
 * Hide as the callback.
 */
#include "server/ops/disk_jobs.h"

#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/netware_layer.h"
#include "engine/operations/op_interfaces.h"

namespace {
// The engine's partition hide, as the operation objects reach it.
ZKRESULT HideThroughEngine(PI* pi) { return GetEngineServices()->Hide(pi); }
}  // namespace

ZKRESULT HideNetWareMirrorSet(PI* pi) {
  if (!pi) return ERR_INVALID_PARAMETER;
  NETWPART_VOLUME* partition = nullptr;
  if (ZKRESULT r = TheNetWareLayer().OpenPartitionVolume(pi, &partition)) return r;
  const ZKRESULT r = partition->hideMirrorSet(true, &HideThroughEngine);
  // Runs whatever hideMirrorSet answered, so the opened volume is given back on failure too.
  TheNetWareLayer().DeletePartitionVolume(&partition);
  return r;
}
