// Stand-ins of the services in image_job_standins.h that are not part of the engine yet. The store
// of the first track is small and has no other owner's state: it is the real one.
#include "engine/operations/image_job_standins.h"

#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"
#include "imagestore/part_store.h"
#include "server/ops/engine_services.h"

namespace {

ZKRESULT NotLinked(const char* name) {
  DbgPrint("\n%s: not available in this engine\n", name);
  return ERR_LAYER_NOT_AVAILABLE;
}

}  // namespace

ZKRESULT RetrievePartition(PI*, PartStore*, std::uint32_t, std::uint32_t) { return NotLinked("RetrievePartition"); }
ZKRESULT zkRetrieveMbr(DRIVE_INFO*, PartStore*) { return NotLinked("zkRetrieveMbr"); }

ZKRESULT zkStoreMbr(DRIVE_INFO* disk, PartStore* store) {
  if (!disk || !store) return ERR_INVALID_PARAMETER;
  ZKRESULT r = store->CreateMbrStream();
  if (r == ZK_OK) {
    const std::uint32_t sectors = disk->sectorsPerTrack ? disk->sectorsPerTrack : 1;
    std::vector<std::uint8_t> track(std::size_t{sectors} * 512);
    r = phyRead(disk, 0, track.data(), sectors);
    if (r == ZK_OK) r = store->WriteStream(track.data(), static_cast<std::uint32_t>(track.size()));
    const ZKRESULT closed = store->CloseStream();
    if (r == ZK_OK) r = closed;
  }
  if (r != ZK_OK) DbgPrint("zkStoreMbr failed with error code %lu.\n", r);
  return r;
}

std::uint32_t GetImageMinSectsByIndex(PartStore* store, std::uint32_t number) {
  if (!store || number == 0 || store->OpenPartition(number - 1) != 0) return 0;
  const std::uint32_t sectors = GetImageMinSects(store);
  store->ClosePartition();
  return sectors;
}

ZKRESULT enCheck(PI*, std::uint32_t) { return NotLinked("enCheck"); }
ZKRESULT enGetNoFailResizeLimits(PI*, PARTITION_LIMITS** limits, std::uint32_t) {
  if (limits) *limits = nullptr;
  return NotLinked("enGetNoFailResizeLimits");
}
ZKRESULT enResize(PI*, PARTITION_LIMITS*, std::uint32_t) { return NotLinked("enResize"); }
ZKRESULT enNoFailResize(PI*, PARTITION_LIMITS*, std::uint32_t) { return NotLinked("enNoFailResize"); }
