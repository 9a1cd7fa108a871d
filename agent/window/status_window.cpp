/*
 * Shows the agent's addresses in a window with a tray icon, and lets the user change settings,
 * read the log, stop the agent and answer its questions. Requests go out through m_client, whose
 * reply words choose the message or the next step; questions from the agent arrive over m_link,
 * which a timer reconnects. Start must follow construction: it reads the flags, connects, adds the
 * tray icon and then decides how the window appears. m_shown records whether the window counts as
 * open to the user, m_protected holds the password setting, and m_promptOpen keeps a second
 * password prompt from opening over the first.
 */
#include "agent/window/status_window.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QVBoxLayout>
#include <fcntl.h>
#include <cstdio>
#include <stdlib.h>
#include <unistd.h>

#include "agent/agent_settings.h"
#include "agent/window/password_dialogs.h"
#include "agent/window/property_pages.h"
#include "agent/window/window_boxes.h"
#include "agent/window/window_icon.h"
#include "agent/window/window_texts.h"
#include "platform/shell/shell_open.h"

namespace agentwin {

namespace {

// Writes the text into a new private file in the user's runtime folder; "" on failure.
std::string WritePrivateCopy(const std::string& text) {
  // Without a runtime folder the copy goes to the temporary folder; the file mode still keeps it
  // to the user.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  // mkstemps replaces the XXXXXX in place, so pattern holds the real path afterwards. The 4 passed
  // to it is the length of .log, the part after the X's that must stay as it is.
  std::string pattern = folder.toStdString() + "/orvsagnt-XXXXXX.log";
  int fd = ::mkstemps(pattern.data(), 4);  // mode 0600, a name nobody else holds
  if (fd < 0) return {};
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
  // text skips the loop and yields an empty file, which is not a failure.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A copy cut short, by a full disk for instance, is removed rather than shown as if it were the
  // whole log.
  if (done != text.size()) {
    ::unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

QLabel* Value(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setMinimumWidth(150);
  return label;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutDialog");
  setWindowTitle(Text(IDD_ABOUTBOX));
  setWindowIcon(AgentIcon());
  auto* icon = new QLabel(this);
  icon->setPixmap(AgentIcon().pixmap(32, 32));
  auto* text = new QLabel(Text(IDC_ABOUT_TEXT), this);
  auto* ok = new QPushButton(Text(IDOK), this);
  ok->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addWidget(text, 1);
  row->addWidget(ok, 0, Qt::AlignTop);
  auto* all = new QVBoxLayout(this);
  all->addLayout(row);
  QObject::connect(ok, &QPushButton::clicked, this, [this] { accept(); });
}

// The client is held by reference and must outlive the window; the link belongs to the window.
AgentStatusWindow::AgentStatusWindow(AGENT_CLIENT& client, std::string socketPath, QWidget* parent)
    : QWidget(parent), m_client(client), m_link(std::move(socketPath)) {
  setObjectName("AgentStatusWindow");
  setWindowTitle(Text(IDD_STATUS));
  setWindowIcon(AgentIcon());
  // Naming the hints one by one leaves out the maximize button, which a plain Qt::Window would
  // normally get.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  interfaceText = Value(this, "1002");
  serverText = Value(this, "1001");
  localText = Value(this, "1003");
  macText = Value(this, "1005");
  minimizeOnStartup = new QCheckBox(Text(IDC_MINIMIZE_ON_STARTUP), this);
  minimizeOnStartup->setObjectName("1031");
  hideWhenMinimized = new QCheckBox(Text(IDC_HIDE_WHEN_MINIMIZED), this);
  hideWhenMinimized->setObjectName("1025");
  properties = new QPushButton(Text(IDC_PROPERTIES), this);
  properties->setObjectName("32774");
  // This member hides QWidget::close() inside the class: here close is the button, and CloseWindow
  // does the work.
  close = new QPushButton(Text(IDC_CLOSE), this);
  close->setObjectName("1032");

  auto* icon = new QLabel(this);
  icon->setPixmap(AgentIcon().pixmap(32, 32));
  auto* grid = new QGridLayout;
  int row = 0;
  for (auto [label, value] : {std::pair{IDC_INTERFACE_LABEL, interfaceText}, std::pair{IDC_SERVER_LABEL, serverText},
                              std::pair{IDC_LOCAL_LABEL, localText}, std::pair{IDC_MAC_LABEL, macText}}) {
    grid->addWidget(new QLabel(Text(label), this), row, 0);
    grid->addWidget(value, row, 1);
    ++row;
  }
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(grid, 1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(properties);
  buttons->addWidget(close);
  buttons->addStretch(1);
  top->addLayout(buttons);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addWidget(minimizeOnStartup);
  all->addWidget(hideWhenMinimized);

  // Menu 131.
  m_menu = new QMenu(this);
  m_menu->setObjectName("131");
  // The member pointer is captured by value because the action fires long after add has returned.
  auto add = [this](int id, void (AgentStatusWindow::*command)()) {
    QAction* action = m_menu->addAction(Text(id));
    action->setObjectName(QString::number(id));
    QObject::connect(action, &QAction::triggered, this, [this, command] { (this->*command)(); });
  };
  add(ID_VIEW_STATUS, &AgentStatusWindow::ViewStatus);
  add(ID_ABOUT, &AgentStatusWindow::About);
  m_menu->addSeparator();
  add(ID_CONFIGURE, &AgentStatusWindow::Configure);
  add(ID_VIEW_LOG, &AgentStatusWindow::ViewLog);
  add(ID_EXIT, &AgentStatusWindow::Exit);

  // clicked rather than toggled: Start sets both boxes from the agent's flags, and that must not
  // send them straight back.
  QObject::connect(minimizeOnStartup, &QCheckBox::clicked, this, [this] { OnMinimizeCheck(); });
  QObject::connect(hideWhenMinimized, &QCheckBox::clicked, this, [this] { ApplyHideCheck(); });
  QObject::connect(properties, &QPushButton::clicked, this, [this] { Configure(); });
  QObject::connect(close, &QPushButton::clicked, this, [this] { CloseWindow(); });

  m_reconnect = new QTimer(this);
  m_reconnect->setInterval(kReconnectMs);
  QObject::connect(m_reconnect, &QTimer::timeout, this, [this] { ConnectLink(); });
  m_link.onConfirm = [this](bool shutdownWording, int seconds, WINDOW_LINK::REPLY reply) {
    OnConfirm(shutdownWording, seconds, std::move(reply));
  };
  // An open question has lost the connection its answer needs, so it is taken away unanswered
  // before the timer starts trying to connect again.
  m_link.onLost = [this] {
    EndQuestion();
    m_reconnect->start();
  };

  // From here on, dialogs, the countdown's ticker, the editor and the end of the program are set
  // as function members, and the methods below go through these instead of making the calls
  // themselves.
  askPassword = [this] {
    PasswordPromptDialog prompt([this](const std::string& typed) { return m_client.Show(&typed); }, this);
    return prompt.Ask();
  };
  runSheet = [](CAgentProperty& sheet) { return sheet.exec() == QDialog::Accepted; };
  runDialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  makeTicker = [] { return MakeQtTicker(); };
  // The user's own opener: the program runs as the user, never as root, and no shell reads the name.
  openInEditor = [](const std::string& path, std::function<void()> failedLater) {
    return zkshell::StartWatched({"xdg-open", path}, [failedLater = std::move(failedLater)](const std::string& why) {
      std::fprintf(stderr, "zkclient-window: %s\n", why.c_str());
      // Queued on qApp, so the failure is handled from the main event loop and not inside the
      // watcher's callback; EditorFailed opens a message box, which belongs on that thread.
      QMetaObject::invokeMethod(qApp, failedLater, Qt::QueuedConnection);
    });
  };
  quit = [] { QApplication::quit(); };
}

AgentStatusWindow::~AgentStatusWindow() {
  // The question goes before the connection its answer would travel on.
  EndQuestion();
  m_reconnect->stop();
  m_link.Disconnect();
  if (m_tray) m_tray->hide();
  // The copies stay until the window goes, since an editor may read its file long after it was
  // started. Those that failed to open have already left the list.
  for (const auto& path : m_logCopies) ::unlink(path.c_str());
}

void AgentStatusWindow::Start() {
  // The local hide covers the member function of that name, which is why the call further down is
  // written QWidget::hide().
  bool minimize = false, hide = false;
  if (!m_client.Flags(&minimize, &hide, &m_protected)) ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
  m_shown = !hide;
  hideWhenMinimized->setChecked(!m_shown);
  minimizeOnStartup->setChecked(minimize);
  RefreshStatus();
  ConnectLink();
  // Has to come before the choice below, which tests m_tray. With both flags set the window is
  // hidden if there is a tray and minimized if there is none.
  AddTrayIcon();
  if (minimize) {
    // Without a tray the window cannot be hidden: it could not be found again.
    if (m_shown || !m_tray) showMinimized();
    else QWidget::hide();
  } else {
    show();
  }
}

// Can be called again without harm: the icon is created once and then merely shown. Without a tray
// m_tray stays null, which the other methods take as the sign not to hide the window.
void AgentStatusWindow::AddTrayIcon() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // No tray on this desktop: the window alone, with the menu on its right button.
    if (contextMenuPolicy() != Qt::CustomContextMenu) {
      // The policy doubles as the mark that the menu is connected, so a second call does not
      // connect it twice.
      setContextMenuPolicy(Qt::CustomContextMenu);
      QObject::connect(this, &QWidget::customContextMenuRequested, this,
                       [this](const QPoint& at) { m_menu->popup(mapToGlobal(at)); });
    }
    return;
  }
  if (!m_tray) {
    m_tray = new QSystemTrayIcon(AgentIcon(), this);
    m_tray->setToolTip(Text(MSG_TRAY_TIP).left(127));
    m_tray->setContextMenu(m_menu);
    // A double click may arrive as both reasons in turn; ShowFromTray ignores the second while the
    // first has its prompt open.
    QObject::connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Trays that report no double click report the single one.
      if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ShowFromTray();
    });
  }
  m_tray->show();
}

// Called by Start and then by each tick of the timer. The timer runs on until a call finds or
// makes a connection.
void AgentStatusWindow::ConnectLink() {
  if (m_link.Connected()) {
    m_reconnect->stop();
    return;
  }
  if (m_link.Connect()) {
    m_reconnect->stop();
    // The labels may still say not connected from the time the agent was away.
    RefreshStatus();
  } else {
    m_reconnect->start();
  }
}

void AgentStatusWindow::RefreshStatus() {
  // Asked directly and not through Read: this also runs from the reconnect timer, where a password
  // prompt would come up unasked.
  const AGENT_REPLY reply = m_client.Status();
  if (reply.word == "password") {
    // Shown once the password is given.
    for (QLabel* l : {interfaceText, serverText, localText, macText}) l->setText(Text(MSG_ADDRESS));
    return;
  }
  if (!reply.Ok()) {
    for (QLabel* l : {interfaceText, serverText, localText, macText}) l->setText(Text(MSG_NOT_CONNECTED));
    return;
  }
  // Looking up a name the reply lacks gives an empty string, so a missing value and an empty one
  // show the same placeholder.
  auto values = ParseValues(reply.body);
  auto shown = [&](const char* name) {
    const std::string& v = values[name];
    return v.empty() ? Text(MSG_ADDRESS) : QString::fromStdString(v);
  };
  interfaceText->setText(shown("Interface"));
  serverText->setText(shown("ConsoleIP"));
  localText->setText(shown("LocalIP"));
  macText->setText(shown("MacAddress"));
}

// Asks the agent on each call, so a change of the setting counts at once. If the agent cannot be
// reached, the value held in m_protected decides.
bool AgentStatusWindow::Protected() {
  bool minimize, hide;
  if (!m_client.Flags(&minimize, &hide, &m_protected)) return m_protected;
  return m_protected;
}

// Prompts at most once and repeats the request at most once. A cancelled prompt returns the first
// reply, still with the word password. Callers stay silent on that word, since the user chose it,
// and on denied, since the message was shown here.
AGENT_REPLY AgentStatusWindow::Read(const std::function<AGENT_REPLY()>& read) {
  AGENT_REPLY reply = read();
  if (reply.word == "password" && !m_promptOpen && Prompt()) reply = read();
  if (reply.word == "denied") ShowBox(this, BOX::ERROR, Text(MSG_NOT_SEATED));
  return reply;
}

// The prompt runs its own event loop, so tray clicks and menu commands still arrive while it is
// open. The flag turns those away, and a refused call counts as a wrong password.
bool AgentStatusWindow::Prompt() {
  if (m_promptOpen) return false;
  m_promptOpen = true;
  const bool right = askPassword();
  m_promptOpen = false;
  return right;
}

void AgentStatusWindow::CentreOnScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The frame's size includes the title bar, and move also places the frame, so the whole window
    // is centred and not just its contents.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

// Refreshes first, so that the window comes up with current values; after a correct password these
// replace the placeholders.
void AgentStatusWindow::ShowNormalOnTop() {
  RefreshStatus();
  showNormal();
  raise();
  activateWindow();
}

// With protection on this asks each time, whatever m_shown says, while ViewStatus asks only when
// m_shown is false.
void AgentStatusWindow::ShowFromTray() {
  if (m_promptOpen) return;
  if (Protected()) {
    if (!Prompt()) return;
    CentreOnScreen();
  }
  ShowNormalOnTop();
}

void AgentStatusWindow::ViewStatus() {
  if (Protected() && !m_shown) {
    if (m_promptOpen || !Prompt()) return;
    CentreOnScreen();
  }
  ShowNormalOnTop();
  // From now on Configure and Exit let the user through without another prompt, until the window
  // is hidden again.
  m_shown = true;
}

void AgentStatusWindow::Configure() {
  // A window already on screen is let through even with m_shown false, as after ShowFromTray,
  // which has asked for the password itself.
  if (Protected() && !m_shown && !isVisible()) {
    if (m_promptOpen || !Prompt()) return;
    ShowNormalOnTop();
    m_shown = true;
  }
  const AGENT_REPLY reply = Read([this] { return m_client.Settings(); });
  if (!reply.Ok()) {
    if (reply.word != "denied" && reply.word != "password") ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
    return;
  }
  AGENT_SETTINGS settings;
  std::string bad;
  SettingsFromText(reply.body, &settings, &bad, false);
  CAgentProperty sheet(settings, this);
  // The sheet holds this function, so the reference to it stays good. The new password goes to the
  // agent from this dialog and not with Apply below, so cancelling the sheet afterwards does not
  // take it back.
  sheet.general->askNewPassword = [this, &sheet] {
    SetPasswordDialog dialog([this](const std::string& password) { return m_client.SetPassword(password); }, &sheet);
    return runDialog(dialog);
  };
  if (!runSheet(sheet)) return;
  // All settings go out as one text, and one word comes back. ok and restart both mean they were
  // accepted, so those two update m_protected; after any other answer it stays as it was.
  const std::string answer = m_client.Apply(SettingsToText(sheet.Result()));
  if (answer == "ok") {
    m_protected = sheet.Result().passwordProtect;
  } else if (answer == "restart") {
    m_protected = sheet.Result().passwordProtect;
    ShowBox(this, BOX::INFORMATION, Text(MSG_RESTART));
  } else if (answer == "forbidden") {
    ShowBox(this, BOX::ERROR, Text(MSG_NOT_ADMIN));
  } else if (answer.rfind("invalid ", 0) == 0) {
    // The 8 skips the word invalid and its space: from invalid ConsoleIP the message gets
    // ConsoleIP.
    ShowBox(this, BOX::ERROR, Text(MSG_INVALID_SETTING).arg(QString::fromStdString(answer.substr(8))));
  } else if (answer == "failed") {
    ShowBox(this, BOX::ERROR, Text(MSG_SAVE_FAILED));
  } else {
    ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
  }
  RefreshStatus();
}

void AgentStatusWindow::ViewLog() {
  const AGENT_REPLY reply = Read([this] { return m_client.Log(); });
  if (!reply.Ok()) {
    if (reply.word != "denied" && reply.word != "password") ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
    return;
  }
  const std::string path = WritePrivateCopy(reply.body);
  if (path.empty()) return EditorFailed(path);
  // The failure may be reported after the window is gone. The QPointer is null by then and the
  // call is dropped.
  QPointer<AgentStatusWindow> self(this);
  // Listed before the editor starts, so that EditorFailed finds the path to remove and the
  // destructor deletes it otherwise.
  m_logCopies.push_back(path);
  if (!openInEditor(path, [self, path] {
        if (self) self->EditorFailed(path);
      }))
    EditorFailed(path);
}

// Takes three cases: no copy could be written (empty path, nothing to delete), the editor did not
// start, or it failed later. path must not refer to an element of m_logCopies, since erase would
// change it while it is in use.
void AgentStatusWindow::EditorFailed(const std::string& path) {
  if (!path.empty()) {
    ::unlink(path.c_str());
    std::erase(m_logCopies, path);
  }
  ShowBox(this, BOX::ERROR, Text(MSG_LAUNCH_EDITOR));
}

void AgentStatusWindow::Exit() {
  if (Protected() && !m_shown) {
    if (m_promptOpen || !Prompt()) return;
  }
  // Stops the agent itself; the window program ends only if the agent agrees, and otherwise stays
  // with a message.
  const std::string answer = m_client.Stop();
  if (answer == "ok") {
    quit();
  } else if (answer == "denied") {
    ShowBox(this, BOX::ERROR, Text(MSG_STOP_DENIED));
  } else {
    ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
  }
}

void AgentStatusWindow::About() {
  AboutDialog about(this);
  runDialog(about);
}

void AgentStatusWindow::SaveFlags() {
  // Only an administrator stores the boxes (they are machine settings); for anyone else they
  // hold while the window program runs.
  const std::string answer = m_client.SetFlags(minimizeOnStartup->isChecked(), !m_shown);
  if (answer != "ok" && answer != "forbidden") ShowBox(this, BOX::ERROR, Text(MSG_NO_AGENT));
}

void AgentStatusWindow::OnMinimizeCheck() { SaveFlags(); }

// Makes m_shown follow the box before SaveFlags sends it. Clearing the box also brings the window
// back on screen.
void AgentStatusWindow::ApplyHideCheck() {
  if (hideWhenMinimized->isChecked()) {
    m_shown = false;
  } else {
    m_shown = true;
    show();
  }
  SaveFlags();
}

// With the box checked and a tray present the window vanishes into the tray; with the box clear,
// or no tray, it is minimized.
void AgentStatusWindow::CloseWindow() {
  ApplyHideCheck();
  // Hidden only where the tray can bring it back.
  if (m_shown || !m_tray) showMinimized();
  else hide();
}

void AgentStatusWindow::closeEvent(QCloseEvent* event) {
  // The close is refused, so the window object lives on; leaving the program goes through Exit.
  event->ignore();
  CloseWindow();
}

void AgentStatusWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  if (m_shown && hideWhenMinimized->isChecked() && m_tray) {
    // Put off until the state change has been handled, so the window is not hidden in the middle
    // of being minimized. m_shown drops at once, which stops a further event from queuing a second
    // hide and makes protected commands ask again.
    QTimer::singleShot(0, this, [this] { hide(); });
    m_shown = false;
  }
}

void AgentStatusWindow::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape do nothing here.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AgentStatusWindow::OnConfirm(bool shutdownWording, int seconds, WINDOW_LINK::REPLY reply) {
  if (m_question != nullptr) {
    // One question at a time: the agent asks again only after an answer.
    reply(WINDOW_LINK::ANSWER::TIMEOUT);
    return;
  }
  m_question = new ConfirmDialog(shutdownWording, seconds, makeTicker(), this);
  m_question->onAnswer = [this, reply](ConfirmDialog::RESULT result) {
    reply(result == ConfirmDialog::RESULT::YES  ? WINDOW_LINK::ANSWER::YES
          : result == ConfirmDialog::RESULT::NO ? WINDOW_LINK::ANSWER::NO
                                                : WINDOW_LINK::ANSWER::TIMEOUT);
    // The answer may come from the dialog's own timer: it goes once that has returned.
    m_question->deleteLater();
    m_question = nullptr;
  };
  // Begun after onAnswer is set, so that an answer finds its handler even if it comes at once.
  m_question->Begin();
}

void AgentStatusWindow::EndQuestion() {
  if (m_question == nullptr) return;
  ConfirmDialog* question = m_question;
  // Clearing m_question and onAnswer before the delete means that nothing the dialog does while it
  // goes can send an answer or reach back into this window. The agent gets no reply from here.
  m_question = nullptr;
  question->onAnswer = nullptr;
  delete question;
}

}  // namespace agentwin
