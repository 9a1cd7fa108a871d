#include "engine/operations/script_entry_points.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/resize_ops.h"
#include "engine/operations/script_reader.h"
#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "imagestore/part_store.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/partition_lookup.h"

namespace {

ZKRESULT GetCreateInfo(PI* freeSpace, SCRIPT_CREATE_INFO* info) {
  EN_CREATE_INFO en;
  if (ZKRESULT r = enGetCreateInfo(freeSpace, &en)) return r;
  info->minimum = en.minimumSize;
  info->usable = en.usableSize;
  info->kinds = en.allowedKinds;
  return ZK_OK;
}

struct LIMITS_DELETER {
  void operator()(PARTITION_LIMITS* l) const { delete l; }
};

// The resize entry points as `zkengine resize` drives them: the limits, the size within them
// brought to a placement unit's end, then the resize. A size that is already the partition's is
// no change and no failure.
ZKRESULT ResizePartition(PI* pi, std::uint32_t sectors) {
  if (!pi) return ERR_INVALID_PARAMETER;
  PARTITION_LIMITS* raw = nullptr;
  ZKRESULT r = enGetResizeLimits(pi, &raw, 0);
  std::unique_ptr<PARTITION_LIMITS, LIMITS_DELETER> limits(raw);
  if (r != ZK_OK) return r;
  if (!limits) return ERR_INVALID_PARAMETER;
  const std::uint32_t size = sectors ? sectors : limits->GetMaxSize();
  if (size < limits->GetMinSize() || size > limits->GetMaxSize()) {
    DbgPrint("script: %lu sectors is outside %lu to %lu\n", size, limits->GetMinSize(), limits->GetMaxSize());
    return ERR_SCRIPT_SIZE_RANGE;
  }
  limits->SetSize(size, 1);
  // Brought to a unit's end, the largest size may lie below the present one: MAX never shrinks.
  if (sectors == 0 && limits->GetSize() <= pi->sectorCount) return ZK_OK;
  r = enResize(pi, limits.get(), 0);
  if (r == ERR_SIZE_UNCHANGED || (r == ZK_OK && !limits->IsChanged())) return ZK_OK;
  return r;
}

// The job flags the image operation starts with, from the same engine switches.
std::uint32_t DefaultJobFlags() {
  std::uint32_t flags = JOB_CHECK;
  if (SwitchIsSet(SW_CAS)) flags |= JOB_ALL_SECTORS;
  if (SwitchIsSet(SW_CBS)) flags |= JOB_BAD_SECTOR_TEST;
  if (SwitchIsSet(SW_IFC)) flags &= ~JOB_CHECK;
  if (SwitchIsSet(SW_RAV)) flags |= JOB_VERIFY_WRITES;
  if (SwitchIsSet(SW_VIP)) flags |= JOB_VERIFY_IMAGE;
  return flags;
}

ZKRESULT Store(const SCRIPT_STORE& request) {
  if (!request.partitions || request.count == 0) return ERR_SCRIPT_NO_PARTITION;
  std::vector<SELECTED_PARTITION> list(request.count);
  for (std::uint32_t i = 0; i < request.count; ++i) {
    list[i] = SELECTED_PARTITION{};
    list[i].record = request.partitions[i];
    list[i].next = i + 1 < request.count ? &list[i + 1] : nullptr;
  }
  const std::uint32_t storeFlags = request.compression == SCRIPT_COMPRESS_LOW    ? PARTSTORE_COMPRESS_A
                                   : request.compression == SCRIPT_COMPRESS_HIGH ? PARTSTORE_COMPRESS_B
                                                                                 : 0;
  return zk::jobs::CreateImage(list.data(), request.imagePath, DefaultJobFlags() & ~JOB_BAD_SECTOR_TEST, storeFlags,
                               request.description, kJobNoSpan, nullptr);
}

struct ENTRY_LIST {
  IMAGE_PARTITION_ENTRY* head = nullptr;
  ~ENTRY_LIST() { zk::jobs::FreeImagePartitionList(&head); }
};

// The chosen partitions of the image, as the restoration job takes them.
ZKRESULT ListImagePartitions(const SCRIPT_RESTORE& request, ENTRY_LIST* list) {
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(request.imagePath, g_mediaChangeCallback, &error);
  if (!store) return error ? static_cast<ZKRESULT>(error) : ERR_SCRIPT_IMAGE_NOT_FOUND;
  const std::uint32_t count = store->GetPartitionCount();
  ZKRESULT r = ZK_OK;
  IMAGE_PARTITION_ENTRY** tail = &list->head;
  for (std::uint32_t n = 1; n <= count && r == ZK_OK; ++n) {
    if (request.imagePartition > 0 && n != static_cast<std::uint32_t>(request.imagePartition)) continue;
    auto* entry = new (std::nothrow) IMAGE_PARTITION_ENTRY;
    if (!entry) {
      r = ERR_OUT_OF_MEMORY;
      break;
    }
    r = zk::jobs::FillImagePartitionEntry(store, n, entry);
    if (r != ZK_OK) {
      delete entry;
      break;
    }
    *tail = entry;
    tail = &entry->next;
  }
  store->Release();
  if (r == ZK_OK && !list->head) r = ERR_SCRIPT_IMAGE_NOT_FOUND;
  return r;
}

// MOST SPACE, through the job's fit: every other partition asks for its stored size and one
// placement unit less a sector (brought down to a unit's end, never less than it had), the
// largest stored one for the room that leaves, less the tables of logical partitions where the
// free space needs them. The fit then scales by no less than 1 and the last one takes the rest.
// False (sizes as stored) when the largest would not grow.
bool GiveRoomToLargest(PI* freeSpace, IMAGE_PARTITION_ENTRY* list) {
  IMAGE_PARTITION_ENTRY* largest = nullptr;
  std::uint32_t logicals = 0;
  for (IMAGE_PARTITION_ENTRY* e = list; e; e = e->next) {
    if (e->partFlags & PART_FLAG_LOGICAL) ++logicals;
    if (!largest || e->storedSizeMB > largest->storedSizeMB) largest = e;
  }
  const double unitMB = (GetPiUnit(freeSpace) - 1) / 2048.0;
  double others = 0;
  for (IMAGE_PARTITION_ENTRY* e = list; e; e = e->next)
    if (e != largest) others += e->storedSizeMB + unitMB;
  double overhead = 0;
  if (logicals && GetTableTrackOverheadMB(freeSpace, logicals, &overhead) != ZK_OK) overhead = 0;
  const double room = static_cast<double>(freeSpace->sectorCount >> 11) - others - overhead;
  if (room <= largest->storedSizeMB + unitMB) return false;
  for (IMAGE_PARTITION_ENTRY* e = list; e; e = e->next) e->sizeMB = e == largest ? room : e->storedSizeMB + unitMB;
  return true;
}

// The last partition (primary or logical) that starts within the sectors, or null.
PI* LastPartitionWithin(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t last) {
  PI* found = nullptr;
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
    const std::int32_t kind = GetPiKind(pi);
    if ((kind == PI_KIND_PRIMARY || kind == PI_KIND_LOGICAL) && pi->startSector >= first && pi->startSector <= last)
      found = pi;
  }
  return found;
}

ZKRESULT Restore(const SCRIPT_RESTORE& request) {
  PI* freeSpace = request.freeSpace;
  if (!freeSpace || !freeSpace->disk) return ERR_SCRIPT_NO_FREE_SPACE;
  if (freeSpace->fsCode != FS_FREE) return ERR_SCRIPT_NOT_FREE_SPACE;
  ENTRY_LIST list;
  if (ZKRESULT r = ListImagePartitions(request, &list)) return r;
  std::uint32_t jobFlags = DefaultJobFlags() & ~JOB_VERIFY_IMAGE;
  if (request.resize == SCRIPT_RESIZE_PROPORTIONAL) jobFlags |= JOB_FIT;
  if (request.resize == SCRIPT_RESIZE_MOST_SPACE && GiveRoomToLargest(freeSpace, list.head)) jobFlags |= JOB_FIT;
  // The room is checked before anything is written, as the restore will place the partitions;
  // nothing is asked.
  std::int32_t choice = 0;
  if (ZKRESULT r = zk::jobs::CheckRestoreSpace(freeSpace, list.head, request.imagePath, &choice, false,
                                               (jobFlags & JOB_FIT) != 0))
    return r;
  DRIVE_INFO* disk = freeSpace->disk;
  const std::uint32_t first = freeSpace->startSector, last = first + freeSpace->sectorCount - 1;
  if (ZKRESULT r = zk::jobs::RestoreImage(list.head, freeSpace, false, request.imagePath, jobFlags, 0)) return r;
  if (request.resize != SCRIPT_RESIZE_MAX) return ZK_OK;
  PI* grown = LastPartitionWithin(disk, first, last);
  if (!grown) return ZK_OK;
  // As in the job's own sizing, a file system without a resize in this engine keeps its size.
  const std::uint32_t start = grown->startSector;
  const ZKRESULT r = ResizePartition(grown, 0);
  if (r == ERR_LAYER_NOT_AVAILABLE) {
    DbgPrint("script: no resize for the restored partition at %lu; it keeps its size\n", start);
    return ZK_OK;
  }
  return r;
}

const SCRIPT_ENTRY_POINTS kEngineEntryPoints = {
    GetCreateInfo, enCreate, enDelete, enSetActive, enHide, ResizePartition, Store, Restore,
};

const SCRIPT_ENTRY_POINTS* g_installed = nullptr;

}  // namespace

const SCRIPT_ENTRY_POINTS& GetScriptEntryPoints() { return g_installed ? *g_installed : kEngineEntryPoints; }

void SetScriptEntryPoints(const SCRIPT_ENTRY_POINTS* table) { g_installed = table; }
