#include "server/settings/debug_output.h"

#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"

// The engine's globals (switch table, debug manager) are made by the engine front; without them
// there is no debug log to start.
bool StartDebugOutput(const std::string& programDirectory, const std::vector<std::string>& engineArguments) {
  if (!theSwitchTable || !theDbgMgr) return false;
  // The switch table keeps the argument vector it parsed: it lives as long as the process.
  static std::vector<std::string> kept;
  static std::vector<char*> argv;
  kept.assign(1, "zklmx32");
  kept.insert(kept.end(), engineArguments.begin(), engineArguments.end());
  argv.clear();
  for (std::string& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const std::uint32_t id : {SW_DBG, SW_LVL, SW_CMD}) theSwitchTable->Accept(id);
  ZKRESULT code = ZK_OK;
  if (char* text = theSwitchTable->ParseCommandLine(static_cast<int>(kept.size()), argv.data(), &code, false))
    zkFreeMemory(text);
  theSwitchTable->Set(SW_DBG);
  enSetWorkingDirectory(programDirectory.c_str());
  const ZKRESULT result = theDbgMgr->Init();
  std::uint32_t level = 5;
  if (!theSwitchTable->IsSet(SW_LVL) || theSwitchTable->GetValue(SW_LVL, &level) != ZK_OK) level = 5;
  theDbgMgr->SetLevel(level);
  return result == ZK_OK;
}
