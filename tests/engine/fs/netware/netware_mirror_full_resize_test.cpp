// A NetWare mirror set of sixteen members on sixteen disks laid out as sfdisk does by default (the
// builder's mirror_full scenario: every member list full). The set is resized, and its segment too,
// through its primary although the partition handle table holds only eight handles: the partners
// are checked, and then resized, one at a time. Every member is judged by the builder's reader
// (each member's volume read on its own, the data areas compared pairwise), zkengine check and
// sfdisk. A change one member cannot follow is refused before any disk is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

constexpr int kMemberCount = 16;

std::vector<std::string> AllMembers() {
  std::vector<std::string> disks;
  for (int k = 0; k < kMemberCount; ++k) disks.push_back((k < 10 ? "member0" : "member1") + std::to_string(k % 10));
  return disks;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NetWareMirrorFullSet : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::string& args, int* status, const std::vector<std::string>& disks = AllMembers()) {
    std::string map;
    for (const std::string& d : disks) map += ImagePath(d) + " writable\n";
    zktest::RunCommand("printf '" + map + "' > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1", status);
  }

  // Every member: the same layout (`reader` lines of the builder's reader, `listed` lines of
  // zkengine list, once per member), volume FULLSET whole, every pair of data areas equal, the
  // layout and volume clean by zkengine check and the table by sfdisk.
  void ExpectSetWhole(const std::string& reader, const std::string& listed) {
    std::string images;
    for (const std::string& d : AllMembers()) images += " " + ImagePath(d);
    int status = -1;
    std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved" + images + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::size_t{kMemberCount * (kMemberCount - 1) / 2}, Count(out, "data areas equal")) << out;
    EXPECT_EQ(std::size_t{kMemberCount}, Count(out, "volume FULLSET: FAT 1+1 blocks, files SET.DAT 60, 0 misplaced"))
        << out;
    EXPECT_EQ(std::size_t{kMemberCount}, Count(out, reader)) << reader << "\n" << out;
    out = Zkengine("--netware list", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::size_t{kMemberCount}, Count(out, listed)) << listed << "\n" << out;
    for (int k = 1; k <= kMemberCount; ++k) {
      const std::string member = std::to_string(k) + ":1";
      out = Zkengine("--netware check " + member, &status);
      EXPECT_NE(std::string::npos, out.find(member + ": no problems found")) << out;
    }
    for (const std::string& d : AllMembers()) {
      out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(d) + " 2>&1", &status);
      EXPECT_NE(std::string::npos, out.find("No errors detected")) << d << "\n" << out;
    }
  }
};

// Each change of the primary is followed by all fifteen partners.
TEST_F(NetWareMirrorFullSet, EveryMemberFollowsThePrimarysResize) {
  struct Case {
    const char* what;
    const char* args;
    const char* reader;  // the builder reader's layout line of each member afterwards
    const char* listed;  // zkengine list's line of each member afterwards
  };
  const Case cases[] = {
      // 6,144 sectors to 4,096: the hot-fix areas shrink, the data areas start earlier.
      {"the partition shrunk", "2M", "hot-fix area 248 sectors, block 8, data area 3848 from 248,",
       "1   primary         2048       4096       6143 65"},
      {"the segment grown at its end", "3000 --segment 0", "segments, 0 misplaced sectors",
       "segment 0 of 1: 3000 sectors"},
      {"the segment to its least size", "min --segment 0", "segments, 0 misplaced sectors",
       "segment 0 of 1: 592 sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("mirror_full");
    int status = -1;
    const std::string out = Zkengine(std::string("--netware --yes resize 1:1 ") + c.args, &status);
    EXPECT_EQ(0, status) << out;
    ExpectSetWhole(c.reader, c.listed);
  }
}

// A change the last member cannot follow is refused when that member's turn to be checked comes,
// after fourteen partners were checked: no member is written, neither the primary nor those.
TEST_F(NetWareMirrorFullSet, RefusalsWriteNoDisk) {
  std::vector<std::string> allButLast = AllMembers();
  allButLast.pop_back();
  struct Case {
    const char* what;
    const char* scenario;
    const char* args;
    const char* says;
    std::vector<std::string> disks;
  };
  const Case cases[] = {
      {"the last member's disk not open", "mirror_full", "2M", "error 1485", allButLast},
      {"the last member's disk not open, a segment", "mirror_full", "3000 --segment 0", "error 1485", allButLast},
      // Its hot-fix area the larger: one area size for all would move its segment.
      {"the last member's hot-fix area of another size", "mirror_full_areas", "2M", "error 511", AllMembers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.scenario);
    std::vector<std::uint64_t> before;
    for (const std::string& d : AllMembers()) before.push_back(zktest::FileChecksum(ImagePath(d)));
    int status = -1;
    const std::string out = Zkengine(std::string("--netware --yes resize 1:1 ") + c.args, &status, c.disks);
    EXPECT_NE(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(before[i], zktest::FileChecksum(ImagePath(AllMembers()[i]))) << AllMembers()[i];
  }
}

}  // namespace
