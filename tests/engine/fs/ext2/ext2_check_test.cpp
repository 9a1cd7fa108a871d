// The ext2 checker against e2fsck -fn: volumes made by mke2fs, damaged with debugfs or by writing
// directory bytes, then checked without and with repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/ext2/ext2_io_manager.h"
#include "engine/fs/ext2/ext2_problems.h"
#include "foundation/error_mgr.h"
#include "foundation/ui_bridge.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

// Findings are read from the error manager, not shown.
class QuietBridge : public UIBRIDGE {
 public:
  ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
};

class Ext2Check : public Ext2DiskFixture {
 public:  // the damage of a case reaches the helpers
  void SetUp() override {
    previousMgr_ = theErrorMgr;
    theErrorMgr = &mgr_;
    SetUIBridge(&bridge_);
    tree_ = dir_ / "tree";
    Shell("mkdir -p " + Quote(tree_ + "/d1") + " && cd " + Quote(tree_) +
          " && for f in 1 2 3 4 5; do head -c $((f * 3000)) /dev/urandom > d1/f$f; done"
          " && head -c 300K /dev/urandom > big && echo small > small && : > empty && mkdir d1/sub");
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    theErrorMgr = previousMgr_;
    Ext2DiskFixture::TearDown();
  }

  // A 16 MiB partition (two groups of 1 KiB blocks) made from the tree.
  void MakeVolume() {
    image_ = dir_ / "disk.img";
    Shell("rm -f " + Quote(image_) + " && truncate -s 20M " + Quote(image_) + " && echo 'size=16MiB, type=83' | sfdisk -q " +
          Quote(image_));
    Shell("mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " -b 1024 -d " + Quote(tree_) + " -E offset=" +
          std::to_string(kPartitionStart * 512) + " " + Quote(image_) + " 16384k 2>&1");
  }
  std::string Debugfs(const std::string& request) {
    return Shell("debugfs -R " + Quote(request) + " " + Quote(ExtractPartition(image_, "look.img")) + " 2>/dev/null");
  }
  std::uint64_t FirstBlock(const std::string& path) { return std::stoull(Debugfs("bmap " + path + " 0")); }
  std::uint64_t Block(const std::string& path, int index) {
    return std::stoull(Debugfs("bmap " + path + " " + std::to_string(index)));
  }
  // The file's single-indirect block, as debugfs lists it.
  std::uint64_t IndirectBlock(const std::string& path) {
    std::smatch m;
    const std::string stat = Debugfs("stat " + path);
    EXPECT_TRUE(std::regex_search(stat, m, std::regex("\\(IND\\):(\\d+)")));
    return std::stoull(m[1]);
  }
  std::uint64_t InodeCount() {
    std::smatch m;
    const std::string stats = Debugfs("stats");
    EXPECT_TRUE(std::regex_search(stats, m, std::regex("Inode count:\\s+(\\d+)")));
    return std::stoull(m[1]);
  }
  // The blocks of group 1's inode table, as dumpe2fs lists them.
  std::uint64_t Group1InodeTable() {
    const std::string dump = Shell("dumpe2fs " + Quote(ExtractPartition(image_, "look.img")) + " 2>/dev/null");
    std::smatch m;
    const std::string tail = dump.substr(dump.find("Group 1:"));
    EXPECT_TRUE(std::regex_search(tail, m, std::regex("Inode table at (\\d+)")));
    return std::stoull(m[1]);
  }
  void DebugfsWrite(const std::string& commands) {
    const std::string part = ExtractPartition(image_);
    std::ofstream(dir_ / "cmd") << commands;
    Shell("debugfs -w -f " + Quote(dir_ / "cmd") + " " + Quote(part) + " >/dev/null 2>&1");
    Shell("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" + std::to_string(kPartitionStart) +
          " conv=notrunc status=none");
  }
  // Writes bytes (as printf escapes) at a byte offset of a volume block.
  void Poke(std::uint64_t block, unsigned offset, const std::string& bytes) {
    const std::uint64_t at = std::uint64_t{kPartitionStart} * 512 + block * 1024 + offset;
    Shell("printf '" + bytes + "' | dd of=" + Quote(image_) + " bs=1 seek=" + std::to_string(at) +
          " conv=notrunc status=none");
  }
  int Fsck() {
    int status = -1;
    fsckOutput_ = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(ExtractPartition(image_)) + " 2>&1", &status);
    return status;
  }
  // The engine's check of the partition: its result, and the codes it filed.
  ZKRESULT Check(std::uint32_t fixErrors, std::set<ZKRESULT>* codes) {
    mgr_.Clear();
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    if (!pi) return ERR_INVALID_PARAMETER;
    const ZKRESULT r = ext2Check(pi, nullptr, fixErrors);
    zkLibClose();
    codes->clear();
    for (std::uint32_t i = 0; i < mgr_.GetErrorCount(); ++i) {
      ZKERROR* e = nullptr;
      if (mgr_.Retrieve(&e, i) == ZK_OK && e) codes->insert(*e->Code());
    }
    return r;
  }
  std::string Md5() { return Shell("md5sum < " + Quote(image_)); }

  ZKERRORMGR mgr_;
  ZKERRORMGR* previousMgr_ = nullptr;
  QuietBridge bridge_;
  std::string tree_;
  std::string fsckOutput_;
};

TEST_F(Ext2Check, CorruptionsGiveTheirCodesAndRepairsSatisfyE2fsck) {
  struct Case {
    const char* what;
    std::function<void(Ext2Check&)> damage;
    ZKRESULT result;           // of the check with repairs
    std::set<ZKRESULT> codes;  // filed by it
    bool repaired;             // e2fsck -fn passes afterwards
    // e2fsck -fn prints the wrong total free counts of the superblock but exits 0 for them.
    bool fsckPassesBefore = false;
  };
  auto debugfs = [](std::function<std::string(Ext2Check&)> commands) {
    return [commands](Ext2Check& t) { t.DebugfsWrite(commands(t)); };
  };
  const Case cases[] = {
      {"clean volume", [](Ext2Check&) {}, ZK_OK, {}, true},
      {"used block marked free", debugfs([](Ext2Check& t) { return "freeb " + std::to_string(t.FirstBlock("/big")) + "\n"; }),
       ZK_OK, {1225}, true},
      {"free block marked used", debugfs([](Ext2Check&) { return std::string("setb 9000\n"); }), ZK_OK,
       {1224}, true},
      {"group free-block count", debugfs([](Ext2Check&) { return std::string("set_bg 0 free_blocks_count 7\n"); }), ZK_OK,
       {1231}, true},
      {"free-block count", debugfs([](Ext2Check&) { return std::string("ssv free_blocks_count 10\n"); }), ZK_OK,
       {1232}, true, true},
      {"group free-inode count", debugfs([](Ext2Check&) { return std::string("set_bg 0 free_inodes_count 3\n"); }),
       ZK_OK, {1228}, true},
      {"free-inode count", debugfs([](Ext2Check&) { return std::string("ssv free_inodes_count 5\n"); }), ZK_OK,
       {1230}, true, true},
      {"group directory count", debugfs([](Ext2Check&) { return std::string("set_bg 0 used_dirs_count 9\n"); }), ZK_OK,
       {1229}, true},
      {"wrong link count", debugfs([](Ext2Check&) { return std::string("sif /small links_count 5\n"); }), ZK_OK,
       {1222}, true},
      {"used inode marked free", debugfs([](Ext2Check&) { return std::string("freei /small\n"); }), ZK_OK, {1227},
       true},
      {"free inodes marked used in the last group",
       debugfs([](Ext2Check& t) {
         const std::string last = std::to_string(t.InodeCount());
         return "seti <" + last + ">\nseti <" + std::to_string(t.InodeCount() - 2) + ">\n";
       }),
       ZK_OK, {1226}, true},
      {"unlinked empty file", debugfs([](Ext2Check&) { return std::string("unlink /empty\n"); }), ZK_OK,
       {1220, 1226, 1228, 1230}, true},
      {"unlinked file with data", debugfs([](Ext2Check&) { return std::string("unlink /d1/f3\n"); }), 1221, {1221},
       false},
      {"block claimed twice",
       debugfs([](Ext2Check& t) { return "sif /small block[0] " + std::to_string(t.FirstBlock("/big")) + "\n"; }),
       ERR_EXT2_CORRUPT, {1233}, false},
      {"block past the end", debugfs([](Ext2Check&) { return std::string("sif /d1/f2 block[1] 99999999\n"); }), 1212,
       {1212}, false},
      // The blocks an indirect block names: one of a run given to another file, one of a run sent
      // past the end, and the indirect block itself past the end.
      {"block in an indirect run claimed twice",
       debugfs([](Ext2Check& t) { return "sif /small block[0] " + std::to_string(t.Block("/big", 100)) + "\n"; }),
       ERR_EXT2_CORRUPT, {1233}, false},
      {"indirect entry past the end", [](Ext2Check& t) { t.Poke(t.IndirectBlock("/big"), 4 * 5, "\\377\\377\\377\\005"); },
       1212, {1212}, false},
      {"indirect block past the end", debugfs([](Ext2Check&) { return std::string("sif /big block[IND] 99999999\n"); }),
       1212, {1212}, false},
      {"inode table block listed bad",
       debugfs([](Ext2Check& t) {
         return "sif <1> block[0] " + std::to_string(t.Group1InodeTable() + 3) + "\nsif <1> size 1024\nsif <1> blocks 2\n";
       }),
       1209, {1209}, false},
      {"bad record length", [](Ext2Check& t) { t.Poke(t.FirstBlock("/d1"), 4, "\\005\\000"); }, ERR_EXT2_BAD_DIRECTORY,
       {ERR_EXT2_BAD_DIRECTORY}, false},
      {"lost \".\"", [](Ext2Check& t) { t.Poke(t.FirstBlock("/d1"), 8, "x"); }, ERR_EXT2_BAD_DIRECTORY,
       {ERR_EXT2_BAD_DIRECTORY}, false},
      {"lost \"..\"", [](Ext2Check& t) { t.Poke(t.FirstBlock("/d1"), 21, "x"); }, ERR_EXT2_BAD_DIRECTORY,
       {ERR_EXT2_BAD_DIRECTORY}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeVolume();
    c.damage(*this);
    const int before = Fsck();
    if (c.codes.empty() || c.fsckPassesBefore) EXPECT_EQ(0, before) << fsckOutput_;
    else EXPECT_NE(0, before) << fsckOutput_;

    // Without repairs nothing is written; a finding the repair would make is filed all the same.
    const std::string md5 = Md5();
    std::set<ZKRESULT> codes;
    const ZKRESULT reported = Check(0, &codes);
    EXPECT_EQ(md5, Md5());
    EXPECT_EQ(c.result, reported);
    // Findings that follow from a repair (bitmaps and counts after clearing an inode) are not made.
    EXPECT_EQ(c.codes.empty(), codes.empty());
    EXPECT_TRUE(std::includes(c.codes.begin(), c.codes.end(), codes.begin(), codes.end()));

    EXPECT_EQ(c.result, Check(1, &codes));
    EXPECT_EQ(c.codes, codes);
    if (!c.repaired) continue;
    EXPECT_EQ(0, Fsck()) << fsckOutput_;
    // A second check finds nothing, and every file reads back as it was made.
    EXPECT_EQ(ZK_OK, Check(1, &codes));
    EXPECT_TRUE(codes.empty());
    const std::string back = dir_ / "back";
    Shell("rm -rf " + Quote(back) + " && mkdir " + Quote(back) + " && debugfs -R 'rdump / " + back + "' " +
          Quote(ExtractPartition(image_)) + " >/dev/null 2>&1");
    Shell("rm -rf " + Quote(back + "/lost+found") + " && diff -r " + Quote(tree_) + " " + Quote(back) +
          (std::string(c.what) == "unlinked empty file" ? " | grep -v '^Only in .*: empty$' || true" : "") + " 2>&1");
  }
}

// A repairing check of a clean volume reads it no more than a check that repairs nothing (one
// pass over the volume, not a trial and a second run), files nothing and writes nothing; a volume
// with a finding still gets its repair (CorruptionsGiveTheirCodesAndRepairsSatisfyE2fsck).
TEST_F(Ext2Check, ARepairingCheckOfACleanVolumeReadsItOnceAndWritesNothing) {
  MakeVolume();
  const std::string before = Md5();
  std::set<ZKRESULT> codes;
  auto reads = [&](std::uint32_t fixErrors) {
    const std::uint64_t start = ext2IoCounters().reads;
    EXPECT_EQ(ZK_OK, Check(fixErrors, &codes));
    EXPECT_TRUE(codes.empty());
    return ext2IoCounters().reads - start;
  };
  const std::uint64_t plain = reads(0);
  EXPECT_GT(plain, 0u);
  EXPECT_EQ(plain, reads(1));
  EXPECT_EQ(before, Md5());
}

}  // namespace

namespace {

// zkengine --yes check of a volume made by mkfs.ext2 with its defaults and a wrong link count: on a
// disk the map leaves read-only the repair cannot be written, so the finding is not called repaired,
// the check fails and the disk is as it was; on a writable disk it is repaired and e2fsck agrees.
TEST_F(Ext2DiskFixture, ZkengineRepairIsCalledRepairedOnlyOnceWritten) {
  const std::string tree = dir_ / "tree";
  Shell("mkdir -p " + Quote(tree) + " && head -c 5000 /dev/urandom > " + Quote(tree + "/file"));
  const std::string image = MakeDisk(40);
  MakeExt2(image, 40, "-d " + Quote(tree));
  const std::string part = ExtractPartition(image);
  Shell("debugfs -w -R 'sif /file links_count 7' " + Quote(part) + " >/dev/null 2>&1");
  Shell("dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(kPartitionStart) +
        " conv=notrunc status=none");
  const std::string map = dir_ / "map";
  auto check = [&](const std::string& entry, std::string* out) {
    std::ofstream(map) << entry << "\n";
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + Quote(map) + " " + ZK_TEST_BIN + "/zkengine --yes check 1:1 2>/dev/null",
                              &status);
    return status;
  };
  const std::string before = Shell("md5sum < " + Quote(image));
  const std::regex repaired("problem 1222 \\(severity \\d+, repaired\\)");

  std::string out;
  EXPECT_EQ(1, check(image, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("problem 1222")) << out;
  EXPECT_FALSE(std::regex_search(out, repaired)) << out;
  EXPECT_EQ(before, Shell("md5sum < " + Quote(image)));

  EXPECT_EQ(0, check(image + " writable", &out)) << out;
  EXPECT_TRUE(std::regex_search(out, repaired)) << out;
  int status = -1;
  const std::string fsck =
      zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(ExtractPartition(image)) + " 2>&1", &status);
  EXPECT_EQ(0, status) << fsck;
}

}  // namespace
