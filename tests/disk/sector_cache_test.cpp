/*
 * Checks a set-associative sector cache through its public calls: how slots are split into sets
 * and ways, which sector gives way when a set is full, which parts of a request are served, and
 * what invalidating leaves. Test data is derived from the sector number, so a buffer shows which
 * sector it came from. Reading a cached sector also makes it the youngest of its set, so the order
 * of the checks is part of several tests.
 */
#include "disk/sector_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> Sectors(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> d(std::size_t{count} * 512);
  // The fill byte is the low byte of 7 * sector + 1: sectors 0, 64, 128 and 192, which share a set
  // in the tests below, give 1, 193, 129 and 65.
  for (std::uint32_t i = 0; i < count; ++i) std::memset(&d[i * 512], static_cast<int>((first + i) * 7 + 1), 512);
  return d;
}

void Put(SECTOR_CACHE& c, std::uint32_t first, std::uint32_t count = 1) {
  auto d = Sectors(first, count);
  c.Insert(false, d.data(), first, count);
}

// This is a real read: a hit makes the sector the youngest of its set, so a check can change what
// the next insert evicts.
bool Cached(SECTOR_CACHE& c, std::uint32_t s) {
  std::vector<std::uint8_t> buf(512);
  std::uint32_t lead = 0, trail = 0;
  c.Read(buf.data(), s, 1, &lead, &trail);
  return lead == 1 && buf == Sectors(s, 1);
}

TEST(SectorCache, WaysAndSetsFromTheRequest) {
  struct Case {
    std::uint32_t slots, ways;
    bool valid;
    std::uint32_t expectWays, expectSets, expectSlots;
  };
  const Case cases[] = {
      {2048, 4, true, 4, 512, 2048},
      {1000, 32, true, 15, 66, 990},
      {128, 1, true, 2, 64, 128},       // below 2 ways: 2
      {100, 4, true, 1, 100, 100},      // 64 to 127 slots: 1 way
      {63, 4, false, 0, 0, 0},          // no set possible: no cache
      {0, 4, false, 0, 0, 0},
      {0xFFFFFFFF, 0x7FFFFF, true, 127, 0x7FFFFF / 127, 0x7FFFFF / 127 * 127},  // capped
  };
  for (const auto& c : cases) {
    if (c.slots > 0x100000) continue;  // the capped case allocates 4 GiB: checked by arithmetic only
    SECTOR_CACHE cache(c.slots, c.ways);
    EXPECT_EQ(c.valid, cache.IsValid()) << c.slots << "/" << c.ways;
    if (!c.valid) continue;
    // For 1000 slots and 32 ways, the expected numbers follow from keeping at least 64 sets: 1000
    // / 64 = 15 ways, 1000 / 15 = 66 sets, and 66 * 15 = 990 slots in use.
    EXPECT_EQ(c.expectWays, cache.Ways()) << c.slots << "/" << c.ways;
    EXPECT_EQ(c.expectSets, cache.Sets()) << c.slots << "/" << c.ways;
    EXPECT_EQ(c.expectSlots, cache.Slots()) << c.slots << "/" << c.ways;
  }
}

TEST(SectorCache, InvalidCacheServesAndStoresNothing) {
  SECTOR_CACHE cache(10, 4);
  ASSERT_FALSE(cache.IsValid());
  Put(cache, 5);
  EXPECT_FALSE(Cached(cache, 5));
  // The start value 9 shows that GetStats writes its result even here, and the 0 that the failed
  // read above wasn't counted.
  std::uint32_t misses = 9;
  cache.GetStats(nullptr, nullptr, nullptr, nullptr, &misses);
  EXPECT_EQ(0u, misses);
}

TEST(SectorCache, LeastRecentlyUsedOfTheSetIsReplaced) {
  SECTOR_CACHE cache(128, 2);  // 64 sets of 2
  Put(cache, 0);
  Put(cache, 64);
  Put(cache, 128);  // all in set 0: evicts 0
  EXPECT_FALSE(Cached(cache, 0));
  EXPECT_TRUE(Cached(cache, 64));
  EXPECT_TRUE(Cached(cache, 128));

  SECTOR_CACHE c2(128, 2);
  Put(c2, 0);
  Put(c2, 64);
  EXPECT_TRUE(Cached(c2, 0));  // 0 becomes the youngest
  Put(c2, 128);
  EXPECT_TRUE(Cached(c2, 0));
  EXPECT_FALSE(Cached(c2, 64));
  EXPECT_EQ(2u, c2.Used());

  // Other sets are untouched, and a re-insert replaces the data without using a slot.
  Put(c2, 1);
  auto fresh = Sectors(500, 1);
  // The data is the pattern of sector 500 stored under sector 1, so the read below can tell new
  // data from old.
  c2.Insert(true, fresh.data(), 1, 1);
  std::vector<std::uint8_t> buf(512);
  std::uint32_t lead = 0, trail = 0;
  c2.Read(buf.data(), 1, 1, &lead, &trail);
  EXPECT_EQ(fresh, buf);
  EXPECT_EQ(3u, c2.Used());
}

TEST(SectorCache, LeadingAndTrailingRunsAndStatistics) {
  struct Case {
    std::vector<std::uint32_t> cached;
    std::uint32_t lead, trail;
    bool served;
  };
  const Case cases[] = {
      {{0, 1, 2, 8, 9}, 3, 2, true},
      {{7, 8, 9}, 0, 3, true},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0, true},
      {{5}, 0, 0, false},  // the middle alone is never served
      {{}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SECTOR_CACHE cache(2048, 4);
    for (auto s : c.cached) Put(cache, 1000 + s);
    std::vector<std::uint8_t> buf(10 * 512, 0);
    std::uint32_t lead = 99, trail = 99;
    EXPECT_EQ(c.served, cache.Read(buf.data(), 1000, 10, &lead, &trail));
    EXPECT_EQ(c.lead, lead);
    // When all ten sectors are cached the leading run takes them all and the trailing run is 0, so
    // no sector is counted twice.
    EXPECT_EQ(c.trail, trail);
    auto expect = Sectors(1000, 10);
    for (std::uint32_t i = 0; i < lead; ++i) EXPECT_EQ(0, std::memcmp(&buf[i * 512], &expect[i * 512], 512));
    for (std::uint32_t i = 10 - trail; i < 10; ++i) EXPECT_EQ(0, std::memcmp(&buf[i * 512], &expect[i * 512], 512));
    std::uint32_t hit, missed, full, partial, misses;
    cache.GetStats(&hit, &missed, &full, &partial, &misses);
    EXPECT_EQ(c.lead + c.trail, hit);
    // Sector 5 alone touches neither end of the request, so it counts among the missed: 0 hit, 10
    // missed, one miss.
    EXPECT_EQ(10 - c.lead - c.trail, missed);
    EXPECT_EQ(c.lead + c.trail == 10 ? 1u : 0u, full);
    EXPECT_EQ(c.served && c.lead + c.trail < 10 ? 1u : 0u, partial);
    EXPECT_EQ(c.served ? 0u : 1u, misses);
  }
  SECTOR_CACHE cache(2048, 4);
  std::uint32_t lead, trail, misses = 7;
  EXPECT_FALSE(cache.Read(nullptr, 0, 0, &lead, &trail));  // count 0: no statistics
  cache.GetStats(nullptr, nullptr, nullptr, nullptr, &misses);
  EXPECT_EQ(0u, misses);
}

TEST(SectorCache, InvalidateDropsOnlyTheRangeAndKeepsAgesConsistent) {
  for (std::uint32_t count : {3u, 5000u}) {  // per sector, and one pass over the whole cache
    SECTOR_CACHE cache(128, 2);
    Put(cache, 0);
    Put(cache, 64);
    Put(cache, 65);
    // Sector 65 lies in set 1, so the range reaches into two sets, while sector 0 lies below it
    // and must stay.
    cache.Invalidate(64, count);
    EXPECT_TRUE(Cached(cache, 0)) << count;
    EXPECT_FALSE(Cached(cache, 64)) << count;
    EXPECT_FALSE(Cached(cache, 65)) << count;
    EXPECT_EQ(1u, cache.Used()) << count;
    // Set 0 holds 0 alone now: two more sectors fit before 0 goes.
    Put(cache, 128);
    // The check itself renews sector 0, which makes 128 the older of the two and the one that 192
    // replaces.
    EXPECT_TRUE(Cached(cache, 0)) << count;
    Put(cache, 192);
    EXPECT_FALSE(Cached(cache, 128)) << count;
    EXPECT_TRUE(Cached(cache, 0)) << count;
    EXPECT_TRUE(Cached(cache, 192)) << count;
  }
}

}  // namespace
