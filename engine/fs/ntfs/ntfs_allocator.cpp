#include "engine/fs/ntfs/ntfs_allocator.h"

#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include <utility>

#include "foundation/bitmap.h"

namespace ntfs {

// ---- Reserved ranges ----

std::int32_t RESERVED_RANGES::Add(std::uint32_t first, std::uint32_t count) {
  std::uint32_t i = 0;
  for (; i < count_; ++i) {
    CLUSTER_RANGE& e = entries_[i];
    if (e.first + e.count == first) {
      e.count += count;
      return static_cast<std::int32_t>(i);
    }
    if (e.first > first) break;
  }
  if (i < count_ && first + count == entries_[i].first) {
    entries_[i].first = first;
    entries_[i].count += count;
    return static_cast<std::int32_t>(i);
  }
  if (count_ >= kMaxEntries) return -1;
  for (std::uint32_t k = count_; k > i; --k) entries_[k] = entries_[k - 1];
  entries_[i] = CLUSTER_RANGE{first, count};
  ++count_;
  return static_cast<std::int32_t>(i);
}

std::int32_t RESERVED_RANGES::Find(std::uint32_t first, std::uint32_t end) const {
  if (IsHoleLcn(first)) return -1;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const CLUSTER_RANGE& e = entries_[i];
    if (e.count == 0) continue;
    const std::uint32_t eEnd = e.first + e.count;
    if ((first >= e.first && first < eEnd) || (end > e.first && end <= eEnd) || (e.first >= first && e.first < end))
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

void RESERVED_RANGES::Clip(std::uint32_t* first, std::uint32_t* end, std::uint32_t mode) const {
  const std::int32_t i = Find(*first, *end);
  if (i < 0) return;
  const std::uint32_t s = entries_[i].first, e = s + entries_[i].count;
  if (*first >= s && *first < e) {
    if (mode == 1 && e < *end) *first = e;
    else *first = *end = (mode == 1 ? s : e);
  } else if (*end > s && *end <= e) {
    *end = s;
  } else if (mode == 1) {
    // The entry lies inside the range: the range moves past it.
    if (e >= *end) *first = *end = s;
    else *first = e;
  } else {
    *end = s;
  }
}

bool RESERVED_RANGES::InUse(const Bitmap& map) const {
  for (std::uint32_t i = 0; i < count_; ++i)
    if (entries_[i].count && map.CountSet(entries_[i].first, entries_[i].first + entries_[i].count - 1, 1)) return true;
  return false;
}

// ---- The allocator ----

namespace {

// The map as the allocator sees it during one call: the runs already taken count as used.
class SEARCH {
 public:
  SEARCH(const Bitmap& map, std::uint32_t limit, const std::vector<CLUSTER_RANGE>& taken)
      : map_(map), limit_(limit), taken_(taken) {}

  // The first free cluster at or after p, or the limit.
  std::uint32_t NextFree(std::uint32_t p) const {
    while (p < limit_) {
      const std::uint32_t c = map_.GetNextClear(p);
      if (c == BITMAP_NONE || c >= limit_) return limit_;
      const CLUSTER_RANGE* t = TakenAt(c);
      if (!t) return c;
      p = t->first + t->count;
    }
    return limit_;
  }
  // The first used cluster at or after p, or the limit.
  std::uint32_t NextUsed(std::uint32_t p) const {
    std::uint32_t u = map_.GetNextSet(p);
    if (u == BITMAP_NONE || u > limit_) u = limit_;
    for (const CLUSTER_RANGE& t : taken_)
      if (t.first >= p && t.first < u) u = t.first;
    return u;
  }
  // The last free cluster strictly below q, or BITMAP_NONE.
  std::uint32_t PrevFree(std::uint32_t q) const {
    while (q > 0) {
      const std::uint32_t c = map_.GetPrevClear(q);
      if (c == BITMAP_NONE) return BITMAP_NONE;
      if (c >= limit_) {
        q = limit_;
        continue;
      }
      const CLUSTER_RANGE* t = TakenAt(c);
      if (!t) return c;
      q = t->first;
    }
    return BITMAP_NONE;
  }
  // The start of the free gap that holds the free cluster c.
  std::uint32_t GapStart(std::uint32_t c) const {
    const std::uint32_t s = map_.GetPrevSet(c);
    std::uint32_t start = s == BITMAP_NONE ? 0 : s + 1;
    for (const CLUSTER_RANGE& t : taken_)
      if (t.first + t.count <= c && t.first + t.count > start) start = t.first + t.count;
    return start;
  }
  bool IsFree(std::uint32_t c) const { return c < limit_ && map_.IsClear(c) && !TakenAt(c); }

 private:
  const CLUSTER_RANGE* TakenAt(std::uint32_t c) const {
    for (const CLUSTER_RANGE& t : taken_)
      if (c >= t.first && c - t.first < t.count) return &t;
    return nullptr;
  }
  const Bitmap& map_;
  std::uint32_t limit_;
  const std::vector<CLUSTER_RANGE>& taken_;
};

bool IsRun(const CLUSTER_RANGE& r) { return r.count != 0 && !IsHoleLcn(r.first); }

}  // namespace

ZKRESULT AllocateClusters(const Bitmap& map, ALLOCATOR_STATE* state, const RESERVED_RANGES& reserved,
                          std::uint32_t count, const ALLOCATION_HINT* hint, bool contiguous,
                          std::vector<CLUSTER_RANGE>* runs) {
  runs->clear();
  if (count == 0) return ERR_INVALID_PARAMETER;
  const std::uint32_t limit = state->limit < map.GetValidBits() ? state->limit : map.GetValidBits();
  std::vector<CLUSTER_RANGE> found;
  const SEARCH search(map, limit, found);
  std::uint32_t remaining = count;

  // 1. Next to the attribute's own runs: after its last run, after the run before it, below the
  // run after it. A place that alone holds everything is taken alone.
  if (hint && IsRun(hint->hint)) {
    CLUSTER_RANGE candidates[3];
    auto gapAfter = [&](const CLUSTER_RANGE& r) {
      const std::uint32_t s = r.first + r.count;
      if (!IsRun(r) || !search.IsFree(s)) return CLUSTER_RANGE{};
      return CLUSTER_RANGE{s, search.NextUsed(s) - s};
    };
    candidates[0] = gapAfter(hint->hint);
    candidates[1] = gapAfter(hint->before);
    if (IsRun(hint->after) && hint->after.first > 0 && search.IsFree(hint->after.first - 1)) {
      const std::uint32_t s = search.GapStart(hint->after.first - 1);
      candidates[2] = CLUSTER_RANGE{s, hint->after.first - s};
    }
    for (CLUSTER_RANGE& c : candidates)
      if (c.count && reserved.Find(c.first, c.first + c.count) >= 0) c = CLUSTER_RANGE{};
    const CLUSTER_RANGE* whole = nullptr;
    for (const CLUSTER_RANGE& c : candidates)
      if (!whole && c.count >= remaining) whole = &c;
    if (whole) {
      found.push_back(CLUSTER_RANGE{whole->first, remaining});
      remaining = 0;
    } else if (!contiguous) {
      for (const CLUSTER_RANGE& c : candidates) {
        if (!c.count || !remaining) continue;
        found.push_back(CLUSTER_RANGE{c.first, c.count < remaining ? c.count : remaining});
        remaining -= found.back().count;
      }
    }
  }

  // 2. Forward from the rover, gap by gap.
  std::uint32_t searchedFrom = limit;
  if (remaining && !state->wrapped) {
    std::uint32_t p = state->rover < limit ? state->rover : 0;
    searchedFrom = p;
    while (remaining && p < limit) {
      const std::uint32_t s = search.NextFree(p);
      if (s >= limit) break;
      std::uint32_t e = search.NextUsed(s);
      // A gap stops at the first reserved range in it; one that starts inside a range resumes after it.
      if (const std::int32_t ri = reserved.Find(s, e); ri >= 0) {
        const CLUSTER_RANGE& r = reserved[static_cast<std::uint32_t>(ri)];
        if (r.first <= s) {
          p = r.first + r.count;
          continue;
        }
        e = r.first;
      }
      if (contiguous && e - s < remaining) {
        p = e;
        continue;
      }
      const std::uint32_t n = e - s < remaining ? e - s : remaining;
      found.push_back(CLUSTER_RANGE{s, n});
      remaining -= n;
      if (!contiguous) state->rover = s + n;
      p = s + n;
    }
    if (remaining && !contiguous) state->wrapped = 1;
  }

  // 3. Backward below where the forward search began (all of the volume once it has wrapped), each
  // gap taken from its high end, so that no free cluster is missed before the volume counts as full.
  std::uint32_t q = searchedFrom;
  while (remaining && q > 0) {
    const std::uint32_t c = search.PrevFree(q);
    if (c == BITMAP_NONE) break;
    std::uint32_t gs = search.GapStart(c), ge = c + 1;
    const std::uint32_t below = gs;
    while (gs < ge && reserved.Find(gs, ge) >= 0) {
      // Keep the part of the gap above the reserved range that touches it.
      const auto& r = reserved[static_cast<std::uint32_t>(reserved.Find(gs, ge))];
      if (r.first + r.count >= ge) ge = r.first > gs ? r.first : gs;
      else gs = r.first + r.count;
    }
    if (gs < ge && !(contiguous && ge - gs < remaining)) {
      const std::uint32_t n = ge - gs < remaining ? ge - gs : remaining;
      found.push_back(CLUSTER_RANGE{ge - n, n});
      remaining -= n;
      if (!contiguous) state->rover = ge - n;
    }
    q = below;
  }
  if (remaining) return ERR_NTFS_VOLUME_FULL;
  *runs = std::move(found);
  return ZK_OK;
}

}  // namespace ntfs
