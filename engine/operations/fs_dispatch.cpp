// zkCheckFs, zkCheckNTRegAlignment and zkResize: the check and the non-FAT resize sent to the
// partition's file system by its fs code.
#include "engine/operations/fs_dispatch.h"

#include <cstring>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/lswap/lswap_filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/memory.h"
#include "foundation/resource_file.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"

using namespace enops;

namespace {

constexpr std::uint32_t kSeverityError = 128;
// The question before a partition grows past the cylinder-1024 limit, and its caption.
constexpr std::uint32_t MSG_MAY_NOT_BOOT = 343;
constexpr std::uint32_t MSG_BEYOND_1023 = 344;
constexpr std::uint32_t kYesNo = MB_BUTTON_YES | MB_BUTTON_NO | MB_DEFAULT_YES;  // 0x400C
// The scratch record a layer's check routine fills.
constexpr std::size_t kScratchBytes = 4096;

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

// A zeroed scratch record for a layer's check routine, freed when it goes.
class SCRATCH {
 public:
  SCRATCH() {
    if (zkGetMemory(kScratchBytes, &block_) == ZK_OK && block_) std::fill_n(static_cast<char*>(block_), kScratchBytes, 0);
  }
  ~SCRATCH() {
    if (block_) zkFreeMemory(block_);
  }
  SCRATCH(const SCRATCH&) = delete;
  SCRATCH& operator=(const SCRATCH&) = delete;
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

// A NetWare partition is checked by its volume object: the layout's findings go to the engine's
// error manager.
ZKRESULT NetWareThroughFramework(FILESYSTEM* fs, std::uint32_t flags) {
  auto* netware = dynamic_cast<NETWPART_VOLUME*>(fs);
  if (!netware) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = netware->InitIfNeeded()) return r;
  return netware->validate(theErrorMgr, flags);
}

ZKRESULT CheckByCode(PI* pi, FILESYSTEM* fs, std::uint32_t flags) {
  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32: {
      zkCheckNTRegAlignment();
      auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
      return fat ? fat->Check() : ERR_INVALID_PARAMETER;
    }
    case FS_NETWARE:
      if (!NetWareOn()) return ERR_FS_NOT_HANDLED;
      return NetWareThroughFramework(fs, flags);
    case FS_HPFS: {
      SCRATCH scratch;
      if (!scratch.get()) return ERR_OUT_OF_MEMORY;
      ZKRESULT r = hpfsCheckDisk(pi, scratch.get());
      hpfsFreeWorkBuffers();
      if (r > 1000) r = LogEngineError(theErrorMgr, r, kSeverityError, nullptr);
      return r;
    }
    case FS_NTFS: {
      zkCheckNTRegAlignment();
      SCRATCH scratch;
      if (!scratch.get()) return ERR_OUT_OF_MEMORY;
      return ntfsCheck(pi, scratch.get(), flags == 0 ? 1 : 0);
    }
    case FS_EXT2: {
      SCRATCH scratch;
      if (!scratch.get()) return ERR_OUT_OF_MEMORY;
      return ext2Check(pi, scratch.get(), flags == 0 ? 1 : 0);
    }
    case FS_LINUX_SWAP:
      return lswapCheck(pi, nullptr);
    case FS_BAD_TABLE:
      // The placeholder of a broken table carries the number of the table error that made it.
      return LogEngineError(theErrorMgr, pi->tableSector, kSeverityError, nullptr);
    case FS_UNFORMATTED:
      return ZK_OK;
    default:
      return ERR_FS_NOT_HANDLED;
  }
}

// HPFS, NTFS and ext2 partitions that would now end past the cylinder-1024 limit may not boot:
// in interactive mode the user is asked first.
bool AgreesToPassCylinder1024(const PI* pi, std::uint32_t size) {
  if (!Interactive() || (pi->flags & PI_FLAG_BEYOND_1024) || SwitchIsSet(SW_I24)) return true;
  if (!EndsPastBootCylinders(pi->disk, std::uint64_t{pi->startSector} + size)) return true;
  return GetUIBridge()->MessageBox(MessageText(MSG_MAY_NOT_BOOT), kYesNo, MessageText(MSG_BEYOND_1023)) !=
         MB_ANSWER_NO;
}

// The size brought to the nearest end on the alignment unit, then within the bounds by whole units.
std::uint32_t FitToBounds(const PI* pi, std::uint32_t sectors, std::uint32_t minimum, std::uint32_t maximum) {
  const std::uint32_t unit = pi->sectorsPerCylinder;
  std::uint64_t size = RoundToUnit(pi->sectorsToCylinderEnd, unit, sectors, ROUND_NEAREST);
  if (unit == 0) return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(size, minimum), maximum));
  while (size < minimum) size += unit;
  while (size > maximum && size > unit) size -= unit;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
}

// The table side of a size change: under the disk's lock, so that a disk the host uses keeps its
// tables.
ZKRESULT ChangeTableSize(PI* pi, std::uint32_t size) {
  DISK_LOCK lock(pi->disk);
  if (lock.Result() != ZK_OK) return lock.Result();
  return SetPartitionSize(pi, size);
}

// The sectors an NTFS volume counts in its boot sector as it stands on the disk, and its sectors per
// cluster; false when sector 0 holds no NTFS boot sector with a count the partition can hold.
bool ReadNtfsVolumeSectors(const PI* pi, std::uint64_t* sectors, std::uint32_t* clusterSectors) {
  std::uint8_t bs[512];
  if (phyRead(pi->disk, pi->startSector, bs, 1) != ZK_OK || std::memcmp(bs + 3, "NTFS    ", 8) != 0) return false;
  *sectors = zk::LoadLE64(bs + 40);
  *clusterSectors = bs[13];
  return *clusterSectors != 0 && *sectors != 0 && *sectors < pi->sectorCount;
}

// An NTFS volume at least a cluster shorter than its partition (an earlier change that grew the
// entry and stopped, or a volume shrunk by another tool): a resize to the partition's own size
// grows the volume to it instead of leaving the two apart.
bool NtfsVolumeShorterThanPartition(const PI* pi, std::uint64_t* volumeSectors) {
  if (pi->fsCode != FS_NTFS) return false;
  std::uint32_t clusterSectors = 0;
  if (!ReadNtfsVolumeSectors(pi, volumeSectors, &clusterSectors)) return false;
  // The backup boot sector takes the partition's last sector, behind the volume's count.
  return *volumeSectors + 1 + clusterSectors <= pi->sectorCount;
}

// A grow of an NTFS volume that failed after its table entry grew leaves the entry over a volume of
// the old size: the entry gets its old size back, so the two never stay apart.
void GiveBackGrownEntry(PI* pi, std::uint32_t oldSectors) {
  std::uint64_t volume = 0;
  std::uint32_t clusterSectors = 0;
  if (pi->sectorCount <= oldSectors || !ReadNtfsVolumeSectors(pi, &volume, &clusterSectors)) return;
  if (volume + 1 > oldSectors) return;
  const ZKRESULT r = ChangeTableSize(pi, oldSectors);
  DbgPrint("zkResize: the grow stopped; the entry is given back its %lu sectors (zkRet == %lu)\n", oldSectors, r);
}

ZKRESULT ResizeByCode(PI* pi, std::uint32_t size, std::uint32_t flags, std::uint32_t* quarantine) {
  switch (pi->fsCode) {
    case FS_UNFORMATTED: {
      // A first sector with a boot signature holds data after all: it is not cut on a guess.
      if (ZKRESULT r = TestBootSignature(pi)) return r;
      if (ZKRESULT r = ChangeTableSize(pi, size)) return r;
      pi->freeSectors = size;
      return UpdateUnformatted(pi);
    }
    case FS_HPFS:
    case FS_NTFS:
    case FS_EXT2:
      if (!AgreesToPassCylinder1024(pi, size)) return ERR_USER_CANCELLED;
      if (pi->fsCode == FS_HPFS) return hpfsResize(pi, size, flags, quarantine);
      if (pi->fsCode == FS_NTFS) return ntfsResize(pi, size, 0, flags);
      return ext2Resize(pi, size, flags);
    case FS_LINUX_SWAP:
      return lswapResize(pi, size, flags);
    case FS_EXTENDED:
      return ChangeTableSize(pi, size);
    default:
      return ERR_FS_NOT_HANDLED;
  }
}

}  // namespace

ZKRESULT zkCheckNTRegAlignment() {
  DbgPrint("\nzkCheckNTRegAlignment\n");
  DbgPrint("\nzkCheckNTRegAlignment complete");
  return ZK_OK;
}

ZKRESULT zkCheckFs(PI* pi, FILESYSTEM* fs, std::uint32_t flags) {
  if (!pi) return ERR_INVALID_PARAMETER;
  DbgPrint("\nzkCheckFs (%c:)  ...", pi->driveLetter);
  const ZKRESULT r = CheckByCode(pi, fs, flags);
  if (r == ZK_OK && (!theErrorMgr || theErrorMgr->GetErrorCount() == 0)) pi->flags |= PI_FLAG_CHECKED;
  DbgPrint("\nzkCheckFs complete (zkRet == %lu)", r);
  return r;
}

VOLUME_BEFORE_RESIZE NoteVolumeBeforeResize(PI* pi, std::uint32_t newSectors) {
  VOLUME_BEFORE_RESIZE before;
  std::uint32_t clusterSectors = 0;
  if (pi && pi->disk && pi->fsCode == FS_NTFS && !ReadNtfsVolumeSectors(pi, &before.ntfsSectors, &clusterSectors))
    before.ntfsSectors = 0;
  if (pi && pi->disk && pi->fsCode == FS_EXT2 && newSectors > pi->sectorCount) {
    auto note = std::make_shared<EXT2_VOLUME_NOTE>();
    if (ext2NoteBeforeGrow(pi, note.get()) == ZK_OK && note->blocks != 0) before.ext2 = std::move(note);
  }
  return before;
}

ZKRESULT zkCheckFsAfterResize(PI* pi, FILESYSTEM* fs, const VOLUME_BEFORE_RESIZE& before, bool cleanBefore) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::uint64_t now = 0;
  std::uint32_t clusterSectors = 0;
  bool grown = false, sound = false;
  ZKRESULT r = ZK_OK;
  if (cleanBefore && pi->fsCode == FS_NTFS && before.ntfsSectors != 0 && pi->disk &&
      ReadNtfsVolumeSectors(pi, &now, &clusterSectors) && now > before.ntfsSectors) {
    grown = true;
    r = ntfsCheckGrown(pi, before.ntfsSectors, &sound);
  } else if (cleanBefore && pi->fsCode == FS_EXT2 && before.ext2 && pi->disk) {
    grown = true;
    r = ext2CheckGrown(pi, *before.ext2, &sound);
  }
  if (grown) {
    DbgPrint("\nzkCheckFsAfterResize: the grow %s (zkRet == %lu)", sound ? "holds together" : "is checked whole", r);
    if (r == ZK_OK && sound) {
      pi->flags |= PI_FLAG_CHECKED;
      return ZK_OK;
    }
  }
  return zkCheckFs(pi, fs, 0);
}

bool IsVolumeShorterThanPartition(const PI* pi) {
  std::uint64_t volume = 0;
  return pi && pi->disk && NtfsVolumeShorterThanPartition(pi, &volume);
}

ZKRESULT zkResize(PI* pi, std::uint32_t sectors, std::uint32_t flags, std::uint32_t* quarantine) {
  if (!pi || !quarantine || !pi->disk) return ERR_INVALID_PARAMETER;
  if (!(pi->flags & PI_FLAG_LOCKED)) return ERR_LOCK_VIOLATION;
  *quarantine = 0;
  // A FAT volume's size belongs to its own resize.
  if (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) return ERR_FS_NOT_HANDLED;
  DbgPrint("zkResize: Resize %s from %lu to %lu\n", GetPartitionDisplayName(pi), pi->sectorCount, sectors);
  std::uint32_t minimum = 0, maximum = 0;
  ZKRESULT r = GetFsResizeBounds(pi, &minimum, &maximum);
  std::uint32_t size = 0;
  if (r == ZK_OK) {
    size = FitToBounds(pi, sectors, minimum, maximum);
    std::uint64_t volume = 0;
    if (size == pi->sectorCount && NtfsVolumeShorterThanPartition(pi, &volume)) {
      SayVolumeShorter(pi->startSector, volume, pi->sectorCount);
    } else if (size == pi->sectorCount) {
      DbgPrint("zkResize: ulNumSects == pPi->NumSects\n");
      r = ERR_SIZE_UNCHANGED;
    }
  }
  const std::uint32_t oldSectors = pi->sectorCount;
  if (r == ZK_OK) {
    r = ResizeByCode(pi, size, flags, quarantine);
    if (r != ZK_OK && pi->fsCode == FS_NTFS) GiveBackGrownEntry(pi, oldSectors);
  }
  if (r == ZK_OK && IsPrimaryOfFirstDisk(pi)) r = DeleteNavsysFiles();
  if (r == ZK_OK && pi->fsCode != FS_UNFORMATTED && pi->fsCode != FS_EXTENDED) r = UpdateUsedFreeSects(pi, 0);
  SetLegalOps(pi);
  return r;
}
