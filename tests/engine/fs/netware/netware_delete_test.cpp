// zkengine delete and copy of NetWare partitions on the builder's disks: a deleted member of a
// mirror set leaves the survivor's member list (the survivor is resized on its own afterwards); a
// deleted partition holding one segment of a volume spanning two disks takes the volume's other
// segment with it and leaves no readable header behind; a partition holding part of a spanning
// volume is not copied, and the refusal leaves every disk as it was; without NetWare support the
// delete is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/image_file.h"

namespace {

class NetWareDelete : public NetWareDiskFixture {
 protected:
  // zkengine --yes --netware over the disks (all writable), in order.
  std::string Zkengine(const std::vector<std::string>& disks, const std::string& args, int* status) {
    std::string lines;
    for (const std::string& d : disks) lines += d + " rw\\n";
    zktest::RunCommand("printf '" + lines + "' > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware " + args + " 2>&1",
                              status);
  }
  std::string Reader(const std::vector<std::string>& disks, int* status) {
    std::string paths;
    for (const std::string& d : disks) paths += " " + d;
    return zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check" + paths + " 2>&1", status);
  }
  // Whether any of the sectors of the image from `first` on, `count` of them, begins with `text`.
  static bool HoldsText(const std::string& image, std::uint64_t first, std::uint32_t count, const std::string& text) {
    std::ifstream in(image, std::ios::binary);
    std::string sector(512, '\0');
    for (std::uint32_t i = 0; i < count; ++i) {
      in.seekg(static_cast<std::streamoff>((first + i) * 512));
      in.read(sector.data(), 512);
      if (sector.compare(0, text.size(), text) == 0) return true;
    }
    return false;
  }
};

// Either member of a mirror set deleted: the other is no member of a set any more, keeps its
// volumes block for block and takes a resize of its own (before: 1485 for the primary left behind,
// 40 for the copy, whose primary no longer existed).
TEST_F(NetWareDelete, DeletedMirrorMemberLeavesTheSurvivorsList) {
  struct Case {
    const char* deleted;
    const char* survivorDisk;
    const char* survivor;
  } cases[] = {{"2:1", "mirror_a", "1:1"}, {"1:1", "mirror_b", "2:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("delete ") + c.deleted);
    Build("mirror");
    const std::vector<std::string> disks = {ImagePath("mirror_a"), ImagePath("mirror_b")};
    int status = -1;
    std::string out = Zkengine(disks, "delete " + std::string(c.deleted), &status);
    ASSERT_EQ(0, status) << out;
    out = Zkengine(disks, "list", &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("mirror set of")) << out;
    const std::string survivor = ImagePath(c.survivorDisk);
    out = Reader({survivor}, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files ONE.DAT 120, TWO.DAT 30, 0 misplaced")) << out;
    out = Zkengine(disks, std::string("resize ") + c.survivor + " 28672", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(std::string(c.survivor) + ": now 28672 sectors")) << out;
    out = Zkengine(disks, std::string("check ") + c.survivor, &status);
    EXPECT_EQ(0, status) << out;
    out = Reader({survivor}, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files REC.DB 60, 0 misplaced")) << out;
  }
}

// One partition of a volume spanning two disks deleted (on either disk, with the partitions in a
// mirror set's member lists or not): the volume's segment on the other disk goes too, that
// partition checks clean, and the deleted partition's headers and tables no longer read.
TEST_F(NetWareDelete, DeletedPartitionTakesTheWholeSpanningVolume) {
  struct Case {
    const char* scenario;
    const char* first;
    const char* second;
    const char* deleted;
    const char* volume;
  } cases[] = {
      {"crowded", "crowd_a", "crowd_b", "2:1", "CROWD"},
      {"crowded", "crowd_a", "crowd_b", "1:1", "CROWD"},
      {"spanning", "span_a", "span_b", "2:1", "SPAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + ", delete " + c.deleted);
    Build(c.scenario);
    const std::vector<std::string> disks = {ImagePath(c.first), ImagePath(c.second)};
    const bool firstGoes = std::string(c.deleted) == "1:1";
    const std::string gone = firstGoes ? c.first : c.second;
    const std::string kept = firstGoes ? c.second : c.first;
    const std::string keptSpec = firstGoes ? "2:1" : "1:1";
    int status = -1;
    std::string out = Zkengine(disks, std::string("delete ") + c.deleted, &status);
    ASSERT_EQ(0, status) << out;
    out = Zkengine(disks, "list", &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find(std::string("volume \"") + c.volume + "\"")) << out;
    out = Zkengine(disks, "check " + keptSpec, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("1414")) << out;
    out = Reader({ImagePath(kept)}, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("0 segments")) << out;
    // The deleted partition's hot-fix and mirror headers, and its definition tables, are gone.
    const std::uint64_t start = Num(gone + ".start");
    EXPECT_FALSE(HoldsText(ImagePath(gone), start, 200, "HOTFIX00"));
    EXPECT_FALSE(HoldsText(ImagePath(gone), start, 200, "MIRROR00"));
  }
}

// Copies of a partition holding one segment of a spanning volume are refused before anything is
// written, on either disk; a partition whose volumes lie wholly in it is copied.
TEST_F(NetWareDelete, PartOfASpanningVolumeIsNotCopied) {
  Build("crowded");
  const std::string blank = dir_ / "blank.img";
  int status = -1;
  zktest::RunCommand("truncate -s 32M " + blank, &status);
  const std::vector<std::string> disks = {ImagePath("crowd_a"), ImagePath("crowd_b"), blank};
  std::vector<std::uint64_t> before;
  for (const std::string& d : disks) before.push_back(zktest::FileChecksum(d));
  for (const char* source : {"1:1", "2:1"}) {
    SCOPED_TRACE(source);
    const std::string out = Zkengine(disks, std::string("copy ") + source + " --to-disk 3", &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("holds part of a NetWare volume that spans partitions")) << out;
    for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(before[i], zktest::FileChecksum(disks[i])) << disks[i];
  }
  Build("roomy");
  const std::vector<std::string> whole = {ImagePath("roomy"), blank};
  // Another size is refused (the copy's resize does not take NetWare partitions), and the refusal
  // does not ask for the --netware that was given.
  std::string out = Zkengine(whole, "copy 1:1 --to-disk 2 --size 20000", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("copy it without --size")) << out;
  EXPECT_EQ(std::string::npos, out.find("need --netware")) << out;
  out = Zkengine(whole, "copy 1:1 --to-disk 2", &status);
  EXPECT_EQ(0, status) << out;
}

// Without NetWare support a NetWare partition's delete cannot take its volumes along (one of them
// spans both disks here): it is refused, naming --netware, and neither disk is written.
TEST_F(NetWareDelete, DeleteWithoutNetWareSupportIsRefused) {
  Build("spanning");
  const std::vector<std::string> disks = {ImagePath("span_a"), ImagePath("span_b")};
  std::vector<std::uint64_t> before;
  for (const std::string& d : disks) before.push_back(zktest::FileChecksum(d));
  int status = -1;
  Zkengine(disks, "list", &status);  // writes the map
  const std::string out =
      zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes delete 1:1 2>&1", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("run zkengine --netware delete 1:1; nothing was written")) << out;
  for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(before[i], zktest::FileChecksum(disks[i])) << disks[i];
}

// The delete of one partition of a spanning volume cut at every write it makes to either disk,
// clean and torn (the cut library ends zkengine there): the delete run again finishes it, and then
// the other disk's partition holds no segment of the volume and checks clean, the deleted
// partition's entry is gone, and sfdisk finds both tables sound.
TEST_F(NetWareDelete, EveryCutOfADeleteIsFinishedByRunningItAgain) {
  if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
  const std::string preload = ZK_BIN_DIR "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  Build("crowded");
  const std::string a = ImagePath("crowd_a"), b = ImagePath("crowd_b");
  const std::string pristineA = dir_ / "pristine_a.img", pristineB = dir_ / "pristine_b.img";
  int status = -1;
  zktest::RunCommand("cp --sparse=always " + a + " " + pristineA + " && cp --sparse=always " + b + " " + pristineB, &status);
  ASSERT_EQ(0, status);
  zktest::RunCommand("printf '" + a + " rw\\n" + b + " rw\\n' > " + dir_ / "map", &status);
  const std::string zk = " " ZK_BIN_DIR "/zkengine --yes --netware ";
  const std::string env = "ZK_DISKMAP=" + dir_ / "map";
  for (const std::string& cutFile : {a, b}) {
    std::uint32_t writes = 0;
    for (std::uint64_t k = 1;; ++k) {
      bool done = false;
      for (std::uint32_t torn : {0u, 256u}) {
        SCOPED_TRACE(cutFile + ", cut at write " + std::to_string(k) + (torn ? " torn" : ""));
        zktest::RunCommand("cp --sparse=always " + pristineA + " " + a + " && cp --sparse=always " + pristineB + " " + b);
        const std::string cut = zktest::RunCommand(env + " LD_PRELOAD=" + preload + " ZK_CUT_FILE=" + cutFile +
                                                       " ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" +
                                                       std::to_string(torn) + " timeout 120" + zk + "delete 2:1 2>&1",
                                                   &status);
        if (status != 86) {  // the delete ended before write k
          EXPECT_EQ(0, status) << cut;
          done = true;
          break;
        }
        std::string out = zktest::RunCommand(env + zk + "delete 2:1 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        out = zktest::RunCommand(env + zk + "list 2>&1", &status);
        EXPECT_EQ(std::string::npos, out.find("volume \"CROWD\"")) << out;
        EXPECT_EQ(std::string::npos, out.find("13:netware", out.find("disk 2:"))) << out;
        out = zktest::RunCommand(env + zk + "check 1:1 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        for (const std::string& d : {a, b}) {
          out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + d + " 2>&1", &status);
          EXPECT_EQ(0, status) << out;
        }
        out = Reader({a}, &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("0 segments")) << out;
      }
      if (done) break;
      writes = static_cast<std::uint32_t>(k);
    }
    EXPECT_GT(writes, 3u) << cutFile;
    std::cout << cutFile << ": " << writes << " writes cut\n";
  }
}

}  // namespace
