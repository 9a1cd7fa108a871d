/*
 * Gives the window tests a Qt application without a screen, a way to wait while events run,
 * screenshots, and a control server whose hooks read and write plain fields of the fixture. A test
 * sets those fields to choose what the server answers and reads others to see what the window
 * sent. The Qt application is made once and shared by all tests of the process, while the server
 * and its folder are made anew for each test.
 */
#include "window_test_support.h"

#include <QtCore/QDeadlineTimer>
#include <QtWidgets/QApplication>
#include <stdlib.h>

#include "agent/agent_settings.h"
#include "tests/support/widget_screenshot.h"

namespace agentwin_test {

void EnsureApp() {
  if (QApplication::instance() != nullptr) return;
  // The platform is read when the application is built, so it has to be set before that; a value
  // from outside is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps references to argc and argv for its whole life, so they must not be locals
  // of this call.
  static int argc = 1;
  static char name[] = "agent_window_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

// The condition is checked before the deadline, so it is tested at least once even with a timeout
// of 0.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  widget.adjustSize();
  return zktest::SaveWidgetScreenshot(widget, QStringLiteral(ZK_SCREENSHOT_DIR), name);
}

BOXES::BOXES() {
  agentwin::SetBoxSink([this](agentwin::BOX kind, const QString& text) { shown.emplace_back(kind, text.toStdString()); });
}

// The sink holds a pointer to this object, so it has to be replaced before the object is gone.
BOXES::~BOXES() { agentwin::SetBoxSink({}); }

void DaemonTest::SetUp() {
  EnsureApp();
  char tmpl[] = "/tmp/zkwindow-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  dir = tmpl;
  socketPath = (dir / "control").string();
  log.Configure({true, 1, (dir / "agent.log").string(), 65536});
  AGENT_SETTINGS defaults;
  settingsText = SettingsToText(defaults);
  CONTROL_SERVER::HOOKS hooks;
  hooks.stop = [this] { ++stops; };
  hooks.passwordProtect = [this] { return protect; };
  hooks.checkPassword = [this](const std::string& typed) { return typed == password; };
  hooks.status = [this] { return statusText; };
  hooks.settings = [this] { return settingsText; };
  hooks.apply = [this](const std::string& lines) {
    applied = lines;
    return applyAnswer;
  };
  hooks.setPassword = [this](const std::string& text) {
    newPassword = text;
    return true;
  };
  hooks.windowFlags = [this] {
    // The order is minimize, hide, protect: with the first and last set the text is "1 0 1".
    return std::string(minimize ? "1" : "0") + (hide ? " 1" : " 0") + (protect ? " 1" : " 0");
  };
  hooks.setWindowFlags = [this](bool m, bool h) {
    minimize = m;
    hide = h;
  };
  hooks.readLog = [this](std::string* text) {
    *text = logText;
    return true;
  };
  hooks.seatedUser = [this](uid_t* uid) {
    // A negative seatedUid stands for nobody at the computer.
    if (seatedUid < 0) return false;
    *uid = static_cast<uid_t>(seatedUid);
    return true;
  };
  server = std::make_unique<CONTROL_SERVER>(log, socketPath, "sudo", hooks);
  ASSERT_TRUE(server->Start());
}

void DaemonTest::TearDown() {
  // The hooks point into this fixture and the socket lies in the folder, so the server ends before
  // the folder is removed.
  server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace agentwin_test
