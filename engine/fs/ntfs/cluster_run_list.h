// CLUSTER_RUN_LIST: a chain of cluster runs {start, count}, used to gather the clusters of a file for
// freeing and to find clusters that two files share. A second chain head is freed with the first.
#pragma once

#include <cstdint>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

struct CLUSTER_RUN : public ENGINE_OBJECT {
  CLUSTER_RUN* next = nullptr;
  CLUSTER_RUN* prev = nullptr;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

// Where InsertRun puts the new run.
enum : std::uint32_t {
  RUN_NEW_CHAIN = 1,
  RUN_BEFORE = 2,
  RUN_AFTER = 3,
  RUN_APPEND = 4,
  RUN_BEFORE_LAST = 5,
};

class CLUSTER_RUN_LIST : public ENGINE_OBJECT {
 public:
  CLUSTER_RUN_LIST() = default;
  ~CLUSTER_RUN_LIST() { Clear(); }
  CLUSTER_RUN_LIST(const CLUSTER_RUN_LIST&) = delete;
  CLUSTER_RUN_LIST& operator=(const CLUSTER_RUN_LIST&) = delete;

  // Inserts a new run into the chain whose head is `head` (this list's chain when it is the list's
  // head). An empty chain or RUN_NEW_CHAIN starts a new chain with it. ERR_OUT_OF_MEMORY.
  ZKRESULT InsertRun(CLUSTER_RUN** head, CLUSTER_RUN* reference, std::uint32_t start, std::uint32_t count,
                     std::uint32_t position);
  // Copies the chain into this empty list (ERR_INVALID_PARAMETER when the list is not empty or the
  // chain is null).
  ZKRESULT Assign(const CLUSTER_RUN* chain);
  // Mode 1 copies into an empty list (ERR_NTFS_NOT_OPEN when not empty), mode 4 appends copies after
  // the tail; modes 2, 3, 5 and 6 answer 1, others ERR_INVALID_PARAMETER.
  ZKRESULT CopyChain(const CLUSTER_RUN* chain, std::uint32_t mode);
  // Rebuilds the chain in ascending order of start cluster (ERR_INVALID_PARAMETER when empty).
  ZKRESULT SortByStart();
  // A new chain of every cluster range that both lists hold (the caller frees it with FreeChain);
  // this list's own head when `other` is this list. Sorts both lists.
  ZKRESULT Intersect(CLUSTER_RUN_LIST& other, CLUSTER_RUN** out);
  // Frees both chains.
  void Clear();

  CLUSTER_RUN* Head() const { return head_; }
  CLUSTER_RUN* Tail() const { return tail_; }
  static void FreeChain(CLUSTER_RUN*& chain);

 private:
  void RecomputeTail();

  CLUSTER_RUN* head_ = nullptr;
  CLUSTER_RUN* second_ = nullptr;
  CLUSTER_RUN* tail_ = nullptr;
  std::uint32_t reserved_ = 0;
};
