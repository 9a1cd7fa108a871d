// The server object: named values in the profile table, the process's server, and the choice of
// a free group (by rule, and between two servers that see each other).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/multicast/mc_session.h"
#include "tests/multicast/mc_fakes.h"

namespace fs = std::filesystem;

TEST(McProfileTable, NamesMatchInAnyCaseAndReplacementsKeepTheirPlace) {
  _MCSERVER server;
  ASSERT_EQ(server.SetValue("StartInstance", 3), 1);
  std::int32_t v = 0;
  ASSERT_EQ(server.GetValue("startinstance", &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(server.GetValue("unknown", &v), 0);
  char text[8] = "xxxxxxx";
  EXPECT_EQ(server.GetString("unknown", text, sizeof text), 1);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(server.SetString("Name", "abcdefg"), 1);
  EXPECT_EQ(server.GetString("NAME", text, 8), 1);
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_EQ(server.GetString("NAME", text, 7), 0);  // no room for the NUL
  char profile[412] = {1};
  ASSERT_EQ(server.SetBinary("ImageRestoreProfileBin", profile, 412), 1);
  char back[412];
  EXPECT_EQ(server.GetBinary("imagerestoreprofilebin", back, 412), 1);
  EXPECT_EQ(server.GetBinary("imagerestoreprofilebin", back, 411), 0);

  PROFILETABLE t;
  std::vector<char> a(412, 'a'), b(412, 'b');
  ASSERT_TRUE(t.Set("ImageRestoreProfileBin", a.data(), a.size()));
  ASSERT_TRUE(t.Set("Other", "x", 1));
  const auto used = t.BytesInUse();
  ASSERT_TRUE(t.Set("IMAGERESTOREPROFILEBIN", b.data(), b.size()));
  EXPECT_EQ(t.BytesInUse(), used);
  EXPECT_EQ(t.Find("ImageRestoreProfileBin"), std::string_view(b.data(), b.size()));
  EXPECT_EQ(t.Find("other"), "x");
}

TEST(McProfileTable, AValueThatWouldOverflowTheAreaIsRefused) {
  PROFILETABLE t;
  ASSERT_TRUE(t.Set("abcdef", "1", 1));  // 10 bytes
  EXPECT_EQ(t.BytesInUse(), 10u);
  std::vector<char> big(9990, 'z');
  EXPECT_FALSE(t.Set("n", big.data(), big.size()));
  EXPECT_EQ(t.BytesInUse(), 10u);
  EXPECT_TRUE(t.Set("n", big.data(), 9986));  // exactly full
  EXPECT_EQ(t.BytesInUse(), 10000u);
}

TEST(McServerObject, TheProcessHasOneServerUntilItIsReleased) {
  MCSERVER* a = nullptr;
  MCSERVER* b = nullptr;
  ASSERT_EQ(GetMcServer(&a), ZK_OK);
  ASSERT_EQ(GetMcServer(&b), ZK_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(GetMcServer(nullptr), ERR_INVALID_PARAMETER);
  ReleaseMcServer();
  ReleaseMcServer();  // a second call does nothing
  ASSERT_EQ(GetMcServer(&a), ZK_OK);
  ReleaseMcServer();
}

TEST(McGroupChoice, TheClockPicksTheGroupAndAnnouncedGroupsAreSkipped) {
  auto group = [](std::uint32_t clock, std::vector<std::string> taken) {
    std::vector<DISCOVERY_ANSWER> answers;
    for (auto& t : taken) answers.push_back({TextToAddress(t.c_str()), t});
    return AddressToText(ChooseSessionGroup(clock, answers));
  };
  EXPECT_EQ(group(0x12345678, {}), "224.47.86.120");
  EXPECT_EQ(group(0xABCD00FF, {}), "224.47.0.126");  // bits 0 and 7 of the low byte are masked
  EXPECT_EQ(group(0x00010081, {}), "224.47.0.2");    // a masked 0 moves on twice
  EXPECT_EQ(group(0x12345678, {"224.47.86.120"}), "224.47.86.122");
  EXPECT_EQ(group(0x12345678, {"224.47.86.122", "224.47.86.120"}), "224.47.86.124");
  EXPECT_EQ(group(0x0000FE7C, {"224.47.254.124", "224.47.254.126"}), "224.47.254.128");
  EXPECT_EQ(group(0x12345678, {"224.47.86.121"}), "224.47.86.120");
}

namespace {

// A clock that stands still, so that two servers read the same time; a pause waits for the hook.
class STILL_CLOCK : public MC_CLOCK {
 public:
  std::uint32_t Now() override { return 0x00005678; }
  void Sleep(std::uint32_t ms) override {
    if (onSleep) onSleep(ms);
  }
  std::function<void(std::uint32_t)> onSleep;
};

class GROUP_UI : public RECORDING_UI {
 public:
  void SetGroupAddress(const char* dotted) override {
    RECORDING_UI::SetGroupAddress(dotted);
    reported = true;
  }
  std::atomic<bool> reported{false};
};

bool WaitFor(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs in a network namespace of its own: two servers, the second started once the first runs.
// Writes "<first group> <second group>" to the pipe; the exit status says how far it got.
int TwoServers(int out, const std::string& file) {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) return 11;
  STILL_CLOCK clock;
  CLOCK_SCOPE scope(&clock);
  _MCSERVER first, second;
  GROUP_UI uiFirst, uiSecond;
  const char* paths[] = {file.c_str(), nullptr};
  std::thread a([&] { first.RunSession("first", paths, &uiFirst, "", "", -1); });
  if (!WaitFor([&] { return uiFirst.reported.load(); })) return 12;
  // The second server's search lasts until the first one's answer is in.
  clock.onSleep = [&](std::uint32_t) { WaitFor([&] { return second.Session()->DiscoveryAnswerCount() > 0; }); };
  std::thread b([&] { second.RunSession("second", paths, &uiSecond, "", "", -1); });
  bool reported = WaitFor([&] { return uiSecond.reported.load(); });
  first.StopSession();
  second.StopSession();
  a.join();
  b.join();
  if (!reported) return 13;
  std::string line = uiFirst.group + " " + uiSecond.group;
  return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 14;
}

}  // namespace

TEST(McGroupChoice, TwoServersThatSeeEachOtherPickDifferentGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string file = (fs::temp_directory_path() / ("zk_groups_" + std::to_string(::getpid()))).string();
  std::ofstream(file) << "some stream bytes";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(TwoServers(fds[1], file));
  }
  ::close(fds[1]);
  std::string line;
  char buffer[128];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::remove(file);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "the kernel refuses a network namespace";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(line, "224.47.86.120 224.47.86.122");
}
