/*
 * Checks the log and error files, the UIInterface base class that writes to them, and the run-time
 * defines. A plain name is only remembered when opened; the file is created by the first non-empty
 * line, while a leading star opens it at once. Both files are state shared by the whole process,
 * so tests close them before reading a plain log back or starting another.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/drive_map.h"
#include "foundation/logging_file.h"
#include "foundation/run_time_defines.h"
#include "foundation/ui_interface.h"
#include "tests/foundation/temp_folder.h"

namespace {

class LogFiles : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so no open or pending file leaks into the next
  // test, and both are closed before dir_ is destroyed.
  void TearDown() override {
    CloseLogFile();
    CloseErrorFile();
  }
  TempFolder dir_;
};

TEST_F(LogFiles, PendingFileAppendsOrStartsEmpty) {
  dir_.Write("app.log", "old\r\n");
  OpenLogFile(dir_ / "app.log", false);
  EXPECT_EQ(GetLogFileName(), dir_ / "app.log");
  WriteLogFile("new");
  // An empty line adds nothing, not even a line end, as the expected contents show.
  WriteLogFile("");
  CloseLogFile();
  EXPECT_EQ(dir_.Read("app.log"), "old\r\nnew\r\n");
  EXPECT_EQ(GetLogFileName(), "");

  OpenLogFile(dir_ / "app.log", true);
  OpenLogFile(dir_ / "other.log", false);  // ignored while one is pending
  // UTF-16 text reaches the file as UTF-8, three bytes for each of these characters, with no byte
  // order mark in front.
  WriteLogFile(u"日本");
  CloseLogFile();
  EXPECT_EQ(dir_.Read("app.log"), "\xE6\x97\xA5\xE6\x9C\xAC\r\n");
  EXPECT_FALSE(dir_.Exists("other.log"));
}

TEST_F(LogFiles, UnwrittenLogLeavesNoFile) {
  WriteLogFile("before open");  // no file named yet: nothing happens
  OpenLogFile(dir_ / "never.log", false);
  WriteLogFile("");  // an empty line opens nothing
  CloseLogFile();
  EXPECT_FALSE(dir_.Exists("never.log"));
}

TEST_F(LogFiles, StarNameOpensAtOnceAndEmpties) {
  dir_.Write("now.log", "stale");
  // The star empties the file although overwrite is false, and it isn't part of the name reported
  // back.
  OpenErrorFile("*" + (dir_ / "now.log"), false);
  EXPECT_EQ(GetErrorFileName(), dir_ / "now.log");
  EXPECT_EQ(dir_.Read("now.log"), "");
  WriteErrorFile("line");
  EXPECT_EQ(dir_.Read("now.log"), "line\r\n");  // flushed at each line
  CloseErrorFile();
  EXPECT_EQ(dir_.Read("now.log"), "line\r\n");
}

TEST_F(LogFiles, LinksAndNonRegularFilesAreRefused) {
  dir_.Write("victim", "keep");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "link.log").c_str()), 0);
  // Following this link would create its target, which is why the test ends by checking that
  // "absent" still doesn't exist.
  ASSERT_EQ(::symlink((dir_ / "absent").c_str(), (dir_ / "dangling.log").c_str()), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so a missing refusal could
  // show as a hang instead of a failed check.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "dangling.log", "fifo.log"}) {
    for (bool star : {false, true}) {
      for (bool overwrite : {false, true}) {
        OpenLogFile((star ? "*" : "") + (dir_ / name), overwrite);
        WriteLogFile("clobber");
        CloseLogFile();
      }
    }
  }
  EXPECT_EQ(dir_.Read("victim"), "keep");
  EXPECT_FALSE(dir_.Exists("absent"));
}

TEST_F(LogFiles, DrivePathsGoThroughTheMap) {
  // The map names L and the path uses l, so drive letters match in either case; the backslash
  // becomes a folder separator.
  zk::SetDriveMap("L=" + dir_.path());
  OpenLogFile("l:\\Drive.log", false);
  WriteLogFile("mapped");
  CloseLogFile();
  // The map is global too and would otherwise still point at this test's folder afterwards.
  zk::SetDriveMap("");
  EXPECT_EQ(dir_.Read("Drive.log"), "mapped\r\n");
}

TEST_F(LogFiles, UiInterfaceBaseWritesToTheLogs) {
  OpenLogFile(dir_ / "ui.log", false);
  OpenErrorFile(dir_ / "ui.err", false);
  UIInterface ui;
  ui.BeginStatus();
  ui.ShowMessage(u"Caption", u"Info", 1);
  EXPECT_EQ(ui.AskQuestion(u"Q", u"Error text", UIInterface::kErrorKind, 1, 1), 0u);
  // This also passes kErrorKind yet goes to the log alone, so the kind by itself doesn't send a
  // question to the error file.
  EXPECT_EQ(ui.AskQuestion2(u"Q2", u"Not error", UIInterface::kErrorKind, 0, 3), 0u);
  CloseLogFile();
  CloseErrorFile();
  EXPECT_EQ(dir_.Read("ui.log"), "Caption\r\nInfo\r\nQ\r\nError text\r\nQ2\r\nNot error\r\n");
  EXPECT_EQ(dir_.Read("ui.err"), "Q\r\nError text\r\n");
}

TEST(RunTimeDefines, DefaultsAndGroups) {
  EXPECT_TRUE(IsRunTimeDefined(2));
  EXPECT_TRUE(IsRunTimeDefined(41));
  for (std::uint32_t id : {0u, 1u, 3u, 38u, 40u, 42u, 58u, 1000u}) EXPECT_FALSE(IsRunTimeDefined(id)) << id;

  // A separate object, so these changes don't touch the defaults that IsRunTimeDefined reads.
  RunTimeDefines defines;
  defines.Define(100);  // outside both groups: the defaults stay
  EXPECT_TRUE(defines.IsDefined(2));
  // Ids 2 and 5 share a group, so defining 5 drops the default 2, while 41 belongs to the other
  // group and stays until 58 is defined.
  defines.Define(5);  // replaces the first group's default
  EXPECT_FALSE(defines.IsDefined(2));
  EXPECT_TRUE(defines.IsDefined(41));
  defines.Define(58);
  EXPECT_FALSE(defines.IsDefined(41));
  defines.Define(5);  // duplicates are kept: one undefine leaves the other
  defines.Undefine(5);
  EXPECT_TRUE(defines.IsDefined(5));
  defines.Undefine(5);
  EXPECT_FALSE(defines.IsDefined(5));
}

}  // namespace
