/*
 * Answers counts and sizes by walking linked lists: disks through next, and each disk's partition
 * records from firstPi. Each query that takes a disk number fetches the list head afresh through
 * DiskList, which turns a failed query into a bridge message and an empty list. Callers therefore
 * handle failure and no disks alike. Nothing is cached between calls.
 */
#include "server/ops/disk_list_queries.h"

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/ui_bridge.h"
#include "server/ops/op_object.h"

namespace {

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
  if (n == 0) return nullptr;
  for (; head && n > 1; --n) head = head->next;
  return head;
}

// The flags add 0 or 1 per record. A chain of one FS_EPBR, one FS_EXTENDED, two ordinary records
// and one FS_FREE gives 4 with both flags set and 2 with neither.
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

}  // namespace

std::uint32_t GetDiskCount() {
  std::uint32_t count = 0;
  for (DRIVE_INFO* d = DiskList(); d; d = d->next) ++count;
  return count;
}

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

std::uint32_t GetGlobalPartitionIndex(std::uint32_t disk, std::uint32_t index) {
  DRIVE_INFO* d = DiskList();
  // Both flags are true because global numbers include the container and free space. With 4 and 3
  // counted records on disks 1 and 2, index 2 of disk 3 becomes 9.
  for (std::uint32_t before = 1; before < disk && d; ++before, d = d->next) index += CountRecords(d, true, true);
  return index;
}

double GetDiskSizeMB(std::uint32_t disk, std::uint32_t flag) {
  const DRIVE_INFO* d = NthDisk(DiskList(), disk);
  if (!d) return 0.0;
  // Widening the cylinders first keeps the whole product in 64 bits. For 1024 x 255 x 63 it is
  // 16450560 sectors, and 2048 sectors to the MB gives 8032.5.
  const std::uint64_t sectors =
      flag != 0 ? d->usableSectors : std::uint64_t{d->cylinders} * d->heads * d->sectorsPerTrack;
  return static_cast<double>(sectors) / 2048.0;
}

ZKRESULT GetDiskChsLimitMB(std::uint32_t disk, double* outMB) {
  if (!outMB) return ERR_BAD_POINTER;
  *outMB = 0.0;
  const DRIVE_INFO* d = NthDisk(DiskList(), disk);
  if (!d) return ERR_BAD_DRIVE_NUMBER;
  *outMB = d->chsLimitSectors / 2048.0;
  return ZK_OK;
}

PI* FindActivePrimaryPartition(DRIVE_INFO* disk) {
  for (PI* pi = disk ? disk->firstPi : nullptr; pi; pi = pi->next)
    if ((pi->flags & PI_FLAG_ACTIVE) && !(pi->flags & PI_FLAG_LOGICAL)) return pi;
  return nullptr;
}

ZKRESULT CheckDomainController(PI* pi, bool* isController) {
  if (isController) *isController = false;
  DbgPrint("CheckDomainController: file-system layer not available (partition at %lu)\n", pi ? pi->startSector : 0u);
  return ERR_UNSUPPORTED_REQUEST;
}
