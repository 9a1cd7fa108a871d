#include "engine/operations/engine.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/interrupted_recovery.h"
#include "disk/netware_resize_marker.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/preferences.h"
#include "disk/remote_disk.h"
#include "disk/sector_cache.h"
#include "disk/table_checks.h"
#include "disk/zklib.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/hpfs/hpfs_recover.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_resize_recovery.h"
#include "engine/fs/ntfs/ntfs_label.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "engine/fs/file_search.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/windows_fixups.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"
#include "foundation/globals_manager.h"
#include "foundation/memory.h"
#include "foundation/progress.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/disk_helpers.h"

namespace {

std::uint32_t g_state = ENGINE_STOPPED;
CTimer* g_programTotal = nullptr;
CTimer* g_sectionTotal = nullptr;
// The engine holds one use of the timing manager from a start to its stop.
bool g_timingHeld = false;

// The timer switch is never accepted from a command line, so the timers run unless a program set
// the switch up as accepted and left it off.
bool TimersWanted() {
  return !theSwitchTable || !theSwitchTable->IsAccepted(SW_TIMER) || theSwitchTable->IsSet(SW_TIMER);
}

void StartTimers() {
  if (g_timingHeld || !TimersWanted()) return;
  CTimingManager* manager = AcquireTimingManager();
  if (!manager) return;
  g_timingHeld = true;
  g_programTotal = manager->CreateTimer("Program Total", 1);
  g_sectionTotal = manager->CreateTimer("Section Total", 1);
  if (g_programTotal) g_programTotal->Start();
  if (g_sectionTotal) g_sectionTotal->Start();
}

void StopTimers() {
  CTimer::Delete(g_programTotal);
  CTimer::Delete(g_sectionTotal);
  g_programTotal = g_sectionTotal = nullptr;
  if (g_timingHeld) ReleaseTimingManager();
  g_timingHeld = false;
}

std::string Separator() {
  std::string line(73, '-');
  for (std::size_t i = 1; i < line.size(); i += 2) line[i] = '_';
  return line;
}

template <class... A>
void Log(std::uint32_t level, std::string_view format, const A&... args) {
  if (theDbgMgr) theDbgMgr->Print(level, format, args...);
}

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

bool HasCountedFileSystem(const PI* pi) {
  switch (pi->fsCode) {
    case FS_HPFS:
    case FS_FAT:
    case FS_FAT32:
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP:
      return true;
    case FS_NETWARE:
      return NetWareOn();
    default:
      return false;
  }
}

// A label read by a file system's reader into the partition record; a failed read leaves the label
// the partition model read.
void ReadLabel(PI* pi) {
  char narrow[kPiTextSize] = {};
  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS: {
      const ZKRESULT r = pi->fsCode == FS_HPFS ? GetBootSectorLabel(pi, narrow, sizeof(narrow))
                                               : FatReadVolumeLabel(pi, narrow, sizeof(narrow));
      if (r != ZK_OK) return;
      narrow[kPiTextSize - 1] = 0;
      TrimTrailingBlanks(narrow);
      ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_DOS, narrow, kPiTextSize - 1);
      if (std::strcmp(pi->label, "NO NAME") == 0) pi->label[0] = 0;
      return;
    }
    case FS_NTFS: {
      char16_t wide[257] = {};
      if (GetVolumeLabelW(pi, wide, 514) != ZK_OK) return;
      wide[256] = 0;
      ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_UTF16, wide, kPiTextSize - 1);
      return;
    }
    case FS_EXT2: {
      if (ext2GetLabel(pi, narrow, sizeof(narrow)) != ZK_OK) return;
      narrow[kPiTextSize - 1] = 0;
      if (GetCodePageTable(CP_SLOT_UNIX)) {
        ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_UNIX, narrow, kPiTextSize - 1);
        return;
      }
      // Without a Unix table (the resource file has none) the label is taken as Linux writes
      // it, in UTF-8.
      const std::u16string wide = zk::Utf8ToUtf16(narrow);
      ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_UTF16, wide.c_str(), kPiTextSize - 1);
      return;
    }
    case FS_LINUX_SWAP:
      lswapGetLabel(pi, pi->label, kPiTextSize);
      pi->label[kPiTextSize - 1] = 0;
      return;
    default:
      return;
  }
}

ZKRESULT ScanPartitions(PROGRESS* progress) {
  std::uint32_t diskCount = 0;
  for (DRIVE_INFO* d = DiskListHead(); d; d = d->next) ++diskCount;
  DbgPrint("\n==================================================================\n");
  DbgPrint("Volume        Partition       Serial   BootManager Used    Free\n");
  DbgPrint("Letter:Label  Type            Number   Name   Flag Sectors Sectors\n");
  DbgPrint("------------- --------------- -------- -------- -- ------- -------\n");
  std::uint32_t index = 0;
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next, ++index) {
    std::uint32_t partitions = 0;
    for (PI* pi = disk->firstPi; pi; pi = pi->next) ++partitions;
    if (progress) progress->SetNextRange(diskCount ? (index + 1) * 100 / diskCount : 100);
    std::uint32_t n = 0;
    for (PI* pi = disk->firstPi; pi; pi = pi->next, ++n) {
      if (HasCountedFileSystem(pi)) {
        if (UpdateUsedFreeSects(pi, pi->freeSectors) != ZK_OK) pi->flags |= PI_FLAG_UNREADABLE;
        else ReadLabel(pi);
      }
      SetLegalOps(pi);
      const char mapped = (pi->flags & PI_FLAG_OS_MOUNTED) || pi->driveLetter == '*' ? ':' : '?';
      DbgPrint("%c%c%-12s%-16s%08X %-8s %02X%8lu%8lu\n", pi->driveLetter, mapped, pi->label, GetPiTypeName(pi, 1),
               pi->serial, pi->bootMenuName, pi->bootMenuByte, pi->usedSectors, pi->freeSectors);
      if (progress) progress->SetPosition(n + 1, partitions);
    }
  }
  return ZK_OK;
}

// A FAT volume whose interrupted change the disk layer finished or rolled back while the tables
// were read (the user agreed to the recovery) gets the repair the check would make: a cut can
// leave lost clusters, counts and entries that the old or new layout no longer agrees with.
void RepairRecoveredFatVolumes() {
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next) {
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      if ((pi->fsCode != FS_FAT && pi->fsCode != FS_FAT32) || !TakeRecoveredFatPartition(disk, pi->startSector)) continue;
      FILESYSTEM* fs = nullptr;
      ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0);
      auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
      std::uint32_t changes = 0;
      if (r == ZK_OK && fat && (r = fs->Lock()) == ZK_OK) {
        r = fat->RepairVolume(&changes);
        fs->Unlock(0);
      }
      if (fs) CloseFileSystem(fs);
      DbgPrint("RepairRecoveredFatVolumes: partition at %lu, %lu changes (%lu)\n", pi->startSector, changes, r);
      if (r == ZK_OK) UpdateUsedFreeSects(pi, 0);
    }
  }
}

// A kind of volume whose resize, cut short, leaves its partition marked (type 0x3C) with what the
// next writable open needs to finish it or put it back.
struct MARKED_RESIZE {
  const char* name;
  // Whether the marked partition holds this kind's volume (a handle is open on it).
  bool (*holds)(DRIVE_INFO* disk, PI* pi, zkhandle handle);
  ZKRESULT (*recover)(PI* pi, bool* recovered);
  bool readLabel;
  // Why the last recovery left its partition marked (null: the kind does not say).
  const char* (*refusal)() = nullptr;
};

// With the user's agreement each marked partition holding the kind's volume is recovered under the
// partition lock; one it cannot make whole keeps its mark.
void RecoverMarkedResizes(const MARKED_RESIZE& kind) {
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next) {
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      if (pi->typeByte != 0x3C) continue;
      zkhandle handle = 0;
      if (zkLogOpen(pi, &handle) != ZK_OK) continue;
      const bool holds = kind.holds(disk, pi, handle);
      ZKRESULT r = ZK_OK;
      bool recovered = false;
      bool tried = false;
      if (holds && AgreesToRecoverInterrupted(disk) && (r = zkLogLock(handle)) == ZK_OK) {
        tried = true;
        r = kind.recover(pi, &recovered);
        zkLogUnlock(handle, 0);
      }
      zkLogClose(handle);
      if (!holds) continue;
      DbgPrint("RecoverInterrupted%sVolumes: partition at %lu %s (%lu)\n", kind.name, pi->startSector,
               recovered ? "recovered" : "left marked", r);
      if (!recovered && tried && kind.refusal && *kind.refusal()) {
        // The user learns why, not only the debug log.
        const std::string text = "the recovery of the partition at sector " + std::to_string(pi->startSector) +
                                 " left it marked: " + kind.refusal();
        GetUIBridge()->MessageBox(text.c_str(), MB_STATUS_ONLY | MB_ICON_ERROR);
      }
      if (!recovered) continue;
      UpdateUsedFreeSects(pi, 0);
      if (kind.readLabel) ReadLabel(pi);
      SetLegalOps(pi);
      ReportRecoveredInterrupted();
    }
  }
}

bool BootSectorSays(zkhandle handle, std::size_t offset, const char* text, std::size_t length) {
  std::uint8_t boot[512];
  return zkLogRead(handle, 0, boot, 1) == ZK_OK && std::memcmp(boot + offset, text, length) == 0;
}

// HPFS: an interrupted grow is rolled back or finished and the bitmaps made to agree with the
// structures. NTFS: the record the resize was writing is completed from its journal and a shrink
// that had reached its new boot sector finished. NetWare: a hot-fix area change is finished or put
// back from the record of both sides the partition keeps while it runs.
const MARKED_RESIZE kHpfsResize = {
    "Hpfs", [](DRIVE_INFO*, PI*, zkhandle h) { return BootSectorSays(h, 54, "HPFS", 4); }, hpfsRecoverInterrupted, true};
const MARKED_RESIZE kNtfsResize = {
    "Ntfs", [](DRIVE_INFO*, PI*, zkhandle h) { return BootSectorSays(h, 3, "NTFS    ", 8); }, ntfsRecoverInterrupted,
    true, ntfsRecoveryRefusal};
// ext2: a resize that was moving data is undone, one whose journal holds the new layout finished.
const MARKED_RESIZE kExt2Resize = {"Ext2",
                                   [](DRIVE_INFO*, PI*, zkhandle h) {
                                     std::uint8_t super[1024];
                                     return zkLogRead(h, 2, super, 2) == ZK_OK && zk::LoadLE16(super + 56) == 0xEF53;
                                   },
                                   ext2RecoverInterrupted, true};
const MARKED_RESIZE kNetWareResize = {"NetWare",
                                      [](DRIVE_INFO* disk, PI* pi, zkhandle) {
                                        NW_RESIZE_RECORD record;
                                        return pi->startSector <= 0xFFFFFFFFu &&
                                               FindNwResizeRecord(disk, static_cast<std::uint32_t>(pi->startSector),
                                                                  pi->sectorCount, &record);
                                      },
                                      nwRecoverInterruptedResize, false, nwRecoveryRefusal};

}  // namespace

std::uint8_t enGetEngineState() { return static_cast<std::uint8_t>(g_state); }

ZKRESULT enInitializeEngine(bool withProgress) {
  DbgPrint("\nenInitializeEngine ...");
  ZKRESULT result = ZK_OK;
  PROGRESS* progress = nullptr;
  if (withProgress) {
    progress = new PROGRESS;
    if (!progress) result = ERR_OUT_OF_MEMORY;
  }
  if (result == ZK_OK) result = ScanPartitions(progress);
  delete progress;
  DbgPrint("\nenInitializeEngine complete (zkRet == %lu)", result);
  return result;
}

ZKRESULT enStartEngine(std::uint32_t netWareFeatureBits) {
  StartTimers();
  if (theGlobalsManager) theGlobalsManager->SetFeature(netWareFeatureBits);
  if (theDbgMgr) theDbgMgr->Enter("enStartEngine", 3, 192, "Engine", 262, true);
  g_state = ENGINE_STOPPED;
  const std::string separator = Separator();
  Log(4, "%s", separator);
  Log(4, "\n\tBegin Engine Initialization ...\n");
  Log(4, "%s\n", separator);
  if (SwitchIsSet(SW_UVM)) SetLargeMemoryBudget(true);
  SetFindWindowsPartitionOption(ShouldFindWindowsPartition());

  // The disk layer asks the FAT volume about FAT partitions from the disk scan on.
  RegisterFatVolumeHooks();
  // ... and the NTFS volume about NTFS labels.
  RegisterNtfsLabelHook();
  RegisterNetWareHeaderReaders();
  // The Windows fix-ups find an installation's system directory by the volumes' directory search.
  SetNtSystemRootFinder(&FindNtSystemRootOfPartition);
  ZKRESULT result = zkLibOpen();
  if (result == ZK_OK) {
    g_state = ENGINE_LIBRARY_OPEN;
    result = enInitializeEngine(false);
    if (result == ZK_OK) {
      g_state = ENGINE_INITIALIZED;
      if (theEnginePreferences) theEnginePreferences->LoadAtStart();
      RepairRecoveredFatVolumes();
      RecoverMarkedResizes(kHpfsResize);
      RecoverMarkedResizes(kNtfsResize);
      RecoverMarkedResizes(kNetWareResize);
      RecoverMarkedResizes(kExt2Resize);
      if (!DiskListHead()) {
        Log(2, "enStartEngine - Warning: No hard disks are present on the workstation\n");
      } else {
        for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next)
          for (PI* pi = disk->firstPi; pi; pi = pi->next) DumpBootSectors(pi);
      }
    }
  }
  if (theDbgMgr && !SwitchIsSet(SW_LVL)) theDbgMgr->SetLevel(5);
  if (result != ZK_OK) StopTimers();
  else result = zkLibStatus();
  if (theDbgMgr) theDbgMgr->Exit("enStartEngine", result);
  return result;
}

ZKRESULT enStopEngine() {
  if (theDbgMgr) theDbgMgr->Enter("enStopEngine", 3, 193, "Engine", 390, true);
  ZKRESULT result = ZK_OK;
  if (g_state >= ENGINE_INITIALIZED) {
    if (ZKRESULT r = ClearRemoteDisks()) DbgPrint("enStopEngine: error %d clearing remote disks\n", r);
    // The debug log closes here, so no exit line follows.
    if (theDbgMgr) theDbgMgr->Uninit();
  }
  if (g_state != ENGINE_STOPPED) {
    result = zkLibClose();
    g_state = ENGINE_STOPPED;
    // The reserved region belonged to the first disk of the list just freed.
    SetReservedRegion(0, 0);
  }
  StopTimers();
  return result;
}

ZKRESULT enGetDiskList(DRIVE_INFO** first) { return zkGetDiskList(first); }

DRIVE_INFO* GetNextDisk(DRIVE_INFO* disk) { return disk ? disk->next : nullptr; }

const char* GetPartitionDisplayName(const PI* pi) {
  static char text[kPiTextSize + 32];
  if (!pi) {
    text[0] = 0;
    return text;
  }
  if (pi->driveLetter != '*' || pi->label[0] != 0)
    std::snprintf(text, sizeof(text), "%c:%s", pi->driveLetter, pi->label);
  else
    std::snprintf(text, sizeof(text), "partition at %lu", static_cast<unsigned long>(pi->startSector));
  return text;
}

ZKRESULT ProbeVendorMarker() {
  DRIVE_INFO* disk = nullptr;
  if (ZKRESULT r = enGetDiskList(&disk)) return r;
  if (!disk) return ZK_OK;
  std::uint8_t sector[kSectorSize];
  if (ZKRESULT r = phyRead(disk, 0, sector, 1)) return r;
  if (std::memcmp(sector + kVendorMarkerOffset, kVendorMarkerText, kVendorMarkerTextLength) != 0) return ZK_OK;
  const std::uint32_t start = zk::LoadLE32(sector + kVendorRegionStartOffset);
  std::uint32_t count = zk::LoadLE32(sector + kVendorRegionCountOffset);
  if (start == 0 || count == 0) return ZK_OK;
  // The words come from the disk: a region that starts past the disk's end, or runs past the end of
  // sector numbers, reserves nothing; one that runs past the disk's end is cut there.
  if (start >= disk->totalSectors || std::uint64_t{start} + count > 0xFFFFFFFFull) {
    DbgPrint("ProbeVendorMarker: region %lu+%lu lies outside the disk; ignored\n", start, count);
    return ZK_OK;
  }
  if (std::uint64_t{start} + count > disk->totalSectors) count = disk->totalSectors - start;
  return SetReservedRegion(start, count);
}

void enDumpStatistics(const char* heading, std::uint32_t groupMask) {
  if (!theDbgMgr) return;
  static bool speedShown = false;
  CTimingManager* manager = g_timingHeld ? AcquireTimingManager() : nullptr;
  // Calibrating waits until two seconds have passed since the timers were made: done only when
  // the figures it gives are written.
  if (manager && !speedShown && DbgWanted(4)) {
    speedShown = true;
    manager->Calibrate();
    const double perTick = manager->GetSecondsPerTick();
    if (perTick > 0) Log(4, "CPU Speed: %.1f MHz\n", 1.0 / perTick / 1000000.0);
  }
  if (heading && *heading) Log(4, "%s\n", heading);
  if (manager) {
    if (g_programTotal) g_programTotal->Stop();
    if (g_sectionTotal) g_sectionTotal->Stop();
    Log(4, "Timing Data\n");
    // A timer's seconds need the calibration: asked for only when the lines are written.
    for (CTimer* t = manager->FirstTimer(); t && DbgWanted(4); t = manager->NextTimer(t)) {
      if (t->GetStopCount() != 0 && (t->GetGroup() & ~groupMask) == 0)
        Log(4, "  %-15s:%7d %10.3f\n", t->GetName(), t->GetStopCount(), t->GetSeconds());
    }
    bool first = true;
    for (CTimer* t = manager->FirstTimer(); t; t = manager->NextTimer(t)) {
      if (t->GetRunningFlag() == 0 || (t->GetGroup() & ~groupMask) != 0) continue;
      if (first) Log(4, "Running Timers\n");
      first = false;
      Log(4, "  %-15s:%7d\n", t->GetName(), t->GetRunningFlag());
    }
    if (g_programTotal) g_programTotal->Reset();
    if (g_sectionTotal) g_sectionTotal->Reset();
    ReleaseTimingManager();
  }
  int number = 1;
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next) {
    if (!disk->sectorCache) continue;
    std::uint32_t hit = 0, missed = 0, full = 0, partial = 0, misses = 0;
    disk->sectorCache->GetStats(&hit, &missed, &full, &partial, &misses);
    Log(4, "Disk %d Cache\n  Cache Hits:   Sectors: %8u       Calls: %8u\n", number, hit, full);
    Log(4, "  Partial Hits:          %8s       Calls: %8u\n  Cache Misses: Sectors: %8u       Calls: %8u\n", "",
        partial, missed, misses);
    ++number;
  }
}

CTimingManager* enGetTimingManager() {
  if (!g_timingHeld) return nullptr;
  // The engine's own use keeps the manager alive after this pair.
  CTimingManager* manager = AcquireTimingManager();
  ReleaseTimingManager();
  return manager;
}

void enStopTimers() {
  if (g_timingHeld) {
    if (CTimingManager* manager = AcquireTimingManager()) {
      manager->ResetAll();
      if (g_sectionTotal) g_sectionTotal->Start();
      if (g_programTotal) g_programTotal->SetRunningFlag();
      ReleaseTimingManager();
    }
  }
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next)
    if (disk->sectorCache) disk->sectorCache->ResetStats();
}
