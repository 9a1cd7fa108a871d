#include "server/settings/debug_output.h"

#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"

// The engine's globals (switch table, debug manager) are made by the engine front; without them
// there is no debug log to start.
bool StartDebugOutput(const std::string& programDirectory) {
  if (!theSwitchTable || !theDbgMgr) return false;
  theSwitchTable->Set(SW_DBG);
  enSetWorkingDirectory(programDirectory.c_str());
  const ZKRESULT code = theDbgMgr->Init();
  theDbgMgr->SetLevel(5);
  return code == ZK_OK;
}
