/*
 * Tests the debug log by running a private manager and switch table, then comparing the text of
 * the files they wrote. The fixture swaps its own objects into two global pointers, since DbgPrint
 * and AssertHandler are given no manager, and puts the old ones back afterwards. Start sends
 * arguments through the switch parser, which brings the manager up; some tests call Init directly
 * instead. A manager's log is read after Uninit, except in the assertion test, where the end of a
 * child process takes its place. Lines then makes the text comparable between runs and machines.
 */
#include "foundation/debug_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/program_directory.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"
#include "tests/foundation/temp_folder.h"

namespace {

// A debug manager and switch table of the test's own, with the switches parsed from a command line.
class DebugLogTest : public ::testing::Test {
 protected:
  DebugLogTest() : previousSwitches_(theSwitchTable), previousMgr_(theDbgMgr) {
    // The accepted flags sit in records reached through a free function, not in table_, so they
    // would outlive the fixture. They are copied before the Accept calls below and stored back by
    // index in the destructor.
    for (std::size_t i = 0; i < SWITCH_COUNT; ++i) saved_.push_back(GetSwitchRecords()[i].accepted.load());
    theSwitchTable = &table_;
    theDbgMgr = &mgr_;
    for (std::uint32_t id : {SW_DBG, SW_LVL, SW_LOG, SW_PWD, SW_NDBG, SW_DCS}) table_.Accept(id);
  }
  ~DebugLogTest() override {
    // Uninit runs while the global pointers still lead to this fixture's objects; after the
    // restore below, nothing global refers to members about to be destroyed.
    mgr_.Uninit();
    for (std::size_t i = 0; i < SWITCH_COUNT; ++i) GetSwitchRecords()[i].accepted.store(saved_[i]);
    theSwitchTable = previousSwitches_;
    theDbgMgr = previousMgr_;
    zk::SetDriveMap("");
    enSetWorkingDirectory(nullptr);
  }

  // Parses the arguments with the log flag, which starts the debug manager.
  ZKRESULT Start(std::vector<std::string> args) {
    // argv_ holds raw pointers into the strings of storage_, so storage_ must be complete before
    // the first data() call: a later insertion could move the strings and leave the pointers
    // dangling.
    storage_ = {"prog"};
    storage_.insert(storage_.end(), args.begin(), args.end());
    argv_.clear();
    for (std::string& s : storage_) argv_.push_back(s.data());
    ZKRESULT code = 0;
    char* text = table_.ParseCommandLine(static_cast<int>(argv_.size()), argv_.data(), &code, true);
    if (text) zkFreeMemory(text);
    return code;
  }

  // The file's lines without their CR LF; the date line and the processor lines masked.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at CR LF pairs, so a lone LF stays inside its line. Text that ends in CR LF gives no
    // extra empty line: "a\r\n\r\nb\r\n" yields "a", "" and "b".
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.rfind("Date Generated: ", 0) == 0) line = "Date Generated: <masked>";
      // Processor lines are dropped rather than replaced, so expected lists hold on machines that
      // print a different number of them.
      if (line.rfind("CPU", 0) != 0) lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return lines;
  }

  // Declared first and therefore destroyed last, so the folder object outlives mgr_, which may
  // have files in it.
  TempFolder dir_;
  SWITCH_TABLE* previousSwitches_;
  DbgMgr* previousMgr_;
  std::vector<std::uint8_t> saved_;
  SWITCH_TABLE table_;
  DbgMgr mgr_;
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

// Every LF of the file comes after a CR, and every CR comes before an LF.
bool OnlyCrLf(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The two bounds checks make an LF at the very start and a CR at the very end count as
    // failures, and keep the neighbour lookups inside the text.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

TEST_F(DebugLogTest, TracedRunMatchesTheExpectedLog) {
  ASSERT_EQ(0u, Start({"/DBG=" + (dir_ / "ZK_DEBUG.TXT"), "/LVL=5", "/LOG=" + (dir_ / "SCRLOG.TXT"),
                       "/PWD=secret"}));
  mgr_.Enter("zkLibOpen", 0, 0, "/src/disk/zklib.cpp", 120, false);
  DbgPrint("zkLibOpen: %lu disks\n", 2u);
  mgr_.Enter("LibOpenDisk", 0, 7, "disk\\phy_io.cpp", 88, false);
  mgr_.Print(3, "Script line %d done\n", 4);
  // 300 characters without a line end: the log breaks them into 119, 119 and 62, each indented by
  // two. As no LF follows, the closing brace of the next Exit lands on the last piece's line.
  DbgPrint("%s", std::string(119, 'a') + std::string(119, 'b') + std::string(62, 'c'));
  mgr_.Exit("LibOpenDisk", 0);
  // The new options replace the earlier set: the next entry line has no file or line number,
  // although both are passed.
  mgr_.SetOptions(DBG_OPTION_EXIT_LINES | DBG_OPTION_TIMING);
  mgr_.Enter("ReadSectors", 0, 3, "phy_io.cpp", 9, false);
  // Indentation is added once for the call, not for each line in it, so "second" is expected at
  // the margin.
  DbgPrint("first\nsecond\n");
  // Without a name the "Exiting" part is left out and just the brace and the return value are
  // written.
  mgr_.Exit(nullptr, 5);
  mgr_.PrintError(2, "bad sector %lu\n", 9u);
  mgr_.Exit("zkLibOpen", 12);
  mgr_.Print(5, "level five\n");
  mgr_.Print(6, "level six is not written\n");
  mgr_.Uninit();
  DbgPrint("after Uninit\n");

  const std::string dbg = dir_.Read("ZK_DEBUG.TXT");
  EXPECT_TRUE(OnlyCrLf(dbg));
  const std::vector<std::string> expected = {
      "Vantelmore Slicescope -- Windows 9x engine edition.",
      "Date Generated: <masked>",
      "",
      "Running Program - prog",
      "",
      "Command line arguments used",
      "---------------------------",
      "   /DBG=" + (dir_ / "ZK_DEBUG.TXT"),
      "   /LVL=5",
      "   /LOG=" + (dir_ / "SCRLOG.TXT"),
      "   /PWD=<hidden>",
      "Entering zkLibOpen(...)  File:zklib.cpp  Line:120",
      "{",
      " zkLibOpen: 2 disks",
      " Entering LibOpenDisk(...)  ID:7  File:phy_io.cpp  Line:88",
      " {",
      "  Script line 4 done",
      "  " + std::string(119, 'a'),
      "  " + std::string(119, 'b'),
      "  " + std::string(62, 'c') + " }",
      " Exiting LibOpenDisk...  Return value: 0 ",
      " Entering ReadSectors(...) ID:3",
      " {",
      "  first",
      "second",
      " }",
      " Return value: 5 ",
      " !!bad sector 9",
      "}",
      "Exiting zkLibOpen...  Return value: 12 ",
      "level five",
      "DbgMgr->Uninit",
  };
  EXPECT_EQ(expected, Lines(dbg));
  EXPECT_NE(std::string::npos, dbg.find("\r\nCPU")) << "the processor is described";

  // Of the messages above, just the level 3 one reaches the script log, without indentation; the
  // level 2 error and the level 5 lines stay out of it.
  const std::vector<std::string> script = {"Vantelmore Log Results.", "Date Generated: <masked>", "",
                                           "Script line 4 done"};
  const std::string log = dir_.Read("SCRLOG.TXT");
  EXPECT_TRUE(OnlyCrLf(log));
  EXPECT_EQ(script, Lines(log));
  EXPECT_EQ(std::string::npos, dbg.find("secret"));
  EXPECT_EQ(std::string::npos, log.find("secret"));
}

TEST_F(DebugLogTest, DebugFileGoesToTheWorkingDirectoryUnlessNamed) {
  // No name: the working directory, a host folder here.
  ASSERT_EQ(ZK_OK, enSetWorkingDirectory(dir_.path().c_str()));
  ASSERT_EQ(ZK_OK, mgr_.Init());
  mgr_.Uninit();
  EXPECT_TRUE(dir_.Exists("ZK_DEBUG.TXT"));

  // A working directory on drive A gets no debug file, but debugging starts.
  zk::SetDriveMap("A=" + dir_.path());
  ASSERT_EQ(ZK_OK, enSetWorkingDirectory("A:"));
  // Removes the file left by the first run, so that the check below speaks for the second Init
  // alone.
  std::remove((dir_ / "ZK_DEBUG.TXT").c_str());
  ASSERT_EQ(ZK_OK, mgr_.Init());
  EXPECT_TRUE(DbgWanted(2));
  mgr_.Print(2, "nowhere\n");
  mgr_.Uninit();
  EXPECT_FALSE(dir_.Exists("ZK_DEBUG.TXT"));

  // No working directory and no name: its error, and debugging stays off.
  EXPECT_EQ(ERR_SET_WORKING_DIRECTORY, enSetWorkingDirectory(nullptr));
  // The failed call above also cleared the directory set earlier, which is what makes Init fail
  // here.
  EXPECT_EQ(ERR_NO_WORKING_DIRECTORY, mgr_.Init());
  EXPECT_FALSE(DbgWanted(0));
}

TEST_F(DebugLogTest, SystemFilesOfDriveCArePrepended) {
  // The lower-case name is still found for the BOOT.INI section, and the blank lines at its end
  // shrink to the single empty line before the next banner.
  dir_.Write("c/boot.ini", "[boot loader]\r\ntimeout=30\r\n  \t\r\n\n");
  dir_.Write("c/CONFIG.SYS", " \r\n\t\n");  // only blanks: not copied
  // Bare LF line ends must come out as CR LF, and the missing final line end is supplied.
  dir_.Write("c/AUTOEXEC.BAT", "@ECHO OFF\nPATH C:\\DOS");
  dir_.Write("logs/.keep", "");
  zk::SetDriveMap("C=" + (dir_ / "c") + ";D=" + (dir_ / "logs"));
  ASSERT_EQ(ZK_OK, enSetWorkingDirectory("D:\\"));
  ASSERT_EQ(ZK_OK, mgr_.Init());
  mgr_.Uninit();
  const std::string text = dir_.Read("logs/ZK_DEBUG.TXT");
  ASSERT_TRUE(OnlyCrLf(text));
  const std::vector<std::string> expected = {
      "Vantelmore Slicescope -- Windows 9x engine edition.",
      "Date Generated: <masked>",
      "",
      "",
      "",
      "*****************************  BOOT.INI  *****************************",
      "",
      "[boot loader]",
      "timeout=30",
      "",
      "***************************  AUTOEXEC.BAT  ***************************",
      "",
      "@ECHO OFF",
      "PATH C:\\DOS",
      "",
      "****************************  END PREPEND  ***************************",
      "",
  };
  EXPECT_EQ(expected, Lines(text));
  for (const std::string& line : Lines(text)) {
    if (line.find("****") == 0) {
      // The asterisks fill whatever the title leaves: for BOOT.INI, 8 characters and 4 spaces
      // leave 58 of the 70.
      EXPECT_EQ(70u, line.size()) << line;
    }
  }
}

TEST_F(DebugLogTest, LogPathsAndTheirFailures) {
  DBG_FILE file;
  // Flags of 0 ask for neither creating nor appending, which is refused before any file matters.
  EXPECT_EQ(ERR_INVALID_PARAMETER, file.Open((dir_ / "x.txt").c_str(), 0, DBG_DEFAULT_CACHE));
  EXPECT_EQ(ERR_FILE_OPEN, file.Open(("/" + std::string(300, 'n')).c_str(), DBG_FILE_CREATE, DBG_DEFAULT_CACHE));
  EXPECT_NE(ZK_OK, file.Open((dir_ / "missing/x.txt").c_str(), DBG_FILE_CREATE, DBG_DEFAULT_CACHE));

  // A bare name goes beside the program; an absolute host path stays as it is.
  std::string programDir;
  ASSERT_TRUE(GetProgramDirectory(&programDir));
  const std::string name = "zk_debug_log_test_beside.txt";
  ASSERT_EQ(ZK_OK, file.Open(name.c_str(), DBG_FILE_CREATE, DBG_DEFAULT_CACHE));
  EXPECT_EQ(programDir + name, file.Path());
  file.Close();
  // This file lies outside dir_, so the test has to delete it itself.
  std::remove((programDir + name).c_str());
  ASSERT_EQ(ZK_OK, file.Open((dir_ / "abs.txt").c_str(), DBG_FILE_CREATE, DBG_DEFAULT_CACHE));
  EXPECT_EQ(dir_ / "abs.txt", file.Path());

  // The whole-file cache: what does not fit is refused, what fits reaches the file at close.
  ASSERT_EQ(ZK_OK, file.Open((dir_ / "small.txt").c_str(), DBG_FILE_CREATE, 16));
  EXPECT_EQ(ZK_OK, file.Write("0123456789\n"));
  EXPECT_NE(ZK_OK, file.Write("0123456789\n"));
  EXPECT_EQ(ZK_OK, file.Close());
  EXPECT_EQ("0123456789\r\n", dir_.Read("small.txt"));
  // Appending keeps what is there.
  ASSERT_EQ(ZK_OK, file.Open((dir_ / "small.txt").c_str(), DBG_FILE_APPEND, 64));
  EXPECT_EQ(ZK_OK, file.Write("more"));
  EXPECT_EQ(ZK_OK, file.Close());
  EXPECT_EQ("0123456789\r\nmore", dir_.Read("small.txt"));
}

TEST_F(DebugLogTest, ExitLinesAndNestingLimits) {
  ASSERT_EQ(0u, Start({"/DBG=" + (dir_ / "d.txt"), "/LVL=4"}));
  // DbgPrint wants level 5; the traces are level 4.
  DbgPrint("not at level 4\n");
  // With no options, Enter leaves out the file and line, and Exit writes neither a brace nor an
  // exit line. That is why "back at the margin" directly follows "{" in the expected lines.
  mgr_.SetOptions(0);
  mgr_.Enter("F", 0, 0, "f.cpp", 1, true);
  EXPECT_EQ(1u, mgr_.Depth());
  mgr_.Exit("F", 0);
  EXPECT_EQ(0u, mgr_.Depth());
  // One Exit more than there were Enters: the unsigned depth must stay at 0 instead of wrapping
  // round.
  mgr_.Exit("F", 0);
  EXPECT_EQ(0u, mgr_.Depth());
  mgr_.Print(4, "back at the margin\n");
  for (int i = 0; i < 150; ++i) mgr_.Enter("Deep", 0, 0, "", 0, false);
  EXPECT_EQ(DBG_MAX_DEPTH, mgr_.Depth());
  mgr_.Uninit();
  const std::vector<std::string> lines = Lines(dir_.Read("d.txt"));
  const std::vector<std::string> head = {"Entering F(...)", "{", "back at the margin"};
  // Looks for the three lines as one unbroken run, so the heading before them and the 150 deep
  // entries after them do not matter.
  auto at = std::search(lines.begin(), lines.end(), head.begin(), head.end());
  EXPECT_NE(lines.end(), at);
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("not at level 4"));
}

TEST_F(DebugLogTest, ThreadsWriteWholeLines) {
  ASSERT_EQ(0u, Start({"/DBG=" + (dir_ / "t.txt"), "/LVL=5"}));
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        DbgPrint("thread %d line %d %s\n", t, i, std::string(static_cast<std::size_t>(10 + (i * 7 + t) % 50), 'x'));
    });
  }
  // All writers must have finished before Uninit closes the log, or their last lines could be
  // missing.
  for (std::thread& th : threads) th.join();
  mgr_.Uninit();
  const std::string text = dir_.Read("t.txt");
  EXPECT_TRUE(OnlyCrLf(text));
  const std::regex whole("thread (\\d+) line (\\d+) x+");
  // A set of thread and line pairs ignores the order in which threads got their turn. A lost line,
  // or one whose start was overwritten, leaves fewer than 8 * 400 = 3200 pairs.
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (line.rfind("thread", 0) != 0) continue;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), seen.size());
}

TEST_F(DebugLogTest, AssertWritesTheLogBeforeTheProgramEnds) {
  const std::string path = dir_ / "a.txt";
  // The statement runs in a child process, so this process's mgr_ is not started and the file is
  // what carries the result back. The second argument is matched as a pattern against the child's
  // error output.
  EXPECT_DEATH(
      {
        Start({"/DBG=" + path, "/LVL=5"});
        DbgPrint("before the assertion\n");
        AssertHandler(false, "count == 1", "/src/x.cpp", 7);
      },
      "ASSERT: 'count == 1' file: /src/x.cpp, line #7");
  EXPECT_NE(std::string::npos, dir_.Read("a.txt").find("before the assertion\r\n"));
  // A true condition must simply return; a handler that ended the program here would take the test
  // run with it.
  AssertHandler(true, "never", "", 0);
}

}  // namespace
