// NetWare partition shrinks with the start kept, cut by a power loss after every write, clean and
// torn. After every cut the partition either carries the work-under-way type (from the hot-fix
// area's first write until its redirected homes and the definition table follow it), or zkengine
// check reports what the cut left (while the last segment gives up its end: blocks left in two
// places), or it reads whole with nothing found; in every unmarked case the builder's reader finds
// every file whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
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
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    NwVolMgr::clear();
    zkLibClose();
  }
  ZKRESULT Shrink(const std::string& disk, std::uint32_t size) {
    std::vector<PI*> parts = Open({disk});
    if (parts.size() != 1 || OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE) != ZK_OK) return ERR_INVALID_PARAMETER;
    auto* part = dynamic_cast<NETWPART_VOLUME*>(fs_);
    if (!part || part->InitIfNeeded() != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetSize(size, 1);
    if (limits.GetSize() != size) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
  FILESYSTEM* fs_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWarePartitionResizeCrash, EveryCutIsMarkedReportedOrWhole) {
  struct Case {
    const char* disk;
    std::uint32_t size;
    std::vector<std::string> files;  // the builder's volume lines
  };
  const Case cases[] = {
      // The hot-fix area of 2,048 sectors with five redirected blocks gives up 1,224 sectors.
      {"spares", 40960, {"files HOT.DAT 300, WARM.DAT 30, 0 misplaced"}},
      // The last segment gives up its end first, then the area shrinks from 288 to 248 sectors.
      {"classic", 10240, {"files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced", "files DATA.DB 5, 0 misplaced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    Build(c.disk);
    const std::string pristine = dir_ / "pristine.img";
    std::filesystem::copy_file(ImagePath(c.disk), pristine, std::filesystem::copy_options::overwrite_existing);
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, Shrink(c.disk, c.size));
    const auto writes = static_cast<std::int64_t>(WriteRequestCount());
    Close();
    ASSERT_GT(writes, 5);
    const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
    int status = 0;
    zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
    int marked = 0, reported = 0, whole = 0;
    for (std::int64_t k = 0; k < writes; ++k) {
      for (bool torn : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
        std::filesystem::copy_file(pristine, ImagePath(c.disk), std::filesystem::copy_options::overwrite_existing);
        ClearDiskFaults();
        SetWriteBudget(k);
        SetTornWrite(torn);
        EXPECT_NE(ZK_OK, Shrink(c.disk, c.size));
        ClearDiskFaults();
        Close();
        if (zktest::RunCommand(zk + "list 2>&1", &status).find(" 3c ") != std::string::npos) {
          ++marked;
          continue;
        }
        // The spares fixture's own unpacked spare entries (1435) are found before the shrink too.
        const std::string found =
            zktest::RunCommand(zk + "check 1:1 2>&1 | grep 'problem [0-9]' | grep -v 'problem 1435'", &status);
        ++(found.empty() ? whole : reported);
        const std::string out =
            zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.disk) + " 2>&1", &status);
        for (const std::string& f : c.files) EXPECT_NE(std::string::npos, out.find(f)) << out;
        if (found.empty()) {
          EXPECT_EQ(0, status) << out;
        }
      }
    }
    EXPECT_GT(marked, 0);
    EXPECT_GT(whole, 0);
    std::printf("%s: cuts marked as work under way %d, reported %d, whole %d (of %lld writes)\n", c.disk, marked,
                reported, whole, static_cast<long long>(writes));
  }
}

}  // namespace
