#include "server/ops/disk_jobs.h"

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/legal_ops.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "server/ops/disk_list_queries.h"
#include "foundation/format.h"
#include "foundation/ui_bridge.h"
#include "server/ops/op_interfaces.h"
#include "server/ops/partition_lookup.h"
#include "server/ops/partition_text.h"

namespace {

constexpr std::uint32_t UI_DISK_DATA_LOST = 13;
constexpr std::uint32_t UI_EXTENDED_LOST = 14;
constexpr std::uint32_t UI_WARNING_CAPTION = 89;
constexpr std::uint32_t kWarnYesNo = MB_ICON_WARNING | MB_DEFAULT_NO | MB_BUTTON_YES | MB_BUTTON_NO;

ZKRESULT NotAvailable(const char* name) {
  DbgPrint("%s: not available\n", name);
  return ERR_OP_NOT_AVAILABLE;
}

// The last logical partition of the disk (not an EPBR placeholder, not free space), or null.
PI* LastLogical(DRIVE_INFO* disk) {
  PI* last = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (GetPiKind(p) == PI_KIND_LOGICAL) last = p;
  return last;
}

}  // namespace

ZKRESULT DeletePartitionByNumber(std::uint32_t n) {
  PI* pi = nullptr;
  const ZKRESULT rc = FindPartitionByIndex(n, &pi);
  if (rc != ZK_OK) return rc;
  if (!pi) return ERR_PARTITION_NOT_FOUND;
  if (pi->fsCode == FS_FREE) return ZK_OK;
  return GetEngineServices()->Delete(pi, 0);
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
    rc = GetEngineServices()->Delete(logical, 0);
    if (rc != ZK_OK) return rc;
  }
  // The records were rebuilt by the deletions: the extended partition is looked up again.
  return disk->extendedPi ? GetEngineServices()->Delete(disk->extendedPi, 0) : ZK_OK;
}

ZKRESULT DeleteAllPartitions(std::uint32_t diskNumber, std::uint32_t confirm) {
  DRIVE_INFO* disk = nullptr;
  ZKRESULT rc = FindDiskByNumber(&disk, diskNumber);
  if (rc != ZK_OK) return rc;
  if (confirm && GetPartitionCount(diskNumber, false, false) != 0) {
    const std::string text = zk::Format(UiTextCp932(UI_DISK_DATA_LOST), diskNumber);
    if (GetUIBridge()->MessageBox(text.c_str(), kWarnYesNo, UiTextCp932(UI_WARNING_CAPTION)) != MB_ANSWER_YES)
      return ERR_USER_CANCELLED;
  }
  if ((rc = DeleteLogicalPartitions(diskNumber, 0)) != ZK_OK) return rc;
  // Every deletion rebuilds the disk's records: the walk starts again from the first each time,
  // and a record that survives its deletion ends it.
  for (;;) {
    PI* victim = nullptr;
    for (PI* p = disk->firstPi; p && !victim; p = p->next)
      if (GetPiKind(p) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) victim = p;
    if (!victim) break;
    const std::uint32_t start = victim->startSector;
    if ((rc = GetEngineServices()->Delete(victim, 0)) != ZK_OK) return rc;
    for (PI* p = disk->firstPi; p; p = p->next)
      if ((GetPiKind(p) & (PI_KIND_PRIMARY | PI_KIND_EXTENDED)) && p->startSector == start) return ERR_PARTITION_NOT_FOUND;
  }
  return SwitchIsSet(SW_WFS) ? WipeDiskSector0(diskNumber) : ZK_OK;
}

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
  if (rc == ZK_OK) disk->SetNtSignature(0);
  return rc;
}

ZKRESULT HideNetWareMirrorSet(PI*) { return NotAvailable("HideNetWareMirrorSet"); }

ZKRESULT RunDiskToDiskCopy(CFSDiskOperation*, JobStatus**) { return NotAvailable("RunDiskToDiskCopy"); }
