// A minimal bit map of 32-bit words, for the used-block bitmaps of stored partitions.
//
// Bit i is bit (i mod 32) of word (i div 32), least significant first; on a little-endian machine
// bit j of byte k is bit 8k + j, so a stored bitmap can be read straight into the words.
#pragma once

#include <cstdint>

namespace zk::imagestore {

class BlockBitMap {
 public:
  BlockBitMap() = default;
  ~BlockBitMap() { Release(); }
  BlockBitMap(const BlockBitMap&) = delete;
  BlockBitMap& operator=(const BlockBitMap&) = delete;

  // Frees the old words, sets the bit count and allocates bits / 32 + 1 words, not cleared.
  // Answers 0, or 3 when the allocation fails (the bit count stays set, the words null).
  std::uint32_t Resize(std::uint32_t bits);
  void Release();
  bool Test(std::uint32_t bit) const;
  // Set bits among bits 0 to bit count - 1; bits past the count in the last word never count.
  std::uint32_t CountSet() const;

  std::uint32_t* Words() { return words_; }
  std::uint32_t WordCount() const { return wordCount_; }
  std::uint32_t BitCount() const { return bitCount_; }

 private:
  std::uint32_t* words_ = nullptr;
  std::uint32_t wordCount_ = 0;
  std::uint32_t bitCount_ = 0;
};

}  // namespace zk::imagestore
