// Run lists of relocated blocks: when a volume's data is copied or restored into less room, the
// blocks beyond the new end are written into free runs below it. Two lists record where they came
// from and where they went, in the order they were written, so that the n-th block of the "from"
// list now lives at the n-th block of the "to" list. The volume's Resize follows them to repoint
// its structures.
#pragma once

#include <cstdint>
#include <new>

struct COPY_EXTENT {
  std::uint32_t firstBlock = 0;
  std::uint32_t blockCount = 0;
  COPY_EXTENT* next = nullptr;
};

// A list with a tail, built run by run: a run that begins where the last one ends lengthens it.
class COPY_EXTENT_LIST {
 public:
  COPY_EXTENT_LIST() = default;
  ~COPY_EXTENT_LIST() { Clear(); }
  COPY_EXTENT_LIST(const COPY_EXTENT_LIST&) = delete;
  COPY_EXTENT_LIST& operator=(const COPY_EXTENT_LIST&) = delete;

  // True when the run continued the last one. False with *failed set when no memory was left.
  bool Append(std::uint32_t first, std::uint32_t count, bool* failed) {
    *failed = false;
    if (tail_ && tail_->firstBlock + tail_->blockCount == first) {
      tail_->blockCount += count;
      return true;
    }
    auto* node = new (std::nothrow) COPY_EXTENT{first, count, nullptr};
    if (!node) {
      *failed = true;
      return false;
    }
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    return false;
  }
  COPY_EXTENT* Head() const { return head_; }
  void Clear() {
    while (head_) {
      COPY_EXTENT* n = head_->next;
      delete head_;
      head_ = n;
    }
    tail_ = nullptr;
  }

 private:
  COPY_EXTENT* head_ = nullptr;
  COPY_EXTENT* tail_ = nullptr;
};
