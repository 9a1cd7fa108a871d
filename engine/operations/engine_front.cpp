/*
 * Takes a calling program through the engine's life: globals, command line, disks, reboot
 * questions and release. A successful Init sets initialised_, and parsing, starting and the reboot
 * calls test that flag before they use the globals behind it. Results of Init and of the parse are
 * kept in the object, so a repeated call answers without doing the work twice. Parsing belongs
 * between Init and Start, so that switches and preferences are set before the disks are opened.
 */
#include "engine/operations/engine_front.h"

#include <string>

#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/preferences.h"
#include "disk/reboot_manager.h"
#include "engine/fs/file_objects.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_globals.h"
#include "engine/operations/engine_services.h"
#include "foundation/logging_file.h"
#include "foundation/memory.h"
#include "foundation/resource_file.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/run_time_control.h"

namespace {

// The engine switches a program's command line may carry.
constexpr std::uint32_t kAcceptedSwitches[] = {SW_CAS, SW_CBS, SW_CEC, SW_DBG, SW_ERR, SW_I24,
                                               SW_IFC, SW_IPE, SW_IRE, SW_LOG, SW_LVL, SW_NBS,
                                               SW_NRB, SW_NSS, SW_PAM, SW_RAV, SW_WFS, SW_ZLB};

// A missing table, a failed lookup and a null value all give an empty string, so the caller cannot
// tell them apart.
std::string SwitchValue(std::uint32_t id) {
  const char* value = nullptr;
  if (!theSwitchTable || theSwitchTable->GetString(id, &value) != ZK_OK || !value) return {};
  return value;
}

}  // namespace

// Undoes Init in reverse, the globals last. When Init failed because another front holds the
// globals, initialised_ is still false and they are left alone. The disks are not closed here;
// that takes a call of Stop.
EngineF6::~EngineF6() {
  if (rebootText_) zkFreeMemory(rebootText_);
  if (initialised_) {
    RemoveEngineServices();
    RemoveEngineFileAccess();
    enDestroyGlobals();
  }
}

ZKRESULT EngineF6::Init(std::uint32_t codePageSlot, std::uint32_t mode) {
  if (initialised_) return initResult_;
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  initResult_ = enCreateGlobals(data, size, codePageSlot, mode, 0);
  if (initResult_ != ZK_OK) return initResult_;
  initialised_ = true;
  // The table accepts its switches here because it has just been made by enCreateGlobals;
  // ParseCommandLine relies on this.
  for (std::uint32_t id : kAcceptedSwitches) theSwitchTable->Accept(id);
  InstallEngineServices();
  InstallEngineFileAccess();
  return initResult_;
}

ZKRESULT EngineF6::ParseCommandLine(int argc, char** argv, char** text) {
  if (text) *text = nullptr;
  if (parsed_ || !initialised_) return parseResult_;
  parseResult_ = ZK_OK;
  ZKRESULT kind = 0;
  char* message = theSwitchTable->ParseCommandLine(argc, argv, &kind, true);
  const bool errorFile = SwitchIsSet(SW_ERR);
  // The error file is opened before the parse outcome is looked at, so that a usage or error text
  // can still be written to it.
  if (errorFile) OpenErrorFile(SwitchValue(SW_ERR), false);
  if (message) {
    parseResult_ = kind == SWITCH_PARSE_HELP ? ERR_USER_SKIP : ERR_INVALID_PARAMETER;
    if (errorFile) WriteErrorFile(message);
  } else {
    // Preferences are loaded and applied only after a clean parse.
    theEnginePreferences->LoadAndApply();
    theEnginePreferences->SwitchFlag4To8();
    if (SwitchIsSet(SW_LOG)) {
      OpenLogFile(SwitchValue(SW_LOG), false);
      WriteLogFile("Command Line Switches\n");
      // A password given on the command line never reaches the log.
      std::string line = "   ";
      for (int i = 0; i < argc; ++i) line += " " + RedactSwitchArgument(argv[i] ? argv[i] : "");
      WriteLogFile(line);
    }
  }
  if (text) *text = message;
  else if (message) zkFreeMemory(message);
  // Set after a failed parse too, so a bad command line is not parsed again.
  parsed_ = true;
  return parseResult_;
}

ZKRESULT EngineF6::Start() {
  if (!initialised_) return initResult_;
  // The condition groups as (netWare_ || setting != 0) ? 1 : 0, so either source alone gives
  // feature bit 1.
  const std::uint32_t netWare = netWare_ || GetFeatureInt("DLFeatures", "NetwareFileSystem", 0) != 0 ? 1 : 0;
  ZKRESULT result = enStartEngine(netWare);
  if (result == ZK_OK) result = ProbeVendorMarker();
  SetMupSwitch();
  InitNumberSeparators();
  // Checked last, so it replaces even an error of enStartEngine or of the marker probe.
  if (GetDiskCount() == 0) result = ERR_ENGINE_NO_DISKS;
  return result;
}

ZKRESULT EngineF6::Stop() { return enStopEngine(); }

bool EngineF6::QueryOptionA() { return SwitchIsSet(SW_CMD); }

bool EngineF6::QueryOptionB() { return SwitchIsSet(SW_NUI); }

const char* EngineF6::GetRebootChanges() {
  // The old text can be freed before the check below: it is non-null only after a successful Init,
  // and initialised_ is not reset afterwards.
  if (rebootText_) zkFreeMemory(rebootText_);
  if (!initialised_) return nullptr;
  rebootText_ = GetRebootManager()->GetReasonText();
  return rebootText_;
}

bool EngineF6::RebootNeeded() {
  return initialised_ && GetRebootManager()->IsRebootNeeded() && !SwitchIsSet(SW_NRB);
}

bool EngineF6::CanReboot() { return initialised_ && GetRebootManager()->CanReboot(); }

ZKRESULT EngineF6::Shutdown() {
  // A non-zero setting wins over everything, even a missing Init: a value of 5 is answered as 5
  // and the reboot manager is not called.
  if (const std::int32_t edition = GetFeatureInt("DLFeatures", "ShutDown", 0); edition != 0)
    return static_cast<ZKRESULT>(edition);
  if (!initialised_) return initResult_;
  GetRebootManager()->Reboot();
  // SW_NRB changes just the answer; Reboot has been called either way.
  return SwitchIsSet(SW_NRB) ? ZK_OK : ERR_REBOOT_NEEDED;
}

ZKRESULT SetEngineWorkingDirectory(ZKEngine*, const char* path) { return enSetWorkingDirectory(path); }
