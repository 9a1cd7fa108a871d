// Finding the console by DHCP: answers read by the checks a forged answer must fail, and a real
// DHCP server (dnsmasq) in a network namespace that holds the console's address in option 128.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dhcp_discovery.h"
#include "agent_fixture.h"
#include "tests/support/run_command.h"

namespace {

using zkagent_test::AgentTest;

// Its last byte, 0x30, lands at offset 33 of the packet, since the hardware address starts at 28.
// The forged answer with 0x31 there therefore differs from this address in one byte only.
const MAC_ADDRESS kMac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
// The first of its bytes in the packet, at offset 4, is 0x12 or 0x78 depending on the byte order,
// so the 0x99 written there by a forgery is a mismatch either way.
constexpr std::uint32_t kXid = 0x12345678;

// A server's answer: the request turned into a reply with the given options after the cookie.
std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& options) {
  // Starting from the agent's own request gives the answer a matching transaction number, hardware
  // address and cookie, so a case fails only for what it changes.
  DHCP_PACKET p = BuildInformRequest(kXid, 0, kMac, 128);
  // 236 bytes of fixed header and 4 of cookie make 240. The request's own options after that are
  // dropped.
  std::vector<std::uint8_t> a(240 + options.size());
  std::copy(p.begin(), p.begin() + 240, a.begin());
  std::copy(options.begin(), options.end(), a.begin() + 240);
  // The first byte is the operation: 1 in a request, 2 in a reply.
  a[0] = 2;
  return a;
}

class DhcpAnswer : public AgentTest {};

TEST_F(DhcpAnswer, OnlyOurAcknowledgementWithTheWholeOptionCounts) {
  const std::vector<std::uint8_t> ack = {53, 1, 5};
  // Puts the message type (option 53, length 1, value 5 for an acknowledgement) before the given
  // options. The cases about a wrong or absent type call Answer directly instead.
  auto with = [&](std::vector<std::uint8_t> more) {
    auto o = ack;
    o.insert(o.end(), more.begin(), more.end());
    return Answer(o);
  };
  // Options are code, length, value, except that 0 is a lone pad byte and 255 ends the list. In
  // the first case code 6 with length 8 must be stepped over as a whole to reach 128, 4 and the
  // address 192.168.1.5.
  struct CASE {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* address;  // nullptr: ignored
  } cases[] = {
      {"name servers before the wanted option", with({6, 8, 1, 1, 1, 1, 8, 8, 8, 8, 128, 4, 192, 168, 1, 5, 255}),
       "192.168.1.5"},
      {"pads and a host name", with({0, 0, 12, 3, 'p', 'c', '1', 128, 4, 10, 0, 0, 7, 255}), "10.0.0.7"},
      {"no end option, ends with the data", with({128, 4, 10, 0, 0, 7}), "10.0.0.7"},
      {"without the wanted option", with({6, 4, 1, 1, 1, 1, 255}), nullptr},
      {"not an acknowledgement", Answer({53, 1, 6, 128, 4, 10, 0, 0, 7, 255}), nullptr},
      {"no message type", Answer({128, 4, 10, 0, 0, 7, 255}), nullptr},
      {"wanted option shorter than an address", with({128, 2, 10, 0, 255}), nullptr},
      {"wanted option cut by the datagram's end", with({128, 4, 10, 0}), nullptr},
      {"length byte missing at the end", with({128}), nullptr},
  };
  for (const auto& c : cases) {
    std::string address;
    const bool ok = ReadInformAnswer(c.bytes.data(), c.bytes.size(), kXid, kMac, 128, log, &address);
    EXPECT_EQ(c.address != nullptr, ok) << c.name;
    if (c.address) {
      EXPECT_EQ(c.address, address) << c.name;
    }
  }

  // The header must be ours.
  auto good = with({128, 4, 10, 0, 0, 7, 255});
  // Each forgery changes one byte of an answer that is otherwise acceptable, so a refusal can come
  // only from the check of that field.
  struct FORGERY {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } forgeries[] = {{"a request, not a reply", 0, 1},
                   {"another transaction", 4, 0x99},
                   {"another computer's MAC", 33, 0x31},
                   {"no magic cookie", 236, 98}};
  for (const auto& f : forgeries) {
    auto bytes = good;
    bytes[f.offset] = f.value;
    std::string address;
    EXPECT_FALSE(ReadInformAnswer(bytes.data(), bytes.size(), kXid, kMac, 128, log, &address)) << f.name;
  }
  std::string address;
  // One byte less than the 240 of header and cookie. The buffer itself is longer, so the length
  // passed in must decide.
  EXPECT_FALSE(ReadInformAnswer(good.data(), 239, kXid, kMac, 128, log, &address)) << "shorter than the header";

  // An option code of no known kind is logged and skipped.
  auto odd = with({20, 1, 0, 128, 4, 10, 0, 0, 9, 255});
  EXPECT_TRUE(ReadInformAnswer(odd.data(), odd.size(), kXid, kMac, 128, log, &address));
  EXPECT_EQ("10.0.0.9", address);
  EXPECT_NE(std::string::npos, LogText().find("Invalid option code"));
}

TEST(DhcpRequest, HasTheInformLayout) {
  const DHCP_PACKET p = BuildInformRequest(kXid, 0x0200000A, kMac, 200);
  EXPECT_EQ(436u, p.size());
  EXPECT_EQ((std::vector<std::uint8_t>{1, 1, 6, 0}), std::vector<std::uint8_t>(p.begin(), p.begin() + 4));
  // The client address field. The number 0x0200000A is already in network order as a little-endian
  // machine holds it, so its lowest byte 0x0A comes first and the packet says 10.0.0.2.
  EXPECT_EQ(0, std::memcmp(&p[12], "\x0A\x00\x00\x02", 4));
  EXPECT_EQ(0, std::memcmp(&p[28], kMac.data(), 6));
  // The cookie, then message type 8 (inform), then a parameter request list with the single code
  // 200 passed in above, then the end mark.
  EXPECT_EQ((std::vector<std::uint8_t>{99, 130, 83, 99, 53, 1, 8, 55, 1, 200, 255}),
            std::vector<std::uint8_t>(p.begin() + 236, p.begin() + 247));
}

class DhcpServer : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (zktest::RunCommand("command -v dnsmasq || ls /usr/sbin/dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is missing";
    const std::string id = std::to_string(::getpid());
    server_ = "zkdhS" + id;
    agent_ = "zkdhA" + id;
    int status = 0;
    std::string said = zktest::RunCommand("ip netns add " + server_ + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces: " << said;
    // Noted as soon as it exists, because TearDown also runs after a skip or a failed assertion in
    // SetUp and deletes just what is listed here.
    made_.push_back(server_);
    zktest::RunCommand("ip netns add " + agent_ + " 2>&1", &status);
    ASSERT_EQ(0, status);
    made_.push_back(agent_);
    for (const std::string& step : {
             "ip link add zkds" + id + " netns " + server_ + " type veth peer name zkda" + id + " netns " + agent_,
             "ip -n " + server_ + " addr add 10.66.0.1/24 dev zkds" + id,
             "ip -n " + agent_ + " addr add 10.66.0.2/24 dev zkda" + id,
             "ip -n " + server_ + " link set zkds" + id + " up",
             "ip -n " + agent_ + " link set zkda" + id + " up",
         }) {
      said = zktest::RunCommand(step + " 2>&1", &status);
      ASSERT_EQ(status, 0) << step << ": " << said;
    }
  }
  void TearDown() override {
    // The pid stays -1 when no server was started, and kill with -1 would signal every process it
    // may reach.
    if (dnsmasq_ > 0) {
      ::kill(dnsmasq_, SIGTERM);
      ::waitpid(dnsmasq_, nullptr, 0);
    }
    for (const auto& ns : made_) zktest::RunCommand("ip netns del " + ns + " 2>&1");
    AgentTest::TearDown();
  }
  void StartServer(const std::string& options) {
    // The exec and --no-daemon keep dnsmasq under the forked pid, so the signal in TearDown
    // reaches it and not a shell. The empty configuration file keeps the machine's own dnsmasq
    // settings out, and port 0 turns its DNS service off.
    const std::string command = "exec ip netns exec " + server_ +
                                " dnsmasq --no-daemon --conf-file=/dev/null --port=0 --bind-interfaces "
                                "--interface=zkds" + std::to_string(::getpid()) +
                                " --dhcp-range=10.66.0.10,10.66.0.50 --leasefile-ro --pid-file= " + options +
                                " >" + (dir / "dnsmasq.log").string() + " 2>&1";
    dnsmasq_ = ::fork();
    if (dnsmasq_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A request sent before dnsmasq listens goes unanswered; the discovery asks again.
  }
  // Runs the discovery inside the agent's namespace (in a child process that joins it).
  std::pair<int, std::string> Discover(DHCP_TIMING timing) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-2, ""};
    // setns moves the calling thread into the other namespace, so a child does it and the test
    // process keeps its own network.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      int ns = ::open(("/run/netns/" + agent_).c_str(), O_RDONLY);
      // Leaving without writing gives the parent an empty text, which it reports as -2 and not as
      // a result of the discovery.
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
      std::string address;
      int rc = FindConsoleByDhcp(128, &address, log, timing);
      std::string out = std::to_string(rc) + " " + address;
      [[maybe_unused]] ssize_t n = ::write(pipeFds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    const auto blank = got.find(' ');
    if (blank == std::string::npos) return {-2, got};
    // An empty address still leaves the blank: "-1 " splits into -1 and an empty string.
    return {std::stoi(got.substr(0, blank)), got.substr(blank + 1)};
  }

  std::string server_, agent_;
  std::vector<std::string> made_;
  pid_t dnsmasq_ = -1;
};

TEST_F(DhcpServer, TheConsoleAddressOfOption128IsFound) {
  StartServer("--dhcp-option=128,10.66.0.77");
  auto [rc, address] = Discover({3, 2000});
  // The log is read only when the check fails, as the streamed message is not evaluated otherwise.
  EXPECT_EQ(0, rc) << zktest::RunCommand("cat " + (dir / "dnsmasq.log").string());
  EXPECT_EQ("10.66.0.77", address);
}

TEST_F(DhcpServer, AServerWithoutTheOptionLeavesTheConsoleUnknown) {
  StartServer("");
  auto [rc, address] = Discover({2, 500});
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("", address);
}

}  // namespace
