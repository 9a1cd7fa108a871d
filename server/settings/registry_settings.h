// The server's registry values. The operator's session settings live under the current user in
// the settings key (RegKey\LMX\Settings, RegKey being the control file's Features/RegKey); the
// owner's name and company under the machine in the owner key (RegKey\UserInfo).
//
// Readers never fail: a missing key, a missing value or a value of another type gives the
// default. Writers create the settings key when it is missing and report nothing.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::int32_t DEFAULT_MAX_TIME_TO_LIVE = 5;
inline constexpr std::int32_t DEFAULT_FULL_SPEED_DELAY = 0;
inline constexpr const char* DEFAULT_NET_ADAPTER_IP = "0.0.0.0";

// The registry keys of the installation, made from Features/RegKey.
struct SERVER_REGISTRY_KEYS {
  std::string regKey;       // Features/RegKey
  std::string productKey;   // RegKey\LMX
  std::string settingsKey;  // RegKey\LMX\Settings (current user)
  std::string ownerKey;     // RegKey\UserInfo (machine)
};
SERVER_REGISTRY_KEYS MakeRegistryKeys(const std::string& regKey);

std::int32_t ReadMaxTimeToLive(const std::string& settingsKey);
void WriteMaxTimeToLive(const std::string& settingsKey, std::int32_t value);
std::int32_t ReadFullSpeedDelay(const std::string& settingsKey);
void WriteFullSpeedDelay(const std::string& settingsKey, std::int32_t value);
// An existing key without the value reads as the empty text.
std::string ReadNetAdapterIP(const std::string& settingsKey);
void WriteNetAdapterIP(const std::string& settingsKey, const std::string& dotted);

struct OWNER_INFO {
  std::string name;
  std::string company;
};
// Name and Company of the owner key under the machine root (empty when absent).
OWNER_INFO ReadOwnerInfo(const std::string& ownerKey);
