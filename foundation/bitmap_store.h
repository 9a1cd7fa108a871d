// The block store under Bitmap.
//
// A map of up to 0xFFFFFFF0 bits is kept in blocks of 0x8000 bits. Each block takes the cheapest of
// four forms: all clear and all set (no data), a list of up to 125 set runs (512 bytes) or raw bits
// (4096 bytes), so that the map of a mostly full or mostly empty disk costs a few bytes per 32,768
// clusters. Every block keeps the bounds of its set and clear bits and a cached set-bit count, so
// that searches skip uniform blocks at once and counts add whole blocks without looking inside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_BITMAP_OUT_OF_RANGE = 4444;    // buffer longer than the map, bit or block out of range
inline constexpr ZKRESULT ERR_BITMAP_ALREADY_CREATED = 4445;
inline constexpr ZKRESULT ERR_BITMAP_BAD_BIT_COUNT = 4446;   // 0, or 0xFFFFFFF1 and more
inline constexpr ZKRESULT ERR_BITMAP_NO_BLOCK_MEMORY = 4450;  // block memory missing for its form
inline constexpr ZKRESULT ERR_BITMAP_BAD_BUFFER_SIZE = 4455;  // not a whole number of blocks

// The answer of a search that finds nothing.
inline constexpr std::uint32_t BITMAP_NONE = 0xFFFFFFFF;
inline constexpr std::uint32_t BITMAP_MAX_BITS = 0xFFFFFFF0;
inline constexpr std::uint32_t BITMAP_BLOCK_BITS = 0x8000;
inline constexpr std::uint32_t BITMAP_BLOCK_BYTES = BITMAP_BLOCK_BITS / 8;

enum BITMAP_BLOCK_FORM : std::uint8_t {
  BITMAP_ALL_CLEAR = 0,
  BITMAP_ALL_SET = 1,
  BITMAP_SET_RUN_LIST = 2,
  BITMAP_BIT_FIELDS = 3,
};

// One block of 0x8000 bits (fewer in the last block of a map). Offsets are within the block.
struct BitmapBlock {
  static constexpr std::uint16_t kNone = 0xFFFF;

  std::uint16_t validBits;
  mutable std::uint16_t setCount;
  mutable std::uint8_t countStale;
  std::uint8_t formChanges;
  std::uint8_t form;
  std::uint16_t firstSet, lastSet, firstClear, lastClear;
  mutable std::uint16_t runHint;  // the run that IsSet found last
  void* m_blockMemory;
};

class BitmapStore : public ENGINE_OBJECT {
 public:
  // Memory that the store counts for itself and per part, in bytes.
  static constexpr std::uint32_t kStoreBytes = 28;
  static constexpr std::uint32_t kBlockPointerBytes = 4;
  static constexpr std::uint32_t kBlockRecordBytes = 41;
  static constexpr std::uint32_t kRunListBytes = 512;
  static constexpr std::uint32_t kRawBytes = BITMAP_BLOCK_BYTES;
  static constexpr std::uint32_t kOptionCreatedSet = 1;

  BitmapStore() = default;
  ~BitmapStore();
  BitmapStore(const BitmapStore&) = delete;
  BitmapStore& operator=(const BitmapStore&) = delete;

  ZKRESULT Create(std::uint32_t bits, bool value);
  // Frees every block: the store is empty and uncreated again.
  void Release();
  // Makes this store a copy of another, block by block.
  ZKRESULT CopyFrom(const BitmapStore& other);
  bool IsCreated() const { return blockCount_ != 0; }

  // Whole blocks of 4096 bytes from the given block on; bit i of a block is bit i % 8 of byte i / 8.
  ZKRESULT StoreBits(std::uint32_t firstBlock, const void* bytes, std::uint32_t size);
  // The same out; with release, each block read frees its data afterwards and becomes all clear.
  ZKRESULT GetBits(std::uint32_t firstBlock, void* bytes, std::uint32_t size, bool release);
  // Grows (new bits take the fill value) or shrinks the map.
  ZKRESULT SetBitCount(std::uint32_t bits, bool fill);

  ZKRESULT Set(std::uint32_t start, std::uint32_t count) { return Change(start, count, true); }
  ZKRESULT Clear(std::uint32_t start, std::uint32_t count) { return Change(start, count, false); }
  // Tests and searches answer raw and uniform blocks inline and leave the rest to the full search.
  bool IsSet(std::uint32_t bit) const {
    if (bit < totalBits_) {
      const BitmapBlock& b = blocks_[bit / BITMAP_BLOCK_BITS];
      const std::uint32_t offset = bit % BITMAP_BLOCK_BITS;
      if (b.form == BITMAP_BIT_FIELDS && b.m_blockMemory) return (RawWord(b, offset) >> (offset % 64)) & 1;
      if (b.form <= BITMAP_ALL_SET) return b.form == BITMAP_ALL_SET;
    }
    return IsSetInBlock(bit);
  }
  bool IsClear(std::uint32_t bit) const { return bit < totalBits_ ? !IsSet(bit) : IsSetInBlock(bit); }
  std::uint32_t GetNextSet(std::uint32_t bit) const {
    if (bit < totalBits_) {
      const BitmapBlock& b = blocks_[bit / BITMAP_BLOCK_BITS];
      const std::uint32_t offset = bit % BITMAP_BLOCK_BITS;
      if (b.form == BITMAP_BIT_FIELDS && b.m_blockMemory) {
        // Bits past a block's end are 0 in raw form, so a hit in this word is a set bit of the map.
        const std::uint64_t rest = RawWord(b, offset) >> (offset % 64);
        if (rest) return bit + static_cast<std::uint32_t>(__builtin_ctzll(rest));
      } else if (b.form == BITMAP_ALL_SET) {
        return bit;
      }
    }
    return Next(bit, true);
  }
  std::uint32_t GetNextClear(std::uint32_t bit) const {
    if (bit < totalBits_) {
      const BitmapBlock& b = blocks_[bit / BITMAP_BLOCK_BITS];
      const std::uint32_t offset = bit % BITMAP_BLOCK_BITS;
      if (b.form == BITMAP_BIT_FIELDS && b.m_blockMemory) {
        const std::uint64_t rest = ~RawWord(b, offset) >> (offset % 64);
        const std::uint32_t found = rest ? offset + static_cast<std::uint32_t>(__builtin_ctzll(rest)) : BITMAP_BLOCK_BITS;
        if (found < b.validBits) return bit - offset + found;
      } else if (b.form == BITMAP_ALL_CLEAR) {
        return bit;
      }
    }
    return Next(bit, false);
  }
  // The last set (clear) bit strictly below the given one.
  std::uint32_t GetPrevSet(std::uint32_t bit) const { return Prev(bit, true); }
  std::uint32_t GetPrevClear(std::uint32_t bit) const { return Prev(bit, false); }
  // min(limit, set bits in [first, last]); last is clipped to the map.
  std::uint32_t GetSetCount(std::uint32_t first, std::uint32_t last, std::uint32_t limit) const;
  std::uint32_t GetSetCount() const;

  std::uint32_t GetTotalBits() const { return totalBits_; }
  std::uint32_t GetBlockCount() const { return blockCount_; }
  BITMAP_BLOCK_FORM GetBlockForm(std::uint32_t block) const;
  std::uint32_t GetCurrentMemory() const { return currentMemory_; }
  std::uint32_t GetPeakMemory() const { return peakMemory_; }
  // Checks every block's invariants (runs, bounds, counts, bits past the end) and the memory count.
  bool IsConsistent() const;

 private:
  void AddMemory(std::uint32_t bytes);
  void RemoveMemory(std::uint32_t bytes);
  ZKRESULT BlockStoreBits(BitmapBlock& b, const std::uint8_t* bytes);
  void BlockGetBits(const BitmapBlock& b, std::uint8_t* bytes) const;
  static std::uint64_t RawWord(const BitmapBlock& b, std::uint32_t offset) {
    return static_cast<const std::uint64_t*>(b.m_blockMemory)[offset / 64];
  }
  bool IsSetInBlock(std::uint32_t bit) const;
  ZKRESULT Change(std::uint32_t start, std::uint32_t count, bool set);
  void RawBitChange(BitmapBlock& b, std::uint32_t offset, bool set);
  bool RunListBitChange(BitmapBlock& b, std::uint32_t offset, bool set);
  std::uint32_t Next(std::uint32_t bit, bool set) const;
  std::uint32_t Prev(std::uint32_t bit, bool set) const;
  ZKRESULT BlockChange(BitmapBlock& b, std::uint32_t start, std::uint32_t end, bool set);
  ZKRESULT AddRange(BitmapBlock& b, std::uint32_t start, std::uint32_t end);
  ZKRESULT DeleteRange(BitmapBlock& b, std::uint32_t start, std::uint32_t end);
  ZKRESULT RunListToRaw(BitmapBlock& b);
  ZKRESULT ExtendBlock(BitmapBlock& b, std::uint32_t validBits, bool fill);
  void CutBlock(BitmapBlock& b, std::uint32_t validBits);
  void MakeUniform(BitmapBlock& b, BITMAP_BLOCK_FORM form);
  void FreeBlockMemory(BitmapBlock& b);
  ZKRESULT GrowBlockArray(std::uint32_t count);

  std::uint32_t totalBits_ = 0;
  std::uint32_t currentMemory_ = kStoreBytes;
  std::uint32_t peakMemory_ = kStoreBytes;
  std::uint32_t options_ = 0;
  std::uint32_t blockSize_ = BITMAP_BLOCK_BYTES;
  std::uint32_t blockCount_ = 0;
  std::uint32_t blockCapacity_ = 0;  // records the array has room for
  BitmapBlock* blocks_ = nullptr;
};
