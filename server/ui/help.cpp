#include "server/ui/help.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "foundation/format.h"
#include "server/ui/program_files.h"
#include "server/ui/window_kit.h"

namespace winkit {
namespace {

Launcher& CustomLauncher() {
  static Launcher launcher;
  return launcher;
}

bool DefaultLaunch(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  if (!OperatorPresent()) {
    Log(zk::Format("Launch(): no display, \"%s\" not started for %s", argv[0], argv.size() > 1 ? argv[1] : ""));
    return false;
  }
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  const bool started = QProcess::startDetached(QString::fromStdString(argv[0]), args);
  if (!started) Log(zk::Format("Launch(): \"%s\" could not be started", argv[0]));
  return started;
}

bool OpenHelpPage(const std::string& path, QWidget* owner) {
  if (QFileInfo(QString::fromStdString(path)).isFile() && Launch({"xdg-open", path})) return true;
  MessageBoxByFlags(zk::Format("ヘルプファイル%sが見つかりません。", path),
                    kFlagIconWarning | kFlagOk | kFlagDefaultOk, "警告", owner);
  return false;
}

}  // namespace

void SetLauncher(Launcher launcher) { CustomLauncher() = std::move(launcher); }

bool Launch(const std::vector<std::string>& argv) {
  if (CustomLauncher()) return CustomLauncher()(argv);
  return DefaultLaunch(argv);
}

std::string HelpPagePath(int context) { return FileBesideProgram(zk::Format("help/context-%d.html", context)); }
std::string HelpContentsPath() { return FileBesideProgram("help/index.html"); }

bool ShowHelpContext(int context, QWidget* owner) {
  Log(zk::Format("ShowHelpContext(): context %d", context));
  return OpenHelpPage(HelpPagePath(context), owner);
}

bool ShowHelpContents(QWidget* owner) { return OpenHelpPage(HelpContentsPath(), owner); }

void SetHelpContext(QWidget* widget, int context) {
  if (widget) widget->setProperty("zkHelpContext", context);
}

int HelpContextOf(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const int context = w->property("zkHelpContext").toInt();
    if (context != 0) return context;
  }
  return 0;
}

void InstallHelpKey(QWidget* form) {
  auto* key = new QShortcut(QKeySequence(Qt::Key_F1), form);
  key->setContext(Qt::WindowShortcut);
  QObject::connect(key, &QShortcut::activated, form, [form] { ShowHelpOfFocus(form); });
}

bool ShowHelpOfFocus(QWidget* form) {
  QWidget* focus = QApplication::focusWidget();
  const int context = HelpContextOf(focus && form->isAncestorOf(focus) ? focus : form);
  return context != 0 && ShowHelpContext(context, form);
}

bool IsWebAddress(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return false;
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  // The scheme must be the address's own start, written out with its "//".
  const std::string lower = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())).toLower().toStdString();
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

bool OpenWebPage(std::string_view address) {
  if (!IsWebAddress(address)) {
    Log(zk::Format("OpenWebPage(): refused \"%s\": not an http:// or https:// address", address));
    return false;
  }
  TWaitCursor wait;
  return Launch({"xdg-open", std::string(address)});
}

}  // namespace winkit
