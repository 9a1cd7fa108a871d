/*
 * Answers questions about the disk list and its partition records, empties disks, works out
 * whether a set of partitions fits on a target disk, and words the notices that copy jobs show.
 * Disks are addressed by their 1-based position in the list from zkGetDiskList or through
 * FindDiskByNumber, and partitions by walking a disk's chain of PI records. Deletions go through
 * enDelete, which rebuilds those records, so the delete loops look their next victim up afresh
 * instead of keeping a pointer. The fit check changes nothing on disk and has to run before a
 * target is emptied, because its refusal is meant to come while the target still holds its data.
 */
#include "engine/operations/disk_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/legal_ops.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/copy_ops.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/op_object.h"
#include "engine/operations/partition_text.h"

namespace {

constexpr std::uint32_t UI_DISK_DATA_LOST = 13;
constexpr std::uint32_t UI_EXTENDED_LOST = 14;
constexpr std::uint32_t UI_ERROR_CAPTION = 37;
constexpr std::uint32_t UI_WARNING_CAPTION = 89;
// The partitions do not fit even shrunk: what they need, the room, what is missing (MiB).
constexpr std::uint32_t kUiFitShort = 116;
// Takes the same three figures in the same order as kUiFitShort, because one Format call in
// CheckShrunkFit serves both texts.
constexpr std::uint32_t kUiKeptSizesShort = 117;
// No is the default button, so losing data takes a deliberate Yes.
constexpr std::uint32_t kWarnYesNo = MB_ICON_WARNING | MB_DEFAULT_NO | MB_BUTTON_YES | MB_BUTTON_NO;
constexpr std::uint32_t kNoticeOk = MB_ICON_INFORMATION | MB_DEFAULT_OK | MB_BUTTON_OK;

// A failure is shown to the user here and then looks like an empty list, so callers that loop over
// the result count 0 and need no error path of their own.
DRIVE_INFO* DiskList() {
  DRIVE_INFO* head = nullptr;
  const ZKRESULT rc = zkGetDiskList(&head);
  if (rc != ZK_OK) {
    GetUIBridge()->ShowMessage(rc, MSG_TYPE_ERROR);
    return nullptr;
  }
  return head;
}

// The disk at 1-based position n of the list, or null.
DRIVE_INFO* NthDisk(DRIVE_INFO* head, std::uint32_t n) {
  // Without this test 0 would skip the loop below and answer the first disk, just as 1 does.
  if (n == 0) return nullptr;
  for (; head && n > 1; --n) head = head->next;
  return head;
}

// The two bools are added as 0 or 1. EPBR placeholders are left out whatever the caller asks for.
std::uint32_t CountRecords(const DRIVE_INFO* disk, bool includeExtended, bool includeFree) {
  std::uint32_t count = 0;
  for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
    switch (pi->fsCode) {
      case FS_EPBR: break;
      case FS_EXTENDED: count += includeExtended; break;
      case FS_FREE: count += includeFree; break;
      default: ++count; break;
    }
  }
  return count;
}

// The last logical partition of the disk (not an EPBR placeholder, not free space), or null.
PI* LastLogical(DRIVE_INFO* disk) {
  PI* last = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (GetPiKind(p) == PI_KIND_LOGICAL) last = p;
  return last;
}

}  // namespace

std::uint32_t GetDiskCount() {
  std::uint32_t count = 0;
  for (DRIVE_INFO* d = DiskList(); d; d = d->next) ++count;
  return count;
}

// Disk 0 stands for the sum over all disks. A number past the end of the list shows an error and
// answers 0, which a caller cannot tell from an empty disk.
std::uint32_t GetPartitionCount(std::uint32_t disk, bool includeExtended, bool includeFree) {
  DRIVE_INFO* head = DiskList();
  if (disk == 0) {
    std::uint32_t count = 0;
    for (DRIVE_INFO* d = head; d; d = d->next) count += CountRecords(d, includeExtended, includeFree);
    return count;
  }
  const DRIVE_INFO* d = NthDisk(head, disk);
  if (!d) {
    GetUIBridge()->ShowMessage(ERR_BAD_DRIVE_NUMBER, MSG_TYPE_ERROR);
    return 0;
  }
  return CountRecords(d, includeExtended, includeFree);
}

// Turns an index within one disk into an index across all disks by adding the records of the disks
// before it, extended partitions and free spaces included. With 5 records on disk 1 and 3 on disk
// 2, index 2 on disk 3 becomes 2 + 5 + 3 = 10. Disk 0 or 1 leaves the index as it is.
std::uint32_t GetGlobalPartitionIndex(std::uint32_t disk, std::uint32_t index) {
  DRIVE_INFO* d = DiskList();
  for (std::uint32_t before = 1; before < disk && d; ++before, d = d->next) index += CountRecords(d, true, true);
  return index;
}

// Answers 0.0 for a disk that is not in the list or that carries DRIVE_FLAG_NO_FREE_PIS. A
// non-zero flag asks for the usable sectors, zero for the size from the geometry: 1024 cylinders
// of 255 heads and 63 sectors are 16450560 sectors, or 8032.5 MB.
double GetDiskSizeMB(std::uint32_t disk, std::uint32_t flag) {
  const DRIVE_INFO* d = NthDisk(DiskList(), disk);
  if (!d || (d->flags & DRIVE_FLAG_NO_FREE_PIS)) return 0.0;
  // The geometry's size in the 32-bit product the disk records were made for.
  const std::uint32_t sectors =
      flag != 0 ? d->usableSectors : d->cylinders * std::uint32_t{d->heads} * d->sectorsPerTrack;
  return static_cast<double>(sectors) / 2048.0;
}

// The division is done on integers before the conversion, so a part of a MB is dropped: 255 heads
// and 63 sectors give 8032, not 8032.5. *outMB is already 0 when the disk is not found.
ZKRESULT GetDiskChsLimitMB(std::uint32_t disk, double* outMB) {
  if (!outMB) return ERR_BAD_POINTER;
  *outMB = 0.0;
  DRIVE_INFO* d = nullptr;
  if (FindDiskByNumber(&d, disk) != ZK_OK || !d) return ERR_BAD_DRIVE_NUMBER;
  // Whole MB below cylinder 1024, as the partitioning rules count them.
  *outMB = static_cast<double>(std::uint32_t{d->heads} * d->sectorsPerTrack * 1024u / 2048u);
  return ZK_OK;
}

// Finds the disk by the address of its record, so the pointer must come from the current list. 0
// means not found or no list; unlike DiskList, no message is shown.
std::uint32_t GetDiskListNumber(const DRIVE_INFO* disk) {
  DRIVE_INFO* d = nullptr;
  if (!disk || zkGetDiskList(&d) != ZK_OK) return 0;
  for (std::uint32_t n = 1; d; d = d->next, ++n)
    if (d == disk) return n;
  return 0;
}

PI* FindActivePrimaryPartition(DRIVE_INFO* disk) {
  for (PI* pi = disk ? disk->firstPi : nullptr; pi; pi = pi->next)
    if ((pi->flags & PI_FLAG_ACTIVE) && !(pi->flags & PI_FLAG_LOGICAL)) return pi;
  return nullptr;
}

// Free space counts as already deleted and answers ZK_OK.
ZKRESULT DeletePartitionByNumber(std::uint32_t n) {
  PI* pi = nullptr;
  const ZKRESULT rc = FindPartitionByIndex(n, &pi);
  if (rc != ZK_OK) return rc;
  if (!pi) return ERR_PARTITION_NOT_FOUND;
  if (pi->fsCode == FS_FREE) return ZK_OK;
  return enDelete(pi, 0);
}

// Deletes the logical partitions from the last to the first and then the extended partition that
// held them. The question comes once, before the first deletion, so a refusal leaves the disk
// untouched. An extended partition without logical ones goes without a question.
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
    // Kept by value because the record is gone once enDelete has rebuilt the list.
    const std::uint32_t start = logical->startSector;
    if ((rc = enDelete(logical, 0)) != ZK_OK) return rc;
    // A record that survives its deletion would be found again for ever.
    if (PI* again = LastLogical(disk); again && again->startSector == start) return ERR_PARTITION_NOT_FOUND;
  }
  // The records were rebuilt by the deletions: the extended partition is looked up again.
  return disk->extendedPi ? enDelete(disk->extendedPi, 0) : ZK_OK;
}

ZKRESULT DeleteAllPartitions(std::uint32_t diskNumber, std::uint32_t confirm) {
  DRIVE_INFO* disk = nullptr;
  ZKRESULT rc = FindDiskByNumber(&disk, diskNumber);
  if (rc != ZK_OK) return rc;
  // Extended partitions and free space are not counted, so a disk with nothing but an empty
  // extended partition is cleared without a question.
  if (confirm && GetPartitionCount(diskNumber, false, false) != 0) {
    const std::string text = zk::Format(UiTextCp932(UI_DISK_DATA_LOST), diskNumber);
    if (GetUIBridge()->MessageBox(text.c_str(), kWarnYesNo, UiTextCp932(UI_WARNING_CAPTION)) != MB_ANSWER_YES)
      return ERR_USER_CANCELLED;
  }
  // Logical partitions go first, and with confirm 0, since the user has already answered for the
  // whole disk.
  if ((rc = DeleteLogicalPartitions(diskNumber, 0)) != ZK_OK) return rc;
  // Every deletion rebuilds the disk's records: the walk starts again from the first each time,
  // and a record that survives its deletion ends it.
  for (;;) {
    PI* victim = nullptr;
    for (PI* p = disk->firstPi; p && !victim; p = p->next)
      if (GetPiKind(p) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) victim = p;
    if (!victim) break;
    const std::uint32_t start = victim->startSector;
    if ((rc = enDelete(victim, 0)) != ZK_OK) return rc;
    for (PI* p = disk->firstPi; p; p = p->next)
      if ((GetPiKind(p) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) && p->startSector == start) return ERR_PARTITION_NOT_FOUND;
  }
  // Reached only when no primary or extended partition is left, so a failed deletion leaves sector
  // 0 as it was.
  return SwitchIsSet(SW_WFS) ? WipeDiskSector0(diskNumber) : ZK_OK;
}

// False means that making a partition active is both needed and possible. A disk that is not
// found, or one without a primary partition that may be set active, answers true, so that the copy
// job's Finish does not offer a choice that cannot be carried out.
bool DiskHasActivePartition(std::uint32_t diskNumber) {
  DRIVE_INFO* disk = nullptr;
  if (FindDiskByNumber(&disk, diskNumber) != ZK_OK || !disk) return true;
  if (FindActivePrimaryPartition(disk)) return true;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (GetPiKind(p) == PI_KIND_PRIMARY && (p->flags & PI_LEGAL_SET_ACTIVE)) return false;
  return true;
}

ZKRESULT WipeDiskSector0(std::uint32_t diskNumber) {
  DRIVE_INFO* disk = nullptr;
  if (FindDiskByNumber(&disk, diskNumber) != ZK_OK || !disk) return ERR_BAD_DRIVE_NUMBER;
  std::uint8_t zeros[512] = {};
  const ZKRESULT rc = phyWrite(disk, 0, zeros, 1);
  // The signature in the record is cleared only after the write succeeded, so that it keeps
  // matching the sector.
  if (rc == ZK_OK) disk->SetNtSignature(0);
  return rc;
}

namespace {

// The least size a FAT volume keeps when it shrinks without changing its type or cluster size:
// its system area and the least cluster count of its type; a FAT12 volume keeps its size. 0 for
// another file system or a boot sector that cannot be read.
std::uint32_t FatTypeLeast(PI* pi) {
  if (pi->fsCode != FS_FAT && pi->fsCode != FS_FAT32) return 0;
  std::uint8_t bs[512];
  if (phyRead(pi->disk, pi->startSector, bs, 1) != ZK_OK) return 0;
  const std::uint32_t bytes = zk::LoadLE16(bs + 11), cluster = bs[13];
  if (bytes == 0 || cluster == 0) return 0;
  // FAT32 leaves the 16-bit FAT size at 0 and uses the 32-bit field instead; the total sector
  // count below falls back in the same way.
  const std::uint32_t fat = zk::LoadLE16(bs + 22) ? zk::LoadLE16(bs + 22) : zk::LoadLE32(bs + 36);
  const std::uint32_t total = zk::LoadLE16(bs + 19) ? zk::LoadLE16(bs + 19) : zk::LoadLE32(bs + 32);
  // Reserved sectors, all FAT copies, and the root directory at 32 bytes an entry rounded up to
  // whole sectors. With 1 reserved sector, 2 FATs of 200 and 512 root entries in 512-byte sectors
  // this is 1 + 400 + 32 = 433.
  const std::uint64_t firstData =
      zk::LoadLE16(bs + 14) + std::uint64_t{bs[16]} * fat + (zk::LoadLE16(bs + 17) * 32u + bytes - 1) / bytes;
  // Keeps the unsigned subtraction below from wrapping on an inconsistent boot sector.
  if (firstData >= total) return 0;
  const std::uint64_t clusters = (total - firstData) / cluster;
  if (clusters < 4085) return pi->sectorCount;
  // The cluster count decides the FAT type, so 4085 is the floor for FAT16 and 65525 for FAT32. A
  // FAT16 volume with 8 sectors a cluster and data from sector 433 keeps at least 433 + 4085 * 8 =
  // 33113 sectors.
  const std::uint64_t least = firstData + std::uint64_t{clusters < 65525 ? 4085u : 65525u} * cluster;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(least, pi->sectorCount));
}

}  // namespace

// Fills needs with one entry for each list item, in list order, even when the answer is a refusal;
// the copy job reads them by item index. A missing target or list answers ZK_OK with needs empty.
ZKRESULT CheckShrunkFit(PI* target, SELECTED_PARTITION* list, std::vector<std::uint64_t>* needs, bool keepSizes) {
  needs->clear();
  if (!target || !target->disk || !list) return ZK_OK;
  DRIVE_INFO* disk = target->disk;
  // At least 1, because the rounding below divides by it.
  const std::uint32_t unit = std::max<std::uint32_t>(PlacementCylinder(disk), 1);
  const std::uint32_t track = PlacementTrack(disk);
  std::uint64_t total = 0;
  for (SELECTED_PARTITION* s = list; s; s = s->next) {
    PI* pi = s->record;
    // The full size is the starting point and stays for kept sizes, unformatted partitions and
    // file systems that cannot be imaged.
    std::uint32_t least = pi ? pi->sectorCount : 0;
    const std::uint32_t fatLeast = pi && !keepSizes ? FatTypeLeast(pi) : 0;
    if (!keepSizes && pi && IsImageableFsType(pi->fsCode) && pi->fsCode != FS_UNFORMATTED) {
      COPY_SIZE_QUERY query;
      query.pi = pi;
      query.showWait = true;
      // The copy keeps the file system's kind: below the smallest size a FAT volume's resize
      // allows (its type's least cluster count) the copy would fail after the target was emptied.
      // Other file systems shrink on the fly as a restore does, down to the room their used
      // blocks take, without the working room an in-place resize leaves them.
      std::uint32_t sectors = GetMinCopySects(query);
      PARTITION_LIMITS* limits = nullptr;
      if (fatLeast != 0 && enGetResizeLimits(pi, &limits, 0) == ZK_OK && limits)
        sectors = std::max(sectors, limits->GetMinSize());
      // The limits object belongs to this function once it is handed over; deleting null is
      // harmless when none was asked for.
      delete limits;
      // The largest of the floors applies, but never more than the partition's present size.
      least = std::min(least, std::max<std::uint32_t>({sectors, fatLeast, 1}));
    }
    // A logical partition needs one more track for the extended boot record ahead of it. The sum
    // is then rounded up to whole placement units: 100000 sectors with a track of 63 and a unit of
    // 16065 become 7 units, 112455 sectors.
    const std::uint64_t room = std::uint64_t{least} + (pi && (pi->flags & PI_FLAG_LOGICAL) ? track : 0);
    needs->push_back((room + unit - 1) / unit * unit);
    total += needs->back();
    DbgPrint("CheckShrunkFit: partition at %lu needs at least %lu sectors\n", pi ? pi->startSector : 0,
             static_cast<std::uint32_t>(needs->back()));
  }
  // One track at the start of the disk is not available to partitions; a disk no larger than that
  // has no room at all.
  const std::uint64_t usable = disk->usableSectors > track ? disk->usableSectors - track : 0;
  if (total <= usable) return ZK_OK;
  // Need and shortage round up while the room rounds down, so being a single sector short still
  // shows as 1 MiB missing.
  const std::string text =
      zk::Format(UiTextCp932(keepSizes ? kUiKeptSizesShort : kUiFitShort), static_cast<std::uint32_t>((total + 2047) / 2048),
                 static_cast<std::uint32_t>(usable / 2048), static_cast<std::uint32_t>((total - usable + 2047) / 2048));
  GetUIBridge()->MessageBox(text.c_str(), kNoticeOk, UiTextCp932(UI_ERROR_CAPTION));
  return ERR_JOB_DOES_NOT_FIT;
}

namespace {

constexpr std::uint32_t kUiWrittenUnchecked = 113;
constexpr std::uint32_t kUiTypeChanged = 114;
constexpr std::uint32_t kUiSizeChanged = 115;
constexpr std::uint32_t kUiVolumeShorter = 118;

// Only informs: the answer of the message box is not read, so nothing that goes through here can
// stop a job.
void SayLine(const std::string& text) {
  DbgPrint("%s\n", text);
  GetUIBridge()->MessageBox(text.c_str(), MB_STATUS_ONLY | MB_ICON_INFORMATION);
}

}  // namespace

void SayWrittenUnchecked(std::uint32_t start) { SayLine(zk::Format(UiTextCp932(kUiWrittenUnchecked), start)); }

void SayTypeChanged(std::uint32_t start, std::uint8_t before, std::uint8_t after) {
  if (before != after)
    SayLine(zk::Format(UiTextCp932(kUiTypeChanged), start, std::uint32_t{before}, std::uint32_t{after}));
}

// Unlike the other notices this one can end the job: with a user present, any answer but Yes gives
// ERR_USER_CANCELLED, which the caller has to pass on. Without one, the change is reported and the
// job goes on.
ZKRESULT TellClusterSizeChange(std::uint32_t start, std::uint32_t sectors, std::uint32_t before, std::uint32_t after) {
  if (before == after) return ZK_OK;
  const std::string text = zk::Format(
      "the FAT volume at sector %u does not keep its clusters of %u bytes in %u sectors: it gets clusters of %u bytes",
      start, before, sectors, after);
  if (!enops::Interactive()) {
    SayLine(text);
    return ZK_OK;
  }
  DbgPrint("%s\n", text);
  const std::uint32_t answer =
      GetUIBridge()->MessageBox((text + "; go on?").c_str(), MB_BUTTON_YES | MB_BUTTON_NO | MB_ICON_QUESTION);
  return answer == MB_ANSWER_YES ? ZK_OK : ERR_USER_CANCELLED;
}

// Silent when the size is unchanged, so callers can pass both sizes without comparing them first.
void SaySizeChanged(std::uint32_t start, std::uint32_t before, std::uint32_t after) {
  if (before != after) SayLine(zk::Format(UiTextCp932(kUiSizeChanged), start, before, after));
}

// Does not compare the two sizes itself; the caller decides that the volume is shorter. A 64-bit
// count beyond the 32-bit range is shown as 4294967295 instead of being cut to its low bits.
void SayVolumeShorter(std::uint32_t start, std::uint64_t volumeSectors, std::uint32_t partitionSectors) {
  SayLine(zk::Format(UiTextCp932(kUiVolumeShorter), start,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(volumeSectors, 0xFFFFFFFFu)), partitionSectors));
}
