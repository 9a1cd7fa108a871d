// A NetWare partition in a logical partition (laid out by sfdisk, the builder's classic partition
// copied in) resized with its end kept: `limits --anchor right` offers only starts behind the
// partition's own extended boot record, and the largest of them is reached (it was refused with
// 719). Judged by sfdisk --verify, the engine's check, and the builder's reader on the partition's
// sectors copied out to a disk of their own.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/fs/netware/netware_test_support.h"

namespace {

class NetWareLogical : public NetWareDiskFixture {};

TEST_F(NetWareLogical, EndKeptStartsStayBehindTheBootRecord) {
  if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
  Build("classic");
  const std::string disk = dir_ / "logical.img";
  int status = -1;
  // Extended from 1 MiB; a first logical partition, free space, then the NetWare one at 6 MiB
  // (its boot record at 5 MiB).
  std::string out = zktest::RunCommand(
      "truncate -s 16M " + disk + " && printf 'label: dos\\nstart=2048, type=5\\nstart=4096, size=2048, type=83\\n"
      "start=12288, size=14336, type=65\\n' | " + zktest::kSbinPath + "sfdisk -q " + disk + " 2>&1 && dd if=" +
          ImagePath("classic") + " of=" + disk + " bs=512 skip=2048 seek=12288 count=14336 conv=notrunc status=none",
      &status);
  ASSERT_EQ(0, status) << out;
  zktest::RunCommand("echo '" + disk + " rw' > " + dir_ / "map", &status);
  const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
  out = zktest::RunCommand(zk + "limits 1:6 --anchor right 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  // The boot record lies at 10240: the lowest start is a track (63 sectors) behind it.
  EXPECT_NE(std::string::npos, out.find("1:6: start 12288, may move from 10303 to ")) << out;
  out = zktest::RunCommand(zk + "resize 1:6 max --anchor right 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:6: now 16321 sectors from sector 10303")) << out;
  out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + disk + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  out = zktest::RunCommand(zk + "check 1:6 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:6: no problems found")) << out;
  // The partition's sectors on a disk of their own, for the builder's reader.
  const std::string alone = dir_ / "alone.img";
  out = zktest::RunCommand("truncate -s 16M " + alone + " && printf 'label: dos\\nstart=2048, size=16321, type=65\\n' | " +
                               zktest::kSbinPath + "sfdisk -q " + alone + " 2>&1 && dd if=" + disk + " of=" + alone +
                               " bs=512 skip=10303 seek=2048 count=16321 conv=notrunc status=none",
                           &status);
  ASSERT_EQ(0, status) << out;
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + alone + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced")) << out;
  EXPECT_NE(std::string::npos, out.find("files DATA.DB 5, 0 misplaced")) << out;
}

}  // namespace
