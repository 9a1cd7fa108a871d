// The test client's answer to an announcement: a few cases by hand, then random lists held against
// the same subtraction made with extent lists.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/multicast/extent_list.h"
#include "tests/tools/nak_extents.h"

namespace {

using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Extents Answer(const Extents& mine, const Extents& announced, std::size_t max = MC_MAX_EXTENTS) {
  std::vector<EXTENT> m;
  for (auto [f, l] : mine) m.push_back(EXTENT{f, l});
  std::vector<MC_EXTENT> a(announced.size());
  for (std::size_t i = 0; i < announced.size(); ++i) {
    a[i].first = announced[i].first;
    a[i].last = announced[i].second;
  }
  std::vector<EXTENT> out(max + 1);
  std::vector<EXTENT> scratch;
  const std::size_t n = zktest::MissingNotAnnounced(m.data(), m.size(), a.data(), a.size(), out.data(), max, &scratch);
  Extents r;
  for (std::size_t i = 0; i < n; ++i) r.emplace_back(out[i].first, out[i].last);
  return r;
}

// What the client answered before: every announced extent taken out of a copy of its list.
Extents Reference(const Extents& mine, const Extents& announced, std::size_t max = MC_MAX_EXTENTS) {
  ExtentList left;
  left.Init();
  for (auto [f, l] : mine) left.Add(f, l);
  for (auto [f, l] : announced)
    if (f != MC_EXTENT_EMPTY) left.Remove(f, l);
  Extents r;
  std::uint64_t f = 0, l = 0;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(max) && left.GetAt(i, &f, &l); ++i) r.emplace_back(f, l);
  return r;
}

}  // namespace

TEST(McNakExtents, MissingPacketsLessTheAnnouncedOnesInOrder) {
  constexpr std::uint64_t E = MC_EXTENT_EMPTY;
  struct Case {
    Extents mine, announced, nak;
  };
  const Case cases[] = {
      {{{5, 5}, {9, 20}}, {}, {{5, 5}, {9, 20}}},
      {{{5, 5}, {9, 20}}, {{0, 100}}, {}},
      {{{5, 5}, {9, 20}}, {{12, 13}, {E, E}, {15, 9}}, {{5, 5}, {9, 11}, {14, 20}}},  // empty, reversed: ignored
      {{{5, 5}, {9, 20}, {30, 40}}, {{35, 50}, {6, 9}, {10, 12}}, {{5, 5}, {13, 20}, {30, 34}}},  // any order
      {{{5, 5}, {9, 20}, {30, 40}}, {{4, 31}, {20, 33}}, {{34, 40}}},                             // overlapping
      {{{0, 3}, {1000, E - 1}}, {{2, E - 1}}, {{0, 1}}},  // a cover to the last packet number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(c.mine, c.announced), c.nak);
    EXPECT_EQ(Reference(c.mine, c.announced), c.nak);
  }
  // No more than the NAK holds, from the front.
  Extents many;
  for (std::uint64_t i = 0; i < 200; ++i) many.emplace_back(10 * i, 10 * i + 1);
  const Extents nak = Answer(many, {{0, 0}, {500, 999}});
  ASSERT_EQ(nak.size(), MC_MAX_EXTENTS);
  EXPECT_EQ(nak.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(nak.back(), (std::pair<std::uint64_t, std::uint64_t>{1130, 1131}));
}

TEST(McNakExtents, RandomListsAnswerAsTheExtentListSubtractionDoes) {
  std::mt19937_64 rng(67);
  for (int round = 0; round < 3000; ++round) {
    Extents mine;
    std::uint64_t at = rng() % 5;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t first = at + 1 + rng() % 6;  // never touching the one before
      const std::uint64_t last = first + rng() % 8;
      mine.emplace_back(first, last);
      at = last + 1;
    }
    Extents announced;
    const int k = static_cast<int>(rng() % (MC_MAX_EXTENTS + 1));
    for (int i = 0; i < k; ++i) {
      const std::uint64_t first = rng() % (at + 10);
      announced.emplace_back(first, first + rng() % 40);
    }
    const std::size_t max = round % 2 ? MC_MAX_EXTENTS : 1 + rng() % 8;
    ASSERT_EQ(Answer(mine, announced, max), Reference(mine, announced, max)) << "round " << round;
  }
}
