// The agent's status window, its tray icon and menu, and the questions the agent asks through
// them. The window program runs as the logged-in user and reaches the agent only through its
// control socket.
#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/window/agent_link.h"
#include "agent/window/confirm_dialog.h"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace agentwin {

class CAgentProperty;

// The About box (dialog 100).
class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

class AgentStatusWindow : public QWidget {
 public:
  // How often a lost agent is looked for again.
  static constexpr int kReconnectMs = 5000;

  AgentStatusWindow(AGENT_CLIENT& client, std::string socketPath, QWidget* parent = nullptr);
  // Ends an open question unanswered, lets the agent's connection go, removes the tray icon.
  ~AgentStatusWindow() override;

  // Reads the window's settings and the status from the agent, connects for the questions, shows
  // the window as the settings say and adds the tray icon (where the desktop has a tray).
  void Start();

  // The tray menu's commands and the window's buttons.
  void ViewStatus();
  void ShowFromTray();  // double click on the tray icon
  void Configure();
  void ViewLog();
  void Exit();
  void About();
  void OnMinimizeCheck();
  void ApplyHideCheck();
  void CloseWindow();
  // Reads the status again and shows it.
  void RefreshStatus();

  bool ShownFlag() const { return m_shown; }
  ConfirmDialog* OpenQuestion() const { return m_question; }
  WINDOW_LINK& Link() { return m_link; }
  QMenu* TrayMenu() const { return m_menu; }
  bool HasTray() const { return m_tray != nullptr; }

  // Replaceable for tests: the password prompt (true: the right password was given), the run
  // of the settings sheet (true: OK), the run of the password-setting dialog, the dialog's
  // ticker, the editor that opens a file, the About box, the end of the program.
  std::function<bool()> askPassword;
  std::function<bool(CAgentProperty& sheet)> runSheet;
  std::function<bool(QDialog& dialog)> runDialog;
  std::function<std::unique_ptr<TICKER>()> makeTicker;
  // The editor: false when it cannot be started; failedLater runs on the window thread when it
  // started but ended with a failure soon after (no program for the file).
  std::function<bool(const std::string& path, std::function<void()> failedLater)> openInEditor;
  std::function<void()> quit;

  QLabel* interfaceText = nullptr;  // 1002
  QLabel* serverText = nullptr;     // 1001
  QLabel* localText = nullptr;      // 1003
  QLabel* macText = nullptr;        // 1005
  QCheckBox* minimizeOnStartup = nullptr;  // 1031
  QCheckBox* hideWhenMinimized = nullptr;  // 1025
  QPushButton* properties = nullptr;       // 32774
  QPushButton* close = nullptr;            // 1032

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool Protected();
  // Runs the prompt unless it is open already; true when the right password was given.
  bool Prompt();
  void ShowNormalOnTop();
  void CentreOnScreen();
  void SaveFlags();
  // A read of the agent; one that the agent keeps behind the password ("password") asks for it
  // and reads again. A refusal because this is not the user at the computer shows a box.
  AGENT_REPLY Read(const std::function<AGENT_REPLY()>& read);
  void AddTrayIcon();
  void ConnectLink();
  void OnConfirm(bool shutdownWording, int seconds, WINDOW_LINK::REPLY reply);
  void EndQuestion();
  // The editor could not show the log copy at path: the message, and the copy goes.
  void EditorFailed(const std::string& path);

  AGENT_CLIENT& m_client;
  WINDOW_LINK m_link;
  QTimer* m_reconnect = nullptr;
  QMenu* m_menu = nullptr;
  QSystemTrayIcon* m_tray = nullptr;
  ConfirmDialog* m_question = nullptr;
  bool m_shown = true;
  bool m_promptOpen = false;
  bool m_protected = false;
  std::vector<std::string> m_logCopies;  // the log copies handed to the editor, removed at the end
};

}  // namespace agentwin
