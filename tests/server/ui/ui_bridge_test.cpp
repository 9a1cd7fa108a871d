// The engine's calls to the user through the window program's bridge: which boxes they show, with
// which texts, and what the engine gets back; what reaches the log and error files; the idle
// registry and the millisecond clock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_mgr.h"
#include "foundation/logging_file.h"
#include "foundation/ui_bridge.h"
#include "foundation/ui_interface.h"
#include "server/ui/formkit_interface.h"
#include "server/ui/idle_clock.h"
#include "server/ui/ui_bridge_thunk.h"
#include "server/ui/window_kit.h"
#include "tests/foundation/code_page_fixture.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

// The text of a log file (UTF-8); empty when there is none.
std::string ReadLog(const std::string& path) {
  // A file that cannot be opened gives a stream already at its end, hence the empty text. Binary
  // mode keeps the \r\n pairs that the tests look for.
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The program's pair installed over scripted answers, with the log and error files in a
// temporary folder.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge gets code page 932 texts and hands on Unicode, so the tables have to be loaded
    // first. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(zktest::LoadStandardCodePages());
    OpenLogFile(folder.File("run.log"), true);
    OpenErrorFile(folder.File("run.err"), true);
    ui = std::make_unique<FormkitInterface>();
    bridge = std::make_unique<UIBridgeThunk>();
    // The lambda reads answer at the moment of the call, so a test can change the button between
    // two boxes without installing a new answerer.
    SetBoxAnswerer([this](const BoxRequest& r) {
      boxes.push_back(r);
      return answer;
    });
  }
  void TearDown() override {
    // Teardown goes in the reverse order of SetUp: the bridge first, then the interface, and the
    // files last, so they are still open while the two objects go.
    bridge.reset();
    ui.reset();
    CloseLogFile();
    CloseErrorFile();
  }
  // Closes the files and answers their texts.
  std::string LogText() {
    // Closing first puts buffered text on the disk. Whatever is logged later no longer reaches the
    // file, so call this after the last step under test. TearDown closes the file again, so a
    // repeated close must do no harm.
    CloseLogFile();
    return ReadLog(folder.File("run.log"));
  }
  std::string ErrorText() {
    CloseErrorFile();
    return ReadLog(folder.File("run.err"));
  }

  uitest::WindowScript script;
  uitest::TempFolder folder;
  std::unique_ptr<FormkitInterface> ui;
  std::unique_ptr<UIBridgeThunk> bridge;
  std::vector<BoxRequest> boxes;
  int answer = kAnswerOk;
};

// The flags carry three things. The top bits choose the box type: 0x4 confirmation, 0x8 error, 0x2
// warning, 0x1 information. The low bits are the buttons, and a middle bit names the default. So
// 0x4000800C is a confirmation with buttons 0xC whose default is No, because of 0x8000. Without
// type bits the buttons decide: 0xC and 0x12 make a question, 0x1 a notice.
TEST_F(BridgeTest, MessageBoxFlagsGiveTheBoxAndTheAnswer) {
  struct Case {
    const char* name;
    const char* text;
    std::uint32_t flags;
    int scripted;         // the operator's button (kAnswer...)
    // The engine's numbering differs from the box's: OK is 1, Cancel 2, Yes 3, Retry 4 and No 5; a
    // button outside these gives 0.
    std::uint32_t engineGets;
    bool shown;
    int type;
    std::uint32_t buttons;
    int defaultAnswer;
  };
  // In the three rows without a box the scripted button would give another number than the
  // expected one, for example Yes would give 3 where the status text must give 0. An answer taken
  // from the script by mistake would therefore be noticed.
  const Case cases[] = {
      {"media prompt, OK", "Insert disk 2", 0x40001003, kAnswerOk, 1, true, kTypeConfirmation, 0x3, kAnswerOk},
      {"media prompt, Cancel", "Insert disk 2", 0x40001003, kAnswerCancel, 2, true, kTypeConfirmation, 0x3, kAnswerOk},
      {"question, Yes", "Overwrite?", 0x4000800C, kAnswerYes, 3, true, kTypeConfirmation, 0xC, kAnswerNo},
      {"question, No becomes 5", "Overwrite?", 0x4000800C, kAnswerNo, 5, true, kTypeConfirmation, 0xC, kAnswerNo},
      {"error notice", "Disk failed", 0x80000001, kAnswerOk, 1, true, kTypeError, 0x1, kAnswerOther},
      {"warning notice", "Low space", 0x20000001, kAnswerOk, 1, true, kTypeWarning, 0x1, kAnswerOther},
      {"information notice", "Done", 0x10000001, kAnswerOk, 1, true, kTypeInformation, 0x1, kAnswerOther},
      {"no icon, OK alone is information", "Done", 0x00000001, kAnswerOk, 1, true, kTypeInformation, 0x1,
       kAnswerOther},
      {"no icon, Yes/No is a question", "Go on?", 0x0000000C, kAnswerYes, 3, true, kTypeConfirmation, 0xC,
       kAnswerOther},
      {"retry button answers 4", "Retry?", 0x00010012, kAnswerRetry, 4, true, kTypeConfirmation, 0x12, kAnswerRetry},
      // 0x200 is not among the bits that make a question.
      {"bit 0x40 becomes 0x200, its answer is other", "Skip?", 0x00000041, kAnswerIgnore, 0, true,
       kTypeInformation, 0x201, kAnswerOther},
      {"status only: nothing shown", "Copying...", 0x14000000, kAnswerYes, 0, false, 0, 0, 0},
      {"empty text: Cancel without a box", "", 0x40001003, kAnswerOk, 2, false, 0, 0, 0},
      {"no text: Cancel without a box", nullptr, 0x4000800C, kAnswerYes, 2, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    answer = c.scripted;
    EXPECT_EQ(c.engineGets, bridge->MessageBox(c.text, c.flags, "Caption"));
    ASSERT_EQ(c.shown ? 1u : 0u, boxes.size());
    // Leaves before the text comparisons, which need a recorded box and would otherwise compare a
    // null text in the last row.
    if (!c.shown) continue;
    EXPECT_EQ("Caption", boxes[0].caption);
    EXPECT_EQ(c.text, boxes[0].text);
    EXPECT_EQ(c.type, boxes[0].type);
    EXPECT_EQ(c.buttons, boxes[0].buttons);
    EXPECT_EQ(c.defaultAnswer, boxes[0].defaultAnswer);
  }
  EXPECT_EQ(nullptr, StatusTextWindow());
  bridge->CloseStatusBox();  // nothing is up; closing is harmless
  // Every text, the status message too, is in the log file; the error box alone in the error file.
  const std::string log = LogText();
  for (const char* line : {"Caption\r\nInsert disk 2\r\n", "Caption\r\nOverwrite?\r\n", "Caption\r\nCopying...\r\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  EXPECT_NE(std::string::npos, log.find("answered 5 (scripted)"));  // the window layer's line
  // The whole file is compared, so a warning, a question or a status text that strayed into it
  // would fail the test.
  EXPECT_EQ("Caption\r\nDisk failed\r\n", ErrorText());
}

// The 24 bytes are twelve two-byte characters. They are written as escapes because the source
// itself is UTF-8; the box and the log file must both hold the converted text.
TEST_F(BridgeTest, JapaneseTextsReachTheBoxAsUnicode) {
  // "ディスクを入れてください" in code page 932.
  const std::string cp932 =
      "\x83\x66\x83\x42\x83\x58\x83\x4E\x82\xF0\x93\xFC\x82\xEA\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2";
  EXPECT_EQ(1u, bridge->MessageBox(cp932.c_str(), 0x40001003, "\x83\x65\x83\x58\x83\x67"));  // "テスト"
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("ディスクを入れてください", boxes[0].text);
  EXPECT_EQ("テスト", boxes[0].caption);
  const std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("テスト\r\nディスクを入れてください\r\n")) << log;
}

TEST_F(BridgeTest, EngineMessagesShowOneErrorBoxWithOk) {
  struct Case {
    const char* name;
    std::function<ZKRESULT()> call;
    const char* text;
  };
  // The engine's number goes into the heading and the parameters into the message's placeholders:
  // 990 with 7 gives "#7", while the call without a parameter leaves "%lu" standing. 4000000000 is
  // above the signed 32-bit range, so formatting it as signed would print -294967296.
  const Case cases[] = {
      {"no parameter keeps the text", [this] { return bridge->ShowMessage(990, 0x60); },
       "エラー #990 \nエラー#%luを回復できません"},
      {"one parameter", [this] { return bridge->ShowMessage1(990, 0x60, 7u); }, "エラー #990 \nエラー#7を回復できません"},
      {"two parameters", [this] { return bridge->ShowMessage2(902, 0x60, 1u, 4000000000u); },
       "エラー #902 \nテストエラー ULONG1 = 1 と ULONG2 = 4000000000"},
      {"text parameter", [this] { return bridge->ShowMessage1(193, 0x60, "Y.DLL"); },
       "エラー #193 \nDLLの読み込みエラー 'Y.DLL'"},
  };
  // Cancel would count as 2 in a MessageBox call, so ZK_OK below shows that the button is not
  // passed on.
  answer = kAnswerCancel;  // whatever the operator presses, the engine gets 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    EXPECT_EQ(ZK_OK, c.call());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("エラー", boxes[0].caption);
    EXPECT_EQ(c.text, boxes[0].text);
    EXPECT_EQ(kTypeError, boxes[0].type);
    EXPECT_EQ(kButtonOk, boxes[0].buttons);
  }
  // Error messages go to the error file as well.
  EXPECT_NE(std::string::npos, ErrorText().find("エラー\r\nエラー #990 \nエラー#7を回復できません\r\n"));
}

TEST_F(BridgeTest, ErrorsAreShownAndFixesDeclined) {
  ZKERRORMGR mgr;
  struct Case {
    const char* name;
    std::uint32_t fixable;
    std::uint32_t code;
  };
  const Case cases[] = {{"fixable: asked, not fixed", 1, 990}, {"fatal: shown only", 2, 902}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    answer = kAnswerOk;
    ZKERROR_HANDLE h = 0;
    // Both kinds of error come back as cancelled after one box, although the operator pressed OK:
    // the bridge shows the error but does not offer a repair.
    EXPECT_EQ(ERR_USER_CANCELLED, LogFixableError1(&mgr, c.fixable, ZKERROR_KIND_ENGINE_FIX, c.code, 64, 7, &h));
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("エラー", boxes[0].caption);
    EXPECT_EQ(kTypeError, boxes[0].type);
    ZKERRORHANDLER handler(h);
    // The handle must lead to a stored error even though nothing was repaired; its flag stays 0.
    ASSERT_NE(nullptr, handler.FixedFlag());
    EXPECT_EQ(0u, *handler.FixedFlag());
  }
  // AskFix alone: the message, no fix, the chosen value untouched.
  boxes.clear();
  const std::uint32_t values[] = {1, 2};
  std::uint32_t chosen = 77;
  // One parameter is given and the second is an empty MSG_PARAM. The start value 77 is not among
  // the offered values, so a write to chosen, even of a valid choice, would be seen.
  EXPECT_EQ(0u, bridge->AskFix(990, 64, 1, 9u, MSG_PARAM(), values, 2, &chosen));
  EXPECT_EQ(77u, chosen);
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("エラー #990 \nエラー#9を回復できません", boxes[0].text);
  // A call without an error handle is refused with an error code.
  EXPECT_EQ(ERR_INVALID_PARAMETER, bridge->HandleError(ZKERROR_NO_HANDLE));

  bridge->ReportFix(5, 1);
  // Both files are closed and read once, after the last report, because later lines would not
  // reach them.
  const std::string log = LogText();
  const std::string err = ErrorText();
  for (const std::string* file : {&log, &err}) {
    EXPECT_NE(std::string::npos, file->find("Error 990 not fixed\r\n"));
    // The text looked for is the English report line. The message box for 902 is logged too, but
    // under its Japanese heading, so it does not match.
    EXPECT_EQ(std::string::npos, file->find("Error 902"));  // a fatal error is not a fix
    EXPECT_NE(std::string::npos, file->find("Error 5 fixed\r\n"));
  }
}

TEST_F(BridgeTest, SecondQuestionFormAnswersNoWithoutABox) {
  // The call goes through the installed interface, not the bridge. It answers 4 by itself without
  // consulting the scripted answer, and the question still leaves its text in the log.
  EXPECT_EQ(4u, GetUIInterface()->AskQuestion2(u"Cap", u"Question two", 1, 2, 2));
  EXPECT_TRUE(boxes.empty());
  EXPECT_NE(std::string::npos, LogText().find("Cap\r\nQuestion two\r\n"));
}

// Edition settings of a test: values by key, with a count of reads.
struct FakeFeatures : BRIDGE_FEATURES {
  std::map<std::string, std::string> texts;
  int asyncMouse = 0;
  // Counts text reads alone; GetInt leaves it unchanged.
  int reads = 0;
  int GetInt(const char*, const char* key, int defaultValue) override {
    return std::string(key) == "AsyncMouseMovement" ? asyncMouse : defaultValue;
  }
  void GetString(const char* section, const char* key, const char* defaultText, char* buffer,
                 std::uint32_t length) override {
    ++reads;
    EXPECT_STREQ("DLFeatures", section);
    auto it = texts.find(key);
    // The test's value is passed to the base class as the default text, so the base class does the
    // copying into the buffer and its length limit applies to the test's values as well.
    BRIDGE_FEATURES::GetString(section, key, it == texts.end() ? defaultText : it->second.c_str(), buffer, length);
  }
};

TEST(UIBridgeThunk, InstallsItselfForItsLifetime) {
  uitest::WindowScript script;
  // What was installed before is remembered because the two objects must put it back, whatever it
  // was. They are destroyed in reverse order at the end of the inner block.
  UIBRIDGE* const before = GetUIBridge();
  UIInterface* const uiBefore = GetUIInterface();
  {
    FormkitInterface ui;
    UIBridgeThunk bridge;
    EXPECT_EQ(&bridge, GetUIBridge());
    EXPECT_EQ(&ui, GetUIInterface());
    EXPECT_STREQ("The Program", bridge.GetProductName());
    EXPECT_STREQ("The Program", bridge.GetProductShortName());
    EXPECT_STREQ("1.0", bridge.GetVersionNumber());
    EXPECT_EQ(0u, bridge.IdleRegistered());
  }
  EXPECT_EQ(before, GetUIBridge());
  EXPECT_EQ(uiBefore, GetUIInterface());
  EXPECT_NE(nullptr, GetUIBridge());  // the engine never finds a null bridge
}

// The texts are longer than their buffers: 300 characters come back as 254 and 100 as 63. The
// second round must be served from what the first one kept, so three texts cost three reads and
// not six.
TEST(UIBridgeThunk, ProductTextsAreReadOnceAndCutToTheirBuffers) {
  FakeFeatures features;
  features.texts = {{"ProductName", std::string(300, 'P')},
                    {"ProductShortName", std::string(100, 'S')},
                    {"VersionNumber", "12.5"}};
  UIBridgeThunk bridge(&features);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(std::string(254, 'P'), bridge.GetProductName());
    EXPECT_EQ(std::string(63, 'S'), bridge.GetProductShortName());
    EXPECT_STREQ("12.5", bridge.GetVersionNumber());
  }
  EXPECT_EQ(3, features.reads);
}

TEST(UIBridgeThunk, ClockCallbackIsRegisteredWhenAsked) {
  FakeFeatures features;
  features.asyncMouse = 1;
  auto bridge = std::make_unique<UIBridgeThunk>(&features);
  // The address is kept because it is half of the registration's key. After reset() it serves for
  // the lookup alone and is not followed.
  void* const context = bridge.get();
  EXPECT_EQ(1u, bridge->IdleRegistered());
  EXPECT_EQ(1u, IdleCallbackCount(&UIBridgeThunk::ClockCallback, context));
  // The clock base is 0: the callback reads the clock itself.
  const std::uint32_t before = GetMillisecondClock();
  const std::uint32_t tick = UIBridgeThunk::ClockCallback(context);
  // The two readings are taken one after the other, so a callback that returned the wrong value or
  // another time base would almost surely land outside this minute.
  EXPECT_LT(MillisecondsBetween(before, tick), 60000u);
  // The destructor has to withdraw the registration, or a later walk would hand a dead object to
  // the callback.
  bridge.reset();
  EXPECT_EQ(0u, IdleCallbackCount(&UIBridgeThunk::ClockCallback, context));
}

// The tests use these two functions as keys and do not call them.
std::uint32_t CallbackA(void*) { return 1; }
std::uint32_t CallbackB(void*) { return 2; }

TEST(IdleCallbacks, RegistrationsAreCountedPerPair) {
  int x = 0, y = 0;
  EXPECT_EQ(1, RegisterIdleCallback(CallbackA, &x));
  // The same pair again adds to its count, making it 2, so the first unregister below leaves 1 and
  // the second removes it.
  EXPECT_EQ(1, RegisterIdleCallback(CallbackA, &x));
  EXPECT_EQ(1, RegisterIdleCallback(CallbackA, &y));  // another context is another pair
  UnregisterIdleCallback(CallbackA, &x);
  EXPECT_EQ(1u, IdleCallbackCount(CallbackA, &x));
  UnregisterIdleCallback(CallbackB, &x);  // unknown: ignored
  UnregisterIdleCallback(CallbackA, &x);
  EXPECT_EQ(0u, IdleCallbackCount(CallbackA, &x));
  UnregisterIdleCallback(CallbackA, &x);  // already gone: ignored
  EXPECT_EQ(1u, IdleCallbackCount(CallbackA, &y));
  // The registry is shared by the whole program. An entry left here would also appear in the walk
  // of the next test, which compares the complete list.
  UnregisterIdleCallback(CallbackA, &y);
  EXPECT_EQ(0u, IdleCallbackCount(CallbackA, &y));
}

// The list runs c, b, a, newest first. While at c, the visitor removes both c and b, so the walk
// must neither follow a link of a removed node nor visit b, and must still reach a.
TEST(IdleCallbacks, AWalkSurvivesUnregisteringTheNodeItVisits) {
  int a = 0, b = 0, c = 0;
  RegisterIdleCallback(CallbackA, &a);
  RegisterIdleCallback(CallbackA, &b);
  RegisterIdleCallback(CallbackB, &c);
  std::vector<void*> visited;
  ForEachIdleCallback([&](IDLE_CALLBACK callback, void* context) {
    visited.push_back(context);
    if (context == &c) {
      UnregisterIdleCallback(callback, context);  // the node under the walk
      UnregisterIdleCallback(CallbackA, &b);      // and the next one
    }
  });
  EXPECT_EQ((std::vector<void*>{&c, &a}), visited);  // newest first, the removed one skipped
  visited.clear();
  ForEachIdleCallback([&](IDLE_CALLBACK, void* context) { visited.push_back(context); });
  EXPECT_EQ((std::vector<void*>{&a}), visited);
  UnregisterIdleCallback(CallbackA, &a);
}

TEST(MillisecondClock, CountsFrom1601In32Bits) {
  EXPECT_EQ(817260544u, MillisecondClockFromUnix(0));  // 11644473600000 mod 2^32
  EXPECT_EQ(817260544u + 1000u, MillisecondClockFromUnix(1000));
  // A reading just before the wrap and one after it: the difference is still the elapsed time.
  const std::int64_t nearWrap = 0xFFFFFFF0LL - 817260544LL;
  const std::uint32_t early = MillisecondClockFromUnix(nearWrap);
  const std::uint32_t late = MillisecondClockFromUnix(nearWrap + 32);
  EXPECT_EQ(0xFFFFFFF0u, early);
  EXPECT_LT(late, early);
  EXPECT_EQ(32u, MillisecondsBetween(early, late));
  EXPECT_EQ(0xFFFFFFFFu - 31u, MillisecondsBetween(late, early));  // the other way round: almost a full cycle
}

}  // namespace
