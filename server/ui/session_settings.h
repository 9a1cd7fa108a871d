// The operator's session settings of the main window, shared with the advanced options dialog,
// and the auto-start settings handed to the session progress window.
#pragma once

#include <cstdint>

// Defaults as the main window sets them before the registry and the command line speak.
inline constexpr std::int32_t DEFAULT_FULL_SPEED_THROTTLE = 8;
inline constexpr std::int32_t DEFAULT_AUTO_START_CLIENTS = 30;
inline constexpr std::int32_t DEFAULT_AUTO_START_MINUTES = 5;

struct SessionSettings {
  std::int32_t TimeToLive = -1;  // -1 while not yet known
  bool CheckFileSystem = false;
  bool SkipBadSectorCheck = false;
  bool VerifyWrites = false;
  bool HideAfterRestore = false;
  std::int32_t FullSpeedDelay = 0;                                // seconds
  std::int32_t FullSpeedThrottle = DEFAULT_FULL_SPEED_THROTTLE;  // level 0..999
  std::uint32_t AdapterAddress = 0;                               // IPv4, host byte order
};

struct AUTO_START_SETTINGS {
  std::int32_t clientCount = DEFAULT_AUTO_START_CLIENTS;
  bool clientCountGiven = false;
  std::int32_t minutes = DEFAULT_AUTO_START_MINUTES;
  // The progress window counts the auto-start delay down only when this is set.
  bool minutesGiven = false;
};
