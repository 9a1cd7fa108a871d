#include "window_test_support.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <stdlib.h>

#include "agent/agent_settings.h"

namespace agentwin_test {

void EnsureApp() {
  if (QApplication::instance() != nullptr) return;
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "agent_window_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  const QString folder = QStringLiteral(ZK_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  widget.adjustSize();
  // The offscreen platform draws no window frame: the caption goes above the window's picture.
  const QPixmap client = widget.grab();
  const int bar = widget.isWindow() && !widget.windowTitle().isEmpty() ? 24 : 0;
  QImage shot(client.width(), client.height() + bar, QImage::Format_ARGB32);
  shot.fill(QColor(60, 70, 90));
  QPainter p(&shot);
  if (bar) {
    p.setPen(Qt::white);
    p.setFont(widget.font());
    p.drawText(QRect(8, 0, client.width() - 16, bar), Qt::AlignLeft | Qt::AlignVCenter, widget.windowTitle());
  }
  p.drawPixmap(0, bar, client);
  p.end();
  shot.save(path, "PNG");
  return path.toStdString();
}

BOXES::BOXES() {
  agentwin::SetBoxSink([this](agentwin::BOX kind, const QString& text) { shown.emplace_back(kind, text.toStdString()); });
}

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
  server = std::make_unique<CONTROL_SERVER>(log, socketPath, "sudo", hooks);
  ASSERT_TRUE(server->Start());
}

void DaemonTest::TearDown() {
  server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace agentwin_test
