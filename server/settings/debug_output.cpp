#include "server/settings/debug_output.h"

#include <cstdio>

// The engine's switch table and debug manager are not part of this build yet: /DBG says so on
// the error output instead of starting a log that does not exist.
bool StartDebugOutput(const std::string& programDirectory) {
  std::fprintf(stderr, "/DBG: the debug manager is not available in this build (folder %s)\n",
               programDirectory.c_str());
  return false;
}
