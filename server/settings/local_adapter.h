// Whether an address belongs to one of this computer's network adapters.
#pragma once

#include <cstdint>

// Compares with the adapters' addresses in turn until the list ends (a zero address).
bool IsLocalAdapterAddress(std::uint32_t hostOrderAddress);
// The same for a dotted text; a text that is no address is not local.
bool IsLocalAdapterText(const char* dotted);
