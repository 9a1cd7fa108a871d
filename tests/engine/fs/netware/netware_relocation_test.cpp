// Move plans carried out on the classic disk's SYS volume (blocks: FAT 0-1, mirror FAT 64-65,
// directory 2, mirror 3; LOGIN.EXE 4-6, its first block redirected into the hot-fix area; SYS.LOG
// 7, 9, 11, 13; the suballocation chains 8, 10, 12, 14-18; free from 19): the data follows the plan,
// the FAT and the directory follow the data, and a plan that cannot be carried out changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

class NetWareRelocation : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    Close();
    NetWareDiskFixture::TearDown();
  }
  // The SYS volume and its segment on the freshly built classic disk.
  NetW_Segment* OpenSys() {
    std::vector<PI*> parts = Open({"classic"});
    EXPECT_EQ(1u, parts.size());
    if (parts.empty()) return nullptr;
    NetW_Segment* s = parts[0]->si;
    EXPECT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume_, s, parts[0]->serial, false));
    return s;
  }
  void Close() {
    if (volume_) NwVolMgr::releaseVolume(&volume_);
    NwVolMgr::clear();
    zkLibClose();
  }
  // The chain head of directory entry i, read from the volume on the disk.
  std::uint32_t Head(std::uint32_t entry) {
    NWDir* dir = nullptr;
    EXPECT_EQ(ZK_OK, volume_->getDir(&dir));
    std::uint32_t head = 0;
    if (dir) dir->chainHeadOf(entry, &head);
    volume_->releaseDir(&dir);
    return head;
  }
  NWVolume* volume_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareRelocation, PlansAreCarriedOutAndTheDirectoryFollows) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;  // block -> target (reserved)
    std::uint32_t loginHead, logHead;                            // entries 3 and 4 after
    const char* read;
  };
  const Case cases[] = {
      // The block's data lives in a spare block of the hot-fix area; it arrives at its new home.
      {"a file's first block, redirected", {{4, 100}}, 100, 7, "files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 1 moved"},
      // 5 goes where SYS.LOG's first block stands, which moves on to 101 first.
      {"a block onto one that moves on", {{5, 7}, {7, 101}}, 4, 101, "files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 2 moved"},
      // Two blocks trade places: each is parked in a free block on its way.
      {"two blocks trading places", {{5, 6}, {6, 5}}, 4, 7, "files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 2 moved"},
      {"a whole file", {{7, 200}, {9, 201}, {11, 202}, {13, 203}}, 4, 200,
       "files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 4 moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("classic");
    NetW_Segment* s = OpenSys();
    ASSERT_NE(nullptr, volume_);
    {
      NWFat* fat = nullptr;
      ASSERT_EQ(ZK_OK, volume_->getFat(&fat));
      std::vector<std::uint32_t> moves(volume_->getBlocksInVolume(), 0);
      for (auto [from, to] : c.moves) {
        moves[from] = to;
        if (fat->isFree(to)) fat->setLink(to, kNwFatReserved);  // as the planners hold a target
      }
      EXPECT_EQ(ZK_OK, s->relocateBlocks(moves.data()));
      EXPECT_EQ(std::vector<std::uint32_t>(moves.size(), 0), moves);
      // A block the data left is free unless other data arrived.
      for (auto [from, to] : c.moves) {
        bool target = false;
        for (auto [f, t] : c.moves) target = target || t == from;
        EXPECT_EQ(!target, fat->isFree(from)) << from;
        EXPECT_TRUE(fat->isUsed(to)) << to;
      }
      volume_->releaseFat(&fat);
    }
    Close();
    // Read back from the disk.
    OpenSys();
    ASSERT_NE(nullptr, volume_);
    EXPECT_EQ(c.loginHead, Head(3));
    EXPECT_EQ(c.logHead, Head(4));
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume_->check(&mgr));
    EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("classic") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("volume SYS: FAT 2+2 blocks, " + std::string(c.read))) << out;
  }
}

TEST_F(NetWareRelocation, PlanThatCannotBeCarriedOutChangesNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;
  };
  const Case cases[] = {
      {"a target held by a block that stays", {{5, 6}}},
      {"one target twice", {{5, 100}, {6, 100}}},
      {"a target outside the segment", {{5, 750}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("classic");
    const std::uint64_t before = zktest::FileChecksum(ImagePath("classic"));
    NetW_Segment* s = OpenSys();
    ASSERT_NE(nullptr, volume_);
    std::vector<std::uint32_t> moves(volume_->getBlocksInVolume() + 1, 0);
    for (auto [from, to] : c.moves) moves[from] = to;
    EXPECT_EQ(ERR_NW_MOVE_PLAN, s->relocateBlocks(moves.data()));
    Close();
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath("classic")));
  }
}

}  // namespace

namespace {

// A volume over two disks whose FAT blocks for the second segment stand in the first: the check
// says so for both segments; re-laid from the first segment on, the FAT blocks go to their
// standard places (the file blocks standing there move away) and the check is clean.
TEST_F(NetWareRelocation, FatBlocksOutOfPlaceAreReportedAndReLaid) {
  Build("crowded");
  std::vector<PI*> parts = Open({"crowd_a", "crowd_b"});
  ASSERT_EQ(2u, parts.size());
  ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume_, parts[0]->si, parts[0]->serial, false));
  {
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume_->check(&mgr));
    EXPECT_EQ((std::vector<std::uint32_t>{ERR_NW_SEGMENT_FAT_BLOCKS, ERR_NW_SEGMENT_FAT_BLOCKS}), Codes(mgr));
  }
  ASSERT_EQ(ZK_OK, volume_->relocateSegmentBlocks(0, nullptr, nullptr));
  Close();
  parts = Open({"crowd_a", "crowd_b"});
  ASSERT_EQ(2u, parts.size());
  ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume_, parts[0]->si, parts[0]->serial, false));
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, volume_->check(&mgr));
  EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
  Close();
  int status = 0;
  const std::string out = zktest::RunCommand(
      "python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("crowd_a") + " " + ImagePath("crowd_b") + " 2>&1",
      &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("volume CROWD: FAT 3+3 blocks, files WIDE.DAT 700, 0 misplaced, 2 moved\n"
                                        "volume CROWD: FAT at 0 1 625 / 64 65 689"))
      << out;
}

}  // namespace
