/*
 * Passes the disk layer's questions about FAT volumes to functions that another layer has
 * registered. One process-wide table holds them, and each question takes the same path: check the
 * arguments, check the registration and that hook's pointer, then call it and return its result
 * unchanged. Until SetFatVolumeHooks has been given a table, questions with valid arguments get
 * ERR_LAYER_NOT_AVAILABLE.
 */
#include "disk/fat_volume_hooks.h"

#include <atomic>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/interrupted_recovery.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

FAT_VOLUME_HOOKS g_hooks;
std::atomic<bool> g_registered{false};

}  // namespace

void SetFatVolumeHooks(const FAT_VOLUME_HOOKS* hooks) {
  g_hooks = hooks ? *hooks : FAT_VOLUME_HOOKS{};
  // Set after the copy, so whoever sees the flag go up at the first registration finds the table
  // filled.
  g_registered.store(hooks != nullptr);
}

// True once a table is registered, even if some of its pointers are null; each question tests its
// own.
bool HaveFatVolumeHooks() { return g_registered.load(); }

ZKRESULT DescribeFatVolume(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t firstCluster,
                           std::uint32_t lastCluster, FAT_VOLUME_FACTS* facts, std::uint32_t* usedInRange) {
  if (!disk || !facts) return ERR_INVALID_PARAMETER;
  if (!g_registered.load() || !g_hooks.describe) {
    DbgPrint("DescribeFatVolume: FAT layer not available (disk %u, sector %lu)\n", disk->diskNumber, start);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return g_hooks.describe(disk, start, firstCluster, lastCluster, facts, usedInRange);
}

ZKRESULT CountFatUsedSectors(PI* pi, std::uint32_t* usedSectors, std::uint32_t* totalSectors, bool* dataAligned) {
  // Only the record is tested here; the output pointers go to the hook as given.
  if (!pi) return ERR_INVALID_PARAMETER;
  if (!g_registered.load() || !g_hooks.countUsedSectors) {
    DbgPrint("CountFatUsedSectors: FAT layer not available (partition at %lu)\n", pi->startSector);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return g_hooks.countUsedSectors(pi, usedSectors, totalSectors, dataAligned);
}

ZKRESULT ResumeFatAlignment(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* boot) {
  if (!disk) return ERR_INVALID_PARAMETER;
  if (!g_registered.load() || !g_hooks.resumeAlignment) {
    DbgPrint("ResumeFatAlignment: FAT layer not available (disk %u, partition at %lu)\n", disk->diskNumber, start);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return g_hooks.resumeAlignment(disk, start, count, boot);
}

ZKRESULT FatResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum) {
  // Unlike in CountFatUsedSectors, both output pointers are required.
  if (!pi || !minimum || !maximum) return ERR_INVALID_PARAMETER;
  if (!g_registered.load() || !g_hooks.resizeBounds) {
    DbgPrint("FatResizeBounds: FAT layer not available (partition at %lu)\n", pi->startSector);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return g_hooks.resizeBounds(pi, minimum, maximum);
}
