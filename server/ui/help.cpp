/*
 * Opens help pages and web addresses in an outside program and finds the help context of a
 * control. Both kinds of page end in OpenWith, which calls Launch; Launch uses the function set by
 * SetLauncher or, without one, DefaultLaunch. A failure can show in two ways: at once through the
 * returned false, or later through the failedLater callback, which DefaultLaunch queues to the
 * window thread. F1 goes through ShowHelpOfFocus and HelpContextOf to the same page opener.
 */
#include "server/ui/help.h"

#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "foundation/format.h"
#include "platform/shell/shell_open.h"
#include "server/ui/program_files.h"
#include "server/ui/window_kit.h"

namespace winkit {
namespace {

// An empty std::function tests false, which is how Launch sees that no launcher was set.
Launcher& CustomLauncher() {
  static Launcher launcher;
  return launcher;
}

// True means that the program was started, not that it showed the page: a failure reported by the
// watcher comes afterwards through failedLater.
bool DefaultLaunch(const std::vector<std::string>& argv, LaterFailure failedLater) {
  if (argv.empty()) return false;
  if (!OperatorPresent()) {
    Log(zk::Format("Launch(): no display, \"%s\" not started for %s", argv[0], argv.size() > 1 ? argv[1] : ""));
    return false;
  }
  std::string why;
  const bool started = zkshell::StartWatched(
      argv,
      [failedLater = std::move(failedLater)](const std::string& text) {
        // The watcher's thread: the window thread says it.
        QMetaObject::invokeMethod(
            qApp,
            [failedLater, text] {
              Log(zk::Format("Launch(): %s", text));
              if (failedLater) failedLater();
            },
            Qt::QueuedConnection);
      },
      zkshell::kOpenWatchMs, &why);
  if (!started) Log(zk::Format("Launch(): \"%s\" could not be started (%s)", argv[0], why));
  return started;
}

// The error box of a viewer or browser that could not be started, with what it was to show.
void SayNotOpened(const std::string& text, QPointer<QWidget> owner) {
  MessageBoxByFlags(text, kFlagIconError | kFlagOk | kFlagDefaultOk, "エラー", owner.data());
}

// Starts the opener for target; a failure, at once or soon after, gives the box with text.
bool OpenWith(const std::string& target, const std::string& text, QWidget* owner) {
  // The late failure may come after the owner window is gone; the QPointer is then null and the
  // box has no owner, where a plain pointer would dangle.
  QPointer<QWidget> keep(owner);
  if (Launch({"xdg-open", target}, [text, keep] { SayNotOpened(text, keep); })) return true;
  SayNotOpened(text, keep);
  return false;
}

bool OpenHelpPage(const std::string& path, QWidget* owner) {
  if (!QFileInfo(QString::fromStdString(path)).isFile()) {
    MessageBoxByFlags(zk::Format("ヘルプファイル%sが見つかりません。", path),
                      kFlagIconWarning | kFlagOk | kFlagDefaultOk, "警告", owner);
    return false;
  }
  return OpenWith(path, zk::Format("ヘルプファイル%sを表示するプログラムを起動できません。", path), owner);
}

}  // namespace

void SetLauncher(Launcher launcher) { CustomLauncher() = std::move(launcher); }

bool Launch(const std::vector<std::string>& argv, LaterFailure failedLater) {
  if (CustomLauncher()) return CustomLauncher()(argv, std::move(failedLater));
  return DefaultLaunch(argv, std::move(failedLater));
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
  // A control without the property reads as 0, the same as an explicit 0, so the search climbs: a
  // button without a context inside a group box with context 5 gives 5.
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
  // The focus may lie in another window; then the form's own context counts.
  const int context = HelpContextOf(focus && form->isAncestorOf(focus) ? focus : form);
  return context != 0 && ShowHelpContext(context, form);
}

bool IsWebAddress(std::string_view address) {
  // As unsigned char, the bytes of UTF-8 text above 0x7F stay above 0x20 and pass; as signed ones
  // they would be refused.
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

bool OpenWebPage(std::string_view address, QWidget* owner) {
  if (!IsWebAddress(address)) {
    Log(zk::Format("OpenWebPage(): refused \"%s\": not an http:// or https:// address", address));
    return false;
  }
  TWaitCursor wait;
  return OpenWith(std::string(address), zk::Format("サポートWebサイト%sを表示するブラウザを起動できません。", address),
                  owner);
}

}  // namespace winkit
