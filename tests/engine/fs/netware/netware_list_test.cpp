// zkengine over builder-made NetWare disks: with NetWare support `list` shows each NetWare
// partition's layout and its volume segments with their sizes (without it the partitions stay
// opaque), and an image of a NetWare partition restores with every block where it was, as the
// builder's own reader finds it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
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

  const std::string plain = List(classic, "", &status);
  ASSERT_EQ(0, status) << plain;
  EXPECT_NE(std::string::npos, plain.find("13:netware"));
  EXPECT_EQ(std::string::npos, plain.find("volume \"SYS\""));
}

// The used and free sectors of each disk's NetWare partition as `list` prints them (its row under
// "disk N:").
std::vector<std::pair<std::uint32_t, std::uint32_t>> ListedCounts(const std::string& out) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("13:netware") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() > 8) counts.emplace_back(std::stoul(w[7]), std::stoul(w[8]));
  }
  return counts;
}

// Free is what the volumes' FATs leave free, worked out from the builder's own figures: the
// partition less the data start, the table area, the blocks each volume uses in the segments on
// this disk and the sectors after the data area that do not make a block. Layouts with one volume,
// two volumes, and a volume over two disks (each disk counting its own segment's blocks).
TEST_F(NetWareList, FreeSpaceIsWhatTheVolumeFatsGive) {
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
  } cases[] = {{"roomy", {"roomy"}}, {"classic", {"classic"}}, {"crowded", {"crowd_a", "crowd_b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Build(c.scenario);
    // Each segment of each disk: volume, first volume block, blocks, sectors per block.
    struct Seg {
      std::string disk, volume;
      std::uint32_t number, first = 0, blocks, spb;
    };
    std::vector<Seg> segs;
    for (const std::string& d : c.disks)
      for (std::uint32_t k = 0; k < Num(d + ".segments"); ++k) {
        const std::string key = d + ".segment" + std::to_string(k);
        const std::uint32_t spb = 1u << Num(key, 4);
        segs.push_back({d, Text(key, 0), Num(key, 1), 0, Num(key, 3) / spb, spb});
      }
    for (Seg& s : segs)
      for (const Seg& t : segs)
        if (t.volume == s.volume && t.number < s.number) s.first += t.blocks;
    std::map<std::string, std::vector<std::uint32_t>> used;
    for (const Seg& s : segs) {
      if (used.count(s.volume)) continue;
      int status = -1;
      std::istringstream blocks(zktest::RunCommand(
          "python3 " ZK_NETWARE_BUILDER " used " + std::string(c.scenario) + " " + s.volume, &status));
      ASSERT_EQ(0, status);
      for (std::uint32_t b; blocks >> b;) used[s.volume].push_back(b);
    }
    std::string paths;
    for (const std::string& d : c.disks) paths += (paths.empty() ? "" : ":") + ImagePath(d);
    int status = -1;
    const std::string out = List(paths, "--netware", &status);
    ASSERT_EQ(0, status) << out;
    const auto counts = ListedCounts(out);
    ASSERT_EQ(c.disks.size(), counts.size()) << out;
    for (std::size_t i = 0; i < c.disks.size(); ++i) {
      const std::string& d = c.disks[i];
      const std::uint32_t sectors = Num(d + ".sectors"), start = Num(d + ".data_start");
      std::uint64_t taken = start + 160 + (sectors - start - Num(d + ".data_size")) % 8;
      for (const Seg& s : segs)
        if (s.disk == d)
          for (std::uint32_t b : used[s.volume]) taken += b >= s.first && b < s.first + s.blocks ? s.spb : 0;
      EXPECT_EQ(sectors - taken, counts[i].second) << d << "\n" << out;
      EXPECT_EQ(taken, counts[i].first) << d;
    }
  }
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
  // Stored: the system and spare blocks in use, the four table copies and the blocks the two
  // volumes use (21 and 19 of 4 KiB, as the builder's own figures give them).
  out = zktest::RunCommand(ZK_BIN_DIR "/zkimg list " + image + " 2>&1", &status);
  EXPECT_NE(std::string::npos, out.find("used=" + std::to_string((Num("classic.system_blocks") + 2) * 8 + 4 + 40 * 8)))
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

// An image of the whole disk with NetWare support holds the NetWare partition (it was skipped, and
// the create failed); verified without the support it is not called changed (1802): the verify
// says NetWare support is needed; with it the partition is found equal.
TEST_F(NetWareList, WholeDiskImageAndVerifyOfANetWarePartition) {
  Build("classic");
  const std::string disks = "ZK_DISKS=" + ImagePath("classic") + " " ZK_BIN_DIR "/zkengine ";
  const std::string image = dir_ / "disk.zki";
  int status = -1;
  std::string out = zktest::RunCommand(disks + "--netware image create " + image + " --disk 1 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ(std::string::npos, out.find("skipped")) << out;
  out = zktest::RunCommand(ZK_BIN_DIR "/zkimg list " + image + " 2>&1", &status);
  EXPECT_NE(std::string::npos, out.find("1 type=0x65 fs=13 sectors=14336")) << out;
  out = zktest::RunCommand(disks + "image verify " + image + " --disk 1 2>&1", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_EQ(std::string::npos, out.find("1802")) << out;
  EXPECT_NE(std::string::npos, out.find("error 40")) << out;
  EXPECT_NE(std::string::npos, out.find("need --netware")) << out;
  out = zktest::RunCommand(disks + "--netware image verify " + image + " --disk 1 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("partition 1: equal")) << out;
}

// A resize of a partition whose volume FAT is cross-linked stops at the volume check and says so
// (engine code 501 and its text), not with a cancel by the user nor with an unrelated notice of
// the message table; nothing is written.
TEST_F(NetWareList, ResizeStoppedByACrossLinkSaysWhy) {
  Build("classic");
  Patch32("classic", Num("classic.data_start") + 160, 6 * 8 + 4, 4);
  const std::uint64_t before = zktest::FileChecksum(ImagePath("classic"));
  int status = -1;
  zktest::RunCommand("printf '" + ImagePath("classic") + " rw\\n' > " + dir_ / "map", &status);
  const std::string out = zktest::RunCommand(
      "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware resize 1:1 min 2>&1", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("error 501: 相互リンクされたファイルが見つかりました")) << out;
  EXPECT_EQ(std::string::npos, out.find("4KB")) << out;
  EXPECT_EQ(std::string::npos, out.find("error 7")) << out;
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("classic")));
}

// A restore with --fit says that the NetWare partition keeps its stored layout, both when it fits
// and when the room is too small for it (982, nothing written); a restore without --fit says
// nothing of it.
TEST_F(NetWareList, RestoreWithFitSaysTheNetWareLayoutKeepsItsSize) {
  Build("classic");
  const std::string image = dir_ / "nw.zki";
  int status = -1;
  std::string out = zktest::RunCommand("ZK_DISKS=" + ImagePath("classic") + " " ZK_BIN_DIR "/zkengine --netware image create " +
                                           image + " --disk 1 --part 1 2>&1",
                                       &status);
  ASSERT_EQ(0, status) << out;
  const std::string said = "with --fit the image's NetWare partition 1 keeps its stored layout";
  struct Case {
    const char* size;
    const char* options;
    int status;
    bool says;
  } cases[] = {{"7M", " --fit", 1, true}, {"16M", " --fit", 0, true}, {"16M", "", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + c.options);
    const std::string target = dir_ / "target.img";
    zktest::RunCommand("rm -f " + target + " && truncate -s " + c.size + " " + target + " && printf '" + target +
                           " rw\\n' > " + dir_ / "map",
                       &status);
    const std::uint64_t before = zktest::FileChecksum(target);
    out = zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware --yes image restore " +
                                 image + " --disk 1" + c.options + " 2>&1",
                             &status);
    EXPECT_EQ(c.status, status) << out;
    EXPECT_EQ(c.says, out.find(said) != std::string::npos) << out;
    if (c.status != 0) EXPECT_EQ(before, zktest::FileChecksum(target));
  }
}

}  // namespace
