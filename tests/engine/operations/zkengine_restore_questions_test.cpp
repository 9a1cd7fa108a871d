// A restore onto a disk laid out by sfdisk with its defaults asks nothing about cylinder 1023: a
// disk laid out in MiB is booted by LBA, and the question belongs to partitions that end past that
// cylinder of a disk laid out in cylinders. So --no, given to decline the one question left (an
// active partition), declines only that and the restore is done.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors

class ZkengineRestoreQuestions : public zktest::EngineDisks {
 protected:
  struct RUN {
    int status = -1;
    std::string err;
  };
  RUN Zk(const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << source_ << "\n" << target_ << " writable\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " >/dev/null 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  std::string source_, target_;
};

TEST_F(ZkengineRestoreQuestions, MibDiskRestoreAsksNothingAboutCylinder1023) {
  for (const char* tool : {"sfdisk", "mke2fs", "mkswap", "e2fsck"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  // ext2 and swap at their tools' defaults.
  source_ = Sfdisk("source.img", ",16M,83\\n,8M,82\\n", 32 * kMiB);
  int status = -1;
  RunCommand("cd " + dir_.path() + " && truncate -s 16M e.img && " + kSbin + "mke2fs -q -F -t ext2 e.img && truncate -s 8M " +
                 "s.img && " + kSbin + "mkswap s.img && dd if=e.img of=" + source_ +
                 " bs=1M seek=1 conv=notrunc status=none && dd if=s.img of=" + source_ +
                 " bs=1M seek=17 conv=notrunc status=none",
             &status);
  ASSERT_EQ(0, status);
  const std::string image = dir_ / "parts.zki";
  target_ = Sfdisk("target.img", "label: dos\\n", 32 * kMiB);
  RUN r = Zk("image create " + image + " --disk 1");
  ASSERT_EQ(0, r.status) << r.err;

  r = Zk("--no image restore " + image + " --disk 2");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("1023")) << r.err;
  const std::string dump = RunCommand(kSbin + "sfdisk -d " + target_ + " 2>&1");
  EXPECT_NE(std::string::npos, dump.find("type=83")) << dump;
  EXPECT_NE(std::string::npos, dump.find("type=82")) << dump;
  RunCommand(kSbin + "sfdisk --verify " + target_ + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status) << dump;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(start=\s*(\d+), size=\s*(\d+), type=83)"))) << dump;
  RunCommand("dd if=" + target_ + " of=" + dir_ / "r.img" + " bs=512 skip=" + m[1].str() + " count=" + m[2].str() +
                 " status=none && " + kSbin + "e2fsck -fn " + dir_ / "r.img" + " >/dev/null 2>&1",
             &status);
  EXPECT_EQ(0, status);
}

}  // namespace
