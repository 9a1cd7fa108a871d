// An image keeps every cluster or block that the volume's structures claim, not only what its
// directories or its allocation bitmap show: a FAT lost chain (clusters the FAT gives out that no
// entry reaches) and an ext2 file block whose bitmap bit was cleared come back from a restore as
// they were, next to every other file. The volumes are made by mkfs.fat + mcopy and mkfs.ext2 -d
// with their defaults and damaged the way a crash or a bad tool leaves them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors
constexpr std::uint64_t kPartitionOffset = 1048576;

using RUN = zktest::TOOL_RUN;

std::string Md5Of(const std::string& path) { return RunCommand("md5sum < " + path); }

enum class KIND { FAT16, FAT32, EXT2 };

struct CASE {
  const char* name;
  KIND kind;
};
void PrintTo(const CASE& c, std::ostream* os) { *os << c.name; }

class ZkengineImageClaimedData : public zktest::EngineDisks, public ::testing::WithParamInterface<CASE> {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mkfs.ext2", "debugfs", "e2fsck", "fsck.fat", "md5sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    source_ = Sfdisk("source.img", GetParam().kind == KIND::EXT2 ? ",,83\\n" : ",,c\\n", 64 * kMiB);
    target_ = Sfdisk("target.img", "label: dos\\n", 64 * kMiB);
    image_ = dir_ / "claimed.zki";
    // Three files of a few clusters each; the middle one is the one damaged.
    for (int i = 1; i <= 3; ++i) {
      const std::string file = dir_ / ("F" + std::to_string(i) + ".BIN");
      RunCommand("head -c " + std::to_string(40000 * i + 123) + " /dev/urandom > " + file);
      files_.push_back(file);
    }
  }

  RUN Zk(const std::string& args) { return RunZkengine(source_ + "\n" + target_ + " writable\n", args); }

  static std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }

  // A FAT volume with the three files, then the middle file's entry marked deleted: its chain
  // stays allocated in the FAT and nothing reaches it. Answers the chain's first sector in the
  // partition.
  std::uint64_t MakeFatWithLostChain(int fatBits) {
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(fatBits) + " --offset 2048 " + source_ + " " +
                   std::to_string(63 * 1024) + " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(0, status);
    for (const std::string& f : files_) {
      RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + source_ + "@@1048576 " + f + " ::", &status);
      EXPECT_EQ(0, status) << f;
    }
    std::fstream disk(source_, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t boot[512];
    disk.seekg(kPartitionOffset);
    disk.read(reinterpret_cast<char*>(boot), sizeof boot);
    auto le16 = [&](int at) { return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8; };
    const std::uint32_t perCluster = boot[13], reserved = le16(14), fats = boot[16];
    const std::uint32_t fatSectors = le16(22) ? le16(22) : le16(36) | le16(38) << 16;
    const std::uint32_t rootSectors = (le16(17) * 32 + 511) / 512;
    // The root directory: FAT16's fixed one, or FAT32's root cluster 2, both right after the FATs.
    const std::uint64_t root = reserved + std::uint64_t{fats} * fatSectors;
    const std::uint64_t firstData = root + rootSectors;
    std::vector<char> dir(512 * 4);
    disk.seekg(kPartitionOffset + root * 512);
    disk.read(dir.data(), static_cast<std::streamsize>(dir.size()));
    for (std::size_t at = 0; at < dir.size(); at += 32) {
      if (std::string(dir.data() + at, 11) != "F2      BIN") continue;
      auto d = [&](std::size_t k) { return std::uint32_t{static_cast<std::uint8_t>(dir[at + k])}; };
      const std::uint32_t cluster = (d(26) | d(27) << 8) | (d(20) | d(21) << 8) << 16;
      const char deleted = static_cast<char>(0xE5);
      disk.seekp(static_cast<std::streamoff>(kPartitionOffset + root * 512 + at));
      disk.write(&deleted, 1);
      return firstData + std::uint64_t{cluster - 2} * perCluster;
    }
    ADD_FAILURE() << "F2.BIN not found in the root directory";
    return 0;
  }

  // An ext2 volume made from the three files, then one block in the middle of the second file
  // marked free in the block bitmap.
  void MakeExt2WithClearedBit() {
    const std::string tree = dir_ / "tree";
    int status = -1;
    RunCommand("mkdir -p " + tree + " && cp " + files_[0] + " " + files_[1] + " " + files_[2] + " " + tree, &status);
    ASSERT_EQ(0, status);
    const std::string volume = source_ + "?offset=1048576";
    RunCommand(kSbin + "mkfs.ext2 -q -d " + tree + " -E offset=1048576 " + source_ + " 63M >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    std::string blocks = RunCommand(kSbin + "debugfs -R 'blocks /F2.BIN' '" + volume + "' 2>/dev/null");
    std::vector<std::string> list;
    for (std::size_t at = 0; at < blocks.size();) {
      const std::size_t end = blocks.find_first_of(" \n", at);
      if (end != at) list.push_back(blocks.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    ASSERT_GT(list.size(), 20u) << blocks;
    RunCommand(kSbin + "debugfs -w -R 'freeb " + list[list.size() / 2] + "' '" + volume + "' >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
  }

  std::string source_, target_, image_;
  std::vector<std::string> files_;
};

// The damaged volume is imaged (or refused, writing no image), restored to an empty disk and
// every file read back: the ones still listed through the file system's reader, the lost chain
// straight from its clusters.
TEST_P(ZkengineImageClaimedData, RestoreKeepsWhatTheStructuresClaim) {
  const KIND kind = GetParam().kind;
  std::uint64_t lostChain = 0;
  if (kind == KIND::EXT2) {
    ASSERT_NO_FATAL_FAILURE(MakeExt2WithClearedBit());
  } else {
    lostChain = MakeFatWithLostChain(kind == KIND::FAT16 ? 16 : 32);
    ASSERT_NE(0u, lostChain);
  }
  const std::string sourcePart = dir_ / "source.part";
  int status = -1;
  RunCommand("dd if=" + source_ + " of=" + sourcePart + " bs=1M skip=1 status=none", &status);
  ASSERT_EQ(0, status);
  // The damage is real: the independent checker sees it.
  const std::string checker = kind == KIND::EXT2 ? "e2fsck -fn " : "fsck.fat -n ";
  RunCommand(kSbin + checker + sourcePart + " >/dev/null 2>&1", &status);
  ASSERT_NE(0, status) << "the fixture is not damaged";
  const std::string sourceMd5 = Md5(source_);

  RUN r = Zk("image create " + image_ + " --disk 1");
  EXPECT_EQ(sourceMd5, Md5(source_)) << "image create changed its source";
  if (r.status != 0) {
    // A refusal is allowed, but then no image is left behind.
    EXPECT_EQ("", RunCommand("ls " + image_ + " 2>/dev/null")) << r.err;
    return;
  }
  r = Zk("--yes image restore " + image_ + " --disk 2");
  ASSERT_EQ(0, r.status) << r.err;
  const std::string part = dir_ / "restored.part";
  RunCommand("dd if=" + target_ + " of=" + part + " bs=1M skip=1 status=none", &status);
  ASSERT_EQ(0, status);

  const std::string back = dir_ / "back.bin";
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const std::string name = "F" + std::to_string(i + 1) + ".BIN";
    if (kind == KIND::EXT2) {
      RunCommand(kSbin + "debugfs -R 'dump /" + name + " " + back + "' " + part + " >/dev/null 2>&1", &status);
    } else if (i == 1) {
      // The lost chain: mcopy put the file into consecutive clusters.
      const std::uint64_t bytes = 40000 * 2 + 123;
      RunCommand("dd if=" + part + " of=" + back + " bs=512 skip=" + std::to_string(lostChain) + " count=" +
                     std::to_string((bytes + 511) / 512) + " status=none && truncate -s " + std::to_string(bytes) +
                     " " + back,
                 &status);
    } else {
      RunCommand("rm -f " + back + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " ::" + name + " " + back, &status);
    }
    ASSERT_EQ(0, status) << name;
    EXPECT_EQ(Md5(files_[i]), Md5(back)) << name << " differs after the restore";
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, ZkengineImageClaimedData,
                         ::testing::Values(CASE{"Fat16LostChain", KIND::FAT16}, CASE{"Fat32LostChain", KIND::FAT32},
                                           CASE{"Ext2ClearedBitmapBit", KIND::EXT2}),
                         [](const ::testing::TestParamInfo<CASE>& info) { return std::string(info.param.name); });

// A restore into less room keeps a lost chain that lay beyond the new end: the clusters are laid
// below the end, the FAT shrinks (on the smallest disk the cluster size changes too), and the
// checker still finds the chain, of the same bytes, with the data it held.
struct SHRINK_CASE {
  const char* name;
  int fatBits;
  std::uint64_t targetMiB;
};
void PrintTo(const SHRINK_CASE& c, std::ostream* os) { *os << c.name; }

class ZkengineShrinkKeepsLostChain : public zktest::EngineDisks, public ::testing::WithParamInterface<SHRINK_CASE> {};

TEST_P(ZkengineShrinkKeepsLostChain, FitRestoreKeepsTheChain) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdel", "fsck.fat", "md5sum"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  const SHRINK_CASE& c = GetParam();
  const std::string source = Sfdisk("source.img", ",,c\\n", 64 * kMiB);
  const std::string target = Sfdisk("target.img", "label: dos\\n", c.targetMiB * kMiB);
  const std::string d = dir_.path();
  int status = -1;
  RunCommand(kSbin + "mkfs.fat -F " + std::to_string(c.fatBits) + " --offset 2048 " + source + " " +
                 std::to_string(63 * 1024) + " >/dev/null 2>&1",
             &status);
  ASSERT_EQ(0, status);
  // A kept file, then the chain-to-be written after 42 MB of files that are deleted again, so that
  // it lies beyond the end of the smaller disks.
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  const std::string vol = " -i " + source + "@@1048576 ";
  RunCommand("cd " + d + " && head -c 50000 /dev/urandom > A.BIN && head -c 300000 /dev/urandom > BIG.BIN && " +
                 "head -c 10500000 /dev/zero > PAD.BIN && " + mtools + "mcopy" + vol + "A.BIN ::A.BIN && " + mtools +
                 "mcopy" + vol + "PAD.BIN ::P1.BIN && " + mtools + "mcopy" + vol + "PAD.BIN ::P2.BIN && " + mtools +
                 "mcopy" + vol + "PAD.BIN ::P3.BIN && " + mtools + "mcopy" + vol + "PAD.BIN ::P4.BIN && " + mtools +
                 "mcopy" + vol + "BIG.BIN ::BIG.BIN && " + mtools + "mdel" + vol + "::P1.BIN ::P2.BIN ::P3.BIN ::P4.BIN",
             &status);
  ASSERT_EQ(0, status);
  {
    // BIG.BIN's entry marked deleted: its clusters stay given out with nothing reaching them.
    std::fstream disk(source, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t boot[512];
    disk.seekg(kPartitionOffset);
    disk.read(reinterpret_cast<char*>(boot), sizeof boot);
    auto le16 = [&](int at) { return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8; };
    const std::uint32_t fatSectors = le16(22) ? le16(22) : le16(36) | le16(38) << 16;
    const std::uint64_t root = le16(14) + std::uint64_t{boot[16]} * fatSectors;
    std::vector<char> dir(2048);
    disk.seekg(static_cast<std::streamoff>(kPartitionOffset + root * 512));
    disk.read(dir.data(), static_cast<std::streamsize>(dir.size()));
    std::size_t at = 0;
    while (at < dir.size() && std::string(dir.data() + at, 11) != "BIG     BIN") at += 32;
    ASSERT_LT(at, dir.size()) << "BIG.BIN not found in the root directory";
    const char deleted = static_cast<char>(0xE5);
    disk.seekp(static_cast<std::streamoff>(kPartitionOffset + root * 512 + at));
    disk.write(&deleted, 1);
  }
  // What the checker says of a disk's volume: its "Reclaimed" line's bytes; and the reclaimed
  // file's first 300000 bytes after a repair of a copy.
  auto judge = [&](const std::string& disk, std::string* reclaimed, std::string* chainMd5) {
    const std::string part = d + "/judged.part";
    RunCommand("dd if=" + disk + " of=" + part + " bs=1M skip=1 status=none");
    const std::string out = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1");
    const std::size_t at = out.find("Reclaimed ");
    *reclaimed = at == std::string::npos ? "" : out.substr(out.find('(', at), out.find(')', at) - out.find('(', at));
    RunCommand(kSbin + "fsck.fat -a " + part + " >/dev/null 2>&1");
    *chainMd5 = RunCommand("rm -f " + d + "/rec.bin && " + mtools + "mcopy -i " + part + " ::FSCK0000.REC " + d +
                           "/rec.bin && head -c 300000 " + d + "/rec.bin | md5sum");
  };
  std::string sourceLost, sourceChain;
  judge(source, &sourceLost, &sourceChain);
  ASSERT_NE("", sourceLost) << "the fixture has no lost chain";
  ASSERT_EQ(Md5Of(d + "/BIG.BIN"), sourceChain);

  const std::string map = source + "\n" + target + " writable\n";
  RUN r = RunZkengine(map, "image create " + d + "/img.zki --disk 1");
  ASSERT_EQ(0, r.status) << r.err;
  r = RunZkengine(map, "--yes image restore " + d + "/img.zki --disk 2 --fit");
  ASSERT_EQ(0, r.status) << r.err;

  const std::string part = d + "/restored.part";
  RunCommand("dd if=" + target + " of=" + part + " bs=1M skip=1 status=none");
  const std::string check = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1");
  RunCommand("rm -f " + d + "/back.bin && " + mtools + "mcopy -i " + part + " ::A.BIN " + d + "/back.bin", &status);
  ASSERT_EQ(0, status) << check;
  EXPECT_EQ(Md5Of(d + "/A.BIN"), Md5Of(d + "/back.bin"));
  std::string lost, chain;
  judge(target, &lost, &chain);
  EXPECT_EQ(sourceLost, lost) << check;
  EXPECT_EQ(sourceChain, chain) << "the lost chain's data did not come back";
  // Nothing else is wrong: the only findings are the chain (and on FAT32 the free count that
  // leaves the chain out, as on the source).
  for (const char* bad : {"differ", "ross-linked", "bad cluster", "Dirty bit", "ncorrect", "too long", "beyond"})
    EXPECT_EQ(std::string::npos, check.find(bad)) << check;
}

INSTANTIATE_TEST_SUITE_P(Damaged, ZkengineShrinkKeepsLostChain,
                         ::testing::Values(SHRINK_CASE{"Fat16Into40MiB", 16, 40}, SHRINK_CASE{"Fat16Into32MiB", 16, 32},
                                           SHRINK_CASE{"Fat32Into40MiB", 32, 40}),
                         [](const ::testing::TestParamInfo<SHRINK_CASE>& info) { return std::string(info.param.name); });

}  // namespace
