// A disk of which the host mounts one partition is not changed by any writing subcommand, whichever
// partition it names: the tables and boot records serve the mounted partition too. Each is refused
// with engine code 27 and the disk stays byte for byte as it was. The host mounts partition 2 through
// a loop device with partitions, or where the kernel reads no partitions of a loop device, through
// a loop device over that partition's sectors. Needs root, losetup and a kernel that mounts ext2;
// skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors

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

class ZkengineMountedDisk : public zktest::EngineDisks {
 protected:
  struct RUN {
    int status = -1;
    std::string err;
  };
  RUN Zk(const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk_ << " writable\n" << other_ << "\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    RunCommand("cd " + dir_.path() + " && ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args +
                   " >/dev/null 2>" + err,
               &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }

  std::string disk_, other_;
};

TEST_F(ZkengineMountedDisk, EveryWritingSubcommandIsRefusedWithTheDiskUnchanged) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  for (const char* tool : {"losetup", "mount", "sfdisk", "mke2fs", "mkfs.fat", "mcopy"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  // sfdisk's defaults: FAT16 1, ext2 2 (mounted), the extended partition 3 and FAT16 logical 5, with
  // free room in the extended partition behind it.
  disk_ = Sfdisk("disk.img", ",12M,6\\n,12M,83\\n,,5\\n,12M,6\\n", 64 * kMiB);
  other_ = Sfdisk("other.img", ",12M,6\\n", 32 * kMiB);
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << "a note\n";
  int status = -1;
  for (const auto& [image, start] : {std::pair{disk_, 2048}, {disk_, 53248}, {other_, 2048}}) {
    RunCommand(kSbin + "mkfs.fat --offset " + std::to_string(start) + " " + image + " 12288 >/dev/null 2>&1 && " +
                   "MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@" + std::to_string(start * 512) + " " + note +
                   " ::NOTE.TXT",
               &status);
    ASSERT_EQ(0, status) << image << " " << start;
  }
  // An image of the other disk's partition, made before the host mounts anything.
  const std::string image = dir_ / "part.zki";
  RUN made = Zk("image create " + image + " --disk 2");
  ASSERT_EQ(0, made.status) << made.err;

  HOST_SIDE host;
  // Partition 2 as the host sees it: a partition of a loop device over the whole file, else a loop
  // device over its sectors alone.
  std::string part;
  const std::string whole = host.Attach("-P", disk_);
  if (whole.empty()) GTEST_SKIP() << "this machine gives no loop device";
  if (std::filesystem::exists(whole + "p2")) {
    part = whole + "p2";
  } else {
    part = host.Attach("-o " + std::to_string(26624 * 512) + " --sizelimit " + std::to_string(12 << 20), disk_);
    ASSERT_FALSE(part.empty());
  }
  RunCommand(kSbin + "mke2fs -q -F -t ext2 " + part + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  host.mountPoint = dir_ / "mnt";
  RunCommand("mkdir -p " + host.mountPoint + " && mount -t ext2 -o ro " + part + " " + host.mountPoint + " 2>/dev/null",
             &status);
  if (status != 0) {
    host.mountPoint.clear();
    GTEST_SKIP() << "this machine does not mount ext2 from a loop device";
  }

  const std::string before = Md5(disk_);
  const char* commands[] = {
      "format 1:1 fat",
      "label 1:1 CHANGED",
      "label 1:1 --remove",
      "resize 1:1 8M",
      "resize 1:5 8M",
      "resize 1:3 30M",
      "fat put 1:1 /NEW.TXT note.txt",
      "fat mkdir 1:5 /DIR",
      "fat rm 1:1 /NOTE.TXT",
      "file put \\\\\\\\.\\\\disk1.part1\\\\NEW.TXT note.txt",
      "delete 1:1",
      "delete 1:5",
      "hide 1:1",
      "setactive 1:1",
      "create 1 fat 0 4M",
      "move 1:5 81920",
      "image restore part.zki --disk 1 --target 5",
      "copy 2:1 --to-disk 1",
      "copy-disk 2 1",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const RUN r = Zk(std::string("--yes ") + command);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error 27")) << r.err;
    ASSERT_EQ(before, Md5(disk_)) << r.err;
  }
}

}  // namespace
