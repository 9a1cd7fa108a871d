// A whole session in private network namespaces: the driver sends a 64 MiB stream to three test
// clients across a bridge, one of them dropping 5 % of the data packets, and every copy must equal
// the source (judged by cmp). The namespaces are removed whatever the outcome.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/spawn_logged.h"

namespace fs = std::filesystem;

namespace {

const std::string kNetns = std::string(ZK_SOURCE_DIR) + "/tools/mcast-netns";
const std::string kBin = ZK_TEST_BIN;

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using zktest::ReadText;
using zktest::StartLogged;
using zktest::WaitExit;

class McSessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    id_ = std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / ("zk_e2e_" + id_);
    fs::create_directories(dir_);
    if (Shell(kNetns + " up " + id_ + " 3") != 0) {
      Shell(kNetns + " down " + id_);
      GTEST_SKIP() << "the kernel refuses the namespaces or the bridge";
    }
  }
  void TearDown() override {
    if (id_.empty()) return;
    Shell(kNetns + " down " + id_);
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string In(const std::string& ns) { return ns + id_; }

  std::string id_;
  fs::path dir_;
};

}  // namespace

TEST_F(McSessionEndToEnd, ThreeClientsOneLosingFivePercentAllGetTheWholeStream) {
  // The source: 64 MiB of pseudo-random bytes, ending in a partial packet.
  const std::string source = (dir_ / "source.bin").string();
  {
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> chunk(1 << 17);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.write("tail", 4);
  }
  std::vector<pid_t> clients;
  for (int k = 1; k <= 3; ++k) {
    const std::string ns = "zkc" + id_ + "_" + std::to_string(k);
    clients.push_back(StartLogged({"ip", "netns", "exec", ns, kBin + "/mcclient_test", "--iface",
                             "10.99.0." + std::to_string(10 + k), "--session", "e2e", "--out",
                             (dir_ / ("copy" + std::to_string(k))).string(), "--timeout", "120", "--drop",
                             k == 3 ? "5" : "0", "--seed", std::to_string(k)},
                            (dir_ / ("client" + std::to_string(k) + ".log")).string()));
  }
  const std::string serverLog = (dir_ / "server.log").string();
  pid_t server = StartLogged({"ip", "netns", "exec", "zks" + id_, kBin + "/mcsend", "--iface", "10.99.0.1", "--name", "e2e",
                        "--clients", "3", "--time-limit", "150", source},
                       serverLog);
  ASSERT_GT(server, 0);
  EXPECT_EQ(WaitExit(server), 0) << ReadText(serverLog);
  for (int k = 1; k <= 3; ++k) {
    const std::string log = (dir_ / ("client" + std::to_string(k) + ".log")).string();
    EXPECT_EQ(WaitExit(clients[static_cast<std::size_t>(k - 1)]), 0) << ReadText(log);
    EXPECT_EQ(Shell("cmp " + source + " " + (dir_ / ("copy" + std::to_string(k))).string()), 0) << "client " << k;
  }
  const std::string lossy = ReadText((dir_ / "client3.log").string());
  // The lossy client got its copy by asking again.
  EXPECT_NE(lossy.find("DONE 67108868"), std::string::npos) << lossy;
}
