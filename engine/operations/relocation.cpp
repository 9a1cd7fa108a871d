/*
 * Decides whether a volume's used blocks fit below a smaller end, then hands out places for those
 * beyond it. PlanRelocation only counts: it compares the free units below the new end with the
 * units the blocks beyond it touch. RELOCATOR does the placing, one piece per Place call, with its
 * search position and current source and target unit kept between calls. Runs must therefore
 * arrive in ascending order.
 */
#include "engine/operations/relocation.h"

#include <algorithm>

#include "disk/sect_list.h"
#include "foundation/bitmap.h"

namespace zk::relocation {

namespace {

bool UnitIsFree(const Bitmap& map, std::uint32_t first, std::uint32_t size) {
  const std::uint32_t s = map.GetNextSet(first);
  return s == BITMAP_NONE || s >= first + size;
}

// True when a listed sector lies in the sectors [first, end).
bool HoldsListed(const SECT_LIST* list, std::uint64_t first, std::uint64_t end) {
  if (!list || list->GetCount() == 0) return false;
  const std::uint32_t* begin = list->GetSectors();
  const std::uint32_t* stop = begin + list->GetCount();
  // Needs the list sorted ascending; the comparison is 64-bit because block times sectors per
  // block can exceed 32 bits.
  const std::uint32_t* at = std::lower_bound(begin, stop, first, [](std::uint32_t s, std::uint64_t v) { return s < v; });
  return at != stop && *at < end;
}

}  // namespace

const char* PlanRelocation(const Bitmap& map, std::uint32_t blockCount, std::uint32_t newBlocks, RELOCATION_UNIT u,
                           SHRINK_PLAN* plan) {
  *plan = SHRINK_PLAN{};
  if (newBlocks <= u.base) return "the data area does not fit";
  const std::uint32_t units = (newBlocks - u.base) / u.size;
  if (units == 0) return "no whole cluster fits";
  // A partial unit at the end counts as beyond it: base 10, size 4 and 31 new blocks give 5 units
  // and a last block of 29, so block 30 must move.
  plan->inPlaceLast = u.base + units * u.size - 1;
  for (std::uint32_t k = 0; k < units; ++k)
    if (UnitIsFree(map, u.base + k * u.size, u.size) && (!u.usable || u.usable(k))) ++plan->freeUnits;
  std::uint64_t lastUnit = UINT64_MAX;
  for (std::uint32_t b = map.GetNextSet(plan->inPlaceLast + 1); b != BITMAP_NONE && b < blockCount;) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE || e > blockCount) e = blockCount;
    const std::uint64_t first = (b - u.base) / u.size, last = (e - 1 - u.base) / u.size;
    // Two runs in one unit need one target. With base 10 and size 4, runs [30,32) and [33,36)
    // touch unit 5, then 5 and 6: 1 + 2 - 1 = 2.
    plan->neededUnits += last - first + 1 - (first == lastUnit ? 1 : 0);
    lastUnit = last;
    b = e < blockCount ? map.GetNextSet(e) : BITMAP_NONE;
  }
  const std::uint32_t lastIndex = std::min(plan->inPlaceLast, blockCount ? blockCount - 1 : 0);
  plan->inPlace = blockCount ? map.CountSet(0, lastIndex, 0xFFFFFFFF) : 0;
  const std::uint32_t all = blockCount ? map.CountSet(0, blockCount - 1, 0xFFFFFFFF) : 0;
  plan->relocate = all - plan->inPlace;
  if (plan->freeUnits < plan->neededUnits) return "too few free clusters inside the new end";
  return nullptr;
}

RELOCATOR::RELOCATOR(const Bitmap& map, RELOCATION_UNIT unit, std::uint32_t inPlaceLast, const SECT_LIST* avoid,
                     std::uint32_t sectorsPerBlock)
    : map_(map), unit_(unit), avoid_(avoid), spb_(sectorsPerBlock ? sectorsPerBlock : 1) {
  units_ = inPlaceLast + 1 > unit_.base ? (inPlaceLast + 1 - unit_.base) / unit_.size : 0;
}

bool RELOCATOR::NextFreeUnit(std::uint32_t* unit) {
  // The map is not updated for targets handed out; only the forward-moving searchUnit_ keeps a
  // unit from being given twice.
  for (; searchUnit_ < units_; ++searchUnit_) {
    const std::uint32_t f = unit_.base + searchUnit_ * unit_.size;
    if (!UnitIsFree(map_, f, unit_.size)) continue;
    if (unit_.usable && !unit_.usable(searchUnit_)) continue;
    if (HoldsListed(avoid_, std::uint64_t{f} * spb_, (std::uint64_t{f} + unit_.size) * spb_)) continue;
    *unit = searchUnit_++;
    return true;
  }
  return false;
}

ZKRESULT RELOCATOR::Place(std::uint32_t s, std::uint32_t e, std::uint32_t limit, std::uint32_t* target,
                          std::uint32_t* count) {
  const std::uint64_t unit = (s - unit_.base) / unit_.size;
  const auto unitEnd = static_cast<std::uint32_t>(unit_.base + (unit + 1) * unit_.size);
  // Stops at the source unit's end: with base 10 and size 4, run [31,40) yields 3 blocks, and
  // target unit 2 puts them at 19.
  const std::uint32_t k = std::min({e, unitEnd}) - s;
  const std::uint32_t n = std::min(k, limit);
  // Later pieces of the same source unit reuse its target, matching the plan's count.
  if (unit != sourceUnit_) {
    if (!NextFreeUnit(&targetUnit_)) return ERR_NO_FREE_UNIT;
    sourceUnit_ = unit;
  }
  *target = unit_.base + targetUnit_ * unit_.size + (s - unit_.base) % unit_.size;
  *count = n;
  bool failed = false;
  from_.Append(s, n, &failed);
  if (!failed) to_.Append(*target, n, &failed);
  return failed ? ERR_OUT_OF_MEMORY : ZK_OK;
}

}  // namespace zk::relocation
