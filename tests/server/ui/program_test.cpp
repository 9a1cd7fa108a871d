// The server program as a whole, run from the build without a display: what it says and its exit
// code when it cannot do what it was started for.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "server/settings/exit_codes.h"
#include "tests/support/spawn_logged.h"
#include "ui_test_support.h"

namespace {

struct RUN {
  int exitCode = -1;
  std::string output;  // standard output and error
  std::string log;     // the /LOG= file
};

RUN RunServer(const std::string& arguments) {
  uitest::TempFolder folder;
  const std::string log = folder.File("server.log");
  const std::string command = "cd " + folder.path() + " && env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" +
                              folder.path() + " timeout 60 " + ZK_TEST_BIN + "/zklmx32 " + arguments +
                              " /LOG=" + log + " 2>&1";
  RUN run;
  FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  for (std::size_t n; p && (n = fread(buffer, 1, sizeof buffer, p)) > 0;) run.output.append(buffer, n);
  const int status = p ? pclose(p) : -1;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  run.log = text.str();
  return run;
}

}  // namespace

TEST(ServerProgram, UnattendedRunWithAMissingImageEndsWithAFailureAndSaysWhy) {
  const RUN run = RunServer("/AUTO /MSN=room1 /IMG=/nonexistent/missing.zki /ACC=3 /MTA=1");
  EXPECT_EQ(run.exitCode, SERVER_EXIT_FAILURE) << run.output;
  // Why it ended is on the standard error and in the log file.
  EXPECT_NE(run.output.find("TLMXMainDlg: "), std::string::npos) << run.output;
  EXPECT_NE(run.log.find("missing.zki cannot be used"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("the unattended session did not run to its end"), std::string::npos) << run.log;
}

// SIGTERM and SIGINT end an unattended run as the operator's Stop does: the session (still waiting
// for its clients) ends, the log says why, and the program ends with the failure code because it
// sent the image to nobody. The signal goes once the program catches it (its SigCgt in /proc).
TEST(ServerProgram, StopSignalEndsTheSessionAsTheStopButtonDoes) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    uitest::TempFolder folder;
    const std::string raw = folder.File("fat.raw"), image = folder.File("sample.zki"), log = folder.File("server.log");
    const std::string make = "PATH=\"$PATH:/sbin:/usr/sbin\" truncate -s 16M " + raw + " && mkfs.fat -F 16 " + raw +
                             " >/dev/null && " + ZK_TEST_BIN + "/zkimg create " + image + " --part " + raw +
                             " --type 0x06 --fs 1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ZK_REGISTRY_DIR", folder.path().c_str(), 1);
    const pid_t pid = zktest::StartLogged({std::string(ZK_TEST_BIN) + "/zklmx32", "/AUTO", "/MSN=stop1", "/IMG=" + image,
                                           "/ACC=3", "/MTA=5", "/LOG=" + log},
                                          folder.File("output"));
    unsetenv("ZK_REGISTRY_DIR");
    ASSERT_GT(pid, 0);
    auto catches = [pid, signal] {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
      return 0ull;
    };
    bool caught = false;
    for (int i = 0; i < 2000 && !(caught = catches()); ++i) usleep(5000);
    ASSERT_TRUE(caught) << "the program never caught the signal";
    kill(pid, signal);
    int exitCode = -1;
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      usleep(5000);
    }
    if (exitCode == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_EQ(exitCode, SERVER_EXIT_FAILURE) << zktest::ReadText(folder.File("output"));
    // A signal that comes before the log file is open is told on the standard error alone.
    const std::string output = zktest::ReadText(folder.File("output")), text = zktest::ReadText(log);
    EXPECT_NE(output.find("stopping as the Stop button does"), std::string::npos) << output;
    EXPECT_NE(text.find("the unattended session did not run to its end"), std::string::npos) << text;
  }
}

TEST(ServerProgram, CommandLineMistakesEndWithTheUsageCodeAndUsageIsNoFailure) {
  struct CASE {
    const char* arguments;
    int exitCode;
  };
  const CASE cases[] = {
      {"/AUTO /MSN=room1", SERVER_EXIT_USAGE},  // /AUTO needs an image
      {"/TTL=33", SERVER_EXIT_USAGE},
      {"/?", SERVER_EXIT_OK},
  };
  for (const CASE& c : cases) {
    const RUN run = RunServer(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("/ACC=<数値1-999>"), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

namespace {

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  for (std::size_t n; p && (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int s = p ? pclose(p) : -1;
  *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// Three client namespaces and the server's behind a bridge, removed with the object.
class Namespaces {
 public:
  Namespaces() : id_("u" + std::to_string(getpid())), tool_(std::string(ZK_SOURCE_DIR) + "/tools/mcast-netns") {
    int status = -1;
    output_ = Shell(tool_ + " up " + id_ + " 3", &status);
    up_ = status == 0;
  }
  ~Namespaces() {
    int status;
    Shell(tool_ + " down " + id_, &status);
  }
  bool up() const { return up_; }
  const std::string& output() const { return output_; }
  // The command prefix that runs in the server's namespace (k 0) or client k's.
  std::string Exec(int k) const {
    int status;
    std::string name = Shell(tool_ + (k == 0 ? " server " + id_ : " client " + id_ + " " + std::to_string(k)), &status);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return "ip netns exec " + name + " ";
  }

 private:
  std::string id_, tool_, output_;
  bool up_ = false;
};

// The image of a FAT file system with a 6 MB file of random bytes, made by mkfs.fat and mtools and
// stored by zkimg; "" when it cannot be made (*out says why).
std::string MakeSampleImage(const uitest::TempFolder& folder, std::string* out) {
  int status = -1;
  const std::string raw = folder.File("fat.raw"), image = folder.File("sample.zki");
  *out = Shell("truncate -s 16M " + raw + " && mkfs.fat -F 16 -n SAMPLE " + raw + " && head -c 6000000 "
                   "/dev/urandom > " + folder.File("DATA.BIN") + " && mcopy -i " + raw + " " + folder.File("DATA.BIN") +
                   " ::/ && " + ZK_TEST_BIN + "/zkimg create " + image + " --part " + raw + " --type 0x06 --fs 1",
               &status);
  return status == 0 ? image : std::string();
}

}  // namespace

// The main road: an unattended server sends an image of a FAT file system to three clients, each
// of which receives it whole, and the program ends with 0 once the clients have left. The clients
// say goodbye a while after they report done, as a slow computer does: the last one's leave is
// still answered though the window closes at its done.
TEST(ServerProgram, UnattendedRunServesThreeClientsToTheEndAndExitsZero) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces net;
  if (!net.up()) GTEST_SKIP() << "the kernel refuses network namespaces: " << net.output();
  uitest::TempFolder folder;
  int status = -1;
  std::string out;
  const std::string image = MakeSampleImage(folder, &out);
  ASSERT_FALSE(image.empty()) << out;

  // Each client's shell says its pid first and then becomes the client, so that a client can be
  // stopped when the server never comes.
  std::vector<FILE*> clients;
  std::vector<pid_t> pids;
  for (int k = 1; k <= 3; ++k) {
    const std::string command = net.Exec(k) + ZK_TEST_BIN + "/mcclient_test --iface 10.99.0." +
                                std::to_string(10 + k) + " --session room1 --out " +
                                folder.File("copy" + std::to_string(k)) + " --timeout 60 --leave-delay 700 2>&1";
    FILE* c = popen(("echo $$; exec " + command).c_str(), "r");
    ASSERT_NE(c, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, c), nullptr);
    clients.push_back(c);
    pids.push_back(static_cast<pid_t>(std::strtol(line, nullptr, 10)));
  }
  const std::string log = folder.File("server.log");
  out = Shell(net.Exec(0) + "env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + folder.path() + " timeout 120 " +
                  ZK_TEST_BIN + "/zklmx32 /AUTO /MSN=room1 /IMG=" + image + " /ACC=3 /MTA=1 /IP=10.99.0.1 /LOG=" + log,
              &status);
  if (status != 0)
    for (pid_t pid : pids) kill(pid, SIGTERM);
  std::vector<int> clientStatus;
  std::vector<std::string> clientOutput;
  for (FILE* c : clients) {
    char buffer[256];
    std::string text;
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, c)) > 0;) text.append(buffer, n);
    const int s = pclose(c);
    clientStatus.push_back(WIFEXITED(s) ? WEXITSTATUS(s) : -1);
    clientOutput.push_back(text);
  }
  ASSERT_EQ(status, 0) << out;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(clientStatus[k - 1], 0) << "client " << k;
    // The session that closes after the last client is done still answers that client's leave.
    EXPECT_EQ(clientOutput[k - 1].find("unanswered"), std::string::npos) << "client " << k << ": " << clientOutput[k - 1];
    int same = -1;
    Shell("cmp " + image + " " + folder.File("copy" + std::to_string(k)), &same);
    EXPECT_EQ(same, 0) << "client " << k << " copy differs";
  }
}

// An unattended run stopped before enough clients came to start it: the two clients that wait are
// told that the session has ended and stop at once, instead of at their own time limit.
TEST(ServerProgram, ClientsWaitingWhenTheSessionClosesBeforeItsStartAreToldItEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces net;
  if (!net.up()) GTEST_SKIP() << "the kernel refuses network namespaces: " << net.output();
  uitest::TempFolder folder;
  std::string out;
  const std::string image = MakeSampleImage(folder, &out);
  ASSERT_FALSE(image.empty()) << out;

  // Each shell says its pid first and then becomes its program.
  auto start = [](const std::string& command, pid_t* pid) {
    FILE* f = popen(("echo $$; exec " + command + " 2>&1").c_str(), "r");
    char line[32] = {};
    if (f == nullptr || fgets(line, sizeof line, f) == nullptr) return static_cast<FILE*>(nullptr);
    *pid = static_cast<pid_t>(std::strtol(line, nullptr, 10));
    return f;
  };
  pid_t server = 0;
  FILE* serverOut = start(net.Exec(0) + "env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + folder.path() +
                              " timeout 120 " + ZK_TEST_BIN + "/zklmx32 /AUTO /MSN=early1 /IMG=" + image +
                              " /ACC=3 /MTA=5 /IP=10.99.0.1",
                          &server);
  ASSERT_NE(serverOut, nullptr);
  std::vector<FILE*> clients;
  std::vector<pid_t> pids;
  std::vector<std::string> said(2);
  for (int k = 1; k <= 2; ++k) {
    pid_t pid = 0;
    FILE* c = start(net.Exec(k) + ZK_TEST_BIN + "/mcclient_test --iface 10.99.0." + std::to_string(10 + k) +
                        " --session early1 --out " + folder.File("copy" + std::to_string(k)) + " --timeout 60",
                    &pid);
    ASSERT_NE(c, nullptr);
    clients.push_back(c);
    pids.push_back(pid);
  }
  // Both wait for a start that needs a third client.
  for (std::size_t k = 0; k < clients.size(); ++k) {
    char line[256];
    while (said[k].find("WAITING") == std::string::npos && fgets(line, sizeof line, clients[k]) != nullptr)
      said[k] += line;
    ASSERT_NE(said[k].find("WAITING"), std::string::npos) << said[k];
  }
  const auto stopped = std::chrono::steady_clock::now();
  kill(server, SIGTERM);
  for (std::size_t k = 0; k < clients.size(); ++k) {
    char buffer[256];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, clients[k])) > 0;) said[k].append(buffer, n);
    const int s = pclose(clients[k]);
    EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 2) << said[k];
    EXPECT_NE(said[k].find("session ended by the server"), std::string::npos) << said[k];
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(seconds, 10.0) << "the waiting clients ended only at their own time limit";
  char buffer[512];
  std::string serverSaid;
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, serverOut)) > 0;) serverSaid.append(buffer, n);
  pclose(serverOut);
  EXPECT_NE(serverSaid.find("stopping as the Stop button does"), std::string::npos) << serverSaid;
}

// A client killed once the transfer starts: the unattended server serves the others, and its log
// names the one lost before it finished, in its own line and in the session's figures.
TEST(ServerProgram, UnattendedRunLogsAClientLostBeforeItFinished) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces net;
  if (!net.up()) GTEST_SKIP() << "the kernel refuses network namespaces: " << net.output();
  uitest::TempFolder folder;
  std::string out;
  const std::string image = MakeSampleImage(folder, &out);
  ASSERT_FALSE(image.empty()) << out;
  std::vector<pid_t> clients;
  for (int k = 1; k <= 3; ++k) {
    const std::string ns = net.Exec(k);
    std::istringstream words(ns);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    for (std::string a : {ZK_TEST_BIN + std::string("/mcclient_test"), std::string("--iface"),
                          "10.99.0." + std::to_string(10 + k), std::string("--session"), std::string("room2"),
                          std::string("--out"), folder.File("copy" + std::to_string(k)), std::string("--timeout"),
                          std::string("60")})
      argv.push_back(a);
    clients.push_back(zktest::StartLogged(argv, folder.File("client" + std::to_string(k) + ".log")));
    ASSERT_GT(clients.back(), 0);
  }
  const std::string log = folder.File("server.log");
  std::vector<std::string> serverArgv;
  {
    std::istringstream words(net.Exec(0) + "env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + folder.path() +
                             " timeout 120 " + ZK_TEST_BIN + "/zklmx32 /AUTO /MSN=room2 /IMG=" + image +
                             " /ACC=3 /MTA=1 /IP=10.99.0.1 /LOG=" + log);
    for (std::string w; words >> w;) serverArgv.push_back(w);
  }
  const pid_t server = zktest::StartLogged(serverArgv, folder.File("server.out"));
  ASSERT_GT(server, 0);
  const std::string killedLog = folder.File("client3.log");
  for (int i = 0; i < 1200 && zktest::ReadText(killedLog).find("STARTED") == std::string::npos; ++i) usleep(50000);
  kill(clients[2], SIGKILL);
  zktest::WaitExit(clients[2]);
  zktest::WaitExit(server);
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(zktest::WaitExit(clients[static_cast<std::size_t>(k - 1)]), 0) << "client " << k;
    int same = -1;
    Shell("cmp " + image + " " + folder.File("copy" + std::to_string(k)), &same);
    EXPECT_EQ(same, 0) << "client " << k << " copy differs";
  }
  const std::string text = zktest::ReadText(log);
  EXPECT_NE(text.find("クライアント 10.99.0.13 は完了前に失われました"), std::string::npos) << text;
  EXPECT_NE(text.find("clients that did not finish: 10.99.0.13"), std::string::npos) << text;
}
