// The engine's debug output, started by the server's /DBG switch.
#pragma once

#include <string>

// Sets the engine switch DBG, makes the program folder the engine's working folder, starts the
// debug manager and sets its level to 5. True when the debug log runs.
bool StartDebugOutput(const std::string& programDirectory);
