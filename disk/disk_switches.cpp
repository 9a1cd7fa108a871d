/*
 * Forwards switch reads and writes to the engine's switch table.
 */
#include "disk/disk_switches.h"

#include "foundation/switch_table.h"

bool DiskSwitchIsSet(std::uint32_t id) { return SwitchIsSet(id); }

std::string DiskSwitchValue(std::uint32_t id) {
  const char* value = nullptr;
  // Tested in this order so that no null pointer is dereferenced.
  if (!theSwitchTable || theSwitchTable->GetString(id, &value) != ZK_OK || !value) return {};
  return value;
}

void SetDiskSwitch(std::uint32_t id, bool on) {
  if (!theSwitchTable) return;
  if (on) theSwitchTable->Set(id);
  else theSwitchTable->Clear(id);
}
