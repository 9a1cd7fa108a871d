// The engine's switches.
//
// The engine is tuned and driven by 98 named switches. They come from a command line ("/" or "-",
// the name, and for some "=" or ":" and a value) or are set by the program. A constant table of
// switch records says for each switch whether the program accepts it, whether and how it takes a
// value, its bounds and its help text; SWITCH_TABLE holds which switches are set. Every subsystem
// asks theSwitchTable->IsSet with a switch id (SW_... in switch_ids.h).
//
// The value of the password switch, and of any argument whose name begins with PWD, never reaches a
// log or a message: it is shown as "<hidden>" (RedactSwitchArgument).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/memory.h"
#include "foundation/result_codes.h"
#include "foundation/switch_ids.h"

// Value kinds, value types of a switch record.
inline constexpr std::uint32_t SWITCH_VALUE_NONE = 0;
inline constexpr std::uint32_t SWITCH_VALUE_REQUIRED = 1;
inline constexpr std::uint32_t SWITCH_VALUE_OPTIONAL = 2;
inline constexpr std::uint32_t SWITCH_TYPE_TEXT = 1;
inline constexpr std::uint32_t SWITCH_TYPE_NUMBER = 2;
inline constexpr std::uint32_t SWITCH_TYPE_FILE_NAME = 3;

// Out codes of ParseCommandLine.
inline constexpr ZKRESULT SWITCH_PARSE_HELP = 1;      // a help request: the usage text is returned
inline constexpr ZKRESULT SWITCH_PARSE_MESSAGE = 2;   // a switch was wrong: its message is returned
inline constexpr ZKRESULT SWITCH_PARSE_MALFORMED = 4; // an argument without "/" or "-": the short usage text

struct SWITCH_RECORD {
  std::uint32_t id;
  const char* name;
  std::atomic<std::uint8_t> accepted;  // only accepted switches are recognised
  std::uint32_t listed;                // 1: in the short usage text
  std::uint32_t valueKind;             // SWITCH_VALUE_...
  std::uint32_t repeatable;            // 1: may be given more than once
  std::uint32_t valueType;             // SWITCH_TYPE_...
  std::int32_t helpId;                 // resource string of the help text, -1 for none
  std::uint32_t minimum;               // 0 = no bound; for texts the bounds are on the length
  std::uint32_t maximum;
  std::atomic<std::uint32_t> argIndex; // the argument that set the switch, 0 = none
};

inline constexpr std::size_t SWITCH_COUNT = 98;

// The constant switch table, in its fixed order (the accepted bytes and argument indexes change).
SWITCH_RECORD* GetSwitchRecords();
// The record of an id, or null.
SWITCH_RECORD* FindSwitchRecord(std::uint32_t id);

class SWITCH_TABLE : public ENGINE_OBJECT {
 public:
  // Clears both word arrays, the count, the vector and every record's argument index.
  SWITCH_TABLE();
  SWITCH_TABLE(const SWITCH_TABLE&) = delete;
  SWITCH_TABLE& operator=(const SWITCH_TABLE&) = delete;

  void Accept(std::uint32_t id);
  bool IsAccepted(std::uint32_t id) const;

  // Parses the arguments after argv[0] (the vector is kept, not copied). Answers null, or a text
  // from the engine allocator that the caller frees with zkFreeMemory: the usage text (code 1 for a
  // help request, 4 for an argument that is not a switch) or the first message (code 2). With
  // logFlag the debug manager is started and the command line logged.
  char* ParseCommandLine(int argc, char** argv, ZKRESULT* code, bool logFlag);

  // Set from the command line or by the program.
  bool IsSet(std::uint32_t id) const;
  void Set(std::uint32_t id);
  // Clears the switch in both word arrays.
  void Clear(std::uint32_t id);

  // The switch's value as given on the command line: *out points into the argument vector.
  ZKRESULT GetString(std::uint32_t id, const char** out) const;
  // The value as a number ("0x" hexadecimal, a leading 0 octal, else decimal).
  ZKRESULT GetValue(std::uint32_t id, std::uint32_t* out) const;

  // argv[0], or null without arguments; its first character, or 0.
  const char* GetProgramPath() const;
  char GetProgramDriveLetter() const;

  // The usage text: every accepted switch (long form) or those also listed (short form).
  static std::string BuildUsageText(bool longForm);

 private:
  static std::size_t Word(std::uint32_t id) { return id >> 28; }
  static std::uint32_t Bit(std::uint32_t id) { return id & 0x0FFFFFFF; }
  // Takes one argument (without its "/" or "-") for a record; the message id, or 0.
  std::uint32_t TakeArgument(SWITCH_RECORD& record, std::string_view rest, int index, std::string* bound);
  void LogCommandLine() const;

  int argc_ = 0;
  std::atomic<std::uint32_t> given_[16];   // set from the command line
  std::atomic<std::uint32_t> program_[16]; // set by the program
  char** argv_ = nullptr;
};

// The one instance, made and freed with the engine's globals; null outside their life.
extern SWITCH_TABLE* theSwitchTable;

// True when theSwitchTable exists and the switch is set.
bool SwitchIsSet(std::uint32_t id);

// An argument as it may be shown in a log or a message: after a leading "/" or "-" and a name
// beginning with PWD (any case), everything past the name and its "=" or ":" is "<hidden>".
std::string RedactSwitchArgument(std::string_view argument);
