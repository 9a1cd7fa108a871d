// Multicast sockets across a veth pair between two network namespaces made for the test.
// Traffic never leaves the namespaces; they are removed whatever the outcome.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs a shell command line built by the test from fixed texts; answers exit status and output.
int RunCommand(const std::string& command, std::string* output = nullptr) {
  // Standard error is folded into the same pipe so that a failed command's text can explain a skip
  // or a failed check. The pipe is read to its end before pclose, so a talkative command cannot
  // block on a full pipe.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  int status = ::pclose(pipe);
  if (output) *output = text;
  // -1 stands for a shell that never started or was ended by a signal, so a check against 0
  // catches both.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // execvp needs a null-terminated array of pointers. They point into the child's own copy of
      // argv, which lasts until the exec replaces it.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // A child that was never waited for is killed and reaped, so a failed assertion leaves no
  // process behind. After Wait the pid may belong to another process and must not be signalled.
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  // The next line of output, or "" when none comes within the bound.
  std::string ReadLine(int timeoutMs = 15000) {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "";
      char buffer[256];
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, n);
    }
  }
  void Tell(const std::string& line) {
    [[maybe_unused]] ssize_t n = ::write(stdin_, (line + "\n").data(), line.size() + 1);
  }
  // This blocks without a time limit, so the child must already be finishing or have been told to
  // quit.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool waited_ = false;
  std::string pending_;
};

// Two namespaces joined by a veth pair: A has 10.77.0.1, B has 10.77.0.2.
class NamespacePair {
 public:
  // The pid keeps concurrent runs apart and the names short: Linux allows an interface name 15
  // characters.
  NamespacePair() {
    const std::string id = std::to_string(::getpid());
    a_ = "zkmcA" + id;
    b_ = "zkmcB" + id;
    vethA_ = "zkva" + id;
    vethB_ = "zkvb" + id;
  }
  // Both deletions run even after a partial Create; removing a namespace that does not exist
  // merely fails, and the result is ignored.
  ~NamespacePair() {
    RunCommand("ip netns del " + a_);
    RunCommand("ip netns del " + b_);
  }
  // "" when ready; otherwise what the system said.
  std::string Create(bool* refused) {
    std::string out;
    *refused = false;
    // Failing to add a namespace counts as a refusal, which SetUp turns into a skip. A failure in
    // the later steps leaves refused false and fails the test.
    if (RunCommand("ip netns add " + a_, &out) != 0) {
      *refused = true;
      return out;
    }
    created_ = true;
    if (RunCommand("ip netns add " + b_, &out) != 0) {
      *refused = true;
      return out;
    }
    const char* steps[] = {
        "ip link add {va} netns {A} type veth peer name {vb} netns {B}",
        "ip -n {A} addr add 10.77.0.1/24 dev {va}",
        "ip -n {B} addr add 10.77.0.2/24 dev {vb}",
        "ip -n {A} link set lo up",
        "ip -n {B} link set lo up",
        "ip -n {A} link set {va} up",
        "ip -n {B} link set {vb} up",
    };
    // Each step is a copy, so the table stays as written. With pid 812, "ip -n {A} link set {va}
    // up" becomes "ip -n zkmcA812 link set zkva812 up".
    for (std::string step : steps) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{va}", vethA_}, {"{vb}", vethB_}, {"{A}", a_},
                                {"{B}", b_}}) {
        for (auto at = step.find(key); at != std::string::npos; at = step.find(key)) step.replace(at, key.size(), value);
      }
      if (RunCommand(step, &out) != 0) return step + ": " + out;
    }
    return "";
  }
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }
  std::string Groups(const std::string& ns, const std::string& dev) const {
    std::string out;
    RunCommand("ip -n " + ns + " maddr show dev " + dev, &out);
    return out;
  }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  const std::string& VethB() const { return vethB_; }

 private:
  std::string a_, b_, vethA_, vethB_;
  bool created_ = false;
};

// The probe tool is built beside the test program.
std::string Probe() {
  char path[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, n) : std::string("build/bin/multicast_tests");
  return self.substr(0, self.rfind('/')) + "/mc_probe";
}

// Each test gets a new fixture, but the names depend on the pid alone, so one test's namespaces
// must be gone before the next Create.
class McNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    bool refused = false;
    std::string problem = ns.Create(&refused);
    if (refused) GTEST_SKIP() << "the kernel refuses network namespaces: " << problem;
    ASSERT_EQ(problem, "");
  }
  NamespacePair ns;
};

}  // namespace

TEST_F(McNamespace, GroupTrafficCrossesTheLinkAndMembershipFollowsTheSockets) {

  // Loopback never counts as an adapter; the veth address does.
  Child adapters(ns.In(ns.B(), {Probe(), "adapters"}));
  EXPECT_EQ(adapters.ReadLine(), "10.77.0.2");
  EXPECT_EQ(adapters.ReadLine(), "END");
  EXPECT_EQ(adapters.Wait(), 0);

  const std::string group1 = "224.47.3.9", group2 = "224.47.3.10";
  EXPECT_EQ(ns.Groups(ns.B(), ns.VethB()).find(group1), std::string::npos);
  Child receiver(ns.In(ns.B(), {Probe(), "recv", "10.77.0.2", group1, group2, "2222", "5"}));
  ASSERT_EQ(receiver.ReadLine(), "JOINED");
  std::string joined = ns.Groups(ns.B(), ns.VethB());
  EXPECT_NE(joined.find(group1), std::string::npos) << joined;
  EXPECT_NE(joined.find(group2), std::string::npos) << joined;

  // The sender starts only after JOINED, because datagrams sent before the join would be lost.
  Child sender(ns.In(ns.A(), {Probe(), "send", "10.77.0.1", group1, group2, "2222", "5"}));
  // Each socket sees its own group only, and no damaged packet gets through.
  EXPECT_EQ(receiver.ReadLine(), "GOT1 0 1 2 3 4");
  EXPECT_EQ(receiver.ReadLine(), "GOT2 100 101 102 103 104");
  sender.Tell("quit");
  EXPECT_EQ(sender.Wait(), 0);

  // The receiver is still running here, waiting for its quit, so the groups vanish because it left
  // them and not because the process ended.
  ASSERT_EQ(receiver.ReadLine(), "LEFT");
  std::string left = ns.Groups(ns.B(), ns.VethB());
  EXPECT_EQ(left.find(group1), std::string::npos) << left;
  EXPECT_EQ(left.find(group2), std::string::npos) << left;
  receiver.Tell("quit");
  EXPECT_EQ(receiver.Wait(), 0);
}

TEST_F(McNamespace, AdapterListHasRoomForManyAddresses) {
  // Twelve more addresses than the first look at the list has room for.
  for (int i = 1; i <= 12; ++i)
    ASSERT_EQ(RunCommand("ip -n " + ns.B() + " addr add 10.77.1." + std::to_string(i) + "/32 dev " + ns.VethB()), 0);
  Child adapters(ns.In(ns.B(), {Probe(), "adapters"}));
  std::vector<std::string> lines;
  // An empty answer also ends the loop, so a silent or dead probe cannot hang it.
  for (std::string line = adapters.ReadLine(); !line.empty() && line != "END"; line = adapters.ReadLine())
    lines.push_back(line);
  EXPECT_EQ(adapters.Wait(), 0);
  // One address from Create plus the twelve added here. The assertion must stop the test on a
  // short list, since lines[12] is read below.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "10.77.0.2");
  EXPECT_EQ(lines[12], "10.77.1.12");
}
