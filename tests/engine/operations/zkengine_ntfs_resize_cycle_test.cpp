// An NTFS volume made by mkntfs on an sfdisk-default disk, filled by ntfs-3g, shrunk by
// `zkengine resize`, grown back to max and shrunk again: after each step ntfsfix -n and
// ntfsresize -i -f find it clean, every file reads back the same, and the table entry and the
// volume have the same size (the volume's count plus the backup boot sector). A volume left
// shorter than its entry (the entry grown over it by a table tool) is grown to the entry by
// `resize max`, said on stderr.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/endian.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors
constexpr std::uint64_t kStart = 2048;

class ZkengineNtfsResizeCycle : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  // A 96 MiB NTFS partition at 1 MiB of a 160 MiB disk (unless told), followed by free space, with files.
  void MakeDisk(const std::string& script, std::uint64_t diskMiB = 160) {
    disk_ = Sfdisk("disk.img", script, diskMiB * kMiB);
    const std::string part = dir_ / "part.img";
    int status = -1;
    RunCommand("truncate -s 96M " + part + " && " + kSbin + "mkntfs -q -F -Q -p 2048 -H 255 -S 63 " + part +
                   " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    std::mt19937 random(5);
    for (int i = 1; i <= 6; ++i) {
      const std::string f = dir_ / ("f" + std::to_string(i));
      std::vector<char> bytes(static_cast<std::size_t>(i) * 1500000 + 91 * i);
      for (char& c : bytes) c = static_cast<char>(random());
      std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      RunCommand(kSbin + "ntfscp -f " + part + " " + f + " f" + std::to_string(i) + " >/dev/null 2>&1", &status);
      ASSERT_EQ(0, status) << f;
    }
    RunCommand("dd if=" + part + " of=" + disk_ + " bs=1M seek=1 conv=notrunc status=none", &status);
    ASSERT_EQ(0, status);
    std::ofstream(dir_ / "disks.map") << disk_ << " writable\n";
  }

  int Zk(const std::string& args, std::string* out) {
    int status = -1;
    *out = RunCommand("ZK_DISKMAP=" + dir_ / "disks.map" + " " ZK_TEST_BIN "/zkengine --yes " + args + " 2>&1", &status);
    return status;
  }

  std::uint64_t EntrySectors() {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + disk_ + " 2>&1");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(dump, m, std::regex(R"(start=\s*2048, size=\s*(\d+), type=7)"))) << dump;
    return m.empty() ? 0 : std::stoull(m[1]);
  }

  // The checks after each step, on the partition cut out as a file of its own.
  void ExpectWhole(const std::string& step) {
    SCOPED_TRACE(step);
    const std::uint64_t entry = EntrySectors();
    const std::vector<std::uint8_t> boot = zktest::ReadFileRange(disk_, kStart * 512, 512);
    ASSERT_EQ(512u, boot.size());
    EXPECT_EQ(entry, zk::LoadLE64(&boot[0x28]) + 1) << "the entry and the volume differ";
    const std::string part = dir_ / "check.img";
    RunCommand("dd if=" + disk_ + " of=" + part + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kStart * 512) +
               " count=" + std::to_string(entry * 512) + " conv=sparse status=none");
    int status = -1;
    const std::string fix = RunCommand(kSbin + "ntfsfix -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fix;
    EXPECT_NE(std::string::npos, fix.find("Checking the alternate boot sector... OK")) << fix;
    const std::string info = RunCommand(kSbin + "ntfsresize -i -f " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << info;
    for (int i = 1; i <= 6; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_TRUE(RunCommand("cat " + dir_ / name) == RunCommand(kSbin + "ntfscat " + part + " " + name + " 2>&1"))
          << name;
    }
  }

  std::string disk_;
};

TEST_F(ZkengineNtfsResizeCycle, ShrinkGrowBackToMaxAndShrinkAgain) {
  MakeDisk(",96M,7\\n");
  std::string out;
  ASSERT_EQ(0, Zk("resize 1:1 64M", &out)) << out;
  ExpectWhole("shrunk");
  EXPECT_EQ(64 * kMiB, EntrySectors());
  ASSERT_EQ(0, Zk("resize 1:1 max", &out)) << out;
  ExpectWhole("grown to max");
  EXPECT_EQ(160 * kMiB - kStart, EntrySectors());
  ASSERT_EQ(0, Zk("resize 1:1 48M", &out)) << out;
  ExpectWhole("shrunk again");
  EXPECT_EQ(48 * kMiB, EntrySectors());
}

// Shrunk to its minimum, the volume has fewer free clusters than $Bitmap needs to cover a disk
// many times its size: its added clusters lie in the added room.
TEST_F(ZkengineNtfsResizeCycle, GrowFromTheMinimumToAManyTimesLargerDisk) {
  MakeDisk(",96M,7\\n", 4096);
  std::string out;
  ASSERT_EQ(0, Zk("limits 1:1", &out)) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(minimum (\d+),)"))) << out;
  const std::uint64_t minimum = std::stoull(m[1]);
  ASSERT_EQ(0, Zk("resize 1:1 " + std::to_string((minimum + kMiB - 1) / kMiB) + "M", &out)) << out;
  ExpectWhole("shrunk to its minimum");
  ASSERT_EQ(0, Zk("resize 1:1 max", &out)) << out;
  ExpectWhole("grown to max");
  EXPECT_EQ(4096 * kMiB - kStart, EntrySectors());
}

TEST_F(ZkengineNtfsResizeCycle, VolumeShorterThanItsEntryIsGrownToIt) {
  MakeDisk(",96M,7\\n");
  int status = -1;
  // The entry grown to the disk's end over the 96 MiB volume.
  RunCommand("echo ',+' | " + kSbin + "sfdisk -q -N 1 " + disk_ + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(160 * kMiB - kStart, EntrySectors());
  std::string out;
  ASSERT_EQ(0, Zk("resize 1:1 max", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("its volume now fills")) << out;
  ExpectWhole("mended");
  // Nothing is left to mend: the size stays.
  ASSERT_EQ(0, Zk("resize 1:1 max", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("the size stays")) << out;
}

}  // namespace

namespace {

// Files whose attributes an attribute list spreads over extension records, as the Linux driver
// writes them (a directory with 90 named streams, a file with 40 hard links: both lists
// non-resident), put high on the volume. `resize min` moves them down and `resize max` grows the
// volume back: at either size the checkers find it clean and every stream and name reads as before.
class ZkengineNtfsResizeLists : public ZkengineNtfsResizeCycle, public ::testing::WithParamInterface<int> {};

TEST_P(ZkengineNtfsResizeLists, MinAndMaxKeepEveryStreamAndName) {
  if (!zktest::HaveTool("ntfs-3g")) GTEST_SKIP() << "ntfs-3g is missing";
  disk_ = Sfdisk("disk.img", ",64M,7\\n", 96 * kMiB);
  const std::string part = dir_ / "part.img";
  const std::string mnt = dir_ / "mnt";
  int status = -1;
  RunCommand("truncate -s 64M " + part + " && " + kSbin + "mkntfs -q -F -Q -c " + std::to_string(GetParam()) +
                 " -p 2048 -H 255 -S 63 " + part + " >/dev/null 2>&1 && mkdir -p " + mnt,
             &status);
  ASSERT_EQ(0, status);
  RunCommand(kSbin + "ntfs-3g " + part + " " + mnt + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  // A filler takes the low half while the files are written, then goes.
  RunCommand("cd " + mnt + " && head -c 32M /dev/zero > filler && mkdir sdir && python3 -c \"import os\n"
             "for i in range(1, 91): os.setxattr('sdir', 'user.s%d' % i, os.urandom(20000 + i))\" && "
             "head -c 300000 /dev/urandom > hl && for i in $(seq 1 40); do ln hl l$i; done && rm filler; cd /; umount " + mnt,
             &status);
  ASSERT_EQ(0, status);
  RunCommand("dd if=" + part + " of=" + disk_ + " bs=1M seek=1 conv=notrunc status=none", &status);
  ASSERT_EQ(0, status);
  std::ofstream(dir_ / "disks.map") << disk_ << " writable\n";
  auto streams = [&](const std::string& image) {
    std::string all;
    for (int i = 1; i <= 90; i += 7)
      all += RunCommand(kSbin + "ntfscat -a 0x80 -n s" + std::to_string(i) + " " + image + " /sdir | md5sum");
    all += RunCommand(kSbin + "ntfscat " + image + " /l40 | md5sum");
    return all;
  };
  const std::string before = streams(part);
  ASSERT_NE(std::string::npos, RunCommand(kSbin + "ntfsinfo -F /sdir " + part).find("$ATTRIBUTE_LIST"));
  std::string out;
  for (const char* size : {"min", "max"}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(0, Zk(std::string("resize 1:1 ") + size, &out)) << out;
    const std::uint64_t entry = EntrySectors();
    const std::string check = dir_ / "check.img";
    RunCommand("dd if=" + disk_ + " of=" + check + " bs=512 skip=2048 count=" + std::to_string(entry) + " status=none");
    const std::string fix = RunCommand(kSbin + "ntfsfix -n " + check + " 2>&1", &status);
    EXPECT_EQ(0, status) << fix;
    const std::string info = RunCommand(kSbin + "ntfsresize -i -f " + check + " 2>&1", &status);
    EXPECT_EQ(0, status) << info;
    EXPECT_EQ(before, streams(check));
    EXPECT_NE(std::string::npos, RunCommand(kSbin + "ntfsinfo -F /l7 " + check).find("Number of Hard Links:\t 41"));
    ASSERT_EQ(0, Zk("check 1:1", &out)) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, ZkengineNtfsResizeLists, ::testing::Values(4096, 65536));

}  // namespace
