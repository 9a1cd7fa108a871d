// A partition the host has mounted is never written, however the disk map names its disk: the
// image file, or a loop device over the whole file while the host mounted the volume through
// another loop device of the same file. `zkengine list` marks such a partition 'm'. Needs root,
// losetup and a kernel that mounts ext2; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB

// Loop devices and a mount of the test's own, given back however the test ends.
class HOST_SIDE {
 public:
  ~HOST_SIDE() {
    if (!mountPoint.empty()) RunCommand("umount " + mountPoint + " 2>/dev/null");
    for (auto it = loops.rbegin(); it != loops.rend(); ++it) RunCommand(kSbin + "losetup -d " + *it + " 2>/dev/null");
  }
  std::string Attach(const std::string& options, const std::string& file) {
    const std::string out = RunCommand(kSbin + "losetup -f --show " + options + " " + file + " 2>/dev/null");
    const std::string dev = out.substr(0, out.find('\n'));
    if (!dev.empty()) loops.push_back(dev);
    return dev;
  }
  std::vector<std::string> loops;
  std::string mountPoint;
};

TEST(ZkengineMounted, PartitionMountedThroughAnotherLoopDeviceIsMarkedAndNeverWritten) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  for (const char* tool : {"losetup", "mount", "sfdisk", "mke2fs"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  zktest::TempDir dir;
  const std::string image = dir / "disk.img";
  zktest::MakeImage(image, kDiskSectors, false);
  int status = -1;
  RunCommand("printf ',32M,83\\n' | " + kSbin + "sfdisk -q " + image + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  const std::string range = "-o " + std::to_string(2048 * 512) + " --sizelimit " + std::to_string(32 << 20);

  HOST_SIDE host;
  const std::string part = host.Attach(range, image);
  if (part.empty()) GTEST_SKIP() << "this machine gives no loop device";
  RunCommand(kSbin + "mke2fs -q -F -t ext2 " + part + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  host.mountPoint = dir / "mnt";
  RunCommand("mkdir -p " + host.mountPoint + " && mount -t ext2 -o ro " + part + " " + host.mountPoint + " 2>/dev/null",
             &status);
  if (status != 0) {
    host.mountPoint.clear();
    GTEST_SKIP() << "this machine does not mount ext2 from a loop device";
  }
  const std::string whole = host.Attach("", image);
  ASSERT_FALSE(whole.empty());
  const std::string before = RunCommand("sha256sum < " + image);

  for (const std::string& disk : {image, whole}) {
    SCOPED_TRACE("the map names " + disk);
    const std::string map = dir / "disks.map";
    std::ofstream(map) << disk << " writable\n";
    const std::string zk = "ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine ";
    const std::string label = RunCommand(zk + "--yes label 1:1 CHANGED 2>&1", &status);
    EXPECT_EQ(1, status) << label;
    EXPECT_NE(std::string::npos, label.find("error 27")) << label;
    const std::string list = RunCommand(zk + "list 2>&1", &status);
    EXPECT_EQ(0, status) << list;
    EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+1\s+primary\s.*\s[a-z]*m[a-z]*\s+")"))) << list;
  }
  EXPECT_EQ(before, RunCommand("sha256sum < " + image));
}

}  // namespace
