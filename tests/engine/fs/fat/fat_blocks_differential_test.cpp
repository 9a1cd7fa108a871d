// The FAT in memory against a plain vector of entries: random changes in both storage forms and
// all three encodings, every answer compared at every step, and the table written out and read
// back into a fresh object of the other form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "engine/fs/fat/fat_blocks.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

// What the entries, the chain starts and the reserved clusters should be.
struct MODEL {
  explicit MODEL(std::uint32_t n) : entry(n, 0), chainStart(n, false), reserved(n, false) {}
  std::vector<std::uint32_t> entry;  // as held: specials masked to 28 bits
  std::vector<bool> chainStart;
  std::vector<bool> reserved;

  std::uint32_t Size() const { return static_cast<std::uint32_t>(entry.size()); }
  static bool Special(std::uint32_t v) { return v >= 0x0FFFFFF7; }
  static std::uint32_t Answer(std::uint32_t v) { return Special(v) ? v | 0xF0000000u : v; }
  bool Used(std::uint32_t c) const { return c < 2 || entry[c] != 0; }
  std::vector<std::uint32_t> Predecessors(std::uint32_t c) const {
    std::vector<std::uint32_t> p;
    for (std::uint32_t i = 2; i < Size(); ++i)
      if (entry[i] == c) p.push_back(i);
    return p;
  }
  void Set(std::uint32_t c, std::uint32_t v, bool start) {
    if (c >= Size()) return;
    if (v > 0x0FFFFFF6) v &= 0x0FFFFFFF;
    if (entry[c] == v) return;  // nothing changes, not even the maps
    entry[c] = v;
    if (c < 2) return;
    if (v != 0) {
      if (!Special(v) && v < Size()) chainStart[v] = false;
      if (start) chainStart[c] = true;
    } else {
      chainStart[c] = false;
    }
  }
  // The chain starts of a table just read: used, not bad, and named by no entry from 2 on.
  void DeriveChainStarts() {
    std::vector<bool> named(Size(), false);
    for (std::uint32_t i = 2; i < Size(); ++i)
      if (!Special(entry[i]) && entry[i] < Size()) named[entry[i]] = true;
    for (std::uint32_t c = 0; c < Size(); ++c)
      chainStart[c] = c >= 2 && entry[c] != 0 && entry[c] != 0x0FFFFFF7 && !named[c];
  }
};

class FatBlocksDifferential : public zktest::FatImageFixture {
 protected:
  void Compare(FAT_BLOCKS& fat, const MODEL& m, std::mt19937& rng) {
    const std::uint32_t n = m.Size();
    for (std::uint32_t c = 0; c < n; ++c) ASSERT_EQ(MODEL::Answer(m.entry[c]), fat.GetNextCluster(c)) << "entry " << c;
    std::uint32_t used = 0, free = 0, starts = 0;
    for (std::uint32_t c = 2; c < n; ++c) {
      ASSERT_EQ(m.Used(c), fat.IsUsed(c)) << c;
      ASSERT_EQ(m.chainStart[c], fat.IsChainStart(c)) << c;
      used += m.Used(c);
      free += !m.Used(c) && !m.reserved[c];
      starts += m.chainStart[c];
    }
    // The one-pass visit of the used entries, over the whole table and over a random part of it.
    for (int pass = 0; pass < 2; ++pass) {
      const std::uint32_t a = pass == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
      const std::uint32_t b = pass == 0 ? n + 5 : std::uniform_int_distribution<std::uint32_t>(a, n - 1)(rng);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
      for (std::uint32_t c = std::max<std::uint32_t>(a, 2); c <= std::min(b, n - 1); ++c)
        if (m.entry[c] != 0) want.push_back({c, MODEL::Answer(m.entry[c])});
      fat.ForEachUsedEntry(a, b, [&](std::uint32_t c, std::uint32_t v) { got.push_back({c, v}); });
      ASSERT_EQ(want, got) << "visit of " << a << " .. " << b;
    }
    EXPECT_EQ(used, fat.CountUsedClusters(2, n - 1));
    EXPECT_EQ(free, fat.CountFreeClusters(2, n - 1));
    EXPECT_EQ(starts, fat.CountChains());
    for (int probe = 0; probe < 20; ++probe) {
      const std::uint32_t c = std::uniform_int_distribution<std::uint32_t>(2, n - 1)(rng);
      std::uint32_t u = c, f = c, b = c;
      while (u < n && !m.Used(u)) ++u;
      while (f < n && (m.Used(f) || m.reserved[f])) ++f;
      while (b < n && MODEL::Answer(m.entry[b]) != FAT_BAD) ++b;
      ASSERT_EQ(u < n ? u : kNoCluster, fat.GetNextUsedCluster(c)) << c;
      ASSERT_EQ(f < n ? f : kNoCluster, fat.GetNextFreeCluster(c)) << c;
      ASSERT_EQ(b < n ? b : kNoCluster, fat.GetNextBadCluster(c)) << c;
    }
  }
  // The reverse lookup: a predecessor when there is one (and the cluster is no known chain
  // start), else 0, which marks the cluster as a chain start.
  void CheckPrevious(FAT_BLOCKS& fat, MODEL& m, std::uint32_t c) {
    const std::uint32_t got = fat.GetPreviousCluster(c);
    if (c < 2 || c >= m.Size() || !m.Used(c) || m.chainStart[c]) {
      ASSERT_EQ(0u, got) << c;
      return;
    }
    const auto preds = m.Predecessors(c);
    if (preds.empty()) {
      ASSERT_EQ(0u, got) << c;
      m.chainStart[c] = true;
    } else {
      ASSERT_NE(preds.end(), std::find(preds.begin(), preds.end(), got)) << c << " answered " << got;
    }
  }

  void Run(std::int16_t type, std::uint32_t validClusters, bool runList, std::uint32_t seed) {
    SCOPED_TRACE(testing::Message() << "type " << type << (runList ? " run lists" : " raw") << " seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
    FAT_BLOCKS fat(type, validClusters);
    fat.SetRunListMode(runList);
    ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
    MODEL m(validClusters);
    // Most changes fall in a window, so that chains, runs and cross-links form.
    const std::uint32_t window = std::min<std::uint32_t>(validClusters, 3000);
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t c = pick(0, 9) == 0 ? pick(0, validClusters + 2) : pick(0, window - 1);
      std::uint32_t v = 0;
      switch (pick(0, 9)) {
        case 0: case 1: case 2: v = 0; break;
        case 3: case 4: v = pick(2, window - 1); break;
        case 5: case 6: v = c >= 1 && c - 1 < validClusters && m.entry[c - 1] && m.entry[c - 1] < 0x0FFFFFF6 ? m.entry[c - 1] + 1 : c + 1; break;
        case 7: v = pick(0, 1) ? 0x0FFFFFFF : 0xFFFFFFF8; break;
        case 8: v = pick(0, 1) ? 0x0FFFFFF7 : 0xFFFFFFF7; break;
        default: v = validClusters + pick(0, 30); break;  // past the table, not special
      }
      const bool start = pick(0, 3) == 0;
      fat.SetNextCluster(c, v, start);
      m.Set(c, v, start);
      if (c < validClusters) {
        ASSERT_EQ(MODEL::Answer(m.entry[c]), fat.GetNextCluster(c)) << "step " << step;
      }
      if (pick(0, 4) == 0) CheckPrevious(fat, m, pick(0, window));
      if (pick(0, 30) == 0) {
        const std::uint32_t a = pick(2, window - 1), b = std::min(validClusters - 1, a + pick(0, 40));
        const bool reserve = pick(0, 1) == 1;
        if (reserve) {
          fat.ReserveClusters(a, b);
        } else {
          fat.FreeReservedClusters(a, b);
        }
        for (std::uint32_t x = a; x <= b; ++x) m.reserved[x] = reserve;
      }
      if (step % 500 == 499) {
        ASSERT_NO_FATAL_FAILURE(Compare(fat, m, rng));
        // Out to disk and back, into the other form.
        const zkhandle h = handles_.front();
        ASSERT_EQ(ZK_OK, fat.WriteWholeFat(h, type, 16, 0));
        FAT_BLOCKS back(type, validClusters);
        back.SetRunListMode(!runList);
        ASSERT_EQ(ZK_OK, back.ReadFat(h, 16));
        MODEL fresh = m;
        fresh.reserved.assign(validClusters, false);
        fresh.DeriveChainStarts();
        ASSERT_NO_FATAL_FAILURE(Compare(back, fresh, rng));
        for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(CheckPrevious(back, fresh, pick(0, window)));
      }
    }
  }
};

TEST_F(FatBlocksDifferential, AgreesWithAPlainVectorInEveryFormAndEncoding) {
  const std::string image = dir_ / "diff.img";
  zktest::MakeImage(image, 4096, false);
  OpenRange(image, 0, 4096);
  struct Case {
    std::int16_t type;
    std::uint32_t validClusters;
  } cases[] = {{1, 3000}, {2, 5000}, {3, 70000}};
  std::uint32_t seed = 1;
  for (const Case& c : cases)
    for (bool runList : {false, true}) ASSERT_NO_FATAL_FAILURE(Run(c.type, c.validClusters, runList, seed++));
}

}  // namespace
