/*
 * Works out which size and start a partition may take in a resize or move, and which cluster size,
 * FAT type and root entry count go with that size on a FAT volume. Init comes first: it stores the
 * limits and the present values that later choices are clamped to and compared with. SetSize,
 * SetClusterSize and SetFatType all store through StoreSize, and the FAT class then looks the
 * stored size up in its tables. The requested size, preferred cluster size and wanted type are
 * kept apart from the outcome, so that a later call starts from the wish and not from an earlier
 * fallback.
 */
#include "engine/fs/partition_limits.h"

#include <cstring>

#include "disk/preferences.h"
#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"

namespace {

constexpr std::uint32_t KB = 1024;
// Readers take a volume of fewer data clusters than this for FAT12.
constexpr std::uint32_t kFat12ClusterLimit = 4085;

std::uint32_t RoundUp(std::uint32_t value, std::uint32_t unit) {
  if (unit == 0) return value;
  const std::uint32_t r = value % unit;
  return r ? value + (unit - r) : value;
}

}  // namespace

// With 16065 sectors per cylinder and 16002 to the first boundary, 40000 lies 7933 past a cylinder
// end and goes down to 32067, while 41000 lies 8933 past it and goes up to 48132.
std::uint32_t RoundToCylinderEnd(const PI* pi, std::uint32_t size) {
  if (!pi) return size;
  const std::uint32_t c = pi->sectorsPerCylinder;
  const std::uint32_t b = pi->sectorsToCylinderEnd;
  if (c == 0) return size;
  if (size < b) return b;
  const std::uint32_t r = (size - b) % c;
  if (r < c / 2) return size - r;
  // The sum is made in 64 bits so that a round-up past the 32-bit range is noticed; the cylinder
  // end below is then taken.
  const std::uint64_t up = std::uint64_t{size} + (c - r);
  return up > 0xFFFFFFFFu ? size - r : static_cast<std::uint32_t>(up);
}

// ---- PARTITION_LIMITS ----

PARTITION_LIMITS::~PARTITION_LIMITS() { pi = nullptr; }

void PARTITION_LIMITS::SetAnchorLeft() { anchorMode = ANCHOR_LEFT; }

// Replaces the limits given to Init with ones drawn from the start range, so SetMoveRange must
// come before it. The latest start gives the smallest size: with the end at 1000 and starts from
// 200 to 900, the size may run from 100 to 800.
void PARTITION_LIMITS::SetAnchorRight() {
  anchorMode = ANCHOR_RIGHT;
  minSize = end > highestStart ? end - highestStart : 0;
  maxSize = end > lowestStart ? end - lowestStart : 0;
}

void PARTITION_LIMITS::SetAnchorNone() { anchorMode = ANCHOR_NONE; }

void PARTITION_LIMITS::SetMoveRange(std::uint32_t before, std::uint32_t forward) {
  end = oldStart + oldSize;
  // Moving back stops at sector 0 instead of wrapping below it. The range is counted from the new
  // start, while the end comes from the old start and size.
  lowestStart = newStart > before ? newStart - before : 0;
  highestStart = newStart + forward;
}

void PARTITION_LIMITS::SetSize(std::uint32_t size, std::uint32_t round) {
  if (!pi) {
    DbgPrint("PARTITION_LIMITS::SetSize - NULL pi pointer.\n");
    return;
  }
  StoreSize(size, round);
}

void PARTITION_LIMITS::StoreSize(std::uint32_t size, std::uint32_t round) {
  if (size > maxSize) {
    size = maxSize;
  } else if (size < minSize) {
    size = minSize;
  }
  // Rounding follows the clamp, and RoundWithinLimits returns either a size within the limits or
  // the clamped size itself, so rounding cannot undo the clamp.
  if (round) size = RoundWithinLimits(size);
  newSize = size;
  if (anchorMode == ANCHOR_RIGHT) newStart = end - newSize;
}

// The nearest cylinder end may lie beyond the largest size (the disk's end or the next partition
// off a cylinder boundary): then the cylinder end below is taken. Where no cylinder end lies within
// the limits the size stays as asked.
std::uint32_t PARTITION_LIMITS::RoundWithinLimits(std::uint32_t size) const {
  const std::uint32_t nearest = RoundToCylinderEnd(pi, size);
  if (nearest >= minSize && nearest <= maxSize) return nearest;
  const std::uint32_t c = pi ? pi->sectorsPerCylinder : 0;
  const std::uint32_t b = pi ? pi->sectorsToCylinderEnd : 0;
  // Example: with 100 sectors per cylinder, 50 to the first boundary and a maximum of 220, a size
  // of 210 rounds to 250, which is too large, so 150 is taken if the minimum allows it. The test
  // against b keeps the subtraction from wrapping.
  if (nearest > maxSize && c != 0 && size >= b) {
    const std::uint32_t below = size - (size - b) % c;
    if (below >= minSize) return below;
  }
  return size;
}

// Only the size counts here: a new start with the same size is reported as no change.
std::uint32_t PARTITION_LIMITS::IsChanged() { return newSize != oldSize ? 1 : 0; }

void PARTITION_LIMITS::Init(PI* record, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t present) {
  minSize = minimum;
  maxSize = maximum;
  oldSize = newSize = present;
  pi = record;
  oldStart = newStart = record ? record->startSector : 0;
  // The end is what it means, also before a move range is given.
  end = oldStart + oldSize;
}

// The end and the limits are left as they were, so GetEnd still gives the old start plus the old
// size.
void PARTITION_LIMITS::SetStartAndSize(std::uint32_t start, std::uint32_t size) {
  newStart = start;
  newSize = size;
}

// ---- FAT_LIMITS ----

int FAT_LIMITS::ClusterIndex(std::uint32_t clusterBytes) const {
  // With 512-byte sectors 4 KB is index 3 (512, 1024, 2048, 4096); larger sectors shift the whole
  // scale, so the index has a meaning only together with bytesPerSector.
  std::uint32_t size = bytesPerSector ? bytesPerSector : 512;
  for (int i = 0; i < kClusterSizeCount; ++i, size *= 2)
    if (size == clusterBytes) return i;
  return -1;
}

bool FAT_LIMITS::GetRange(std::uint8_t type, std::uint32_t clusterBytes, std::uint32_t* minimum,
                          std::uint32_t* maximum) const {
  const int i = ClusterIndex(clusterBytes);
  if (i < 0) return false;
  const std::uint32_t lo = MinTable(type)[i];
  const std::uint32_t hi = MaxTable(type)[i];
  // The two values are also written when a zero entry makes the answer false; a cluster size
  // outside the table leaves them untouched.
  if (minimum) *minimum = lo;
  if (maximum) *maximum = hi;
  return lo != 0 && hi != 0;
}

bool FAT_LIMITS::Holds(std::uint8_t type, std::uint32_t clusterBytes, std::uint32_t size) const {
  std::uint32_t lo = 0, hi = 0;
  return GetRange(type, clusterBytes, &lo, &hi) && lo <= size && size <= hi;
}

void FAT_LIMITS::FamilyBounds(std::uint8_t type, std::uint32_t* minimum, std::uint32_t* maximum) const {
  std::uint32_t lo = 0, hi = 0;
  for (int i = 0; i < kClusterSizeCount; ++i) {
    const std::uint32_t a = MinTable(type)[i];
    const std::uint32_t b = MaxTable(type)[i];
    // A zero marks a cluster size that is not allowed, so it must not win as the smallest minimum.
    // The two bounds may come from different cluster sizes.
    if (a != 0 && (lo == 0 || a < lo)) lo = a;
    if (b > hi) hi = b;
  }
  *minimum = lo;
  *maximum = hi;
}

std::uint32_t FAT_LIMITS::MinimumRootEntries() const {
  // A directory entry takes 32 bytes, so a 512-byte sector holds 16: 600 entries in use give a
  // minimum of 608.
  const std::uint32_t perSector = bytesPerSector >= 32 ? bytesPerSector / 32 : 16;
  return rootEntriesInUse <= 512 ? 512 : RoundUp(rootEntriesInUse, perSector);
}

// The root directory keeps its entries while neither the cluster size nor the size changes;
// otherwise it may take any count between the minimum and the maximum that the entries in use
// allow, always a whole number of sectors.
void FAT_LIMITS::ApplyRootEntryRule(std::uint32_t asked) {
  const std::uint32_t perSector = bytesPerSector >= 32 ? bytesPerSector / 32 : 16;
  const std::uint32_t perUnit =
      (clusterSize == oldClusterSize && newSize == oldSize) ? clusterSize / 32 : perSector;
  const std::uint32_t minimum = MinimumRootEntries();
  const std::uint32_t maximum = rootEntriesInUse <= 1024 ? 1024 : RoundUp(rootEntriesInUse, perSector);
  // perUnit decides whether the asked count is looked at: an unchanged volume with 16 KB clusters
  // has 512 entries per cluster and keeps its count, while a changed one with 512-byte sectors has
  // 16 per sector and takes any count in range.
  if (perUnit < 512 && asked >= minimum && asked <= maximum) rootEntries = asked;
  rootEntries = RoundUp(rootEntries, perSector);
  rootEntriesAsked = asked;
}

ZKRESULT FAT_LIMITS::Init(const std::uint32_t* min16, const std::uint32_t* max16, const std::uint32_t* min32,
                          const std::uint32_t* max32, std::uint32_t presentSize, std::uint32_t sectorsPerCluster,
                          std::uint32_t sectorBytes, std::uint32_t inUse, std::uint32_t rootCount, PI* record,
                          std::uint32_t cap, std::uint8_t volumeFatType) {
  if (!min16 || !max16 || !min32 || !max32 || !record) return ERR_INVALID_PARAMETER;
  // The sector size must be set before ClusterIndex is used below, as the index is counted in
  // doublings from it.
  bytesPerSector = sectorBytes;
  rootEntriesInUse = inUse;
  oldClusterSize = sectorsPerCluster * sectorBytes;
  std::memcpy(fat16Min, min16, sizeof fat16Min);
  std::memcpy(fat16Max, max16, sizeof fat16Max);
  std::memcpy(fat32Min, min32, sizeof fat32Min);
  std::memcpy(fat32Max, max32, sizeof fat32Max);

  // 64 KB clusters are offered only to a volume that has them, or when the preferences allow them.
  const bool allow64K = theEnginePreferences && theEnginePreferences->Allow64KClusters();
  if (!allow64K && oldClusterSize < 64 * KB) {
    const int i = ClusterIndex(64 * KB);
    // Zeros in the object's own copies are enough: GetRange then refuses the size and FamilyBounds
    // passes over it.
    if (i >= 0) fat16Min[i] = fat16Max[i] = fat32Min[i] = fat32Max[i] = 0;
  }

  std::uint8_t type = FAT_LIMITS_FAT16;
  if (volumeFatType >= FAT_LIMITS_FAT12 && volumeFatType <= FAT_LIMITS_FAT32) {
    type = volumeFatType;
  } else if (record->fsCode == FS_FAT32) {
    type = FAT_LIMITS_FAT32;
  } else if (record->typeByte == 0x01 || record->typeByte == 0x11) {
    type = FAT_LIMITS_FAT12;
  }
  std::uint32_t minimum = 0, maximum = 0;
  // FAT12 has no tables of its own and takes the FAT16 bounds.
  FamilyBounds(type == FAT_LIMITS_FAT32 ? FAT_LIMITS_FAT32 : FAT_LIMITS_FAT16, &minimum, &maximum);
  if (cap && maximum > record->room) maximum = record->room;

  clusterSize = oldClusterSize;
  oldFatType = fatType = wantedFatType = type;
  PARTITION_LIMITS::Init(record, minimum, maximum, presentSize);
  rootEntries = oldRootEntries = rootCount;
  requestedSize = presentSize;

  preferredClusterSize = clusterSize;
  // Looks for the smallest cluster size the tables allow below the present one, up to 16 KB; where
  // there is none, the present size stays preferred. The volume's size is not tested here, SetSize
  // does that later.
  for (std::uint32_t c = 512; c <= 16 * KB && c != clusterSize; c *= 2) {
    if (GetRange(fatType, c, nullptr, nullptr)) {
      preferredClusterSize = c;
      break;
    }
  }
  rootEntriesAsked = MinimumRootEntries();
  return ZK_OK;
}

void FAT_LIMITS::SetSize(std::uint32_t size, std::uint32_t round) {
  if (!pi) {
    DbgPrint("FAT_LIMITS::SetSize - NULL pi pointer.\n");
    return;
  }
  StoreSize(size, round);
  ApplyRootEntryRule(MinimumRootEntries());
  // Kept after clamping and rounding; SetClusterSize and SetFatType start again from this value,
  // so a size they pushed does not become the next starting point.
  requestedSize = newSize;

  clusterSize = preferredClusterSize;
  fatType = wantedFatType;
  // The volume's own cluster size where it holds the new size and no other size or type was asked
  // for: a change of size alone rewrites no cluster. FAT12 shares FAT16's ranges: a FAT12 volume
  // keeps its clusters while the new size stays below FAT12's cluster count with them (the sectors
  // over the count, the system area among them, can only lower it).
  const std::uint32_t oldSpc = std::max<std::uint32_t>(1, oldClusterSize / (bytesPerSector ? bytesPerSector : 512));
  // With 8 sectors per cluster the border is 4085 * 8 = 32680 sectors: 32679 still gives 4084
  // clusters and passes, 32680 does not.
  const bool stillFat12 = fatType != FAT_LIMITS_FAT12 || newSize / oldSpc < kFat12ClusterLimit;
  if (!clusterSizeAsked && fatType == oldFatType && stillFat12 && Holds(oldFatType, oldClusterSize, newSize))
    clusterSize = oldClusterSize;
  ApplyRootEntryRule(MinimumRootEntries());

  if (Holds(fatType, clusterSize, newSize)) {
    StoreSize(newSize, round);
    return;
  }
  if (fatType == FAT_LIMITS_FAT32) {
    for (std::uint32_t c : {4 * KB, 8 * KB, 16 * KB, 32 * KB}) {
      if (Holds(FAT_LIMITS_FAT32, c, newSize)) {
        fatType = FAT_LIMITS_FAT32;
        // The switch forces 4 KB clusters whichever size passed the range test.
        clusterSize = SwitchIsSet(SW_F4K) ? 4 * KB : c;
        break;
      }
    }
  } else {
    // The order is the preference: 2 KB and upwards first, 512 bytes and 1 KB only when none of
    // those holds the size. A FAT12 volume that gets here becomes FAT16. If nothing fits, the
    // preferred cluster size and wanted type stay.
    for (std::uint32_t c : {2 * KB, 4 * KB, 8 * KB, 16 * KB, 32 * KB, 64 * KB, 512u, 1 * KB}) {
      if (Holds(FAT_LIMITS_FAT16, c, newSize)) {
        fatType = FAT_LIMITS_FAT16;
        clusterSize = c;
        break;
      }
    }
  }
  ApplyRootEntryRule(MinimumRootEntries());
}

void FAT_LIMITS::SetClusterSize(std::uint32_t bytes) {
  const std::uint32_t previous = clusterSize;
  clusterSize = preferredClusterSize = bytes;
  // From now on SetSize no longer goes back to the volume's own cluster size by itself.
  clusterSizeAsked = true;
  StoreSize(requestedSize, 1);
  fatType = wantedFatType;
  ApplyRootEntryRule(MinimumRootEntries());
  if (Holds(fatType, clusterSize, newSize)) return;

  std::uint32_t lo = 0, hi = 0;
  if (GetRange(fatType, clusterSize, &lo, &hi)) {
    // Rounding can carry the size out of the range again, for instance from hi to a cylinder end
    // below lo; the second pass then starts from the other bound.
    for (int pass = 0; pass < 2 && (newSize < lo || newSize > hi); ++pass) StoreSize(newSize < lo ? lo : hi, 1);
    ApplyRootEntryRule(MinimumRootEntries());
    return;
  }
  // Reached only when the tables do not allow this cluster size, so both the current and the
  // preferred value go back.
  clusterSize = preferredClusterSize = previous;
}

void FAT_LIMITS::SetFatType(std::uint8_t type) {
  const std::uint8_t previous = fatType;
  fatType = wantedFatType = type;
  StoreSize(requestedSize, 1);
  clusterSize = preferredClusterSize;

  std::uint32_t lo = 0, hi = 0;
  FamilyBounds(type, &lo, &hi);
  if (lo == 0 || hi == 0) fatType = wantedFatType = previous;
  // The size is first brought within the family's outer bounds; a single cluster size that holds
  // it is looked for afterwards.
  if (lo != 0 && newSize < lo) StoreSize(lo, 1);
  if (hi != 0 && newSize > hi) StoreSize(hi, 1);
  if (Holds(fatType, clusterSize, newSize)) return;

  static constexpr std::uint32_t kFat32Order[] = {4 * KB, 8 * KB, 16 * KB, 32 * KB, 2 * KB};
  static constexpr std::uint32_t kFat16Order[] = {2 * KB, 4 * KB, 8 * KB, 16 * KB, 32 * KB, 64 * KB};
  bool found = false;
  if (fatType == FAT_LIMITS_FAT32) {
    // The first fit in the list wins, so 2 KB clusters are the last resort for FAT32.
    for (std::uint32_t c : kFat32Order)
      if (!found && Holds(fatType, c, newSize)) clusterSize = c, found = true;
  } else {
    for (std::uint32_t c : kFat16Order)
      if (!found && Holds(fatType, c, newSize)) clusterSize = c, found = true;
  }
  // No cluster size of the family holds the size: the type goes back, and the cluster size stays
  // the preferred one set above.
  if (!found) fatType = wantedFatType = previous;
  ApplyRootEntryRule(MinimumRootEntries());
}

std::uint32_t FAT_LIMITS::IsChanged() {
  // A FAT32 volume has no fixed root directory: its entry count is no change.
  const bool rootChanged = fatType != FAT_LIMITS_FAT32 && oldFatType != FAT_LIMITS_FAT32 && rootEntries != oldRootEntries;
  return (newSize != oldSize || fatType != oldFatType || rootChanged || clusterSize != oldClusterSize)
             ? 1
             : 0;
}
