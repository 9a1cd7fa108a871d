#include "server/ui/zk_engine.h"

#include "foundation/debug_log.h"

ZKRESULT EngineF6::Init(std::uint32_t, std::uint32_t) { return ZK_OK; }

ZKRESULT EngineF6::ParseCommandLine(int, char**, char** text) {
  if (text) *text = nullptr;
  DbgPrint("EngineF6::ParseCommandLine: no engine\n");
  return ERR_ENGINE_NO_DISKS;
}

ZKRESULT EngineF6::Start() {
  DbgPrint("EngineF6::Start: no engine\n");
  return ERR_ENGINE_NO_DISKS;
}

ZKRESULT EngineF6::Stop() { return ERR_ENGINE_NO_DISKS; }

ZKRESULT EngineF6::Shutdown() { return ERR_ENGINE_NO_DISKS; }
