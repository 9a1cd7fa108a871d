// The agent's settings: values of one machine key of the registry, loaded once at start and
// written back when they change. Missing values keep their defaults.
#pragma once

#include <cstdint>
#include <string>

// The agent's key under the machine root.
inline constexpr const char* AGENT_KEY = "Software\\Vantelmore\\Orvalis\\2.0\\Agent";
// Subkeys whose presence names the products the computer carries, and so the client types.
inline constexpr const char* AGENT_DEPLOY_PRODUCT_KEY = "Stagewell 5.0";
inline constexpr const char* AGENT_MONITOR_PRODUCT_KEY = "Bayguard 2.0";
// Bits of the client-type word.
inline constexpr int CLIENT_TYPE_DEPLOY = 1;
inline constexpr int CLIENT_TYPE_MONITOR = 2;

struct AGENT_SETTINGS {
  bool useLogFile = true;
  std::uint32_t logLevel = 3;
  std::string logFileName = "orvsagnt.log";
  std::uint32_t maxFileSize = 65536;
  bool minimizeInStartup = false;  // only the stored value 1 counts
  bool hideWhenMinimize = false;
  bool passwordProtect = false;
  bool promptShutdown = false;
  std::uint32_t shutdownWaitTime = 30;
  bool canShutdown = true;
  bool promptExec = false;
  std::uint32_t execWaitTime = 30;
  bool canExecute = true;
  bool useDhcp = false;
  std::uint32_t dhcpOption = 128;
  std::string consoleIp = "127.0.0.1";
  std::uint32_t connectTimer = 30;
  // A console on a loopback address lets every local user command the agent; it is served only
  // when this is set.
  bool allowLoopbackConsole = false;
  // Members of this group may stop the agent through its control socket, besides root.
  std::string adminGroup = "sudo";
  // The user whose window program answers the agent's questions and reads its status (a name or
  // a uid); empty: the user of the active session on the computer's first seat.
  std::string windowUser;
  // Bits CLIENT_TYPE_DEPLOY and CLIENT_TYPE_MONITOR, from the product subkeys; 0: no session.
  int clientType = 0;
};

// Reads every value that exists; always succeeds (a missing key gives the defaults).
void LoadSettings(AGENT_SETTINGS* settings);
// Creates or opens the key and writes every setting (not the password, not the last MAC
// address, not the client type). False when the key cannot be created or a value not written.
bool SaveSettings(const AGENT_SETTINGS& settings);

enum class LAST_MAC_RESULT { FOUND, STORED, NO_KEY };
// The MAC address text kept for the hello reply. When none is kept yet, current is stored and
// answered (STORED); NO_KEY when the agent's key cannot be opened.
LAST_MAC_RESULT ReadLastMacAddress(const std::string& current, std::string* last);

// The settings that the window program shows and edits, as lines "Name=value" under the names of
// the registry values (flags 0 or 1, numbers in decimal, MaxFileSize in bytes).
std::string SettingsToText(const AGENT_SETTINGS& settings);
// Takes the lines of a settings text into *settings, checking each value as the property pages
// do (with checkRanges; without, only the form). Names that are not given keep their value. False
// on the first name that is unknown or whose value is out of range; *badName then names it.
bool SettingsFromText(const std::string& text, AGENT_SETTINGS* settings, std::string* badName,
                      bool checkRanges = true);
// Whether a change between the two needs the console sessions to start again (another console or
// another way to find it).
bool SessionsChanged(const AGENT_SETTINGS& before, const AGENT_SETTINGS& after);

// Characters that a log file name may not hold.
inline constexpr const char* LOG_NAME_SPECIAL_CHARACTERS = "\\/:*?\"<>|";
inline constexpr std::size_t LOG_NAME_MAX = 255;
// A log file name that the General page accepts: 1 to 255 characters, none of the special ones
// and no control character.
bool ValidLogFileName(const std::string& name);
