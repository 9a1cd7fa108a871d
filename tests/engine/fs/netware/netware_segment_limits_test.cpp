// The bounds of a volume segment's resize and the resize they drive, on the builder's roomy disk
// (volume ROOM: 500 blocks at the start of the data area, 3,243 free blocks behind it). A resize
// leaves the volume checked clean, its FAT blocks in their standard places and every file whole
// in the builder's reader; a refused one writes nothing.
#include <gtest/gtest.h>

#include <string>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

constexpr std::uint32_t kSpb = 8;
constexpr std::uint32_t kStart = 160;
constexpr std::uint32_t kBlocks = 500;
constexpr std::uint32_t kFreeBehind = 3243;

class NetWareSegmentLimits : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    Close();
    NetWareDiskFixture::TearDown();
  }
  NetW_Segment* OpenRoom() {
    std::vector<PI*> parts = Open({"roomy"});
    EXPECT_EQ(1u, parts.size());
    if (parts.empty()) return nullptr;
    EXPECT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume_, parts[0]->si, parts[0]->serial, false));
    EXPECT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE));
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    EXPECT_NE(nullptr, part_);
    if (part_) EXPECT_EQ(ZK_OK, part_->InitIfNeeded());
    return parts[0]->si;
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    part_ = nullptr;
    if (volume_) NwVolMgr::releaseVolume(&volume_);
    NwVolMgr::clear();
    zkLibClose();
  }
  NWVolume* volume_ = nullptr;
  FILESYSTEM* fs_ = nullptr;
  NETWPART_VOLUME* part_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareSegmentLimits, BoundsFollowTheAnchorAndTheFreeSpace) {
  Build("roomy");
  NetW_Segment* s = OpenRoom();
  ASSERT_NE(nullptr, part_);
  const std::uint32_t dataEnd = Num("roomy.data_size");
  ASSERT_EQ(kStart + (kBlocks + kFreeBehind) * kSpb, dataEnd);
  std::uint32_t least = 0;
  ASSERT_EQ(ZK_OK, s->getMinSectors(&least));
  EXPECT_LT(least, kBlocks * kSpb);
  struct Case {
    std::uint32_t anchor, lowest, highest, most;
  };
  // The segment is the partition's first: nothing starts below sector 160.
  const Case cases[] = {
      {0, kStart, dataEnd - kBlocks * kSpb, (kBlocks + kFreeBehind) * kSpb},
      {kNwAnchorLeft, kStart, kStart, (kBlocks + kFreeBehind) * kSpb},
      {kNwAnchorRight, kStart, dataEnd - kBlocks * kSpb, kBlocks * kSpb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    NETWSI_LIMITS limits(s, c.anchor);
    ASSERT_EQ(ZK_OK, s->getLimits(&limits, part_));
    EXPECT_EQ(c.lowest, limits.getLowestStart());
    EXPECT_EQ(c.highest, limits.getHighestStart());
    EXPECT_EQ(least, limits.getMinSize());
    EXPECT_EQ(c.most, limits.getMaxSize());
    EXPECT_EQ(kBlocks * kSpb, limits.getNewSize());
    EXPECT_EQ(kStart, limits.getNewStart());
    EXPECT_EQ(c.anchor == kNwAnchorRight, limits.isAnchorRightOnly());
  }
}

TEST_F(NetWareSegmentLimits, ChosenSizeAndStartKeepWholeBlocksInsideTheBounds) {
  Build("roomy");
  NetW_Segment* s = OpenRoom();
  ASSERT_NE(nullptr, part_);
  NETWSI_LIMITS limits(s, 0);
  ASSERT_EQ(ZK_OK, s->getLimits(&limits, part_));
  const std::uint32_t highest = limits.getHighestStart();
  struct Case {
    std::uint32_t asked, got;
  };
  const Case sizes[] = {
      {600 * kSpb + kSpb / 2, 601 * kSpb},      // half a block goes up
      {600 * kSpb + kSpb / 2 - 1, 600 * kSpb},  // less goes down
      {0xFFFFFFFF, limits.getMaxSize()},
      {0, limits.getMinSize()},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.asked);
    limits.setSize(c.asked);
    EXPECT_EQ(c.got, limits.getNewSize());
    EXPECT_EQ(0u, limits.getNewSize() % kSpb);
    // The segment still ends inside its room, however often a size is chosen.
    EXPECT_EQ(highest + kBlocks * kSpb - c.got, limits.getHighestStart());
  }
  limits.setSize(kBlocks * kSpb);
  const Case starts[] = {{kStart + 803, kStart + 800}, {kStart + 807, kStart + 800}, {0, kStart}, {0xFFFFFFF0, highest}};
  for (const Case& c : starts) {
    SCOPED_TRACE(c.asked);
    limits.setStart(c.asked, 0);
    EXPECT_EQ(c.got, limits.getNewStart());
  }
  // A data area that moved by 3 sectors: the start keeps that shifted alignment, at or below the
  // start asked for.
  limits.setStart(kStart + 800, 3);
  EXPECT_EQ(kStart + 795, limits.getNewStart());
}

TEST_F(NetWareSegmentLimits, ResizeToTheChosenPlaceKeepsTheVolumeWhole) {
  struct Case {
    const char* what;
    std::uint32_t anchor, blocks, start;
  };
  const Case cases[] = {
      {"grown at its back", kNwAnchorLeft, 1100, kStart},
      {"shrunk at its front, the end staying", kNwAnchorRight, 400, kStart + 100 * kSpb},
      {"moved to the right", 0, kBlocks, kStart + 100 * kSpb},
      {"moved to the right and grown", 0, 700, kStart + 300 * kSpb},
      // Grown at the back by 1,000 blocks, then 1,000 blocks given up at the front: every used
      // block moves, and every block is numbered anew.
      {"moved to the right by twice its length", 0, kBlocks, kStart + 1000 * kSpb},
      {"shrunk at its front to about half, the end staying", kNwAnchorRight, 260, kStart + 240 * kSpb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    NetW_Segment* s = OpenRoom();
    ASSERT_NE(nullptr, part_);
    NETWSI_LIMITS limits(s, c.anchor);
    ASSERT_EQ(ZK_OK, s->getLimits(&limits, part_));
    limits.setSize(c.blocks * kSpb);
    limits.setStart(c.start, 0);
    ASSERT_EQ(c.blocks * kSpb, limits.getNewSize());
    ASSERT_EQ(c.start, limits.getNewStart());
    ASSERT_EQ(ZK_OK, s->resize(&limits, 0, 1));
    Close();
    s = OpenRoom();
    ASSERT_NE(nullptr, volume_);
    EXPECT_EQ(c.blocks, volume_->getBlocksInVolume());
    EXPECT_EQ(c.start, s->getStartingDiskSector());
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume_->check(&mgr));
    EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced")) << out;
    EXPECT_NE(std::string::npos, out.find("volume ROOM: FAT at 0")) << out;
  }
}

TEST_F(NetWareSegmentLimits, RefusedResizeWritesNothing) {
  struct Case {
    const char* what;
    std::uint32_t size, start;
    std::int32_t offset;
    ZKRESULT code;
  };
  const Case cases[] = {
      // Half a block, as after a data area that moved by 4 sectors.
      {"a start shift of half a block", kBlocks * kSpb, kStart + 4, 4, ERR_NW_BLOCK_SHIFT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    const std::uint64_t before = zktest::FileChecksum(ImagePath("roomy"));
    NetW_Segment* s = OpenRoom();
    ASSERT_NE(nullptr, part_);
    NETWSI_LIMITS limits(s, 0);
    ASSERT_EQ(ZK_OK, s->getLimits(&limits, part_));
    limits.setSize(c.size);
    limits.setStart(c.start, c.offset);
    ASSERT_EQ(c.start, limits.getNewStart());
    EXPECT_EQ(c.code, s->resize(&limits, 0, 1));
    EXPECT_EQ(kBlocks, volume_->getBlocksInVolume());
    Close();
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath("roomy")));
  }
}

}  // namespace
