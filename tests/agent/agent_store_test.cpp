// The agent's settings, its password store and its log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "agent/agent_password.h"
#include "agent_fixture.h"

namespace {

using zkagent_test::AgentTest;
namespace fs = std::filesystem;

using AgentSettings = AgentTest;

TEST_F(AgentSettings, WithoutAKeyTheDefaultsHold) {
  AGENT_SETTINGS s;
  s.consoleIp = "garbage";
  s = AGENT_SETTINGS{};
  // No value has been stored at this point, so the load has nothing to read and the expectations
  // below describe a fresh AGENT_SETTINGS that came through it unchanged.
  LoadSettings(&s);
  EXPECT_TRUE(s.useLogFile);
  EXPECT_EQ(s.logLevel, 3u);
  EXPECT_EQ(s.logFileName, "orvsagnt.log");
  EXPECT_EQ(s.maxFileSize, 65536u);
  EXPECT_EQ(s.consoleIp, "127.0.0.1");
  EXPECT_EQ(s.dhcpOption, 128u);
  EXPECT_FALSE(s.allowLoopbackConsole);
  EXPECT_EQ(s.clientType, 0);
}

TEST_F(AgentSettings, FlagsCountAsTheirReaderSaysAndProductsGiveTheClientType) {
  struct CASE {
    std::uint32_t minimize, dhcp, logFile;
    bool minimizeOn, dhcpOn, logOn;
  };
  // The value 2 separates the readers: MinimizeInStartup treats it as off, while UseDHCP treats it
  // as on, and UseLogFile takes 7 as on. Swapping one flag's reader for another's would change
  // what an already stored number means.
  for (const CASE c : {CASE{1, 1, 0, true, true, false}, CASE{2, 2, 7, false, true, true},
                       CASE{0, 0, 1, false, false, true}}) {
    SetNumber("MinimizeInStartup", c.minimize);
    SetNumber("UseDHCP", c.dhcp);
    SetNumber("UseLogFile", c.logFile);
    AGENT_SETTINGS s;
    LoadSettings(&s);
    EXPECT_EQ(s.minimizeInStartup, c.minimizeOn) << c.minimize;
    EXPECT_EQ(s.useDhcp, c.dhcpOn) << c.dhcp;
    EXPECT_EQ(s.useLogFile, c.logOn) << c.logFile;
  }
  // The client type is worked out from the installed product keys. With none it is 0, and a second
  // product adds its bit to the first one's instead of replacing it.
  AGENT_SETTINGS s;
  LoadSettings(&s);
  EXPECT_EQ(s.clientType, 0);
  AddProduct(AGENT_MONITOR_PRODUCT_KEY);
  LoadSettings(&s);
  EXPECT_EQ(s.clientType, CLIENT_TYPE_MONITOR);
  AddProduct(AGENT_DEPLOY_PRODUCT_KEY);
  LoadSettings(&s);
  EXPECT_EQ(s.clientType, CLIENT_TYPE_DEPLOY | CLIENT_TYPE_MONITOR);
}

TEST_F(AgentSettings, SavedSettingsComeBackAndStayReadableByRootOnly) {
  AGENT_SETTINGS s;
  // The values differ from the defaults, for example 100000 against 65536 and level 1 against 3,
  // so a load that found nothing and fell back on the defaults could not pass.
  s.consoleIp = "192.0.2.7";
  s.maxFileSize = 100000;
  s.logLevel = 1;
  s.canExecute = false;
  s.allowLoopbackConsole = true;
  ASSERT_TRUE(SaveSettings(s));
  AGENT_SETTINGS back;
  LoadSettings(&back);
  EXPECT_EQ(back.consoleIp, "192.0.2.7");
  EXPECT_EQ(back.maxFileSize, 100000u);
  EXPECT_EQ(back.logLevel, 1u);
  EXPECT_FALSE(back.canExecute);
  EXPECT_TRUE(back.allowLoopbackConsole);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "machine.reg").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions; 0600 means read
  // and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentSettings, LastMacAddressIsKeptFromTheFirstHello) {
  std::string last;
  EXPECT_EQ(ReadLastMacAddress("00 11 22 33 44 55", &last), LAST_MAC_RESULT::NO_KEY);
  // Storing any value creates the key. The setting itself does not matter here, but without it the
  // next call would return NO_KEY again and keep nothing.
  SetNumber("LogLevel", 3);
  EXPECT_EQ(ReadLastMacAddress("00 11 22 33 44 55", &last), LAST_MAC_RESULT::STORED);
  EXPECT_EQ(last, "00 11 22 33 44 55");
  // A different current address neither replaces the kept one nor is handed back, so a computer
  // keeps its first address here even after its network card changes.
  EXPECT_EQ(ReadLastMacAddress("66 77 88 99 aa bb", &last), LAST_MAC_RESULT::FOUND);
  EXPECT_EQ(last, "00 11 22 33 44 55");
}

using AgentPassword = AgentTest;

TEST_F(AgentPassword, SetCheckRightAndWrongAndRefuseOldValues) {
  EXPECT_EQ(CheckAgentPassword("anything", log), PASSWORD_CHECK::STORE_ERROR);  // no key yet
  // This unrelated value brings the key into being, which moves the answer from STORE_ERROR to
  // NO_PASSWORD: a missing key and a key without a password are told apart.
  SetNumber("PasswordProtect", 1);
  EXPECT_EQ(CheckAgentPassword("anything", log), PASSWORD_CHECK::NO_PASSWORD);

  const std::string fifteen = "abcdefghijklmno";
  ASSERT_TRUE(EncryptAgentPassword(fifteen, log));
  REGISTRY key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
  auto stored = key.ReadBinary("AgentData");
  ASSERT_TRUE(stored);
  const std::string text(stored->begin(), stored->end());
  // The stored text carries its form, its algorithm and its round count in front of the salt and
  // hash. The 32 hex digits are a 16-byte salt and the 64 are a 32-byte hash, so a check can
  // derive the same hash again from this value and the typed password.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(zkpw1\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64})")))
      << text;
  EXPECT_EQ(text.find(fifteen), std::string::npos);

  struct CASE {
    std::string typed;
    PASSWORD_CHECK expected;
  };
  // The wrong entries are near misses. One differs in the case of its last letter, so case counts;
  // one adds a sixteenth character, so a longer entry must not be cut to 15 and then match.
  for (const CASE& c : {CASE{fifteen, PASSWORD_CHECK::MATCH}, CASE{"abcdefghijklmnO", PASSWORD_CHECK::MISMATCH},
                        CASE{"", PASSWORD_CHECK::MISMATCH}, CASE{fifteen + "p", PASSWORD_CHECK::MISMATCH}}) {
    EXPECT_EQ(CheckAgentPassword(c.typed, log), c.expected) << c.typed;
  }
  // Setting it again makes a new salt: the same password never stores the same value twice.
  ASSERT_TRUE(EncryptAgentPassword(fifteen, log));
  EXPECT_NE(*key.ReadBinary("AgentData"), *stored);

  // Values of an older form, or with their rounds lowered, open nothing.
  const std::uint8_t rc4Blob[] = {0x9c, 0x41, 0x07, 0xee, 0x51, 0x2a};
  std::uint8_t salt[16] = {1, 2, 3};
  // This is the right password in the right form, but with 1000 rounds instead of 600000. It shows
  // that the round count found in the store is checked and not simply used.
  const std::string weak = HashAgentPassword(fifteen, salt, 1000);
  // The third value is the first stored text without its last two hex digits, which leaves 62 of
  // the 64 in the hash.
  for (const std::string& old : {std::string(reinterpret_cast<const char*>(rc4Blob), sizeof rc4Blob), weak,
                                 text.substr(0, text.size() - 2)}) {
    ASSERT_TRUE(key.WriteBinary("AgentData", {reinterpret_cast<const std::uint8_t*>(old.data()), old.size()}));
    // The right password is typed against all three, and the answer must still be UNUSABLE, not
    // MISMATCH, so a caller can tell a value that needs replacing from a typing error.
    EXPECT_EQ(CheckAgentPassword(fifteen, log), PASSWORD_CHECK::UNUSABLE);
  }
  EXPECT_NE(LogText().find("an administrator must set a new one"), std::string::npos);
  EXPECT_EQ(LogText().find(fifteen), std::string::npos);
}

using AgentLogFile = AgentTest;

TEST_F(AgentLogFile, LevelsDecideWhatIsWritten) {
  struct CASE {
    std::uint32_t level;
    std::string expected;  // which of the three lines remain, newest first
  };
  // A higher level writes less: 1 lets all three lines through and 3 just the errors. The upper 16
  // bits do not count, so 0xFFFF0003 acts as 3, and 0xFFFF writes as much as level 1.
  for (const CASE& c : {CASE{1, "error|warning|information|"}, CASE{2, "error|warning|"}, CASE{3, "error|"},
                        CASE{0xFFFF0003, "error|"}, CASE{0xFFFF, "error|warning|information|"}}) {
    // Lines left from the previous row would be found again below, so the file goes first, and the
    // log has to create it anew on its next write.
    fs::remove(logPath);
    log.Configure({true, c.level, logPath, 65536});
    log.AgentLog("information", LOG_INFORMATION);
    log.AgentLog("warning", LOG_WARNING);
    log.AgentLog("error", LOG_ERROR);
    std::string got;
    // The search includes the blank after the time stamp and the closing CR LF, so the word must
    // be the whole message. The result follows the order of this loop, not that of the file.
    for (const std::string line : {"error", "warning", "information"}) {
      if (LogText().find(" " + line + "\r\n") != std::string::npos) got += line + "|";
    }
    EXPECT_EQ(got, c.expected) << std::hex << c.level;
  }
}

TEST_F(AgentLogFile, NewestLineFirstWithItsTimeStamp) {
  log.AgentLog("first", LOG_ERROR);
  log.Printf(LOG_ERROR, "%ld is Connected", 1L);
  // The pattern must match the whole file, so a third line or a stray byte fails as well. The
  // later message stands on top, and Printf's output gets the same stamp and line end as
  // AgentLog's.
  EXPECT_TRUE(std::regex_match(
      LogText(), std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d 1 is Connected\r\n\d\d/\d\d/\d\d \d\d:\d\d:\d\d first\r\n)")))
      << LogText();
}

TEST(AgentLogText, ControlCharactersAreWrittenEscaped) {
  // CR, LF and tab become their letter escapes, while other control bytes become \x and two
  // upper-case digits, as 0x1b turns into \x1B. Backslashes are not doubled, so paths stay
  // readable. The text with the NUL needs its explicit length 7, or the string would end after
  // "nul".
  struct CASE {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain text, C:\\zk\\boot", "plain text, C:\\zk\\boot"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31m\x7f", "\\x1B[31m\\x7F"},
      {"\xe3\x83\x86", "\xe3\x83\x86"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, AGENT_LOG::Escape(c.message)) << c.written;
}

TEST_F(AgentLogFile, TheCapKeepsTheNewestTextAndALoweredCapShortensTheFile) {
  const std::string line = "0123456789012345678901234567890123456789";  // with stamp and CR LF: 59 bytes
  log.Configure({true, 1, logPath, 1000});
  // Forty lines come to more than twice the cap of 1000 bytes. The digit at the end tells
  // neighbouring lines apart, and the last one written ends in 9.
  for (int i = 0; i < 40; ++i) log.AgentLog(line + std::to_string(i % 10), LOG_ERROR);
  std::string text = LogText();
  // The size is exactly the cap, so the cut is made by bytes and the oldest line may survive in
  // part.
  ASSERT_EQ(text.size(), 1000u);
  // Offset 18 is the first byte after the top line's stamp, which is 17 characters and a blank.
  EXPECT_EQ(text.find(line + "9\r\n"), 18u);
  // At the cap every new line pushes as many of the oldest bytes out.
  const std::string before = text;
  log.AgentLog("new", LOG_ERROR);
  text = LogText();
  EXPECT_EQ(text.size(), 1000u);
  // Stamp and blank take 18 bytes, "new" 3 and CR LF 2, together 23. The rest of the file must
  // therefore be the first 977 bytes of what it held before.
  const std::size_t added = 18 + 3 + 2;
  EXPECT_EQ(text.substr(added), before.substr(0, 1000 - added));

  log.Configure({true, 1, logPath, 100});
  // The lower cap is applied with the next write, which brings the file from 1000 bytes to 100 and
  // still keeps the new line whole at the top.
  log.AgentLog("after", LOG_ERROR);
  text = LogText();
  EXPECT_EQ(text.size(), 100u);
  EXPECT_EQ(text.substr(18, 7), "after\r\n");

  // Switched off: nothing more is written and the file stays.
  log.Configure({false, 1, logPath, 100});
  log.AgentLog("quiet", LOG_ERROR);
  EXPECT_EQ(LogText(), text);
}

}  // namespace

namespace {

TEST(AgentSettingsText, ChangesAreCheckedAsThePagesCheckThem) {
  // The rows sit on both sides of the limits: 1023 is refused and 1024 taken, 65536 taken and
  // 65537 refused, and a file name may have 255 characters but not 256. The number 99999999999
  // does not fit in 32 bits and must be refused, not wrapped into range. The name of the refused
  // setting comes back in the last argument, which stays empty on success.
  struct CASE {
    std::string text;
    bool taken;
    std::string bad;
  } cases[] = {
      {"MaxFileSize=65536\n", true, ""},
      {"MaxFileSize=1024\nShutdownWaitTime=1\nExecWaitTime=60\nDHCPoption=254\n", true, ""},
      {"MaxFileSize=1023\n", false, "MaxFileSize"},
      {"MaxFileSize=65537\n", false, "MaxFileSize"},
      {"ShutdownWaitTime=0\n", false, "ShutdownWaitTime"},
      {"ExecWaitTime=61\n", false, "ExecWaitTime"},
      {"DHCPoption=255\n", false, "DHCPoption"},
      {"DHCPoption=-1\n", false, "DHCPoption"},
      {"DHCPoption=99999999999\n", false, "DHCPoption"},
      {"UseDHCP=2\n", false, "UseDHCP"},
      {"LogFileName=a?b.log\n", false, "LogFileName"},
      {"LogFileName=../up.log\n", false, "LogFileName"},
      {"LogFileName=\n", false, "LogFileName"},
      {"LogFileName=" + std::string(256, 'x') + "\n", false, "LogFileName"},
      {"LogFileName=" + std::string(255, 'x') + "\n", true, ""},
      {"ConsoleIP=192.0.2.1\n", true, ""},
      {"ConsoleIP=192.0.2.256\n", false, "ConsoleIP"},
      {"ConsoleIP=192.0.2\n", false, "ConsoleIP"},
      {"ConsoleIP=host.example\n", false, "ConsoleIP"},
      {"AdminGroup=users\n", false, "AdminGroup"},      // not a value the pages change
      {"AllowLoopbackConsole=1\n", false, "AllowLoopbackConsole"},
      {"ConsoleIP\n", false, "ConsoleIP"},
  };
  for (const auto& c : cases) {
    AGENT_SETTINGS s;
    std::string bad;
    EXPECT_EQ(c.taken, SettingsFromText(c.text, &s, &bad)) << c.text;
    EXPECT_EQ(c.bad, bad) << c.text;
    // A refused text changes nothing.
    if (!c.taken) EXPECT_EQ(SettingsToText(AGENT_SETTINGS{}), SettingsToText(s)) << c.text;
  }
}

TEST(AgentSettingsText, ValuesComeBackAndStoredOutOfRangeValuesMayStay) {
  AGENT_SETTINGS s;
  s.maxFileSize = 100000;  // stored by an administrator, beyond the page's 64 KB
  s.logFileName = "/var/log/zk/agent.log";
  s.useDhcp = true;
  s.dhcpOption = 200;
  s.canExecute = false;
  AGENT_SETTINGS back;
  std::string bad;
  // The final false switches the range check off, so 100000 and the full path get into settings
  // that did not hold them before.
  ASSERT_TRUE(SettingsFromText(SettingsToText(s), &back, &bad, false));
  EXPECT_EQ(SettingsToText(s), SettingsToText(back));
  // Unchanged, they pass the check; changed, they must be in range.
  EXPECT_TRUE(SettingsFromText(SettingsToText(s), &back, &bad));
  // The check compares with what the target already holds, so back must have been filled above.
  // Although 99999 is less than the stored 100000, it is a change and has to lie within the page's
  // range.
  EXPECT_FALSE(SettingsFromText("MaxFileSize=99999\n", &back, &bad));
  EXPECT_FALSE(SettingsFromText("LogFileName=/tmp/other.log\n", &back, &bad));

  AGENT_SETTINGS before, after;
  EXPECT_FALSE(SessionsChanged(before, after));
  // A new log size or prompt setting has no bearing on how the console is reached, so it must not
  // count as a reason to renew the sessions.
  after.maxFileSize = 1024;
  after.promptExec = true;
  EXPECT_FALSE(SessionsChanged(before, after));
  // The unary plus turns each lambda into a plain function pointer; without it the lambdas would
  // have different types and the braced list could not be formed. A changed DHCP option counts
  // even while DHCP itself is off.
  for (auto change : {+[](AGENT_SETTINGS& x) { x.consoleIp = "10.0.0.9"; }, +[](AGENT_SETTINGS& x) { x.useDhcp = true; },
                      +[](AGENT_SETTINGS& x) { x.dhcpOption = 129; }}) {
    AGENT_SETTINGS changed;
    change(changed);
    EXPECT_TRUE(SessionsChanged(before, changed));
  }
}

}  // namespace
