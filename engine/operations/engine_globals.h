// The engine's globals: the singletons of the foundation and the disk layer that every engine
// operation stands on, made together and freed together.
//
//   theDbgMgr, theMsgTable, theProgressInfo (and the main progress level under it), theSwitchTable,
//   the reboot manager (GetRebootManager), theEnginePreferences, theErrorMgr, theGlobalsManager
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"

// The engine's globals exist already (made by another engine front, not freed yet).
inline constexpr ZKRESULT ERR_ENGINE_STATE = 2;

// Sets the engine mode (0 interactive, 1 boot time, 2 the server program), makes the singletons in
// the order above and loads the resource file's texts and code pages, with codePageSlot as the
// caller's code-page slot. 0; 3 when an object cannot be made; 87 when the resource file does not
// load (ERR_ENGINE_INIT), 2 while the globals exist already. On a failure every singleton made here
// is freed again and its global is null; globals that existed before are left to their maker.
ZKRESULT enCreateGlobals(const void* data, std::size_t size, std::uint32_t codePageSlot, std::uint32_t engineMode,
                         std::uint32_t featureBits);
// Frees the singletons that enCreateGlobals made; a missing one is skipped.
void enDestroyGlobals();
