/*
 * Checks the command line switch table from argument text to stored value, message, usage text and
 * hidden password. The fixture puts its own switch and message tables behind the process-wide
 * pointers, then restores the pointers and the accepted bytes. Most tests accept some switches,
 * pass arguments through Parse and compare the returned text and code. Accepting has to come
 * before parsing, because an argument whose switch is not accepted is answered as unknown. The
 * layout tests replace the text source, so that wrapping and padding are compared with known
 * words.
 */
#include "foundation/switch_table.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "foundation/msg_table.h"
#include "foundation/resource_file.h"
#include "foundation/switch_texts.h"

namespace {

// Each test starts from a fresh table with nothing accepted but what the constant table accepts,
// and leaves the process-wide accepted bytes as it found them.
class SwitchTableTest : public ::testing::Test {
 protected:
  // The resource strings are loaded once, before the first test of the suite, and serve all its
  // tests.
  static void SetUpTestSuite() {
    const void* image = nullptr;
    std::size_t length = 0;
    GetResourceFileImage(&image, &length);
    ASSERT_TRUE(LoadResourceStrings(image, length, false));
  }
  SwitchTableTest() : previous_(theSwitchTable), previousMessages_(theMsgTable) {
    // The accepted bytes live in the process-wide records and not in the table, so a fresh table
    // alone would still see what an earlier test accepted.
    for (std::size_t i = 0; i < SWITCH_COUNT; ++i) saved_.push_back(GetSwitchRecords()[i].accepted.load());
    theSwitchTable = &table_;
    theMsgTable = &messages_;
  }
  // The body of a destructor runs before the members are destroyed, so the globals point back to
  // the earlier tables before table_ and messages_ go.
  ~SwitchTableTest() override {
    for (std::size_t i = 0; i < SWITCH_COUNT; ++i) GetSwitchRecords()[i].accepted.store(saved_[i]);
    theSwitchTable = previous_;
    theMsgTable = previousMessages_;
    // Drops a source that a usage test set, so its made-up texts do not reach the next test.
    SetSwitchTextSource(nullptr);
  }

  // Parses the arguments after a program name; the returned text (empty for null) and code.
  std::string Parse(std::initializer_list<const char*> args, ZKRESULT* code) {
    return Parse(table_, std::vector<const char*>(args), code);
  }
  // Builds an argv like the one main receives, with writable strings and a null after the last.
  // The strings are members, so a pointer into them stays valid after the call, until the next
  // Parse.
  std::string Parse(SWITCH_TABLE& table, const std::vector<const char*>& args, ZKRESULT* code) {
    storage_.assign(1, "prog");
    for (const char* a : args) storage_.push_back(a);
    argv_.clear();
    // Pointers are taken only when storage_ has stopped growing: push_back may move the strings,
    // and a short string can keep its characters inside the object.
    for (std::string& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    *code = 0;
    // The count includes the program name but not the closing null: for one argument it is 2,
    // while argv_ has 3 entries.
    char* text = table.ParseCommandLine(static_cast<int>(storage_.size()), argv_.data(), code, false);
    std::string out = text ? text : "";
    // The returned text belongs to the caller, which gives it back with zkFreeMemory once it is
    // copied.
    if (text) zkFreeMemory(text);
    return out;
  }

  SWITCH_TABLE* previous_;
  MSG_TABLE* previousMessages_;
  MSG_TABLE messages_;
  // One byte for each record, in record order, as it was before the test.
  std::vector<std::uint8_t> saved_;
  SWITCH_TABLE table_;
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

TEST(SwitchRecords, IdsAreSingleBitsAndUnique) {
  std::set<std::uint32_t> ids;
  std::set<std::string> names;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < SWITCH_COUNT; ++i) {
    const SWITCH_RECORD& r = GetSwitchRecords()[i];
    // The top four bits are left out of the single-bit check. Taking 1 away flips the lowest set
    // bit and those below it, so 0x10 & 0x0F is 0 and passes, while 0x18 & 0x17 leaves 0x10 and
    // fails. Uniqueness is checked on the whole id, so two records may share a low bit if their
    // top bits differ.
    const std::uint32_t bit = r.id & 0x0FFFFFFF;
    EXPECT_TRUE(bit && (bit & (bit - 1)) == 0) << r.name;
    ids.insert(r.id);
    names.insert(r.name);
    listed += r.listed;
    // This holds only while the records have their starting bytes, so a test that accepts switches
    // must put the bytes back.
    EXPECT_EQ(r.accepted.load() != 0, std::string(r.name) == "UOBB") << r.name;
  }
  EXPECT_EQ(SWITCH_COUNT, ids.size());
  EXPECT_EQ(SWITCH_COUNT, names.size());
  EXPECT_EQ(51u, listed);
  EXPECT_EQ(1u, FindSwitchRecord(SW_USG)->repeatable);
  EXPECT_EQ(503, FindSwitchRecord(SW_AME)->helpId);
  EXPECT_EQ(503, FindSwitchRecord(SW_AMW)->helpId);
  EXPECT_EQ(-1, FindSwitchRecord(SW_SWP)->helpId);
}

TEST_F(SwitchTableTest, ArgumentsGiveTheirMessages) {
  struct Case {
    std::vector<std::uint32_t> accept;
    std::vector<const char*> args;
    std::uint32_t message;  // 0: none
    const char* s1;
    const char* s2;
  };
  // A number must be used up to its last character: 0x10 is 16 and lies within 1 to 999, but 12a,
  // 0x and 0x1G have a wrong or missing digit. A minus sign makes -5 no number at all, rather than
  // one below the minimum. Cut to 32 bits, 4294967297 would be 1 and would pass. An exclusive pair
  // is not named in order of arrival: /UEB /IEB reports IEB first.
  const Case cases[] = {
      {{SW_DBG}, {"/dbg"}, 0, nullptr, nullptr},
      {{SW_DBG}, {"/DBGX"}, MSG_SWITCH_NEEDS_FILE, "DBG", nullptr},
      {{SW_ACC}, {"/ACC=0"}, MSG_SWITCH_BELOW_MINIMUM, "ACC", "1"},
      {{SW_ACC}, {"/ACC=1000"}, MSG_SWITCH_ABOVE_MAXIMUM, "ACC", "999"},
      {{SW_ACC}, {"/ACC=0x10"}, 0, nullptr, nullptr},
      {{SW_ACC}, {"-acc:7"}, 0, nullptr, nullptr},
      {{SW_ACC}, {"/ACC"}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      {{SW_ACC}, {"/ACC="}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      {{SW_ACC}, {"/ACC=12a"}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      {{SW_ACC}, {"/ACC=0x"}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      {{SW_ACC}, {"/ACC=0x1G"}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      {{SW_ACC}, {"/ACC=-5"}, MSG_SWITCH_NEEDS_NUMBER, "ACC", nullptr},
      // Beyond 32 bits: out of range, never wrapped into it.
      {{SW_ACC}, {"/ACC=4294967297"}, MSG_SWITCH_ABOVE_MAXIMUM, "ACC", "999"},
      {{SW_PAM}, {"/PAM=4294967296"}, MSG_SWITCH_ABOVE_MAXIMUM, "PAM", "4294967295"},
      {{SW_PAM}, {"/PAM=0x100000000"}, MSG_SWITCH_ABOVE_MAXIMUM, "PAM", "4294967295"},
      {{SW_PAM}, {"/PAM=99999999999999999999999"}, MSG_SWITCH_ABOVE_MAXIMUM, "PAM", "4294967295"},
      {{SW_PAM}, {"/PAM=4294967295"}, 0, nullptr, nullptr},
      {{}, {"/ACC=5"}, MSG_SWITCH_UNKNOWN, "/ACC=5", nullptr},
      {{}, {"/UOBB"}, 0, nullptr, nullptr},
      {{SW_CBS, SW_NBS}, {"/CBS", "/NBS"}, MSG_SWITCH_EXCLUSIVE, "CBS", "NBS"},
      {{SW_IEB, SW_UEB}, {"/UEB", "/IEB"}, MSG_SWITCH_EXCLUSIVE, "IEB", "UEB"},
      {{SW_IMG}, {"/IMG=a", "/IMG=b"}, MSG_SWITCH_REPEATED, "IMG", nullptr},
      {{SW_USG}, {"/USG=1,2", "/USG=2,3"}, 0, nullptr, nullptr},
      {{SW_CAS}, {"/CAS=1"}, MSG_SWITCH_TAKES_NO_VALUE, "CAS", nullptr},
      {{SW_MSN}, {"/MSN"}, MSG_SWITCH_NEEDS_TEXT, "MSN", nullptr},
      {{SW_SWP}, {"/SWP:"}, MSG_SWITCH_NEEDS_NUMBER, "SWP", nullptr},
      {{SW_AUTORMV}, {"/AUTORMV"}, 0, nullptr, nullptr},
      {{SW_AUTORMV}, {"/AUTORMV="}, MSG_SWITCH_NEEDS_TEXT, "AUTORMV", nullptr},
      // The first message is kept, and parsing goes on.
      {{SW_ACC}, {"/XYZ", "/ACC=0"}, MSG_SWITCH_UNKNOWN, "/XYZ", nullptr},
      {{SW_ACC, SW_CBS, SW_NBS}, {"/ACC=0", "/CBS", "/NBS"}, MSG_SWITCH_BELOW_MINIMUM, "ACC", "1"},
      // A password never reaches a message, accepted or not.
      {{}, {"/PWD=secret"}, MSG_SWITCH_UNKNOWN, "/PWD=<hidden>", nullptr},
      {{}, {"-pwdsecret"}, MSG_SWITCH_UNKNOWN, "-pwd<hidden>", nullptr},
  };
  for (const Case& c : cases) {
    // Undoes the Accept calls of the case before, so that a switch counts as accepted only if this
    // case names it or, like UOBB, it was so from the start.
    for (std::size_t i = 0; i < SWITCH_COUNT; ++i) GetSwitchRecords()[i].accepted.store(saved_[i]);
    SWITCH_TABLE table;
    theSwitchTable = &table;
    for (std::uint32_t id : c.accept) table.Accept(id);
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    ZKRESULT code = 0;
    const std::string text = Parse(table, c.args, &code);
    if (c.message == 0) {
      EXPECT_EQ("", text) << shown;
      EXPECT_EQ(0u, code) << shown;
    } else {
      EXPECT_EQ(SWITCH_PARSE_MESSAGE, code) << shown;
      // The expected text comes from the program's own SwitchMessage, so this checks which message
      // and parameters were chosen. The wording itself is compared in
      // MessagesReadAsTheUserSeesThem.
      EXPECT_EQ(SwitchMessage(c.message, c.s1, c.s2), text) << shown;
      EXPECT_EQ(std::string::npos, text.find("secret")) << shown;
    }
  }
}

// Code page 932 to UTF-8 by the C library's converter.
std::string FromCp932(const std::string& text) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  // Three output bytes for each input byte are enough: a one-byte katakana takes three in UTF-8,
  // and a two-byte kanji also takes three.
  std::string in = text, out(text.size() * 3 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  const std::size_t r = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // A failure comes back as a marker text, so the comparison in the test fails and shows the
  // reason.
  if (r == static_cast<std::size_t>(-1)) return "<not code page 932>";
  // iconv lowers room by what it writes, so the size less the room left is the length of the
  // result.
  out.resize(out.size() - room);
  return out;
}

TEST_F(SwitchTableTest, MessagesReadAsTheUserSeesThem) {
  table_.Accept(SW_ACC);
  table_.Accept(SW_DBG);
  table_.Accept(SW_CBS);
  ZKRESULT code = 0;
  EXPECT_EQ("スイッチACCには1以上の<数値>値が必要です。", FromCp932(Parse({"/ACC=0"}, &code)));
  EXPECT_EQ("スイッチ/PWD=<hidden>は不明です。", FromCp932(Parse({"/PWD=secret"}, &code)));
  const std::string usage = FromCp932(Parse({"/?"}, &code));
  // Help starts at column 18, counted in code page 932 bytes: /ACC=<数値> takes 6 + 4 + 1 = 11, so 7
  // spaces follow. /DBG[=<ファイル名>] already takes 19 and gets a single space.
  EXPECT_NE(std::string::npos, usage.find("\n/ACC=<数値>       マルチキャスト")) << usage;
  EXPECT_NE(std::string::npos, usage.find("\n/DBG[=<ファイル名>] デバッグ出力")) << usage;
  EXPECT_NE(std::string::npos, usage.find("\n/CBS              不良セクタのチェックを行います")) << usage;
}

TEST_F(SwitchTableTest, ValuesAsTheParserTookThem) {
  for (std::uint32_t id : {SW_ACC, SW_IMG, SW_DBG, SW_TTL, SW_CAS, SW_MSN}) table_.Accept(id);
  ZKRESULT code = 0;
  Parse({"/ACC=0x10", "/IMG=first", "/IMG:second", "/DBG", "/TTL=010", "/CAS"}, &code);
  // The repeated IMG is reported, but parsing goes on: the second value replaces the first, and
  // TTL and CAS after it are still taken.
  EXPECT_EQ(SWITCH_PARSE_MESSAGE, code);  // IMG twice
  // Sets the switch from the program, without any argument, so it counts as set but has no value
  // to read.
  table_.Set(SW_PRI);

  std::uint32_t n = 99;
  EXPECT_EQ(ZK_OK, table_.GetValue(SW_ACC, &n));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(ZK_OK, table_.GetValue(SW_TTL, &n));
  EXPECT_EQ(8u, n);  // a leading 0 reads octal
  const char* s = nullptr;
  EXPECT_EQ(ZK_OK, table_.GetString(SW_IMG, &s));
  EXPECT_STREQ("second", s);

  struct Case {
    std::uint32_t id;
    bool number;
    ZKRESULT result;
  };
  const Case cases[] = {
      {SW_DBG, false, ERR_SWITCH_NO_VALUE},       // optional value not given
      {SW_CAS, false, ERR_SWITCH_NO_VALUE_KIND},  // takes no value
      {SW_MSN, false, ERR_SWITCH_NOT_SET},        // not given
      {SW_PRI, true, ERR_SWITCH_NO_VALUE},        // only set by the program
      {SW_IMG, true, ERR_SWITCH_NO_VALUE},        // not a number switch
      {0x30000000, true, ZK_OK},                  // not in the table
  };
  for (const Case& c : cases) {
    // Both outputs start with something no case expects, so the checks below prove that the call
    // writes null or 0 itself, even when it returns an error.
    s = "x";
    n = 99;
    EXPECT_EQ(c.result, c.number ? table_.GetValue(c.id, &n) : table_.GetString(c.id, &s)) << std::hex << c.id;
    // For a number case this compares null with null and cannot fail; the number is checked below.
    EXPECT_EQ(nullptr, c.number ? nullptr : s);
    if (c.number) {
      EXPECT_EQ(0u, n);
    }
  }
  EXPECT_EQ(ERR_BAD_POINTER, table_.GetString(SW_IMG, nullptr));
  EXPECT_EQ(ERR_BAD_POINTER, table_.GetValue(SW_ACC, nullptr));

  EXPECT_TRUE(table_.IsSet(SW_PRI));
  // Clear works alike on a switch from the command line and on one set by the program.
  table_.Clear(SW_ACC);
  table_.Clear(SW_PRI);
  EXPECT_FALSE(table_.IsSet(SW_ACC));
  EXPECT_FALSE(table_.IsSet(SW_PRI));
  EXPECT_STREQ("prog", table_.GetProgramPath());
  // The letter is the first character of the program path, here the p of prog, although no colon
  // follows it.
  EXPECT_EQ('p', table_.GetProgramDriveLetter());
}

// Replaces the resource strings with short known ones. The DBG help holds a line break and the ACC
// help a very long word, to exercise the wrapping; any other id gets a text that names it.
std::string FakeTexts(std::uint32_t id) {
  switch (id) {
    case MSG_SWITCH_FILE_PLACEHOLDER: return "<file>";
    case MSG_SWITCH_NUMBER_PLACEHOLDER: return "<n>";
    case MSG_SWITCH_TEXT_PLACEHOLDER: return "<text>";
    case 521:  // DBG
      return "Debug output.\nThe value names the file; without one it goes to the working folder of the engine.";
    case 500:  // ACC
      return "Clients that start a session: a very long word follows "
             "0123456789012345678901234567890123456789012345678901234567890123456789 end";
    default: return "Help " + std::to_string(id);
  }
}

TEST_F(SwitchTableTest, UsageTextPadsAndWrapsHelp) {
  SetSwitchTextSource(&FakeTexts);
  table_.Accept(SW_DBG);
  table_.Accept(SW_ACC);
  table_.Accept(SW_DCS);  // not listed
  // Help that does not fit goes on below itself at column 18. The line break inside the DBG help
  // becomes a space, and the long word moves to the next line whole instead of being cut. ACC
  // comes first although DBG was accepted first.
  const std::string expectedShort =
      "\n"
      "/ACC=<n>          Clients that start a session: a very long word follows\n"
      "                  0123456789012345678901234567890123456789012345678901234567890123456789 end\n"
      "/DBG[=<file>]     Debug output. The value names the file; without one it goes\n"
      "                  to the working folder of the engine.\n";
  ZKRESULT code = 0;
  EXPECT_EQ(expectedShort, Parse({"/?"}, &code));
  EXPECT_EQ(SWITCH_PARSE_HELP, code);
  EXPECT_EQ(expectedShort, Parse({"/h"}, &code));
  // An argument without a switch sign also brings the short usage text, but with the code for a
  // malformed line in place of the one for help.
  EXPECT_EQ(expectedShort, Parse({"ACC"}, &code));
  EXPECT_EQ(SWITCH_PARSE_MALFORMED, code);
  // The long form adds accepted switches that are not listed, such as DCS, and UOBB, which needs
  // no Accept call.
  const std::string longForm = Parse({"/h+"}, &code);
  EXPECT_EQ(SWITCH_PARSE_HELP, code);
  EXPECT_NE(std::string::npos, longForm.find("/DCS=<n>          Help 522\n"));
  // FakeTexts answers every id, so these question marks come from the usage code and not from the
  // text source.
  EXPECT_NE(std::string::npos, longForm.find("/UOBB             ???\n"));
  EXPECT_EQ(longForm, Parse({"/?*"}, &code));
}

TEST_F(SwitchTableTest, LongUsageOfEverySwitchIsWhole) {
  SetSwitchTextSource([](std::uint32_t id) -> std::string {
    return "A help text long enough to wrap over two lines of the usage text, for switch " + std::to_string(id);
  });
  for (std::size_t i = 0; i < SWITCH_COUNT; ++i) table_.Accept(GetSwitchRecords()[i].id);
  ZKRESULT code = 0;
  const std::string text = Parse({"/?*"}, &code);
  // The text must be able to grow past 8192 bytes without being cut.
  EXPECT_GT(text.size(), 8192u);
  std::size_t entries = 0;
  // Each entry starts a new line with a slash, and the help text above holds neither, so counting
  // this pair counts the entries.
  for (std::size_t at = text.find("\n/"); at != std::string::npos; at = text.find("\n/", at + 1)) ++entries;
  EXPECT_EQ(SWITCH_COUNT, entries);
  // SWP gets neither a placeholder nor padding: its help follows the equals sign directly.
  EXPECT_NE(std::string::npos, text.find("/SWP=A help text"));
}

TEST(SwitchRedaction, PasswordValuesAreHidden) {
  // Whatever follows PWD is hidden, with or without a separator, while the sign, the letter case
  // and the separator stay as typed. With no value there is nothing to hide, and PWD as the value
  // of another switch is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"/PWD=secret", "/PWD=<hidden>"}, {"-pwd:secret", "-pwd:<hidden>"}, {"/PWDsecret", "/PWD<hidden>"},
      {"/PWD=", "/PWD="},               {"/PWD", "/PWD"},                 {"PWD=secret", "PWD=<hidden>"},
      {"/IMG=PWD", "/IMG=PWD"},         {"/PW=x", "/PW=x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, RedactSwitchArgument(in)) << in;
}

}  // namespace
