/*
 * Keeps a large bit map as an array of equal blocks, each in one of four forms: all clear, all
 * set, a sorted list of runs of set bits, or raw 64-bit words. Change cuts a range into blocks and
 * BlockChange picks the new form: a uniform block becomes a run list, a list that needs a 126th
 * run becomes raw, and a block whose bits turn equal becomes uniform and gives its memory back.
 * Queries first use the four bounds kept with each block (first and last set and clear bit) and
 * search a block only between them. So each change must leave bounds, cached set count and memory
 * totals in step, which IsConsistent checks.
 */
#include "foundation/bitmap_store.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/debug_log.h"

namespace {

// The run-list form: a 512-byte buffer with the run count at byte 2 and up to 125 runs from byte 12,
// sorted, disjoint and never touching (a run always ends at a clear bit or the block's end).
struct Run {
  std::uint16_t first;
  // A run covers first .. first + length - 1, so {10, 5} stands for bits 10 to 14. Slots past the
  // count hold {0, 0}.
  std::uint16_t length;
};
struct RunList {
  std::uint16_t reserved0;
  std::uint16_t count;
  std::uint8_t reserved[8];
  // Code that shortens the list must zero the slots it frees, because IsConsistent rejects a block
  // with leftovers past the count.
  Run runs[125];
};
// Blocks are allocated, copied and counted by kRunListBytes but read through this struct, so the
// two must agree: 2 + 2 + 8 + 125 * 4 = 512.
static_assert(sizeof(RunList) == BitmapStore::kRunListBytes);

constexpr std::uint32_t kMaxRuns = 125;
// Bits stored from bytes keep the run-list form up to this many runs and go raw above it.
constexpr std::uint32_t kStoreRunLimit = 115;
// Marks "no such bit" both in 32-bit results and in the 16-bit bounds of a block, so it must fit
// in 16 bits and differ from every valid offset.
constexpr std::uint32_t kNone = BitmapBlock::kNone;

using Word = std::uint64_t;
// BlockStoreBits and BlockGetBits copy whole words from and to the byte image unchanged. Bit i %
// 64 of word i / 64 is bit i % 8 of byte i / 8 only on a little-endian machine.
constexpr std::uint32_t kWordBits = 64;

// One past the run's last bit, added in 32 bits so that the sum cannot wrap in 16.
std::uint32_t RunEnd(const Run& r) { return std::uint32_t{r.first} + r.length; }
RunList* Runs(const BitmapBlock& b) { return static_cast<RunList*>(b.m_blockMemory); }
Word* Words(const BitmapBlock& b) { return static_cast<Word*>(b.m_blockMemory); }
// Rounds up: 64 bits take one word, 65 take two.
std::uint32_t WordCount(std::uint32_t bits) { return (bits + kWordBits - 1) / kWordBits; }

// The first run that ends after the bit (contains it or lies wholly beyond it).
std::uint32_t RunEndingAfter(const RunList& l, std::uint32_t bit) {
  // Runs are sorted and disjoint, so their ends ascend as well and can be searched by halves. With
  // runs [10,20) and [30,40), bit 19 gives 0, bit 20 gives 1 and bit 40 gives 2, the count,
  // meaning none.
  return static_cast<std::uint32_t>(
      std::upper_bound(l.runs, l.runs + l.count, bit, [](std::uint32_t v, const Run& r) { return v < RunEnd(r); }) -
      l.runs);
}
// The first run that starts at or after the bit.
std::uint32_t RunStartingFrom(const RunList& l, std::uint32_t bit) {
  // With runs [10,20) and [30,40), bit 10 gives 0, bit 11 gives 1 and bit 31 gives 2. A run that
  // merely contains the bit is passed over, unlike in RunEndingAfter.
  return static_cast<std::uint32_t>(
      std::lower_bound(l.runs, l.runs + l.count, bit, [](const Run& r, std::uint32_t v) { return r.first < v; }) -
      l.runs);
}

// RunEndingAfter for a run-list block, tried first at the run last found and the one after it
// (searches and changes in order stay there), which it then remembers.
std::uint32_t RunNear(const BitmapBlock& b, const RunList& l, std::uint32_t bit) {
  // True when k is exactly what RunEndingAfter would return: run k ends after the bit and run k -
  // 1 does not. The test against the count comes first, so a hint left over from a longer list is
  // rejected before a slot is read.
  auto fits = [&](std::uint32_t k) {
    return k <= l.count && (k == l.count || RunEnd(l.runs[k]) > bit) && (k == 0 || RunEnd(l.runs[k - 1]) <= bit);
  };
  std::uint32_t i = b.runHint;
  if (!fits(i)) i = fits(i + 1) ? i + 1 : RunEndingAfter(l, bit);
  // The count itself is a valid answer but names no run, so it is not remembered. The hint is
  // written even through a const block: queries move it too.
  if (i < l.count) b.runHint = static_cast<std::uint16_t>(i);
  return i;
}

// Raw blocks: bits at or beyond the block's valid bits are always 0.
std::uint32_t RawNext(const Word* w, std::uint32_t from, std::uint32_t valid, bool set) {
  if (from >= valid) return kNone;
  // Inverting the words turns a search for a clear bit into a search for a set one, so one loop
  // serves both.
  const Word flip = set ? 0 : ~Word{0};
  std::uint32_t i = from / kWordBits;
  const std::uint32_t n = WordCount(valid);
  // Drops the bits below the start in the first word. From 70, the search begins in word 1 with
  // its low 6 bits masked off.
  Word x = (w[i] ^ flip) & (~Word{0} << (from % kWordBits));
  while (x == 0) {
    if (++i >= n) return kNone;
    x = w[i] ^ flip;
  }
  const std::uint32_t r = i * kWordBits + static_cast<std::uint32_t>(std::countr_zero(x));
  // The zero bits past the valid end look clear when searching for clear bits, so a hit there
  // means there was none.
  return r < valid ? r : kNone;
}

// The last set (clear) bit strictly below the given one.
std::uint32_t RawPrev(const Word* w, std::uint32_t below, bool set) {
  if (below == 0) return kNone;
  const Word flip = set ? 0 : ~Word{0};
  const std::uint32_t b = below - 1;
  std::uint32_t i = b / kWordBits;
  // Keeps the bits up to and including below - 1. For below = 70, b is 69 and the shift is 58,
  // which leaves bits 0 to 5 of word 1, that is 64 to 69. The caller keeps below within the valid
  // bits, so no check against the block's end is needed.
  Word x = (w[i] ^ flip) & (~Word{0} >> (kWordBits - 1 - b % kWordBits));
  while (x == 0) {
    if (i == 0) return kNone;
    x = w[--i] ^ flip;
  }
  return i * kWordBits + kWordBits - 1 - static_cast<std::uint32_t>(std::countl_zero(x));
}

void RawFill(Word* w, std::uint32_t start, std::uint32_t end, bool set) {
  if (start >= end) return;
  std::uint32_t i = start / kWordBits;
  const std::uint32_t last = (end - 1) / kWordBits;
  const Word head = ~Word{0} << (start % kWordBits);
  // Working from end - 1 keeps the shift between 0 and 63 when the end falls on a word edge: an
  // end of 128 gives a full mask for word 1, and an end of 70 gives bits 0 to 5.
  const Word tail = ~Word{0} >> (kWordBits - 1 - (end - 1) % kWordBits);
  // Within one word both masks apply together: [10,20) gives bits 10 to 19. Filling by head and
  // tail separately would spill over the range.
  if (i == last) {
    w[i] = set ? w[i] | (head & tail) : w[i] & ~(head & tail);
    return;
  }
  w[i] = set ? w[i] | head : w[i] & ~head;
  for (++i; i < last; ++i) w[i] = set ? ~Word{0} : 0;
  w[last] = set ? w[last] | tail : w[last] & ~tail;
}

std::uint32_t RawCount(const Word* w, std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  if (start >= end) return 0;
  std::uint32_t i = start / kWordBits;
  const std::uint32_t last = (end - 1) / kWordBits;
  const Word head = ~Word{0} << (start % kWordBits);
  const Word tail = ~Word{0} >> (kWordBits - 1 - (end - 1) % kWordBits);
  if (i == last) return static_cast<std::uint32_t>(std::popcount(w[i] & head & tail));
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(w[i] & head));
  // The limit only stops the loop between words, so the result may exceed it: a full first word
  // gives 64 even for a limit of 10. GetSetCount cuts the total down at the end.
  for (++i; i < last && n < limit; ++i) n += static_cast<std::uint32_t>(std::popcount(w[i]));
  if (i == last) n += static_cast<std::uint32_t>(std::popcount(w[last] & tail));
  return n;
}

// Sets bits [start, end) of a byte image.
void ByteFill(std::uint8_t* p, std::uint32_t start, std::uint32_t end) {
  // Single bits up to a byte edge, then whole bytes, then the remaining bits. For [5,20) bits 5 to
  // 7 go singly, byte 1 by memset, and 16 to 19 singly. Bits are only added, so the caller clears
  // the buffer beforehand.
  while (start < end && start % 8 != 0) {
    p[start / 8] |= static_cast<std::uint8_t>(1u << (start % 8));
    ++start;
  }
  const std::uint32_t wholeEnd = end & ~7u;
  if (start < wholeEnd) {
    std::memset(p + start / 8, 0xFF, (wholeEnd - start) / 8);
    start = wholeEnd;
  }
  for (; start < end; ++start) p[start / 8] |= static_cast<std::uint8_t>(1u << (start % 8));
}

// Bounds of a run-list block, from its first and last runs.
void RunBounds(BitmapBlock& b) {
  // Needs at least one run and at least one clear bit in the block; a full or empty list would
  // give bounds that are no valid offsets. Callers turn such blocks uniform before they come here.
  const RunList& l = *Runs(b);
  const Run& first = l.runs[0];
  const Run& last = l.runs[l.count - 1];
  b.firstSet = first.first;
  b.lastSet = static_cast<std::uint16_t>(RunEnd(last) - 1);
  // Runs never touch, so the bit just after the first run is clear. With 100 valid bits and runs
  // [0,10) and [50,100) the first clear bit is 10 and the last is 49.
  b.firstClear = static_cast<std::uint16_t>(first.first > 0 ? 0 : RunEnd(first));
  b.lastClear = static_cast<std::uint16_t>(RunEnd(last) < b.validBits ? b.validBits - 1u : last.first - 1u);
}

void RawBounds(BitmapBlock& b) {
  // Searches from both ends of the block. A block with no bit of one value gets kNone in that pair
  // of bounds, which CutBlock uses to find blocks that became uniform.
  const Word* w = Words(b);
  b.firstSet = static_cast<std::uint16_t>(RawNext(w, 0, b.validBits, true));
  b.lastSet = static_cast<std::uint16_t>(RawPrev(w, b.validBits, true));
  b.firstClear = static_cast<std::uint16_t>(RawNext(w, 0, b.validBits, false));
  b.lastClear = static_cast<std::uint16_t>(RawPrev(w, b.validBits, false));
}

bool MissingMemory(const BitmapBlock& b, const char* operation) {
  // Uniform forms own no memory, so a null pointer is normal there. For the other two forms
  // callers treat the block as having no answer, and BlockChange returns an error.
  if (b.m_blockMemory || b.form < BITMAP_SET_RUN_LIST) return false;
  DbgPrint(b.form == BITMAP_SET_RUN_LIST ? "%s - Error: SET_RUN_LIST m_blockMemory is NULL\n"
                                         : "%s - Error: BIT_FIELDS m_blockMemory is NULL\n",
           operation);
  return true;
}

// ---- Block queries (offsets within the block) ----

bool BlockIsSet(const BitmapBlock& b, std::uint32_t bit) {
  switch (b.form) {
    case BITMAP_ALL_SET: return true;
    case BITMAP_ALL_CLEAR: return false;
    default: break;
  }
  if (MissingMemory(b, "IsSet")) return false;
  // The bounds settle these cases without touching the block's memory: outside the set bounds the
  // bit is clear, and outside the clear bounds it is set.
  if (bit < b.firstSet || bit > b.lastSet) return false;
  if (bit < b.firstClear || bit > b.lastClear) return true;
  if (b.form == BITMAP_BIT_FIELDS) return (Words(b)[bit / kWordBits] >> (bit % kWordBits)) & 1;
  const RunList& l = *Runs(b);
  const std::uint32_t i = RunNear(b, l, bit);
  // The run found ends after the bit, so the bit is set exactly when the run also starts at or
  // before it.
  return i < l.count && l.runs[i].first <= bit;
}

std::uint32_t BlockNextSet(const BitmapBlock& b, std::uint32_t from) {
  switch (b.form) {
    case BITMAP_ALL_SET: return from;
    case BITMAP_ALL_CLEAR: return kNone;
    default: break;
  }
  if (MissingMemory(b, "GetNextSet") || from > b.lastSet) return kNone;
  // Up to the first set bit the bound is the answer, so the search below runs only strictly
  // between the bounds.
  if (from <= b.firstSet) return b.firstSet;
  if (b.form == BITMAP_BIT_FIELDS) return RawNext(Words(b), from, b.validBits, true);
  const RunList& l = *Runs(b);
  const std::uint32_t i = RunNear(b, l, from);
  // Inside a run the start bit itself is the answer, in a gap it is the next run's first bit. With
  // runs [10,20) and [30,40), 15 gives 15 and 22 gives 30.
  return i < l.count ? std::max<std::uint32_t>(from, l.runs[i].first) : kNone;
}

std::uint32_t BlockNextClear(const BitmapBlock& b, std::uint32_t from) {
  switch (b.form) {
    case BITMAP_ALL_SET: return kNone;
    case BITMAP_ALL_CLEAR: return from;
    default: break;
  }
  if (MissingMemory(b, "GetNextClear") || from > b.lastClear) return kNone;
  if (from <= b.firstClear) return b.firstClear;
  if (b.form == BITMAP_BIT_FIELDS) return RawNext(Words(b), from, b.validBits, false);
  const RunList& l = *Runs(b);
  const std::uint32_t i = RunNear(b, l, from);
  // Within a run the next clear bit is the run's end, since runs never touch; a run that reaches
  // the block's end has none after it.
  if (i < l.count && l.runs[i].first <= from) return RunEnd(l.runs[i]) < b.validBits ? RunEnd(l.runs[i]) : kNone;
  return from;
}

// The last set bit strictly below the given one (1 .. valid bits).
std::uint32_t BlockPrevSet(const BitmapBlock& b, std::uint32_t below) {
  switch (b.form) {
    case BITMAP_ALL_SET: return below - 1;
    case BITMAP_ALL_CLEAR: return kNone;
    default: break;
  }
  if (MissingMemory(b, "GetPrevSet") || below <= b.firstSet) return kNone;
  if (below > b.lastSet) return b.lastSet;
  if (b.form == BITMAP_BIT_FIELDS) return RawPrev(Words(b), below, true);
  const RunList& l = *Runs(b);
  const std::uint32_t j = RunStartingFrom(l, below);  // j >= 1: run 0 starts at firstSet < below
  // The run may reach past the limit. For run [10,30), below = 20 gives 19 and below = 40 gives
  // 29.
  return std::min(below - 1, RunEnd(l.runs[j - 1]) - 1);
}

std::uint32_t BlockPrevClear(const BitmapBlock& b, std::uint32_t below) {
  switch (b.form) {
    case BITMAP_ALL_SET: return kNone;
    case BITMAP_ALL_CLEAR: return below - 1;
    default: break;
  }
  if (MissingMemory(b, "GetPrevClear") || below <= b.firstClear) return kNone;
  if (below > b.lastClear) return b.lastClear;
  if (b.form == BITMAP_BIT_FIELDS) return RawPrev(Words(b), below, false);
  const RunList& l = *Runs(b);
  const std::uint32_t bit = below - 1;
  const std::uint32_t i = RunEndingAfter(l, bit);
  // Runs never touch, so the bit before a run is clear; firstClear < below keeps it above 0.
  if (i < l.count && l.runs[i].first <= bit) return l.runs[i].first - 1u;
  return bit;
}

std::uint32_t BlockSetCount(const BitmapBlock& b) {
  switch (b.form) {
    case BITMAP_ALL_SET: return b.validBits;
    case BITMAP_ALL_CLEAR: return 0;
    default: break;
  }
  // The count is worked out at most once between changes. Bulk changes mark it stale; single-bit
  // changes adjust a fresh count by one.
  if (!b.countStale) return b.setCount;
  std::uint32_t n = 0;
  if (MissingMemory(b, "GetSetCount")) {
    n = 0;
  } else if (b.form == BITMAP_SET_RUN_LIST) {
    const RunList& l = *Runs(b);
    for (std::uint32_t i = 0; i < l.count; ++i) n += l.runs[i].length;
  } else {
    // Words outside the set bounds hold no set bits, so only the part between them is read; ~0u
    // means no limit.
    n = RawCount(Words(b), b.firstSet, b.lastSet + 1u, ~0u);
  }
  b.setCount = static_cast<std::uint16_t>(n);
  b.countStale = 0;
  return n;
}

// Set bits in [start, end) of a block, counting no further than the limit.
std::uint32_t BlockCountRange(const BitmapBlock& b, std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  // A whole block can use the cached count, which saves a scan when a long range covers many
  // blocks.
  if (start == 0 && end == b.validBits) return BlockSetCount(b);
  switch (b.form) {
    // The limit is not applied here; GetSetCount cuts its total to it.
    case BITMAP_ALL_SET: return end - start;
    case BITMAP_ALL_CLEAR: return 0;
    default: break;
  }
  if (MissingMemory(b, "GetSetCount")) return 0;
  // Narrowing the range to the set bounds skips empty ends, and an empty range after this means
  // that no bit in it is set.
  start = std::max<std::uint32_t>(start, b.firstSet);
  end = std::min<std::uint32_t>(end, b.lastSet + 1u);
  if (start >= end) return 0;
  if (b.form == BITMAP_BIT_FIELDS) return RawCount(Words(b), start, end, limit);
  const RunList& l = *Runs(b);
  std::uint32_t n = 0;
  // Starts at the first run that reaches past the start and clips each run to the range: run
  // [10,30) seen through [15,18) adds 3.
  for (std::uint32_t i = RunEndingAfter(l, start); i < l.count && l.runs[i].first < end && n < limit; ++i)
    n += std::min(end, RunEnd(l.runs[i])) - std::max<std::uint32_t>(start, l.runs[i].first);
  return n;
}

}  // namespace

// ---- Store ----

BitmapStore::~BitmapStore() { Release(); }

void BitmapStore::AddMemory(std::uint32_t bytes) {
  currentMemory_ += bytes;
  // The peak only rises here; Release sets it back to the size of an empty store.
  peakMemory_ = std::max(peakMemory_, currentMemory_);
}

void BitmapStore::RemoveMemory(std::uint32_t bytes) { currentMemory_ -= bytes; }

void BitmapStore::FreeBlockMemory(BitmapBlock& b) {
  if (!b.m_blockMemory) return;
  // The size comes from the form, so this must run while the block still has the form its memory
  // was allocated for. Callers set the new form afterwards.
  RemoveMemory(b.form == BITMAP_SET_RUN_LIST ? kRunListBytes : kRawBytes);
  zkFreeMemory(b.m_blockMemory);
}

void BitmapStore::MakeUniform(BitmapBlock& b, BITMAP_BLOCK_FORM form) {
  // Frees before the form changes, since the amount taken off the total depends on the old form.
  FreeBlockMemory(b);
  if (b.form != form) ++b.formChanges;
  b.form = form;
  const std::uint16_t last = static_cast<std::uint16_t>(b.validBits - 1);
  if (form == BITMAP_ALL_SET) {
    // A uniform block has no bit of the other value, so that pair of bounds is kNone. The bounds
    // and the count depend on validBits, so resizing calls this again even when the form stays the
    // same.
    b.firstSet = 0, b.lastSet = last, b.firstClear = b.lastClear = BitmapBlock::kNone;
    b.setCount = b.validBits;
  } else {
    b.firstClear = 0, b.lastClear = last, b.firstSet = b.lastSet = BitmapBlock::kNone;
    b.setCount = 0;
  }
  b.countStale = 0;
  b.runHint = 0;
}

void BitmapStore::Release() {
  // Block memory goes first, because the records that point to it live in the array freed next.
  for (std::uint32_t i = 0; i < blockCount_; ++i) FreeBlockMemory(blocks_[i]);
  if (blocks_) zkFreeMemory(blocks_);
  blockCount_ = blockCapacity_ = 0;
  totalBits_ = 0;
  options_ = 0;
  currentMemory_ = peakMemory_ = kStoreBytes;
}

ZKRESULT BitmapStore::GrowBlockArray(std::uint32_t count) {
  // Shrinking keeps the array, so later growth within the old capacity needs no allocation.
  if (count <= blockCapacity_) return ZK_OK;
  void* memory = nullptr;
  if (zkGetMemory(std::size_t{count} * sizeof(BitmapBlock), &memory) != ZK_OK) return ERR_OUT_OF_MEMORY;
  auto* grown = static_cast<BitmapBlock*>(memory);
  // The records are moved byte for byte, so ownership of each block's memory passes to the new
  // array and only the old array is freed. References to blocks taken before this call no longer
  // hold. The slots past blockCount_ are left unset for the caller to fill.
  if (blockCount_) std::memcpy(grown, blocks_, std::size_t{blockCount_} * sizeof(BitmapBlock));
  if (blocks_) zkFreeMemory(blocks_);
  blocks_ = grown;
  blockCapacity_ = count;
  return ZK_OK;
}

ZKRESULT BitmapStore::Create(std::uint32_t bits, bool value) {
  ZKRESULT r = ZK_OK;
  if (bits == 0 || bits > BITMAP_MAX_BITS) r = ERR_BITMAP_BAD_BIT_COUNT;
  else if (IsCreated()) r = ERR_BITMAP_ALREADY_CREATED;
  else {
    // Rounds up with a remainder test instead of adding BITMAP_BLOCK_BITS - 1 first, which could
    // wrap for sizes near the top of the 32-bit range.
    const std::uint32_t count = bits / BITMAP_BLOCK_BITS + (bits % BITMAP_BLOCK_BITS ? 1 : 0);
    r = GrowBlockArray(count);
    if (r == ZK_OK) {
      for (std::uint32_t i = 0; i < count; ++i) {
        BitmapBlock& b = blocks_[i];
        // The array comes from plain memory, so the record is reset before MakeUniform reads its
        // memory pointer and form.
        b = BitmapBlock{};
        b.validBits = static_cast<std::uint16_t>(std::min(BITMAP_BLOCK_BITS, bits - i * BITMAP_BLOCK_BITS));
        b.form = value ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR;
        MakeUniform(b, value ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR);
        // The block's first form does not count as a change.
        b.formChanges = 0;
      }
      blockCount_ = count;
      totalBits_ = bits;
      options_ = value ? kOptionCreatedSet : 0;
      AddMemory(count * (kBlockPointerBytes + kBlockRecordBytes));
    }
  }
  if (r != ZK_OK) DbgPrint("Bitmap Create - Error %d\n", r);
  return r;
}

ZKRESULT BitmapStore::CopyFrom(const BitmapStore& other) {
  // Without this test Release would destroy the source before it is read.
  if (&other == this) return ZK_OK;
  Release();
  if (!other.IsCreated()) return ZK_OK;
  if (GrowBlockArray(other.blockCount_) != ZK_OK) return ERR_OUT_OF_MEMORY;
  // For now each record still points at the other store's memory. The loop below replaces these
  // pointers one by one, and no Release may run while a borrowed pointer remains.
  std::memcpy(blocks_, other.blocks_, std::size_t{other.blockCount_} * sizeof(BitmapBlock));
  blockCount_ = other.blockCount_;
  totalBits_ = other.totalBits_;
  options_ = other.options_;
  AddMemory(blockCount_ * (kBlockPointerBytes + kBlockRecordBytes));
  for (std::uint32_t i = 0; i < blockCount_; ++i) {
    BitmapBlock& b = blocks_[i];
    if (!b.m_blockMemory) continue;
    const std::uint32_t size = b.form == BITMAP_SET_RUN_LIST ? kRunListBytes : kRawBytes;
    void* copy = nullptr;
    if (zkGetMemory(size, &copy) != ZK_OK) {
      // Blocks from here on still point at the other store's memory: forget them before releasing.
      for (std::uint32_t k = i; k < blockCount_; ++k) blocks_[k].m_blockMemory = nullptr;
      Release();
      return ERR_OUT_OF_MEMORY;
    }
    std::memcpy(copy, b.m_blockMemory, size);
    b.m_blockMemory = copy;
    // Counted only once the copy is owned, so that a Release after a later failure takes off what
    // was added.
    AddMemory(size);
  }
  return ZK_OK;
}

BITMAP_BLOCK_FORM BitmapStore::GetBlockForm(std::uint32_t block) const {
  return block < blockCount_ ? static_cast<BITMAP_BLOCK_FORM>(blocks_[block].form) : BITMAP_ALL_CLEAR;
}

// ---- Bytes in and out ----

ZKRESULT BitmapStore::BlockStoreBits(BitmapBlock& b, const std::uint8_t* bytes) {
  // No bytes stand for all zeros.
  if (!bytes) {
    MakeUniform(b, BITMAP_ALL_CLEAR);
    return ZK_OK;
  }
  const std::uint32_t valid = b.validBits;
  const std::uint32_t words = WordCount(valid);
  // Holds one run more than the limit. Past that the runs are counted but not kept, since the
  // block goes raw and needs just the first run and the ends noted by endRun.
  Run runs[kStoreRunLimit + 1];
  std::uint32_t runCount = 0, runStart = 0;
  std::uint32_t firstEnd = 0, lastStart = 0, lastEnd = 0;
  bool inRun = false;
  auto endRun = [&](std::uint32_t end) {
    if (runCount < kStoreRunLimit + 1) runs[runCount] = {static_cast<std::uint16_t>(runStart), static_cast<std::uint16_t>(end - runStart)};
    if (runCount == 0) firstEnd = end;
    ++runCount;
    // Noted for every run, stored or not, because the bounds of a raw block are derived from them
    // further down.
    lastStart = runStart, lastEnd = end;
    inRun = false;
  };
  for (std::uint32_t i = 0; i < words; ++i) {
    Word x;
    // memcpy allows a source at any alignment. Whole words are read even when the valid bits end
    // earlier, so the buffer must cover the full last word; StoreBits passes whole blocks.
    std::memcpy(&x, bytes + i * sizeof(Word), sizeof(Word));
    // Drops the bits past the valid end: with 70 valid bits the shift is 58 and the last word
    // keeps its low 6.
    if (i == words - 1 && valid % kWordBits) x &= ~Word{0} >> (kWordBits - valid % kWordBits);
    if (x == (inRun ? ~Word{0} : 0)) continue;  // no change of state in this word
    std::uint32_t p = 0;
    while (p < kWordBits) {
      // Looks for the next change of state from p on: a set bit outside a run, a clear bit inside
      // one. Word 0x3C starts a run at p = 2, then the inverted rest has 4 zeros, so the run ends
      // at 6 and is [2,6). Nothing left means that the state carries over into the next word.
      const Word rest = (inRun ? ~x : x) >> p;
      if (rest == 0) break;
      p += static_cast<std::uint32_t>(std::countr_zero(rest));
      if (inRun) endRun(i * kWordBits + p);
      else runStart = i * kWordBits + p, inRun = true;
    }
  }
  // A run still open after the last word ends with the block.
  if (inRun) endRun(valid);

  if (runCount == 0) {
    MakeUniform(b, BITMAP_ALL_CLEAR);
  } else if (runCount == 1 && runs[0].first == 0 && runs[0].length == valid) {
    MakeUniform(b, BITMAP_ALL_SET);
  } else {
    // Runs 116 to 125 would fit a list but go raw, so a list made here has at least 10 free slots
    // for later changes.
    const bool raw = runCount > kStoreRunLimit;
    const std::uint32_t size = raw ? kRawBytes : kRunListBytes;
    void* memory = nullptr;
    // The old contents are still in place, so a failure leaves the block as it was.
    if (zkGetMemory(size, &memory) != ZK_OK) {
      DbgPrint("Bitmap StoreBits - Error %d\n", ERR_OUT_OF_MEMORY);
      return ERR_OUT_OF_MEMORY;
    }
    // Zeroes the unused run slots, or in raw form the bits past the copied bytes; both are
    // required to stay 0.
    std::memset(memory, 0, size);
    if (raw) {
      std::memcpy(memory, bytes, (valid + 7) / 8);
      // The last byte copied may carry bits past the valid end. They are cleared here because
      // counts, bounds and BlockGetBits rely on zeros there.
      RawFill(static_cast<Word*>(memory), valid, words * kWordBits, false);
    } else {
      auto* l = static_cast<RunList*>(memory);
      l->count = static_cast<std::uint16_t>(runCount);
      std::memcpy(l->runs, runs, runCount * sizeof(Run));
    }
    AddMemory(size);  // the old and the new data are held at once for a moment
    // Must come before the new pointer and form are set, as it reads the old ones.
    FreeBlockMemory(b);
    b.m_blockMemory = memory;
    b.form = raw ? BITMAP_BIT_FIELDS : BITMAP_SET_RUN_LIST;
    b.firstSet = runs[0].first;
    b.lastSet = static_cast<std::uint16_t>(lastEnd - 1);
    b.firstClear = static_cast<std::uint16_t>(runs[0].first > 0 ? 0 : firstEnd);
    // When the last run reaches the end, the bit before it is the last clear one. That bit exists,
    // because a single run over the whole block was made uniform above.
    b.lastClear = static_cast<std::uint16_t>(lastEnd < valid ? valid - 1 : lastStart - 1);
    b.runHint = 0;
  }
  ++b.formChanges;
  b.countStale = 1;
  return ZK_OK;
}

void BitmapStore::BlockGetBits(const BitmapBlock& b, std::uint8_t* bytes) const {
  if (b.form == BITMAP_BIT_FIELDS && b.m_blockMemory) {
    // Bits past the valid end are 0 in the raw form, so the copy needs no masking. The target must
    // have room for a whole block.
    std::memcpy(bytes, b.m_blockMemory, kRawBytes);
    return;
  }
  // Also the answer for a clear block, and for a block whose memory is missing.
  std::memset(bytes, 0, kRawBytes);
  if (b.form == BITMAP_ALL_SET) {
    ByteFill(bytes, 0, b.validBits);
  } else if (b.form == BITMAP_SET_RUN_LIST && !MissingMemory(b, "GetBits")) {
    const RunList& l = *Runs(b);
    for (std::uint32_t i = 0; i < l.count; ++i) ByteFill(bytes, l.runs[i].first, RunEnd(l.runs[i]));
  }
}

ZKRESULT BitmapStore::StoreBits(std::uint32_t firstBlock, const void* bytes, std::uint32_t size) {
  ZKRESULT r = ZK_OK;
  const std::uint32_t count = size / BITMAP_BLOCK_BYTES;
  if (size % BITMAP_BLOCK_BYTES) r = ERR_BITMAP_BAD_BUFFER_SIZE;
  else if (firstBlock > blockCount_ || count > blockCount_ - firstBlock) r = ERR_BITMAP_OUT_OF_RANGE;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // Stops at the first error; blocks stored before it keep their new contents.
  for (std::uint32_t i = 0; r == ZK_OK && i < count; ++i)
    r = BlockStoreBits(blocks_[firstBlock + i], p ? p + std::size_t{i} * BITMAP_BLOCK_BYTES : nullptr);
  if (r != ZK_OK) DbgPrint("Bitmap StoreBits - Error %d\n", r);
  return r;
}

ZKRESULT BitmapStore::GetBits(std::uint32_t firstBlock, void* bytes, std::uint32_t size, bool release) {
  ZKRESULT r = ZK_OK;
  const std::uint32_t count = size / BITMAP_BLOCK_BYTES;
  if (size % BITMAP_BLOCK_BYTES) r = ERR_BITMAP_BAD_BUFFER_SIZE;
  else if (!bytes) r = ERR_BAD_POINTER;
  else if (firstBlock > blockCount_ || count > blockCount_ - firstBlock) r = ERR_BITMAP_OUT_OF_RANGE;
  if (r != ZK_OK) {
    DbgPrint("Bitmap GetBits - Error %d\n", r);
    return r;
  }
  auto* p = static_cast<std::uint8_t*>(bytes);
  // With release set, each block is cleared as soon as it has been copied, so the store gives up
  // its memory while the caller reads it out.
  for (std::uint32_t i = 0; i < count; ++i) {
    BitmapBlock& b = blocks_[firstBlock + i];
    BlockGetBits(b, p + std::size_t{i} * BITMAP_BLOCK_BYTES);
    if (release) MakeUniform(b, BITMAP_ALL_CLEAR);
  }
  return ZK_OK;
}

// ---- Set and clear ----

ZKRESULT BitmapStore::RunListToRaw(BitmapBlock& b) {
  void* memory = nullptr;
  if (zkGetMemory(kRawBytes, &memory) != ZK_OK) return ERR_OUT_OF_MEMORY;
  std::memset(memory, 0, kRawBytes);
  const RunList& l = *Runs(b);
  for (std::uint32_t i = 0; i < l.count; ++i) RawFill(static_cast<Word*>(memory), l.runs[i].first, RunEnd(l.runs[i]), true);
  // The bits stay the same, so the bounds and the cached count need no update. The run list is
  // read for the last time above; FreeBlockMemory ends its life.
  AddMemory(kRawBytes);
  FreeBlockMemory(b);
  b.m_blockMemory = memory;
  b.form = BITMAP_BIT_FIELDS;
  ++b.formChanges;
  return ZK_OK;
}

ZKRESULT BitmapStore::AddRange(BitmapBlock& b, std::uint32_t start, std::uint32_t end) {
  RunList& l = *Runs(b);
  // Runs i .. j-1 overlap or touch [start, end) and melt into one run with it.
  const std::uint32_t i = static_cast<std::uint32_t>(
      std::lower_bound(l.runs, l.runs + l.count, start, [](const Run& r, std::uint32_t v) { return RunEnd(r) < v; }) -
      l.runs);
  // A run that merely touches the range counts as met at both ends. With runs [0,10), [20,30) and
  // [50,60), setting [10,25) gives i = 0 and j = 2.
  const std::uint32_t j = static_cast<std::uint32_t>(
      std::upper_bound(l.runs, l.runs + l.count, end, [](std::uint32_t v, const Run& r) { return v < r.first; }) -
      l.runs);
  if (i == j) {
    // A 126th run does not fit. After the conversion the list reference is dead, so the change
    // starts again through BlockChange, which now takes the raw path.
    if (l.count == kMaxRuns) {
      ZKRESULT r = RunListToRaw(b);
      if (r != ZK_OK) {
        DbgPrint("AddRange - Error %d\n", r);
        return r;
      }
      return BlockChange(b, start, end, true);
    }
    std::memmove(l.runs + i + 1, l.runs + i, (l.count - i) * sizeof(Run));
    l.runs[i] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start)};
    ++l.count;
  } else {
    // Continuing that example, the merged run is [0,30), [50,60) moves from slot 2 to slot 1, and
    // the count becomes 3 - (2 - 0 - 1) = 2.
    const std::uint32_t first = std::min<std::uint32_t>(start, l.runs[i].first);
    const std::uint32_t last = std::max(end, RunEnd(l.runs[j - 1]));
    l.runs[i] = {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last - first)};
    std::memmove(l.runs + i + 1, l.runs + j, (l.count - j) * sizeof(Run));
    const std::uint32_t count = l.count - (j - i - 1);
    std::memset(l.runs + count, 0, (l.count - count) * sizeof(Run));  // unused slots stay zero
    l.count = static_cast<std::uint16_t>(count);
  }
  // BlockChange has already handled ranges that cover every clear bit, so one remains and the
  // bounds are well defined.
  RunBounds(b);
  b.countStale = 1;
  return ZK_OK;
}

ZKRESULT BitmapStore::DeleteRange(BitmapBlock& b, std::uint32_t start, std::uint32_t end) {
  RunList& l = *Runs(b);
  const std::uint32_t i = RunEndingAfter(l, start);
  const std::uint32_t j = RunStartingFrom(l, end);
  // No run reaches into the range, so there is nothing to clear.
  if (i >= j) return ZK_OK;
  Run keep[2];
  std::uint32_t k = 0;
  // Up to two pieces survive: the part of the first run before the range and the part of the last
  // run after it. Clearing [15,20) in run [10,30) keeps {10, 5} and {20, 10}.
  if (l.runs[i].first < start) keep[k++] = {l.runs[i].first, static_cast<std::uint16_t>(start - l.runs[i].first)};
  if (RunEnd(l.runs[j - 1]) > end) keep[k++] = {static_cast<std::uint16_t>(end), static_cast<std::uint16_t>(RunEnd(l.runs[j - 1]) - end)};
  // The count grows only when the range lies strictly inside a single run and splits it in two;
  // that is how a full list can overflow.
  const std::uint32_t count = l.count - (j - i) + k;
  if (count > kMaxRuns) {
    ZKRESULT r = RunListToRaw(b);
    if (r != ZK_OK) {
      DbgPrint("Bitmap DeleteRange - Error %d\n", r);
      return r;
    }
    return BlockChange(b, start, end, false);
  }
  // The tail moves before the pieces are written, or a second piece could overwrite the run next
  // in line. The pieces are copies, so the move may run over their source.
  std::memmove(l.runs + i + k, l.runs + j, (l.count - j) * sizeof(Run));
  std::copy(keep, keep + k, l.runs + i);
  if (count < l.count) std::memset(l.runs + count, 0, (l.count - count) * sizeof(Run));
  l.count = static_cast<std::uint16_t>(count);
  if (count == 0) {
    MakeUniform(b, BITMAP_ALL_CLEAR);
    return ZK_OK;
  }
  RunBounds(b);
  b.runHint = 0;
  b.countStale = 1;
  return ZK_OK;
}

// Sets (or clears) bits [start, end) of a block, moving it to the form that fits.
ZKRESULT BitmapStore::BlockChange(BitmapBlock& b, std::uint32_t start, std::uint32_t end, bool set) {
  const BITMAP_BLOCK_FORM same = set ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR;
  if (b.form == same) return ZK_OK;
  if (b.form == (set ? BITMAP_ALL_CLEAR : BITMAP_ALL_SET)) {
    if (start == 0 && end == b.validBits) {
      MakeUniform(b, same);
      return ZK_OK;
    }
    // What stays set: the range itself, or what lies on either side of it.
    Run runs[2];
    std::uint32_t n = 0;
    // Setting leaves one run, the range. Clearing [3,7) in a full block of 10 bits leaves {0, 3}
    // and {7, 3}.
    if (set) runs[n++] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start)};
    if (!set && start > 0) runs[n++] = {0, static_cast<std::uint16_t>(start)};
    if (!set && end < b.validBits) runs[n++] = {static_cast<std::uint16_t>(end), static_cast<std::uint16_t>(b.validBits - end)};
    void* memory = nullptr;
    if (zkGetMemory(kRunListBytes, &memory) != ZK_OK) return ERR_OUT_OF_MEMORY;
    std::memset(memory, 0, kRunListBytes);
    auto* l = static_cast<RunList*>(memory);
    l->count = static_cast<std::uint16_t>(n);
    std::copy(runs, runs + n, l->runs);
    // A uniform block owns no memory, so there is nothing to free first.
    b.m_blockMemory = memory;
    AddMemory(kRunListBytes);
    b.form = BITMAP_SET_RUN_LIST;
    ++b.formChanges;
    RunBounds(b);
    b.runHint = 0;
    b.countStale = 1;
    return ZK_OK;
  }
  if (MissingMemory(b, set ? "Set" : "Clear")) return ERR_BITMAP_NO_BLOCK_MEMORY;
  // The bounds of the bits that would change: nothing to do outside them, a uniform block when
  // the range covers them all.
  std::uint16_t& firstChanging = set ? b.firstClear : b.firstSet;
  std::uint16_t& lastChanging = set ? b.lastClear : b.lastSet;
  // Example for setting with clear bits from 40 to 50: [10,40) changes nothing, while [30,60)
  // takes in every clear bit and makes the block all set.
  if (end <= firstChanging || start > lastChanging) return ZK_OK;
  if (start <= firstChanging && end > lastChanging) {
    MakeUniform(b, same);
    return ZK_OK;
  }
  if (b.form == BITMAP_SET_RUN_LIST) return set ? AddRange(b, start, end) : DeleteRange(b, start, end);
  Word* w = Words(b);
  RawFill(w, start, end, set);
  std::uint16_t& firstSame = set ? b.firstSet : b.firstClear;
  std::uint16_t& lastSame = set ? b.lastSet : b.lastClear;
  // The whole range now has the new value, so the bounds of that value can only widen.
  firstSame = static_cast<std::uint16_t>(std::min<std::uint32_t>(firstSame, start));
  lastSame = static_cast<std::uint16_t>(std::max<std::uint32_t>(lastSame, end - 1));
  // The old bound was overwritten, so the next bit of the other value is searched from the end of
  // the range. One exists: had the range also covered the last such bit, the block would have
  // become uniform above. For the same reason at most one of these two searches runs.
  if (firstChanging >= start && firstChanging < end) firstChanging = static_cast<std::uint16_t>(RawNext(w, end, b.validBits, !set));
  if (lastChanging >= start && lastChanging < end) lastChanging = static_cast<std::uint16_t>(RawPrev(w, start, !set));
  b.countStale = 1;
  return ZK_OK;
}

// One bit of a raw block. Crossing a bound of the other value moves that bound by a search from
// the bit outwards, so that bits changed in ascending or descending order cost a word or two each.
void BitmapStore::RawBitChange(BitmapBlock& b, std::uint32_t offset, bool set) {
  Word* w = Words(b);
  const Word mask = Word{1} << (offset % kWordBits);
  // A bit that already has the value must leave here, or the cached count below would be moved by
  // a change that did not happen.
  if (((w[offset / kWordBits] & mask) != 0) == set) return;
  std::uint16_t& firstChanging = set ? b.firstClear : b.firstSet;
  std::uint16_t& lastChanging = set ? b.lastClear : b.lastSet;
  if (offset == firstChanging && offset == lastChanging) {
    // The block's last bit of the other value: it becomes uniform and gives its memory back.
    MakeUniform(b, set ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR);
    return;
  }
  w[offset / kWordBits] = set ? w[offset / kWordBits] | mask : w[offset / kWordBits] & ~mask;
  std::uint16_t& firstSame = set ? b.firstSet : b.firstClear;
  std::uint16_t& lastSame = set ? b.lastSet : b.lastClear;
  firstSame = static_cast<std::uint16_t>(std::min<std::uint32_t>(firstSame, offset));
  lastSame = static_cast<std::uint16_t>(std::max<std::uint32_t>(lastSame, offset));
  if (offset == firstChanging) firstChanging = static_cast<std::uint16_t>(RawNext(w, offset + 1, b.validBits, !set));
  if (offset == lastChanging) lastChanging = static_cast<std::uint16_t>(RawPrev(w, offset, !set));
  // A fresh count stays exact without a scan; a stale one stays stale until it is asked for.
  if (!b.countStale) b.setCount = static_cast<std::uint16_t>(set ? b.setCount + 1 : b.setCount - 1);
}

// One bit of a run-list block, found from the run last touched: a bit at the edge of a run
// shortens or lengthens it in place, so that clearing or setting bits in order costs no search
// and no shifting of the list but when a run comes or goes. False when the change needs a new run
// and the list is full (the caller makes the block raw).
bool BitmapStore::RunListBitChange(BitmapBlock& b, std::uint32_t offset, bool set) {
  RunList& l = *Runs(b);
  std::uint32_t i = RunNear(b, l, offset);  // the first run that ends after the bit
  const bool inside = i < l.count && l.runs[i].first <= offset;
  if (inside == set) return true;  // already so
  auto removeRun = [&](std::uint32_t k) {
    // Closes the gap, then zeroes the slot freed at the end of the list.
    std::memmove(l.runs + k, l.runs + k + 1, (l.count - k - 1) * sizeof(Run));
    --l.count;
    l.runs[l.count] = {0, 0};
  };
  if (!set) {
    Run& r = l.runs[i];
    if (r.length == 1) {
      if (l.count == 1) {
        MakeUniform(b, BITMAP_ALL_CLEAR);
        return true;
      }
      removeRun(i);
    } else if (offset == r.first) {
      // Clearing the first bit of a run moves its start up and shortens it, so its end stays where
      // it was.
      ++r.first;
      --r.length;
    } else if (offset + 1 == RunEnd(r)) {
      --r.length;
    } else {
      // Returns before anything is touched, so that the caller can redo the change through the
      // general path.
      if (l.count == kMaxRuns) return false;
      // After the shift slots i and i + 1 hold the same run. Clearing 14 in [10,20) cuts the left
      // copy to {10, 4} and turns the right one into {15, 5}; the right copy still supplies the
      // old end.
      std::memmove(l.runs + i + 1, l.runs + i, (l.count - i) * sizeof(Run));
      ++l.count;
      l.runs[i].length = static_cast<std::uint16_t>(offset - r.first);
      l.runs[i + 1] = {static_cast<std::uint16_t>(offset + 1), static_cast<std::uint16_t>(RunEnd(l.runs[i + 1]) - offset - 1)};
      ++i;
    }
  } else {
    // Run i is the first that ends after the clear bit, so only run i - 1 can end at it and only
    // run i can start right after it.
    const bool joinsBefore = i > 0 && RunEnd(l.runs[i - 1]) == offset;
    const bool joinsAfter = i < l.count && l.runs[i].first == offset + 1;
    if (joinsBefore && joinsAfter) {
      // The new bit closes a gap of one: runs [10,14) and [15,20) with bit 14 become {10, 4 + 1 +
      // 5}, one run of 10. Left apart they would touch, which the list forbids.
      l.runs[i - 1].length = static_cast<std::uint16_t>(l.runs[i - 1].length + 1 + l.runs[i].length);
      removeRun(i);
      --i;
    } else if (joinsBefore) {
      ++l.runs[i - 1].length;
      --i;
    } else if (joinsAfter) {
      --l.runs[i].first;
      ++l.runs[i].length;
    } else {
      if (l.count == kMaxRuns) return false;
      std::memmove(l.runs + i + 1, l.runs + i, (l.count - i) * sizeof(Run));
      ++l.count;
      l.runs[i] = {static_cast<std::uint16_t>(offset), 1};
    }
    // Runs never touch, so a full block can only show up as one run over all valid bits. It must
    // not stay a list, since RunBounds needs a clear bit.
    if (l.count == 1 && l.runs[0].first == 0 && l.runs[0].length == b.validBits) {
      MakeUniform(b, BITMAP_ALL_SET);
      return true;
    }
  }
  RunBounds(b);
  // Removing the last run can leave i equal to the count, so the hint is held to an existing slot.
  // The list is not empty here.
  b.runHint = static_cast<std::uint16_t>(std::min<std::uint32_t>(i, l.count - 1u));
  if (!b.countStale) b.setCount = static_cast<std::uint16_t>(set ? b.setCount + 1 : b.setCount - 1);
  return true;
}

ZKRESULT BitmapStore::Change(std::uint32_t start, std::uint32_t count, bool set) {
  if (count == 1 && start < totalBits_) {
    // One bit: the common case of maps built or taken apart bit by bit.
    BitmapBlock& b = blocks_[start / BITMAP_BLOCK_BITS];
    const std::uint32_t offset = start % BITMAP_BLOCK_BITS;
    if (b.form == BITMAP_BIT_FIELDS && b.m_blockMemory) {
      RawBitChange(b, offset, set);
      return ZK_OK;
    }
    // False means a full list. The general path below then makes the block raw, and it also serves
    // uniform blocks and those without memory.
    if (b.form == BITMAP_SET_RUN_LIST && b.m_blockMemory && RunListBitChange(b, offset, set)) return ZK_OK;
  }
  ZKRESULT r = ZK_OK;
  if (start >= totalBits_) r = ERR_BITMAP_OUT_OF_RANGE;
  // The count is clipped to what is left after the start before adding, so start + count cannot
  // wrap. A count of 0 does nothing and returns ZK_OK.
  const std::uint32_t end = r == ZK_OK ? start + std::min(count, totalBits_ - start) : start;
  for (std::uint32_t bit = start; r == ZK_OK && bit < end;) {
    BitmapBlock& b = blocks_[bit / BITMAP_BLOCK_BITS];
    // The mask gives the block's first bit, which requires BITMAP_BLOCK_BITS to be a power of two.
    const std::uint32_t base = bit & ~(BITMAP_BLOCK_BITS - 1);
    const std::uint32_t stop = std::min(end - base, std::uint32_t{b.validBits});
    // An error ends the loop; blocks changed before it keep their new bits.
    r = BlockChange(b, bit - base, stop, set);
    bit = base + stop;
  }
  if (r != ZK_OK)
    DbgPrint(set ? "Bitmap Set - Error %d (StartBit = %d, Count = %d)\n" : "Bitmap Clear - Error %d (StartBit = %d, Count = %d)\n",
             r, start, count);
  return r;
}

// ---- Queries ----

// Tests of run-list blocks, and of bits past the end (which answer false, as IsSet and IsClear do).
bool BitmapStore::IsSetInBlock(std::uint32_t bit) const {
  if (bit >= totalBits_) {
    DbgPrint("IsSet - Warning: Bit out of range (Bit %d)\n", bit);
    return false;
  }
  return BlockIsSet(blocks_[bit / BITMAP_BLOCK_BITS], bit % BITMAP_BLOCK_BITS);
}

// The first set (clear) bit at or after the given one: the block of the bit from its offset, then
// every later block from its form and bounds alone.
std::uint32_t BitmapStore::Next(std::uint32_t bit, bool set) const {
  if (bit >= totalBits_) return BITMAP_NONE;
  std::uint32_t i = bit / BITMAP_BLOCK_BITS;
  const BitmapBlock& first = blocks_[i];
  const std::uint32_t r = set ? BlockNextSet(first, bit % BITMAP_BLOCK_BITS) : BlockNextClear(first, bit % BITMAP_BLOCK_BITS);
  if (r != kNone) return i * BITMAP_BLOCK_BITS + r;
  const std::uint8_t none = set ? BITMAP_ALL_CLEAR : BITMAP_ALL_SET;
  for (++i; i < blockCount_; ++i) {
    const BitmapBlock& b = blocks_[i];
    if (b.form == none) continue;
    // Blocks without the wanted value were skipped, so a uniform block here consists wholly of it
    // and its first bit is the answer.
    if (b.form <= BITMAP_ALL_SET) return i * BITMAP_BLOCK_BITS;
    // Run-list and raw blocks hold both values, so the kept bound is a hit without any search. A
    // block without memory is passed over.
    if (!MissingMemory(b, set ? "GetNextSet" : "GetNextClear")) return i * BITMAP_BLOCK_BITS + (set ? b.firstSet : b.firstClear);
  }
  return BITMAP_NONE;
}

// The last set (clear) bit strictly below min(bit, total bits), searched downwards in the same way.
std::uint32_t BitmapStore::Prev(std::uint32_t bit, bool set) const {
  const std::uint32_t bound = std::min(bit, totalBits_);
  if (bound == 0) return BITMAP_NONE;
  // Going by bound - 1 puts a bound on a block edge into the block before it, with below equal to
  // that block's full size. So below is at least 1, as the block searches require.
  std::uint32_t i = (bound - 1) / BITMAP_BLOCK_BITS;
  const std::uint32_t below = bound - i * BITMAP_BLOCK_BITS;
  const std::uint32_t r = set ? BlockPrevSet(blocks_[i], below) : BlockPrevClear(blocks_[i], below);
  if (r != kNone) return i * BITMAP_BLOCK_BITS + r;
  const std::uint8_t none = set ? BITMAP_ALL_CLEAR : BITMAP_ALL_SET;
  // Tests before it decrements, so block 0 is still visited and the unsigned index does not wrap
  // inside the loop.
  while (i-- > 0) {
    const BitmapBlock& b = blocks_[i];
    if (b.form == none) continue;
    if (b.form <= BITMAP_ALL_SET) return i * BITMAP_BLOCK_BITS + b.validBits - 1;
    if (!MissingMemory(b, set ? "GetPrevSet" : "GetPrevClear")) return i * BITMAP_BLOCK_BITS + (set ? b.lastSet : b.lastClear);
  }
  return BITMAP_NONE;
}

std::uint32_t BitmapStore::GetSetCount(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const {
  if (first >= totalBits_) {
    DbgPrint("GetSetCount 2 - Warning: Bit out of range (Bit %d)\n", first);
    return 0;
  }
  if (last >= totalBits_) {
    DbgPrint("GetSetCount - Warning: Bit out of range (Bit %d)\n", last);
    last = totalBits_ - 1;
  }
  if (limit == 0 || last < first) return 0;
  std::uint32_t n = 0;
  for (std::uint32_t bit = first; bit <= last && n < limit;) {
    const std::uint32_t i = bit / BITMAP_BLOCK_BITS;
    const std::uint32_t base = i * BITMAP_BLOCK_BITS;
    const std::uint32_t stop = std::min(last - base + 1, std::uint32_t{blocks_[i].validBits});
    // Passes on what is left of the limit, so later blocks stop early too. A block may still
    // overshoot, which the final min corrects.
    n += BlockCountRange(blocks_[i], bit - base, stop, limit - n);
    bit = base + stop;
  }
  return std::min(n, limit);
}

std::uint32_t BitmapStore::GetSetCount() const {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < blockCount_; ++i) n += BlockSetCount(blocks_[i]);
  return n;
}

// ---- Resizing ----

// Gives a block more valid bits, which take the fill value.
ZKRESULT BitmapStore::ExtendBlock(BitmapBlock& b, std::uint32_t validBits, bool fill) {
  const std::uint32_t old = b.validBits;
  if (validBits <= old) return ZK_OK;
  // Raised before the fill, because BlockChange and the bounds measure against the new size. A
  // failure below puts the old size back.
  b.validBits = static_cast<std::uint16_t>(validBits);
  ZKRESULT r = ZK_OK;
  switch (b.form) {
    case BITMAP_ALL_CLEAR:
      if (fill) r = BlockChange(b, old, validBits, true);
      else MakeUniform(b, BITMAP_ALL_CLEAR);
      break;
    case BITMAP_ALL_SET:
      if (!fill) r = BlockChange(b, old, validBits, false);
      else MakeUniform(b, BITMAP_ALL_SET);
      break;
    default:
      // Bits past the old end are clear in both forms; the bounds take them in, then the fill.
      if (b.form == BITMAP_SET_RUN_LIST) RunBounds(b);
      else RawBounds(b);
      // Without a fill the cached count still holds, because the new bits are clear. With one, a
      // run ending at the old end grows: [90,100) extended from 100 to 200 bits becomes [90,200).
      if (fill) r = BlockChange(b, old, validBits, true);
      break;
  }
  if (r != ZK_OK) {
    // The bounds were already worked out for the larger size, so they are derived again from the
    // old one.
    b.validBits = static_cast<std::uint16_t>(old);
    if (b.form == BITMAP_SET_RUN_LIST) RunBounds(b);
    else if (b.form == BITMAP_BIT_FIELDS) RawBounds(b);
    else MakeUniform(b, static_cast<BITMAP_BLOCK_FORM>(b.form));
  }
  return r;
}

// Cuts a block to fewer valid bits; the bits past the cut are dropped.
void BitmapStore::CutBlock(BitmapBlock& b, std::uint32_t validBits) {
  const std::uint32_t old = b.validBits;
  if (validBits >= old) return;
  b.validBits = static_cast<std::uint16_t>(validBits);
  if (b.form == BITMAP_ALL_CLEAR || b.form == BITMAP_ALL_SET) {
    MakeUniform(b, static_cast<BITMAP_BLOCK_FORM>(b.form));
    return;
  }
  if (b.form == BITMAP_SET_RUN_LIST) {
    RunList& l = *Runs(b);
    // Runs that start at or past the cut go, and one that crosses it is shortened. With runs
    // [10,20), [30,50) and [60,70) cut at 40, n is 2 and the second run becomes {30, 10}.
    std::uint32_t n = RunStartingFrom(l, validBits);
    if (n > 0 && RunEnd(l.runs[n - 1]) > validBits) l.runs[n - 1].length = static_cast<std::uint16_t>(validBits - l.runs[n - 1].first);
    std::memset(l.runs + n, 0, (l.count - n) * sizeof(Run));
    l.count = static_cast<std::uint16_t>(n);
    if (n == 0) return MakeUniform(b, BITMAP_ALL_CLEAR);
    if (n == 1 && l.runs[0].first == 0 && l.runs[0].length == validBits) return MakeUniform(b, BITMAP_ALL_SET);
    RunBounds(b);
  } else {
    // The dropped bits must become 0, as raw blocks hold zeros past their valid end; a later
    // extension relies on it when its new bits are to be clear.
    RawFill(Words(b), validBits, old, false);
    RawBounds(b);
    // The cut may have removed the last bit of one value, and a block of equal bits may not stay
    // raw.
    if (b.firstSet == kNone) return MakeUniform(b, BITMAP_ALL_CLEAR);
    if (b.firstClear == kNone) return MakeUniform(b, BITMAP_ALL_SET);
  }
  b.runHint = 0;
  b.countStale = 1;
}

ZKRESULT BitmapStore::SetBitCount(std::uint32_t bits, bool fill) {
  if (bits == totalBits_) return ZK_OK;
  ZKRESULT r = ZK_OK;
  if (bits == 0 || bits > BITMAP_MAX_BITS) r = ERR_BITMAP_BAD_BIT_COUNT;
  else if (!IsCreated()) r = Create(bits, fill);
  else {
    const std::uint32_t count = bits / BITMAP_BLOCK_BITS + (bits % BITMAP_BLOCK_BITS ? 1 : 0);
    // Gives the last block 1 to BITMAP_BLOCK_BITS bits: a size of BITMAP_BLOCK_BITS + 5 makes two
    // blocks, the last with 5.
    const std::uint32_t lastBits = bits - (count - 1) * BITMAP_BLOCK_BITS;
    if (bits < totalBits_) {
      DbgPrint("Bitmap SetBitCount - Shrinking bitmap by %d bits\n", totalBits_ - bits);
      // Frees what the dropped blocks own; their records stay in the array as spare capacity.
      for (std::uint32_t i = count; i < blockCount_; ++i) FreeBlockMemory(blocks_[i]);
      RemoveMemory((blockCount_ - count) * (kBlockPointerBytes + kBlockRecordBytes));
      blockCount_ = count;
      CutBlock(blocks_[count - 1], lastBits);
    } else {
      DbgPrint("Bitmap SetBitCount - Expanding bitmap by %d bits\n", bits - totalBits_);
      r = GrowBlockArray(count);
      // Taken only after GrowBlockArray, which may have moved the array.
      BitmapBlock& last = blocks_[blockCount_ - 1];
      // The old last block is filled up first, since only the final block may be short. If this
      // fails the size and the block count are unchanged, and just the larger array remains as
      // capacity.
      if (r == ZK_OK) r = ExtendBlock(last, count == blockCount_ ? lastBits : BITMAP_BLOCK_BITS, fill);
      if (r == ZK_OK && count > blockCount_) {
        for (std::uint32_t i = blockCount_; i < count; ++i) {
          BitmapBlock& b = blocks_[i];
          b = BitmapBlock{};
          b.validBits = static_cast<std::uint16_t>(i + 1 == count ? lastBits : BITMAP_BLOCK_BITS);
          b.form = fill ? BITMAP_ALL_SET : BITMAP_ALL_CLEAR;
          MakeUniform(b, static_cast<BITMAP_BLOCK_FORM>(b.form));
        }
        AddMemory((count - blockCount_) * (kBlockPointerBytes + kBlockRecordBytes));
        blockCount_ = count;
      }
    }
    // Set last and only on success, so a failed call leaves the old size in force.
    if (r == ZK_OK) totalBits_ = bits;
  }
  if (r != ZK_OK) DbgPrint("Bitmap SetBitCount - Error %d\n", r);
  return r;
}

// ---- Self-check ----

bool BitmapStore::IsConsistent() const {
  // Adds up the memory the store should have counted, to compare with the running total at the
  // end.
  std::uint32_t memory = kStoreBytes + blockCount_ * (kBlockPointerBytes + kBlockRecordBytes);
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < blockCount_; ++i) {
    const BitmapBlock& b = blocks_[i];
    const std::uint32_t valid = b.validBits;
    // Bit numbers map to blocks by plain division, so each block but the last must be full.
    if (valid == 0 || valid > BITMAP_BLOCK_BITS || (i + 1 < blockCount_ && valid != BITMAP_BLOCK_BITS)) return false;
    bits += valid;
    // The exact bounds, from the bits themselves.
    std::uint32_t fs = kNone, ls = kNone, fc = kNone, lc = kNone;
    switch (b.form) {
      case BITMAP_ALL_CLEAR:
      case BITMAP_ALL_SET:
        if (b.m_blockMemory) return false;
        if (b.form == BITMAP_ALL_SET) fs = 0, ls = valid - 1;
        else fc = 0, lc = valid - 1;
        break;
      case BITMAP_SET_RUN_LIST: {
        if (!b.m_blockMemory) return false;
        memory += kRunListBytes;
        const RunList& l = *Runs(b);
        if (l.count == 0 || l.count > kMaxRuns || l.reserved0 != 0) return false;
        for (std::uint32_t k = 0; k < l.count; ++k) {
          if (l.runs[k].length == 0 || RunEnd(l.runs[k]) > valid) return false;
          if (k > 0 && l.runs[k].first <= RunEnd(l.runs[k - 1])) return false;  // overlapping or touching
        }
        for (std::uint32_t k = l.count; k < kMaxRuns; ++k)
          if (l.runs[k].first != 0 || l.runs[k].length != 0) return false;
        // A list that covers the whole block should have become all set.
        if (l.count == 1 && l.runs[0].first == 0 && l.runs[0].length == valid) return false;
        // The bounds are worked out here afresh rather than through RunBounds, so that an error
        // there would show.
        fs = l.runs[0].first, ls = RunEnd(l.runs[l.count - 1]) - 1;
        fc = fs > 0 ? 0 : RunEnd(l.runs[0]);
        lc = ls + 1 < valid ? valid - 1 : l.runs[l.count - 1].first - 1u;
        break;
      }
      case BITMAP_BIT_FIELDS: {
        if (!b.m_blockMemory) return false;
        memory += kRawBytes;
        const Word* w = Words(b);
        for (std::uint32_t bit = valid; bit < BITMAP_BLOCK_BITS; ++bit)
          if ((w[bit / kWordBits] >> (bit % kWordBits)) & 1) return false;
        fs = RawNext(w, 0, valid, true), ls = RawPrev(w, valid, true);
        fc = RawNext(w, 0, valid, false), lc = RawPrev(w, valid, false);
        if (fs == kNone || fc == kNone) return false;  // a uniform block in raw form
        break;
      }
      default: return false;
    }
    if (b.firstSet != fs || b.lastSet != ls || b.firstClear != fc || b.lastClear != lc) return false;
    if (!b.countStale && b.form >= BITMAP_SET_RUN_LIST) {
      const std::uint32_t cached = b.setCount;
      // Marking the count stale forces BlockSetCount to recount from the bits. The new result
      // takes the place of the cached one.
      b.countStale = 1;
      if (BlockSetCount(b) != cached) return false;
    }
  }
  return bits == totalBits_ && memory == currentMemory_ && peakMemory_ >= currentMemory_;
}
