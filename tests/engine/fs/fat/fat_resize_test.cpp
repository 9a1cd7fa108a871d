// FAT geometry changes on volumes made by mkfs.fat in sfdisk-laid disks and filled by mtools:
// shrink to the smallest size the limits offer, growth to twice the size, cluster sizes 2K <-> 4K,
// FAT16 <-> FAT32; every file's contents, fsck.fat and the geometry other tools read; every cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <utility>

#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/fat/fat_resize.h"
#include "engine/fs/partition_limits.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::FILE_HASHES;
using zktest::RunCommand;

// A volume of `bits`, `spc` sectors per cluster and `mib` MiB in the first partition of a disk
// with `room` MiB left behind it (what a user frees to grow into).
struct VOLUME {
  int bits;
  std::uint32_t spc;
  std::uint32_t mib;
  std::uint32_t room;
};

// What to ask: a size (1: the present one, 0: the smallest the limits allow for the cluster size and family asked, -1:
// twice the present size), a cluster size in bytes (0: the present one), a family (0: the present).
struct CHANGE {
  std::int64_t size;
  std::uint32_t clusterBytes;
  std::uint8_t fatType;
};

std::uint64_t g_switchBegin = 0, g_switchEnd = 0, g_opStart = 0;
void Observe(bool begins) { (begins ? g_switchBegin : g_switchEnd) = WriteRequestCount(); }

class FatResize : public zktest::FatCrashFixture {
 protected:
  // File names go through the code pages, as at engine start.
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }
  void SetUp() override {
    zktest::FatCrashFixture::SetUp();
    SetGeometrySwitchObserver(&Observe);
  }
  void TearDown() override {
    SetGeometrySwitchObserver(nullptr);
    zktest::FatCrashFixture::TearDown();
  }

  // Files of many sizes, fragmented ones, long names, directories several clusters long. With
  // `behind` the files lie behind `behind` KiB of a file deleted at the end, so that a shrink has to
  // move them.
  std::string Build(const VOLUME& v, const std::string& name, int files = 40, int behind = 0) {
    const char* type = v.bits == 32 ? "c" : "6";
    const std::string image = PartitionedImage(name, (std::uint64_t{v.mib} + v.room + 1) * 2048,
                                               "," + std::to_string(v.mib) + "MiB," + type + "\\n");
    if (image.empty()) return image;
    const std::string d = dir_.path();
    const std::string i = " -i " + image + "@@1M ";
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F " +
                         std::to_string(v.bits) + " -s " + std::to_string(v.spc) + " --offset 2048 " + image + " " +
                         std::to_string(v.mib * 1024) + " >/dev/null; cd " + d + "; ";
    script += "head -c 40000 /dev/urandom > f1; head -c 33000 /dev/urandom > f2; head -c 40001 /dev/urandom > f3; "
              "head -c 150000 /dev/urandom > big; head -c 1 /dev/urandom > one; ";
    if (behind) script += "head -c " + std::to_string(behind) + "K /dev/zero > filler; mcopy" + i + "filler ::/FILLER; ";
    script += "mcopy" + i + "f1 ::/F1.BIN; mcopy" + i + "f2 ::/F2.BIN; mcopy" + i + "f3 ::/F3.BIN; mdel" + i +
              "::/F2.BIN; mcopy" + i + "big ::/FRAG.BIN; mcopy" + i + "one ::/ONE.BIN; ";
    script += "mmd" + i + "::/DIR1; mmd" + i + "::/DIR1/SUB; mmd" + i + "::/DIR1/SUB/DEEP; mmd" + i + "::/EMPTY; ";
    script += "for n in $(seq 1 " + std::to_string(files) + "); do head -c $((n * 1900)) /dev/urandom > s; mcopy" +
              i + "s \"::/DIR1/A file with a long name number $n.dat\"; done; ";
    script += "for n in $(seq 1 " + std::to_string(files / 4) + "); do mcopy" + i +
              "one \"::/Root entry with a long name $n.txt\"; mcopy" + i + "f3 \"::/DIR1/SUB/DEEP/d$n\"; done; ";
    script += "mdel" + i + "\"::/Root entry with a long name 2.txt\"; mcopy" + i + "f1 ::/DIR1/SUB/LAST.BIN 2>&1; ";
    if (behind) script += "mdel" + i + "::/FILLER; ";
    int status = -1;
    const std::string out = RunCommand(script, &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  // The change as a FAT_LIMITS narrowed the way the entry points narrow it; *size receives the
  // size asked.
  static OPERATION Change(const CHANGE& c, std::uint32_t* asked = nullptr) {
    return [c, asked](FAT_FILESYSTEM* v) -> ZKRESULT {
      FAT_LIMITS limits;
      if (ZKRESULT r = GetGeometryLimits(v, &limits, 0, 1, 1)) return r;
      const std::uint8_t type = c.fatType ? c.fatType : v->GetFatType() == 3 ? 3 : 2;
      const std::uint32_t bytes = c.clusterBytes ? c.clusterBytes : v->GetClusterBytes();
      std::uint32_t size = static_cast<std::uint32_t>(c.size);
      if (c.size < 0) size = v->GetPI()->sectorCount * 2;
      if (c.size == 1) size = v->GetPI()->sectorCount;
      if (c.size == 0) {
        std::uint32_t low = 0, high = 0;
        if (!limits.GetRange(type, bytes, &low, &high)) return ERR_INVALID_PARAMETER;
        size = low;
      }
      limits.SetSize(size, 1);
      if (c.fatType) limits.SetFatType(c.fatType);
      limits.SetClusterSize(bytes);
      // The entry points end partitions on cylinder boundaries: the size asked is the one they give.
      if (asked) *asked = limits.GetSize();
      const std::uint32_t cylinder = 255 * 63;
      if (limits.GetClusterSize() != bytes || limits.GetSize() + cylinder < size || limits.GetSize() > size + cylinder) {
        ADD_FAILURE() << "the limits do not offer " << size << " sectors of " << bytes << "-byte clusters (they give "
                      << limits.GetSize() << " of " << limits.GetClusterSize() << ")";
        return ERR_INVALID_PARAMETER;
      }
      return v->ChangeGeometry(&limits, 0);
    };
  }

  // Files of sizes from 1 KiB to 600 KiB, none a whole number of clusters, until `mib` MiB of
  // them are on the volume: with small clusters nearly every one begins off any coarser grid.
  void Fill(const std::string& image, std::uint32_t mib) {
    const std::string tree = dir_ / "tree";
    const std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; rm -rf " + tree + "; mkdir " + tree + "; cd " + tree +
                               "; i=0; while [ $(du -sm . | cut -f1) -lt " + std::to_string(mib) +
                               " ]; do d=D$((i % 8)); mkdir -p $d; head -c $(( (i * 7919 % 600 + 1) * 1024 + i % 500 ))"
                               " /dev/urandom > $d/F$i.BIN; i=$((i + 1)); done; mcopy -s -i " + image + "@@1M * ::/; "
                               "cd ..; rm -rf " + tree;
    int status = -1;
    const std::string out = RunCommand(script, &status);
    ASSERT_EQ(0, status) << out;
  }

  // Runs the change on the image and checks what other tools see; *syncs: the syncs the change
  // made.
  void Apply(const std::string& image, const CHANGE& c, int expectBits, std::uint32_t expectSpc,
             const FILE_HASHES& before, std::uint64_t* syncs = nullptr) {
    std::uint32_t asked = 0;
    const OPERATION change = Change(c, &asked);
    ASSERT_EQ(ZK_OK, RunOnImage(
                         image,
                         [&](FAT_FILESYSTEM* v) {
                           const std::uint64_t first = DiskSyncCount();
                           const ZKRESULT r = change(v);
                           if (syncs) *syncs = DiskSyncCount() - first;
                           return r;
                         },
                         -1, false, nullptr));
    const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
    if (expectBits == 32) EXPECT_EQ(3, l.type);
    else EXPECT_NE(3, l.type);
    EXPECT_EQ(expectSpc, l.sectorsPerCluster);
    EXPECT_LE(l.totalSectors, asked);
    EXPECT_GT(l.totalSectors + 4 * expectSpc, asked);
    // The partition table follows.
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(asked, parts[0]->sectorCount);
    EXPECT_EQ(expectBits == 32 ? FS_FAT32 : FS_FAT, parts[0]->fsCode);
    zkLibClose();
    UseDiskMap(nullptr);
    EXPECT_EQ("", RecoverAndCheck(image, {}, false));
    ExpectClean(image, "");
    // A conversion to FAT32 keeps the FAT16 boot sector in a file of its own.
    FILE_HASHES after = Hashes(image);
    after.erase("./BOOTSECT.F16");
    EXPECT_EQ(before, after);
  }

  void RunChange(const VOLUME& v, const CHANGE& c, int expectBits, std::uint32_t expectSpc) {
    SCOPED_TRACE("FAT" + std::to_string(v.bits) + "/" + std::to_string(v.spc * 512) + " to size " +
                 std::to_string(c.size) + ", " + std::to_string(c.clusterBytes) + " bytes, type " +
                 std::to_string(c.fatType));
    const std::string image = Build(v, "resize.img");
    ASSERT_FALSE(image.empty());
    const FILE_HASHES before = Hashes(image);
    ASSERT_GT(before.size(), 40u);
    Apply(image, c, expectBits, expectSpc, before);
  }
};

const VOLUME kFat16{16, 4, 48, 60};  // 2 KB clusters
const VOLUME kFat32{32, 1, 48, 60};

TEST_F(FatResize, ShrinkAndGrowKeepEveryFile) {
  RunChange(kFat16, {0, 0, 0}, 16, 4);
  RunChange(kFat16, {-1, 0, 0}, 16, 4);
  RunChange(kFat32, {0, 0, 0}, 32, 1);
  RunChange(kFat32, {-1, 0, 0}, 32, 1);
}

TEST_F(FatResize, ClusterSizeChangesKeepEveryFile) {
  RunChange(kFat16, {48 * 2048, 4096, 0}, 16, 8);
  RunChange(VOLUME{16, 8, 48, 0}, {48 * 2048, 2048, 0}, 16, 4);
}

TEST_F(FatResize, Fat32ClusterSizeChangesKeepEveryFile) {
  RunChange(VOLUME{32, 4, 300, 0}, {1, 4096, 0}, 32, 8);
  RunChange(VOLUME{32, 8, 300, 0}, {1, 2048, 0}, 32, 4);
}

// FAT16 with 2 KB clusters becomes FAT32 with 512-byte clusters and comes back, on one volume.
TEST_F(FatResize, Fat16ToFat32AndBackKeepsEveryFile) {
  const std::string image = Build(VOLUME{16, 4, 48, 0}, "convert.img");
  ASSERT_FALSE(image.empty());
  const FILE_HASHES before = Hashes(image);
  {
    SCOPED_TRACE("to FAT32");
    Apply(image, {1, 512, 3}, 32, 1, before);
  }
  if (HasFailure()) return;
  {
    SCOPED_TRACE("back to FAT16");
    Apply(image, {1, 2048, 2}, 16, 4, before);
  }
}

// A volume that grows while its clusters grow: the runs of clusters that do not fill their future
// cluster (with small clusters nearly every file begins off the coarser grid) are copied into the
// room the growth adds, all in one group, and the switch names the copies. Every file stays, the
// volume is clean, and a volume filled with many times the runs syncs no more often.
TEST_F(FatResize, GrowthWithLargerClustersSyncsAsOftenWhateverTheRuns) {
  struct CASE {
    const char* name;
    VOLUME volume;
    CHANGE change;
    int bits;
    std::uint32_t spc;
  };
  const CASE cases[] = {
      {"FAT32 of 512-byte clusters to 1 KiB", {32, 1, 40, 48}, {-1, 1024, 0}, 32, 2},
      {"FAT16 of 2 KiB clusters to 8 KiB", {16, 4, 48, 60}, {-1, 8192, 0}, 16, 16},
      // Too few 4 KiB clusters for FAT32: the root goes into the FAT16 root area.
      {"FAT32 of 512-byte clusters to FAT16 of 4 KiB", {32, 1, 40, 48}, {-1, 4096, 2}, 16, 8},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t syncs[2] = {0, 0};
    for (int filled : {0, 1}) {
      SCOPED_TRACE(filled ? "filled to 80 %" : "a few files");
      const std::string image = Build(c.volume, "grow.img", 8);
      ASSERT_FALSE(image.empty());
      if (filled) Fill(image, c.volume.mib * 80 / 100);
      const FILE_HASHES before = Hashes(image);
      Apply(image, c.change, c.bits, c.spc, before, &syncs[filled]);
      if (HasFailure()) return;
    }
    std::printf("%s: %llu syncs with a few files, %llu filled\n", c.name, static_cast<unsigned long long>(syncs[0]),
                static_cast<unsigned long long>(syncs[1]));
    EXPECT_EQ(syncs[0], syncs[1]);
    EXPECT_LE(syncs[1], 16u);
  }
}

// A full FAT16 volume grown to twice its size: the larger FAT pushes the data area over clusters
// that hold data. With its FAT written as it goes the volume has no room to move them to and
// nothing changes; restored (no attribute file: FAT writes wait for the switch) it grows first and
// moves them into the clusters the growth adds.
TEST_F(FatResize, DeferredVolumeGrowsBeforeItsDataMove) {
  for (bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "FAT writes deferred" : "FAT written as it goes");
    const std::string image = Build(kFat16, "full.img", 8);
    ASSERT_FALSE(image.empty());
    std::uint64_t freeBytes = 0;
    ASSERT_EQ(ZK_OK, RunOnImage(
                         image,
                         [&](FAT_FILESYSTEM* v) {
                           const std::uint32_t free = FatInfoCountFreeClusters(v->GetFatInfo());
                           freeBytes = std::uint64_t{free - 6} * v->GetClusterBytes();
                           return ZK_OK;
                         },
                         -1, false, nullptr));
    int status = -1;
    RunCommand("head -c " + std::to_string(freeBytes) + " /dev/urandom > " + (dir_ / "fill") +
                   " && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@1M " + (dir_ / "fill") + " ::/FILL.BIN",
               &status);
    ASSERT_EQ(0, status);
    const FILE_HASHES before = Hashes(image);
    const auto md5 = RunCommand("md5sum < " + image);
    std::uint32_t size = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) -> ZKRESULT {
          // Without an attribute file the volume is taken as restored; the limits then offer the
          // growth, which the test asks of both.
          if (ZKRESULT e = v->DetectEaFile()) return e;
          EXPECT_TRUE(v->IsDeferredFat());
          FAT_LIMITS limits;
          if (ZKRESULT e = GetGeometryLimits(v, &limits, 0, 1, 0)) return e;
          limits.SetSize(2 * 48 * 2048, 1);
          limits.SetClusterSize(v->GetClusterBytes());
          limits.SetFatType(FAT_LIMITS_FAT16);
          size = limits.GetSize();
          EXPECT_GT(size, 3u * 48 * 2048 / 2);
          if (!restored) v->SetDeferredFat(false);
          return v->ChangeGeometry(&limits, 0);
        },
        -1, false, nullptr);
    if (!restored) {
      EXPECT_NE(ZK_OK, r);
      EXPECT_EQ(md5, RunCommand("md5sum < " + image));
      continue;
    }
    ASSERT_EQ(ZK_OK, r);
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(size, parts[0]->sectorCount);
    zkLibClose();
    UseDiskMap(nullptr);
    EXPECT_EQ(size, zktest::ReadLayout(image, partitionOffset_).totalSectors);
    EXPECT_EQ("", RecoverAndCheck(image, {}, false));
    ExpectClean(image, "");
    EXPECT_EQ(before, Hashes(image));
  }
}

// Every cut of a shrink that moves the data behind the new end, and of a conversion that empties
// the front for the larger FAT32 system area: after recovery fsck.fat accepts the volume and every
// file is the old or the new one, except for cuts inside the switch itself (the documented window:
// from the first directory sector written in the new numbering to the new boot sector).
class FatResizeCuts : public FatResize {
 protected:
  // Without `window` every cut, the switch's too, must leave the old or the new volume.
  void Harness(const VOLUME& v, int files, int behind, const CHANGE& c, bool window = true) {
    const std::string pristine = Build(v, "pristine.img", files, behind);
    ASSERT_FALSE(pristine.empty());
    if (window) lossWindow_ = [] { return std::make_pair(g_switchBegin - g_opStart, g_switchEnd - g_opStart); };
    HARNESS_REPORT report;
    const OPERATION change = Change(c);
    RunCrashHarness(
        pristine,
        [&](FAT_FILESYSTEM* volume) {
          g_opStart = WriteRequestCount();
          return change(volume);
        },
        &report);
    std::printf("%llu writes, %u cuts checked, window of %llu writes [%llu, %llu), %u cuts in it\n",
                static_cast<unsigned long long>(report.writes), report.cuts,
                static_cast<unsigned long long>(report.windowEnd - report.windowFirst),
                static_cast<unsigned long long>(report.windowFirst), static_cast<unsigned long long>(report.windowEnd),
                report.windowCuts);
    if (!window) return;
    EXPECT_GT(report.windowFirst, 10u) << "the relocation before the switch moved nothing";
    EXPECT_LT(report.windowEnd, report.writes + 1);
  }
};

TEST_F(FatResizeCuts, Shrink) { Harness(VOLUME{16, 4, 16, 0}, 8, 9000, CHANGE{0, 0, 0}); }

TEST_F(FatResizeCuts, Fat16ToFat32) { Harness(VOLUME{16, 4, 36, 10}, 8, 0, CHANGE{1, 512, 3}); }

// A growth that copies the runs of the larger clusters into the added room: a cut anywhere, inside
// the copies or the switch, leaves the old volume or the new one.
TEST_F(FatResizeCuts, GrowthWithLargerClusters) {
  Harness(VOLUME{32, 1, 40, 48}, 8, 0, CHANGE{-1, 1024, 0}, false);
  Harness(VOLUME{32, 1, 40, 48}, 8, 0, CHANGE{-1, 4096, 2}, false);
}

// Sets bytes of the entry named `shortName` (11 characters) in a FAT12/16 root; false when absent.
// With `rename` the entry's 11 name bytes become those instead.
bool PatchRootEntry(const std::string& image, std::uint64_t offset, const char* shortName, std::uint32_t at,
                    std::uint16_t value, const char* rename = nullptr) {
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, offset);
  const std::uint64_t root = offset + std::uint64_t{l.reserved + l.fats * l.fatSectors} * 512;
  const auto bytes = zktest::ReadFileRange(image, root, std::size_t{l.rootSectors} * 512);
  for (std::size_t e = 0; e + 32 <= bytes.size(); e += 32)
    if (std::memcmp(&bytes[e], shortName, 11) == 0) {
      const std::uint8_t v[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
      zktest::WriteFileRange(image, root + e + at, v, 2);
      if (rename) zktest::WriteFileRange(image, root + e, rename, 11);
      return true;
    }
  return false;
}

// A start cluster that cannot be translated fails the change before anything of the new geometry
// is written: the partition keeps its size and its table type, the volume its layout.
TEST_F(FatResize, NothingWrittenLeavesSizeAndType) {
  const std::string image = Build(kFat16, "untranslatable.img", 8);
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  ASSERT_TRUE(PatchRootEntry(image, partitionOffset_, "ONE     BIN", 26,
                             static_cast<std::uint16_t>(l.clusters + 40)));
  const auto bootBefore = zktest::ReadFileRange(image, partitionOffset_, 512);
  EXPECT_EQ(ERR_UNTRANSLATABLE_CLUSTER, RunOnImage(image, Change({-1, 0, 0}), -1, false, nullptr));
  const auto parts = OpenPartitions(image);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(48u * 2048, parts[0]->sectorCount);
  EXPECT_EQ(0x06, parts[0]->typeByte);
  zkLibClose();
  UseDiskMap(nullptr);
  EXPECT_EQ(bootBefore, zktest::ReadFileRange(image, partitionOffset_, 512));
}

// On FAT12/16 the high word of an entry is an OS/2 attribute handle; on FAT32 it is the high word of
// the start cluster. A conversion clears the handles, also of entries without clusters.
TEST_F(FatResize, AttributeHandlesDoNotBecomeClusterNumbers) {
  const std::string image = Build(VOLUME{16, 4, 48, 0}, "handles.img", 8);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(PatchRootEntry(image, partitionOffset_, "F3      BIN", 20, 7));
  ASSERT_TRUE(PatchRootEntry(image, partitionOffset_, "EMPTY      ", 20, 9));
  const FILE_HASHES before = Hashes(image);
  Apply(image, {1, 512, 3}, 32, 1, before);
}

// Growing 1 KB clusters to 2 KB: chains paired on even clusters keep phase 0; behind a file of one
// cluster the pairs begin on odd clusters and the phase becomes 1; either way the change keeps
// every file.
TEST_F(FatResize, ClusterPhaseFollowsThePairs) {
  for (bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "pairs on odd clusters" : "pairs on even clusters");
    const std::string image = PartitionedImage(shifted ? "odd.img" : "even.img", 50 * 2048, ",40MiB,6\\n");
    ASSERT_FALSE(image.empty());
    const std::string i = " -i " + image + "@@1M ";
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F 16 -s 2 --offset 2048 " +
                         image + " " + std::to_string(40 * 1024) + " >/dev/null; cd " + dir_.path() + "; ";
    if (shifted) script += "head -c 700 /dev/urandom > a; mcopy" + i + "a ::/A.BIN; ";
    script += "for n in 1 2 3 4 5 6; do head -c $((n * 8192)) /dev/urandom > f; mcopy" + i + "f ::/F$n.BIN; done";
    int status = -1;
    ASSERT_EQ("", RunCommand(script + " 2>&1", &status));
    ASSERT_EQ(0, status);
    const FILE_HASHES before = Hashes(image);
    std::uint32_t phase = 99;
    ASSERT_EQ(ZK_OK, RunOnImage(
                         image,
                         [&](FAT_FILESYSTEM* v) {
                           phase = v->FindBestClusterPhase(4);
                           return ZK_OK;
                         },
                         -1, false, nullptr));
    EXPECT_EQ(shifted ? 1u : 0u, phase);
    Apply(image, {1, 2048, 0}, 16, 4, before);
  }
}

// A volume with an OS/2 attribute file ("EA DATA. SF": a header sector whose words 16 on are the
// group bases, a table of cluster offsets, the attribute sets) changes its cluster size: the file
// is re-laid for the new clusters and put in place after the switch; its sets keep their bytes.
TEST_F(FatResize, AttributeFileFollowsTheClusterSize) {
  const std::uint32_t clusterBytes = 1024;
  std::vector<std::uint8_t> ea(4 * clusterBytes, 0);
  std::memcpy(ea.data(), "ED", 2);
  for (std::uint32_t g = 0; g < 240; ++g) zk::StoreLE16(&ea[32 + 2 * g], g == 0 ? 1 : 4);
  for (std::size_t at = 512; at < clusterBytes; at += 2) zk::StoreLE16(&ea[at], 0xFFFF);
  zk::StoreLE16(&ea[512], 0);  // entry 0: the set right behind the table, three clusters long
  std::memset(&ea[clusterBytes], 0x5A, 3 * clusterBytes);
  zk::StoreLE16(&ea[clusterBytes + 26], 2500 - 26);
  const std::string image = Build(VOLUME{16, 2, 48, 0}, "ea.img", 8);
  ASSERT_FALSE(image.empty());
  RunCommand("touch " + (dir_ / "eafile"));
  zktest::WriteFileRange(dir_ / "eafile", 0, ea.data(), ea.size());
  int status = -1;
  RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@1M " + (dir_ / "eafile") + " ::/EADATA.SF 2>&1", &status);
  ASSERT_EQ(0, status);
  // Its short name has a blank inside, which mtools does not write: the entry is renamed in place.
  ASSERT_TRUE(PatchRootEntry(image, partitionOffset_, "EADATA  SF ", 0, 0x4145, "EA DATA  SF"));
  // The attribute file itself is compared by its contents below, not by its hash.
  auto withoutEa = [](FILE_HASHES h) {
    for (auto it = h.begin(); it != h.end();) it = it->first.rfind("./EA", 0) == 0 ? h.erase(it) : std::next(it);
    return h;
  };
  const FILE_HASHES before = withoutEa(Hashes(image));
  std::uint32_t asked = 0;
  ASSERT_EQ(ZK_OK, RunOnImage(image, Change({1, 2048, 0}, &asked), -1, false, nullptr));
  EXPECT_EQ(4u, zktest::ReadLayout(image, partitionOffset_).sectorsPerCluster);
  ExpectClean(image, "");
  const FILE_HASHES all = Hashes(image);
  EXPECT_EQ(0u, all.count("./^DATA.MAG"));
  EXPECT_EQ(before, withoutEa(all));
  // The set: its offset now counts 2 KB clusters, its bytes are where that offset says.
  RunCommand("rm -f " + (dir_ / "back") + "; MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + "@@1M '::/EA DATA. SF' " +
             (dir_ / "back"));
  const auto back = zktest::ReadFileRange(dir_ / "back", 0, 1 << 20);
  ASSERT_GE(back.size(), 2u * 2048);
  const std::uint32_t base = zk::LoadLE16(&back[32]);
  const std::uint32_t offset = zk::LoadLE16(&back[512]);
  const std::size_t set = std::size_t{base + offset} * 2048;
  ASSERT_LT(set + 2500, back.size() + 1);
  EXPECT_EQ(2500u - 26, zk::LoadLE16(&back[set + 26]));
  EXPECT_EQ(0x5A, back[set + 2499]);
}

}  // namespace
