// The engine's NetWare segment calls on builder-made disks: the limits of a segment and its resize
// to a chosen size, a mirror set refused before anything is written, and the answer while the
// engine's NetWare feature is off (the partition is then of a file system the calls do not handle).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

class NetWareSegmentOps : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    CloseDisks();
    NetWareDiskFixture::TearDown();
  }
  void CloseDisks() {
    NwVolMgr::clear();
    zkLibClose();
  }
  std::string Check(const std::string& disk) {
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(disk) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return out;
  }
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareSegmentOps, SegmentGrowsToTheChosenSize) {
  Build("roomy");
  std::vector<PI*> parts = Open({"roomy"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  const std::int32_t index = pi->si->getTableIndex();
  NETWSI_LIMITS* made = nullptr;
  ASSERT_EQ(ZK_OK, enGetSegmentLimits(pi, &made, index, kNwAnchorLeft));
  std::unique_ptr<NETWSI_LIMITS> limits(made);
  ASSERT_NE(nullptr, limits);
  EXPECT_EQ(500u * 8, limits->getInitialSize());
  limits->setSize(800 * 8);
  ASSERT_EQ(ZK_OK, enResizeSegment(pi, limits.get(), RESIZE_SCAN, index));
  limits.reset();
  CloseDisks();
  const std::string out = Check("roomy");
  EXPECT_NE(std::string::npos, out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced")) << out;
  parts = Open({"roomy"});
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(800u * 8, parts[0]->si->getSectorsInSegment());
}

TEST_F(NetWareSegmentOps, RefusedCallsWriteNothing) {
  // The spanning disks form a mirror set whose members hold different segments: the copy's
  // segment of that index cannot follow the primary's (1481), and the copy's own segment is not
  // resized alone (40).
  Build("spanning");
  const std::uint64_t before = zktest::FileChecksum(ImagePath("span_a"));
  const std::uint64_t beforeCopy = zktest::FileChecksum(ImagePath("span_b"));
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  PI* pi = parts[0];
  const std::int32_t index = pi->si->getTableIndex();
  NETWSI_LIMITS* made = nullptr;
  ASSERT_EQ(ZK_OK, enGetSegmentLimits(pi, &made, index, 0));
  std::unique_ptr<NETWSI_LIMITS> limits(made);
  limits->setSize(limits->getMaxSize());
  EXPECT_EQ(ERR_NW_BLOCK_SHIFT, enResizeSegment(pi, limits.get(), 0, index));
  NETWSI_LIMITS* copyMade = nullptr;
  ASSERT_EQ(ZK_OK, enGetSegmentLimits(parts[1], &copyMade, index, 0));
  std::unique_ptr<NETWSI_LIMITS> copyLimits(copyMade);
  copyLimits->setSize(copyLimits->getMaxSize());
  EXPECT_EQ(ERR_LAYER_NOT_AVAILABLE, enResizeSegment(parts[1], copyLimits.get(), 0, index));
  copyLimits.reset();
  EXPECT_EQ(ERR_NW_SEGMENT_NOT_FOUND, enResizeSegment(pi, limits.get(), 0, 7));
  NETWSI_LIMITS* none = nullptr;
  EXPECT_EQ(ERR_NW_SEGMENT_NOT_FOUND, enGetSegmentLimits(pi, &none, 7, 0));
  EXPECT_EQ(nullptr, none);
  limits.reset();
  CloseDisks();
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("span_a")));
  EXPECT_EQ(beforeCopy, zktest::FileChecksum(ImagePath("span_b")));
}

// The resize that restore and copy use to fit a partition: the hot-fix area with its redirected
// blocks gives up room, a last segment gives up its free end first.
TEST_F(NetWareSegmentOps, NoFailResizeFitsThePartition) {
  struct Case {
    const char* disk;
    std::uint32_t size;
    std::vector<std::string> files;  // the builder's volume lines
  };
  const Case cases[] = {
      {"spares", 40960, {"files HOT.DAT 300, WARM.DAT 30, 0 misplaced"}},
      {"classic", 10240, {"files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced", "files DATA.DB 5, 0 misplaced"}},
  };
  // The checks before and after the change report to the engine's error manager.
  struct INSTALLED_MGR {
    ZKERRORMGR mgr;
    ZKERRORMGR* previous = theErrorMgr;
    INSTALLED_MGR() { theErrorMgr = &mgr; }
    ~INSTALLED_MGR() { theErrorMgr = previous; }
  } installed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    Build(c.disk);
    std::vector<PI*> parts = Open({c.disk});
    ASSERT_EQ(1u, parts.size());
    PARTITION_LIMITS* made = nullptr;
    ASSERT_EQ(ZK_OK, enGetNoFailResizeLimits(parts[0], &made, 0));
    std::unique_ptr<PARTITION_LIMITS> limits(made);
    limits->SetSize(c.size, 1);
    ASSERT_EQ(c.size, limits->GetSize());
    ASSERT_EQ(ZK_OK, enNoFailResize(parts[0], limits.get(), 0));
    limits.reset();
    CloseDisks();
    const std::string out = Check(c.disk);
    for (const std::string& f : c.files) EXPECT_NE(std::string::npos, out.find(f)) << out;
    int status = 0;
    const std::string verify =
        zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(c.disk) + " 2>&1", &status);
    EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
    zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
    // The spares fixture's own unpacked spare entries (1435) are found before the resize too.
    const std::string found = zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_TEST_BIN
                                                 "/zkengine --netware check 1:1 2>&1 | grep 'problem [0-9]' | "
                                                 "grep -v 'problem 1435'",
                                                 &status);
    EXPECT_EQ("", found);
    parts = Open({c.disk});
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(c.size, parts[0]->sectorCount);
    CloseDisks();
  }
}

TEST_F(NetWareSegmentOps, NoFailResizeRefusedWritesNothing) {
  // A primary whose partner does not hold the same data area (a volume spanning the two) is
  // refused; a change of the start that the partition cannot take (no free space before it, FULL
  // right behind its head with one free block, its two segments without free space between them)
  // leaves the size as it is.
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
    bool anchorRight;
    ZKRESULT refused;
  };
  const Case cases[] = {{"spanning", {"span_a", "span_b"}, false, ERR_NW_NO_ROOM_FOR_SEGMENTS},
                        {"full", {"full"}, true, ZK_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Build(c.scenario);
    std::vector<std::uint64_t> before;
    for (const std::string& d : c.disks) before.push_back(zktest::FileChecksum(ImagePath(d)));
    std::vector<PI*> parts = Open(c.disks);
    ASSERT_EQ(c.disks.size(), parts.size());
    PARTITION_LIMITS* made = nullptr;
    ASSERT_EQ(ZK_OK, enGetNoFailResizeLimits(parts[0], &made, 0));
    std::unique_ptr<PARTITION_LIMITS> limits(made);
    if (c.anchorRight) limits->SetAnchorRight();
    limits->SetSize(limits->GetMinSize(), 1);
    EXPECT_EQ(c.refused, enNoFailResize(parts[0], limits.get(), 0));
    limits.reset();
    CloseDisks();
    for (std::size_t i = 0; i < c.disks.size(); ++i)
      EXPECT_EQ(before[i], zktest::FileChecksum(ImagePath(c.disks[i]))) << c.disks[i];
  }
}

TEST_F(NetWareSegmentOps, FeatureOffTakesThePartitionForAnotherFileSystem) {
  Build("roomy");
  std::vector<PI*> parts = Open({"roomy"});
  ASSERT_EQ(1u, parts.size());
  GLOBALS_MANAGER off(0);
  GLOBALS_MANAGER* on = theGlobalsManager;
  theGlobalsManager = &off;
  NETWSI_LIMITS* made = nullptr;
  EXPECT_EQ(ERR_FS_NOT_HANDLED, enGetSegmentLimits(parts[0], &made, 0, 0));
  EXPECT_EQ(nullptr, made);
  theGlobalsManager = on;
}

}  // namespace
