// Table changes through `zkdisk create|delete|resize|move|settype|setactive` on disks laid out by
// the DOS-compatible fdisk (each EPBR one track before its partition) and by sfdisk (1 MiB
// aligned, EPBRs 1 MiB before their partitions). After every change the re-read model, sfdisk,
// fdisk's CHS columns and mmls agree, sfdisk --verify finds no error, and every partition that the
// change did not touch keeps its data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/disk/partition_tools.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

std::string Tool(const std::string& name) {
  const char* bin = std::getenv("ZK_TEST_BIN");
  return std::string(bin ? bin : ZK_TEST_BIN) + "/" + name;
}

using PART = std::tuple<std::uint32_t, std::uint32_t, unsigned>;  // start, count, type

struct MODEL {
  std::set<PART> partitions;             // primary, extended, logical
  std::set<std::uint32_t> epbrs;         // EPBR placeholders
  std::map<std::uint32_t, unsigned> fs;  // by start
};

struct LAYOUT {
  std::string image, map;
  std::uint32_t heads, spt;

  std::string Zk(const std::string& args, int* status) const {
    return zktest::RunCommand("ZK_DISKMAP=" + map + " " + Tool("zkdisk") + " " + args + " 2>&1", status);
  }

  MODEL List() const {
    int status = -1;
    const std::string out = Zk("list", &status);
    EXPECT_EQ(0, status) << out;
    MODEL m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(std::string::npos, line.find("bad-table")) << "a damaged table after a change:\n" << out;
      std::istringstream fields(line);
      std::string word, kind;
      fields >> word;
      if (word == "part") fields >> kind >> kind;
      else if (word == "epbr") kind = "epbr";
      else continue;
      std::map<std::string, std::string> f;
      for (std::string w; fields >> w;)
        if (auto eq = w.find('='); eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
      const auto start = static_cast<std::uint32_t>(std::stoul(f["start"]));
      const auto count = static_cast<std::uint32_t>(std::stoul(f["sectors"]));
      const auto type = static_cast<unsigned>(std::stoul(f["type"], nullptr, 16));
      if (kind == "primary" || kind == "extended" || kind == "logical") m.partitions.insert({start, count, type});
      if (kind == "epbr") m.epbrs.insert(start);
      if (kind == "primary" || kind == "logical") m.fs[start] = f.count("fs") ? 1 : 0;
    }
    return m;
  }
};

std::set<PART> Sfdisk(const std::string& image) { return zktest::SfdiskPartitions(image); }

// Primary and logical partitions, and the EPBR sectors, as mmls lists them.
std::pair<std::set<PART>, std::set<std::uint32_t>> Mmls(const std::string& image) {
  std::set<PART> parts;
  std::set<std::uint32_t> tables;
  std::istringstream in(zktest::RunCommand("mmls -t dos " + image + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string index, slot, description;
    std::uint64_t start = 0, end = 0, length = 0;
    if (!(row >> index >> slot >> start >> end >> length) || index.back() != ':') continue;
    std::getline(row, description);
    if (slot == "Meta" && description.find("Extended Table") != std::string::npos && start != 0) tables.insert(start);
    const auto hex = description.rfind("(0x");
    if (slot.find(':') != std::string::npos && hex != std::string::npos)
      parts.insert({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length),
                    static_cast<unsigned>(std::stoul(description.substr(hex + 3), nullptr, 16))});
  }
  return {parts, tables};
}

std::string Chs(std::uint64_t n, const LAYOUT& l) {
  return std::to_string(n / (l.heads * l.spt)) + "/" + std::to_string(n / l.spt % l.heads) + "/" +
         std::to_string(n % l.spt + 1);
}

// fdisk's raw CHS columns agree with each entry's start and end in the disk's geometry.
void ExpectChsAgrees(const LAYOUT& l) {
  std::istringstream in(
      zktest::RunCommand(kSbin + "fdisk -l -o Device,Start,End,Start-C/H/S,End-C/H/S " + l.image + " 2>/dev/null"));
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(l.image, 0) != 0) continue;
    std::istringstream row(line);
    std::string device, startChs, endChs;
    std::uint64_t start = 0, end = 0;
    ASSERT_TRUE(row >> device >> start >> end >> startChs >> endChs) << line;
    EXPECT_EQ(Chs(start, l), startChs) << line;
    EXPECT_EQ(Chs(end, l), endChs) << line;
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

std::size_t RangeHash(const std::string& image, std::uint32_t start, std::uint32_t count) {
  const auto bytes = zktest::ReadFileRange(image, std::uint64_t{start} * 512, std::size_t{count} * 512);
  return std::hash<std::string>{}(std::string(bytes.begin(), bytes.end()));
}

struct STEP {
  std::string args;              // zkdisk arguments after the disk number
  std::uint32_t target;          // start of the partition the change touches (0: none)
  std::set<PART> expectAdded;    // partitions expected after the change that were not there
  std::set<PART> expectRemoved;  // partitions expected gone
};

class TableChange : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"sfdisk", "fdisk", "mmls"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
  }

  LAYOUT Make(const std::string& name, std::uint32_t sectors, const std::string& partitioner, std::uint32_t heads,
              std::uint32_t spt) {
    LAYOUT l{dir_ / (name + ".img"), dir_ / (name + ".map"), heads, spt};
    zktest::MakeImage(l.image, sectors);  // every sector carries its own pattern
    int status = 0;
    zktest::RunCommand(partitioner + " " + l.image + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << partitioner;
    // No geometry: the disk layer finds it in the table, or takes 255 x 63 as the tools do.
    std::ofstream(l.map) << l.image << " writable\n";
    return l;
  }

  void Run(const LAYOUT& l, const std::vector<STEP>& steps) {
    MODEL before = l.List();
    ExpectAgreement(l, before);
    for (const STEP& s : steps) {
      SCOPED_TRACE(s.args);
      std::map<PART, std::size_t> hashes;
      for (const PART& p : before.partitions)
        if (std::get<2>(p) != 0x05 && std::get<2>(p) != 0x0F && std::get<0>(p) != s.target)
          hashes[p] = RangeHash(l.image, std::get<0>(p), std::get<1>(p));
      std::size_t targetHash = 0;
      std::uint32_t targetCount = 0;
      for (const PART& p : before.partitions)
        if (std::get<0>(p) == s.target) {
          targetCount = std::get<1>(p);
          targetHash = RangeHash(l.image, s.target, targetCount);
        }
      int status = -1;
      const std::string out = l.Zk(s.args, &status);
      ASSERT_EQ(0, status) << out;
      const MODEL after = l.List();
      ExpectAgreement(l, after);
      for (const PART& p : s.expectAdded) EXPECT_TRUE(after.partitions.count(p)) << std::get<0>(p);
      for (const PART& p : s.expectRemoved) EXPECT_FALSE(after.partitions.count(p)) << std::get<0>(p);
      for (const auto& [p, h] : hashes) {
        if (!after.partitions.count(p)) continue;
        EXPECT_EQ(h, RangeHash(l.image, std::get<0>(p), std::get<1>(p))) << std::get<0>(p);
      }
      // A moved partition carries its data to the new place.
      if (s.args.rfind("move ", 0) == 0) {
        const std::uint32_t to = static_cast<std::uint32_t>(std::stoul(s.args.substr(s.args.rfind(' ') + 1)));
        EXPECT_EQ(targetHash, RangeHash(l.image, to, targetCount));
      }
      before = after;
    }
  }

  static void ExpectAgreement(const LAYOUT& l, const MODEL& m) {
    EXPECT_EQ(Sfdisk(l.image), m.partitions);
    const auto [mmlsParts, mmlsTables] = Mmls(l.image);
    std::set<PART> ours;
    for (const PART& p : m.partitions)
      if (std::get<2>(p) != 0x05 && std::get<2>(p) != 0x0F) ours.insert(p);
    EXPECT_EQ(mmlsParts, ours);
    EXPECT_EQ(mmlsTables, m.epbrs);
    int status = -1;
    const std::string verify = zktest::RunCommand(kSbin + "sfdisk --verify " + l.image + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
    EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
    ExpectChsAgrees(l);
  }

  zktest::TempDir dir_;
};

// 8 MiB, 64 heads, 32 sectors: FAT16 primary 32-2047; extended 2048-16383 with logicals at 2080
// and 6176 (4064 sectors each), free space from 10240.
const char kClassicFdisk[] =
    "printf 'n\\np\\n1\\n32\\n2047\\nt\\n6\\nn\\ne\\n2\\n2048\\n16383\\nn\\nl\\n\\n6143\\n"
    "n\\nl\\n\\n10239\\nt\\n6\\n82\\nw\\n' | PATH=\"$PATH:/sbin:/usr/sbin\" fdisk -c=dos -u=sectors -H 64 -S 32";

TEST_F(TableChange, ClassicLayoutKeepsItsChainAndDataWhileLogicalsChange) {
  const LAYOUT l = Make("classic", 16384, kClassicFdisk, 64, 32);
  Run(l, {
             {"create 1 83 10240 4096", 0, {{10272, 4064, 0x83}}, {}},
             {"resize 1 @6176 2016", 6176, {{6176, 2016, 0x82}}, {{6176, 4064, 0x82}}},
             {"resize 1 @10272 6112", 10272, {{10272, 6112, 0x83}}, {}},
             {"move 1 @6176 8000", 6176, {{8000, 2016, 0x82}}, {{6176, 2016, 0x82}}},
             {"settype 1 @2080 7", 2080, {{2080, 4064, 0x07}}, {}},
             {"delete 1 @8000", 8000, {}, {{8000, 2016, 0x82}}},
             {"setactive 1 @32", 32, {}, {}},
         });
  // The setactive step left exactly the FAT primary active.
  const auto sector0 = zktest::ReadFileRange(l.image, 0, 512);
  EXPECT_EQ(0x80, sector0[446]);
}

TEST_F(TableChange, ClassicLayoutRebuildsItsExtendedPartition) {
  const LAYOUT l = Make("rebuilt", 16384, kClassicFdisk, 64, 32);
  Run(l, {
             // A partition moved onto its own EPBR gets a new EPBR one track before it.
             {"resize 1 @2080 2016", 2080, {{2080, 2016, 0x83}}, {{2080, 4064, 0x83}}},
             {"move 1 @6176 4128", 6176, {{4128, 4064, 0x82}}, {{6176, 4064, 0x82}}},
             {"delete 1 @2080", 2080, {}, {{2080, 2016, 0x83}}},
             {"create 1 83 2048 2048", 0, {{2080, 2016, 0x83}}, {}},
             {"delete 1 @2048", 2048, {}, {{2048, 14336, 0x05}, {2080, 2016, 0x83}, {4128, 4064, 0x82}}},
             {"create 1 5 4096 8192", 0, {{4096, 8192, 0x05}}, {}},
             {"create 1 82 4096 2048", 0, {{4128, 2016, 0x82}}, {}},
             {"create 1 83 6144 2048", 0, {{6176, 2016, 0x83}}, {}},
         });
}

TEST_F(TableChange, AlignedLayoutKeepsEpbrPositionsWhenLogicalsChange) {
  // 16 MiB by sfdisk: primary 2048-10239, extended 10240-32767, logicals at 12288 and 20480,
  // each 1 MiB after its EPBR. The entries must count from the real EPBR, never from one track
  // before the partition: the partitions stay where they are and keep their data.
  const LAYOUT l = Make("aligned", 32768,
                        "printf 'label: dos\\nsize=4MiB, type=83\\ntype=5\\nsize=3MiB, type=83\\nsize=3MiB, "
                        "type=82\\n' | " + kSbin + "sfdisk -q",
                        255, 63);
  Run(l, {
             {"resize 1 @20480 4096", 20480, {{20480, 4096, 0x82}}, {{20480, 6144, 0x82}}},
             {"resize 1 @12288 5120", 12288, {{12288, 5120, 0x83}}, {{12288, 6144, 0x83}}},
             {"move 1 @20480 21504", 20480, {{21504, 4096, 0x82}}, {{20480, 4096, 0x82}}},
             {"resize 1 @12288 6000", 12288, {{12288, 6000, 0x83}}, {}},
             // A new logical partition lies 1 MiB after its EPBR, as sfdisk puts them.
             {"create 1 83 26624 4096", 0, {{28672, 2048, 0x83}}, {}},
             {"settype 1 @21504 83", 21504, {{21504, 4096, 0x83}}, {}},
             {"delete 1 @12288", 12288, {}, {{12288, 6000, 0x83}}},
             {"delete 1 @28672", 28672, {}, {{28672, 2048, 0x83}}},
         });
}

TEST_F(TableChange, RefusedChangesLeaveTheDiskAsItWas) {
  const LAYOUT l = Make("refused", 16384,
                        "printf 'n\\np\\n1\\n32\\n8191\\nw\\n' | " + kSbin + "fdisk -c=dos -u=sectors -H 64 -S 32",
                        64, 32);
  const std::uint64_t before = zktest::FileChecksum(l.image);
  for (const char* args : {"create 1 83 4096 2048", "create 1 83 16000 1000", "create 1 83 8192 0",
                           "delete 1 @999", "resize 1 @32 20000", "settype 1 @32 5", "create 1 83 abc 5"}) {
    SCOPED_TRACE(args);
    int status = 0;
    const std::string out = l.Zk(args, &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_EQ(before, zktest::FileChecksum(l.image));
  }
  int status = 0;
  l.Zk("resize 1 @32", &status);
  EXPECT_EQ(2, status);
}

}  // namespace

namespace {

std::string PartitionCopy(const std::string& image, std::uint32_t start, std::uint32_t count, const std::string& out) {
  int status = 0;
  zktest::RunCommand("dd if=" + image + " of=" + out + " bs=512 skip=" + std::to_string(start) +
                         " count=" + std::to_string(count) + " status=none",
                     &status);
  return out;
}

// The file-system checks of the host, each on a copy of its partition.
void ExpectFileSystemsClean(const std::string& image, const std::string& dir) {
  for (const auto& [start, count, type] : zktest::SfdiskPartitions(image)) {
    std::string check;
    if (type == 0x0C || type == 0x06) check = "fsck.fat -n";
    else if (type == 0x83) check = "e2fsck -fn";
    else if (type == 0x07) check = "ntfsfix -n";
    else continue;
    const std::string copy = PartitionCopy(image, start, count, dir + ".part");
    // A partition that holds no file system of its type (an unformatted one) is left out.
    int status = 0;
    const std::string kind = zktest::RunCommand(kSbin + "blkid -p -o value -s TYPE " + copy, &status);
    if (kind.empty()) continue;
    const std::string out = zktest::RunCommand(kSbin + check + " " + copy + " 2>&1", &status);
    EXPECT_EQ(0, status) << check << " at " << start << ":\n" << out;
  }
}

}  // namespace

// A table change never cuts or moves a file system: such a change is refused with the image left
// byte for byte as it was; what may be done (growing, shrinking a partition without a file
// system, moving one, deleting, creating, retyping) leaves sfdisk --verify and every file-system
// check clean.
TEST_F(TableChange, FileSystemsAreNeverCutOrMoved) {
  for (const char* t : {"mkfs.fat", "mke2fs", "mkntfs", "fsck.fat", "e2fsck", "ntfsfix", "blkid"})
    if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
  // 64 MiB by sfdisk: FAT32 16 MiB, ext4 16 MiB, an extended partition with an NTFS logical and
  // an unformatted one.
  const LAYOUT l = Make("fs", 131072,
                        "printf 'start=2048, size=32768, type=c\\nsize=32768, type=83\\n"
                        "type=5\\nsize=12MiB, type=7\\nsize=8MiB, type=83\\n' | " + kSbin + "sfdisk -q",
                        255, 63);
  const auto parts = zktest::SfdiskPartitions(l.image);
  ASSERT_EQ(5u, parts.size());
  std::uint32_t ntfsStart = 0, ntfsCount = 0, spareStart = 0;
  for (const auto& [start, count, type] : parts) {
    std::string mkfs;
    if (type == 0x0C) mkfs = "mkfs.fat -F 32 --offset " + std::to_string(start) + " " + l.image + " " +
                             std::to_string(count / 2);
    if (type == 0x83 && start == 34816)
      mkfs = "mke2fs -q -F -t ext4 -E offset=" + std::to_string(std::uint64_t{start} * 512) + " " + l.image + " " +
             std::to_string(count / 2) + "k";
    if (type == 0x07) {
      ntfsStart = start;
      ntfsCount = count;
      const std::string part = dir_ / "ntfs.part";
      zktest::MakeImage(part, count, false);
      mkfs = "mkntfs -q -F -Q " + part + " && dd if=" + part + " of=" + l.image + " bs=512 seek=" +
             std::to_string(start) + " conv=notrunc status=none";
    }
    if (type == 0x83 && start > 67584) spareStart = start;
    if (mkfs.empty()) continue;
    int status = 0;
    const std::string out = zktest::RunCommand(kSbin + mkfs + " 2>&1", &status);
    ASSERT_EQ(0, status) << mkfs << "\n" << out;
  }
  ASSERT_NE(0u, ntfsStart);
  ASSERT_NE(0u, spareStart);
  ExpectFileSystemsClean(l.image, dir_ / "fscheck");

  const std::uint64_t before = zktest::FileChecksum(l.image);
  for (const std::string& args : {std::string("resize 1 1 30000"), std::string("resize 1 2 30000"),
                                 "resize 1 5 " + std::to_string(ntfsCount - 1000), std::string("move 1 1 40000"),
                                 std::string("move 1 2 100000"), "move 1 5 " + std::to_string(ntfsStart + 2048)}) {
    SCOPED_TRACE(args);
    int status = 0;
    const std::string out = l.Zk(args, &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("zkengine")) << out;
    EXPECT_EQ(before, zktest::FileChecksum(l.image));
  }

  Run(l, {
             {"resize 1 6 24576", spareStart, {{spareStart, 24576, 0x83}}, {{spareStart, 16384, 0x83}}},
             {"resize 1 6 8192", spareStart, {{spareStart, 8192, 0x83}}, {{spareStart, 24576, 0x83}}},
             {"move 1 6 " + std::to_string(spareStart + 4096), spareStart, {{spareStart + 4096, 8192, 0x83}}, {}},
             {"settype 1 2 82", 34816, {{34816, 32768, 0x82}}, {}},
             {"settype 1 2 83", 34816, {{34816, 32768, 0x83}}, {}},
             {"setactive 1 2", 34816, {}, {}},
             {"delete 1 6", spareStart + 4096, {}, {{spareStart + 4096, 8192, 0x83}}},
             {"create 1 6 110000 8000", 0, {{112048, 5952, 0x06}}, {}},
         });
  ExpectFileSystemsClean(l.image, dir_ / "fscheck");
}

TEST_F(TableChange, GptDisksAndDisksInUseAreNeverChanged) {
  const LAYOUT gpt = Make("gpt", 32768, "printf 'label: gpt\\n,8M\\n,,\\n' | " + kSbin + "sfdisk -q", 255, 63);
  const std::uint64_t before = zktest::FileChecksum(gpt.image);
  for (const char* args : {"delete 1 1", "create 1 83 20480 2048", "resize 1 1 100", "settype 1 1 83"}) {
    SCOPED_TRACE(args);
    int status = 0;
    const std::string out = gpt.Zk(args, &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_EQ(before, zktest::FileChecksum(gpt.image));
  }

  // A partition of the disk mounted through a loop device: no table change on that disk.
  const LAYOUT l = Make("inuse", 32768, "printf ',4M,83\\n,4M,83\\n' | " + kSbin + "sfdisk -q", 255, 63);
  int status = 0;
  std::string loop = zktest::RunCommand("losetup -f --show -o " + std::to_string(2048 * 512) + " --sizelimit " +
                                                  std::to_string(8192 * 512) + " " + l.image + " 2>/dev/null",
                                              &status);
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (status != 0 || loop.empty()) GTEST_SKIP() << "no loop devices here (needs root)";
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directories(mnt);
  const bool mounted = std::system(("mkfs.ext2 -q " + loop + " >/dev/null 2>&1 && mount " + loop + " " + mnt +
                                    " 2>/dev/null").c_str()) == 0;
  const auto table = zktest::ReadFileRange(l.image, 0, 512);
  std::string out;
  if (mounted) {
    for (const char* args : {"resize 1 2 4096", "delete 1 2", "create 1 83 20480 2048"}) {
      out = l.Zk(args, &status);
      EXPECT_EQ(1, status) << args << "\n" << out;
      EXPECT_NE(std::string::npos, out.find("mounted")) << out;
    }
    std::system(("umount " + mnt).c_str());
  }
  std::system(("losetup -d " + loop).c_str());
  if (!mounted) GTEST_SKIP() << "the host refuses to mount ext2 here";
  EXPECT_EQ(table, zktest::ReadFileRange(l.image, 0, 512));
}

// The other layouts users have: parted's with its defaults (its table written for 4 heads and 32
// sectors, every partition on whole MiB) and the DOS-compatible fdisk's in 255 x 63 cylinders on
// a disk that is not a whole number of them. Resizing, retyping, activating, deleting and
// creating leave each as the tools expect it.
TEST_F(TableChange, PartedAndCylinderLayoutsStaySound) {
  if (!zktest::HaveTool("parted")) GTEST_SKIP() << "parted is not installed (see tools/debian-packages)";
  const LAYOUT parted =
      Make("parted", 131072,
           "sh -c '" + kSbin +
               "parted -s -a optimal \"$0\" mklabel msdos mkpart primary fat32 1MiB 20MiB mkpart extended 20MiB 100% "
               "mkpart logical ext4 21MiB 40MiB mkpart logical ntfs 41MiB 100%'",
           4, 32);
  Run(parted, {
                  {"resize 1 6 20480", 83968, {{83968, 20480, 0x07}}, {{83968, 47104, 0x07}}},
                  {"resize 1 6 47104", 83968, {{83968, 47104, 0x07}}, {{83968, 20480, 0x07}}},
                  {"settype 1 5 82", 43008, {{43008, 38912, 0x82}}, {}},
                  {"setactive 1 1", 2048, {}, {}},
                  {"delete 1 6", 83968, {}, {{83968, 47104, 0x07}}},
                  {"create 1 83 83968 20480", 0, {{86016, 18432, 0x83}}, {}},
              });
  const LAYOUT classic =
      Make("classic255", 81927,
           "printf 'n\\np\\n1\\n63\\n16064\\nt\\n6\\nn\\ne\\n2\\n16065\\n80324\\nn\\nl\\n\\n48194\\nn\\nl\\n\\n80324\\nw\\n' "
           "| " + kSbin + "fdisk -c=dos -u=sectors -H 255 -S 63",
           255, 63);
  Run(classic, {
                   {"resize 1 6 16002", 48258, {{48258, 16002, 0x83}}, {{48258, 32067, 0x83}}},
                   {"settype 1 5 82", 16128, {{16128, 32067, 0x82}}, {}},
                   {"setactive 1 1", 63, {}, {}},
                   {"delete 1 6", 48258, {}, {{48258, 16002, 0x83}}},
                   {"create 1 83 48195 32130", 0, {{48258, 32067, 0x83}}, {}},
               });
}
