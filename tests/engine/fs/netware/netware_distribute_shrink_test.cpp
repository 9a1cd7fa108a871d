// Shrinks of NetWare partitions whose volumes lie in several segments, with the start kept, through
// zkengine on builder-made disks: every segment gives up free blocks in proportion to its free
// space and the segments behind move down into what the ones before gave up; what `limits` offers
// (the partition's least size with each segment's share, each segment's own least size) is what
// `resize` accepts, and one block less is refused with the disk unchanged. After every resize the
// builder's reader finds every tagged block, zkengine check finds nothing and sfdisk accepts the
// table.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/image_file.h"

namespace {

struct SEGMENT_LINE {
  std::uint32_t sectors = 0;
  std::uint32_t start = 0;
};

class NetWareDistributeShrink : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::string& disk, const std::string& args, int* status) {
    zktest::RunCommand("printf '" + ImagePath(disk) + " writable\\n' > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware --yes " + args + " 2>&1",
                              status);
  }
  // Each volume segment's size, by "NAME k" (volume and segment number), as zkengine list shows it.
  std::map<std::string, std::uint32_t> Segments(const std::string& disk) {
    int status = 0;
    const std::string out = Zkengine(disk, "list", &status);
    std::map<std::string, std::uint32_t> sizes;
    static const std::regex line(R"re(volume "?([A-Z0-9]+)"? segment (\d+) of \d+: (\d+) sectors)re");
    for (std::sregex_iterator i(out.begin(), out.end(), line), e; i != e; ++i)
      sizes[(*i)[1].str() + " " + (*i)[2].str()] = static_cast<std::uint32_t>(std::stoul((*i)[3].str()));
    EXPECT_FALSE(sizes.empty()) << out;
    return sizes;
  }
  // The segments' shares a limits or resize output names: "NAME k" to its size.
  static std::map<std::string, SEGMENT_LINE> Plan(const std::string& out) {
    std::map<std::string, SEGMENT_LINE> plan;
    static const std::regex line(R"re(segment \d+ \(([A-Z0-9]+)\((\d+)\)\): at \d+ sectors, (\d+) of its \d+ sectors at data-area sector (\d+))re");
    for (std::sregex_iterator i(out.begin(), out.end(), line), e; i != e; ++i)
      plan[(*i)[1].str() + " " + (*i)[2].str()] = {static_cast<std::uint32_t>(std::stoul((*i)[3].str())),
                                                   static_cast<std::uint32_t>(std::stoul((*i)[4].str()))};
    return plan;
  }
  static std::uint32_t Number(const std::string& out, const std::string& before) {
    const std::size_t at = out.find(before);
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out.substr(at + before.size())));
  }
  // The builder's reader, zkengine check and sfdisk on the disk as it is.
  void ExpectWhole(const std::string& disk, const std::vector<std::string>& volumes) {
    int status = -1;
    std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(disk) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    for (const std::string& v : volumes) EXPECT_NE(std::string::npos, out.find(v)) << v << "\n" << out;
    out = Zkengine(disk, "check 1:1", &status);
    EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
    out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(disk) + " 2>&1", &status);
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
  }
};

struct LAYOUT {
  const char* scenario;
  std::vector<std::string> volumes;  // what the builder reads of each volume: every file whole
};

const LAYOUT kSplit = {"split",
                       {"files EVERY.DAT 300, TAIL.LOG 12, 0 misplaced",
                        "files MID.DAT 90, 0 misplaced"}};
const LAYOUT kGapped = {"gapped",
                        {"files SYS.DAT 40, SYS.LOG 9, 0 misplaced",
                         "files DATA.DB 60, 0 misplaced"}};
const LAYOUT kClassic = {"classic",
                         {"files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced", "files DATA.DB 5, 0 misplaced"}};
// A shrink lays every segment as the resize said it would, each giving up what its free space
// asks: on the split disk NEXT and WIDE's second segment give up blocks and WIDE's second segment
// moves down, while WIDE's first segment, followed by another of its volume, stays as it lies; on
// the gapped disk DATA moves down over the gap behind SYS. On the classic disk VOL1 could only move
// down over part of its own place with no free place clear of both to copy it through (a cut would
// leave it half old, half new): SYS keeps its blocks and VOL1 gives up its end where it lies.
TEST_F(NetWareDistributeShrink, ShrinkTakesBlocksFromEverySegment) {
  struct Case {
    const char* what;
    const LAYOUT* layout;
    const char* size;
    std::vector<std::string> smaller;  // segments that must give up blocks
    std::vector<std::string> kept;     // segments that keep their size
  };
  const Case cases[] = {
      {"split to 5 MiB", &kSplit, "5M", {"WIDE 1", "NEXT 0"}, {"WIDE 0"}},
      {"split to its least size", &kSplit, "min", {"WIDE 1", "NEXT 0"}, {"WIDE 0"}},
      {"gapped to 4 MiB", &kGapped, "4M", {"SYS 0", "DATA 0"}, {}},
      {"classic to 5 MiB", &kClassic, "5M", {"VOL1 0"}, {"SYS 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.layout->scenario);
    const std::map<std::string, std::uint32_t> before = Segments(c.layout->scenario);
    int status = -1;
    const std::string out = Zkengine(c.layout->scenario, std::string("resize 1:1 ") + c.size, &status);
    ASSERT_EQ(0, status) << out;
    const std::map<std::string, SEGMENT_LINE> plan = Plan(out);
    const std::map<std::string, std::uint32_t> after = Segments(c.layout->scenario);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_EQ(before.size(), plan.size()) << out;
    for (const auto& [name, sectors] : after) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(plan.count(name)) << out;
      EXPECT_EQ(plan.at(name).sectors, sectors) << out;
      EXPECT_LE(sectors, before.at(name));
    }
    for (const std::string& name : c.smaller) EXPECT_LT(after.at(name), before.at(name)) << name << "\n" << out;
    for (const std::string& name : c.kept) EXPECT_EQ(after.at(name), before.at(name)) << name << "\n" << out;
    ExpectWhole(c.layout->scenario, c.layout->volumes);
  }
}

// `limits` offers the least size with each segment's share at it; a resize to it lays the segments
// so and reads whole; one block less is refused and nothing is written. Each segment's own least
// size (--segment) is taken as well, and one block less is refused.
TEST_F(NetWareDistributeShrink, LimitsOfferWhatResizeAccepts) {
  for (const LAYOUT* layout : {&kSplit, &kGapped}) {
    SCOPED_TRACE(layout->scenario);
    const std::string disk = layout->scenario;
    Build(disk);
    int status = -1;
    std::string out = Zkengine(disk, "limits 1:1", &status);
    ASSERT_EQ(0, status) << out;
    const std::uint32_t least = Number(out, "minimum ");
    ASSERT_GT(least, 0u) << out;
    const std::map<std::string, SEGMENT_LINE> offered = Plan(out);
    ASSERT_FALSE(offered.empty()) << out;
    EXPECT_NE(std::string::npos, out.find("at " + std::to_string(least) + " sectors")) << out;

    const std::uint64_t pristine = zktest::FileChecksum(ImagePath(disk));
    out = Zkengine(disk, "resize 1:1 " + std::to_string(least - 8) + " --free-ends", &status);
    EXPECT_NE(0, status) << out;
    EXPECT_EQ(pristine, zktest::FileChecksum(ImagePath(disk)));

    out = Zkengine(disk, "resize 1:1 " + std::to_string(least), &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("now " + std::to_string(least) + " sectors")) << out;
    const std::map<std::string, std::uint32_t> after = Segments(disk);
    for (const auto& [name, line] : offered) EXPECT_EQ(line.sectors, after.at(name)) << name;
    ExpectWhole(disk, layout->volumes);
  }

  // Each segment of the split disk on its own.
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(::testing::Message() << "segment " << index);
    Build("split");
    int status = -1;
    const std::string segment = " --segment " + std::to_string(index);
    std::string out = Zkengine("split", "limits 1:1" + segment, &status);
    ASSERT_EQ(0, status) << out;
    const std::uint32_t least = Number(out, "minimum ");
    ASSERT_GT(least, 0u) << out;
    // Its share at the partition's least size is named too, never below its own least size.
    const std::map<std::string, SEGMENT_LINE> share = Plan(out);
    ASSERT_EQ(1u, share.size()) << out;
    EXPECT_GE(share.begin()->second.sectors, least) << out;
    const std::uint32_t block = index == 1 ? 16 : 8;  // NEXT has 8 KiB blocks
    const std::uint64_t pristine = zktest::FileChecksum(ImagePath("split"));
    out = Zkengine("split", "resize 1:1 " + std::to_string(least - block) + segment, &status);
    EXPECT_NE(0, status) << out;
    EXPECT_EQ(pristine, zktest::FileChecksum(ImagePath("split")));
    out = Zkengine("split", "resize 1:1 " + std::to_string(least) + segment, &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("now " + std::to_string(least) + " sectors")) << out;
    ExpectWhole("split", kSplit.volumes);
  }
}

}  // namespace
