// The engine front: the program's one handle on the engine, whose slots start and stop the engine
// and answer the few questions a program asks it. The base's own bodies answer 0 in every slot
// (the program's static engine front is a bare base); the imaging engine's front derives from it.
//
// Argument and result types: results are the engine's 32-bit codes (ZKRESULT, 0 success); the
// questions answer bool; the reboot text is a text the engine keeps (null from the base). The
// engine's own front, EngineF6, is in engine/operations/engine_front.h.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class ZKEngine {
 public:
  virtual ~ZKEngine() = default;
  // Makes the engine's globals with the user code-page slot and the engine mode (the server passes
  // 2 and 2); later calls answer the first call's result.
  virtual ZKRESULT Init(std::uint32_t codePageSlot, std::uint32_t mode) { (void)codePageSlot, (void)mode; return 0; }
  // Parses the engine switches of the command line; *text gets null or a text from the engine
  // allocator (usage or message) that the caller frees with zkFreeMemory.
  virtual ZKRESULT ParseCommandLine(int argc, char** argv, char** text) {
    (void)argc, (void)argv;
    if (text) *text = nullptr;
    return 0;
  }
  virtual ZKRESULT Start() { return 0; }
  virtual ZKRESULT Stop() { return 0; }
  // Switch CMD is set.
  virtual bool QueryOptionA() { return false; }
  // Switch NUI is set.
  virtual bool QueryOptionB() { return false; }
  // Why a restart is needed; the engine keeps the text.
  virtual const char* GetRebootChanges() { return nullptr; }
  virtual bool RebootNeeded() { return false; }
  virtual bool CanReboot() { return false; }
  // Restarts the machine unless the edition says otherwise.
  virtual ZKRESULT Shutdown() { return 0; }
};
