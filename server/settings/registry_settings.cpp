/*
 * Each read or write opens its own REGISTRY object on the key it is given, so no state is kept
 * between calls. Integer reads and all writes share two helpers under the current user, while the
 * owner's values come from the machine root. No range is applied here: numbers go in and out as
 * given.
 */
#include "server/settings/registry_settings.h"

#include "foundation/debug_log.h"
#include "platform/registry/registry.h"

namespace {

constexpr REGSAM SETTINGS_ACCESS = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The cast back to signed undoes the one in WriteSettingsValue: -1 is stored as 0xFFFFFFFF and
// read as -1 again.
std::int32_t ReadSettingsInteger(const std::string& settingsKey, const char* name, std::int32_t defaultValue) {
  REGISTRY reg(HKEY_CURRENT_USER, SETTINGS_ACCESS);
  if (!reg.OpenKeyReadOnly(settingsKey)) return defaultValue;
  const auto value = reg.ReadInteger(name);
  return value ? static_cast<std::int32_t>(*value) : defaultValue;
}

// Takes one of number and text: a non-null number wins, otherwise text is dereferenced and must
// not be null. A failure goes to the debug log only.
void WriteSettingsValue(const std::string& settingsKey, const char* name, const std::int32_t* number,
                        const std::string* text) {
  REGISTRY reg(HKEY_CURRENT_USER, SETTINGS_ACCESS);
  if (!reg.OpenKey(settingsKey, true)) {
    DbgPrint("Registry: cannot open %s (%ld)\r\n", settingsKey, reg.LastError());
    return;
  }
  const bool ok = number ? reg.WriteInteger(name, static_cast<std::uint32_t>(*number)) : reg.WriteString(name, *text);
  if (!ok) DbgPrint("Registry: cannot write %s\\%s (%ld)\r\n", settingsKey, name, reg.LastError());
}

}  // namespace

// With regKey "Software\Abc" the settings key becomes "Software\Abc\LMX\Settings" and the owner
// key "Software\Abc\UserInfo".
SERVER_REGISTRY_KEYS MakeRegistryKeys(const std::string& regKey) {
  SERVER_REGISTRY_KEYS keys;
  keys.regKey = regKey;
  keys.productKey = regKey + "\\LMX";
  keys.settingsKey = keys.productKey + "\\Settings";
  keys.ownerKey = regKey + "\\UserInfo";
  return keys;
}

std::int32_t ReadMaxTimeToLive(const std::string& settingsKey) {
  return ReadSettingsInteger(settingsKey, "MaxTimeToLive", DEFAULT_MAX_TIME_TO_LIVE);
}

void WriteMaxTimeToLive(const std::string& settingsKey, std::int32_t value) {
  WriteSettingsValue(settingsKey, "MaxTimeToLive", &value, nullptr);
}

std::int32_t ReadFullSpeedDelay(const std::string& settingsKey) {
  return ReadSettingsInteger(settingsKey, "FullSpeedDelay", DEFAULT_FULL_SPEED_DELAY);
}

void WriteFullSpeedDelay(const std::string& settingsKey, std::int32_t value) {
  WriteSettingsValue(settingsKey, "FullSpeedDelay", &value, nullptr);
}

std::string ReadNetAdapterIP(const std::string& settingsKey) {
  REGISTRY reg(HKEY_CURRENT_USER, SETTINGS_ACCESS);
  if (!reg.OpenKeyReadOnly(settingsKey)) return DEFAULT_NET_ADAPTER_IP;
  // Tested apart from the read, so that a missing value ("") differs from one that cannot be read
  // as text (the default).
  if (!reg.ValueExists("NetAdapterIP")) return "";
  const auto value = reg.ReadString("NetAdapterIP");
  return value ? *value : DEFAULT_NET_ADAPTER_IP;
}

void WriteNetAdapterIP(const std::string& settingsKey, const std::string& dotted) {
  WriteSettingsValue(settingsKey, "NetAdapterIP", nullptr, &dotted);
}

OWNER_INFO ReadOwnerInfo(const std::string& ownerKey) {
  OWNER_INFO info;
  REGISTRY reg(HKEY_LOCAL_MACHINE, KEY_READ);
  if (!reg.OpenKeyReadOnly(ownerKey)) return info;
  info.name = reg.ReadString("Name").value_or("");
  info.company = reg.ReadString("Company").value_or("");
  return info;
}
