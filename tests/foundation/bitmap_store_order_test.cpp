// Bits set and cleared one at a time in the orders that callers use (ascending, descending,
// every other one, from the middle out, shuffled), from each starting form of the blocks, checked
// against a plain std::vector<bool>: every bit, the searches, the counts, the store's own
// invariants, and the memory the store takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/bitmap_store.h"

namespace {

// Two whole blocks and part of a third.
constexpr std::uint32_t kBits = 2 * BITMAP_BLOCK_BITS + 12345;

enum class START { Clear, Set, FewRuns, Dense };
enum class ORDER { Ascending, Descending, EveryOther, MiddleOut, Shuffled };

struct MODEL {
  BitmapStore store;
  std::vector<bool> bits;

  void Begin(START start) {
    ASSERT_EQ(ZK_OK, store.Create(kBits, start == START::Set));
    bits.assign(kBits, start == START::Set);
    if (start == START::FewRuns)  // run-list blocks: a run of 600 every 1,000 bits
      for (std::uint32_t at = 100; at + 600 <= kBits; at += 1000) Fill(at, 600, true);
    if (start == START::Dense)  // raw blocks: every third bit
      for (std::uint32_t at = 0; at < kBits; at += 3) Fill(at, 1, true);
  }
  void Fill(std::uint32_t at, std::uint32_t count, bool set) {
    ASSERT_EQ(ZK_OK, set ? store.Set(at, count) : store.Clear(at, count));
    std::fill(bits.begin() + at, bits.begin() + at + count, set);
  }
  std::uint32_t Next(std::uint32_t from, bool set) const {
    for (std::uint32_t i = from; i < kBits; ++i)
      if (bits[i] == set) return i;
    return BITMAP_NONE;
  }
  std::uint32_t Prev(std::uint32_t below, bool set) const {
    for (std::uint32_t i = std::min(below, kBits); i-- > 0;)
      if (bits[i] == set) return i;
    return BITMAP_NONE;
  }
  // Every bit, the searches from a few places and the count agree with the vector.
  void Compare(const std::string& where) const {
    ASSERT_TRUE(store.IsConsistent()) << where;
    std::uint32_t wrong = 0;
    for (std::uint32_t i = 0; i < kBits; ++i) wrong += store.IsSet(i) != bits[i];
    ASSERT_EQ(0u, wrong) << where;
    ASSERT_EQ(static_cast<std::uint32_t>(std::count(bits.begin(), bits.end(), true)), store.GetSetCount()) << where;
    for (std::uint32_t at : {0u, 1u, BITMAP_BLOCK_BITS - 1, BITMAP_BLOCK_BITS, kBits / 2, kBits - 1}) {
      ASSERT_EQ(Next(at, true), store.GetNextSet(at)) << where << " at " << at;
      ASSERT_EQ(Next(at, false), store.GetNextClear(at)) << where << " at " << at;
      ASSERT_EQ(Prev(at, true), store.GetPrevSet(at)) << where << " at " << at;
      ASSERT_EQ(Prev(at, false), store.GetPrevClear(at)) << where << " at " << at;
    }
  }
};

std::vector<std::uint32_t> Order(ORDER order, std::uint32_t first, std::uint32_t count, std::mt19937& rng) {
  std::vector<std::uint32_t> out(count);
  std::iota(out.begin(), out.end(), first);
  switch (order) {
    case ORDER::Ascending: break;
    case ORDER::Descending: std::reverse(out.begin(), out.end()); break;
    case ORDER::EveryOther:
      std::stable_partition(out.begin(), out.end(), [&](std::uint32_t b) { return (b - first) % 2 == 0; });
      break;
    case ORDER::MiddleOut: {
      const std::uint32_t middle = first + count / 2;
      std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto da = a > middle ? a - middle : middle - a, db = b > middle ? b - middle : middle - b;
        return da < db;
      });
      break;
    }
    case ORDER::Shuffled: std::shuffle(out.begin(), out.end(), rng); break;
  }
  return out;
}

// Every order, setting and clearing, from every starting form, over a stretch that crosses a
// block boundary: the map agrees with the vector after every few thousand bits and at the end.
TEST(BitmapStoreOrder, EveryOrderFromEveryFormAgreesWithAPlainVector) {
  const struct {
    const char* name;
    START start;
  } starts[] = {{"all clear", START::Clear}, {"all set", START::Set}, {"few runs", START::FewRuns}, {"dense", START::Dense}};
  const struct {
    const char* name;
    ORDER order;
  } orders[] = {{"ascending", ORDER::Ascending},
                {"descending", ORDER::Descending},
                {"every other", ORDER::EveryOther},
                {"middle out", ORDER::MiddleOut},
                {"shuffled", ORDER::Shuffled}};
  std::mt19937 rng(96);
  for (const auto& s : starts)
    for (const auto& o : orders)
      for (bool set : {false, true}) {
        const std::string where = std::string(s.name) + ", " + o.name + (set ? ", set" : ", clear");
        SCOPED_TRACE(where);
        MODEL m;
        m.Begin(s.start);
        // From inside the first block to inside the last one.
        const std::uint32_t first = BITMAP_BLOCK_BITS - 7000, count = kBits - first - 300;
        std::uint32_t done = 0;
        for (std::uint32_t bit : Order(o.order, first, count, rng)) {
          ASSERT_EQ(ZK_OK, set ? m.store.Set(bit, 1) : m.store.Clear(bit, 1));
          m.bits[bit] = set;
          if (++done % 9973 == 0) {
            ASSERT_NO_FATAL_FAILURE(m.Compare(where + " after " + std::to_string(done)));
          }
        }
        ASSERT_NO_FATAL_FAILURE(m.Compare(where));
        // Every bit of the stretch now has the one value: each whole block in it is uniform and
        // holds no memory.
        EXPECT_EQ(set ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR, m.store.GetBlockForm(1)) << where;
      }
}

// Bits taken apart in order from a uniform or run-list block keep the block in its compact form:
// it never takes raw memory on the way.
TEST(BitmapStoreOrder, OrderedChangesOfCompactBlocksStayCompact) {
  const std::uint32_t blockRecords =
      BitmapStore::kStoreBytes + 3 * (BitmapStore::kBlockPointerBytes + BitmapStore::kBlockRecordBytes);
  std::mt19937 rng(7);
  for (START start : {START::Clear, START::Set, START::FewRuns})
    for (ORDER order : {ORDER::Ascending, ORDER::Descending})
      for (bool set : {false, true}) {
        SCOPED_TRACE(static_cast<int>(start) * 100 + static_cast<int>(order) * 10 + set);
        MODEL m;
        m.Begin(start);
        for (std::uint32_t bit : Order(order, 0, kBits, rng)) ASSERT_EQ(ZK_OK, set ? m.store.Set(bit, 1) : m.store.Clear(bit, 1));
        EXPECT_LE(m.store.GetPeakMemory(), blockRecords + 3 * BitmapStore::kRunListBytes);
        EXPECT_EQ(blockRecords, m.store.GetCurrentMemory());
        for (std::uint32_t b = 0; b < 3; ++b) EXPECT_EQ(set ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR, m.store.GetBlockForm(b));
      }
}

// Random single bits and short ranges, set and cleared, against the vector.
TEST(BitmapStoreOrder, RandomChangesAgreeWithAPlainVector) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    MODEL m;
    m.Begin(seed == 1 ? START::Clear : seed == 2 ? START::FewRuns : START::Dense);
    // A hot stretch where runs pile up past the run list's room, and the rest of the map.
    const std::uint32_t hot = BITMAP_BLOCK_BITS + 5000;
    for (std::uint32_t k = 0; k < 200000; ++k) {
      const bool near = rng() % 4 != 0;
      const std::uint32_t bit = near ? hot + rng() % 700 : rng() % kBits;
      const std::uint32_t count = rng() % 8 == 0 ? 1 + rng() % 40 : 1;
      m.Fill(bit, std::min(count, kBits - bit), rng() % 2 == 0);
      if (k % 20011 == 0) {
        ASSERT_NO_FATAL_FAILURE(m.Compare("op " + std::to_string(k)));
      }
    }
    ASSERT_NO_FATAL_FAILURE(m.Compare("end"));
  }
}

}  // namespace
