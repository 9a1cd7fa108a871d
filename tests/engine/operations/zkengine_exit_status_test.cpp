// Exit status 5 (the host must read a partition table again) comes only where the host's kernel
// holds the table: a block device whose table the run changed. On an image file every successful
// run ends with 0, and the same kind of work always ends with the same status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The disk as zkengine numbers it, in one place.
const std::string kDisk = "1";

constexpr std::uint64_t kMiB = 2048;  // sectors

struct RUN {
  int status = -1;
  std::string out, err;
};

struct STEP {
  const char* what;
  std::string args;
  bool changesTable;
};

class ZkengineExitStatus : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // A 16 MiB FAT partition, marked active, and free space behind it (sfdisk's defaults).
    pristine_ = Sfdisk("pristine.img", ",16M,c,*\\n", 128 * kMiB);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 32 --offset 2048 " + pristine_ + " 16384 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    image_ = dir_ / "p1.zki";
    ASSERT_EQ(0, Zk(pristine_, "image create " + image_ + " --disk " + kDisk + " --part 1").status);
  }

  RUN Zk(const std::string& disk, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk << " writable\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  // Work that changes the table (twice the same kind) and work that changes only a volume.
  std::vector<STEP> Steps() const {
    return {
        {"restore into free space", "--yes image restore " + image_ + " --disk " + kDisk, true},
        {"the same restore again", "--yes image restore " + image_ + " --disk " + kDisk, true},
        {"a new partition", "--yes create " + kDisk + " fat 0 8M", true},
        {"the active partition moved", "--yes setactive " + kDisk + ":2", true},
        {"a label only", "label " + kDisk + ":1 FRESH", false},
    };
  }

  std::string pristine_, image_;
};

TEST_F(ZkengineExitStatus, ImageFileNeverAsksTheHostToReadATable) {
  const std::string disk = dir_ / "disk.img";
  RunCommand("cp --sparse=always " + pristine_ + " " + disk);
  for (const STEP& s : Steps()) {
    const RUN r = Zk(disk, s.args);
    EXPECT_EQ(0, r.status) << s.what << "\n" << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("partprobe")) << s.what << "\n" << r.err;
  }
}

TEST_F(ZkengineExitStatus, BlockDeviceWhoseTableChangedAsksTheHostToReadIt) {
  if (getuid() != 0 || !zktest::HaveTool("losetup")) GTEST_SKIP() << "loop devices need root and losetup";
  const std::string backing = dir_ / "backing.img";
  RunCommand("cp --sparse=always " + pristine_ + " " + backing);
  const std::string made = RunCommand(kSbin + "losetup -f --show " + backing + " 2>/dev/null");
  const std::string loop = made.substr(0, made.find('\n'));
  if (loop.empty()) GTEST_SKIP() << "this machine gives no loop device";
  for (const STEP& s : Steps()) {
    const RUN r = Zk(loop, s.args);
    EXPECT_EQ(s.changesTable ? 5 : 0, r.status) << s.what << "\n" << r.err;
    EXPECT_EQ(s.changesTable, r.err.find("partition table of " + loop + " changed") != std::string::npos)
        << s.what << "\n" << r.err;
  }
  RunCommand(kSbin + "losetup -d " + loop);
}

}  // namespace
