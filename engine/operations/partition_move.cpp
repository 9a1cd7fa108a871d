// Moving a partition to a new start on its disk: the room it has (enGetMoveInfo), the entry point
// (enMove), the placement and locking (zkMove), the table changes around the data copy for a
// primary and a logical partition, the move of the extended container's start, and the check of
// the moved file system.
//
// While the data moves, the partition's entry carries the in-progress type 0x3C and spans the old
// and the new area together, so that no system uses the partition and no other partition is made
// over either area. A move that fails before its first write into the old area gives the old
// entry back; later, the entry stays marked for the disk layer's recovery.
#include <memory>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/fat_type_sector.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/move_internal.h"
#include "engine/operations/move_ops.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "engine/operations/windows_fixups.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"
#include "foundation/resource_file.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"

namespace {

constexpr std::uint32_t MSG_MOVING_PARTITION = 457;
constexpr std::uint32_t MSG_BEYOND_1024 = 343;
constexpr std::uint32_t MSG_BEYOND_1024_CAPTION = 344;
constexpr std::uint32_t kAnswerNo = 5;
constexpr std::uint8_t kInProgressType = 0x3C;
constexpr std::uint32_t PARTITION_CHANGE_MOVED = 10;
// The largest start a caller can mean; beyond it lie values of a wrapped subtraction.
constexpr std::uint32_t kLargestStart = 0xF0000000u;

std::uint64_t EndOf(const PI* p) { return std::uint64_t{p->startSector} + p->sectorCount; }

bool IsCheckable(std::uint8_t fs) {
  return fs == FS_FAT || fs == FS_FAT32 || fs == FS_NTFS || fs == FS_HPFS || fs == FS_LINUX_SWAP || fs == FS_EXT2;
}

// The first-sector rounding of a partition: the start keeps its offset within the alignment unit.
std::uint32_t RoundStart(const PI* pi, std::uint32_t value, std::uint32_t mode) {
  return RoundToUnitEnd(pi->sectorsToCylinderEnd, pi->sectorsPerCylinder, value, mode);
}

// The table type for the moved partition: the LBA forms when it now ends beyond the cylinder-1024
// limit (primaries only), the CHS forms when it no longer does.
std::uint8_t TypeAfterMove(PI* pi, std::uint8_t saved, bool beyond, bool refineFromBootSector) {
  const bool hidden = (saved & 0x10) != 0 && saved != 0x0F;
  const std::uint8_t visible = hidden ? static_cast<std::uint8_t>(saved & ~0x10) : saved;
  std::uint8_t type = visible;
  switch (visible) {
    case 0x01:
    case 0x06:
      if (beyond) type = 0x0E;
      break;
    case 0x0B:
      if (beyond) type = 0x0C;
      break;
    case 0x0C:
      if (!beyond) type = 0x0B;
      break;
    case 0x0E:
      if (!beyond) {
        type = 0x06;
        if (refineFromBootSector) {
          std::unique_ptr<FAT_FILESYSTEM> fat(new FAT_FILESYSTEM(pi));
          std::uint8_t sector[kSectorSize];
          if (fat && fat->ReadSectors(sector, 0, 1) == ZK_OK && fat->ReadBootSector(sector) == ZK_OK) {
            if (fat->GetFatType() == 1) type = 0x01;
            else if (fat->GetFatType() == 2 && fat->GetTotalSectors() < 0x10000) type = 0x04;
          }
        }
      }
      break;
    default:
      return saved;
  }
  return hidden ? static_cast<std::uint8_t>(type | 0x10) : type;
}

// A FAT volume keeps its own type in its type sector before the entry shows 0x3C, so that a cut
// before the move's markers are down gives the type back with the volume still in its old place
// (disk/fat_type_sector.h); the markers keep off that sector.
ZKRESULT KeepFatTypeBeforeMarking(PI* pi, std::uint32_t start, std::uint32_t size, MOVE_MARKING* marking) {
  if ((pi->savedFsCode != FS_FAT && pi->savedFsCode != FS_FAT32) || (pi->disk->flags & DRIVE_FLAG_GPT)) return ZK_OK;
  std::uint32_t sector = 0;
  if (!FatTypeSectorPlace(pi->disk, start, size, &sector)) return ZK_OK;
  marking->avoid = sector;
  return WriteFatTypeSector(pi->disk, start, size, pi->savedTypeByte);
}

// A zeroed sector where the partition will begin: the disk layer's recovery must not find an old
// boot sector at the first sector of the in-progress entry.
ZKRESULT ClearFirstSector(DRIVE_INFO* disk, std::uint32_t sector) {
  std::uint8_t zeros[kSectorSize] = {};
  return phyWrite(disk, sector, zeros, 1);
}

// The record's table entry rewritten by SetLogicalPartitionExtent, which writes the record's type
// byte: it must keep the in-progress type.
ZKRESULT SetLogicalExtentInProgress(PI* pi, std::uint32_t start, std::uint32_t count) {
  const std::uint8_t type = pi->typeByte;
  pi->typeByte = kInProgressType;
  const ZKRESULT r = SetLogicalPartitionExtent(pi, start, count);
  pi->typeByte = type;
  return r;
}

void ResetErrors() {
  if (theErrorMgr) theErrorMgr->Reset(100, 1, 96);
}

// The check in front of a move, when the partition was not checked since its last change.
ZKRESULT CheckBeforeMove(PI* pi, PROGRESS* level) {
  if (IsCheckable(pi->fsCode) && !(pi->flags & PI_FLAG_CHECKED)) {
    level->SetRange(0, 4);
    if (ZKRESULT r = FixFsAfterMove(pi)) return r;
    level->SetRange(5, 95);
  } else {
    level->SetRange(0, 95);
  }
  pi->flags &= ~PI_FLAG_CHECKED;
  return ZK_OK;
}

ZKRESULT FinishMove(PI* pi, std::uint8_t savedType, std::uint8_t savedFs, bool logical, PROGRESS* level) {
  const bool beyond = !logical && EndOf(pi) > pi->disk->chsLimitSectors;
  // A disk placed in MiB is read by LBA: a partition there keeps its LBA form below the limit too.
  const bool lbaDisk = (pi->disk->flags & DRIVE_FLAG_FREE_LAYOUT) != 0;
  const std::uint8_t type = lbaDisk && !beyond ? savedType : TypeAfterMove(pi, savedType, beyond, !logical);
  if (ZKRESULT r = SetPartitionType(pi, type, savedFs)) return r;
  SayTypeChanged(pi->startSector, savedType, type);
  level->SetRange(96, 100);
  ResetErrors();
  const ZKRESULT r = FixFsAfterMove(pi);
  level->SetPercent(100);
  level->Done();
  return r;
}

}  // namespace

void SavePiPlacement(PI* pi) {
  if (!pi) return;
  pi->savedStart = pi->startSector;
  pi->savedCount = pi->sectorCount;
  pi->savedTableSector = pi->tableSector;
  pi->savedSlot = pi->slot;
  pi->savedTypeByte = pi->typeByte;
  pi->savedFsCode = pi->fsCode;
}

ZKRESULT enGetMoveInfo(PI* pi, EN_MOVE_INFO* info) {
  if (!pi || !info || !pi->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenGetMoveInfo (%c:)  ...", pi->driveLetter);
  info->size = pi->sectorCount;
  info->leftRoom = info->rightRoom = 0;
  DRIVE_INFO* disk = pi->disk;
  PI* gap = nullptr;
  PI* primaryGap = nullptr;
  for (PI* p = disk->firstPi; p && p != pi; p = p->next) {
    if (p->fsCode == FS_FREE) {
      gap = p;
      if (!(p->flags & PI_FLAG_LOGICAL)) primaryGap = p;
    } else if (p->fsCode != FS_EXTENDED && p->fsCode != FS_EPBR) {
      gap = primaryGap = nullptr;
    }
  }
  const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0 && pi->fsCode != FS_EXTENDED;
  if (gap && (gap->flags & PI_FLAG_LOGICAL) && !logical) gap = nullptr;
  if (gap) {
    const std::uint32_t unit = gap->sectorsPerCylinder;
    const bool gapLogical = (gap->flags & PI_FLAG_LOGICAL) != 0;
    const std::uint32_t offset = gapLogical ? unit : gap->sectorsToCylinderEnd;
    std::uint32_t lowest = gap->startSector;
    PI* ext = disk->extendedPi;
    if (logical && gapLogical && ext) {
      bool logicalBefore = false;
      for (PI* p = ext->next; p && p != gap; p = p->next)
        if (IsLogicalPartition(p)) logicalBefore = true;
      if (!logicalBefore) {
        lowest = ext->startSector;
        if (primaryGap && EndOf(primaryGap) == ext->startSector) lowest = primaryGap->startSector;
      }
    }
    const std::uint64_t gapEnd = EndOf(gap);
    const std::uint32_t first = RoundToUnitEnd(offset, unit, lowest, ROUND_UP);
    if (gapEnd > first) info->leftRoom = static_cast<std::uint32_t>(gapEnd - first);
    if (pi->fsCode == FS_EXTENDED && unit) info->leftRoom -= info->leftRoom % unit;
  }
  // A logical partition may also move into the space between its own table sector and its start
  // (its table sector stays); after a move towards the end that space is the only way back.
  if (logical && pi->tableSector != kNoTableSector) {
    const std::uint64_t lowest = std::uint64_t{pi->tableSector} + PlacementTrack(disk);
    if (pi->startSector > lowest) info->leftRoom = std::max(info->leftRoom, static_cast<std::uint32_t>(pi->startSector - lowest));
  }
  if (pi->fsCode == FS_EXTENDED) {
    PI* inside = pi->next;
    if (inside && inside->fsCode == FS_EPBR && (inside->flags & PI_FLAG_LOGICAL) && inside->sectorCount <= disk->sectorsPerTrack)
      inside = inside->next;
    if (!inside || !(inside->flags & PI_FLAG_LOGICAL)) {
      info->rightRoom = pi->room > disk->sectorsPerTrack ? pi->room - disk->sectorsPerTrack : 0;
    } else if (inside->fsCode == FS_FREE) {
      std::uint64_t room = EndOf(inside) - pi->startSector;
      const bool logicalFollows = inside->next && IsLogicalPartition(inside->next);
      if (!logicalFollows) room = room > pi->sectorsPerCylinder ? room - pi->sectorsPerCylinder : 0;
      info->rightRoom = static_cast<std::uint32_t>(room);
    }
  } else {
    std::uint32_t room = pi->room > pi->sectorCount ? pi->room - pi->sectorCount : 0;
    const std::uint32_t limit = disk->usableSectors;
    if (limit != 0xFFFFFFFFu && limit != 0 && limit >= EndOf(pi))
      room = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(limit - EndOf(pi)));
    info->rightRoom = room;
  }
  DbgPrint("\nenGetMoveInfo complete");
  return ZK_OK;
}

ZKRESULT zkMove(PI* pi, std::uint32_t newStart, std::uint32_t flags) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  // A start this large is the wrapped result of a caller's subtraction; moving the partition as
  // far to the front as it goes instead would surprise everyone.
  if (newStart > kLargestStart) {
    DbgPrint("GUI error, zkMove( pi, %lu)\n", newStart);
    return ERR_MOVE_BAD_START;
  }
  SavePiPlacement(pi);
  EN_MOVE_INFO room;
  if (ZKRESULT r = enGetMoveInfo(pi, &room)) return r;
  const std::uint32_t start = pi->startSector;
  if (newStart == start) {
    DbgPrint("zkMove: ulStartSect == pi->StartSect\n");
    return ERR_NO_MOVE;
  }
  const std::uint32_t unit = pi->sectorsPerCylinder ? pi->sectorsPerCylinder : 1;
  std::uint32_t s = 0;
  if (newStart < start) {
    const std::uint32_t lowest = start - std::min(start, room.leftRoom);
    s = RoundStart(pi, newStart, ROUND_DOWN);
    while (s < lowest) s += unit;
    if (s >= start) {
      DbgPrint("zkMove: ulStartSect == pi->StartSect\n");
      return ERR_NO_MOVE;
    }
  } else {
    const std::uint64_t highest = std::uint64_t{start} + room.rightRoom;
    s = RoundStart(pi, newStart, ROUND_UP);
    while (s > highest && s > start) s -= unit;
    if (s <= start) {
      DbgPrint("zkMove: ulStartSect == pi->StartSect\n");
      return ERR_NO_MOVE;
    }
    const bool special = pi->fsCode == FS_EXTENDED || pi->fsCode == FS_NETWARE;
    if (enops::Interactive() && !(pi->flags & PI_FLAG_BEYOND_1024) && !special &&
        EndsPastBootCylinders(pi->disk, std::uint64_t{s} + pi->sectorCount) && !SwitchIsSet(SW_I24)) {
      const std::uint32_t answer = GetUIBridge()->MessageBox(enops::MessageText(MSG_BEYOND_1024), 0x400C,
                                                             enops::MessageText(MSG_BEYOND_1024_CAPTION));
      if (answer == kAnswerNo) return ERR_USER_CANCELLED;
    }
  }

  enops::DISK_LOCK diskLock(pi->disk);
  if (diskLock.Result() != ZK_OK) return diskLock.Result();
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  bool ourLock = false;
  if (!(pi->flags & PI_FLAG_LOCKED)) {
    if (ZKRESULT r = zkLogLock(handle)) {
      zkLogClose(handle);
      return r;
    }
    ourLock = true;
  }
  // The handle and the lock belong to the old place; the data moves under them.
  std::uint32_t stage = MOVE_STAGE_SETTLED;
  ZKRESULT result = ZK_OK;
  if (pi->fsCode == FS_EXTENDED) result = MoveExtendedContainer(pi, s, 1);
  else if (IsLogicalPartition(pi)) result = MoveLogicalPartition(pi, s, &stage, flags);
  else result = MovePrimaryPartition(pi, s, &stage, flags);
  // A move that finished with sectors it could not carry still changed the partition.
  const bool moved = result == ZK_OK || result == ERR_MOVE_UNREADABLE_SECTORS;
  if (moved) {
    if ((GetOsVersionMask() & 0xFF) != 0 && pi->driveLetter != '*' && pi->driveLetter != 0)
      pi->flags |= PI_FLAG_QUARANTINED;
    ZKRESULT r = ZK_OK;
    if (pi->fsCode == FS_UNFORMATTED) r = UpdateUnformatted(pi);
    std::uint32_t reboot = 0;
    if (r == ZK_OK) r = NotifyPartitionChanged(PARTITION_CHANGE_MOVED, pi, &reboot, pi->savedStart, s);
    if (r == ZK_OK && pi->disk->GetNtSignature() != 0)
      r = FixW2KStickyDriveLetters(pi, pi->disk->GetNtSignature(), pi->savedStart, pi->disk->GetNtSignature(), s);
    if (result == ZK_OK) result = r;
  }
  ZKRESULT end = ZK_OK;
  if (ourLock) {
    if (moved) RecordPartitionChange(PARTITION_MOVED, pi, 0);
    // The host's lock was taken over the old place: it is given back over the same sectors.
    const std::uint32_t nowStart = pi->startSector, nowCount = pi->sectorCount;
    pi->startSector = pi->savedStart;
    pi->sectorCount = pi->savedCount;
    end = zkLogUnlock(handle, 0);
    pi->startSector = nowStart;
    pi->sectorCount = nowCount;
  }
  const ZKRESULT closed = zkLogClose(handle);
  if (end == ZK_OK) end = closed;
  if (result == ZK_OK) result = end;
  if (result == ZK_OK) result = osNotifyCreate(pi, pi->fsCode, pi->driveLetter);
  ResetLegalOps();
  return result;
}

ZKRESULT MovePrimaryPartition(PI* pi, std::uint32_t s, std::uint32_t* stage, std::uint32_t flags) {
  if (!pi || !stage || !pi->disk) return ERR_INVALID_PARAMETER;
  *stage = MOVE_STAGE_SETTLED;
  ResetErrors();
  PROGRESS level;
  if (ZKRESULT r = CheckBeforeMove(pi, &level)) return r;
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t oldStart = pi->savedStart, size = pi->savedCount;
  if (PI* ext = disk->extendedPi; ext && s < EndOf(ext) && std::uint64_t{s} + size > ext->startSector)
    return ERR_MOVE_OVERLAPS_EXTENDED;

  PI* copy = nullptr;
  if (ZKRESULT r = DuplicatePi(pi, &copy)) return r;
  copy->fileSystem = nullptr;
  DropFreeSpacePis(disk);
  *stage = MOVE_STAGE_RESTORABLE;
  std::unique_ptr<MOVE_FAILURES> failed(new (std::nothrow) MOVE_FAILURES);
  // The mover keeps markers from which the next open finishes a move cut short; it makes the
  // entry span both areas once they are down, and writes the final entry itself.
  MOVE_MARKING marking;
  marking.tableSector = pi->tableSector;
  marking.slot = pi->slot;
  // The type the move ends with, as FinishMove gives it: a disk placed in MiB keeps the LBA form.
  const bool beyond = std::uint64_t{s} + size > disk->chsLimitSectors;
  const bool lbaDisk = (disk->flags & DRIVE_FLAG_FREE_LAYOUT) != 0;
  marking.finalType = lbaDisk && !beyond ? pi->savedTypeByte : TypeAfterMove(pi, pi->savedTypeByte, beyond, true);
  ZKRESULT r = failed ? KeepFatTypeBeforeMarking(pi, oldStart, size, &marking) : ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) r = SetPartitionType(pi, kInProgressType, FS_RECOVERY);
  if (r == ZK_OK) {
    if (s >= oldStart) {
      pi->sectorCount = s + size - oldStart;
      copy->startSector = s;
      copy->sectorCount = copy->fileSystemSectors = size;
      marking.claim = [&] {
        const ZKRESULT c = SetPartitionExtent(copy, oldStart, s + size);
        copy->startSector = s;
        copy->sectorCount = copy->fileSystemSectors = size;
        return c;
      };
      r = MovePartitionDataListing(copy, pi, stage, flags, failed.get(), &marking);
    } else {
      pi->startSector = s;
      pi->sectorCount = pi->fileSystemSectors = oldStart + size - s;
      marking.claim = [&] { return SetPartitionExtent(pi, s, oldStart + size); };
      r = MovePartitionDataListing(pi, copy, stage, flags, failed.get(), &marking);
    }
  }
  if (r == ZK_OK) r = SetPartitionExtent(pi, s, s + size);
  if (r == ZK_OK) r = FinishMove(pi, pi->savedTypeByte, pi->savedFsCode, false, &level);
  if (r == ZK_OK) r = FileFailedSectors(*failed);

  ZKRESULT cleanup = ZK_OK;
  if (*stage == MOVE_STAGE_RESTORABLE) {
    cleanup = SetPartitionExtent(pi, oldStart, oldStart + size);
    const ZKRESULT t = SetPartitionType(pi, pi->savedTypeByte, pi->savedFsCode);
    if (cleanup == ZK_OK) cleanup = t;
  }
  FreeDuplicatePi(&copy);
  const ZKRESULT rebuilt = BuildFreeSpacePis(disk);
  if (cleanup == ZK_OK) cleanup = rebuilt;
  return r != ZK_OK ? r : cleanup;
}

ZKRESULT MoveLogicalPartition(PI* pi, std::uint32_t s, std::uint32_t* stage, std::uint32_t flags) {
  if (!pi || !stage || !pi->disk) return ERR_INVALID_PARAMETER;
  *stage = MOVE_STAGE_SETTLED;
  ResetErrors();
  PROGRESS level;
  if (ZKRESULT r = CheckBeforeMove(pi, &level)) return r;
  DRIVE_INFO* disk = pi->disk;
  DropFreeSpacePis(disk);
  PI* ext = disk->extendedPi;
  const std::uint32_t oldStart = pi->savedStart, size = pi->savedCount;
  // Where the partition's table sector will be: it stays while the partition starts after it,
  // else it goes one track before the new start.
  const std::uint32_t track = PlacementTrack(disk);
  const std::uint32_t newTable = s > pi->tableSector ? pi->tableSector : (s > track ? s - track : 0);
  PI* copy = nullptr;
  ZKRESULT r = ext ? DuplicatePi(pi, &copy) : ERR_NO_EXTENDED;
  if (copy) copy->fileSystem = nullptr;
  std::unique_ptr<MOVE_FAILURES> failed(new (std::nothrow) MOVE_FAILURES);
  if (r == ZK_OK && !failed) r = ERR_OUT_OF_MEMORY;
  bool repairChain = false;
  // The mover keeps markers from which the next open finishes a move cut short, as for a primary.
  MOVE_MARKING marking;
  const bool lbaDisk = (disk->flags & DRIVE_FLAG_FREE_LAYOUT) != 0;
  marking.finalType = lbaDisk ? pi->savedTypeByte : TypeAfterMove(pi, pi->savedTypeByte, false, false);
  if (r == ZK_OK && s < oldStart) {
    const std::uint32_t span = oldStart + size - s;
    const bool containerMoves = newTable < ext->startSector;
    if (containerMoves) {
      r = MoveExtendedContainer(ext, newTable, 0);
      if (r == ZK_OK && ext->startSector >= newTable) {
        r = RemoveEpbrPi(ext);
        repairChain = true;
      }
    }
    if (r == ZK_OK) r = KeepFatTypeBeforeMarking(pi, oldStart, size, &marking);
    if (r == ZK_OK) {
      *stage = MOVE_STAGE_RESTORABLE;
      r = SetPartitionType(pi, kInProgressType, FS_RECOVERY);
    }
    if (r == ZK_OK && !containerMoves) {
      // The entry takes the span once the markers are down (the mover's claim): until then a cut
      // finds the volume whole in its old place, and after it the pointer at the span's start.
      // The markers name the table sector the entry goes to (the new EPBR a track before it when
      // the partition moves onto or before its own), the record meanwhile the span.
      const std::uint32_t oldTable = pi->tableSector;
      const std::uint8_t oldSlot = pi->slot;
      marking.tableSector = newTable;
      marking.slot = 0;
      marking.claim = [&, oldTable, oldSlot] {
        pi->startSector = oldStart;
        pi->sectorCount = pi->fileSystemSectors = size;
        pi->tableSector = oldTable;
        pi->slot = oldSlot;
        const ZKRESULT c = SetLogicalExtentInProgress(pi, s, span);
        marking.tableSector = pi->tableSector;
        marking.slot = pi->slot;
        return c;
      };
      pi->startSector = s;
      pi->sectorCount = pi->fileSystemSectors = span;
      pi->tableSector = newTable;
      pi->slot = 0;
    } else {
      if (r == ZK_OK) r = ClearFirstSector(disk, s);
      if (r == ZK_OK) r = SetLogicalExtentInProgress(pi, s, span);
      // The entry may now live in a new table sector: the markers name the one that holds it.
      marking.tableSector = pi->tableSector;
      marking.slot = pi->slot;
    }
    if (r == ZK_OK) r = MovePartitionDataListing(pi, copy, stage, flags, failed.get(), &marking);
    if (r == ZK_OK) {
      r = SetPartitionSize(pi, size);
      if (r == ZK_OK) repairChain = false;
    }
  } else if (r == ZK_OK) {
    *stage = MOVE_STAGE_RESTORABLE;
    r = KeepFatTypeBeforeMarking(pi, oldStart, size, &marking);
    if (r == ZK_OK) r = SetPartitionType(pi, kInProgressType, FS_RECOVERY);
    marking.tableSector = pi->tableSector;
    marking.slot = pi->slot;
    // The entry grows over both areas once the markers are down (the record meanwhile describes
    // the destination for the mover).
    marking.claim = [&] {
      pi->startSector = oldStart;
      pi->sectorCount = pi->fileSystemSectors = size;
      const ZKRESULT c = SetPartitionSize(pi, s + size - oldStart);
      pi->startSector = s;
      pi->sectorCount = pi->fileSystemSectors = size;
      return c;
    };
    if (r == ZK_OK) {
      copy->startSector = oldStart;
      copy->sectorCount = copy->fileSystemSectors = s + size - oldStart;
      pi->startSector = s;
      pi->sectorCount = pi->fileSystemSectors = size;
      r = MovePartitionDataListing(pi, copy, stage, flags, failed.get(), &marking);
      // The record names the spanning entry until the entry itself is moved.
      pi->startSector = oldStart;
      pi->sectorCount = pi->fileSystemSectors = s + size - oldStart;
    }
    // With markers the mover already wrote the final entry: the record follows it without marking
    // the partition again.
    if (r == ZK_OK) r = marking.kept ? SetLogicalPartitionExtent(pi, s, size) : SetLogicalExtentInProgress(pi, s, size);
  }
  if (r == ZK_OK) r = FinishMove(pi, pi->savedTypeByte, pi->savedFsCode, true, &level);
  if (r == ZK_OK) r = FileFailedSectors(*failed);

  ZKRESULT cleanup = ZK_OK;
  if (*stage != MOVE_STAGE_SETTLED) {
    cleanup = SetLogicalExtentInProgress(pi, oldStart, size);
    const ZKRESULT t = SetPartitionType(pi, pi->savedTypeByte, pi->savedFsCode);
    if (cleanup == ZK_OK) cleanup = t;
  }
  if (repairChain && ext) {
    bool before = false;
    for (PI* p = ext->next; p && p != pi; p = p->next)
      if (IsLogicalPartition(p) && p->startSector < pi->startSector) before = true;
    if (!before) {
      RemoveEpbrPi(ext);
      if (ext->startSector < pi->tableSector && WriteEpbr(ext, ext->startSector) == ZK_OK) AddEpbrPi(ext, true);
    }
  }
  if (copy) FreeDuplicatePi(&copy);
  BuildFreeSpacePis(disk);
  return r != ZK_OK ? r : cleanup;
}

ZKRESULT MoveExtendedContainer(PI* extended, std::uint32_t newStart, std::uint32_t) {
  if (!extended || !extended->disk) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* disk = extended->disk;
  const bool hadFree = (disk->flags & DRIVE_FLAG_FREE_PIS) != 0;
  if (hadFree) DropFreeSpacePis(disk);
  const std::uint64_t oldEnd = EndOf(extended);
  ZKRESULT r = SetPartitionType(extended, kInProgressType, FS_RECOVERY);
  if (r == ZK_OK) r = RemoveEpbrPi(extended);
  bool addPlaceholder = false;
  if (r == ZK_OK) {
    bool covered = false;
    for (PI* p = extended->next; p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
      if ((p->fsCode == FS_EPBR || IsLogicalPartition(p)) && p->startSector <= newStart && newStart < EndOf(p))
        covered = true;
    if (!covered) {
      r = WriteEpbr(extended, newStart);
      for (PI* p = extended->next; r == ZK_OK && p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
        if (p->fsCode == FS_EPBR) {
          p->tableSector = newStart;
          p->slot = 1;
          break;
        }
      addPlaceholder = true;
    }
  }
  if (r == ZK_OK) r = SetPartitionExtent(extended, newStart, static_cast<std::uint32_t>(oldEnd));
  for (PI* p = extended->next; r == ZK_OK && p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
    if (p->fsCode == FS_EPBR && p->slot != kNoSlot && p->tableSector != kNoTableSector)
      r = SetPartitionExtent(p, p->startSector, static_cast<std::uint32_t>(EndOf(p)));
  if (r == ZK_OK) r = SetPartitionType(extended, oldEnd > disk->chsLimitSectors ? 0x0F : 0x05, FS_EXTENDED);
  if (r == ZK_OK && addPlaceholder) r = AddEpbrPi(extended, true);
  if (hadFree) BuildFreeSpacePis(disk);
  return r;
}

ZKRESULT FixFsAfterMove(PI* pi) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (!IsFsTypeHandled(pi)) return 1;
  ZKRESULT r = ZK_OK;
  if (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) {
    FILESYSTEM* fs = nullptr;
    r = OpenFileSystem(pi, &fs, 0, 0);
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    if (r == ZK_OK && !fat) r = ERR_INVALID_PARAMETER;
    if (r == ZK_OK) r = fat->Init();
    if (r == ZK_OK) r = enops::CheckStopReason(fat->Check());
    if (fs) CloseFileSystem(fs);
  }
  // Other file systems have no check of their own in the engine here; they count as checked.
  if (r == ZK_OK && (!theErrorMgr || theErrorMgr->GetErrorCount() == 0)) pi->flags |= PI_FLAG_CHECKED;
  return r;
}

ZKRESULT enMove(PI* pi, std::uint32_t newStart, std::uint32_t flags) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  const bool freeEnds = (flags & MOVE_FREE_ENDS) != 0;
  const bool wasAligned = (pi->flags & PI_FLAG_CYL_ALIGNED) != 0;
  if (freeEnds) {
    pi->flags &= ~PI_FLAG_CYL_ALIGNED;
    const std::uint64_t cylinder = pi->sectorsPerCylinder;
    if (cylinder) pi->sectorsToCylinderEnd = static_cast<std::uint32_t>(cylinder - newStart % cylinder);
  }
  DbgPrint("\nenMove (%c:) ...", pi->driveLetter);
  PROGRESS level;
  level.SetTextId(MSG_MOVING_PARTITION);
  DbgPrint("enMove: Move %s from %lu to %lu\n", GetPartitionDisplayName(pi), pi->startSector, newStart);
  const std::uint32_t oldStart = pi->startSector, oldTableSector = pi->tableSector;
  ZKRESULT r = zkMove(pi, newStart, flags);
  if (freeEnds && wasAligned) pi->flags |= PI_FLAG_CYL_ALIGNED;
  // The volume's own record of where it starts follows it (FAT's boot sector moves with its copy).
  if (r == ZK_OK && pi->fsCode == FS_HPFS) r = hpfsFollowMovedStart(pi, oldStart, oldTableSector);
  if (r == ZK_OK) {
    switch (pi->fsCode) {
      case FS_HPFS: case FS_FAT: case FS_FAT32: case FS_EXT2: case FS_LINUX_SWAP: case FS_NTFS:
        UpdateUsedFreeSects(pi, 0);
        break;
      default:
        break;
    }
  }
  SetLegalOps(pi);
  if (r == ZK_OK) {
    if (enops::IsPrimaryOfFirstDisk(pi) && pi->fsCode != FS_EXTENDED) DeleteNavsysFiles();
    level.Done();
  }
  DbgPrint("\nenMove complete (zkRet == %lu)", r);
  return r;
}
