// Linux partitions through the image jobs: an sfdisk-laid disk with an ext2 partition (mke2fs with
// the features the engine carries, filled by `mke2fs -d` from a tree of many files, large ones and a
// sparse one among them) and a swap partition (mkswap with a label and UUID), stored with
// `zkengine image create` and restored with `zkengine image restore` onto empty disks of the same
// size, a larger one (with fit) and a smaller one. Judged by the host's tools: e2fsck -fn, every file
// by `debugfs rdump`, blkid -p, and the swap header against mkswap's for the restored size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

constexpr std::uint64_t kDiskSectors = 262144;  // 128 MiB
constexpr std::uint64_t kExt2Start = 2048, kExt2Sectors = 131072;
constexpr std::uint64_t kSwapStart = 133120, kSwapSectors = 129024;
const std::string kExt2Uuid = "6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b";
const std::string kSwapUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct RUN {
  int status = -1;
  std::string out, err;
};

// The partitions of an image as `sfdisk -d` lists them.
struct PART {
  std::uint64_t start = 0, size = 0;
  std::string type;
};

class ImageExt2Swap : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mke2fs", "mkswap", "e2fsck", "debugfs", "blkid", "dumpe2fs"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string Sh(const std::string& command) {
    int status = -1;
    std::string out = RunCommand(kSbin + command, &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
  }

  // The tree the ext2 volume is filled from: 400 small files over nested folders, a few large
  // random files, a sparse file with data at its start, middle and end, an empty file and a link.
  std::string MakeTree() {
    const std::string tree = dir_ / "tree";
    fs::create_directories(tree + "/etc");
    for (int d = 0; d < 8; ++d) {
      const std::string folder = tree + "/data/d" + std::to_string(d) + "/inner";
      fs::create_directories(folder);
      for (int i = 0; i < 50; ++i) {
        std::ofstream out(folder + "/f" + std::to_string(i) + ".txt");
        for (int k = 0; k < (d * 50 + i) * 7 % 300 + 1; ++k) out << "line " << k << " of " << d << "/" << i << "\n";
      }
    }
    Sh("head -c 3000001 /dev/urandom > " + tree + "/big1.bin");
    Sh("head -c 1048576 /dev/urandom > " + tree + "/data/big2.bin");
    Sh("head -c 700003 /dev/urandom > " + tree + "/data/d3/big3.bin");
    const std::string sparse = tree + "/sparse.img";
    Sh("truncate -s 24M " + sparse);
    for (const char* mib : {"0", "10", "23"})
      Sh("head -c 65536 /dev/urandom | dd of=" + sparse + " bs=1M seek=" + mib + " conv=notrunc status=none");
    std::ofstream(tree + "/etc/fstab") << "/dev/sda1 / ext2 defaults 0 1\n/dev/sda2 none swap sw 0 0\n";
    std::ofstream(tree + "/empty");
    fs::create_symlink("etc/fstab", tree + "/fstab.link");
    return tree;
  }

  // 128 MiB laid out by sfdisk: 64 MiB of ext2, then swap to the end of the disk.
  std::string MakeSourceDisk(const std::string& blockSize) {
    const std::string disk = Sfdisk("src.img", "label: dos\\n,64M,83\\n,,82\\n", kDiskSectors);
    Sh("mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 " + blockSize + " -L linuxroot -U " +
       kExt2Uuid + " -d " + MakeTree() + " -E offset=" + std::to_string(kExt2Start * 512) + " " + disk + " " +
       std::to_string(kExt2Sectors / 2) + "k 2>&1");
    const std::string area = dir_ / "swap.area";
    Sh("truncate -s " + std::to_string(kSwapSectors * 512) + " " + area + " && mkswap -L swaparea -U " + kSwapUuid +
       " " + area + " 2>&1");
    Sh("dd if=" + area + " of=" + disk + " bs=512 seek=" + std::to_string(kSwapStart) + " conv=notrunc status=none");
    fs::remove(area);
    return disk;
  }

  RUN Zk(const std::string& disk, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk << " writable\n";
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  std::vector<PART> Parts(const std::string& disk) {
    std::vector<PART> parts;
    std::istringstream in(RunCommand(kSbin + "sfdisk -d " + disk + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(start= *(\d+), size= *(\d+), type=(\w+))")))
        parts.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    }
    return parts;
  }

  std::string Extract(const std::string& disk, std::uint64_t start, std::uint64_t sectors, const std::string& name) {
    const std::string raw = dir_ / name;
    Sh("dd if=" + disk + " of=" + raw + " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(sectors) +
       " status=none conv=sparse");
    return raw;
  }

  // Every file of the volume as debugfs reads it, into a folder of its own.
  std::string Dump(const std::string& raw, const std::string& name) {
    const std::string out = dir_ / name;
    fs::create_directories(out);
    Sh("debugfs -R 'rdump / " + out + "' " + raw + " 2>/dev/null");
    return out;
  }

  std::string Blkid(const std::string& raw, const std::string& tag) {
    std::string v = RunCommand(kSbin + "blkid -p -o value -s " + tag + " " + raw);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // A restored ext2 partition: checked clean by e2fsck, the same files, label and UUID as the
  // source's, and no larger than its partition.
  void ExpectExt2LikeSource(const std::string& raw, const std::string& sourceFiles, std::uint64_t partitionSectors) {
    int status = -1;
    const std::string fsck = RunCommand(kSbin + "e2fsck -fn " + raw + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    const std::string files = Dump(raw, "restored.files");
    const std::string diff = RunCommand("diff -r --no-dereference " + sourceFiles + " " + files + " 2>&1", &status);
    EXPECT_EQ(0, status) << diff;
    EXPECT_EQ("linuxroot", Blkid(raw, "LABEL"));
    EXPECT_EQ(kExt2Uuid, Blkid(raw, "UUID"));
    const std::string head = Sh("dumpe2fs -h " + raw + " 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(Block count:\s+(\d+)[\s\S]*Block size:\s+(\d+))")));
    EXPECT_LE(std::stoull(m[1]) * std::stoull(m[2]) / 512, partitionSectors);
  }

  // A restored swap partition: blkid names it swap with the source's label and UUID, and its
  // header page is byte for byte what mkswap writes for a partition of its size.
  void ExpectSwapOfSize(const std::string& raw, std::uint64_t partitionSectors) {
    EXPECT_EQ("swap", Blkid(raw, "TYPE"));
    EXPECT_EQ("swaparea", Blkid(raw, "LABEL"));
    EXPECT_EQ(kSwapUuid, Blkid(raw, "UUID"));
    const std::string fresh = dir_ / "fresh.swap";
    fs::remove(fresh);
    Sh("truncate -s " + std::to_string(partitionSectors * 512) + " " + fresh + " && mkswap -L swaparea -U " + kSwapUuid +
       " " + fresh + " 2>&1");
    EXPECT_EQ(zktest::ReadFileRange(fresh, 0, 4096), zktest::ReadFileRange(raw, 0, 4096)) << partitionSectors;
  }
};

TEST_F(ImageExt2Swap, StoredAndRestoredOntoAnEqualDiskWithEveryFileAndTheSwapIdentity) {
  const std::string source = MakeSourceDisk("");
  const std::string sourceFiles = Dump(Extract(source, kExt2Start, kExt2Sectors, "src.ext2"), "source.files");
  const std::string image = dir_ / "linux.zki";
  // The default job checks each partition first.
  const RUN made = Zk(source, "image create " + image + " --disk 1 --compress zlib1 --verify");
  ASSERT_EQ(0, made.status) << made.out << made.err;
  RUN listed;
  listed.out = RunCommand(std::string(ZK_TEST_BIN) + "/zkimg list " + image + " 2>&1", &listed.status);
  EXPECT_EQ(0, listed.status) << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find("1 type=0x83 fs=9 sectors=131072 ")) << listed.out;
  // Of the swap area only its header page is carried.
  EXPECT_NE(std::string::npos, listed.out.find("2 type=0x82 fs=12 sectors=129024 sector-size=512 blocks=16128 used=1"))
      << listed.out;
  const RUN verified = Zk(source, "image verify " + image + " --disk 1");
  EXPECT_EQ(0, verified.status) << verified.out << verified.err;

  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
  const RUN restored = Zk(target, "image restore " + image + " --disk 1");
  ASSERT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;
  int status = -1;
  const std::string verdict = RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
  EXPECT_EQ(0, status) << verdict;
  const std::vector<PART> parts = Parts(target);
  ASSERT_EQ(2u, parts.size()) << Sh("sfdisk -d " + target);
  EXPECT_EQ("83", parts[0].type);
  EXPECT_EQ(kExt2Sectors, parts[0].size);
  EXPECT_EQ("82", parts[1].type);
  ExpectExt2LikeSource(Extract(target, parts[0].start, parts[0].size, "dst.ext2"), sourceFiles, parts[0].size);
  // The swap partition gets what is left of the disk; its header says no more than that.
  ExpectSwapOfSize(Extract(target, parts[1].start, parts[1].size, "dst.swap"), parts[1].size);
}

TEST_F(ImageExt2Swap, FitOntoALargerDiskGrowsBothVolumes) {
  const std::string source = MakeSourceDisk("-b 4096");
  const std::string sourceFiles = Dump(Extract(source, kExt2Start, kExt2Sectors, "src.ext2"), "source.files");
  const std::string image = dir_ / "linux.zki";
  const RUN made = Zk(source, "image create " + image + " --disk 1 --compress zlib1");
  ASSERT_EQ(0, made.status) << made.out << made.err;

  const std::string target = Sfdisk("dst.img", "label: dos\\n", 2 * kDiskSectors);
  const RUN restored = Zk(target, "image restore " + image + " --disk 1 --fit");
  ASSERT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;
  const std::vector<PART> parts = Parts(target);
  ASSERT_EQ(2u, parts.size()) << Sh("sfdisk -d " + target);
  // Each partition takes its share of the larger disk, and the ext2 volume grows with its partition.
  EXPECT_GT(parts[0].size, kExt2Sectors * 3 / 2);
  const std::string raw = Extract(target, parts[0].start, parts[0].size, "dst.ext2");
  ExpectExt2LikeSource(raw, sourceFiles, parts[0].size);
  const std::string head = Sh("dumpe2fs -h " + raw + " 2>/dev/null");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(Block count:\s+(\d+))")));
  EXPECT_GT(std::stoull(m[1]) * 8, kExt2Sectors * 3 / 2);
  EXPECT_GT(parts[1].size, kSwapSectors * 3 / 2);
  EXPECT_LE(parts[1].start + parts[1].size, 2 * kDiskSectors);
  ExpectSwapOfSize(Extract(target, parts[1].start, parts[1].size, "dst.swap"), parts[1].size);
}

TEST_F(ImageExt2Swap, SmallerDisksTakeAShrunkExt2VolumeAndAShrunkSwap) {
  const std::string source = MakeSourceDisk("");
  const std::string sourceFiles = Dump(Extract(source, kExt2Start, kExt2Sectors, "src.ext2"), "source.files");
  const std::string image = dir_ / "linux.zki";
  ASSERT_EQ(0, Zk(source, "image create " + image + " --disk 1").status);

  // 64 MiB of ext2 holding about 6 MiB into a disk of 16 MiB: the blocks beyond the new end go
  // below it as they are written, and the volume shrinks around them.
  const std::string small = Sfdisk("small.img", "label: dos\\n", kDiskSectors / 8);
  const RUN shrunk = Zk(small, "image restore " + image + " --disk 1 --part 1");
  ASSERT_TRUE(shrunk.status == 0 || shrunk.status == 5) << shrunk.out << shrunk.err;
  std::vector<PART> parts = Parts(small);
  ASSERT_EQ(1u, parts.size()) << Sh("sfdisk -d " + small);
  EXPECT_EQ("83", parts[0].type);
  EXPECT_LT(parts[0].size, kExt2Sectors);
  ExpectExt2LikeSource(Extract(small, parts[0].start, parts[0].size, "small.ext2"), sourceFiles, parts[0].size);

  // The swap area shrinks into the room and its header follows.
  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors * 3 / 8);  // 48 MiB
  const RUN restored = Zk(target, "image restore " + image + " --disk 1 --part 2");
  ASSERT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;
  parts = Parts(target);
  ASSERT_EQ(1u, parts.size()) << Sh("sfdisk -d " + target);
  EXPECT_EQ("82", parts[0].type);
  EXPECT_LT(parts[0].size, kSwapSectors);
  ExpectSwapOfSize(Extract(target, parts[0].start, parts[0].size, "dst.swap"), parts[0].size);
}

}  // namespace
