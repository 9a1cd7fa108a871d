// Extent lists: the resulting sets of adds and removes, growth, the empty event, and a walk of
// random operations held against a plain set of packet numbers.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "server/multicast/extent_list.h"

namespace {

using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Extents Contents(ExtentList& l) {
  Extents out;
  std::uint64_t f, t;
  for (std::int32_t i = 0; l.GetAt(i, &f, &t); ++i) out.emplace_back(f, t);
  return out;
}

void Fill(ExtentList& l, const Extents& e) {
  l.Clear();
  for (auto [f, t] : e) l.Add(f, t);
}

}  // namespace

TEST(ExtentList, AddAndRemoveGiveTheExpectedSets) {
  struct Case {
    Extents start;
    bool add;
    std::uint64_t first, last;
    Extents expected;
  };
  const Case cases[] = {
      {{{0, 4}}, true, 5, 9, {{0, 9}}},
      {{{0, 9}, {12, 15}}, true, 20, 30, {{0, 9}, {12, 15}, {20, 30}}},
      {{{0, 9}, {12, 15}}, true, 8, 13, {{0, 15}}},
      {{{0, 9}, {12, 15}}, true, 10, 11, {{0, 15}}},
      {{{5, 9}}, true, 0, 3, {{0, 3}, {5, 9}}},
      {{{5, 9}, {20, 25}, {30, 35}}, true, 0, 100, {{0, 100}}},
      {{{0, 9}}, true, 3, 2, {{0, 9}}},  // a reversed range adds nothing
      {{{0, 9}}, false, 3, 4, {{0, 2}, {5, 9}}},
      {{{0, 9}}, false, 0, 9, {}},
      {{{0, 9}, {12, 15}, {20, 30}}, false, 5, 22, {{0, 4}, {23, 30}}},
      {{{0, 9}}, false, 20, 30, {{0, 9}}},
      {{{10, 19}}, false, 0, 10, {{11, 19}}},
      {{{10, 19}}, false, 19, 40, {{10, 18}}},
      {{{0, UINT64_MAX - 1}}, true, UINT64_MAX - 1, UINT64_MAX, {{0, UINT64_MAX}}},
  };
  ExtentList l;
  ASSERT_EQ(l.Init(), ZK_OK);
  for (const auto& c : cases) {
    Fill(l, c.start);
    if (c.add) l.Add(c.first, c.last);
    else l.Remove(c.first, c.last);
    EXPECT_EQ(Contents(l), c.expected) << (c.add ? "add " : "remove ") << c.first << ".." << c.last;
    EXPECT_EQ(l.Event().IsSet(), !c.expected.empty());
  }
}

TEST(ExtentList, GrowsByAHundredAndCopiesKeepRoomForOneMore) {
  ExtentList l;
  ASSERT_EQ(l.Init(), ZK_OK);
  for (std::uint64_t i = 0; i < 511; ++i) l.Add(i * 10, i * 10 + 2);
  EXPECT_EQ(l.Capacity(), 512);
  l.Add(5110, 5112);  // the 512th extent
  EXPECT_EQ(l.Count(), 512);
  EXPECT_EQ(l.Capacity(), 612);

  ExtentList copy;
  ASSERT_EQ(copy.Init(), ZK_OK);
  copy.Assign(l);
  EXPECT_EQ(Contents(copy), Contents(l));
  EXPECT_EQ(copy.Capacity(), 512);
  EXPECT_TRUE(copy.Event().IsSet());
  // Splitting every extent of the copy needs the room it has or gets.
  for (std::uint64_t i = 0; i < 512; ++i) copy.Remove(i * 10 + 1, i * 10 + 1);
  EXPECT_EQ(copy.Count(), 1024);
  l.Add(6000, 6001);
  copy.Assign(l);
  EXPECT_EQ(copy.Capacity(), 612);
}

TEST(ExtentList, MovesAndMergesWholeLists) {
  ExtentList a, b;
  a.Init();
  b.Init();
  Fill(a, {{0, 4}, {10, 14}});
  Fill(b, {{5, 9}, {20, 20}});
  a.MoveInto(b);
  EXPECT_EQ(Contents(b), (Extents{{0, 14}, {20, 20}}));
  EXPECT_EQ(a.Count(), 0);
  EXPECT_FALSE(a.Event().IsSet());
  a.AddAll(b);
  EXPECT_EQ(Contents(a), Contents(b));
}

TEST(ExtentList, RandomOperationsMatchASetOfPackets) {
  std::mt19937 rng(7);
  ExtentList l;
  l.Init();
  std::set<std::uint64_t> model;
  for (int step = 0; step < 4000; ++step) {
    std::uint64_t f = rng() % 600, n = rng() % 12;
    if (rng() % 3) {
      l.Add(f, f + n);
      for (auto p = f; p <= f + n; ++p) model.insert(p);
    } else {
      l.Remove(f, f + n);
      for (auto p = f; p <= f + n; ++p) model.erase(p);
    }
    if (step % 97) continue;
    // Same packets, sorted, and no two extents that overlap or touch.
    std::set<std::uint64_t> got;
    Extents e = Contents(l);
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (i) {
        ASSERT_GT(e[i].first, e[i - 1].second + 1);
      }
      for (auto p = e[i].first; p <= e[i].second; ++p) got.insert(p);
    }
    ASSERT_EQ(got, model) << "step " << step;
    // What a range holds beyond the list: the packets of the range the model lacks, in order and
    // as separate extents.
    const std::uint64_t from = rng() % 620, to = from + rng() % 80;
    std::vector<EXTENT> gaps;
    l.AppendUncovered(from, to, gaps);
    std::set<std::uint64_t> uncovered, expected;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      if (i) {
        ASSERT_GT(gaps[i].first, gaps[i - 1].last + 1);
      }
      for (auto p = gaps[i].first; p <= gaps[i].last; ++p) uncovered.insert(p);
    }
    for (auto p = from; p <= to; ++p)
      if (!model.count(p)) expected.insert(p);
    ASSERT_EQ(uncovered, expected) << "step " << step << ", range " << from << "-" << to;
  }
}
