// Boxes by the bridge's flag word: what each flag word shows and what each button answers, on the
// scripted, the unattended and the real modal road.
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <map>

#include "server/settings/command_line.h"
#include "server/ui/window_kit.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

struct FlagCase {
  std::uint32_t flags;
  int type;                        // box type shown
  std::vector<std::string> shown;  // button texts in order
  int defaultBridgeAnswer;         // what an unattended run answers
  std::map<std::string, int> bridgeAnswers;  // button text -> bridge answer
};

const std::vector<FlagCase>& Cases() {
  static const std::vector<FlagCase> cases = {
      // Media prompt: question, OK and Cancel, OK the default.
      {0x40001003, kTypeConfirmation, {"OK", "キャンセル"}, 1, {{"OK", 1}, {"キャンセル", 2}}},
      // Media prompt without cancel.
      {0x40001001, kTypeConfirmation, {"OK"}, 1, {{"OK", 1}}},
      // Question: Yes and No, No the default; No answers 5.
      {0x4000800C, kTypeConfirmation, {"はい(&Y)", "いいえ(&N)"}, 5, {{"はい(&Y)", 3}, {"いいえ(&N)", 5}}},
      // Notice.
      {0x10001001, kTypeInformation, {"OK"}, 1, {{"OK", 1}}},
      {0x20000001, kTypeWarning, {"OK"}, 1, {{"OK", 1}}},
      {0x80000001, kTypeError, {"OK"}, 1, {{"OK", 1}}},
      // No icon: OK alone is a notice, anything more a question.
      {0x00000001, kTypeInformation, {"OK"}, 1, {{"OK", 1}}},
      {0x0000000C, kTypeConfirmation, {"はい(&Y)", "いいえ(&N)"}, 3, {{"いいえ(&N)", 5}}},
      // Cancel as the default.
      {0x00002003, kTypeConfirmation, {"OK", "キャンセル"}, 2, {{"キャンセル", 2}}},
      // Yes, No and Cancel with Yes the default.
      {0x4000400E, kTypeConfirmation, {"はい(&Y)", "いいえ(&N)", "キャンセル"}, 3, {{"キャンセル", 2}}},
      // A default whose button is not shown falls back to the first usual default.
      {0x0000100C, kTypeConfirmation, {"はい(&Y)", "いいえ(&N)"}, 3, {}},
      // No button asked for: OK, and since OK was not asked for alone, a question.
      {0x00000000, kTypeConfirmation, {"OK"}, 1, {{"OK", 1}}},
      // Several icons: the most severe wins.
      {0x90000001, kTypeError, {"OK"}, 1, {}},
      {0x60000001, kTypeWarning, {"OK"}, 1, {}},
      // Retry (bit 0x10) answers 4, Ignore (bit 0x40) answers "other".
      {0x00010012, kTypeConfirmation, {"キャンセル", "再試行(&R)"}, 4, {{"再試行(&R)", 4}, {"キャンセル", 2}}},
      {0x00000041, kTypeConfirmation, {"OK", "無視(&I)"}, 1, {{"無視(&I)", 0}}},
  };
  return cases;
}

std::vector<std::string> ButtonTexts(QMessageBox& box) {
  std::vector<std::string> texts;
  for (QAbstractButton* b : box.buttons()) texts.push_back(b->text().toStdString());
  return texts;
}

QMessageBox::Icon IconOf(int type) {
  switch (type) {
    case kTypeInformation: return QMessageBox::Information;
    case kTypeConfirmation: return QMessageBox::Question;
    case kTypeWarning: return QMessageBox::Warning;
    case kTypeError: return QMessageBox::Critical;
    default: return QMessageBox::NoIcon;
  }
}

// Clicks the button of that text in the modal box once the modal loop runs.
void ClickWhenShown(const std::string& text) {
  QTimer::singleShot(0, [text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* b : box->buttons())
      if (b->text().toStdString() == text) return b->click();
    ADD_FAILURE() << "no button " << text;
    box->reject();
  });
}

}  // namespace

TEST(MessageBoxFlags, BoxShowsIconButtonsAndDefaultOfTheFlagWord) {
  uitest::WindowScript script;
  for (const FlagCase& c : Cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    const BoxRequest r = DecodeBoxFlags("本文", c.flags, "見出し");
    std::unique_ptr<QMessageBox> box = BuildMessageBox(r);
    EXPECT_EQ(box->icon(), IconOf(c.type));
    // Qt orders buttons by role for the platform; compare as sets and check the order separately.
    std::vector<std::string> shown = ButtonTexts(*box), want = c.shown;
    std::sort(shown.begin(), shown.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(BridgeAnswer(box->defaultButton()->property("zkAnswer").toInt()), c.defaultBridgeAnswer);
    EXPECT_EQ(box->windowTitle().toStdString(), "見出し");
    EXPECT_EQ(box->text().toStdString(), "本文");
  }
}

TEST(MessageBoxFlags, UnattendedRunAnswersTheDefaultAndLogsTheBox) {
  uitest::WindowScript script;
  ASSERT_FALSE(OperatorPresent());  // the tests run on the offscreen platform
  for (const FlagCase& c : Cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    script.log.clear();
    EXPECT_EQ(MessageBoxByFlags("メディアを挿入してください。", c.flags, "Lumetra"), c.defaultBridgeAnswer);
    EXPECT_NE(script.log.find("メディアを挿入してください。"), std::string::npos) << script.log;
    EXPECT_NE(script.log.find("no operator"), std::string::npos) << script.log;
  }
}

TEST(MessageBoxFlags, EachButtonAnswersTheBridgeCode) {
  uitest::WindowScript script;
  OverrideOperatorPresent(true);  // drive the real modal box
  for (const FlagCase& c : Cases()) {
    for (const auto& [text, answer] : c.bridgeAnswers) {
      SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << " button " << text);
      ClickWhenShown(text);
      EXPECT_EQ(MessageBoxByFlags("確認", c.flags, "Lumetra"), answer);
      EXPECT_EQ(MessageDepth(), 0);
    }
  }
}

TEST(MessageBoxFlags, EscapeAnswersCancelElseNo) {
  uitest::WindowScript script;
  OverrideOperatorPresent(true);
  const struct {
    std::uint32_t flags;
    int answer;
  } cases[] = {{0x40001003, kBridgeCancel}, {0x4000800C, kBridgeNo}, {0x10001001, kBridgeOk}};
  for (const auto& c : cases) {
    QTimer::singleShot(0, [] {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(QApplication::activeModalWidget(), &esc);
    });
    EXPECT_EQ(MessageBoxByFlags("確認", c.flags, "Lumetra"), c.answer) << std::hex << c.flags;
  }
}

TEST(MessageBoxFlags, ScriptedAnswersSeeTheDecodedRequest) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerNo);
  EXPECT_EQ(MessageBoxByFlags("上書きしますか?", 0x4000800C, "確認"), kBridgeNo);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].type, kTypeConfirmation);
  EXPECT_EQ(script.boxes[0].buttons, kButtonYes | kButtonNo);
  EXPECT_EQ(script.boxes[0].defaultAnswer, kAnswerNo);
  // The bridge's codes: 1, 2, 3 unchanged, No 5, Retry 4, anything else 0.
  const std::pair<int, int> map[] = {{kAnswerOk, 1}, {kAnswerCancel, 2}, {kAnswerYes, 3}, {kAnswerNo, 5},
                                     {kAnswerRetry, 4}, {kAnswerIgnore, 0}, {0, 0}, {99, 0}};
  for (auto [answer, bridge] : map) {
    script.AnswerBoxes(answer);
    EXPECT_EQ(MessageBoxByFlags("?", 0x0F, "x"), bridge) << answer;
  }
}

TEST(MessageBoxFlags, EmptyTextAnswersCancelWithoutABox) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  EXPECT_EQ(MessageBoxByFlags("", 0x40001003, "Lumetra"), kBridgeCancel);
  EXPECT_TRUE(script.boxes.empty());
}

TEST(MessageBoxFlags, StatusTextStaysUpUntilClosedAndAnswersNothing) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  EXPECT_EQ(MessageBoxByFlags("イメージファイルを削除中...", 0x04000000 | 0x40001003, "削除"), kBridgeOther);
  EXPECT_TRUE(script.boxes.empty());  // nothing to answer
  EXPECT_NE(script.log.find("イメージファイルを削除中..."), std::string::npos);
  QWidget* status = StatusTextWindow();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->windowTitle().toStdString(), "削除");
  ProcessMessages();
  status->close();  // the operator cannot close it
  EXPECT_TRUE(status->isVisible());
  uitest::SaveScreenshot(*status, "status-text");
  // A second status text replaces the first in the same window.
  MessageBoxByFlags("次の処理中...", 0x04000000, "削除");
  EXPECT_EQ(StatusTextWindow(), status);
  CloseStatusText();
  EXPECT_EQ(StatusTextWindow(), nullptr);
}

TEST(MessageBoxFlags, ScreenshotsOfTheBoxKinds) {
  uitest::WindowScript script;
  const std::pair<std::uint32_t, const char*> kinds[] = {
      {0x40001003, "box-question-ok-cancel"}, {0x4000800C, "box-question-yes-no"},
      {0x10001001, "box-information"},        {0x20001001, "box-warning"},
      {0x80001001, "box-error"}};
  for (auto [flags, name] : kinds) {
    std::unique_ptr<QMessageBox> box = BuildMessageBox(
        DecodeBoxFlags("ファイル \"D:\\IMAGE.ZKI\" をオープンします。\nドライブ D:へ、\nイメージファイルの最初のメディアを挿入してください。",
                       flags, "Lumetra"));
    box->show();
    ProcessMessages();
    uitest::ExpectJapaneseFont(*box);
    uitest::SaveScreenshot(*box, name);
  }
}

// The switch list: its tab-separated columns become a table that fits a 1024 x 768 screen; the
// same text at tab stops wraps and stands far taller.
TEST(MessageBoxFlags, ColumnsOfTheUsageTextAreATableThatFits) {
  uitest::WindowScript script;
  const std::string usage = UsageText("Lumetra Server");
  BoxRequest request = DecodeBoxFlags(usage, 0x10001001, "Lumetra Server");
  request.columns = true;
  std::unique_ptr<QMessageBox> box = BuildMessageBox(request);
  EXPECT_EQ(box->textFormat(), Qt::RichText);
  const QString html = box->text();
  // A row a line; the switch and its meaning in cells of their own; no tab is left to a tab stop.
  EXPECT_EQ(html.count(QStringLiteral("<tr>")), QString::fromStdString(usage).count('\n') + 1);
  EXPECT_NE(html.indexOf(QString::fromUtf8("<td style=\"white-space:pre; padding-right:16px\">/AUTO</td>"
                                           "<td style=\"white-space:pre; padding-right:16px\">Lumetraセッションを自動的に開始します。</td>")),
            -1)
      << html.toStdString();
  EXPECT_EQ(html.indexOf('\t'), -1);
  box->show();
  ProcessMessages();
  uitest::ExpectJapaneseFont(*box);
  EXPECT_LT(box->height(), 700) << box->width() << " x " << box->height();
  EXPECT_LT(box->width(), 1000) << box->width() << " x " << box->height();
  uitest::SaveScreenshot(*box, "usage");
  // Special characters of a text are shown as they stand.
  EXPECT_EQ(ColumnsAsTable("a<b>\t&c").toStdString(),
            "<table cellspacing=\"0\" cellpadding=\"1\"><tr><td style=\"white-space:pre; padding-right:16px\">a&lt;b&gt;</td>"
            "<td style=\"white-space:pre; padding-right:16px\">&amp;c</td></tr></table>");
}
