// Multicast sends over the loopback interface of a private network namespace: the send runs in a
// child process that made the namespace, with one test client beside it.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/multicast/mc_address.h"
#include "server/multicast/mc_clock.h"
#include "server/multicast/mc_server.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_logged.h"
#include "tools/mcsend/mc_driver_ui.h"

namespace zktest {

namespace fs = std::filesystem;

// The exit of the child when the kernel refuses a network namespace or its loopback route.
inline constexpr int kNoNamespace = 10;

// Runs the send in the child with the process's multicast server and a driver window that starts
// once the client waits and stops once it is done; answers the send's result code.
using SEND_RUNNER = std::function<ZKRESULT(MCSERVER* server, MCSERVERUI* ui)>;

struct LOOPBACK_SEND_RESULT {
  int childExit = -1;
  ZKRESULT sent = 0xFFFFFFFF;
  int clientExit = -1;
  int timedOut = 0;
  std::string clientLog, serverLog;
};

// The client stores its copy in dir/copy; both sides log into dir.
inline LOOPBACK_SEND_RESULT RunOnLoopback(const fs::path& dir, const std::string& session, const SEND_RUNNER& send) {
  LOOPBACK_SEND_RESULT result;
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
      ::_exit(kNoNamespace);
    const pid_t client = StartLogged({std::string(ZK_TEST_BIN) + "/mcclient_test", "--iface", "127.0.0.1", "--session",
                                      session, "--out", (dir / "copy").string(), "--timeout", "60"},
                                     (dir / "client.log").string());
    if (client <= 0) ::_exit(30);
    SetInterfaceAddress(TextToAddress("127.0.0.1").address);
    MCSERVER* server = nullptr;
    if (GetMcServer(&server) != ZK_OK) ::_exit(31);
    server->SetValue("StartInstance", 0);
    std::FILE* log = std::fopen((dir / "server.log").c_str(), "w");
    MC_DRIVER_UI::Settings settings;
    settings.autoStartClients = 1;
    settings.stopAfterDone = 1;
    settings.timeLimitMs = 60000;
    MC_DRIVER_UI ui(server, settings, GetMcClock(), log);
    const ZKRESULT sent = send(server, &ui);
    ReleaseMcServer();
    if (log) std::fclose(log);
    const int clientExit = WaitExit(client);
    std::ofstream(dir / "result") << sent << " " << clientExit << " " << (ui.TimedOut() ? 1 : 0);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.childExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream(dir / "result") >> result.sent >> result.clientExit >> result.timedOut;
  result.clientLog = ReadText((dir / "client.log").string());
  result.serverLog = ReadText((dir / "server.log").string());
  return result;
}

// An image a.zki of `parts` partitions of `bytes` pseudo-random bytes each, stored uncompressed
// in span files of one frame each; answers the span files in order, or nothing when the tool
// failed.
inline std::vector<std::string> MakeSpannedImage(const fs::path& dir, std::size_t bytes, int parts = 1) {
  std::string partArgs;
  std::mt19937 rng(5);
  for (int p = 0; p < parts; ++p) {
    const fs::path raw = dir / ("part" + std::to_string(p) + ".raw");
    std::vector<char> data(bytes);
    for (auto& b : data) b = static_cast<char>(rng());
    std::ofstream(raw, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    partArgs += " --part " + raw.string();
  }
  const std::string image = (dir / "a.zki").string();
  int status = 0;
  RunCommand(std::string(ZK_TEST_BIN) + "/zkimg create " + image + partArgs + " --compress none --span-size 150000 2>&1",
             &status);
  if (status != 0) return {};
  std::vector<std::string> spans{image};
  for (int n = 2;; ++n) {
    char name[16];
    std::snprintf(name, sizeof(name), "a.%03d", n);
    if (!fs::exists(dir / name)) break;
    spans.push_back((dir / name).string());
  }
  return spans;
}

}  // namespace zktest
