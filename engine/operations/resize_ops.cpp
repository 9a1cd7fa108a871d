// The resize entry points: the limits of a resize (enGetResizeLimits, enGetNoFailResizeLimits),
// the resize itself (enResize, enNoFailResize) and the NetWare segment calls.
#include "engine/operations/resize_ops.h"

#include <memory>
#include <optional>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/reboot_manager.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/move_ops.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"

using namespace enops;

namespace {

constexpr std::uint32_t MSG_RESIZING = 461;
constexpr std::uint32_t MSG_CONVERTING = 445;
constexpr std::uint32_t kAllStatisticGroups = 0xFFFFFFFF;
// RecordPartitionChange: the partition's size changed (its file system kept its kind).
constexpr std::uint32_t kPartitionResized = 8;

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }
bool IsFat(const PI* pi) { return pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32; }
bool IsNetWare(const PI* pi) { return pi->fsCode == FS_NETWARE && NetWareOn(); }

// The error manager for a change: one counted unfixed error from severity 96 stops it.
ZKRESULT ResetErrorsForChange() { return theErrorMgr ? theErrorMgr->Reset(100, 1, 96) : ZK_OK; }

// The volume objects an entry point opened, closed on every way out.
struct OPEN_VOLUME {
  FILESYSTEM* fs = nullptr;
  ~OPEN_VOLUME() {
    if (fs) CloseFileSystem(fs);
  }
};

ZKRESULT GetLimits(PI* pi, PARTITION_LIMITS** out, std::uint32_t flags, bool noFail) {
  *out = nullptr;
  OPEN_VOLUME volume;
  ZKRESULT r = ZK_OK;
  if (IsFat(pi)) {
    r = OpenFileSystem(pi, &volume.fs, 0, 0);
    if (r == ZK_OK) r = volume.fs->InitIfNeeded();
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(volume.fs);
    if (r == ZK_OK && !fat) r = ERR_INVALID_PARAMETER;
    if (r == ZK_OK && noFail) r = fat->DetectEaFile();
    if (r == ZK_OK) {
      auto* limits = new FAT_LIMITS;
      *out = limits;
      r = limits ? GetGeometryLimits(volume.fs, limits, flags, 1, 1) : ERR_OUT_OF_MEMORY;
    }
  } else if (IsNetWare(pi)) {
    r = OpenFileSystem(pi, &volume.fs, 0, FS_NETWARE);
    auto* netware = dynamic_cast<NETWPART_VOLUME*>(volume.fs);
    if (r == ZK_OK) r = netware ? netware->InitIfNeeded() : ERR_INVALID_PARAMETER;
    if (r == ZK_OK) {
      auto* limits = new NETWPART_LIMITS;
      *out = limits;
      r = limits ? netware->getResizeLimits(limits) : ERR_OUT_OF_MEMORY;
    }
  } else {
    std::uint32_t minimum = 0, maximum = 0;
    r = GetFsResizeBounds(pi, &minimum, &maximum);
    // The least HPFS size is the one the shrink's own plan holds: the count of used sectors
    // leaves out where the system structures and the moved dirblks must go.
    if (r == ZK_OK && pi->fsCode == FS_HPFS && minimum < pi->sectorCount)
      r = hpfsLeastShrinkSize(
          pi, minimum,
          [pi](std::uint32_t s) { return RoundToUnit(pi->sectorsToCylinderEnd, pi->sectorsPerCylinder, s, ROUND_UP); },
          &minimum);
    if (r == ZK_OK) {
      auto* limits = new PARTITION_LIMITS;
      *out = limits;
      if (limits) limits->Init(pi, minimum, maximum, pi->sectorCount);
      else r = ERR_OUT_OF_MEMORY;
    }
  }
  if (r == ZK_OK) {
    EN_MOVE_INFO move;
    r = enGetMoveInfo(pi, &move);
    if (r == ZK_OK) (*out)->SetMoveRange(move.leftRoom, move.rightRoom);
  }
  return r;
}

// The share of a resize's progress that each of its two checks takes, by file system.
std::uint32_t CheckShare(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32: return 7;
    case FS_NTFS:
    case FS_EXT2:
    case FS_NETWARE: return 10;
    case FS_HPFS: return 15;
    default: return 0;
  }
}

bool IsCheckable(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_NTFS:
    case FS_HPFS:
    case FS_LINUX_SWAP:
    case FS_EXT2: return true;
    case FS_NETWARE: return NetWareOn();
    default: return false;
  }
}

// The FAT type the volume has now, as the limits count it (1, 2, 3).
std::uint8_t VolumeFatType(FAT_FILESYSTEM* fat) { return fat->GetFatType(); }

// FAT_FILESYSTEM::ChangeGeometry. A change of size at the volume's own cluster size and FAT family
// that one change cannot reach goes in steps, each as far as one change reaches: a growth whose
// FAT needs more room than the volume has free (each step's FAT takes the room that is free, the
// next step has the room the last one added), a shrink whose data do not fit behind the old system
// area (each step's smaller FAT gives the next step room in front).
// When the volume has no room for the asked size at its own cluster size, one step through a size
// one cylinder larger (a growth) or one to three cylinders larger than the target (a shrink)
// before the target once more. A failed last step takes the volume back to the size it had.
ZKRESULT ChangeFatGeometry(PI* pi, FAT_FILESYSTEM* fat, FAT_LIMITS* limits, std::uint32_t testFlag) {
  const std::uint32_t start = limits->GetStartSector();
  const std::uint32_t target = limits->GetSize();
  const std::uint32_t current = pi->sectorCount;
  const bool sameClusters = limits->GetClusterSize() / 512 == fat->GetSectorsPerCluster();
  const bool ownClusters =
      sameClusters && (limits->GetFatType() == FAT_LIMITS_FAT32) == (fat->GetFatType() == FAT_LIMITS_FAT32);
  ZKRESULT r = ZK_OK;
  if (ownClusters && target != current) {
    for (int step = 0; step < kFatSizeSteps && r == ZK_OK; ++step) {
      std::uint32_t low = 0, high = 0;
      if (FatOneStepRange(fat, &low, &high) != ZK_OK) break;
      const std::uint32_t now = fat->GetTotalSectors();
      const std::uint32_t reach = target > now ? high : low;
      if (target > now ? (reach >= target || reach <= now) : (reach <= target || reach >= now)) break;
      DbgPrint("ChangeFatGeometry: to %lu sectors in steps, this one to %lu\n", target, reach);
      limits->SetStartAndSize(start, reach);
      r = fat->ChangeGeometry(limits, testFlag);
    }
    limits->SetStartAndSize(start, target);
  }
  if (r == ZK_OK) r = fat->ChangeGeometry(limits, testFlag);
  if (r == ERR_NO_DISK_SPACE && sameClusters && pi->sectorCount == current && pi->sectorsPerCylinder != 0) {
    const std::uint32_t cylinder = pi->sectorsPerCylinder;
    if (target > current) {
      limits->SetStartAndSize(start, current + cylinder);
      r = fat->ChangeGeometry(limits, testFlag);
    } else {
      for (std::uint32_t n = 1; n <= 3 && r == ERR_NO_DISK_SPACE; ++n) {
        const std::uint64_t size = std::uint64_t{target} + std::uint64_t{n} * cylinder;
        if (size >= pi->sectorCount) break;
        limits->SetStartAndSize(start, static_cast<std::uint32_t>(size));
        r = fat->ChangeGeometry(limits, testFlag);
      }
    }
    limits->SetStartAndSize(start, target);
    if (r == ZK_OK) r = fat->ChangeGeometry(limits, testFlag);
  }
  if (r != ZK_OK && pi->sectorCount != current) {
    // A step in between changed the volume, the last step did not reach the size asked for: the
    // volume goes back to the size it had, so that a failed resize leaves no third size behind.
    DbgPrint("ChangeFatGeometry: %lu sectors not reached (%lu); back to %lu\n", target, r, current);
    limits->SetStartAndSize(start, current);
    if (ZKRESULT back = fat->ChangeGeometry(limits, testFlag))
      DbgPrint("ChangeFatGeometry: the way back to %lu sectors failed (%lu)\n", current, back);
    limits->SetStartAndSize(start, target);
  }
  return r;
}

// The extended container: its start moves first, then its end; its type follows whether it now
// ends beyond the cylinder-1024 limit.
ZKRESULT ResizeExtended(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags, std::uint32_t* quarantine) {
  const std::uint64_t wantedEnd = std::uint64_t{limits->GetStartSector()} + limits->GetSize();
  if (limits->GetStartSector() != pi->startSector) {
    if (ZKRESULT r = enMove(pi, limits->GetStartSector(), flags)) return r;
  }
  if (wantedEnd != std::uint64_t{pi->startSector} + pi->sectorCount) {
    PROGRESS level;
    level.SetTextId(MSG_RESIZING);
    const std::uint64_t size = wantedEnd > pi->startSector ? wantedEnd - pi->startSector : 0;
    ZKRESULT r = zkResize(pi, static_cast<std::uint32_t>(size), flags, quarantine);
    if (r == ERR_SIZE_UNCHANGED) r = ZK_OK;
    if (r != ZK_OK) return r;
    level.Done();
  }
  const bool beyond = std::uint64_t{pi->startSector} + pi->sectorCount > pi->disk->chsLimitSectors;
  const std::uint8_t type = beyond ? 0x0F : 0x05;
  if (pi->typeByte != type) {
    DISK_LOCK lock(pi->disk);
    if (lock.Result() != ZK_OK) return lock.Result();
    return SetPartitionType(pi, type, FS_EXTENDED);
  }
  return ZK_OK;
}

// What the partition table would refuse at the end of a resize, asked before its first write: a
// size outside the limits, beyond the room up to the next partition or the disk's end, or off the
// cylinder boundary that a cylinder-aligned partition keeps.
ZKRESULT CheckNewExtent(const PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags) {
  const std::uint32_t size = limits->GetSize();
  if (size == pi->sectorCount && limits->GetStartSector() == pi->startSector) return ZK_OK;
  if (size > limits->GetMaxSize()) return ERR_LARGER_THAN_ROOM;
  if (size < limits->GetMinSize() || size == 0) return ERR_INVALID_PARAMETER;
  if (pi->fsCode == FS_EXTENDED || limits->GetStartSector() != pi->startSector) return ZK_OK;
  if (pi->room != 0 && size > pi->room) return ERR_LARGER_THAN_ROOM;
  const std::uint32_t cylinder = std::uint32_t{pi->disk->heads} * pi->disk->sectorsPerTrack;
  const bool keepsCylinders = (pi->flags & PI_FLAG_CYL_ALIGNED) && !(flags & RESIZE_FREE_ENDS);
  if (keepsCylinders && cylinder && (std::uint64_t{pi->startSector} + size) % cylinder) return ERR_OFF_CYLINDER;
  return ZK_OK;
}

}  // namespace

ZKRESULT enGetResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags) {
  DbgPrint("\nenGetResizeLimits ...");
  if (!pi || !limits) return ERR_INVALID_PARAMETER;
  const ZKRESULT r = GetLimits(pi, limits, flags, false);
  DbgPrint("\nenGetResizeLimits complete (zkRet == %lu)", r);
  return r;
}

ZKRESULT enGetNoFailResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags) {
  DbgPrint("\n ...");
  if (!pi || !limits) return ERR_INVALID_PARAMETER;
  const ZKRESULT r = GetLimits(pi, limits, flags, true);
  DbgPrint("\nenGetNoFailResizeLimits complete (zkRet == %lu)", r);
  return r;
}

namespace {
ZKRESULT OpenNetWarePartition(PI* pi, OPEN_VOLUME* volume, NETWPART_VOLUME** out);
ZKRESULT ValidateNetWare(NETWPART_VOLUME* netware);
}  // namespace

ZKRESULT enResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags) {
  if (!pi || !limits || !pi->disk) return ERR_INVALID_PARAMETER;
  const bool changed = limits->GetStartSector() != pi->startSector || limits->GetSize() != pi->sectorCount;
  DbgPrint("\nenResize (%c:)...", pi->driveLetter);
  const std::uint8_t fsCode = pi->fsCode;
  if (ZKRESULT r = CheckNewExtent(pi, limits, flags)) {
    DbgPrint("\nenResize: %lu sectors do not fit; nothing is changed (zkRet == %lu)", limits->GetSize(), r);
    return r;
  }

  zkhandle handle = 0;
  ZKRESULT r = zkLogOpen(pi, &handle);
  const bool open = r == ZK_OK;
  if (open) {
    r = zkLogLock(handle);
    if (r == ERR_ALREADY_LOCKED) r = ZK_OK;
    if (r != ZK_OK) {
      // The host holds the partition: nothing is changed.
      zkLogClose(handle);
      DbgPrint("\nenResize: the partition cannot be locked (zkRet == %lu)", r);
      return r;
    }
    // The host has no view of the volume to give up here: a mounted partition was refused above.
    r = ResetErrorsForChange();
  }

  std::optional<PROGRESS> level;
  auto* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
  if (fsCode != FS_EXTENDED) {
    level.emplace();
    const bool converting = fatLimits && ((fsCode == FS_FAT && fatLimits->GetFatType() == FAT_LIMITS_FAT32) ||
                                          (fsCode == FS_FAT32 && fatLimits->GetFatType() == FAT_LIMITS_FAT16));
    level->SetTextId(converting ? MSG_CONVERTING : MSG_RESIZING);
  }
  const bool freeEnds = (flags & RESIZE_FREE_ENDS) && (pi->flags & PI_FLAG_CYL_ALIGNED);
  if (freeEnds) pi->flags &= ~PI_FLAG_CYL_ALIGNED;

  OPEN_VOLUME volume;
  NETWPART_VOLUME* netware = nullptr;
  if (r == ZK_OK && IsFat(pi)) r = OpenFileSystem(pi, &volume.fs, 0, 0);
  if (r == ZK_OK && IsNetWare(pi)) r = OpenNetWarePartition(pi, &volume, &netware);

  std::uint32_t quarantine = 0;
  const std::uint32_t share = CheckShare(fsCode);
  const bool checkable = IsCheckable(fsCode);
  // Whether the check before found the volume clean (now or earlier), and what the check after
  // needs of the volume as it was.
  bool cleanBefore = false;
  const VOLUME_BEFORE_RESIZE before = NoteVolumeBeforeResize(pi, limits->GetSize());
  if (r == ZK_OK && checkable) {
    std::uint32_t changeFrom = 0;
    if (!(pi->flags & PI_FLAG_CHECKED)) {
      level->SetRange(0, share);
      r = CheckStopReason(zkCheckFs(pi, volume.fs, 0));
      changeFrom = share;
    }
    cleanBefore = (pi->flags & PI_FLAG_CHECKED) != 0;
    if (r == ZK_OK) {
      pi->flags &= ~PI_FLAG_CHECKED;
      level->SetRange(changeFrom, 100 - share);
    }
  }

  if (r == ZK_OK) {
    if (IsFat(pi)) {
      auto* fat = dynamic_cast<FAT_FILESYSTEM*>(volume.fs);
      r = fat && fatLimits ? fat->InitIfNeeded() : ERR_INVALID_PARAMETER;
      // A FAT sized for another cluster size would have the change renumber every cluster.
      if (r == ZK_OK) r = fat->CheckFatSizeForPartition();
      if (r == ZK_OK) {
        const bool typeChanges = fatLimits->GetFatType() != VolumeFatType(fat);
        r = ChangeFatGeometry(pi, fat, fatLimits, flags & RESIZE_SCAN);
        if (r != ZK_OK) {
          quarantine = 1;
        } else if (typeChanges) {
          RecordPartitionChange(PARTITION_CHANGED, pi, 0);
          quarantine = 1;
        }
      }
    } else if (IsNetWare(pi)) {
      auto* netwareLimits = dynamic_cast<NETWPART_LIMITS*>(limits);
      r = netware && netwareLimits ? netware->resize(netwareLimits, (flags & RESIZE_SCAN) != 0, theErrorMgr)
                                   : ERR_INVALID_PARAMETER;
      if (r != ZK_OK) quarantine = 1;
      else RecordPartitionChange(kPartitionResized, pi, 0);
    } else if (fsCode == FS_EXTENDED) {
      r = ResizeExtended(pi, limits, flags, &quarantine);
    } else {
      r = zkResize(pi, limits->GetSize(), flags, &quarantine);
      if (r == ERR_SIZE_UNCHANGED) r = ZK_OK;
      if (r != ZK_OK) quarantine = 1;
      else RecordPartitionChange(kPartitionResized, pi, 0);
    }
  }

  if (r == ZK_OK && checkable) {
    level->SetRange(100 - share, 100);
    r = CheckStopReason(zkCheckFsAfterResize(pi, volume.fs, before, cleanBefore));
    if (r == ZK_OK && IsPrimaryOfFirstDisk(pi)) r = DeleteNavsysFiles();
    if (r == ZK_OK) level->Done();
  }

  if (freeEnds) pi->flags |= PI_FLAG_CYL_ALIGNED;
  if (open) {
    const std::uint32_t how = r == ZK_OK && fsCode == FS_UNFORMATTED ? 1 : quarantine;
    if (zkLogUnlock(handle, how) != ZK_OK) GetRebootManager()->PartitionUnsafe(pi->disk->diskNumber, pi->startSector, 0);
    zkLogClose(handle);
  }
  if (r == ZK_OK || r == ERR_USER_CANCELLED) {
    if (changed) osNotifyCreate(pi, pi->fsCode, pi->driveLetter);
    else osNotifyChange(pi);
  }
  if (r == ZK_OK) r = ResetLegalOps();
  DbgPrint("\nenResize complete (zkRet == %lu)", r);
  return r;
}

ZKRESULT enNoFailResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags) {
  if (!pi || !limits || !pi->disk) return ERR_INVALID_PARAMETER;
  enStopTimers();
  DbgPrint("\nenNoFailResize (%c:) ...", pi->driveLetter);
  const bool extended = pi->fsCode == FS_EXTENDED;
  ZKRESULT r = ZK_OK;
  if (IsFat(pi) || IsNetWare(pi)) {
    // The volume is rewritten in place: the host is kept away from it for the whole change.
    zkhandle handle = 0;
    r = zkLogOpen(pi, &handle);
    if (r == ZK_OK) {
      r = zkLogLock(handle);
      if (r == ERR_ALREADY_LOCKED) r = ZK_OK;
      const bool locked = r == ZK_OK;
      PROGRESS level;
      OPEN_VOLUME volume;
      if (r == ZK_OK) {
        level.SetRange(0, 10);
        r = ResetErrorsForChange();
      }
      if (IsNetWare(pi)) {
        // The volumes are validated before and after the change; the partition's resize plans
        // everything before its first write, so a size it cannot reach writes nothing.
        NETWPART_VOLUME* netware = nullptr;
        auto* netwareLimits = dynamic_cast<NETWPART_LIMITS*>(limits);
        if (r == ZK_OK && !netwareLimits) r = ERR_INVALID_PARAMETER;
        if (r == ZK_OK) r = OpenNetWarePartition(pi, &volume, &netware);
        if (r == ZK_OK) r = ValidateNetWare(netware);
        if (r == ZK_OK) {
          level.SetRange(11, 90);
          r = netware->resize(netwareLimits, (flags & RESIZE_SCAN) != 0, theErrorMgr);
        }
        if (r == ZK_OK) {
          level.SetRange(91, 99);
          r = ResetErrorsForChange();
        }
        if (r == ZK_OK) r = ValidateNetWare(netware);
      } else {
        if (r == ZK_OK) r = OpenFileSystem(pi, &volume.fs, 0, 0);
        auto* fat = dynamic_cast<FAT_FILESYSTEM*>(volume.fs);
        auto* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
        if (r == ZK_OK && (!fat || !fatLimits)) r = ERR_INVALID_PARAMETER;
        if (r == ZK_OK) r = fat->Check();
        if (r == ZK_OK) r = fat->InitIfNeeded();
        if (r == ZK_OK) r = fat->CheckFatSizeForPartition();
        if (r == ZK_OK) r = fat->DetectEaFile();
        if (r == ZK_OK) {
          level.SetRange(11, 90);
          r = fat->ChangeGeometry(fatLimits, flags & RESIZE_SCAN);
        }
        if (r == ZK_OK) {
          level.SetRange(91, 99);
          r = ResetErrorsForChange();
        }
        if (r == ZK_OK) r = fat->Check();
      }
      if (r == ZK_OK) level.Done();
      if (locked) zkLogUnlock(handle, 0);
      zkLogClose(handle);
    }
  } else if (extended && limits->GetAnchorMode() == ANCHOR_RIGHT) {
    r = enMove(pi, limits->GetStartSector(), flags);
  } else {
    r = enResize(pi, limits, flags);
  }
  if (r == ZK_OK && !extended) {
    r = UpdateUsedFreeSects(pi, 0);
    if (r == ZK_OK && IsPrimaryOfFirstDisk(pi)) r = DeleteNavsysFiles();
  }
  if (r == ZK_OK) r = ResetLegalOps();
  DbgPrint("\nenNoFailResize complete (zkRet == %lu)\n", r);
  enDumpStatistics("enNoFailResize", kAllStatisticGroups);
  return r;
}

namespace {
// The partition's NetWare volume, opened and loaded; ERR_LAYER_NOT_AVAILABLE while the engine's
// NetWare feature is off.
ZKRESULT OpenNetWarePartition(PI* pi, OPEN_VOLUME* volume, NETWPART_VOLUME** out) {
  *out = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &volume->fs, 0, 0)) return r;
  auto* netware = dynamic_cast<NETWPART_VOLUME*>(volume->fs);
  if (!netware) {
    const ZKRESULT r = volume->fs->Init();
    return r != ZK_OK ? r : ERR_LAYER_NOT_AVAILABLE;
  }
  if (ZKRESULT r = netware->InitIfNeeded()) return r;
  *out = netware;
  return ZK_OK;
}

// The layout and volume checks around a NetWare change.
ZKRESULT ValidateNetWare(NETWPART_VOLUME* netware) { return CheckStopReason(netware->validate(theErrorMgr, 0)); }

}  // namespace

ZKRESULT enGetSegmentLimits(PI* pi, NETWSI_LIMITS** limits, std::uint32_t segment, std::uint32_t flags) {
  if (!pi || !limits) return ERR_INVALID_PARAMETER;
  *limits = nullptr;
  if (!IsNetWare(pi)) return ERR_FS_NOT_HANDLED;
  OPEN_VOLUME volume;
  NETWPART_VOLUME* netware = nullptr;
  if (ZKRESULT r = OpenNetWarePartition(pi, &volume, &netware)) return r;
  NetW_Segment* seg = nwFindSegmentByIndex(pi->si, static_cast<std::int32_t>(segment));
  if (!seg) return ERR_NW_SEGMENT_NOT_FOUND;
  auto made = std::make_unique<NETWSI_LIMITS>(seg, flags);
  if (ZKRESULT r = seg->getLimits(made.get(), netware)) return r;
  *limits = made.release();
  return ZK_OK;
}

ZKRESULT enResizeSegment(PI* pi, NETWSI_LIMITS* limits, std::uint32_t flags, std::uint32_t segment) {
  if (!pi || !limits) return ERR_INVALID_PARAMETER;
  if (!IsNetWare(pi)) return ERR_FS_NOT_HANDLED;
  PROGRESS level;
  level.SetRange(0, 10);
  if (ZKRESULT r = ResetErrorsForChange()) return r;
  OPEN_VOLUME volume;
  NETWPART_VOLUME* netware = nullptr;
  if (ZKRESULT r = OpenNetWarePartition(pi, &volume, &netware)) return r;
  if (ZKRESULT r = ValidateNetWare(netware)) return r;
  level.SetRange(11, 90);
  ZKRESULT r = netware->resizeSegment(static_cast<std::int32_t>(segment), limits, (flags & RESIZE_SCAN) != 0);
  level.SetRange(91, 99);
  if (r == ZK_OK) r = ResetErrorsForChange();
  if (r == ZK_OK) r = ValidateNetWare(netware);
  level.Done();
  if (r == ZK_OK) r = UpdateUsedFreeSects(pi, 0);
  if (r == ZK_OK) r = ResetLegalOps();
  return r;
}
