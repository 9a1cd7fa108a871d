// The agent's control socket: who may stop the agent (a real unprivileged process asks), the
// password in front of the status, and the confirmation that the window program answers or,
// without one, the settings decide; then, with two local users made for the test, what the user
// at the computer and another user may do, the password's growing wait, and that no client holds
// up another.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include "agent/control_socket.h"
#include "agent_fixture.h"
#include "local_users.h"

namespace {

using zkagent_test::AgentTest;
namespace fs = std::filesystem;

// What ask() answers in a process running as the user, with a newline after it.
std::string AnswerAs(uid_t uid, gid_t gid, const std::function<std::string()>& ask) {
  int pipeFds[2];
  EXPECT_EQ(0, ::pipe(pipeFds));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::string answer = ask() + "\n";
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

class ControlSocket : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Other users reach the socket through the folder.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    path = (dir / "control").string();
  }
  void TearDown() override {
    server.reset();
    AgentTest::TearDown();
  }
  void Make(const std::string& adminGroup) {
    server.reset();
    CONTROL_SERVER::HOOKS hooks;
    hooks.stop = [this] { ++stops; };
    hooks.passwordProtect = [this] { return protect; };
    hooks.checkPassword = [](const std::string& typed) { return typed == "Pw 1"; };
    hooks.nowMs = [this] { return now.load(); };
    server = std::make_unique<CONTROL_SERVER>(log, path, adminGroup, hooks);
    ASSERT_TRUE(server->Start()) << LogText();
  }
  // The answer to a request sent by a process running as the user.
  std::string RequestAs(uid_t uid, gid_t gid, const std::string& line) {
    std::string answer = AnswerAs(uid, gid, [this, &line] { return ControlRequest(path, line); });
    if (!answer.empty()) answer.pop_back();
    return answer;
  }

  std::string path;
  std::atomic<int> stops{0};
  std::atomic<std::int64_t> now{1000000};
  bool protect = false;
  std::unique_ptr<CONTROL_SERVER> server;
};

TEST_F(ControlSocket, OnlyRootOrTheAdministratorsGroupMayStopTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  group* primary = ::getgrgid(gid);
  ASSERT_NE(nullptr, primary);
  const std::string primaryGroup = primary->gr_name;

  Make("sudo");
  EXPECT_EQ("denied", RequestAs(uid, gid, "stop"));
  EXPECT_EQ(0, stops.load());
  EXPECT_NE(std::string::npos, LogText().find("Stop refused to user " + std::to_string(uid)));
  // A user who is not at the computer learns only that the agent runs.
  EXPECT_EQ("denied", RequestAs(uid, gid, "show"));
  EXPECT_EQ("ok", ControlRequest(path, "stop"));
  EXPECT_EQ(1, stops.load());

  // A member of the administrators' group may.
  Make(primaryGroup);
  EXPECT_EQ("ok", RequestAs(uid, gid, "stop"));
  EXPECT_EQ(2, stops.load());
  // A group that does not exist admits nobody but root.
  Make("zk-no-such-group");
  EXPECT_EQ("denied", RequestAs(uid, gid, "stop"));
  EXPECT_EQ(2, stops.load());
}

TEST_F(ControlSocket, TheStatusIsShownBehindThePasswordWhenProtected) {
  Make("sudo");
  struct CASE {
    bool protect;
    const char* request;
    const char* answer;
  } cases[] = {
      {false, "show", "ok"},          {true, "show", "password"}, {true, "show Pw 1", "ok"},
      {true, "show pw 1", "denied"}, {true, "show ", "denied"},  {false, "dance", "unknown"},
  };
  for (const auto& c : cases) {
    protect = c.protect;
    EXPECT_EQ(c.answer, ControlRequest(path, c.request)) << c.request;
    now += 10 * 60 * 1000;  // past any wait that a wrong password earned
  }
  EXPECT_EQ(std::string::npos, LogText().find("Pw 1"));
}

TEST_F(ControlSocket, TheWindowProgramAnswersConfirmationsAndWithoutItNobodyDoes) {
  Make("sudo");
  EXPECT_EQ(CONFIRM_ANSWER::NONE, server->Confirm(true, 1));

  // A window program: registers, then answers each question from its script.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(7, ::write(fd, "window\n", 7));
  std::string asked;
  std::thread window([fd, &asked] {
    const char* answers[] = {"yes\n", "no\n", "timeout\n"};
    std::string got;
    char c;
    int i = 0;
    while (i < 3 && ::read(fd, &c, 1) == 1) {
      got += c;
      if (c != '\n') continue;
      if (got != "ok\n") {
        asked += got;
        [[maybe_unused]] ssize_t n = ::write(fd, answers[i], std::strlen(answers[i]));
        ++i;
      }
      got.clear();
    }
  });
  // The registration is served before the first question.
  for (int i = 0; i < 200 && server->Confirm(true, 1) == CONFIRM_ANSWER::NONE; ++i) {
    ::usleep(10000);
  }
  EXPECT_EQ(CONFIRM_ANSWER::NO, server->Confirm(false, 30));
  EXPECT_EQ(CONFIRM_ANSWER::NONE, server->Confirm(true, 30));
  window.join();
  EXPECT_EQ("confirm shutdown 1\nconfirm execute 30\nconfirm shutdown 30\n", asked);
  // A window program that went away answers nothing.
  ::close(fd);
  EXPECT_EQ(CONFIRM_ANSWER::NONE, server->Confirm(true, 1));
}

}  // namespace

namespace {

using zkagent_test::AgentTest;

class ControlChanges : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    path = (dir / "control").string();
    CONTROL_SERVER::HOOKS hooks;
    hooks.settings = [] { return std::string("ConsoleIP=10.0.0.1\n"); };
    hooks.status = [] { return std::string("ConsoleIP=10.0.0.1\nLocalIP=10.0.0.2\n"); };
    hooks.apply = [this](const std::string& lines) {
      applied += lines;
      return std::string("restart");
    };
    hooks.setPassword = [this](const std::string& password) {
      passwords += password + ";";
      return password != "fail";
    };
    hooks.windowFlags = [this] { return std::string(flags); };
    hooks.setWindowFlags = [this](bool minimize, bool hide) { flags = std::string(minimize ? "1" : "0") + (hide ? " 1" : " 0") + " 0"; };
    hooks.readLog = [](std::string* text) {
      *text = "line 2\r\nline 1\r\n";
      return true;
    };
    server = std::make_unique<CONTROL_SERVER>(log, path, "sudo", hooks);
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    server.reset();
    AgentTest::TearDown();
  }
  // The whole answer to a request sent by a process running as nobody.
  std::string TalkAsNobody(const std::string& lines) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return "no user nobody";
    std::string answer = AnswerAs(nobody->pw_uid, nobody->pw_gid, [this, &lines] { return ControlTalk(path, lines); });
    if (!answer.empty()) answer.pop_back();
    return answer;
  }

  std::string path;
  std::string applied;
  std::string passwords;
  std::string flags = "0 0 0";
  std::unique_ptr<CONTROL_SERVER> server;
};

TEST_F(ControlChanges, RootChangesSettingsAndPasswordAndEveryoneReadsTheStatus) {
  struct CASE {
    std::string request;
    std::string answer;
  } cases[] = {
      {"status\n", "ok\nConsoleIP=10.0.0.1\nLocalIP=10.0.0.2\n"},
      {"settings\n", "ok\nConsoleIP=10.0.0.1\n"},
      {"log\n", "ok\nline 2\r\nline 1\r\n"},
      {"flags\n", "ok 0 0 0\n"},
      {"flags 1 0\n", "ok\n"},
      {"flags\n", "ok 1 0 0\n"},
      {"flags 2 0\n", "unknown\n"},
      {"apply\nDHCPoption=131\nUseDHCP=1\n.\n", "restart\n"},
      {"apply\nUseDHCP=1\n", "unknown\n"},  // no end line: nothing is applied
      {"password\nNew one\n", "ok\n"},
      {"password\nfail\n", "failed\n"},
      {"password\n\n", "failed\n"},
      {"status extra\n", "unknown\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, ControlTalk(path, c.request)) << c.request;
  EXPECT_EQ("DHCPoption=131\nUseDHCP=1\n", applied);
  EXPECT_EQ("New one;fail;", passwords);
  EXPECT_EQ(std::string::npos, LogText().find("New one"));
}

TEST_F(ControlChanges, OthersNeitherReadNorChangeTheSettingsOrThePassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  EXPECT_EQ("denied\n", TalkAsNobody("settings\n"));
  EXPECT_EQ("forbidden\n", TalkAsNobody("flags 0 1\n"));
  EXPECT_EQ("forbidden\n", TalkAsNobody("apply\nConsoleIP=10.9.9.9\n.\n"));
  EXPECT_EQ("forbidden\n", TalkAsNobody("password\nmine\n"));
  EXPECT_EQ("", applied);
  EXPECT_EQ("", passwords);
  EXPECT_EQ("0 0 0", flags);
  EXPECT_NE(std::string::npos, LogText().find("Change of the settings refused to user"));
  EXPECT_NE(std::string::npos, LogText().find("Change of the window flags refused to user"));
}

TEST_F(ControlChanges, AStoppingAgentEndsAWaitingQuestionAtOnce) {
  // A window program that never answers.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(7, ::write(fd, "window\n", 7));
  char ok[3];
  ASSERT_EQ(3, ::read(fd, ok, 3));
  std::atomic<int> answer{-1};
  std::thread asking([&] { answer = static_cast<int>(server->Confirm(true, 600)); });
  // The question reaches the window program; then the agent stops its sessions.
  std::string asked;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') asked += c;
  EXPECT_EQ("confirm shutdown 600", asked);
  server->AbortConfirmations();
  asking.join();
  EXPECT_EQ(static_cast<int>(CONFIRM_ANSWER::ABORTED), answer.load());
  // The window program is let go (it connects again), and no question is asked until resumed.
  EXPECT_EQ(0, ::read(fd, &c, 1));
  ::close(fd);
  EXPECT_EQ(CONFIRM_ANSWER::ABORTED, server->Confirm(false, 1));
  server->ResumeConfirmations();
  EXPECT_EQ(CONFIRM_ANSWER::NONE, server->Confirm(false, 1));
}

}  // namespace

namespace {

using zkagent_test::AgentTest;
using zkagent_test::ConnectAs;
using zkagent_test::LOCAL_USERS;
using zkagent_test::TalkOn;

// The control socket of a computer with two local users, the first seated at it. Neither is an
// administrator. The clock is the test's.
class ControlUsers : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::string why;
    if (!users.Make("79c", &why)) GTEST_SKIP() << why;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    path = (dir / "control").string();
    seated = users.first.uid;
    CONTROL_SERVER::HOOKS hooks;
    hooks.stop = [this] { ++stops; };
    hooks.passwordProtect = [this] { return protect.load(); };
    hooks.checkPassword = [this](const std::string& typed) {
      if (typed == "slow") {
        std::unique_lock<std::mutex> hold(slowLock);
        ++slowChecks;
        slowChanged.notify_all();
        slowChanged.wait(hold, [this] { return slowReleased; });
      }
      return typed == "Pw 1";
    };
    hooks.status = [] { return std::string("ConsoleIP=10.0.0.1\n"); };
    hooks.settings = [] { return std::string("LogLevel=3\n"); };
    hooks.readLog = [](std::string* text) {
      *text = "line 1\r\n";
      return true;
    };
    hooks.apply = [this](const std::string& lines) {
      std::lock_guard<std::mutex> hold(changesLock);
      changes += "apply " + lines;
      return std::string("ok");
    };
    hooks.setPassword = [this](const std::string& password) {
      std::lock_guard<std::mutex> hold(changesLock);
      changes += "password " + password + "\n";
      return true;
    };
    hooks.windowFlags = [] { return std::string("0 0 1"); };
    hooks.setWindowFlags = [this](bool minimize, bool hide) {
      std::lock_guard<std::mutex> hold(changesLock);
      changes += std::string("flags ") + (minimize ? "1" : "0") + (hide ? " 1\n" : " 0\n");
    };
    hooks.seatedUser = [this](uid_t* uid) {
      const long long who = seated.load();
      if (who < 0) return false;
      *uid = static_cast<uid_t>(who);
      return true;
    };
    hooks.nowMs = [this] { return now.load(); };
    server = std::make_unique<CONTROL_SERVER>(log, path, "zk-no-such-group", hooks);
    ASSERT_TRUE(server->Start()) << LogText();
  }
  void TearDown() override {
    ReleaseSlowChecks();
    server.reset();
    AgentTest::TearDown();
  }
  std::string Talk(const zkagent_test::LOCAL_USER* user, const std::string& lines, int timeoutMs = 10000) {
    return TalkOn(user ? ConnectAs(user->uid, user->gid, path) : ConnectAs(0, 0, path), lines, timeoutMs);
  }
  // A window program of the user: its connection after "window", and the agent's first answer.
  int RegisterWindow(const zkagent_test::LOCAL_USER* user, std::string* answer) {
    int fd = user ? ConnectAs(user->uid, user->gid, path) : ConnectAs(0, 0, path);
    answer->clear();
    if (fd < 0 || ::send(fd, "window\n", 7, MSG_NOSIGNAL) != 7) return fd;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer->push_back(c);
    return fd;
  }
  void ReleaseSlowChecks() {
    std::lock_guard<std::mutex> hold(slowLock);
    slowReleased = true;
    slowChanged.notify_all();
  }

  LOCAL_USERS users;
  std::string path;
  std::atomic<long long> seated{-1};
  std::atomic<bool> protect{false};
  std::atomic<std::int64_t> now{1000000};
  std::atomic<int> stops{0};
  std::mutex changesLock;
  std::string changes;
  std::mutex slowLock;
  std::condition_variable slowChanged;
  int slowChecks = 0;
  bool slowReleased = false;
  std::unique_ptr<CONTROL_SERVER> server;
};

TEST_F(ControlUsers, EachUserReadsAndChangesOnlyWhatItMay) {
  const auto* root = static_cast<const zkagent_test::LOCAL_USER*>(nullptr);
  const auto* atSeat = &users.first;
  const auto* other = &users.second;
  struct CASE {
    const zkagent_test::LOCAL_USER* who;
    bool protect;
    std::string request;
    std::string answer;
  } cases[] = {
      // Without the password protection the user at the computer reads everything, as root does.
      {root, false, "status\n", "ok\nConsoleIP=10.0.0.1\n"},
      {atSeat, false, "show\n", "ok\n"},
      {atSeat, false, "status\n", "ok\nConsoleIP=10.0.0.1\n"},
      {atSeat, false, "settings\n", "ok\nLogLevel=3\n"},
      {atSeat, false, "log\n", "ok\nline 1\r\n"},
      {atSeat, false, "flags\n", "ok 0 0 1\n"},
      // With it, reads wait for the password; the window's flags say that it is asked.
      {atSeat, true, "show\n", "password\n"},
      {atSeat, true, "status\n", "password\n"},
      {atSeat, true, "settings\n", "password\n"},
      {atSeat, true, "log\n", "password\n"},
      {atSeat, true, "flags\n", "ok 0 0 1\n"},
      {root, true, "log\n", "ok\nline 1\r\n"},
      // Only an administrator changes the machine's settings, the window's boxes among them.
      {atSeat, false, "flags 1 1\n", "forbidden\n"},
      {atSeat, false, "apply\nUseDHCP=1\n.\n", "forbidden\n"},
      {atSeat, false, "password\nmine\n", "forbidden\n"},
      {atSeat, false, "stop\n", "denied\n"},
      {root, false, "flags 1 0\n", "ok\n"},
      // Another user learns that the agent runs, and nothing else.
      {other, false, "show\n", "denied\n"},
      {other, false, "show Pw 1\n", "denied\n"},
      {other, false, "status\n", "denied\n"},
      {other, false, "settings\n", "denied\n"},
      {other, false, "log\n", "denied\n"},
      {other, false, "flags\n", "denied\n"},
      {other, true, "status\n", "denied\n"},
      {other, false, "flags 0 1\n", "forbidden\n"},
      {other, false, "apply\nConsoleIP=10.9.9.9\n.\n", "forbidden\n"},
      {other, false, "password\nmine\n", "forbidden\n"},
      {other, false, "stop\n", "denied\n"},
      {other, false, "dance\n", "denied\n"},
  };
  for (const auto& c : cases) {
    protect = c.protect;
    EXPECT_EQ(c.answer, Talk(c.who, c.request))
        << (c.who ? c.who->name : std::string("root")) << (c.protect ? " protected: " : ": ") << c.request;
  }
  EXPECT_EQ("flags 1 0\n", changes);
  EXPECT_EQ(0, stops.load());
  // Nobody seated: the first user is now just another user.
  seated = -1;
  EXPECT_EQ("denied\n", Talk(atSeat, "status\n"));
  EXPECT_EQ("ok\nConsoleIP=10.0.0.1\n", Talk(root, "status\n"));
}

TEST_F(ControlUsers, ThePasswordOpensTheReadsForAWhileAndWrongOnesMakeTheUserWaitLonger) {
  protect = true;
  const auto* atSeat = &users.first;
  EXPECT_EQ("ok\n", Talk(atSeat, "show Pw 1\n"));
  EXPECT_EQ("ok\nConsoleIP=10.0.0.1\n", Talk(atSeat, "status\n"));
  now += CONTROL_SERVER::kUnlockedMs;
  EXPECT_EQ("password\n", Talk(atSeat, "status\n"));

  // Each wrong password doubles the wait before the next check; the right one is not even checked
  // before then. Root's checks are its own.
  struct STEP {
    std::int64_t after;  // ms on the clock since the step before
    const char* typed;
    const char* answer;
  } steps[] = {
      {0, "guess 1", "denied\n"}, {0, "Pw 1", "wait 1\n"},    {1000, "guess 2", "denied\n"},
      {1000, "Pw 1", "wait 1\n"}, {1000, "guess 3", "denied\n"}, {3999, "Pw 1", "wait 1\n"},
      {1, "guess 4", "denied\n"}, {7000, "guess 5", "wait 1\n"}, {1000, "Pw 1", "ok\n"},
      {0, "guess 6", "denied\n"}, {1000, "Pw 1", "ok\n"},
  };
  for (const auto& step : steps) {
    now += step.after;
    EXPECT_EQ(step.answer, Talk(atSeat, std::string("show ") + step.typed + "\n")) << step.typed;
    EXPECT_EQ("ok\n", Talk(nullptr, "show Pw 1\n")) << "root after " << step.typed;
  }
  EXPECT_EQ(1000, CONTROL_SERVER::FailureDelayMs(1));
  EXPECT_EQ(8000, CONTROL_SERVER::FailureDelayMs(4));
  EXPECT_EQ(5 * 60 * 1000, CONTROL_SERVER::FailureDelayMs(40));
  // The guesses are counted, not each written, and no password reaches the log.
  const std::string text = LogText();
  EXPECT_NE(std::string::npos, text.find("Wrong agent password from user " + std::to_string(atSeat->uid)));
  for (const char* secret : {"guess", "Pw 1"}) EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

TEST_F(ControlUsers, NoClientHoldsUpAnother) {
  protect = true;
  // The other user opens more connections than it is served and says nothing on any of them.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(ConnectAs(users.second.uid, users.second.gid, path));
  // The seated user's password check hangs in the middle.
  std::thread checking([this] { Talk(&users.first, "show slow\n"); });
  {
    std::unique_lock<std::mutex> hold(slowLock);
    ASSERT_TRUE(slowChanged.wait_for(hold, std::chrono::seconds(10), [this] { return slowChecks == 1; }));
  }
  // Root is answered meanwhile, well before a silent connection's time runs out.
  EXPECT_EQ("ok\nConsoleIP=10.0.0.1\n", Talk(nullptr, "status\n", 1000));
  EXPECT_EQ("ok\n", Talk(nullptr, "flags 0 0\n", 1000));
  // The seated user's second check waits for its first; its status is refused at once.
  EXPECT_EQ("password\n", Talk(&users.first, "status\n", 1000));
  ReleaseSlowChecks();
  checking.join();
  for (int fd : silent) {
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(ControlUsers, OnlyTheUserAtTheComputerAnswersQuestionsAndItsWindowStays) {
  std::string answer;
  int intruder = RegisterWindow(&users.second, &answer);
  EXPECT_EQ("denied", answer);
  ::close(intruder);

  int window = RegisterWindow(&users.first, &answer);
  ASSERT_EQ("ok", answer);
  // Nobody displaces it: not the other user, not a second window of the same user.
  intruder = RegisterWindow(&users.second, &answer);
  EXPECT_EQ("denied", answer);
  ::close(intruder);
  int second = RegisterWindow(&users.first, &answer);
  EXPECT_EQ("busy", answer);
  ::close(second);

  // The seated user's window is asked and its answer counts.
  std::atomic<int> result{-1};
  std::thread asking([&] { result = static_cast<int>(server->Confirm(true, 5)); });
  std::string asked;
  char c;
  while (::recv(window, &c, 1, 0) == 1 && c != '\n') asked += c;
  EXPECT_EQ("confirm shutdown 5", asked);
  ASSERT_EQ(3, ::send(window, "no\n", 3, MSG_NOSIGNAL));
  asking.join();
  EXPECT_EQ(static_cast<int>(CONFIRM_ANSWER::NO), result.load());

  // Another user takes the seat: the old window is let go unasked, and the new user's registers.
  seated = users.second.uid;
  EXPECT_EQ(CONFIRM_ANSWER::NONE, server->Confirm(true, 5));
  EXPECT_EQ(0, ::recv(window, &c, 1, 0));
  ::close(window);
  window = RegisterWindow(&users.second, &answer);
  EXPECT_EQ("ok", answer);
  // A window whose program ended is replaced by the user's next one.
  ::close(window);
  window = RegisterWindow(&users.second, &answer);
  EXPECT_EQ("ok", answer);
  ::close(window);
}

}  // namespace
