#include "server/ops/disk_jobs.h"

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "server/ops/op_interfaces.h"
#include "server/ops/partition_lookup.h"
#include "server/ops/partition_text.h"

namespace {

constexpr std::uint32_t UI_EXTENDED_LOST = 14;
constexpr std::uint32_t UI_WARNING_CAPTION = 89;
constexpr std::uint32_t kWarnYesNo = MB_ICON_WARNING | MB_DEFAULT_NO | MB_BUTTON_YES | MB_BUTTON_NO;

ZKRESULT NotAvailable(const char* name) {
  DbgPrint("%s: not available\n", name);
  return ERR_OP_NOT_AVAILABLE;
}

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

// Types of the operating systems' own primaries: making one of them active hides the others.
bool IsBootSystemType(std::uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1B:
    case 0x1C:
    case 0x1E:
    case 0x83: return true;
    default: return false;
  }
}

// The table type of a new partition that is not the extended container.
std::uint8_t NewPartitionType(const DRIVE_INFO* disk, std::uint8_t fsCode, std::uint32_t start, std::uint32_t size,
                              bool logical, bool hidden) {
  std::uint8_t code = fsCode;
  if (code == FS_UNFORMATTED) code = size <= 4194113u ? FS_FAT : FS_FAT32;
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

// Places a logical partition inside the extended partition: start on a cylinder boundary past the
// EPBRs and logical partitions (an empty EPBR there is taken over), whole cylinders, cut to the
// extended partition and to what is free.
ZKRESULT PlaceLogical(DRIVE_INFO* disk, std::uint32_t cylinder, std::uint32_t* start, std::uint32_t* size) {
  constexpr std::int32_t kTaken = PI_KIND_PRIMARY | PI_KIND_EPBR | PI_KIND_LOGICAL;
  const std::uint64_t wantedEnd = std::uint64_t{*start} + *size;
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
  std::uint64_t n = wantedEnd - s;
  const std::uint64_t limit = disk->extendedPi ? EndOf(disk->extendedPi) : disk->totalSectors;
  if (s + n > limit) n = limit - s;
  n = RoundToUnit(cylinder, cylinder, static_cast<std::uint32_t>(n), ROUND_NEAREST);
  if (s + n > limit) n = (limit - s) / cylinder * cylinder;
  while (n > 0 && Overlapping(disk, s, s + n - 1, kTaken, reused)) n = n > cylinder ? n - cylinder : 0;
  if (n == 0) return ERR_CREATE_NO_ROOM;
  *start = static_cast<std::uint32_t>(s);
  *size = static_cast<std::uint32_t>(n);
  return ZK_OK;
}

// Places a primary or the extended partition outside the extended partition: from the first track
// (cylinder 1 for the extended one), on whole cylinders clear of the other primaries.
ZKRESULT PlacePrimary(DRIVE_INFO* disk, std::uint32_t cylinder, bool extended, std::uint32_t* start,
                      std::uint32_t* size) {
  std::uint64_t wantedEnd = std::uint64_t{*start} + *size;
  std::uint64_t s = *start;
  if (extended && s < cylinder) s = cylinder;
  s = s < cylinder ? disk->sectorsPerTrack
                   : RoundToUnit(cylinder, cylinder, static_cast<std::uint32_t>(s), ROUND_NEAREST);
  if (wantedEnd < s) wantedEnd = s;
  for (;;) {
    if (!Overlapping(disk, s, s, PI_KIND_PRIMARY | PI_KIND_EXTENDED)) break;
    s += cylinder;
    if (s >= wantedEnd) return ERR_CREATE_NO_ROOM;
  }
  std::uint64_t end = wantedEnd - 1;
  if (end >= disk->totalSectors) end = disk->totalSectors - 1;
  // The partition ends on the last sector of a whole cylinder.
  end = end + 1 < cylinder ? 0 : (end + 1) / cylinder * cylinder;
  for (;;) {
    if (end <= s) return ERR_CREATE_NO_ROOM;
    if (!Overlapping(disk, s, end - 1, PI_KIND_PRIMARY | PI_KIND_EXTENDED)) break;
    end -= cylinder;
  }
  *start = static_cast<std::uint32_t>(s);
  *size = static_cast<std::uint32_t>(end - s);
  return ZK_OK;
}

// The last logical partition of the disk (not an EPBR placeholder, not free space), or null.
PI* LastLogical(DRIVE_INFO* disk) {
  PI* last = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (GetPiKind(p) == PI_KIND_LOGICAL) last = p;
  return last;
}

}  // namespace

ZKRESULT enSetActive(PI* pi) {
  DbgPrint("\nenSetActive ...");
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  ZKRESULT rc = ZK_OK;
  DRIVE_INFO* disk = pi->disk;
  if (pi->flags & PI_LEGAL_SET_ACTIVE) {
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
    const bool keepOthers = SwitchIsSet(SW_DPC);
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
  DbgPrint("\nenSetActive complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT enCreate(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                  std::uint8_t flags, char driveLetter) {
  (void)label;
  if (!freeSpace || !freeSpace->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenCreate (%c) ...", driveLetter);
  if (freeSpace->fsCode != FS_FREE) return ERR_NOT_FREE_SPACE;
  // Every other kind is formatted after its entry is written, which needs the file-system layer.
  const bool entryOnly = fsCode == FS_EXTENDED || fsCode == FS_UNFORMATTED || (flags & CREATE_TABLE_ENTRY_ONLY);
  if (!entryOnly) return NotAvailable("enCreate (format)");
  DRIVE_INFO* disk = freeSpace->disk;
  const std::uint32_t cylinder = static_cast<std::uint32_t>(GetSectorsPerCylinder(disk));
  if (cylinder == 0 || size == 0) return ERR_CREATE_NO_ROOM;
  const bool inExtended = Overlapping(disk, start, start, PI_KIND_EXTENDED) != nullptr;
  std::uint8_t type = 0;
  ZKRESULT rc = ZK_OK;
  if (fsCode == FS_EXTENDED) {
    if (disk->extendedPi || inExtended) return ERR_CREATE_NO_ROOM;
    rc = PlacePrimary(disk, cylinder, true, &start, &size);
    type = std::uint64_t{start} + size > disk->chsLimitSectors ? 0x0F : 0x05;
  } else {
    rc = inExtended ? PlaceLogical(disk, cylinder, &start, &size) : PlacePrimary(disk, cylinder, false, &start, &size);
    const bool hidden = !inExtended && !SwitchIsSet(SW_DPC) && ShouldHideNew(disk, fsCode);
    type = NewPartitionType(disk, fsCode, start, size, inExtended, hidden);
  }
  if (rc != ZK_OK) return rc;
  rc = zkCreatePartition(disk, type, start, size, 0, !(flags & CREATE_TABLE_ENTRY_ONLY));
  if (rc != ZK_OK) return rc;
  PI* created = nullptr;
  const std::int32_t kinds = fsCode == FS_EXTENDED ? PI_KIND_EXTENDED : (PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  for (PI* p = disk->firstPi; p && !created; p = p->next)
    if (p->startSector >= start && (GetPiKind(p) & kinds)) created = p;
  if (!created) return ERR_PARTITION_NOT_FOUND;
  rc = osNotifyCreate(created, fsCode, driveLetter);
  if (rc != ZK_OK) return rc;
  created->fsCode = fsCode;
  rc = ResetLegalOps();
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
  pi->driveLetter = '*';
  pi->flags &= ~PI_FLAG_OS_MOUNTED;
  PI* copy = nullptr;
  rc = DuplicatePi(pi, &copy);
  if (rc != ZK_OK) return rc;
  rc = zkDeletePartition(&pi, true);
  if (rc == ZK_OK && wipe == 1) rc = zkOverwritePartition(copy);
  DropFreeSpacePis(disk);
  BuildFreeSpacePis(disk);
  const ZKRESULT legal = ResetLegalOps();
  if (rc == ZK_OK) rc = osNotifyDelete(copy);
  FreeDuplicatePi(&copy);
  DbgPrint("\nenDelete complete (zkRet == %lu) (zkRet2 == %lu)", rc, legal);
  return rc != ZK_OK ? rc : legal;
}

ZKRESULT enHide(PI* pi) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  const bool hide = (pi->flags & PI_LEGAL_HIDE) != 0;
  std::uint8_t type = 0;
  if (hide) {
    DbgPrint("\nenHide (hiding partition %c:) ...", pi->driveLetter);
    type = HiddenOf(pi->typeByte);
    if (type == 0) return ZK_OK;
    if (pi->flags & PI_FLAG_ACTIVE) {
      // A hidden partition does not stay the active one.
      const ZKRESULT rc = WriteTableEntry(pi->disk, pi->tableSector, pi->slot, pi->startSector,
                                          static_cast<std::uint32_t>(EndOf(pi) - 1), 0, pi->typeByte);
      if (rc != ZK_OK) return rc;
      pi->flags &= ~PI_FLAG_ACTIVE;
    }
  } else {
    DbgPrint("\nenHide (unhiding partition)");
    type = VisibleOf(pi->typeByte);
    if (type == 0) return ZK_OK;
  }
  ZKRESULT rc = SetPartitionType(pi, type, pi->fsCode);
  if (rc == ZK_OK) {
    if (!hide)
      RecordPartitionChange(PARTITION_UNHIDDEN, pi, 0);
    else if (pi->driveLetter != '*')
      RecordPartitionChange(PARTITION_HIDDEN, pi, 0);
    rc = SetLegalOps(pi);
  }
  DbgPrint("\nenHide complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT DeletePartitionByNumber(std::uint32_t n) {
  PI* pi = nullptr;
  const ZKRESULT rc = FindPartitionByIndex(n, &pi);
  if (rc != ZK_OK) return rc;
  if (!pi) return ERR_PARTITION_NOT_FOUND;
  if (pi->fsCode == FS_FREE) return ZK_OK;
  return enDelete(pi, 0);
}

ZKRESULT DeleteLogicalPartitions(std::uint32_t diskNumber, std::uint32_t confirm) {
  DRIVE_INFO* disk = nullptr;
  ZKRESULT rc = FindDiskByNumber(&disk, diskNumber);
  if (rc != ZK_OK) return rc;
  if (!disk->extendedPi) return ZK_OK;
  bool ask = confirm != 0;
  for (PI* logical = LastLogical(disk); logical; logical = LastLogical(disk)) {
    if (ask) {
      ask = false;
      const std::string text = zk::Format(UiTextCp932(UI_EXTENDED_LOST), diskNumber);
      if (GetUIBridge()->MessageBox(text.c_str(), kWarnYesNo, UiTextCp932(UI_WARNING_CAPTION)) != MB_ANSWER_YES)
        return ERR_USER_CANCELLED;
    }
    rc = enDelete(logical, 0);
    if (rc != ZK_OK) return rc;
  }
  // The records were rebuilt by the deletions: the extended partition is looked up again.
  return disk->extendedPi ? enDelete(disk->extendedPi, 0) : ZK_OK;
}

ZKRESULT HideNetWareMirrorSet(PI*) { return NotAvailable("HideNetWareMirrorSet"); }

ZKRESULT RunDiskToDiskCopy(CFSDiskOperation*, JobStatus**) { return NotAvailable("RunDiskToDiskCopy"); }
