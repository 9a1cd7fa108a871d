// A volume segment made larger and smaller on a builder-made disk (volume ROOM: 500 blocks from
// the start of the data area, KEEP.DAT and ODD.DAT in blocks up to 300, free space behind): the
// volume is checked clean, its FAT blocks stand in their standard places and every file reads
// back whole, in its order, by the builder's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

class NetWareSegmentResize : public NetWareDiskFixture {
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
    return parts[0]->si;
  }
  void Close() {
    if (volume_) NwVolMgr::releaseVolume(&volume_);
    NwVolMgr::clear();
    zkLibClose();
  }
  NWVolume* volume_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareSegmentResize, GrowAndShrinkKeepTheVolumeWhole) {
  struct Step {
    bool grow;
    std::uint32_t blocks, start;  // new size in blocks, new start (data-area sector)
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* read;
  };
  const Case cases[] = {
      // 1,100 blocks need three FAT blocks of each copy: blocks 1, 2 (the directory) and 65, 66
      // (KEEP.DAT) make room for them.
      {"grown at its back past 1,024 blocks", {{true, 1100, 160}},
       "volume ROOM: FAT 3+3 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 2 moved\n"
       "volume ROOM: FAT at 0 1 2 / 64 65 66"},
      // The last 240 blocks go: ODD.DAT's blocks there (and the suballocation chains) move into
      // free blocks below 260.
      {"shrunk at its back", {{false, 260, 160}},
       "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 12 moved\n"
       "volume ROOM: FAT at 0 / 64"},
      // The first 100 blocks go: the FAT, the directory and the files' blocks there move behind
      // them, and every block is numbered 100 lower.
      {"shrunk at its front", {{false, 400, 160 + 800}},
       "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 240 moved\n"
       "volume ROOM: FAT at 0 / 64"},
      // A move 100 blocks to the right: grown at its back by the distance, then shrunk at its front.
      {"moved to the right", {{true, 600, 160}, {false, 500, 160 + 800}},
       "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 240 moved\n"
       "volume ROOM: FAT at 0 / 64"},
      // Shrunk at its front, then grown at its front back to its old start: the blocks carry
      // their old numbers again, the new first blocks taking the FAT's places.
      {"grown at its front", {{false, 400, 160 + 800}, {true, 500, 160}},
       "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 98 moved\n"
       "volume ROOM: FAT at 0 / 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    NetW_Segment* s = OpenRoom();
    ASSERT_NE(nullptr, volume_);
    for (const Step& step : c.steps)
      ASSERT_EQ(ZK_OK, step.grow ? s->growTo(step.blocks * 8, step.start, nullptr) : s->shrinkTo(step.blocks * 8, step.start, nullptr));
    Close();
    s = OpenRoom();
    ASSERT_NE(nullptr, volume_);
    EXPECT_EQ(c.steps.back().blocks, volume_->getBlocksInVolume());
    EXPECT_EQ(c.steps.back().start, s->getStartingDiskSector());
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume_->check(&mgr));
    EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.read)) << out;
  }
}

// 252 blocks are used, and the volume's first segment keeps one more: a shrink to 252 blocks is
// refused before anything moves.
TEST_F(NetWareSegmentResize, ShrinkBelowTheUsedBlocksChangesNothing) {
  Build("roomy");
  const std::uint64_t before = zktest::FileChecksum(ImagePath("roomy"));
  NetW_Segment* s = OpenRoom();
  ASSERT_NE(nullptr, volume_);
  EXPECT_EQ(253u * 8, s->getShrinkFloor());
  EXPECT_EQ(ERR_NW_NO_ROOM_TO_RESIZE, s->shrinkTo(252 * 8, 160, nullptr));
  EXPECT_EQ(500u, volume_->getBlocksInVolume());
  Close();
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("roomy")));
}

}  // namespace

namespace {

// Shrinks that give up half the segment or more, at either end, down to the floor: the blocks
// given up hold the FAT, the directory and most file blocks, and many of the places they move to
// lie in the range themselves when the range is large.
TEST_F(NetWareSegmentResize, LargeShrinksKeepTheVolumeWhole) {
  struct Case {
    std::uint32_t from, to;  // blocks; to 0: the shrink floor
    bool front;
  };
  const Case cases[] = {
      {1300, 700, true}, {1300, 650, true},  {1300, 520, true}, {1300, 650, false}, {1300, 520, false},
      {800, 400, true},  {800, 320, true},   {800, 400, false}, {800, 320, false},  {500, 0, true},
      {500, 0, false},   {1300, 0, true},    {1300, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << (c.front ? " at the front" : " at the back"));
    Build("roomy");
    NetW_Segment* s = OpenRoom();
    ASSERT_NE(nullptr, volume_);
    if (c.from > 500) {
      ASSERT_EQ(ZK_OK, s->growTo(c.from * 8, 160, nullptr));
    }
    const std::uint32_t to = c.to ? c.to : s->getShrinkFloor() / 8;
    const std::uint32_t start = c.front ? 160 + (c.from - to) * 8 : 160;
    ASSERT_EQ(ZK_OK, s->shrinkTo(to * 8, start, nullptr));
    Close();
    s = OpenRoom();
    ASSERT_NE(nullptr, volume_);
    EXPECT_EQ(to, volume_->getBlocksInVolume());
    EXPECT_EQ(start, s->getStartingDiskSector());
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume_->check(&mgr));
    EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced")) << out;
    // 512 entries to a FAT block: a second block of each copy above 512 blocks.
    EXPECT_NE(std::string::npos, out.find(to > 512 ? "FAT at 0 1 / 64 65\n" : "FAT at 0 / 64\n")) << out;
  }
}

}  // namespace
