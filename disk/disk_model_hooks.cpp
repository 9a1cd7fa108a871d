#include "disk/disk_model_hooks.h"

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "foundation/debug_log.h"

ZKRESULT BuildDiskModel(DRIVE_INFO* disk, std::uint32_t) {
  DbgPrint("BuildDiskModel: partition model not available; disk %u gets no partition records\n", disk->diskNumber);
  return ZK_OK;
}

ZKRESULT FinishDiskModels() { return ZK_OK; }
ZKRESULT MarkSystemPartition() { return ZK_OK; }
ZKRESULT RegisterNetWareVolumes() { return ZK_OK; }
void DeleteDiskPis(DRIVE_INFO* disk) { disk->firstPi = nullptr; }
void CloseAllPartitionHandles() {}
bool IsRebootPending() { return false; }
