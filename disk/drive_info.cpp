/*
 * Holds the linked list of disks, manages the sector cache that each disk owns, and turns sector
 * numbers into disk geometry. The default cache size is read only in the constructor, so a later
 * change does not reach existing disks.
 */
#include "disk/drive_info.h"

#include <atomic>
#include <cstring>

#include "disk/disk_model_hooks.h"
#include "disk/pi.h"
#include "disk/sector_cache.h"

namespace {

std::atomic<std::uint32_t> g_defaultCacheSlots{0};
std::atomic<std::uint32_t> g_defaultCacheWays{4};
DRIVE_INFO* g_diskList = nullptr;

}  // namespace

void SetDefaultSectorCache(std::uint32_t slots, std::uint32_t ways) {
  g_defaultCacheSlots = slots;
  g_defaultCacheWays = ways;
}

DRIVE_INFO::DRIVE_INFO() {
  std::memcpy(remoteAddress, kNoRemoteAddress, sizeof(kNoRemoteAddress));
  // Zero slots, the initial default, leaves the disk without a cache.
  if (std::uint32_t slots = g_defaultCacheSlots.load()) sectorCache = new SECTOR_CACHE(slots, g_defaultCacheWays.load());
}

DRIVE_INFO::~DRIVE_INFO() { DeleteSectorCache(); }

ZKRESULT DRIVE_INFO::SetSectorCache(std::uint32_t slots, std::uint32_t ways) {
  DeleteSectorCache();
  sectorCache = new SECTOR_CACHE(slots, ways);
  return sectorCache ? ZK_OK : ERR_OUT_OF_MEMORY;
}

void DRIVE_INFO::DeleteSectorCache() {
  delete sectorCache;
  sectorCache = nullptr;
}

DRIVE_INFO*& DiskListHead() { return g_diskList; }

ZKRESULT zkGetDiskList(DRIVE_INFO** head) {
  if (head) *head = g_diskList;
  return ZK_OK;
}

ZKRESULT zkGetDiskListEx(DRIVE_INFO** head, std::uint32_t) { return zkGetDiskList(head); }

ZKRESULT RemoveDisk(DRIVE_INFO* disk) {
  // link addresses the pointer that leads to the current disk, either the list head or a next
  // field, so removing the first disk needs no special case.
  for (DRIVE_INFO** link = &g_diskList; *link; link = &(*link)->next) {
    if (*link != disk) continue;
    *link = disk->next;
    // Must precede the delete, because the call takes the disk itself.
    DeleteDiskPis(disk);
    delete disk;
    return ZK_OK;
  }
  return ERR_BAD_POINTER;
}

bool IsDiskRemote(std::uint32_t position) {
  DRIVE_INFO* d = g_diskList;
  for (std::uint32_t i = 0; d && i < position; ++i) d = d->next;
  return d && (d->flags & DRIVE_FLAG_REMOTE);
}

bool IsRemoteDisk(const PI* pi) { return pi && pi->disk && (pi->disk->flags & DRIVE_FLAG_REMOTE); }

// A zero in the table geometry counts as 1, which avoids dividing by zero. With 63 sectors per
// track and 255 heads, sector 16128 is track 256, giving cylinder 1, head 1, sector 1.
void LbaToChs(std::uint32_t sector, const DRIVE_INFO* disk, std::uint32_t* cylinder, std::uint16_t* head,
              std::uint16_t* sectorOut) {
  const std::uint32_t spt = disk->tableSectorsPerTrack ? disk->tableSectorsPerTrack : 1;
  const std::uint32_t heads = disk->tableHeads ? disk->tableHeads : 1;
  if (sectorOut) *sectorOut = static_cast<std::uint16_t>(sector % spt + 1);
  if (head) *head = static_cast<std::uint16_t>((sector / spt) % heads);
  if (cylinder) *cylinder = sector / spt / heads;
}

std::uint32_t PlacementTrack(const DRIVE_INFO* disk) {
  return (disk->flags & DRIVE_FLAG_FREE_LAYOUT) ? kMiBSectors : disk->sectorsPerTrack;
}

std::uint32_t PlacementCylinder(const DRIVE_INFO* disk) {
  return (disk->flags & DRIVE_FLAG_FREE_LAYOUT) ? kMiBSectors : std::uint32_t{disk->heads} * disk->sectorsPerTrack;
}

// An end equal to the limit is not past it; a null disk gives false.
bool EndsPastBootCylinders(const DRIVE_INFO* disk, std::uint64_t end) {
  return disk && !(disk->flags & DRIVE_FLAG_FREE_LAYOUT) && end > disk->chsLimitSectors;
}
