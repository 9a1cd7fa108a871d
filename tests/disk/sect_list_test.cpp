/*
 * Checks a growing list of 32-bit sector numbers: adding single sectors and ranges, lookup,
 * sorting and merging. Adding keeps the order of arrival and keeps duplicates; sorting is a
 * separate step, which a merge with a list that isn't empty includes. Results are compared as
 * plain vectors copied out of the list.
 */
#include "disk/sect_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::uint32_t> Items(const SECT_LIST& l) {
  return std::vector<std::uint32_t>(l.GetSectors(), l.GetSectors() + l.GetCount());
}

void Fill(SECT_LIST& l, std::initializer_list<std::uint32_t> s) {
  for (auto v : s) ASSERT_EQ(ZK_OK, l.Add(v));
}

TEST(SectList, AddsGrowAndKeepOrder) {
  SECT_LIST l;
  EXPECT_EQ(nullptr, l.GetSectors());
  EXPECT_FALSE(l.IsListed(0));
  // The values fall from 3000 to 1501, so a list that sorted itself would fail the position checks
  // below.
  for (std::uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(ZK_OK, l.Add(3000 - i));
  ASSERT_EQ(ZK_OK, l.AddRange(0xFFFFFFFE, 3));  // wraps as 32-bit numbers do
  ASSERT_EQ(1503u, l.GetCount());
  EXPECT_EQ(3000u, l.GetSector(0));
  EXPECT_EQ(1501u, l.GetSector(1499));
  EXPECT_EQ(0xFFFFFFFEu, l.GetSector(1500));
  EXPECT_EQ(0u, l.GetSector(1502));
  EXPECT_TRUE(l.IsListed(1501));
  EXPECT_FALSE(l.IsListed(1500));
}

TEST(SectList, SortIsUnsigned) {
  SECT_LIST l;
  // Compared as signed numbers, 0x80000000 and 0xFFFFFFF0 would come before 0.
  Fill(l, {0xFFFFFFF0, 5, 0x80000000, 5, 0});
  l.Sort();
  EXPECT_EQ((std::vector<std::uint32_t>{0, 5, 5, 0x80000000, 0xFFFFFFF0}), Items(l));
}

TEST(SectList, MergeAddsWhatIsNotListedAndSorts) {
  struct Case {
    std::vector<std::uint32_t> mine, other, result;
  };
  const Case cases[] = {
      {{9, 3}, {}, {9, 3}},                                  // empty other: no change, no sort
      {{9, 3}, {4, 3, 4, 10}, {3, 4, 9, 10}},                // other's duplicates added once
      {{7, 7, 1}, {7, 2}, {1, 2, 7, 7}},                     // own duplicates kept
      {{}, {0xFFFFFFFF, 1}, {1, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SECT_LIST a, b;
    for (auto v : c.mine) a.Add(v);
    for (auto v : c.other) b.Add(v);
    EXPECT_EQ(ZK_OK, a.Merge(&b));
    EXPECT_EQ(c.result, Items(a));
  }
  SECT_LIST self;
  Fill(self, {8, 2, 8});
  // Merging a list with itself adds nothing, since its items are all listed, but it still sorts.
  EXPECT_EQ(ZK_OK, self.Merge(&self));
  EXPECT_EQ((std::vector<std::uint32_t>{2, 8, 8}), Items(self));
  EXPECT_EQ(ERR_INVALID_PARAMETER, self.Merge(nullptr));
}

TEST(SectList, MergeOfLargeListsMatchesOneByOneAdding) {
  SECT_LIST a, b, expected;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    a.Add(i * 3);
    b.Add(i * 5);
  }
  for (std::uint32_t i = 0; i < 200000; ++i) expected.Add(i * 3);
  // Skips what the first list holds: 15 is 3 * 5 and is left out, while 600000 is 3 * 200000, one
  // step past that list's end, and is added.
  for (std::uint32_t i = 0; i < 200000; ++i)
    if ((i * 5) % 3 != 0 || i * 5 / 3 >= 200000) expected.Add(i * 5);
  expected.Sort();
  ASSERT_EQ(ZK_OK, a.Merge(&b));
  EXPECT_EQ(Items(expected), Items(a));
}

}  // namespace
