// A start-kept shrink of a NetWare partition whose segments give up blocks and move down (the split
// disk to 5 MiB: NEXT and WIDE's second segment give up blocks, and WIDE's second segment is copied
// down through the free space behind it), cut by a power loss after a small sample of its writes
// (ZK_CUT_ALL=1: after every write), clean and torn.
// After each cut and the next writable open the partition is unmarked, sfdisk accepts the table,
// the builder's reader finds every file whole, and zkengine check finds nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"

namespace {

class NetWareDistributeShrinkCrash : public NetWarePartitionFixture {
 protected:
  ZKRESULT Shrink(const std::string& disk, std::uint32_t size) {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition({disk}, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetSize(size, 0);
    if (limits.GetSize() != size) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
};

TEST_F(NetWareDistributeShrinkCrash, EverySampledCutEndsWhole) {
  const std::string disk = "split";
  const std::vector<std::string> files = {"files EVERY.DAT 300, TAIL.LOG 12, 0 misplaced",
                                          "files MID.DAT 90, 0 misplaced"};
  Build(disk);
  const std::string pristine = dir_ / "pristine.img";
  std::filesystem::copy_file(ImagePath(disk), pristine, std::filesystem::copy_options::overwrite_existing);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Shrink(disk, 10240));
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  ASSERT_GT(writes, 10);
  const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
  const std::string zkYes = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
  int status = 0;
  int reported = 0, whole = 0;
  for (const std::int64_t k : zktest::CutPoints(0, writes - 1, 5, 2)) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << k << " of " << writes << " writes" << (torn ? ", torn" : ""));
      std::filesystem::copy_file(pristine, ImagePath(disk), std::filesystem::copy_options::overwrite_existing);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, Shrink(disk, 10240));
      ClearDiskFaults();
      Close();
      // The writable open that finishes or puts back a marked change, then the disk as it is.
      zktest::RunCommand("echo '" + ImagePath(disk) + " rw' > " + dir_ / "map", &status);
      zktest::RunCommand(zkYes + "limits 1:1 2>&1", &status);
      zktest::RunCommand("echo " + ImagePath(disk) + " > " + dir_ / "map", &status);
      const std::string listed = zktest::RunCommand(zk + "list 2>&1", &status);
      EXPECT_EQ(std::string::npos, listed.find(" 3c ")) << listed;
      const std::string verify =
          zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(disk) + " 2>&1", &status);
      EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
      const std::string found = zktest::RunCommand(zk + "check 1:1 2>&1 | grep 'problem [0-9]'", &status);
      // Each segment step and the hot-fix area's change go down whole: nothing is left to find.
      EXPECT_EQ("", found);
      ++(found.empty() ? whole : reported);
      const std::string out =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(disk) + " 2>&1", &status);
      for (const std::string& f : files) EXPECT_NE(std::string::npos, out.find(f)) << out;
      if (found.empty()) {
        EXPECT_EQ(0, status) << out;
      }
    }
  }
  EXPECT_GT(whole, 0);
  std::printf("split: reported %d, whole %d (of %lld writes)\n", reported, whole, static_cast<long long>(writes));
}

}  // namespace
