// The server program's command line: switches that preset the session (name, image file, client
// options, time to live, auto-start), the debug output and the sender's throttle.
//
// A switch is an argument that starts with "/" or "-" followed by the switch's name, matched
// without regard to case; a switch with a value is its name and "=", the value being everything
// after the first "=" of the unchanged argument. The engine's own switches (/PWD=, /LVL=, /CMD, ...)
// are left to the engine; any other switch is refused with the usage box and exit code 2, naming
// it, as is a bad value. "/?" shows the usage, "/?*" the long list with the engine switches.
// Arguments that are no switch are ignored.
//
// ParseCommandLine shows nothing and ends nothing: it answers what the program must do, the box
// to show and the exit code to end with.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/settings/exit_codes.h"
#include "server/settings/throttle.h"
// The session and auto-start settings the switches fill (plain records, shared with the windows).
#include "server/ui/session_settings.h"

// Everything the switches set.
struct COMMAND_LINE_STATE {
  std::string imagePath;    // /IMG=
  std::string errorFile;    // /ERR=
  std::string logFile;      // /LOG=
  std::string sessionName;  // /MSN=
  bool resizeProportionally = false;  // /RPP
  bool autoStart = false;             // /AUTO
  bool customClientMode = false;      // /CCM
  bool verifyWrites = false;          // /RAV
  bool checkBadSectors = false;       // /CBS
  bool hideAfterRestore = false;      // /HPC
  bool ignoreFileSystemCheck = false;  // /IFC
  bool debug = false;                 // /DBG
  std::string debugFile;              // /DBG=file (empty: the default log beside the program)
  std::string imagePassword;          // the engine's /PWD=: the password of a protected image
  // The engine's switches as given (/DBG[=file], /LVL=, /CMD, ...; not /PWD=), for the engine.
  std::vector<std::string> engineArguments;
  std::uint32_t throttleLevel = THROTTLE_LEVEL_NOT_GIVEN;  // /LMTHR=
  SessionSettings session;
  AUTO_START_SETTINGS autoStartSettings;
};

// What the program does after parsing.
enum class COMMAND_LINE_ACTION {
  Continue,    // go on with the start
  ShowUsage,   // show the usage box, then end with exitCode
  ShowError,   // show the message box, then end with exitCode
};

struct COMMAND_LINE_RESULT {
  COMMAND_LINE_ACTION action = COMMAND_LINE_ACTION::Continue;
  int exitCode = SERVER_EXIT_OK;
  SETTINGS_MESSAGE message;  // the usage text or the error, with caption and flags
};

// What the parser needs from the program around it.
struct COMMAND_LINE_ENVIRONMENT {
  std::string productName;       // caption of the usage box and its title line
  std::string programDirectory;  // the engine's working folder under /DBG
  // True when the dotted address belongs to a network adapter of this computer.
  std::function<bool(const char* dotted)> isLocalAdapter;
  // Starts the engine's debug output (/DBG) with the engine's switches of the command line.
  std::function<void(const std::string& programDirectory, const std::vector<std::string>& engineArguments)> startDebug;
};
// productName and programDirectory as given; the computer's adapters and the engine's debug
// manager.
COMMAND_LINE_ENVIRONMENT DefaultCommandLineEnvironment(std::string productName, std::string programDirectory);

// Reads the arguments after the program name into state.
COMMAND_LINE_RESULT ParseCommandLine(std::span<const std::string> arguments, COMMAND_LINE_STATE& state,
                                     const COMMAND_LINE_ENVIRONMENT& environment);
// The same over main's arguments (argv[0] is the program).
COMMAND_LINE_RESULT ParseCommandLine(int argc, const char* const* argv, COMMAND_LINE_STATE& state,
                                     const COMMAND_LINE_ENVIRONMENT& environment);

// The usage text under the product name's title.
std::string UsageText(const std::string& productName);

// True when every character is a decimal digit (also for the empty text).
bool IsDigitsOnly(std::string_view text);
// Longest number a numeric switch takes, in digits.
inline constexpr std::size_t SWITCH_NUMBER_DIGITS = 9;

// The argument as the logs may show it: the value of a password-like switch (a name that starts
// with PWD, as the engine hides it, or one that holds PASS or PWD) becomes "<hidden>".
std::string ArgumentForLog(const std::string& argument);
// Every argument for the logs, separated by blanks.
std::string CommandLineForLog(std::span<const std::string> arguments);
