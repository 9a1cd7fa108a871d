// Message processing from inside long work, release of forms and the end of the application
// while handlers are on the stack, timers and the hourglass cursor.
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QDialog>
#include <gtest/gtest.h>

#include "server/ui/window_kit.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

// Runs the application's own message loop until it has nothing left to do (the stand-in for the
// program's main loop).
void RunMainLoopOnce() {
  QEventLoop loop;
  QTimer::singleShot(0, &loop, [&loop] { QTimer::singleShot(0, &loop, &QEventLoop::quit); });
  loop.exec();
}

}  // namespace

TEST(WindowKit, ProcessMessagesRunsHandlersThatProcessMessagesAgain) {
  uitest::WindowScript script;
  std::vector<int> depths;
  QTimer::singleShot(0, [&] {
    depths.push_back(MessageDepth());
    QTimer::singleShot(0, [&] { depths.push_back(MessageDepth()); });
    ProcessMessages();  // long work inside a handler lets the next message run
    depths.push_back(MessageDepth());
  });
  ProcessMessages();
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(MessageDepth(), 0);
}

TEST(WindowKit, ReleasedFormLivesUntilControlIsBackInTheMainLoop) {
  uitest::WindowScript script;
  QPointer<QDialog> form = new QDialog;
  form->show();
  bool aliveAfterRelease = false;
  // A handler of the form releases it from inside long work that processes messages.
  QTimer::singleShot(0, [&] {
    ReleaseForm(form);
    ProcessMessages();
    ProcessMessages();
    aliveAfterRelease = !form.isNull();
  });
  ProcessMessages();
  EXPECT_TRUE(aliveAfterRelease);
  EXPECT_FALSE(form.isNull());
  EXPECT_FALSE(form->isVisible());  // hidden at once
  RunMainLoopOnce();
  EXPECT_TRUE(form.isNull());
}

TEST(WindowKit, TerminateEndsModalLoopsWithCancelAndFreesLater) {
  uitest::WindowScript script;
  OverrideOperatorPresent(true);
  QPointer<QDialog> mainForm = new QDialog;
  QDialog modal;
  int result = -1;
  bool mainAliveInHandler = false;
  QTimer::singleShot(0, [&] {
    // A window inside the modal loop closes the main form, which asks the application to end.
    ReleaseForm(mainForm);
    RequestTerminate();
    ProcessMessages();
    mainAliveInHandler = !mainForm.isNull();
  });
  result = ShowModal(modal);
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(mainAliveInHandler);
  EXPECT_FALSE(mainForm.isNull());  // the caller of the modal form is still on the stack
  EXPECT_TRUE(Terminated());
  // Later modal forms and boxes do not wait for anyone.
  EXPECT_EQ(ShowModal(modal), 2);
  EXPECT_EQ(MessageBoxByFlags("終了しますか?", 0x4000800C, "x"), kBridgeNo);
  RunMainLoopOnce();
  EXPECT_TRUE(mainForm.isNull());
}

TEST(WindowKit, ClosingTheMainFormHidesItAndLeavesItToItsOwner) {
  uitest::WindowScript script;
  QPointer<QDialog> mainForm = new QDialog;
  mainForm->show();
  bool intactInHandler = false;
  QTimer::singleShot(0, [&] {
    // A handler of the main form runs a session; a window inside it closes the main form.
    QTimer::singleShot(0, [&] { CloseMainForm(mainForm); });
    ProcessMessages();
    intactInHandler = !mainForm.isNull() && !mainForm->isVisible();
  });
  ProcessMessages();
  EXPECT_TRUE(intactInHandler);
  EXPECT_TRUE(Terminated());
  RunMainLoopOnce();
  ASSERT_FALSE(mainForm.isNull());  // freed by its owner after the loop, not by the close
  delete mainForm.data();
}

TEST(WindowKit, ModalFormWithoutOperatorAnswersCancelAndIsLogged) {
  uitest::WindowScript script;
  QDialog form;
  form.setWindowTitle(QString::fromUtf8("拡張オプション"));
  EXPECT_EQ(ShowModal(form), 2);
  EXPECT_NE(script.log.find("拡張オプション"), std::string::npos);
  SetModalAnswerer([](QDialog&) { return 1; });
  EXPECT_EQ(ShowModal(form), 1);
}

TEST(WindowKit, TimerRunsItsHandlerOnceAtATime) {
  uitest::WindowScript script;
  FORM_TIMER timer;
  int runs = 0;
  timer.SetOnTimer([&] {
    ++runs;
    timer.Fire();       // a run never starts inside the previous one
    ProcessMessages();  // nor through a message processed inside it
  });
  timer.SetInterval(0);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  ProcessMessages();
  EXPECT_EQ(runs, 1);
  timer.SetEnabled(false);
  ProcessMessages();
  EXPECT_EQ(runs, 1);
  timer.Fire();
  EXPECT_EQ(runs, 2);
}

TEST(WindowKit, WaitCursorNestsAndPutsTheCursorBack) {
  uitest::WindowScript script;
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  {
    TWaitCursor outer;
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    {
      TWaitCursor inner;
      EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(WindowKit, PlatformFallsBackToOffscreenWithoutADisplay) {
  // The test environment names the platform; without one and without a display it is chosen.
  const std::string saved = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  PrepareWindowPlatform();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  setenv("DISPLAY", ":7", 1);
  unsetenv("QT_QPA_PLATFORM");
  PrepareWindowPlatform();
  EXPECT_EQ(std::getenv("QT_QPA_PLATFORM"), nullptr);
  if (!saved.empty()) setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
  if (display.empty()) unsetenv("DISPLAY");
  else setenv("DISPLAY", display.c_str(), 1);
}
