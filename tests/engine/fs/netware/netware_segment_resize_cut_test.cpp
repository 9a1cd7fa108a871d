// zkengine resize --segment cut by a power loss (the preloaded cut library ends the process at a
// write, clean or torn) at a sample of its writes (every write, clean and torn, with ZK_CUT_ALL=1):
// a segment with a partial block shrunk with its end kept and moved up, a segment moved down,
// a segment followed by more of its volume shrunk to its least size, and a partition shrunk whose
// hot-fix area changes while its last sector holds data. After each cut the next
// writable open finishes or undoes the step that was cut: the partition has its type back, the
// engine's check finds nothing, and the builder's reader finds every file whole. The same for steps
// of a volume that spans two disks and of one whose partition's last sector holds data, cut at
// the writes to either disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/cut_points.h"
#include "tests/support/image_file.h"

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
  // Keeps a pristine copy of each disk, runs `args` on them whole under the cut library `cut`
  // (which counts the writes) and answers how many writes it made.
  std::int64_t KeepAndCount(const std::vector<std::string>& disks, const std::string& args, const std::string& cut) {
    for (const std::string& d : disks)
      std::filesystem::copy_file(ImagePath(d), dir_ / (d + ".pristine"), std::filesystem::copy_options::overwrite_existing);
    int status = -1;
    const std::string out = ZkengineOn(disks, args, &status, cut + "ZK_CUT_COUNT=" + dir_ / "count");
    EXPECT_EQ(0, status) << out;
    std::int64_t writes = 0;
    std::ifstream(dir_ / "count") >> writes;
    return writes;
  }
  void Restore(const std::vector<std::string>& disks) {
    for (const std::string& d : disks)
      std::filesystem::copy_file(dir_ / (d + ".pristine"), ImagePath(d), std::filesystem::copy_options::overwrite_existing);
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
      // The partition shrinks: its hot-fix area with it (616 to 248 sectors, a redirected block
      // carried) while EDGE holds the last sector, then EDGE gives up its end.
      {"brink", "8192", {"files EDGE.DAT 200, ODD.DAT 30, 0 misplaced", "files SYS.DAT 40, SYS.LOG 9, 0 misplaced"}},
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
    const std::string resize = std::string("--netware --yes resize ") + c.partition + " " + c.args;
    const std::int64_t writes = KeepAndCount(disks, resize, cutBoth);
    ASSERT_GT(writes, 5);
    int status = -1;
    std::string out = zktest::RunCommand(reader, &status);
    ASSERT_EQ(0, status) << out;
    int turn = 0;
    for (const std::int64_t k : zktest::CutPoints(1, writes, 6, 2)) {
      for (const char* torn : {"0", "256"}) {
        if (!zktest::CutEveryWrite() && turn++ % 2) continue;
        SCOPED_TRACE(::testing::Message() << "cut at write " << k << " of " << writes << ", torn " << torn);
        Restore(disks);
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

namespace {

class NetWareSwitchRefusal : public NetWareSegmentResizeCut {
 protected:
  std::string Sector(const std::string& disk, std::uint64_t sector) {
    std::ifstream in(ImagePath(disk), std::ios::binary);
    std::string bytes(512, '\0');
    in.seekg(static_cast<std::streamoff>(sector * 512));
    in.read(bytes.data(), 512);
    return bytes;
  }
};

// Steps that cannot go down as one switch a cut leaves whole are refused before anything reaches
// the disks, saying why: a spanning volume's step where one partition carries no id, and the
// shrink of a volume that fills its partition to the last sector with no free sectors left to
// hold the journal. The volumes then check clean and read whole.
TEST_F(NetWareSwitchRefusal, StepsThatCannotBeOneSwitchWriteNothing) {
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
    const char* args;
    const char* why;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"reach_noid", {"reach_a", "reach_b"}, "resize 2:1 3600 --segment 0", "has no partition id",
       {"files FAR.DAT 120, LAST.DAT 30, SPAN.DAT 300, 0 misplaced", "files END.DAT 60, 0 misplaced"}},
      {"packed", {"packed"}, "resize 1:1 5728 --segment 0", "no free sectors hold the journal",
       {"files FILL.DAT 700, 0 misplaced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + ": " + c.args);
    Build(c.scenario);
    std::vector<std::uint64_t> before;
    for (const std::string& d : c.disks) before.push_back(zktest::FileChecksum(ImagePath(d)));
    int status = -1;
    std::string out = ZkengineOn(c.disks, std::string("--netware --yes ") + c.args, &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("cannot be written as one switch")) << out;
    EXPECT_NE(std::string::npos, out.find(c.why)) << out;
    EXPECT_NE(std::string::npos, out.find("nothing of it was written")) << out;
    for (std::size_t i = 0; i < c.disks.size(); ++i)
      EXPECT_EQ(before[i], zktest::FileChecksum(ImagePath(c.disks[i]))) << c.disks[i];
    out = ZkengineOn(c.disks, "--netware check 1:1", &status);
    EXPECT_EQ(0, status) << out;
    std::string paths;
    for (const std::string& d : c.disks) paths += " " + ImagePath(d);
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check" + paths + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    for (const std::string& f : c.files) EXPECT_NE(std::string::npos, out.find(f)) << out;
  }
}

// A spanning step cut after its commit record: opened with either disk missing, the recovery names
// the partition it lacks (by id and place) and what to do, and writes nothing; opened with both,
// it finishes the step, both partitions check clean and every file reads whole.
TEST_F(NetWareSwitchRefusal, RecoveryOfASpanningStepWaitsForEveryDisk) {
  const std::vector<std::string> disks = {"reach_a", "reach_b"};
  const std::string resize = "--netware --yes resize 2:1 3600 --segment 0";
  const std::string cutBoth = "LD_PRELOAD=" ZK_BIN_DIR "/libzk_cut_preload.so ZK_CUT_FILE=" + ImagePath("reach_a") +
                              ":" + ImagePath("reach_b") + " ";
  Build("reach");
  const std::int64_t writes = KeepAndCount(disks, resize, cutBoth);
  ASSERT_GT(writes, 5);
  int status = -1;
  std::string out;
  // The last cut that leaves the step's record (at sector 40 of the second disk's partition).
  const std::uint64_t record = Num("reach_b.start") + 40;
  std::int64_t k = writes;
  for (; k > 0; --k) {
    Restore(disks);
    out = ZkengineOn(disks, resize, &status, cutBoth + "ZK_CUT_AT=" + std::to_string(k));
    ASSERT_EQ(86, status) << out;
    const std::string s = Sector("reach_b", record);
    if (s.compare(0, 8, "NWRESIZE") == 0 && s[9] == 2) break;
  }
  ASSERT_GT(k, 0) << "no cut leaves the step's record";
  const std::string idA = Text("reach_a.pid"), idB = Text("reach_b.pid");
  char hexA[9], hexB[9];
  std::snprintf(hexA, sizeof hexA, "%08X", static_cast<unsigned>(std::stoul(idA)));
  std::snprintf(hexB, sizeof hexB, "%08X", static_cast<unsigned>(std::stoul(idB)));
  struct Alone {
    const char* present;
    const char* partition;
    std::string missing;
  };
  const Alone alone[] = {{"reach_b", "1:1", hexA}, {"reach_a", "1:1", hexB}};
  for (const Alone& a : alone) {
    SCOPED_TRACE(std::string("opened with ") + a.present + " only");
    const std::uint64_t before = zktest::FileChecksum(ImagePath(a.present));
    out = ZkengineOn({a.present}, std::string("--netware --yes check ") + a.partition, &status);
    EXPECT_NE(std::string::npos, out.find("NetWare partition with id " + a.missing)) << out;
    EXPECT_NE(std::string::npos, out.find("add that disk")) << out;
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath(a.present)));
  }
  for (const char* partition : {"1:1", "2:1"}) {
    out = ZkengineOn(disks, std::string("--netware --yes check ") + partition, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(std::string(partition) + ": no problems found")) << out;
  }
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath("reach_a") + " " +
                               ImagePath("reach_b") + " 2>&1",
                           &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("files FAR.DAT 120, LAST.DAT 30, SPAN.DAT 300, 0 misplaced")) << out;
}

}  // namespace
