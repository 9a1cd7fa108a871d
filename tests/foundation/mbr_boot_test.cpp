// Boots small disk images that carry the stored master boot record in a virtual PC and watches
// the serial port: the test boot sector reports there when the record chained to it, and the
// firmware's serial console carries the record's own error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/resource_file.h"
#include "tests/support/qemu_boot.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct BOOT_CASE {
  const char* what;
  const char* table;                                   // sfdisk script
  int bootSectorLba;                                   // where the test boot sector goes; -1 nowhere
  std::function<void(std::string& sector0)> damage;    // changes to the partition table
  const char* expected;                                // text the serial port must show
};

class MbrBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    qemu_ = FindProgram("qemu-system-x86_64");
    sfdisk_ = FindProgram("sfdisk");
    if (qemu_.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
    ASSERT_FALSE(sfdisk_.empty()) << "sfdisk is not installed (Debian package fdisk)";
    marker_ = ReadAll(fs::read_symlink("/proc/self/exe").parent_path() / "boot_marker.bin");
    ASSERT_EQ(512u, marker_.size()) << "the test boot sector is built with the tests";
    const void* data = nullptr;
    std::size_t size = 0;
    GetResourceFileImage(&data, &size);
    ASSERT_TRUE(LoadResourceStrings(data, size, false));
    char name[] = "/tmp/zk-mbr-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    theResourceFile.Clear();
  }

  std::string MakeImage(const BOOT_CASE& c, int n) {
    std::string image = dir_ + "/disk" + std::to_string(n) + ".img";
    { std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0'); }
    std::string command = "printf '" + std::string(c.table) + "' | " + sfdisk_ + " -q --no-reread " + image + " >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << c.what << ": " << command;

    std::string disk = ReadAll(image);
    std::uint8_t mbr[512];
    EXPECT_EQ(512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr, sizeof mbr));
    std::memcpy(disk.data(), mbr, 440);  // boot code only: the table stays as sfdisk wrote it
    std::string sector0 = disk.substr(0, 512);
    if (c.damage) c.damage(sector0);
    disk.replace(0, 512, sector0);
    if (c.bootSectorLba >= 0) disk.replace(static_cast<std::size_t>(c.bootSectorLba) * 512, 512, marker_);
    std::ofstream(image, std::ios::binary | std::ios::trunc) << disk;
    return image;
  }

  pid_t Start(const std::string& image, const std::string& serial) {
    return zktest::StartQemuBoot(qemu_, image, serial, dir_ + "/sercon-port");
  }

  std::string qemu_, sfdisk_, marker_, dir_;
};

// The firmware's serial console holds back the last character written before the machine halts,
// so a halted machine shows its text less that character; a machine that reaches the test boot
// sector writes to the port itself and shows everything.
std::string Shown(const std::string& text) {
  return text.rfind("ZKBOOT", 0) == 0 ? text : text.substr(0, text.size() - 1);
}

// The first entry's start in LBA form past the end of the disk.
void LbaBeyondTheDisk(std::string& s) {
  char* e = s.data() + 446;
  e[8] = e[9] = e[10] = static_cast<char>(0xFF);
  e[11] = 0x00;
}

// Both forms of the first entry's start past the end of the disk.
void StartBeyondTheDisk(std::string& s) {
  LbaBeyondTheDisk(s);
  char* e = s.data() + 446;
  e[1] = static_cast<char>(0xFE);  // head 254
  e[2] = static_cast<char>(0xFF);  // sector 63, cylinder bits 8-9 set
  e[3] = static_cast<char>(0xFF);  // cylinder 1023
}

// An unreadable LBA start with a good CHS start: cylinder 0, head 0, sector 2 is sector 1 in any
// geometry, so only the CHS read finds the boot sector placed there.
void OnlyChsStartReadable(std::string& s) {
  LbaBeyondTheDisk(s);
  char* e = s.data() + 446;
  e[1] = 0;
  e[2] = 2;
  e[3] = 0;
}

TEST_F(MbrBoot, ChainsToTheActivePartitionOrSaysWhyNot) {
  const BOOT_CASE cases[] = {
      {"active partition", "start=63, size=1000, type=6, bootable\\n", 63, nullptr, "ZKBOOT OK DL=80"},
      {"active second entry", "start=1100, size=100, type=6\\nstart=63, size=1000, type=6, bootable\\n", 63,
       nullptr, "ZKBOOT OK DL=80"},
      {"extended read fails, CHS read works", "start=63, size=1000, type=6, bootable\\n", 1, OnlyChsStartReadable,
       "ZKBOOT OK DL=80"},
      {"no active partition", "start=63, size=1000, type=6\\n", 63, nullptr, "No active partition"},
      {"two active partitions", "start=63, size=1000, type=6, bootable\\nstart=1100, size=100, type=6, bootable\\n",
       63, nullptr, "Invalid partition table"},
      {"boot flag neither 0 nor 80h", "start=63, size=1000, type=6\\n", 63,
       [](std::string& s) { s[446] = 0x7F; }, "Invalid partition table"},
      {"boot sector without signature", "start=63, size=1000, type=6, bootable\\n", -1, nullptr,
       "Missing operating system"},
      {"partition starts beyond the disk", "start=63, size=1000, type=6, bootable\\n", 63, StartBeyondTheDisk,
       "Error loading operating system"},
  };
  // The error texts stand whole in the boot code.
  std::uint8_t mbr[512];
  ASSERT_EQ(512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr, sizeof mbr));
  std::string code(reinterpret_cast<const char*>(mbr), 440);
  for (const BOOT_CASE& c : cases) {
    if (std::strncmp(c.expected, "ZKBOOT", 6) != 0) {
      EXPECT_NE(std::string::npos, code.find(std::string(c.expected) + "\r\n")) << c.expected;
    }
  }

  struct Running {
    pid_t pid;
    std::string serial;
    bool seen = false;
  };
  std::vector<Running> running;
  int n = 0;
  for (const BOOT_CASE& c : cases) {
    std::string image = MakeImage(c, n);
    std::string serial = dir_ + "/serial" + std::to_string(n++) + ".txt";
    running.push_back({Start(image, serial), serial});
    ASSERT_GT(running.back().pid, 0) << c.what;
  }
  // All machines run side by side; each is stopped once its text shows, or at the time limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t open = running.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      if (r.pid <= 0) continue;
      int status;
      bool exited = waitpid(r.pid, &status, WNOHANG) == r.pid;
      r.seen = ReadAll(r.serial).find(Shown(cases[i].expected)) != std::string::npos;
      if (r.seen || exited) {
        if (!exited) {
          kill(r.pid, SIGKILL);
          waitpid(r.pid, &status, 0);
        }
        r.pid = -1;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].pid > 0) {
      kill(running[i].pid, SIGKILL);
      waitpid(running[i].pid, nullptr, 0);
    }
    EXPECT_TRUE(running[i].seen) << cases[i].what << ": expected \"" << cases[i].expected
                                 << "\" on the serial port, got:\n" << ReadAll(running[i].serial);
  }
}

}  // namespace
