// /DBG starts the engine's debug log in the program folder at level 5, and the command line it
// traces shows no password.
#include "server/settings/debug_output.h"

#include <gtest/gtest.h>

#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"
#include "server/settings/command_line.h"
#include "settings_fixture.h"

namespace {

using namespace settings_test;

// The tests point the engine's two global pointers at members of this fixture. The previous
// pointers are kept and put back, so that the globals do not refer to destroyed objects once a
// test is over.
class DebugOutput : public SettingsTest {
 protected:
  DebugOutput() : previousSwitches_(theSwitchTable), previousMgr_(theDbgMgr) {}
  ~DebugOutput() override {
    // This body runs before table_ and mgr_ are destroyed, so the shutdown still has both. A test
    // may already have called Uninit, so it must bear a second call.
    mgr_.Uninit();
    theSwitchTable = previousSwitches_;
    theDbgMgr = previousMgr_;
    enSetWorkingDirectory(nullptr);
  }
  SWITCH_TABLE table_;
  DbgMgr mgr_;
  SWITCH_TABLE* previousSwitches_;
  DbgMgr* previousMgr_;
};

TEST_F(DebugOutput, WithoutTheEngineGlobalsNothingStarts) {
  theSwitchTable = nullptr;
  theDbgMgr = nullptr;
  EXPECT_FALSE(StartDebugOutput(dir_.string()));
  EXPECT_FALSE(fs::exists(dir_ / "ZK_DEBUG.TXT"));
}

TEST_F(DebugOutput, DebugSwitchLogsTheCommandLineWithPasswordsHidden) {
  theSwitchTable = &table_;
  theDbgMgr = &mgr_;
  COMMAND_LINE_STATE state;
  // /PWD comes before /DBG, yet the trace shows the complete line, since debug output starts only
  // after parsing.
  const std::vector<std::string> args = {"/PWD=opensesame", "/DBG", "/MSN=room1"};
  const COMMAND_LINE_RESULT r =
      ParseCommandLine(args, state, DefaultCommandLineEnvironment("Lumetra Server", dir_.string()));
  EXPECT_EQ(COMMAND_LINE_ACTION::Continue, r.action);
  EXPECT_TRUE(table_.IsSet(SW_DBG));
  EXPECT_EQ(5u, mgr_.Level());
  // The log is read only after Uninit, when the manager has finished with the file.
  mgr_.Uninit();

  const std::string log = ReadAll(dir_ / "ZK_DEBUG.TXT");
  EXPECT_NE(std::string::npos, log.find("ParseCommandLine() /PWD=<hidden> /DBG /MSN=room1")) << log;
  EXPECT_EQ(std::string::npos, log.find("opensesame"));
  // A password-like switch that is no switch of the program is refused without showing its value.
  COMMAND_LINE_STATE other;
  const std::vector<std::string> unknown = {"/ImagePassword=hunter2"};
  const COMMAND_LINE_RESULT refused =
      ParseCommandLine(unknown, other, DefaultCommandLineEnvironment("Lumetra Server", dir_.string()));
  EXPECT_EQ(SERVER_EXIT_USAGE, refused.exitCode);
  EXPECT_EQ(std::string::npos, refused.message.text.find("hunter2"));
}

TEST_F(DebugOutput, EngineSwitchesChooseTheLogFileAndTheLevel) {
  theSwitchTable = &table_;
  theDbgMgr = &mgr_;
  const std::string file = (dir_ / "trace.txt").string();
  // The switches are passed directly, without parsing a command line. The given file takes the
  // place of the default one in the program folder, which must not appear as well.
  EXPECT_TRUE(StartDebugOutput(dir_.string(), {"/DBG=" + file, "/LVL=6"}));
  EXPECT_EQ(6u, mgr_.Level());
  DbgPrint("a line of the trace\r\n");
  mgr_.Uninit();
  EXPECT_NE(std::string::npos, ReadAll(file).find("a line of the trace")) << ReadAll(file);
  EXPECT_FALSE(fs::exists(dir_ / "ZK_DEBUG.TXT"));
}

}  // namespace
