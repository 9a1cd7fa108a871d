#include "engine/operations/partition_placement.h"

#include <algorithm>
#include <cmath>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/resize_ops.h"
#include "foundation/debug_log.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/run_time_control.h"

namespace {

// Answer of a resize that kept the partition's size: taken as success.
constexpr ZKRESULT kResizeKeptSize = 508;
// The free-space search for the next partition ends here.
constexpr std::uint32_t kFreeSearchEnd = 0x0FFFFFFF;


// Last sector (inclusive) of a record.
std::uint32_t LastSector(const PI* pi) { return pi->startSector + (pi->sectorCount ? pi->sectorCount - 1 : 0); }

constexpr std::uint32_t kUiExtendIntoLogical = 32;
constexpr std::uint32_t kUiCannotExtend = 33;
constexpr std::uint32_t kNoticeOkCancel = MB_ICON_QUESTION | MB_DEFAULT_OK | MB_BUTTON_OK | MB_BUTTON_CANCEL;

}  // namespace

ZKRESULT CheckPrimarySlots(const SLOT_CHECK& c, bool* stop) {
  PI* target = c.target;
  DRIVE_INFO* disk = target->disk;
  const bool targetLogical = IsLogicalPartition(target) || (target->flags & PI_FLAG_LOGICAL);
  if (!targetLogical) {
    std::uint32_t counted = 0;
    if (!c.wholeDisk) {
      for (PI* p = disk->firstPi; p; p = p->next)
        if (GetPiKind(p) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) ++counted;
      if ((GetPiKind(target) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) && counted > 0) --counted;
    }
    const bool hasExtended = disk->extendedPi && !c.wholeDisk;
    if (!hasExtended) {
      if ((c.logicalCount > 0 && c.primaryCount + counted > 3) || (c.logicalCount == 0 && c.primaryCount + counted > 4))
        return ERR_JOB_TOO_MANY_PRIMARIES;
    } else {
      if (c.count + counted > 4) return ERR_JOB_TOO_MANY_PRIMARIES;
      if (c.logicalCount > 0 &&
          GetUIBridge()->MessageBox(UiTextCp932(kUiCannotExtend), kNoticeOkCancel, UiTextCp932(c.caption)) ==
              MB_ANSWER_CANCEL)
        *stop = true;
    }
    return ZK_OK;
  }
  if (c.bootManager) return ERR_JOB_BOOT_MANAGER_LOGICAL;
  if (c.noticeIntoLogical && c.primaryCount > 0 &&
      GetUIBridge()->MessageBox(UiTextCp932(kUiExtendIntoLogical), kNoticeOkCancel, UiTextCp932(c.caption)) ==
          MB_ANSWER_CANCEL)
    *stop = true;
  return ZK_OK;
}

ZKRESULT MakeJobRoom(PI** target, bool wholeDisk, std::uint32_t diskNumber, std::uint32_t confirm, PI** freeSpace) {
  DRIVE_INFO* disk = (*target)->disk;
  *freeSpace = nullptr;
  if (wholeDisk) {
    *target = nullptr;
    if (const ZKRESULT r = DeleteAllPartitions(diskNumber, confirm)) return r;
    *freeSpace = FindPi(disk->firstPi, 0, 0xFFFFFFFF, PI_KIND_FREE);
  } else if ((*target)->fsCode == FS_FREE) {
    *freeSpace = *target;
  } else {
    const std::uint32_t start = (*target)->startSector;
    if (const ZKRESULT r = enDelete(*target, 0)) return r;
    *target = nullptr;
    *freeSpace = FindPi(disk->firstPi, start, start, PI_KIND_FREE);
  }
  return *freeSpace ? ZK_OK : ERR_JOB_NO_FREE_SPACE;
}

ZKRESULT SetFirstActive(DRIVE_INFO* disk, const std::vector<std::uint32_t>& primaryStarts) {
  for (const std::uint32_t start : primaryStarts) {
    PI* pi = FindPi(disk->firstPi, start, start, PI_KIND_PRIMARY);
    if (pi && (pi->flags & PI_LEGAL_SET_ACTIVE)) return SetActiveKeepingOthers(pi);
  }
  DbgPrint("no partition written by the job may be made active\n");
  return ZK_OK;
}

bool PARTITION_PLACEMENT::HasResize(std::uint8_t fsCode) const {
  switch (fsCode) {
    case FS_FAT: case FS_FAT32: case FS_HPFS: case FS_NTFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_UNFORMATTED:
      return true;
    case FS_NETWARE: return rules_.netware && GetFeatureInt("DLFeatures", "NetwareFileSystem", 0) != 0;
    default: return false;
  }
}

PI* PARTITION_PLACEMENT::Behind(const PI* pi) const {
  return FindPi(disk_->firstPi, pi->startSector + pi->sectorCount, 0xFFFFFFFF, PI_KIND_FREE);
}

void PARTITION_PLACEMENT::DeleteWritten(PI* pi) const {
  if (const ZKRESULT r = enDelete(pi, 0)) DbgPrint("%s: the new partition could not be deleted (%lu)\n", rules_.job, r);
}

ZKRESULT PARTITION_PLACEMENT::CreateExtended(const std::vector<PLACEMENT_ITEM>& items, double scale, bool takeWhole,
                                             std::uint32_t rememberedStart) {
  // The disk's own placement unit: whole cylinders on a disk laid out in cylinders, whole MiB on
  // one laid out by today's tools.
  const std::uint32_t cylinder = std::max<std::uint32_t>(PlacementCylinder(disk_), 1);
  const std::uint32_t track = PlacementTrack(disk_);
  std::uint32_t start = RoundToUnit(0, cylinder, freeSpace_->startSector, ROUND_UP);
  if (start < cylinder) start = cylinder;
  // Each logical partition takes its table's track before it and ends on a whole unit, so that
  // the next table starts on one.
  const auto logicalRoom = [&](double mb) {
    const double sectors = std::ceil(mb * 2048 * scale - 1e-6);
    const double room = track + std::max(sectors, 0.0);
    return room >= 0xFFFFFFFF ? std::uint64_t{0xFFFFFFFF}
                              : std::uint64_t{RoundToUnit(0, cylinder, static_cast<std::uint32_t>(room), ROUND_UP)};
  };
  std::uint64_t before = 0;
  bool seenLogical = false;
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    if (!items[i].logical) {
      if (seenLogical) primaryAfterLogical_ = true;
      continue;
    }
    seenLogical = true;
    neededLogical_ = std::max(neededLogical_, before + logicalRoom(items[i].needMB));
    before += logicalRoom(items[i].sumMB);
    lastLogical_ = i + 1;
  }
  logicalSum_ = before;
  const std::uint32_t freeEnd = freeSpace_->startSector + freeSpace_->sectorCount;
  if (start >= freeEnd) return ERR_JOB_NO_FREE_SPACE;
  std::uint64_t size = takeWhole ? freeEnd - start : neededLogical_;
  if (start + size > freeEnd) size = freeEnd - start;
  if (const ZKRESULT r = enCreate(freeSpace_, FS_EXTENDED, nullptr, static_cast<std::uint32_t>(size), start, 0, '*')) return r;
  DropFreeSpacePis(disk_);
  BuildFreeSpacePis(disk_);
  createdExtended_ = true;
  PI* extended = disk_->extendedPi;
  if (!extended) return ERR_JOB_RESTORED_NOT_FOUND;
  const std::uint32_t from = std::max(extended->startSector, rememberedStart);
  freeSpace_ = nullptr;
  for (PI* p = disk_->firstPi; p; p = p->next)
    if (p->fsCode == FS_FREE && (p->flags & PI_FLAG_LOGICAL) && LastSector(p) >= from) {
      freeSpace_ = p;
      break;
    }
  return freeSpace_ ? ZK_OK : ERR_JOB_NO_FREE_SPACE;
}

std::uint32_t PARTITION_PLACEMENT::NewSize(PI* pi, double chosenMB, bool keepSize, std::uint32_t number) {
  PI* behind = Behind(pi);
  if (keepSize) return RoundToPiUnit(pi, pi->sectorCount, ROUND_UP);
  std::uint32_t size = 0;
  const bool takesRest = fit_ && behind &&
                         (number == count_ || (number == lastLogical_ && (behind->flags & PI_FLAG_LOGICAL)));
  if (takesRest)
    size = behind->startSector + behind->sectorCount - pi->startSector;
  else if (fit_ && !behind && number == count_)
    // The last partition written up to the end of its room already holds the rest: a share
    // worked out in fractions of a MiB could round it a unit short of the end.
    size = pi->sectorCount;
  else
    size = static_cast<std::uint32_t>(chosenMB * 2048 * (fit_ ? fitRatio_ : 1.0));
  // Without room behind it a partition cannot grow; it still shrinks to its share, or a copy that
  // filled the room would leave none for the partitions after it.
  if (rules_.keepWithoutRoomBehind && !behind && size >= pi->sectorCount)
    return RoundToPiUnit(pi, pi->sectorCount, ROUND_UP);
  std::uint32_t minimum = pi->sectorCount;
  const bool limited = rules_.noFailMinimum ? HasResize(pi->fsCode)
                                            : HasResize(pi->fsCode) && pi->fsCode != FS_UNFORMATTED;
  if (limited) {
    PARTITION_LIMITS* limits = nullptr;
    const ZKRESULT r = rules_.noFailMinimum ? enGetNoFailResizeLimits(pi, &limits, 0) : enGetResizeLimits(pi, &limits, 0);
    if (r == ZK_OK && limits) minimum = limits->GetMinSize();
    delete limits;
    minimum = std::max(minimum, pi->usedSectors);
    // A partition can always keep the size it was written with (a FAT12 volume whose resize
    // limits are FAT16's is not made larger, nor of another type, to shrink it).
    minimum = std::min(minimum, pi->sectorCount);
  }
  if (fit_ && behind && laterNeed_ != 0) {
    const std::uint64_t end = std::uint64_t{behind->startSector} + behind->sectorCount;
    const std::uint64_t most = end > laterNeed_ + pi->startSector ? end - laterNeed_ - pi->startSector : 0;
    if (size > most) size = static_cast<std::uint32_t>(std::max<std::uint64_t>(most, minimum));
  }
  const std::uint32_t down = RoundToPiUnit(pi, size, ROUND_DOWN);
  return down < minimum ? RoundToPiUnit(pi, std::max(size, minimum), ROUND_UP) : down;
}

ZKRESULT PARTITION_PLACEMENT::NoFailResize(PI* pi, std::uint32_t size, bool fat32, std::uint32_t clusterBytes) {
  PARTITION_LIMITS* limits = nullptr;
  ZKRESULT r = enGetNoFailResizeLimits(pi, &limits, 0);
  if (r == ZK_OK && limits) {
    limits->SetSize(size, 1);
    if (auto* fat = dynamic_cast<FAT_LIMITS*>(limits); fat && (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32)) {
      // The volume's family: FAT32, or FAT12/16 as the size left it (FAT12 where its clusters stay).
      const std::uint8_t family = fat32 ? 3 : fat->GetFatType() == 3 ? 2 : fat->GetFatType();
      if (fat->GetFatType() != family) fat->SetFatType(family);
      // The volume's cluster size stays wherever it holds the size (taking the family chooses
      // the family's first); where it does not, the size keeps the one chosen for it.
      std::uint32_t lowest = 0, highest = 0;
      if (clusterBytes && fat->GetClusterSize() != clusterBytes &&
          fat->GetRange(fat->GetFatType(), clusterBytes, &lowest, &highest) && lowest <= fat->GetSize() &&
          fat->GetSize() <= highest)
        fat->SetClusterSize(clusterBytes);
    }
    r = enNoFailResize(pi, limits, 0);
  }
  delete limits;
  return r == kResizeKeptSize ? ZK_OK : r;
}

ZKRESULT PARTITION_PLACEMENT::Resize(PI** written, std::uint32_t newSize) {
  PI* pi = *written;
  if (newSize == pi->sectorCount || !(pi->flags & PI_LEGAL_RESIZE) || !HasResize(pi->fsCode)) return ZK_OK;
  PI* behind = Behind(pi);
  // Fitting, the free space behind may start on the next whole placement unit, after a few sectors
  // that no record holds (a partition written at its former size need not end on a unit): it is
  // the partition's room as long as no record lies between them.
  const bool adjoins =
      behind && (behind->startSector == pi->startSector + pi->sectorCount || (fit_ && pi->next == behind));
  std::uint32_t end = adjoins ? behind->startSector + behind->sectorCount : pi->startSector + pi->sectorCount;
  if (IsLogicalPartition(pi) && disk_->extendedPi)
    end = std::min(end, disk_->extendedPi->startSector + disk_->extendedPi->sectorCount);
  if (pi->startSector + newSize > end) newSize = end - pi->startSector;
  // Without fit a partition is never made smaller than it was written: where the room cannot hold
  // the written size to a whole placement unit, the size stays as written.
  if (!fit_ && RoundToPiUnit(pi, newSize, ROUND_DOWN) < pi->sectorCount) return ZK_OK;
  // The FAT type is the volume's own, whatever the table's type byte says (a FAT16 volume in a
  // FAT32-typed partition stays FAT16).
  const bool fat32 = pi->fsCode == FS_FAT32;
  const std::uint32_t cluster = pi->clusterSectors * 512;
  const std::uint8_t typeBefore = pi->typeByte;
  const std::uint32_t start = pi->startSector;
  // A new size may take another FAT type (FAT12 grown past its clusters): the user is told.
  struct SAY_TYPE {
    DRIVE_INFO* disk;
    std::uint32_t start;
    std::uint8_t before;
    ~SAY_TYPE() {
      if (const PI* now = FindPi(disk->firstPi, start, start, PI_KIND_PRIMARY | PI_KIND_LOGICAL))
        SayTypeChanged(start, before, now->typeByte);
    }
  } sayType{disk_, start, typeBefore};
  ZKRESULT r = NoFailResize(pi, newSize, fat32, cluster);
  if (r == ERR_LAYER_NOT_AVAILABLE) {
    // Without the resize the partition keeps the size it was written with: nothing is lost.
    DbgPrint("%s: no resize in this engine; the partition keeps %lu sectors\n", rules_.job, pi->sectorCount);
    return ZK_OK;
  }
  if (r == ERR_USER_CANCELLED || r == ERR_OUT_OF_MEMORY) {
    DeleteWritten(pi);
    *written = nullptr;
    return r;
  }
  if (r != ZK_OK) {
    const std::uint32_t present = RoundToPiUnit(pi, pi->sectorCount, ROUND_UP);
    if (present == pi->sectorCount) return ZK_OK;
    if ((r = NoFailResize(pi, present, fat32, cluster)) != ZK_OK) {
      DeleteWritten(pi);
      *written = nullptr;
      return r;
    }
  }
  if ((pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) && pi->sectorCount < newSize) {
    PARTITION_LIMITS* limits = nullptr;
    r = enGetResizeLimits(pi, &limits, 0);
    if (r == ZK_OK && limits) {
      limits->SetSize(newSize, 1);
      if (auto* fat = dynamic_cast<FAT_LIMITS*>(limits)) fat->SetFatType(fat32 ? 3 : 2);
      r = enResize(pi, limits, 0);
    }
    delete limits;
    if (r != ZK_OK && r != kResizeKeptSize && r != ERR_LAYER_NOT_AVAILABLE) return r;
  }
  return ZK_OK;
}

ZKRESULT PARTITION_PLACEMENT::NextFreeSpace(PI* written, std::uint32_t number) {
  const bool afterLastLogical = createdExtended_ && number == lastLogical_;
  if (afterLastLogical && neededLogical_ > logicalSum_ && disk_->extendedPi) {
    // The extended partition was made for the largest need; it ends now with its last partition.
    PI* extended = disk_->extendedPi;
    PARTITION_LIMITS* limits = nullptr;
    ZKRESULT r = enGetNoFailResizeLimits(extended, &limits, 0);
    if (r == ZK_OK && limits) {
      limits->SetSize(written->startSector + written->sectorCount - extended->startSector, 1);
      r = enNoFailResize(extended, limits, 0);
    }
    delete limits;
    if (r != ZK_OK && r != kResizeKeptSize)
      DbgPrint("%s: the extended partition keeps its size (%lu)\n", rules_.job, r);
  }
  const std::uint32_t from = written->startSector + written->sectorCount;
  const PI* extended = disk_->extendedPi;
  freeSpace_ = nullptr;
  for (PI* p = disk_->firstPi; p; p = p->next) {
    if (p->fsCode != FS_FREE || LastSector(p) < from || p->startSector > kFreeSearchEnd) continue;
    if (afterLastLogical && primaryAfterLogical_ && extended && p->startSector >= extended->startSector &&
        p->startSector < extended->startSector + extended->sectorCount)
      continue;
    freeSpace_ = p;
    break;
  }
  return freeSpace_ || number >= count_ ? ZK_OK : ERR_JOB_NO_FREE_SPACE;
}

ZKRESULT PARTITION_PLACEMENT::CheckAndAdvance(PI* written, bool check, std::uint32_t number) {
  if (check) {
    const ZKRESULT r = enCheck(written, 0);
    if (r == ERR_LAYER_NOT_AVAILABLE) {
      SayWrittenUnchecked(written->startSector);
    } else if (r != ZK_OK) {
      DeleteWritten(written);
      return r;
    }
  }
  return NextFreeSpace(written, number);
}
