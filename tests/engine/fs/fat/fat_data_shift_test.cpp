// The shift of a FAT data area to an 8-sector boundary (the check's alignment), its resume after a
// cut, and the refusal of marker sectors that do not belong to a shift of this volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/interrupted_recovery.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/filesystem.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"

namespace {

using zktest::FILE_HASHES;
using zktest::ReadFileRange;
using zktest::RunCommand;

struct SHIFT_VOLUME {
  const char* name;
  int bits;
  const char* type;    // partition table type for sfdisk
  std::uint32_t mib;   // partition size
  std::uint32_t reserved;
  bool tail;           // a file in the volume's last clusters (they must move before the shift)
  std::uint32_t spc = 1;
};

// mkfs.fat -a leaves the data area where the FATs and the root end: with these reserved counts it
// starts off an 8-sector boundary.
const SHIFT_VOLUME kFat12{"FAT12", 12, "1", 2, 1, true};
const SHIFT_VOLUME kFat16{"FAT16", 16, "6", 4, 1, false};
const SHIFT_VOLUME kFat16Tail{"FAT16Tail", 16, "6", 3, 1, true};
const SHIFT_VOLUME kFat32{"FAT32", 32, "c", 40, 33, false};
const SHIFT_VOLUME kFat32Tail{"FAT32Tail", 32, "c", 40, 33, true};
// 64 KB clusters: the chunk grows to the cluster.
const SHIFT_VOLUME kFat16Clusters64K{"FAT16Clusters64K", 16, "6", 300, 1, false, 128};

constexpr std::uint64_t kPartitionStart = 2048;

class FatDataShift : public zktest::FatCrashFixture {
 protected:
  // A disk whose one partition (sfdisk's default place, to the disk's end) holds an unaligned
  // volume of 512-byte clusters with files, long names and a directory tree.
  std::string Build(const SHIFT_VOLUME& v, const std::string& name) {
    // sfdisk aligns to 1 MiB only on disks of a few MiB or more: a small volume gets a larger disk.
    const std::string size = v.mib < 7 ? std::to_string(v.mib) + "MiB" : "";
    const std::string image = PartitionedImage(name, (std::uint64_t{std::max<std::uint32_t>(v.mib, 7)} + 1) * 2048,
                                               "," + size + "," + v.type + "\\n");
    if (image.empty()) return image;
    const std::string i = " -i " + image + "@@1M ";
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F " +
                         std::to_string(v.bits) + " -s " + std::to_string(v.spc) + " -a -R " + std::to_string(v.reserved) + " --offset 2048 " +
                         image + " " + std::to_string(v.mib * 1024) + " >/dev/null 2>&1; cd " + dir_.path() + "; ";
    script += "head -c 40000 /dev/urandom > f1; head -c 33000 /dev/urandom > f2; head -c 1500 /dev/urandom > small; ";
    script += "mcopy" + i + "f1 ::/F1.BIN; mcopy" + i + "f2 ::/F2.BIN; mmd" + i + "::/DIR1; mmd" + i + "::/DIR1/SUB; ";
    script += "for n in $(seq 1 12); do head -c $((n * 900)) /dev/urandom > s; mcopy" + i +
              "s \"::/DIR1/A file with a long name number $n.dat\"; mcopy" + i + "small \"::/DIR1/SUB/d$n\"; done; ";
    if (v.tail) {
      // A filler takes the free space, the last file lands behind it, and the filler goes.
      script += "free=$(mdir" + i + ":: | sed -n 's/ bytes free//p' | tr -d ' '); head -c $((free - 22528)) "
                "/dev/zero > filler; mcopy" + i + "filler ::/FILLER; head -c 20000 /dev/urandom > t; mcopy" + i +
                "t ::/DIR1/TAIL.BIN; mdel" + i + "::/FILLER; ";
    }
    script += "true";
    int status = -1;
    const std::string out = RunCommand(script + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  std::string Md5(const std::string& file) { return RunCommand("md5sum < " + file).substr(0, 32); }

  // The partition's table type byte in the MBR.
  std::uint8_t TypeByte(const std::string& image) { return ReadFileRange(image, 446 + 4, 1)[0]; }

  // Sectors of the partition that hold the marker text at bytes 16 to 28.
  std::uint32_t MarkerSectors(const std::string& image) {
    const auto bytes = ReadFileRange(image, partitionOffset_, 1u << 30);
    std::uint32_t n = 0;
    for (std::size_t s = 0; s + 512 <= bytes.size(); s += 512)
      if (std::memcmp(&bytes[s + 16], kAlignMarkerText, 13) == 0) ++n;
    return n;
  }
};

class FatDataShiftVolumes : public FatDataShift, public ::testing::WithParamInterface<SHIFT_VOLUME> {};

// The shift puts the data area on an 8-sector boundary by enlarging the reserved area; clusters
// the volume loses at its end move first. Files, the FAT32 backup boot sector and the partition
// type stay right, and no marker is left behind.
TEST_P(FatDataShiftVolumes, AlignsTheDataAreaAndKeepsEveryFile) {
  const SHIFT_VOLUME v = GetParam();
  const std::string image = Build(v, "shift.img");
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT before = zktest::ReadLayout(image, partitionOffset_);
  ASSERT_NE(0u, before.firstDataSector % 8) << "the fixture must start unaligned";
  const FILE_HASHES hashes = Hashes(image);
  const std::uint8_t type = TypeByte(image);
  std::uint32_t lastBefore = 0;
  {
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size());
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, 0));
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    ASSERT_NE(nullptr, fat);
    ASSERT_EQ(ZK_OK, fat->InitIfNeeded());
    lastBefore = fat->GetFatInfo()->fat->GetLastUsedCluster();
    const std::uint32_t lastCluster = fat->GetLastCluster();
    {
      // The check aligns the data area under /AFC, then goes on to check the shifted volume.
      SWITCH_TABLE switches;
      switches.Set(SW_AFC);
      SWITCH_TABLE* saved = theSwitchTable;
      theSwitchTable = &switches;
      EXPECT_EQ(ZK_OK, fat->Check());
      theSwitchTable = saved;
      for (const auto& f : fat->GetCheckFindings()) ADD_FAILURE() << f.code << ": " << f.detail;
    }
    EXPECT_TRUE(fat->IsDataStartAligned(8));
    EXPECT_EQ(ZK_OK, fat->Check());
    for (const auto& f : fat->GetCheckFindings()) ADD_FAILURE() << f.code << ": " << f.detail;
    if (v.tail) {
      // The volume lost clusters at its end that held data.
      EXPECT_LT(fat->GetLastCluster(), lastCluster);
      EXPECT_GT(lastBefore, fat->GetLastCluster());
      EXPECT_LE(fat->GetFatInfo()->fat->GetLastUsedCluster(), fat->GetLastCluster());
    }
    CloseFileSystem(fs);
    zkLibClose();
    UseDiskMap(nullptr);
  }
  const zktest::FAT_LAYOUT after = zktest::ReadLayout(image, partitionOffset_);
  EXPECT_EQ(0u, after.firstDataSector % 8);
  EXPECT_EQ(before.fatSectors, after.fatSectors);
  // Reserved sectors grow by the displacement: the shift (below 8) plus one chunk.
  const std::uint32_t chunk = std::max<std::uint32_t>(v.spc, 64);
  EXPECT_GT(after.reserved, before.reserved + chunk);
  EXPECT_LT(after.reserved, before.reserved + chunk + 8);
  EXPECT_EQ(type, TypeByte(image));
  EXPECT_EQ(0u, MarkerSectors(image));
  EXPECT_EQ(hashes, Hashes(image));
  ExpectClean(image, v.name);
  if (v.bits == 32) {
    const auto primary = ReadFileRange(image, partitionOffset_, 512);
    const auto backup = ReadFileRange(image, partitionOffset_ + 6 * 512, 512);
    EXPECT_EQ(primary, backup);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatDataShiftVolumes, ::testing::Values(kFat12, kFat16, kFat16Tail, kFat32, kFat32Tail,
                                                                     kFat16Clusters64K),
                         [](const ::testing::TestParamInfo<SHIFT_VOLUME>& info) { return info.param.name; });

// A volume that already starts its data area on the boundary is not touched.
TEST_F(FatDataShift, AnAlignedVolumeIsLeftAlone) {
  const std::string image = Build(kFat16, "aligned.img");
  ASSERT_FALSE(image.empty());
  const auto parts = OpenPartitions(image);
  ASSERT_EQ(1u, parts.size());
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, 0));
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  ASSERT_NE(nullptr, fat);
  ASSERT_EQ(ZK_OK, fat->InitIfNeeded());
  const std::uint32_t n = fat->GetFirstDataSector() % 8 == 0 ? 8 : 1;
  const std::uint64_t writes = WriteRequestCount();
  EXPECT_EQ(ZK_OK, fat->AlignDataStart(n));
  EXPECT_EQ(ZK_OK, ShiftFatDataArea(parts[0], 0, 0));
  EXPECT_EQ(writes, WriteRequestCount());
  EXPECT_EQ(ERR_INVALID_PARAMETER, ShiftFatDataArea(nullptr, 3, 1));
  // A shift of a chunk or more would let a piece overwrite the marker above it.
  EXPECT_EQ(ERR_INVALID_PARAMETER, ShiftFatDataArea(parts[0], 64, 1));
  EXPECT_EQ(writes, WriteRequestCount());
  CloseFileSystem(fs);
}

// Every cut of a shift, followed by the recovery at the next start (which finishes the copy), ends
// in a clean volume with every file: either the old unaligned one or the aligned one.
class FatDataShiftCuts : public FatDataShift, public ::testing::WithParamInterface<SHIFT_VOLUME> {};

TEST_P(FatDataShiftCuts, EveryCutIsFinishedByTheResume) {
  const SHIFT_VOLUME v = GetParam();
  const std::string pristine = Build(v, "pristine.img");
  ASSERT_FALSE(pristine.empty());
  const zktest::FAT_LAYOUT before = zktest::ReadLayout(pristine, partitionOffset_);
  HARNESS_REPORT report;
  RunCrashHarness(
      pristine, [](FAT_FILESYSTEM* volume) { return volume->AlignDataStart(8); }, &report,
      [&](PI* partition) -> std::string {
        // A cut before any FAT mark leaves only type 0x3C, for which the recovery picks the type
        // the volume's size and kind call for.
        if (partition->typeByte == 0x3C) return "type 0x3C left";
        FAT_SHIFT_FINDING f;
        if (FindFatDataShift(partition->disk, partition->startSector, partition->sectorCount, nullptr, &f) != ZK_OK ||
            f.state != FAT_SHIFT_STATE::None)
          return "a shift is still pending";
        std::uint8_t boot[512];
        FAT_INFO now;
        if (phyRead(partition->disk, partition->startSector, boot, 1) != ZK_OK ||
            FatInfoFromBootSector(boot, &now) != ZK_OK)
          return "the boot sector does not read";
        const std::uint32_t first = FatInfoFirstDataSector(&now);
        if (first != before.firstDataSector && first % 8 != 0) return "data area at " + std::to_string(first);
        return "";
      });
  EXPECT_GT(report.writes, 20u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatDataShiftCuts, ::testing::Values(kFat16Tail, kFat32),
                         [](const ::testing::TestParamInfo<SHIFT_VOLUME>& info) { return info.param.name; });

// Marker sectors that do not belong to a shift of this volume change nothing: files holding the
// marker text with numbers of another place, a wrong chunk or displacement, a place the copy never
// writes a marker at, or a volume whose FAT does not say a shift is under way.
TEST_F(FatDataShift, ForeignMarkersAreRefused) {
  const std::string image = Build(kFat16, "hostile.img");
  ASSERT_FALSE(image.empty());
  // A file of zeros whose sectors the cases overwrite with markers.
  int status = -1;
  RunCommand("cd " + dir_.path() + " && head -c 131072 /dev/zero > z && MTOOLS_SKIP_CHECK=1 mcopy -i " + image +
                 "@@1M z ::/CARRIER.BIN",
             &status);
  ASSERT_EQ(0, status);
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  const std::uint32_t start = kPartitionStart + l.reserved;
  std::uint32_t carrier = 0, end = 0, count = 0;
  {
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size());
    count = parts[0]->sectorCount;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, 0));
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    ASSERT_NE(nullptr, fat);
    ASSERT_EQ(ZK_OK, fat->InitIfNeeded());
    end = kPartitionStart + fat->GetFirstDataSector() + fat->GetFatInfo()->fat->GetLastUsedCluster() - 1;
    // The carrier came last onto a volume without holes: it ends the used area, in one run.
    carrier = end - 256;
    CloseFileSystem(fs);
    zkLibClose();
    UseDiskMap(nullptr);
  }
  // A place inside the carrier where the copy would write a marker (chunk steps below the end),
  // and one where it never does.
  std::uint32_t onGrid = end - 64;
  while (onGrid > carrier + 200) onGrid -= 64;
  ASSERT_GE(onGrid, carrier);
  const std::uint32_t offGrid = onGrid + 5;
  const std::vector<std::uint8_t> pristineBoot = ReadFileRange(image, partitionOffset_, 512);
  const std::vector<std::uint8_t> fatHead = ReadFileRange(image, (kPartitionStart + l.FatStart(0)) * 512, 4);
  // Marked: step mark 4 and the type byte in entries 0 and 1 of every copy; else as mkfs.fat left them.
  auto markFat = [&](bool marked) {
    const std::uint8_t e[4] = {static_cast<std::uint8_t>(kShiftStepMark), 0, 0x06, 0};
    for (std::uint32_t c = 0; c < l.fats; ++c)
      zktest::WriteFileRange(image, (kPartitionStart + l.FatStart(c)) * 512, marked ? e : fatHead.data(), 4);
  };
  struct CASE {
    const char* what;
    ALIGN_MARKER marker;
    std::uint32_t at;
    bool fatMarked;
  };
  const CASE cases[] = {
      {"a volume whose FAT is not marked", {start, 64, 67}, onGrid, false},
      {"a start in another partition", {start + count, 64, 67}, onGrid, true},
      {"a start before this volume", {100, 64, 67}, onGrid, true},
      {"another chunk size", {start, 8, 11}, onGrid, true},
      {"a displacement of two chunks", {start, 64, 128}, onGrid, true},
      {"a displacement not above the chunk", {start, 64, 64}, onGrid, true},
      {"a place the copy writes no marker at", {start, 64, 67}, offGrid, true},
  };
  for (const CASE& c : cases) {
    std::uint8_t sector[512];
    BuildAlignMarker(c.marker, sector);
    zktest::WriteFileRange(image, std::uint64_t{c.at} * 512, sector, sizeof(sector));
    markFat(c.fatMarked);
    const std::string md5 = Md5(image);
    DISK_MAP_ENTRY e = Disk(image, true);
    ASSERT_EQ(ZK_OK, OpenLib({e}));
    FAT_SHIFT_FINDING f;
    EXPECT_EQ(ZK_OK, FindFatDataShift(Nth(0), kPartitionStart, count, nullptr, &f)) << c.what;
    EXPECT_EQ(FAT_SHIFT_STATE::None, f.state) << c.what;
    EXPECT_EQ(ZK_OK, ResumeFatAlignment(Nth(0), kPartitionStart, count, pristineBoot.data())) << c.what;
    zkLibClose();
    UseDiskMap(nullptr);
    EXPECT_EQ(md5, Md5(image)) << c.what;
    std::vector<std::uint8_t> zero(512, 0);
    zktest::WriteFileRange(image, std::uint64_t{c.at} * 512, zero.data(), zero.size());
  }
  markFat(false);
  // The same marker on a volume that ends before the moved area would: outside the partition.
  {
    std::uint8_t sector[512];
    BuildAlignMarker({start, 64, 67}, sector);
    zktest::WriteFileRange(image, std::uint64_t{onGrid} * 512, sector, sizeof(sector));
    markFat(true);
    const std::string md5 = Md5(image);
    DISK_MAP_ENTRY e = Disk(image, true);
    ASSERT_EQ(ZK_OK, OpenLib({e}));
    const std::uint32_t shortCount = end + 10 - kPartitionStart;
    EXPECT_EQ(ZK_OK, ResumeFatAlignment(Nth(0), kPartitionStart, shortCount, pristineBoot.data()));
    zkLibClose();
    UseDiskMap(nullptr);
    EXPECT_EQ(md5, Md5(image));
  }
}

// An interrupted-looking partition (type 0x3C, FAT marked for a shift) whose only markers are
// foreign: the recovery at start gives the type back and clears the marks, and every file stays.
TEST_F(FatDataShift, RecoveryWithOnlyForeignMarkersKeepsTheVolume) {
  const std::string image = Build(kFat16, "foreign.img");
  ASSERT_FALSE(image.empty());
  // A file made of marker sectors naming another partition's sectors.
  std::vector<std::uint8_t> file(64 * 512);
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  for (std::size_t s = 0; s < 64; ++s) BuildAlignMarker({1, 64, 70}, file.data() + s * 512);
  RunCommand("touch " + (dir_ / "markers"));
  zktest::WriteFileRange(dir_ / "markers", 0, file.data(), file.size());
  int status = -1;
  RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@1M " + (dir_ / "markers") + " ::/MARKERS.BIN", &status);
  ASSERT_EQ(0, status);
  const FILE_HASHES hashes = Hashes(image);
  const std::uint8_t type = TypeByte(image);
  for (std::uint32_t c = 0; c < l.fats; ++c) {
    const std::uint8_t e[4] = {kShiftStepMark, 0, type, 0};
    zktest::WriteFileRange(image, (kPartitionStart + l.FatStart(c)) * 512, e, sizeof(e));
  }
  const std::uint8_t inProgress = 0x3C;
  zktest::WriteFileRange(image, 446 + 4, &inProgress, 1);
  ASSERT_FALSE(OpenPartitions(image).empty());
  zkLibClose();
  UseDiskMap(nullptr);
  EXPECT_EQ(type, TypeByte(image));
  EXPECT_EQ(hashes, Hashes(image));
  EXPECT_EQ(l.reserved, zktest::ReadLayout(image, partitionOffset_).reserved);
  ExpectClean(image, "foreign markers");
}

}  // namespace

namespace {

// A marker's CRC covers its whole sector: a marker whose write was cut inside the sector (its tail
// still the old data) or that was changed is not read as whole; one from an older engine, with
// blanks where the CRC goes, still is.
TEST(AlignMarker, CrcCoversTheSector) {
  const ALIGN_MARKER m{2049, 64, 67};
  std::uint8_t whole[512];
  BuildAlignMarker(m, whole);
  struct CASE {
    const char* what;
    std::size_t from, to;  // bytes replaced
    std::uint8_t value;
    bool reads;
  } cases[] = {
      {"whole", 0, 0, 0, true},
      {"cut after 256 bytes over zeros", 256, 512, 0, false},
      {"cut after 256 bytes over blanks", 256, 510, 0x20, false},
      {"a number changed", 8, 9, 0x44, false},
      {"blanks for the CRC (an older engine's marker)", kAlignMarkerCrcOffset, kAlignMarkerCrcOffset + 4, 0x20, true},
  };
  for (const CASE& c : cases) {
    std::uint8_t sector[512];
    std::memcpy(sector, whole, sizeof(sector));
    std::memset(sector + c.from, c.value, c.to - c.from);
    ALIGN_MARKER read;
    EXPECT_EQ(c.reads, ParseAlignMarker(sector, &read)) << c.what;
    if (c.reads) EXPECT_EQ(m.displacement, read.displacement) << c.what;
  }
}

// zkengine's check takes /AFC, after the partition or before the subcommand, and its help says so:
// the check aligns the data area and keeps every file; without it the volume is left as it is.
TEST_F(FatDataShift, ZkengineCheckAlignsUnderTheSwitch) {
  int status = -1;
  const std::string help = RunCommand(ZK_TEST_BIN "/zkengine check --help 2>&1", &status);
  EXPECT_EQ(0, status) << help;
  EXPECT_NE(std::string::npos, help.find("/AFC")) << help;
  const struct {
    const char* args;
    bool aligns;
  } cases[] = {{"check 1:1", false}, {"check 1:1 /AFC", true}, {"/AFC check 1:1", true}, {"check 1:1 /afc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string image = Build(kFat16, "cli.img");
    ASSERT_FALSE(image.empty());
    const FILE_HASHES hashes = Hashes(image);
    ASSERT_NE(0u, zktest::ReadLayout(image, partitionOffset_).firstDataSector % 8);
    const std::string map = dir_ / "disks.map";
    RunCommand("printf '%s rw\\n' " + image + " > " + map);
    const std::string out =
        RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --no " + std::string(c.args) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(c.aligns, zktest::ReadLayout(image, partitionOffset_).firstDataSector % 8 == 0) << out;
    EXPECT_EQ(hashes, Hashes(image));
    ExpectClean(image, c.args);
  }
  RunCommand(ZK_TEST_BIN "/zkengine check 1:1 /XYZ 2>&1", &status);
  EXPECT_EQ(2, status);
}

}  // namespace
