// zkclient driven by a fake console as the console drives it: the agent runs in the multicast
// server's network namespace, the console in a client namespace of its own, and a test client in
// another receives the image that the multicast server, started by the agent's action 12, sends.
// A file comes in over TCP and the system document goes out. The install test puts the agent's
// component into a folder and finds the PAM service file where PAM reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "platform/registry/registry.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_logged.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kBin = ZK_TEST_BIN;
const std::string kSource = ZK_SOURCE_DIR;

std::string Q(const std::string& text) { return "'" + text + "'"; }

// A JSON string of the text (quotes and backslashes escaped; the texts hold no control bytes).
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AgentInstall, TheAgentComponentPutsThePamServiceWherePamReadsIt) {
  char tmpl[] = "/tmp/zkaginst-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const fs::path root = tmpl;
  int status = 0;
  const std::string said = zktest::RunCommand("DESTDIR=" + Q(root.string()) + " " + Q(ZK_CMAKE) + " --install " +
                                                  Q(ZK_BUILD_DIR) + " --component agent 2>&1",
                                              &status);
  EXPECT_EQ(status, 0) << said;
  const fs::path pam = root / "etc/pam.d/zkclient";
  EXPECT_EQ(FileBytes(pam), FileBytes(kSource + "/agent/zkclient.pam"));
  EXPECT_EQ(fs::status(pam).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  fs::remove_all(root);
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"zklmx32", "zkimg", "mcclient_test", "zkclient"}) {
      if (!fs::exists(kBin + "/" + tool)) GTEST_SKIP() << tool << " is not built";
    }
    id_ = "e" + std::to_string(::getpid() % 10000000);
    tool_ = kSource + "/tools/mcast-netns";
    int status = 0;
    // The server's namespace holds the agent, client 1 the test client, client 2 the console.
    std::string said = zktest::RunCommand(tool_ + " up " + id_ + " 2 2>&1", &status);
    up_ = true;
    if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces: " << said;
    char tmpl[] = "/tmp/zkage2e-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    ::setenv("ZK_REGISTRY_DIR", dir_.c_str(), 1);
    ::setenv("ZK_AGENT_RUN_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("STATE_DIRECTORY", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      zktest::WaitExit(pid);
    }
    if (up_) zktest::RunCommand(tool_ + " down " + id_ + " 2>&1");
    if (!dir_.empty()) {
      ::unsetenv("ZK_REGISTRY_DIR");
      ::unsetenv("ZK_AGENT_RUN_DIR");
      ::unsetenv("STATE_DIRECTORY");
      fs::remove_all(dir_);
    }
  }
  std::string Namespace(int k) const {
    std::string name =
        zktest::RunCommand(tool_ + (k == 0 ? " server " + id_ : " client " + id_ + " " + std::to_string(k)));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  pid_t Start(int k, std::vector<std::string> argv, const std::string& log) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", Namespace(k)});
    pid_t pid = zktest::StartLogged(argv, log);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  int Finish(pid_t pid) {
    std::erase(running_, pid);
    return zktest::WaitExit(pid);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::string id_, tool_;
  bool up_ = false;
  std::vector<pid_t> running_;
  fs::path dir_;
};

TEST_F(AgentEndToEnd, TheConsoleStartsTheServerSendsAFileAndGetsTheSystemDocument) {
  // The image the server sends, and the agent's installed server program.
  const std::string raw = Path("fat.raw"), image = Path("disk.zki");
  int status = 0;
  std::string said = zktest::RunCommand("truncate -s 8M " + Q(raw) + " && mkfs.fat " + Q(raw) + " >/dev/null && " +
                                            kBin + "/zkimg create " + Q(image) + " --part " + Q(raw) + " 2>&1",
                                        &status);
  ASSERT_EQ(status, 0) << said;
  fs::create_directories(dir_ / "boot");
  fs::create_symlink(kBin + "/zklmx32", dir_ / "boot/zklmx32");
  std::string payload(3 << 20, '\0');
  std::mt19937 rng(50);
  for (auto& c : payload) c = static_cast<char>(rng());
  std::ofstream(Path("payload.bin"), std::ios::binary) << payload;
  // What the inventory program leaves for the system document.
  std::ofstream(Path("system.txt")) << "<bios><vendor>Acme &amp; Sons</vendor></bios>\n";
  {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(std::string(AGENT_KEY) + "\\" + AGENT_DEPLOY_PRODUCT_KEY, true));
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, false));
    ASSERT_TRUE(key.WriteString("ConsoleIP", "10.99.0.12"));
    ASSERT_TRUE(key.WriteInteger("LogLevel", 1));
    ASSERT_TRUE(key.WriteString("LogFileName", Path("agent.log")));
  }

  const std::string serverSwitches = " /AUTO /MSN=room /IMG=" + image + " /ACC=1 /IP=10.99.0.1 /LOG=" + Path("server.log");
  const std::string steps = "[" +
      // A command line's exit code is relayed.
      std::string("[\"send\", \"<5|4|exit 3>\"], [\"expect\", \"<5|1>\"], [\"expect\", \"<5|21|3>\"], "
                  "[\"send\", \"<5|1>\"], ") +
      // Action 12: the server runs until its one client has the image.
      "[\"send\", " + Json("<6|5|12| | |" + serverSwitches + ">") + "], [\"expect\", \"<6|1>\"], " +
      "[\"expect\", \"<6|20|0>\", 120], [\"send\", \"<6|1>\"], " +
      // A file into the boot folder under the last name of the console's path.
      "[\"send\", " + Json("<7|40|C:\\dist\\payload.bin|" + std::to_string(payload.size()) + ">") + "], " +
      "[\"expect\", \"<7|1>\"], [\"upload\", " + Json(Path("payload.bin")) + "], " +
      "[\"expect\", \"<7|20|0>\", 60], [\"send\", \"<7|1>\"], " +
      // The system document, then the console says it arrived.
      "[\"send\", \"<8|3>\"], [\"expect\", \"<8|1>\"], [\"expect\", \"<8|32|*>\"], [\"send\", \"<8|1>\"], " +
      "[\"download\", " + Json(Path("system.xml")) + "], " +
      "[\"send\", \"<9|41|1|0>\"], [\"expect\", \"<9|1>\"], [\"expect\", \"<9|20|0>\"], [\"send\", \"<9|1>\"]" + "]";
  std::ofstream(Path("steps.json")) << steps;

  pid_t client = Start(1,
                       {kBin + "/mcclient_test", "--iface", "10.99.0.11", "--session", "room", "--out", Path("copy"),
                        "--timeout", "120"},
                       Path("client.out"));
  const std::string consoleOut = Path("console.out");
  pid_t console = Start(2,
                        {"python3", kSource + "/tests/agent/fake_console.py", "--console", "10.99.0.12", "--agent",
                         "10.99.0.1", "--steps", Path("steps.json")},
                        consoleOut);
  for (int i = 0; i < 1500 && zktest::ReadText(consoleOut).find("READY") == std::string::npos; ++i) ::usleep(10000);
  ASSERT_THAT(zktest::ReadText(consoleOut), HasSubstr("READY"));
  pid_t agent = Start(0, {kBin + "/zkclient", "--foreground"}, Path("zkclient.out"));

  const int consoleExit = Finish(console);
  ::kill(agent, SIGTERM);
  EXPECT_EQ(Finish(agent), 0);
  ASSERT_EQ(consoleExit, 0) << zktest::ReadText(consoleOut) << "\nagent said:\n"
                            << zktest::ReadText(Path("zkclient.out")) << "\nagent log:\n"
                            << zktest::ReadText(Path("agent.log")) << "\nserver log:\n"
                            << zktest::ReadText(Path("server.log"));
  EXPECT_EQ(Finish(client), 0) << zktest::ReadText(Path("client.out"));
  EXPECT_TRUE(FileBytes(Path("copy")) == FileBytes(image)) << "the image the client received differs";
  EXPECT_TRUE(FileBytes(dir_ / "boot/payload.bin") == payload) << "the received file differs";
  EXPECT_THAT(zktest::ReadText(Path("agent.log")), HasSubstr("Lumetra Server succeeded with code 0"));
  EXPECT_THAT(FileBytes(Path("system.xml")), HasSubstr("<vendor>Acme &amp; Sons</vendor>"));
  if (zktest::HaveTool("xmllint")) {
    said = zktest::RunCommand("xmllint --noout " + Q(Path("system.xml")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << said;
  }
}

}  // namespace
