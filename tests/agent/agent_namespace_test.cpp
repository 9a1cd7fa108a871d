// zkclient run as people run it (--foreground), answering a fake console across a veth pair
// between two network namespaces made for the test and removed whatever the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_password.h"
#include "agent/agent_settings.h"
#include "agent/control_socket.h"
#include "platform/registry/registry.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_logged.h"
#include "local_users.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBin = ZK_TEST_BIN;
const std::string kConsoleScript = std::string(ZK_SOURCE_DIR) + "/tests/agent/fake_console.py";

// Waits until the file holds the text (the other program has got that far); false after 15 s.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1500; ++i) {
    if (zktest::ReadText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives each test a console namespace and an agent namespace joined by a veth pair, and a scratch
// folder. Namespaces and programs are listed as they are made, so that TearDown can undo a SetUp
// or a test that stopped halfway.
class AgentNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id keeps simultaneous runs apart. Linux allows interface names of at most 15
    // characters: "zkac" plus a 7-digit id makes 11.
    const std::string id = std::to_string(::getpid());
    console_ = "zkagC" + id;
    agent_ = "zkagA" + id;
    vethConsole_ = "zkac" + id;
    vethAgent_ = "zkaa" + id;
    int status = 0;
    std::string said = zktest::RunCommand("ip netns add " + console_ + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces: " << said;
    // Recorded as soon as it exists, so that TearDown also removes the first namespace when making
    // the second one fails.
    made_.push_back(console_);
    said = zktest::RunCommand("ip netns add " + agent_ + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces: " << said;
    made_.push_back(agent_);
    for (const std::string& step : {
             "ip link add " + vethConsole_ + " netns " + console_ + " type veth peer name " + vethAgent_ + " netns " +
                 agent_,
             "ip -n " + console_ + " addr add 10.77.0.1/24 dev " + vethConsole_,
             "ip -n " + console_ + " addr add 10.77.0.3/24 dev " + vethConsole_,
             "ip -n " + agent_ + " addr add 10.77.0.2/24 dev " + vethAgent_,
             "ip -n " + console_ + " link set lo up",
             "ip -n " + agent_ + " link set lo up",
             "ip -n " + console_ + " link set " + vethConsole_ + " up",
             "ip -n " + agent_ + " link set " + vethAgent_ + " up",
         }) {
      said = zktest::RunCommand(step + " 2>&1", &status);
      ASSERT_EQ(status, 0) << step << ": " << said;
    }
    char tmpl[] = "/tmp/zkagns-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    // The test's own REGISTRY objects and the programs it starts both take the registry folder
    // from the environment set here, so the test can read back what the agent stored.
    dir_ = tmpl;
    ::setenv("ZK_REGISTRY_DIR", dir_.c_str(), 1);
    ::setenv("ZK_AGENT_RUN_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    // The programs go first, since they still use the namespaces and write into dir_, which are
    // removed next.
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      zktest::WaitExit(pid);
    }
    for (const auto& ns : made_) zktest::RunCommand("ip netns del " + ns + " 2>&1");
    if (!dir_.empty()) {
      ::unsetenv("ZK_REGISTRY_DIR");
      ::unsetenv("ZK_AGENT_RUN_DIR");
      fs::remove_all(dir_);
    }
  }
  void Configure(const std::string& consoleIp, bool allowLoopback) {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    // Opening the product's subkey with true creates it together with AGENT_KEY above it. The
    // second open can therefore pass false; it moves the object to the parent key, where the
    // values belong.
    ASSERT_TRUE(key.OpenKey(std::string(AGENT_KEY) + "\\" + AGENT_DEPLOY_PRODUCT_KEY, true));
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
    ASSERT_TRUE(key.WriteString("ConsoleIP", consoleIp));
    ASSERT_TRUE(key.WriteInteger("LogLevel", 1));
    ASSERT_TRUE(key.WriteString("LogFileName", AgentLog()));
    ASSERT_TRUE(key.WriteInteger("AllowLoopbackConsole", allowLoopback ? 1 : 0));
  }
  pid_t Start(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
    // "ip netns exec" replaces itself with the program, so the pid returned is the program's own
    // and signals reach it directly.
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    pid_t pid = zktest::StartLogged(argv, log);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  int Finish(pid_t pid) {
    // Taken off the list before the wait: once reaped, the id may belong to another process, which
    // TearDown would otherwise kill.
    std::erase(running_, pid);
    return zktest::WaitExit(pid);
  }
  // Asks the agent to stop as the service manager does, and answers its exit code.
  int StopAgent(pid_t pid) {
    ::kill(pid, SIGTERM);
    return Finish(pid);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::string AgentLog() const { return Path("agent.log"); }

  std::string console_, agent_, vethConsole_, vethAgent_;
  std::vector<std::string> made_;
  std::vector<pid_t> running_;
  fs::path dir_;
};

TEST_F(AgentNamespace, TheConsoleIsGreetedAndServedByTheRulesAndOnlyFromItsAddress) {
  Configure("10.77.0.1", false);
  int status = 0;
  std::string mac = zktest::RunCommand("ip netns exec " + agent_ + " cat /sys/class/net/" + vethAgent_ + "/address",
                                       &status);
  ASSERT_EQ(status, 0);
  // Cuts off the newline: six pairs of digits and five colons make 17 characters. The colons then
  // become spaces, the form in which the script takes the address and the agent stores it in
  // LastMacAddress.
  mac = mac.substr(0, 17);
  std::replace(mac.begin(), mac.end(), ':', ' ');

  const std::string consoleOut = Path("console.out");
  pid_t console = Start(console_,
                        {"python3", kConsoleScript, "--console", "10.77.0.1", "--other", "10.77.0.3", "--agent",
                         "10.77.0.2", "--mac", mac},
                        consoleOut);
  // The agent starts only after the console is ready, so that its first greeting is not lost.
  ASSERT_TRUE(WaitForText(consoleOut, "READY")) << zktest::ReadText(consoleOut);
  const std::string agentOut = Path("zkclient.out");
  pid_t agent = Start(agent_, {kBin + "/zkclient", "--foreground"}, agentOut);

  EXPECT_EQ(Finish(console), 0) << zktest::ReadText(consoleOut) << "\nagent said:\n" << zktest::ReadText(agentOut);
  EXPECT_THAT(zktest::ReadText(consoleOut), HasSubstr("PASS"));
  EXPECT_EQ(StopAgent(agent), 0);

  // Each command carried out leaves one audit line; what was not served leaves none.
  const std::string events = zktest::ReadText(agentOut);
  for (const char* served : {"command id 5 type 8: <5|8>\n", "command id 6 type 8: <6|8>\n",
                             "command id 8 type 2: <8||2>\n", "command id 3 type 77: <3|77>\n"}) {
    const std::string line = std::string("audit: console 10.77.0.1 client type 1 ") + served;
    // First and last position agree when the line occurs once, but also when it is absent, as both
    // are npos then; the next check rules that out.
    EXPECT_EQ(events.find(line), events.rfind(line)) << served;
    EXPECT_NE(events.find(line), std::string::npos) << served << "\n" << events;
  }
  EXPECT_THAT(events, Not(HasSubstr("command id 3 type 8")));
  EXPECT_THAT(events, HasSubstr("Service stopped."));

  const std::string log = zktest::ReadText(AgentLog());
  EXPECT_THAT(log, HasSubstr("1 is Connected"));
  EXPECT_THAT(log, HasSubstr("Message from 10.77.0.3 dropped"));
  EXPECT_THAT(log, HasSubstr("Message of 2048 bytes or more dropped"));
  REGISTRY key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
  EXPECT_EQ(key.ReadString("LastMacAddress").value_or(""), mac);
}

TEST_F(AgentNamespace, ALoopbackConsoleIsServedOnlyWhenAllowedAndOneAgentRunsAtATime) {
  // The agent's namespace alone: only its loopback link.
  Configure("127.0.0.1", false);
  pid_t refused = Start(agent_, {kBin + "/zkclient", "--foreground"}, Path("refused.out"));
  // The agent refuses the address without exiting: it keeps running until SIGTERM and then returns
  // 0.
  EXPECT_TRUE(WaitForText(AgentLog(), "is a loopback address")) << zktest::ReadText(AgentLog());
  EXPECT_EQ(StopAgent(refused), 0);

  Configure("127.0.0.1", true);
  const std::string consoleOut = Path("console.out");
  // Runs in the agent's namespace, since each namespace has a loopback of its own.
  pid_t console = Start(agent_, {"python3", kConsoleScript, "--console", "127.0.0.1", "--agent", "127.0.0.1"},
                        consoleOut);
  ASSERT_TRUE(WaitForText(consoleOut, "READY"));
  pid_t agent = Start(agent_, {kBin + "/zkclient", "--foreground"}, Path("allowed.out"));
  EXPECT_EQ(Finish(console), 0) << zktest::ReadText(consoleOut);

  pid_t second = Start(agent_, {kBin + "/zkclient", "--foreground"}, Path("second.out"));
  // The first agent is still running here, so the second has to give up by itself with exit code
  // 3; Finish sends no signal.
  EXPECT_EQ(Finish(second), 3);
  EXPECT_THAT(zktest::ReadText(Path("second.out")), HasSubstr("another instance is running"));
  // Root stops the agent through its control socket.
  EXPECT_EQ("ok", ControlRequest(Path("run/control"), "stop"));
  EXPECT_EQ(Finish(agent), 0);
}

TEST_F(AgentNamespace, TheConsoleFoundByDhcpIsServed) {
  if (zktest::RunCommand("command -v dnsmasq || ls /usr/sbin/dnsmasq 2>/dev/null").empty()) {
    GTEST_SKIP() << "dnsmasq is missing";
  }
  Configure("0.0.0.0", false);
  {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
    ASSERT_TRUE(key.WriteInteger("UseDHCP", 1));
  }
  const std::string serverOut = Path("dnsmasq.out");
  // The server reads no configuration of the host, keeps no lease file and, with port 0, serves no
  // DNS. Option 128 carries the console's address. The pid can be dropped here because Start has
  // listed it for TearDown to kill.
  Start(console_,
        {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--bind-interfaces", "--interface=" + vethConsole_,
         "--dhcp-range=10.77.0.10,10.77.0.50", "--leasefile-ro", "--pid-file=", "--log-facility=-", "--dhcp-option=128,10.77.0.1"},
        serverOut);
  // The agent asks once a minute: it starts after the server listens.
  ASSERT_TRUE(WaitForText(serverOut, "DHCP, IP range")) << zktest::ReadText(serverOut);
  const std::string agentOut = Path("zkclient.out");
  pid_t agent = Start(agent_, {kBin + "/zkclient", "--foreground"}, agentOut);
  EXPECT_TRUE(WaitForText(AgentLog(), "1 is Connected")) << zktest::ReadText(AgentLog()) << zktest::ReadText(serverOut);
  EXPECT_THAT(zktest::ReadText(AgentLog()), HasSubstr("Console found by DHCP at 10.77.0.1"));
  EXPECT_EQ(StopAgent(agent), 0);
  // The address found is not kept as the setting.
  REGISTRY key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
  EXPECT_EQ(key.ReadString("ConsoleIP").value_or(""), "0.0.0.0");
}

}  // namespace

namespace {

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search moves on by one character, so overlapping finds count: "aa" is in "aaa" twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(AgentNamespace, ChangedSettingsAreStoredAndANewConsoleRestartsTheSessions) {
  Configure("127.0.0.1", true);
  const std::string socket = Path("run/control");
  pid_t agent = Start(agent_, {kBin + "/zkclient", "--foreground"}, Path("agent.out"));
  ASSERT_TRUE(WaitForText(AgentLog(), "1 is Connected")) << zktest::ReadText(Path("agent.out"));
  std::string status;
  // Asks again for about 5 seconds (500 times 10 ms), since the local address may appear in the
  // status a little after the connection is logged.
  for (int i = 0; i < 500 && status.find("LocalIP=127.0.0.1") == std::string::npos; ++i) {
    status = ControlTalk(socket, "status\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(status, HasSubstr("ConsoleIP=127.0.0.1\n"));
  EXPECT_THAT(status, HasSubstr("Interface=UDP & TCP\n"));
  EXPECT_THAT(ControlTalk(socket, "settings\n"), HasSubstr("ConsoleIP=127.0.0.1\n"));

  // Only the log settings: stored, no restart.
  EXPECT_EQ("ok\n", ControlTalk(socket, "apply\nMaxFileSize=32768\n.\n"));
  // A value out of range is refused whole.
  EXPECT_EQ("invalid ShutdownWaitTime\n", ControlTalk(socket, "apply\nLogFileName=a.log\nShutdownWaitTime=61\n.\n"));
  // Another console: the sessions stop and start again toward it.
  EXPECT_EQ("restart\n", ControlTalk(socket, "apply\nConsoleIP=127.0.0.2\n.\n"));
  EXPECT_TRUE(WaitForText(AgentLog(), "The Orvalis Agent is going to Restart..."));
  // The log grows across the restart, so the line of the first start stays and a second one marks
  // the new sessions.
  for (int i = 0; i < 500 && Count(zktest::ReadText(AgentLog()), "1 is Connected") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2, Count(zktest::ReadText(AgentLog()), "1 is Connected")) << zktest::ReadText(AgentLog());
  EXPECT_THAT(ControlTalk(socket, "status\n"), HasSubstr("ConsoleIP=127.0.0.2\n"));
  // The window's own boxes.
  EXPECT_EQ("ok\n", ControlTalk(socket, "flags 1 1\n"));
  EXPECT_EQ("ok 1 1 0\n", ControlTalk(socket, "flags\n"));
  EXPECT_EQ(StopAgent(agent), 0);

  REGISTRY key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
  EXPECT_EQ(key.ReadString("ConsoleIP").value_or(""), "127.0.0.2");
  EXPECT_EQ(key.ReadInteger("MaxFileSize").value_or(0), 32768u);
  // The refused apply left nothing behind: neither the 61 here nor the valid a.log that came with
  // it, which the next line checks.
  EXPECT_EQ(key.ReadInteger("ShutdownWaitTime").value_or(0), 30u);
  EXPECT_EQ(key.ReadString("LogFileName").value_or(""), AgentLog());
  EXPECT_EQ(key.ReadInteger("MinimizeInStartup").value_or(0), 1u);
  EXPECT_EQ(key.ReadInteger("HideWhenMinimize").value_or(0), 1u);
}

TEST_F(AgentNamespace, OnlyTheUserTheSettingsNameReadsBehindThePasswordAndIsTheWindow) {
  zkagent_test::LOCAL_USERS users;
  std::string why;
  if (!users.Make("79n", &why)) GTEST_SKIP() << why;
  Configure("127.0.0.1", true);
  {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
    ASSERT_TRUE(key.WriteString("WindowUser", users.first.name));
    ASSERT_TRUE(key.WriteInteger("PasswordProtect", 1));
    AGENT_LOG quiet;
    ASSERT_TRUE(EncryptAgentPassword("Pw 1", quiet));
  }
  // Other users reach the socket through the folders.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string socket = Path("run/control");
  pid_t agent = Start(agent_, {kBin + "/zkclient", "--foreground"}, Path("agent.out"));
  ASSERT_TRUE(WaitForText(AgentLog(), "1 is Connected")) << zktest::ReadText(Path("agent.out"));
  // Each call makes a new connection under the user's ids, so what one request changes for the
  // next is kept by the agent and not by the connection.
  auto as = [&](const zkagent_test::LOCAL_USER& user, const std::string& lines) {
    return zkagent_test::TalkOn(zkagent_test::ConnectAs(user.uid, user.gid, socket), lines);
  };
  const auto& atSeat = users.first;
  const auto& other = users.second;
  // The other user is turned away before a password comes into it, while the named user is asked
  // for one.
  EXPECT_EQ("denied\n", as(other, "status\n"));
  EXPECT_EQ("denied\n", as(other, "log\n"));
  EXPECT_EQ("denied\n", as(other, "window\n"));
  EXPECT_EQ("forbidden\n", as(other, "flags 1 1\n"));
  EXPECT_EQ("password\n", as(atSeat, "log\n"));
  EXPECT_EQ("ok\n", as(atSeat, "show Pw 1\n"));
  // The log can be read now over a new connection: the password given with "show" outlasts the
  // connection that brought it.
  EXPECT_THAT(as(atSeat, "log\n"), HasSubstr("1 is Connected"));
  // The password opens reading, not writing: setting the flags stays closed to the named user,
  // though root may do it in the test above.
  EXPECT_EQ("forbidden\n", as(atSeat, "flags 1 1\n"));
  // The named user's window program registers; another's is refused.
  int window = zkagent_test::ConnectAs(atSeat.uid, atSeat.gid, socket);
  // Sent by hand because the socket has to stay open, so that the first window is still connected
  // when the other user tries. With MSG_NOSIGNAL a closed connection fails the assertion instead
  // of raising SIGPIPE, which would end the test program.
  ASSERT_EQ(7, ::send(window, "window\n", 7, MSG_NOSIGNAL));
  char ok[3] = {};
  // MSG_WAITALL waits for the three bytes of the answer even if they arrive apart.
  ASSERT_EQ(3, ::recv(window, ok, 3, MSG_WAITALL));
  EXPECT_EQ("ok\n", std::string(ok, 3));
  EXPECT_EQ("denied\n", as(other, "window\n"));
  ::close(window);
  EXPECT_EQ("ok\n", ControlTalk(socket, "stop\n"));
  EXPECT_EQ(Finish(agent), 0);
  REGISTRY key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
  // Neither of the refused flags requests was stored.
  EXPECT_EQ(key.ReadInteger("MinimizeInStartup").value_or(0), 0u);
}

}  // namespace
