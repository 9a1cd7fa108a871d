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

ZKRESULT hpfsResize(PI* pi, std::uint32_t, std::uint32_t, std::uint32_t*) { return NotAvailable("hpfsResize", pi); }
ZKRESULT ntfsCheck(PI* pi, void*, std::uint32_t) { return NotAvailable("ntfsCheck", pi); }
ZKRESULT ntfsResize(PI* pi, std::uint32_t, std::uint32_t, std::uint32_t) { return NotAvailable("ntfsResize", pi); }

ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors) {
  if (sectors) *sectors = 0;
  return NotAvailable("nwReadNssMediaExpand", pi);
}
