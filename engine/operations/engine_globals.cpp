#include "engine/operations/engine_globals.h"

#include "disk/preferences.h"
#include "disk/reboot_manager.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"
#include "foundation/resource_file.h"
#include "foundation/switch_table.h"

namespace {

// The progress record and main level made here. Other records and levels of the caller may stand
// in front of them by the time they are freed, so they are freed by these pointers, not by
// whatever is current.
PROGRESS_INFO* g_progressInfo = nullptr;
PROGRESS* g_mainProgress = nullptr;

template <class T>
void Free(T*& object) {
  delete object;
  object = nullptr;
}

void FreeProgressInfo() {
  if (!g_progressInfo) return;
  // Its destructor hands the current-record place back to the record before it (none).
  delete g_progressInfo;
  g_progressInfo = nullptr;
}

}  // namespace

ZKRESULT enCreateGlobals(const void* data, std::size_t size, std::uint32_t codePageSlot, std::uint32_t engineMode,
                         std::uint32_t featureBits) {
  // Made twice, the first set would be lost and the current progress record left pointing at it.
  if (theDbgMgr || theMsgTable || g_progressInfo || g_mainProgress || theSwitchTable || theEnginePreferences ||
      theErrorMgr || theGlobalsManager) {
    DbgPrint("enCreateGlobals: the engine's globals exist already\n");
    return ERR_ENGINE_STATE;
  }
  SetEngineMode(engineMode);
  theDbgMgr = new DbgMgr;
  theMsgTable = new MSG_TABLE;
  g_progressInfo = new PROGRESS_INFO;
  // The first record becomes the current one; a record of the caller made later stands in front.
  if (g_progressInfo && !theProgressInfo) theProgressInfo = g_progressInfo;
  g_mainProgress = new PROGRESS;
  theSwitchTable = new SWITCH_TABLE;
  REBOOT_MANAGER* rebootManager = GetRebootManager();
  theEnginePreferences = new ENGINE_PREFERENCES;
  theErrorMgr = new ZKERRORMGR(0xFFFFFFFF, 128, 0xFFFFFFFF);
  theGlobalsManager = new GLOBALS_MANAGER(featureBits);

  ZKRESULT result = ZK_OK;
  if (!theDbgMgr || !theMsgTable || !g_progressInfo || !g_mainProgress || !theSwitchTable || !rebootManager ||
      !theEnginePreferences || !theErrorMgr || !theGlobalsManager) {
    result = ERR_OUT_OF_MEMORY;
  } else if (!theResourceFile.LoadResourceStrings(data, size, false) ||
             !LoadCodePages(theResourceFile, static_cast<int>(codePageSlot))) {
    // The code pages are built from the blobs of the loaded file, so the file loads first.
    DbgPrint("enCreateGlobals: the resource file does not load (%s)\n",
             DescribeResourceFault(theResourceFile.LastFault()));
    result = ERR_ENGINE_INIT;
  } else {
    theResourceFile.SetUserCodePageSlot(static_cast<short>(codePageSlot));
    theResourceFile.SetMode(engineMode);
    return ZK_OK;
  }

  Free(theGlobalsManager);
  Free(theErrorMgr);
  Free(theEnginePreferences);
  DeleteRebootManager();
  Free(theSwitchTable);
  Free(g_mainProgress);
  FreeProgressInfo();
  Free(theMsgTable);
  Free(theDbgMgr);
  return result;
}

void enDestroyGlobals() {
  Free(theErrorMgr);
  Free(g_mainProgress);
  Free(theEnginePreferences);
  DeleteRebootManager();
  Free(theSwitchTable);
  FreeProgressInfo();
  Free(theMsgTable);
  Free(theDbgMgr);
  Free(theGlobalsManager);
}
