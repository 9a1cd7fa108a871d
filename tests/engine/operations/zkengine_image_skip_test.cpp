// A disk-wide image create on a Linux disk laid out with today's defaults: the partitions the engine
// cannot read (ext4 with its journal and extents, xfs, btrfs) are skipped, each named in one line
// with the reason, the run ends with a line naming every one left out and exit status 7, and the
// image holds the ext2 and FAT32 partitions, equal to the disk's. A partition named with --part
// that cannot be stored is refused by its number before any image is begun; a GPT disk is refused
// as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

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

class ZkengineImageSkip : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mke2fs", "mkfs.xfs", "mkfs.btrfs", "mcopy", "sha256sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // sfdisk's defaults: ext4, ext2 and xfs primaries, and in the extended partition a btrfs
    // logical 5 and a FAT32 logical 6 to the disk's end.
    disk_ = Sfdisk("linux.img", ",64M,83\\n,64M,83\\n,300M,83\\n,,5\\n,128M,83\\n,,c\\n", 720 * kMiB);
    Make(1, "mke2fs -q -F -t ext4");
    Make(2, "mke2fs -q -F -t ext2");
    Make(3, "mkfs.xfs -q -f");
    Make(5, "mkfs.btrfs -q -f");
    Make(6, "mkfs.fat -F 32");
    int status = -1;
    const std::string data = dir_ / "data.bin";
    RunCommand("head -c 1000000 /dev/urandom > " + data + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + disk_ + "@@" +
                   std::to_string(Extent(6).first * 512) + " " + data + " ::DATA.BIN",
               &status);
    ASSERT_EQ(0, status);
  }

  // Start and size of partition n as sfdisk lists it.
  std::pair<std::uint64_t, std::uint64_t> Extent(int n) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + disk_ + " 2>/dev/null");
    std::smatch m;
    const std::regex line(disk_ + std::to_string(n) + " : start=\\s*(\\d+), size=\\s*(\\d+)");
    EXPECT_TRUE(std::regex_search(dump, m, line)) << dump;
    if (m.empty()) return {};
    return {std::stoull(m[1]), std::stoull(m[2])};
  }

  // The file system made by `mkfs` (its defaults) in a file of the partition's size, written in.
  void Make(int n, const std::string& mkfs) {
    const auto [start, size] = Extent(n);
    const std::string part = dir_ / "part.img";
    int status = -1;
    RunCommand("rm -f " + part + " && truncate -s " + std::to_string(size * 512) + " " + part + " && " + kSbin + mkfs +
                   " " + part + " >/dev/null 2>&1 && dd if=" + part + " of=" + disk_ + " bs=1M seek=" +
                   std::to_string(start / kMiB) + " conv=notrunc,sparse status=none && rm " + part,
               &status);
    ASSERT_EQ(0, status) << mkfs;
  }

  RUN Zk(const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk_ << "\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  std::string disk_;
};

TEST_F(ZkengineImageSkip, DiskWideCreateStoresTheFatPartitionAndNamesTheSkippedOnes) {
  const std::string image = dir_ / "disk.zki";
  RUN r = Zk("image create " + image + " --disk " + kDisk);
  ASSERT_EQ(7, r.status) << r.err;
  // The last line names what the image lacks.
  const std::string last = "zkengine: image create: 3 partition(s) of disk " + kDisk + " left out of " + image + ": " +
                           kDisk + ":1, " + kDisk + ":3, " + kDisk + ":5\n";
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(last, r.err.substr(r.err.size() - last.size())) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("image of 2 partition(s) made")) << r.out;
  // Messages name the image where it is, not the folder it was made in.
  EXPECT_EQ(std::string::npos, r.err.find(".zkengine-")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(image)) << r.err;
  const std::map<std::string, std::string> skipped = {
      {"1", "ext2/ext3/ext4 volume uses features the engine does not read (it reads ext2 with the filetype, "
            "sparse_super, large_file, ext_attr, resize_inode and dir_index features only) (error 510"},
      {"3", "Linux file system other than ext2"},
      {"5", "Linux file system other than ext2"},
  };
  for (const auto& [n, why] : skipped) {
    const std::string line = "skipped partition " + kDisk + ":" + n + ": ";
    const std::size_t at = r.err.find(line);
    ASSERT_NE(std::string::npos, at) << line << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.substr(at, r.err.find('\n', at) - at).find(why)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(line, at + 1)) << "named twice: " << line;
  }
  EXPECT_EQ(std::string::npos, r.err.find("skipped partition " + kDisk + ":2")) << "ext2 at mke2fs' defaults is stored";
  EXPECT_EQ(std::string::npos, r.err.find("skipped partition " + kDisk + ":6")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("skipped partition " + kDisk + ":4")) << "the extended partition";

  // The image holds the ext2 and FAT32 partitions, and the FAT32 one is the disk's.
  int status = -1;
  const std::string listed = RunCommand(ZK_TEST_BIN "/zkimg list " + image + " 2>&1", &status);
  ASSERT_EQ(0, status) << listed;
  EXPECT_EQ(2, std::count(listed.begin(), listed.end(), '\n')) << listed;
  EXPECT_NE(std::string::npos, listed.find("fs=15 sectors=" + std::to_string(Extent(6).second))) << listed;
  r = Zk("image verify " + image + " --disk " + kDisk);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("equal to the partition at sector " + std::to_string(Extent(6).first)))
      << r.out;
}

// A partition named on the command line that the engine cannot read is refused by its number, and
// no image is made.
TEST_F(ZkengineImageSkip, NamedUnreadablePartitionIsRefusedByNumber) {
  for (const std::string n : {"1", "3", "5"}) {
    const std::string image = dir_ / ("part" + n + ".zki");
    const RUN r = Zk("image create " + image + " --disk " + kDisk + " --part 6 " + n);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("partition " + kDisk + ":" + n + " cannot be imaged: ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(image));
  }
}

// A disk with a GUID partition table is refused by name, and no image is made.
TEST_F(ZkengineImageSkip, GptDiskIsRefusedAsSuch) {
  disk_ = Sfdisk("gpt.img", "label: gpt\n,16M\n", 64 * kMiB);
  const std::string image = dir_ / "gpt.zki";
  const RUN r = Zk("image create " + image + " --disk " + kDisk);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("GUID partition table (GPT)")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(image));
}

}  // namespace
