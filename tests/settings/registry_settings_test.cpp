/*
 * Checks how the server's settings and owner information are read from and written to the
 * registry. The readers and writers take a key path made by MakeRegistryKeys, and the tests look
 * at stored values through REGISTRY or the Reg functions to pin down their place and type.
 * Settings lie under the user root, owner information under the machine root. The fixture gives
 * each test its own registry folder, so a test starts with nothing stored.
 */
#include "server/settings/registry_settings.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "settings_fixture.h"

namespace {

using namespace settings_test;

const std::string SETTINGS = MakeRegistryKeys("Software\\Test\\Key").settingsKey;

class RegistrySettings : public SettingsTest {
 protected:
  void TearDown() override {
    // The read-only switch is not part of the folder that goes with the test; left on, it would
    // make later writes to the machine root fail.
    RegSetMachineRootReadOnly(false);
    SettingsTest::TearDown();
  }
};

TEST_F(RegistrySettings, DefaultsWhileNothingIsStored) {
  EXPECT_EQ(5, ReadMaxTimeToLive(SETTINGS));
  EXPECT_EQ(0, ReadFullSpeedDelay(SETTINGS));
  EXPECT_EQ("0.0.0.0", ReadNetAdapterIP(SETTINGS));
  // Reading creates nothing.
  EXPECT_FALSE(fs::exists(dir_ / "user.reg"));
}

TEST_F(RegistrySettings, WrittenValuesReadBackAndLieUnderTheSettingsKey) {
  WriteMaxTimeToLive(SETTINGS, 12);
  WriteFullSpeedDelay(SETTINGS, 32767);
  WriteNetAdapterIP(SETTINGS, "192.0.2.10");
  EXPECT_EQ(12, ReadMaxTimeToLive(SETTINGS));
  EXPECT_EQ(32767, ReadFullSpeedDelay(SETTINGS));
  EXPECT_EQ("192.0.2.10", ReadNetAdapterIP(SETTINGS));

  // Stored as a number and a text in Software\Test\Key\LMX\Settings of the user root.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Test\\Key\\LMX\\Settings", 0, KEY_READ, &key));
  std::uint32_t type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(key, "MaxTimeToLive", &type, &value, &size));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(12u, value);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(key, "NetAdapterIP", &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  RegCloseKey(key);
}

TEST_F(RegistrySettings, ValuesOfAnotherTypeAndMissingValues) {
  REGISTRY reg;
  ASSERT_TRUE(reg.OpenKey(SETTINGS, true));
  // "9" would parse as a number, yet the default 5 comes back below: a stored text is not
  // converted.
  ASSERT_TRUE(reg.WriteString("MaxTimeToLive", "9"));
  ASSERT_TRUE(reg.WriteInteger("NetAdapterIP", 7));
  EXPECT_EQ(5, ReadMaxTimeToLive(SETTINGS));
  EXPECT_EQ("0.0.0.0", ReadNetAdapterIP(SETTINGS));
  // The key exists but holds no NetAdapterIP: the empty text.
  ASSERT_TRUE(reg.DeleteValue("NetAdapterIP"));
  EXPECT_EQ("", ReadNetAdapterIP(SETTINGS));
  // A writer replaces a value of another type.
  WriteMaxTimeToLive(SETTINGS, 3);
  EXPECT_EQ(3, ReadMaxTimeToLive(SETTINGS));
}

TEST_F(RegistrySettings, EmptyRegKeyPutsSettingsRightUnderTheUserRoot) {
  const SERVER_REGISTRY_KEYS keys = MakeRegistryKeys("");
  EXPECT_EQ("\\LMX\\Settings", keys.settingsKey);
  WriteFullSpeedDelay(keys.settingsKey, 44);
  REGISTRY reg;
  // The settings path begins with a backslash; the same key opens here without it.
  ASSERT_TRUE(reg.OpenKeyReadOnly("LMX\\Settings"));
  EXPECT_EQ(44u, reg.ReadInteger("FullSpeedDelay").value_or(0));
}

TEST_F(RegistrySettings, OwnerInfoIsReadFromTheReadOnlyMachineRoot) {
  const std::string owner = MakeRegistryKeys("Software\\Test\\Key").ownerKey;
  EXPECT_EQ("", ReadOwnerInfo(owner).name);
  {
    REGISTRY machine(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(machine.OpenKey(owner, true));
    ASSERT_TRUE(machine.WriteString("Name", "山田 太郎"));
    ASSERT_TRUE(machine.WriteString("Company", "Example KK"));
  }
  RegSetMachineRootReadOnly(true);
  const OWNER_INFO info = ReadOwnerInfo(owner);
  EXPECT_EQ("山田 太郎", info.name);
  EXPECT_EQ("Example KK", info.company);
  REGISTRY machine(HKEY_LOCAL_MACHINE);
  // The key exists, so the refusal comes from the access OpenKey asks for. ReadOwnerInfo got
  // through above, so it has to open the key for reading only.
  EXPECT_FALSE(machine.OpenKey(owner, false));
  EXPECT_EQ(ERROR_ACCESS_DENIED, machine.LastError());
}

}  // namespace
