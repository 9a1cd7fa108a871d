// The settings as the program meets them: the probe finds the control file beside itself, reads
// and writes the registry and ends with the server's exit codes.
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace {

using namespace settings_test;

class SettingsProbe : public SettingsTest {
 protected:
  // Runs the probe as its own process and returns its exit code. The shell sees args as it stands,
  // so an argument with a special character brings its own quotes, as '/?' does. Each run
  // overwrites both output files.
  int Probe(const std::string& args, const std::string& program = Bin("settings_probe")) {
    return RunCommand("'" + program + "' " + args + " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'");
  }
  std::string Out() { return ReadAll(dir_ / "out"); }
  std::string Err() { return ReadAll(dir_ / "err"); }
};

TEST_F(SettingsProbe, ExitCodes) {
  // 4294967297 is 2 to the power of 32 plus 1; wrapped to 32 bits it would be a valid count of 1,
  // so it must be refused before that.
  const struct {
    const char* args;
    int exitCode;
  } cases[] = {
      {"", 0},
      {"'/?'", 0},
      {"/TTL=33", 2},
      {"/ACC=4294967297", 2},
      {"/AUTO /MSN=room", 2},
      {"'/IMG=/srv/BACKUP-AUTO.ZKI'", 0},
      {"/IP=255.255.255.255", 2},
      {"/IP=127.0.0.1", 3},  // loopback is no network adapter
  };
  for (const auto& c : cases) EXPECT_EQ(c.exitCode, Probe(c.args)) << c.args;
}

TEST_F(SettingsProbe, UsageAskedForGoesToTheOutput) {
  EXPECT_EQ(0, Probe("-?"));
  EXPECT_NE(std::string::npos, Out().find("Lumetra Server\n"));
  EXPECT_NE(std::string::npos, Out().find("/LMTHR=<0～999の値>\tLumetraのスロットル。\n"));
}

TEST_F(SettingsProbe, CommandLineValuesAreKeptInTheRegistry) {
  EXPECT_EQ(0, Probe("/TTL=9 /FSD=20,3 /LMTHR=6"));
  EXPECT_NE(std::string::npos, Out().find("TimeToLive=9\n"));
  EXPECT_NE(std::string::npos, Out().find("FullSpeedThrottle=3\n"));
  EXPECT_NE(std::string::npos, Out().find("ThrottleBurst=2\nThrottleDelay=1\n"));
  // The next start without switches reads them back.
  EXPECT_EQ(0, Probe(""));
  // This is a new process, so the 9 and the 20 can only come from what the first run stored.
  EXPECT_NE(std::string::npos, Out().find("TimeToLive=9\n"));
  EXPECT_NE(std::string::npos, Out().find("FullSpeedDelay=20\n"));
  EXPECT_NE(std::string::npos, Out().find("SettingsKey=Software\\Vantelmore\\Orvalis\\2.0\\LMX\\Settings\n"));
}

TEST_F(SettingsProbe, MissingOrForeignControlFileEndsTheProgram) {
  const fs::path program = dir_ / "settings_probe";
  // The probe looks beside its own file, so a copy in a folder without a control file ends with 4.
  fs::copy_file(Bin("settings_probe"), program);
  EXPECT_EQ(4, Probe("", program.string()));
  EXPECT_NE(std::string::npos, Err().find("RTCファイル" + (dir_ / "ZKSTGWLL.rtc").string() + "を開けません。"));

  // The file is found under its upper-case name, though the message named it in lower case. The
  // foreign FileKey then gives 5 instead of 4.
  WriteAll(dir_ / "ZKSTGWLL.RTC", "FileKey=someone else\r\n[LMXFeatures]\r\nProductName=X\r\n");
  EXPECT_EQ(5, Probe("", program.string()));
  EXPECT_NE(std::string::npos, Err().find("は壊れています。"));
}

}  // namespace
