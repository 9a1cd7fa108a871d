// The disk helpers over sfdisk-laid disks (numbering round trips, counts, the CHS limit, emptying a
// disk with and without its question), the refusals of the disk-to-disk copy before it changes a
// disk, and whole-disk copies of a three-partition disk (FAT16, FAT32 and a logical FAT16, made by
// mkfs.fat and filled by mtools) onto a larger and a smaller disk through zkengine copy-disk,
// judged by sfdisk --verify, fsck.fat -n and every file's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/disk_copy_job.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_jobs.h"
#include "engine_fixture.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/op_object.h"
#include "engine/operations/partition_lookup.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

// Answers the engine's questions from a queue (then with No) and keeps every text asked.
class ScriptedBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char*, std::uint32_t) override {
    asked.emplace_back(text ? text : "", flags);
    if (answers.empty()) return MB_ANSWER_NO;
    const std::uint32_t a = answers.front();
    answers.pop_front();
    return a;
  }
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM) override {
    messages.push_back(code);
    return ZK_OK;
  }
  std::deque<std::uint32_t> answers;
  std::vector<std::pair<std::string, std::uint32_t>> asked;
  std::vector<std::uint32_t> messages;
};

std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path + " | cut -c1-32"); }
// A copy of the image to compare with later; Changed lists the first bytes that differ (offset,
// old and new value in octal), empty when none, in sector 0 and from 1 MiB on: the rest of the
// first track holds the engine's own preferences record, which it may rewrite on any run.
std::string Keep(const std::string& path) {
  RunCommand("cp " + path + " " + path + ".before");
  return path + ".before";
}
std::string Changed(const std::string& before, const std::string& path) {
  return RunCommand("cmp -l -n 512 " + before + " " + path + " 2>&1 | head -5; cmp -l -i 1048576 " + before + " " + path +
                    " 2>&1 | head -5");
}

class DiskHelpers : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    SetUIBridge(&bridge_);
  }
  void TearDown() override {
    if (started_) front_.Stop();
    if (theSwitchTable) theSwitchTable->Clear(SW_WFS);
    SetUIBridge(nullptr);
  }
  // The engine over the images; the geometry (heads, sectors per track) given to every disk when
  // not 0; every disk writable.
  void Start(const std::vector<std::string>& images, std::uint32_t heads = 0, std::uint32_t sectors = 0) {
    UseDisks(images);
    for (DISK_MAP_ENTRY& e : map_) {
      e.writable = true;
      e.heads = heads;
      e.sectorsPerTrack = sectors;
    }
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 0));
    ASSERT_EQ(ZK_OK, front_.Start());
    started_ = true;
  }
  static DRIVE_INFO* Disk(unsigned place) {
    DRIVE_INFO* d = nullptr;
    enGetDiskList(&d);
    for (; d && place > 1; --place) d = d->next;
    return place == 1 ? d : nullptr;
  }

  ScriptedBridge bridge_;
  EngineF6 front_;
  bool started_ = false;
};

// Primaries and logicals, an empty disk and one with free space behind its only partition.
TEST_F(DiskHelpers, NumbersRoundTripOverSeveralDisks) {
  const std::string a = Sfdisk("a.img", "label: dos\\n,8M,6\\n,8M,c\\n,,5\\n,6M,6\\n,,83\\n", 65536);
  const std::string b = Sfdisk("b.img", "label: dos\\n", 32768);
  const std::string c = Sfdisk("c.img", "label: dos\\n,10M,83\\n", 65536);
  Start({a, b, c});
  ASSERT_EQ(3u, GetDiskCount());
  std::uint32_t sum = 0;
  for (std::uint32_t d = 1; d <= 3; ++d) sum += GetPartitionCount(d, true, true);
  const std::uint32_t all = GetPartitionCount(0, true, true);
  EXPECT_EQ(sum, all);
  // Disk a: 2 primaries, the extended container and 2 logicals; free space counts only when asked.
  EXPECT_EQ(4u, GetPartitionCount(1, false, false));
  EXPECT_EQ(5u, GetPartitionCount(1, true, false));
  EXPECT_EQ(0u, GetPartitionCount(2, false, false));
  EXPECT_EQ(1u, GetPartitionCount(3, false, false));
  EXPECT_EQ(2u, GetPartitionCount(3, false, true));
  for (std::uint32_t n = 1; n <= all; ++n) {
    const std::uint32_t disk = GetDiskOfPartition(n);
    const std::uint32_t index = GetPartitionIndexOnDisk(n);
    ASSERT_NE(0u, disk) << n;
    EXPECT_EQ(n, GetGlobalPartitionIndex(disk, index)) << n;
  }
  EXPECT_EQ(0u, GetDiskOfPartition(all + 1));
  EXPECT_EQ(7u, GetGlobalPartitionIndex(0, 7));
  EXPECT_TRUE(bridge_.messages.empty());
  // A disk number past the list is reported and counts nothing.
  EXPECT_EQ(0u, GetPartitionCount(4, true, true));
  EXPECT_EQ(std::vector<std::uint32_t>{ERR_BAD_DRIVE_NUMBER}, bridge_.messages);
  EXPECT_DOUBLE_EQ(0.0, GetDiskSizeMB(4, 1));
  EXPECT_DOUBLE_EQ(Disk(1)->usableSectors / 2048.0, GetDiskSizeMB(1, 1));
}

// The MB below cylinder 1024 in whole MB, by geometry; a disk that does not exist has none.
TEST_F(DiskHelpers, ChsLimitInWholeMB) {
  const std::string a = Sfdisk("a.img", "label: dos\\n,8M,6\\n", 65536);
  const struct {
    std::uint32_t heads, sectors;
    double mb;
  } cases[] = {{255, 63, 8032.0}, {16, 63, 504.0}, {240, 63, 7560.0}};
  for (const auto& c : cases) {
    Start({a}, c.heads, c.sectors);
    double mb = -1;
    EXPECT_EQ(ZK_OK, GetDiskChsLimitMB(1, &mb)) << c.heads;
    EXPECT_EQ(c.mb, mb) << c.heads << "x" << c.sectors;
    mb = -1;
    EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, GetDiskChsLimitMB(2, &mb));
    EXPECT_EQ(0.0, mb);
    front_.Stop();
    started_ = false;
  }
}

// Without an extended partition nothing is asked, deleted or written.
TEST_F(DiskHelpers, DeleteLogicalWithoutExtendedChangesNothing) {
  const std::string a = Sfdisk("a.img", "label: dos\\n,8M,6\\n,8M,c\\n", 65536);
  const std::string before = Keep(a);
  Start({a});
  bridge_.answers = {MB_ANSWER_YES};
  EXPECT_EQ(ZK_OK, DeleteLogicalPartitions(1, 1));
  EXPECT_TRUE(bridge_.asked.empty());
  front_.Stop();
  started_ = false;
  EXPECT_EQ("", Changed(before, a));
}

// An empty disk is emptied without a question; a full one asks once, a No keeps every byte, a
// Yes leaves a table sfdisk accepts with nothing in it; with switch WFS sector 0 goes too.
TEST_F(DiskHelpers, DeleteAllAsksOnlyWhenThereIsSomethingToLose) {
  const std::string empty = Sfdisk("e.img", "label: dos\\n", 32768);
  const std::string full = Sfdisk("f.img", "label: dos\\n,8M,6\\n,,5\\n,6M,6\\n,,6\\n", 65536);
  const std::string fullBefore = Md5(full);
  Start({empty, full});
  EXPECT_EQ(ZK_OK, DeleteAllPartitions(1, 1));
  EXPECT_TRUE(bridge_.asked.empty());

  bridge_.answers = {MB_ANSWER_NO};
  EXPECT_EQ(ERR_USER_CANCELLED, DeleteAllPartitions(2, 1));
  EXPECT_EQ(1u, bridge_.asked.size());
  front_.Stop();
  started_ = false;
  EXPECT_EQ(fullBefore, Md5(full));

  Start({empty, full});
  bridge_.asked.clear();
  bridge_.answers = {MB_ANSWER_YES};
  EXPECT_EQ(ZK_OK, DeleteAllPartitions(2, 1));
  EXPECT_EQ(1u, bridge_.asked.size());
  EXPECT_EQ(0u, GetPartitionCount(2, true, false));
  front_.Stop();
  started_ = false;
  int status = -1;
  const std::string dump = RunCommand(kSbin + "sfdisk -d " + full + " 2>&1", &status);
  EXPECT_EQ(std::string::npos, dump.find("start=")) << dump;
  RunCommand(kSbin + "sfdisk --verify " + full + " 2>&1", &status);
  EXPECT_EQ(0, status);

  const std::string again = Sfdisk("g.img", "label: dos\\n,8M,6\\n", 65536);
  Start({again});
  theSwitchTable->Set(SW_WFS);
  EXPECT_EQ(ZK_OK, DeleteAllPartitions(1, 0));
  EXPECT_EQ(0u, Disk(1)->GetNtSignature());
  front_.Stop();
  started_ = false;
  EXPECT_EQ(std::string(512, '\0'), RunCommand("head -c 512 " + again));
}

// The copy refuses before anything changes: an item that is the target, an item on the disk a
// whole-disk copy would empty, no list, no target.
TEST_F(DiskHelpers, CopyRefusesSourcesOnTheTarget) {
  const std::string a = Sfdisk("a.img", "label: dos\\n,8M,6\\n,8M,c\\n", 65536);
  const std::string b = Sfdisk("b.img", "label: dos\\n,8M,6\\n", 65536);
  const std::string beforeA = Keep(a), beforeB = Keep(b);
  Start({a, b});
  PI* first = FindPi(Disk(1)->firstPi, 0, 0xFFFFFFFF, PI_KIND_PRIMARY);
  ASSERT_NE(nullptr, first);
  PI* second = FindPi(Disk(1)->firstPi, first->startSector + first->sectorCount, 0xFFFFFFFF, PI_KIND_PRIMARY);
  ASSERT_NE(nullptr, second);
  SELECTED_PARTITION items[2] = {};
  items[0].record = first;
  items[0].selectedSizeMB = first->sectorCount / 2048.0;
  items[0].next = &items[1];
  items[1].record = second;
  items[1].selectedSizeMB = second->sectorCount / 2048.0;
  bridge_.answers = {MB_ANSWER_YES, MB_ANSWER_YES, MB_ANSWER_YES};
  EXPECT_EQ(ERR_JOB_SOURCE_ON_TARGET, CopyDiskToDisk(items, second, 0, nullptr));
  EXPECT_EQ(ERR_JOB_SOURCE_ON_TARGET, CopyDiskToDisk(items, first, JOB_WHOLE_DISK | JOB_FIT, nullptr));
  EXPECT_EQ(ERR_JOB_NO_LIST, CopyDiskToDisk(nullptr, first, JOB_WHOLE_DISK, nullptr));
  EXPECT_EQ(ERR_JOB_NO_TARGET, CopyDiskToDisk(items, nullptr, 0, nullptr));
  EXPECT_TRUE(bridge_.asked.empty());
  front_.Stop();
  started_ = false;
  EXPECT_EQ("", Changed(beforeA, a));
  EXPECT_EQ("", Changed(beforeB, b));
}

// ---- Whole-disk copies through zkengine copy-disk ----

struct PART {
  std::uint32_t start = 0, size = 0;
  std::string type;
};

// The partitions sfdisk -d lists, in table order (the extended container included).
std::vector<PART> Table(const std::string& image) {
  const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
  std::vector<PART> parts;
  const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
    parts.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1])), static_cast<std::uint32_t>(std::stoul((*it)[2])),
                     (*it)[3]});
  return parts;
}

// The file system a table type names, whatever its hidden or CHS/LBA form.
std::string Family(const std::string& type) {
  if (type == "b" || type == "c" || type == "1b" || type == "1c") return "fat32";
  if (type == "4" || type == "6" || type == "e" || type == "14" || type == "16" || type == "1e") return "fat16";
  return type;
}

std::vector<PART> Volumes(const std::string& image) {
  std::vector<PART> v;
  for (const PART& p : Table(image))
    if (p.type != "5" && p.type != "f" && p.type != "85") v.push_back(p);
  return v;
}

class DiskCopy : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // 200 MiB: FAT16 of 60 MiB, FAT32 of 80 MiB and a logical FAT16 to the end, each filled with
  // files and a folder.
  std::string MakeSource() {
    const std::string image = Sfdisk("source.img", "label: dos\\n,60M,6\\n,80M,c\\n,,5\\n,,6\\n", 409600);
    std::mt19937 random(41);
    int n = 0;
    for (const PART& p : Volumes(image)) {
      ++n;
      int status = -1;
      RunCommand(kSbin + "mkfs.fat " + std::string(p.type == "c" ? "-F 32 " : "") + "-n VOL" + std::to_string(n) +
                     " --offset " + std::to_string(p.start) + " " + image + " " + std::to_string(p.size / 2) +
                     " >/dev/null 2>&1",
                 &status);
      EXPECT_EQ(0, status) << p.start;
      const std::string files = dir_ / ("files" + std::to_string(n));
      fs::create_directories(files + "/sub");
      for (int i = 1; i <= 5; ++i) {
        std::vector<char> bytes(static_cast<std::size_t>(i) * 700000 + 4099 * i + n);
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(files + (i % 2 ? "/f" : "/sub/g") + std::to_string(i), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      RunCommand("cd " + files + " && mcopy -s -i " + At(image, p) + " f1 f3 f5 sub ::/", &status);
      EXPECT_EQ(0, status);
    }
    return image;
  }
  static std::string At(const std::string& image, const PART& p) {
    return image + "@@" + std::to_string(std::uint64_t{p.start} * 512);
  }
  struct RUN {
    int status = -1;
    std::string out, err;
  };
  RUN Zk(const std::string& source, const std::string& target, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << source << "\n" << target << " writable\n";
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  std::string Fsck(const std::string& image, const PART& p) {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(p.start) +
               " count=" + std::to_string(p.size) + " status=none");
    int status = -1;
    const std::string out = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    fs::remove(part);
    return status == 0 ? "" : out;
  }
  // Every file of the volume copied out into a new folder.
  std::string Files(const std::string& image, const PART& p, const std::string& name) {
    const std::string out = dir_ / name;
    fs::create_directories(out);
    int status = -1;
    RunCommand("mcopy -s -n -i " + At(image, p) + " '::*' " + out + " 2>&1", &status);
    EXPECT_EQ(0, status);
    return out;
  }

  // Copies the source onto a new target of `sectors` and checks the result: the table, every
  // volume and every file, and each volume's size against its share.
  void CopyAndCheck(std::uint64_t sectors, bool fit) {
    const std::string source = MakeSource();
    const std::string target = Sfdisk("target.img", "label: dos\\n,20M,83\\n", sectors);
    const RUN r = Zk(source, target, std::string("--yes copy-disk 1 2") + (fit ? " --fit" : ""));
    if (r.status == 1 && r.err.find("error 40:") != std::string::npos)
      GTEST_SKIP() << "the partition copy is not linked into this engine";
    // 5: done, and the host is told to re-read the tables it may have cached.
    ASSERT_TRUE(r.status == 0 || r.status == 5) << r.status << r.out << r.err;
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
    const std::vector<PART> from = Volumes(source), to = Volumes(target);
    ASSERT_EQ(from.size(), to.size()) << RunCommand(kSbin + "sfdisk -d " + target);
    const double ratio = fit ? static_cast<double>(sectors - 2048) / (409600 - 2048) : 1.0;
    // Sizes end on cylinders of the target's geometry and starts on MiB: a share may miss by a
    // cylinder and a MiB.
    const double slack = 255 * 63 + 2048;
    for (std::size_t i = 0; i < from.size(); ++i) {
      // The same file system; the copy may take the hidden form of the type (a second visible
      // primary FAT partition) and the form for its place below or above cylinder 1024.
      EXPECT_EQ(Family(from[i].type), Family(to[i].type)) << i << " " << from[i].type << " " << to[i].type;
      EXPECT_EQ("", Fsck(target, to[i])) << i;
      EXPECT_NEAR(from[i].size * ratio, to[i].size, slack) << i;
      const std::string a = Files(source, from[i], "from" + std::to_string(i));
      const std::string b = Files(target, to[i], "to" + std::to_string(i));
      RunCommand("diff -r " + a + " " + b + " >/dev/null 2>&1", &status);
      EXPECT_EQ(0, status) << "files of volume " << i << " differ";
    }
    if (fit) {
      // The last partition takes what is left of the disk.
      EXPECT_GE(to.back().start + to.back().size + slack, sectors);
    }
  }
};

TEST_F(DiskCopy, WholeDiskOntoALargerDiskWithFit) { CopyAndCheck(614400, true); }
TEST_F(DiskCopy, WholeDiskOntoALargerDiskKeepsSizes) { CopyAndCheck(614400, false); }
TEST_F(DiskCopy, WholeDiskOntoASmallerDiskShrinksInProportion) { CopyAndCheck(327680, true); }

// Without --fit every partition keeps its size exactly, the last one too, on a disk of the
// source's size.
TEST_F(DiskCopy, WholeDiskOntoAnEqualDiskKeepsEverySize) {
  CopyAndCheck(409600, false);
  const std::vector<PART> from = Volumes(dir_ / "source.img"), to = Volumes(dir_ / "target.img");
  ASSERT_EQ(from.size(), to.size());
  for (std::size_t i = 0; i < from.size(); ++i) EXPECT_EQ(from[i].size, to[i].size) << i;
}

// A disk that cannot hold even the smallest copies is refused with 982, its bytes untouched: one
// below the data, and one that holds the data but not a FAT32 volume's least clusters. Without
// --fit each partition keeps its size, so a disk that holds them only shrunk is refused the same way.
TEST_F(DiskCopy, TooSmallATargetIsRefusedUnchanged) {
  const std::string source = MakeSource();
  const struct {
    std::uint64_t sectors;
    const char* options;
  } cases[] = {{32768, " --fit"}, {81920, " --fit"}, {327680, ""}, {409600 - 2048, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + c.options);
    const std::string target = Sfdisk("small" + std::to_string(c.sectors) + ".img", "label: dos\\n,6M,6\\n", c.sectors);
    const std::string before = Md5(target);
    const RUN r = Zk(source, target, std::string("--yes copy-disk 1 2") + c.options);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("982")) << r.err;
    EXPECT_EQ(before, Md5(target));
  }
}

// Usage errors end the run before the engine starts.
TEST_F(DiskCopy, UsageErrors) {
  const std::string source = Sfdisk("s.img", "label: dos\\n,8M,6\\n", 32768);
  for (const char* args : {"copy-disk 1", "copy-disk 1 1", "copy-disk 1 x", "copy-disk 1 2 --bogus"}) {
    const RUN r = Zk(source, source, args);
    EXPECT_EQ(2, r.status) << args << r.err;
    EXPECT_NE(std::string::npos, r.err.find("zkengine:")) << args;
  }
}

}  // namespace
