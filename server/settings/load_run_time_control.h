// The server's start with its run-time control file: open ZKSTGWLL.RTC beside the program, read
// the product texts and build the registry keys.
#pragma once

#include <string>

#include "server/settings/exit_codes.h"
#include "server/settings/registry_settings.h"

// The product texts of the control file the windows show.
struct SERVER_FEATURE_TEXTS {
  std::string productName;       // LMXFeatures/ProductName
  std::string productShortName;  // LMXFeatures/ProductShortName
  std::string versionNumber;     // LMXFeatures/VersionNumber
  std::string imagingShortName;  // DLFeatures/ProductShortName
};

struct RUN_TIME_CONTROL_LOAD {
  bool ok = false;
  int exitCode = SERVER_EXIT_OK;  // the program's exit code when not ok
  SETTINGS_MESSAGE message;       // what to show when not ok
  std::string path;               // the control file's path as opened
  SERVER_FEATURE_TEXTS texts;
  SERVER_REGISTRY_KEYS keys;
};

// Makes the machine registry root read-only for the process (the server only reads it), opens
// programDirectory/ZKSTGWLL.RTC with this build's key and, when it opens, reads the texts and
// makes the keys.
RUN_TIME_CONTROL_LOAD LoadRunTimeControl(const std::string& programDirectory);
