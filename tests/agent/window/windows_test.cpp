// The status window, its menu and commands, the settings pages and the password dialogs, against
// a daemon's control socket whose answers the test sets; and the window program as a user starts it.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QTabWidget>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "agent/window/password_dialogs.h"
#include "agent/window/property_pages.h"
#include "agent/window/status_window.h"
#include "agent/window/window_texts.h"
#include "window_test_support.h"
#include "../local_users.h"

namespace {

using namespace agentwin;
using agentwin_test::BOXES;

// Replaces the window's prompt, dialog and quit hooks with counters and set answers, so no test
// waits in a modal dialog or ends the test program.
class StatusWindow : public agentwin_test::DaemonTest {
 protected:
  // Tests set protect, minimize and hide before this call, because Start() is where the window
  // takes them up from the daemon. The hooks likewise have to be in place before Start(). To open
  // a second time, destroy the old window first: assigning client frees the object the old window
  // was given by reference.
  void Open() {
    client = std::make_unique<AGENT_CLIENT>(socketPath);
    window = std::make_unique<AgentStatusWindow>(*client, socketPath);
    window->askPassword = [this] {
      ++prompts;
      return promptAnswer;
    };
    // Returns false without running the dialog, which would otherwise block the test in its own
    // event loop.
    window->runDialog = [](QDialog&) { return false; };
    window->quit = [this] { ++quits; };
    window->Start();
  }
  void TearDown() override {
    // The window goes before the base class takes the server down, so it is not left running
    // against a socket that is closing.
    window.reset();
    DaemonTest::TearDown();
  }

  // Declared before window so that it is destroyed after it; the window is built on a reference to
  // this client.
  std::unique_ptr<AGENT_CLIENT> client;
  std::unique_ptr<AgentStatusWindow> window;
  int prompts = 0;
  bool promptAnswer = false;
  int quits = 0;
};

// The expected texts are the values in DaemonTest::statusText. The ampersand in "UDP & TCP" must
// reach the label unchanged, whereas in the menu texts it marks the shortcut letter.
TEST_F(StatusWindow, ShowsTheAgentsStatusAndItsMenu) {
  BOXES boxes;
  Open();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ("Vantelmore Orvalis Agent", window->windowTitle().toStdString());
  EXPECT_EQ("UDP & TCP", window->interfaceText->text().toStdString());
  EXPECT_EQ("10.1.2.3", window->serverText->text().toStdString());
  EXPECT_EQ("10.1.2.9", window->localText->text().toStdString());
  EXPECT_EQ("02-00-5E-10-00-01", window->macText->text().toStdString());
  std::vector<std::string> items;
  // Separators become "-", so one comparison checks the order and grouping of the menu as well as
  // its texts.
  for (QAction* a : window->TrayMenu()->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ((std::vector<std::string>{"View &Status", "&About", "-", "&Configure", "View &Log", "E&xit"}), items);
  EXPECT_TRUE(boxes.shown.empty());
  agentwin_test::SaveScreenshot(*window, "agent-status-window");
}

// Both flags are set before Open(), so the check boxes show what the daemon answered. Later clicks
// are checked against the same two variables, which the hooks write.
TEST_F(StatusWindow, StartsAsTheWindowSettingsSayAndKeepsThemWithTheAgent) {
  // Minimise on startup with hide: hidden where a tray can bring it back, else minimised.
  minimize = true;
  hide = true;
  Open();
  EXPECT_TRUE(window->minimizeOnStartup->isChecked());
  EXPECT_TRUE(window->hideWhenMinimized->isChecked());
  EXPECT_FALSE(window->ShownFlag());
  // Whether a tray exists depends on the platform the test runs on, so both outcomes are accepted.
  // Without a tray a hidden window could not be brought back, hence minimised instead.
  if (window->HasTray()) EXPECT_FALSE(window->isVisible());
  else EXPECT_TRUE(window->isMinimized());

  // The hide box cleared shows the window and stores the flags.
  window->hideWhenMinimized->click();
  EXPECT_TRUE(window->ShownFlag());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(hide);
  // click() acts as the user does and emits clicked(), which setChecked() would not.
  window->minimizeOnStartup->click();
  EXPECT_FALSE(minimize);
  // Close minimises while the window is meant to be shown.
  window->close->click();
  EXPECT_TRUE(window->isMinimized());
}

TEST_F(StatusWindow, AProtectedWindowStaysHiddenAfterAWrongPassword) {
  protect = true;
  hide = true;
  Open();
  // Hides the widget directly, so the visibility checks below depend on ViewStatus() alone.
  window->hide();
  promptAnswer = false;
  window->ViewStatus();
  // Exactly one prompt so far also proves that Open() itself asked for nothing.
  EXPECT_EQ(1, prompts);
  EXPECT_FALSE(window->isVisible());
  promptAnswer = true;
  window->ViewStatus();
  // A second prompt shows that the refused attempt did not settle the matter: the next request
  // asks again.
  EXPECT_EQ(2, prompts);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->ShownFlag());
  // Exit asks too while the window is not meant to be shown; a cancelled prompt stops nothing.
  window->hideWhenMinimized->setChecked(true);
  // setChecked() emits no clicked() signal, so the step that takes over the box's state is called
  // by hand. It makes the window count as not meant to be shown, which is what makes Exit() ask.
  window->ApplyHideCheck();
  promptAnswer = false;
  window->Exit();
  EXPECT_EQ(0, stops);
  EXPECT_EQ(0, quits);
  promptAnswer = true;
  window->Exit();
  // The prompt's yes leads to one stop request at the daemon and one quit of the window program;
  // the cancelled attempt before it added to neither count.
  EXPECT_EQ(1, stops);
  EXPECT_EQ(1, quits);
}

// Follows the copy through three outcomes: an editor that starts, one that cannot be started, and
// an opener that starts but reports failure afterwards. The file must be gone after the last two
// without waiting for the window to close.
TEST_F(StatusWindow, TheLogOpensAsAPrivateCopyInTheUsersEditor) {
  BOXES boxes;
  Open();
  std::string opened;
  // Stands in for the editor: it records the path and reports success. The second argument, the
  // callback for a late failure, is not needed here.
  window->openInEditor = [&](const std::string& path, std::function<void()>) {
    opened = path;
    return true;
  };
  window->ViewLog();
  ASSERT_FALSE(opened.empty());
  std::ifstream in(opened, std::ios::binary);
  // Binary mode and the stream buffer iterators keep each byte, including the "\r\n" at the end of
  // logText, so this compares the copy exactly.
  EXPECT_EQ(logText, std::string(std::istreambuf_iterator<char>(in), {}));
  struct stat st {};
  ASSERT_EQ(0, ::stat(opened.c_str(), &st));
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(boxes.shown.empty());
  // The copies go with the window.
  window.reset();
  EXPECT_FALSE(std::filesystem::exists(opened));

  // An editor that does not start: the message, and no copy left behind.
  Open();
  // Open() built a new window, so the hook of the destroyed one has to be set again.
  window->openInEditor = [&](const std::string& path, std::function<void()>) {
    opened = path;
    return false;
  };
  window->ViewLog();
  EXPECT_EQ("Unable to launch the notepad.exe", boxes.Last());
  EXPECT_FALSE(std::filesystem::exists(opened));

  // An opener that starts but finds no editor for the file: the same message once it has ended.
  boxes.shown.clear();
  // Holds the callback beyond ViewLog(), so the test decides when the opener's failure arrives.
  std::function<void()> failedLater;
  window->openInEditor = [&](const std::string& path, std::function<void()> later) {
    opened = path;
    failedLater = std::move(later);
    return true;
  };
  window->ViewLog();
  // The opener has reported a start, so no message may appear until the callback runs.
  EXPECT_TRUE(boxes.shown.empty());
  ASSERT_TRUE(failedLater);
  failedLater();
  EXPECT_EQ("Unable to launch the notepad.exe", boxes.Last());
  EXPECT_FALSE(std::filesystem::exists(opened));
}

// Runs the sheet once for each answer word of the daemon and checks the settings text it received
// and the box that follows. "ok" is silent, while "invalid DHCPoption" carries the key that the
// message names.
TEST_F(StatusWindow, ConfigureSendsThePagesValuesAndTellsOfARestart) {
  BOXES boxes;
  Open();
  struct CASE {
    std::string answer;
    std::string box;
  } cases[] = {
      {"ok", ""},
      {"restart", "The Orvalis Agent is going to Restart..."},
      {"forbidden",
       "Only root or a member of the agent's administrators' group may change the agent's settings or password."},
      {"invalid DHCPoption", "The agent refused the value of DHCPoption."},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    applyAnswer = c.answer;
    // Takes the place of the modal run: it fills the transport page, presses OK through OnOk() and
    // returns whether the sheet was accepted. The DHCP choice is checked because the option number
    // is read only under that choice.
    window->runSheet = [](CAgentProperty& sheet) {
      sheet.transport->queryDhcp->setChecked(true);
      sheet.transport->dhcpOption->setText("131");
      sheet.OnOk();
      return sheet.result() == QDialog::Accepted;
    };
    window->Configure();
    EXPECT_NE(std::string::npos, applied.find("UseDHCP=1\n")) << applied;
    // The newline in the search text pins the whole value: "DHCPoption=1310" would not match.
    EXPECT_NE(std::string::npos, applied.find("DHCPoption=131\n")) << applied;
    EXPECT_EQ(c.box, boxes.Last()) << c.answer;
  }
  // A cancelled sheet sends nothing.
  applied.clear();
  window->runSheet = [](CAgentProperty&) { return false; };
  window->Configure();
  EXPECT_TRUE(applied.empty());
}

// The window program of the user at the computer, who is no administrator: its requests reach
// the daemon with that user's credentials.
class SeatedUserWindow : public agentwin_test::DaemonTest {
 protected:
  // Sends requests over a connection made with another user's uid and gid, so the daemon judges
  // that user and not the account running the test.
  class USER_CLIENT : public AGENT_CLIENT {
   public:
    USER_CLIENT(std::string path, const zkagent_test::LOCAL_USER& user) : AGENT_CLIENT(std::move(path)), m_user(user) {}
    AGENT_REPLY Call(const std::string& lines, int timeoutMs) override {
      const std::string all = zkagent_test::TalkOn(zkagent_test::ConnectAs(m_user.uid, m_user.gid, Path()), lines, timeoutMs);
      AGENT_REPLY reply;
      const std::size_t end = all.find('\n');
      if (end == std::string::npos) return reply;
      reply.word = all.substr(0, end);
      reply.body = all.substr(end + 1);
      return reply;
    }

   private:
    // A reference, so the user record must outlive the client. The fixture ensures this by
    // declaring users before client.
    const zkagent_test::LOCAL_USER& m_user;
  };

  void SetUp() override {
    DaemonTest::SetUp();
    std::string why;
    // Where the accounts cannot be made, the test is skipped with the reason. TearDown() still
    // runs then, with window still null.
    if (!users.Make("79s", &why)) GTEST_SKIP() << why;
    // The other user needs execute permission on the folder to reach the socket inside it. This
    // call replaces the whole mode, so the group is left without access.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    // Seats the first user; users.second stays a stranger to the daemon.
    seatedUid = users.first.uid;
  }
  void TearDown() override {
    window.reset();
    DaemonTest::TearDown();
  }
  // Resets the old window before its client is replaced. Unlike the prompt in StatusWindow, this
  // one puts the typed password to the daemon, so the result depends on the daemon's own check and
  // waiting time.
  void Open(const zkagent_test::LOCAL_USER& user) {
    window.reset();
    client = std::make_unique<USER_CLIENT>(socketPath, user);
    window = std::make_unique<AgentStatusWindow>(*client, socketPath);
    // The prompt as the user fills it in.
    window->askPassword = [this] {
      ++prompts;
      return client->Show(&typed) == "ok";
    };
    // Reads the copy at once, because the window removes its copies when it is destroyed.
    window->openInEditor = [this](const std::string& path, std::function<void()>) {
      std::ifstream in(path, std::ios::binary);
      opened = std::string(std::istreambuf_iterator<char>(in), {});
      return true;
    };
    window->Start();
  }

  zkagent_test::LOCAL_USERS users;
  std::unique_ptr<AGENT_CLIENT> client;
  std::unique_ptr<AgentStatusWindow> window;
  // Equals DaemonTest::password, so the prompt succeeds unless a test types something else.
  std::string typed = "Pw 1";
  std::string opened;
  int prompts = 0;
};

TEST_F(SeatedUserWindow, TheAgentsPasswordOpensTheLogAndTheBoxesStayUnstored) {
  BOXES boxes;
  protect = true;
  Open(users.first);
  // Before the password the status is not shown.
  EXPECT_EQ("-", window->serverText->text().toStdString());
  // A wrong password shows nothing; the right one, once the wait is over, shows the log.
  typed = "wrong";
  window->ViewLog();
  EXPECT_EQ(1, prompts);
  EXPECT_EQ("", opened);
  typed = "Pw 1";
  window->ViewLog();
  EXPECT_EQ(2, prompts);
  // The password was right this time, yet the log stays closed because the wait after the wrong
  // one is still running.
  EXPECT_EQ("", opened);  // too soon after the wrong one
  // A refusal for waiting must not be reported as a daemon that cannot be reached.
  EXPECT_EQ(std::string::npos, boxes.Last().find("does not answer")) << boxes.Last();
  // The user's check boxes work but are not stored: only an administrator changes the machine's
  // settings. No box complains.
  boxes.shown.clear();
  window->minimizeOnStartup->click();
  EXPECT_TRUE(window->minimizeOnStartup->isChecked());
  // The box changed in the window while the daemon's value stayed false: the request to store it
  // was refused quietly.
  EXPECT_FALSE(minimize);
  EXPECT_TRUE(boxes.shown.empty()) << boxes.Last();
}

// The log request brings up the prompt; the later status refresh must succeed on the same
// password, so the count stays at 1.
TEST_F(SeatedUserWindow, ThePasswordGivenOnceOpensTheStatusAndTheLog) {
  BOXES boxes;
  protect = true;
  Open(users.first);
  window->ViewLog();
  EXPECT_EQ(1, prompts);
  EXPECT_EQ(logText, opened);
  window->RefreshStatus();
  EXPECT_EQ("10.1.2.3", window->serverText->text().toStdString());
  EXPECT_EQ(1, prompts);
  EXPECT_TRUE(boxes.shown.empty()) << boxes.Last();
}

// protect stays false here, so the refusal comes from who is asking and not from a missing
// password.
TEST_F(SeatedUserWindow, AnotherUsersWindowLearnsNothing) {
  BOXES boxes;
  Open(users.second);
  EXPECT_EQ("(no agent)", window->serverText->text().toStdString());
  // Drops whatever opening the window may have shown, so the last box belongs to ViewLog().
  boxes.shown.clear();
  window->ViewLog();
  EXPECT_EQ("", opened);
  EXPECT_EQ("Only the user at this computer may see the agent's status, settings and log.", boxes.Last());
}

// The pages as the settings fill them and as they give them back.
class Pages : public ::testing::Test {
 protected:
  // Qt requires the application object to exist before a widget is constructed, and the tests
  // build their sheets right after this.
  void SetUp() override { agentwin_test::EnsureApp(); }
  BOXES boxes;
};

// 100000 / 1024 is 97.65, shown as 97 because the fraction is dropped. On the way back 64 becomes
// 64 * 1024 = 65536.
TEST_F(Pages, TheLogSizeShowsKilobytesAndStoresBytes) {
  AGENT_SETTINGS s;
  s.maxFileSize = 100000;
  CAgentProperty sheet(s);
  EXPECT_EQ("97", sheet.general->logSize->text().toStdString());
  // 97 is out of the page's range: the sheet stays open with the message.
  sheet.OnOk();
  // A QDialog's result is not Accepted until it has been accepted, so this shows that OnOk()
  // stopped at the bad value.
  EXPECT_NE(QDialog::Accepted, sheet.result());
  EXPECT_EQ("Please enter a number between 1 and 64.", boxes.Last());
  sheet.general->logSize->setText("64");
  sheet.OnOk();
  EXPECT_EQ(QDialog::Accepted, sheet.result());
  EXPECT_EQ(65536u, sheet.Result().maxFileSize);
}

TEST_F(Pages, ALogFileNameMustBeGivenWithoutSpecialCharacters) {
  // An empty name is refused without a message, unlike the names with special characters.
  // "../x.log" fails on its slash and "c:log" on its colon, so the name cannot lead to another
  // folder.
  struct CASE {
    const char* name;
    bool accepted;
    const char* box;
  } cases[] = {
      {"agent.log", true, ""},
      {"", false, ""},
      {"a?b.log", false, "Special characters are not allowed in filename: \\ / : * ? \" < > |"},
      {"../x.log", false, "Special characters are not allowed in filename: \\ / : * ? \" < > |"},
      {"c:log", false, "Special characters are not allowed in filename: \\ / : * ? \" < > |"},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    CAgentProperty sheet(AGENT_SETTINGS{});
    sheet.general->logName->setText(c.name);
    sheet.OnOk();
    EXPECT_EQ(c.accepted, sheet.result() == QDialog::Accepted) << c.name;
    EXPECT_EQ(c.box, boxes.Last()) << c.name;
    // The general page is tab 0; after a refusal it has to be the one in front.
    if (!c.accepted) EXPECT_EQ(0, sheet.tabs->currentIndex());
    else EXPECT_EQ(c.name, sheet.Result().logFileName);
  }
  // The edit takes 255 characters at most.
  CGeneral page;
  // insert() enters text as typing does, subject to the length limit: of 300 characters 255 are
  // kept.
  page.logName->insert(QString(300, 'x'));
  EXPECT_EQ(255, page.logName->text().size());
}

TEST_F(Pages, LeavingAPageWithABadValueKeepsItOpen) {
  CAgentProperty sheet(AGENT_SETTINGS{});
  sheet.general->logName->setText("");
  // The switch is undone by the page's own check, so the index reads 0 again right after asking
  // for 2.
  sheet.tabs->setCurrentIndex(2);
  EXPECT_EQ(0, sheet.tabs->currentIndex());
  sheet.general->logName->setText("ok.log");
  sheet.tabs->setCurrentIndex(2);
  EXPECT_EQ(2, sheet.tabs->currentIndex());
}

// The shutdown group starts unasked and the exec group asked, so one sheet shows both treatments.
// Note the sense of the flag: canExecute true appears as the abort choice, and choosing continue
// stores false.
TEST_F(Pages, TheQuestionsSecondsAndChoicesCountOnlyWhileAsked) {
  AGENT_SETTINGS s;
  s.promptShutdown = false;
  s.shutdownWaitTime = 30;
  s.canShutdown = true;
  s.promptExec = true;
  s.execWaitTime = 20;
  s.canExecute = true;
  CAgentProperty sheet(s);
  CSecurity& page = *sheet.security;
  EXPECT_FALSE(page.shutdownWait->isEnabled());
  EXPECT_TRUE(page.execWait->isEnabled());
  EXPECT_TRUE(page.execAbort->isChecked());
  // A bad value in a group that is not asked is not read.
  page.shutdownWait->setText("0");
  page.execWait->setText("45");
  page.execContinue->setChecked(true);
  sheet.OnOk();
  ASSERT_EQ(QDialog::Accepted, sheet.result());
  // The edit held "0", which is out of range, but the group was not asked, so the loaded 30 is
  // kept.
  EXPECT_EQ(30u, sheet.Result().shutdownWaitTime);
  EXPECT_EQ(45u, sheet.Result().execWaitTime);
  EXPECT_FALSE(sheet.Result().canExecute);
  // Asked, the seconds must be 1 to 60.
  CAgentProperty again(s);
  // setChecked() is enough to enable the seconds, so the enabling follows the box's state and does
  // not depend on a click.
  again.security->promptShutdown->setChecked(true);
  EXPECT_TRUE(again.security->shutdownWait->isEnabled());
  again.security->shutdownWait->setText("61");
  again.OnOk();
  EXPECT_NE(QDialog::Accepted, again.result());
  // The refused value is on the security page, tab 1, and the sheet brings that page forward.
  EXPECT_EQ(1, again.tabs->currentIndex());
  EXPECT_EQ("Please enter a number between 1 and 60.", boxes.Last());
}

TEST_F(Pages, TheTransportChoiceEnablesItsValue) {
  AGENT_SETTINGS s;
  s.useDhcp = true;
  s.dhcpOption = 128;
  s.consoleIp = "192.0.2.7";
  CAgentProperty sheet(s);
  CTransport& page = *sheet.transport;
  EXPECT_TRUE(page.queryDhcp->isChecked());
  EXPECT_TRUE(page.dhcpOption->isEnabled());
  EXPECT_FALSE(page.consoleIp->isEnabled());
  // The page is not on screen, so isVisible() would be false for each child. isVisibleTo() tells
  // whether the child would appear if the page were shown.
  EXPECT_FALSE(page.useDefaults->isVisibleTo(&page));
  page.staticIp->click();
  EXPECT_FALSE(page.dhcpOption->isEnabled());
  EXPECT_TRUE(page.consoleIp->isEnabled());
  // The option number is not read while a static address is chosen.
  page.dhcpOption->setText("999");
  page.consoleIp->setText("192.0.2.8");
  sheet.OnOk();
  ASSERT_EQ(QDialog::Accepted, sheet.result());
  EXPECT_FALSE(sheet.Result().useDhcp);
  // The 999 in the disabled edit is ignored and the loaded 128 survives.
  EXPECT_EQ(128u, sheet.Result().dhcpOption);
  EXPECT_EQ("192.0.2.8", sheet.Result().consoleIp);

  // Under DHCP the option must lie within 1 to 254: 0 and 255 are refused, while 254 passes even
  // with an empty address. Under a static address the number plays no part, and an address with a
  // part over 255 or with three parts is refused.
  struct CASE {
    bool dhcp;
    const char* option;
    const char* address;
    bool accepted;
  } cases[] = {{true, "0", "192.0.2.8", false}, {true, "255", "", false}, {true, "254", "", true},
               {false, "1", "192.0.2.256", false}, {false, "1", "192.0.2", false}};
  for (const auto& c : cases) {
    CAgentProperty other(s);
    (c.dhcp ? other.transport->queryDhcp : other.transport->staticIp)->setChecked(true);
    other.transport->dhcpOption->setText(c.option);
    other.transport->consoleIp->setText(c.address);
    other.OnOk();
    EXPECT_EQ(c.accepted, other.result() == QDialog::Accepted) << c.option << " " << c.address;
  }
}

// The box turns on only if the new password was really given, so protection cannot be switched on
// without one.
TEST_F(Pages, CheckingPasswordProtectAsksForThePasswordAndACancelClearsIt) {
  CAgentProperty sheet(AGENT_SETTINGS{});
  bool given = false;
  int asked = 0;
  // Stands in for the password dialog; given decides whether it ends with a password or a cancel.
  sheet.general->askNewPassword = [&] {
    ++asked;
    return given;
  };
  sheet.general->passwordProtect->click();
  EXPECT_EQ(1, asked);
  EXPECT_FALSE(sheet.general->passwordProtect->isChecked());
  given = true;
  sheet.general->passwordProtect->click();
  EXPECT_TRUE(sheet.general->passwordProtect->isChecked());
  // Clearing asks nothing.
  sheet.general->passwordProtect->click();
  // Still 2 after the third click: the two attempts to check the box asked, the clearing did not.
  EXPECT_EQ(2, asked);
  EXPECT_FALSE(sheet.general->passwordProtect->isChecked());
}

TEST_F(Pages, ScreenshotsOfEachPage) {
  AGENT_SETTINGS s;
  s.promptShutdown = true;
  s.passwordProtect = true;
  CAgentProperty sheet(s);
  // In tab order, since the index also selects the page.
  const char* names[] = {"agent-page-general", "agent-page-security", "agent-page-transport"};
  for (int i = 0; i < 3; ++i) {
    sheet.tabs->setCurrentIndex(i);
    // Guards against a page refusing to be left, which would save the wrong page under this name.
    ASSERT_EQ(i, sheet.tabs->currentIndex());
    sheet.show();
    const std::string path = agentwin_test::SaveScreenshot(sheet, names[i]);
    EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
  }
}

// Checks how the dialog turns the answer word into a result. "denied" is a wrong password, an
// empty answer and "failed" both count as a check that could not be made, and the number in "wait
// 16" is carried into the message.
TEST(PasswordDialogs, ThePromptTellsAWrongPasswordFromAFailedCheck) {
  agentwin_test::EnsureApp();
  BOXES boxes;
  struct CASE {
    const char* answer;
    bool accepted;
    const char* box;
  } cases[] = {
      {"ok", true, ""},
      {"denied", false, "Invalid password. Try again."},
      {"", false, "Error decrypting file."},
      {"failed", false, "Error decrypting file."},
      {"wait 16", false, "Too many wrong passwords. Try again in 16 seconds."},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    std::string checked;
    // The callback takes the daemon's place: it records what the dialog passes on and returns the
    // case's word.
    PasswordPromptDialog prompt([&](const std::string& typed) {
      checked = typed;
      return std::string(c.answer);
    });
    EXPECT_EQ(QLineEdit::Password, prompt.password->echoMode());
    prompt.password->insert("geheim-16-chars!");  // one more than the edit takes
    prompt.OnOk();
    // The edit stops at 15 characters, so the final "!" is lost before the check.
    EXPECT_EQ("geheim-16-chars", checked);
    EXPECT_EQ(c.accepted, prompt.result() == QDialog::Accepted) << c.answer;
    EXPECT_EQ(c.box, boxes.Last());
  }
  PasswordPromptDialog shown([](const std::string&) { return std::string("ok"); });
  shown.show();
  agentwin_test::SaveScreenshot(shown, "agent-password-prompt");
}

// The dialog's own checks come first: "abc" with an empty second field gives the message for empty
// fields, not the one for a mismatch. After that the storing callback's word decides.
TEST(PasswordDialogs, ANewPasswordIsGivenTwiceAndStoredByTheAgent) {
  agentwin_test::EnsureApp();
  BOXES boxes;
  struct CASE {
    const char* first;
    const char* second;
    const char* answer;
    bool accepted;
    const char* box;
  } cases[] = {
      {"", "", "ok", false, "Password fields must not be empty."},
      {"abc", "", "ok", false, "Password fields must not be empty."},
      {"abc", "abd", "ok", false, "Passwords did not match."},
      {"abc", "abc", "failed", false, "Error encrypting password."},
      {"abc", "abc", "", false, "Error encrypting password."},
      {"abc", "abc", "forbidden", false,
       "Only root or a member of the agent's administrators' group may change the agent's settings or password."},
      {"exactly15chars!", "exactly15chars!", "ok", true, ""},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    std::string stored;
    // Records the password handed over for storing; a 15-character one has to arrive whole.
    SetPasswordDialog dialog([&](const std::string& password) {
      stored = password;
      return std::string(c.answer);
    });
    dialog.password->setText(c.first);
    dialog.confirm->setText(c.second);
    dialog.OnOk();
    EXPECT_EQ(c.accepted, dialog.result() == QDialog::Accepted) << c.first << "/" << c.second;
    EXPECT_EQ(c.box, boxes.Last());
    if (c.accepted) {
      EXPECT_EQ(c.first, stored);
      // Once stored, the password must not stay behind in the edit.
      EXPECT_TRUE(dialog.password->text().isEmpty());
    }
  }
  SetPasswordDialog shown([](const std::string&) { return std::string("ok"); });
  shown.show();
  agentwin_test::SaveScreenshot(shown, "agent-password-set");
  AboutDialog about;
  about.show();
  agentwin_test::SaveScreenshot(about, "agent-about");
}

// The program as started from a shell.
int RunProgram(const std::string& args, std::string* output) {
  // The arguments pass through the shell unquoted, so they may hold several words. Standard error
  // is joined to the output because the tests look for error messages there too.
  const std::string command = std::string(ZK_TEST_BIN) + "/zkclient-window " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  output->clear();
  // Reads in pieces of up to 512 bytes until fread() returns 0; n bounds each append, as the
  // buffer has no terminator.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = ::pclose(pipe);
  // A program ended by a signal has no exit status and gives -1, the same as a pipe that could not
  // be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WindowProgram, AnswersHelpRefusesRootAndBadArguments) {
  std::string out;
  EXPECT_EQ(0, RunProgram("--help", &out));
  EXPECT_NE(std::string::npos, out.find("Exit codes:")) << out;
  EXPECT_EQ(2, RunProgram("--bogus", &out));
  EXPECT_NE(std::string::npos, out.find("unknown argument \"--bogus\"")) << out;
  // The refusal can be seen only when the tests themselves run as root; other accounts skip it.
  // The socket path does not exist, so exit code 4 with this message shows that root is turned
  // away before a missing daemon matters.
  if (::geteuid() == 0) {
    EXPECT_EQ(4, RunProgram("--socket /nonexistent/control", &out));
    EXPECT_NE(std::string::npos, out.find("refusing to run as root")) << out;
  }
}

}  // namespace
