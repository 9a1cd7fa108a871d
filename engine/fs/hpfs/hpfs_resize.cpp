// hpfsResize: an HPFS volume made larger in place. While it grows, the partition carries the
// in-progress type byte 0x3C, a boot sector without its signature and a marker sector at its new
// last sector, so that a volume cut short in between is never taken for a whole one; all three are
// undone at the end. The new bands get their bitmaps at their preferred homes, the bitmap pointer
// list is made anew for the larger band count, and the hot-fix area takes the size the new volume
// calls for.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/os_glue.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/hpfs/hpfs_recover.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

using namespace hpfs;

namespace {

inline constexpr std::uint32_t MSG_RESIZING = 426;
inline constexpr std::uint32_t MSG_TESTING_BAD_SECTORS = 427;
inline constexpr std::uint8_t kInProgressType = 0x3C;
inline constexpr std::uint32_t FLAGS_UP = HPFS_ALLOC_UP | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;
inline constexpr std::uint32_t FLAGS_DOWN = HPFS_ALLOC_DOWN | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;

// The band bitmaps of the map for a volume grown from `oldSize` to `newSize` sectors (both
// multiples of 4): more bands when the count changes, the old bands read back from disk, the added
// sectors free and the tail of the last band in use.
ZKRESULT ResizeBands(zkhandle handle, std::uint32_t oldSize, std::uint32_t newSize) {
  HPFS_VOLUME_MAP& m = hpfsMap();
  const std::uint32_t oldBands = m.bandCount, bands = BandCount(newSize);
  if (bands != oldBands) {
    std::vector<std::uint32_t> lsns(std::size_t{bands} + 1, 0);
    std::copy(m.bitmapLsns.begin(), m.bitmapLsns.begin() + oldBands + 1, lsns.begin());
    std::vector<std::uint8_t> bitmaps(std::size_t{bands} * kBandBitmapBytes, 0);
    for (std::uint32_t b = 0; b < oldBands; ++b)
      if (ZKRESULT r = zkLogRead(handle, lsns[b], &bitmaps[std::size_t{b} * kBandBitmapBytes], kBandBitmapSectors))
        return r;
    m.bitmapLsns.swap(lsns);
    m.bitmaps.swap(bitmaps);
    m.bandDirty.assign(bands, 0);
    m.bandCount = bands;
  }
  m.super.sectorCount = oldSize;  // the range marks below stay inside the map's bands
  if (ZKRESULT r = hpfsMarkFree(handle, oldSize, newSize - oldSize)) return r;
  const std::uint64_t end = std::uint64_t{bands} * kBandSectors;
  if (end > newSize) hpfsMarkUsed(newSize, static_cast<std::uint32_t>(end - newSize));
  m.super.sectorCount = newSize;
  return ZK_OK;
}

// Bitmaps for the bands the grow added, and a new pointer list naming every band.
ZKRESULT PlaceNewBitmaps(zkhandle handle, std::uint32_t oldSize, std::uint32_t marker, std::uint32_t oldBands) {
  HPFS_VOLUME_MAP& m = hpfsMap();
  const std::uint32_t newSize = m.Sectors();
  if (marker < newSize) hpfsMarkUsed(marker, 1);
  std::uint32_t k = oldBands;
  std::uint32_t replacedOld = 0;
  // The old last band was odd and kept its bitmap at the end of the volume, not at its home: it is
  // placed again, so that its bitmap and the next band's meet at their boundary.
  if (k % 2 == 0 && k > 0 && k < m.bandCount) {
    --k;
    replacedOld = m.bitmapLsns[k];
  }
  if (k >= m.bandCount) return ZK_OK;
  m.lowCursor = k ? m.bitmapLsns[k - 1] : kSystemSectors;
  for (std::uint32_t b = k; b < m.bandCount; ++b) {
    m.bandDirty[b] = 1;
    const bool odd = b & 1;
    const std::uint32_t home = b * kBandSectors + kBandSectors - kBandBitmapSectors;
    if (odd && home < newSize) m.lowCursor = home;
    const bool lastOdd = odd && b == m.bandCount - 1;
    std::uint32_t lsn = 0;
    if (lastOdd) {
      if (hpfsAllocAt(std::min(home, newSize - 1), &lsn, kBandBitmapSectors, FLAGS_DOWN)) return ERR_NO_DISK_SPACE;
    } else if (ZKRESULT r = hpfsAllocSectors(&lsn, kBandBitmapSectors, FLAGS_UP)) {
      return r;
    }
    m.bitmapLsns[b] = lsn;
  }
  m.bitmapLsns[m.bandCount] = 0;
  // A new pointer list for the new band count.
  m.lowCursor = kSystemSectors;
  const std::uint32_t listSectors = PointerListSectors(newSize);
  std::uint32_t list = 0;
  if (ZKRESULT r = hpfsAllocSectors(&list, listSectors, FLAGS_UP)) return r;
  std::vector<LeU32> pointers(std::size_t{listSectors} * kSectorSize / 4);
  for (std::uint32_t b = 0; b < m.bandCount; ++b) pointers[b] = m.bitmapLsns[b];
  if (ZKRESULT r = hpfsFlushBitmaps(handle)) return r;
  if (ZKRESULT r = zkLogWrite(handle, list, pointers.data(), listSectors)) return r;
  const std::uint32_t oldList = m.super.bitmapList;
  const std::uint32_t oldListSectors = PointerListSectors(oldSize);
  m.super.bitmapList = list;
  if (ZKRESULT r = hpfsWriteSuperSpare(handle)) return r;
  if (ZKRESULT r = hpfsMarkFree(handle, oldList, oldListSectors)) return r;
  if (replacedOld)
    if (ZKRESULT r = hpfsMarkFree(handle, replacedOld, kBandBitmapSectors)) return r;
  return hpfsFlushBitmaps(handle);
}

class HPFS_GROW {
 public:
  HPFS_GROW(PI* pi, std::uint32_t newSize, std::uint32_t flags, std::uint32_t* restart)
      : pi_(pi), n_(newSize), flags_(flags), restart_(restart) {}
  ~HPFS_GROW() {
    if (handle_ != 0xFFFFFFFF) zkLogClose(handle_);
  }

  ZKRESULT Run(PROGRESS* level) {
    HPFS_VOLUME_MAP& m = hpfsMap();
    if (!(pi_->flags & PI_FLAG_LOCKED)) return ERR_LOCK_VIOLATION;
    const bool hidden = IsHiddenType(pi_->typeByte);
    if (ZKRESULT r = zkLogOpen(pi_, &handle_)) return r;
    level->SetTextId(MSG_RESIZING);
    level->SetRange(0, 20);
    const std::uint32_t old = m.Sectors();
    if (n_ <= old || n_ - old <= 4) return ZK_OK;
    const std::uint32_t rounded = n_ & ~3u;
    const std::uint32_t oldBands = m.bandCount;
    level->SetRange(20, 70);
    BAD_SECT_LIST bad;
    if (flags_ & 1) {
      const std::uint32_t keep = pi_->sectorCount;
      pi_->sectorCount = n_;
      const SECTOR_TEST_RANGE range{pi_->disk, pi_->startSector, n_};
      const ZKRESULT r = bad.TestSects(range, old, n_ - old, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF);
      pi_->sectorCount = keep;
      if (r) return r;
      bad.Sort();
    }
    *restart_ = 1;
    level->SetRange(70, 80);
    // The marker at the new last sector.
    const std::uint32_t marker = n_ - 1;
    {
      const std::uint32_t keep = pi_->sectorCount;
      pi_->sectorCount = n_;
      RESIZE_MARKER mark{};
      ZKRESULT r = zkLogRead(handle_, marker, &mark, 1);
      if (!r) {
        mark = RESIZE_MARKER{};
        mark.signature = MARKER_SIGNATURE;
        mark.kind = 3;
        mark.typeByte = pi_->typeByte;
        mark.fsCode = pi_->fsCode;
        mark.self = marker;
        mark.oldSectors = old;
        mark.newPartitionSectors = n_;
        std::memcpy(mark.bootBpb, reinterpret_cast<const std::uint8_t*>(&m.boot) + 11, sizeof(mark.bootBpb));
        r = zkLogWrite(handle_, marker, &mark, 1);
      }
      if (!r) r = zkLogRead(handle_, marker, &mark, 1);
      pi_->sectorCount = keep;
      if (r) return r;
    }
    if (ZKRESULT r = level->DisallowCancel()) return r;
    // The type first: a partition of the new size always carries the mark.
    if (ZKRESULT r = SetPartitionType(pi_, kInProgressType, pi_->fsCode)) return r;
    if (ZKRESULT r = SetPartitionSize(pi_, n_)) return r;
    // The boot sector without its signature until the volume is whole again.
    BOOT_SECTOR& boot = m.boot;
    boot.bootSignature[0] = boot.bootSignature[1] = 0;
    if (ZKRESULT r = zkLogWrite(handle_, LSN_BOOT, &boot, 1)) return r;
    boot.bootSignature[0] = 0x55;
    boot.bootSignature[1] = 0xAA;
    boot.totalSectors = n_;
    m.super.functionalVersion = FunctionalVersion(rounded, m.super.functionalVersion);
    if (ZKRESULT r = ResizeBands(handle_, old, rounded)) return r;
    std::fill(std::begin(m.dirBitmapDirty), std::end(m.dirBitmapDirty), false);
    hpfsResetAllocator(rounded);
    if (ZKRESULT r = PlaceNewBitmaps(handle_, old, marker, oldBands)) return r;
    if (ZKRESULT r = hpfsAdjustHotFixList(handle_)) return r;
    if (ZKRESULT r = hpfsAppendBadSectors(handle_, &bad)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
    // The marker goes before the volume is whole again, so that the last write (the table's type
    // byte) is the one that turns an interrupted grow into a finished volume.
    const std::vector<std::uint8_t> zero(kSectorSize, 0);
    if (ZKRESULT r = zkLogWrite(handle_, marker, zero.data(), 1)) return r;
    if (marker < rounded) {
      if (ZKRESULT r = hpfsMarkFree(handle_, marker, 1)) return r;
      if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    }
    if (ZKRESULT r = zkLogWrite(handle_, LSN_BOOT, &boot, 1)) return r;
    if (ZKRESULT r = SetPartitionType(pi_, GetHiddenType(0x07, hidden), FS_HPFS)) return r;
    level->SetRange(80, 100);
    OS_PARTITION_VIEW view;
    view.logical = (pi_->flags & PI_FLAG_LOGICAL) != 0;
    view.typeByte = pi_->typeByte;
    view.startSector = pi_->startSector;
    view.sectorCount = pi_->sectorCount;
    NotifyPartitionSize(&view, reinterpret_cast<const std::uint8_t*>(&boot), restart_, false);
    return ZK_OK;
  }

 private:
  PI* pi_;
  std::uint32_t n_;
  std::uint32_t flags_;
  std::uint32_t* restart_;
  zkhandle handle_ = 0xFFFFFFFF;
};

}  // namespace

ZKRESULT hpfsResize(PI* pi, std::uint32_t sectors, std::uint32_t flags, std::uint32_t* restart) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::uint32_t ignored = 0;
  if (!restart) restart = &ignored;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  hpfsResetFreeRunTable();
  hpfsClearReservedRanges();
  level->SetRange(0, 5);
  if (ZKRESULT r = hpfsReadSuperBlocks(pi)) return r;
  level->SetRange(6, 100);
  const std::uint32_t current = hpfsMap().Sectors();
  ZKRESULT r = ZK_OK;
  if ((sectors & ~3u) == current) {
    r = ZK_OK;
  } else if (sectors < current) {
    r = hpfsShrink(pi, sectors, restart, level.get());
  } else {
    std::unique_ptr<HPFS_GROW> grow(new HPFS_GROW(pi, sectors, flags, restart));
    r = grow->Run(level.get());
  }
  hpfsFreeVolumeMap();
  // A resize that stopped half-way (a sector it could not read, no room for a structure) leaves
  // the partition marked: the recovery makes the volume whole now rather than at the next open
  // (where the disk refuses writes it stays marked for that open).
  if (r && (pi->flags & PI_FLAG_IN_PROGRESS)) {
    bool recovered = false;
    const ZKRESULT again = hpfsRecoverInterrupted(pi, &recovered);
    DbgPrint("hpfsResize: stopped with %lu; the volume %s (%lu)\n", static_cast<unsigned long>(r),
             recovered ? "is whole again" : "stays marked", static_cast<unsigned long>(again));
  }
  return r ? r : level->Done();
}
