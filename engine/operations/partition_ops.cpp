// Set active, create (placement and type byte), delete, hide and unhide, the unformatted update
// and the small services of the partition entry points. Format and labels are in format_ops.cpp,
// the leftover-file clean-up in navsys_cleanup.cpp.
#include "engine/operations/partition_ops.h"

#include <algorithm>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/preferences.h"
#include "engine/fs/netware/nw_partition_delete.h"
#include "engine/operations/boot_files.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"
#include "foundation/resource_file.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/op_object.h"

namespace enops {

const char* MessageText(std::uint32_t id) { return theMsgTable ? theMsgTable->GetString(id) : ""; }

std::uint32_t Ask(std::uint32_t textId, std::uint32_t flags) {
  return GetUIBridge()->MessageBox(MessageText(textId), flags, MessageText(MSG_WARNING_CAPTION));
}

bool Interactive() { return GetEngineMode() == 0; }

bool IsPrimaryOfFirstDisk(const PI* pi) {
  return pi && pi->disk && !(pi->flags & PI_FLAG_LOGICAL) && (pi->disk->flags & DRIVE_FLAG_FIRST);
}

DISK_LOCK::DISK_LOCK(DRIVE_INFO* disk) : disk_(disk), result_(disk ? zkLockDisk(disk) : ERR_INVALID_PARAMETER) {
  if (result_ != ZK_OK) DbgPrint("\nThe disk is in use by the host; its tables are not changed (zkRet == %lu)", result_);
}
DISK_LOCK::~DISK_LOCK() {
  if (result_ == ZK_OK) zkUnlockDisk(disk_);
}

std::uint8_t HiddenOf(std::uint8_t type) {
  switch (type) {
    case 0x01: return 0x11;
    case 0x04: return 0x14;
    case 0x06: return 0x16;
    case 0x07: return 0x17;
    case 0x0B: return 0x1B;
    case 0x0C: return 0x1C;
    case 0x0E: return 0x1E;
    case 0x65: return 0x3D;
    default: return 0;
  }
}

std::uint8_t VisibleOf(std::uint8_t type) {
  switch (type) {
    case 0x11: return 0x01;
    case 0x14:
    case 0x84: return 0x04;
    case 0x16: return 0x06;
    case 0x17: return 0x07;
    case 0x1B: return 0x0B;
    case 0x1C: return 0x0C;
    case 0x1E: return 0x0E;
    case 0x3D: return 0x65;
    default: return 0;
  }
}

// A finding that stops a check before or after a change (a cross-linked FAT or file) comes back
// from the error manager as a cancel would, even when every question is answered yes;
// CheckStopReason answers the finding's own code then, so that the user is told why the change
// did not go on rather than that it was cancelled. A cancel with no such finding stays one.
ZKRESULT CheckStopReason(ZKRESULT r) {
  if (r != ERR_USER_CANCELLED || !theErrorMgr) return r;
  for (std::uint32_t i = 0; i < theErrorMgr->GetErrorCount(); ++i) {
    ZKERROR* e = nullptr;
    if (theErrorMgr->Retrieve(&e, i) == ZK_OK && e && *e->Severity() == ZKERROR_FATAL && *e->FixedFlag() == 0)
      return *e->Code();
  }
  return r;
}

}  // namespace enops

using namespace enops;

namespace {

constexpr std::uint32_t MSG_CREATING = 449;
constexpr std::uint32_t MSG_DELETING = 450;
constexpr std::uint32_t MSG_WIPING = 468;
constexpr std::uint32_t MSG_DELETE_ACTIVE = 493;
constexpr std::uint32_t MSG_HIDE_BOOT_MANAGER = 296;
constexpr std::uint32_t MSG_SECOND_PRIMARY = 298;
constexpr std::uint32_t kOkCancel = MB_BUTTON_OK | MB_BUTTON_CANCEL | MB_DEFAULT_OK;  // 0x1003
constexpr std::uint32_t kYesNo = MB_BUTTON_YES | MB_BUTTON_NO | MB_DEFAULT_YES;       // 0x400C

// Sizes up to which an unformatted partition is typed as FAT16 (else FAT32), without and with
// 64 KB clusters.
constexpr std::uint32_t kFat16MaxSectors = 4194113;
constexpr std::uint32_t kFat16MaxSectors64K = 8387649;
// Free space larger than this may hold a FAT32 volume.
constexpr std::uint32_t kFat32MinFreeSectors = 66596;

std::uint64_t EndOf(const PI* pi) { return std::uint64_t{pi->startSector} + pi->sectorCount; }

bool IsPrimary(const PI* pi) {
  return !(pi->flags & PI_FLAG_LOGICAL) && pi->fsCode != FS_FREE && pi->fsCode != FS_EPBR;
}

bool OnFirstDisk(const PI* pi) { return pi->disk && (pi->disk->flags & DRIVE_FLAG_FIRST); }

// The first record of the kinds that holds a sector of [first, last], or null.
PI* Overlapping(DRIVE_INFO* disk, std::uint64_t first, std::uint64_t last, std::int32_t kinds,
                const PI* ignore = nullptr) {
  for (PI* p = disk->firstPi; p; p = p->next) {
    if (p == ignore || !(GetPiKind(p) & kinds)) continue;
    if (p->startSector <= last && first < EndOf(p)) return p;
  }
  return nullptr;
}

// Visible types of the systems whose second visible primary would confuse them.
bool IsVisibleSystemType(std::uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E: return true;
    default: return false;
  }
}

// Types of the operating systems' own primaries, visible or hidden, and Linux: making one of them
// active hides the others.
bool IsBootSystemType(std::uint8_t type) {
  return type == 0x83 || IsVisibleSystemType(type) || (type != 0x84 && IsVisibleSystemType(VisibleOf(type)));
}

bool Allow64K() { return theEnginePreferences && theEnginePreferences->Allow64KClusters(); }

// The table type of a new partition that is not the extended container.
std::uint8_t NewPartitionType(const DRIVE_INFO* disk, std::uint8_t fsCode, std::uint32_t start, std::uint32_t size,
                              bool logical, bool hidden) {
  std::uint8_t code = fsCode;
  if (code == FS_UNFORMATTED) code = size <= (Allow64K() ? kFat16MaxSectors64K : kFat16MaxSectors) ? FS_FAT : FS_FAT32;
  const bool beyondChs = std::uint64_t{start} + size > disk->chsLimitSectors;
  std::uint8_t type = 0x0B;
  if (beyondChs && size >= 0x10000 && !logical && (code == FS_FAT || code == FS_FAT32)) {
    type = code == FS_FAT ? 0x0E : 0x0C;
  } else {
    switch (code) {
      case FS_FAT: type = size < 0x8000 ? 0x01 : size < 0x10000 ? 0x04 : 0x06; break;
      case FS_NTFS: type = 0x07; break;
      case FS_NETWARE: type = 0x65; break;
      case FS_EXT2: return 0x83;
      case FS_LINUX_SWAP: return 0x82;
      default: type = 0x0B; break;
    }
  }
  return hidden ? HiddenOf(type) : type;
}

// A new primary is hidden when the disk already shows a primary of the same family of systems.
bool ShouldHideNew(const DRIVE_INFO* disk, std::uint8_t fsCode) {
  for (const PI* p = disk->firstPi; p; p = p->next) {
    if (fsCode == FS_NETWARE) {
      if (p->fsCode == FS_NETWARE) return true;
      continue;
    }
    if (IsPrimary(p) && !(p->flags & PI_LEGAL_UNHIDE) &&
        (p->fsCode == FS_FAT || p->fsCode == FS_FAT32 || p->fsCode == FS_HPFS))
      return true;
  }
  return false;
}

// Places a logical partition inside the extended partition: its EPBR on a unit boundary past the
// EPBRs and logical partitions (an empty EPBR there is taken over), whole units, cut to the
// extended partition and to what is free.
ZKRESULT PlaceLogical(DRIVE_INFO* disk, std::uint32_t cylinder, std::uint32_t* start, std::uint32_t* size) {
  constexpr std::int32_t kTaken = PI_KIND_PRIMARY | PI_KIND_EPBR | PI_KIND_LOGICAL;
  std::uint64_t wantedEnd = std::uint64_t{*start} + *size;
  std::uint64_t s = RoundToUnit(cylinder, cylinder, *start, ROUND_NEAREST);
  const PI* reused = nullptr;
  for (;;) {
    PI* p = Overlapping(disk, s, s, kTaken);
    if (!p) break;
    if (p->fsCode == FS_EPBR && IsEmptyEpbrPi(p)) {
      reused = p;
      break;
    }
    s += cylinder;
    if (s >= wantedEnd) return ERR_CREATE_NO_ROOM;
  }
  // On a disk placed in MiB the size asked is the logical partition's own: it starts a unit past
  // its new table, or right where it was asked behind an empty table that it takes over.
  if (disk->flags & DRIVE_FLAG_FREE_LAYOUT) {
    const PI* before = nullptr;
    for (const PI* p = disk->extendedPi; p && p->startSector <= s; p = p->next)
      if (p->fsCode == FS_EPBR) before = p;
    const bool takesOver = before && IsEmptyEpbrPi(before) && std::uint64_t{before->startSector} + cylinder >= s &&
                           before->startSector != s;
    const std::uint64_t logicalStart = takesOver ? s : s + cylinder;
    wantedEnd = std::max(wantedEnd, logicalStart + *size);
  }
  std::uint64_t n = wantedEnd - s;
  const std::uint64_t limit = disk->extendedPi ? EndOf(disk->extendedPi) : disk->totalSectors;
  if (s >= limit) return ERR_CREATE_NO_ROOM;
  if (s + n > limit) n = limit - s;
  // Whole units, except a partition that runs to the end of the extended partition.
  if (s + n < limit) n = RoundToUnit(cylinder, cylinder, static_cast<std::uint32_t>(n), ROUND_NEAREST);
  if (s + n > limit) n = limit - s;
  while (n > 0 && Overlapping(disk, s, s + n - 1, kTaken, reused)) n = n > cylinder ? n - cylinder : 0;
  if (n == 0) return ERR_CREATE_NO_ROOM;
  *start = static_cast<std::uint32_t>(s);
  *size = static_cast<std::uint32_t>(n);
  return ZK_OK;
}

// Places a primary or the extended partition outside the extended partition: from the first track
// (the first unit for the extended one), on whole units clear of the other primaries. On a disk of
// today's tools a partition asked to reach the end of the disk takes its last, partial MiB too, as
// the partitioning tools do; a disk laid out in cylinders keeps to whole cylinders.
ZKRESULT PlacePrimary(DRIVE_INFO* disk, std::uint32_t track, std::uint32_t cylinder, bool extended,
                      std::uint32_t* start, std::uint32_t* size) {
  const bool toDiskEnd = (disk->flags & DRIVE_FLAG_FREE_LAYOUT) != 0;
  std::uint64_t wantedEnd = std::uint64_t{*start} + *size;
  std::uint64_t s = *start;
  if (extended && s < cylinder) s = cylinder;
  s = s < cylinder ? track : RoundToUnit(cylinder, cylinder, static_cast<std::uint32_t>(s), ROUND_NEAREST);
  // On a disk placed in MiB the size asked counts from where the partition starts.
  if (toDiskEnd && s > *start) wantedEnd = std::max<std::uint64_t>(wantedEnd, s + *size);
  if (wantedEnd < s) wantedEnd = s;
  for (;;) {
    if (!Overlapping(disk, s, s, PI_KIND_PRIMARY | PI_KIND_EXTENDED)) break;
    s += cylinder;
    if (s >= wantedEnd) return ERR_CREATE_NO_ROOM;
  }
  std::uint64_t end = wantedEnd;  // one past the last sector
  if (end >= disk->totalSectors && toDiskEnd) {
    end = disk->totalSectors;
  } else {
    if (end > disk->totalSectors) end = disk->totalSectors;
    end = end < cylinder ? 0 : end / cylinder * cylinder;
  }
  for (;;) {
    if (end <= s) return ERR_CREATE_NO_ROOM;
    if (!Overlapping(disk, s, end - 1, PI_KIND_PRIMARY | PI_KIND_EXTENDED)) break;
    // Back to the unit boundary below.
    end = end % cylinder ? end / cylinder * cylinder : end - cylinder;
  }
  *start = static_cast<std::uint32_t>(s);
  *size = static_cast<std::uint32_t>(end - s);
  return ZK_OK;
}

// The boot-file fix-ups after a table change. An engine without them says so in the debug log
// and the table change stands as made.
ZKRESULT FixBootFiles(std::uint32_t code, PI* pi) {
  const ZKRESULT r = UpdateBootFiles(code, pi, nullptr);
  if (r != ERR_LAYER_NOT_AVAILABLE) return r;
  DbgPrint("\nBoot files left as they are: this engine has no boot-file fix-ups");
  return ZK_OK;
}

}  // namespace

namespace {

ZKRESULT SetActive(PI* pi, bool hideOthers) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  ZKRESULT rc = ZK_OK;
  DRIVE_INFO* disk = pi->disk;
  if (pi->flags & PI_LEGAL_SET_ACTIVE) {
    DISK_LOCK lock(disk);
    if (lock.Result() != ZK_OK) return lock.Result();
    PI* old = nullptr;
    for (PI* p = disk->firstPi; p && !old; p = p->next)
      if ((p->flags & PI_FLAG_ACTIVE) && !(p->flags & PI_FLAG_LOGICAL)) old = p;
    if (old != pi) {
      rc = WriteTableEntry(disk, pi->tableSector, pi->slot, pi->startSector, static_cast<std::uint32_t>(EndOf(pi) - 1),
                           0x80, pi->typeByte);
      if (rc != ZK_OK) return rc;
      pi->flags |= PI_FLAG_ACTIVE;
      if (old) {
        rc = WriteTableEntry(disk, old->tableSector, old->slot, old->startSector,
                             static_cast<std::uint32_t>(EndOf(old) - 1), 0, old->typeByte);
        if (rc != ZK_OK) return rc;
        old->flags &= ~PI_FLAG_ACTIVE;
      }
    }
    SetDiskLegalOps(disk);
    const bool keepOthers = !hideOthers;
    if (!keepOthers && IsBootSystemType(pi->typeByte)) {
      for (PI* p = disk->firstPi; p; p = p->next)
        if (p != pi && !(p->flags & PI_FLAG_LOGICAL) && p->fsCode != FS_NETWARE && (p->flags & PI_LEGAL_HIDE))
          enHide(p);
    }
    if (pi->flags & PI_LEGAL_UNHIDE) {
      enHide(pi);
      if (OnFirstDisk(pi) && !keepOthers) pi->flags &= ~PI_LEGAL_HIDE;
    }
    if ((pi->flags & PI_FLAG_ACTIVE) && IsPrimary(pi) && OnFirstDisk(pi) && !(disk->flags & DRIVE_FLAG_REMOTE))
      MarkRebootNeeded(1);
  }
  if (IsPrimaryOfFirstDisk(pi)) rc = DeleteNavsysFiles();
  return rc;
}

}  // namespace

ZKRESULT enSetActive(PI* pi) {
  DbgPrint("\nenSetActive ...");
  const ZKRESULT rc = SetActive(pi, !SwitchIsSet(SW_DPC));
  DbgPrint("\nenSetActive complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT SetActiveKeepingOthers(PI* pi) {
  DbgPrint("\nSetActiveKeepingOthers ...");
  const ZKRESULT rc = SetActive(pi, false);
  DbgPrint("\nSetActiveKeepingOthers complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT enGetCreateInfo(PI* freeSpace, EN_CREATE_INFO* info) {
  if (!freeSpace || !info || !freeSpace->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenGetCreateInfo (%c:) ...", freeSpace->driveLetter);
  const DRIVE_INFO* disk = freeSpace->disk;
  const std::uint32_t track = PlacementTrack(disk);
  const std::uint32_t cylinder = PlacementCylinder(disk);
  *info = EN_CREATE_INFO{};
  info->minimumSize = cylinder ? cylinder - freeSpace->startSector % cylinder : 0;
  std::uint32_t usable = freeSpace->sectorCount;
  if (freeSpace->startSector < track) usable = usable > track ? usable - track : 0;
  if (freeSpace->flags & PI_FLAG_LOGICAL) {
    // A logical partition needs a track for its EPBR unless an empty one stands just before it.
    const PI* epbr = freeSpace->startSector
                         ? FindPi(disk->firstPi, freeSpace->startSector - 1, freeSpace->startSector - 1, PI_KIND_EPBR)
                         : nullptr;
    if (!epbr) usable = usable > track ? usable - track : 0;
  }
  info->usableSize = usable;
  std::uint32_t kinds = (freeSpace->flags & PI_FLAG_LOGICAL) ? 0x72 : 0xF2;
  if (freeSpace->sectorCount > kFat32MinFreeSectors) kinds |= CREATE_KIND_FAT32;
  kinds |= CREATE_KIND_FAT;
  if (!disk->extendedPi) kinds |= CREATE_KIND_EXTENDED;
  info->allowedKinds = kinds;
  DbgPrint("\nenGetCreateInfo complete");
  return ZK_OK;
}

ZKRESULT enCreate(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                  std::uint8_t flags, char driveLetter) {
  if (!freeSpace || !freeSpace->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenCreate (%c) ...", driveLetter);
  PROGRESS progress;
  progress.SetTextId(MSG_CREATING);
  if (freeSpace->fsCode != FS_FREE) return ERR_NOT_FREE_SPACE;
  DRIVE_INFO* disk = freeSpace->disk;
  const std::uint32_t track = PlacementTrack(disk);
  const std::uint32_t cylinder = PlacementCylinder(disk);
  if (cylinder == 0 || size == 0) return ERR_CREATE_NO_ROOM;
  const bool inExtended = FindPi(disk->firstPi, start, start, PI_KIND_EXTENDED) != nullptr;

  std::uint8_t type = 0;
  if (fsCode == FS_EXTENDED) {
    if (disk->extendedPi || inExtended) return ERR_CREATE_NO_ROOM;
    type = std::uint64_t{start} + size > disk->chsLimitSectors ? 0x0F : 0x05;
  } else {
    const bool hidden = !inExtended && !SwitchIsSet(SW_DPC) && ShouldHideNew(disk, fsCode);
    type = NewPartitionType(disk, fsCode, start, size, inExtended, hidden);
  }
  ZKRESULT rc = inExtended ? PlaceLogical(disk, cylinder, &start, &size)
                           : PlacePrimary(disk, track, cylinder, fsCode == FS_EXTENDED, &start, &size);
  if (rc != ZK_OK) return rc;

  DISK_LOCK lock(disk);
  if (lock.Result() != ZK_OK) return lock.Result();
  progress.SetRange(0, 10);
  rc = zkCreatePartition(disk, type, start, size, 0, !(flags & CREATE_TABLE_ENTRY_ONLY));
  if (rc != ZK_OK) return rc;
  if ((rc = progress.SetPercent(10)) != ZK_OK) return rc;
  progress.SetRange(10, 80);

  PI* created = nullptr;
  const std::int32_t kinds = fsCode == FS_EXTENDED ? PI_KIND_EXTENDED : (PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  for (PI* p = disk->firstPi; p && !created; p = p->next)
    if (p->startSector >= start && (GetPiKind(p) & kinds)) created = p;
  if (!created) return ERR_PARTITION_NOT_FOUND;
  if ((rc = osNotifyCreate(created, fsCode, driveLetter)) != ZK_OK) return rc;

  if (fsCode == FS_UNFORMATTED || fsCode == FS_EXTENDED || (flags & CREATE_TABLE_ENTRY_ONLY)) {
    created->fsCode = fsCode;
    if (flags & CREATE_TABLE_ENTRY_ONLY) {
      char existing[514] = {};
      if (enGetLabel(created, existing, sizeof(existing)) == ZK_OK) {
        existing[kPiTextSize - 1] = '\0';
        std::snprintf(created->label, kPiTextSize, "%s", existing);
      }
    }
  } else {
    rc = enFormat(created, fsCode, label, flags & CREATE_SCAN);
    if (rc == ZK_OK) {
      progress.SetPercent(80);
      progress.SetRange(81, 90);
    } else {
      // The new partition goes again: nothing half made stays on the disk.
      PI* copy = nullptr;
      if (DuplicatePi(created, &copy) != ZK_OK) {
        DbgPrint("\nenCreate: Unable to restore to pre-create state.");
        return rc;
      }
      if (ZKRESULT r = zkDeletePartition(&created, true)) DbgPrint("\nenCreate: Failed in call to zkDeletePartition %lu.", r);
      if (ZKRESULT r = osNotifyDelete(copy)) DbgPrint("\nenCreate: Failed in call to osNotifyDelete %lu.", r);
      DropFreeSpacePis(disk);
      BuildFreeSpacePis(disk);
      ResetLegalOps();
      FreeDuplicatePi(&copy);
      DbgPrint("\nenCreate complete (zkRet == %lu)", rc);
      return rc;
    }
  }

  ResetLegalOps();
  const bool container = fsCode == FS_EXTENDED || type == 0x05 || type == 0x0F;
  if (!container) {
    if ((rc = NotifyPartitionChanged(PARTITION_CHANGE_CREATED, created, nullptr, 0, created->startSector)) != ZK_OK)
      return rc;
  }
  RecordPartitionChange(PARTITION_CREATED_LOGICAL, created, 0);
  if (IsPrimaryOfFirstDisk(created) && created->fsCode != FS_EXTENDED) {
    if ((rc = DeleteNavsysFiles()) != ZK_OK) return rc;
  }
  progress.SetPercent(90);
  progress.SetRange(91, 99);
  if ((rc = FixBootFiles(BOOT_FILES_CREATE, created)) != ZK_OK) return rc;
  rc = progress.Done();
  DbgPrint("\nenCreate complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT enDelete(PI* pi, std::uint32_t wipe) {
  if (!pi || !pi->disk) {
    DbgPrint("\nenDelete Error: Invalid partition specified for deletion");
    return ERR_INVALID_PARAMETER;
  }
  DbgPrint("\nenDelete (%c) ...", pi->driveLetter);
  DRIVE_INFO* disk = pi->disk;
  PROGRESS progress;
  progress.SetTextId(wipe ? MSG_WIPING : MSG_DELETING);
  progress.SetNextRange(3);
  if (Interactive() && IsPrimaryOfFirstDisk(pi) && (pi->flags & PI_FLAG_ACTIVE) && IsPrimary(pi)) {
    if (Ask(MSG_DELETE_ACTIVE, kOkCancel) == MB_ANSWER_CANCEL) return ERR_USER_CANCELLED;
  }
  DISK_LOCK lock(disk);
  if (lock.Result() != ZK_OK) return lock.Result();
  ZKRESULT rc = ZK_OK;
  // A partition the host uses cannot be locked, and is not deleted.
  if (pi->flags & PI_FLAG_ACCESSIBLE) {
    zkhandle handle = 0;
    rc = zkLogOpen(pi, &handle);
    if (rc != ZK_OK) return rc;
    rc = zkLogLock(handle);
    if (rc == ZK_OK) zkLogUnlock(handle, 0);
    zkLogClose(handle);
    if (rc != ZK_OK) return rc;
  }
  // A NetWare partition takes its volumes (or its place in a mirror set) and its headers with it
  // before its entry goes: a volume left with a segment missing could never be opened again.
  if (pi->fsCode == FS_NETWARE && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) {
    if ((rc = nwDeletePartitionContents(pi)) != ZK_OK) {
      DbgPrint("\nenDelete Error: NetWare volumes of the partition not deleted (%lu)", rc);
      return rc;
    }
  }
  RecordPartitionChange(PARTITION_DELETED, pi, 0);
  if ((rc = FixBootFiles(BOOT_FILES_DELETE, pi)) != ZK_OK) return rc;
  const bool firstDiskPrimary = IsPrimaryOfFirstDisk(pi) && IsPrimary(pi);
  pi->driveLetter = '*';
  pi->flags &= ~PI_FLAG_OS_MOUNTED;
  PI* copy = nullptr;
  rc = DuplicatePi(pi, &copy);
  if (rc != ZK_OK) return rc;
  progress.SetNextRange(99);
  rc = zkDeletePartition(&pi, true);
  if (rc == ZK_OK && wipe == 1) rc = zkOverwritePartition(copy);
  DropFreeSpacePis(disk);
  BuildFreeSpacePis(disk);
  ZKRESULT rc2 = ZK_OK;
  if (firstDiskPrimary && rc == ZK_OK) rc2 = DeleteNavsysFiles();
  const ZKRESULT legal = ResetLegalOps();
  if (rc2 == ZK_OK) rc2 = legal;
  if (rc == ZK_OK) {
    progress.Done();
    rc = osNotifyDelete(copy);
  }
  FreeDuplicatePi(&copy);
  DbgPrint("\nenDelete complete (zkRet == %lu) (zkRet2 == %lu)", rc, rc2);
  return rc != ZK_OK ? rc : rc2;
}

ZKRESULT enHide(PI* pi) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  const bool hide = (pi->flags & PI_LEGAL_HIDE) != 0;
  const bool keepOthers = SwitchIsSet(SW_DPC);
  std::uint8_t type = 0;
  if (hide) {
    DbgPrint("\nenHide (hiding partition %c:) ...", pi->driveLetter);
    if (!keepOthers && Interactive() && IsLogicalPartition(pi) && pi->bootMenuByte) {
      if (Ask(MSG_HIDE_BOOT_MANAGER, kYesNo) == MB_ANSWER_NO) return ERR_USER_CANCELLED;
    }
    type = HiddenOf(pi->typeByte);
    if (type == 0) return ZK_OK;
  } else {
    DbgPrint("\nenHide (unhiding partition)");
    if (!keepOthers && Interactive() && IsPrimary(pi) && pi->typeByte != 0x3D) {
      std::uint32_t visible = 0;
      for (const PI* p = pi->disk->firstPi; p; p = p->next)
        if (IsPrimary(p) && IsVisibleSystemType(p->typeByte)) ++visible;
      if (visible != 0 && Ask(MSG_SECOND_PRIMARY, kYesNo) == MB_ANSWER_NO) return ERR_USER_CANCELLED;
    }
    type = VisibleOf(pi->typeByte);
    if (type == 0) return ZK_OK;
  }
  DISK_LOCK lock(pi->disk);
  if (lock.Result() != ZK_OK) return lock.Result();
  if (hide && (pi->flags & PI_FLAG_ACTIVE)) {
    // A hidden partition does not stay the active one.
    const ZKRESULT rc = WriteTableEntry(pi->disk, pi->tableSector, pi->slot, pi->startSector,
                                        static_cast<std::uint32_t>(EndOf(pi) - 1), 0, pi->typeByte);
    if (rc != ZK_OK) return rc;
    pi->flags &= ~PI_FLAG_ACTIVE;
  }
  ZKRESULT rc = SetPartitionType(pi, type, pi->fsCode);
  if (rc == ZK_OK) {
    if (!hide)
      RecordPartitionChange(PARTITION_UNHIDDEN, pi, 0);
    else if (pi->driveLetter != '*')
      RecordPartitionChange(PARTITION_HIDDEN, pi, 0);
    rc = SetLegalOps(pi);
    if (rc == ZK_OK && IsPrimaryOfFirstDisk(pi)) rc = DeleteNavsysFiles();
  }
  DbgPrint("\nenHide complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT UpdateUnformatted(PI* pi) {
  DbgPrint("\nUpdateUnformatted ...");
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  ZKRESULT rc = ZK_OK;
  if (pi->fsCode == FS_UNFORMATTED) {
    const std::uint32_t n = pi->sectorCount;
    std::uint8_t type;
    if (EndOf(pi) <= pi->disk->chsLimitSectors || (pi->flags & PI_FLAG_LOGICAL))
      type = n < 0x8000 ? 0x01 : n < 0x10000 ? 0x04 : n < 0x400000 ? 0x06 : 0x0B;
    else
      type = n < 0x8000 ? 0x01 : n < 0x100000 ? 0x04 : n < 0x400000 ? 0x0E : 0x0C;
    KeepHiddenType(pi, &type);
    // On a disk placed in MiB the type byte is the one its partitioning tool or user chose.
    if (pi->disk->flags & DRIVE_FLAG_FREE_LAYOUT) type = pi->typeByte;
    if (type != pi->typeByte) {
      DISK_LOCK lock(pi->disk);
      rc = lock.Result();
      if (rc == ZK_OK) rc = SetPartitionType(pi, type, FS_UNFORMATTED);
      if (rc == ZK_OK) rc = SetLegalOps(pi);
    }
    if (rc == ZK_OK && IsPrimaryOfFirstDisk(pi)) rc = DeleteNavsysFiles();
  }
  DbgPrint("\nUpdateUnformatted complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT KeepHiddenType(const PI* pi, std::uint8_t* type) {
  if (pi && type) *type = GetHiddenType(*type, IsHiddenType(pi->typeByte));
  return ZK_OK;
}

std::uint32_t RoundToPiUnit(const PI* pi, std::uint32_t sectors, std::uint32_t mode) {
  return RoundToUnit(pi->sectorsToCylinderEnd, pi->sectorsPerCylinder, sectors, mode);
}

std::uint32_t GetPiUnit(const PI* pi) { return pi->sectorsPerCylinder; }

const char* enGetPartitionTypeName(const PI* pi) { return GetPiTypeName(pi, 0); }

ZKRESULT enResetLegalOps() {
  DbgPrint("\nenResetLegalOps ...");
  const ZKRESULT rc = ResetLegalOps();
  DbgPrint("\nenResetLegalOps complete (zkRet == %lu)", rc);
  return rc;
}

bool IsLogicalPartition(const PI* pi) {
  return pi && (pi->flags & PI_FLAG_LOGICAL) && pi->fsCode != FS_EXTENDED && pi->fsCode != FS_EPBR;
}
