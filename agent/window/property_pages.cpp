/*
 * Builds a settings sheet of three tabbed pages and turns what the user entered back into an
 * AGENT_SETTINGS. CAgentProperty keeps a copy of the settings it is given, passes them to Fill of
 * each page, and then uses Leave as the gate: it runs when a tab is left and again for each page
 * on OK. Once all pages pass, Take writes them one after another over a copy, so a value that no
 * page replaces stays as it was. ReadNumber is the range check the three pages share. Each page
 * also disables the fields its current choice does not use.
 */
#include "agent/window/property_pages.h"

#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>

#include "agent/window/window_boxes.h"
#include "agent/window/window_icon.h"
#include "agent/window/window_texts.h"

namespace agentwin {

namespace {

// The pattern limits what can be typed, not the range: with digits 2 it becomes \d{0,2}, which
// lets through 0, 99 and an empty field, so ReadNumber still has to judge the value. The validator
// is a child of the edit and is deleted with it.
QLineEdit* NumberEdit(QWidget* parent, const char* name, int digits) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString("\\d{0,%1}").arg(digits)), edit));
  edit->setMaximumWidth(70);
  return edit;
}

// A number in its range; otherwise the range message, the focus on the edit and false.
bool ReadNumber(QWidget* page, QLineEdit* edit, int low, int high, std::uint32_t* value) {
  // toInt fails on an empty field as well as on text that is no int, so these get the same message
  // as a number outside the range; low and high themselves are allowed. *value is written on
  // success alone.
  bool ok = false;
  const int n = edit->text().toInt(&ok);
  if (!ok || n < low || n > high) {
    ShowBox(page, BOX::ERROR, Text(MSG_RANGE).arg(low).arg(high));
    edit->setFocus();
    edit->selectAll();
    return false;
  }
  *value = static_cast<std::uint32_t>(n);
  return true;
}

bool ValidAddress(const QString& text) {
  std::string bad;
  AGENT_SETTINGS probe;
  return SettingsFromText("ConsoleIP=" + text.toStdString() + "\n", &probe, &bad);
}

}  // namespace

CGeneral::CGeneral(QWidget* parent) : PROPERTY_PAGE(parent) {
  setObjectName("CGeneral");
  passwordProtect = new QCheckBox(Text(IDC_PASSWORD_PROTECT), this);
  passwordProtect->setObjectName("1012");
  saveLog = new QCheckBox(Text(IDC_SAVE_LOG), this);
  saveLog->setObjectName("1009");
  logName = new QLineEdit(this);
  logName->setObjectName("1010");
  logName->setMaxLength(static_cast<int>(LOG_NAME_MAX));
  logSize = NumberEdit(this, "1011", 5);

  auto* logBox = new QGroupBox(this);
  auto* grid = new QGridLayout(logBox);
  // Adding a widget to this grid moves it under logBox, although the check box and the edits were
  // created as children of the page.
  grid->addWidget(saveLog, 0, 0, 1, 2);
  grid->addWidget(new QLabel(Text(IDC_LOG_NAME_LABEL), logBox), 1, 0);
  grid->addWidget(logName, 1, 1);
  grid->addWidget(new QLabel(Text(IDC_LOG_SIZE_LABEL), logBox), 2, 0);
  grid->addWidget(logSize, 2, 1, Qt::AlignLeft);
  auto* all = new QVBoxLayout(this);
  all->addWidget(passwordProtect);
  all->addWidget(logBox);
  all->addStretch(1);

  // Checking the box asks for the new password; without one the box is cleared again. Clearing
  // it keeps the stored password.
  QObject::connect(passwordProtect, &QCheckBox::clicked, this, [this](bool checked) {
    // clicked comes from the user, not from setChecked, so neither Fill nor the clearing here
    // starts the password dialog. An askNewPassword that was not set counts as a refusal.
    if (checked && !(askNewPassword && askNewPassword())) passwordProtect->setChecked(false);
  });
  QObject::connect(saveLog, &QCheckBox::toggled, this, [this] { EnableLog(); });
}

void CGeneral::EnableLog() {
  logName->setEnabled(saveLog->isChecked());
  logSize->setEnabled(saveLog->isChecked());
}

void CGeneral::Fill(const AGENT_SETTINGS& s) {
  passwordProtect->setChecked(s.passwordProtect);
  saveLog->setChecked(s.useLogFile);
  logName->setText(QString::fromStdString(s.logFileName));
  // Shown in whole kilobytes, which Take multiplies back: 65536 shows as 64 and returns as 65536,
  // but 5000 shows as 4 and returns as 4096.
  logSize->setText(QString::number(s.maxFileSize / 1024));
  // Needed besides the toggled connection: setChecked emits nothing when the state stays the same.
  // A new page has the box clear and the edits enabled, so settings without a log file would
  // otherwise leave them enabled.
  EnableLog();
}

// An empty name is refused without a message, by the focus alone. Name and size are checked even
// with the log switched off, because Take copies both either way.
bool CGeneral::Leave() {
  const QString name = logName->text();
  bool bad = name.isEmpty();
  if (!bad && !ValidLogFileName(name.toStdString())) {
    ShowBox(this, BOX::ERROR, Text(IDS_SPECIAL_CHARACTERS));
    bad = true;
  }
  if (bad) {
    logName->setFocus();
    logName->selectAll();
    return false;
  }
  std::uint32_t kb;
  return ReadNumber(this, logSize, 1, 64, &kb);
}

void CGeneral::Take(AGENT_SETTINGS* s) const {
  s->passwordProtect = passwordProtect->isChecked();
  s->useLogFile = saveLog->isChecked();
  s->logFileName = logName->text().toStdString();
  // toUInt gives 0 for text that is no number, so Leave must have passed first; its limit of 64
  // also keeps the product at 65536 or less.
  s->maxFileSize = logSize->text().toUInt() * 1024;
}

CSecurity::CSecurity(QWidget* parent) : PROPERTY_PAGE(parent) {
  setObjectName("CSecurity");
  // Builds the frame for one question and hands its four controls back through the last four
  // arguments, so the two questions share one layout.
  auto group = [this](int check, const char* checkName, int waitLabel, const char* waitName, int go,
                      const char* goName, int stop, const char* stopName, QCheckBox** box, QLineEdit** wait,
                      QRadioButton** cont, QRadioButton** abort) {
    auto* frame = new QGroupBox(this);
    *box = new QCheckBox(Text(check), frame);
    (*box)->setObjectName(checkName);
    *wait = NumberEdit(frame, waitName, 2);
    *cont = new QRadioButton(Text(go), frame);
    (*cont)->setObjectName(goName);
    *abort = new QRadioButton(Text(stop), frame);
    (*abort)->setObjectName(stopName);
    // A button group for each frame keeps the choices apart: picking one for commands does not
    // clear the one for shutdowns.
    auto* buttons = new QButtonGroup(frame);
    buttons->addButton(*cont);
    buttons->addButton(*abort);
    auto* grid = new QGridLayout(frame);
    grid->addWidget(*box, 0, 0, 1, 3);
    grid->addWidget(new QLabel(Text(waitLabel), frame), 1, 0);
    grid->addWidget(*wait, 1, 1, 1, 2, Qt::AlignLeft);
    grid->addWidget(*cont, 2, 1);
    grid->addWidget(*abort, 2, 2);
    // EnableGroups touches the controls of both questions, so it must not run before both frames
    // are built. Nothing toggles a box until Fill does.
    QObject::connect(*box, &QCheckBox::toggled, this, [this] { EnableGroups(); });
    return frame;
  };
  auto* all = new QVBoxLayout(this);
  all->addWidget(group(IDC_PROMPT_SHUTDOWN, "1013", IDC_SHUTDOWN_WAIT_LABEL, "1014", IDC_SHUTDOWN_CONTINUE, "1015",
                       IDC_SHUTDOWN_ABORT, "1024", &promptShutdown, &shutdownWait, &shutdownContinue, &shutdownAbort));
  all->addWidget(group(IDC_PROMPT_EXEC, "1017", IDC_EXEC_WAIT_LABEL, "1018", IDC_EXEC_CONTINUE, "1019",
                       IDC_EXEC_ABORT, "1020", &promptExec, &execWait, &execContinue, &execAbort));
  all->addStretch(1);
}

// The casts give each list a single element type; without them the loop could not deduce one from
// the mixed pointers.
void CSecurity::EnableGroups() {
  for (QWidget* w : {static_cast<QWidget*>(shutdownWait), static_cast<QWidget*>(shutdownContinue),
                     static_cast<QWidget*>(shutdownAbort)})
    w->setEnabled(promptShutdown->isChecked());
  for (QWidget* w :
       {static_cast<QWidget*>(execWait), static_cast<QWidget*>(execContinue), static_cast<QWidget*>(execAbort)})
    w->setEnabled(promptExec->isChecked());
}

// canShutdown and canExecute select the Abort button when true and the Continue button when false.
// Take reads the same mapping back, so the two must be changed together.
void CSecurity::Fill(const AGENT_SETTINGS& s) {
  promptShutdown->setChecked(s.promptShutdown);
  shutdownWait->setText(QString::number(s.shutdownWaitTime));
  (s.canShutdown ? shutdownAbort : shutdownContinue)->setChecked(true);
  promptExec->setChecked(s.promptExec);
  execWait->setText(QString::number(s.execWaitTime));
  (s.canExecute ? execAbort : execContinue)->setChecked(true);
  EnableGroups();
}

bool CSecurity::Leave() {
  std::uint32_t seconds;
  // A question that is switched off is not checked, in step with Take, which does not read its
  // seconds then: an empty field behind a cleared box does not hold the page.
  if (promptShutdown->isChecked() && !ReadNumber(this, shutdownWait, 1, 60, &seconds)) return false;
  if (promptExec->isChecked() && !ReadNumber(this, execWait, 1, 60, &seconds)) return false;
  return true;
}

void CSecurity::Take(AGENT_SETTINGS* s) const {
  // The seconds and the choice of a group count only while its question is asked.
  s->promptShutdown = promptShutdown->isChecked();
  // When this is skipped, s keeps the seconds and the choice it came with. OnOk passes a copy of
  // the original settings, so the stored values survive switching the question off.
  if (s->promptShutdown) {
    s->shutdownWaitTime = shutdownWait->text().toUInt();
    s->canShutdown = shutdownAbort->isChecked();
  }
  s->promptExec = promptExec->isChecked();
  if (s->promptExec) {
    s->execWaitTime = execWait->text().toUInt();
    s->canExecute = execAbort->isChecked();
  }
}

CTransport::CTransport(QWidget* parent) : PROPERTY_PAGE(parent) {
  setObjectName("CTransport");
  queryDhcp = new QRadioButton(Text(IDC_QUERY_DHCP), this);
  queryDhcp->setObjectName("1022");
  staticIp = new QRadioButton(Text(IDC_STATIC_IP), this);
  staticIp->setObjectName("1016");
  dhcpOption = NumberEdit(this, "1023", 3);
  consoleIp = new QLineEdit(this);
  consoleIp->setObjectName("1004");
  consoleIp->setMaxLength(15);
  // Limits the characters and the length, which is that of 255.255.255.255. Unfinished text such
  // as 192.168 still gets in and is left to ValidAddress.
  consoleIp->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]{0,15}"), consoleIp));
  consoleIp->setMaximumWidth(140);
  useDefaults = new QPushButton(Text(IDC_USE_DEFAULTS), this);
  useDefaults->setVisible(false);
  auto* grid = new QGridLayout(this);
  grid->addWidget(queryDhcp, 0, 0, 1, 2);
  grid->addWidget(new QLabel(Text(IDC_DHCP_OPTION_LABEL), this), 1, 0);
  grid->addWidget(dhcpOption, 1, 1, Qt::AlignLeft);
  grid->addWidget(staticIp, 2, 0, 1, 2);
  grid->addWidget(new QLabel(Text(IDC_CONSOLE_IP_LABEL), this), 3, 0);
  grid->addWidget(consoleIp, 3, 1, Qt::AlignLeft);
  grid->setRowStretch(4, 1);
  grid->setColumnStretch(1, 1);
  // One connection is enough: the two radio buttons share a parent and exclude each other, so
  // changing the choice toggles queryDhcp either way.
  QObject::connect(queryDhcp, &QRadioButton::toggled, this, [this] { EnableChoice(); });
}

void CTransport::EnableChoice() {
  dhcpOption->setEnabled(queryDhcp->isChecked());
  consoleIp->setEnabled(!queryDhcp->isChecked());
}

void CTransport::Fill(const AGENT_SETTINGS& s) {
  (s.useDhcp ? queryDhcp : staticIp)->setChecked(true);
  dhcpOption->setText(QString::number(s.dhcpOption));
  consoleIp->setText(QString::fromStdString(s.consoleIp));
  // With a static address on a new page queryDhcp was clear and stays clear, so no signal comes
  // and this call is what disables dhcpOption.
  EnableChoice();
}

bool CTransport::Leave() {
  std::uint32_t option;
  if (queryDhcp->isChecked()) return ReadNumber(this, dhcpOption, 1, 254, &option);
  if (!ValidAddress(consoleIp->text())) {
    ShowBox(this, BOX::ERROR, Text(MSG_INVALID_SETTING).arg("ConsoleIP"));
    consoleIp->setFocus();
    consoleIp->selectAll();
    return false;
  }
  return true;
}

void CTransport::Take(AGENT_SETTINGS* s) const {
  s->useDhcp = queryDhcp->isChecked();
  // The option number counts only while DHCP is asked; the address only when it is valid.
  if (s->useDhcp) s->dhcpOption = dhcpOption->text().toUInt();
  // Leave does not look at the address while DHCP is chosen, so it is tested again here. A good
  // address is kept for later even if DHCP is in use; a half-typed one leaves the earlier address
  // in place.
  if (ValidAddress(consoleIp->text())) s->consoleIp = consoleIp->text().toStdString();
}

CAgentProperty::CAgentProperty(const AGENT_SETTINGS& settings, QWidget* parent)
    : QDialog(parent), m_result(settings) {
  setObjectName("CAgentProperty");
  setWindowTitle(Text(IDS_PROPERTY_CAPTION));
  setWindowIcon(AgentIcon());
  tabs = new QTabWidget(this);
  general = new CGeneral(tabs);
  security = new CSecurity(tabs);
  transport = new CTransport(tabs);
  tabs->addTab(general, Text(IDD_GENERAL));
  tabs->addTab(security, Text(IDD_SECURITY));
  tabs->addTab(transport, Text(IDD_TRANSPORT));
  for (PROPERTY_PAGE* page : {static_cast<PROPERTY_PAGE*>(general), static_cast<PROPERTY_PAGE*>(security),
                              static_cast<PROPERTY_PAGE*>(transport)})
    page->Fill(settings);
  ok = new QPushButton(Text(IDOK), this);
  ok->setDefault(true);
  cancel = new QPushButton(Text(IDCANCEL), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* all = new QVBoxLayout(this);
  all->addWidget(tabs);
  all->addLayout(buttons);
  resize(420, 330);

  // Leaving a page checks it; a page that says no is opened again.
  QObject::connect(tabs, &QTabWidget::currentChanged, this, [this](int index) {
    // The tab widget already shows the new page here, while m_current still names the one being
    // left. The handler is connected after the tabs are added, so the signal from adding the first
    // one does not reach it; m_current starts at 0 to match.
    if (m_switching) return;
    auto* left = static_cast<PROPERTY_PAGE*>(tabs->widget(m_current));
    if (left != nullptr && !left->Leave()) {
      // setCurrentIndex emits currentChanged before it returns. The flag makes that nested call
      // return at once; otherwise the page being entered would be checked too. If page 0 refuses a
      // move to 2, the sheet goes back to 0 and m_current stays 0.
      m_switching = true;
      tabs->setCurrentIndex(m_current);
      m_switching = false;
      return;
    }
    m_current = index;
  });
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

void CAgentProperty::OnOk() {
  // Fixed before the loop, because m_current moves along with it. With three pages and page 1 open
  // the order is 1, 2, 0.
  const int first = m_current;
  for (int i = 0; i < tabs->count(); ++i) {
    // The open page first, then the others, each shown when it holds the bad value.
    const int index = (first + i) % tabs->count();
    auto* page = static_cast<PROPERTY_PAGE*>(tabs->widget(index));
    if (index != m_current) {
      // The flag keeps the tab handler from running Leave a second time for the page just passed.
      // The handler then does not update m_current either, so it is set by hand below.
      m_switching = true;
      tabs->setCurrentIndex(index);
      m_switching = false;
      m_current = index;
    }
    if (!page->Leave()) return;
  }
  // Reached when no page has refused. The pages write to a copy that replaces m_result in one
  // step, so Result gives the original settings until then, and after a cancel.
  AGENT_SETTINGS result = m_result;
  general->Take(&result);
  security->Take(&result);
  transport->Take(&result);
  m_result = result;
  accept();
}

}  // namespace agentwin
