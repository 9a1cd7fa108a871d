// Bitmap: the engine's bit map (used-cluster, free-space, bad-cluster and copy maps of the file
// systems and of imaging).
//
// Bits are 32-bit indices below the map's size (fewer than 0xFFFFFFF1 bits). Operations on bits at
// or beyond the size are ignored (set, clear) or answer false or none (tests, searches). The bits
// live in a BitmapStore of compact blocks; small maps (at most 0x10000 bits) also keep a flat
// mirror of 32-bit words, bit i in word i / 32 at bit i % 32. The byte image of StoreBits and
// GetBits holds bit i in bit i % 8 of byte i / 8.
#pragma once

#include <cstdint>

#include "foundation/bitmap_store.h"
#include "foundation/memory.h"

class Bitmap : public ENGINE_OBJECT {
 public:
  // Maps of at most this many bits keep the flat mirror.
  static constexpr std::uint32_t kMirrorMaxBits = 0x10000;

  Bitmap() = default;
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  // As Copy, plus the four owner values; an error leaves an empty map.
  Bitmap& operator=(const Bitmap& other);

  // A new map of that many bits, all clear (value 0) or all set. On failure the map is empty.
  ZKRESULT Create(std::uint32_t bits, std::uint32_t value);
  // Grows (new bits clear) or shrinks the map.
  ZKRESULT SetBitCount(std::uint32_t bits);
  // Bytes in: at most the map's (bits + 7) / 8 bytes; a final part of a block clears the rest of
  // that block. The first argument is not used.
  ZKRESULT StoreBits(std::uint32_t unused, const void* bytes, std::uint32_t byteCount);
  ZKRESULT StoreBits(const void* bytes, std::uint32_t byteCount) { return StoreBits(0, bytes, byteCount); }
  // Bytes out: never more than byteCount bytes are written; bytes past the map's end are zero.
  ZKRESULT GetBits(std::uint32_t unused, void* bytes, std::uint32_t byteCount) const;

  // The setters answer ZK_OK also when they ignore a bit past the end, and ERR_OUT_OF_MEMORY when
  // a block needs memory for its new form and none is left (the bits are then unchanged).
  ZKRESULT SetBit(std::uint32_t bit) { return Set(bit, 1); }
  ZKRESULT ClearBit(std::uint32_t bit) { return Clear(bit, 1); }
  ZKRESULT Set(std::uint32_t start, std::uint32_t count) { return Change(start, count, true); }
  ZKRESULT Clear(std::uint32_t start, std::uint32_t count) { return Change(start, count, false); }

  bool IsSet(std::uint32_t bit) const { return bit < ulValidBits && store_.IsSet(bit); }
  bool IsClear(std::uint32_t bit) const { return bit < ulValidBits && store_.IsClear(bit); }
  // The first set (clear) bit at or after the given one; BITMAP_NONE when there is none.
  std::uint32_t GetNextSet(std::uint32_t bit) const { return store_.GetNextSet(bit); }
  std::uint32_t GetNextClear(std::uint32_t bit) const { return store_.GetNextClear(bit); }
  // The last set (clear) bit strictly below min(bit, size); BITMAP_NONE when there is none.
  std::uint32_t GetPrevSet(std::uint32_t bit) const { return store_.GetPrevSet(bit); }
  std::uint32_t GetPrevClear(std::uint32_t bit) const { return store_.GetPrevClear(bit); }

  std::uint32_t GetSetCount() const { return store_.GetSetCount(); }
  // min(limit, set or clear bits in [first, min(last, size - 1)]); 0 when last < first or first is
  // past the end.
  std::uint32_t CountSet(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const;
  std::uint32_t CountClear(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const;

  // Makes this map a copy of the other (size and bits; not the owner values).
  ZKRESULT Copy(const Bitmap& other);
  // Sets every bit of this map whose bit at (index - offset) is set in the other map; bits that
  // would land past this map's end are dropped.
  ZKRESULT OrAt(const Bitmap& other, std::uint32_t offset);
  // Clears every bit that is set in the other map, when this map is at least as large.
  ZKRESULT Subtract(const Bitmap& other);

  std::uint32_t GetValidBits() const { return ulValidBits; }
  bool HasMirror() const { return mirror_ != nullptr; }
  // The store's count of its memory: now and the most it held since it was created.
  std::uint32_t GetCurrentMemory() const { return store_.GetCurrentMemory(); }
  std::uint32_t GetPeakMemory() const { return store_.GetPeakMemory(); }
  const BitmapStore& Store() const { return store_; }
  // The store's invariants hold and the mirror equals it.
  bool IsConsistent() const;

  // Four values the owner keeps with the map (0, 1, 0, 0 at first); the map only copies them.
  // Imaging keeps the unit count, the units per bit and two marks in them.
  std::uint32_t GetUnitCount() const { return ownerValues_[0]; }
  void SetUnitCount(std::uint32_t v) { ownerValues_[0] = v; }
  std::uint32_t GetUnitsPerBit() const { return ownerValues_[1]; }
  void SetUnitsPerBit(std::uint32_t v) { ownerValues_[1] = v; }
  std::uint32_t GetMark1() const { return ownerValues_[2]; }
  void SetMark1(std::uint32_t v) { ownerValues_[2] = v; }
  std::uint32_t GetMark2() const { return ownerValues_[3]; }
  void SetMark2(std::uint32_t v) { ownerValues_[3] = v; }

 private:
  void Reset();
  ZKRESULT Change(std::uint32_t start, std::uint32_t count, bool set);
  void FreeMirror();
  ZKRESULT AllocateMirror(std::uint32_t words, std::uint32_t** out) const;
  void MirrorFill(std::uint32_t start, std::uint32_t end, bool set);
  void MirrorFromStore();
  template <class F>
  ZKRESULT ForEachSetRun(const Bitmap& other, F&& f) const;

  std::uint32_t ownerValues_[4] = {0, 1, 0, 0};
  std::uint32_t ulValidBits = 0;
  BitmapStore store_;
  std::uint32_t* mirror_ = nullptr;
  std::uint32_t mirrorWords_ = 0;
};
