/*
 * Packs bytes into a block of Huffman-coded literals and back-references, and unpacks such a
 * block. The stream after the two signature bytes is made of little-endian 16-bit words whose bits
 * are taken from the top, so BitReader and BitWriter mirror each other. The encoder parses the
 * input into tokens inside the destination, counts symbols, derives two codes from the counts and
 * then replaces the tokens with bits. The decoder reads the small code first, uses it to read the
 * 336 main lengths, and decodes with the main code until the end symbol. Both sides derive codes
 * through CanonicalCodes, so lengths alone travel in the block.
 */
#include "imagestore/huff_block.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>

namespace zk::imagestore {
namespace {

// ---- Alphabets ----------------------------------------------------------------------------

constexpr int kMainSymbols = 336;
// The symbol ranges must stay adjacent: 256 literals, 9 short, 54 group and 16 long match symbols
// take 0-334, which leaves 335 for the end.
constexpr int kEndSymbol = 335;
constexpr int kLengthSymbols = 22;
constexpr int kMaxCodeLength = 15;
// One below what the decoder accepts; BuildCodeLengths enforces it through the height of the tree.
constexpr int kEncoderMaxCodeLength = 14;

constexpr int kShortMatchFirst = 256;  // 256-264: lengths 3-5 at distances 1-3
constexpr int kGroupMatchFirst = 265;  // 265-318: lengths 3-5 at distances 4-2047
constexpr int kLongMatchFirst = 319;   // 319-334: lengths 6-21 (334: 21 and more)
constexpr int kLongMatchExtended = 334;

constexpr int kGroups = 18;
// The last entry, 2048, is a sentinel: it stops the search in MatchSymbol and is no group of its
// own. Group g covers kGroupBase[g] up to the next base, exactly 2^kGroupBits[g] distances;
// 96-127, for instance, takes 5 bits.
constexpr std::array<std::uint32_t, kGroups + 1> kGroupBase = {4,   6,   8,   12,  16,  24,  32,   48,   64,  96,
                                                               128, 192, 256, 384, 512, 768, 1024, 1536, 2048};
constexpr std::array<std::uint32_t, kGroups> kGroupBits = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9};

// Distance classes of the long matches, chosen by a 2-bit number. Each base is the one before plus
// 2^bits (1 + 32 = 33, 33 + 128 = 161), and 673 + 2048 - 1 gives the largest distance, 2720.
constexpr std::array<std::uint32_t, 4> kClassBase = {1, 33, 161, 673};
constexpr std::array<std::uint32_t, 4> kClassBits = {5, 7, 9, 11};

constexpr std::uint32_t kShortMatchMaxDistance = 2047;
constexpr std::uint32_t kLongMatchMaxDistance = 2720;
// Widths of the successive length fields after symbol 334; a field of all ones says that the next
// one follows. With at most 65535 to write, the last field gets at most 61170 and so cannot be all
// ones.
constexpr std::array<std::uint32_t, 4> kExtensionBits = {4, 8, 12, 16};
constexpr std::uint32_t kMaxExtension = 65535;  // the token list keeps it in 16 bits
constexpr std::uint32_t kMaxMatch = 21 + kMaxExtension;

// ---- Canonical codes ------------------------------------------------------------------------

// Counts per length and first codes; false when the lengths do not fill the code space exactly.
bool CanonicalCodes(const std::uint8_t* lengths, int symbols, std::array<std::uint32_t, kMaxCodeLength + 1>& next,
                    std::array<std::uint32_t, kMaxCodeLength + 1>& count) {
  count.fill(0);
  // A length indexes the count array directly, so it must not exceed 15. The callers pass 4-bit
  // fields, symbols up to 15 or depths up to 14.
  for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
  // Symbols without a code must not take code space, so their count is dropped before the first
  // codes are summed.
  count[0] = 0;
  std::uint32_t code = 0;
  next[0] = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  // The first code of length 16 must be 65536 (0 modulo 65536): the code is complete.
  return ((next[kMaxCodeLength] + count[kMaxCodeLength]) << 1) == 65536;
}

// ---- Decoder --------------------------------------------------------------------------------

class BitReader {
 public:
  // bytes must be even, because Refill takes whole words and would leave an odd last byte unread.
  BitReader(const std::uint8_t* data, std::uint32_t bytes) : data_(data), bytes_(bytes) { Refill(); }

  // n must be at least 1, since a shift by 64 is undefined. After a refill at least 49 bits are
  // present, far more than the 16 that the widest field needs.
  std::uint32_t Peek(int n) {
    if (count_ < n) Refill();
    return static_cast<std::uint32_t>(buffer_ >> (64 - n));
  }
  void Skip(int n) {
    buffer_ <<= n;
    count_ -= n;
  }
  std::uint32_t Get(int n) {
    const std::uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // Bits taken so far, counted from the first word after the signature.
  std::uint64_t BitsUsed() const { return loadedBits_ - static_cast<std::uint64_t>(count_); }
  // Far past the end: the block is malformed, stop decoding early.
  bool Overrun() const { return loadedBits_ > static_cast<std::uint64_t>(bytes_) * 8 + 128; }

 private:
  // Past the end of the data zero words are loaded and still counted in loadedBits_. Reads
  // therefore cannot fail one by one; Overrun and the final comparison of BitsUsed with the block
  // size find the excess.
  void Refill() {
    while (count_ <= 48) {
      std::uint64_t word = 0;
      if (pos_ + 2 <= bytes_) {
        word = static_cast<std::uint64_t>(data_[pos_]) | static_cast<std::uint64_t>(data_[pos_ + 1]) << 8;
        pos_ += 2;
      }
      buffer_ |= word << (48 - count_);
      count_ += 16;
      loadedBits_ += 16;
    }
  }
  const std::uint8_t* data_;
  std::uint32_t bytes_;
  std::uint32_t pos_ = 0;
  // Unread bits sit at the top; count_ of them are valid and the rest are zero, which lets Refill
  // merge a word with a plain OR.
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  std::uint64_t loadedBits_ = 0;
};

// One-level lookup for codes up to kTableBits, a walk over the canonical ranges for longer ones.
template <int kSymbols, int kTableBits>
class HuffmanDecoder {
 public:
  bool Build(const std::uint8_t* lengths) {
    std::array<std::uint32_t, kMaxCodeLength + 1> next{}, count{};
    if (!CanonicalCodes(lengths, kSymbols, next, count)) return false;
    // The first codes are saved before the loop below advances next; Decode needs the untouched
    // values for its range test.
    first_ = next;
    count_ = count;
    std::uint32_t offset = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      offset_[len] = offset;
      offset += count[len];
    }
    std::array<std::uint32_t, kMaxCodeLength + 1> fill = offset_;
    table_.fill(0);
    for (int s = 0; s < kSymbols; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      // Filling in symbol order by length gives the order of the canonical codes, so the rank of a
      // code within its length is also its index in the list.
      sorted_[fill[len]++] = static_cast<std::uint16_t>(s);
      const std::uint32_t code = next[len]++;
      if (len <= kTableBits) {
        // A short code owns all table slots that begin with it: code 101 of 3 bits in a 10-bit
        // table fills 128 slots from 640. The entry keeps the length in its low 4 bits, so a
        // filled slot is nonzero and 0 is left to mean a longer code.
        const std::uint32_t start = code << (kTableBits - len);
        const std::uint32_t span = 1u << (kTableBits - len);
        const std::uint16_t entry = static_cast<std::uint16_t>(s << 4 | len);
        for (std::uint32_t i = 0; i < span; ++i) table_[start + i] = entry;
      }
    }
    return true;
  }

  int Decode(BitReader& in) const {
    const std::uint16_t entry = table_[in.Peek(kTableBits)];
    if (entry != 0) {
      in.Skip(entry & 15);
      return entry >> 4;
    }
    const std::uint32_t bits = in.Peek(kMaxCodeLength);
    for (int len = kTableBits + 1; len <= kMaxCodeLength; ++len) {
      const std::uint32_t code = bits >> (kMaxCodeLength - len);
      // The subtraction is unsigned, so a prefix below the first code wraps to a huge number and
      // fails as well. A prefix of a longer code lies beyond the range of the shorter length,
      // hence the first length that matches is the right one.
      if (code - first_[len] < count_[len]) {
        in.Skip(len);
        return sorted_[offset_[len] + code - first_[len]];
      }
    }
    return -1;  // cannot happen for a complete code
  }

 private:
  std::array<std::uint16_t, 1u << kTableBits> table_{};
  std::array<std::uint16_t, kSymbols> sorted_{};
  std::array<std::uint32_t, kMaxCodeLength + 1> first_{}, count_{}, offset_{};
};

// The count 4 + n of run symbols 18 and 21: a 3-bit field, and while the last field was all ones
// more fields of moreBits bits, each added. Counts beyond the 336 lengths stop the reading early
// (the caller refuses them).
std::uint32_t ReadRunCount(BitReader& in, int moreBits) {
  std::uint32_t field = in.Get(3);
  std::uint32_t times = 4 + field;
  const std::uint32_t moreMax = (1u << moreBits) - 1;
  // A first field of 7 means more follows: with moreBits 3, the fields 7 and 3 give 4 + 7 + 3 =
  // 14.
  if (field == 7) {
    do {
      field = in.Get(moreBits);
      times += field;
    } while (field == moreMax && times <= kMainSymbols);
  }
  return times;
}

bool ReadMainLengths(BitReader& in, const HuffmanDecoder<kLengthSymbols, 7>& lengthCode,
                     std::array<std::uint8_t, kMainSymbols>& lengths) {
  int set = 0;
  int previous = -1;
  auto put = [&](int value, std::uint32_t times) {
    // A run that would pass the last symbol makes the whole block malformed; it is not clipped.
    if (times > static_cast<std::uint32_t>(kMainSymbols - set)) return false;
    std::memset(&lengths[set], value, times);
    set += static_cast<int>(times);
    return true;
  };
  while (set < kMainSymbols) {
    if (in.Overrun()) return false;
    const int sym = lengthCode.Decode(in);
    if (sym < 0) return false;
    if (sym <= 15) {
      lengths[set++] = static_cast<std::uint8_t>(sym);
      previous = sym;
      continue;
    }
    std::uint32_t times = 0;
    int value = 0;
    switch (sym) {
      case 16: times = 2; break;
      case 17: times = 3; break;
      case 18: times = ReadRunCount(in, 7); break;
      default: {  // 19-21 repeat the last length set
        // A repeat needs a length before it, so it cannot be the first symbol of the list.
        if (previous < 0) return false;
        value = previous;
        if (sym == 19) {
          times = 2;
        } else if (sym == 20) {
          times = 3;
        } else {
          times = ReadRunCount(in, 3);
        }
        break;
      }
    }
    if (!put(value, times)) return false;
    // Zero runs count as the last length too: a repeat symbol directly after one adds more zeros.
    previous = value;
  }
  return true;
}

// The caller guarantees that distance does not reach before the output. When source and target
// overlap, bytes must be copied one at a time in rising order, since later ones read what was just
// written: distance 1 and length 5 repeat the last byte five times.
inline void CopyMatch(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t* from = out - distance;
  if (distance >= length) {
    std::memcpy(out, from, length);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) out[i] = from[i];
  }
}

// ---- Encoder: code lengths ----------------------------------------------------------------

// Huffman code lengths with the library's tie-breaks: on equal frequency leaves come before
// merged nodes, leaves in symbol order, merged nodes by lower height and then the newest first.
// A merge that would reach height 16 (a code over 14 bits) halves every frequency (rounding up)
// and starts again.
template <int kSymbols>
void BuildCodeLengths(const std::uint32_t* frequencies, std::uint8_t* lengths) {
  std::array<std::uint32_t, kSymbols> freq;
  // A private copy, because halving changes the frequencies and the caller's counts must stay as
  // they are.
  std::copy(frequencies, frequencies + kSymbols, freq.begin());
  int used = 0, usedSymbol = 0;
  for (int s = 0; s < kSymbols; ++s)
    if (freq[s] != 0) ++used, usedSymbol = s;

  struct Node {
    std::uint32_t freq;
    int height;  // 1 for a leaf
    int symbol;  // -1 for a merged node
    int parent;
  };
  constexpr int kMaxNodes = 2 * kSymbols;
  for (;;) {
    std::array<Node, kMaxNodes> nodes;
    int nodeCount = 0;
    std::array<bool, kSymbols> leaf{};
    for (int s = 0; s < kSymbols; ++s) leaf[s] = freq[s] != 0;
    // One symbol alone would get a code of length 0. A second leaf of frequency 0, symbol 1 beside
    // an even symbol and 0 beside an odd one, gives both a 1-bit code and fills the code space as
    // the decoder requires. Empty input does this: its end symbol 335 is joined by symbol 0.
    if (used == 1) leaf[(usedSymbol % 2 == 0) ? 1 : 0] = true;
    for (int s = 0; s < kSymbols; ++s)
      if (leaf[s]) nodes[nodeCount++] = Node{freq[s], 1, s, -1};
    const int leaves = nodeCount;

    auto before = [&](int a, int b) {  // true when node a is taken before node b
      const Node& x = nodes[a];
      const Node& y = nodes[b];
      if (x.freq != y.freq) return x.freq < y.freq;
      const bool xLeaf = x.symbol >= 0, yLeaf = y.symbol >= 0;
      if (xLeaf != yLeaf) return xLeaf;
      if (xLeaf) return x.symbol < y.symbol;
      if (x.height != y.height) return x.height < y.height;
      // Node indices differ, so this last rule makes the order total and the lengths do not depend
      // on how the heap arranges equal elements.
      return a > b;  // the more recently made first
    };
    // The standard heap keeps its largest element in front; the reversed comparison puts the node
    // to be taken first there.
    auto heapAfter = [&](int a, int b) { return before(b, a); };
    std::array<int, kMaxNodes> heap;
    int heapSize = 0;
    for (int i = 0; i < leaves; ++i) heap[heapSize++] = i;
    std::make_heap(heap.begin(), heap.begin() + heapSize, heapAfter);
    auto pop = [&]() {
      std::pop_heap(heap.begin(), heap.begin() + heapSize, heapAfter);
      return heap[--heapSize];
    };

    bool tooDeep = false;
    while (heapSize > 1) {
      const int a = pop();
      const int b = pop();
      const int height = 1 + std::max(nodes[a].height, nodes[b].height);
      // A root of height h puts its deepest leaf at depth h - 1, so height 15 still gives 14-bit
      // codes and 16 is the first one refused.
      if (height >= kEncoderMaxCodeLength + 2) {
        tooDeep = true;
        break;
      }
      nodes[nodeCount] = Node{nodes[a].freq + nodes[b].freq, height, -1, -1};
      nodes[a].parent = nodes[b].parent = nodeCount;
      heap[heapSize++] = nodeCount++;
      std::push_heap(heap.begin(), heap.begin() + heapSize, heapAfter);
    }
    if (tooDeep) {
      // Rounding up keeps a used symbol at 1 or more, so it does not lose its code. Repeated
      // halving evens out the frequencies until the tree is flat enough.
      for (auto& f : freq) f = f / 2 + f % 2;
      continue;
    }
    std::memset(lengths, 0, kSymbols);
    // Depths: parents are made after their children, so walk the merged nodes from the root down.
    std::array<std::uint8_t, kMaxNodes> depth{};
    for (int i = nodeCount - 2; i >= 0; --i) depth[i] = static_cast<std::uint8_t>(depth[nodes[i].parent] + 1);
    for (int i = 0; i < leaves; ++i) lengths[nodes[i].symbol] = depth[i];
    return;
  }
}

// Hands out codes in symbol order within a length, exactly as HuffmanDecoder::Build does; the two
// must stay in step. Entries of symbols without a code are left untouched.
template <int kSymbols>
void AssignCodes(const std::uint8_t* lengths, std::uint16_t* codes) {
  std::array<std::uint32_t, kMaxCodeLength + 1> next{}, count{};
  CanonicalCodes(lengths, kSymbols, next, count);
  for (int s = 0; s < kSymbols; ++s)
    if (lengths[s] != 0) codes[s] = static_cast<std::uint16_t>(next[lengths[s]]++);
}

// ---- Encoder: parse -------------------------------------------------------------------------

struct Match {
  std::uint32_t length = 0;
  std::uint32_t distance = 0;
};

// Bytes in common at the start of a and b, at most max.
std::uint32_t CommonLength(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max) {
  std::uint32_t n = 0;
  while (n + 8 <= max) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      // The first differing byte in memory is at the low end of the word on little-endian machines
      // and at the high end on others. Should byte 3 be the first to differ, the zero count is 24
      // to 31, and dividing by 8 gives 3.
      const int same = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
      return n + static_cast<std::uint32_t>(same / 8);
    }
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Needs a length of at least 3 and, for lengths 3-5, a distance of at most 2047. Length 4 at
// distance 100 falls in group 9 (96-127) and gives 265 + 27 + 1 = 293; the remaining 4 is written
// separately as extra bits.
int MatchSymbol(const Match& m) {
  if (m.length >= 6) return kLongMatchFirst + static_cast<int>(std::min<std::uint32_t>(m.length - 6, 15));
  const int lengthPart = static_cast<int>(m.length - 3);
  if (m.distance <= 3) return kShortMatchFirst + static_cast<int>(m.distance - 1) * 3 + lengthPart;
  int g = 0;
  while (kGroupBase[g + 1] <= m.distance) ++g;
  return kGroupMatchFirst + g * 3 + lengthPart;
}

class BitWriter {
 public:
  BitWriter(std::uint8_t* out, const std::uint8_t* limit) : out_(out), limit_(limit) {}
  // limit: the first byte that may not be written (the next token not yet read).
  void SetLimit(const std::uint8_t* limit) { limit_ = limit; }
  // value must fit in bits, or it would spoil the bits before it. Fewer than 16 bits wait between
  // calls; bits already written stay in the accumulator above count_ and are cut off by the cast
  // to 16 bits. False means that the next word would cross the limit.
  bool Put(std::uint32_t value, int bits) {
    acc_ = (acc_ << bits) | value;
    count_ += bits;
    while (count_ >= 16) {
      if (out_ + 2 > limit_) return false;
      const std::uint16_t word = static_cast<std::uint16_t>(acc_ >> (count_ - 16));
      out_[0] = static_cast<std::uint8_t>(word);
      out_[1] = static_cast<std::uint8_t>(word >> 8);
      out_ += 2;
      count_ -= 16;
    }
    return true;
  }
  bool Pad() { return count_ == 0 || Put(0, 16 - count_); }
  std::uint8_t* Position() const { return out_; }

 private:
  std::uint8_t* out_;
  const std::uint8_t* limit_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

struct LengthItem {
  std::uint8_t symbol;
  std::uint32_t extra;  // the run count n of symbols 18 and 21
};

// Turns the 336 main lengths into code-length symbols (runs of equal values).
int RunLengthCode(const std::uint8_t* lengths, LengthItem* items) {
  // A run of r equal lengths makes at most min(r, 2) items, so 336 items are enough.
  int count = 0;
  for (int i = 0; i < kMainSymbols;) {
    const std::uint8_t v = lengths[i];
    int r = 1;
    while (i + r < kMainSymbols && lengths[i + r] == v) ++r;
    i += r;
    if (v == 0) {
      if (r == 1) items[count++] = {0, 0};
      else if (r == 2) items[count++] = {16, 0};
      else if (r == 3) items[count++] = {17, 0};
      else items[count++] = {18, static_cast<std::uint32_t>(r - 4)};
    } else {
      // A nonzero value is written once and its repeats follow, so the run symbols cover r - 1
      // lengths. Seven lengths of 5 become symbol 5 and symbol 21 with n = 2, which the decoder
      // reads as 1 + 4 + 2.
      items[count++] = {v, 0};
      if (r == 2) items[count++] = {v, 0};
      else if (r == 3) items[count++] = {19, 0};
      else if (r == 4) items[count++] = {20, 0};
      else if (r >= 5) items[count++] = {21, static_cast<std::uint32_t>(r - 5)};
    }
  }
  return count;
}

bool PutRunExtension(BitWriter& w, std::uint32_t n, int moreBits) {
  std::uint32_t field = std::min<std::uint32_t>(n, 7);
  if (!w.Put(field, 3)) return false;
  n -= field;
  std::uint32_t fieldMax = 7;
  const std::uint32_t moreMax = (1u << moreBits) - 1;
  // A full field must be followed by another even when nothing is left, because the reader goes on
  // until it sees one that is not full: n = 7 is written as 7 and then 0.
  while (field == fieldMax) {
    field = std::min(n, moreMax);
    if (!w.Put(field, moreBits)) return false;
    n -= field;
    fieldMax = moreMax;
  }
  return true;
}

}  // namespace

std::uint32_t HuffBlockDecode(const std::uint8_t* source, std::uint32_t sourceLength, std::uint8_t* destination,
                              std::uint32_t destinationLength, std::uint32_t* consumed) {
  // Cleared first so that a refused block reports 0 here. A valid block of no bytes also returns 0
  // but sets a nonzero count, which tells the two apart.
  if (consumed) *consumed = 0;
  if (source == nullptr || destination == nullptr || sourceLength <= 2) return 0;
  if ((source[0] | source[1] << 8) != kHuffBlockSignature) return 0;
  const std::uint32_t usable = (sourceLength - 2) & ~1u;
  BitReader in(source + 2, usable);

  const std::uint32_t f = in.Get(3);
  const std::uint32_t l = in.Get(5);
  if (f + 1 > l) return 0;
  std::array<std::uint8_t, kLengthSymbols> lengthLengths{};
  lengthLengths[0] = static_cast<std::uint8_t>(in.Get(4));
  // Lengths for 1 to f are not in the block and stay 0. l can be as large as 31, so fields beyond
  // the alphabet are read to keep the position and then dropped.
  for (std::uint32_t s = f + 1; s <= l; ++s) {
    const std::uint8_t v = static_cast<std::uint8_t>(in.Get(4));
    if (s < kLengthSymbols) lengthLengths[s] = v;
  }
  // With l = 21 the loop above has already read the lengths of the run symbols; otherwise they
  // follow here.
  if (l != 21)
    for (int s = 16; s <= 21; ++s) lengthLengths[s] = static_cast<std::uint8_t>(in.Get(4));

  HuffmanDecoder<kLengthSymbols, 7> lengthCode;
  if (!lengthCode.Build(lengthLengths.data())) return 0;
  std::array<std::uint8_t, kMainSymbols> mainLengths{};
  if (!ReadMainLengths(in, lengthCode, mainLengths)) return 0;
  HuffmanDecoder<kMainSymbols, 10> mainCode;
  if (!mainCode.Build(mainLengths.data())) return 0;

  if (destinationLength <= kHuffBlockDecodeMargin) return 0;
  // out is below limit at the top of the loop, and a match without extension has at most 20 bytes,
  // so a write can end up to 19 bytes past limit before the check at the bottom. The margin has to
  // cover that; extended matches are checked before they are copied.
  const std::uint32_t limit = destinationLength - kHuffBlockDecodeMargin;
  std::uint32_t out = 0;
  for (;;) {
    // Zeros read past the end can still decode as symbols, so a block without its end symbol is
    // stopped here.
    if (in.Overrun()) return 0;
    const int sym = mainCode.Decode(in);
    if (sym < 256) {
      if (sym < 0) return 0;
      destination[out++] = static_cast<std::uint8_t>(sym);
    } else if (sym == kEndSymbol) {
      break;
    } else {
      std::uint32_t length, distance;
      if (sym < kGroupMatchFirst) {
        const int s = sym - kShortMatchFirst;
        length = 3 + s % 3;
        distance = 1 + s / 3;
      } else if (sym < kLongMatchFirst) {
        const int s = sym - kGroupMatchFirst;
        const int g = s / 3;
        length = 3 + s % 3;
        distance = kGroupBase[g] + in.Get(static_cast<int>(kGroupBits[g]));
      } else {
        length = 6 + static_cast<std::uint32_t>(sym - kLongMatchFirst);
        const std::uint32_t c = in.Get(2);
        distance = kClassBase[c] + in.Get(static_cast<int>(kClassBits[c]));
        if (sym == kLongMatchExtended) {
          for (const std::uint32_t bits : kExtensionBits) {
            const std::uint32_t field = in.Get(static_cast<int>(bits));
            length += field;
            if (field != (1u << bits) - 1) break;
          }
          if (out + length > limit) return 0;
        }
      }
      // Refuses a match that would start before the first output byte.
      if (distance > out) return 0;
      CopyMatch(destination + out, distance, length);
      out += length;
    }
    if (out >= limit) return 0;
  }
  // The encoder pads the last word, so a started word counts as used. Bits invented past the end
  // count as well, which refuses a truncated block here.
  const std::uint64_t words = (in.BitsUsed() + 15) / 16;
  if (words * 2 > usable) return 0;
  if (consumed) *consumed = static_cast<std::uint32_t>(2 + words * 2);
  return out;
}

std::uint32_t HuffBlockEncode(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                              std::uint32_t room, std::uint8_t tuning) {
  constexpr std::uint32_t kTokenReserve = 63;
  if (destination == nullptr || (source == nullptr && length != 0) || room < kTokenReserve) return 0;
  // Bits 2-4 of tuning set how many candidates are tried (2 to 256) and bits 5-7 how many
  // positions inside a match are indexed (1 to 8). A tuning of 76 gives 16 and 3.
  const std::uint32_t chainLimit = 2u << ((tuning >> 2) & 7);
  const std::uint32_t insertLimit = ((tuning >> 5) + 1u) % 16;
  const std::uint32_t tokenLimit = room - kTokenReserve;

  // 1-3. Parse into the token list at the start of the destination, counting symbol frequencies.
  constexpr int kHeads = 1024;
  constexpr int kRing = 2048;
  constexpr std::int64_t kNowhere = -100000;  // further back than the window
  std::array<std::int64_t, kHeads> head;
  head.fill(kNowhere);
  std::array<std::int64_t, kRing> link;
  // The ring has 2048 entries but matches reach back 2720, so a candidate may have lost its entry
  // to a newer position. The owner check notices that before link is read, which is also why link
  // can start uninitialised.
  std::array<std::int64_t, kRing> owner;  // the position whose link a ring entry holds
  owner.fill(-1);
  std::array<std::uint32_t, kMainSymbols> freq{};

  // Reads three bytes, so callers first check that three remain. Different triples can share a
  // value; the search compares the bytes themselves.
  auto hashAt = [&](std::uint32_t p) {
    return (static_cast<std::uint32_t>(source[p + 2]) * 4 + static_cast<std::uint32_t>(source[p + 1]) * 256 +
            source[p]) % kHeads;
  };
  auto insert = [&](std::uint32_t p, std::uint32_t h) {
    link[p % kRing] = head[h];
    owner[p % kRing] = p;
    head[h] = p;
  };

  std::uint32_t tokenBytes = 0;
  std::uint32_t flagAt = 0;
  int items = 0;
  auto addItem = [&](bool isMatch, std::uint32_t bytes) {
    // Eight items share a flag byte placed before them, first item in the top bit, 1 for a match.
    // 800 literals thus take 900 token bytes, and with the reserve a room below 963 ends in a
    // return of 0.
    if (items % 8 == 0) {
      if (tokenBytes + 1 > tokenLimit) return false;
      flagAt = tokenBytes++;
      destination[flagAt] = 0;
    }
    if (tokenBytes + bytes > tokenLimit) return false;
    if (isMatch) destination[flagAt] |= static_cast<std::uint8_t>(0x80u >> (items % 8));
    ++items;
    return true;
  };

  std::uint32_t p = 0;
  while (p < length) {
    Match best;
    if (length - p >= 3) {
      const std::uint32_t h = hashAt(p);
      const std::uint32_t maxLength = std::min(length - p, kMaxMatch);
      std::int64_t cand = head[h];
      // Candidates come newest first. An empty head is 100000 back from the start, so it fails the
      // distance test before it is used as an index.
      for (std::uint32_t tries = 0; tries < chainLimit && p - cand <= kLongMatchMaxDistance; ++tries) {
        const std::uint8_t* a = source + cand;
        const std::uint8_t* b = source + p;
        // A candidate that cannot beat the best match is passed over without comparing it.
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] &&
            (best.length < 3 || best.length >= maxLength || a[best.length] == b[best.length])) {
          const std::uint32_t len = 3 + CommonLength(a + 3, b + 3, maxLength - 3);
          const std::uint32_t distance = static_cast<std::uint32_t>(p - cand);
          // Only a strictly longer match replaces the best, so the nearest of equal length wins.
          // Lengths 3-5 have no symbol for distances above 2047 and are passed over there.
          if (len > best.length && (len >= 6 || distance <= kShortMatchMaxDistance)) best = Match{len, distance};
          if (len == maxLength) break;
        }
        const std::size_t slot = static_cast<std::size_t>(cand % kRing);
        if (owner[slot] != cand) break;  // the link was overwritten: the chain ends here
        cand = link[slot];
      }
      // Inserted after the search, otherwise the position would find itself at distance 0.
      insert(p, h);
    }
    if (best.length >= 3) {
      const int sym = MatchSymbol(best);
      const bool extended = sym == kLongMatchExtended;
      if (!addItem(true, extended ? 5 : 3)) return 0;
      destination[tokenBytes++] = static_cast<std::uint8_t>(sym - 256);
      destination[tokenBytes++] = static_cast<std::uint8_t>(best.distance);
      destination[tokenBytes++] = static_cast<std::uint8_t>(best.distance >> 8);
      if (extended) {
        const std::uint32_t ext = best.length - 21;
        destination[tokenBytes++] = static_cast<std::uint8_t>(ext);
        destination[tokenBytes++] = static_cast<std::uint8_t>(ext >> 8);
      }
      ++freq[sym];
      // The start of the match is already indexed, hence at most length - 1 more. A match of 10 at
      // position 100 with a limit of 3 adds 107, 108 and 109.
      const std::uint32_t inside = std::min(insertLimit, best.length - 1);
      for (std::uint32_t q = p + best.length - inside; q < p + best.length; ++q)
        if (length - q >= 3) insert(q, hashAt(q));
      p += best.length;
    } else {
      if (!addItem(false, 1)) return 0;
      destination[tokenBytes++] = source[p];
      ++freq[source[p]];
      ++p;
    }
  }
  // Gives the end symbol a code, which also keeps the main code from being empty when there is no
  // input.
  ++freq[kEndSymbol];

  // 4. Main code.
  std::array<std::uint8_t, kMainSymbols> mainLengths{};
  BuildCodeLengths<kMainSymbols>(freq.data(), mainLengths.data());
  std::array<std::uint16_t, kMainSymbols> mainCodes{};
  AssignCodes<kMainSymbols>(mainLengths.data(), mainCodes.data());

  // 5. Code-length stream and its code.
  std::array<LengthItem, kMainSymbols> lengthItems;
  const int lengthItemCount = RunLengthCode(mainLengths.data(), lengthItems.data());
  std::array<std::uint32_t, kLengthSymbols> lengthFreq{};
  for (int i = 0; i < lengthItemCount; ++i) ++lengthFreq[lengthItems[i].symbol];
  std::array<std::uint8_t, kLengthSymbols> lengthLengths{};
  BuildCodeLengths<kLengthSymbols>(lengthFreq.data(), lengthLengths.data());
  std::array<std::uint16_t, kLengthSymbols> lengthCodes{};
  AssignCodes<kLengthSymbols>(lengthLengths.data(), lengthCodes.data());

  // 6. Header values.
  std::uint32_t f = 7;
  for (std::uint32_t s = 1; s <= 7; ++s)
    if (lengthLengths[s] != 0) {
      f = s - 1;
      break;
    }
  std::uint32_t l = 0;
  for (std::uint32_t s = 1; s <= 15; ++s)
    if (lengthLengths[s] != 0) l = s;

  // 7. Move the tokens to the end of the room and write the block from the start.
  std::uint8_t* tokens = destination + room - tokenBytes;
  // The regions may overlap, hence memmove. From here the block grows from the front towards the
  // tokens and may take over the bytes of those already read.
  std::memmove(tokens, destination, tokenBytes);
  if (tokens < destination + 2) return 0;
  destination[0] = static_cast<std::uint8_t>(kHuffBlockSignature);
  destination[1] = static_cast<std::uint8_t>(kHuffBlockSignature >> 8);
  BitWriter w(destination + 2, tokens);
  bool ok = w.Put(f, 3) && w.Put(l, 5) && w.Put(lengthLengths[0], 4);
  for (std::uint32_t s = f + 1; ok && s <= l; ++s) ok = w.Put(lengthLengths[s], 4);
  for (int s = 16; ok && s <= 21; ++s) ok = w.Put(lengthLengths[s], 4);
  for (int i = 0; ok && i < lengthItemCount; ++i) {
    const LengthItem& item = lengthItems[i];
    ok = w.Put(lengthCodes[item.symbol], lengthLengths[item.symbol]);
    if (ok && item.symbol == 18) ok = PutRunExtension(w, item.extra, 7);
    if (ok && item.symbol == 21) ok = PutRunExtension(w, item.extra, 3);
  }
  if (!ok) return 0;
  // The header must leave a gap before the tokens that grows with their size: 900 token bytes need
  // 112 + 127 = 239 free bytes. With less the encoder gives up before writing any symbol.
  if (static_cast<std::uint32_t>(tokens - w.Position()) < tokenBytes / 8 + 127) return 0;

  const std::uint8_t* t = tokens;
  std::uint8_t flags = 0;
  for (int item = 0; item < items; ++item) {
    if (item % 8 == 0) flags = *t++;
    const bool isMatch = flags & (0x80u >> (item % 8));
    if (!isMatch) {
      const std::uint8_t literal = *t++;
      // The token has been copied out, so its bytes may now be overwritten; moving the limit
      // earlier would let the output destroy a token still to be read.
      w.SetLimit(t);
      if (!w.Put(mainCodes[literal], mainLengths[literal])) return 0;
      continue;
    }
    const int sym = 256 + t[0];
    const std::uint32_t distance = static_cast<std::uint32_t>(t[1] | t[2] << 8);
    t += 3;
    std::uint32_t ext = 0;
    if (sym == kLongMatchExtended) {
      ext = static_cast<std::uint32_t>(t[0] | t[1] << 8);
      t += 2;
    }
    w.SetLimit(t);
    if (!w.Put(mainCodes[sym], mainLengths[sym])) return 0;
    if (sym >= kGroupMatchFirst && sym < kLongMatchFirst) {
      const int g = (sym - kGroupMatchFirst) / 3;
      if (!w.Put(distance - kGroupBase[g], static_cast<int>(kGroupBits[g]))) return 0;
    } else if (sym >= kLongMatchFirst) {
      // Finds the highest class whose base does not exceed the distance. Distance 200 falls in
      // class 2 and is written as 2 followed by 39 in 9 bits, joined into a single 11-bit value.
      std::uint32_t c = 3;
      while (c > 0 && distance < kClassBase[c]) --c;
      if (!w.Put(c << kClassBits[c] | (distance - kClassBase[c]), 2 + static_cast<int>(kClassBits[c]))) return 0;
      if (sym == kLongMatchExtended) {
        // Length 300 leaves ext = 279, written as 15, 255 and 9. Length 21 still writes one field
        // of 0, since the decoder expects it after symbol 334.
        for (const std::uint32_t bits : kExtensionBits) {
          const std::uint32_t fieldMax = (1u << bits) - 1;
          const std::uint32_t field = std::min(ext, fieldMax);
          if (!w.Put(field, static_cast<int>(bits))) return 0;
          ext -= field;
          if (field != fieldMax) break;
        }
      }
    }
  }
  // No token is left to protect, so the end symbol and the padding may use the room to its end.
  w.SetLimit(destination + room);
  if (!w.Put(mainCodes[kEndSymbol], mainLengths[kEndSymbol]) || !w.Pad()) return 0;
  return static_cast<std::uint32_t>(w.Position() - destination);
}

}  // namespace zk::imagestore
