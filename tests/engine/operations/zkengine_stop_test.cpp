// zkengine stopped from outside while it writes: SIGINT and SIGTERM end the work at its next safe
// point with exit status 4, SIGKILL ends the process where it stands. A restore stopped either way
// leaves no partition, or one `zkengine list` marks as work under way ('p') that fsck.fat does not
// accept, or the whole volume; an image create leaves the old image of that name as it was and
// nothing else under the name. The signals are sent once the process has written a given share
// of the data (its write count in /proc), so the points fall inside the data.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/spawn_logged.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB
constexpr std::uint64_t kDataBytes = 24 << 20;

// Bytes the process has written so far (wchar), or -1 once it is gone.
long long Written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

struct ENDED {
  bool signalled = false;  // the signal was sent before the process ended
  int exitStatus = -1;     // -1: ended by a signal
  std::string log;
};

class ZkengineStop : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "this kernel keeps no write counts in /proc";
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "sha256sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  void UseMap(const std::vector<std::string>& writable) {
    const std::string map = dir_ / "disks.map";
    std::ofstream out(map);
    for (const std::string& d : writable) out << d << " writable\n";
    setenv("ZK_DISKMAP", map.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZK_DISKMAP"); }

  // zkengine with the arguments; the signal goes once it has written `after` bytes.
  ENDED RunAndSignal(const std::vector<std::string>& args, long long after, int signal) {
    std::vector<std::string> argv = {ZK_TEST_BIN "/zkengine"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir_ / "zkengine.log";
    const pid_t pid = zktest::StartLogged(argv, log);
    ENDED e;
    if (pid <= 0) return e;
    for (;;) {
      const long long w = Written(pid);
      if (w < 0) break;
      if (w >= after) {
        e.signalled = ::kill(pid, signal) == 0;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        e.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        e.log = zktest::ReadText(log);
        return e;
      }
      ::usleep(200);  // the count is looked at often, without taking a core from the program
    }
    e.exitStatus = zktest::WaitExit(pid);
    e.log = zktest::ReadText(log);
    return e;
  }

  // A disk with one FAT16 partition holding a file of random data.
  std::string SourceDisk() {
    const std::string image = Sfdisk("source.img", ",,6\\n", kDiskSectors);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 16 --offset 2048 " + image + " " + std::to_string((kDiskSectors - 2048) / 2) +
                   " >/dev/null 2>&1 && head -c " + std::to_string(kDataBytes) + " /dev/urandom > " + data_ +
                   " && mcopy -i " + image + "@@1048576 " + data_ + " ::DATA.BIN",
               &status);
    EXPECT_EQ(0, status);
    return image;
  }

  static std::string Sha(const std::string& path) { return RunCommand("sha256sum < " + path); }

  const std::string data_ = dir_ / "data.bin";
};

TEST_F(ZkengineStop, RestoreStoppedAnywhereLeavesNoWholeLookingVolumeWithOtherData) {
  const std::string source = SourceDisk();
  const std::string image = dir_ / "source.zki";
  UseMap({source});
  {
    const ENDED made = RunAndSignal({"image", "create", image, "--disk", "1"}, 1LL << 62, SIGKILL);
    ASSERT_EQ(0, made.exitStatus) << made.log;
  }
  const std::string target = dir_ / "target.img";
  UseMap({target});
  const std::string sum = RunCommand("md5sum < " + data_);
  for (int signal : {SIGKILL, SIGINT, SIGTERM}) {
    for (int percent : {10, 40, 70, 95}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(percent) + "% of the data");
      zktest::MakeImage(target, kDiskSectors, false);
      RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + target + " >/dev/null 2>&1");
      const std::string table = RunCommand(kSbin + "sfdisk -d " + target);
      const ENDED e = RunAndSignal({"--yes", "image", "restore", image, "--disk", "1"},
                                   static_cast<long long>(kDataBytes) * percent / 100, signal);
      const std::string dump = RunCommand(kSbin + "sfdisk -d " + target);
      std::smatch m;
      const bool made = std::regex_search(dump, m, std::regex(R"(img1 : start=\s*(\d+), size=\s*(\d+), type=(\w+))"));
      const bool whole = e.exitStatus == 0 || e.exitStatus == 5;
      if (signal != SIGKILL && !whole) {
        // Stopped at a safe point: cancelled, and the partition it made is gone.
        EXPECT_EQ(4, e.exitStatus) << e.log;
        EXPECT_EQ(table, dump);
        continue;
      }
      if (!made) continue;
      const std::string at = target + "@@" + std::to_string(std::stoull(m[1]) * 512);
      const std::string part = dir_ / "part.img";
      RunCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + m[1].str() + " count=" + m[2].str() +
                 " status=none");
      int fsck = -1;
      RunCommand(kSbin + "fsck.fat -n " + part + " >/dev/null 2>&1", &fsck);
      const std::string back = dir_ / "back.bin";
      ::unlink(back.c_str());
      RunCommand("mcopy -n -i " + at + " ::DATA.BIN " + back + " 2>/dev/null");
      const bool sameData = fs::exists(back) && RunCommand("md5sum < " + back) == sum;
      if (m[3].str() == "3c") {
        int status = -1;
        const std::string list = RunCommand(ZK_TEST_BIN "/zkengine list", &status);
        EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+1\s+primary.* 3c .* p\s)"))) << list;
        EXPECT_TRUE(fsck != 0 || sameData) << "a volume cut short passes fsck.fat with other data";
      } else {
        EXPECT_EQ(0, fsck);
        EXPECT_TRUE(sameData) << "a volume that looks whole holds other data";
      }
    }
  }
}

TEST_F(ZkengineStop, ImageCreateStoppedOrFullKeepsTheOldImage) {
  const std::string source = SourceDisk();
  const std::string image = dir_ / "img.zki";
  UseMap({source});
  // The old image: of the disk's first state.
  {
    const ENDED made = RunAndSignal({"image", "create", image, "--disk", "1"}, 1LL << 62, SIGKILL);
    ASSERT_EQ(0, made.exitStatus) << made.log;
  }
  const std::string old = Sha(image);
  auto namesBeside = [&]() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().rfind("img", 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  };
  for (int signal : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const ENDED e = RunAndSignal({"--yes", "image", "create", image, "--disk", "1"}, kDataBytes / 3, signal);
    ASSERT_TRUE(e.signalled) << "the create ended before a third of its data: " << e.log;
    // On a loaded machine the stop can come after the last write: the run then ends well, and the
    // image it wrote is the old one byte for byte (the same disk), as the checks below see.
    const bool doneFirst =
        e.exitStatus == 0 && e.log.find("the work was complete when the stop was asked") != std::string::npos;
    if (signal != SIGKILL && !doneFirst) EXPECT_EQ(4, e.exitStatus) << e.log;
    EXPECT_EQ(old, Sha(image));
    EXPECT_EQ(std::vector<std::string>{"img.zki"}, namesBeside());
  }
  // The folder's file system fills up half-way through the new image: the create fails and the
  // old image stays (a small file system of its own, in a mount namespace of the test's own).
  if (getuid() == 0 && zktest::HaveTool("unshare")) {
    const std::string full = dir_ / "full";
    fs::create_directory(full);
    int status = -1;
    const std::string out = RunCommand(
        "unshare -m sh -c 'mount -t tmpfs -o size=" + std::to_string(kDataBytes * 3 / 2 / 1024) + "k none " + full +
            " && cp " + image + " " + full + "/img.zki && " ZK_TEST_BIN "/zkengine --yes image create " + full +
            "/img.zki --disk 1; echo exit $?; sha256sum < " + full + "/img.zki; ls -A " + full + "' 2>&1",
        &status);
    if (out.find("exit ") == std::string::npos) {
      ADD_FAILURE() << out;
    } else if (out.find("mount:") == std::string::npos) {
      EXPECT_NE(std::string::npos, out.find("exit 1\n")) << out;
      EXPECT_NE(std::string::npos, out.find(old + "img.zki\n")) << out;
    }
  }
  // A killed run's work folder is hidden beside the image; stopped and failed runs remove theirs.
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    if (entry.path().filename().string().rfind(".zkengine-", 0) == 0) ++leftovers;
  EXPECT_EQ(1u, leftovers);
}

}  // namespace
