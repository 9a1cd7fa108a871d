#include "server/ui/zk_engine.h"

#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/resource_file.h"

// The part of the engine's globals the window program needs: the resource file stored in the
// program and its code pages, through which the engine's texts reach the windows.
ZKRESULT EngineF6::Init(std::uint32_t codePageSlot, std::uint32_t mode) {
  static bool done = false;
  static ZKRESULT result = ZK_OK;
  if (done) return result;
  done = true;
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  theResourceFile.SetMode(mode);
  theResourceFile.SetUserCodePageSlot(static_cast<short>(codePageSlot));
  if (!theResourceFile.LoadResourceStrings(data, size, false) ||
      !LoadCodePages(theResourceFile, static_cast<int>(codePageSlot))) {
    DbgPrint("EngineF6::Init: the resource file cannot be loaded\n");
    result = ERR_ENGINE_NO_DISKS;
  }
  return result;
}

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
