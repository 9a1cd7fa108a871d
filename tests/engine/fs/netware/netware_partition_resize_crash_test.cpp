// NetWare partition shrinks with the start kept, cut by a power loss after every write, clean and
// torn. A cut from the hot-fix area's first write until its redirected homes and the definition
// table follow it leaves the partition with the work-under-way type and a record of both sides;
// the next writable open (answered yes) finishes the change or puts it back, and the partition gets
// its type back. After every cut and that open the partition is unmarked, zkengine check finds
// nothing, and the builder's reader finds every file whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWarePartitionResizeCrash : public NetWarePartitionFixture {
 protected:
  ZKRESULT Shrink(const std::string& disk, std::uint32_t size) {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition({disk}, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetSize(size, 1);
    if (limits.GetSize() != size) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
  // The hot-fix area's size in the first header copy of the disk's first partition.
  static std::uint32_t AreaSize(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::uint8_t sector[512] = {};
    in.read(reinterpret_cast<char*>(sector), sizeof sector);
    const std::uint32_t start = zk::LoadLE32(sector + 446 + 8);
    in.seekg((std::uint64_t{start} + 32) * 512);
    in.read(reinterpret_cast<char*>(sector), sizeof sector);
    return in ? zk::LoadLE32(sector + 24) : 0;
  }
};

TEST_F(NetWarePartitionResizeCrash, EveryCutEndsWhole) {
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
    const std::uint32_t oldArea = AreaSize(pristine), newArea = AreaSize(ImagePath(c.disk));
    ASSERT_NE(oldArea, newArea);
    ASSERT_GT(writes, 5);
    const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
    const std::string zk_yes = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
    int status = 0;
    zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
    int marked = 0, reported = 0, whole = 0, putBack = 0, finished = 0;
    for (const std::int64_t k : zktest::CutPoints(0, writes - 1)) {
      for (bool torn : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
        std::filesystem::copy_file(pristine, ImagePath(c.disk), std::filesystem::copy_options::overwrite_existing);
        ClearDiskFaults();
        SetWriteBudget(k);
        SetTornWrite(torn);
        EXPECT_NE(ZK_OK, Shrink(c.disk, c.size));
        ClearDiskFaults();
        Close();
        const bool wasMarked = zktest::RunCommand(zk + "list 2>&1", &status).find(" 3c ") != std::string::npos;
        marked += wasMarked ? 1 : 0;
        // The writable open that recovers, then the partition as the next open sees it.
        zktest::RunCommand("echo '" + ImagePath(c.disk) + " rw' > " + dir_ / "map", &status);
        zktest::RunCommand(zk_yes + "limits 1:1 2>&1", &status);
        zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
        const std::string listed = zktest::RunCommand(zk + "list 2>&1", &status);
        EXPECT_EQ(std::string::npos, listed.find(" 3c ")) << listed;
        const std::string verify =
            zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(c.disk) + " 2>&1", &status);
        EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
        // The spares fixture's own unpacked spare entries (1435) are found before the shrink too.
        const std::string found =
            zktest::RunCommand(zk + "check 1:1 2>&1 | grep 'problem [0-9]' | grep -v 'problem 1435'", &status);
        // Each segment step and the hot-fix area's change go down whole: nothing is left to find.
        EXPECT_EQ("", found);
        ++(found.empty() ? whole : reported);
        // A marked cut is made whole by the recovery, never left with findings: the area has its
        // old size (put back) or its new one (finished).
        if (wasMarked) {
          EXPECT_EQ("", found);
          const std::uint32_t area = AreaSize(ImagePath(c.disk));
          putBack += area == oldArea ? 1 : 0;
          finished += area == newArea ? 1 : 0;
          EXPECT_TRUE(area == oldArea || area == newArea) << area;
        }
        const std::string out =
            zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.disk) + " 2>&1", &status);
        for (const std::string& f : c.files) EXPECT_NE(std::string::npos, out.find(f)) << out;
        if (found.empty()) {
          EXPECT_EQ(0, status) << out;
        }
      }
    }
    EXPECT_GT(putBack, 0);
    EXPECT_GT(finished, 0);
    EXPECT_GT(whole, 0);
    std::printf("%s: cuts marked %d (put back %d, finished %d), reported %d, whole %d (of %lld writes)\n", c.disk,
                marked, putBack, finished, reported, whole, static_cast<long long>(writes));
  }
}

}  // namespace
