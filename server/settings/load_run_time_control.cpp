/*
 * Opens the run-time control file beside the program and reduces the outcome to one record: texts
 * and registry keys on success, or an exit code and a message for the caller to show. Texts are
 * read only after the open succeeded, because they come from that file.
 */
#include "server/settings/load_run_time_control.h"

#include "foundation/format.h"
#include "platform/registry/registry.h"
#include "engine/operations/run_time_control.h"

namespace {

constexpr std::uint32_t TEXT_SIZE = 260;

// Hands Features/RegKey out separately because it serves to build the registry keys and is not one
// of the texts for display. "" is the default given for each entry.
SERVER_FEATURE_TEXTS ReadFeatureTexts(std::string* regKey) {
  SERVER_FEATURE_TEXTS t;
  *regKey = GetFeatureText("Features", "RegKey", "", TEXT_SIZE);
  t.productName = GetFeatureText("LMXFeatures", "ProductName", "", TEXT_SIZE);
  t.productShortName = GetFeatureText("LMXFeatures", "ProductShortName", "", TEXT_SIZE);
  t.versionNumber = GetFeatureText("LMXFeatures", "VersionNumber", "", TEXT_SIZE);
  t.imagingShortName = GetFeatureText("DLFeatures", "ProductShortName", "", TEXT_SIZE);
  return t;
}

}  // namespace

RUN_TIME_CONTROL_LOAD LoadRunTimeControl(const std::string& programDirectory) {
  // Set before the file is opened, so the setting also holds when the load fails.
  RegSetMachineRootReadOnly(true);
  RUN_TIME_CONTROL_LOAD load;
  const std::string path = programDirectory + "/" + RTC_FILE_NAME;
  switch (OpenRunTimeControl(path.c_str(), RunTimeControlFileKey(), &load.path)) {
    case RTC_OPENED: {
      std::string regKey;
      load.texts = ReadFeatureTexts(&regKey);
      load.keys = MakeRegistryKeys(regKey);
      load.ok = true;
      break;
    }
    case RTC_CANNOT_OPEN:
      load.exitCode = SERVER_EXIT_CONTROL_FILE_MISSING;
      load.message = {zk::Format("RTCファイル%sを開けません。", load.path), "ファイルが見つかりません",
                      SETTINGS_BOX_ERROR};
      break;
    // A result other than opened or cannot-open is reported as damage, with its own exit code.
    default:
      load.exitCode = SERVER_EXIT_CONTROL_FILE_DAMAGED;
      load.message = {zk::Format("RTCファイル%sは壊れています。", load.path), "エラー", SETTINGS_BOX_ERROR};
      break;
  }
  return load;
}
