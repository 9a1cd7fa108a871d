// Power cuts during an ext2 shrink: the shrink runs once uncut, counting its write requests, then
// once for every count with the disk stand-in cut after that many writes. After each cut every file
// of the volume must read back as it was (debugfs), and whatever e2fsck -fn finds our check must
// find too: a cut is recovered or reported, never silent.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "foundation/error_mgr.h"
#include "foundation/ui_bridge.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

class QuietBridge : public UIBRIDGE {
 public:
  ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
};

class Ext2ResizeCrash : public Ext2DiskFixture {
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
  // The shrink on a fresh copy of the pristine disk, cut after `budget` writes (< 0: never).
  ZKRESULT ShrinkCopy(std::int64_t budget, std::uint64_t* writes) {
    Shell("cp --sparse=always " + Quote(pristine_) + " " + Quote(image_));
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    if (!pi) return ERR_INVALID_PARAMETER;
    const std::uint64_t before = WriteRequestCount();
    SetWriteBudget(budget);
    const ZKRESULT r = ext2Resize(pi, kToSectors, 0);
    SetWriteBudget(-1);
    if (writes) *writes = WriteRequestCount() - before;
    ClearDiskFaults();
    zkLibClose();
    return r;
  }
  // Files that differ from the tree, as diff lists them.
  std::string FileDifferences() {
    const std::string back = dir_ / "back";
    Shell("rm -rf " + Quote(back) + " && mkdir " + Quote(back) + " && debugfs -R 'rdump / " + back + "' " +
          Quote(ExtractPartition(image_)) + " >/dev/null 2>&1");
    return zktest::RunCommand("rm -rf " + Quote(back + "/lost+found") + " && diff -r --no-dereference " + Quote(tree_) +
                              " " + Quote(back) + " 2>&1");
  }
  bool FsckClean(std::string* out) {
    int status = -1;
    *out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(ExtractPartition(image_)) + " 2>&1", &status);
    return status == 0;
  }
  // Our report-only check of the disk as the cut left it: true when it found something.
  bool OurCheckFinds() {
    mgr_.Clear();
    PI* pi = OpenPartition(image_);
    if (!pi) return true;
    const ZKRESULT r = ext2Check(pi, nullptr, 0);
    zkLibClose();
    return r != ZK_OK || mgr_.GetErrorCount() != 0;
  }

  static constexpr std::uint32_t kToSectors = 10 * 2048;
  std::string tree_, pristine_;
  ZKERRORMGR mgr_;
  ZKERRORMGR* previousMgr_ = nullptr;
  QuietBridge bridge_;
};

TEST_F(Ext2ResizeCrash, ShrinkCutAfterEveryWriteKeepsEveryFileAndIsReported) {
  // 24 MiB, 1 KiB blocks, 32 inodes a group: the files' inodes and blocks reach the last groups,
  // so the shrink to 10 MiB moves blocks, renumbers inodes and rewrites directory entries.
  tree_ = dir_ / "tree";
  Shell("mkdir -p " + Quote(tree_) + " && cd " + Quote(tree_) +
        " && for d in 1 2 3; do mkdir d$d; for f in $(seq 1 25); do head -c $(( f * 1500 )) /dev/urandom > d$d/f$f; done; "
        "done");
  image_ = dir_ / "disk.img";
  pristine_ = dir_ / "pristine.img";
  Shell("truncate -s 26M " + Quote(pristine_) + " && echo 'size=24MiB, type=83' | sfdisk -q " + Quote(pristine_));
  Shell("mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " -b 1024 -N 96 -d " + Quote(tree_) + " -E offset=" +
        std::to_string(kPartitionStart * 512) + " " + Quote(pristine_) + " 24576k 2>&1");
  // Free the low groups: the first directory's files go.
  const std::string part = dir_ / "pristine.part";
  Shell("dd if=" + Quote(pristine_) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(kPartitionStart) +
        " status=none && for f in $(seq 1 25); do echo \"rm /d1/f$f\"; done > " + Quote(dir_ / "rm.cmd") +
        " && debugfs -w -f " + Quote(dir_ / "rm.cmd") + " " + Quote(part) + " >/dev/null 2>&1 && dd if=" + Quote(part) +
        " of=" + Quote(pristine_) + " bs=512 seek=" + std::to_string(kPartitionStart) + " conv=notrunc status=none");
  Shell("rm -f " + Quote(tree_) + "/d1/*");

  std::uint64_t writes = 0;
  ASSERT_EQ(ZK_OK, ShrinkCopy(-1, &writes));
  std::string fsck;
  ASSERT_TRUE(FsckClean(&fsck)) << fsck;
  ASSERT_EQ("", FileDifferences());
  ASSERT_GT(writes, 10u);
  for (std::uint64_t cut = 0; cut < writes; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes) + " writes");
    EXPECT_NE(ZK_OK, ShrinkCopy(static_cast<std::int64_t>(cut), nullptr));
    EXPECT_EQ("", FileDifferences());
    if (!FsckClean(&fsck)) EXPECT_TRUE(OurCheckFinds()) << fsck;
  }
}

}  // namespace
