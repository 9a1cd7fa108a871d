// The console's command lines and actions served through a session whose answers are recorded:
// exit codes relayed, programs under the agent's folder run with their arguments as a list, the
// child slot, log-on of a user made by the test, copies, shutdown and confirmation.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_actions.h"
#include "agent/child_process.h"
#include "agent_fixture.h"
#include "recording_session.h"

namespace {

using zkagent_test::AgentTest;
using zkagent_test::RECORDING_SESSION;
using zkagent_test::TEST_OWNER;
namespace fs = std::filesystem;

constexpr const char* kConsole = "10.77.0.1";

std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteProgram(const fs::path& p, const std::string& script) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

class Actions : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MakeActions({});
  }
  // Replaces the actions and the session together. The old session goes first, because it was
  // built on owner, whose actions pointer still leads to the object about to be destroyed. The
  // slot and the recorded shutdowns stay.
  void MakeActions(ACTION_CONFIG config) {
    config.agentFolder = dir.string() + "/";
    if (config.slotWaitMs == 60000) config.slotWaitMs = 2000;
    session.reset();
    actions = std::make_unique<AGENT_ACTIONS>(log, config, slot);
    // Records the kind instead of shutting the machine down. Kind 9 returns 0, which the actions
    // take as a failed shutdown; other kinds return 1.
    actions->shutdown = [this](int kind) {
      shutdowns.push_back(kind);
      return kind == 9 ? 0 : 1;
    };
    owner.actions = actions.get();
    session = std::make_unique<RECORDING_SESSION>(owner, log, CLIENT_TYPE_DEPLOY, kConsole, "");
  }
  // Serves the message and answers what the session sent for it, the acknowledgement left out.
  std::vector<std::string> Serve(const std::string& text) {
    const std::size_t before = session->Sent().size();
    session->ServeDatagram(text.c_str(), text.size() + 1, kConsole);
    auto sent = session->Sent();
    // Sent holds the whole history, so the answers start one past the old count: with 4 sent
    // before, index 4 is the acknowledgement and index 5 the first answer. A served message must
    // therefore send at least its acknowledgement.
    std::vector<std::string> answers(sent.begin() + static_cast<long>(before) + 1, sent.end());
    return answers;
  }
  struct CASE {
    std::string message;
    std::vector<std::string> answers;
  };
  void RunTable(const std::vector<CASE>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.answers, Serve(c.message)) << c.message;
  }

  CHILD_SLOT slot;
  TEST_OWNER owner;
  std::unique_ptr<AGENT_ACTIONS> actions;
  std::unique_ptr<RECORDING_SESSION> session;
  std::vector<int> shutdowns;
};

TEST_F(Actions, ExitCodesOfCommandLinesAndActionsReachTheConsole) {
  // The first field is the message's id, which the answer repeats. Exit code 0 comes back under 20
  // and other codes under 21, so "exit 3" sent as id 2 gives 2, 21, 3. In message 4 the program
  // and its parameter travel in separate fields and run as "exit 42".
  RunTable({
      {"<1|4|/bin/true>", {"<1|20|0>"}},
      {"<2|4|exit 3>", {"<2|21|3>"}},
      {"<3|5|6| | |false| | >", {"<3|21|1>"}},
      {"<4|5|6| | |exit| 42| >", {"<4|21|42>"}},
      {"<5|5|9| | |true>", {"<5|20|0>"}},
      // Nothing at all for 8 and 13; numbers outside 1..13 fail.
      {"<6|5|8>", {}},
      {"<7|5|13>", {}},
      {"<8|5|14>", {"<8|21|1>"}},
      {"<9|5|0>", {"<9|21|1>"}},
      // Programs of the suite that are not installed cannot start.
      {"<10|5|10>", {"<10|21|-1>"}},
      {"<11|5|4| | |C:\\local\\xw.exe>", {"<11|21|-1>"}},
      {"<12|5|4| | |\\\\share\\xw.exe>", {"<12|21|-1>"}},
      {"<13|5|1>", {"<13|21|-1>"}},
  });
  EXPECT_NE(std::string::npos, LogText().find("Specified action not found"));
}

TEST_F(Actions, ACommandRunsInTheGivenFolderOrTheAgentsOwn) {
  fs::create_directories(dir / "work");
  // The last field names the working folder; left blank, it means agentFolder. The second command
  // adds a slash to pwd because the expected text ends in one.
  RunTable({
      {"<1|5|6| | |test \"$(pwd)\" =| " + (dir / "work").string() + "|" + (dir / "work").string() + ">", {"<1|20|0>"}},
      {"<2|5|6| | |test \"$(pwd)/\" =| " + dir.string() + "/| >", {"<2|20|0>"}},
  });
}

TEST_F(Actions, TheServerGetsTheParameterTextAsArgumentsOfItsOwnProgram) {
  // The script writes each argument on a line of its own, so the file shows where the parameter
  // text was split, and its exit code 7 shows that the program's own code is relayed.
  WriteProgram(dir / "boot/zklmx32", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\nexit 7");
  // Glued text never makes another program: "x.bat" is an argument.
  RunTable({{"<1|5|12| | | /AUTO \"two words\" x.bat;rm -rf />", {"<1|21|7>"}}});
  // The quotes keep "two words" together and are dropped. The semicolon has no shell meaning here:
  // it stays inside "x.bat;rm", and "-rf" and "/" are plain arguments too.
  EXPECT_EQ("/AUTO\ntwo words\nx.bat;rm\n-rf\n/\n", FileText(dir / "args"));
  WriteProgram(dir / "boot/zklmx32", "exit 0");
  RunTable({{"<2|5|12| | | /AUTO>", {"<2|20|0>"}}, {"<3|5|12>", {"<3|21|1>"}}});
  EXPECT_NE(std::string::npos, LogText().find("Invalid parameters for Lumetra Server"));
}

TEST_F(Actions, CopiesGoIntoFoldersAndOverwriteOnlyWhenAsked) {
  std::ofstream(dir / "source.txt") << "new";
  fs::create_directories(dir / "into");
  std::ofstream(dir / "existing.txt") << "old";
  const std::string src = (dir / "source.txt").string();
  RunTable({
      {"<1|5|5| | |" + src + "|" + (dir / "into").string() + ">", {"<1|20|0>"}},
      {"<2|5|5| | |" + src + "|" + (dir / "existing.txt").string() + ">", {"<2|21|1>"}},
  });
  EXPECT_EQ("new", FileText(dir / "into/source.txt"));
  EXPECT_EQ("old", FileText(dir / "existing.txt"));
  // The extra blank field at the end asks for overwriting; message 2 came without it and left the
  // old file alone.
  RunTable({{"<3|5|5| | |" + src + "|" + (dir / "existing.txt").string() + "| >", {"<3|20|0>"}}});
  EXPECT_EQ("new", FileText(dir / "existing.txt"));
  // A link planted at the destination is not followed.
  std::ofstream(dir / "victim") << "precious";
  // Overwriting is asked for here too, so the refusal is due to the link and not to the
  // destination existing.
  fs::create_symlink(dir / "victim", dir / "link");
  RunTable({{"<4|5|5| | |" + src + "|" + (dir / "link").string() + "| >", {"<4|21|1>"}}});
  EXPECT_EQ("precious", FileText(dir / "victim"));
}

TEST_F(Actions, ShutdownAnswersFirstAndConfirmationCanStopIt) {
  // For kind 9 the success answer goes out before the outcome is known, and the failure follows as
  // a second answer with the same id.
  RunTable({
      {"<1|5|7| | |2>", {"<1|20|0>"}},
      {"<2|5|7| | |9>", {"<2|20|0>", "<2|21|1>"}},
      {"<3|5|7| | |4>", {"<3|21|-1>"}},  // the virtual-floppy library is not installed
  });
  EXPECT_EQ((std::vector<int>{2, 9}), shutdowns);

  ACTION_CONFIG asking;
  asking.promptShutdown = true;
  asking.promptExec = true;
  MakeActions(asking);
  // No one answers: with the default no-response choice the action is cancelled.
  RunTable({{"<4|5|7| | |2>", {"<4|21|1>"}}});
  // Agrees to a shutdown and refuses a program, so the outcome of each message below depends on
  // the wording flag alone.
  actions->confirm = [](bool shutdownWording) { return shutdownWording; };
  RunTable({
      {"<5|5|6| | |touch| " + (dir / "ran").string() + "| >", {"<5|21|1>"}},
      {"<6|5|7| | |1>", {"<6|20|0>"}},
  });
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // The list outlived MakeActions: 2 and 9 come from the first half, and the cancelled shutdown of
  // kind 2 in message 4 added nothing.
  EXPECT_EQ((std::vector<int>{2, 9, 1}), shutdowns);
  EXPECT_NE(std::string::npos, LogText().find("Cancelled by user..."));
}

TEST_F(Actions, TheChildSlotIsFreedOnlyByItsHolder) {
  CHILD_REQUEST request;
  request.argv = {"/bin/true"};
  request.slotWaitMs = 100;
  ASSERT_TRUE(slot.Acquire(0));
  EXPECT_EQ(-1, CreateChildProcess(slot, log, request));
  EXPECT_NE(std::string::npos, LogText().find("CreateChildProcess: WAIT FAILURE"));
  EXPECT_FALSE(slot.Acquire(0)) << "a caller that waited in vain freed the slot";
  slot.Release();

  // A child that outlives its wait keeps running; the slot is free again.
  request.argv = {"/bin/sleep", "2"};
  request.waitMs = 100;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, CreateChildProcess(slot, log, request));
  // The child sleeps for 2 seconds, so an earlier return shows that the call gave up after waitMs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(std::string::npos, LogText().find("CreateChildProcess: WAIT FOR PROCESS FAILURE"));
  EXPECT_TRUE(slot.Acquire(0));
  slot.Release();

  // Only absolute program paths run.
  request.argv = {"true"};
  request.waitMs = -1;
  EXPECT_EQ(-1, CreateChildProcess(slot, log, request));
}

// The C++ literals double the backslashes. In the plain text, a backslash before a quote makes the
// quote an ordinary character; two backslashes before a quote give one backslash and leave the
// quote to close the argument; elsewhere backslashes stay, as in C:\dir\file. A bare pair of
// quotes is one empty argument, while empty text has none.
TEST(CommandLineSplit, QuotesAndBackslashesFollowTheConsolesRules) {
  struct CASE {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  /AUTO   /X ", {"/AUTO", "/X"}},
      {"\"a b\" c", {"a b", "c"}},
      {"C:\\dir\\file", {"C:\\dir\\file"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, SplitCommandLine(c.text)) << c.text;
}

TEST(WirePassword, UnscramblesWhatTheConsoleScrambled) {
  for (std::string p : {"", "a", "s3cr&t pass|word with 30 chars"}) {
    EXPECT_EQ(p, UnscrambleWirePassword(ScrambleWirePassword(p)));
    // An empty string is found at position 0 of whatever text is searched, so this check needs a
    // password with characters in it.
    if (!p.empty()) {
      EXPECT_EQ(std::string::npos, ScrambleWirePassword(p).find(p));
    }
  }
  // Malformed text yields an empty password instead of a partial one: "4G" holds a letter past F,
  // and "414" has an odd length.
  EXPECT_EQ("", UnscrambleWirePassword("4G"));
  EXPECT_EQ("", UnscrambleWirePassword("414"));
}

// A user made for the test, with a PAM service file of its own.
class ActionsAsUser : public Actions {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user and a PAM service needs root";
    Actions::SetUp();
    user = "zk50u" + std::to_string(::getpid());
    pamService = "zkclient-test-" + std::to_string(::getpid());
    ASSERT_EQ(0, std::system(("useradd -M -s /usr/sbin/nologin " + user).c_str()));
    ASSERT_EQ(0, std::system(("echo '" + user + ":Pw&3|x' | chpasswd").c_str()));
    std::ofstream(std::string("/etc/pam.d/") + pamService) << "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
    ACTION_CONFIG config;
    config.pamService = pamService;
    MakeActions(config);
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(nullptr, pw);
    uid = pw->pw_uid;
    // mkdtemp opens the folder to its owner alone, so without this the user could not reach the
    // files the test puts there.
    fs::permissions(dir, fs::perms::all);
  }
  void TearDown() override {
    // A skipped SetUp ends before the names are chosen, and then there is no user or service file
    // to remove.
    if (!user.empty()) {
      std::system(("userdel " + user + " 2>/dev/null").c_str());
      fs::remove(std::string("/etc/pam.d/") + pamService);
    }
    Actions::TearDown();
  }
  std::string user, pamService;
  uid_t uid = 0;
};

TEST_F(ActionsAsUser, ChildrenRunAsTheLoggedOnUserAndThePasswordIsNeverLogged) {
  const std::string good = ScrambleWirePassword("Pw&3|x");
  const std::string bad = ScrambleWirePassword("wrong");
  const std::string check = "test $(id -u) =| " + std::to_string(uid);
  // The bar inside check splits it into program and parameter. Messages 1 and 2 compare the
  // child's user id with the user's own; message 3 compares it with 0 and has to fail. Messages 4
  // to 6 would answer 20 if "true" ran at all, so 21 shows that the log-on stopped them.
  RunTable({
      {"<1|5|6|" + user + "|" + good + "|" + check + "| >", {"<1|20|0>"}},
      {"<2|5|6|.\\" + user + "|" + good + "|" + check + "| >", {"<2|20|0>"}},
      {"<3|5|9|" + user + "|" + good + "|test $(id -u) = 0>", {"<3|21|1>"}},
      {"<4|5|6|" + user + "|" + bad + "|true| | >", {"<4|21|1>"}},
      {"<5|5|6|OTHERDOMAIN\\" + user + "|" + good + "|true| | >", {"<5|21|1>"}},
      {"<6|5|6|nobody-" + user + "|" + good + "|true| | >", {"<6|21|1>"}},
  });
  // The user cannot read a file only root may read: the copy runs with the user's rights.
  std::ofstream(dir / "secret") << "root only";
  fs::permissions(dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
  RunTable({{"<7|5|5|" + user + "|" + good + "|" + (dir / "secret").string() + "|" + (dir / "copy").string() + ">",
             {"<7|21|1>"}}});
  EXPECT_FALSE(fs::exists(dir / "copy"));
  const std::string text = LogText();
  EXPECT_EQ(std::string::npos, text.find("Pw&3|x"));
  EXPECT_EQ(std::string::npos, text.find(good));
  // The failed log-on is in the log, which shows that logging was on while the two searches above
  // found nothing.
  EXPECT_NE(std::string::npos, text.find("Log-on of " + user + " failed"));
}

}  // namespace
