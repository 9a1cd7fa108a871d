#include "disk/free_space.h"

#include <algorithm>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"

namespace {

std::uint32_t g_reservedStart = 0;
std::uint32_t g_reservedCount = 0;

std::uint32_t Clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

// Free space [start, end), as two records when it straddles the disk's usable end.
ZKRESULT MakeSplitFreeSpace(DRIVE_INFO* disk, std::uint64_t start, std::uint64_t end, bool logical) {
  if (end <= start) return ZK_OK;
  const std::uint64_t usable = disk->usableSectors;
  if (start < usable && end > usable) {
    if (ZKRESULT r = MakeFreeSpacePi(Clamp32(start), Clamp32(usable - start), disk, logical, true)) return r;
    return MakeFreeSpacePi(Clamp32(usable), Clamp32(end - usable), disk, logical, true);
  }
  return MakeFreeSpacePi(Clamp32(start), Clamp32(end - start), disk, logical, true);
}

// A gap ends on a placement boundary, except one that runs to the disk's end: the last, partial
// cylinder of the disk is free space too.
std::uint32_t EndOfGap(std::uint32_t unit, std::uint64_t limit, std::uint64_t diskEnd) {
  if (limit >= diskEnd) return Clamp32(diskEnd);
  return RoundToUnit(unit, unit, Clamp32(limit), ROUND_DOWN);
}

}  // namespace

std::uint32_t RoundToUnit(std::uint32_t base, std::uint32_t unit, std::uint32_t value, std::uint32_t mode) {
  if (value < base) return base;
  if (unit == 0) return value;
  const std::uint32_t remainder = (value - base) % unit;
  if (remainder == 0) return value;
  const std::uint64_t down = value - remainder;
  bool up = mode == ROUND_UP;
  if (mode == ROUND_NEAREST) up = remainder >= unit / 2;
  return Clamp32(up ? down + unit : down);
}

std::uint32_t RoundToUnitEnd(std::uint32_t offset, std::uint32_t unit, std::uint32_t value, std::uint32_t mode) {
  return RoundToUnit(unit - offset, unit, value, mode);
}

ZKRESULT MakeFreeSpacePi(std::uint32_t start, std::uint32_t count, DRIVE_INFO* disk, bool logical, bool link) {
  if (g_reservedStart != 0 || g_reservedCount != 0) {
    const std::uint32_t track = disk->sectorsPerTrack;
    const std::uint32_t r =
        RoundToUnitEnd(track, track, Clamp32(std::uint64_t{g_reservedStart} + g_reservedCount), ROUND_UP);
    if (start <= r && r <= std::uint64_t{start} + count) {
      count -= r - start;
      start = r;
    }
  }
  if (count == 0) return ZK_OK;
  PI* pi = nullptr;
  if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, start, count, 0, logical ? 4 : 0, kNoSlot, link, &pi)) return r;
  pi->fsCode = FS_FREE;
  pi->usedSectors = 0;
  pi->freeSectors = count;
  pi->tableSector = kNoTableSector;
  SetLegalOps(pi);
  return ZK_OK;
}

void DropFreeSpacePis(DRIVE_INFO* disk) {
  for (PI** at = &disk->firstPi; *at;) {
    PI* p = *at;
    if (p->fsCode != FS_FREE) {
      at = &p->next;
      continue;
    }
    *at = p->next;
    delete p;
  }
  disk->flags &= ~DRIVE_FLAG_FREE_PIS;
}

ZKRESULT BuildFreeSpacePis(DRIVE_INFO* disk) {
  disk->extendedPi = nullptr;
  if (disk->flags & DRIVE_FLAG_NO_FREE_PIS) return ZK_OK;
  const std::uint32_t track = PlacementTrack(disk);
  const std::uint32_t cylinder = PlacementCylinder(disk);
  // Free space reaches the disk's real end, also past its last whole cylinder.
  const std::uint64_t geometryEnd = disk->totalSectors;
  ZKRESULT first = ZK_OK;
  auto keep = [&first](ZKRESULT r) {
    if (first == ZK_OK) first = r;
  };

  if (!disk->firstPi) keep(MakeSplitFreeSpace(disk, track, geometryEnd, false));

  // Room: up to the next record at the same level, or to the end of the disk.
  std::uint64_t extEnd = 0;
  for (PI* p = disk->firstPi; p; p = p->next) {
    const PI* next = p->next;
    if (p->fsCode == FS_EXTENDED) {
      next = NextPrimaryLevelPi(p);
      disk->extendedPi = p;
      extEnd = std::uint64_t{p->startSector} + p->sectorCount;
    }
    const std::uint64_t limit = next ? next->startSector : geometryEnd;
    p->room = limit > p->startSector ? Clamp32(limit - p->startSector) : 0;
  }

  // Before the first record.
  // Free space ends at the end of the disk also where a damaged entry reaches past it.
  if (disk->firstPi && disk->firstPi->startSector >= cylinder)
    keep(MakeSplitFreeSpace(disk, track, std::min<std::uint64_t>(disk->firstPi->startSector, geometryEnd), false));

  // Between the records at primary level, whole cylinders only.
  for (PI* p = disk->firstPi; p;) {
    PI* next = NextPrimaryLevelPi(p);
    if (!(p->flags & PI_FLAG_LOGICAL)) {
      const std::uint64_t limit = next ? std::min<std::uint64_t>(next->startSector, geometryEnd) : geometryEnd;
      const std::uint64_t end = std::uint64_t{p->startSector} + p->sectorCount;
      if (limit > end && limit - end >= cylinder) {
        const std::uint32_t gapStart = RoundToUnit(cylinder, cylinder, Clamp32(end), ROUND_UP);
        const std::uint32_t gapEnd = EndOfGap(cylinder, limit, geometryEnd);
        keep(MakeSplitFreeSpace(disk, gapStart, gapEnd, false));
      }
    }
    p = next;
  }

  // Inside the extended partition; a logical partition needs its table track before it.
  PI* ext = disk->extendedPi;
  std::uint64_t extFree = 0;
  for (PI* p = ext; p && (p == ext || (p->flags & PI_FLAG_LOGICAL)); p = p->next) {
    const PI* next = p->next;
    const std::uint64_t limit =
        std::min<std::uint64_t>(next && next->startSector < extEnd ? next->startSector : extEnd, geometryEnd);
    std::uint64_t from;
    if (p == ext && (!next || !(next->flags & PI_FLAG_LOGICAL))) {
      from = p->startSector;
    } else if (p->fsCode == FS_EPBR && (!next || next->fsCode == FS_EPBR)) {
      from = p->startSector + (p->startSector == ext->startSector ? track : 0);
    } else {
      from = std::uint64_t{p->startSector} + p->sectorCount;
      if (p->fsCode == FS_FREE) extFree += p->sectorCount;
    }
    if (limit > from && limit - from >= cylinder - track) {
      const std::uint32_t f = Clamp32(from);
      const std::uint32_t down = RoundToUnit(cylinder, cylinder, f, ROUND_DOWN);
      std::uint64_t gapStart;
      if (down == f) gapStart = f;
      else if (f - down <= track) gapStart = std::uint64_t{down} + track;
      else gapStart = RoundToUnit(cylinder, cylinder, f, ROUND_UP);
      const std::uint32_t gapEnd = EndOfGap(cylinder, limit, geometryEnd);
      // Moving the start past the table track can leave no room before the rounded end.
      keep(MakeSplitFreeSpace(disk, gapStart, gapEnd, true));
    }
  }
  if (ext) {
    ext->freeSectors = Clamp32(extFree);
    ext->usedSectors = ext->sectorCount - ext->freeSectors;
  }
  disk->flags |= DRIVE_FLAG_FREE_PIS;
  return first;
}

ZKRESULT SetReservedRegion(std::uint32_t start, std::uint32_t count) {
  g_reservedStart = start;
  g_reservedCount = count;
  DRIVE_INFO* disk = DiskListHead();
  if (!disk) return ZK_OK;
  DropFreeSpacePis(disk);
  return BuildFreeSpacePis(disk);
}
