// The engine's NetWare segment calls on builder-made disks: the limits of a segment and its resize
// to a chosen size, a mirror set refused before anything is written, and the answer while the
// engine's NetWare feature is off (the partition is then of a file system the calls do not handle).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/disk_upcalls.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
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
  // The spanning disks form a mirror set: a segment resized on one member alone would leave the
  // set apart.
  Build("spanning");
  const std::uint64_t before = zktest::FileChecksum(ImagePath("span_a"));
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  PI* pi = parts[0];
  const std::int32_t index = pi->si->getTableIndex();
  NETWSI_LIMITS* made = nullptr;
  ASSERT_EQ(ZK_OK, enGetSegmentLimits(pi, &made, index, 0));
  std::unique_ptr<NETWSI_LIMITS> limits(made);
  limits->setSize(limits->getMaxSize());
  EXPECT_EQ(ERR_LAYER_NOT_AVAILABLE, enResizeSegment(pi, limits.get(), 0, index));
  EXPECT_EQ(ERR_NW_SEGMENT_NOT_FOUND, enResizeSegment(pi, limits.get(), 0, 7));
  NETWSI_LIMITS* none = nullptr;
  EXPECT_EQ(ERR_NW_SEGMENT_NOT_FOUND, enGetSegmentLimits(pi, &none, 7, 0));
  EXPECT_EQ(nullptr, none);
  limits.reset();
  CloseDisks();
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("span_a")));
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
