// zkengine check of a NetWare partition without --netware: the check checks whatever the partition
// holds, so it reads the NetWare layout and volumes as `--netware check` does, and a resize cut
// short (the partition marked as work under way) is finished or put back by its writable open
// before the check runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// Chains in the FAT of a volume whose segments lie apart (another volume between them) that no
// directory entry names, in its segment behind the other volume: one with its head and the rest of
// one whose head is gone. The check files each as a lost chain at its first block; with --yes both
// are freed, the check then finds nothing, and the reader finds every file of both volumes whole.
TEST_F(NetWareCheckCommand, LostChainsOfAVolumeInSegmentsApartAreFoundAndFreed) {
  Build("split_lost");
  int status = -1;
  zktest::RunCommand("echo '" + ImagePath("split_lost") + " rw' > " + dir_ / "map", &status);
  const std::string zkengine = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
  std::string out = zktest::RunCommand(zkengine + "--no check 1:1 2>&1", &status);
  EXPECT_NE(0, status) << out;
  // One line per finding: the code, then the block it names.
  std::vector<std::string> lost;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("problem 2005 (severity 96)") != std::string::npos) lost.push_back(line);
  ASSERT_EQ(2u, lost.size()) << out;
  EXPECT_NE(std::string::npos, lost[0].find("700")) << lost[0];
  EXPECT_NE(std::string::npos, lost[1].find("720")) << lost[1];
  EXPECT_NE(std::string::npos, out.find("1:1: 2 problems found")) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: left unchanged")) << out;
  EXPECT_EQ(std::string::npos, out.find("problem 501")) << out;
  out = zktest::RunCommand(zkengine + "--yes check 1:1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: 2 lost chains freed")) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: no problems left")) << out;
  out = zktest::RunCommand(zkengine + "check 1:1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("split_lost") + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("files EVERY.DAT 300, TAIL.LOG 12, 0 misplaced")) << out;
  EXPECT_NE(std::string::npos, out.find("files MID.DAT 90, 0 misplaced")) << out;
}

}  // namespace
