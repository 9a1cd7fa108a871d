// zkengine check of a NetWare partition without --netware: the check checks whatever the partition
// holds, so it reads the NetWare layout and volumes as `--netware check` does, and a resize cut
// short (the partition marked as work under way) is finished or put back by its writable open
// before the check runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareCheckCommand : public NetWarePartitionFixture {
 protected:
  // The classic disk's partition shrunk inside the test, as far as the write budget lets it go.
  ZKRESULT Shrink(std::uint32_t size) {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition({"classic"}, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetSize(size, 1);
    if (limits.GetSize() != size) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
  // The type byte of the disk's first table entry.
  std::uint32_t TypeByte() {
    std::ifstream in(ImagePath("classic"), std::ios::binary);
    char sector[512] = {};
    in.read(sector, sizeof sector);
    return static_cast<std::uint8_t>(sector[446 + 4]);
  }
};

TEST_F(NetWareCheckCommand, PlainCheckFinishesACutResizeThenChecksTheVolumes) {
  Build("classic");
  const std::string pristine = dir_ / "pristine.img";
  std::filesystem::copy_file(ImagePath("classic"), pristine, std::filesystem::copy_options::overwrite_existing);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Shrink(10240));
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  // The first cut that leaves the partition marked.
  bool marked = false;
  for (std::int64_t k = 1; k < writes && !marked; ++k) {
    std::filesystem::copy_file(pristine, ImagePath("classic"), std::filesystem::copy_options::overwrite_existing);
    ClearDiskFaults();
    SetWriteBudget(k);
    EXPECT_NE(ZK_OK, Shrink(10240));
    ClearDiskFaults();
    Close();
    marked = TypeByte() == 0x3C;
  }
  ASSERT_TRUE(marked) << "no cut left the partition marked";
  int status = -1;
  zktest::RunCommand("echo '" + ImagePath("classic") + " rw' > " + dir_ / "map", &status);
  const std::string out =
      zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes check 1:1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
  EXPECT_EQ(0x65u, TypeByte());
  const std::string verify =
      zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath("classic") + " 2>&1", &status);
  EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
  const std::string read =
      zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("classic") + " 2>&1", &status);
  EXPECT_EQ(0, status) << read;
  EXPECT_NE(std::string::npos, read.find("files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced")) << read;
  EXPECT_NE(std::string::npos, read.find("files DATA.DB 5, 0 misplaced")) << read;
}

}  // namespace
