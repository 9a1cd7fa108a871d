// A plain bit per block or inode for the passes that test and set one on every block of every
// file: the library's maps cost a call through its bitmap operations for each bit.
//
// Numbers run from a first one (the first data block, inode 1); bit n - first lives in bit
// (n - first) % 8 of byte (n - first) / 8, the byte image the library's range calls use, so a
// group's bits compare with the library's map byte for byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

// An array of plain values that starts as zeros without a pass that writes them: a large one
// comes as fresh pages, which read as zeros until written, so a map of which a pass touches only
// a part costs only that part.
template <class T>
class EXT2_ZEROED {
  static_assert(std::is_trivial_v<T>);

 public:
  // count zeros; false when there is no memory for them (the array is then empty).
  bool Reset(std::size_t count) {
    data_.reset(static_cast<T*>(std::calloc(count ? count : 1, sizeof(T))));
    count_ = data_ ? count : 0;
    return data_ != nullptr;
  }
  std::size_t size() const { return count_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  struct FREE {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, FREE> data_;
  std::size_t count_ = 0;
};

class EXT2_BITS {
 public:
  // count numbers from first on, all clear; false when there is no memory for them.
  bool Reset(std::uint64_t first, std::uint64_t count) {
    first_ = first;
    count_ = count;
    if (bytes_.Reset(static_cast<std::size_t>((count + 7) / 8))) return true;
    count_ = 0;
    return false;
  }
  std::uint64_t First() const { return first_; }
  std::uint64_t Count() const { return count_; }
  bool Contains(std::uint64_t n) const { return n >= first_ && n - first_ < count_; }

  // Numbers outside the map test clear and are not set.
  bool Test(std::uint64_t n) const {
    if (!Contains(n)) return false;
    n -= first_;
    return (bytes_[n >> 3] >> (n & 7)) & 1;
  }
  void Mark(std::uint64_t n) {
    if (!Contains(n)) return;
    n -= first_;
    bytes_[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
  }
  void Unmark(std::uint64_t n) {
    if (!Contains(n)) return;
    n -= first_;
    bytes_[n >> 3] &= static_cast<std::uint8_t>(~(1u << (n & 7)));
  }
  void MarkRange(std::uint64_t n, std::uint64_t count) {
    if (count == 0) return;
    if (!Contains(n) || !Contains(n + count - 1)) {
      for (std::uint64_t i = 0; i < count; ++i) Mark(n + i);
      return;
    }
    std::uint64_t i = n - first_;
    const std::uint64_t end = i + count;
    for (; i < end && (i & 7); ++i) bytes_[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    const std::uint64_t whole = (end - i) / 8;
    std::memset(bytes_.data() + (i >> 3), 0xFF, static_cast<std::size_t>(whole));
    for (i += whole * 8; i < end; ++i) bytes_[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  // The first set number of [n, n + count), or n + count when none is; numbers outside the map
  // test clear.
  std::uint64_t FirstSet(std::uint64_t n, std::uint64_t count) const {
    if (count == 0) return n;
    if (!Contains(n) || !Contains(n + count - 1)) {
      for (std::uint64_t i = 0; i < count; ++i)
        if (Test(n + i)) return n + i;
      return n + count;
    }
    std::uint64_t i = n - first_;
    const std::uint64_t end = i + count;
    for (; i < end && (i & 7); ++i)
      if ((bytes_[i >> 3] >> (i & 7)) & 1) return first_ + i;
    for (; i + 64 <= end; i += 64) {
      std::uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = word << 8 | bytes_[(i >> 3) + static_cast<std::size_t>(b)];
      if (word) return first_ + i + static_cast<std::uint64_t>(std::countr_zero(word));
    }
    for (; i < end; ++i)
      if ((bytes_[i >> 3] >> (i & 7)) & 1) return first_ + i;
    return n + count;
  }

  // The bits of [n, n + count) as a byte image of (count + 7) / 8 bytes; numbers outside the map
  // read clear, and so do the bits past count in the last byte.
  void Get(std::uint64_t n, std::uint64_t count, std::uint8_t* out) const {
    const std::size_t bytes = static_cast<std::size_t>((count + 7) / 8);
    if (n >= first_ && (n - first_) % 8 == 0 && n - first_ + count <= count_) {
      std::memcpy(out, bytes_.data() + (n - first_) / 8, bytes);
    } else {
      std::memset(out, 0, bytes);
      for (std::uint64_t i = 0; i < count; ++i)
        if (Test(n + i)) out[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    }
    ClearTail(out, count);
  }

  // Clears the bits past count in the last byte of a byte image.
  static void ClearTail(std::uint8_t* bytes, std::uint64_t count) {
    if (count % 8) bytes[count / 8] &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
  }
  // Set bits of a byte image of count bits.
  static std::uint64_t CountSet(const std::uint8_t* bytes, std::uint64_t count) {
    std::uint64_t set = 0;
    const std::size_t whole = static_cast<std::size_t>(count / 8);
    std::size_t i = 0;
    for (; i + 8 <= whole; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      set += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < whole; ++i) set += static_cast<std::uint64_t>(std::popcount(bytes[i]));
    if (count % 8) set += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(bytes[whole] & ((1u << (count % 8)) - 1))));
    return set;
  }

 private:
  std::uint64_t first_ = 0, count_ = 0;
  EXT2_ZEROED<std::uint8_t> bytes_;
};
