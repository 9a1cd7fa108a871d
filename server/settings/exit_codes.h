// Exit codes of the server program. A script or the agent that started it reads them: 0 is a
// success (and the usage text asked for with /?), everything else a failure.
#pragma once

inline constexpr int SERVER_EXIT_OK = 0;
// A run that failed.
inline constexpr int SERVER_EXIT_FAILURE = 1;
// A switch with a bad value, or switches that do not go together.
inline constexpr int SERVER_EXIT_USAGE = 2;
// /IP= names an address that no network adapter of this computer has.
inline constexpr int SERVER_EXIT_ADAPTER = 3;
// The run-time control file is missing or cannot be read.
inline constexpr int SERVER_EXIT_CONTROL_FILE_MISSING = 4;
// The run-time control file is damaged or belongs to another program.
inline constexpr int SERVER_EXIT_CONTROL_FILE_DAMAGED = 5;

// Message-box flags of the boxes the settings ask the window side to show.
inline constexpr unsigned SETTINGS_BOX_INFORMATION = 0x10000000u | 0x01u;
inline constexpr unsigned SETTINGS_BOX_ERROR = 0x80000000u | 0x01u;

#include <string>

// A box for the window side to show before the program ends with exitCode.
struct SETTINGS_MESSAGE {
  std::string text;
  std::string caption;
  unsigned flags = 0;
};
