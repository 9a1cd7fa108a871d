/*
 * Checks how an engine error code becomes text for the user, first as code page 932 bytes and then
 * as a question put to the user interface. The formatting tests run FormatErrorMessage through
 * Message, which copies and frees the buffer and converts it to UTF-8, so that the expected texts
 * can stand here in readable form. The ShowEngineError tests install a recording interface and
 * look at what was asked. That interface and the switch table are reached through global state, so
 * a test that sets them has to put them back.
 */
#include "foundation/error_message.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/switch_table.h"
#include "foundation/ui_interface.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

// Code page 932 to UTF-8 by the C library's converter, an independent reader of our bytes;
// nullopt when the bytes are not valid code page 932.
std::optional<std::string> Cp932ToUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Three bytes of room for each input byte are enough: a half-width katakana grows from one byte
  // to three, a double-byte kana from two to three.
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // The converter also fails on a lead byte at the very end that has no trail byte, which is how
  // the cutting test notices a split character.
  if (r == static_cast<std::size_t>(-1)) return std::nullopt;
  // iconv lowers outLeft by what it wrote. For the two bytes of "あ" there are 10 bytes of room, 7
  // stay unused and the result is 3 bytes long.
  out.resize(out.size() - outLeft);
  return out;
}

// The message of FormatErrorMessage in UTF-8, freeing the engine's buffer.
std::optional<std::string> Message(ZKRESULT code, std::uint32_t kind, MSG_PARAM arg, MSG_PARAM arg2) {
  char* m = FormatErrorMessage(code, 0, kind, arg, arg2);
  // A missing message and invalid bytes both end as nullopt, which equals none of the expected
  // texts.
  if (!m) return std::nullopt;
  // The copy has to be made before the buffer is freed.
  std::string bytes(m);
  zkFreeMemory(m);
  return Cp932ToUtf8(bytes);
}

// Kinds 1, 2 and 3 fill in the parameters, while kind 0 leaves the conversion in the text as it
// is. A code without a text still gives its heading line.
TEST(FormatErrorMessage, FillsTheTextOfTheCodeUnderItsHeading) {
  struct Case {
    ZKRESULT code;
    std::uint32_t kind;
    MSG_PARAM arg, arg2;
    const char* expected;
  };
  const Case cases[] = {
      {990, 1, 7u, {}, "エラー #990 \nエラー#7を回復できません"},
      {902, 2, 1u, 4000000000u, "エラー #902 \nテストエラー ULONG1 = 1 と ULONG2 = 4000000000"},
      {745, 1, 0xFFFFFFFFu, {}, "エラー #745 \nエラー : -1\n"},  // declared signed
      {193, 3, "C:\\LIB\\X.DLL", {}, "エラー #193 \nDLLの読み込みエラー 'C:\\LIB\\X.DLL'"},
      {193, 1, "Y.DLL", {}, "エラー #193 \nDLLの読み込みエラー 'Y.DLL'"},
      {990, 0, 7u, {}, "エラー #990 \nエラー#%luを回復できません"},  // other kinds keep the text
      {983, 1, 5u, {}, "エラー #983 \n多くのエラーが見つかった為、\n処理を中断しました。"},  // extra ignored
      {5, 1, 1u, {}, "エラー #5 \n"},
      {4001, 0, {}, {}, "エラー #4001 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(std::optional<std::string>(c.expected), Message(c.code, c.kind, c.arg, c.arg2));
  }
}

// A parameter whose type or number does not suit the text prints as <?>, and the rest of the
// message stays whole.
TEST(FormatErrorMessage, ParametersThatDoNotFitPrintAsMarks) {
  static const char kText[] = "abc";
  struct Case {
    const char* name;
    ZKRESULT code;
    std::uint32_t kind;
    MSG_PARAM arg, arg2;
    const char* expected;
  };
  const Case cases[] = {
      {"number for a text", 193, 1, 0x1234u, {}, "エラー #193 \nDLLの読み込みエラー '<?>'"},
      {"text for a number", 990, 1, kText, {}, "エラー #990 \nエラー#<?>を回復できません"},
      {"one parameter for two", 902, 1, 1u, 2u, "エラー #902 \nテストエラー ULONG1 = 1 と ULONG2 = <?>"},
      {"second one missing", 902, 2, 1u, {}, "エラー #902 \nテストエラー ULONG1 = 1 と ULONG2 = <?>"},
      {"text kind with a number", 193, 3, 9u, {}, "エラー #193 \nDLLの読み込みエラー '<?>'"},
      {"no parameter at all", 990, 1, {}, {}, "エラー #990 \nエラー#<?>を回復できません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::optional<std::string>(c.expected), Message(c.code, c.kind, c.arg, c.arg2));
  }
}

TEST(FormatErrorMessage, LongParametersAreCutWithoutSplittingACharacter) {
  const std::string prefix = "エラー #193 \nDLLの読み込みエラー '";
  // The message part is cut at 999 bytes; a double-byte character that would cross it is left out.
  struct Case {
    std::string param;  // code page 932
    std::size_t messageBytes;
  };
  const std::string wide(2000, 'A');
  std::string kana;
  for (int i = 0; i < 1000; ++i) kana += "\x82\xa0";  // "あ"
  // The text before the parameter is 21 bytes in code page 932: kana after it end at 999 exactly,
  // kana after one more byte would cross it.
  for (const Case& c : {Case{wide, 999}, Case{kana, 999}, Case{"B" + kana, 998}}) {
    // With 21 bytes before the parameter, 978 are left: exactly 489 kana. After the extra "B"
    // there are 977, so 488 kana fit and the message part ends at 998.
    char* m = FormatErrorMessage(193, 0, 1, c.param.c_str(), MSG_PARAM());
    ASSERT_NE(nullptr, m);
    const std::string bytes(m);
    zkFreeMemory(m);
    const auto utf8 = Cp932ToUtf8(bytes);
    ASSERT_TRUE(utf8.has_value()) << "not valid code page 932";
    EXPECT_EQ(0u, utf8->rfind(prefix, 0));
    const std::string heading = "\x83\x47\x83\x89\x81\x5b #193 \n";  // "エラー #193 \n"
    // Sizes are compared in code page 932 bytes, where the limit applies. The heading has 13 bytes
    // and is not part of the 999, so a full message is 1012 bytes long.
    EXPECT_EQ(heading.size() + c.messageBytes, bytes.size());
  }
}

TEST(GetErrorText, TextsOfCodesWithAndWithoutOne) {
  ASSERT_TRUE(zktest::LoadStandardCodePages());
  EXPECT_EQ(std::u16string(u"多くのエラーが見つかった為、\n処理を中断しました。"),
            std::u16string(GetErrorText(983).c_wstr()));
  for (ZKRESULT code : {5u, 4001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(0u, GetErrorText(code).Length());
  }
}

// A user interface that records its questions.
struct RecordingInterface : UIInterface {
  struct Question {
    std::u16string caption, text;
    std::uint32_t kind, defaultAnswer, buttons;
  };
  std::uint32_t AskQuestion(const std::u16string& caption, const std::u16string& text, std::uint32_t kind,
                            std::uint32_t defaultAnswer, std::uint32_t buttons) override {
    questions.push_back({caption, text, kind, defaultAnswer, buttons});
    return 1;
  }
  std::vector<Question> questions;
};

struct ShowEngineErrorTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(zktest::LoadStandardCodePages());
    SetUIInterface(&ui);
  }
  // Runs while ui still exists, so the global interface pointer does not outlive the object it
  // points to.
  void TearDown() override { SetUIInterface(nullptr); }
  RecordingInterface ui;
};

TEST_F(ShowEngineErrorTest, ShowsTheMessageAsAnErrorQuestion) {
  EXPECT_EQ(ZK_OK, ShowEngineError(990, 0x60, 1, 7u, MSG_PARAM()));
  ASSERT_EQ(1u, ui.questions.size());
  const auto& q = ui.questions[0];
  EXPECT_EQ(u"エラー", q.caption);
  EXPECT_EQ(u"エラー #990 \nエラー#7を回復できません", q.text);
  EXPECT_EQ(UIInterface::kErrorKind, q.kind);
  EXPECT_EQ(1u, q.defaultAnswer);
  EXPECT_EQ(1u, q.buttons);
}

// A cancel by the user counts as handled: the call reports ZK_OK but asks nothing.
TEST_F(ShowEngineErrorTest, UserCancelIsNeverShown) {
  EXPECT_EQ(ZK_OK, ShowEngineError(ERR_USER_CANCELLED, 0x60, 0, MSG_PARAM(), MSG_PARAM()));
  EXPECT_TRUE(ui.questions.empty());
}

TEST_F(ShowEngineErrorTest, NoMessagesSwitchSilencesEveryError) {
  SWITCH_TABLE switches;
  SWITCH_TABLE* previous = theSwitchTable;
  // The global now points at a local table. The checks below are EXPECTs so that the test runs on
  // to the line that restores it; a fatal assertion would return early and leave the pointer
  // dangling.
  theSwitchTable = &switches;
  switches.Set(SW_NMD);
  EXPECT_EQ(ZK_OK, ShowEngineError(983, 0x60, 0, MSG_PARAM(), MSG_PARAM()));
  EXPECT_TRUE(ui.questions.empty());
  // The same call now asks its question, which shows that the silence before came from the switch
  // and not from the code.
  switches.Clear(SW_NMD);
  EXPECT_EQ(ZK_OK, ShowEngineError(983, 0x60, 0, MSG_PARAM(), MSG_PARAM()));
  EXPECT_EQ(1u, ui.questions.size());
  theSwitchTable = previous;
}

// Runs without the fixture, so no recording interface is installed and the call still has to
// succeed.
TEST(ShowEngineError, WithoutAnInstalledInterfaceTheBaseOneAnswers) {
  EXPECT_NE(nullptr, GetUIInterface());
  EXPECT_EQ(ZK_OK, ShowEngineError(983, 0x60, 0, MSG_PARAM(), MSG_PARAM()));
}

}  // namespace
