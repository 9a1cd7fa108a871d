#include "disk/disk_model_hooks.h"

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "foundation/debug_log.h"

ZKRESULT MarkSystemPartition() { return ZK_OK; }
ZKRESULT RegisterNetWareVolumes() { return ZK_OK; }

ZKRESULT RemoteDiskRead(DRIVE_INFO* disk, std::uint32_t, void*, std::uint32_t) {
  DbgPrint("RemoteDiskRead: remote disks are not available (disk %u)\n", disk->diskNumber);
  return ERR_READ_FAULT;
}

ZKRESULT RemoteDiskWrite(DRIVE_INFO* disk, std::uint32_t, const void*, std::uint32_t) {
  DbgPrint("RemoteDiskWrite: remote disks are not available (disk %u)\n", disk->diskNumber);
  return ERR_WRITE_FAULT;
}
