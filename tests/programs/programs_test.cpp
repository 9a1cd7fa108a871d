// The programs as a user meets them: each case runs the programs from the build the way the README
// shows, on a mistake a user makes or a file a user has, and checks what the user gets: the exit
// code, the words on the terminal and the files left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "imagestore/part_store.h"
#include "server/settings/exit_codes.h"
#include "engine/operations/run_time_control.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = ZK_TEST_BIN;

struct Result {
  int status = -1;
  std::string output;  // standard output and error together
};

Result Run(const std::string& command) {
  Result r;
  FILE* p = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
  const int s = ::pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

std::string Q(const std::string& path) { return "'" + path + "'"; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zk_programs.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

std::string Zkimg(const std::string& args) { return kBin + "/zkimg " + args; }

// The length of partition n's data stream as the image store gives it to a reader.
std::uint64_t DataStreamLength(const std::string& image, std::uint32_t n) {
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
  if (!store) return 0;
  std::uint64_t size = 0;
  if (store->OpenPartition(n) != 0 || store->OpenUdataStream(&size) != 0) size = 0;
  store->Release();
  return size;
}

// A bridge with the server's namespace and client namespaces, removed with the object.
class Namespaces {
 public:
  explicit Namespaces(int clients)
      : id_("p" + std::to_string(::getpid() % 10000000)), tool_(std::string(ZK_SOURCE_DIR) + "/tools/mcast-netns") {
    const Result r = Run(tool_ + " up " + id_ + " " + std::to_string(clients));
    up_ = r.status == 0;
    output_ = r.output;
  }
  ~Namespaces() { Run(tool_ + " down " + id_); }
  bool up() const { return up_; }
  const std::string& output() const { return output_; }
  // The prefix that runs a command in the server's namespace (0) or client k's.
  std::string Exec(int k) const {
    std::string name = Run(tool_ + (k == 0 ? " server " + id_ : " client " + id_ + " " + std::to_string(k))).output;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return "ip netns exec " + name + " ";
  }

 private:
  std::string id_, tool_, output_;
  bool up_ = false;
};

// A program started in the background with its output in a file; waited for by Wait.
class Background {
 public:
  Background(const std::string& command, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
  }
  int Wait() {
    int s = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &s, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }

 private:
  pid_t pid_ = -1;
};

bool NeedRootAndNamespaces(const Namespaces& net) {
  if (!net.up()) {
    std::printf("skipped: the kernel refuses network namespaces: %s\n", net.output().c_str());
    return false;
  }
  return true;
}

#define REQUIRE_ROOT()                                                   \
  do {                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, loop devices)"; \
  } while (0)

// ---- the cases ----

// A block device is imaged with the device's size; an empty or unreadable source is an error.
void BlockDeviceSource() {
  Folder dir;
  const std::string raw = dir / "disk.raw";
  Result r = Run("truncate -s 3M " + Q(raw) + " && mkfs.fat -n LOOPED " + Q(raw) + " >/dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  WriteAll(dir / "empty.raw", "");
  r = Run(Zkimg("create " + Q(dir / "e.zki") + " --part " + Q(dir / "empty.raw")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("is empty"), std::string::npos) << r.output;
  r = Run(Zkimg("create " + Q(dir / "m.zki") + " --part " + Q(dir / "missing.raw")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("No such file"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir / "e.zki") || fs::exists(dir / "m.zki"));

  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  r = Run("losetup --find --show " + Q(raw));
  if (r.status != 0) GTEST_SKIP() << "the kernel gives no loop device: " << r.output;
  std::string device = r.output.substr(0, r.output.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { Run("losetup -d " + device); }
  } detach{device};
  r = Run(Zkimg("create " + Q(dir / "dev.zki") + " --part " + device));
  ASSERT_EQ(r.status, 0) << r.output;
  r = Run(Zkimg("list " + Q(dir / "dev.zki")));
  EXPECT_NE(r.output.find("fs=1 sectors=6144 "), std::string::npos) << r.output;
  r = Run(Zkimg("extract " + Q(dir / "dev.zki") + " 1 " + Q(dir / "back.raw")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadAll(dir / "back.raw") == ReadAll(raw));
}

// An unattended server without /MTA= ends once its client is done, sends a protected image with
// the password of /PWD=, says what it did in one line and writes its log.
void UnattendedRunEndsWithoutDelay() {
  REQUIRE_ROOT();
  Namespaces net(1);
  if (!NeedRootAndNamespaces(net)) GTEST_SKIP() << "network namespaces refused";
  Folder dir;
  const std::string raw = dir / "fat.raw", image = dir / "secret.zki";
  WriteAll(dir / "pw", "geheim-Wort\n");
  Result r = Run("truncate -s 8M " + Q(raw) + " && mkfs.fat " + Q(raw) + " >/dev/null && " +
                 Zkimg("create " + Q(image) + " --part " + Q(raw) + " --password-file " + Q(dir / "pw")));
  ASSERT_EQ(r.status, 0) << r.output;
  Background client(net.Exec(1) + kBin + "/mcclient_test --iface 10.99.0.11 --session room --out " +
                        Q(dir / "copy") + " --timeout 60",
                    dir / "client.log");
  const std::string log = dir / "server.log";
  r = Run(net.Exec(0) + "env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + Q(dir.path()) + " timeout 90 " + kBin +
          "/zklmx32 /AUTO /MSN=room /IMG=" + Q(image) + " /ACC=1 /IP=10.99.0.1 /PWD=geheim-Wort /LOG=" + Q(log));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(client.Wait(), 0) << ReadAll(dir / "client.log");
  EXPECT_TRUE(ReadAll(dir / "copy") == ReadAll(image));
  const std::string logText = ReadAll(log);
  EXPECT_NE(r.output.find("クライアント1台"), std::string::npos) << r.output;
  EXPECT_NE(logText.find("クライアント1台"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("geheim"), std::string::npos);
}

// '/?*' prints the long list and ends; an unknown switch and a bad value end with 2 and name the
// switch at fault.
void ServerSwitches() {
  struct Case {
    const char* arguments;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"'/?*'", SERVER_EXIT_OK, "/PWD=<パスワード>"},
      {"/?", SERVER_EXIT_OK, "/ACC=<数値1-999>"},
      {"--help 2>/dev/null", SERVER_EXIT_OK, "/ACC=<数値1-999>"},  // on stdout
      {"/FOO", SERVER_EXIT_USAGE, "不明なスイッチ/FOOが指定されました。"},
      {"/TTL=99", SERVER_EXIT_USAGE, "スイッチ/TTL=99の値が正しくありません。"},
      {"/ACC=x1", SERVER_EXIT_USAGE, "スイッチ/ACC=x1の値が正しくありません。"},
      {"/AUTO /MSN=room", SERVER_EXIT_USAGE, "/AUTOには/MSN=と/IMG=の両方が必要です。"},
  };
  for (const Case& c : cases) {
    Folder dir;
    const Result r = Run("cd " + Q(dir.path()) + " && env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + Q(dir.path()) +
                         " timeout 30 " + kBin + "/zklmx32 " + c.arguments);
    EXPECT_EQ(r.status, c.exitCode) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.arguments << "\n" << r.output;
  }
}

// Numbers on zkimg's command line are checked; sizes take K, M and G.
void ImageToolNumbers() {
  Folder dir;
  WriteAll(dir / "a.raw", RandomBytes(3 << 20, 1));
  const std::string a = Q(dir / "a.raw"), image = Q(dir / "n.zki");
  struct Case {
    std::string args;
    int exitCode;
  };
  const Case cases[] = {
      {"create " + image + " --part " + a + " --span-size 10", 2},
      {"create " + image + " --part " + a + " --span-size -5", 2},
      {"create " + image + " --part " + a + " --span-size abc", 2},
      {"create " + image + " --part " + a + " --span-size 10Q", 2},
      {"create " + image + " --part " + a + " --type 0x1FF", 2},
      {"create " + image + " --part " + a + " --type zz", 2},
      {"create " + image + " --part " + a + " --fs 18", 2},
      {"create " + image + " --type 6 --part " + a, 2},  // --type before any --part
      {"create " + image + " --part " + a + " --bogus", 2},
      {"create " + image + " --part " + a + " --span-size 1M --type 0x83 --fs 9", 0},
      {"extract " + image + " abc " + Q(dir / "x"), 2},
      {"extract " + image + " -1 " + Q(dir / "x"), 2},
      {"extract " + image + " 0 " + Q(dir / "x"), 2},  // partitions count from 1
      {"extract " + image + " 2 " + Q(dir / "x"), 1},  // no partition 2
      {"--help", 0},
  };
  for (const Case& c : cases) {
    const Result r = Run(Zkimg(c.args));
    EXPECT_EQ(r.status, c.exitCode) << c.args << "\n" << r.output;
  }
  // 1M is a mebibyte: 3 MiB of data in spans of 1 MiB is a handful of spans, not hundreds.
  int spans = 0;
  for (const auto& name : dir.Names()) spans += name.rfind("n.", 0) == 0;
  EXPECT_GE(spans, 3);
  EXPECT_LE(spans, 5);
  EXPECT_NE(Run(Zkimg("extract " + image + " 2 " + Q(dir / "x"))).output.find("has no partition 2: it has 1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "x"));
  // Progress on request (and on a terminal): percent, rate and time left.
  const Result progress = Run(Zkimg("create " + Q(dir / "p.zki") + " --part " + a + " --progress"));
  EXPECT_EQ(progress.status, 0) << progress.output;
  EXPECT_NE(progress.output.find("create 100%"), std::string::npos) << progress.output;
  EXPECT_NE(progress.output.find(" MB/s"), std::string::npos) << progress.output;
  // A listing reads every frame too, and shows how far it is.
  const Result listed = Run(Zkimg("list " + Q(dir / "p.zki") + " --progress"));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("list 100%"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("1 type="), std::string::npos) << listed.output;
  const Result help = Run(Zkimg("--help") + " 2>/dev/null");
  EXPECT_NE(help.output.find("default 2G less one byte"), std::string::npos) << help.output;
}

// --type and --fs belong to the --part they follow; without --fs the code comes from the contents.
void PerPartitionTypesAndFoundFileSystems() {
  Folder dir;
  Result r = Run("truncate -s 16M " + Q(dir / "fat.raw") + " && mkfs.fat " + Q(dir / "fat.raw") +
                 " >/dev/null && truncate -s 4M " + Q(dir / "ext.raw") + " && mkfs.ext2 -q -F " + Q(dir / "ext.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  WriteAll(dir / "data.raw", RandomBytes(8192, 2));
  r = Run(Zkimg("create " + Q(dir / "t.zki") + " --part " + Q(dir / "fat.raw") + " --part " + Q(dir / "ext.raw") +
                " --part " + Q(dir / "data.raw") + " --part " + Q(dir / "data.raw") + " --type 0x0B --fs 4"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("no file system recognised in"), std::string::npos) << r.output;
  r = Run(Zkimg("list " + Q(dir / "t.zki")));
  EXPECT_NE(r.output.find("1 type=0x04 fs=1 "), std::string::npos) << r.output;  // FAT16 under 32 MiB
  EXPECT_NE(r.output.find("2 type=0x83 fs=9 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("3 type=0x0C fs=0 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("4 type=0x0B fs=4 "), std::string::npos) << r.output;
}

// A source that is not a whole number of blocks gives a data stream as long as its record says.
void PartialLastBlockIsPadded() {
  Folder dir;
  const std::string data = RandomBytes(5000, 3);
  WriteAll(dir / "odd.raw", data);
  const Result r = Run(Zkimg("create " + Q(dir / "odd.zki") + " --part " + Q(dir / "odd.raw") + " --fs 0"));
  ASSERT_EQ(r.status, 0) << r.output;
  // 5000 bytes: 2 blocks of 8 sectors, 10 sectors in the partition.
  EXPECT_EQ(DataStreamLength(dir / "odd.zki", 0), 2u * 8 * 512);
  ASSERT_EQ(Run(Zkimg("extract " + Q(dir / "odd.zki") + " 1 " + Q(dir / "back"))).status, 0);
  const std::string back = ReadAll(dir / "back");
  ASSERT_EQ(back.size(), 10u * 512);
  EXPECT_EQ(back.substr(0, data.size()), data);
  EXPECT_EQ(back.substr(data.size()), std::string(back.size() - data.size(), '\0'));
}

// The demo runs the whole road at its smallest size: image, multicast, restore on every client,
// file-by-file comparison.
void DemoAtItsSmallestSize() {
  REQUIRE_ROOT();
  {
    Namespaces probe(1);
    if (!NeedRootAndNamespaces(probe)) GTEST_SKIP() << "network namespaces refused";
  }
  const Result r = Run("DEMO_MB=96 " + std::string(ZK_SOURCE_DIR) + "/tools/demo " + ZK_BUILD_DIR);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("client 3 received the image"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("client 3 partition 2: every file equal to the source, fsck.fat -n clean"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("every client's restored disk equals the source"), std::string::npos) << r.output;
}

// zkrtc without --file-key writes a control file this build's server accepts; an output that
// cannot be written is said to be so.
void ControlFileWriter() {
  Folder dir;
  WriteAll(dir / "in.ini", "[Features]\nRegKey=Software\\Test\n[LMXFeatures]\nProductName=Test\n");
  Result r = Run(kBin + "/zkrtc " + Q(dir / "in.ini") + " " + Q(dir / "ZKSTGWLL.RTC"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(OpenRunTimeControl((dir / "ZKSTGWLL.RTC").c_str(), RunTimeControlFileKey(), nullptr), RTC_OPENED);
  CloseRunTimeControl();
  r = Run(kBin + "/zkrtc " + Q(dir / "in.ini") + " " + Q(dir / "no/such/folder/out.rtc"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot write"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("cannot read"), std::string::npos) << r.output;
  EXPECT_EQ(Run(kBin + "/zkrtc --help").status, 0);
}

// Passwords: too long and empty are refused, a compressed protected image says it is not encrypted.
void ImagePasswords() {
  Folder dir;
  WriteAll(dir / "a.raw", RandomBytes(4096, 4));
  WriteAll(dir / "long", std::string(65, 'x') + "\n");
  WriteAll(dir / "max", std::string(64, 'x') + "\n");
  WriteAll(dir / "empty", "\n");
  const std::string create = "create " + Q(dir / "p.zki") + " --part " + Q(dir / "a.raw") + " --password-file ";
  Result r = Run(Zkimg(create + Q(dir / "long")));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("longer than 64"), std::string::npos) << r.output;
  r = Run(Zkimg(create + Q(dir / "empty")));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_FALSE(fs::exists(dir / "p.zki"));
  r = Run(Zkimg(create + Q(dir / "max") + " --compress zlib1"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("not encrypted"), std::string::npos) << r.output;
  r = Run(Zkimg("verify " + Q(dir / "p.zki")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("--password-file"), std::string::npos) << r.output;
  EXPECT_EQ(Run(Zkimg("verify " + Q(dir / "p.zki") + " --password-file " + Q(dir / "max"))).status, 0);
}

// mcsend answers --help, takes an adapter by name, refuses bad numbers, and starts with fewer
// clients than asked once --max-wait has passed; a client that does not get its copy removes it.
void CommandLineSender() {
  EXPECT_EQ(Run(kBin + "/mcsend --help").status, 0);
  for (const char* args : {"--clients abc f", "--clients 0 f", "--ttl 999 f", "--ttl -1 f", "--bogus f", ""}) {
    const Result r = Run(kBin + "/mcsend " + args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
  }
  Folder dir;
  WriteAll(dir / "payload", RandomBytes(3 << 20, 5));
  Result r = Run(kBin + "/mcsend --iface nosuch0 --name x " + Q(dir / "payload"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("nosuch0 is neither"), std::string::npos) << r.output;

  REQUIRE_ROOT();
  Namespaces net(2);
  if (!NeedRootAndNamespaces(net)) GTEST_SKIP() << "network namespaces refused";
  // One client of the two asked for comes; the transfer starts after --max-wait with it.
  Background client(net.Exec(1) + kBin + "/mcclient_test --iface 10.99.0.11 --session mw --out " + Q(dir / "copy") +
                        " --timeout 60",
                    dir / "client.log");
  r = Run(net.Exec(0) + "timeout 60 " + kBin + "/mcsend --iface eth0 --name mw --clients 2 --max-wait 2 " +
          "--time-limit 50 --progress " + Q(dir / "payload"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("START 1 clients waiting"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" MB/s"), std::string::npos) << r.output;
  EXPECT_EQ(client.Wait(), 0) << ReadAll(dir / "client.log");
  EXPECT_TRUE(ReadAll(dir / "copy") == ReadAll(dir / "payload"));
  // A client whose session never starts leaves no partial copy.
  Background waiting(net.Exec(2) + kBin + "/mcclient_test --iface 10.99.0.12 --session late --out " +
                         Q(dir / "partial") + " --timeout 4",
                     dir / "late.log");
  r = Run(net.Exec(0) + "timeout 30 " + kBin + "/mcsend --iface 10.99.0.1 --name late --clients 2 --time-limit 8 " +
          Q(dir / "payload"));
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(waiting.Wait(), 0);
  EXPECT_NE(ReadAll(dir / "late.log").find("JOINED"), std::string::npos) << ReadAll(dir / "late.log");
  EXPECT_FALSE(fs::exists(dir / "partial"));
}

// Outputs never destroy inputs: the same file is refused, a failed create keeps the old image, a
// failed extract leaves nothing behind.
void OutputsReplaceOnlyOnSuccess() {
  Folder dir;
  const std::string data = RandomBytes(200000, 6);
  WriteAll(dir / "same.raw", data);
  Result r = Run(Zkimg("create " + Q(dir / "same.raw") + " --part " + Q(dir / "same.raw")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(ReadAll(dir / "same.raw"), data);
  ASSERT_EQ(Run(Zkimg("create " + Q(dir / "a.zki") + " --part " + Q(dir / "same.raw"))).status, 0);
  const std::string image = ReadAll(dir / "a.zki");
  r = Run(Zkimg("extract " + Q(dir / "a.zki") + " 1 " + Q(dir / "a.zki")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(ReadAll(dir / "a.zki"), image);
  // Through another name of the same file, too.
  ASSERT_EQ(::link((dir / "a.zki").c_str(), (dir / "b.zki").c_str()), 0);
  EXPECT_EQ(Run(Zkimg("extract " + Q(dir / "a.zki") + " 1 " + Q(dir / "b.zki"))).status, 1);
  EXPECT_EQ(ReadAll(dir / "a.zki"), image);
  ::unlink((dir / "b.zki").c_str());
  // A create over the image that fails keeps it.
  EXPECT_EQ(Run(Zkimg("create " + Q(dir / "a.zki") + " --part " + Q(dir / "gone.raw"))).status, 1);
  EXPECT_EQ(ReadAll(dir / "a.zki"), image);
  // An extract whose writes fail (a file-size limit) leaves no output and no temporary file.
  r = Run("ulimit -f 64; " + Zkimg("extract " + Q(dir / "a.zki") + " 1 " + Q(dir / "out.raw")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.zki", "same.raw"}));
  // A create that replaces a split image leaves no span of the old one.
  ASSERT_EQ(Run(Zkimg("create " + Q(dir / "s.zki") + " --part " + Q(dir / "same.raw") + " --span-size 128K")).status, 0);
  ASSERT_TRUE(fs::exists(dir / "s.002"));
  ASSERT_EQ(Run(Zkimg("create " + Q(dir / "s.zki") + " --part " + Q(dir / "same.raw"))).status, 0);
  EXPECT_FALSE(fs::exists(dir / "s.002"));
  EXPECT_EQ(Run(Zkimg("verify " + Q(dir / "s.zki"))).status, 0);
}

// The control file is opened only when it is a regular file of an INI text's size: a FIFO does
// not hold the start up (it is no control file there), a huge file is damaged, not missing.
void ControlFileThatIsNoFile() {
  Folder dir;
  ASSERT_EQ(::mkfifo((dir / "ZKSTGWLL.RTC").c_str(), 0600), 0);
  EXPECT_EQ(OpenRunTimeControl((dir / "ZKSTGWLL.RTC").c_str(), RunTimeControlFileKey(), nullptr), RTC_CANNOT_OPEN);
  ::unlink((dir / "ZKSTGWLL.RTC").c_str());
  EXPECT_EQ(OpenRunTimeControl((dir / "ZKSTGWLL.RTC").c_str(), RunTimeControlFileKey(), nullptr), RTC_CANNOT_OPEN);
  Run("truncate -s 200M " + Q(dir / "ZKSTGWLL.RTC"));
  EXPECT_EQ(OpenRunTimeControl((dir / "ZKSTGWLL.RTC").c_str(), RunTimeControlFileKey(), nullptr), RTC_DAMAGED);
  CloseRunTimeControl();
}

// A /LOG= path that the log refuses is said on stderr.
void RefusedLogPathIsSaid() {
  Folder dir;
  ASSERT_EQ(::symlink((dir / "elsewhere.log").c_str(), (dir / "link.log").c_str()), 0);
  const Result r = Run("cd " + Q(dir.path()) + " && env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" + Q(dir.path()) +
                       " timeout 30 " + kBin + "/zklmx32 /AUTO /MSN=room /IMG=" + Q(dir / "missing.zki") +
                       " /MTA=1 /LOG=" + Q(dir / "link.log"));
  EXPECT_EQ(r.status, SERVER_EXIT_FAILURE) << r.output;
  EXPECT_NE(r.output.find("/LOG=" + dir / "link.log" + " is refused (it is a symbolic link)"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));
}

// The switch lists are complete and printed once: every switch of zkengine's short and long lists
// has its text, and zklmx32's usage comes once on stdout with nothing of the window layer (box
// traces, the end of the application) beside it.
void HelpTextsOnce() {
  const std::regex switchLine(R"(^(/[A-Z0-9]+)[=\[\s])");
  struct Case {
    std::string command;
    const char* expected;  // a switch the list must show
  };
  const Case cases[] = {
      {kBin + "/zkengine '/?'", "/ZLB"},
      {kBin + "/zkengine '/?*'", "/AFC"},
      {"env QT_QPA_PLATFORM=offscreen timeout 30 " + kBin + "/zklmx32 --help", "/RAV"},
      {"env QT_QPA_PLATFORM=offscreen timeout 30 " + kBin + "/zklmx32 '/?'", "/IFC"},
  };
  for (const Case& c : cases) {
    Folder dir;
    const Result r = Run("cd " + Q(dir.path()) + " && ZK_REGISTRY_DIR=" + Q(dir.path()) + " " + c.command);
    EXPECT_EQ(0, r.status) << c.command << "\n" << r.output;
    for (const char* never : {"String Not Found", "AskQuestion", "RequestTerminate", "answered"})
      EXPECT_EQ(std::string::npos, r.output.find(never)) << c.command << "\n" << r.output;
    std::map<std::string, int> seen;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, switchLine)) ++seen[m[1]];
    }
    EXPECT_EQ(1, seen[c.expected]) << c.command << "\n" << r.output;
    for (const auto& [name, count] : seen) EXPECT_EQ(1, count) << c.command << ": " << name << " listed " << count << " times";
  }
}

// The programs start without libcrypto: the image store loads it for the first password-scrambled
// image only, since mapping and relocating it costs more than the whole of a short run's work.
void StartWithoutTheCipherLibrary() {
  for (const char* program : {"zkengine", "zkimg", "zkdisk", "zklmx32", "mcsend"}) {
    if (!fs::exists(kBin + "/" + program)) continue;
    const Result r = Run("ldd " + Q(kBin + "/" + program));
    ASSERT_EQ(r.status, 0) << program << "\n" << r.output;
    EXPECT_EQ(r.output.find("libcrypto"), std::string::npos) << program << " loads libcrypto at start:\n" << r.output;
  }
}

struct DefectCase {
  const char* name;
  void (*run)();
};

const DefectCase kCases[] = {
    {"BlockDeviceSource", BlockDeviceSource},
    {"UnattendedRunEndsWithoutDelay", UnattendedRunEndsWithoutDelay},
    {"ServerSwitches", ServerSwitches},
    {"ImageToolNumbers", ImageToolNumbers},
    {"PerPartitionTypesAndFoundFileSystems", PerPartitionTypesAndFoundFileSystems},
    {"PartialLastBlockIsPadded", PartialLastBlockIsPadded},
    {"DemoAtItsSmallestSize", DemoAtItsSmallestSize},
    {"ControlFileWriter", ControlFileWriter},
    {"ImagePasswords", ImagePasswords},
    {"CommandLineSender", CommandLineSender},
    {"OutputsReplaceOnlyOnSuccess", OutputsReplaceOnlyOnSuccess},
    {"ControlFileThatIsNoFile", ControlFileThatIsNoFile},
    {"RefusedLogPathIsSaid", RefusedLogPathIsSaid},
    {"HelpTextsOnce", HelpTextsOnce},
    {"StartWithoutTheCipherLibrary", StartWithoutTheCipherLibrary},
};

class Programs : public ::testing::TestWithParam<DefectCase> {};

TEST_P(Programs, AsAUserMeetsThem) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Cases, Programs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DefectCase>& info) { return std::string(info.param.name); });

}  // namespace
