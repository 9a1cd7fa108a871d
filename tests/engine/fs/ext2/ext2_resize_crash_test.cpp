// Power cuts during ext2 resizes: each resize runs once uncut, counting its write requests, then
// once for every count with the disk stand-in cut after that many writes, clean and with the last
// write torn. A cut partition either holds a whole volume or carries the work-under-way type; the
// recovery (what the next writable open runs) then finishes or undoes the resize. Either way
// e2fsck -fn finds nothing, every file reads back as it was (debugfs), and the partition and the
// volume agree on the old or the new size. A second cut during a recovery is recovered the same way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/ui_bridge.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/cut_points.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

// A user who agrees to every question: the disk layer's own recovery of marked partitions runs
// whenever the disk is opened, and must leave a resize it cannot judge to the ext2 recovery.
class AgreeingBridge : public UIBRIDGE {
 public:
  ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
  std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override { return MB_ANSWER_YES; }
};

// Debian's mkfs.ext2 defaults: resize inode, extended attributes, directory indexes, 256-byte inodes.
const std::string kDefaultFeatures = "";
const std::string kNoResizeInode = "-O ^resize_inode";

struct CutCase {
  const char* name;
  std::string features;
  std::uint32_t fromMiB, toMiB;  // the partition's size before and after
};

class Ext2ResizeCrash : public Ext2DiskFixture, public testing::WithParamInterface<CutCase> {
 protected:
  void SetUp() override {
    previousMgr_ = theErrorMgr;
    theErrorMgr = &mgr_;
    SetUIBridge(&bridge_);
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    theErrorMgr = previousMgr_;
    Ext2DiskFixture::TearDown();
  }

  // A disk of `fromMiB` + 2 MiB whose partition holds a populated volume; its files' inodes and
  // blocks reach the last groups (1 KiB blocks, 32 inodes a group), so a shrink moves blocks,
  // renumbers inodes and rewrites directory entries, and a grow adds descriptor blocks.
  void MakePristine(const CutCase& c) {
    tree_ = dir_ / "tree";
    Shell("mkdir -p " + Quote(tree_) + " && cd " + Quote(tree_) +
          " && for d in 1 2 3; do mkdir d$d; for f in $(seq 1 25); do head -c $(( f * 1500 )) /dev/urandom > d$d/f$f; "
          "done; done");
    image_ = dir_ / "disk.img";
    pristine_ = dir_ / "pristine.img";
    const std::uint32_t diskMiB = std::max(c.fromMiB, c.toMiB) + 2;
    Shell("truncate -s " + std::to_string(diskMiB) + "M " + Quote(pristine_) + " && echo 'size=" +
          std::to_string(c.fromMiB) + "MiB, type=83' | sfdisk -q " + Quote(pristine_));
    Shell("mke2fs -q -F -t ext2 " + c.features + " -b 1024 -N 96 -d " +
          Quote(tree_) + " -E offset=" + std::to_string(kPartitionStart * 512) + " " + Quote(pristine_) + " " +
          std::to_string(c.fromMiB * 1024) + "k 2>&1");
    // Free the low groups: the first directory's files go.
    const std::string part = dir_ / "pristine.part";
    Shell("dd if=" + Quote(pristine_) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(kPartitionStart) +
          " status=none && for f in $(seq 1 25); do echo \"rm /d1/f$f\"; done > " + Quote(dir_ / "rm.cmd") +
          " && debugfs -w -f " + Quote(dir_ / "rm.cmd") + " " + Quote(part) + " >/dev/null 2>&1 && dd if=" +
          Quote(part) + " of=" + Quote(pristine_) + " bs=512 seek=" + std::to_string(kPartitionStart) +
          " conv=notrunc status=none");
    Shell("rm -f " + Quote(tree_) + "/d1/*");
  }

  // The resize on a fresh copy of the pristine disk, cut after `budget` writes (< 0: never).
  ZKRESULT ResizeCopy(std::uint32_t toMiB, std::int64_t budget, bool torn, std::uint64_t* writes) {
    Shell("cp --sparse=always " + Quote(pristine_) + " " + Quote(image_));
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    if (!pi) return ERR_INVALID_PARAMETER;
    ClearDiskFaults();
    SetWriteBudget(budget);
    SetTornWrite(torn);
    const ZKRESULT r = Locked(pi, [&] { return ext2Resize(pi, toMiB * 2048, 0); });
    if (writes) *writes = WriteRequestCount();
    ClearDiskFaults();
    zkLibClose();
    return r;
  }
  // What the next writable open does to a marked partition, cut after `budget` writes (< 0:
  // never); true when the partition carries its type afterwards.
  bool Recover(std::int64_t budget = -1, bool torn = false, std::uint64_t* writes = nullptr) {
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    if (!pi) return false;
    bool recovered = pi->typeByte != 0x3C;
    if (!recovered) {
      ClearDiskFaults();
      SetWriteBudget(budget);
      SetTornWrite(torn);
      Locked(pi, [&] { return ext2RecoverInterrupted(pi, &recovered); });
      if (writes) *writes = WriteRequestCount();
      ClearDiskFaults();
    }
    zkLibClose();
    return recovered;
  }
  // Files that differ from the tree, as diff lists them.
  std::string FileDifferences(const std::string& part) {
    const std::string back = dir_ / "back";
    return zktest::RunCommand(ext2test::kSbin + "rm -rf " + Quote(back) + " && mkdir " + Quote(back) +
                              " && debugfs -R 'rdump / " + back + "' " + Quote(part) + " >/dev/null 2>&1; rm -rf " +
                              Quote(back + "/lost+found") + " && diff -r --no-dereference " + Quote(tree_) + " " +
                              Quote(back) + " 2>&1");
  }
  bool FsckClean(const std::string& part, std::string* out) {
    int status = -1;
    *out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
    return status == 0;
  }
  // The partition's type and size, and the volume's size in sectors, as the table and the
  // superblock give them.
  // (The block count is the superblock's, whose consistency e2fsck has judged.)
  void Sizes(std::uint8_t* type, std::uint32_t* partition, std::uint64_t* volume) {
    PI* pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    *type = pi->typeByte;
    *partition = pi->sectorCount;
    zkLibClose();
    const std::vector<std::uint8_t> super = zktest::ReadFileRange(image_, kPartitionStart * 512 + 1024, 1024);
    ASSERT_EQ(1024u, super.size());
    *volume = std::uint64_t{zk::LoadLE32(&super[4])} * (2u << zk::LoadLE32(&super[24]));
  }
  // The volume as a cut and its recovery left it: whole, with every file, on one side.
  void ExpectWholeOnOneSide(const CutCase& c) {
    // The host's tools read the partition in place.
    const std::string part = image_ + "?offset=" + std::to_string(kPartitionStart * 512);
    std::string fsck;
    EXPECT_TRUE(FsckClean(part, &fsck)) << fsck;
    EXPECT_EQ("", FileDifferences(part));
    std::uint8_t type = 0;
    std::uint32_t partition = 0;
    std::uint64_t volume = 0;
    Sizes(&type, &partition, &volume);
    EXPECT_EQ(0x83, type);
    EXPECT_TRUE(partition == c.fromMiB * 2048 || partition == c.toMiB * 2048) << partition;
    EXPECT_LE(volume, partition);
    EXPECT_LT(partition - volume, partition == c.toMiB * 2048 ? 8192u : 2u) << "partition " << partition;
    ExpectBackupsAgree();
  }
  // Every backup superblock gives the volume the primary one's size and inode count: a check that
  // falls back on a copy finds the volume the resize or its recovery left.
  void ExpectBackupsAgree() {
    const std::uint64_t at = kPartitionStart * 512;
    const std::vector<std::uint8_t> super = zktest::ReadFileRange(image_, at + 1024, 1024);
    ASSERT_EQ(1024u, super.size());
    const std::uint32_t inodes = zk::LoadLE32(&super[0]), blocks = zk::LoadLE32(&super[4]);
    const std::uint32_t firstData = zk::LoadLE32(&super[20]), perGroup = zk::LoadLE32(&super[32]);
    const std::uint64_t blockSize = 1024u << zk::LoadLE32(&super[24]);
    const bool sparse = (zk::LoadLE32(&super[100]) & 1) != 0;
    ASSERT_GT(perGroup, 0u);
    auto powerOf = [](std::uint32_t g, std::uint32_t base) {
      while (g > 1 && g % base == 0) g /= base;
      return g == 1;
    };
    const std::uint32_t groups = (blocks - firstData + perGroup - 1) / perGroup;
    for (std::uint32_t g = 1; g < groups; ++g) {
      if (sparse && !powerOf(g, 3) && !powerOf(g, 5) && !powerOf(g, 7)) continue;
      const std::vector<std::uint8_t> copy =
          zktest::ReadFileRange(image_, at + (std::uint64_t{firstData} + std::uint64_t{g} * perGroup) * blockSize, 1024);
      ASSERT_EQ(1024u, copy.size());
      EXPECT_EQ(blocks, zk::LoadLE32(&copy[4])) << "the superblock copy of group " << g;
      EXPECT_EQ(inodes, zk::LoadLE32(&copy[0])) << "the superblock copy of group " << g;
    }
  }

  std::string tree_, pristine_;
  ZKERRORMGR mgr_;
  ZKERRORMGR* previousMgr_ = nullptr;
  AgreeingBridge bridge_;
};

TEST_P(Ext2ResizeCrash, EveryCutIsRecoveredWithEveryFile) {
  const CutCase& c = GetParam();
  MakePristine(c);
  std::uint64_t writes = 0;
  ASSERT_EQ(ZK_OK, ResizeCopy(c.toMiB, -1, false, &writes));
  ExpectWholeOnOneSide(c);
  ASSERT_GT(writes, 10u);
  RecordProperty("writes", static_cast<int>(writes));
  int marked = 0;
  for (const std::int64_t cut : zktest::CutPoints(0, static_cast<std::int64_t>(writes) - 1)) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes) + " writes" +
                   (torn ? ", torn" : ""));
      EXPECT_NE(ZK_OK, ResizeCopy(c.toMiB, static_cast<std::int64_t>(cut), torn, nullptr));
      PI* pi = OpenPartition(image_);
      ASSERT_NE(nullptr, pi);
      marked += pi->typeByte == 0x3C;
      zkLibClose();
      EXPECT_TRUE(Recover());
      ExpectWholeOnOneSide(c);
    }
  }
  EXPECT_GT(marked, 0);
}

// A cut during the recovery of a cut resize: the next recovery still ends with every file whole.
TEST_P(Ext2ResizeCrash, ACutDuringTheRecoveryIsRecovered) {
  const CutCase& c = GetParam();
  MakePristine(c);
  std::uint64_t writes = 0;
  ASSERT_EQ(ZK_OK, ResizeCopy(c.toMiB, -1, false, &writes));
  // One cut while data moves (the recovery undoes) and one while the new layout is written (it
  // finishes).
  for (std::uint64_t first : {writes / 3, writes - 4}) {
    ResizeCopy(c.toMiB, static_cast<std::int64_t>(first), false, nullptr);
    const std::string cutImage = dir_ / "cut.img";
    Shell("cp --sparse=always " + Quote(image_) + " " + Quote(cutImage));
    std::uint64_t recoveryWrites = 0;
    Recover(-1, false, &recoveryWrites);
    for (std::uint64_t second = 0; second < recoveryWrites; ++second) {
      SCOPED_TRACE("cut after " + std::to_string(first) + " resize writes and " + std::to_string(second) +
                   " recovery writes");
      Shell("cp --sparse=always " + Quote(cutImage) + " " + Quote(image_));
      Recover(static_cast<std::int64_t>(second), second % 2 == 1);
      EXPECT_TRUE(Recover());
      ExpectWholeOnOneSide(c);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Ext2ResizeCrash,
    testing::Values(CutCase{"ShrinkWithoutResizeInode", ext2test::kFixtureFeatures, 24, 10},
                    CutCase{"ShrinkDefault", kDefaultFeatures, 24, 10},
                    CutCase{"GrowDefault", kDefaultFeatures, 10, 24},
                    CutCase{"GrowWithoutResizeInode", kNoResizeInode, 10, 24}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
