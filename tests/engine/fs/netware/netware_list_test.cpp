// zkengine over builder-made NetWare disks: with NetWare support `list` shows each NetWare
// partition's layout and its volume segments with their sizes (without it the partitions stay
// opaque), and an image of a NetWare partition restores with every block where it was, as the
// builder's own reader finds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"

namespace {

class NetWareList : public NetWareDiskFixture {
 protected:
  std::string List(const std::string& disks, const std::string& options, int* status) {
    return zktest::RunCommand("ZK_DISKS=" + disks + " " ZK_BIN_DIR "/zkengine " + options + " list 2>&1", status);
  }
};

TEST_F(NetWareList, ShowsVolumesAndSizes) {
  Build("classic");
  const std::string classic = ImagePath("classic");
  const std::uint32_t dataStart = Num("classic.data_start");
  Build("spanning");
  int status = -1;
  const std::string out = List(classic + ":" + ImagePath("span_a") + ":" + ImagePath("span_b"), "--netware", &status);
  ASSERT_EQ(0, status) << out;
  const std::string lines[] = {
      "NetWare partition id 2acf53ca, data area 14048 sectors from " + std::to_string(dataStart) +
          ", hot-fix area 288 sectors with 2 redirected blocks",
      "volume \"SYS\" segment 0 of 1: 6000 sectors (2.9 MiB) from 448, 4 KiB blocks, 750 blocks in the volume",
      "volume \"VOL1\" segment 0 of 1: 7000 sectors (3.4 MiB) from 6448, 4 KiB blocks, 875 blocks in the volume",
      "volume \"SPAN\" segment 0 of 2: 5000 sectors (2.4 MiB) from 408, 4 KiB blocks, 1225 blocks in the volume",
      "volume \"SPAN\" segment 1 of 2: 4800 sectors (2.3 MiB) from 408, 4 KiB blocks, 1225 blocks in the volume",
  };
  for (const std::string& line : lines) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // The record's counts: what neither the table area nor a segment holds is free.
  const std::uint32_t free = 14336 - 288 - 160 - 6000 - 7000;
  EXPECT_NE(std::string::npos, out.find(std::to_string(14336 - free) + "        " + std::to_string(free) + " -     \"NETWARE\""))
      << out;

  const std::string plain = List(classic, "", &status);
  ASSERT_EQ(0, status) << plain;
  EXPECT_NE(std::string::npos, plain.find("13:netware"));
  EXPECT_EQ(std::string::npos, plain.find("volume \"SYS\""));
}

TEST_F(NetWareList, UnreadableLayoutIsSaid) {
  Build("classic");
  for (std::uint32_t s : {32u, 64u, 96u, 128u}) Patch("classic", s, 0, "XXXXXXXX", 8);
  int status = -1;
  const std::string out = List(ImagePath("classic"), "--netware", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("NetWare layout not readable (engine code 1401)")) << out;
}

// zkengine check: the layout checks' findings with their codes and numbers; exit 6 when any. A
// check reads a NetWare partition with or without --netware.
TEST_F(NetWareList, CheckReportsTheLayoutFindings) {
  struct Case {
    const char* name;
    void (*damage)(NetWareList* t);
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"clean", [](NetWareList*) {}, 0, {"1:1: no problems found"}},
      {"redirected entry after a free one",
       [](NetWareList* t) {
         for (std::uint32_t s : {160u, 168u}) t->Patch32("classic", s, 4 * 30, 4000);
       },
       6, {"1:1: problem 1435 (severity 64): ", " [30]", "1:1: 1 problem found"}},
      {"segment past the data area",
       [](NetWareList* t) {
         for (std::uint32_t c : {32u, 64u, 96u, 128u}) t->Patch32("classic", 288 + c, 32 + 60 + 28, 9000);
       },
       // The volume whose only segment is out of bounds cannot be assembled either.
       6, {"1:1: problem 1454 (severity 96): ", "(9000)", " 14048 ", "1:1: problem 1403 (severity 96)",
           "1:1: 2 problems found"}},
      {"a file's chain loops back to its first block",
       [](NetWareList* t) { t->Patch32("classic", t->Num("classic.data_start") + 160, 6 * 8 + 4, 4); },
       6, {"1:1: problem 501 (severity 128): "}},
  };
  for (const Case& c : cases) {
    for (const char* options : {"--netware ", ""}) {
      SCOPED_TRACE(std::string(c.name) + (*options ? ", --netware" : ", plain"));
      Build("classic");
      c.damage(this);
      int status = -1;
      zktest::RunCommand("printf '" + ImagePath("classic") + " rw\\n' > " + dir_ / "map", &status);
      const std::string out = zktest::RunCommand(
          "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + options + "check 1:1 2>&1", &status);
      EXPECT_EQ(c.status, status) << out;
      for (const std::string& line : c.lines) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    }
  }
}

// zkengine --yes check of a damaged NetWare partition: the layout checks repair nothing, so
// nothing is called repaired and not a byte is written, whether the map lets the disk be written
// or not; the findings are reported with exit 6 either way.
TEST_F(NetWareList, CheckWithYesCallsNothingRepairedAndWritesNothing) {
  Build("classic");
  for (std::uint32_t s : {160u, 168u}) Patch32("classic", s, 4 * 30, 4000);
  Patch32("classic", Num("classic.data_start") + 160, 6 * 8 + 4, 4);
  const std::uint64_t before = zktest::FileChecksum(ImagePath("classic"));
  for (const char* entry : {"", " rw"}) {
    SCOPED_TRACE(*entry ? "writable" : "read-only");
    int status = -1;
    zktest::RunCommand("printf '" + ImagePath("classic") + entry + "\\n' > " + dir_ / "map", &status);
    const std::string out = zktest::RunCommand(
        "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware check 1:1 2>&1", &status);
    EXPECT_EQ(6, status) << out;
    EXPECT_NE(std::string::npos, out.find("1:1: problem 1435 (severity 64): ")) << out;
    EXPECT_NE(std::string::npos, out.find("1:1: problem 501 (severity 128): ")) << out;
    EXPECT_EQ(std::string::npos, out.find("repaired")) << out;
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath("classic")));
  }
}

TEST_F(NetWareList, ImageRoundTripKeepsEveryBlock) {
  Build("classic");
  int status = -1;
  const std::string image = dir_ / "nw.zki";
  std::string out = zktest::RunCommand("ZK_DISKS=" + ImagePath("classic") + " " ZK_BIN_DIR "/zkengine --netware image create " +
                                           image + " --disk 1 --part 1 2>&1",
                                       &status);
  ASSERT_EQ(0, status) << out;
  // Stored: the system and spare blocks in use, the four table copies and both segments.
  out = zktest::RunCommand(ZK_BIN_DIR "/zkimg list " + image + " 2>&1", &status);
  EXPECT_NE(std::string::npos, out.find("used=" + std::to_string((Num("classic.system_blocks") + 2) * 8 + 4 + 13000)))
      << out;
  const std::string target = dir_ / "target.img";
  zktest::RunCommand("truncate -s 8M " + target + " && printf '" + target + " rw\\n' > " + dir_ / "map", &status);
  ASSERT_EQ(0, status);
  out = zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware --yes image restore " + image +
                               " --disk 1 2>&1",
                           &status);
  ASSERT_EQ(0, status) << out;
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + target + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("volume SYS: FAT 2+2 blocks, files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced")) << out;
}

}  // namespace
