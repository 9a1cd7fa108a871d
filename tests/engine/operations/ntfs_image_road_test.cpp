// NTFS partitions through the image jobs, end to end: an sfdisk-default disk whose partition mkntfs
// formatted with its defaults (and at other cluster sizes) and ntfscp filled with large, tiny,
// interleaved and many-run files is stored with `zkengine image create`, then restored with
// `zkengine image restore` onto other disks: of the same size, larger (with --fit and over an
// existing partition), beside the source disk, and too small. Each result
// is judged by the ntfs-3g tools: ntfscat file for file, ntfsfix -n (including the backup boot
// sector), ntfsresize -i -f (every cluster accounted for), and the boot sector's own fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/endian.h"
#include "tests/support/image_file.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kSourceSectors = 196608;  // 96 MiB
constexpr std::uint32_t kPartStart = 2048;
const char* const kFiles[] = {"large", "text", "small", "empty", "fragA", "fragB", "many"};

struct RUN {
  int status = -1;
  std::string out;
};

// The fields of an NTFS boot sector that a restore sets or must keep.
struct BOOT {
  std::uint16_t sectorsPerTrack = 0, heads = 0;
  std::uint32_t hidden = 0;
  std::uint64_t totalSectors = 0, serial = 0;
  std::vector<std::uint8_t> bytes;
};

BOOT ReadBoot(const std::string& disk, std::uint64_t sector) {
  BOOT b;
  b.bytes = zktest::ReadFileRange(disk, sector * 512, 512);
  if (b.bytes.size() != 512) return b;
  b.sectorsPerTrack = zk::LoadLE16(&b.bytes[0x18]);
  b.heads = zk::LoadLE16(&b.bytes[0x1A]);
  b.hidden = zk::LoadLE32(&b.bytes[0x1C]);
  b.totalSectors = zk::LoadLE64(&b.bytes[0x28]);
  b.serial = zk::LoadLE64(&b.bytes[0x48]);
  return b;
}

struct PART {
  std::uint64_t start = 0, size = 0;
  std::string type;
};

std::vector<PART> Partitions(const std::string& disk) {
  std::vector<PART> parts;
  const std::string dump = RunCommand(kSbin + "sfdisk -d " + disk + " 2>/dev/null");
  const std::regex entry(R"(start= *(\d+), size= *(\d+), type=(\w+))");
  for (std::sregex_iterator i(dump.begin(), dump.end(), entry), end; i != end; ++i)
    parts.push_back({std::stoull((*i)[1]), std::stoull((*i)[2]), (*i)[3]});
  return parts;
}

class NtfsImageRoad : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsfallocate"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (see tools/debian-packages)";
  }

  // A 96 MiB disk laid out by sfdisk (one type-7 partition from 1 MiB to the end) in the folder,
  // formatted by mkntfs -Q with its defaults or at the cluster size, and filled by ntfscp: a large
  // file, text, a resident and an empty file, two files whose clusters alternate on disk, and a file
  // of so many runs that its $DATA spreads over extension records. The partition alone stays as
  // part.img beside the disk.
  static std::string MakeSource(const std::string& d, std::uint32_t cluster) {
    const std::string disk = d + "/disk.img";
    const std::string c = std::to_string(cluster ? cluster : 4096);
    const std::string script =
        "set -e; mkdir -p " + d + "/src; cd " + d + "; truncate -s " + std::to_string(kSourceSectors * 512) +
        " disk.img; printf \"label: dos\\n,,7\\n\" | sfdisk -q disk.img; part=part.img; rm -f $part; truncate -s " +
        std::to_string((kSourceSectors - kPartStart) * 512) + " $part; mkntfs -Q -F -q " +
        (cluster ? "-c " + std::to_string(cluster) + " " : std::string()) + "-L NTFSROAD -p " +
        std::to_string(kPartStart) +
        " $part >/dev/null 2>&1; c=" + c +
        "; head -c 9000000 /dev/urandom > src/large; seq 1 150000 > src/text; head -c 700 /dev/urandom > src/small;"
        " : > src/empty; for f in large text small empty; do ntfscp -q $part src/$f $f; done;"
        " ntfscp -q $part src/empty fragA; ntfscp -q $part src/empty fragB; i=0;"
        " while [ $i -lt 16 ]; do ntfsfallocate -o $((i*3*c)) -l $((3*c)) $part /fragA;"
        " ntfsfallocate -o $((i*c)) -l $c $part /fragB; i=$((i+1)); done;"
        " head -c $((48*c)) /dev/urandom > src/fragA; head -c $((16*c-100)) /dev/urandom > src/fragB;"
        " ntfscp -q $part src/fragA fragA; ntfscp -q $part src/fragB fragB;"
        " printf x > src/many; ntfscp -q $part src/many many; i=1;"
        " while [ $i -le 140 ]; do ntfsfallocate -o $((i*2*c)) -l $c $part /many; i=$((i+1)); done;"
        " dd if=$part of=disk.img bs=512 seek=" + std::to_string(kPartStart) + " conv=notrunc status=none";
    int status = -1;
    const std::string out = RunCommand(kSbin + "sh -c '" + script + "' >/dev/null 2>&1 && echo made", &status);
    EXPECT_EQ("made\n", out) << script;
    return disk;
  }

  // One source disk and its image (zlib1) for the tests that restore it onto other disks.
  static void SetUpTestSuite() {
    shared_ = new zktest::TempDir;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // The shared source disk, made and stored on first use.
  void SharedSource(std::string* disk, std::string* part, std::string* image) {
    *disk = *shared_ / "src/disk.img";
    *part = *shared_ / "src/part.img";
    *image = *shared_ / "src.zki";
    if (std::filesystem::exists(*image)) return;
    image->clear();
    MakeSource(*shared_ / "src", 0);
    *image = Store(*disk, *shared_ / "src.zki");
  }
  // The disk's partition stored with `zkengine image create` (its volume checked first); the
  // source disk stays as it was.
  std::string Store(const std::string& disk, const std::string& image) {
    const std::string before = RunCommand("md5sum < " + disk);
    const RUN stored = Zk({disk}, "image create " + image + " --disk 1 --compress zlib1");
    EXPECT_EQ(0, stored.status) << stored.out;
    EXPECT_EQ(before, RunCommand("md5sum < " + disk)) << "the source disk changed";
    return stored.status == 0 ? image : std::string();
  }

  // zkengine over these disks (each "path" or "path writable").
  RUN Zk(const std::vector<std::string>& disks, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    {
      std::ofstream out(map);
      for (const std::string& d : disks) out << d << "\n";
    }
    RUN r;
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " + args + " 2>&1", &r.status);
    return r;
  }

  // The partition [start, start + size) of the disk as a file of its own, for the ntfs-3g tools.
  std::string CutOut(const std::string& disk, const PART& p, const std::string& name) {
    const std::string out = dir_ / name;
    RunCommand("dd if=" + disk + " of=" + out + " bs=512 skip=" + std::to_string(p.start) +
               " count=" + std::to_string(p.size) + " status=none");
    return out;
  }

  // Every file of the source volume reads back the same from the restored one; the volume passes
  // ntfsfix -n (with its backup boot sector) and ntfsresize -i -f.
  void ExpectSameVolume(const std::string& sourcePart, const std::string& restoredPart) {
    for (const char* f : kFiles) {
      const std::string a = RunCommand(kSbin + "ntfscat " + sourcePart + " " + f + " 2>/dev/null");
      const std::string b = RunCommand(kSbin + "ntfscat " + restoredPart + " " + f + " 2>&1");
      EXPECT_TRUE(a == b) << f << ": " << a.size() << " bytes stored, " << b.size() << " read back";
    }
    EXPECT_EQ(9000000u, RunCommand(kSbin + "ntfscat " + restoredPart + " large 2>/dev/null").size());
    int status = -1;
    const std::string fix = RunCommand(kSbin + "ntfsfix -n " + restoredPart + " 2>&1", &status);
    EXPECT_EQ(0, status) << fix;
    EXPECT_NE(std::string::npos, fix.find("Checking the alternate boot sector... OK")) << fix;
    const std::string resize = RunCommand(kSbin + "ntfsresize -i -f " + restoredPart + " 2>&1", &status);
    EXPECT_EQ(0, status) << resize;
  }

  // The boot sector at the partition's start: hidden sectors, geometry, a size that fits, and the
  // backup at the sector its size names.
  void ExpectBootFits(const std::string& disk, const PART& p, std::uint32_t hidden) {
    const BOOT boot = ReadBoot(disk, p.start);
    EXPECT_EQ(hidden, boot.hidden);
    EXPECT_EQ(255u, boot.heads);
    EXPECT_EQ(63u, boot.sectorsPerTrack);
    EXPECT_LT(boot.totalSectors, p.size) << "the volume claims more than its partition";
    const BOOT backup = ReadBoot(disk, p.start + boot.totalSectors);
    EXPECT_TRUE(boot.bytes == backup.bytes) << "backup boot sector";
  }

  static zktest::TempDir* shared_;
};

zktest::TempDir* NtfsImageRoad::shared_ = nullptr;

// Volumes at mkntfs's default cluster size and at the sizes where a block holds one sector and
// where the record mirror holds a whole cluster of records, restored onto an empty disk of the
// source's size: the source stays untouched, the copy is whole, placed and stamped for its disk.
class NtfsImageRoadClusters : public NtfsImageRoad, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(NtfsImageRoadClusters, StoredVolumeComesBackWhole) {
  const std::uint32_t cluster = GetParam();
  const std::string name = "c" + std::to_string(cluster);
  std::string source, sourcePart, image;
  if (cluster == 0) {
    SharedSource(&source, &sourcePart, &image);
  } else {
    source = MakeSource(dir_ / name, cluster);
    sourcePart = dir_ / (name + "/part.img");
    image = Store(source, dir_ / (name + ".zki"));
  }
  ASSERT_FALSE(image.empty());
  const BOOT sourceBoot = ReadBoot(source, kPartStart);

  const std::string target = Sfdisk(name + "-same.img", "label: dos\\n", kSourceSectors);
  const RUN restored = Zk({target + " writable"}, "image restore " + image + " --disk 1");
  // 5: the active partition asked for by default is set, and the host re-reads the table.
  ASSERT_TRUE(restored.status == 0 || restored.status == 5) << restored.status << restored.out;
  const std::vector<PART> parts = Partitions(target);
  ASSERT_EQ(1u, parts.size()) << RunCommand(kSbin + "sfdisk -d " + target);
  EXPECT_EQ(kSourceSectors - kPartStart, parts[0].size);
  EXPECT_EQ("7", parts[0].type);
  ExpectSameVolume(sourcePart, CutOut(target, parts[0], name + "-same.part"));
  ExpectBootFits(target, parts[0], static_cast<std::uint32_t>(parts[0].start));
  // Alone on its disk the volume keeps its serial number.
  EXPECT_EQ(sourceBoot.serial, ReadBoot(target, parts[0].start).serial);
}

INSTANTIATE_TEST_SUITE_P(MkntfsDefaultsAndOtherClusterSizes, NtfsImageRoadClusters, ::testing::Values(0u, 512u, 65536u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return info.param ? "Cluster" + std::to_string(info.param) : std::string("Defaults");
                         });

// Onto larger disks: with --fit the volume grows with its partition into the disk's room; in place
// of a partition that fills the disk the partition keeps the stored size and the volume never
// claims more than it; beside the source disk the volume gets a serial number of its own.
TEST_F(NtfsImageRoad, LargerTargetsGrowWithFitElseKeepTheStoredSizeAndGetTheirOwnStamps) {
  std::string source, sourcePart, image;
  SharedSource(&source, &sourcePart, &image);
  ASSERT_FALSE(image.empty());
  const std::uint64_t stored = kSourceSectors - kPartStart;
  const std::uint64_t serial = ReadBoot(source, kPartStart).serial;

  const struct {
    const char* name;
    const char* table;
    const char* args;
    bool withSource;  // the source disk is the engine's disk 0 as well
    bool grows;       // the partition takes the disk's room
  } cases[] = {
      {"fit", "label: dos\\n", "--fit", false, true},
      {"over", "label: dos\\n,,7\\n", "--target 1", false, false},
      {"beside", "label: dos\\n", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Sfdisk(std::string(c.name) + ".img", c.table, kSourceSectors + 65536);
    std::vector<std::string> disks{target + " writable"};
    if (c.withSource) disks.insert(disks.begin(), source);
    const RUN r = Zk(disks, "image restore " + image + " --disk " + (c.withSource ? "2 " : "1 ") + c.args);
    // 5: the question whether to set an active partition takes its default, yes, and the host is
    // told to read the table again.
    ASSERT_TRUE(r.status == 0 || r.status == 5) << r.status << r.out;
    const std::vector<PART> parts = Partitions(target);
    ASSERT_EQ(1u, parts.size()) << RunCommand(kSbin + "sfdisk -d " + target);
    if (c.grows) EXPECT_EQ(kSourceSectors + 65536 - kPartStart, parts[0].size);
    else EXPECT_EQ(stored, parts[0].size);
    ExpectSameVolume(sourcePart, CutOut(target, parts[0], std::string(c.name) + ".part"));
    ExpectBootFits(target, parts[0], static_cast<std::uint32_t>(parts[0].start));
    const std::uint64_t restoredSerial = ReadBoot(target, parts[0].start).serial;
    if (c.withSource) {
      EXPECT_NE(serial, restoredSerial) << "two volumes with one serial number";
      EXPECT_EQ(0u, restoredSerial >> 32);
    } else {
      EXPECT_EQ(serial, restoredSerial);
    }
  }
}

// A disk too small for the stored volume: NTFS cannot be shrunk by this engine yet, so the restore
// fails with a code and leaves the disk's table as it found it.
TEST_F(NtfsImageRoad, TooSmallATargetIsRefusedAndKeepsItsTable) {
  std::string source, sourcePart, image;
  SharedSource(&source, &sourcePart, &image);
  ASSERT_FALSE(image.empty());
  const std::string target = Sfdisk("small.img", "label: dos\\n", 131072);
  const std::string before = RunCommand(kSbin + "sfdisk -d " + target);
  const RUN r = Zk({target + " writable"}, "image restore " + image + " --disk 1");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("error")) << r.out;
  EXPECT_EQ(before, RunCommand(kSbin + "sfdisk -d " + target));
}

}  // namespace
