/*
 * Turns bytes into the LZS bit stream and back, with a history record owned by the caller that
 * lets one call refer to bytes of earlier ones. Compress looks up candidates through a hash of two
 * bytes and a chain of distances, then writes strings or literals through BitSink. Decompress
 * keeps unread bits and a half-read string in its history, so the input may be cut inside a code.
 * Both sides number bytes by a 64-bit running total whose low 11 bits index the window, and both
 * refuse a history that was not prepared.
 */
#include "platform/lzs/lzs.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zk::lzs {
namespace {

constexpr std::uint32_t kWindow = 2048;  // offsets 1 to 2047
constexpr std::uint32_t kWindowMask = kWindow - 1;
constexpr std::uint32_t kMaxOffset = kWindow - 1;
// Offsets below this take the 7-bit form, in which offset 0 is given up to the end marker.
constexpr std::uint32_t kShortOffsetLimit = 128;
constexpr std::uint32_t kHashBits = 11;
constexpr std::uint32_t kHashSize = 1u << kHashBits;
// Bounds the work per position: a longer match beyond the eighth candidate is missed, which costs
// size but not correctness.
constexpr std::uint32_t kChainLimit = 8;
constexpr std::uint32_t kCompressionMagic = 0x4C5A5343;    // "CSZL"
constexpr std::uint32_t kDecompressionMagic = 0x4C5A5344;  // "DSZL"

// The record uses 16 + 4096 + 4096 + 2048 = 10256 of these bytes; the static_assert below catches
// growth past the size that callers allocate.
constexpr std::uint32_t kCompressionHistoryBytes = 12512;
constexpr std::uint32_t kDecompressionHistoryBytes = 4704;

struct CompressionHistory {
  std::uint32_t magic;
  std::uint32_t reserved;
  std::uint64_t total;                 // bytes compressed since preparation
  std::uint16_t head[kHashSize];       // newest position of a hash, low 16 bits + 1 (0 = none)
  std::uint16_t chain[kWindow];        // distance to the previous position of the same hash (0 = none)
  std::uint8_t window[kWindow];        // the last bytes compressed, by position mod 2048
};
static_assert(sizeof(CompressionHistory) <= kCompressionHistoryBytes);

struct DecompressionHistory {
  std::uint32_t magic;
  std::uint32_t inString;       // 1 while the 4-bit length groups of a string are being read
  std::uint64_t total;          // bytes produced since preparation
  std::uint64_t bits;           // bits not yet used, most significant first
  std::uint32_t bitCount;
  std::uint32_t offset;         // the string being read
  std::uint32_t length;
  std::uint32_t reserved;
  std::uint8_t window[kWindow]; // the last bytes produced, by position mod 2048
};
static_assert(sizeof(DecompressionHistory) <= kDecompressionHistoryBytes);

// The top 11 bits of the product pick one of 2048 slots. Different pairs can share a slot, so a
// candidate proves nothing until MatchLength has compared the bytes.
inline std::uint32_t Hash(std::uint8_t a, std::uint8_t b) {
  return ((static_cast<std::uint32_t>(a) << 8 | b) * 2654435761u) >> (32 - kHashBits);
}

// Packs codes into bytes. Once the room is used up further bytes are dropped and Full() stays
// true, so callers need not check after each Put.
class BitSink {
 public:
  BitSink(std::uint8_t* out, std::uint32_t room) : out_(out), end_(out + room), start_(out) {}
  void Put(std::uint32_t value, int bits) {
    // The accumulator is not masked: written bits drift up and fall out at the top, and the low
    // count_ bits are those still to write. With 7 bits waiting, a 9-bit code makes 16 and two
    // bytes go out.
    acc_ = (acc_ << bits) | value;
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      if (out_ == end_) {
        full_ = true;
        continue;
      }
      *out_++ = static_cast<std::uint8_t>(acc_ >> count_);
    }
  }
  void PadToByte() {
    if (count_ != 0) Put(0, 8 - count_);
  }
  bool Full() const { return full_; }
  std::uint32_t Written() const { return static_cast<std::uint32_t>(out_ - start_); }

 private:
  std::uint8_t* out_;
  std::uint8_t* end_;
  std::uint8_t* start_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
  bool full_ = false;
};

// Needs an offset of 1 to 2047 and a length of at least 2; a smaller length would reach length - 8
// below and wrap to a huge count.
void PutString(BitSink& sink, std::uint32_t offset, std::uint32_t length) {
  if (offset < kShortOffsetLimit) sink.Put(0x180 | offset, 9);  // 1 1 ooooooo
  else sink.Put(0x1000 | offset, 13);                           // 1 0 ooooooooooo
  switch (length) {
    case 2: sink.Put(0, 2); return;
    case 3: sink.Put(1, 2); return;
    case 4: sink.Put(2, 2); return;
    case 5: sink.Put(12, 4); return;
    case 6: sink.Put(13, 4); return;
    case 7: sink.Put(14, 4); return;
    default: break;
  }
  sink.Put(15, 4);
  std::uint32_t rest = length - 8;
  // Length 30 leaves 22, written as 15 and 7. Length 23 leaves exactly 15, written as 15 and 0,
  // because the reader expects another group after each 15.
  for (; rest >= 15; rest -= 15) sink.Put(15, 4);
  sink.Put(rest, 4);
}

// Length of the match of the bytes at stream position q (earlier) and source[p..), at most max.
// Positions before base live in the history's window.
std::uint32_t MatchLength(const CompressionHistory& h, const std::uint8_t* source, std::uint64_t base,
                          std::uint64_t q, std::uint32_t p, std::uint32_t max) {
  std::uint32_t len = 0;
  while (len < max && q + len < base) {
    if (h.window[(q + len) & kWindowMask] != source[p + len]) return len;
    ++len;
  }
  if (len == max) return len;
  // The candidate has now reached this piece, so a match can begin in the window and run on into
  // source. The two ranges may overlap when the offset is short; they are only read, so a run of
  // equal bytes compares correctly.
  const std::uint8_t* a = source + (q + len - base);
  const std::uint8_t* b = source + p + len;
  std::uint32_t left = max - len;
  while (left >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      // The first differing byte is the lowest of the word on a little-endian host and the highest
      // on a big-endian one. With 17 equal bits ahead of the difference, 17 / 8 gives 2 equal
      // bytes.
      const int same = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return max - left + static_cast<std::uint32_t>(same / 8);
    }
    a += 8;
    b += 8;
    left -= 8;
  }
  while (left > 0 && *a == *b) ++a, ++b, --left;
  return max - left;
}

// Makes position the newest of its hash and links it to the one before. The link is a distance, so
// the search can add it straight to an offset.
inline void Insert(CompressionHistory& h, std::uint64_t position, std::uint32_t hash) {
  const std::uint16_t pos16 = static_cast<std::uint16_t>(position);
  const std::uint16_t old = h.head[hash];
  std::uint16_t distance = 0;
  if (old != 0) {
    // The 16-bit subtraction survives wrapping: position 5 after 65530 gives 11. A distance above
    // 2047 cannot be coded, so the chain ends here instead.
    const std::uint16_t d = static_cast<std::uint16_t>(pos16 - static_cast<std::uint16_t>(old - 1));
    if (d >= 1 && d <= kMaxOffset) distance = d;
  }
  h.chain[position & kWindowMask] = distance;
  h.head[hash] = static_cast<std::uint16_t>(pos16 + 1);
}

}  // namespace

std::uint32_t CompressionHistorySize() { return kCompressionHistoryBytes; }
std::uint32_t DecompressionHistorySize() { return kDecompressionHistoryBytes; }

// The buffer must hold CompressionHistorySize() bytes and be aligned for 64-bit fields. Zero means
// "none" in head and chain, so clearing it also empties the search tables.
void PrepareCompressionHistory(void* history) {
  std::memset(history, 0, kCompressionHistoryBytes);
  static_cast<CompressionHistory*>(history)->magic = kCompressionMagic;
}

void PrepareDecompressionHistory(void* history) {
  std::memset(history, 0, kDecompressionHistoryBytes);
  static_cast<DecompressionHistory*>(history)->magic = kDecompressionMagic;
}

std::uint32_t Compress(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t* sourceCount,
                       std::uint32_t* destinationCount, void* history, std::uint32_t /*flags*/) {
  auto& h = *static_cast<CompressionHistory*>(history);
  if (h.magic != kCompressionMagic || sourceCount == nullptr || destinationCount == nullptr) return kInvalidData;
  const std::uint32_t n = *sourceCount;
  BitSink sink(destination, *destinationCount);
  const std::uint64_t base = h.total;

  // The last byte of the previous piece could not be hashed without its successor.
  if (base > 0 && n > 0) Insert(h, base - 1, Hash(h.window[(base - 1) & kWindowMask], source[0]));

  std::uint32_t p = 0;
  while (p < n && !sink.Full()) {
    std::uint32_t bestLength = 0, bestOffset = 0;
    // The last byte has no successor to hash, so unless an earlier string covers it, it goes out
    // as a literal.
    if (p + 1 < n) {
      const std::uint64_t position = base + p;
      const std::uint32_t hash = Hash(source[p], source[p + 1]);
      const std::uint32_t max = n - p;
      const std::uint16_t head = h.head[hash];
      if (head != 0) {
        // Undoes the + 1 of Insert: head 91 stands for position 90, so at position 100 the offset
        // is 10.
        std::uint32_t offset = static_cast<std::uint16_t>(static_cast<std::uint16_t>(position) - (head - 1));
        // An old entry keeps just the low 16 bits of its position and can point anywhere; these
        // bounds keep q inside the stream and the window, and the byte comparison does the rest.
        for (std::uint32_t tries = 0; tries < kChainLimit && offset >= 1 && offset <= kMaxOffset && offset <= position;
             ++tries) {
          const std::uint64_t q = position - offset;
          // A candidate inside this piece that cannot beat the best match is passed over cheaply.
          const bool hopeless =
              q >= base && bestLength > 0 && source[q - base + bestLength] != source[p + bestLength];
          if (!hopeless) {
            const std::uint32_t len = MatchLength(h, source, base, q, p, max);
            if (len > bestLength) {
              bestLength = len;
              bestOffset = offset;
              // Nothing longer is possible, and the look at source[p + bestLength] above stays in
              // bounds because bestLength is below max there.
              if (len == max) break;
            }
          }
          const std::uint16_t step = h.chain[q & kWindowMask];
          if (step == 0) break;
          offset += step;
        }
      }
      // Inserted after the search, so that the position does not find itself as a candidate.
      Insert(h, position, hash);
    }
    // Two pairs with the same hash may share just their first byte; a match of 1 has no length
    // code and goes out as a literal.
    if (bestLength >= 2) {
      PutString(sink, bestOffset, bestLength);
      // The bytes inside the string are indexed too, so a later match can start in the middle of
      // it.
      for (std::uint32_t q = p + 1; q < p + bestLength; ++q)
        if (q + 1 < n) Insert(h, base + q, Hash(source[q], source[q + 1]));
      p += bestLength;
    } else {
      sink.Put(source[p], 9);  // 0 bbbbbbbb
      ++p;
    }
  }
  sink.Put(0x180, 9);  // end marker
  sink.PadToByte();
  *destinationCount = sink.Written();
  if (sink.Full()) {
    *sourceCount = p;
    return kDestinationFull;
  }
  // Keep the last bytes for the next piece.
  const std::uint32_t keep = std::min<std::uint32_t>(n, kWindow);
  for (std::uint32_t i = n - keep; i < n; ++i) h.window[(base + i) & kWindowMask] = source[i];
  h.total = base + n;
  *sourceCount = n;
  return kSuccess;
}

std::uint32_t Decompress(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t* sourceCount,
                         std::uint32_t* destinationCount, void* history, std::uint32_t /*flags*/) {
  auto& h = *static_cast<DecompressionHistory*>(history);
  if (h.magic != kDecompressionMagic || sourceCount == nullptr || destinationCount == nullptr) return kInvalidData;
  const std::uint32_t inLength = *sourceCount;
  const std::uint32_t outLength = *destinationCount;
  std::uint32_t in = 0, out = 0;
  std::uint64_t bits = h.bits;
  std::uint32_t count = h.bitCount;
  const std::uint64_t base = h.total;
  std::uint32_t result = kSuccess;
  bool ended = false;

  auto fill = [&] {
    if (count <= 56 && inLength - in >= 8) {  // eight bytes at once, keeping whole bytes only
      std::uint64_t word;
      std::memcpy(&word, source + in, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      // With 3 bits held, (63 - 3) / 8 = 7 bytes are taken and 59 bits are held afterwards.
      const std::uint32_t take = (63 - count) / 8;
      bits |= word >> count;
      count += take * 8;
      in += take;
      // The word also brought in part of a byte that was not taken. Those bits must be cleared, or
      // the next fill would combine them with the same byte placed again.
      bits &= ~(~std::uint64_t{0} >> count);
      return;
    }
    while (count <= 56 && in < inLength) {
      bits |= static_cast<std::uint64_t>(source[in++]) << (56 - count);
      count += 8;
    }
  };
  // n must be at least 1, since a shift by 64 is undefined.
  auto peek = [&](std::uint32_t n) { return static_cast<std::uint32_t>(bits >> (64 - n)); };
  auto skip = [&](std::uint32_t n) {
    bits = n == 64 ? 0 : bits << n;
    count -= n;
  };
  // Copies a string; false when it reaches before the start of the stream or past the destination.
  auto copy = [&](std::uint32_t offset, std::uint32_t length) {
    if (offset > base + out) {
      result = kInvalidData;
      return false;
    }
    if (length > outLength - out) {
      result = kDestinationFull;
      return false;
    }
    if (offset <= out) {
      std::uint8_t* to = destination + out;
      const std::uint8_t* from = to - offset;
      // An offset shorter than the length reads bytes that this copy has just written: offset 1
      // with length 5 repeats the last byte five times, which memcpy could not promise.
      if (offset >= length) std::memcpy(to, from, length);
      else for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
    } else {
      for (std::uint32_t i = 0; i < length; ++i) {
        // The string can cross from the window into this call's output: with base 100, out 2 and
        // offset 5 it starts at position 97 in the window, and its fourth byte is destination[0].
        const std::uint64_t at = base + out + i - offset;
        destination[out + i] = at >= base ? destination[at - base] : h.window[at & kWindowMask];
      }
    }
    out += length;
    return true;
  };

  for (;;) {
    fill();
    if (h.inString) {
      if (count < 4) break;
      const std::uint32_t group = peek(4);
      skip(4);
      h.length += group;
      if (h.length > outLength) {  // longer than any destination could take
        result = kDestinationFull;
        break;
      }
      // Another group follows a 15: a length of 8 with groups 15 and 7 ends as 30.
      if (group == 15) continue;
      h.inString = 0;
      if (!copy(h.offset, h.length)) break;
      continue;
    }
    // Running out of bits is no error: the loop ends with kSuccess and the unread bits wait in the
    // history.
    if (count < 1) break;
    if (peek(1) == 0) {  // literal
      if (count < 9) break;
      if (out == outLength) {
        result = kDestinationFull;
        break;
      }
      destination[out++] = static_cast<std::uint8_t>(peek(9));
      skip(9);
      continue;
    }
    if (count < 2) break;
    const bool shortOffset = peek(2) == 3;
    const std::uint32_t headBits = shortOffset ? 9 : 13;
    if (count < headBits) break;
    const std::uint32_t offset = peek(headBits) & (shortOffset ? 0x7F : 0x7FF);
    if (shortOffset && offset == 0) {  // end marker: drop the padding of its last byte
      skip(headBits);
      skip(count % 8);
      ended = true;
      break;
    }
    if (offset == 0) {
      result = kInvalidData;
      break;
    }
    // The length code: 2 or 4 bits.
    if (count < headBits + 2) break;
    // The head is shifted out on a copy; nothing is skipped until the whole code is there, so a
    // cut code is decoded again from its first bit.
    const std::uint32_t code2 = static_cast<std::uint32_t>(bits << headBits >> 62);
    std::uint32_t length;
    std::uint32_t used = headBits + 2;
    if (code2 < 3) {
      length = 2 + code2;
    } else {
      if (count < headBits + 4) break;
      const std::uint32_t code4 = static_cast<std::uint32_t>(bits << headBits >> 60);
      used = headBits + 4;
      length = code4 - 7;  // 1100 = 5, 1101 = 6, 1110 = 7, 1111 = 8 and more
    }
    skip(used);
    if (length == 8) {
      h.inString = 1;
      h.offset = offset;
      h.length = 8;
      continue;
    }
    if (!copy(offset, length)) break;
  }

  // Whole bytes loaded but not used go back to the caller; partial bits stay in the history.
  const std::uint32_t unusedBytes = ended ? std::min(count / 8, in) : 0;
  in -= unusedBytes;
  // The next piece starts on a byte boundary, so no bits may be carried over to it.
  if (ended) {
    bits = 0;
    count = 0;
  }
  h.bits = bits;
  h.bitCount = count;
  // Keep the last bytes produced for the strings of later calls.
  const std::uint32_t keep = std::min<std::uint32_t>(out, kWindow);
  for (std::uint32_t i = out - keep; i < out; ++i) h.window[(base + i) & kWindowMask] = destination[i];
  h.total = base + out;
  *sourceCount = in;
  *destinationCount = out;
  return result;
}

}  // namespace zk::lzs
