// zkclient's service switches, run as a program against a stand-in systemctl that the test puts
// first on the PATH: it records its arguments and keeps the unit's state in a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/run_command.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The call is logged before the case is chosen, so refused calls show up in the log too. start and
// stop rewrite the state file, which lets a later show see their effect. A missing state file
// makes show fail, and a file named refuse makes start fail and leaves the state as it was.
const char* kFakeSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_DIR/calls"
state="$FAKE_SYSTEMCTL_DIR/state"
case "$1" in
  show) [ -f "$state" ] || { echo "Failed to connect to bus" >&2; exit 1; }; cat "$state" ;;
  start) [ -f "$FAKE_SYSTEMCTL_DIR/refuse" ] && exit 1
         printf 'LoadState=loaded\nActiveState=active\nFreezerState=running\n' > "$state" ;;
  stop) printf 'LoadState=loaded\nActiveState=inactive\nFreezerState=running\n' > "$state" ;;
  daemon-reload|enable|disable) ;;
  *) exit 1 ;;
esac
)";

class ServiceSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zksvc-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "units");
    std::ofstream(dir_ / "bin" / "systemctl") << kFakeSystemctl;
    // The shell's search of the PATH passes over files that cannot be executed, so without this
    // bit the real systemctl of the computer would be run.
    fs::permissions(dir_ / "bin" / "systemctl", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the stream truncates the file, so each call replaces the whole state, including what
  // an earlier start or stop left there.
  void SetState(const std::string& load, const std::string& active, const std::string& freezer = "running") {
    std::ofstream(dir_ / "state") << "LoadState=" << load << "\nActiveState=" << active << "\nFreezerState=" << freezer
                                  << "\n";
  }
  // Runs zkclient with the argument; stdout, with the exit code in *code.
  std::string Zkclient(const std::string& argument, int* code, const std::string& keys = "") {
    // Standard input comes from this file, so a question gets the given keys and then end of file;
    // the program cannot wait for a terminal.
    std::ofstream(dir_ / "keys") << keys;
    const std::string command = "PATH='" + (dir_ / "bin").string() + "':\"$PATH\" FAKE_SYSTEMCTL_DIR='" +
                                dir_.string() + "' ZK_SYSTEMD_UNIT_DIR='" + (dir_ / "units").string() + "' '" +
                                ZK_TEST_BIN + "/zkclient' '" + argument + "' < '" + (dir_ / "keys").string() +
                                "' 2>/dev/null";
    return zktest::RunCommand(command, code);
  }
  // If no call has been logged the file does not exist and the result is an empty string.
  std::string Calls() const {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(ServiceSwitches, StatusReportsEachState) {
  struct CASE {
    const char* load;
    const char* active;
    const char* freezer;
    const char* printed;
    int code;
  };
  // The freezer state splits the active state into running, pause pending, paused and continue
  // pending. An active state outside the known set, such as maintenance, is an error with exit
  // code 1, not a guess.
  const CASE cases[] = {
      {"loaded", "inactive", "running", "\nCurrent status: Service stopped.\n", 0},
      {"loaded", "failed", "running", "\nCurrent status: Service stopped.\n", 0},
      {"loaded", "activating", "running", "\nCurrent status: Service start pending.\n", 0},
      {"loaded", "deactivating", "running", "\nCurrent status: Service stop pending.\n", 0},
      {"loaded", "active", "running", "\nCurrent status: Service running.\n", 0},
      {"loaded", "reloading", "running", "\nCurrent status: Service running.\n", 0},
      {"loaded", "active", "thawing", "\nCurrent status: Service continue pending.\n", 0},
      {"loaded", "active", "freezing", "\nCurrent status: Service pause pending.\n", 0},
      {"loaded", "active", "frozen", "\nCurrent status: Service paused.\n", 0},
      {"loaded", "maintenance", "running", "\nFailed to get the current status.\n", 1},
      {"not-found", "inactive", "running", "\nFailed to open the service.\nThe service is not installed.\n", 1},
  };
  for (const auto& c : cases) {
    SetState(c.load, c.active, c.freezer);
    int code = -1;
    EXPECT_EQ(Zkclient("-t", &code), c.printed) << c.active << " " << c.freezer;
    EXPECT_EQ(code, c.code) << c.active << " " << c.freezer;
  }
  // This differs from the not-found row above: there show succeeds and reports a unit that is not
  // loaded, here show itself exits with 1.
  fs::remove(dir_ / "state");  // the manager does not answer
  int code = -1;
  EXPECT_EQ(Zkclient("-t", &code), "\nFailed to open SCManager.\n");
  EXPECT_EQ(code, 1);
  EXPECT_THAT(Calls(), HasSubstr("show --property=LoadState --property=ActiveState --property=FreezerState "
                                 "zkclient.service\n"));
}

TEST_F(ServiceSwitches, OnlyTheSecondCharacterOfTheFirstArgumentCounts) {
  SetState("loaded", "active");
  struct CASE {
    const char* argument;
    const char* contains;
    int code;
  };
  // "-tell" works as "-t" because its second character is t, while "t" has no second character and
  // gets the usage with code 2. "--help" is told apart from the unknown switches by its exit code
  // 0.
  for (const CASE& c : {CASE{"/t", "Current status: Service running.", 0},
                        CASE{"-tell", "Current status: Service running.", 0},
                        CASE{"-x", "Usage for Vantelmore Orvalis Agent:", 2},
                        CASE{"t", "Usage for Vantelmore Orvalis Agent:", 2},
                        CASE{"--help", "--foreground", 0}}) {
    int code = -1;
    EXPECT_THAT(Zkclient(c.argument, &code), HasSubstr(c.contains)) << c.argument;
    EXPECT_EQ(code, c.code) << c.argument;
  }
  // The log only grows, so comparing it before and after the loop shows that neither quiet switch
  // called systemctl.
  const std::string before = Calls();
  for (const char* quiet : {"-c", "/p"}) {
    int code = -1;
    EXPECT_EQ(Zkclient(quiet, &code), "") << quiet;
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(Calls(), before);
}

TEST_F(ServiceSwitches, StartAndStopGoThroughTheManagerOnlyFromTheRightState) {
  SetState("loaded", "active");
  int code = -1;
  EXPECT_EQ(Zkclient("-s", &code), "\nCurrent status: Service running.\n");
  // This check has to come before the first real start below, because the log is never cleared in
  // between.
  EXPECT_THAT(Calls(), Not(HasSubstr("start")));

  EXPECT_EQ(Zkclient("-e", &code),
            "\nStopping the service. Please wait a moment.\nService successfuly stopped.\n");
  EXPECT_EQ(code, 0);
  EXPECT_THAT(Calls(), HasSubstr("stop zkclient.service\n"));

  EXPECT_EQ(Zkclient("-s", &code), "\nStarting the service. Please wait a moment.\nService successfully started.\n");
  EXPECT_EQ(code, 0);
  EXPECT_THAT(Calls(), HasSubstr("start zkclient.service\n"));

  // The start above left the state active, in which "-s" only reports. Back at inactive, the
  // program does call start, and the refuse file makes that call exit with 1.
  SetState("loaded", "inactive");
  std::ofstream(dir_ / "refuse") << "";
  EXPECT_THAT(Zkclient("-s", &code), HasSubstr("\nUnable to start the service."));
  EXPECT_EQ(code, 1);

  // When the state cannot be read the user decides; "n" ends the command.
  fs::remove(dir_ / "state");
  // The log still holds the earlier starts; without removing it the last check of this test could
  // not pass.
  fs::remove(dir_ / "calls");
  EXPECT_EQ(Zkclient("-s", &code, "n"), "\nFailed to open SCManager.\nForce the service to start? (y/n)\n");
  EXPECT_EQ(code, 1);
  EXPECT_THAT(Calls(), Not(HasSubstr("start")));
}

TEST_F(ServiceSwitches, InstallWritesAUnitTheManagerAcceptsAndRemoveTakesItAway) {
  SetState("loaded", "inactive");
  int code = -1;
  EXPECT_EQ(Zkclient("-i", &code), "\nService successfully installed.\n");
  EXPECT_EQ(code, 0);
  const fs::path unit = dir_ / "units" / "zkclient.service";
  std::ifstream in(unit);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The program writes its path with links resolved, hence the canonical form here.
  EXPECT_THAT(text, HasSubstr("ExecStart=\"" + fs::canonical(std::string(ZK_TEST_BIN) + "/zkclient").string() +
                              "\"\n"));
  EXPECT_THAT(text, HasSubstr("Type=notify\n"));
  // One string spans both log lines, so it also checks that the reload comes directly before the
  // enable.
  EXPECT_THAT(Calls(), HasSubstr("daemon-reload\nenable zkclient.service\n"));
  if (zktest::HaveTool("systemd-analyze")) {
    int verified = -1;
    std::string said = zktest::RunCommand("systemd-analyze verify '" + unit.string() + "' 2>&1", &verified);
    EXPECT_EQ(verified, 0) << said;
    // The unit is hardened as far as the agent's job allows: well below the bare unit's 9.6.
    said = zktest::RunCommand("systemd-analyze security --offline=yes --no-pager '" + unit.string() + "' 2>&1",
                              &verified);
    const std::string overall = "Overall exposure level for zkclient.service: ";
    const std::size_t at = said.find(overall);
    // A missing phrase has to end the test here, since the number is cut out of the text relative
    // to this position.
    ASSERT_NE(std::string::npos, at) << said;
    // stod stops at the first character that is not part of a number, so "7.1 EXPOSED" would be
    // read as 7.1 and pass the limit of 8.0.
    EXPECT_LT(std::stod(said.substr(at + overall.size())), 8.0) << said.substr(at);
  } else {
    // A missing tool fails the test, so the checks of the unit cannot be dropped unnoticed.
    ADD_FAILURE() << "systemd-analyze is missing: install the Debian package systemd";
  }

  // The state is still inactive and only the unit file from the first install has been added,
  // which is enough for a second install to be refused.
  EXPECT_THAT(Zkclient("-i", &code), HasSubstr("\nFailed to open the service.\nThe service is already installed"));
  EXPECT_EQ(code, 1);

  EXPECT_EQ(Zkclient("-u", &code), "\nCurrent status: Service stopped.\nService successfully unregistered.\n");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(Calls(), HasSubstr("disable zkclient.service\n"));

  // A running service is stopped before it is removed.
  std::ofstream(unit) << text;
  // The unit file was put back from the saved text, so only the active state differs from the
  // removal above, and the stop messages come from that alone.
  SetState("loaded", "active");
  EXPECT_EQ(Zkclient("-u", &code),
            "\nCurrent status: Service running.\nStopping the service. Please wait a moment.\nService successfuly "
            "stopped.\nService successfully unregistered.\n");
  EXPECT_FALSE(fs::exists(unit));
}

}  // namespace
