// The engine's debug output, started by the server's /DBG switch.
#pragma once

#include <string>
#include <vector>

// Hands the engine's switches of the command line (/DBG=file, /LVL=, /CMD) to the engine's switch
// table, sets the engine switch DBG, makes the program folder the engine's working folder, starts
// the debug manager and sets its level to 5 (or /LVL='s). True when the debug log runs.
bool StartDebugOutput(const std::string& programDirectory, const std::vector<std::string>& engineArguments = {});
