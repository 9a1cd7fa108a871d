// `zkengine resize` of a damaged FAT volume: FAT12, FAT16 and FAT32 volumes made by mkfs.fat
// (FAT32 asked for with -F 32, everything else its defaults) in a partition laid out by sfdisk with
// room behind it, filled by mtools, then damaged the way a crash or a bad tool leaves them. A
// damage the check refuses is refused by every resize (grow, shrink, min, max) with the finding's
// code and exit status 1, the disk byte-identical; a difference the check can settle on its own
// (a FAT copy behind an intact primary FAT, a FAT32 FSInfo sector) is settled by the resize,
// fsck.fat finding the volume clean and every file as it was. A move or a copy of a cross-linked
// volume is refused the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kPartition = 1024 * 1024;  // sfdisk's first partition, in bytes

struct KIND {
  const char* name;
  int bits;
  int partitionMiB;  // the disk is twice as large: a grow has room
  const char* type;  // the partition's type byte, as sfdisk takes it
};
void PrintTo(const KIND& k, std::ostream* os) { *os << k.name; }

// Where a volume keeps its FATs and its root directory, and the root's entries by 8.3 name.
struct LAYOUT {
  int bits = 0;
  std::uint32_t fats = 0, sectorsPerFat = 0;
  std::uint64_t fat = 0, root = 0;  // bytes into the disk
  struct ENTRY {
    std::uint64_t at = 0;  // the entry's byte in the disk
    std::uint32_t cluster = 0, size = 0;
  };
  std::map<std::string, ENTRY> entries;
};

class ZkengineFatDamagedResize : public zktest::EngineDisks, public ::testing::WithParamInterface<KIND> {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  // The volume with two folders and five files of a few clusters each.
  void MakeBase() {
    const KIND& k = GetParam();
    base_ = dir_ / "base.img";
    const std::string d = dir_.path();
    int status = -1;
    const std::string made = RunCommand(
        "export MTOOLS_SKIP_CHECK=1; rm -f " + base_ + " && truncate -s " + std::to_string(2 * k.partitionMiB) + "M " +
            base_ + " && printf '," + std::to_string(k.partitionMiB) + "M," + k.type + "\\n' | " + kSbin +
            "sfdisk -q " + base_ + " && " + kSbin + "mkfs.fat " + (k.bits == 32 ? "-F 32 " : "") + "--offset 2048 " +
            base_ + " " + std::to_string(k.partitionMiB * 1024) + " && at=" + base_ +
            "@@1M && mmd -i $at ::/D1 ::/D2 && for i in 1 2 3 4 5; do head -c $((i * 7000 + 5)) /dev/urandom > " + d +
            "/g$i; done && mcopy -i $at " + d + "/g1 " + d + "/g2 " + d + "/g3 ::/ && mcopy -i $at " + d + "/g4 " + d +
            "/g5 ::/D1 2>&1",
        &status);
    ASSERT_EQ(0, status) << made;
    files_ = Files(base_);
    ASSERT_NE(std::string::npos, files_.find("D1/g5")) << files_;
  }

  // Every file's contents, by path, as one hash list.
  std::string Files(const std::string& image) {
    const std::string out = dir_ / "files";
    RunCommand("rm -rf " + out + " && mkdir " + out + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + "@@1M ::/ " +
               out + " 2>&1");
    return RunCommand("cd " + out + " && find . -type f | sort | xargs md5sum");
  }

  static LAYOUT Layout(const std::string& image) {
    LAYOUT l;
    const std::vector<std::uint8_t> b = zktest::ReadFileRange(image, kPartition, 512);
    auto le16 = [&](std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; };
    auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
    const std::uint32_t perCluster = b[13], reserved = le16(14), rootEntries = le16(17);
    l.fats = b[16];
    l.sectorsPerFat = le16(22) ? le16(22) : le32(36);
    const std::uint32_t total = le16(19) ? le16(19) : le32(32);
    const std::uint64_t rootSector = reserved + std::uint64_t{l.fats} * l.sectorsPerFat;
    const std::uint64_t dataSector = rootSector + (rootEntries * 32 + 511) / 512;
    const std::uint64_t clusters = (total - dataSector) / perCluster;
    l.bits = le16(22) == 0 ? 32 : clusters < 4085 ? 12 : 16;
    l.fat = kPartition + reserved * 512ull;
    // FAT32's root is cluster 2, the first of the data area, where mkfs.fat puts it.
    l.root = kPartition + (l.bits == 32 ? dataSector : rootSector) * 512;
    const std::vector<std::uint8_t> dir = zktest::ReadFileRange(image, l.root, 4096);
    for (std::size_t at = 0; at < dir.size(); at += 32) {
      if (dir[at] == 0 || dir[at] == 0xE5 || dir[at + 11] == 0x0F) continue;
      std::string name(reinterpret_cast<const char*>(&dir[at]), 11);
      name.erase(name.find_last_not_of(' ') + 1);
      auto d16 = [&](std::size_t k) { return std::uint32_t{dir[at + k]} | std::uint32_t{dir[at + k + 1]} << 8; };
      l.entries[name] = {l.root + at, d16(26) | d16(20) << 16, d16(28) | d16(30) << 16};
    }
    return l;
  }

  // Sets FAT entry `cluster` of copy `copy` (0 the primary) to `value`.
  static void SetFat(const std::string& image, const LAYOUT& l, std::uint32_t copy, std::uint32_t cluster,
                     std::uint32_t value) {
    const std::uint64_t base = l.fat + std::uint64_t{copy} * l.sectorsPerFat * 512;
    if (l.bits == 12) {
      const std::uint64_t at = base + cluster * 3 / 2;
      std::vector<std::uint8_t> w = zktest::ReadFileRange(image, at, 2);
      std::uint32_t word = w[0] | w[1] << 8;
      word = cluster & 1 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0x0FFF);
      const std::uint8_t out[2] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
      zktest::WriteFileRange(image, at, out, 2);
      return;
    }
    const std::size_t width = l.bits / 8;
    const std::uint8_t out[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    zktest::WriteFileRange(image, base + std::uint64_t{cluster} * width, out, width);
  }
  static void SetEveryFat(const std::string& image, const LAYOUT& l, std::uint32_t cluster, std::uint32_t value) {
    for (std::uint32_t copy = 0; copy < l.fats; ++copy) SetFat(image, l, copy, cluster, value);
  }
  static void Put16(const std::string& image, std::uint64_t at, std::uint32_t value) {
    const std::uint8_t out[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    zktest::WriteFileRange(image, at, out, 2);
  }
  static void Put32(const std::string& image, std::uint64_t at, std::uint32_t value) {
    Put16(image, at, value & 0xFFFF);
    Put16(image, at + 2, value >> 16);
  }
  static void PutByte(const std::string& image, std::uint64_t at, std::uint8_t value) {
    zktest::WriteFileRange(image, at, &value, 1);
  }

  // A fresh damaged copy of the base disk, and a map that gives it to the engine writable.
  std::string Damaged(const std::function<void(const std::string&, const LAYOUT&)>& damage) {
    const std::string image = dir_ / "disk.img";
    RunCommand("cp --sparse=always " + base_ + " " + image);
    damage(image, Layout(image));
    return image;
  }
  zktest::TOOL_RUN Zk(const std::string& image, const std::string& args) {
    return RunZkengine(image + " writable\n", args);
  }

  // The resizes a user may ask for: a few MiB more and fewer, the least and the most.
  std::vector<std::string> Sizes() const {
    const int mib = GetParam().partitionMiB;
    return {std::to_string(mib + 4) + "M", std::to_string(mib - 2) + "M", "min", "max"};
  }

  std::string base_, files_;
};

struct DAMAGE {
  const char* what;
  int onlyBits;       // 0: every FAT type
  const char* finding;  // the code the resize names on stderr ("" where the check's code varies by type)
  std::function<void(const std::string&, const LAYOUT&)> apply;
};

using F = ZkengineFatDamagedResize;
using RUN = zktest::TOOL_RUN;

// Each damage the check refuses: every resize exits 1 naming an error other than a cancel, the
// disk keeps every byte, and the check still finds the damage afterwards.
TEST_P(ZkengineFatDamagedResize, RefusesEveryResizeWithoutWriting) {
  ASSERT_NO_FATAL_FAILURE(MakeBase());
  const std::vector<DAMAGE> damages = {
      {"sectors per cluster 128", 0, "", [](auto& i, auto&) { F::PutByte(i, kPartition + 13, 128); }},
      {"255 FATs", 0, "", [](auto& i, auto&) { F::PutByte(i, kPartition + 16, 255); }},
      {"a root of 37,120 entries", 16, "error 2011", [](auto& i, auto&) { F::Put16(i, kPartition + 17, 37120); }},
      {"a root of 37,120 entries", 12, "error 2011", [](auto& i, auto&) { F::Put16(i, kPartition + 17, 37120); }},
      {"a FAT of one sector", 16, "error 2011", [](auto& i, auto&) { F::Put16(i, kPartition + 22, 1); }},
      {"a FAT of one sector", 12, "error 2011", [](auto& i, auto&) { F::Put16(i, kPartition + 22, 1); }},
      {"a FAT of 8 sectors", 32, "error 2011", [](auto& i, auto&) { F::Put32(i, kPartition + 36, 8); }},
      {"more sectors than the partition (16-bit count)", 12, "error 2011",
       [](auto& i, auto&) { F::Put16(i, kPartition + 19, 65535); }},
      {"more sectors than the partition (32-bit count)", 16, "error 2011",
       [](auto& i, auto&) { F::Put32(i, kPartition + 32, 4 * 131072); }},
      {"more sectors than the partition (32-bit count)", 32, "error 2011",
       [](auto& i, auto&) { F::Put32(i, kPartition + 32, 4 * 262144); }},
      {"no reserved sector", 0, "", [](auto& i, auto&) { F::Put16(i, kPartition + 14, 0); }},
      {"a backup boot sector that differs", 32, "error 2011",
       [](auto& i, auto&) { F::PutByte(i, kPartition + 6 * 512 + 13, 64); }},
      {"the primary FAT broken, its copy intact", 0, "error 2003",
       [](auto& i, auto& l) { F::SetFat(i, l, 0, l.entries.at("G1").cluster, 0); }},
      {"a cross-linked chain", 0, "error 501",
       [](auto& i, auto& l) { F::SetEveryFat(i, l, l.entries.at("G3").cluster, l.entries.at("G1").cluster + 1); }},
      {"a folder whose chain loops on itself", 0, "error 501",
       [](auto& i, auto& l) { F::SetEveryFat(i, l, l.entries.at("D1").cluster, l.entries.at("D1").cluster); }},
      {"a size past the chain's end", 0, "error 2003",
       [](auto& i, auto& l) { F::Put32(i, l.entries.at("G1").at + 28, l.entries.at("G1").size + 50000); }},
      {"a first cluster the FAT marks free", 0, "error 2003",
       [](auto& i, auto& l) { F::SetEveryFat(i, l, l.entries.at("G2").cluster, 0); }},
      {"a first cluster past the last one", 0, "",
       [](auto& i, auto& l) { F::Put16(i, l.entries.at("G3").at + 26, l.bits == 12 ? 0xFF0 : 0xFFF0); }},
      {"a first cluster marked bad", 0, "error 2022",
       [](auto& i, auto& l) {
         F::SetEveryFat(i, l, l.entries.at("G3").cluster, l.bits == 12 ? 0xFF7 : l.bits == 16 ? 0xFFF7 : 0x0FFFFFF7);
       }},
  };
  const int bits = GetParam().bits;
  for (const DAMAGE& d : damages) {
    if (d.onlyBits && d.onlyBits != bits) continue;
    SCOPED_TRACE(d.what);
    const std::string image = Damaged(d.apply);
    const std::uint64_t before = zktest::FileChecksum(image);
    const RUN checked = Zk(image, "check 1:1");
    EXPECT_NE(0, checked.status) << "the check finds nothing wrong\n" << checked.out << checked.err;
    for (const std::string& size : Sizes()) {
      SCOPED_TRACE("resize 1:1 " + size);
      const RUN r = Zk(image, "--yes resize 1:1 " + size);
      EXPECT_EQ(1, r.status) << r.out << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("error 7:")) << "a refusal reported as a cancel\n" << r.err;
      EXPECT_NE(std::string::npos, r.err.find("resize: error ")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(d.finding)) << r.err;
      EXPECT_EQ(before, zktest::FileChecksum(image)) << "a refused resize wrote\n" << r.out << r.err;
      if (HasFailure()) return;
    }
  }
}

// The check in front of a move or a copy refuses a cross-linked volume the same way: exit 1 with
// the finding's code, never a cancel, the source untouched; the copy, which makes its partition
// before it checks the source, takes it out of the target's table again.
TEST_P(ZkengineFatDamagedResize, MoveAndCopyOfACrossLinkedVolumeNameTheFinding) {
  ASSERT_NO_FATAL_FAILURE(MakeBase());
  const std::string image = Damaged([](auto& i, auto& l) {
    F::SetEveryFat(i, l, l.entries.at("G3").cluster, l.entries.at("G1").cluster + 1);
  });
  const std::string target = dir_ / "target.img";
  int status = -1;
  RunCommand("truncate -s " + std::to_string(2 * GetParam().partitionMiB) + "M " + target +
                 " && printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + target,
             &status);
  ASSERT_EQ(0, status);
  const std::uint64_t before = zktest::FileChecksum(image);
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"move", "--yes move 1:1 " + std::to_string(2048 + 4 * 2048)},
      {"copy", "--yes copy 1:1 --to-disk 2"},
  };
  for (const auto& [what, args] : runs) {
    SCOPED_TRACE(args);
    const RUN r = RunZkengine(image + " writable\n" + target + " writable\n", args);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("error 7:")) << "a refusal reported as a cancel\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(what + ": error 501")) << r.err;
    EXPECT_EQ(before, zktest::FileChecksum(image)) << r.err;
  }
  const std::string table = RunCommand(kSbin + "sfdisk -d " + target + " 2>&1");
  EXPECT_EQ(std::string::npos, table.find("start=")) << table;
}

// Differences the check settles by itself: the resize acts, leaving a volume fsck.fat finds clean
// with every file kept. The primary FAT wins where it holds together, as fsck.fat's own repair has it.
TEST_P(ZkengineFatDamagedResize, SettlesACopyDifferenceAndKeepsEveryFile) {
  ASSERT_NO_FATAL_FAILURE(MakeBase());
  const std::vector<DAMAGE> damages = {
      {"a FAT copy that differs from the intact primary", 0, "",
       [](auto& i, auto& l) { F::SetFat(i, l, 1, l.entries.at("G1").cluster, 0); }},
      {"an FSInfo sector without its signature", 32, "",
       [](auto& i, auto&) { zktest::WriteFileRange(i, kPartition + 512, "XXXX", 4); }},
  };
  const int bits = GetParam().bits;
  for (const DAMAGE& d : damages) {
    if (d.onlyBits && d.onlyBits != bits) continue;
    for (const std::string& size : {std::string("min"), std::string("max")}) {
      SCOPED_TRACE(std::string(d.what) + ", resize " + size);
      const std::string image = Damaged(d.apply);
      const RUN r = Zk(image, "--yes resize 1:1 " + size);
      ASSERT_EQ(0, r.status) << r.out << r.err;
      const std::string part = dir_ / "part.img";
      RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 conv=sparse status=none && truncate -s " +
                 std::to_string(zktest::FileSize(image) - kPartition) + " " + part);
      int fsck = -1;
      const std::string said = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &fsck);
      EXPECT_EQ(0, fsck) << said << r.out << r.err;
      EXPECT_EQ(files_, Files(image)) << r.out << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZkengineFatDamagedResize,
                         ::testing::Values(KIND{"FAT12", 12, 8, "1"}, KIND{"FAT16", 16, 64, "6"},
                                           KIND{"FAT32", 32, 128, "c"}),
                         [](const ::testing::TestParamInfo<KIND>& info) { return std::string(info.param.name); });

}  // namespace
