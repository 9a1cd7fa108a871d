/*
 * Records which switches are set, parses them from a command line and hands out their values. The
 * static records describe the switches, while SWITCH_TABLE holds two bit arrays, one for the
 * command line and one for the program. ParseCommandLine matches arguments to records, and
 * TakeArgument marks the bit and stores the argument's index. GetString and GetValue use that
 * index to read the value from the caller's argv again, so argv must stay alive. Accept has to run
 * before the parse, which passes over records that are not accepted.
 */
#include "foundation/switch_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/switch_texts.h"
#include "foundation/working_directory.h"

SWITCH_TABLE* theSwitchTable = nullptr;

namespace {

// Shared by the whole process, and order matters: the parser takes the first accepted record whose
// name begins the argument. Where one name begins another, the longer must come first to be
// reachable while both are accepted.
SWITCH_RECORD g_records[] = {
#define ZK_SWITCH(id, name, accepted, listed, kind, repeatable, type, help, minimum, maximum) \
  {id, name, accepted, listed, kind, repeatable, type, help, minimum, maximum, 0},
#include "foundation/switch_records.inc"
#undef ZK_SWITCH
};
static_assert(sizeof(g_records) / sizeof(g_records[0]) == SWITCH_COUNT);

constexpr std::size_t kUsageEntryWidth = 17;
constexpr std::size_t kUsageHelpWidth = 61;
constexpr std::size_t kUsageHelpIndent = 18;
constexpr std::uint32_t kLargestValue = 0xFFFFFFFFu;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the name begins the text, without regard to case.
bool NameBegins(std::string_view name, std::string_view text) {
  if (text.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (Upper(name[i]) != Upper(text[i])) return false;
  return true;
}

bool IsSeparator(char c) { return c == '=' || c == ':'; }

bool AllDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool decimal = c >= '0' && c <= '9';
    const bool hex = decimal || (Upper(c) >= 'A' && Upper(c) <= 'F');
    if (!(base == 16 ? hex : decimal)) return false;
  }
  return true;
}

// strtoul with base detection; false when the number does not fit 32 bits.
bool ConvertNumber(const std::string& text, std::uint32_t* out) {
  // strtoull reports overflow through errno but never clears it, so a stale ERANGE would refuse a
  // good number.
  errno = 0;
  // Base 0 picks the base from the prefix: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 0);
  if (errno == ERANGE || v > kLargestValue) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t ValueMissingMessage(std::uint32_t type) {
  switch (type) {
    case SWITCH_TYPE_FILE_NAME: return MSG_SWITCH_NEEDS_FILE;
    case SWITCH_TYPE_NUMBER: return MSG_SWITCH_NEEDS_NUMBER;
    case SWITCH_TYPE_TEXT: return MSG_SWITCH_NEEDS_TEXT;
    default: return MSG_SWITCH_NEEDS_VALUE;
  }
}

std::uint32_t PlaceholderText(std::uint32_t type) {
  switch (type) {
    case SWITCH_TYPE_FILE_NAME: return MSG_SWITCH_FILE_PLACEHOLDER;
    case SWITCH_TYPE_NUMBER: return MSG_SWITCH_NUMBER_PLACEHOLDER;
    default: return MSG_SWITCH_TEXT_PLACEHOLDER;
  }
}

// A copy from the engine allocator, or null when memory runs out.
char* EngineCopy(const std::string& text) {
  void* block = nullptr;
  if (zkGetMemory(text.size() + 1, &block) != ZK_OK) return nullptr;
  std::memcpy(block, text.c_str(), text.size() + 1);
  return static_cast<char*>(block);
}

// One usage entry: the switch, padded, then its help text wrapped to lines of 61 characters.
void AppendUsageEntry(const SWITCH_RECORD& r, std::string* out) {
  std::string entry = std::string("/") + r.name;
  if (r.valueKind == SWITCH_VALUE_REQUIRED) {
    entry += "=" + SwitchText(PlaceholderText(r.valueType));
  } else if (r.valueKind == SWITCH_VALUE_OPTIONAL) {
    entry += "[=" + SwitchText(PlaceholderText(r.valueType)) + "]";
  }
  if (entry.size() < kUsageEntryWidth) entry.append(kUsageEntryWidth - entry.size(), ' ');
  *out += entry;
  *out += ' ';
  std::string help = r.helpId < 0 ? std::string("???") : SwitchText(static_cast<std::uint32_t>(r.helpId));
  for (char& c : help)
    if (c == '\n' || c == '\r') c = ' ';
  std::string_view rest(help);
  while (rest.size() > kUsageHelpWidth) {
    // Looks at 62 characters, so that a blank just after the 61st still allows a full line. With
    // blanks at 55 and 61, the line takes characters 0 to 60 and the next starts at 62. Without a
    // blank the rest goes out unwrapped.
    const std::size_t blank = rest.substr(0, kUsageHelpWidth + 1).rfind(' ');
    if (blank == std::string_view::npos) break;
    out->append(rest.substr(0, blank));
    *out += '\n';
    out->append(kUsageHelpIndent, ' ');
    rest.remove_prefix(blank + 1);
  }
  out->append(rest);
  *out += '\n';
}

}  // namespace

SWITCH_RECORD* GetSwitchRecords() { return g_records; }

SWITCH_RECORD* FindSwitchRecord(std::uint32_t id) {
  for (SWITCH_RECORD& r : g_records)
    if (r.id == id) return &r;
  return nullptr;
}

bool SwitchIsSet(std::uint32_t id) { return theSwitchTable && theSwitchTable->IsSet(id); }

std::string RedactSwitchArgument(std::string_view argument) {
  // For "/pwd=abc" start is 1 and keep moves from 4 to 5, giving "/pwd=<hidden>"; "/PWDabc" gives
  // "/PWD<hidden>". With nothing after the name or separator, the argument comes back unchanged.
  std::size_t start = !argument.empty() && (argument[0] == '/' || argument[0] == '-') ? 1 : 0;
  if (!NameBegins("PWD", argument.substr(start))) return std::string(argument);
  std::size_t keep = start + 3;
  if (keep < argument.size() && IsSeparator(argument[keep])) ++keep;
  if (keep >= argument.size()) return std::string(argument);
  return std::string(argument.substr(0, keep)) + "<hidden>";
}

// ---- SWITCH_TABLE ----

SWITCH_TABLE::SWITCH_TABLE() {
  for (auto& w : given_) w.store(0, std::memory_order_relaxed);
  for (auto& w : program_) w.store(0, std::memory_order_relaxed);
  // The records outlive the table, so an index left by an earlier table would refer to another
  // argv. The accepted flags are not reset and carry over.
  for (SWITCH_RECORD& r : g_records) r.argIndex.store(0, std::memory_order_relaxed);
}

void SWITCH_TABLE::Accept(std::uint32_t id) {
  if (SWITCH_RECORD* r = FindSwitchRecord(id)) r->accepted.store(1, std::memory_order_relaxed);
}

bool SWITCH_TABLE::IsAccepted(std::uint32_t id) const {
  const SWITCH_RECORD* r = FindSwitchRecord(id);
  return r && r->accepted.load(std::memory_order_relaxed) != 0;
}

bool SWITCH_TABLE::IsSet(std::uint32_t id) const {
  // The top four bits of the id choose the word and the low 28 are the mask: 0x30000001 is mask 1
  // in word 3.
  const std::uint32_t words = given_[Word(id)].load(std::memory_order_relaxed) |
                              program_[Word(id)].load(std::memory_order_relaxed);
  return (words & Bit(id)) != 0;
}

// Touches neither given_ nor the argument index, so GetString answers ERR_SWITCH_NO_VALUE for a
// switch set just this way. The atomic "or" keeps bits that other threads set in the same word.
void SWITCH_TABLE::Set(std::uint32_t id) { program_[Word(id)].fetch_or(Bit(id), std::memory_order_relaxed); }

void SWITCH_TABLE::Clear(std::uint32_t id) {
  given_[Word(id)].fetch_and(~Bit(id), std::memory_order_relaxed);
  program_[Word(id)].fetch_and(~Bit(id), std::memory_order_relaxed);
}

const char* SWITCH_TABLE::GetProgramPath() const { return argc_ > 0 && argv_ ? argv_[0] : nullptr; }

char SWITCH_TABLE::GetProgramDriveLetter() const {
  const char* path = GetProgramPath();
  return path ? path[0] : 0;
}

std::string SWITCH_TABLE::BuildUsageText(bool longForm) {
  std::string out = "\n";
  for (const SWITCH_RECORD& r : g_records) {
    if (!r.accepted.load(std::memory_order_relaxed)) continue;
    if (!longForm && r.listed != 1) continue;
    AppendUsageEntry(r, &out);
  }
  return out;
}

std::uint32_t SWITCH_TABLE::TakeArgument(SWITCH_RECORD& record, std::string_view rest, int index,
                                         std::string* bound) {
  std::uint32_t message = 0;
  // Only the first problem is kept, and bound is filled only while there is none, so the bound
  // belongs to the message returned.
  auto note = [&message](std::uint32_t id) {
    if (!message) message = id;
  };
  const std::size_t word = Word(record.id);
  // Must be tested before the bit is set below, or the first use would count as a repeat. After a
  // repeat the later index still replaces the earlier one, so GetString reads the last value.
  if ((given_[word].load(std::memory_order_relaxed) & Bit(record.id)) && record.repeatable != 1)
    note(MSG_SWITCH_REPEATED);
  // Set before the value is checked, so a switch with a refused value still reads as set.
  given_[word].fetch_or(Bit(record.id), std::memory_order_relaxed);
  record.argIndex.store(static_cast<std::uint32_t>(index), std::memory_order_relaxed);

  const std::string_view after = rest.substr(std::strlen(record.name));
  if (record.valueKind == SWITCH_VALUE_NONE) {
    if (!after.empty()) note(MSG_SWITCH_TAKES_NO_VALUE);
    return message;
  }
  if (record.valueKind == SWITCH_VALUE_OPTIONAL && after.empty()) return message;
  // Needs a separator and at least one character after it: "NAME=" and "NAME5" both get the
  // missing-value message.
  if (after.size() < 2 || !IsSeparator(after[0])) {
    note(ValueMissingMessage(record.valueType));
    return message;
  }
  const std::string_view value = after.substr(1);
  if (record.valueType == SWITCH_TYPE_NUMBER) {
    // The digits are checked here because strtoull would also take signs, leading blanks and
    // trailing letters. "0x" alone does not count as hex and fails the decimal test at its x.
    const bool hex = value.size() > 2 && value[0] == '0' && Upper(value[1]) == 'X';
    if (!(hex ? AllDigits(value.substr(2), 16) : AllDigits(value, 10))) {
      note(MSG_SWITCH_NEEDS_NUMBER);
      return message;
    }
    std::uint32_t number = 0;
    if (!ConvertNumber(std::string(value), &number)) {
      // A number beyond 32 bits is out of every switch's range.
      if (!message) *bound = std::to_string(record.maximum ? record.maximum : kLargestValue);
      note(MSG_SWITCH_ABOVE_MAXIMUM);
    } else if (record.minimum && number < record.minimum) {
      if (!message) *bound = std::to_string(record.minimum);
      note(MSG_SWITCH_BELOW_MINIMUM);
    } else if (record.maximum && number > record.maximum) {
      if (!message) *bound = std::to_string(record.maximum);
      note(MSG_SWITCH_ABOVE_MAXIMUM);
    }
  } else {
    if (record.minimum && value.size() < record.minimum) {
      if (!message) *bound = std::to_string(record.minimum);
      note(MSG_SWITCH_TOO_SHORT);
    } else if (record.maximum && value.size() > record.maximum) {
      if (!message) *bound = std::to_string(record.maximum);
      note(MSG_SWITCH_TOO_LONG);
    }
  }
  return message;
}

char* SWITCH_TABLE::ParseCommandLine(int argc, char** argv, ZKRESULT* code, bool logFlag) {
  argc_ = argc;
  argv_ = argv;
  std::string kept;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i] ? argv[i] : "";
    if (arg[0] != '/' && arg[0] != '-') {
      // Ends the parse at once: later arguments are not read, and the working directory and log
      // steps are skipped. A help request returns the same way.
      if (code) *code = SWITCH_PARSE_MALFORMED;
      return EngineCopy(BuildUsageText(false));
    }
    const std::string_view rest(arg + 1);
    if (rest == "?" || rest == "?*" || rest == "h" || rest == "h+" || rest == "help" || rest == "-help") {
      if (code) *code = SWITCH_PARSE_HELP;
      return EngineCopy(BuildUsageText(rest == "?*" || rest == "h+"));
    }
    SWITCH_RECORD* taken = nullptr;
    for (SWITCH_RECORD& r : g_records) {
      if (r.accepted.load(std::memory_order_relaxed) && NameBegins(r.name, rest)) {
        taken = &r;
        break;
      }
    }
    std::string message;
    if (!taken) {
      // Redacted before it reaches the debug log or the message, since a password switch that is
      // not accepted also ends up here.
      const std::string shown = RedactSwitchArgument(arg);
      DbgPrint("Error: Unknown command line argument used - %s\n", shown);
      message = SwitchMessage(MSG_SWITCH_UNKNOWN, shown.c_str());
    } else {
      std::string bound;
      if (const std::uint32_t id = TakeArgument(*taken, rest, i, &bound))
        message = SwitchMessage(id, taken->name, bound.empty() ? nullptr : bound.c_str());
    }
    // A wrong switch does not stop the loop; the remaining arguments are still taken, and the
    // first message is the one returned.
    if (kept.empty()) kept = std::move(message);
  }
  // Checked after the loop, because the two switches may come in either order or be set by the
  // program.
  if (kept.empty()) {
    if (IsSet(SW_CBS) && IsSet(SW_NBS)) kept = SwitchMessage(MSG_SWITCH_EXCLUSIVE, "CBS", "NBS");
    else if (IsSet(SW_IEB) && IsSet(SW_UEB)) kept = SwitchMessage(MSG_SWITCH_EXCLUSIVE, "IEB", "UEB");
  }
  enSetWorkingDirectory(nullptr);
  // With SW_DPC set, the debug manager starts only if SW_DBG is set too; otherwise SW_NDBG is set.
  // Without SW_DPC it starts unless SW_NDBG is set.
  if (logFlag) {
    if (IsSet(SW_DPC)) {
      if (IsSet(SW_DBG)) {
        if (theDbgMgr) theDbgMgr->Init();
      } else {
        Set(SW_NDBG);
      }
    } else if (!IsSet(SW_NDBG) && theDbgMgr) {
      theDbgMgr->Init();
    }
    LogCommandLine();
  }
  // On success code is not written, so the caller must initialise it.
  if (kept.empty()) return nullptr;
  if (code) *code = SWITCH_PARSE_MESSAGE;
  return EngineCopy(kept);
}

void SWITCH_TABLE::LogCommandLine() const {
  if (!theDbgMgr) return;
  theDbgMgr->Print(4, "Running Program - %s\n\n", GetProgramPath() ? GetProgramPath() : "");
  if (argc_ <= 1) return;
  theDbgMgr->Print(4, "Command line arguments used\n---------------------------\n");
  for (int i = 1; i < argc_; ++i)
    theDbgMgr->Print(4, "   %s\n", RedactSwitchArgument(argv_[i] ? argv_[i] : ""));
}

ZKRESULT SWITCH_TABLE::GetString(std::uint32_t id, const char** out) const {
  if (!out) return ERR_BAD_POINTER;
  *out = nullptr;
  const SWITCH_RECORD* r = FindSwitchRecord(id);
  if (!r) return ZK_OK;
  // Only a switch from the command line has a value to read; one set just by the program gets its
  // own result code.
  if (!(given_[Word(id)].load(std::memory_order_relaxed) & Bit(id)))
    return (program_[Word(id)].load(std::memory_order_relaxed) & Bit(id)) ? ERR_SWITCH_NO_VALUE : ERR_SWITCH_NOT_SET;
  const std::uint32_t index = r->argIndex.load(std::memory_order_relaxed);
  // Index 0 means no argument, since argv[0] is the program path.
  if (index == 0 || index >= static_cast<std::uint32_t>(argc_) || !argv_ || !argv_[index]) return ERR_SWITCH_NO_VALUE;
  if (r->valueKind == SWITCH_VALUE_NONE) return ERR_SWITCH_NO_VALUE_KIND;
  const char* arg = argv_[index];
  // The parser matched the name at the start of the argument, after its "/" or "-".
  if (std::strlen(arg) < 1 + std::strlen(r->name)) return ERR_SWITCH_NO_VALUE;
  const char* after = arg + 1 + std::strlen(r->name);
  if (!IsSeparator(*after)) return ERR_SWITCH_NO_VALUE;
  *out = after + 1;
  return ZK_OK;
}

ZKRESULT SWITCH_TABLE::GetValue(std::uint32_t id, std::uint32_t* out) const {
  if (!out) return ERR_BAD_POINTER;
  *out = 0;
  const SWITCH_RECORD* r = FindSwitchRecord(id);
  if (!r) return ZK_OK;
  if (r->valueType != SWITCH_TYPE_NUMBER) return ERR_SWITCH_NO_VALUE;
  const char* text = nullptr;
  if (ZKRESULT result = GetString(id, &text)) return result;
  // A value beyond 32 bits was refused by the parser; it is not handed out cut short.
  if (!ConvertNumber(text, out)) return ERR_SWITCH_NO_VALUE;
  return ZK_OK;
}
