// A segment shrink cut by a power loss after a sample of its writes (every write with
// ZK_CUT_ALL=1), clean and torn. The shrink gives up the front half of an 800-block volume, so
// every used block moves and every block is numbered anew. After each cut and the next writable
// open the disk holds the volume before the shrink or after it, whole: the engine's check finds
// nothing, and each file reads back whole, in its order, by the builder's reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareSegmentCrash : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    ClearDiskFaults();
    Close();
    NetWareDiskFixture::TearDown();
  }
  NetW_Segment* OpenRoom() {
    std::vector<PI*> parts = Open({"roomy"});
    if (parts.size() != 1) return nullptr;
    if (NwVolMgr::getVolumeForSegment(&volume_, parts[0]->si, parts[0]->serial, false) != ZK_OK) return nullptr;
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

TEST_F(NetWareSegmentCrash, EveryCutOfAFrontShrinkEndsBeforeOrAfterIt) {
  constexpr std::uint32_t kFrom = 800, kTo = 400, kStart = 160, kSpb = 8;
  Build("roomy");
  NetW_Segment* s = OpenRoom();
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(ZK_OK, s->growTo(kFrom * kSpb, kStart, nullptr));
  Close();
  const std::string pristine = dir_ / "pristine.img";
  std::filesystem::copy_file(ImagePath("roomy"), pristine, std::filesystem::copy_options::overwrite_existing);
  const auto shrink = [&] {
    NetW_Segment* seg = OpenRoom();
    EXPECT_NE(nullptr, seg);
    return seg ? seg->shrinkTo(kTo * kSpb, kStart + (kFrom - kTo) * kSpb, nullptr) : ZKRESULT{ERR_INVALID_PARAMETER};
  };
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, shrink());
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  ASSERT_GT(writes, 10);

  int before = 0, after = 0;
  const std::string zkYes = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
  int status = 0;
  zktest::RunCommand("echo '" + ImagePath("roomy") + " rw' > " + dir_ / "map", &status);
  for (const std::int64_t k : zktest::CutPoints(0, writes - 1, 6, 3)) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      std::filesystem::copy_file(pristine, ImagePath("roomy"), std::filesystem::copy_options::overwrite_existing);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, shrink());
      ClearDiskFaults();
      Close();
      // The next writable open finishes a committed step or leaves the volume as it was; the
      // check then finds nothing.
      const std::string checked = zktest::RunCommand(zkYes + "check 1:1 2>&1", &status);
      EXPECT_EQ(0, status) << checked;
      EXPECT_NE(std::string::npos, checked.find("1:1: no problems found")) << checked;
      s = OpenRoom();
      ASSERT_NE(nullptr, s);
      const std::uint32_t blocks = volume_->getBlocksInVolume();
      // The volume as it was or as it is meant to be, nothing in between.
      EXPECT_TRUE(blocks == kFrom || blocks == kTo) << blocks;
      EXPECT_EQ(blocks == kFrom ? kStart : kStart + (kFrom - kTo) * kSpb, s->getStartingDiskSector());
      ++(blocks == kFrom ? before : after);
      Close();
      const std::string out =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced")) << out;
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  std::printf("cuts: %d whole before the shrink, %d whole after it (of %lld writes)\n", before, after,
              static_cast<long long>(writes));
}

}  // namespace
