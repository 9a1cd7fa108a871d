// Cluster allocation over an NTFS volume bitmap: the reserved cluster ranges that resize keeps free
// of new data, and the allocator that every growing attribute uses. Both work on the bitmap and a
// small state only, so they run the same on a loaded volume and on a map built in a test.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"

class Bitmap;

namespace ntfs {

struct CLUSTER_RANGE {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// Up to 63 ranges kept sorted by their first cluster; touching ranges merge.
class RESERVED_RANGES {
 public:
  static constexpr std::uint32_t kMaxEntries = 63;

  // The entry that now holds the range, or -1 when the table is full.
  std::int32_t Add(std::uint32_t first, std::uint32_t count);
  // The first entry overlapping [first, end), or -1 (also for the hole markers as first).
  std::int32_t Find(std::uint32_t first, std::uint32_t end) const;
  // Shapes [first, end) by the first entry it touches. Mode 1 (skipping) moves the range past the
  // entry; any other mode (cutting) keeps the part before it. An emptied range has first == end.
  void Clip(std::uint32_t* first, std::uint32_t* end, std::uint32_t mode) const;
  // Whether any entry holds a set bit of the map.
  bool InUse(const Bitmap& map) const;
  void Clear() { count_ = 0; }
  std::uint32_t Count() const { return count_; }
  const CLUSTER_RANGE& operator[](std::uint32_t i) const { return entries_[i]; }

 private:
  CLUSTER_RANGE entries_[kMaxEntries + 1] = {};
  std::uint32_t count_ = 0;
};

// The allocator's place in the volume: clusters at and above `limit` are never taken; the forward
// search starts at the rover; once a forward search ran out, later searches start from the limit
// downwards.
struct ALLOCATOR_STATE {
  std::uint32_t limit = 0;
  std::uint32_t rover = 0;
  std::uint32_t wrapped = 0;
};

// The runs of the attribute around the place it grows from: the last run (`hint`), the run before
// it and the run after it (LCN 0xFFFFFFFE/0xFFFFFFFF mark holes; count 0 marks none).
struct ALLOCATION_HINT {
  CLUSTER_RANGE hint;
  CLUSTER_RANGE before;
  CLUSTER_RANGE after;
};

// Finds `count` clusters clear in the map, below the limit and outside every reserved range, as
// runs in the order the attribute uses them. The map is left as it was: the caller marks what it
// keeps. Contiguous: one run or nothing. ERR_NTFS_VOLUME_FULL when too few clusters are free (the
// whole volume is searched first).
ZKRESULT AllocateClusters(const Bitmap& map, ALLOCATOR_STATE* state, const RESERVED_RANGES& reserved,
                          std::uint32_t count, const ALLOCATION_HINT* hint, bool contiguous,
                          std::vector<CLUSTER_RANGE>* runs);

}  // namespace ntfs
