/*
 * Loads the agent's settings from the machine registry, writes them back, and turns the editable
 * ones into lines of text and back. Loading lays the stored values over what the caller's
 * structure already holds, so a missing value leaves its default in place. One table drives both
 * directions of the text form, so a field added there is written and accepted alike. Accepted text
 * changes only the structure in memory; storing it takes a separate call to SaveSettings.
 */
#include "agent/agent_settings.h"

#include "platform/registry/registry.h"

namespace {

// A missing value leaves *flag as it was; a nonzero number counts as true, so a stored 2 reads as
// set.
void ReadFlag(REGISTRY& key, const char* name, bool* flag) {
  if (auto v = key.ReadInteger(name)) *flag = *v != 0;
}

void ReadNumber(REGISTRY& key, const char* name, std::uint32_t* number) {
  if (auto v = key.ReadInteger(name)) *number = *v;
}

// String values are read into 1024-byte buffers: longer ones are cut to 1023 characters.
void ReadText(REGISTRY& key, const char* name, std::string* text) {
  if (auto v = key.ReadString(name)) *text = v->substr(0, 1023);
}

// The presence of the subkeys decides; no value in them is read. With both present the result is 1
// | 2 = 3, with neither 0.
int ReadClientType() {
  int type = 0;
  REGISTRY probe(HKEY_LOCAL_MACHINE, KEY_READ);
  const std::string base = AGENT_KEY;
  if (probe.OpenKeyReadOnly(base + "\\" + AGENT_DEPLOY_PRODUCT_KEY)) type |= CLIENT_TYPE_DEPLOY;
  if (probe.OpenKeyReadOnly(base + "\\" + AGENT_MONITOR_PRODUCT_KEY)) type |= CLIENT_TYPE_MONITOR;
  return type;
}

}  // namespace

void LoadSettings(AGENT_SETTINGS* s) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_READ);
  if (!key.OpenKeyReadOnly(AGENT_KEY)) return;
  ReadFlag(key, "UseLogFile", &s->useLogFile);
  ReadNumber(key, "LogLevel", &s->logLevel);
  ReadText(key, "LogFileName", &s->logFileName);
  ReadNumber(key, "MaxFileSize", &s->maxFileSize);
  // Not ReadFlag, which would take a stored 2 for true; here it gives false.
  if (auto v = key.ReadInteger("MinimizeInStartup")) s->minimizeInStartup = *v == 1;
  ReadFlag(key, "HideWhenMinimize", &s->hideWhenMinimize);
  ReadFlag(key, "PasswordProtect", &s->passwordProtect);
  ReadFlag(key, "PromptShutdown", &s->promptShutdown);
  ReadNumber(key, "ShutdownWaitTime", &s->shutdownWaitTime);
  ReadFlag(key, "CanShutdown", &s->canShutdown);
  ReadFlag(key, "PromptExec", &s->promptExec);
  ReadNumber(key, "ExecWaitTime", &s->execWaitTime);
  ReadFlag(key, "CanExecute", &s->canExecute);
  ReadFlag(key, "UseDHCP", &s->useDhcp);
  ReadNumber(key, "DHCPoption", &s->dhcpOption);
  ReadText(key, "ConsoleIP", &s->consoleIp);
  ReadNumber(key, "ConnectTimer", &s->connectTimer);
  ReadFlag(key, "AllowLoopbackConsole", &s->allowLoopbackConsole);
  ReadText(key, "AdminGroup", &s->adminGroup);
  ReadText(key, "WindowUser", &s->windowUser);
  key.CloseKey();
  // Assigned rather than merged, so a product whose subkey has gone loses its bit at the next
  // load.
  s->clientType = ReadClientType();
}

bool SaveSettings(const AGENT_SETTINGS& s) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
  if (!key.OpenKey(AGENT_KEY, true)) return false;
  bool ok = true;
  // The write stands before "&& ok" so that it runs even after an earlier failure; the other way
  // round, one failed write would skip all later ones. A false result can therefore leave some
  // values stored and others not.
  auto flag = [&](const char* name, bool value) { ok = key.WriteInteger(name, value ? 1 : 0) && ok; };
  auto number = [&](const char* name, std::uint32_t value) { ok = key.WriteInteger(name, value) && ok; };
  flag("UseLogFile", s.useLogFile);
  number("LogLevel", s.logLevel);
  ok = key.WriteString("LogFileName", s.logFileName) && ok;
  number("MaxFileSize", s.maxFileSize);
  flag("MinimizeInStartup", s.minimizeInStartup);
  flag("HideWhenMinimize", s.hideWhenMinimize);
  flag("PasswordProtect", s.passwordProtect);
  flag("PromptShutdown", s.promptShutdown);
  number("ShutdownWaitTime", s.shutdownWaitTime);
  flag("CanShutdown", s.canShutdown);
  flag("PromptExec", s.promptExec);
  number("ExecWaitTime", s.execWaitTime);
  flag("CanExecute", s.canExecute);
  flag("UseDHCP", s.useDhcp);
  number("DHCPoption", s.dhcpOption);
  ok = key.WriteString("ConsoleIP", s.consoleIp) && ok;
  number("ConnectTimer", s.connectTimer);
  flag("AllowLoopbackConsole", s.allowLoopbackConsole);
  return ok;
}

// The first address stored wins: once a value exists, current is ignored even when it differs.
// Full access is asked for because the same call may have to write. On NO_KEY, *last is left
// unchanged.
LAST_MAC_RESULT ReadLastMacAddress(const std::string& current, std::string* last) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
  if (!key.OpenKey(AGENT_KEY, false)) return LAST_MAC_RESULT::NO_KEY;
  if (auto v = key.ReadString("LastMacAddress")) {
    *last = v->substr(0, 1023);
    return LAST_MAC_RESULT::FOUND;
  }
  key.WriteString("LastMacAddress", current);
  *last = current;
  return LAST_MAC_RESULT::STORED;
}

namespace {

// One editable setting. kind tells which of the three member pointers is set; the other two are
// null and must not be followed.
struct SETTING_FIELD {
  const char* name;
  enum KIND { FLAG, NUMBER, TEXT } kind;
  std::uint32_t low, high;  // range of a number
  bool AGENT_SETTINGS::*flag;
  std::uint32_t AGENT_SETTINGS::*number;
  std::string AGENT_SETTINGS::*text;
};

// The values the pages and the status window edit; their ranges are the pages' ranges.
const SETTING_FIELD kSettingFields[] = {
    {"UseLogFile", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::useLogFile, nullptr, nullptr},
    {"LogFileName", SETTING_FIELD::TEXT, 0, 0, nullptr, nullptr, &AGENT_SETTINGS::logFileName},
    {"MaxFileSize", SETTING_FIELD::NUMBER, 1024, 65536, nullptr, &AGENT_SETTINGS::maxFileSize, nullptr},
    {"MinimizeInStartup", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::minimizeInStartup, nullptr, nullptr},
    {"HideWhenMinimize", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::hideWhenMinimize, nullptr, nullptr},
    {"PasswordProtect", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::passwordProtect, nullptr, nullptr},
    {"PromptShutdown", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::promptShutdown, nullptr, nullptr},
    {"ShutdownWaitTime", SETTING_FIELD::NUMBER, 1, 60, nullptr, &AGENT_SETTINGS::shutdownWaitTime, nullptr},
    {"CanShutdown", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::canShutdown, nullptr, nullptr},
    {"PromptExec", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::promptExec, nullptr, nullptr},
    {"ExecWaitTime", SETTING_FIELD::NUMBER, 1, 60, nullptr, &AGENT_SETTINGS::execWaitTime, nullptr},
    {"CanExecute", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::canExecute, nullptr, nullptr},
    {"UseDHCP", SETTING_FIELD::FLAG, 0, 1, &AGENT_SETTINGS::useDhcp, nullptr, nullptr},
    {"DHCPoption", SETTING_FIELD::NUMBER, 1, 254, nullptr, &AGENT_SETTINGS::dhcpOption, nullptr},
    {"ConsoleIP", SETTING_FIELD::TEXT, 0, 0, nullptr, nullptr, &AGENT_SETTINGS::consoleIp},
};

// Takes exactly four decimal parts of 0 to 255. The loop runs while i <= size, not <, so that a
// trailing dot yields one more, empty part: "1.2.3." fails on it, as does empty text.
bool ValidDottedAddress(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(i, end - i);
    // The length and digit tests must come before std::stoi, which throws on text without a
    // number.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow
  // std::stoull; the check after it turns away the rest, such as 4294967296.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

bool ValidLogFileName(const std::string& name) {
  if (name.empty() || name.size() > LOG_NAME_MAX) return false;
  if (name.find_first_of(LOG_NAME_SPECIAL_CHARACTERS) != std::string::npos) return false;
  // As signed char, the bytes of UTF-8 letters would be negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return name != "." && name != "..";
}

std::string SettingsToText(const AGENT_SETTINGS& s) {
  std::string text;
  for (const auto& f : kSettingFields) {
    text += f.name;
    text += '=';
    switch (f.kind) {
      case SETTING_FIELD::FLAG: text += s.*f.flag ? "1" : "0"; break;
      case SETTING_FIELD::NUMBER: text += std::to_string(s.*f.number); break;
      case SETTING_FIELD::TEXT: text += s.*f.text; break;
    }
    text += '\n';
  }
  return text;
}

// All or nothing: the lines change a copy, which replaces *settings only after the last one has
// passed. *badName is set before a line is checked, so a false return leaves the failing name in
// it. Of a name given twice, the last value stays.
bool SettingsFromText(const std::string& text, AGENT_SETTINGS* settings, std::string* badName, bool checkRanges) {
  AGENT_SETTINGS s = *settings;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // The first '=' splits, so a value may hold more of them. Without one, the whole line becomes
    // the name and is refused below.
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    *badName = name;
    const SETTING_FIELD* field = nullptr;
    for (const auto& f : kSettingFields) {
      if (name == f.name) field = &f;
    }
    if (field == nullptr || eq == std::string::npos) return false;
    std::uint32_t number = 0;
    switch (field->kind) {
      case SETTING_FIELD::FLAG:
        if (value != "0" && value != "1") return false;
        s.*field->flag = value == "1";
        break;
      // With 90 stored, ShutdownWaitTime=90 passes although its range ends at 60, while 91 fails.
      // The comparison is with *settings, not the copy, so an earlier line of the same text cannot
      // excuse a later one.
      case SETTING_FIELD::NUMBER:
        if (!ParseNumber(value, &number)) return false;
        // A value that an administrator stored out of the pages' range may come back unchanged.
        if (checkRanges && (number < field->low || number > field->high) && number != settings->*field->number)
          return false;
        s.*field->number = number;
        break;
      case SETTING_FIELD::TEXT:
        // Every TEXT entry except the log file name is checked as a dotted address, so a new kind
        // of text needs its own test here.
        if (checkRanges && value != settings->*field->text &&
            (field->text == &AGENT_SETTINGS::logFileName ? !ValidLogFileName(value) : !ValidDottedAddress(value)))
          return false;
        s.*field->text = value;
        break;
    }
  }
  badName->clear();
  *settings = s;
  return true;
}

// The DHCP option counts even while useDhcp is off in both.
bool SessionsChanged(const AGENT_SETTINGS& before, const AGENT_SETTINGS& after) {
  return before.consoleIp != after.consoleIp || before.useDhcp != after.useDhcp ||
         before.dhcpOption != after.dhcpOption;
}
