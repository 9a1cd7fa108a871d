#include "disk/partition_handles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_model_hooks.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/reboot_manager.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"
#include "platform/disk/disk_services.h"

namespace {

struct HANDLE_ENTRY {
  std::uint32_t state = 0;  // 0 free, 5 open
  PI* pi = nullptr;
};

constexpr std::uint32_t kHandleOpen = 5;
HANDLE_ENTRY g_handles[kMaxPartitionHandles];

VOLUME_LOCK_CALL g_lockCall = nullptr;
VOLUME_LOCK_CALL g_unlockCall = nullptr;

constexpr std::uint32_t kOverwriteChunk = 630;
constexpr std::uint32_t kProgressThreshold = 1000;

PI* OpenEntry(zkhandle h) {
  if (h >= kMaxPartitionHandles || (g_handles[h].state & kHandleOpen) != kHandleOpen) return nullptr;
  return g_handles[h].pi;
}


// Whether the host's volume lock is taken for this record: every partition of a local disk. On
// this platform a partition rarely has a drive letter, so the lock is keyed by its sector range.
bool TakesVolumeLock(const PI* pi) { return pi->disk && !(pi->disk->flags & DRIVE_FLAG_REMOTE) && pi->sectorCount; }

// The sector range each locked record was locked over. A resize or a move changes the record's
// start and size while it is locked; the lock is given back over the range it was taken on.
struct LOCKED_RANGE {
  const PI* pi;
  std::uint32_t start, count;
};
std::vector<LOCKED_RANGE> g_lockedRanges;

std::uint32_t LockRange(const PI* pi) {
  const VOLUME_LOCK_CALL call = g_lockCall ? g_lockCall : LockDiskRange;
  const std::uint32_t e = call(pi->disk->unit, pi->startSector, pi->sectorCount);
  if (e) return e;
  // Both levels of the lock are taken over the same range; an entry left by an earlier record at
  // this address is replaced.
  auto it = std::find_if(g_lockedRanges.begin(), g_lockedRanges.end(), [pi](const LOCKED_RANGE& r) { return r.pi == pi; });
  if (it == g_lockedRanges.end()) it = g_lockedRanges.insert(g_lockedRanges.end(), LOCKED_RANGE{pi, 0, 0});
  it->start = pi->startSector;
  it->count = pi->sectorCount;
  return 0;
}

std::uint32_t UnlockRange(const PI* pi) {
  const VOLUME_LOCK_CALL call = g_unlockCall ? g_unlockCall : UnlockDiskRange;
  std::uint32_t start = pi->startSector, count = pi->sectorCount;
  for (const LOCKED_RANGE& r : g_lockedRanges)
    if (r.pi == pi) start = r.start, count = r.count;
  return call(pi->disk->unit, start, count);
}

// The record's lock is given back entirely: its range is forgotten.
void ForgetLockedRange(const PI* pi) {
  std::erase_if(g_lockedRanges, [pi](const LOCKED_RANGE& r) { return r.pi == pi; });
}

bool LocksDisk(const DRIVE_INFO* disk) { return disk && !(disk->flags & DRIVE_FLAG_REMOTE) && disk->totalSectors; }

ZKRESULT LockFailure(std::uint32_t error) {
  DbgPrint("zkLogLock: 440D4A 0 failed = %u\n", error);
  return error == WIN_ERROR_ACCESS_DENIED ? ERR_LOCK_DENIED : error + ERR_OS_ERROR_BASE;
}

// Reads one sector and writes it back unchanged.
ZKRESULT RewriteSector(DRIVE_INFO* disk, std::uint32_t sector, std::uint8_t* buffer) {
  if (ZKRESULT r = phyRead(disk, sector, buffer, 1)) return r;
  return phyWrite(disk, sector, buffer, 1) == ZK_OK ? ZK_OK : ERR_BOOT_NOT_WRITABLE;
}

// The boot sectors that a locked partition's changes may touch must be writable. A local disk's
// services answer that directly; only a remote disk is asked by writing the sectors back unchanged.
ZKRESULT TouchBootSectors(zkhandle h) {
  PI* pi = g_handles[h].pi;
  if ((pi->disk->flags & DRIVE_FLAG_PREFERENCE) || (pi->flags2 & PI_FLAG2_BOOT_REWRITTEN)) return ZK_OK;
  if (!(pi->disk->flags & DRIVE_FLAG_REMOTE)) {
    if (!LocalDiskWritable(pi->disk)) return ERR_BOOT_NOT_WRITABLE;
    pi->flags2 |= PI_FLAG2_BOOT_REWRITTEN;
    return ZK_OK;
  }
  std::uint8_t sector[kSectorSize];
  if (ZKRESULT r = RewriteSector(pi->disk, 0, sector)) return r;
  if (pi->tableSector != 0 && pi->tableSector != kNoTableSector)
    if (ZKRESULT r = RewriteSector(pi->disk, pi->tableSector, sector)) return r;
  if (ZKRESULT r = zkLogRead(h, 0, sector, 1)) return r;
  if (zkLogWrite(h, 0, sector, 1) != ZK_OK) return ERR_BOOT_NOT_WRITABLE;
  pi->flags2 |= PI_FLAG2_BOOT_REWRITTEN;
  return ZK_OK;
}

bool IsVisibleType(std::uint8_t type, std::uint32_t mask) {
  if (type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E) return true;
  if (type != 0x0B && type != 0x0C) return false;
  return mask == 0x200 || mask == 0x400 || mask == 0x800 || mask == 0x40;
}

}  // namespace

void SetVolumeLockCalls(VOLUME_LOCK_CALL lock, VOLUME_LOCK_CALL unlock) {
  g_lockCall = lock;
  g_unlockCall = unlock;
}

ZKRESULT zkLogOpen(PI* pi, zkhandle* handle) {
  if (!pi || !(pi->flags & PI_FLAG_ACCESSIBLE) || !handle) return ERR_INVALID_PARAMETER;
  for (zkhandle h = 0; h < kMaxPartitionHandles; ++h) {
    if ((g_handles[h].state & kHandleOpen) == kHandleOpen) continue;
    g_handles[h].state = kHandleOpen;
    g_handles[h].pi = pi;
    *handle = h;
    return ZK_OK;
  }
  return ERR_BAD_HANDLE;
}

ZKRESULT zkLogClose(zkhandle handle) {
  if (!OpenEntry(handle)) return ERR_INVALID_PARAMETER;
  g_handles[handle] = HANDLE_ENTRY{};
  return ZK_OK;
}

ZKRESULT zkLogRead(zkhandle handle, std::uint32_t sector, void* buffer, std::uint32_t count) {
  PI* pi = OpenEntry(handle);
  if (!pi) return ERR_BAD_HANDLE;
  if (std::uint64_t{sector} + count > pi->sectorCount) {
    DbgPrint("zkLogRead - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", sector, count,
             pi->sectorCount);
    return ERR_SECTOR_OUT_OF_RANGE;
  }
  return phyRead(pi->disk, pi->startSector + sector, buffer, count);
}

ZKRESULT zkLogWrite(zkhandle handle, std::uint32_t sector, const void* buffer, std::uint32_t count) {
  PI* pi = OpenEntry(handle);
  if (!pi) return ERR_BAD_HANDLE;
  if (std::uint64_t{sector} + count > pi->sectorCount) {
    DbgPrint("zkLogWrite - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", sector, count,
             pi->sectorCount);
    return ERR_SECTOR_OUT_OF_RANGE;
  }
  return phyWrite(pi->disk, pi->startSector + sector, buffer, count);
}

bool zkLogReadsAsZeros(zkhandle handle, std::uint32_t sector, std::uint32_t count) {
  PI* pi = OpenEntry(handle);
  if (!pi || std::uint64_t{sector} + count > pi->sectorCount) return false;
  return phyReadsAsZeros(pi->disk, pi->startSector + sector, count);
}

ZKRESULT zkLogZeroRange(zkhandle handle, std::uint32_t sector, std::uint32_t count) {
  PI* pi = OpenEntry(handle);
  if (!pi) return ERR_BAD_HANDLE;
  if (std::uint64_t{sector} + count > pi->sectorCount) return ERR_SECTOR_OUT_OF_RANGE;
  return phyZeroRange(pi->disk, pi->startSector + sector, count);
}

ZKRESULT zkLogGetPi(zkhandle handle, PI** pi) {
  PI* p = OpenEntry(handle);
  if (!p) return ERR_BAD_HANDLE;
  *pi = p;
  return ZK_OK;
}

ZKRESULT zkLibStatus() { return ZK_OK; }

void ForgetPartitionHandles(const PI* pi) {
  for (HANDLE_ENTRY& e : g_handles)
    if (e.pi == pi) e = HANDLE_ENTRY{};
  ForgetLockedRange(pi);
}

ZKRESULT zkLogLock(zkhandle handle) {
  DbgPrint("zkLogLock (zkhandle == %lu) ...\n", handle);
  PI* pi = OpenEntry(handle);
  if (!pi) return ERR_BAD_HANDLE;
  if (ZKRESULT r = zkLibStatus()) return r;
  if (pi->flags & PI_FLAG_LOCKED) {
    DbgPrint("zkLogLock complete (zkRet == ERR_ALREADY_LOCKED)\n");
    return ERR_ALREADY_LOCKED;
  }
  if (pi->flags & PI_FLAG_QUARANTINED) {
    DbgPrint(" Partition is quarantined or dismounted.  Set logical lock only.\nzkLogLock complete (zkRet == ZK_OK)\n");
    pi->flags |= PI_FLAG_LOCKED;
    return ZK_OK;
  }
  if (TakesVolumeLock(pi)) {
    // A disk of which the host mounts, swaps on or holds any partition is not changed at all: its
    // tables and boot records serve the host's partitions too, and a change beside a mounted
    // volume is no change the host expects.
    if (HostUsesDisk(pi->disk)) {
      DbgPrint("zkLogLock complete (zkRet == ERR_LOCK_DENIED): the host uses part of the disk\n");
      return ERR_LOCK_DENIED;
    }
    // Two requests, as the volume lock is taken at two levels; when the second is refused, the
    // first is given back so that no lock stays held without the record saying so.
    if (std::uint32_t e = LockRange(pi)) return LockFailure(e);
    if (std::uint32_t e = LockRange(pi)) {
      UnlockRange(pi);
      ForgetLockedRange(pi);
      return LockFailure(e);
    }
  }
  pi->flags |= PI_FLAG_LOCKED;
  if (ZKRESULT r = TouchBootSectors(handle)) {
    // The rewrite's failure is the answer; the unlock only gives the lock back.
    zkLogUnlock(handle, 0);
    DbgPrint("zkLogLock complete (zkRet == %lu)\n", r);
    return r;
  }
  DbgPrint("zkLogLock complete (zkRet == %lu)\n", ZK_OK);
  return ZK_OK;
}

ZKRESULT zkLogUnlock(zkhandle handle, std::uint32_t quarantine) {
  DbgPrint("zkLogUnlock (zkhandle == %lu) ...\n", handle);
  PI* pi = OpenEntry(handle);
  if (!pi) return ERR_BAD_HANDLE;
  if (!(pi->flags & PI_FLAG_LOCKED)) {
    DbgPrint("zkLogUnlock complete (zkRet == ERR_ALREADY_UNLOCKED)\n");
    return ERR_ALREADY_UNLOCKED;
  }
  if ((quarantine & 1) && TakesVolumeLock(pi)) {
    DbgPrint(" (QUARANTINE REQUESTED)");
    pi->flags |= PI_FLAG_QUARANTINED;
    GetRebootManager()->PartitionUnsafe(pi->disk->diskNumber, pi->startSector, 0);
  }
  if (pi->flags & PI_FLAG_QUARANTINED) {
    DbgPrint(" Partition is Quarantined.  Release logical lock only.\nzkLogUnlock complete (zkRet == ZK_OK)\n");
    pi->flags &= ~PI_FLAG_LOCKED;
    return ZK_OK;
  }
  if (TakesVolumeLock(pi)) {
    const std::uint32_t first = UnlockRange(pi);
    const std::uint32_t second = UnlockRange(pi);
    if (first || second) {
      DbgPrint("zkLogUnlock: 440D6A failed = %u\n", first ? first : second);
      return ERR_UNLOCK_FAILED;
    }
    ForgetLockedRange(pi);
  }
  pi->flags &= ~PI_FLAG_LOCKED;
  DbgPrint("zkLogUnlock complete (zkRet == %lu)\n", ZK_OK);
  return ZK_OK;
}

ZKRESULT zkOverwritePartition(PI* pi) {
  if (!pi) return ERR_INVALID_PARAMETER;
  PROGRESS* progress = nullptr;
  if (pi->sectorCount > kProgressThreshold) {
    progress = new PROGRESS;
    if (progress) progress->SetTextId(473);
  }
  void* block = nullptr;
  zkhandle h = kMaxPartitionHandles;
  ZKRESULT r = zkGetMemory(kOverwriteChunk * kSectorSize, &block);
  if (r != ZK_OK || !block) r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) {
    std::memset(block, 0, kOverwriteChunk * kSectorSize);
    r = zkLogOpen(pi, &h);
    if (r != ZK_OK) h = kMaxPartitionHandles;
  }
  bool locked = false;
  if (r == ZK_OK) {
    r = zkLogLock(h);
    locked = r == ZK_OK;
  }
  for (std::uint32_t done = 0; r == ZK_OK && done < pi->sectorCount;) {
    const std::uint32_t n = std::min(pi->sectorCount - done, kOverwriteChunk);
    r = zkLogWrite(h, done, block, n);
    if (r == ERR_SECTOR_OUT_OF_RANGE)
      DbgPrint("zkOverwritePartition: sector out of range of partition boundary: Start=%lu, Sectors=%lu.\n", done, n);
    if (r != ZK_OK) break;
    done += n;
    if (progress) r = progress->SetPosition(done, pi->sectorCount);
  }
  if (r == ZK_OK && progress) r = progress->Done();
  if (block) zkFreeMemory(block);
  delete progress;
  if (h < kMaxPartitionHandles) {
    if (locked) zkLogUnlock(h, 0);
    zkLogClose(h);
  }
  return r;
}

ZKRESULT TestBootSignature(PI* pi) {
  void* block = nullptr;
  if (zkGetMemory(kSectorSize, &block) != ZK_OK || !block) return ERR_NO_SECTOR_BUFFER;
  auto* sector = static_cast<std::uint8_t*>(block);
  ZKRESULT r = phyRead(pi->disk, pi->startSector, sector, 1);
  if (r == ZK_OK) r = (sector[510] == 0x55 && sector[511] == 0xAA) ? ERR_HAS_BOOT_SIGNATURE : ZK_OK;
  zkFreeMemory(block);
  return r;
}

ZKRESULT TestReadSector(DRIVE_INFO* disk, std::uint32_t sector) {
  DbgPrint("\nTestReadSector ...");
  std::uint8_t buffer[kSectorSize];
  const ZKRESULT r = phyRead(disk, sector, buffer, 1);
  DbgPrint("\nTestReadSector complete (zkRet == %lu)", r);
  return r;
}

bool IsMupSwitchSet() { return DiskSwitchIsSet(SW_MUP); }
void SetMupSwitch() { SetDiskSwitch(SW_MUP, true); }

bool IsFsTypeHandled(const PI* pi) {
  switch (pi->fsCode) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_FAT32: case FS_UNFORMATTED:
      return true;
    default:
      return IsMupSwitchSet();
  }
}

void RecordPartitionChange(std::uint32_t code, const PI* pi, std::uint32_t value) {
  const std::uint32_t mask = GetOsVersionMask();
  if ((mask & OS_NT_FAMILY) || !pi || !pi->disk) return;
  REBOOT_MANAGER* rm = GetRebootManager();
  const char letter = pi->driveLetter;
  const bool hasLetter = letter != '*';
  const std::uint8_t type = pi->typeByte;
  const std::uint32_t disk = pi->disk->diskNumber;
  const std::uint32_t start = pi->startSector;
  const bool visible = IsVisibleType(type, mask);
  switch (code) {
    case PARTITION_CREATED:
    case PARTITION_CREATED_LOGICAL:
      rm->PartitionCreated(disk, start, value);
      if (type == 0x3D) return;
      [[fallthrough]];
    case PARTITION_TYPE_CHANGED:
      if (visible) {
        if (!hasLetter) rm->PartitionUnhidden(disk, start, value);
      } else if (hasLetter) {
        rm->PartitionHidden(disk, start, static_cast<std::uint8_t>(letter), value);
      } else if (rm->IsPartitionChanged(disk, start)) {
        rm->PartitionHidden(disk, start, '*', value);
      }
      return;
    case PARTITION_DELETED:
      rm->PartitionDeleted(disk, start, hasLetter ? static_cast<std::uint8_t>(letter) : 0, value);
      return;
    case PARTITION_CHANGED:
      switch (type) {
        case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
          return;
        default:
          rm->PartitionUnsafe(disk, start, 0);
          return;
      }
      return;
    case PARTITION_MOVED:
      if ((mask & 0x7F) && hasLetter) rm->PartitionMoved(disk, start, start, static_cast<std::uint8_t>(letter), value);
      return;
    case PARTITION_HIDDEN:
      // The drive letter is the key of a hidden partition, the caller's value its value.
      if (hasLetter) rm->PartitionHidden(disk, start, static_cast<std::uint8_t>(letter), value);
      return;
    case PARTITION_UNHIDDEN:
      if (visible) rm->PartitionUnhidden(disk, start, value);
      return;
    default:
      return;
  }
}

void MarkRebootNeeded(std::uint32_t force) {
  if (!(GetOsVersionMask() & OS_NT_FAMILY) || (force & 1)) GetRebootManager()->PartitionUnsafe(1, 1, 0);
}

ZKRESULT zkReboot(const char* message) {
  DbgPrint("\nzkReboot ...\n");
  REBOOT_MANAGER* rm = GetRebootManager();
  rm->SetRebooting(true);
  // The host is never restarted by the engine: this is the path of a refused restart request.
  rm->SetRebooting(false);
  if (message) std::fprintf(stderr, "%s\n", message);
  return ERR_REBOOT_NEEDED;
}

bool IsRebootBlocked() { return false; }

void CloseAllPartitionHandles() {
  // Every entry is freed, also with a restart pending: the records they name are freed next.
  for (HANDLE_ENTRY& e : g_handles) e = HANDLE_ENTRY{};
}

bool IsRebootPending() { return GetRebootManager()->IsRebootNeeded(); }

bool HostUsesDisk(const DRIVE_INFO* disk) {
  // A test that puts its own lock calls in the place of the disk services answers for the host
  // through them.
  return LocksDisk(disk) && !g_lockCall && HostUsesDiskRange(disk->unit, 0, disk->totalSectors);
}

ZKRESULT zkLockDisk(DRIVE_INFO* disk) {
  if (!LocksDisk(disk)) return ZK_OK;
  const VOLUME_LOCK_CALL call = g_lockCall ? g_lockCall : LockDiskRange;
  const std::uint32_t e = call(disk->unit, 0, disk->totalSectors);
  if (e == WIN_ERROR_SUCCESS) return ZK_OK;
  DbgPrint("zkLockDisk: disk %u refused = %u\n", disk->diskNumber, e);
  return e == WIN_ERROR_ACCESS_DENIED ? ERR_LOCK_DENIED : e + ERR_OS_ERROR_BASE;
}

ZKRESULT zkUnlockDisk(DRIVE_INFO* disk) {
  if (!LocksDisk(disk)) return ZK_OK;
  const VOLUME_LOCK_CALL call = g_unlockCall ? g_unlockCall : UnlockDiskRange;
  return call(disk->unit, 0, disk->totalSectors) == WIN_ERROR_SUCCESS ? ZK_OK : ERR_UNLOCK_FAILED;
}
