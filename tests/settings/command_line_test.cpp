/*
 * Runs command lines through ParseCommandLine and compares the returned action, exit code, message
 * box and filled-in state with the expected ones. The fixture supplies an environment whose
 * adapter check knows one address and whose debug starter only records its arguments, so a test
 * can see when and with what debug output would start. One table covers the values and limits of
 * the switches; the later tests take up message wording, debug start, the program name, the usage
 * text and the hiding of passwords. Each parse gets a fresh state, so no value is left over from
 * an earlier line.
 */
#include "server/settings/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const char* PRODUCT = "Lumetra Server";
// The one address the environment accepts as local. Its four parts become the bytes C0, 00, 02 and
// 0A, so the table expects 0xC000020A, with the first part in the highest byte.
constexpr const char* LOCAL_ADAPTER = "192.0.2.10";

struct Case {
  std::vector<std::string> args;
  COMMAND_LINE_ACTION action;
  int exitCode;
  std::function<void(const COMMAND_LINE_STATE&)> check;
};

using A = COMMAND_LINE_ACTION;

// Google Test builds a new fixture for each test, so both records start empty. Within one test
// debugStarts_ grows with each start, while engineArguments_ keeps only the last list, so a test
// with several parses clears debugStarts_ in between.
class CommandLine : public ::testing::Test {
 protected:
  COMMAND_LINE_ENVIRONMENT Environment() {
    COMMAND_LINE_ENVIRONMENT env;
    env.productName = PRODUCT;
    env.programDirectory = "/opt/zk";
    env.isLocalAdapter = [](const char* dotted) { return std::string(dotted) == LOCAL_ADAPTER; };
    env.startDebug = [this](const std::string& dir, const std::vector<std::string>& engine) {
      debugStarts_.push_back(dir);
      engineArguments_ = engine;
    };
    return env;
  }
  std::vector<std::string> debugStarts_;
  std::vector<std::string> engineArguments_;
};

TEST_F(CommandLine, TableOfCommandLines) {
  const COMMAND_LINE_STATE defaults;
  // Limits are probed from both sides: TTL takes 32 and refuses 0 and 33, LMTHR takes 999 and
  // refuses 1000. Leading zeros count as digits, so 000000005 gives 5, while the ten-digit
  // 0000000005 is refused although its value would fit.
  const std::vector<Case> cases = {
      {{}, A::Continue, 0,
       [&](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ(-1, s.session.TimeToLive);
         EXPECT_EQ(8u, s.session.FullSpeedThrottle);
         // A missing /LMTHR needs a marker of its own because 0 is a level the switch can set, as
         // the row with /LMTHR= shows.
         EXPECT_EQ(THROTTLE_LEVEL_NOT_GIVEN, s.throttleLevel);
         EXPECT_EQ(30u, s.autoStartSettings.clientCount);
         EXPECT_EQ(5u, s.autoStartSettings.minutes);
       }},
      // Matching is on the upper-cased text; values keep their case and run past a second "=".
      {{"/ttl=5", "/msn=Room1", "-img=/srv/Images/a=b.zki"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ(5, s.session.TimeToLive);
         EXPECT_EQ("Room1", s.sessionName);
         EXPECT_EQ("/srv/Images/a=b.zki", s.imagePath);
       }},
      {{"/TTL=0"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/TTL=33"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/TTL="}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/TTL=32"}, A::Continue, 0, [](const COMMAND_LINE_STATE& s) { EXPECT_EQ(32, s.session.TimeToLive); }},
      {{"/TTL=5x"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      // A switch counts only at the start of an argument: the image path holds "-AUTO".
      {{"/IMG=/srv/BACKUP-AUTO.ZKI"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         // Had -AUTO inside the path been taken as a switch, the line would have ended in
         // ShowUsage, since it gives no session name.
         EXPECT_FALSE(s.autoStart);
         EXPECT_EQ("/srv/BACKUP-AUTO.ZKI", s.imagePath);
       }},
      {{"/IMG=D:\\BACKUP-AUTO.ZKI", "/LOG=/var/log/-DBG.txt"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_FALSE(s.autoStart);
         EXPECT_FALSE(s.debug);
         EXPECT_EQ("D:\\BACKUP-AUTO.ZKI", s.imagePath);
         EXPECT_EQ("/var/log/-DBG.txt", s.logFile);
       }},
      {{"/MSN=/TTL=99"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ("/TTL=99", s.sessionName);
         // 99 is beyond the limit of 32, so reading the value as a second switch would have ended
         // in ShowUsage.
         EXPECT_EQ(-1, s.session.TimeToLive);
       }},
      // Arguments that are no switch are ignored; unknown switches and longer names are refused.
      {{"hello", "AUTO"}, A::Continue, 0,
       [&](const COMMAND_LINE_STATE& s) {
         EXPECT_FALSE(s.autoStart);
         EXPECT_FALSE(s.resizeProportionally);
       }},
      {{"/XYZ"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/AUTOX"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"-RPPS"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      // The engine's switches are left to the engine; the password is kept for the image.
      {{"/PWD=Geheim=1", "/LVL=3", "/CMD", "-dbg=trace.txt"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         // The value is split off at the first = sign, so a password may contain that character
         // itself.
         EXPECT_EQ("Geheim=1", s.imagePassword);
         EXPECT_TRUE(s.debug);
         EXPECT_EQ("trace.txt", s.debugFile);
       }},
      {{"/LMTHR="}, A::Continue, 0, [](const COMMAND_LINE_STATE& s) { EXPECT_EQ(0u, s.throttleLevel); }},
      {{"/LMTHR=999"}, A::Continue, 0, [](const COMMAND_LINE_STATE& s) { EXPECT_EQ(999u, s.throttleLevel); }},
      {{"/LMTHR=1000"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/LMTHR=-1"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/FSD=30"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ(30u, s.session.FullSpeedDelay);
         EXPECT_EQ(8u, s.session.FullSpeedThrottle);
       }},
      {{"/FSD=30,2000"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ(30u, s.session.FullSpeedDelay);
         // A second number that is too large is cut to 999 rather than refused: 2000 becomes 999,
         // whereas /LMTHR=1000 is an error. More than 9 digits are still refused, as the row with
         // 99999999999 shows.
         EXPECT_EQ(999u, s.session.FullSpeedThrottle);
       }},
      {{"/FSD=,5"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_EQ(0u, s.session.FullSpeedDelay);
         EXPECT_EQ(5u, s.session.FullSpeedThrottle);
       }},
      {{"/FSD=30,x"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/FSD=3 0"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      // /AUTO needs a session name and an image.
      {{"/AUTO", "/MSN=room"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/AUTO", "/IMG=a.zki"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"-auto", "-msn=room", "-img=a.zki", "/ACC=12", "/MTA=3"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         // /AUTO stands before the name and the image here, so the demand for both can only be
         // checked once the whole line has been read.
         EXPECT_TRUE(s.autoStart);
         EXPECT_TRUE(s.autoStartSettings.clientCountGiven);
         EXPECT_EQ(12u, s.autoStartSettings.clientCount);
         EXPECT_TRUE(s.autoStartSettings.minutesGiven);
         EXPECT_EQ(3u, s.autoStartSettings.minutes);
       }},
      {{"/ACC=0"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/ACC=1000"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/ACC=999"}, A::Continue, 0, nullptr},
      {{"/MTA=0"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/MTA=1000"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      // Numbers of more than 9 digits are refused, not wrapped into range.
      {{"/ACC=4294967297"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/TTL=0000000005"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/TTL=000000005"}, A::Continue, 0, [](const COMMAND_LINE_STATE& s) { EXPECT_EQ(5, s.session.TimeToLive); }},
      {{"/LMTHR=3735943886"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/FSD=30,99999999999"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/IP=255.255.255.255"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/IP=10.0.0"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{"/IP=10.0.0.256"}, A::ShowUsage, SERVER_EXIT_USAGE, nullptr},
      {{std::string("/IP=") + LOCAL_ADAPTER}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) { EXPECT_EQ(0xC000020Au, s.session.AdapterAddress); }},
      {{"/IP=192.0.2.11"}, A::ShowError, SERVER_EXIT_ADAPTER, nullptr},
      {{"/RPP", "/RAV", "-cbs", "/HPC", "/IFC", "/CCM", "/ERR=e.txt", "/LOG=l.txt"}, A::Continue, 0,
       [](const COMMAND_LINE_STATE& s) {
         EXPECT_TRUE(s.resizeProportionally);
         EXPECT_TRUE(s.verifyWrites);
         EXPECT_TRUE(s.checkBadSectors);
         EXPECT_TRUE(s.hideAfterRestore);
         EXPECT_TRUE(s.ignoreFileSystemCheck);
         EXPECT_TRUE(s.customClientMode);
         EXPECT_EQ("e.txt", s.errorFile);
         EXPECT_EQ("l.txt", s.logFile);
       }},
      {{"/?"}, A::ShowUsage, SERVER_EXIT_OK, nullptr},
      {{"-?"}, A::ShowUsage, SERVER_EXIT_OK, nullptr},
      {{"--help"}, A::ShowUsage, SERVER_EXIT_OK, nullptr},
      // The usage box asked for ends the walk before later switches act.
      {{"/?", "/TTL=99"}, A::ShowUsage, SERVER_EXIT_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    COMMAND_LINE_STATE state;
    const COMMAND_LINE_RESULT r = ParseCommandLine(c.args, state, Environment());
    EXPECT_EQ(c.action, r.action);
    EXPECT_EQ(c.exitCode, r.exitCode);
    if (r.action == A::ShowUsage) {
      // Only the end is compared because a line naming the fault may stand before the usage text;
      // the next test checks that line's wording.
      EXPECT_TRUE(r.message.text.ends_with(UsageText(PRODUCT))) << r.message.text;
      EXPECT_EQ(PRODUCT, r.message.caption);
      EXPECT_EQ(SETTINGS_BOX_INFORMATION, r.message.flags);
    }
    // Calling an empty std::function throws, so rows with nullptr have to be skipped.
    if (c.check) c.check(state);
  }
}

TEST_F(CommandLine, UsageBoxNamesTheSwitchAtFaultAndTheLongListAddsTheEngineSwitches) {
  const struct {
    std::vector<std::string> args;
    // The line expected before the usage text. It repeats the argument as typed, except that a
    // password-like one has its value replaced, and it is empty when the usage was asked for.
    const char* said;
  } cases[] = {
      {{"/TTL=99"}, "スイッチ/TTL=99の値が正しくありません。\n"},
      {{"/MSN=a", "/TTL=5x"}, "スイッチ/TTL=5xの値が正しくありません。\n"},
      {{"/ACC=1000"}, "スイッチ/ACC=1000の値が正しくありません。\n"},
      {{"/FSD=30,x"}, "スイッチ/FSD=30,xの値が正しくありません。\n"},
      {{"/FOO=1"}, "不明なスイッチ/FOO=1が指定されました。\n"},
      {{"/PASSWORD=abc"}, "不明なスイッチ/PASSWORD=<hidden>が指定されました。\n"},
      {{"/AUTO"}, "/AUTOには/MSN=と/IMG=の両方が必要です。\n"},
      {{"/?"}, ""},
  };
  for (const auto& c : cases) {
    COMMAND_LINE_STATE state;
    const COMMAND_LINE_RESULT r = ParseCommandLine(c.args, state, Environment());
    // The whole text is compared, so nothing else may be added to it. In the second row only
    // /TTL=5x is named, not the valid /MSN=a before it.
    EXPECT_EQ(std::string(c.said) + UsageText(PRODUCT), r.message.text) << c.args[0];
  }
  COMMAND_LINE_STATE state;
  const COMMAND_LINE_RESULT r = ParseCommandLine(std::vector<std::string>{"-?*"}, state, Environment());
  EXPECT_EQ(A::ShowUsage, r.action);
  EXPECT_EQ(SERVER_EXIT_OK, r.exitCode);
  EXPECT_TRUE(r.message.text.starts_with(UsageText(PRODUCT)));
  EXPECT_NE(std::string::npos, r.message.text.find("/PWD=<パスワード>"));
}

TEST_F(CommandLine, AddressOfNoLocalAdapterIsRefusedWithItsMessage) {
  COMMAND_LINE_STATE state;
  const std::vector<std::string> args = {"/IP=192.0.2.11"};
  const COMMAND_LINE_RESULT r = ParseCommandLine(args, state, Environment());
  // Unlike a usage fault, this message stands alone, with no usage text after it.
  EXPECT_EQ("指定されたネットワークアダプタのIPアドレス192.0.2.11は使用できません。", r.message.text);
  EXPECT_EQ("エラー", r.message.caption);
  EXPECT_EQ(SETTINGS_BOX_ERROR, r.message.flags);
  EXPECT_EQ(0u, state.session.AdapterAddress);
}

TEST_F(CommandLine, DebugStartsOnceWithTheProgramFolderAndNotAfterABadSwitch) {
  COMMAND_LINE_STATE state;
  std::vector<std::string> args = {"/dbg"};
  EXPECT_EQ(A::Continue, ParseCommandLine(args, state, Environment()).action);
  EXPECT_TRUE(state.debug);
  EXPECT_THAT(debugStarts_, ::testing::ElementsAre("/opt/zk"));

  // Started after the whole line, with the engine's switches; the password stays with the server.
  debugStarts_.clear();
  COMMAND_LINE_STATE withLevel;
  args = {"/DBG=trace.txt", "/PWD=x", "/LVL=7", "/CMD"};
  EXPECT_EQ(A::Continue, ParseCommandLine(args, withLevel, Environment()).action);
  EXPECT_THAT(debugStarts_, ::testing::ElementsAre("/opt/zk"));
  EXPECT_THAT(engineArguments_, ::testing::ElementsAre("/DBG=trace.txt", "/LVL=7", "/CMD"));

  debugStarts_.clear();
  COMMAND_LINE_STATE other;
  // The fault comes before /DBG, so this also catches a parser that still acts on later switches
  // after a bad one.
  args = {"/TTL=x", "/DBG"};
  EXPECT_EQ(A::ShowUsage, ParseCommandLine(args, other, Environment()).action);
  EXPECT_TRUE(debugStarts_.empty());
}

TEST_F(CommandLine, MainArgumentsSkipTheProgramName) {
  // The first entry holds 40, beyond the limit of 32, so reading it would give ShowUsage. The
  // count of 2 includes that entry, which leaves one real argument, and its value is 4.
  const char* argv[] = {"/TTL=40", "/TTL=4"};
  COMMAND_LINE_STATE state;
  EXPECT_EQ(A::Continue, ParseCommandLine(2, argv, state, Environment()).action);
  EXPECT_EQ(4, state.session.TimeToLive);
}

TEST(CommandLineUsage, TextUnderTheProductTitle) {
  const std::string text = UsageText("Lumetra Server");
  const std::string rule(79, '-');
  EXPECT_EQ(0u, text.find(rule + "\nLumetra Server\n" + rule + "\n 構文:\n ZKLMX32  [/ACC=<数値>]"));
  // One line per switch, in the order of the text.
  std::size_t at = 0;
  // Each search starts behind the previous hit, so a switch line that is missing or out of order
  // gives npos. The leading line break keeps the syntax line from matching, because there /ACC=
  // follows a bracket.
  for (const char* sw : {"/ACC=", "/AUTO", "/CBS", "/CCM", "/DBG", "/ERR=", "/FSD=", "/HPC", "/IFC", "/IMG=", "/IP=",
                         "/LOG=", "/MSN=", "/MTA=", "/LMTHR=", "/RAV", "/RPP", "/TTL="}) {
    const std::size_t next = text.find(std::string("\n") + sw, at);
    ASSERT_NE(std::string::npos, next) << sw;
    at = next + 1;
  }
  EXPECT_TRUE(text.ends_with("/TTL=<数値1-32>\t\t有効時間を指定します。\n"));
}

TEST(CommandLineLog, PasswordValuesAreHidden) {
  // Only the switch name decides whether a value is hidden, so /MSN=pwd and the image path stay
  // readable. Everything after the first = goes, as x=y shows. Without =, -pwd stays visible
  // before its hidden rest, while /passwdhunter2 is hidden entirely after the slash.
  const struct {
    const char* argument;
    const char* logged;
  } cases[] = {
      {"/PWD=secret", "/PWD=<hidden>"},
      {"-pwdsecret", "-pwd<hidden>"},
      {"/PASSWORD=hunter2", "/PASSWORD=<hidden>"},
      {"/ImagePwd=x=y", "/ImagePwd=<hidden>"},
      {"/passwdhunter2", "/<hidden>"},
      {"/MSN=pwd", "/MSN=pwd"},
      {"/IMG=/srv/password.zki", "/IMG=/srv/password.zki"},
      {"password", "password"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logged, ArgumentForLog(c.argument)) << c.argument;
  const std::vector<std::string> args = {"/MSN=room", "/PWD=secret"};
  EXPECT_EQ("/MSN=room /PWD=<hidden>", CommandLineForLog(args));
}

TEST(CommandLineDigits, DigitsOnly) {
  // Empty text passes, so a caller that needs at least one digit has to check for that itself.
  EXPECT_TRUE(IsDigitsOnly(""));
  EXPECT_TRUE(IsDigitsOnly("0123456789"));
  EXPECT_FALSE(IsDigitsOnly("+1"));
  EXPECT_FALSE(IsDigitsOnly("1 "));
  EXPECT_FALSE(IsDigitsOnly("１"));  // a full-width digit is no digit
}

}  // namespace
