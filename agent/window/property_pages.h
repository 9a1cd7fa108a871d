// The agent's settings in a sheet of three pages: General (password protection and the log),
// Security (the questions before shutdowns and commands) and Transport (how the console is found).
// A page checks its values when it is left; a page with a bad value stays open.
#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <functional>

#include "agent/agent_settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace agentwin {

class PROPERTY_PAGE : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void Fill(const AGENT_SETTINGS& settings) = 0;
  // Checks the values as the page is left: false (with the message shown and the focus on the
  // value) keeps the page open.
  virtual bool Leave() = 0;
  // Copies the page's values into settings (after Leave said yes).
  virtual void Take(AGENT_SETTINGS* settings) const = 0;
};

class CGeneral : public PROPERTY_PAGE {
 public:
  explicit CGeneral(QWidget* parent = nullptr);
  void Fill(const AGENT_SETTINGS& settings) override;
  bool Leave() override;
  void Take(AGENT_SETTINGS* settings) const override;

  // Runs the dialog that sets a new password; true when it ended with OK.
  std::function<bool()> askNewPassword;

  QCheckBox* passwordProtect = nullptr;  // 1012
  QCheckBox* saveLog = nullptr;          // 1009
  QLineEdit* logName = nullptr;          // 1010
  QLineEdit* logSize = nullptr;          // 1011, kilobytes

 private:
  void EnableLog();
};

class CSecurity : public PROPERTY_PAGE {
 public:
  explicit CSecurity(QWidget* parent = nullptr);
  void Fill(const AGENT_SETTINGS& settings) override;
  bool Leave() override;
  void Take(AGENT_SETTINGS* settings) const override;

  QCheckBox* promptShutdown = nullptr;      // 1013
  QLineEdit* shutdownWait = nullptr;        // 1014
  QRadioButton* shutdownContinue = nullptr;  // 1015
  QRadioButton* shutdownAbort = nullptr;     // 1024
  QCheckBox* promptExec = nullptr;          // 1017
  QLineEdit* execWait = nullptr;            // 1018
  QRadioButton* execContinue = nullptr;      // 1019
  QRadioButton* execAbort = nullptr;         // 1020

 private:
  void EnableGroups();
};

class CTransport : public PROPERTY_PAGE {
 public:
  explicit CTransport(QWidget* parent = nullptr);
  void Fill(const AGENT_SETTINGS& settings) override;
  bool Leave() override;
  void Take(AGENT_SETTINGS* settings) const override;

  QRadioButton* queryDhcp = nullptr;  // 1022
  QRadioButton* staticIp = nullptr;   // 1016
  QLineEdit* dhcpOption = nullptr;    // 1023
  QLineEdit* consoleIp = nullptr;     // 1004
  QPushButton* useDefaults = nullptr;  // hidden, no effect

 private:
  void EnableChoice();
};

// The sheet: fills its pages from the settings; after OK, Result holds the settings as the pages
// left them.
class CAgentProperty : public QDialog {
 public:
  explicit CAgentProperty(const AGENT_SETTINGS& settings, QWidget* parent = nullptr);

  // What OK does: the open page is left (its check may keep the sheet open), then every other
  // page is checked in turn; all good ends the sheet with OK.
  void OnOk();
  const AGENT_SETTINGS& Result() const { return m_result; }

  QTabWidget* tabs = nullptr;
  CGeneral* general = nullptr;
  CSecurity* security = nullptr;
  CTransport* transport = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;

 private:
  AGENT_SETTINGS m_result;
  int m_current = 0;
  bool m_switching = false;
};

}  // namespace agentwin
