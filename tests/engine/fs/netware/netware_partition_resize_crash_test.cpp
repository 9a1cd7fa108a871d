// A NetWare partition shrink with its start kept, cut by a power loss after every write, clean
// and torn: the volume and its redirected blocks, the hot-fix area giving up sectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/error_mgr.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWarePartitionResizeCrash : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    ClearDiskFaults();
    Close();
    NetWareDiskFixture::TearDown();
  }
  PI* OpenPart() {
    std::vector<PI*> parts = Open({"spares"});
    if (parts.size() != 1) return nullptr;
    if (OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE) != ZK_OK) return nullptr;
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    if (!part_ || part_->InitIfNeeded() != ZK_OK) return nullptr;
    return parts[0];
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    part_ = nullptr;
    NwVolMgr::clear();
    zkLibClose();
  }
  ZKRESULT Shrink() {
    if (!OpenPart()) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part_->getResizeLimits(&limits)) return r;
    limits.SetSize(40960, 1);
    return part_->resize(&limits, false, nullptr);
  }
  FILESYSTEM* fs_ = nullptr;
  NETWPART_VOLUME* part_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

// The spares disk: a hot-fix area of 2,048 sectors with five redirected blocks and volume HOT;
// the shrink to 40,960 sectors gives the area 824 sectors, so the data area's first sector moves.
// After every cut the partition either carries the work-under-way type (from the area's first
// write until its redirected homes and the definition table follow it) or reads whole: zkengine
// check finds nothing beyond the fixture's own unpacked spare entries (1435) and the builder's
// reader finds every tagged sector and every file.
TEST_F(NetWarePartitionResizeCrash, EveryCutIsMarkedOrLeavesTheVolumeWhole) {
  Build("spares");
  const std::string pristine = dir_ / "pristine.img";
  std::filesystem::copy_file(ImagePath("spares"), pristine, std::filesystem::copy_options::overwrite_existing);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Shrink());
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  ASSERT_GT(writes, 5);
  const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
  int status = 0;
  zktest::RunCommand("echo " + ImagePath("spares") + " > " + dir_ / "map", &status);
  int marked = 0, whole = 0;
  for (std::int64_t k = 0; k < writes; ++k) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      std::filesystem::copy_file(pristine, ImagePath("spares"), std::filesystem::copy_options::overwrite_existing);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, Shrink());
      ClearDiskFaults();
      Close();
      const std::string list = zktest::RunCommand(zk + "list 2>&1", &status);
      if (list.find(" 3c ") != std::string::npos) {
        ++marked;
        continue;
      }
      ++whole;
      const std::string check = zktest::RunCommand(zk + "check 1:1 2>&1 | grep 'problem [0-9]' | grep -v 'problem 1435'", &status);
      EXPECT_EQ("", check);
      const std::string out =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("spares") + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("1 segments, 0 misplaced sectors")) << out;
      EXPECT_NE(std::string::npos, out.find("files HOT.DAT 300, WARM.DAT 30, 0 misplaced")) << out;
    }
  }
  EXPECT_GT(marked, 0);
  EXPECT_GT(whole, 0);
  std::printf("cuts: %d marked as work under way, %d whole (of %lld writes)\n", marked, whole,
              static_cast<long long>(writes));
}

}  // namespace
