// Drives Bitmap and a flat bit vector with the same random operations and checks that they agree,
// through every change of block form. ZK_BITMAP_FUZZ_OPS sets the number of operations (a longer
// run by hand); ZK_BITMAP_FUZZ_SEED the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/bitmap.h"
#include "tests/support/flat_bit_vector.h"

namespace {

// An unset or empty variable gives the fallback. Base 0 lets the value be decimal, hex with 0x or
// octal with a leading 0, and text that is no number reads as 0.
std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// Calls f with each run of set bits as a half-open range, lowest first. A run that reaches the end
// has no clear bit after it, so its end becomes Size(), and the search from there must give kNone
// for the loop to stop.
template <class F>
void ForEachRun(const FlatBitVector& v, F&& f) {
  for (std::uint32_t s = v.NextSet(0); s != FlatBitVector::kNone;) {
    std::uint32_t e = v.NextClear(s);
    if (e == FlatBitVector::kNone) e = v.Size();
    f(s, e);
    s = v.NextSet(e);
  }
}

// Holds the map under test and its model, which each operation changes in step before the next one
// compares them. Episode must run first: the random helpers divide by the model's size, so it may
// never be zero. A single generator drives all choices, so the same seed and operation count
// replay a failure.
class Differential {
 public:
  explicit Differential(std::uint64_t seed) : rng_(seed) {}

  void Episode(std::uint32_t bits, std::uint64_t ops);
  void ReportTransitions() const;
  std::uint64_t Operations() const { return operations_; }

 private:
  std::uint32_t Uniform(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  std::uint32_t Position();
  std::uint32_t Length();
  void Mutate();
  void Query();
  void StoreBytes();
  void CompareBytes();
  void Resize();
  void CombineWithOther();
  void NoteForms(const std::vector<BITMAP_BLOCK_FORM>& before, bool bySetOrClear = false);
  std::vector<BITMAP_BLOCK_FORM> Forms() const;

  std::mt19937_64 rng_;
  Bitmap map_;
  FlatBitVector model_;
  std::uint32_t hot_ = 0;  // a spot where many small runs pile up
  // Indexed by form before and form after, and kept across episodes, so the final report covers
  // the whole run.
  bool seen_[4][4] = {};
  bool seenBySetOrClear_[4][4] = {};
  std::uint64_t operations_ = 0;
};

std::vector<BITMAP_BLOCK_FORM> Differential::Forms() const {
  std::vector<BITMAP_BLOCK_FORM> forms(map_.Store().GetBlockCount());
  for (std::uint32_t i = 0; i < forms.size(); ++i) forms[i] = map_.Store().GetBlockForm(i);
  return forms;
}

// Sees only the net change of one operation, from the forms taken before it. After a resize or a
// copy the block counts can differ, so only blocks present on both sides are compared.
void Differential::NoteForms(const std::vector<BITMAP_BLOCK_FORM>& before, bool bySetOrClear) {
  const auto after = Forms();
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    seen_[before[i]][after[i]] = true;
    if (bySetOrClear) seenBySetOrClear_[before[i]][after[i]] = true;
  }
}

// Fails for each pair of different forms that no block went through, so that a run which never
// reached some conversion does not pass as full coverage. The failures are not fatal, so one run
// lists them all.
void Differential::ReportTransitions() const {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      if (a != b && !seen_[a][b]) ADD_FAILURE() << "never saw a block go from form " << a << " to form " << b;
  // Setting and clearing alone move blocks along every edge but two kinds that only a store of
  // bytes takes: raw back to a run list, and a uniform block straight to raw.
  auto storeOnly = [](int a, int b) {
    return (a == BITMAP_BIT_FIELDS && b == BITMAP_SET_RUN_LIST) || (a <= BITMAP_ALL_SET && b == BITMAP_BIT_FIELDS);
  };
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      if (a != b && !storeOnly(a, b) && !seenBySetOrClear_[a][b])
        ADD_FAILURE() << "setting and clearing never moved a block from form " << a << " to form " << b;
}

// Mixes plain random positions with ones likely to hit edge cases. All but the first case stay
// inside the map.
std::uint32_t Differential::Position() {
  const std::uint32_t n = model_.Size();
  switch (Uniform(4)) {
    case 0: return Uniform(n + 40);  // sometimes past the end
    case 1: return std::min(n - 1, hot_ + Uniform(600));
    // Rounds down to a block start, then adds 0, 1 or 2 times (block bits - 1): the first or last
    // bit of that block, or the last but one of the next. The mask needs a block size that is a
    // power of two.
    case 2: return std::min(n - 1, (Uniform(n) & ~(BITMAP_BLOCK_BITS - 1)) + Uniform(3) * (BITMAP_BLOCK_BITS - 1));
    default: return Uniform(n);
  }
}

std::uint32_t Differential::Length() {
  switch (Uniform(10)) {
    case 0: case 1: case 2: case 3: return 1;
    case 4: case 5: return 1 + Uniform(64);
    case 6: return 1 + Uniform(4096);
    case 7: return 1 + Uniform(3 * BITMAP_BLOCK_BITS);
    // The two extremes: an empty range, and a count that overflows 32 bits when added to any start
    // but 0.
    case 8: return Uniform(2) ? 0 : 0xFFFFFFFF;
    default: return 1 + Uniform(300);
  }
}

void Differential::Mutate() {
  const auto before = Forms();
  const std::uint32_t start = Position();
  const std::uint32_t count = Length();
  const bool set = Uniform(2);
  const std::uint32_t n = model_.Size();
  if (count == 1 && Uniform(2)) {
    // A start past the end must still return ZK_OK and change nothing, since the model is then
    // left alone.
    ASSERT_EQ(ZK_OK, set ? map_.SetBit(start) : map_.ClearBit(start));
  } else {
    ASSERT_EQ(ZK_OK, set ? map_.Set(start, count) : map_.Clear(start, count));
  }
  // The end is summed in 64 bits and cut to the map: start 10 with count 0xFFFFFFFF gives
  // 4294967305, where 32 bits would wrap to 9.
  if (start < n) model_.Fill(start, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::uint64_t{start} + count)), set);
  NoteForms(before, true);
}

void Differential::Query() {
  const std::uint32_t bit = Position();
  switch (Uniform(7)) {
    case 0:
      ASSERT_EQ(model_.Test(bit), map_.IsSet(bit)) << bit;
      // A bit past the end is neither set nor clear, so IsClear is not simply the opposite of
      // IsSet.
      ASSERT_EQ(bit < model_.Size() && !model_.Test(bit), map_.IsClear(bit)) << bit;
      break;
    case 1: ASSERT_EQ(model_.NextSet(bit), map_.GetNextSet(bit)) << bit; break;
    case 2: ASSERT_EQ(model_.NextClear(bit), map_.GetNextClear(bit)) << bit; break;
    case 3: ASSERT_EQ(model_.PrevSet(bit), map_.GetPrevSet(bit)) << bit; break;
    case 4: ASSERT_EQ(model_.PrevClear(bit), map_.GetPrevClear(bit)) << bit; break;
    case 5: {
      // The sum may wrap: length 0xFFFFFFFF gives bit - 1, a reversed range, which must count as
      // empty. Length 0 gives a range of one bit, as last is inclusive.
      const std::uint32_t last = Uniform(3) ? bit + Length() : Position();
      const std::uint32_t limit = Uniform(3) ? 0xFFFFFFFF : Uniform(5000);
      const std::uint32_t set = model_.Count(bit, last);
      std::uint32_t clear = 0;
      // Clear bits are the rest of the range inside the map: bits 10 to 19 with 4 set leave 19 -
      // 10 + 1 - 4 = 6.
      if (bit <= last && bit < model_.Size()) clear = std::min(last, model_.Size() - 1) - bit + 1 - set;
      ASSERT_EQ(std::min(set, limit), map_.CountSet(bit, last, limit)) << bit << ".." << last;
      ASSERT_EQ(std::min(clear, limit), map_.CountClear(bit, last, limit)) << bit << ".." << last;
      break;
    }
    default: ASSERT_EQ(model_.Count(0, 0xFFFFFFFF), map_.GetSetCount()); break;
  }
}

// Bytes with a chosen number of runs per block, so that stores land on every form and on both
// sides of the run-list limit.
void Differential::StoreBytes() {
  const auto before = Forms();
  const std::uint32_t mapBytes = (model_.Size() + 7) / 8;
  // One store in four may cover only a prefix of the map, which can end in the middle of a block.
  std::uint32_t bytes = Uniform(4) ? mapBytes : 1 + Uniform(mapBytes);
  std::vector<std::uint8_t> image(bytes, 0);
  for (std::uint32_t block = 0; block * BITMAP_BLOCK_BYTES < bytes; ++block) {
    const std::uint32_t base = block * BITMAP_BLOCK_BITS;
    const std::uint32_t limit = std::min<std::uint32_t>(BITMAP_BLOCK_BITS, bytes * 8 - base);
    // Lowest bit first: bit 10 is mask 4 of byte 1. Bits outside this block's share of the image
    // are dropped, so the patterns below need no bounds of their own.
    auto setBit = [&](std::uint32_t b) { if (b < limit) image[(base + b) / 8] |= 1 << ((base + b) % 8); };
    static constexpr std::uint32_t kRunCounts[] = {1, 2, 114, 115, 116, 125, 126, 400};
    switch (Uniform(5)) {
      case 0: break;
      case 1: for (std::uint32_t b = 0; b < limit; ++b) setBit(b); break;
      case 2: {
        const std::uint32_t runs = kRunCounts[Uniform(std::size(kRunCounts))];
        // With limit 1000 and 400 runs, 1000 / 401 gives spacing 2, hence single bits with one
        // clear bit between them. The floor of 2 keeps runs apart in short blocks too.
        const std::uint32_t spacing = std::max<std::uint32_t>(2, limit / (runs + 1));
        for (std::uint32_t r = 0; r < runs; ++r)
          for (std::uint32_t b = 0; b < 1 + Uniform(spacing - 1); ++b) setBit(r * spacing + b);
        break;
      }
      case 3: for (std::uint32_t b = 0; b < limit; b += 1 + Uniform(3)) setBit(b); break;
      default: for (std::uint32_t b = Uniform(limit); b < limit; ++b) setBit(b); break;
    }
  }
  ASSERT_EQ(ZK_OK, map_.StoreBits(image.data(), bytes));
  // A store of part of a block clears the rest of that block.
  std::vector<std::uint8_t> full((model_.Size() + 7) / 8 + 8, 0);
  // The expected result starts from the old contents, so that blocks beyond the stored bytes keep
  // their bits.
  model_.CopyBytes(full.data(), (model_.Size() + 7) / 8);
  std::copy(image.begin(), image.end(), full.begin());
  FlatBitVector stored(model_.Size());
  stored.LoadBytes(full.data(), (model_.Size() + 7) / 8);
  const std::uint32_t blockEnd =
      std::min<std::uint64_t>(model_.Size(), (std::uint64_t{bytes} * 8 + BITMAP_BLOCK_BITS - 1) / BITMAP_BLOCK_BITS * BITMAP_BLOCK_BITS);
  // Clears from the last stored bit to the end of its block: storing one byte clears bits 8
  // onwards of block 0. When the store covers the whole map, the range is empty.
  stored.Fill(std::min(bytes * 8, model_.Size()), blockEnd, false);
  model_ = stored;
  NoteForms(before);
}

void Differential::CompareBytes() {
  const std::uint32_t mapBytes = (model_.Size() + 7) / 8;
  // Sometimes asks for up to 9 bytes more than the map has, which must read as zero. The 16 bytes
  // of 0xA5 behind them show any write past the count.
  const std::uint32_t asked = Uniform(3) ? mapBytes : Uniform(mapBytes + 10);
  std::vector<std::uint8_t> got(asked + 16, 0xA5), want(mapBytes + 8, 0);
  ASSERT_EQ(ZK_OK, map_.GetBits(0, got.data(), asked));
  model_.CopyBytes(want.data(), mapBytes);
  for (std::uint32_t i = 0; i < asked; ++i) ASSERT_EQ(i < mapBytes ? want[i] : 0, got[i]) << "byte " << i;
  for (std::uint32_t i = asked; i < got.size(); ++i) ASSERT_EQ(0xA5, got[i]) << "written past the count at " << i;
}

void Differential::Resize() {
  const auto before = Forms();
  const std::uint32_t n = model_.Size();
  // Half the time the new size is at most the old one, otherwise it can grow by up to two blocks.
  // One resize in four instead adds 0 to 63 bits. The size never becomes zero.
  std::uint32_t bits = 1 + Uniform(Uniform(2) ? n + 2 * BITMAP_BLOCK_BITS : n);
  if (Uniform(4) == 0) bits = n + Uniform(64);
  ASSERT_EQ(ZK_OK, map_.SetBitCount(bits));
  model_.Resize(bits);
  NoteForms(before);
}

void Differential::CombineWithOther() {
  // A second map with a few runs, combined in one of three ways.
  const std::uint32_t n = model_.Size();
  Bitmap other;
  FlatBitVector otherModel(1 + Uniform(n + 100));
  ASSERT_EQ(ZK_OK, other.Create(otherModel.Size(), 0));
  for (int k = 0; k < 20; ++k) {
    const std::uint32_t s = Uniform(otherModel.Size());
    const std::uint32_t len = 1 + Uniform(std::min<std::uint32_t>(otherModel.Size() - s, 2000));
    other.Set(s, len);
    otherModel.Fill(s, s + len, true);
  }
  const auto before = Forms();
  switch (Uniform(3)) {
    case 0: {
      const std::uint32_t offset = Uniform(2) ? Uniform(n) : Uniform(64);
      ASSERT_EQ(ZK_OK, map_.OrAt(other, offset));
      ForEachRun(otherModel, [&](std::uint32_t s, std::uint32_t e) {
        // Runs shifted wholly past the end are dropped and one that crosses it is cut: the map
        // must not grow to fit the other.
        if (std::uint64_t{s} + offset < n)
          model_.Fill(s + offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::uint64_t{e} + offset)), true);
      });
      break;
    }
    case 1:
      ASSERT_EQ(ZK_OK, map_.Subtract(other));
      // A larger other map must leave this one unchanged, though the call still returns ZK_OK.
      if (otherModel.Size() <= n) ForEachRun(otherModel, [&](std::uint32_t s, std::uint32_t e) { model_.Fill(s, e, false); });
      break;
    default: {
      Bitmap copy;
      ASSERT_EQ(ZK_OK, copy.Copy(map_));
      ASSERT_TRUE(copy.IsConsistent());
      const FlatBitVector saved = model_;
      // Copying also takes over the other map's size, so the model is replaced as a whole before
      // the bytes are compared.
      ASSERT_EQ(ZK_OK, map_.Copy(other));
      model_ = otherModel;
      ASSERT_TRUE(map_.IsConsistent());
      CompareBytes();
      ASSERT_EQ(ZK_OK, map_.Copy(copy));  // and back, through a copy of its own
      model_ = saved;
      break;
    }
  }
  NoteForms(before);
}

void Differential::Episode(std::uint32_t bits, std::uint64_t ops) {
  const bool value = Uniform(2);
  ASSERT_EQ(ZK_OK, map_.Create(bits, value));
  model_ = FlatBitVector(bits);
  model_.SetAll(value);
  for (std::uint64_t i = 0; i < ops; ++i, ++operations_) {
    // Moves every 512 operations, so that runs pile up in one place before the next. A resize can
    // leave it past the end, and Position then falls back to the last bit.
    if (i % 512 == 0) hot_ = Uniform(model_.Size());
    // Out of 1000: 450 changes, 510 queries, 15 stores, 15 byte comparisons, 6 resizes and 4
    // combinations.
    const std::uint32_t pick = Uniform(1000);
    if (pick < 450) Mutate();
    else if (pick < 960) Query();
    else if (pick < 975) StoreBytes();
    else if (pick < 990) CompareBytes();
    else if (pick < 996) Resize();
    else CombineWithOther();
    // A failed ASSERT only leaves the helper it is in, so the loop must stop here before map and
    // model drift further apart.
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 4096 == 0) {
      ASSERT_TRUE(map_.IsConsistent()) << "after operation " << i;
      CompareBytes();
    }
  }
  ASSERT_TRUE(map_.IsConsistent());
  CompareBytes();
}

TEST(BitmapDifferential, AgreesWithAFlatBitVectorThroughEveryFormChange) {
  const std::uint64_t total = EnvNumber("ZK_BITMAP_FUZZ_OPS", 1500000);
  const std::uint64_t seed = EnvNumber("ZK_BITMAP_FUZZ_SEED", 20261214);
  Differential d(seed);
  // A generator of its own keeps the map sizes independent of how many numbers the operations
  // draw.
  std::mt19937 sizes(static_cast<std::uint32_t>(seed));
  static constexpr std::uint32_t kSizes[] = {1, 33, 0x8000, 0x8001, 0x10000, 0x10001, 3 * 0x8000 + 77};
  std::uint64_t done = 0;
  for (std::uint32_t episode = 0; done < total; ++episode) {
    const std::uint32_t bits = episode < std::size(kSizes) ? kSizes[episode] : 1 + sizes() % (6 * BITMAP_BLOCK_BITS);
    // Tiny maps get fewer operations, and the last episode is cut so the sum is exactly the total:
    // the first three take 2000, 2000 and 40000 by default.
    const std::uint64_t ops = std::min<std::uint64_t>(total - done, bits < 64 ? 2000 : 40000);
    SCOPED_TRACE(testing::Message() << "episode " << episode << ", " << bits << " bits, seed " << seed);
    d.Episode(bits, ops);
    if (HasFatalFailure()) return;
    done += ops;
  }
  EXPECT_GE(d.Operations(), total);
  // Only after all episodes, since no single one need show every change of form. A very small
  // ZK_BITMAP_FUZZ_OPS can fail here without any disagreement.
  d.ReportTransitions();
}

}  // namespace
