/*
 * Walks the open disks that share the given disk's host address, the NetWare partitions on them
 * and the segments of each, and stops at the first segment whose name is equal byte for byte. A
 * null argument or a failed disk list gives the same null as a name nobody holds.
 */
#include "engine/fs/netware/nw_volume_names.h"

#include <cstring>
#include <string_view>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"

PI* nwFindVolumeOnHost(const char* name, const DRIVE_INFO* hostDisk, std::uint64_t skipStart, std::uint64_t skipEnd) {
  if (!name || !hostDisk) return nullptr;
  DRIVE_INFO* disks = nullptr;
  if (zkGetDiskList(&disks) != ZK_OK) return nullptr;
  const auto hostOf = [](const DRIVE_INFO* disk) {
    const char* text = disk->remoteAddress[0] ? disk->remoteAddress : kNwLocalHost;
    return std::string_view(text, strnlen(text, 15));
  };
  const std::string_view host = hostOf(hostDisk);
  for (DRIVE_INFO* disk = disks; disk; disk = disk->next) {
    if (hostOf(disk) != host) continue;
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      if (pi->fsCode != FS_NETWARE) continue;
      const std::uint64_t end = std::uint64_t{pi->startSector} + pi->sectorCount;
      // The end is exclusive: with the range 100 to 200, a partition at 150 of 50 sectors is
      // skipped, one of 51 is looked at.
      if (disk == hostDisk && pi->startSector >= skipStart && end <= skipEnd) continue;
      for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
        char segment[16];
        s->getName(segment);
        if (std::strcmp(segment, name) == 0) return pi;
      }
    }
  }
  return nullptr;
}
