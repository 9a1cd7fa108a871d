/*
 * Builds, sorts and intersects doubly linked chains of cluster runs. InsertRun does the linking
 * for new runs, and Assign and CopyChain append through it; SortByStart relinks the existing
 * nodes, and Intersect sorts both lists before it walks them in step. The list owns the chains at
 * head_ and second_, while tail_ only points into the first and must be brought up to date
 * whenever that chain changes.
 */
#include "engine/fs/ntfs/cluster_run_list.h"

#include <algorithm>
#include <vector>

#include "engine/fs/ntfs/ntfs_codes.h"

void CLUSTER_RUN_LIST::FreeChain(CLUSTER_RUN*& chain) {
  while (chain) {
    CLUSTER_RUN* next = chain->next;
    delete chain;
    chain = next;
  }
}

void CLUSTER_RUN_LIST::Clear() {
  FreeChain(head_);
  FreeChain(second_);
  tail_ = nullptr;
}

void CLUSTER_RUN_LIST::RecomputeTail() {
  tail_ = head_;
  while (tail_ && tail_->next) tail_ = tail_->next;
}

ZKRESULT CLUSTER_RUN_LIST::InsertRun(CLUSTER_RUN** head, CLUSTER_RUN* reference, std::uint32_t start,
                                     std::uint32_t count, std::uint32_t position) {
  if (!head) return ERR_INVALID_PARAMETER;
  auto* run = new CLUSTER_RUN;
  if (!run) return ERR_OUT_OF_MEMORY;
  run->start = start;
  run->count = count;
  CLUSTER_RUN* last = head == &head_ && tail_ ? tail_ : *head;
  while (last && last->next) last = last->next;
  // For this list's own head, the old chain goes behind those already set aside in second_, so
  // Clear still reaches every one. For another head the caller must keep hold of the old chain.
  if (position == RUN_NEW_CHAIN || !*head) {
    // A new chain begins here; this list keeps its old chain as the second chain, freed with it.
    if (head == &head_ && head_) {
      CLUSTER_RUN** end = &second_;
      while (*end) end = &(*end)->next;
      *end = head_;
      head_->prev = nullptr;
      tail_ = nullptr;
    }
    *head = run;
  } else if (position == RUN_BEFORE || position == RUN_BEFORE_LAST) {
    // RUN_BEFORE without a reference puts the run at the front. RUN_BEFORE_LAST turns 10, 20, 30
    // into 10, 20, new, 30.
    CLUSTER_RUN* at = position == RUN_BEFORE ? (reference ? reference : *head) : last;
    run->next = at;
    run->prev = at->prev;
    if (at->prev) at->prev->next = run;
    else *head = run;
    at->prev = run;
  } else if (position == RUN_AFTER && reference) {
    run->prev = reference;
    run->next = reference->next;
    if (reference->next) reference->next->prev = run;
    reference->next = run;
  } else {
    // RUN_AFTER without a reference also ends up here and appends.
    run->prev = last;
    last->next = run;
  }
  if (head == &head_) RecomputeTail();
  return ZK_OK;
}

ZKRESULT CLUSTER_RUN_LIST::Assign(const CLUSTER_RUN* chain) {
  if (head_ || !chain) return ERR_INVALID_PARAMETER;
  return CopyChain(chain, 1);
}

ZKRESULT CLUSTER_RUN_LIST::CopyChain(const CLUSTER_RUN* chain, std::uint32_t mode) {
  if (mode == 2 || mode == 3 || mode == 5 || mode == 6) return 1;
  if (mode != 1 && mode != 4) return ERR_INVALID_PARAMETER;
  if (mode == 1 && head_) return ERR_NTFS_NOT_OPEN;
  // A failed insert leaves the runs copied so far in the list.
  for (const CLUSTER_RUN* r = chain; r; r = r->next) {
    if (ZKRESULT e = InsertRun(&head_, nullptr, r->start, r->count, RUN_APPEND)) return e;
  }
  RecomputeTail();
  return ZK_OK;
}

ZKRESULT CLUSTER_RUN_LIST::SortByStart() {
  if (!head_) return ERR_INVALID_PARAMETER;
  // The pointers are gathered before any link changes, so running out of memory here leaves the
  // chain as it was. Runs with equal starts keep their order, and overlapping runs are not merged.
  std::vector<CLUSTER_RUN*> runs;
  try {
    for (CLUSTER_RUN* r = head_; r; r = r->next) runs.push_back(r);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const CLUSTER_RUN* a, const CLUSTER_RUN* b) { return a->start < b->start; });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i]->prev = i ? runs[i - 1] : nullptr;
    runs[i]->next = i + 1 < runs.size() ? runs[i + 1] : nullptr;
  }
  head_ = runs.front();
  tail_ = runs.back();
  return ZK_OK;
}

ZKRESULT CLUSTER_RUN_LIST::Intersect(CLUSTER_RUN_LIST& other, CLUSTER_RUN** out) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  // This result still belongs to the list, so the caller must not free it, unlike the new chain
  // made below.
  if (&other == this) {
    *out = head_;
    return ZK_OK;
  }
  if (!head_ || !other.head_) return ZK_OK;
  if (ZKRESULT r = SortByStart()) return r;
  if (ZKRESULT r = other.SortByStart()) return r;
  CLUSTER_RUN* result = nullptr;
  CLUSTER_RUN* resultTail = nullptr;
  const CLUSTER_RUN* a = head_;
  const CLUSTER_RUN* b = other.head_;
  while (a && b) {
    // An empty run has no last cluster: start + 0 - 1 would lie before its start, or wrap when the
    // start is 0.
    if (a->count == 0) { a = a->next; continue; }
    if (b->count == 0) { b = b->next; continue; }
    // The ends are inclusive and 64 bits wide, so a run reaching the top of the 32-bit range does
    // not wrap.
    const std::uint64_t a1 = a->start, a2 = std::uint64_t{a->start} + a->count - 1;
    const std::uint64_t b1 = b->start, b2 = std::uint64_t{b->start} + b->count - 1;
    if (a2 < b1) { a = a->next; continue; }
    if (b2 < a1) { b = b->next; continue; }
    const std::uint64_t lo = std::max(a1, b1), hi = std::min(a2, b2);
    auto* run = new CLUSTER_RUN;
    if (!run) {
      FreeChain(result);
      return ERR_OUT_OF_MEMORY;
    }
    run->start = static_cast<std::uint32_t>(lo);
    run->count = static_cast<std::uint32_t>(hi - lo + 1);
    run->prev = resultTail;
    (resultTail ? resultTail->next : result) = run;
    resultTail = run;
    // The run that ends first can meet nothing further, while the other may. For 10..19 and 15..24
    // the result is start 15, count 5, and then a steps on because 19 is below 24.
    if (a2 < b2) a = a->next;
    else b = b->next;
  }
  *out = result;
  return ZK_OK;
}
