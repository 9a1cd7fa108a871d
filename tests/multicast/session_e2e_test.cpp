// Whole sessions in private network namespaces: the driver sends a 64 MiB stream to three test
// clients across a bridge, one of them dropping 5 % of the data packets, and every copy must equal
// the source (judged by cmp); the same stream to three clients on a clean link, two of them slow to
// begin after the start, goes out almost exactly once; and a real client gets its copy while a hostile host beside it asks
// for impossible TTLs, joins in the client's name and in made-up names, floods the session with
// junk while the client joins and sends short discovery queries; and a client whose link carries
// 5 MB/s gets its copy in about its link's time while another is killed in the middle, which the
// driver names and counts as a failure, and no client that finished waits on its goodbye. The
// namespaces are removed whatever the outcome.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <sstream>
#include <thread>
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

// The number after `key` on its line of the log, or -1.
long long Field(const std::string& log, const std::string& key, int which = 0) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    long long v = -1;
    for (int i = 0; i <= which; ++i) fields >> v;
    return v;
  }
  return -1;
}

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

// The share of resent data packets in the server's closing "Session:" line, or -1.
double ResentPercent(const std::string& log) {
  const auto at = log.find(" % resent");
  if (at == std::string::npos) return -1;
  const auto begin = log.rfind(' ', at - 1);
  return std::atof(log.substr(begin + 1, at - begin - 1).c_str());
}

TEST_F(McSessionEndToEnd, OnACleanLinkClientsSlowToBeginCostNoResends) {
  // Each client asks for the whole stream when it gets to it after the start; a packet that went
  // out before a client asked would go out again for it.
  const std::string source = (dir_ / "source.bin").string();
  {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> chunk(1 << 17);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 24; ++i) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  const char* delays[] = {"0", "100", "250"};
  std::vector<pid_t> clients;
  for (int k = 1; k <= 3; ++k) {
    const std::string ns = "zkc" + id_ + "_" + std::to_string(k);
    clients.push_back(StartLogged({"ip", "netns", "exec", ns, kBin + "/mcclient_test", "--iface",
                                   "10.99.0." + std::to_string(10 + k), "--session", "clean", "--out",
                                   (dir_ / ("copy" + std::to_string(k))).string(), "--timeout", "120",
                                   "--start-delay", delays[k - 1]},
                                  (dir_ / ("client" + std::to_string(k) + ".log")).string()));
  }
  const std::string serverLog = (dir_ / "server.log").string();
  pid_t server = StartLogged({"ip", "netns", "exec", "zks" + id_, kBin + "/mcsend", "--iface", "10.99.0.1", "--name",
                              "clean", "--clients", "3", "--time-limit", "150", source},
                             serverLog);
  ASSERT_GT(server, 0);
  EXPECT_EQ(WaitExit(server), 0) << ReadText(serverLog);
  for (int k = 1; k <= 3; ++k) {
    const std::string log = (dir_ / ("client" + std::to_string(k) + ".log")).string();
    EXPECT_EQ(WaitExit(clients[static_cast<std::size_t>(k - 1)]), 0) << ReadText(log);
    EXPECT_EQ(Shell("cmp " + source + " " + (dir_ / ("copy" + std::to_string(k))).string()), 0) << "client " << k;
  }
  const std::string log = ReadText(serverLog);
  const double resent = ResentPercent(log);
  EXPECT_GE(resent, 0) << log;
  EXPECT_LT(resent, 2.0) << log;
}

TEST_F(McSessionEndToEnd, ARealClientGetsItsCopyWhateverTheHostNextToItSends) {
  const std::string source = (dir_ / "source.bin").string();
  {
    std::mt19937_64 rng(25);
    std::vector<std::uint64_t> chunk(1 << 16);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.write("end", 3);
  }
  const std::string serverLog = (dir_ / "server.log").string(), attackLog = (dir_ / "attack.log").string(),
                    clientLog = (dir_ / "client.log").string();
  // The operator's TTL is 3: no client may take the data further.
  pid_t server = StartLogged({"ip", "netns", "exec", "zks" + id_, kBin + "/mcsend", "--iface", "10.99.0.1", "--name",
                              "hostile", "--clients", "1", "--done", "1", "--ttl", "3", "--time-limit", "150", source},
                             serverLog);
  ASSERT_GT(server, 0);
  pid_t attacker = StartLogged({"ip", "netns", "exec", "zkc" + id_ + "_2", kBin + "/mc_attack", "--iface", "10.99.0.12",
                                "--session", "hostile", "--victim", "10.99.0.11", "--flood", "300000", "--listen",
                                "140"},
                               attackLog);
  ASSERT_GT(attacker, 0);
  // The client starts once the joins in its name were tried, and joins while the junk flows.
  for (int i = 0; i < 600 && ReadText(attackLog).find("READY") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string copy = (dir_ / "copy").string();
  pid_t client = StartLogged({"ip", "netns", "exec", "zkc" + id_ + "_1", kBin + "/mcclient_test", "--iface", "10.99.0.11",
                              "--session", "hostile", "--out", copy, "--timeout", "120"},
                             clientLog);
  ASSERT_GT(client, 0);
  EXPECT_EQ(WaitExit(client), 0) << ReadText(clientLog);
  EXPECT_EQ(WaitExit(server), 0) << ReadText(serverLog);
  EXPECT_EQ(WaitExit(attacker), 0);
  EXPECT_EQ(Shell("cmp " + source + " " + copy), 0);

  const std::string attack = ReadText(attackLog);
  SCOPED_TRACE(attack);
  EXPECT_EQ(Field(attack, "SHORT"), 0);                // no answer to a query shorter than a query
  EXPECT_EQ(Field(attack, "BIGTTL"), 4294967295LL);    // refused
  EXPECT_NE(Field(attack, "TTL255"), 4294967295LL);    // a slot, but no higher TTL
  EXPECT_EQ(Field(attack, "FORGED"), 0);               // nothing in the client's name
  EXPECT_EQ(Field(attack, "MADEUP"), 0);
  EXPECT_GT(Field(attack, "FLOODED"), 100000);
  EXPECT_GT(Field(attack, "DATA_TTL", 2), 0);          // the data went out ...
  EXPECT_EQ(Field(attack, "DATA_TTL", 0), 3);          // ... with the operator's TTL only
  EXPECT_EQ(Field(attack, "DATA_TTL", 1), 3);
}

// Writes `mib` MiB of pseudo-random bytes from `seed`.
void WriteSource(const std::string& path, int mib, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> chunk(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < mib; ++i) {
    for (auto& w : chunk) w = rng();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
}

TEST_F(McSessionEndToEnd, ASlowLinksClientFinishesInItsLinksTimeAndAKilledOneIsNamedAsLost) {
  // Client 1's link carries 40 Mbit/s (5 MB/s); client 2 is killed in the middle of the transfer;
  // client 3 is on a clean link. Client 2's link is as slow as client 1's, so that the copy is
  // still under way when it is killed however fast the machine sends to the clean link.
  constexpr int kMiB = 16;
  constexpr double kLinkSeconds = kMiB * 1048576.0 / 5e6;
  for (const char* port : {"p1", "p2"})
    if (Shell("ip netns exec zkh" + id_ + " tc qdisc add dev " + port + " root tbf rate 40mbit burst 64kb latency 100ms") !=
        0)
      GTEST_SKIP() << "the kernel refuses a token bucket on the bridge port";
  const std::string source = (dir_ / "source.bin").string();
  WriteSource(source, kMiB, 31);
  std::vector<pid_t> clients;
  for (int k = 1; k <= 3; ++k) {
    const std::string ns = "zkc" + id_ + "_" + std::to_string(k);
    clients.push_back(StartLogged({"ip", "netns", "exec", ns, kBin + "/mcclient_test", "--iface",
                                   "10.99.0." + std::to_string(10 + k), "--session", "slow", "--out",
                                   (dir_ / ("copy" + std::to_string(k))).string(), "--timeout", "120"},
                                  (dir_ / ("client" + std::to_string(k) + ".log")).string()));
  }
  const std::string serverLog = (dir_ / "server.log").string();
  pid_t server = StartLogged({"ip", "netns", "exec", "zks" + id_, kBin + "/mcsend", "--iface", "10.99.0.1", "--name",
                              "slow", "--clients", "3", "--time-limit", "150", source},
                             serverLog);
  ASSERT_GT(server, 0);
  const std::string killedLog = (dir_ / "client2.log").string();
  for (int i = 0; i < 600 && ReadText(killedLog).find("STARTED") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(clients[1], SIGKILL);
  WaitExit(clients[1]);

  EXPECT_EQ(WaitExit(server), 4) << ReadText(serverLog);
  const std::string finalLog = ReadText(serverLog);
  EXPECT_NE(finalLog.find("mcsend: client 10.99.0.12 was lost before it finished"), std::string::npos) << finalLog;
  EXPECT_NE(finalLog.find("10.99.0.12: "), std::string::npos) << finalLog;
  for (int k : {1, 3}) {
    const std::string clientLog = ReadText((dir_ / ("client" + std::to_string(k) + ".log")).string());
    SCOPED_TRACE("client " + std::to_string(k) + ": " + clientLog);
    EXPECT_EQ(WaitExit(clients[static_cast<std::size_t>(k - 1)]), 0);
    EXPECT_EQ(Shell("cmp " + source + " " + (dir_ / ("copy" + std::to_string(k))).string()), 0);
    // DONE <bytes> <seconds> <MB/s> <requests> <closing seconds>: every report answered at once.
    EXPECT_EQ(clientLog.find("unanswered"), std::string::npos);
    const auto done = clientLog.find("DONE ");
    ASSERT_NE(done, std::string::npos);
    std::istringstream fields(clientLog.substr(done + 5));
    double bytes = 0, seconds = 0, rate = 0, requests = 0, closing = -1;
    fields >> bytes >> seconds >> rate >> requests >> closing;
    EXPECT_GE(closing, 0);
    EXPECT_LT(closing, 2.0);
    // The slow link's client: its link's time, and a little for the resends at the end.
    if (k == 1) {
      EXPECT_LT(seconds, 1.5 * kLinkSeconds + 2) << "link time " << kLinkSeconds;
    }
  }
}
