// The engine switches that the disk layer reads, through the engine's switch table.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/switch_ids.h"

// False while the switch table does not exist.
bool DiskSwitchIsSet(std::uint32_t id);
// The switch's value as given on the command line; empty when it has none.
std::string DiskSwitchValue(std::uint32_t id);
// Sets the switch as the program's own, or clears it (no-op without a switch table).
void SetDiskSwitch(std::uint32_t id, bool on);
