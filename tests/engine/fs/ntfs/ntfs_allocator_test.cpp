// The cluster allocator and the reserved ranges over small maps: what is taken, in which order,
// that nothing free is missed before the volume counts as full, and that the map stays untouched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_allocator.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "foundation/bitmap.h"

using namespace ntfs;

namespace {

// A map of `bits` clusters, all used except the listed free ranges.
std::unique_ptr<Bitmap> MapWithFree(std::uint32_t bits, const std::vector<CLUSTER_RANGE>& free) {
  auto map = std::make_unique<Bitmap>();
  EXPECT_EQ(ZK_OK, map->Create(bits, 1));
  for (const CLUSTER_RANGE& f : free) EXPECT_EQ(ZK_OK, map->Clear(f.first, f.count));
  return map;
}

std::string Runs(const std::vector<CLUSTER_RANGE>& runs) {
  std::string s;
  for (const CLUSTER_RANGE& r : runs) s += "(" + std::to_string(r.first) + "," + std::to_string(r.count) + ")";
  return s;
}

TEST(NtfsReservedRanges, MergeFindAndClip) {
  RESERVED_RANGES r;
  EXPECT_EQ(0, r.Add(100, 10));
  EXPECT_EQ(0, r.Add(90, 10));  // ends where the first begins
  ASSERT_EQ(1u, r.Count());
  EXPECT_EQ(90u, r[0].first);
  EXPECT_EQ(20u, r[0].count);
  EXPECT_EQ(0, r.Add(110, 5));  // starts where it ends
  EXPECT_EQ(25u, r[0].count);
  EXPECT_EQ(1, r.Add(200, 1));
  EXPECT_EQ(0, r.Add(10, 1));   // sorted by first cluster
  EXPECT_EQ(10u, r[0].first);

  struct Case {
    std::uint32_t first, end;
    std::int32_t found;
  } finds[] = {{95, 96, 1}, {80, 91, 1}, {80, 90, -1}, {114, 120, 1}, {115, 200, -1}, {0, 300, 0}, {0xFFFFFFFE, 5, -1}};
  for (const Case& c : finds) EXPECT_EQ(c.found, r.Find(c.first, c.end)) << c.first << "-" << c.end;

  struct Clip {
    std::uint32_t first, end, mode, wantFirst, wantEnd;
  } clips[] = {
      {95, 130, 1, 115, 130},  // starts inside: moves past the range
      {95, 130, 0, 115, 115},  // cutting mode: empty at the range's end
      {95, 110, 1, 90, 90},    // all inside: empty
      {80, 100, 0, 80, 90},    // ends inside: cut at the start
      {80, 130, 0, 80, 90},    // the range inside: cut before it
      {80, 130, 1, 115, 130},  // skipping mode: move past it
      {120, 150, 0, 120, 150}, // untouched
  };
  for (const Clip& c : clips) {
    std::uint32_t f = c.first, e = c.end;
    r.Clip(&f, &e, c.mode);
    EXPECT_EQ(c.wantFirst, f) << c.first << "-" << c.end << " mode " << c.mode;
    EXPECT_EQ(c.wantEnd, e) << c.first << "-" << c.end << " mode " << c.mode;
  }
  for (std::uint32_t i = r.Count(); i < RESERVED_RANGES::kMaxEntries; ++i) ASSERT_GE(r.Add(1000 + 10 * i, 1), 0);
  EXPECT_EQ(-1, r.Add(5000, 1));  // full
}

TEST(NtfsAllocator, ContiguousTakesTheFirstGapLargeEnough) {
  const auto map = MapWithFree(256, {{10, 3}, {20, 5}});
  const std::uint32_t before = map->GetSetCount();
  RESERVED_RANGES reserved;
  ALLOCATOR_STATE state{256, 0, 0};
  std::vector<CLUSTER_RANGE> runs;
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 4, nullptr, true, &runs));
  EXPECT_EQ("(20,4)", Runs(runs));
  EXPECT_EQ(ERR_NTFS_VOLUME_FULL, AllocateClusters(*map, &state, reserved, 6, nullptr, true, &runs));
  EXPECT_EQ(before, map->GetSetCount());  // the caller marks what it keeps
}

TEST(NtfsAllocator, NothingFreeIsMissedBeforeTheVolumeIsFull) {
  struct Case {
    const char* what;
    std::vector<CLUSTER_RANGE> free;
    ALLOCATOR_STATE state;
    std::uint32_t count;
    bool contiguous;
    const char* runs;
  } cases[] = {
      {"forward from the rover", {{10, 5}, {600, 5}}, {1000, 500, 0}, 5, false, "(600,5)"},
      {"free space only between limit/8 and the rover", {{200, 10}}, {1000, 500, 0}, 10, false, "(200,10)"},
      {"after a wrap, above the rover", {{900, 4}}, {1000, 500, 1}, 4, false, "(900,4)"},
      {"pieces forward, then the rest below, from the high end", {{600, 2}, {300, 5}}, {1000, 500, 0}, 4, false,
       "(600,2)(303,2)"},
      {"never at or past the limit", {{990, 20}}, {1000, 0, 0}, 10, false, "(990,10)"},
      {"contiguous skips a short gap below", {{100, 2}, {50, 6}}, {1000, 500, 0}, 6, true, "(50,6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto map = MapWithFree(1024, c.free);
    RESERVED_RANGES reserved;
    ALLOCATOR_STATE state = c.state;
    std::vector<CLUSTER_RANGE> runs;
    ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, c.count, nullptr, c.contiguous, &runs));
    EXPECT_EQ(c.runs, Runs(runs));
  }
  const auto full = MapWithFree(1024, {{10, 3}});
  RESERVED_RANGES reserved;
  ALLOCATOR_STATE state{1000, 500, 0};
  std::vector<CLUSTER_RANGE> runs;
  EXPECT_EQ(ERR_NTFS_VOLUME_FULL, AllocateClusters(*full, &state, reserved, 4, nullptr, false, &runs));
  EXPECT_TRUE(runs.empty());
}

TEST(NtfsAllocator, ReservedRangesAreNeverHandedOut) {
  const auto map = MapWithFree(1024, {{100, 50}});
  RESERVED_RANGES reserved;
  reserved.Add(110, 10);
  ALLOCATOR_STATE state{1000, 0, 0};
  std::vector<CLUSTER_RANGE> runs;
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 20, nullptr, false, &runs));
  EXPECT_EQ("(100,10)(120,10)", Runs(runs));
  state = ALLOCATOR_STATE{1000, 0, 0};
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 15, nullptr, true, &runs));
  EXPECT_EQ("(120,15)", Runs(runs));
  state = ALLOCATOR_STATE{1000, 0, 0};
  EXPECT_EQ(ERR_NTFS_VOLUME_FULL, AllocateClusters(*map, &state, reserved, 41, nullptr, false, &runs));
}

TEST(NtfsAllocator, GrowsNextToTheAttributesOwnRuns) {
  // The attribute ends at 40; the gap after it holds 3, the gap after the run before it (at 10) 8.
  const auto map = MapWithFree(1024, {{40, 3}, {15, 8}, {500, 100}});
  RESERVED_RANGES reserved;
  ALLOCATOR_STATE state{1000, 400, 0};
  std::vector<CLUSTER_RANGE> runs;
  ALLOCATION_HINT hint{{30, 10}, {10, 5}, {}};
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 2, &hint, false, &runs));
  EXPECT_EQ("(40,2)", Runs(runs));
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 6, &hint, false, &runs));
  EXPECT_EQ("(15,6)", Runs(runs));  // one place holds all of it
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 12, &hint, false, &runs));
  EXPECT_EQ("(40,3)(15,8)(500,1)", Runs(runs));
  ASSERT_EQ(ZK_OK, AllocateClusters(*map, &state, reserved, 12, &hint, true, &runs));
  EXPECT_EQ(1u, runs.size());
  EXPECT_EQ(12u, runs[0].count);
}

}  // namespace
