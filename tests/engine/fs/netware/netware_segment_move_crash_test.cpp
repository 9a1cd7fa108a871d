// A segment moved over part of its own place, cut by a power loss after every write, clean and
// torn. Whatever the cut, the table names a place holding the whole segment: each file reads back
// whole, in its order, by the builder's reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_moves.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareSegmentMoveCrash : public NetWarePartitionFixture {
 protected:
  // ROOM (500 blocks at data-area sector 160) moved to `to` with the destination read-tested.
  ZKRESULT Move(std::uint32_t to) {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition({"roomy"}, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    PI* pi = part->GetPI();
    if (!pi->si) return ERR_INVALID_PARAMETER;
    return part->moveSegment(pi->si, FreeSpace(pi, pi->nwDataStart + to, 4000), true, false);
  }
};

TEST_F(NetWareSegmentMoveCrash, EveryCutOfAMoveOverItselfLeavesTheFilesWhole) {
  struct Case {
    const char* what;
    std::uint32_t to;
  };
  const Case cases[] = {
      {"toward the end by 100 sectors", 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    const std::string pristine = dir_ / "pristine.img";
    std::filesystem::copy_file(ImagePath("roomy"), pristine, std::filesystem::copy_options::overwrite_existing);
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, Move(c.to));
    const auto writes = static_cast<std::int64_t>(WriteRequestCount());
    Close();
    ASSERT_GT(writes, 2);
    int lost = 0;
    for (const std::int64_t k : zktest::CutPoints(0, writes - 1)) {
      for (bool torn : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
        std::filesystem::copy_file(pristine, ImagePath("roomy"), std::filesystem::copy_options::overwrite_existing);
        ClearDiskFaults();
        SetWriteBudget(k);
        SetTornWrite(torn);
        EXPECT_NE(ZK_OK, Move(c.to));
        ClearDiskFaults();
        Close();
        int status = 0;
        const std::string out =
            zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
        const bool whole = out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced") != std::string::npos;
        EXPECT_TRUE(whole) << out;
        lost += !whole;
      }
    }
    std::printf("%s: %d of %lld cuts lost data\n", c.what, lost, static_cast<long long>(2 * writes));
  }
}

}  // namespace
