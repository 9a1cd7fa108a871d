// zkengine resize --segment cut by a power loss (the preloaded cut library ends the process at a
// write, clean or torn) at a sample of its writes (every write, clean and torn, with ZK_CUT_ALL=1):
// a segment with a partial block shrunk with its end kept and moved up, a segment moved down, and
// a segment followed by more of its volume shrunk to its least size. After each cut the next
// writable open finishes or undoes the step that was cut: the partition has its type back, the
// engine's check finds nothing, and the builder's reader finds every file whole. The same for steps
// of a volume that spans two disks and of one whose partition's last sector holds data, cut at
// the writes to either disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/cut_points.h"

namespace {

class NetWareSegmentResizeCut : public NetWareDiskFixture {
 protected:
  // zkengine over the disk, writable; `cut` the environment that cuts it.
  std::string Zkengine(const std::string& disk, const std::string& args, int* status, const std::string& cut = "") {
    zktest::RunCommand("echo '" + ImagePath(disk) + " rw' > " + dir_ / "map", status);
    return zktest::RunCommand(cut + " ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1",
                              status);
  }
  std::string Cut(const std::string& disk, const std::string& more) {
    return "LD_PRELOAD=" ZK_BIN_DIR "/libzk_cut_preload.so ZK_CUT_FILE=" + ImagePath(disk) + " " + more;
  }
  // zkengine over several disks, writable, in the order given.
  std::string ZkengineOn(const std::vector<std::string>& disks, const std::string& args, int* status,
                         const std::string& cut = "") {
    std::string lines;
    for (const std::string& d : disks) lines += ImagePath(d) + " rw\\n";
    zktest::RunCommand("printf '" + lines + "' > " + dir_ / "map", status);
    return zktest::RunCommand(cut + " ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1",
                              status);
  }
  // The table type of the disk's first partition, in hex.
  std::string PartitionType(const std::string& disk) {
    std::ifstream in(ImagePath(disk), std::ios::binary);
    char sector[512] = {};
    in.read(sector, sizeof sector);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(sector[446 + 4]));
    return hex;
  }
};

TEST_F(NetWareSegmentResizeCut, EverySampledCutEndsCleanWithEveryFileWhole) {
  struct Case {
    const char* disk;
    const char* args;
    std::vector<std::string> files;  // the builder's volume lines
  };
  const std::string tailFiles =
      "files F0.DAT 4, F1.DAT 5, F2.DAT 6, F3.DAT 7, F4.DAT 8, F5.DAT 9, F6.DAT 10, F7.DAT 11, F8.DAT 12, "
      "F9.DAT 13, 0 misplaced";
  const Case cases[] = {
      {"tail", "min --segment 1 --anchor right", {tailFiles, "files SYS.DAT 30, SYS.LOG 5, 0 misplaced"}},
      {"tail", "5603 --segment 1 --start 1920", {tailFiles}},
      {"gapped", "8000 --segment 1 --start 2560", {"files DATA.DB 60, 0 misplaced", "files SYS.DAT 40, SYS.LOG 9"}},
      {"split", "min --segment 0", {"files EVERY.DAT 300, TAIL.LOG 12, 0 misplaced", "files MID.DAT 90, 0 misplaced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disk) + ": resize " + c.args);
    Build(c.disk);
    const std::string pristine = dir_ / "pristine.img";
    std::filesystem::copy_file(ImagePath(c.disk), pristine, std::filesystem::copy_options::overwrite_existing);
    const std::string resize = std::string("--netware --yes resize 1:1 ") + c.args;
    int status = -1;
    std::string out = Zkengine(c.disk, resize, &status, Cut(c.disk, "ZK_CUT_COUNT=" + dir_ / "count"));
    ASSERT_EQ(0, status) << out;
    std::int64_t writes = 0;
    std::ifstream(dir_ / "count") >> writes;
    ASSERT_GT(writes, 5);
    // Clean and torn at every point under ZK_CUT_ALL; else each point one way, in turn.
    int turn = 0;
    for (const std::int64_t k : zktest::CutPoints(1, writes, 4, 1)) {
      for (const char* torn : {"0", "256"}) {
        if (!zktest::CutEveryWrite() && turn++ % 2) continue;
        SCOPED_TRACE(::testing::Message() << "cut at write " << k << " of " << writes << ", torn " << torn);
        std::filesystem::copy_file(pristine, ImagePath(c.disk), std::filesystem::copy_options::overwrite_existing);
        out = Zkengine(c.disk, resize, &status,
                       Cut(c.disk, "ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" + std::string(torn)));
        EXPECT_EQ(86, status) << out;
        // The next writable open finishes or undoes the cut step, then the check.
        out = Zkengine(c.disk, "--netware --yes check 1:1", &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
        EXPECT_EQ("65", PartitionType(c.disk));
        out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.disk) + " 2>&1",
                                 &status);
        EXPECT_EQ(0, status) << out;
        for (const std::string& f : c.files) EXPECT_NE(std::string::npos, out.find(f)) << out;
      }
    }
  }
}

// Steps that write both disks of a spanning volume (REACH: its first segment fills the first
// partition to its last sector), and a step of a volume (TAILEND) whose segment holds its
// partition's last sector: the writes to both disks are counted together and cut at each one
// sampled. After the next writable open both partitions have their type back, the check finds
// nothing on either, and the reader finds every file of both volumes whole.
TEST_F(NetWareSegmentResizeCut, SpanningStepsEndCleanAfterEveryCut) {
  struct Case {
    const char* partition;
    const char* args;
  };
  const Case cases[] = {
      {"2:1", "3600 --segment 0"},              // REACH's second segment grows: the FAT and both tables
      {"1:1", "min --segment 0"},               // REACH's first segment gives up its end, blocks move
      {"2:1", "2696 --segment 1 --start 3200"}, // TAILEND grows at its front, its end at the last sector
  };
  const std::vector<std::string> disks = {"reach_a", "reach_b"};
  const std::vector<std::string> files = {"files FAR.DAT 120, LAST.DAT 30, SPAN.DAT 300, 0 misplaced",
                                          "files END.DAT 60, 0 misplaced"};
  const std::string reader =
      "python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("reach_a") + " " + ImagePath("reach_b") + " 2>&1";
  const std::string cutBoth =
      "LD_PRELOAD=" ZK_BIN_DIR "/libzk_cut_preload.so ZK_CUT_FILE=" + ImagePath("reach_a") + ":" + ImagePath("reach_b") + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("resize ") + c.partition + " " + c.args);
    Build("reach");
    for (const std::string& d : disks)
      std::filesystem::copy_file(ImagePath(d), dir_ / (d + ".pristine"), std::filesystem::copy_options::overwrite_existing);
    const std::string resize = std::string("--netware --yes resize ") + c.partition + " " + c.args;
    int status = -1;
    std::string out = ZkengineOn(disks, resize, &status, cutBoth + "ZK_CUT_COUNT=" + dir_ / "count");
    ASSERT_EQ(0, status) << out;
    std::int64_t writes = 0;
    std::ifstream(dir_ / "count") >> writes;
    ASSERT_GT(writes, 5);
    out = zktest::RunCommand(reader, &status);
    ASSERT_EQ(0, status) << out;
    int turn = 0;
    for (const std::int64_t k : zktest::CutPoints(1, writes, 6, 2)) {
      for (const char* torn : {"0", "256"}) {
        if (!zktest::CutEveryWrite() && turn++ % 2) continue;
        SCOPED_TRACE(::testing::Message() << "cut at write " << k << " of " << writes << ", torn " << torn);
        for (const std::string& d : disks)
          std::filesystem::copy_file(dir_ / (d + ".pristine"), ImagePath(d), std::filesystem::copy_options::overwrite_existing);
        out = ZkengineOn(disks, resize, &status,
                         cutBoth + "ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" + std::string(torn));
        EXPECT_EQ(86, status) << out;
        for (const char* partition : {"1:1", "2:1"}) {
          out = ZkengineOn(disks, std::string("--netware --yes check ") + partition, &status);
          EXPECT_EQ(0, status) << out;
          EXPECT_NE(std::string::npos, out.find(std::string(partition) + ": no problems found")) << out;
        }
        for (const std::string& d : disks) EXPECT_EQ("65", PartitionType(d)) << d;
        out = zktest::RunCommand(reader, &status);
        EXPECT_EQ(0, status) << out;
        for (const std::string& f : files) EXPECT_NE(std::string::npos, out.find(f)) << out;
      }
    }
  }
}

}  // namespace
