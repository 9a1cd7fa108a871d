// Moving an HPFS volume's contents below a new end, for the shrink: the space below the end that
// moved structures are given, and the walk over the directory tree that moves every fnode, dirblk,
// allocation sector, data run and extended-attribute or ACL area lying at or beyond it.
//
// Every move copies first and switches the one field that names the structure afterwards: a file
// is always reached through either its old or its new sectors, both whole. The old places are
// given back to the map only once the walk has written every record that named them.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "disk/partition_handles.h"
#include "foundation/result_codes.h"

struct PI;
class PROGRESS;

// A new size below what the volume holds; something in use could not be moved below the end.
inline constexpr ZKRESULT ERR_HPFS_BELOW_USED = 714;
inline constexpr ZKRESULT ERR_HPFS_CANNOT_MOVE = 1033;

// The free sectors below the new end, from the engine's volume map. Sectors it hands out are marked
// in use in the map at once (written with the next flush of the bitmaps).
class HPFS_SHRINK_SPACE {
 public:
  // Sectors from 20 up to, not including, `end` may be handed out.
  void Init(std::uint32_t end);
  std::uint32_t End() const { return end_; }
  // `count` consecutive free sectors, starting on a multiple of 4 when asked; false when none.
  bool TakeExact(std::uint32_t count, bool align4, std::uint32_t* first);
  // Up to `count` consecutive free sectors from the lowest free one; 0 when the space is full.
  std::uint32_t TakeSome(std::uint32_t count, std::uint32_t* first);
  // Sectors that became free below the end again (searches may start there).
  void Freed(std::uint32_t first);

 private:
  std::uint32_t end_ = 0;
  std::uint32_t low_ = 0;         // no free sector below it
  std::uint32_t lowAligned_ = 0;  // no free 4-aligned run of 4 below it
};

// Moves everything the directory tree holds at or beyond `end` to the space below it. The root
// fnode moves too (the super block follows it). `freed` receives the old places, which the caller
// gives back once nothing names them. Dirblks go to the directory band's free slots first.
ZKRESULT hpfsRelocateTree(zkhandle handle, std::uint32_t end, HPFS_SHRINK_SPACE* space,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>>* freed);

// Follows the directory tree as hpfsRelocateTree does, moving and writing nothing: a tree the walk
// cannot follow to its end (a loop, a broken record, nesting beyond what the walk takes) is found
// before the walk's first write. `dirblks`, when given, receives the first sector of every dirblk.
ZKRESULT hpfsFollowTree(zkhandle handle, std::vector<std::uint32_t>* dirblks = nullptr);

// The shrink path of hpfsResize, the volume map loaded: the volume cut to `sectors` (the super
// block to that size rounded down to a multiple of 4). Refused with 714 before any write when the
// contents cannot fit below the new end.
ZKRESULT hpfsShrink(PI* pi, std::uint32_t sectors, std::uint32_t* restart, PROGRESS* level);

// The least size the shrink takes the volume to: the smallest size, at least `floor` sectors and
// brought up by `up` to where the partition may end, for which the shrink's plan holds everything
// in use (the plan made in memory, nothing written). The partition's own size when no smaller one
// holds it, or when the shrink's walk cannot follow the directory tree.
ZKRESULT hpfsLeastShrinkSize(PI* pi, std::uint32_t floor, const std::function<std::uint32_t(std::uint32_t)>& up,
                             std::uint32_t* least);
