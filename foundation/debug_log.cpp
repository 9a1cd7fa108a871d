#include "foundation/debug_log.h"

// Until the debug manager is started nothing is logged.
bool DbgWanted(std::uint32_t) { return false; }
void DbgWrite(std::uint32_t, std::string_view) {}
