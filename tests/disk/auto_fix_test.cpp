// Table repair at disk open. Each case writes one kind of damaged table (and, where the repair
// reads it, a file system made by mkfs.fat) into a small image; the scripted operator answers.
// After a yes the host's tools judge the result: mmls shows the partitions and the EPBR chain we
// expect, sfdisk --verify and fdisk -l find nothing to warn about, fsck.fat accepts the volume. After
// a no the image is unchanged to the byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/auto_fix.h"
#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "tests/disk/model_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace {

using zktest::CRAFTED_ENTRY;
using zktest::WriteCraftedTable;

constexpr std::uint32_t kCylinder = 64 * 32;  // sectors per cylinder of the test geometry
constexpr std::uint32_t kTrack = 32;

// The operator: answers every question with `answer` and counts what it was shown.
class ScriptedOperator : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char*, std::uint32_t flags, const char*, std::uint32_t) override {
    if (flags == (MB_BUTTON_YES | MB_BUTTON_NO)) {
      ++questions;
      return answer;
    }
    if (flags == MB_BUTTON_OK) ++notices;
    return MB_ANSWER_OK;
  }
  std::uint32_t answer = MB_ANSWER_NO;
  int questions = 0;
  int notices = 0;
};

// A partition as mmls lists it: table:slot, start, length, type byte.
using MMLS_ROW = std::tuple<std::string, std::uint32_t, std::uint32_t, unsigned>;

std::vector<MMLS_ROW> MmlsRows(const std::string& image) {
  std::vector<MMLS_ROW> rows;
  std::istringstream in(zktest::RunCommand("mmls " + image + " 2>&1"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string index, slot;
    std::uint64_t start = 0, end = 0, length = 0;
    if (!(f >> index >> slot >> start >> end >> length)) continue;
    const auto open = line.rfind("(0x");
    if (open == std::string::npos) continue;
    rows.emplace_back(slot, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length),
                      static_cast<unsigned>(std::stoul(line.substr(open + 3), nullptr, 16)));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<MMLS_ROW> Sorted(std::vector<MMLS_ROW> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Makes a FAT volume of `sectors` sectors with mkfs.fat and puts it at `start`.
void PutFat(const std::string& image, const std::string& dir, std::uint32_t start, std::uint32_t sectors,
            const std::string& options) {
  const std::string part = dir + "/fat.img";
  zktest::MakeImage(part, sectors, false);
  int status = 0;
  zktest::RunCommand(zktest::kSbinPath + "mkfs.fat " + options + " -S 512 " + part + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status) << "mkfs.fat " << options;
  zktest::RunCommand("dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(start) +
                     " conv=notrunc,sparse status=none");
  std::remove(part.c_str());
}

// fsck.fat's exit status for the volume at start (length sectors), read-only.
int CheckFat(const std::string& image, const std::string& dir, std::uint32_t start, std::uint32_t length) {
  const std::string part = dir + "/check.img";
  zktest::RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(start) +
                     " count=" + std::to_string(length) + " status=none");
  int status = 0;
  zktest::RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " >/dev/null 2>&1", &status);
  std::remove(part.c_str());
  return status;
}

// Overwrites the begin CHS of an entry with the CHS of another sector.
void SetBeginChs(const std::string& image, std::uint32_t tableSector, int slot, std::uint32_t sector) {
  std::uint8_t chs[3];
  zktest::PutChs(chs, sector, {});
  zktest::WriteFileRange(image, std::uint64_t{tableSector} * 512 + 446 + 16 * slot + 1, chs, 3);
}

// Overwrites the LBA count of an entry, leaving its CHS end as it was.
void SetCount(const std::string& image, std::uint32_t tableSector, int slot, std::uint32_t count) {
  std::uint8_t le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(count >> (8 * i));
  zktest::WriteFileRange(image, std::uint64_t{tableSector} * 512 + 446 + 16 * slot + 12, le, 4);
}

struct IMAGE {
  std::string path;
  std::string dir;
};

struct REPAIR_CASE {
  const char* name;
  std::uint32_t cylinders;
  std::function<void(const IMAGE&)> make;
  std::vector<MMLS_ROW> repaired;  // mmls after the repair
  int questions;                   // yes answers the repair takes
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fatVolumes;  // start, length judged by fsck.fat
  std::string chsStart = {};       // fdisk's Start-C/H/S of the first partition after the repair
};

void PrintTo(const REPAIR_CASE& c, std::ostream* os) { *os << c.name; }

const std::vector<REPAIR_CASE>& RepairCases() {
  static const std::vector<REPAIR_CASE> cases = {
      {"LbaStartPastBootSector", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2100, 8192, 2048}});
       },
       {{"000:000", 2048, 8192, 0x06}}, 1, {{2048, 8192}}},
      {"EntryShorterThanFileSystem", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 6000, 2048}});
       },
       {{"000:000", 2048, 8192, 0x06}}, 1, {{2048, 8192}}},
      {"FatOverlapsNextPrimary", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 8192, 2048}, {1, 0x83, 8192, 8192, 8192}});
       },
       {{"000:000", 2048, 6144, 0x06}, {"000:001", 8192, 8192, 0x83}}, 1, {{2048, 6144}}},
      {"FileSystemLongerThanRoomBeforeNext", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 6144, 2048}, {1, 0x83, 8192, 8192, 8192}});
       },
       {{"000:000", 2048, 6144, 0x06}, {"000:001", 8192, 8192, 0x83}}, 1, {{2048, 6144}}},
      {"FatPastDiskEnd", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 30720, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 40000, 2048}});
       },
       {{"000:000", 2048, 30720, 0x06}}, 1, {{2048, 30720}}},
      {"LogicalPastItsExtended", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 16352, 2048 + kTrack}});
       },
       {{"Meta", 2048, 16384, 0x05}, {"001:000", 2080, 16352, 0x83}}, 1, {}},
      {"LinkShorterThanItsLogical", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 28672, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 6144, 2048, 8192}});
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}});
       },
       {{"Meta", 2048, 28672, 0x05},
        {"001:000", 2080, 6112, 0x83},
        {"Meta", 8192, 8192, 0x05},
        {"002:000", 8224, 8160, 0x83}},
       1, {}},
      {"ExtendedCountDisagreesWithChs", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}});
         SetCount(m.path, 0, 0, 10000);
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 6144, 8192, 8192}});
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}});
       },
       {{"Meta", 2048, 14336, 0x05}, {"001:000", 2080, 6112, 0x83}, {"Meta", 8192, 8192, 0x05},
        {"002:000", 8224, 8160, 0x83}},
       1, {}},
      {"LinkCountDisagreesWithChs", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 6144, 8192, 8192}});
         SetCount(m.path, 2048, 1, 5000);
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}});
       },
       {{"Meta", 2048, 14336, 0x05}, {"001:000", 2080, 6112, 0x83}, {"Meta", 8192, 8192, 0x05},
        {"002:000", 8224, 8160, 0x83}},
       1, {}},
      {"EpbrEntriesOutOfOrder", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x05, 6144, 8192, 8192}, {2, 0x83, kTrack, 6112, 2080}});
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}});
       },
       {{"Meta", 2048, 14336, 0x05},
        {"001:000", 2080, 6112, 0x83},
        {"Meta", 8192, 8192, 0x05},
        {"002:000", 8224, 8160, 0x83}},
       1, {}},
      {"EmptyEpbrOffCylinder", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 28672, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 9000 - 2048, 3288, 9000}});
         WriteCraftedTable(m.path, 9000, {{1, 0x05, 12288 - 2048, 4096, 12288}});
         WriteCraftedTable(m.path, 12288, {{0, 0x83, kTrack, 4064, 12320}});
       },
       {{"Meta", 2048, 28672, 0x05},
        {"001:000", 2080, 6112, 0x83},
        {"Meta", 12288, 4096, 0x05},
        {"002:000", 12320, 4064, 0x83}},
       1, {}},
      {"LinkedEpbrFarFromLogical", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 28672, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 9000 - 2048, 7384, 9000}});
         WriteCraftedTable(m.path, 9000, {{0, 0x83, 10272 - 9000, 6112, 10272}});
       },
       {{"Meta", 2048, 28672, 0x05},
        {"001:000", 2080, 6112, 0x83},
        {"Meta", 10240, 6144, 0x05},
        {"002:000", 10272, 6112, 0x83}},
       1, {}},
      {"FirstEpbrFarFromLogical", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 28672, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, 4128 - 2048, 4064, 4128}, {1, 0x05, 6144, 8192, 8192}});
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}});
       },
       {{"Meta", 2048, 28672, 0x05},
        {"Meta", 4096, 4096, 0x05},
        {"002:000", 4128, 4064, 0x83},
        {"Meta", 8192, 8192, 0x05},
        {"003:000", 8224, 8160, 0x83}},
       1, {}},
      {"ChainOutOfDiskOrder", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 28672, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 4064, 2080}, {1, 0x05, 16384, 12288, 18432}});
         WriteCraftedTable(m.path, 18432, {{0, 0x83, kTrack, 12256, 18464}, {1, 0x05, 4096, 12288, 6144}});
         WriteCraftedTable(m.path, 6144, {{0, 0x83, kTrack, 12256, 6176}});
       },
       {{"Meta", 2048, 28672, 0x05},
        {"001:000", 2080, 4064, 0x83},
        {"Meta", 6144, 12288, 0x05},
        {"002:000", 6176, 12256, 0x83},
        {"Meta", 18432, 12288, 0x05},
        {"003:000", 18464, 12256, 0x83}},
       1, {}},
      {"ExtendedPastCylinder1024", 1040,
       [](const IMAGE& m) {
         const std::uint32_t total = 1040 * kCylinder;
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, total - 2048, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 4064, 2080}, {1, 0x0F, 4096, 8192, 6144}});
         // A logical partition of an LBA type in a crossing extended partition gets its CHS type.
         WriteCraftedTable(m.path, 6144, {{0, 0x0E, kTrack, 8160, 6176}});
       },
       {{"Meta", 2048, 1040 * kCylinder - 2048, 0x0F},
        {"001:000", 2080, 4064, 0x83},
        {"Meta", 6144, 8192, 0x05},
        {"002:000", 6176, 8160, 0x06}},
       1, {}},
  };
  return cases;
}

// The scripted operator, a writable image in the test geometry, and the repair run by the test.
class RepairFixture : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    for (const char* t : {"mkfs.fat", "fsck.fat", "sfdisk", "fdisk", "mmls"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    SetUIBridge(&operator_);
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    FindSwitchRecord(SW_AFX)->accepted = 0;
    SetDiskSwitch(SW_AFX, false);
    ModelFixture::TearDown();
  }

  IMAGE Make(const std::function<void(const IMAGE&)>& make, std::uint32_t cylinders) {
    IMAGE m{NewImage("fix.img", std::uint64_t{cylinders} * kCylinder), dir_.path()};
    make(m);
    image_ = m.path;
    return m;
  }
  // Opens the image writable in the test geometry; the open repairs as the switch says.
  void OpenWritable() {
    DISK_MAP_ENTRY e = Disk(image_, true);
    e.heads = 64;
    e.sectorsPerTrack = 32;
    ASSERT_EQ(ZK_OK, OpenLib({e}));
  }
  // Opens without the repair at open, then runs it with the operator's answer.
  ZKRESULT Repair(std::uint32_t answer) {
    operator_.answer = answer;
    operator_.questions = 0;
    operator_.notices = 0;
    switches_.Accept(SW_AFX);
    OpenWritable();
    FindSwitchRecord(SW_AFX)->accepted = 0;
    DRIVE_INFO* disk = Nth(0);
    const ZKRESULT r = disk ? AutoFix(disk) : ERR_BAD_POINTER;
    Close();
    return r;
  }

  ScriptedOperator operator_;
};

// What the host's tools find wrong with the image against the case's repaired layout; "" when
// nothing.
std::string Judge(const REPAIR_CASE& c, const IMAGE& m) {
  std::string found;
  if (MmlsRows(m.path) != Sorted(c.repaired)) found += "mmls shows another layout\n";
  const std::string verify = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + m.path + " 2>&1");
  if (verify.find("No errors detected") == std::string::npos || verify.find("greater than") != std::string::npos)
    found += verify;
  const std::string list =
      zktest::RunCommand(zktest::kSbinPath + "fdisk -l -o Device,Start,Sectors,Start-C/H/S,Id " + m.path + " 2>&1");
  for (const char* warning : {"not in disk order", "overlap", "does not start", "crosses", "ends"})
    if (list.find(warning) != std::string::npos) found += list;
  if (!c.chsStart.empty() && list.find(" " + c.chsStart + " ") == std::string::npos) found += list;
  for (const auto& [start, length] : c.fatVolumes)
    if (CheckFat(m.path, m.dir, start, length) != 0) found += "fsck.fat finds errors\n";
  return found;
}

class AutoFixTest : public RepairFixture, public ::testing::WithParamInterface<REPAIR_CASE> {};

TEST_P(AutoFixTest, YesRepairsAndTheHostToolsAgree) {
  const REPAIR_CASE& c = GetParam();
  const IMAGE m = Make(c.make, c.cylinders);
  ASSERT_TRUE(Judge(c, m) != "") << "the case must start damaged";

  EXPECT_EQ(ZK_OK, Repair(MB_ANSWER_YES));
  EXPECT_EQ(c.questions, operator_.questions);
  EXPECT_EQ(c.questions, operator_.notices) << "each repair is confirmed";

  EXPECT_EQ("", Judge(c, m));

  // A second run finds nothing more to repair.
  EXPECT_EQ(ZK_OK, Repair(MB_ANSWER_YES));
  EXPECT_EQ(0, operator_.questions);
}

TEST_P(AutoFixTest, NoLeavesTheImageUnchanged) {
  const REPAIR_CASE& c = GetParam();
  const IMAGE m = Make(c.make, c.cylinders);
  const std::uint64_t before = zktest::FileChecksum(m.path);
  for (std::uint32_t answer : {MB_ANSWER_NO, MB_ANSWER_CANCEL, MB_ANSWER_OTHER}) {
    EXPECT_EQ(ERR_USER_CANCELLED, Repair(answer));
    EXPECT_EQ(1, operator_.questions);
    EXPECT_EQ(0, operator_.notices);
    EXPECT_EQ(before, zktest::FileChecksum(m.path)) << "answer " << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoFixTest, ::testing::ValuesIn(RepairCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Findings that are not repaired: the result, what the operator saw, and an image left as it was.
struct REFUSAL_CASE {
  const char* name;
  std::uint32_t cylinders;
  std::function<void(const IMAGE&)> make;
  ZKRESULT result;
  int notices;  // OK boxes the operator saw
};

void PrintTo(const REFUSAL_CASE& c, std::ostream* os) { *os << c.name; }

void MarkLastClusterUsed(const IMAGE& m, std::uint32_t start) {
  const auto bs = zktest::ReadFileRange(m.path, std::uint64_t{start} * 512, 512);
  const std::uint32_t reserved = bs[14] | bs[15] << 8, fatSize = bs[22] | bs[23] << 8;
  const std::uint32_t rootSectors = (bs[17] | bs[18] << 8) * 32 / 512;
  const std::uint32_t total = bs[19] | bs[20] << 8;
  const std::uint32_t clusters = (total - reserved - 2 * fatSize - rootSectors) / bs[13];
  const std::uint8_t end[2] = {0xFF, 0xFF};
  for (std::uint32_t copy = 0; copy < 2; ++copy)
    zktest::WriteFileRange(m.path, (std::uint64_t{start} + reserved + copy * fatSize) * 512 + 2 * (clusters + 1), end,
                           2);
}

const std::vector<REFUSAL_CASE>& RefusalCases() {
  static const std::vector<REFUSAL_CASE> cases = {
      // Growing the entry to its file system's length would run over the next partition.
      {"GrowWouldOverlapNext", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 6000, 2048}, {1, 0x83, 8192, 8192, 8192}});
       },
       ERR_TABLE_NOT_REPAIRED, 0},
      // ... or past the disk's end.
      {"GrowWouldPassDiskEnd", 8,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 14336, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 12000, 2048}});
         // The file system says it is longer than the disk.
         const std::uint8_t total[2] = {0x00, 0x40};  // 16384
         zktest::WriteFileRange(m.path, 2048ull * 512 + 19, total, 2);
       },
       ERR_TABLE_NOT_REPAIRED, 0},
      // The extended partition cannot grow over the primary that follows it.
      {"ExtendedWouldOverlapPrimary", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}, {1, 0x83, 18432, 4096, 18432}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 18400, 2048 + kTrack}});
       },
       ERR_TABLE_NOT_REPAIRED, 0},
      // The extended partition overlaps the next primary, but shrinking it would cut its logical.
      {"ExtendedShrinkWouldCutLogical", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}, {1, 0x83, 12288, 4096, 12288}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 12256, 2048 + kTrack}});
       },
       ZK_OK, 0},
      // Shrinking would leave a FAT16 volume with fewer than 4085 clusters: a FAT12 volume to readers.
      {"ShrinkWouldMakeFat16Fat12", 8,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 4608, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 4608, 2048}, {1, 0x83, 6144, 4096, 6144}});
       },
       ZK_OK, 0},
      // ... or a FAT32 volume with fewer than 65525: a FAT16 volume to readers.
      {"ShrinkWouldMakeFat32Fat16", 36,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 70000, "-F 32 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x0C, 2048, 70000, 2048}, {1, 0x83, 67584, 4096, 67584}});
       },
       ZK_OK, 0},
      // A cluster in use beyond the new end.
      {"ShrinkOverUsedCluster", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         MarkLastClusterUsed(m, 2048);
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 8192, 2048}, {1, 0x83, 8192, 8192, 8192}});
       },
       ZK_OK, 0},
      {"MbrWithoutSignature", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2100, 8192, 2048}});
         const std::uint8_t none[2] = {0, 0};
         zktest::WriteFileRange(m.path, 510, none, 2);
       },
       ERR_MBR_UNREADABLE, 0},
      // Two partitions laid out for 255 heads and 63 sectors on a disk of 64 and 32.
      {"MadeWithAnotherGeometry", 16,
       [](const IMAGE& m) {
         const zktest::CRAFT_GEOMETRY other{255, 63};
         WriteCraftedTable(m.path, 0, {{0, 0x83, 63, 16002, 63}, {1, 0x83, 16065, 16065, 16065}}, other);
       },
       ERR_TABLE_NOT_REPAIRED, 1},
      // A CHS start that names another sector than a sound LBA start is a hint, as it is for
      // every reader of today: nothing to repair, whether or not a boot sector lies where it points.
      {"ChsStartWrong", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 2048, 8192, 2048}});
         SetBeginChs(m.path, 0, 0, 4096);
       },
       ZK_OK, 0},
      {"BothStartsBootable", 16,
       [](const IMAGE& m) {
         PutFat(m.path, m.dir, 2048, 8192, "-F 16 -s 1");
         PutFat(m.path, m.dir, 12288, 8192, "-F 16 -s 1");
         WriteCraftedTable(m.path, 0, {{0, 0x06, 12288, 8192, 12288}});
         SetBeginChs(m.path, 0, 0, 2048);
       },
       ZK_OK, 0},
      // A chain whose last EPBR links back to the first ends; nothing else is wrong with it.
      {"ChainLoopsBack", 16,
       [](const IMAGE& m) {
         WriteCraftedTable(m.path, 0, {{0, 0x05, 2048, 14336, 2048}});
         WriteCraftedTable(m.path, 2048, {{0, 0x83, kTrack, 6112, 2080}, {1, 0x05, 6144, 8192, 8192}});
         WriteCraftedTable(m.path, 8192, {{0, 0x83, kTrack, 8160, 8224}, {1, 0x05, 0, 14336, 2048}});
       },
       ZK_OK, 0},
  };
  return cases;
}

class AutoFixRefusal : public RepairFixture, public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(AutoFixRefusal, NothingIsAskedOrWritten) {
  const REFUSAL_CASE& c = GetParam();
  const IMAGE m = Make(c.make, c.cylinders);
  const std::uint64_t before = zktest::FileChecksum(m.path);
  EXPECT_EQ(c.result, Repair(MB_ANSWER_YES));
  EXPECT_EQ(0, operator_.questions);
  EXPECT_EQ(c.notices, operator_.notices);
  EXPECT_EQ(before, zktest::FileChecksum(m.path));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoFixRefusal, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Sound tables as sfdisk writes them in its geometry of 255 heads and 63 sectors, with its
// defaults and with starts given on cylinders (where it puts each EPBR after the first in the
// sector before its partition): nothing is asked or written.
TEST_F(AutoFixRefusal, SoundSfdiskTablesAreLeftAlone) {
  constexpr std::uint32_t kBigCylinder = 255 * 63;
  const std::string cylinderStarts =
      "label: dos\\nunit: sectors\\nstart=63, size=" + std::to_string(4 * kBigCylinder - 63) +
      ", type=83\\nstart=" + std::to_string(4 * kBigCylinder) + ", size=" + std::to_string(8 * kBigCylinder) +
      ", type=5\\nstart=" + std::to_string(4 * kBigCylinder + 63) + ", size=" + std::to_string(4 * kBigCylinder - 63) +
      ", type=83\\nstart=" + std::to_string(8 * kBigCylinder + 63) + ", size=" + std::to_string(4 * kBigCylinder - 63) +
      ", type=83\\n";
  const std::string defaults = "label: dos\\nsize=20M, type=83\\ntype=5\\nsize=30M, type=83\\ntype=83\\n";
  for (const std::string& script : {cylinderStarts, defaults}) {
    SCOPED_TRACE(script);
    image_ = NewImage("sound.img", 16 * kBigCylinder);
    int status = -1;
    const std::string out =
        zktest::RunCommand("printf '" + script + "' | " + zktest::kSbinPath + "sfdisk -q " + image_ + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    ASSERT_NE(std::string::npos,
              zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + image_ + " 2>&1").find("No errors detected"));
    const std::uint64_t before = zktest::FileChecksum(image_);
    operator_.answer = MB_ANSWER_YES;
    operator_.questions = 0;
    DISK_MAP_ENTRY e = Disk(image_, true);
    e.heads = 255;
    e.sectorsPerTrack = 63;
    ASSERT_EQ(ZK_OK, OpenLib({e}));
    DRIVE_INFO* disk = Nth(0);
    EXPECT_EQ(ZK_OK, disk ? AutoFix(disk) : ERR_BAD_POINTER);
    Close();
    EXPECT_EQ(0, operator_.questions);
    EXPECT_EQ(before, zktest::FileChecksum(image_));
  }
}

// The repair runs while the disk is opened unless the program accepts its switch and it is not set.
class AutoFixAtOpen : public RepairFixture {};

TEST_F(AutoFixAtOpen, TheSwitchDecidesAndTheModelSeesTheRepair) {
  struct STEP {
    bool accepted, set;
    int questions;
  };
  for (const STEP& s : {STEP{true, false, 0}, STEP{false, false, 1}, STEP{true, true, 1}}) {
    Make(RepairCases().front().make, 16);
    if (s.accepted) switches_.Accept(SW_AFX);
    SetDiskSwitch(SW_AFX, s.set);
    operator_.answer = MB_ANSWER_YES;
    operator_.questions = 0;
    OpenWritable();
    EXPECT_EQ(s.questions, operator_.questions);
    // The partition records are built from the tables as the repair left them (an unrepaired
    // table is the load-time checks' business).
    bool repaired = false;
    for (PI* p : Records(Nth(0))) repaired = repaired || (p->typeByte == 0x06 && p->startSector == 2048);
    EXPECT_EQ(s.questions == 1, repaired);
    Close();
    FindSwitchRecord(SW_AFX)->accepted = 0;
  }
}

}  // namespace
