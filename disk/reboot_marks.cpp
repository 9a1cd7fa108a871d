/*
 * Reads and clears the restart mark, which is an unsafe change recorded for disk 1, sector 1.
 */
#include "disk/reboot_marks.h"

#include "disk/reboot_manager.h"

std::uint32_t RebootNeededMarks() {
  for (const REBOOT_MANAGER::CHANGE* c = GetRebootManager()->First(); c; c = c->next)
    if (c->disk == 1 && c->start == 1 && (c->kind & REBOOT_CHANGE_UNSAFE)) return 1;
  return 0;
}

void ResetRebootNeededMarks() { DeleteRebootManager(); }
