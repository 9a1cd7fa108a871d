#include "disk/reboot_marks.h"

#include <atomic>

#include "disk/os_glue.h"
#include "foundation/debug_log.h"

namespace {

std::atomic<std::uint32_t> g_marks{0};

}  // namespace

void MarkRebootNeeded(std::uint32_t force) {
  if ((GetOsVersionMask() & OS_NT_FAMILY) && !(force & 1)) return;
  DbgPrint("MarkRebootNeeded: restart needed\n");
  ++g_marks;
}

std::uint32_t RebootNeededMarks() { return g_marks.load(); }
void ResetRebootNeededMarks() { g_marks = 0; }
