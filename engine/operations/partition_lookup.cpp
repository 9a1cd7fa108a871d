/*
 * Translates partition numbers into entries of the disk list and decides from sector counts
 * whether chosen partitions can be copied into a target. A number over all disks is split into a
 * disk and an index by walking the list, and that pair leads to the PI record. A selection becomes
 * a linked list pointing at such records, which the space check works on. Numbers are counted
 * afresh on each call, so they hold only while the disk list stays unchanged.
 */
#include "engine/operations/partition_lookup.h"

#include <cstring>
#include <new>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/format.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/op_object.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"

namespace {

constexpr std::uint32_t UI_ERROR_CAPTION = 37;
constexpr std::uint32_t UI_ONE_DECIMAL = 40;
constexpr std::uint32_t UI_NO_ROOM = 42;
constexpr std::uint32_t UI_SHRINK_WITH_RESIZE = 100;
constexpr std::uint32_t UI_SIX_ONE = 101;
constexpr std::uint32_t kSpaceBoxFlags = 0x10001001;
constexpr std::uint32_t kResizeOptions = 14;

MIN_COPY_SECTS_SOURCE g_minCopy = nullptr;
RESIZE_MIN_SOURCE g_resizeMin = nullptr;
RESIZE_OPTIONS_DIALOG g_resizeDialog = nullptr;

const char* Ui(std::uint32_t id) { return UiTextCp932(id); }

// Rounds through the text of a format from the UI texts, as the sizes are shown.
double RoundThrough(std::uint32_t formatId, double mb) {
  double v = 0;
  const std::string text = zk::Format(Ui(formatId), mb);
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  return ParseLocalizedNumber(p, &v) ? v : RoundToTenth(mb);
}

// Locate counts with both flags on, so an index from there fits only a walk that also admits free
// space and the extended container.
bool Counted(const PI* pi, bool includeExtended, bool includeFree) {
  if (pi->fsCode == FS_EPBR) return false;
  if (pi->fsCode == FS_FREE) return includeFree;
  if (pi->fsCode == FS_EXTENDED) return includeExtended;
  return true;
}

std::uint32_t CountOnDisk(const DRIVE_INFO* d) {
  std::uint32_t count = 0;
  for (const PI* pi = d->firstPi; pi; pi = pi->next)
    if (Counted(pi, true, true)) ++count;
  return count;
}

// Walks the disks to the one that holds global number n.
bool Locate(std::uint32_t n, std::uint32_t* disk, std::uint32_t* index) {
  if (n == 0) return false;
  DRIVE_INFO* d = nullptr;
  zkGetDiskList(&d);
  for (std::uint32_t number = 1; d; d = d->next, ++number) {
    const std::uint32_t count = CountOnDisk(d);
    if (n <= count) {
      *disk = number;
      *index = n;
      return true;
    }
    // With 3 counted entries on disk 1 and 4 on disk 2, number 5 exceeds 3, becomes 2 here and is
    // answered as disk 2, index 2.
    n -= count;
  }
  return false;
}

}  // namespace

void SetMinCopySectsSource(MIN_COPY_SECTS_SOURCE source) { g_minCopy = source; }
void SetResizeMinSource(RESIZE_MIN_SOURCE source) { g_resizeMin = source; }
void SetResizeOptionsDialog(RESIZE_OPTIONS_DIALOG dialog) { g_resizeDialog = dialog; }
RESIZE_OPTIONS_DIALOG GetResizeOptionsDialog() { return g_resizeDialog; }

bool IsImageableFsType(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_FAT32: return true;
    case FS_NETWARE: return IsNetWareSupportOn();
    default: return false;
  }
}

// 512 bytes is less than a whole KB and comes back as 512 itself; the largest real KB figure is
// 128, so the two cannot be confused.
std::uint32_t ClusterSizeToKB(std::uint32_t bytes) {
  switch (bytes) {
    case 512: return 512;
    case 1024: case 2048: case 4096: case 8192: case 16384: case 32768: case 65536: case 131072: return bytes / 1024;
    default: return 0;
  }
}

std::uint32_t GetDiskOfPartition(std::uint32_t n) {
  std::uint32_t disk = 0, index = 0;
  return Locate(n, &disk, &index) ? disk : 0;
}

std::uint16_t GetPartitionIndexOnDisk(std::uint32_t n) {
  std::uint32_t disk = 0, index = 0;
  return Locate(n, &disk, &index) ? static_cast<std::uint16_t>(index) : 0;
}

ZKRESULT FindDiskByNumber(DRIVE_INFO** out, std::uint32_t n) {
  DRIVE_INFO* d = nullptr;
  const ZKRESULT rc = zkGetDiskList(&d);
  if (rc != ZK_OK) return rc;
  for (; d; d = d->next) {
    // diskNumber counts from 0 and n from 1; without the test for 0, n - 1 would wrap to
    // 0xFFFFFFFF.
    if (n != 0 && d->diskNumber == n - 1) {
      if (out) *out = d;
      return ZK_OK;
    }
  }
  return ERR_BAD_DRIVE_NUMBER;
}

// Disk 0 means that index is a number over all disks. An index or a disk past the end still
// answers ZK_OK and leaves the outputs untouched, so a caller must preset its pointer to null and
// test it.
ZKRESULT FindPartition(std::uint32_t disk, std::uint32_t index, PI** outPi, UI_PARTITION_INFO* outRecord,
                       bool includeExtended, bool includeFree) {
  if (disk == 0) {
    const std::uint32_t n = index;
    disk = GetDiskOfPartition(n);
    index = GetPartitionIndexOnDisk(n);
  }
  if (disk == 0) return ERR_PARTITION_NOT_FOUND;
  DRIVE_INFO* d = nullptr;
  const ZKRESULT rc = zkGetDiskList(&d);
  if (rc != ZK_OK) {
    GetUIBridge()->ShowMessage(rc, MSG_TYPE_ERROR);
    return rc;
  }
  for (std::uint32_t number = 1; d && number < disk; ++number) d = d->next;
  if (!d) return ZK_OK;
  std::uint32_t count = 0;
  for (PI* pi = d->firstPi; pi; pi = pi->next) {
    if (!Counted(pi, includeExtended, includeFree)) continue;
    if (++count != index) continue;
    if (outPi) *outPi = pi;
    FillUiPartitionRecord(pi, outRecord);
    return ZK_OK;
  }
  return ZK_OK;
}

// For a number that no disk holds both lookups give 0; FindPartition then tries index 0, which
// Locate refuses, and answers ERR_PARTITION_NOT_FOUND.
ZKRESULT FindPartitionByIndex(std::uint32_t n, PI** outPi) {
  return FindPartition(GetDiskOfPartition(n), GetPartitionIndexOnDisk(n), outPi, nullptr, true, true);
}

// Nodes are appended through tail, in the order of the partition numbers. An error part way leaves
// the nodes made so far in *list, for the caller to release with FreeSelectedPartitionList.
ZKRESULT BuildSelectedPartitionList(CPartitionSelect* selection, SELECTED_PARTITION** list) {
  if (!list) return ERR_BAD_POINTER;
  *list = nullptr;
  if (!selection || !selection->GetInfo()) return ERR_BAD_POINTER;
  CFSInfo* info = selection->GetInfo();
  SELECTED_PARTITION** tail = list;
  const std::uint32_t last = info->GetLastPartition();
  // The test for 0 ends the loop when ++n wraps after a last number of 0xFFFFFFFF.
  for (std::uint32_t n = info->GetFirstPartition(); n <= last && n != 0; ++n) {
    if (!selection->IsSelected(n)) continue;
    ZKRESULT rc = info->SetCurrentPartition(n);
    if (rc != ZK_OK) return rc;
    PI* pi = nullptr;
    // The volumes that a volume-set listing numbers after the partitions lie on no one disk: their
    // nodes carry the volume's name and no record.
    auto* disks = dynamic_cast<CFSDiskInfo*>(info);
    const bool volume = disks != nullptr && disks->IsVolume();
    if (!volume) {
      rc = FindPartition(info->GetDiskOfPartition(n), GetPartitionIndexOnDisk(n), &pi, nullptr, true, true);
      if (rc != ZK_OK) return rc;
      if (!pi || pi->fsCode == FS_EXTENDED || pi->fsCode == FS_FREE) continue;
    }
    void* block = nullptr;
    if (zkGetMemory(sizeof(SELECTED_PARTITION), &block) != ZK_OK || !block) return ERR_OUT_OF_MEMORY;
    auto* node = static_cast<SELECTED_PARTITION*>(block);
    std::memset(node, 0, sizeof *node);
    if (volume) {
      info->GetLabel(node->volumeName, sizeof node->volumeName);
      node->volumeName[sizeof node->volumeName - 1] = '\0';
    } else {
      node->record = pi;
      node->selectedSizeMB = selection->GetSelectedSize(n);
    }
    *tail = node;
    tail = &node->next;
  }
  return ZK_OK;
}

void FreeSelectedPartitionList(SELECTED_PARTITION** list) {
  if (!list) return;
  for (SELECTED_PARTITION* node = *list; node;) {
    SELECTED_PARTITION* next = node->next;
    zkFreeMemory(node);
    node = next;
  }
  *list = nullptr;
}

bool IsNotInList(const PI* pi, const SELECTED_PARTITION* list) {
  for (; list; list = list->next)
    if (list->record == pi) return false;
  return true;
}

// Charges one track per partition, less one when the container already holds an EPBR entry: 3
// partitions at 63 sectors per track then cost 2 * 63 / 2048, about 0.06 MB. If the container's
// entry is not found, outMB is not written, so callers preset it.
ZKRESULT GetTableTrackOverheadMB(const PI* pi, std::uint32_t count, double* outMB) {
  if (!pi || !pi->disk || !outMB) return ERR_BAD_POINTER;
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t spt = disk->sectorsPerTrack;
  std::uint32_t tracks = count;
  if (disk->extendedPi) {
    PI* ext = FindPi(disk->firstPi, 0, 0xFFFFFFFF, PI_KIND_EXTENDED | PI_KIND_FIRST_OF);
    if (!ext) return ZK_OK;
    const std::uint32_t lastSector = ext->startSector + ext->sectorCount - 1;
    if (count > 0 && FindPi(disk->firstPi, ext->startSector, lastSector, PI_KIND_EPBR)) tracks = count - 1;
  }
  *outMB = static_cast<double>(tracks) * spt / 2048.0;
  return ZK_OK;
}

// The figure is written even when the installed source fails, so a caller that ignores the code,
// as CheckCopySpace does, still gets a value.
ZKRESULT GetMinCopyMB(PI* pi, double* outMB) {
  if (!pi || !outMB) return ERR_BAD_POINTER;
  std::uint32_t sectors = pi->sectorCount;
  ZKRESULT rc = ZK_OK;
  if (g_minCopy) rc = g_minCopy(pi, &sectors);
  *outMB = RoundThrough(UI_SIX_ONE, sectors / 2048.0);
  return rc;
}

ZKRESULT GetPartitionMinSizeMB(PI* pi, double* outMB) {
  if (!pi || !outMB) return ERR_BAD_POINTER;
  std::uint32_t sectors = pi->sectorCount;
  ZKRESULT rc = ZK_OK;
  switch (pi->fsCode) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_FAT32:
      if (g_resizeMin) {
        std::uint32_t minSectors = 0;
        bool have = false;
        rc = g_resizeMin(pi, &minSectors, &have);
        if (have) sectors = minSectors;
      }
      break;
    default: break;
  }
  double mb = sectors / 2048.0;
  const double usedMB = static_cast<double>(pi->usedSectors / 2048);
  if (usedMB > mb) mb = usedMB;
  *outMB = RoundThrough(UI_SIX_ONE, mb);
  return rc;
}

// interactive gates just the resize dialog; the message boxes about missing room appear either
// way.
ZKRESULT CheckCopySpace(PI* target, SELECTED_PARTITION* list, std::int32_t* resizeChoice, bool interactive) {
  if (!target) return ERR_BAD_POINTER;
  if (GetFeatureInt("DLFeatures", "ShowResizeOptionsDialog", 0) != 0) interactive = false;
  std::uint32_t options = kResizeOptions;
  double available = target->sectorCount / 2048.0, need = 0, sum = 0;
  std::uint32_t nodes = 0, logicalNodes = 0;
  bool anyImageable = false;
  for (SELECTED_PARTITION* node = list; node; node = node->next) {
    ++nodes;
    PI* pi = node->record;
    if (pi && (pi->flags & PI_FLAG_LOGICAL)) ++logicalNodes;
    const std::uint8_t fs = pi ? pi->fsCode : FS_NETWARE;
    // A node without a record counts as NetWare. One file system that cannot be imaged clears bit
    // 2 for the whole list, taking the options from 14 to 12.
    if (IsImageableFsType(fs)) anyImageable = true;
    else options &= ~2u;
    const double size = RoundThrough(UI_ONE_DECIMAL, (pi ? pi->sectorCount : 0) / 2048.0);
    const double chosen = node->selectedSizeMB;
    double part = chosen;
    if (!(chosen >= size || !anyImageable) && pi) GetMinCopyMB(pi, &part);
    // need works out as the largest sum of the earlier chosen sizes and the current part. Chosen
    // sizes 100 and 50 with smallest copies 40 and 30 give 40, then 100 + 30 = 130, while sum
    // reaches 150.
    if (need != 0 && need - sum < part) need = need + part - (need - sum);
    else if (need == 0) need = part;
    sum += chosen;
  }
  double overhead = 0;
  if (target->flags & PI_FLAG_LOGICAL) {
    if (GetTableTrackOverheadMB(target, nodes, &overhead) == ZK_OK) available -= overhead;
  } else if (logicalNodes > 0 && target->disk && !target->disk->extendedPi) {
    if (GetTableTrackOverheadMB(target, logicalNodes, &overhead) == ZK_OK) available -= overhead;
  }
  // All three figures go through the same format, so that a difference too small to be displayed
  // cannot decide the comparison.
  available = RoundThrough(UI_ONE_DECIMAL, available);
  need = RoundThrough(UI_ONE_DECIMAL, need);
  sum = RoundThrough(UI_ONE_DECIMAL, sum);

  ZKRESULT rc = ZK_OK;
  if (need > available) {
    // A single partition may still pass: 500 MB chosen whole, with 400 MB available and a smallest
    // copy of 300 MB, gives no error. Several partitions are refused at once, as is a lone volume
    // without a record.
    if (nodes == 1) {
      double m = 0;
      if (list->record) GetMinCopyMB(list->record, &m);
      if (!list->record || m > available) {
        GetUIBridge()->MessageBox(Ui(UI_NO_ROOM), kSpaceBoxFlags, Ui(UI_ERROR_CAPTION));
        rc = ERR_NO_SPACE_FOR_PARTITIONS;
      }
    } else {
      GetUIBridge()->MessageBox(Ui(UI_SHRINK_WITH_RESIZE), kSpaceBoxFlags, Ui(UI_ERROR_CAPTION));
      rc = ERR_NO_SPACE_FOR_PARTITIONS;
    }
  } else if (available > sum && anyImageable && interactive) {
    std::int32_t choice = resizeChoice ? *resizeChoice : 0;
    if (g_resizeDialog) g_resizeDialog(&choice, options);
    if (resizeChoice) *resizeChoice = choice;
    // The choice is handed back before this test, so the caller sees the -1 as well.
    if (choice == -1) rc = ERR_USER_CANCELLED;
  }
  // The no-space code has already had its own box above; showing it here would tell the user
  // twice.
  if (rc != ZK_OK && rc != ERR_NO_SPACE_FOR_PARTITIONS) GetUIBridge()->ShowMessage(rc, MSG_TYPE_ERROR);
  return rc;
}
