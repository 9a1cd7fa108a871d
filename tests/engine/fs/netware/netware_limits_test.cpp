// The resize limits of NetWare partitions made by the test-side builder: the bounds, the new
// data-area and redirection-area sizes of a chosen size, the mirror partner's bound and the checks.
// Cylinder rounding is switched off (a unit of 0) so that the figures are the layout's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_mirror_walk.h"
#include "engine/fs/netware/nw_segment.h"
#include "tests/engine/fs/netware/netware_test_support.h"

namespace {

class NetWareLimits : public NetWareDiskFixture {
 protected:
  // The limits of the record, with the room to grow given.
  ZKRESULT Limits(PI* pi, std::uint32_t room, NETWPART_LIMITS* limits) {
    pi->room = room;
    pi->sectorsPerCylinder = 0;
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NETWARE)) return r;
    auto* v = dynamic_cast<NETWPART_VOLUME*>(fs);
    ZKRESULT r = v ? v->InitIfNeeded() : ERR_INVALID_PARAMETER;
    if (r == ZK_OK) r = v->getResizeLimits(limits);
    CloseFileSystem(fs);
    return r;
  }
  // Drops every segment from the classic disk's definition table.
  void NoSegments() {
    for (std::uint32_t c : {32u, 64u, 96u, 128u}) Patch32("classic", Num("classic.data_start") + c, 16, 0);
  }
};

TEST_F(NetWareLimits, BoundsOfAPartitionWithSegments) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, Limits(pi, pi->sectorCount + 8000, &limits));
  const std::uint32_t start = Num("classic.data_start");
  // Every segment may give up its free blocks down to its least size (its used blocks, the FAT
  // blocks a volume of that size needs, a block more for a volume's first segment): the minimum is
  // the head and the definition table with both segments at their least sizes.
  std::uint32_t leastSum = 0;
  for (std::int32_t index : {0, 1}) {
    NetW_Segment* segment = nwFindSegmentByIndex(pi->si, index);
    ASSERT_NE(nullptr, segment);
    std::uint32_t least = 0;
    ASSERT_EQ(ZK_OK, segment->getMinSectors(&least));
    const std::uint32_t n = segment->getSectorsPerBlock();
    least = std::max(least, segment->getShrinkFloor());
    EXPECT_LT(least, segment->getSectorsInSegment());
    leastSum += (least + n - 1) / n * n;
  }
  EXPECT_EQ(start + 160 + leastSum, limits.GetMinSize());
  EXPECT_EQ(pi->sectorCount + 8000, limits.GetMaxSize());
  EXPECT_EQ(pi->sectorCount, limits.GetSize());
  EXPECT_EQ(Num("classic.area"), limits.getRedirAreaSize());
  EXPECT_EQ(Num("classic.area"), limits.getOldRedirAreaSize());
  EXPECT_EQ(Num("classic.data_size"), limits.getLDASize());
  EXPECT_EQ(0u, limits.getTailSectors());
  EXPECT_EQ(start + 6160 + 7000, limits.getDataEnd());
  EXPECT_EQ(ZK_OK, limits.validateLimits());
  EXPECT_FALSE(limits.IsChanged());
}

// Chosen sizes and what they give, anchored left unless said.
TEST_F(NetWareLimits, ChosenSizes) {
  struct Case {
    const char* name;
    const char* scenario;
    bool segments;
    bool right;
    std::uint32_t chosen;
    std::uint32_t size, redir, lda;  // expected
  } cases[] = {
      // Without hot-fix area, grown: no area, the data area from sector 32 in whole blocks.
      {"plain grown", "plain", true, false, 6144 + 2003, 6144 + 2003, 0, (6144 + 2003 - 32) & ~7u},
      // A shrink into the last segment's free blocks: the area takes the default size of that
      // size (31 units), the data start moving by whole blocks of the first segment, and the data
      // area still holds VOL1 at its least size.
      {"classic shrunk into its last segment's free blocks", "classic", true, false, 10000, 10000, 248, 9752},
      // Without segments: the default area for 600 sectors (31 units).
      {"no segments, shrunk", "classic", false, false, 600, 600, 248, 352},
      // Grown: the area never grows.
      {"no segments, grown", "classic", false, false, 16000, 16000, 288, (16000 - 288) & ~7u},
      // Anchored right with SYS right behind the definition table: SYS gives up blocks at its
      // front so that the head can move up; the area takes the default size of the new size.
      {"right anchor with segments", "classic", true, true, 14000, 14000, 280, 13720},
      {"right anchor without segments", "classic", false, true, 14000, 14000, 280, (14000 - 280) & ~7u},
      // Anchored right, shrunk at the front: the default area of the new size, the data area
      // keeping its end (61,440 - 2,048 - 59,392 = no tail).
      {"right anchor, shrunk at the front", "late", true, true, 56000, 56000, 1120, 54880},
      // Anchored right without hot-fix area: 14,333 - 0 is 5 sectors over whole blocks, so an area
      // of 200 + 5 sectors takes them.
      {"right anchor, no hot-fix area, odd sectors", "bare", true, true, 14333, 14333, 205, 14128},
      // ... and a size of whole blocks keeps the definition sector.
      {"right anchor, no hot-fix area, whole blocks", "bare", true, true, 14336, 14336, 0, 14304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.scenario);
    if (!c.segments) NoSegments();
    std::vector<PI*> parts = Open({c.scenario});
    ASSERT_EQ(1u, parts.size());
    PI* pi = parts[0];
    NETWPART_LIMITS limits;
    ASSERT_EQ(ZK_OK, Limits(pi, pi->sectorCount + 4000, &limits));
    limits.SetMoveRange(4000, 0);
    if (c.right) limits.SetAnchorRight();
    limits.SetSize(c.chosen, 0);
    EXPECT_EQ(c.size, limits.GetSize());
    EXPECT_EQ(c.redir, limits.getRedirAreaSize());
    EXPECT_EQ(c.lda, limits.getLDASize());
    EXPECT_LE(std::uint64_t{limits.getRedirAreaSize()} + limits.getLDASize(), limits.GetSize());
    zkLibClose();
  }
}

// A segment whose volume cannot be read whole (VOL1's entry no longer matches its data here) stays
// where it lies with its size: the minimum reaches its end (data start 288 + 13,960) and a smaller
// size asked for is brought up to it, where the hot-fix area keeps its 288 sectors and the data
// area ends with VOL1; SYS, before it, gives up nothing either.
TEST_F(NetWareLimits, SegmentThatMustStayBoundsTheMinimum) {
  for (std::uint32_t roomBeyond : {0u, 4000u}) {
    Build("classic");
    // VOL1 moved 800 sectors up: a gap between the two segments; it now ends at 13,960.
    for (std::uint32_t copy : {32u, 64u, 96u, 128u})
      Patch32("classic", Num("classic.data_start") + copy, 32 + 60 + 24, 6960);
    std::vector<PI*> parts = Open({"classic"});
    ASSERT_EQ(1u, parts.size());
    NETWPART_LIMITS limits;
    ASSERT_EQ(ZK_OK, Limits(parts[0], parts[0]->sectorCount + roomBeyond, &limits));
    EXPECT_EQ(288u + 13960u, limits.GetMinSize());
    limits.SetSize(13448, 0);
    EXPECT_EQ(288u + 13960u, limits.GetSize());
    EXPECT_EQ(288u, limits.getRedirAreaSize());
    EXPECT_EQ(13960u, limits.getLDASize());
    for (std::uint32_t position = 0; position < 2; ++position) EXPECT_EQ(nullptr, limits.getSegLimits(position));
    zkLibClose();
  }
}

TEST_F(NetWareLimits, DataAreaBeyondThePartitionFailsTheCheck) {
  Build("classic");
  for (std::uint32_t s : {32u, 64u, 96u, 128u}) Patch32("classic", s, 20, 20000);
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, Limits(parts[0], parts[0]->sectorCount, &limits));
  EXPECT_EQ(ERR_NW_PARTITION_LIMITS, limits.validateLimits());
}

TEST_F(NetWareLimits, MirrorMembersBoundTheMaximum) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  parts[1]->room = parts[1]->sectorCount + 100;
  parts[1]->sectorsPerCylinder = 0;
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, Limits(parts[0], parts[0]->sectorCount + 4000, &limits));
  EXPECT_EQ(parts[1]->sectorCount + 100, limits.GetMaxSize());
  limits.SetSize(parts[0]->sectorCount + 100, 0);
  EXPECT_EQ(parts[0]->sectorCount + 100, limits.GetSize());
  EXPECT_EQ((parts[0]->sectorCount + 100 - Num("span_a.data_start")) & ~7u, limits.getLDASize());
}

}  // namespace

namespace {

// Two damaged mirror headers that each name the other as their member: each partition counts as
// the primary of a set; summaries and limits ask the partner once and never walk back.
TEST_F(NetWareLimits, CrossedMirrorHeadersEndTheWalk) {
  Build("spanning");
  for (std::uint32_t s : {33u, 65u, 97u, 129u}) {
    Patch32("span_b", s, 32, Num("span_b.pid"));
    Patch32("span_b", s, 36, Num("span_a.pid"));
  }
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  for (PI* pi : parts) ASSERT_EQ(PI_FLAG2_NW_MIRRORED, pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts[1], &fs, 0, FS_NETWARE));
  auto* b = dynamic_cast<NETWPART_VOLUME*>(fs);
  ASSERT_EQ(ZK_OK, b->Init());
  parts[0]->freeSectors = 0;
  EXPECT_EQ(ZK_OK, b->fillPiSummary());
  EXPECT_NE(0u, parts[0]->freeSectors);
  CloseFileSystem(fs);
  parts[0]->room = parts[0]->sectorCount;
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, Limits(parts[1], parts[1]->sectorCount, &limits));
  limits.SetSize(parts[1]->sectorCount, 0);
  EXPECT_EQ(parts[1]->sectorCount, limits.GetSize());
}

// With the end kept, the segments the new head would reach: the plan walks them from the first,
// moving one up whole into free space before the next when it fits there beside its old place,
// else giving up its front; the steps come last segment first. Positions are counted from the old
// data area.
TEST_F(NetWareLimits, EndKeptPlanMovesIntoGapsAndGivesUpFronts) {
  struct Step {
    std::uint32_t position, newStart, newSize;
    bool move;
  };
  struct Case {
    const char* what;
    const char* scenario;
    std::uint32_t chosen;  // 0: the least size
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // SYS (6,000 sectors from 160, a few blocks used) gives up 4,296 sectors at its front.
      {"front given up", "classic", 10000, {{0, 4456, 1704, false}}},
      // SYS (2,400 sectors) moves up into the 5,600 free sectors before DATA.
      {"moved into the gap", "gapped", 27000, {{0, 3808, 2400, true}}},
      // At the least size DATA gives up its front down to its used blocks first, then SYS moves
      // up against it.
      {"both", "gapped", 0, {{1, 15560, 600, false}, {0, 13160, 2400, true}}},
      // Enough room before the first segment: nothing changes.
      {"nothing reached", "late", 56000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.scenario);
    std::vector<PI*> parts = Open({c.scenario});
    ASSERT_EQ(1u, parts.size());
    NETWPART_LIMITS limits;
    ASSERT_EQ(ZK_OK, Limits(parts[0], parts[0]->sectorCount, &limits));
    limits.SetAnchorRight();
    const std::uint32_t chosen = c.chosen ? c.chosen : limits.GetMinSize();
    limits.SetSize(chosen, 0);
    ASSERT_EQ(chosen, limits.GetSize());
    std::vector<NW_RIGHT_SEGMENT_STEP> steps;
    ASSERT_TRUE(limits.PlanRightSegments(chosen, &steps));
    ASSERT_EQ(c.steps.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(c.steps[i].position, steps[i].position);
      EXPECT_EQ(c.steps[i].newStart, steps[i].newStart);
      EXPECT_EQ(c.steps[i].newSize, steps[i].newSize);
      EXPECT_EQ(c.steps[i].move, steps[i].move);
    }
    // One sector less than the least size cannot be planned.
    EXPECT_FALSE(limits.PlanRightSegments(limits.GetMinSize() - 1, &steps));
    zkLibClose();
  }
}

}  // namespace

namespace {

// A mirror set of 16 members (its member lists full): the walk over the primary's partners visits
// slots 1 to 15 in order and ends there; the summary reaches every partner, and a size chosen for
// the primary is taken with every partner's bound counted.
TEST_F(NetWareLimits, FullMemberListIsWalkedToItsLastSlot) {
  Build("mirror_full");
  std::vector<std::string> disks;
  for (int k = 0; k < 16; ++k) disks.push_back((k < 10 ? "member0" : "member1") + std::to_string(k % 10));
  std::vector<PI*> parts = Open(disks);
  ASSERT_EQ(16u, parts.size());
  ASSERT_EQ(PI_FLAG2_NW_MIRRORED, parts[0]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));

  std::vector<PI*> visited;
  EXPECT_EQ(ZK_OK, nwWalkMirrorPartners(parts[0], [&](PI* member) -> ZKRESULT {
              visited.push_back(member);
              return ZK_OK;
            }));
  EXPECT_EQ(std::vector<PI*>(parts.begin() + 1, parts.end()), visited);

  for (PI* pi : parts) pi->freeSectors = 0;
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, FS_NETWARE));
  auto* primary = dynamic_cast<NETWPART_VOLUME*>(fs);
  ASSERT_NE(nullptr, primary);
  ASSERT_EQ(ZK_OK, primary->Init());
  EXPECT_EQ(ZK_OK, primary->fillPiSummary());
  CloseFileSystem(fs);
  for (PI* pi : parts) EXPECT_NE(0u, pi->freeSectors) << std::hex << pi->serial;

  for (PI* pi : parts) pi->room = pi->sectorCount;
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, Limits(parts[0], parts[0]->sectorCount, &limits));
  const std::uint32_t smaller = parts[0]->sectorCount - 2048;
  limits.SetSize(smaller, 0);
  EXPECT_EQ(smaller, limits.GetSize());
  EXPECT_TRUE(limits.IsChanged());
}

}  // namespace
