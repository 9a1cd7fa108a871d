// A plain bit vector of 64-bit words: the reference that Bitmap is checked and measured against.
// Bit i is bit i % 64 of word i / 64; bits past the size are always 0.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

// Test, Count and the searches accept positions past the size; Set, Reset and Fill index the words
// unchecked, so their bits must lie below it.
class FlatBitVector {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  explicit FlatBitVector(std::uint32_t bits = 0) { Resize(bits); }

  std::uint32_t Size() const { return size_; }
  std::size_t MemoryBytes() const { return words_.capacity() * sizeof(std::uint64_t); }

  // New bits are clear; bits past a smaller size are dropped.
  void Resize(std::uint32_t bits) {
    // Clears the dropped bits while their words still exist. Otherwise the last word kept could
    // hold old bits that show again when the vector grows.
    if (bits < size_) Fill(bits, size_, false);
    // Widened first, since bits + 63 could wrap in 32 bits; 65 bits take 2 words.
    words_.resize((std::uint64_t{bits} + 63) / 64, 0);
    size_ = bits;
  }
  void SetAll(bool value) {
    std::fill(words_.begin(), words_.end(), 0);
    if (value) Fill(0, size_, true);
  }

  bool Test(std::uint32_t bit) const { return bit < size_ && (words_[bit / 64] >> (bit % 64)) & 1; }
  void Set(std::uint32_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  void Reset(std::uint32_t bit) { words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64)); }

  // Bits [start, end).
  void Fill(std::uint32_t start, std::uint32_t end, bool value) {
    if (start >= end) return;
    std::uint32_t i = start / 64;
    const std::uint32_t last = (end - 1) / 64;
    // For [70, 130) the words are 1 and 2: head drops the low 6 bits of word 1, tail keeps bits 0
    // and 1 of word 2. Using end - 1 keeps the shift within 0 to 63 when end is a multiple of 64.
    const std::uint64_t head = ~std::uint64_t{0} << (start % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (end - 1) % 64);
    auto apply = [&](std::uint32_t k, std::uint64_t mask) { words_[k] = value ? words_[k] | mask : words_[k] & ~mask; };
    if (i == last) return apply(i, head & tail);
    apply(i, head);
    for (++i; i < last; ++i) words_[i] = value ? ~std::uint64_t{0} : 0;
    apply(last, tail);
  }

  std::uint32_t NextSet(std::uint32_t from) const { return Next(from, 0); }
  std::uint32_t NextClear(std::uint32_t from) const { return Next(from, ~std::uint64_t{0}); }
  // The last set (clear) bit strictly below min(below, size).
  std::uint32_t PrevSet(std::uint32_t below) const { return Prev(below, 0); }
  std::uint32_t PrevClear(std::uint32_t below) const { return Prev(below, ~std::uint64_t{0}); }

  // Set bits in [first, last], last inclusive.
  std::uint32_t Count(std::uint32_t first, std::uint32_t last) const {
    if (first > last || first >= size_) return 0;
    last = std::min(last, size_ - 1);
    std::uint32_t n = 0;
    std::uint32_t i = first / 64;
    const std::uint32_t end = last / 64;
    for (; i <= end; ++i) {
      std::uint64_t w = words_[i];
      if (i == first / 64) w &= ~std::uint64_t{0} << (first % 64);
      if (i == end) w &= ~std::uint64_t{0} >> (63 - last % 64);
      n += static_cast<std::uint32_t>(std::popcount(w));
    }
    return n;
  }

  // The byte image: bit i in bit i % 8 of byte i / 8.
  void CopyBytes(std::uint8_t* out, std::size_t bytes) const { std::memcpy(out, words_.data(), bytes); }
  void LoadBytes(const std::uint8_t* in, std::size_t bytes) {
    std::memcpy(words_.data(), in, bytes);
    // The bytes read may carry bits past the size; with size 70 the mask keeps the low 6 bits of
    // the last word. A multiple of 64 has none to clear, and its shift by 64 would be undefined.
    if (size_ % 64) words_.back() &= ~std::uint64_t{0} >> (64 - size_ % 64);
  }

 private:
  // flip is XORed into each word: 0 looks for set bits, all ones for clear ones.
  std::uint32_t Next(std::uint32_t from, std::uint64_t flip) const {
    if (from >= size_) return kNone;
    std::uint32_t i = from / 64;
    std::uint64_t x = (words_[i] ^ flip) & (~std::uint64_t{0} << (from % 64));
    while (x == 0) {
      if (++i >= words_.size()) return kNone;
      x = words_[i] ^ flip;
    }
    const std::uint32_t r = i * 64 + static_cast<std::uint32_t>(std::countr_zero(x));
    // The zero bits past the size look clear: with 70 bits all set, NextClear(0) lands on 70,
    // which is no bit of the vector.
    return r < size_ ? r : kNone;
  }
  std::uint32_t Prev(std::uint32_t below, std::uint64_t flip) const {
    // Starting below the size keeps the padding out, so the result needs no check at the end as in
    // Next.
    below = std::min(below, size_);
    if (below == 0) return kNone;
    const std::uint32_t b = below - 1;
    std::uint32_t i = b / 64;
    std::uint64_t x = (words_[i] ^ flip) & (~std::uint64_t{0} >> (63 - b % 64));
    while (x == 0) {
      if (i == 0) return kNone;
      x = words_[--i] ^ flip;
    }
    return i * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(x));
  }

  std::vector<std::uint64_t> words_;
  std::uint32_t size_ = 0;
};
