// The engine front EngineF6: the one object through which a program brings the engine up and down.
//
//   EngineF6 front;
//   front.Init(codePageSlot, mode);         // the engine's globals, the accepted switches (once)
//   front.ParseCommandLine(argc, argv, &t); // engine switches (once)
//   front.Start();                          // the disks and their partitions; 88 without a disk
//   ... entry points ...
//   front.Stop();                           // closes the disks
//   // the destructor frees the globals that this front made
//
// The server program makes the globals only (Init); zkengine runs the whole cycle.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/zk_engine.h"

class EngineF6 : public ZKEngine {
 public:
  EngineF6() = default;
  // Frees the engine's globals when this front made them.
  ~EngineF6() override;
  EngineF6(const EngineF6&) = delete;
  EngineF6& operator=(const EngineF6&) = delete;

  // Makes the engine's globals over the resource file stored in the program (code-page slot,
  // engine mode) and accepts the engine's command-line switches. A success is kept: later calls
  // answer it; after a failure a later call tries again.
  ZKRESULT Init(std::uint32_t codePageSlot, std::uint32_t mode) override;
  // Parses the engine switches once: 0, 4 for a bad command line or 12 for a help request, with
  // the usage or error text in *text (engine allocator; the caller frees it with zkFreeMemory).
  // Later calls, and calls before a successful Init, answer the kept result with *text null.
  ZKRESULT ParseCommandLine(int argc, char** argv, char** text) override;
  // Opens the disks and scans their partitions; the init result before a successful Init. 88 (no
  // valid drive) whenever no disk was found, in place of any other result.
  ZKRESULT Start() override;
  // Turns the engine's NetWare support on for the next Start, besides the edition's
  // NetwareFileSystem setting.
  void EnableNetWare() { netWare_ = true; }
  ZKRESULT Stop() override;
  bool QueryOptionA() override;
  bool QueryOptionB() override;
  // The reboot manager's reasons; the front keeps the text until the next call or its end.
  const char* GetRebootChanges() override;
  bool RebootNeeded() override;
  bool CanReboot() override;
  // The host is never restarted: the edition's "ShutDown" value when it is not 0, else 0 when the
  // no-restart switch is set and ERR_REBOOT_NEEDED (the restart was asked for and refused).
  ZKRESULT Shutdown() override;

 private:
  ZKRESULT initResult_ = 0;
  bool initialised_ = false;
  bool parsed_ = false;
  ZKRESULT parseResult_ = 0;
  char* rebootText_ = nullptr;
  bool netWare_ = false;
};

// enSetWorkingDirectory(path); the front is not used.
ZKRESULT SetEngineWorkingDirectory(ZKEngine* front, const char* path);
