// Parts of the FAT check that need no volume on disk: the attribute-value walk of the OS/2
// extended-attribute file (bounded by its buffer and its nesting), and the planner that empties a
// cluster range, over a FAT held in memory.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "disk/disk_upcalls.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/endian.h"

namespace {

constexpr ZKRESULT kEaDamaged = 2024;

std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t w : words) {
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

struct EA_VALUE_CASE {
  const char* what;
  std::vector<std::uint8_t> value;
  std::uint32_t remaining;
  ZKRESULT expected;
  std::uint32_t left;  // remaining afterwards, when it succeeds
};

TEST(FatEaValue, WalksValuesWithinTheirBounds) {
  FAT_FILESYSTEM v(nullptr);
  auto withBytes = [](std::vector<std::uint8_t> w, std::size_t extra) {
    w.resize(w.size() + extra, 0x41);
    return w;
  };
  const std::vector<EA_VALUE_CASE> cases = {
      {"ASCII value that fits", withBytes(Words({0xFFFD, 3}), 3), 7, 0, 2},
      {"ASCII value longer than the attribute", withBytes(Words({0xFFFD, 9}), 9), 7, kEaDamaged, 0},
      {"length beyond the buffer", Words({0xFFFE, 200}), 1000, kEaDamaged, 0},
      {"type word cut off", {0xFD}, 10, kEaDamaged, 0},
      {"unknown type below 0x8000", Words({0x1234}), 10, 0, 10},
      {"invalid type above 0x7FFF is only logged", Words({0x8001}), 10, 0, 10},
      {"mixed multi-value: two values one after another",
       [] {
         auto v = Words({0xFFDF, 0, 2, 0xFFFD, 1});
         v.push_back('x');
         auto w = Words({0xFFFE, 2});
         v.insert(v.end(), w.begin(), w.end());
         v.push_back(1);
         v.push_back(2);
         return v;
       }(),
       20, 0, 20 - 4 - 3 - 4},
      {"one-type multi-value with an invalid item type", Words({0xFFDE, 0, 1, 0x9000, 0}), 20, kEaDamaged, 0},
      {"one-type multi-value whose item runs past the buffer", Words({0xFFDE, 0, 1, 0xFFFD, 50}), 100, kEaDamaged, 0},
      {"multi-value count larger than the buffer holds", Words({0xFFDF, 0, 60000}), 60000, kEaDamaged, 0},
  };
  for (const EA_VALUE_CASE& c : cases) {
    std::uint32_t remaining = c.remaining;
    EXPECT_EQ(c.expected, v.CheckEaValue(c.value.data(), static_cast<std::uint32_t>(c.value.size()), &remaining))
        << c.what;
    if (c.expected == 0) EXPECT_EQ(c.left, remaining) << c.what;
  }
}

TEST(FatEaValue, NestingBeyondTwentyLevelsIsDamage) {
  FAT_FILESYSTEM v(nullptr);
  auto nested = [](int levels) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < levels; ++i) {
      auto w = Words({0xFFDF, 0, 1});
      out.insert(out.end(), w.begin(), w.end());
    }
    auto leaf = Words({0xFFFD, 1});
    out.insert(out.end(), leaf.begin(), leaf.end());
    out.push_back('x');
    return out;
  };
  std::vector<std::uint8_t> deep = nested(21);
  std::uint32_t remaining = 1000;
  EXPECT_EQ(kEaDamaged, v.CheckEaValue(deep.data(), static_cast<std::uint32_t>(deep.size()), &remaining));
  std::vector<std::uint8_t> twenty = nested(19);
  remaining = 1000;
  EXPECT_EQ(ZK_OK, v.CheckEaValue(twenty.data(), static_cast<std::uint32_t>(twenty.size()), &remaining));
  // The counter went back down: the same value passes again.
  remaining = 1000;
  EXPECT_EQ(ZK_OK, v.CheckEaValue(twenty.data(), static_cast<std::uint32_t>(twenty.size()), &remaining));
}

// A FAT16 volume of 40 clusters held in memory only.
class FatRangePlanner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = new FAT_INFO;
    info->bytesPerSector = 512;
    info->sectorsPerCluster = 1;
    info->fatType = 2;
    info->fatCount = 2;
    info->clusterCount = 40;
    info->reservedSectors = 1;
    info->sectorsPerFat = 1;
    info->rootEntries = 16;
    info->totalSectors = 44;
    info->fat = new FAT_BLOCKS(2, 42);
    ASSERT_EQ(ZK_OK, info->fat->CreateEmptyFat(0));
    ASSERT_EQ(ZK_OK, v_.AdoptFatInfo(info));
  }
  // Clusters first .. last as one chain.
  void Chain(std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t c = first; c < last; ++c) v_.SetNextCluster(c, c + 1, first);
    v_.SetNextCluster(last, 0x0FFFFFFF, first);
  }
  std::vector<std::uint32_t> Entries() {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = 2; c <= 41; ++c) out.push_back(v_.GetNextCluster(c));
    return out;
  }
  FAT_FILESYSTEM v_{nullptr};
};

TEST_F(FatRangePlanner, TooFewFreeClustersOutsideFailsBeforeAnythingChanges) {
  // 10 used clusters in 20..29; outside, all but 9 clusters used.
  Chain(20, 29);
  Chain(2, 19);
  Chain(30, 32);  // 2..19 and 30..32 used: free outside are 33..41, nine clusters
  const auto before = Entries();
  EXPECT_EQ(ERR_NO_DISK_SPACE, v_.FreeClusterRange(20, 29));
  EXPECT_EQ(before, Entries());
  EXPECT_EQ(nullptr, v_.GetFatInfo()->moveMap);
  EXPECT_EQ(0u, v_.GetFatInfo()->fat->CountReservedClusters(2, 41));
}

TEST_F(FatRangePlanner, EveryUsedClusterGetsItsOwnFreeTargetOutsideTheRange) {
  Chain(10, 14);
  Chain(2, 4);
  v_.SetNextCluster(12, 0xFFFFFFF7, 0);  // a bad cluster in the range stays where it is
  auto* map = new MOVE_MAP(42);
  ASSERT_EQ(ZK_OK, map->CreateMap());
  v_.GetFatInfo()->moveMap = map;
  ASSERT_EQ(ZK_OK, v_.PlanRangeEvacuation(10, 14));
  std::set<std::uint32_t> targets;
  for (std::uint32_t x = 10; x <= 14; ++x) {
    const std::uint32_t t = map->GetNextCluster(x);
    if (x == 12) {
      EXPECT_EQ(0u, t);
      continue;
    }
    EXPECT_TRUE(t >= 2 && (t < 10 || t > 14)) << x << " -> " << t;
    EXPECT_EQ(0u, v_.GetNextCluster(t)) << t;
    EXPECT_TRUE(targets.insert(t).second) << t;
  }
  EXPECT_EQ(4u, targets.size());
  EXPECT_EQ(ERR_CLUSTER_OUT_OF_RANGE, v_.PlanRangeEvacuation(14, 10));
}

// The volume here has no disk behind it: the mover cannot read the data, so the move fails before
// the FAT changes.
TEST_F(FatRangePlanner, AFailedMoveLeavesTheRangeAsItWas) {
  Chain(10, 14);
  const auto before = Entries();
  EXPECT_NE(ZK_OK, v_.FreeClusterRange(10, 14));
  EXPECT_EQ(before, Entries());
  EXPECT_EQ(nullptr, v_.GetFatInfo()->moveMap);
  EXPECT_EQ(0u, v_.GetFatInfo()->fat->CountReservedClusters(2, 41));
  // An empty range needs no mover at all.
  EXPECT_EQ(ZK_OK, v_.FreeClusterRange(30, 35));
}

}  // namespace
