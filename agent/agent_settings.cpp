#include "agent/agent_settings.h"

#include "platform/registry/registry.h"

namespace {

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
  key.CloseKey();
  s->clientType = ReadClientType();
}

bool SaveSettings(const AGENT_SETTINGS& s) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
  if (!key.OpenKey(AGENT_KEY, true)) return false;
  bool ok = true;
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
