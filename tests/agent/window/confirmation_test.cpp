// The question before a shutdown or a command: its texts, Yes and No, the countdown to the
// no-response choice on a hand-driven clock, and the way from the agent's socket to the dialog and
// back.
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/agent_app.h"
#include "agent/window/status_window.h"
#include "agent/window/window_texts.h"
#include "window_test_support.h"

namespace {

using agentwin::ConfirmDialog;
using agentwin_test::FAKE_TICKER;

// The callback is set before Begin, so no answer can be missed. The dialog keeps a plain pointer
// to answers, which therefore has to outlive it; the tests declare the vector before the dialog,
// and it is destroyed after it.
std::unique_ptr<ConfirmDialog> Make(bool shutdownWording, int seconds, std::shared_ptr<FAKE_TICKER::STATE> state,
                                    std::vector<ConfirmDialog::RESULT>* answers) {
  agentwin_test::EnsureApp();
  auto dialog = std::make_unique<ConfirmDialog>(shutdownWording, seconds, std::make_unique<FAKE_TICKER>(state));
  dialog->onAnswer = [answers](ConfirmDialog::RESULT r) { answers->push_back(r); };
  dialog->Begin();
  return dialog;
}

TEST(ConfirmDialog, ShowsTheWordingsTextsAndAnswersYesOrNo) {
  struct CASE {
    bool shutdown;
    bool clickYes;
    const char* question;
    const char* time;
    ConfirmDialog::RESULT result;
  } cases[] = {
      {true, true, "This system is going to shutdown. Do you want to continue?",
       "Time remain to shutdown/restart this computer", ConfirmDialog::RESULT::YES},
      {true, false, "This system is going to shutdown. Do you want to continue?",
       "Time remain to shutdown/restart this computer", ConfirmDialog::RESULT::NO},
      {false, true, "This system is going to execute a command. Do you want to continue?",
       "Time remaining before executing command", ConfirmDialog::RESULT::YES},
      {false, false, "This system is going to execute a command. Do you want to continue?",
       "Time remaining before executing command", ConfirmDialog::RESULT::NO},
  };
  // Each wording is answered once with Yes and once with No, on a new dialog with its own ticker
  // state.
  for (const auto& c : cases) {
    auto state = std::make_shared<FAKE_TICKER::STATE>();
    std::vector<ConfirmDialog::RESULT> answers;
    auto dialog = Make(c.shutdown, 30, state, &answers);
    EXPECT_EQ(c.question, dialog->question->text().toStdString());
    EXPECT_EQ(c.time, dialog->timeText->text().toStdString());
    EXPECT_EQ("Orvalis Agent", dialog->windowTitle().toStdString());
    EXPECT_TRUE(dialog->seconds->isReadOnly());
    EXPECT_EQ(1000, state->period);
    // One tick first, so the click falls into a countdown that is already under way.
    state->tick();
    (c.clickYes ? dialog->yes : dialog->no)->click();
    // The size is asserted because the next line reads the first element.
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(c.result, answers[0]);
    EXPECT_TRUE(dialog->Answered());
    EXPECT_FALSE(state->running);
    // A late tick or a second click changes nothing.
    state->tick();
    // The answer is final: the vector must still hold one entry after this click, even in the rows
    // that were answered with No.
    dialog->yes->click();
    EXPECT_EQ(1u, answers.size());
  }
}

// With 30 seconds, tick 1 shows 30 and tick 30 shows 1, and the question is still open. Only tick
// 31 finds 0 left, reports TIMED_OUT, hides the dialog and stops the ticker.
TEST(ConfirmDialog, ThirtySecondsEndTheQuestionUnansweredAtTheThirtyFirstTick) {
  auto state = std::make_shared<FAKE_TICKER::STATE>();
  std::vector<ConfirmDialog::RESULT> answers;
  auto dialog = Make(true, 30, state, &answers);
  for (int tick = 1; tick <= 30; ++tick) {
    state->tick();
    // Each tick shows the seconds left, then counts down.
    EXPECT_EQ(std::to_string(31 - tick), dialog->seconds->text().toStdString()) << tick;
  }
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(dialog->isVisible());
  state->tick();  // the tick that finds 0
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(ConfirmDialog::RESULT::TIMED_OUT, answers[0]);
  // The callback has run, yet Answered stays false: it tells a choice of the user from a countdown
  // that ran out.
  EXPECT_FALSE(dialog->Answered());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(state->running);
}

TEST(ConfirmDialog, EscapeAndTheCloseButtonAnswerNo) {
  auto state = std::make_shared<FAKE_TICKER::STATE>();
  std::vector<ConfirmDialog::RESULT> answers;
  auto dialog = Make(false, 5, state, &answers);
  // Closing the dialog counts as a choice of the user, so it gives NO and not TIMED_OUT, even
  // though no tick has passed.
  dialog->close();
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(ConfirmDialog::RESULT::NO, answers[0]);
}

TEST(ConfirmDialog, ScreenshotsOfBothWordings) {
  for (bool shutdown : {true, false}) {
    auto state = std::make_shared<FAKE_TICKER::STATE>();
    std::vector<ConfirmDialog::RESULT> answers;
    auto dialog = Make(shutdown, 30, state, &answers);
    // Five ticks leave 31 - 5 = 26 in the seconds field, so the picture shows a running countdown.
    for (int i = 0; i < 5; ++i) state->tick();
    const std::string path =
        agentwin_test::SaveScreenshot(*dialog, shutdown ? "agent-confirm-shutdown" : "agent-confirm-execute");
    // The size limit catches an empty or truncated picture; what the picture shows is not checked
    // here.
    EXPECT_TRUE(std::filesystem::file_size(path) > 1000) << path;
  }
}

// The window program connected to a daemon's socket: the daemon's question opens the dialog, and
// the answer given there is what the daemon hears.
class WindowAnswers : public agentwin_test::DaemonTest {
 protected:
  void SetUp() override {
    // The base class starts the server, which has to listen on the socket before the window tries
    // to connect.
    DaemonTest::SetUp();
    client = std::make_unique<agentwin::AGENT_CLIENT>(socketPath);
    window = std::make_unique<agentwin::AgentStatusWindow>(*client, socketPath);
    // This is replaced before Start so that each question gets a hand-driven ticker. Every new
    // dialog puts its own state into the ticker member, so a test drives the latest question only.
    window->makeTicker = [this] {
      ticker = std::make_shared<FAKE_TICKER::STATE>();
      return std::make_unique<FAKE_TICKER>(ticker);
    };
    window->Start();
    ASSERT_TRUE(window->Link().Connected());
  }
  void TearDown() override {
    // The window goes first, while the client it was built on and the server still exist.
    window.reset();
    DaemonTest::TearDown();
  }
  // Asks on another thread, as a session does, and waits for the window's dialog.
  std::future<CONFIRM_ANSWER> Ask(bool shutdownWording, int seconds) {
    auto asked = std::async(std::launch::async, [this, shutdownWording, seconds] {
      return server->Confirm(shutdownWording, seconds);
    });
    EXPECT_TRUE(agentwin_test::SpinUntil([this] { return window->OpenQuestion() != nullptr; }));
    return asked;
  }
  // The future is polled with a wait of zero between rounds of events. A plain get would block the
  // window's own thread, and the answer might never be sent.
  CONFIRM_ANSWER Wait(std::future<CONFIRM_ANSWER>& asked) {
    EXPECT_TRUE(agentwin_test::SpinUntil(
        [&] { return asked.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    return asked.get();
  }

  std::unique_ptr<agentwin::AGENT_CLIENT> client;
  std::unique_ptr<agentwin::AgentStatusWindow> window;
  std::shared_ptr<FAKE_TICKER::STATE> ticker;
};

TEST_F(WindowAnswers, YesNoAndTheCountdownReachTheDaemon) {
  auto asked = Ask(true, 30);
  ConfirmDialog* question = window->OpenQuestion();
  ASSERT_NE(nullptr, question);
  EXPECT_EQ("1034", question->question->objectName().toStdString());
  // The full time is shown before the first tick, not an empty field.
  EXPECT_EQ("30", question->seconds->text().toStdString());
  question->yes->click();
  EXPECT_EQ(CONFIRM_ANSWER::YES, Wait(asked));

  asked = Ask(false, 10);
  ASSERT_NE(nullptr, window->OpenQuestion());
  window->OpenQuestion()->no->click();
  EXPECT_EQ(CONFIRM_ANSWER::NO, Wait(asked));

  // Unanswered: the window says so and the daemon's no-response choice decides.
  asked = Ask(false, 2);
  // With 2 seconds the ticks show 2, then 1, and the third finds 0 and ends the question.
  for (int i = 0; i < 3; ++i) ticker->tick();
  const CONFIRM_ANSWER answer = Wait(asked);
  EXPECT_EQ(CONFIRM_ANSWER::NONE, answer);
  AGENT_SETTINGS settings;
  settings.canExecute = true;  // 1: abort
  EXPECT_FALSE(ConfirmationGoesOn(answer, false, settings));
  settings.canExecute = false;  // 0: continue
  EXPECT_TRUE(ConfirmationGoesOn(answer, false, settings));
  // canExecute is false here, the value that lets an unanswered question continue. NO and ABORTED
  // still stop the action, so the setting counts for NONE only.
  EXPECT_FALSE(ConfirmationGoesOn(CONFIRM_ANSWER::NO, false, settings));
  EXPECT_FALSE(ConfirmationGoesOn(CONFIRM_ANSWER::ABORTED, false, settings));
  EXPECT_EQ(nullptr, window->OpenQuestion());
}

TEST_F(WindowAnswers, AStoppingAgentEndsTheOpenQuestionAndTheWindowComesBack) {
  auto asked = Ask(true, 30);
  // The agent stops its sessions: the question is void, the window closes it.
  server->AbortConfirmations();
  EXPECT_EQ(CONFIRM_ANSWER::ABORTED, Wait(asked));
  EXPECT_TRUE(agentwin_test::SpinUntil([this] { return window->OpenQuestion() == nullptr; }));
  EXPECT_FALSE(window->Link().Connected());
  // Called directly on the test's thread, where no window events run meanwhile: after the abort it
  // has to return by itself and not wait for an answer.
  EXPECT_EQ(CONFIRM_ANSWER::ABORTED, server->Confirm(true, 1));
  // Once the sessions run again the window registers anew and is asked again.
  server->ResumeConfirmations();
  // The abort dropped the connection, so the window has to connect again, and only after the
  // server takes questions once more.
  window->Link().Connect();
  asked = Ask(true, 30);
  ASSERT_NE(nullptr, window->OpenQuestion());
  window->OpenQuestion()->yes->click();
  EXPECT_EQ(CONFIRM_ANSWER::YES, Wait(asked));
}

}  // namespace
