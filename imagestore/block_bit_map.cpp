/*
 * Owns one heap array of 32-bit words: Resize replaces it, a caller fills the words, and Test and
 * CountSet read them within the bit count.
 */
#include "imagestore/block_bit_map.h"

#include <bit>
#include <new>

namespace zk::imagestore {

std::uint32_t BlockBitMap::Resize(std::uint32_t bits) {
  Release();
  bitCount_ = bits;
  const std::uint32_t words = bits / 32 + 1;
  words_ = new (std::nothrow) std::uint32_t[words];
  if (words_ == nullptr) return 3;
  wordCount_ = words;
  return 0;
}

void BlockBitMap::Release() {
  delete[] words_;
  words_ = nullptr;
  wordCount_ = 0;
  bitCount_ = 0;
}

bool BlockBitMap::Test(std::uint32_t bit) const {
  if (words_ == nullptr || bit >= bitCount_) return false;
  return (words_[bit / 32] >> (bit % 32)) & 1u;
}

std::uint32_t BlockBitMap::CountSet() const {
  if (words_ == nullptr || bitCount_ == 0) return 0;
  const std::uint32_t fullWords = bitCount_ / 32;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < fullWords; ++i) count += static_cast<std::uint32_t>(std::popcount(words_[i]));
  // 70 bits make two full words and 6 left over, so the mask is (1 << 6) - 1 = 0x3F; at a multiple
  // of 32 the last word is not read.
  if (const std::uint32_t rest = bitCount_ % 32; rest != 0)
    count += static_cast<std::uint32_t>(std::popcount(words_[fullWords] & ((1u << rest) - 1)));
  return count;
}

}  // namespace zk::imagestore
