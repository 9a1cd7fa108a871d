// Relocation into less room: when a volume's used blocks are written into a partition smaller than
// the volume, the blocks beyond the new end go into whole free units below it (clusters of a FAT
// volume, blocks of the others), at the same offset inside the unit, and two run lists record where
// each came from and where it went. The restore of an image and the partition copy share this.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/fs/copy_extent.h"
#include "foundation/result_codes.h"

class Bitmap;
class SECT_LIST;

namespace zk::relocation {

// The unit of relocation: whole clusters of a FAT volume (counted from the data area's first
// block), else single blocks.
struct RELOCATION_UNIT {
  std::uint32_t base = 0;  // first block of unit 0
  std::uint32_t size = 1;  // blocks
  // Whether unit k may receive data besides being clear in the map (a FAT volume's cluster must
  // also be free in its FAT: allocated clusters beyond a file's size and bad clusters are not in
  // the map); empty: every clear unit may.
  std::function<bool(std::uint32_t)> usable;
};

struct SHRINK_PLAN {
  std::uint32_t inPlaceLast = 0;  // last block written at its own place
  std::uint32_t inPlace = 0;      // used blocks up to inPlaceLast
  std::uint32_t relocate = 0;     // used blocks beyond it
  std::uint64_t freeUnits = 0;    // whole free units below the new end
  std::uint64_t neededUnits = 0;  // units the blocks beyond it take
};

// Plans used blocks [0, blockCount) of the map into newBlocks blocks: the in-place end falls on the
// last whole unit inside newBlocks. Null when the plan works, else why it cannot (too few free
// units, or no unit fits). Does not look at the fixed area: callers check that first.
const char* PlanRelocation(const Bitmap& map, std::uint32_t blockCount, std::uint32_t newBlocks, RELOCATION_UNIT unit,
                           SHRINK_PLAN* plan);

// Places the blocks beyond the in-place end, in ascending order, into the free units below it.
class RELOCATOR {
 public:
  // avoid: sorted partition-relative sectors (spb sectors a block) that a target unit must not
  // hold, or null.
  RELOCATOR(const Bitmap& map, RELOCATION_UNIT unit, std::uint32_t inPlaceLast, const SECT_LIST* avoid = nullptr,
            std::uint32_t sectorsPerBlock = 1);
  // The used run [s, e) beyond the in-place end: *count blocks of it, from s, stay inside one
  // source unit and at most `limit`; *target is where they go. Both lists get the piece.
  // ERR_OUT_OF_MEMORY when a list node cannot be made; ERR_NO_FREE_UNIT when no free unit is left.
  ZKRESULT Place(std::uint32_t s, std::uint32_t e, std::uint32_t limit, std::uint32_t* target, std::uint32_t* count);
  COPY_EXTENT* From() const { return from_.Head(); }
  COPY_EXTENT* To() const { return to_.Head(); }
  void Clear() {
    from_.Clear();
    to_.Clear();
  }

  static constexpr ZKRESULT ERR_NO_FREE_UNIT = 713;

 private:
  bool NextFreeUnit(std::uint32_t* unit);
  const Bitmap& map_;
  RELOCATION_UNIT unit_;
  std::uint32_t units_ = 0;
  const SECT_LIST* avoid_;
  std::uint32_t spb_;
  std::uint32_t searchUnit_ = 0;
  std::uint64_t sourceUnit_ = UINT64_MAX;
  std::uint32_t targetUnit_ = 0;
  COPY_EXTENT_LIST from_, to_;
};

}  // namespace zk::relocation
