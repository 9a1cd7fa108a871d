// FAT volumes whose image was laid onto less room: the clusters beyond the new end were written
// into free clusters below it (by the test, as the restore and the partition copy do) and the
// volume's Resize follows the two run lists and shrinks. Volumes made by mkfs.fat with its
// defaults in sfdisk-laid disks and filled by mtools; every file's md5, fsck.fat, refused lists,
// and every cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/partition_tables.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_mover.h"
#include "engine/fs/fat/fat_resize.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::FILE_HASHES;
using zktest::RunCommand;

// How the test lays the clusters beyond the new end into the free ones below it.
struct LAYING {
  bool descending = false;        // receiving clusters taken from the top down (runs never continue)
  bool halves = false;            // each cluster listed as two runs of sectors
  std::vector<const char*> also;  // chains moved besides: "\\" is the FAT32 root, else a path
};

struct RELAID {
  COPY_EXTENT_LIST from, to;
  std::uint32_t oldSize = 0;
  std::uint32_t moved = 0;                    // clusters
  std::vector<std::uint32_t> sourceSectors;  // first sector of every moved cluster
};

std::uint64_t g_switchBegin = 0, g_switchEnd = 0, g_opStart = 0;
void Observe(bool begins) { (begins ? g_switchBegin : g_switchEnd) = WriteRequestCount(); }

class FatRelaid : public zktest::FatCrashFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  // A disk of `mib` MiB + 1 whose one partition (sfdisk's defaults) holds a volume of mkfs.fat's
  // defaults (FAT32 asked for with `fat32`). The files lie behind a filler deleted at the end, so
  // that they lie beyond the first `fillerMib` MiB.
  std::string Build(const std::string& name, bool fat32, std::uint32_t mib, std::uint32_t fillerMib, int files) {
    const std::string image = PartitionedImage(name, (std::uint64_t{mib} + 1) * 2048, fat32 ? ",,c\\n" : ",,6\\n");
    if (image.empty()) return image;
    const std::string i = " -i " + image + "@@1M ";
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat " +
                         (fat32 ? "-F 32 " : "") + "--offset 2048 " + image + " " + std::to_string(mib * 1024) +
                         " >/dev/null; cd " + dir_.path() + "; ";
    script += "head -c " + std::to_string(fillerMib) + "M /dev/zero > filler; mcopy" + i + "filler ::/FILLER; ";
    script += "head -c 40000 /dev/urandom > f1; head -c 33000 /dev/urandom > f2; head -c 150000 /dev/urandom > big; "
              "mcopy" + i + "f1 ::/F1.BIN; mcopy" + i + "f2 ::/F2.BIN; mcopy" + i + "f1 ::/F3.BIN; mdel" + i +
              "::/F2.BIN; mcopy" + i + "big ::/FRAG.BIN; ";
    script += "mmd" + i + "::/DIR1; mmd" + i + "::/DIR1/SUB; ";
    script += "for n in $(seq 1 " + std::to_string(files) + "); do head -c $((n * 900)) /dev/urandom > s; mcopy" + i +
              "s \"::/DIR1/A file with a long name number $n.dat\"; done; ";
    script += "for n in $(seq 1 " + std::to_string(files / 4) + "); do mcopy" + i +
              "f1 \"::/DIR1/SUB/d$n\"; mcopy" + i + "s \"::/Root entry with a long name $n.txt\"; done; ";
    script += "mdel" + i + "::/FILLER";
    int status = -1;
    const std::string out = RunCommand(script + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  // The first cluster of a path's chain ("\\": the FAT32 root).
  static std::uint32_t StartOf(FAT_FILESYSTEM* v, const char* path) {
    if (std::strcmp(path, "\\") == 0) return v->GetRootCluster();
    FAT_FILE_HANDLE* file = nullptr;
    if (v->FileOpen(path, &file, FAT_MASK_ANY) != ZK_OK) return 0;
    const std::uint32_t c = file->GetStartCluster();
    delete file;
    return c;
  }

  // Lays every used cluster that does not fit below newSize (and the chains of `laying.also`)
  // into free clusters below it, copying their sectors there, and lists the runs as the data
  // copy lists them.
  static ZKRESULT Lay(FAT_FILESYSTEM* v, std::uint32_t newSize, const LAYING& laying, RELAID* out) {
    const std::uint32_t first = v->GetFirstDataSector(), spc = v->GetSectorsPerCluster();
    const std::uint32_t lastInside = (newSize - first) / spc + 1;
    out->oldSize = v->GetTotalSectors();
    std::vector<std::uint32_t> sources;
    for (const char* path : laying.also)
      for (std::uint32_t c = StartOf(v, path); c >= 2 && c < 0x0FFFFFF7; c = v->GetNextCluster(c)) sources.push_back(c);
    for (std::uint32_t c = lastInside + 1; c <= v->GetLastCluster(); ++c)
      if (v->GetNextCluster(c) != 0 && std::find(sources.begin(), sources.end(), c) == sources.end())
        sources.push_back(c);
    std::vector<std::uint32_t> targets;
    for (std::uint32_t c = 2; c <= lastInside; ++c)
      if (v->GetNextCluster(c) == 0) targets.push_back(c);
    if (laying.descending) std::reverse(targets.begin(), targets.end());
    if (targets.size() < sources.size()) return ERR_NO_DISK_SPACE;
    std::vector<std::uint8_t> buffer(std::size_t{spc} * 512);
    bool failed = false;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::uint32_t s = v->ClusterToSector(sources[k]), t = v->ClusterToSector(targets[k]);
      if (ZKRESULT r = v->ReadSectors(buffer.data(), s, spc)) return r;
      if (ZKRESULT r = v->WriteSectors(buffer.data(), t, spc)) return r;
      const std::uint32_t half = laying.halves && spc > 1 ? spc / 2 : spc;
      for (std::uint32_t at = 0; at < spc && !failed; at += half) {
        out->from.Append(s + at, std::min(half, spc - at), &failed);
        if (!failed) out->to.Append(t + at, std::min(half, spc - at), &failed);
      }
      out->sourceSectors.push_back(s);
    }
    out->moved = static_cast<std::uint32_t>(sources.size());
    return failed ? ERR_OUT_OF_MEMORY : ZK_OK;
  }

  // With `cut` the partition first ends at the new size, as the restore and the copy make it: the
  // old places beyond it can no longer be read.
  static OPERATION ResizeFollowing(RELAID* relaid, std::uint32_t newSize, bool cut = false) {
    return [relaid, newSize, cut](FAT_FILESYSTEM* v) {
      if (cut)
        if (ZKRESULT r = SetPartitionSize(v->GetPI(), newSize)) return r;
      return v->Resize(relaid->oldSize, newSize, relaid->from.Head(), relaid->to.Head());
    };
  }
  // Overwrites the old places of the moved clusters, so that nothing can be read from them.
  void Scribble(const std::string& image, const RELAID& relaid, std::uint32_t spc) {
    const std::vector<std::uint8_t> junk(std::size_t{spc} * 512, 0xE5);
    for (std::uint32_t s : relaid.sourceSectors)
      zktest::WriteFileRange(image, partitionOffset_ + std::uint64_t{s} * 512, junk.data(), junk.size());
  }
};

// The runs continuing each other, interleaved (receiving clusters from the top down, every
// cluster in two runs), and with the FAT32 root and a directory among the moved clusters; the old
// places beyond the end cut off by the partition table or overwritten. Every file keeps its
// contents, fsck.fat is clean, the volume ends inside the new size.
TEST_F(FatRelaid, ResizeFollowsTheRunsAndShrinks) {
  const struct CASE {
    const char* name;
    bool fat32;
    std::uint32_t mib, fillerMib, newMib;
    LAYING laying;
    bool cutTable;  // else the old places are overwritten
  } cases[] = {
      {"continuing runs", false, 48, 30, 24, {}, true},
      {"interleaved runs", false, 48, 30, 24, {true, true, {}}, false},
      {"FAT32 root and a directory moved", true, 72, 50, 48, {false, false, {"\\", "\\DIR1"}}, true},
      {"FAT32 interleaved", true, 72, 50, 48, {true, true, {"\\DIR1\\SUB"}}, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Build("relaid.img", c.fat32, c.mib, c.fillerMib, 40);
    ASSERT_FALSE(image.empty());
    const FILE_HASHES before = Hashes(image);
    ASSERT_GT(before.size(), 40u);
    const std::uint32_t newSize = c.newMib * 2048;
    RELAID relaid;
    std::uint32_t spc = 0;
    ASSERT_EQ(ZK_OK, RunOnImage(
                         image,
                         [&](FAT_FILESYSTEM* v) {
                           spc = v->GetSectorsPerCluster();
                           return Lay(v, newSize, c.laying, &relaid);
                         },
                         -1, false, nullptr));
    ASSERT_GT(relaid.moved, 50u) << "the files do not lie beyond the new end";
    if (!c.cutTable) Scribble(image, relaid, spc);
    ASSERT_EQ(ZK_OK, RunOnImage(image, ResizeFollowing(&relaid, newSize, c.cutTable), -1, false, nullptr));
    const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
    EXPECT_EQ(c.fat32 ? 3 : 2, l.type);
    EXPECT_LE(l.totalSectors, newSize);
    EXPECT_GT(l.totalSectors + 2048 * 8, newSize);
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size());
    EXPECT_LE(parts[0]->sectorCount, newSize + 2048);
    EXPECT_GE(parts[0]->sectorCount, l.totalSectors);
    zkLibClose();
    UseDiskMap(nullptr);
    EXPECT_EQ("", RecoverAndCheck(image, {}, false));
    ExpectClean(image, c.name);
    EXPECT_EQ(before, Hashes(image));
  }
}

// Lists that do not describe whole clusters laid into free ones are refused before any write.
TEST_F(FatRelaid, UnusableListsAreRefusedBeforeAnyWrite) {
  const std::string image = Build("refused.img", false, 48, 30, 8);
  ASSERT_FALSE(image.empty());
  struct FACTS {
    std::uint32_t first = 0, spc = 0, used = 0, usedBeyond = 0, free = 0;
  } f;
  ASSERT_EQ(ZK_OK, RunOnImage(
                       image,
                       [&](FAT_FILESYSTEM* v) {
                         f.first = v->GetFirstDataSector();
                         f.spc = v->GetSectorsPerCluster();
                         f.used = v->GetFatInfo()->fat->GetNextUsedCluster(2);
                         for (std::uint32_t c = v->GetLastCluster(); c >= 2 && !f.usedBeyond; --c)
                           if (v->GetNextCluster(c) != 0) f.usedBeyond = c;
                         f.free = 3;
                         while (v->GetNextCluster(f.free) != 0) ++f.free;
                         return ZK_OK;
                       },
                       -1, false, nullptr));
  ASSERT_GE(f.spc, 2u);
  ASSERT_NE(0u, f.usedBeyond);
  auto sector = [&](std::uint32_t cluster, std::uint32_t at = 0) { return f.first + (cluster - 2) * f.spc + at; };
  using RUNS = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (first sector, sectors)
  const struct CASE {
    const char* why;
    RUNS from, to;
    ZKRESULT expected;
  } cases[] = {
      {"the receiving cluster is in use", {{sector(f.usedBeyond), f.spc}}, {{sector(f.used), f.spc}}, ERR_MOVE_PLAN_INVALID},
      {"one cluster to two places",
       {{sector(f.usedBeyond), 1}, {sector(f.usedBeyond, 1), 1}},
       {{sector(f.free), 1}, {sector(f.free + 1, 1), 1}},
       ERR_MOVE_PLAN_INVALID},
      {"another offset inside the cluster", {{sector(f.usedBeyond), 1}}, {{sector(f.free, 1), 1}}, ERR_MOVE_PLAN_INVALID},
      {"the lists differ in length", {{sector(f.usedBeyond), f.spc}}, {{sector(f.free), 1}}, ERR_MOVE_PLAN_INVALID},
      {"a run in the system area", {{0, 1}}, {{sector(f.free), 1}}, ERR_MOVE_PLAN_INVALID},
      {"a free cluster listed as moved", {{sector(f.free), f.spc}}, {{sector(f.free + 1), f.spc}}, ERR_MOVE_PLAN_INVALID},
      {"runs without their places", {{sector(f.usedBeyond), f.spc}}, {}, ERR_INVALID_PARAMETER},
  };
  const std::string md5 = RunCommand("md5sum < " + image);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.why);
    COPY_EXTENT_LIST from, to;
    bool failed = false;
    for (auto [s, n] : c.from) from.Append(s, n, &failed);
    for (auto [s, n] : c.to) to.Append(s, n, &failed);
    std::uint64_t writes = 99;
    EXPECT_EQ(c.expected, RunOnImage(
                              image,
                              [&](FAT_FILESYSTEM* v) {
                                return v->Resize(0, 24 * 2048, from.Head(), to.Head());
                              },
                              -1, false, &writes));
    EXPECT_EQ(0u, writes);
    EXPECT_EQ(md5, RunCommand("md5sum < " + image));
  }
}

// Every cut of a Resize that follows re-laid runs (the old places still on the disk, as after a
// cut the partition is taken back at its old size): after recovery fsck.fat finds at most lost
// clusters and every file is the old or the new one. The following of the runs has no window;
// the shrink after it has the switch's documented window (first directory sector written in the
// new numbering to the new boot sector).
TEST_F(FatRelaid, EveryCutRecovers) {
  SetGeometrySwitchObserver(&Observe);
  const std::string pristine = Build("pristine.img", false, 16, 10, 8);
  ASSERT_FALSE(pristine.empty());
  const std::uint32_t newSize = 10 * 2048;
  RELAID relaid;
  ASSERT_EQ(ZK_OK, RunOnImage(
                       pristine, [&](FAT_FILESYSTEM* v) { return Lay(v, newSize, LAYING{true, false, {"\\DIR1"}}, &relaid); },
                       -1, false, nullptr));
  ASSERT_GT(relaid.moved, 20u);
  lossWindow_ = [] { return std::make_pair(g_switchBegin - g_opStart, g_switchEnd - g_opStart); };
  HARNESS_REPORT report;
  const OPERATION resize = ResizeFollowing(&relaid, newSize);
  RunCrashHarness(
      pristine,
      [&](FAT_FILESYSTEM* v) {
        g_opStart = WriteRequestCount();
        return resize(v);
      },
      &report);
  SetGeometrySwitchObserver(nullptr);
  std::printf("%llu writes, %u cuts checked, window of %llu writes [%llu, %llu), %u cuts in it\n",
              static_cast<unsigned long long>(report.writes), report.cuts,
              static_cast<unsigned long long>(report.windowEnd - report.windowFirst),
              static_cast<unsigned long long>(report.windowFirst), static_cast<unsigned long long>(report.windowEnd),
              report.windowCuts);
  // The relinking comes before the window and is held to every rule.
  EXPECT_GE(report.windowFirst, 4u);
}

}  // namespace
