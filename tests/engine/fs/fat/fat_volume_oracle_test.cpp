// FAT tables of volumes that mkfs.fat makes and mtools fills (files written, every other one
// deleted, larger ones written into the holes), inside sfdisk-default disks and as whole-volume
// images: every chain read through the FAT block tables equals sleuthkit's `istat`, the free
// count equals `fsck.fat -n -v`, and writing the tables back leaves the image byte-identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "engine/fs/fat/fat_blocks.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::RunCommand;

struct VOLUME_CASE {
  const char* what;
  int fatBits;
  std::uint32_t sectorsPerCluster;
  std::uint32_t volumeMiB;
  bool inDisk;  // at 1 MiB of an sfdisk-default disk, else a whole-volume image
};

void PrintTo(const VOLUME_CASE& c, std::ostream* os) { *os << c.what; }

class FatVolumeOracle : public zktest::FatImageFixture, public ::testing::WithParamInterface<VOLUME_CASE> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "istat", "fls", "fsck.fat", "sfdisk"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Makes the volume and fills it; answers the image ("" on failure) and its byte offset.
  std::string Build(const VOLUME_CASE& c, std::uint64_t* offset) {
    const std::string image = dir_ / "vol.img";
    const std::uint64_t volumeSectors = std::uint64_t{c.volumeMiB} * 2048;
    *offset = c.inDisk ? 2048 * 512 : 0;
    std::ostringstream sh;
    sh << "set -e; export MTOOLS_SKIP_CHECK=1; " << zktest::kSbinPath << "; img=" << image << "; ";
    // sfdisk aligns the first partition at 1 MiB on disks of a few MiB and more; a smaller volume
    // lies at the start of a larger partition.
    const std::uint64_t diskSectors = c.inDisk ? std::max<std::uint64_t>(volumeSectors + 2048, 5 * 2048) : volumeSectors;
    sh << "rm -f $img; truncate -s " << diskSectors * 512 << " $img; ";
    if (c.inDisk) {
      const char* type = c.fatBits == 32 ? "c" : c.fatBits == 16 ? "6" : "1";
      sh << "printf ',,%s\\n' " << type << " | sfdisk -q $img; ";
      sh << "mkfs.fat -F " << c.fatBits << " -s " << c.sectorsPerCluster << " --offset 2048 $img "
         << volumeSectors / 2 << " >/dev/null; at=$img@@1M; ";
    } else {
      sh << "mkfs.fat -F " << c.fatBits << " -s " << c.sectorsPerCluster << " $img >/dev/null; at=$img; ";
    }
    const std::uint32_t cluster = c.sectorsPerCluster * 512;
    sh << "d=" << dir_.path() << "/files; rm -rf $d; mkdir -p $d; mmd -i $at ::/SUB ::/SUB/DEEP; ";
    for (int i = 0; i < 12; ++i) {
      const std::uint32_t size = ((i * 7) % 13) * cluster + static_cast<std::uint32_t>(i) * 97;
      sh << "head -c " << size << " /dev/urandom > $d/f" << i << "; mcopy -i $at $d/f" << i << " ::/F" << i << "; ";
    }
    sh << "mcopy -i $at $d/f3 ::/SUB/S3; mcopy -i $at $d/f5 ::/SUB/DEEP/S5; ";
    sh << "for i in 1 3 5 7 9 11; do mdel -i $at ::/F$i; done; ";
    for (int i = 0; i < 3; ++i)
      sh << "head -c " << (9 + 4 * i) * cluster + 5 << " /dev/urandom > $d/g" << i << "; mcopy -i $at $d/g" << i
         << " ::/SUB/G" << i << "; ";
    int status = -1;
    const std::string out = RunCommand("bash -c '" + Escape(sh.str()) + "' 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }
  static std::string Escape(const std::string& s) {
    std::string o;
    for (char ch : s) o += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return o;
  }

  // The allocated entries of the volume (inode numbers), from `fls -r`.
  std::vector<std::uint32_t> Entries(const std::string& image, std::uint64_t offset, bool fat32) {
    std::vector<std::uint32_t> out;
    if (fat32) out.push_back(2);  // the root directory has a chain of its own
    std::istringstream in(RunCommand("fls -r -o " + std::to_string(offset / 512) + " " + image));
    static const std::regex line(R"(^[+ ]*([rd])/[rd] (\d+):\t)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) out.push_back(static_cast<std::uint32_t>(std::stoul(m[2])));
    }
    return out;
  }
  // The clusters of an entry in order, from the sectors `istat` lists.
  std::vector<std::uint32_t> Clusters(const std::string& image, std::uint64_t offset, std::uint32_t inode,
                                      const zktest::FAT_LAYOUT& l) {
    const std::string text =
        RunCommand("istat -o " + std::to_string(offset / 512) + " " + image + " " + std::to_string(inode));
    std::vector<std::uint32_t> clusters;
    const auto at = text.find("Sectors:");
    if (at == std::string::npos) return clusters;
    std::istringstream in(text.substr(at + 8));
    for (std::uint64_t s; in >> s;) {
      if (s < l.firstDataSector) continue;  // istat pads the last cluster's list with zeros
      const std::uint32_t c = static_cast<std::uint32_t>((s - l.firstDataSector) / l.sectorsPerCluster + 2);
      if (clusters.empty() || clusters.back() != c) clusters.push_back(c);
    }
    return clusters;
  }
  // A sum of the volume's system area (boot sectors, FAT copies, root directory) and the first
  // MiB of its data area: every sector that writing a FAT could reach.
  static std::uint64_t SystemAreaSum(const std::string& image, std::uint64_t offset, const zktest::FAT_LAYOUT& l) {
    const auto bytes = zktest::ReadFileRange(image, offset, (std::size_t{l.firstDataSector} + 2048) * 512);
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h ^ bytes.size();
  }
  // Free clusters as fsck.fat counts them ("N files, used/total clusters").
  std::int64_t FsckFree(const std::string& image, std::uint64_t offset, std::uint64_t sectors) {
    std::string target = image;
    if (offset) {
      target = dir_ / "part.img";
      RunCommand("dd if=" + image + " of=" + target + " bs=1M skip=" + std::to_string(offset >> 20) + " count=" +
                 std::to_string(sectors / 2048) + " conv=sparse status=none");
    }
    const std::string out = RunCommand(zktest::kSbinPath + "fsck.fat -n -v " + target + " 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) {
      ADD_FAILURE() << out;
      return -1;
    }
    return std::stoll(m[2]) - std::stoll(m[1]);
  }
};

TEST_P(FatVolumeOracle, ChainsAndFreeCountsAgreeWithIndependentReaders) {
  const VOLUME_CASE& c = GetParam();
  std::uint64_t offset = 0;
  const std::string image = Build(c, &offset);
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, offset);
  ASSERT_EQ(c.fatBits == 12 ? 1 : c.fatBits == 16 ? 2 : 3, l.type);
  ASSERT_EQ(c.sectorsPerCluster, l.sectorsPerCluster);

  zkhandle h = 0xFFFFFFFF;
  if (c.inDisk) {
    // The partition as the disk layer finds it in the table sfdisk wrote.
    const auto parts = OpenPartitions(image, 64, 32);
    ASSERT_EQ(1u, parts.size());
    ASSERT_EQ(2048u, parts[0]->startSector);
    ASSERT_EQ(ZK_OK, zkLogOpen(parts[0], &h));
    handles_.push_back(h);
  } else {
    h = OpenRange(image, 0, static_cast<std::uint32_t>(zktest::FileSize(image) / 512));
  }
  // What the independent readers say, once per volume.
  std::map<std::uint32_t, std::vector<std::uint32_t>> chains;
  const auto entries = Entries(image, offset, l.type == 3);
  ASSERT_GE(entries.size(), 10u);
  for (std::uint32_t inode : entries) {
    auto clusters = Clusters(image, offset, inode, l);
    if (!clusters.empty()) chains[inode] = std::move(clusters);
  }
  const std::int64_t fsckFree = FsckFree(image, offset, std::uint64_t{c.volumeMiB} * 2048);

  for (bool runList : {false, true}) {
    SCOPED_TRACE(runList ? "run lists" : "raw");
    FAT_BLOCKS fat(l.type, l.ValidClusters());
    fat.SetRunListMode(runList);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, l.FatStart(0)));

    for (const auto& [inode, expected] : chains) {
      std::vector<std::uint32_t> got;
      EXPECT_EQ(ZK_OK, fat.WalkChain(expected.front(), [&](std::uint32_t x) { got.push_back(x); }));
      EXPECT_EQ(expected, got) << "entry " << inode;
      EXPECT_TRUE(fat.IsChainStart(expected.front())) << "entry " << inode;
    }
    EXPECT_EQ(chains.size(), fat.CountChains());
    EXPECT_EQ(fsckFree, static_cast<std::int64_t>(fat.CountFreeClusters(2, l.ValidClusters() - 1)));

    // Nothing changed: no copy is written. Every copy written out all the same gives the
    // bytes that were there.
    const std::uint64_t sum = SystemAreaSum(image, offset, l);
    for (std::uint32_t copy = 0; copy < l.fats; ++copy) ASSERT_EQ(ZK_OK, fat.WriteFat(h, l.FatStart(copy), copy + 1 == l.fats));
    EXPECT_EQ(sum, SystemAreaSum(image, offset, l));
    for (std::uint32_t copy = 0; copy < l.fats; ++copy)
      ASSERT_EQ(ZK_OK, fat.WriteWholeFat(h, l.type, l.FatStart(copy), l.fatSectors));
    EXPECT_EQ(sum, SystemAreaSum(image, offset, l));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatVolumeOracle, ::testing::Values(
    VOLUME_CASE{"FAT12 512 B in a disk", 12, 1, 2, true}, VOLUME_CASE{"FAT12 4 KB whole", 12, 8, 8, false},
    VOLUME_CASE{"FAT12 32 KB in a disk", 12, 64, 64, true}, VOLUME_CASE{"FAT16 512 B whole", 16, 1, 16, false},
    VOLUME_CASE{"FAT16 2 KB in a disk", 16, 4, 64, true}, VOLUME_CASE{"FAT16 32 KB whole", 16, 64, 512, false},
    VOLUME_CASE{"FAT32 512 B in a disk", 32, 1, 40, true}, VOLUME_CASE{"FAT32 4 KB whole", 32, 8, 300, false},
    VOLUME_CASE{"FAT32 16 KB whole", 32, 32, 1100, false}, VOLUME_CASE{"FAT32 32 KB in a disk", 32, 64, 2100, true}),
    [](const ::testing::TestParamInfo<VOLUME_CASE>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
