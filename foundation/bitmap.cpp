/*
 * Keeps a map of bits in a block store and, for small maps or when a switch asks for it, a flat
 * copy in 32-bit words, the mirror. Create decides whether there is a mirror; SetBitCount only
 * enlarges one that exists. Changes go to the store first and are then repeated in the mirror,
 * which is reread from the store if the store fails, so that the two agree. Bits of the mirror
 * past ulValidBits are kept clear, which growing the map and IsConsistent rely on. Counts are
 * taken from the store, and whole-map operations such as OrAt walk the other map's runs of set
 * bits.
 */
#include "foundation/bitmap.h"

#include <algorithm>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/switch_table.h"

namespace {

// Whether every map keeps the flat mirror, not only small ones: the engine switch UOBB.
bool MirrorAllMaps() { return SwitchIsSet(SW_UOBB); }

// Rounds up, so 9 bits take 2 bytes; the 64-bit sum keeps a count near 2^32 from wrapping to 0.
std::uint32_t ByteCount(std::uint32_t bits) { return static_cast<std::uint32_t>((std::uint64_t{bits} + 7) / 8); }

}  // namespace

Bitmap::~Bitmap() { FreeMirror(); }

void Bitmap::FreeMirror() {
  if (mirror_) zkFreeMemory(mirror_);
  mirror_ = nullptr;
  mirrorWords_ = 0;
}

void Bitmap::Reset() {
  FreeMirror();
  store_.Release();
  ulValidBits = 0;
}

// The words come back zeroed, so new mirror space already reads as clear bits.
ZKRESULT Bitmap::AllocateMirror(std::uint32_t words, std::uint32_t** out) const {
  void* memory = nullptr;
  if (zkGetMemory(std::size_t{words} * sizeof(std::uint32_t), &memory) != ZK_OK) return ERR_OUT_OF_MEMORY;
  std::memset(memory, 0, std::size_t{words} * sizeof(std::uint32_t));
  *out = static_cast<std::uint32_t*>(memory);
  return ZK_OK;
}

// Works on the half-open range from start to end, one word at a time. For 30 to 35 the first pass
// has from 30 and to 32 (mask 0xC0000000), the second from 0 and to 3 (mask 7). A start at or past
// end changes nothing, which StoreBits relies on.
void Bitmap::MirrorFill(std::uint32_t start, std::uint32_t end, bool set) {
  if (!mirror_) return;
  for (std::uint32_t bit = start; bit < end;) {
    const std::uint32_t i = bit / 32;
    const std::uint32_t from = bit % 32;
    const std::uint32_t to = std::min<std::uint64_t>(32, from + (std::uint64_t{end} - bit));
    // A shift by 32 is undefined for a 32-bit value, so a range reaching the word's end gets its
    // mask directly.
    const std::uint32_t mask = (to == 32 ? ~0u : (1u << to) - 1) & (~0u << from);
    mirror_[i] = set ? mirror_[i] | mask : mirror_[i] & ~mask;
    bit += to - from;
  }
}

// Makes the mirror equal the store, block by block.
void Bitmap::MirrorFromStore() {
  if (!mirror_) return;
  auto* bytes = reinterpret_cast<std::uint8_t*>(mirror_);
  const std::uint32_t mirrorBytes = mirrorWords_ * 4;
  // Bytes that no block covers must end up clear too.
  std::memset(bytes, 0, mirrorBytes);
  std::uint8_t block[BITMAP_BLOCK_BYTES];
  for (std::uint32_t i = 0; i < store_.GetBlockCount(); ++i) {
    const std::uint64_t at = std::uint64_t{i} * BITMAP_BLOCK_BYTES;
    // The store's last block may reach past the mirror: blocks beyond it are skipped and the last
    // copy is cut to fit.
    if (at >= mirrorBytes) break;
    const_cast<BitmapStore&>(store_).GetBits(i, block, BITMAP_BLOCK_BYTES, false);
    std::memcpy(bytes + at, block, std::min<std::uint64_t>(BITMAP_BLOCK_BYTES, mirrorBytes - at));
  }
}

ZKRESULT Bitmap::Create(std::uint32_t bits, std::uint32_t value) {
  Reset();
  ZKRESULT r = store_.Create(bits, value != 0);
  if (r == ZK_OK && (bits <= kMirrorMaxBits || MirrorAllMaps())) {
    // There is always at least one word, even for 0 bits, and a spare one at multiples of 32: 64
    // bits take 3 words.
    const std::uint32_t words = bits / 32 + 1;
    r = AllocateMirror(words, &mirror_);
    if (r == ZK_OK) {
      mirrorWords_ = words;
      if (value) MirrorFill(0, bits, true);
    }
  }
  if (r != ZK_OK) {
    // A store without the mirror it should have is not kept: the map goes back to empty.
    Reset();
    return r;
  }
  ulValidBits = bits;
  return ZK_OK;
}

ZKRESULT Bitmap::SetBitCount(std::uint32_t bits) {
  if (bits == ulValidBits) return ZK_OK;
  if (!store_.IsCreated()) return Create(bits, 0);
  // The mirror grows first, so that a failure leaves the map as it was.
  std::uint32_t* grown = nullptr;
  const std::uint32_t words = bits / 32 + 1;
  if (mirror_ && words > mirrorWords_ && AllocateMirror(words, &grown) != ZK_OK) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = store_.SetBitCount(bits, false);
  if (r != ZK_OK) {
    if (grown) zkFreeMemory(grown);
    return r;
  }
  if (grown) {
    std::memcpy(grown, mirror_, std::size_t{mirrorWords_} * sizeof(std::uint32_t));
    zkFreeMemory(mirror_);
    mirror_ = grown;
    mirrorWords_ = words;
  }
  // Bits cut off are cleared because the mirror keeps its words. Shrinking from 100 to 40 clears
  // 40 to 99, so growing again within those words shows them clear, as SetBitCount asks of the
  // store.
  if (bits < ulValidBits) MirrorFill(bits, ulValidBits, false);
  ulValidBits = bits;
  return ZK_OK;
}

// The first parameter is ignored: the bytes go in from bit 0. Blocks past the last one touched
// keep their bits.
ZKRESULT Bitmap::StoreBits(std::uint32_t, const void* bytes, std::uint32_t byteCount) {
  if (byteCount > ByteCount(ulValidBits)) return ERR_BITMAP_OUT_OF_RANGE;
  if (byteCount == 0) return ZK_OK;
  if (!bytes) return ERR_BAD_POINTER;
  const std::uint32_t whole = byteCount / BITMAP_BLOCK_BYTES;
  const std::uint32_t rest = byteCount % BITMAP_BLOCK_BYTES;
  ZKRESULT r = store_.StoreBits(0, bytes, whole * BITMAP_BLOCK_BYTES);
  if (r == ZK_OK && rest) {
    // The store is given a full block here, with zeros after the caller's bytes, so nothing is
    // read past the end of the caller's buffer.
    std::uint8_t block[BITMAP_BLOCK_BYTES] = {};
    std::memcpy(block, static_cast<const std::uint8_t*>(bytes) + std::size_t{whole} * BITMAP_BLOCK_BYTES, rest);
    r = store_.StoreBits(whole, block, BITMAP_BLOCK_BYTES);
  }
  if (mirror_) {
    if (r != ZK_OK) {
      // The store may have taken some of the blocks before it failed.
      MirrorFromStore();
      return r;
    }
    // The bytes, then what the store cleared: the rest of a partly given block and the bits past
    // the map's end in its last byte.
    std::memcpy(mirror_, bytes, byteCount);
    const std::uint64_t blockEnd = std::uint64_t{whole + (rest ? 1 : 0)} * BITMAP_BLOCK_BITS;
    MirrorFill(byteCount * 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(blockEnd, ulValidBits)), false);
    // With 12 valid bits and 2 bytes given, this clears bits 12 to 15, which the copy above may
    // have set.
    MirrorFill(ulValidBits, std::min<std::uint32_t>(byteCount * 8, mirrorWords_ * 32), false);
  }
  return r;
}

// The first parameter is ignored and reading starts at bit 0. A buffer longer than the map is
// filled with zeros: 20 bits asked for as 8 bytes give 3 bytes of map and 5 of zeros.
ZKRESULT Bitmap::GetBits(std::uint32_t, void* bytes, std::uint32_t byteCount) const {
  const std::uint32_t mapBytes = ByteCount(ulValidBits);
  if (byteCount < mapBytes) DbgPrint("XXX GetBits - Warning - not getting all the valid bits\n");
  if (byteCount == 0) return ZK_OK;
  if (!bytes) return ERR_BAD_POINTER;
  auto* out = static_cast<std::uint8_t*>(bytes);
  const std::uint32_t copy = std::min(byteCount, mapBytes);
  const std::uint32_t whole = copy / BITMAP_BLOCK_BYTES;
  const std::uint32_t rest = copy % BITMAP_BLOCK_BYTES;
  auto& store = const_cast<BitmapStore&>(store_);
  ZKRESULT r = store.GetBits(0, out, whole * BITMAP_BLOCK_BYTES, false);
  if (r == ZK_OK && rest) {
    // The partial block goes through a local buffer so that only its first rest bytes reach the
    // caller's memory.
    std::uint8_t block[BITMAP_BLOCK_BYTES];
    r = store.GetBits(whole, block, BITMAP_BLOCK_BYTES, false);
    if (r == ZK_OK) std::memcpy(out + std::size_t{whole} * BITMAP_BLOCK_BYTES, block, rest);
  }
  if (r != ZK_OK) return r;
  if (mirror_) std::memcpy(out, mirror_, std::min<std::uint64_t>(copy, std::uint64_t{mirrorWords_} * 4));
  std::memset(out + copy, 0, byteCount - copy);
  return ZK_OK;
}

ZKRESULT Bitmap::Change(std::uint32_t start, std::uint32_t count, bool set) {
  // A range wholly outside the map is a success without effect; one that crosses the end is cut.
  // In a map of 100 bits, start 90 and count 20 change 90 to 99. The cut also keeps start + count
  // from overflowing below.
  if (start >= ulValidBits || count == 0) return ZK_OK;
  count = std::min(count, ulValidBits - start);
  const ZKRESULT r = set ? store_.Set(start, count) : store_.Clear(start, count);
  if (r == ZK_OK) MirrorFill(start, start + count, set);
  else MirrorFromStore();
  return r;
}

// Here last is inclusive, unlike the end of MirrorFill and of the runs in ForEachSetRun.
std::uint32_t Bitmap::CountSet(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const {
  if (last < first || first >= ulValidBits) return 0;
  return store_.GetSetCount(first, std::min(last, ulValidBits - 1), limit);
}

std::uint32_t Bitmap::CountClear(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const {
  if (last < first || first >= ulValidBits) return 0;
  last = std::min(last, ulValidBits - 1);
  // The set bits are counted without the caller's limit: stopping early would make the clear count
  // too high. The limit applies to the result.
  const std::uint32_t clear = last - first + 1 - store_.GetSetCount(first, last, 0xFFFFFFFF);
  return std::min(clear, limit);
}

ZKRESULT Bitmap::Copy(const Bitmap& other) {
  if (&other == this) return ZK_OK;
  ZKRESULT r = Create(other.ulValidBits, 0);
  if (r == ZK_OK) r = store_.CopyFrom(other.store_);
  if (r != ZK_OK) {
    Reset();
    return r;
  }
  // Create made the mirror by this map's own rules, so it is filled from the store and not from
  // the other map's mirror.
  MirrorFromStore();
  return ZK_OK;
}

// Copy leaves ownerValues_ alone; assignment carries them over as well.
Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (&other == this) return *this;
  Copy(other);
  std::copy(std::begin(other.ownerValues_), std::end(other.ownerValues_), ownerValues_);
  return *this;
}

// Calls f(start, end) for every run of set bits of the other map, in order, until f fails.
template <class F>
ZKRESULT Bitmap::ForEachSetRun(const Bitmap& other, F&& f) const {
  // The end passed to f is exclusive. In a map of 10 bits with 3, 4, 5 and 9 set, f gets (3, 6)
  // and then (9, 10); the last run has no clear bit after it, so the map's size ends it.
  for (std::uint32_t bit = other.GetNextSet(0); bit != BITMAP_NONE;) {
    std::uint32_t end = other.GetNextClear(bit);
    if (end == BITMAP_NONE) end = other.ulValidBits;
    if (ZKRESULT r = f(bit, end); r != ZK_OK) return r;
    bit = end < other.ulValidBits ? other.GetNextSet(end) : BITMAP_NONE;
  }
  return ZK_OK;
}

namespace {
// Ends a walk early without an error; OrAt turns it back into ZK_OK.
constexpr ZKRESULT kStopWalk = 0xFFFFFFFF;
}

ZKRESULT Bitmap::OrAt(const Bitmap& other, std::uint32_t offset) {
  if (&other == this) {
    // The runs would move under the walk; take them from a copy.
    Bitmap copy;
    if (ZKRESULT r = copy.Copy(*this); r != ZK_OK) return r;
    return OrAt(copy, offset);
  }
  const ZKRESULT r = ForEachSetRun(other, [&](std::uint32_t start, std::uint32_t end) -> ZKRESULT {
    // The 64-bit sum keeps a large offset from wrapping round to low bits. Runs come in ascending
    // order, so once one starts past the end, the later ones do too. A run of 3 to 6 with offset
    // 10 sets 13 to 15.
    const std::uint64_t to = std::uint64_t{start} + offset;
    if (to >= ulValidBits) return kStopWalk;
    return Set(static_cast<std::uint32_t>(to), end - start);
  });
  return r == kStopWalk ? ZK_OK : r;
}

ZKRESULT Bitmap::Subtract(const Bitmap& other) {
  // A larger other map subtracts nothing, and the result is still ZK_OK.
  if (ulValidBits < other.ulValidBits) return ZK_OK;
  // Subtracting a map from itself needs no copy, unlike OrAt: a run's end is found before the run
  // is cleared, and the walk goes on from that end.
  return ForEachSetRun(other, [&](std::uint32_t start, std::uint32_t end) { return Clear(start, end - start); });
}

bool Bitmap::IsConsistent() const {
  if (!store_.IsConsistent() || store_.GetTotalBits() != ulValidBits) return false;
  if (!mirror_) return true;
  if (mirrorWords_ < ulValidBits / 32 + 1) return false;
  const std::uint32_t bytes = ByteCount(ulValidBits);
  std::uint8_t block[BITMAP_BLOCK_BYTES];
  const auto* m = reinterpret_cast<const std::uint8_t*>(mirror_);
  for (std::uint32_t i = 0; i < store_.GetBlockCount(); ++i) {
    const_cast<BitmapStore&>(store_).GetBits(i, block, BITMAP_BLOCK_BYTES, false);
    const std::uint32_t at = i * BITMAP_BLOCK_BYTES;
    // The last block is compared only as far as the map's own bytes go.
    if (std::memcmp(m + at, block, std::min(BITMAP_BLOCK_BYTES, bytes - at)) != 0) return false;
  }
  // Bits past the end are clear.
  for (std::uint32_t bit = ulValidBits; bit < mirrorWords_ * 32; ++bit)
    if ((mirror_[bit / 32] >> (bit % 32)) & 1) return false;
  return true;
}
