// The agent's control socket: who may stop the agent (a real unprivileged process asks), the
// password in front of the status, and the confirmation that the window program answers or,
// without one, the settings decide.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "agent/control_socket.h"
#include "agent_fixture.h"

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
  // The status is for everyone; stopping is not.
  EXPECT_EQ("ok", RequestAs(uid, gid, "show"));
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

TEST_F(ControlChanges, OthersMayReadButNotChangeTheSettingsOrThePassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
  EXPECT_EQ("ok\nConsoleIP=10.0.0.1\n", TalkAsNobody("settings\n"));
  EXPECT_EQ("ok\n", TalkAsNobody("flags 0 1\n"));
  EXPECT_EQ("forbidden\n", TalkAsNobody("apply\nConsoleIP=10.9.9.9\n.\n"));
  EXPECT_EQ("forbidden\n", TalkAsNobody("password\nmine\n"));
  EXPECT_EQ("", applied);
  EXPECT_EQ("", passwords);
  EXPECT_NE(std::string::npos, LogText().find("Change of the settings refused to user"));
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
