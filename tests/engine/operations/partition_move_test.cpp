// Partition moves on disks laid out by sfdisk (its defaults, and cylinder-aligned layouts as old
// tools made them), with FAT volumes made by mkfs.fat and filled by mtools: after every move the
// table passes `sfdisk --verify`, the volume `fsck.fat -n`, and every file reads back unchanged.
// Unreadable sectors and power cuts at every write of a move are judged the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/move_internal.h"
#include "engine/operations/move_ops.h"
#include "engine_fixture.h"
#include "foundation/error_mgr.h"
#include "foundation/ui_bridge.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// What sfdisk -d says of one partition.
struct ENTRY {
  std::uint32_t start = 0, size = 0;
  std::string type;
};

std::map<std::string, ENTRY> SfdiskEntries(const std::string& image) {
  std::map<std::string, ENTRY> out;
  std::istringstream lines(RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    const std::string device = line.substr(0, colon);
    const std::string number = device.substr(device.find_last_not_of("0123456789") + 1);
    ENTRY e;
    auto field = [&](const std::string& key) {
      const auto at = line.find(key + "=");
      if (at == std::string::npos) return std::string();
      std::size_t from = at + key.size() + 1;
      while (line[from] == ' ') ++from;
      return line.substr(from, line.find(',', from) - from);
    };
    e.start = static_cast<std::uint32_t>(std::stoul(field("start")));
    e.size = static_cast<std::uint32_t>(std::stoul(field("size")));
    e.type = field("type");
    out[number] = e;
  }
  return out;
}

class YesBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override { return 3; }
};

class PartitionMove : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override {
    front_.Stop();
    ClearDiskFaults();
    SetMoveChunkLimit(0);
    SetUIBridge(nullptr);
  }

  // A disk of `sectors` laid out by the sfdisk script, with a FAT volume (`bits`) made over the
  // partition at [start, start + size) and files of several sizes in two directories.
  // A script that begins with "fdisk:" is keystrokes for fdisk in DOS mode with cylinder units
  // (a cylinder-aligned layout as older tools made it), followed by "|N TYPE" type changes.
  std::string MakeDisk(const std::string& name, std::uint64_t sectors, const std::string& script, int bits,
                       std::uint32_t start, std::uint32_t size, std::uint32_t dataKiB) {
    std::string image;
    if (script.rfind("fdisk:", 0) == 0) {
      image = dir_ / name;
      zktest::MakeImage(image, sectors, false);
      const auto bar = script.find('|');
      int status = -1;
      RunCommand("printf '" + script.substr(6, bar - 6) + "w\\n' | " + kSbin + "fdisk -c=dos -u=cylinders " + image +
                     " >/dev/null 2>&1; " + kSbin + "sfdisk -q --part-type " + image + " " + script.substr(bar + 1),
                 &status);
      EXPECT_EQ(0, status) << script;
    } else {
      image = Sfdisk(name, script, sectors);
    }
    const std::string at = image + "@@" + std::to_string(std::uint64_t{start} * 512);
    const std::string run =
        "set -e; export MTOOLS_SKIP_CHECK=1; cd " + dir_.path() + "; " + kSbin + "mkfs.fat -F " + std::to_string(bits) +
        (bits == 32 ? " -s 1" : "") + " --offset " + std::to_string(start) + " " + image + " " +
        std::to_string(size / 2) + " >/dev/null 2>&1; head -c " + std::to_string(dataKiB * 1024) +
        " /dev/urandom > big.bin; seq 1 20000 > lines.txt; head -c 3000 /dev/urandom > small.bin; mmd -i " + at +
        " ::/dir ::/dir/deep; mcopy -i " + at + " big.bin lines.txt ::/; mcopy -i " + at +
        " small.bin ::/dir/; mcopy -i " + at + " lines.txt ::/dir/deep/copy.txt";
    int status = -1;
    const std::string out = RunCommand(run + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }

  // path -> md5 of every file of the volume at `start`.
  std::map<std::string, std::string> Hashes(const std::string& image, std::uint32_t start) {
    const std::string files = dir_ / "files";
    const std::string text = RunCommand("rm -rf " + files + " && mkdir " + files + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " +
                                        image + "@@" + std::to_string(std::uint64_t{start} * 512) + " '::*' " + files +
                                        " 2>/dev/null && cd " + files + " && find . -type f -print0 | sort -z | xargs -0 md5sum");
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
      if (line.size() > 34) out[line.substr(34)] = line.substr(0, 32);
    return out;
  }

  // fsck.fat -n of the volume at `start`: empty when it finds nothing.
  std::string Fsck(const std::string& image, std::uint32_t start, std::uint32_t size) {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=" +
               std::to_string(size) + " conv=sparse status=none");
    int status = -1;
    const std::string report = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    RunCommand("rm -f " + part);
    const bool clean = status == 0 && std::count(report.begin(), report.end(), '\n') <= 2;
    return clean ? std::string() : report;
  }

  std::string Verify(const std::string& image) {
    int status = -1;
    const std::string out = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    return status == 0 && out.find("No errors detected") != std::string::npos ? std::string() : out;
  }

  // The engine over the image, writable.
  void Open(const std::string& image) {
    UseDisks({image});
    map_[0].writable = true;
    UseDiskMap(&map_);
    if (!started_) ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    started_ = true;
    ASSERT_EQ(ZK_OK, front_.Start());
  }
  void Close() {
    front_.Stop();
    UseDiskMap(nullptr);
  }
  PI* PartitionAt(std::uint32_t start) {
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->startSector == start && p->fsCode != FS_FREE && p->fsCode != FS_EPBR) return p;
    return nullptr;
  }

  struct RUN_RESULT {
    int status = -1;
    std::string out;
  };
  RUN_RESULT Zkengine(const std::string& image, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    RunCommand("echo '" + image + " rw' > " + map);
    RUN_RESULT r;
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " + args + " 2>&1", &r.status);
    return r;
  }

  EngineF6 front_;
  bool started_ = false;
  YesBridge yes_;
};

// Moves both ways, over the partition's own area, through `zkengine move`: primaries and logical
// partitions, FAT16 and FAT32, on sfdisk-default and cylinder-aligned disks.
TEST_F(PartitionMove, OverlappingMovesKeepEveryFile) {
  struct CASE {
    const char* name;
    std::string script;
    int bits;
    std::string number;  // sfdisk's partition number
    std::uint32_t start, size;
    std::vector<std::uint32_t> moves;
    bool cylinder;  // zkengine move --cylinder
  };
  const std::vector<CASE> cases = {
      {"primary FAT16, sfdisk defaults", "label: dos\\nstart=2048, size=60000, type=6\\n", 16, "1", 2048, 60000,
       {20480, 4096, 2048}, false},
      {"primary FAT32, sfdisk defaults", "label: dos\\nstart=2048, size=80000, type=b\\n", 32, "1", 2048, 80000,
       {30000, 2048}, false},
      {"logical FAT16 beside another, sfdisk defaults",
       "label: dos\\nstart=2048, size=20000, type=6\\nstart=24576, type=5\\nstart=26624, size=20000, type=6\\n"
       "start=81920, size=60000, type=6\\n",
       16, "6", 81920, 60000, {110000, 90000, 66000}, false},
      {"logical FAT32, sfdisk defaults", "label: dos\\nstart=2048, type=5\\nstart=4096, size=80000, type=b\\n", 32, "5",
       4096, 80000, {40960, 20000}, false},
      {"primary FAT16, cylinder-aligned", "fdisk:n\\np\\n1\\n\\n+16M\\n|1 6", 16, "1", 63, 48132, {16128, 63},
       true},
      {"logical FAT32, cylinder-aligned",
       "fdisk:n\\np\\n1\\n\\n+16M\\nn\\ne\\n2\\n\\n\\nn\\nl\\n\\n+16M\\nn\\nl\\n\\n+48M\\n|6 b", 32, "6",
       96453, 112392, {128583, 96453}, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeDisk("m.img", 393216, c.script, c.bits, c.start, c.size, 9000);
    const auto before = Hashes(image, c.start);
    ASSERT_EQ(4u, before.size());
    for (std::uint32_t to : c.moves) {
      SCOPED_TRACE("to " + std::to_string(to));
      const RUN_RESULT r = Zkengine(image, "move 1:" + c.number + " " + std::to_string(to) + (c.cylinder ? " --cylinder" : ""));
      ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out;
      EXPECT_EQ("", Verify(image));
      const ENTRY e = SfdiskEntries(image)[c.number];
      ASSERT_EQ(to, e.start) << r.out;
      EXPECT_EQ(c.size, e.size);
      EXPECT_EQ("", Fsck(image, e.start, e.size));
      EXPECT_EQ(before, Hashes(image, e.start));
    }
  }
}

TEST_F(PartitionMove, RefusedStartsLeaveTheDiskAlone) {
  const std::string image =
      MakeDisk("r.img", 131072, "label: dos\\nstart=2048, size=40000, type=6\\nstart=60000, size=20000, type=6\\n", 16,
               2048, 40000, 1000);
  const std::string table = RunCommand(kSbin + "sfdisk -d " + image);
  struct CASE {
    std::string start;
    int status;
  } cases[] = {
      {"2048", 1},        // where it is
      {"30000", 1},       // over the next partition
      {"4294967295", 1},  // beyond the room (and beyond any start a caller means)
      {"-5", 2},
      {"12x", 2},
  };
  for (const CASE& c : cases) {
    const RUN_RESULT r = Zkengine(image, "move 1:1 " + c.start);
    EXPECT_EQ(c.status, r.status) << c.start << "\n" << r.out;
  }
  EXPECT_EQ(table, RunCommand(kSbin + "sfdisk -d " + image));
  // The mover itself refuses a start no caller can mean instead of taking it as sector 0.
  Open(image);
  PI* pi = PartitionAt(2048);
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(ERR_MOVE_BAD_START, zkMove(pi, 0xF0000001u, 0));
  EXPECT_EQ(ERR_NO_MOVE, zkMove(pi, 2048, 0));
  Close();
  EXPECT_EQ(table, RunCommand(kSbin + "sfdisk -d " + image));
}

// An unreadable sector before the first write into the old area stops the move and gives the old
// entry back; after it, the move finishes with zeros in that sector, files it and does not answer
// success.
TEST_F(PartitionMove, UnreadableSectorsAreReportedNeverHidden) {
  struct CASE {
    const char* name;
    std::uint32_t to;
    bool finishes;
  } cases[] = {
      {"far move: the old place is whole until the end", 70000, false},
      {"overlapping move: past the point of no return", 6144, true},
  };
  SetUIBridge(&yes_);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image =
        MakeDisk("b.img", 196608, "label: dos\\nstart=2048, size=60000, type=6\\n", 16, 2048, 60000, 12000);
    const auto before = Hashes(image, 2048);
    // A sector in the middle of big.bin, the first file written after the directories.
    const std::string map = RunCommand("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + "@@1M ::/big.bin");
    const std::uint32_t firstCluster = static_cast<std::uint32_t>(std::stoul(map.substr(map.find('<') + 1)));
    std::vector<std::uint8_t> boot = zktest::ReadFileRange(image, 1u << 20, 512);
    const std::uint32_t spc = boot[13], reserved = boot[14] | boot[15] << 8, fats = boot[16];
    const std::uint32_t fatSize = boot[22] | boot[23] << 8, rootSectors = (boot[17] | boot[18] << 8) / 16;
    const std::uint32_t dataStart = reserved + fats * fatSize + rootSectors;
    const std::uint32_t bad = 2048 + dataStart + (firstCluster - 2) * spc + 8000;
    Open(image);
    SetMoveChunkLimit(256 * 1024);
    if (theErrorMgr) theErrorMgr->Clear();
    InjectSectorFault(0, bad, DISK_FAULT::Read);
    PI* pi = PartitionAt(2048);
    ASSERT_NE(nullptr, pi);
    const ZKRESULT r = enMove(pi, c.to, MOVE_FREE_ENDS);
    ClearDiskFaults();
    Close();
    EXPECT_EQ("", Verify(image));
    const ENTRY e = SfdiskEntries(image)["1"];
    EXPECT_EQ("6", e.type);
    if (!c.finishes) {
      EXPECT_EQ(50u, r);
      EXPECT_EQ(2048u, e.start);
      EXPECT_EQ(before, Hashes(image, 2048));
      continue;
    }
    EXPECT_EQ(ERR_MOVE_UNREADABLE_SECTORS, r);
    EXPECT_EQ(c.to, e.start);
    ASSERT_NE(nullptr, theErrorMgr);
    bool filed = false;
    for (std::uint32_t i = 0; i < theErrorMgr->GetErrorCount(); ++i) {
      ZKERROR* err = nullptr;
      if (theErrorMgr->Retrieve(&err, i) == ZK_OK && err && *err->Code() == 50 && err->Parameters()->GetCount() == 1)
        filed = true;
    }
    EXPECT_TRUE(filed) << "the unreadable sector is filed with the error manager";
    // The sector's place in the moved volume holds zeros; every other file is whole.
    const std::uint32_t moved = bad - 2048 + c.to;
    const std::vector<std::uint8_t> zeros(512, 0);
    EXPECT_EQ(zeros, zktest::ReadFileRange(image, std::uint64_t{moved} * 512, 512));
    auto after = Hashes(image, c.to);
    EXPECT_NE(before.at("./big.bin"), after["./big.bin"]);
    after.erase("./big.bin");
    auto whole = before;
    whole.erase("./big.bin");
    EXPECT_EQ(whole, after);
    EXPECT_EQ("", Fsck(image, e.start, e.size));
  }
}

// A power cut after every write of a move: opening the disk again (its recovery answered yes)
// gives a table with the partition at its old or its new place, passing fsck.fat with every file
// whole: the recovery finishes a move whose data had begun to move, never leaving the mark.
TEST_F(PartitionMove, CutAtEveryWriteLeavesOldOrNewPartition) {
  struct CASE {
    const char* name;
    std::uint32_t to;
  } cases[] = {
      {"towards the end, overlapping", 8192},
      {"towards the start, overlapping", 2048},
  };
  SetUIBridge(&yes_);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t from = c.to == 2048 ? 6144 : 2048;
    const std::string pristine = MakeDisk("p.img", 65536, "label: dos\\nstart=" + std::to_string(from) +
                                                              ", size=24000, type=6\\n",
                                          16, from, 24000, 2500);
    const auto before = Hashes(pristine, from);
    const std::string image = dir_ / "cut.img";
    auto runMove = [&](std::int64_t budget) {
      RunCommand("cp --sparse=always " + pristine + " " + image);
      Open(image);
      SetMoveChunkLimit(128 * 1024);
      PI* pi = PartitionAt(from);
      const std::uint64_t start = WriteRequestCount();
      SetWriteBudget(budget);
      const ZKRESULT r = pi ? enMove(pi, c.to, MOVE_FREE_ENDS) : ERR_INVALID_PARAMETER;
      SetWriteBudget(-1);
      const std::uint64_t writes = WriteRequestCount() - start;
      Close();
      ClearDiskFaults();
      return std::make_pair(r, writes);
    };
    const auto [uncut, total] = runMove(-1);
    ASSERT_EQ(ZK_OK, uncut);
    ASSERT_GT(total, 10u);
    std::uint32_t whole = 0, marked = 0;
    for (const std::int64_t k : zktest::CutPoints(0, static_cast<std::int64_t>(total) - 1)) {
      const std::string trace = "cut after " + std::to_string(k) + " of " + std::to_string(total) + " writes";
      EXPECT_NE(ZK_OK, runMove(static_cast<std::int64_t>(k)).first) << trace;
      // The recovery runs while the disk is opened.
      Open(image);
      Close();
      EXPECT_EQ("", Verify(image)) << trace;
      const ENTRY e = SfdiskEntries(image)["1"];
      EXPECT_NE("3c", e.type) << trace << ": the move was neither finished nor given up";
      if (e.type == "3c") {
        ++marked;
        continue;
      }
      ++whole;
      EXPECT_TRUE(e.start == from || e.start == c.to) << trace << ": the partition starts at " << e.start;
      EXPECT_EQ("", Fsck(image, e.start, 24000)) << trace;
      EXPECT_EQ(before, Hashes(image, e.start)) << trace;
      if (HasFailure()) return;
    }
    // The cuts before the first data write and after the entry's last change leave a whole volume.
    EXPECT_GT(whole, 1u);
    RecordProperty(std::string(c.name), std::to_string(whole) + " whole, " + std::to_string(marked) + " marked");
  }
}

}  // namespace
