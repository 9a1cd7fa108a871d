// Stand-ins of the check and resize entry points until they are part of the engine.
#include "engine/operations/image_job_standins.h"

#include "disk/disk_upcalls.h"
#include "foundation/debug_log.h"

namespace {

ZKRESULT NotLinked(const char* name) {
  DbgPrint("\n%s: not available in this engine\n", name);
  return ERR_LAYER_NOT_AVAILABLE;
}

}  // namespace

ZKRESULT enCheck(PI*, std::uint32_t) { return NotLinked("enCheck"); }
ZKRESULT enGetNoFailResizeLimits(PI*, PARTITION_LIMITS** limits, std::uint32_t) {
  if (limits) *limits = nullptr;
  return NotLinked("enGetNoFailResizeLimits");
}
ZKRESULT enResize(PI*, PARTITION_LIMITS*, std::uint32_t) { return NotLinked("enResize"); }
ZKRESULT enNoFailResize(PI*, PARTITION_LIMITS*, std::uint32_t) { return NotLinked("enNoFailResize"); }
