// The FAT cluster mover and the range evacuation on volumes made by mkfs.fat in sfdisk-laid disks
// and filled by mtools (fragmented files, directories of several clusters, a FAT32 root of
// several clusters): contents, fsck.fat, plan checks, loops through temporaries, and every cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/fat/fat_mover.h"
#include "engine/fs/partition_limits.h"
#include "foundation/progress.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"

namespace {

using zktest::FILE_HASHES;
using zktest::RunCommand;

struct VOLUME {
  int bits;
  const char* type;  // partition table type for sfdisk
  std::uint32_t mib;
};

class FatMover : public zktest::FatCrashFixture {
 protected:
  // A disk whose one partition holds a filled FAT volume. `files` scales the number of entries.
  std::string Build(const VOLUME& v, const std::string& name, int files = 40) {
    const std::string image =
        PartitionedImage(name, (std::uint64_t{v.mib} + 1) * 2048, std::string(",,") + v.type + "\\n");
    if (image.empty()) return image;
    const std::string d = dir_.path();
    const std::string i = " -i " + image + "@@1M ";
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F " +
                         std::to_string(v.bits) + " --offset 2048 " + image + " " + std::to_string(v.mib * 1024) +
                         " >/dev/null; cd " + d + "; ";
    script += "head -c 40000 /dev/urandom > f1; head -c 33000 /dev/urandom > f2; head -c 40000 /dev/urandom > f3; "
              "head -c 150000 /dev/urandom > big; head -c 1500 /dev/urandom > small; ";
    // A fragmented file: it fills the hole F2.BIN leaves and goes on behind F3.BIN.
    script += "mcopy" + i + "f1 ::/F1.BIN; mcopy" + i + "f2 ::/F2.BIN; mcopy" + i + "f3 ::/F3.BIN; mdel" + i +
              "::/F2.BIN; mcopy" + i + "big ::/FRAG.BIN; ";
    script += "mmd" + i + "::/DIR1; mmd" + i + "::/DIR1/SUB; mmd" + i + "::/DIR1/SUB/DEEP; ";
    script += "for n in $(seq 1 " + std::to_string(files) + "); do head -c $((n * 700)) /dev/urandom > s; mcopy" +
              i + "s \"::/DIR1/A file with a long name number $n.dat\"; done; ";
    script += "for n in $(seq 1 " + std::to_string(files / 4) + "); do mcopy" + i +
              "small \"::/Root entry with a long name $n.txt\"; mcopy" + i + "small \"::/DIR1/SUB/DEEP/d$n\"; done; ";
    script += "mcopy" + i + "f1 ::/DIR1/SUB/LAST.BIN 2>&1";
    int status = -1;
    const std::string out = RunCommand(script, &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  // The start cluster of a short name in a directory (0: the root).
  static std::uint32_t StartOf(FAT_FILESYSTEM* v, std::uint32_t dir, const char* shortName) {
    std::uint32_t found = 0;
    v->ForEachEntry(dir, [&](const DIR_ENTRY_AT& at) {
      if (std::memcmp(at.entry->name, shortName, 11) != 0) return true;
      found = v->GetStartCluster(*at.entry);
      return false;
    });
    return found;
  }

  std::uint32_t BootRootCluster(const std::string& image) {
    const auto s = zktest::ReadFileRange(image, partitionOffset_, 512);
    return zktest::Le32(&s[44]);
  }
};

const VOLUME kFat16{16, "6", 40};
const VOLUME kFat32{32, "c", 64};
const VOLUME kFat32Small{32, "c", 40};  // the smallest FAT32 of 512-byte clusters mkfs.fat makes, for many runs

// Evacuating ranges from the front, from the middle and at the end of filled volumes keeps every
// file, leaves the range empty and the volume clean; the FAT32 root follows into the free space.
TEST_F(FatMover, EvacuatedRangesKeepEveryFile) {
  struct CASE {
    VOLUME v;
    double from, to;  // the range as fractions of the used area's end
    bool rootMoves;
  };
  for (const CASE& c : {CASE{kFat16, 0.0, 0.6, false}, CASE{kFat32, 0.0, 0.6, true}, CASE{kFat16, 0.3, 0.7, false},
                        CASE{kFat32, 0.4, 1.0, false}}) {
    const std::string trace = "FAT" + std::to_string(c.v.bits) + " [" + std::to_string(c.from) + ", " +
                              std::to_string(c.to) + "]";
    const std::string image = Build(c.v, "evacuate.img");
    ASSERT_FALSE(image.empty()) << trace;
    const FILE_HASHES before = Hashes(image);
    ASSERT_GT(before.size(), 40u);
    std::uint32_t first = 0, last = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          const std::uint32_t end = v->GetFatInfo()->fat->GetLastUsedCluster();
          first = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(end * c.from));
          last = static_cast<std::uint32_t>(end * c.to);
          EXPECT_GT(v->CountUsedInRange(first, last), 20u) << trace;
          return v->FreeClusterRange(first, last);
        },
        -1, false, nullptr);
    ASSERT_EQ(ZK_OK, r) << trace;
    ExpectClean(image, trace);
    EXPECT_EQ(before, Hashes(image)) << trace;
    if (c.rootMoves) {
      EXPECT_GT(BootRootCluster(image), last) << trace;
    }
    RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          EXPECT_EQ(0u, v->CountUsedInRange(first, last)) << trace;
          return ZK_OK;
        },
        -1, false, nullptr);
  }
}

// Plans that cannot be carried out are refused before anything is written.
TEST_F(FatMover, InvalidPlansAreRefusedBeforeAnyWrite) {
  const std::string image = Build(kFat16, "plans.img", 8);
  ASSERT_FALSE(image.empty());
  struct CASE {
    const char* what;
    // Fills the map from the volume's used and free clusters (u: used, f: free).
    std::function<void(MOVE_MAP*, std::uint32_t u1, std::uint32_t u2, std::uint32_t f1, std::uint32_t last)> plan;
  };
  const CASE cases[] = {
      {"a free source", [](MOVE_MAP* m, auto, auto, std::uint32_t f1, auto) { m->SetNextCluster(f1, f1 + 1, 0); }},
      {"a target beyond the last cluster",
       [](MOVE_MAP* m, std::uint32_t u1, auto, auto, std::uint32_t last) { m->SetNextCluster(u1, last + 1, 0); }},
      {"two moves to one target",
       [](MOVE_MAP* m, std::uint32_t u1, std::uint32_t u2, std::uint32_t f1, auto) {
         m->SetNextCluster(u1, f1, 0);
         m->SetNextCluster(u2, f1, 0);
       }},
      {"an occupied target that stays",
       [](MOVE_MAP* m, std::uint32_t u1, std::uint32_t u2, auto, auto) { m->SetNextCluster(u1, u2, 0); }},
  };
  for (const CASE& c : cases) {
    std::uint64_t writes = 99;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          FAT_BLOCKS* fat = v->GetFatInfo()->fat;
          const std::uint32_t u1 = StartOf(v, 0, "F1      BIN");
          const std::uint32_t u2 = StartOf(v, 0, "F3      BIN");
          const std::uint32_t f1 = fat->GetNextFreeCluster(2);
          MOVE_MAP map(v->GetClusterLimit());
          EXPECT_EQ(ZK_OK, map.CreateMap());
          c.plan(&map, u1, u2, f1, v->GetLastCluster());
          EXECUTOR_FAT executor(v);
          return executor.Execute(&map);
        },
        -1, false, &writes);
    EXPECT_EQ(ERR_MOVE_PLAN_INVALID, r) << c.what;
    EXPECT_EQ(0u, writes) << c.what;
  }
  // Ten used clusters in the range and nine free outside it: no room, nothing changes.
  std::uint64_t writes = 99;
  const ZKRESULT r = RunOnImage(
      image,
      [](FAT_FILESYSTEM* v) {
        FAT_BLOCKS* fat = v->GetFatInfo()->fat;
        const std::uint32_t first = fat->GetNextUsedCluster(2);
        std::uint32_t last = first, used = 0;
        for (std::uint32_t c = first; used < 10; ++c)
          if (fat->IsUsed(c)) {
            ++used;
            last = c;
          }
        EXPECT_EQ(10u, v->CountUsedInRange(first, last));
        // Only nine free clusters are left outside the range (taken in memory only).
        std::uint32_t keep = 9;
        for (std::uint32_t c = fat->GetNextFreeCluster(2); c != kNoCluster; c = fat->GetNextFreeCluster(c + 1)) {
          if (c >= first && c <= last) continue;
          if (keep > 0) {
            --keep;
            continue;
          }
          fat->SetNextCluster(c, FAT_EOC, 1);
        }
        return v->FreeClusterRange(first, last);
      },
      -1, false, &writes);
  EXPECT_EQ(ERR_NO_DISK_SPACE, r);
  EXPECT_EQ(0u, writes);
}

// Moves into clusters that other moves vacate: a loop of three clusters of one file and a chain
// ending in a free cluster, with a queue large enough for the loop, and with one so small that the
// loop is broken through a temporary; the file reads the same and the volume stays clean.
// Volumes too large for a flat copy of the plan read it from the map: both ways, too.
TEST_F(FatMover, LoopsAndChainsMoveThroughTemporaries) {
  for (const auto& [queue, flat] : {std::pair{0u, true}, {2u, true}, {0u, false}, {2u, false}}) {
    const std::string trace =
        std::string(queue ? "queue of 2" : "queue by memory") + (flat ? ", flat plan" : ", plan in the map");
    const std::string image = Build(kFat16, "loops.img", 8);
    ASSERT_FALSE(image.empty());
    const FILE_HASHES before = Hashes(image);
    std::uint32_t broken = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          FAT_BLOCKS* fat = v->GetFatInfo()->fat;
          std::uint32_t c[6];
          c[0] = StartOf(v, 0, "F1      BIN");
          for (int k = 1; k < 6; ++k) c[k] = fat->GetNextCluster(c[k - 1]);
          MOVE_MAP map(v->GetClusterLimit());
          EXPECT_EQ(ZK_OK, map.CreateMap());
          // Loop c0 -> c1 -> c2 -> c0; chain c5 -> c4 -> c3 -> a free cluster.
          map.SetNextCluster(c[0], c[1], 0);
          map.SetNextCluster(c[1], c[2], 0);
          map.SetNextCluster(c[2], c[0], 0);
          map.SetNextCluster(c[5], c[4], 0);
          map.SetNextCluster(c[4], c[3], 0);
          map.SetNextCluster(c[3], fat->GetNextFreeCluster(2), 0);
          EXECUTOR_FAT executor(v);
          executor.SetQueueLimit(queue);
          if (!flat) executor.SetFlatPlanLimit(0);
          const ZKRESULT result = executor.Execute(&map);
          broken = executor.GetBrokenLoops();
          EXPECT_EQ(6u, executor.GetMovedClusters() - broken) << trace;
          EXPECT_EQ(c[1], StartOf(v, 0, "F1      BIN")) << trace;
          // Every move done, the temporaries' included: the map is empty.
          EXPECT_EQ(0u, map.CountUsedClusters(2, map.GetValidClusters() - 1)) << trace;
          return result;
        },
        -1, false, nullptr);
    ASSERT_EQ(ZK_OK, r) << trace;
    EXPECT_EQ(queue ? 1u : 0u, broken) << trace;
    ExpectClean(image, trace);
    EXPECT_EQ(before, Hashes(image)) << trace;
  }
}

// A loop with no free cluster to pass through: longer than the queue it is refused before any
// I/O; when it fits the queue, the round moves nothing and the plan ends as stuck.
TEST_F(FatMover, LoopOnAFullVolume) {
  const std::string image = Build(kFat16, "full.img", 4);
  ASSERT_FALSE(image.empty());
  for (const auto& [queue, flat] : {std::pair{2u, true}, {0u, true}, {2u, false}, {0u, false}}) {
    SCOPED_TRACE(std::string(queue ? "queue of 2" : "queue by memory") + (flat ? ", flat plan" : ", plan in the map"));
    std::uint64_t writes = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          FAT_BLOCKS* fat = v->GetFatInfo()->fat;
          const std::uint32_t a = StartOf(v, 0, "F1      BIN");
          const std::uint32_t b = fat->GetNextCluster(a), c = fat->GetNextCluster(b);
          // The volume is full (in memory only: nothing is written before the plan is refused);
          // with the queue by memory, one cluster is left to take the last cluster of another
          // file in a move that can be made.
          const std::uint32_t spare = queue == 0 ? fat->GetNextFreeCluster(2) : kNoCluster;
          for (std::uint32_t f = fat->GetNextFreeCluster(2); f != kNoCluster; f = fat->GetNextFreeCluster(f + 1))
            if (f != spare) fat->SetNextCluster(f, FAT_EOC, 1);
          std::uint32_t tail = StartOf(v, 0, "F3      BIN");
          EXPECT_NE(0u, tail);
          while (fat->GetNextCluster(tail) < FAT_EOC) tail = fat->GetNextCluster(tail);
          MOVE_MAP map(v->GetClusterLimit());
          EXPECT_EQ(ZK_OK, map.CreateMap());
          map.SetNextCluster(a, b, 0);
          map.SetNextCluster(b, c, 0);
          map.SetNextCluster(c, a, 0);
          if (queue == 0) map.SetNextCluster(tail, spare, 0);
          EXECUTOR_FAT executor(v);
          executor.SetQueueLimit(queue);
          if (!flat) executor.SetFlatPlanLimit(0);
          const ZKRESULT result = executor.Execute(&map);
          if (queue == 0) {
            // The move that was made leaves the map; the stuck loop stays in it as planned.
            EXPECT_EQ(0u, map.GetNextCluster(tail));
            EXPECT_EQ(b, map.GetNextCluster(a));
            EXPECT_EQ(c, map.GetNextCluster(b));
            EXPECT_EQ(a, map.GetNextCluster(c));
            EXPECT_EQ(3u, map.CountUsedClusters(2, map.GetValidClusters() - 1));
          }
          return result;
        },
        -1, false, &writes);
    if (queue == 2) {
      EXPECT_EQ(ERR_MOVE_PLAN_INVALID, r);
      EXPECT_EQ(0u, writes);
    } else {
      EXPECT_EQ(ERR_CLUSTERS_NOT_MOVED, r);
    }
  }
}

// The limits measured on a filled volume, by chains and by file sizes, offer its present size at
// its present cluster size and type, and nothing below what its data take.
TEST_F(FatMover, GeometryLimitsOfAFilledVolume) {
  const std::string image = Build(kFat16, "limits.img", 8);
  ASSERT_FALSE(image.empty());
  for (std::uint32_t byFiles : {0u, 1u}) {
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          FAT_LIMITS limits;
          const std::uint32_t code = GetGeometryLimits(v, &limits, byFiles, 0, 0);
          EXPECT_EQ(0u, code) << byFiles;
          std::uint32_t minimum = 0, maximum = 0;
          EXPECT_TRUE(limits.GetRange(FAT_LIMITS_FAT16, v->GetClusterBytes(), &minimum, &maximum)) << byFiles;
          const std::uint32_t data = v->CountUsedClusters() * v->GetSectorsPerCluster();
          EXPECT_LE(minimum, v->GetTotalSectors()) << byFiles;
          EXPECT_GE(maximum, v->GetTotalSectors()) << byFiles;
          EXPECT_GE(minimum, data) << byFiles;
          return ZK_OK;
        },
        -1, false, nullptr);
    EXPECT_EQ(ZK_OK, r);
  }
}

// What a user interface sees of the levels, and which texts the levels asked for.
class LEVEL_WATCH : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t levels, std::uint32_t textChanged,
                         std::uint32_t) override {
    if (kind != PROGRESS_KIND_CHANGED) return PROGRESS_ANSWER_CONTINUE;
    deepest = std::max<std::uint32_t>(deepest, static_cast<std::uint32_t>(levels));
    // The deepest titled level took a new title.
    if (levels >= 2 && (textChanged >> (levels - 1) & 1)) ++innerTitles;
    return PROGRESS_ANSWER_CONTINUE;
  }
  std::uint32_t deepest = 0, innerTitles = 0;
};
std::vector<std::uint32_t> g_textsAsked;
std::string RecordText(std::uint32_t id) {
  g_textsAsked.push_back(id);
  return "text " + std::to_string(id);
}

// A move of 150,000 clusters shows two levels below the caller's: the whole move, and one titled
// with the moving-clusters text for each percent, made again as each percent begins. A move of
// 1,000 clusters shows the whole move only.
TEST_F(FatMover, LargeMovesShowAnInnerLevelPerPercent) {
  // FAT32 of 512-byte clusters: room for the big file twice.
  const std::string image = PartitionedImage("large.img", 330 * 2048, ",,c\\n");
  ASSERT_FALSE(image.empty());
  const std::string i = " -i " + image + "@@1M ";
  int status = -1;
  const std::string out = RunCommand("set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F 32 -s 1 --offset 2048 " +
                                         image + " " + std::to_string(329 * 1024) + " >/dev/null; cd " + dir_.path() +
                                         "; head -c 512000 /dev/urandom > small; head -c 76800000 /dev/zero > big; mcopy" +
                                         i + "small ::/SMALL.BIN; mcopy" + i + "big ::/BIG.BIN 2>&1",
                                     &status);
  ASSERT_EQ(0, status) << out;
  const struct {
    const char* name;
    std::uint32_t clusters;
    bool inner;
  } cases[] = {{"SMALL   BIN", 1000, false}, {"BIG     BIN", 150000, true}};
  std::uint32_t oneLevel = 0;  // the titled levels the small move shows
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LEVEL_WATCH watch;
    watch.levelsShown = 3;
    theProgressInfo = &watch;
    SetProgressTextLookup(&RecordText);
    g_textsAsked.clear();
    std::uint32_t moved = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          PROGRESS caller;
          caller.SetText("moving a file");
          const std::uint32_t first = StartOf(v, 0, c.name);
          EXPECT_EQ(c.clusters, v->CountUsedInRange(first, first + c.clusters - 1));
          MOVE_MAP map(v->GetClusterLimit());
          if (ZKRESULT e = map.CreateMap()) return e;
          FAT_BLOCKS* fat = v->GetFatInfo()->fat;
          // Every cluster to the free clusters behind the big file.
          std::uint32_t target = first + 150000;
          for (std::uint32_t k = 0; k < c.clusters; ++k) {
            target = fat->GetNextFreeCluster(target + 1);
            if (target == kNoCluster) return ERR_NO_DISK_SPACE;
            map.SetNextCluster(first + k, target, 0);
          }
          EXECUTOR_FAT executor(v);
          const ZKRESULT e = executor.Execute(&map);
          moved = executor.GetMovedClusters();
          return e;
        },
        -1, false, nullptr);
    theProgressInfo = nullptr;
    SetProgressTextLookup(nullptr);
    ASSERT_EQ(ZK_OK, r);
    EXPECT_EQ(c.clusters, moved);
    const auto titles = std::count(g_textsAsked.begin(), g_textsAsked.end(), kMovingClustersText);
    if (c.inner) {
      EXPECT_EQ(oneLevel + 1, watch.deepest);
      EXPECT_GE(titles, 90);
      EXPECT_LE(titles, 100);
      EXPECT_GE(watch.innerTitles, 90u);
    } else {
      oneLevel = watch.deepest;
      EXPECT_GE(oneLevel, 1u);
      EXPECT_EQ(0, titles);
    }
  }
  ExpectClean(image, "");
}

// Files shifted up by a few clusters (what a cluster alignment asks for) form interleaved move
// chains through each other's clusters; they move in rounds of adjacent clusters, each round a
// few dozen write requests, not one per cluster.
TEST_F(FatMover, ShiftedFilesMoveInLargeRequests) {
  const std::string pristine = PartitionedImage("shift.img", 41 * 2048, ",,c\\n");
  ASSERT_FALSE(pristine.empty());
  const std::string i = " -i " + pristine + "@@1M ";
  int status = -1;
  const std::string out = RunCommand("set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath +
                                         "; mkfs.fat -F 32 -s 1 --offset 2048 " + pristine + " " +
                                         std::to_string(40 * 1024) + " >/dev/null; cd " + dir_.path() +
                                         "; head -c 3000000 /dev/urandom > a; head -c 2500000 /dev/urandom > b; mcopy" +
                                         i + "a ::/A.BIN; mcopy" + i + "b ::/B.BIN 2>&1",
                                     &status);
  ASSERT_EQ(0, status) << out;
  const FILE_HASHES before = Hashes(pristine);
  for (std::uint32_t shift : {3u, 40u}) {
    const std::string trace = "shift " + std::to_string(shift);
    const std::string image = dir_.path() + "/shifted.img";
    int copied = -1;
    RunCommand("cp --sparse=always " + pristine + " " + image, &copied);
    ASSERT_EQ(0, copied) << trace;
    std::uint32_t planned = 0, moved = 0;
    std::uint64_t writes = 0;
    const ZKRESULT r = RunOnImage(
        image,
        [&](FAT_FILESYSTEM* v) {
          MOVE_MAP map(v->GetClusterLimit());
          if (ZKRESULT e = map.CreateMap()) return e;
          FAT_BLOCKS* fat = v->GetFatInfo()->fat;
          const std::uint32_t first = StartOf(v, 0, "A       BIN");
          const std::uint32_t last = fat->GetLastUsedCluster();
          EXPECT_EQ(0u, v->CountUsedInRange(last + 1, last + shift)) << trace;
          for (std::uint32_t c = first; c <= last; ++c)
            if (fat->IsUsed(c)) {
              map.SetNextCluster(c, c + shift, 0);
              ++planned;
            }
          // Rounds of at most 2,000 clusters, as on a volume whose clusters fill the memory budget.
          EXECUTOR_FAT executor(v);
          executor.SetQueueLimit(2000);
          const ZKRESULT e = executor.Execute(&map);
          moved = executor.GetMovedClusters();
          return e;
        },
        -1, false, &writes);
    ASSERT_EQ(ZK_OK, r) << trace;
    EXPECT_GT(planned, 10000u) << trace;
    EXPECT_EQ(planned, moved) << trace;
    EXPECT_LT(writes, 300u) << trace;  // one request per cluster or per chain would be thousands
    ExpectClean(image, trace);
    EXPECT_EQ(before, Hashes(image)) << trace;
  }
}

// Every cut of one FAT relocation, on FAT16 and on FAT32 (each a test of its own, so that they run
// side by side).
class FatMoverCuts : public FatMover, public ::testing::WithParamInterface<VOLUME> {};

// An evacuation that moves the FAT32 root, directories with subdirectories and a fragmented file
// leaves at most lost clusters at every cut, and every file readable as it was.
TEST_P(FatMoverCuts, EveryCutOfAnEvacuationKeepsTheFiles) {
  const std::string pristine = Build(GetParam(), "pristine.img", 12);
  ASSERT_FALSE(pristine.empty());
  HARNESS_REPORT report;
  RunCrashHarness(
      pristine,
      [](FAT_FILESYSTEM* volume) {
        const std::uint32_t end = volume->GetFatInfo()->fat->GetLastUsedCluster();
        return volume->FreeClusterRange(2, end / 2);
      },
      &report);
  // The copies, the journal of the batch's FAT and entry writes, its head, those writes in place,
  // the head cleared, and the type byte twice.
  EXPECT_GE(report.writes, 7u);
}

// A directory's first cluster and the first cluster of a file inside it trade places: both go
// through temporaries, and the directory's copy in flight must name the file's temporary. Every
// cut keeps both readable.
TEST_P(FatMoverCuts, EveryCutOfASwapOfADirectoryAndItsFile) {
  const std::string pristine = Build(GetParam(), "swap.img", 8);
  ASSERT_FALSE(pristine.empty());
  HARNESS_REPORT report;
  RunCrashHarness(
      pristine,
      [](FAT_FILESYSTEM* volume) {
        const std::uint32_t dir1 = StartOf(volume, 0, "DIR1       ");
        const std::uint32_t sub = StartOf(volume, dir1, "SUB        ");
        const std::uint32_t last = StartOf(volume, sub, "LAST    BIN");
        EXPECT_NE(0u, sub);
        EXPECT_NE(0u, last);
        MOVE_MAP map(volume->GetClusterLimit());
        if (ZKRESULT r = map.CreateMap()) return r;
        map.SetNextCluster(sub, last, 0);
        map.SetNextCluster(last, sub, 0);
        EXECUTOR_FAT executor(volume);
        return executor.Execute(&map);
      },
      &report);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatMoverCuts, ::testing::Values(kFat16, kFat32Small),
                         [](const ::testing::TestParamInfo<VOLUME>& info) {
                           return "FAT" + std::to_string(info.param.bits);
                         });

}  // namespace
