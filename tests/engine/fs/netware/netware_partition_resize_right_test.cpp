// zkengine resize of a NetWare partition with its end kept (--anchor right), on builder-made disks
// whose partition starts at 2 MiB behind free space: the start moves down into that space or up
// into the partition's own head, the segments and the redirected blocks' homes stay where they lie
// on the disk, or, where the new head would reach them, segments move up whole into free space
// before the next one or give up blocks at their front first. The partition table is judged by sfdisk, the layout and volumes by zkengine check
// and the builder's reader (every tag, every file, every redirected block). Refused sizes write
// nothing and say what to do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/image_file.h"

namespace {

class NetWareRightAnchoredResize : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::string& disk, const std::string& args, int* status) {
    zktest::RunCommand("echo " + ImagePath(disk) + " writable > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1", status);
  }
  std::string Sfdisk(const std::string& disk, const std::string& args, int* status) {
    return zktest::RunCommand("sfdisk " + args + " " + ImagePath(disk) + " 2>&1", status);
  }
};

TEST_F(NetWareRightAnchoredResize, LimitsShowTheStartsWithTheEndKept) {
  struct Case {
    const char* scenario;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      // Down to 2 MiB: the free space before the partition; up to where HOT, given up at its
      // front down to the blocks it uses, still lies behind a hot-fix area of 944 sectors and the
      // definition table.
      {"late",
       {"1:1: size 61440 sectors, end kept at sector 65535: minimum 47064, maximum 63488",
        "1:1: start 4096, may move from 2048 to 18472"}},
      // SYS lies right behind the definition table: it gives up its free blocks at its front, or
      // moves up whole into the room VOL1 gives up at its front.
      {"classic",
       {"1:1: size 14336 sectors, end kept at sector 16383: minimum 7816, maximum 14336",
        "1:1: start 2048, may move from 2048 to 8568"}},
      // SYS moves up whole into the free space before DATA, and DATA gives up its front.
      {"gapped",
       {"1:1: size 30720 sectors, end kept at sector 32767: minimum 17456, maximum 30720",
        "1:1: start 2048, may move from 2048 to 15312"}},
      // BARE lies right behind its definition table: the start goes up as far as BARE can give
      // up free blocks at its front.
      {"bare",
       {"1:1: size 12288 sectors, end kept at sector 16383: minimum 8008, maximum 14336",
        "1:1: start 4096, may move from 2048 to 8376"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Build(c.scenario);
    int status = -1;
    const std::string out = Zkengine(c.scenario, "--netware limits 1:1 --anchor right", &status);
    EXPECT_EQ(0, status) << out;
    for (const std::string& line : c.said) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  }
}

TEST_F(NetWareRightAnchoredResize, EndKeptResizesKeepEveryVolumeWhole) {
  struct Case {
    const char* what;
    const char* scenario;
    const char* size;
    const char* entry;               // sfdisk's line afterwards
    std::vector<std::string> read;   // lines of the builder's reader afterwards
    // Whether every tagged sector is where its segment's entries say: a segment moved onto blocks
    // another segment gave up keeps their old contents in its own free blocks.
    bool everyTagInPlace = true;
  };
  const Case cases[] = {
      // Grown to the left by 1 MiB: the hot-fix area keeps its 2,048 sectors at the new start, the
      // redirected blocks' homes (data-area relative) grow by 2,048 and are packed at the first
      // free spare blocks.
      {"grown to the left, with redirected blocks (the new head read-tested)", "late", "max --scan",
       "start=        2048, size=       63488",
       {"hot-fix area 2048 sectors, block 8, data area 61440 from 2048,",
        "redirected 21=11040 22=11048 23=11056 24=11840 25=12240", "1 segments, 0 misplaced sectors",
        "volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"}},
      // Shrunk at the front by 2,720 sectors: the area takes the default size of the new size,
      // 1,120 sectors; the data area ends where it ended, so it starts 4,512 sectors later on the
      // disk than before and every home shrinks by as much.
      {"shrunk at the front, with redirected blocks", "late", "56000", "start=        9536, size=       56000",
       {"hot-fix area 1120 sectors, block 8, data area 54880 from 1120,",
        "redirected 21=4480 22=4488 23=4496 24=5280 25=5680", "1 segments, 0 misplaced sectors",
        "volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"}},
      // To where the new head ends 160 sectors before the segment: the segment stays as it is.
      {"up to the segment", "late", "52416", "start=       13120, size=       52416",
       {"hot-fix area 1056 sectors, block 8, data area 51360 from 1056,",
        "redirected 21=960 22=968 23=976 24=1760 25=2160", "1 segments, 0 misplaced sectors",
        "volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"}},
      // Without hot-fix area, grown by whole blocks: the definition sector moves to the new start.
      {"grown without hot-fix area", "bare", "max", "start=        2048, size=       14336",
       {"1 segments, 0 misplaced sectors",
        "volume BARE: FAT 2+2 blocks, files BARE.DAT 40, ODD.DAT 7, 0 misplaced, 0 moved"}},
      // Grown by 2,045 sectors: the data area would not be whole blocks, so the partition gets a
      // hot-fix area of 200 + 5 sectors at its new start.
      {"grown by odd sectors without hot-fix area", "bare", "14333", "start=        2051, size=       14333",
       {"hot-fix area 205 sectors, block 8, data area 14128 from 205,", "redirected none",
        "1 segments, 0 misplaced sectors",
        "volume BARE: FAT 2+2 blocks, files BARE.DAT 40, ODD.DAT 7, 0 misplaced, 0 moved"}},
      // To its least size: HOT gives up its front down to the blocks it uses; the used blocks there
      // (the redirected ones among them) move behind, and their spare blocks are given back.
      {"to its least size, the segment given up at its front", "late", "min", "start=       18472, size=       47064",
       {"hot-fix area 944 sectors, block 8, data area 46120 from 944,", "redirected none",
        "1 segments, 0 misplaced sectors", "volume HOT: FAT 1+1 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced"}},
      // SYS gives up 4,296 sectors at its front (its redirected block among them); VOL1 stays.
      {"the first segment given up at its front", "classic", "10000", "start=        6384, size=       10000",
       {"hot-fix area 248 sectors, block 8, data area 9752 from 248,", "redirected 23=1944",
        "2 segments, 0 misplaced sectors",
        "volume SYS: FAT 1+1 blocks, files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 0 moved",
        "volume VOL1: FAT 2+2 blocks, files DATA.DB 5, 0 misplaced, 0 moved"}},
      // SYS moves up whole by 3,648 sectors into the free space before DATA, which stays.
      {"the first segment moved into the gap", "gapped", "27000", "start=        5768, size=       27000",
       {"hot-fix area 544 sectors, block 8, data area 26456 from 544,", "redirected 21=4752",
        "2 segments, 0 misplaced sectors",
        "volume DATA: FAT 2+2 blocks, files DATA.DB 60, 0 misplaced, 0 moved",
        "volume SYS: FAT 1+1 blocks, files SYS.DAT 40, SYS.LOG 9, 0 misplaced, 0 moved"}},
      // To the least size: DATA gives up its front first, then SYS moves up whole over the gap and
      // the room DATA gave up.
      {"the last segment given up at its front, the first moved", "gapped", "min",
       "start=       15312, size=       17456",
       {"hot-fix area 352 sectors, block 8, data area 17104 from 352,", "redirected none",
        "volume DATA: FAT 1+1 blocks, files DATA.DB 60, 0 misplaced, 0 moved",
        "volume SYS: FAT 1+1 blocks, files SYS.DAT 40, SYS.LOG 9, 0 misplaced, 0 moved"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.scenario);
    int status = -1;
    std::string out = Zkengine(c.scenario, std::string("--netware --yes resize 1:1 ") + c.size + " --anchor right", &status);
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.scenario) + " 2>&1", &status);
    if (c.everyTagInPlace) EXPECT_EQ(0, status) << out;
    for (const std::string& line : c.read) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    out = Zkengine(c.scenario, "--netware check 1:1", &status);
    EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
    out = Sfdisk(c.scenario, "--verify", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
    out = Sfdisk(c.scenario, "-d", &status);
    EXPECT_NE(std::string::npos, out.find(c.entry)) << out;
  }
}

// A size the end-kept resize cannot reach writes nothing and says what to do.
TEST_F(NetWareRightAnchoredResize, RefusedSizesLeaveTheDiskAsItWas) {
  struct Case {
    const char* scenario;
    const char* args;
    const char* said;
  };
  const Case cases[] = {
      // The segment would have to give up blocks it uses.
      {"late", "--netware --yes resize 1:1 47000 --anchor right",
       "47000 sectors is outside what 1:1 may become with its end kept: 47064 to 63488 sectors, a start from 2048 "
       "to 18472 (zkengine limits 1:1 --anchor right)"},
      // Larger than the free space before it holds.
      {"bare", "--netware --yes resize 1:1 15000 --anchor right",
       "15000 sectors is outside what 1:1 may become with its end kept: 8008 to 14336 sectors"},
      // At 1 MiB no free space lies before the partition, and FULL lies right behind its head
      // with one free block, in two segments without free space between them.
      {"full", "--netware --yes resize 1:1 10000 --anchor right",
       "1:1 cannot change its start with its end kept: no free space lies before it and its head cannot shrink"},
      // 512 sectors up: the new hot-fix area lies wholly inside the old one, so the redirected
      // blocks' data could not go anywhere the old layout does not need until the change is done.
      {"late", "--netware --yes resize 1:1 60928 --anchor right",
       "its redirected blocks need spare blocks of the new hot-fix area outside the old one; move the start further"},
      // Read without NetWare support the partition holds no layout the engine knows.
      {"late", "--yes resize 1:1 60000 --anchor right", "(NetWare partitions need --netware)"},
      // A mirror set's member is not resized alone.
      {"spanning", "--netware --yes resize 1:1 7000 --anchor right", "belongs to a NetWare mirror set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Build(c.scenario);
    const std::string disk = std::string(c.scenario) == "spanning" ? "span_a" : c.scenario;
    const std::uint64_t before = zktest::FileChecksum(ImagePath(disk));
    int status = -1;
    const std::string out = Zkengine(disk, c.args, &status);
    EXPECT_NE(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.said)) << out;
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath(disk)));
  }
}

// A partition left with the work-under-way type and no record (a cut before the record was written
// or after it was cleared) gets back the type it keeps a note of: an NSS partition's copy of the
// disk's table sector in its sector 1 names 0x69; without one it becomes 0x65.
TEST_F(NetWareRightAnchoredResize, MarkedWithoutRecordGetsItsKeptTypeBack) {
  struct Case {
    const char* what;
    bool tableCopy;
    const char* type;
  };
  const Case cases[] = {
      {"with the table copy in sector 1", true, "type=69"},
      {"without it", false, "type=65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("nss");
    std::uint8_t mbr[512] = {};
    std::ifstream(ImagePath("nss"), std::ios::binary).read(reinterpret_cast<char*>(mbr), sizeof mbr);
    ASSERT_EQ(0x69, mbr[446 + 4]);
    if (c.tableCopy) Patch("nss", 1, 0, mbr, sizeof mbr);
    const int fd = ::open(ImagePath("nss").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint8_t marked = 0x3C;
    ASSERT_EQ(1, ::pwrite(fd, &marked, 1, 446 + 4));
    ::close(fd);
    int status = -1;
    std::string out = Zkengine("nss", "--yes --netware limits 1:1", &status);
    out = Sfdisk("nss", "-d", &status);
    EXPECT_NE(std::string::npos, out.find(c.type)) << out;
  }
}

// The copy of the disk's table sector a partition keeps in its sector 1 follows it to its new
// start, its entry naming the new extent (so that a marked partition can be given its type back).
TEST_F(NetWareRightAnchoredResize, TableCopyInSectorOneFollowsTheStart) {
  Build("late");
  std::uint8_t mbr[512] = {};
  std::ifstream(ImagePath("late"), std::ios::binary).read(reinterpret_cast<char*>(mbr), sizeof mbr);
  Patch("late", 1, 0, mbr, sizeof mbr);
  int status = -1;
  std::string out = Zkengine("late", "--netware --yes resize 1:1 max --anchor right", &status);
  ASSERT_EQ(0, status) << out;
  std::uint8_t copy[512] = {};
  std::ifstream in(ImagePath("late"), std::ios::binary);
  in.seekg((2048 + 1) * 512);
  in.read(reinterpret_cast<char*>(copy), sizeof copy);
  EXPECT_EQ(0xAA55u, zk::LoadLE16(copy + 510));
  EXPECT_EQ(2048u, zk::LoadLE32(copy + 446 + 8));
  EXPECT_EQ(63488u, zk::LoadLE32(copy + 446 + 12));
  EXPECT_EQ(0x65, copy[446 + 4]);
}

}  // namespace
