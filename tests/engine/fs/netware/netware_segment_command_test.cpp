// zkengine limits and resize of a NetWare volume segment (--segment) on the builder's roomy disk
// (volume ROOM: 4,000 sectors at data-area sector 160, 252 blocks used, free space behind it): the
// lines printed, the volume afterwards checked by zkengine and read whole by the builder's reader,
// and refused commands that leave the disk as it was.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/image_file.h"

namespace {

class NetWareSegmentCommand : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::string& args, int* status, const std::string& disk = "roomy") {
    zktest::RunCommand("echo " + ImagePath(disk) + " writable > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1", status);
  }
};

TEST_F(NetWareSegmentCommand, LimitsAndResizeOfASegment) {
  struct Case {
    const char* what;
    const char* args;
    const char* said;
    std::uint32_t blocks, start;  // the volume afterwards
  };
  const Case cases[] = {
      {"grown at its end, the new sectors read-tested", "--netware --yes resize 1:1 6400 --segment 0 --scan",
       "1:1 segment 0 (ROOM(0)): now 6400 sectors at data-area sector 160", 800, 160},
      {"shrunk at its front, its end kept", "--netware --yes resize 1:1 2400 --segment 0 --anchor right",
       "1:1 segment 0 (ROOM(0)): now 2400 sectors at data-area sector 1760", 300, 1760},
      {"moved and grown", "--netware --yes resize 1:1 4800 --segment 0 --start 8160",
       "1:1 segment 0 (ROOM(0)): now 4800 sectors at data-area sector 8160", 600, 8160},
      {"to its least size", "--netware --yes resize 1:1 min --segment 0",
       "1:1 segment 0 (ROOM(0)): now 2032 sectors at data-area sector 160", 254, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    int status = -1;
    std::string out = Zkengine("--netware limits 1:1 --segment 0", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("1:1 segment 0 (ROOM(0)): size 4000 sectors, minimum 2032, maximum 29944\n"
                                          "1:1 segment 0 (ROOM(0)): start 160 (data-area sector), may move from 160 to 26104"))
        << out;
    out = Zkengine(c.args, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.said)) << out;
    out = Zkengine("--netware check 1:1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("roomy") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files KEEP.DAT 200, ODD.DAT 40, 0 misplaced")) << out;
    out = Zkengine("--netware list", &status);
    EXPECT_EQ(0, status) << out;
    const std::string line = "from " + std::to_string(c.start + Num("roomy.data_start")) + ", 4 KiB blocks, " +
                             std::to_string(c.blocks) + " blocks in the volume";
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  }
}

// A refused command writes nothing: a size below the least, a start outside the bounds, an index
// without segment, a partition read without NetWare support, a mistaken option (exit 2).
TEST_F(NetWareSegmentCommand, RefusedCommandsLeaveTheDiskAsItWas) {
  struct Case {
    const char* args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"--netware --yes resize 1:1 2000 --segment 0", 1, "2000 sectors is outside what 1:1 segment 0 (ROOM(0)) may become: 2032 to 29944 sectors"},
      {"--netware --yes resize 1:1 max --segment 0 --start 1000", 1, "may start from data-area sector 160 to 160 at 29944 sectors, not at 1000"},
      {"--netware --yes resize 1:1 6400 --segment 5", 1, "error 1457"},
      {"--yes resize 1:1 6400 --segment 0", 1, "holds no NetWare volume segments (NetWare partitions need --netware)"},
      {"--netware --yes resize 1:1 6400 --segment 0 --anchor right --start 200", 2, "--start moves the segment; it takes no --anchor"},
      {"--netware --yes resize 1:1 6400 --segment 8", 2, "--segment takes a table index from 0 to 7"},
      {"--netware --yes resize 1:1 6400 --start 200", 2, "--start applies to a segment (--segment)"},
      {"--netware --yes resize 1:1 6400 --anchor left --free-ends", 2, "--anchor of a partition takes only --scan"},
  };
  Build("roomy");
  const std::uint64_t before = zktest::FileChecksum(ImagePath("roomy"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = -1;
    const std::string out = Zkengine(c.args, &status);
    EXPECT_EQ(c.status, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.said)) << out;
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath("roomy")));
  }
}

// The least size `limits` offers is the size `resize min` reaches, with the start or the end
// kept, on a segment whose FAT, sized for the whole volume, first stands in the way (the gapped
// disk's DATA: 1,000 blocks, 68 in use); the volume checks clean and the builder's reader finds
// every block afterwards.
TEST_F(NetWareSegmentCommand, LeastSizeOfTheLimitsIsReached) {
  for (const char* anchor : {"left", "right"}) {
    SCOPED_TRACE(anchor);
    Build("gapped");
    int status = -1;
    std::string out = Zkengine("--netware limits 1:1 --segment 1", &status, "gapped");
    ASSERT_EQ(0, status) << out;
    const std::string offered = "1:1 segment 1 (DATA(0)): size 8000 sectors, minimum 592, ";
    EXPECT_NE(std::string::npos, out.find(offered)) << out;
    out = Zkengine(std::string("--netware --yes resize 1:1 min --segment 1 --anchor ") + anchor, &status, "gapped");
    EXPECT_EQ(0, status) << out;
    const std::string start = std::string(anchor) == "left" ? "8160" : "15568";
    EXPECT_NE(std::string::npos, out.find("1:1 segment 1 (DATA(0)): now 592 sectors at data-area sector " + start))
        << out;
    out = Zkengine("--netware check 1:1", &status, "gapped");
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("gapped") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files DATA.DB 60, 0 misplaced")) << out;
    EXPECT_NE(std::string::npos, out.find("files SYS.DAT 40, SYS.LOG 9, 0 misplaced")) << out;
  }
}

}  // namespace

// A segment that is not a whole number of blocks (the tail disk's VOL1: 700 blocks of 4 KiB and 3
// sectors more, a FAT of two blocks that shrinks to one on the way down) reaches every limit
// `limits` prints and sizes between, with its start or its end kept or moved with --start: each
// resize succeeds, the volume checks clean, and the builder's reader finds every file of both
// volumes whole. The 3 sectors hold no block: a size of whole blocks gives them up, and the
// command says so; the largest size offered is whole blocks, the size the grow to it reaches.
TEST_F(NetWareSegmentCommand, SegmentWithAPartialBlockAtItsEnd) {
  struct Case {
    const char* args;
    const char* now;  // the line resize prints at its end
  };
  const Case cases[] = {
      {"min --segment 1 --anchor right", "now 792 sectors at data-area sector 6568"},
      {"2400 --segment 1 --anchor right", "now 2400 sectors at data-area sector 4960"},
      {"max --segment 1 --anchor right", "now 5600 sectors at data-area sector 1760"},
      {"min --segment 1", "now 792 sectors at data-area sector 1760"},
      {"3000 --segment 1", "now 3000 sectors at data-area sector 1760"},
      {"max --segment 1", "now 28336 sectors at data-area sector 1760"},
      {"5603 --segment 1 --start 1920", "now 5600 sectors at data-area sector 1920"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Build("tail");
    int status = -1;
    std::string out = Zkengine("--netware limits 1:1 --segment 1", &status, "tail");
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("1:1 segment 1 (VOL1(0)): size 5603 sectors, minimum 792, maximum 28336"))
        << out;
    out = Zkengine(std::string("--netware --yes resize 1:1 ") + c.args, &status, "tail");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("1:1 segment 1 (VOL1(0)): ") + c.now)) << out;
    EXPECT_NE(std::string::npos, out.find("the 3 sectors after its last whole block hold no block and are given up"))
        << out;
    out = Zkengine("--netware check 1:1", &status, "tail");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("tail") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files SYS.DAT 30, SYS.LOG 5, 0 misplaced")) << out;
    EXPECT_NE(std::string::npos, out.find("files F0.DAT 4, F1.DAT 5, F2.DAT 6, F3.DAT 7, F4.DAT 8, F5.DAT 9, F6.DAT 10, "
                                          "F7.DAT 11, F8.DAT 12, F9.DAT 13, 0 misplaced"))
        << out;
  }
}

// A volume whose every block is in use and whose FAT maps exactly its blocks (the brim disk's
// BRIM): one more block needs two FAT blocks (primary and mirror) that it cannot hold alone. Every
// size `limits` offers is one resize carries out: such a size is raised to the least that holds
// them, and the volume checks clean with its file whole.
TEST_F(NetWareSegmentCommand, GrowOfAFullVolumeTakesRoomForItsFat) {
  Build("brim");
  int status = -1;
  std::string out = Zkengine("--netware limits 1:1 --segment 0", &status, "brim");
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1 segment 0 (BRIM(0)): size 8192 sectors, minimum 8192, maximum 29944"))
      << out;
  out = Zkengine("--netware --yes resize 1:1 8200 --segment 0", &status, "brim");
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1 segment 0 (BRIM(0)): now 8208 sectors at data-area sector 160")) << out;
  out = Zkengine("--netware check 1:1", &status, "brim");
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("brim") + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("files ALL.DAT 1010, 0 misplaced")) << out;
}
