// Reading a disk's partition tables into its partition records when the disk is opened: the MBR,
// then the chain of EPBRs, then the whole-list checks and the free space.
#include <algorithm>
#include <unordered_set>

#include "disk/disk_codes.h"
#include "disk/disk_log.h"
#include "disk/disk_model_hooks.h"
#include "disk/disk_switches.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/held_table_repairs.h"
#include "disk/pi.h"
#include "disk/table_checks.h"
#include "foundation/debug_log.h"

namespace {

// More links than this in one chain is a damaged table, not a disk.
constexpr std::size_t kMaxEpbrChain = 1024;

struct TABLE_PASS {
  bool ipe = false;
  bool linkFound = false;
  std::uint32_t linkStart = 0;
  bool stop = false;  // no further tables are read
};

// The entries of one table sector, slot 0 to 3.
ZKRESULT ReadTableEntries(DRIVE_INFO* disk, TABLE_SECTOR_RECORD& record, std::uint32_t tableSector, TABLE_PASS& pass) {
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    const PARTITION_TABLE_ENTRY& e = record.entries[slot];
    if (e.typeByte == 0) continue;
    if (tableSector != 0 && e.typeByte == 0x42) {
      if (disk->firstPi) disk->firstPi->typeByte = 0x42;
      pass.stop = true;
      return ZK_OK;
    }
    if (ZKRESULT r = InitPi(&record, disk, tableSector, slot, pass.ipe)) return r;
    if ((disk->flags & DRIVE_FLAG_NO_FREE_PIS) || (disk->firstPi && disk->firstPi->typeByte == 0x42)) {
      pass.stop = true;
      return ZK_OK;
    }
    if (!IsLinkType(e.typeByte)) continue;
    if (!pass.linkFound) {
      pass.linkFound = true;
      const std::uint64_t base = tableSector == 0 || !disk->extendedPi ? 0 : disk->extendedPi->startSector;
      pass.linkStart = static_cast<std::uint32_t>(base + e.relativeStart);
      continue;
    }
    if (tableSector == 0) DbgPrint("Error #%u: Partition table contains two extended partitions.\r\n", ERR_TABLE_TWO_EXTENDED);
    else DbgPrint("Error #%u: Partition table contains two EPBR chains.\r\n", ERR_TABLE_TWO_EXTENDED);
    if (!pass.ipe) {
      // The disk becomes one bad-table record; the other disks are read on.
      pass.stop = true;
      return BadMbr(disk, ERR_TABLE_TWO_EXTENDED, false);
    }
  }
  return ZK_OK;
}

// Whether the next EPBR of the chain may be read: inside the extended partition, never one that
// the chain has visited, and not more of them than a disk can sensibly hold. A damaged chain would
// otherwise be followed for ever.
bool ChainLinkIsSound(const DRIVE_INFO* disk, std::uint32_t sector, std::unordered_set<std::uint32_t>& visited) {
  const PI* ext = disk->extendedPi;
  if (ext && (sector < ext->startSector || std::uint64_t{sector} >= std::uint64_t{ext->startSector} + ext->sectorCount)) {
    DbgPrint("Error #%u: Logical drive chain leaves the extended partition at sector %lu.\r\n",
             TABLE_ERR_CHAIN_BACKWARDS, sector);
    return false;
  }
  if (visited.size() >= kMaxEpbrChain) {
    DbgPrint("Error #%u: Logical drive chain holds more than %u tables.\r\n", TABLE_ERR_CHAIN_BACKWARDS,
             static_cast<std::uint32_t>(kMaxEpbrChain));
    return false;
  }
  if (!visited.insert(sector).second) {
    DbgPrint("Error #%u: Logical drive chain returns to sector %lu.\r\n", TABLE_ERR_CHAIN_BACKWARDS, sector);
    return false;
  }
  return true;
}

ZKRESULT ReadEpbrChain(DRIVE_INFO* disk, TABLE_PASS& pass) {
  std::unordered_set<std::uint32_t> visited;
  TABLE_SECTOR_RECORD record{};
  while (pass.linkFound && !pass.stop) {
    const std::uint32_t sector = pass.linkStart;
    if (!ChainLinkIsSound(disk, sector, visited)) return BadMbr(disk, TABLE_ERR_CHAIN_BACKWARDS, pass.ipe);
    if (ZKRESULT r = ReadTableSector(disk, sector, &record)) {
      if (!pass.ipe || r == ERR_READ_FAULT) return r;
      return ZK_OK;
    }
    if (record.signature != kTableSignature) {
      DbgPrint("Warning: Logical drive chain points to sector without partition table.\r\n");
      return ZK_OK;
    }
    pass.linkFound = false;
    if (ZKRESULT r = ReadTableEntries(disk, record, sector, pass)) return r;
  }
  return ZK_OK;
}

void DumpTableHeader(const DRIVE_INFO* disk) {
  DbgPrintLevel(2, "Disk %u:  %lu Cylinders, %u Heads, %u Sectors/Track.\r\n", disk->diskNumber, disk->cylinders,
                disk->heads, disk->sectorsPerTrack);
  if (disk->flags & DRIVE_FLAG_EZD_OVERLAY) DbgPrintLevel(2, "EZ-Drive is installed on this drive.\r\n");
  if (disk->flags & DRIVE_FLAG_DM_OVERLAY) DbgPrintLevel(2, "Disk Manager is installed on this drive.\r\n");
  DbgPrintLevel(2, "     Table Slot Boot Begin: Cyl Head Sect Type  End: Cyl Head Sect      Start      Count\r\n");
}

bool HasDynamicEntry(const TABLE_SECTOR_RECORD& record) {
  if (record.signature != kTableSignature) return false;
  for (const auto& e : record.entries)
    if (e.typeByte == 0x42) return true;
  return false;
}

// Reads the tables of a disk that is not dynamic. ZK_OK with *done when the disk is left without
// the closing steps.
ZKRESULT ReadDiskTables(DRIVE_INFO* disk, std::uint32_t expectedCount, bool ipe, bool* skipClosing) {
  TABLE_SECTOR_RECORD record{};
  const ZKRESULT read = ReadTableSector(disk, 0, &record);
  if (read == ZK_OK || disk->unit < expectedCount) DumpTableHeader(disk);
  if (read != ZK_OK) {
    DbgPrint("Error %d reading MBR\n", read);
    if (disk->unit >= expectedCount) {
      *skipClosing = true;
      return ZK_OK;
    }
    DbgPrint("Error: Fewer drives (%d) than expected (%d) or couldn't read MBR.\r\n", disk->unit, expectedCount);
    return BadMbr(disk, ERR_MBR_UNREADABLE, ipe);
  }
  if (record.signature != kTableSignature) {
    DbgPrint("No partition tables on this drive.\n");
    DbgPrintLevel(2, "Info: No partition table present on this drive.\r\n");
    return MakeFreeSpacePi(0, disk->totalSectors, disk, false, true);
  }
  TABLE_PASS pass;
  pass.ipe = ipe;
  if (ZKRESULT r = ReadTableEntries(disk, record, 0, pass)) return r;
  return ReadEpbrChain(disk, pass);
}

// The protective entry of a GUID partition table, when sector 0 holds one.
const PARTITION_TABLE_ENTRY* ProtectiveEntry(const TABLE_SECTOR_RECORD& record, std::uint8_t* slot) {
  if (record.signature != kTableSignature) return nullptr;
  for (std::uint8_t i = 0; i < 4; ++i)
    if (record.entries[i].typeByte == kGptProtectiveType) {
      *slot = i;
      return &record.entries[i];
    }
  return nullptr;
}

// A GPT disk is one record over what its protective entry covers, without allowed operations
// and never opened: this layer reads and writes MBR tables only, and a change through them would
// lose the GPT partitions.
ZKRESULT MakeGptRecord(DRIVE_INFO* disk, const PARTITION_TABLE_ENTRY& entry, std::uint8_t slot) {
  disk->flags |= DRIVE_FLAG_GPT | DRIVE_FLAG_NO_FREE_PIS;
  DbgPrint("Disk %u holds a GUID partition table; its partitions are not changed here.\n", disk->diskNumber);
  const std::uint32_t first = entry.relativeStart;
  const std::uint32_t start = std::min<std::uint32_t>(first, disk->totalSectors ? disk->totalSectors - 1 : 0u);
  const std::uint32_t count = std::min<std::uint32_t>(entry.sectorCount, disk->totalSectors - start);
  PI* pi = nullptr;
  if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, start, count ? count : 1, kGptProtectiveType, 0, slot, true, &pi))
    return r;
  pi->flags &= ~(PI_FLAG_ACCESSIBLE | PI_LEGAL_OPS);
  return ZK_OK;
}

}  // namespace

ZKRESULT BuildDiskModel(DRIVE_INFO* disk, std::uint32_t expectedCount) {
  ZKRESULT r = IsEZDriveInstalled(disk);
  if (r == ERR_OVERLAY_SIGNATURE) {
    DbgPrint("\r\nEZ-Drive is installed on drive %lu, but is corrupt.\r\n", disk->unit);
    LogEngineError1(ERR_OVERLAY_SIGNATURE, 128, disk->unit);
    return ERR_OVERLAY_CORRUPT;
  }
  if (r != ZK_OK) return r;
  if ((r = SetDiskManagerInstalledFlag(disk))) return r;

  const bool ipe = DiskSwitchIsSet(SW_IPE);
  TABLE_SECTOR_RECORD record{};
  const bool readable = ReadTableSector(disk, 0, &record) == ZK_OK;
  std::uint8_t protectiveSlot = 0;
  if (const PARTITION_TABLE_ENTRY* protective = readable ? ProtectiveEntry(record, &protectiveSlot) : nullptr) {
    DumpTableHeader(disk);
    return MakeGptRecord(disk, *protective, protectiveSlot);
  }
  if (readable && HasDynamicEntry(record)) {
    disk->flags |= DRIVE_FLAG_DYNAMIC;
    disk->firstPi = nullptr;
  } else {
    {
      const TABLE_REPAIR_AT_OPEN repair(disk);
      AutoFix(disk);
    }
    bool skipClosing = false;
    if ((r = ReadDiskTables(disk, expectedCount, ipe, &skipClosing))) return r;
    if (skipClosing) return ZK_OK;
  }

  DbgPrint("*** next_drive ***\n");
  if ((r = CompleteDnPi(disk, ipe)) || (r = BuildFreeSpacePis(disk))) {
    DbgPrint("Exit InitDi %lu\n", r);
    return r;
  }
  return ZK_OK;
}

ZKRESULT FinishDiskModels() {
  // No partition of this host carries a drive letter unless the drive map gives it one, so a
  // disk list without letters is the normal case here.
  ZKRESULT r = DriveLetters();
  if (r != ZK_OK && r != ERR_NO_DRIVE_LETTERS) return r;
  DbgPrintLevel(2, "\r\n");
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) DumpDiskPartitions(disk);
  DbgPrintLevel(2, "\r\n");
  return ZK_OK;
}

void DeleteDiskPis(DRIVE_INFO* disk) { FreeDiskPis(disk); }
