// A NetWare volume segment made larger or smaller: the volume's blocks are renumbered around the
// blocks that come or go, the FAT gets or gives up entries and FAT blocks, used blocks leave a part
// given up, and the FAT blocks are re-laid in their standard places.
#include <memory>
#include <new>
#include <vector>

#include "disk/engine_texts.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_switch.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"

namespace {
inline constexpr ZKRESULT ERR_NW_NO_RESIZE_MEMORY = 1469;
inline constexpr std::uint32_t kNwTestingSectorsText = 427;

// The directory follows the chain heads that moved and is written. It is read after the
// renumbering, so its own blocks carry their new numbers already.
ZKRESULT FollowInDirectory(NWVolume* volume, const std::uint32_t* moves, const Bitmap& moved) {
  NWDir* dir = nullptr;
  if (ZKRESULT r = volume->getDir(&dir)) return r;
  ZKRESULT r = dir->updateMovedBlocks(moves, moved, false);
  if (r == ZK_OK) r = dir->write();
  volume->releaseDir(&dir);
  return r;
}
}  // namespace

std::uint32_t NetW_Segment::getShrinkFloor() {
  return getUsedSectors() + (getMySegmentPosition() == 0 ? getSectorsPerBlock() : 0);
}

ZKRESULT NetW_Segment::growTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat) {
  NWVolume* volume = getVolume();
  if (!volume) return ERR_NW_NO_SEGMENT_FOUND;
  if (newSize <= getBlocksInSegment() * getSectorsPerBlock()) return ERR_INVALID_PARAMETER;
  if (fat && *fat) {
    if (volume->getFatUseCount() > 1) return ERR_NW_FAT_IN_USE;
    volume->releaseFat(fat);  // the table is made anew for the grown volume
  }
  if (volume->isFatInUse()) return ERR_NW_FAT_IN_USE;
  // The FAT, the directory and the entries change as one: a cut leaves the segment as it was or
  // as it is meant to be.
  NW_SEGMENT_SWITCH step(this, newStart, newSize);
  if (ZKRESULT r = step.Begin()) return r;
  const std::uint32_t spb = getSectorsPerBlock();
  const std::uint32_t v0 = volume->getBlocksInVolume();
  const std::uint32_t oldSize = getSectorsInSegment(), oldStart = getStartingDiskSector();
  const std::uint32_t whole = getBlocksInSegment() * spb;
  const std::uint64_t v1 = std::uint64_t{v0} + (newSize - whole) / spb;
  if (v1 > 0x7FFFFFFF) return ERR_INVALID_PARAMETER;
  const std::uint32_t added = static_cast<std::uint32_t>(v1 - v0);
  const std::uint32_t at = newStart < oldStart ? getFirstBlockInSegment() : getFirstBlockInSegment() + getBlocksInSegment();

  std::vector<std::uint32_t> moves;
  Bitmap moved;
  std::unique_ptr<NWFat> grown;
  try {
    moves.assign(v1, 0);
  } catch (const std::bad_alloc&) {
    return ERR_NW_NO_RESIZE_MEMORY;
  }
  grown.reset(new (std::nothrow) NWFat(volume, static_cast<std::uint32_t>(
                                                      std::uint64_t{volume->getBytesPerBlock()} * ((v1 + (64u << getBlockShift()) - 1) / (64u << getBlockShift())))));
  if (!grown) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = grown->allocate();
  if (r == ERR_NW_FAT_NO_MEMORY) r = ERR_NW_NO_RESIZE_MEMORY;
  if (r == ZK_OK) r = grown->load();
  if (r == ZK_OK && moved.Create(static_cast<std::uint32_t>(v1), 0) != ZK_OK) r = ERR_NW_NO_RESIZE_MEMORY;
  if (r != ZK_OK) return r;

  setStartingDiskSector(newStart);
  setSectorCount(newSize);
  volume->setBlocksInVolume(static_cast<std::uint32_t>(v1));
  r = grown->insertEntries(moves.data(), &moved, at, added);
  if (r == ZK_OK) {
    volume->updateFirstBlocks(moves.data(), &moved, true);
    grown->setFirstEntryIndex(getFirstBlockInSegment());
    grown->setLastEntryIndex(getLastBlockInSegment());
    r = grown->extendChains();
  }
  if (r == ZK_OK) r = volume->writeEntries(true);
  if (r != ZK_OK) {
    // Nothing is on the disk yet: the segment and the volume are as they were.
    setStartingDiskSector(oldStart);
    setSectorCount(oldSize);
    volume->setBlocksInVolume(v0);
    DbgPrint("NetW_Segment::growTo: the segment keeps its size (%lu)\n", r);
    return r;
  }
  // From here the larger segment is on the disk.
  grown->setFirstEntryIndex(0);
  grown->setLastEntryIndex(static_cast<std::uint32_t>(v1 - 1));
  if ((r = grown->write()) != ZK_OK) return r;
  NWFat* adopted = grown.release();
  if ((r = volume->adoptFat(adopted)) != ZK_OK) {
    delete adopted;
    return r;
  }
  r = FollowInDirectory(volume, moves.data(), moved);
  std::fill(moves.begin(), moves.end(), 0);
  if (r == ZK_OK) r = volume->relocateSegmentBlocks(getMySegmentPosition(), moves.data(), adopted);
  if (r == ZK_OK) r = step.Commit();
  if (fat && r == ZK_OK) *fat = adopted;  // the adopted FAT's one reference goes to the caller
  else volume->releaseFat(&adopted);
  return r;
}

ZKRESULT NetW_Segment::shrinkTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat) {
  NWVolume* volume = getVolume();
  if (!volume) return ERR_NW_NO_SEGMENT_FOUND;
  if (newSize >= getSectorsInSegment() || newStart < getStartingDiskSector()) return ERR_INVALID_PARAMETER;
  const std::uint32_t spb = getSectorsPerBlock();
  // The blocks keep their sectors: a start that moves by part of a block would shift them all.
  if ((newStart - getStartingDiskSector()) % spb != 0) return ERR_NW_BLOCK_SHIFT;
  std::uint32_t free = 0;
  if (ZKRESULT r = getFreeSectors(&free)) return r;
  if (newSize / spb < getShrinkFloor() / spb) return ERR_NW_NO_ROOM_TO_RESIZE;
  if (!(fat && *fat) && volume->isFatInUse()) return ERR_NW_FAT_IN_USE;
  if (newSize / spb == getBlocksInSegment()) return shrinkBlocksTo(newSize, newStart, fat);
  // Blocks are given up: the FAT, the directory and the entries change as one, so that a cut
  // leaves the segment as it was or as it is meant to be.
  NW_SEGMENT_SWITCH step(this, newStart, newSize);
  if (ZKRESULT r = step.Begin()) return r;
  const ZKRESULT r = shrinkBlocksTo(newSize, newStart, fat);
  return r == ZK_OK ? step.Commit() : r;
}

ZKRESULT NetW_Segment::shrinkBlocksTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat) {
  NWVolume* volume = getVolume();
  const std::uint32_t spb = getSectorsPerBlock();
  NWFat* table = fat ? *fat : nullptr;
  NWFat* own = nullptr;
  if (!table) {
    if (volume->isFatInUse()) return ERR_NW_FAT_IN_USE;
    if (ZKRESULT r = volume->getFat(&own)) return r;
    table = own;
  }
  const std::uint32_t v0 = volume->getBlocksInVolume();
  const std::uint32_t oldStart = getStartingDiskSector();
  const std::uint32_t removed = getBlocksInSegment() - newSize / spb;
  if (removed == 0) {
    // Only the sectors of a partial block at the end go: no volume block is given up, the FAT
    // stays as it is, and the segment entries take the new size.
    if (own) volume->releaseFat(&own);
    if (newStart != oldStart) return ERR_INVALID_PARAMETER;
    const std::uint32_t oldSize = getSectorsInSegment();
    setSectorCount(newSize);
    if (ZKRESULT r = volume->writeEntries(true)) {
      setSectorCount(oldSize);
      return r;
    }
    return ZK_OK;
  }
  const bool front = newStart > oldStart;
  const std::uint32_t low = front ? getFirstBlockInSegment() : getFirstBlockInSegment() + getBlocksInSegment() - removed;
  const std::uint32_t high = low + removed - 1;
  std::vector<std::uint32_t> moves(v0, 0);
  Bitmap moved;
  ZKRESULT r = moved.Create(v0, 0) == ZK_OK ? ZK_OK : ERR_NW_NO_RESIZE_MEMORY;
  if (r == ZK_OK) {
    table->setFirstEntryIndex(getFirstBlockInSegment());
    table->setLastEntryIndex(getLastBlockInSegment());
    // The volume's first FAT block may not stay behind in front of a range given up at block 0.
    std::uint32_t planHigh = high;
    if (low == 0 && high + 1 < v0 && table->isUsed(high + 1) && table->value(high + 1) <= 1) ++planHigh;
    r = table->planRemoval(moves.data(), low, planHigh);
    table->releaseReservations(low, planHigh);
  }
  if (r == ZK_OK) r = relocateBlocks(moves.data());
  if (r == ZK_OK) {
    std::fill(moves.begin(), moves.end(), 0);
    r = table->removeEntries(moves.data(), &moved, low, removed);
  }
  if (r != ZK_OK) {
    DbgPrint("NetW_Segment::shrinkTo: the segment keeps its size (%lu)\n", r);
    if (own) volume->releaseFat(&own);
    return r;
  }
  // The volume's first blocks follow while it still has its old number of blocks: a head moved
  // down may have come from beyond the new end.
  volume->updateFirstBlocks(moves.data(), &moved, true);
  setStartingDiskSector(newStart);
  setSectorCount(newSize);
  volume->setBlocksInVolume(v0 - removed);
  table->setFirstEntryIndex(getFirstBlockInSegment());
  table->setLastEntryIndex(v0 - removed - 1);
  r = table->trimChains();
  if (r == ZK_OK) r = table->write();
  // From here the smaller segment's FAT is on the disk.
  if (r == ZK_OK) r = FollowInDirectory(volume, moves.data(), moved);
  if (r == ZK_OK) r = volume->writeEntries(true);
  if (r == ZK_OK) {
    std::vector<std::uint32_t> again(v0 - removed, 0);
    r = volume->relocateSegmentBlocks(getMySegmentPosition(), again.data(), table);
  }
  if (own) volume->releaseFat(&own);
  return r;
}

ZKRESULT NetW_Segment::resize(NETWSI_LIMITS* limits, std::uint32_t messageId, int testSectors) {
  NWVolume* volume = nullptr;
  if (ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, this, m_pPi ? m_pPi->serial : 0, false)) return r;
  ZKRESULT r = volume->isFatInUse() ? ERR_NW_FAT_IN_USE : resizeInVolume(limits, messageId, testSectors);
  NwVolMgr::releaseVolume(&volume);
  return r;
}

ZKRESULT NetW_Segment::resizeInVolume(NETWSI_LIMITS* limits, std::uint32_t messageId, int testSectors) {
  const std::uint32_t spb = getSectorsPerBlock();
  const std::uint32_t start = getStartingDiskSector();
  const std::uint32_t size = getSectorsInSegment();
  const std::uint32_t ns = limits->getNewStart();
  const std::uint32_t nz = limits->getNewSize();
  const std::uint64_t end = std::uint64_t{start} + size;
  const std::uint64_t newEnd = std::uint64_t{ns} + nz;
  if (ns == start && nz == size) return ZK_OK;
  if ((ns > start ? ns - start : start - ns) % spb != 0) return ERR_NW_BLOCK_SHIFT;
  if (nz % spb != 0 && newEnd != end) return ERR_NW_BLOCK_SHIFT;
  // Below the least size the volume's figures allow nothing is written. Between it and the used
  // blocks the shrink goes step by step: each step gives up what the used blocks allow, and the
  // smaller FAT it leaves may let the next one go further.
  std::uint32_t least = 0;
  if (nz < size) {
    if (ZKRESULT r = getMinSectors(&least)) return r;
    if (nz / spb < least / spb) return ERR_NW_NO_ROOM_TO_RESIZE;
  }

  std::unique_ptr<PROGRESS> progress;
  if (messageId) {
    char name[24];
    getDisplayName(name);
    progress = std::make_unique<PROGRESS>();
        progress->SetText(DiskMessageTable()->FormatMessage(messageId, name));
  }

  // The sectors newly taken in: before the old start and beyond the old end.
  if (testSectors) {
    struct Range {
      std::uint64_t first, count;
    };
    Range ranges[2] = {{0, 0}, {0, 0}};
    if (ns < start) ranges[0] = {ns, std::min<std::uint64_t>(newEnd, start) - ns};
    if (newEnd > end) {
      const std::uint64_t from = std::max<std::uint64_t>(ns, end);
      ranges[1] = {from, newEnd - from};
    }
    PI* pi = getPi();
    const SECTOR_TEST_RANGE partition{pi->disk, pi->startSector, pi->sectorCount};
    for (const Range& r : ranges) {
      if (!r.count) continue;
      BAD_SECT_LIST bad;
      if (ZKRESULT e = bad.TestSects(partition, static_cast<std::uint32_t>(r.first + pi->nwDataStart),
                                     static_cast<std::uint32_t>(r.count), kNwTestingSectorsText, 1))
        return e;
    }
  }
  if (progress) progress->SetPosition(1, 4);

  // Grow until the segment covers its new place (front first, then back), then give up the parts
  // outside it (front, then back). Each step leaves the volume whole on disk.
  if (ns < start) {
    if (ZKRESULT r = growTo(getSectorsInSegment() + (start - ns), ns, nullptr)) return r;
  }
  if (progress) progress->SetPosition(2, 4);
  const std::uint64_t curEnd = std::uint64_t{getStartingDiskSector()} + getSectorsInSegment();
  if (newEnd > curEnd) {
    if (ZKRESULT r = growTo(getSectorsInSegment() + static_cast<std::uint32_t>(newEnd - curEnd),
                            getStartingDiskSector(), nullptr))
      return r;
  }
  if (progress) progress->SetPosition(3, 4);
  // Given up at the front (the end kept) and then at the back, each down to the floor of the used
  // blocks when the size asked for lies below it.
  while (getStartingDiskSector() < ns) {
    const std::uint64_t curEnd = std::uint64_t{getStartingDiskSector()} + getSectorsInSegment();
    std::uint64_t target = curEnd - ns;
    // The end stays, and so does a partial block there: the floor counts whole blocks before it,
    // so that the start moves by whole blocks.
    const std::uint64_t floor = (std::uint64_t{getShrinkFloor()} + spb - 1) / spb * spb + getSectorsInSegment() % spb;
    if (floor > target) target = floor;
    const std::uint64_t tstart = curEnd - target;
    if (target >= getSectorsInSegment() || tstart <= getStartingDiskSector()) break;
    if (ZKRESULT r = shrinkTo(static_cast<std::uint32_t>(target), static_cast<std::uint32_t>(tstart), nullptr))
      return r;
  }
  while (getSectorsInSegment() > nz) {
    std::uint64_t target = std::max<std::uint64_t>(nz, newEnd > getStartingDiskSector() ? newEnd - getStartingDiskSector() : 0);
    const std::uint64_t floor = getShrinkFloor();
    if (floor > target) target = floor;
    if (target >= getSectorsInSegment()) break;
    if (ZKRESULT r = shrinkTo(static_cast<std::uint32_t>(target), getStartingDiskSector(), nullptr)) return r;
  }
  if (progress) progress->SetPosition(4, 4);
  return ZK_OK;
}
