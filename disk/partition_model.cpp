// Partition records: making them from table entries, ordering them in a disk's list, recognising
// their file systems from the boot sector, and finding, copying and removing them.
#include "disk/pi.h"

#include <cctype>
#include <cstring>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/table_checks.h"
#include "disk/zklib.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"

PI::PI() = default;

// Frees nothing and unlinks nothing. A record's NetWare segment list has to be released through
// FreeNetWareSegmentInfo first, as DeletePi and FreeDiskPis do.
PI::~PI() {
  next = nullptr;
  disk = nullptr;
  fileSystem = nullptr;
  reserved3[0] = 0;
  reserved3[1] = 0;
}

// The second row is the first with 0x10 added, the hidden form of the same type. Link types such
// as 0x05 and 0x0F fall to false.
bool IsCylinderAlignedType(std::uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

using zk::LoadLE16;
using zk::LoadLE32;
using zk::LoadLE64;
using zk::StoreLE16;

namespace {

bool IsFat32Type(std::uint8_t type) { return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; }

// Which FAT a boot sector describes, whatever the table's type byte says: a FAT12/16 parameter
// block counts its FAT sectors in the 16-bit field and names itself "FAT" behind its extended
// signature; a FAT32 one leaves that field 0 and names itself "FAT32" behind its own.
bool HasFat16Bpb(const std::uint8_t* bs) {
  // Offset 22 is the 16-bit FAT size, 38 the extended signature and 54 the file system name of the
  // FAT12/16 layout.
  return LoadLE16(bs + 22) != 0 && (bs[38] == 0x29 || bs[38] == 0x28) && std::memcmp(bs + 54, "FAT", 3) == 0;
}
bool HasFat32Bpb(const std::uint8_t* bs) {
  // Offset 36 is the 32-bit FAT size only in the FAT32 layout; on FAT12/16 other fields lie there,
  // which is why the 16-bit size must be 0 first.
  return LoadLE16(bs + 22) == 0 && LoadLE32(bs + 36) != 0 && (bs[66] == 0x29 || bs[66] == 0x28) &&
         std::memcmp(bs + 82, "FAT32", 5) == 0;
}

std::uint32_t SectorsPerCylinder(const DRIVE_INFO* disk) {
  // Yields 0 when the disk has no geometry, so a caller has to test the result before dividing by
  // it.
  return std::uint32_t{disk->heads} * disk->sectorsPerTrack;
}

// A boot sector's volume label: the 11 bytes converted from the DOS code page as they stand;
// "NO NAME" (trailing blanks aside) means none.
void SetFatLabel(PI* pi, const std::uint8_t* raw) {
  char bytes[12];
  std::memcpy(bytes, raw, 11);
  bytes[11] = 0;
  char trimmed[12];
  std::memcpy(trimmed, bytes, sizeof(trimmed));
  // Only the copy is trimmed, for the comparison: "NO NAME" followed by four blanks becomes "NO
  // NAME" and counts as no label, while a real label is converted with its padding.
  TrimTrailingBlanks(trimmed);
  if (std::strcmp(trimmed, "NO NAME") == 0) {
    pi->label[0] = 0;
    return;
  }
  ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_DOS, bytes, kPiTextSize - 1);
}

// The NTFS volume label as the NTFS layer reads it, cut at trailing blanks; ERR_OUT_OF_MEMORY
// when the wide buffer cannot be had.
ZKRESULT SetNtfsLabel(PI* pi) {
  void* block = nullptr;
  // 514 bytes hold 257 UTF-16 units: 256 of text and one for the terminator that is forced at
  // index 256 below. A label that cannot be read is no error; pi->label just stays as it was.
  if (zkGetMemory(514, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  auto* wide = static_cast<char16_t*>(block);
  std::memset(wide, 0, 514);
  if (ReadNtfsVolumeLabel(pi, wide, 514) == ZK_OK) {
    wide[256] = 0;
    ConvertCodePageString(GetUserCodePageSlot(), pi->label, CP_SLOT_UTF16, wide, kPiTextSize - 1);
    TrimTrailingBlanks(pi->label);
  }
  zkFreeMemory(block);
  return ZK_OK;
}

// The fields of a boot sector that carries the 0xAA55 signature.
ZKRESULT TakeBootSector(PI* pi, const std::uint8_t* bs) {
  // Type 0x12 is shared by several vendors' setup partitions, so the text where a FAT12/16 sector
  // keeps its serial (39) and label (43) tells them apart.
  if (pi->typeByte == 0x12) {
    if (std::memcmp(bs + 39, "EISA", 4) == 0) pi->flags2 |= PI_FLAG2_COMPAQ_EISA;
    if (std::memcmp(bs + 43, "HP_UTILITY", 10) == 0) pi->flags2 |= PI_FLAG2_HP_UTILITY;
  }
  const std::uint16_t total16 = LoadLE16(bs + 19);
  const std::uint32_t total32 = LoadLE32(bs + 32);
  // The name outranks the table's type byte: a type 0x06 entry over an NTFS boot sector becomes
  // FS_NTFS. NTFS leaves both FAT sector totals at 0, and a FAT volume cannot have both 0.
  if (std::memcmp(bs + 3, "NTFS    ", 8) == 0 && total16 == 0 && total32 == 0) {
    pi->fsCode = FS_NTFS;
    // NTFS keeps 64-bit values at 72 and 40; the record takes the low 32 bits of each.
    pi->serial = LoadLE32(bs + 72);
    pi->fileSystemSectors = LoadLE32(bs + 40);
    if (ZKRESULT r = SetNtfsLabel(pi)) return r;
  } else if ((IsFat32Type(pi->typeByte) && !HasFat16Bpb(bs)) || (pi->fsCode == FS_FAT && HasFat32Bpb(bs))) {
    // Two ways lead here: the type byte says FAT32 and the sector does not contradict it, or the
    // type byte gave FS_FAT and the sector proves to be FAT32. A FAT32 type over a FAT16 sector
    // goes on to the next branch and ends as FS_FAT.
    pi->fsCode = FS_FAT32;
    // The 16-bit total is used only by small volumes and is 0 otherwise: 0 and 1,000,000 give
    // 1,000,000, while 40,000 in the first field wins at once.
    pi->fileSystemSectors = total16 ? total16 : total32;
    SetFatLabel(pi, bs + 71);
    pi->serial = LoadLE32(bs + 67);
  } else if (bs[38] == 0x29 || bs[38] == 0x28) {
    // With neither name present the code chosen from the type byte stays, but size, label and
    // serial are still taken from the sector.
    if (std::memcmp(bs + 54, "FAT", 3) == 0) pi->fsCode = FS_FAT;
    else if (std::memcmp(bs + 54, "HPFS", 4) == 0) pi->fsCode = FS_HPFS;
    pi->fileSystemSectors = total16 ? total16 : total32;
    SetFatLabel(pi, bs + 43);
    pi->serial = LoadLE32(bs + 39);
  }
  if (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32 || pi->fsCode == FS_NTFS) {
    pi->bytesPerSector = LoadLE16(bs + 11);
    // 2048 bytes per sector give 4 and 512 gives 1. A size that is no multiple of 512, such as
    // 520, gives 0, so readers of the multiplier must allow for 0.
    pi->sectorMultiplier = pi->bytesPerSector % 512 == 0 ? static_cast<std::uint16_t>(pi->bytesPerSector / 512) : 0;
  }
  return ZK_OK;
}

// Logs when the disk reports fewer cylinders than a partition's last sector shows are there.
void CheckReportedCylinders(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count) {
  const std::uint64_t spc = SectorsPerCylinder(disk);
  // A count of 0 would make the last sector lie before the start, and no geometry would divide by
  // 0.
  if (spc == 0 || count == 0) return;
  // With 16065 sectors per cylinder, a partition ending at sector 16,546,949 is in cylinder 1029,
  // and that cylinder's last sector is 16,546,949, the one probed below.
  const std::uint64_t cylinder = (std::uint64_t{start} + count - 1) / spc;
  // Cylinders from 1024 up are beyond classic BIOS addressing, so without the extended BIOS calls
  // the probe is not tried.
  if (cylinder >= 1024 && !(disk->flags & DRIVE_FLAG_EXT_BIOS)) return;
  const std::uint64_t last = (cylinder + 1) * spc - 1;
  if (last > 0xFFFFFFFFu) return;
  std::uint8_t sector[kSectorSize];
  // A successful read of that sector is the evidence that the cylinder exists. Nothing but the log
  // changes; the disk's own totals stay as reported.
  if (phyRead(disk, static_cast<std::uint32_t>(last), sector, 1) == ZK_OK)
    DbgPrint("Warning: The OS reported too few cylinders.  %lu cylinders are present.\r\n",
             static_cast<std::uint32_t>(cylinder + 1));
}

}  // namespace

// ---- Building the records ----

ZKRESULT CreatePi(DRIVE_INFO* disk, std::uint8_t bootMenuByte, const char* bootMenuName, bool active,
                  std::uint32_t start, std::uint32_t count, std::uint8_t typeByte, std::uint32_t tableSector,
                  std::uint8_t slot, bool link, PI** out) {
  // Fills a record with defaults from the table entry, lets DetectFsByType refine them and links
  // it last. A failed detection deletes the record before it reaches the list. Afterwards the
  // disk's list owns a linked record; an unlinked one is marked detached and belongs to the
  // caller.
  PI* pi = new PI;
  if (!pi) return ERR_OUT_OF_MEMORY;
  pi->disk = disk;
  if (active) pi->flags |= PI_FLAG_ACTIVE;
  // Sector 0 is the MBR, so an entry from any other table sector belongs to the extended
  // partition's chain.
  if (tableSector != 0) pi->flags |= PI_FLAG_LOGICAL;
  // The sum is made in 64 bits so that it cannot wrap. It is the sector after the partition, so
  // one that ends exactly at the limit is not flagged.
  if (std::uint64_t{start} + count > disk->chsLimitSectors) pi->flags |= PI_FLAG_BEYOND_1024;
  pi->startSector = start;
  // All four sizes start as the entry's count. The boot sector may later correct
  // fileSystemSectors, a missing signature sets usedSectors to 0, and SetPartitionSize refuses to
  // grow past room.
  pi->sectorCount = pi->fileSystemSectors = pi->usedSectors = pi->room = count;
  pi->estimateWord = 1;
  pi->sectorsPerCylinder = PlacementCylinder(disk);
  // With 16065 sectors per cylinder a start of 63 leaves 16002; a start on a boundary gives the
  // full 16065, not 0.
  pi->sectorsToCylinderEnd = pi->sectorsPerCylinder ? pi->sectorsPerCylinder - start % pi->sectorsPerCylinder : 0;
  pi->tableSector = tableSector;
  pi->slot = slot;
  pi->typeByte = typeByte;
  pi->fsCode = FS_UNKNOWN;
  // '*' stands for "no letter yet"; DriveLetters assigns a letter only to records that still have
  // it.
  pi->driveLetter = '*';
  if (bootMenuName) {
    // The name comes from a field of 8 bytes that may fill it without a terminator, so its length
    // is bounded and the end is written by hand.
    std::size_t n = strnlen(bootMenuName, 8);
    std::memcpy(pi->bootMenuName, bootMenuName, n);
    pi->bootMenuName[n] = 0;
    TrimTrailingBlanks(pi->bootMenuName);
  }
  pi->bootMenuByte = bootMenuByte;
  pi->bytesPerSector = 512;
  pi->sectorMultiplier = 1;
  pi->flags |= PI_FLAG_ACCESSIBLE;
  // A record of type 0 is described by its extent alone: no sector is read and no operations are
  // worked out for it.
  if (typeByte != 0) {
    if (std::uint64_t{start} + count > disk->totalSectors) CheckReportedCylinders(disk, start, count);
    if (ZKRESULT r = DetectFsByType(pi)) {
      delete pi;
      return r;
    }
    SetLegalOps(pi);
  }
  // InsertPi decides by start sector, type and the logical flag, so all three must be final before
  // this call.
  if (link) InsertPi(disk, pi);
  else pi->flags |= PI_FLAG_DETACHED;
  if (out) *out = pi;
  return ZK_OK;
}

ZKRESULT InsertPi(DRIVE_INFO* disk, PI* pi) {
  // Keeps the list in ascending start order. Records with the same start go container first, then
  // EPBR, then partition, because NextLogicalPi and RecordBefore in the table code rely on an EPBR
  // standing right before its partition.
  const bool linkType = IsLinkType(pi->typeByte);
  const bool container = linkType && !(pi->flags & PI_FLAG_LOGICAL);
  const bool epbrLink = linkType && (pi->flags & PI_FLAG_LOGICAL);
  // Walking the address of the link instead of the record lets the same code insert at the head,
  // in the middle and at the end.
  PI** at = &disk->firstPi;
  while (*at) {
    const PI* cur = *at;
    if (cur->startSector > pi->startSector) break;
    if (cur->startSector == pi->startSector) {
      if (container) break;
      const bool curContainer = IsLinkType(cur->typeByte) && !(cur->flags & PI_FLAG_LOGICAL);
      // An extended partition and its first EPBR share a start sector: the EPBR steps past the
      // container but stops before anything else that starts there.
      if (epbrLink && !curContainer) break;
    }
    at = &(*at)->next;
  }
  pi->next = *at;
  *at = pi;
  if (container) disk->extendedPi = pi;
  return ZK_OK;
}

ZKRESULT InitPi(TABLE_SECTOR_RECORD* record, DRIVE_INFO* disk, std::uint32_t tableSector, std::uint8_t slot,
                bool ignoreErrors) {
  // Takes one table entry through recovery, address calculation, CreatePi and the checks. A
  // failure on the way goes to BadMbr, whose answer becomes the result.
  if (!disk) {
    DbgPrint("InitPi: disk pointer is NULL\n");
    return ERR_NULL_DISK;
  }
  // A reference, not a copy: if recovery changes the entry in the record, the code below works
  // with the changed values.
  PARTITION_TABLE_ENTRY& entry = record->entries[slot];
  ZKRESULT r = ZK_OK;
  if (entry.typeByte == 0x3C) r = RecoverInterruptedPartition(record, disk, tableSector, slot);
  PI* pi = nullptr;
  if (r == ZK_OK) {
    std::uint64_t start = entry.relativeStart;
    const std::uint32_t count = entry.sectorCount;
    char name[9] = {};
    const char* menuName = nullptr;
    std::uint8_t menuByte = 0;
    if (tableSector != 0) {
      if (IsLinkType(entry.typeByte)) {
        // Links count from the start of the extended partition, so the MBR's container must have
        // its record before an EPBR is read. With a container at 1,000,000, a link of 200,000
        // leads to 1,200,000.
        if (!disk->extendedPi) r = ERR_NO_EXTENDED;
        else start += disk->extendedPi->startSector;
      } else {
        // A logical partition counts from its own EPBR: 63 in the table at 1,200,000 gives
        // 1,200,063.
        start += tableSector;
        menuByte = record->bootMenuByte;
        std::memcpy(name, record->bootMenuName, 8);
        // Nine zeroed bytes take the 8-byte field, so the name is terminated even when it fills
        // the field.
        menuName = name;
      }
    }
    // Every sector of a record must be addressable in 32 bits, its end included: an entry that
    // reaches past that is a bad table, never a range that wraps to the start of the disk.
    if (r == ZK_OK && start + count > 0xFFFFFFFFull) {
      DbgPrint("InitPi: entry %lu/%d reaches past the last 32-bit sector (start %I64u, count %lu)\r\n", tableSector,
               slot, start, count);
      r = TABLE_ERR_ENDS_AFTER_END;
    }
    if (r == ZK_OK)
      r = CreatePi(disk, menuByte, menuName, entry.bootFlag != 0, static_cast<std::uint32_t>(start), count,
                   entry.typeByte, tableSector, slot, true, &pi);
    if (r == ZK_OK) {
      CheckTableEntry(disk, &entry, pi, ignoreErrors);
      r = CompleteNetWarePi(pi);
    }
  }
  if (r != ZK_OK) return BadMbr(disk, r, ignoreErrors);
  return ZK_OK;
}

ZKRESULT AddEpbrPi(PI* pi, bool link) {
  // Makes the record of an EPBR at pi's start that no table entry points to, hence no table sector
  // and no slot. It reaches to the end of the logical partition right after pi, or one track if
  // there is none: start 2048 and a partition ending before 104,096 give 102,048.
  DRIVE_INFO* disk = pi->disk;
  std::uint32_t count = disk->sectorsPerTrack;
  if (PI* logical = NextLogicalPi(pi)) {
    const std::uint64_t end = std::uint64_t{logical->startSector} + logical->sectorCount;
    // Only an end past the start is used; the unsigned difference would wrap otherwise.
    if (end > pi->startSector) count = static_cast<std::uint32_t>(end - pi->startSector);
  }
  return CreatePi(disk, 0, nullptr, false, pi->startSector, count, 0x05, kNoTableSector, kNoSlot, link, nullptr);
}

// ---- File-system recognition ----

ZKRESULT DetectFsByType(PI* pi) {
  // Sets a provisional code from the type byte, which the sector readers then confirm or replace.
  // The code must be set before ReadPiBootSector, because TakeBootSector tests it for FS_FAT.
  if (pi->fsCode == FS_FREE) return ZK_OK;
  switch (pi->typeByte) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x12: case 0x14: case 0x16: case 0x1E: case 0xDE:
      pi->fsCode = FS_FAT;
      return ReadPiBootSector(pi);
    case 0x02: case 0x03: case 0xFF:
      pi->fsCode = FS_XENIX;
      return ZK_OK;
    case 0x05: case 0x0F: case 0x85:
      // The same link types mean two things: in the MBR the extended partition itself, in an EPBR
      // the link to the next one.
      if (pi->tableSector != 0) {
        pi->fsCode = FS_EPBR;
      } else {
        pi->fsCode = FS_EXTENDED;
        pi->disk->extendedPi = pi;
      }
      return ZK_OK;
    case 0x07: case 0x17:
      // HPFS and NTFS share this type; TakeBootSector changes the code to FS_NTFS when the sector
      // carries that name.
      pi->fsCode = FS_HPFS;
      return ReadPiBootSector(pi);
    case 0x0A:
      pi->fsCode = FS_BOOT_MANAGER;
      return ZK_OK;
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      pi->fsCode = FS_FAT32;
      return ReadPiBootSector(pi);
    case 0x3C:
      pi->fsCode = FS_RECOVERY;
      pi->flags |= PI_FLAG_IN_PROGRESS;
      return ZK_OK;
    case 0x3D: case 0x51: case 0x64: case 0x65:
      pi->fsCode = FS_NETWARE;
      return ZK_OK;
    case 0x42:
      pi->fsCode = FS_DYNAMIC;
      // The flag on the disk makes DriveLetters leave its partitions alone.
      pi->disk->flags |= DRIVE_FLAG_DYNAMIC;
      return ZK_OK;
    case 0x80: case 0x81: case 0x83:
      pi->fsCode = FS_LINUX;
      return CheckSuperBlock(pi);
    case 0x82:
      pi->fsCode = FS_LINUX_SWAP;
      return CheckSwapSignature(pi);
    default:
      pi->fsCode = FS_UNKNOWN;
      return ZK_OK;
  }
}

ZKRESULT ReadPiBootSector(PI* pi) {
  std::uint8_t sector[kSectorSize];
  ZKRESULT r = phyRead(pi->disk, pi->startSector, sector, 1);
  // FAT32 normally keeps a backup of its boot sector 6 sectors on, so it is tried when the first
  // cannot be read. The bound keeps the sector number from wrapping.
  if (r != ZK_OK && IsFat32Type(pi->typeByte) && pi->startSector <= 0xFFFFFFFFu - 6)
    r = phyRead(pi->disk, pi->startSector + 6, sector, 1);
  if (r != ZK_OK) {
    // An unreadable sector is not an error for the caller: the record keeps the code from its type
    // byte, and the rest of the table can still be loaded.
    pi->flags |= PI_FLAG_UNREADABLE;
    return ZK_OK;
  }
  if (LoadLE16(sector + kSignatureOffset) != kTableSignature) {
    // No 0xAA55 means that the partition was not formatted, so all of its sectors count as free.
    pi->fsCode = FS_UNFORMATTED;
    pi->usedSectors = 0;
    pi->freeSectors = pi->sectorCount;
    return ZK_OK;
  }
  return TakeBootSector(pi, sector);
}

ZKRESULT CheckSuperBlock(PI* pi) {
  std::uint8_t sector[kSectorSize];
  // The ext2 superblock starts 1024 bytes into the partition, which is sector 2, with its magic
  // number at offset 56. Later ext versions use the same number and so also become FS_EXT2.
  if (pi->startSector > 0xFFFFFFFFu - 2 || phyRead(pi->disk, pi->startSector + 2, sector, 1) != ZK_OK) {
    pi->flags |= PI_FLAG_UNREADABLE;
    return ZK_OK;
  }
  switch (LoadLE16(sector + 56)) {
    case 0xEF53:
      DbgPrint("CheckSuperBlock: ext2 fs\n");
      pi->fsCode = FS_EXT2;
      return ZK_OK;
    case 0xEF51:
      DbgPrint("CheckSuperBlock: Ext2 FS (pre 02b)\n");
      return ZK_OK;
    case 0x137D:
      DbgPrint("CheckSuperBlock: Ext FS\n");
      return ZK_OK;
    default:
      break;
  }
  // Minix keeps its magic at offset 16 of the same block. These matches are only logged; the
  // record stays FS_LINUX as DetectFsByType set it.
  switch (LoadLE16(sector + 16)) {
    case 0x137F: DbgPrint("CheckSuperBlock: orig Minix FS\n"); break;
    case 0x138F: DbgPrint("CheckSuperBlock: Minix (30) FS\n"); break;
    case 0x2468: DbgPrint("CheckSuperBlock: Minix V2 FS\n"); break;
    default: break;
  }
  return ZK_OK;
}

ZKRESULT CheckSwapSignature(PI* pi) {
  // The type byte alone is not trusted here: the code returns to FS_LINUX_SWAP only when a
  // signature is found. It fills the last 10 bytes of the first 4096: 7 * 512 + 502 = 4086.
  pi->fsCode = FS_UNKNOWN;
  std::uint8_t sector[kSectorSize];
  if (pi->startSector > 0xFFFFFFFFu - 7 || phyRead(pi->disk, pi->startSector + 7, sector, 1) != ZK_OK) return ZK_OK;
  std::memcpy(pi->label, sector + 502, 10);
  pi->label[10] = 0;
  if (std::memcmp(sector + 502, "SWAP-SPACE", 10) == 0 || std::memcmp(sector + 502, "SWAPSPACE2", 10) == 0)
    pi->fsCode = FS_LINUX_SWAP;
  return ZK_OK;
}

ZKRESULT CompleteNetWarePi(PI* pi) {
  // Other file systems, and NetWare ones while the feature is off, leave with no segment list and
  // no data start.
  if (pi->fsCode != FS_NETWARE || !theGlobalsManager || !theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) {
    pi->si = nullptr;
    pi->nwDataStart = 0;
    return ZK_OK;
  }
  std::strcpy(pi->label, "NETWARE");
  std::uint8_t header[kSectorSize] = {};
  ZKRESULT r = ZK_OK;
  bool mirrorStep = false;
  // The hotfix header decides the path: unreadable clears the values, a nonzero word at 24 leads
  // on to the mirror header, and 0 there falls back to the definition table header. Only a failed
  // read of that last one is returned as an error.
  if (ReadNetWareHotfixHeader(pi, header) != ZK_OK) {
    pi->nwDataStart = 0;
    pi->serial = 0;
  } else if (LoadLE32(header + 24) != 0) {
    pi->nwDataStart = LoadLE32(header + 24);
    pi->serial = LoadLE32(header + 8);
    mirrorStep = true;
  } else {
    pi->flags2 &= ~(PI_FLAG2_NW_MIRROR_COPY | PI_FLAG2_NW_MIRRORED);
    r = ReadNetWareDefTableHeader(pi, header);
    if (r != ZK_OK || LoadLE32(header + 20) == 0) {
      pi->nwDataStart = 0;
      pi->serial = 0;
    } else {
      pi->nwDataStart = 32;
      pi->serial = LoadLE32(header + 24);
    }
  }
  if (mirrorStep) {
    if (ReadNetWareMirrorHeader(pi, header) != ZK_OK) {
      pi->serial = 0;
      pi->flags2 &= ~(PI_FLAG2_NW_MIRROR_COPY | PI_FLAG2_NW_MIRRORED);
    } else {
      pi->serial = LoadLE32(header + 8);
      // The mirror header lists member identifiers from offset 32. A partition whose own
      // identifier is first there is the leading member, and a second entry at 36 shows that it is
      // mirrored; any other position marks it as a copy.
      if (pi->serial == LoadLE32(header + 32)) {
        pi->flags2 &= ~PI_FLAG2_NW_MIRROR_COPY;
        if (LoadLE32(header + 36) != 0) pi->flags2 |= PI_FLAG2_NW_MIRRORED;
      } else {
        pi->flags2 &= ~PI_FLAG2_NW_MIRRORED;
        pi->flags2 |= PI_FLAG2_NW_MIRROR_COPY;
      }
    }
  }
  // An existing list is kept, and a failed build leaves the record usable without one.
  if (pi->si == nullptr && nwBuildSegmentList(pi) != ZK_OK) pi->si = nullptr;
  return r;
}

void FreeNetWareSegmentInfo(PI* pi) {
  pi->nwDataStart = 0;
  if (pi->si) nwFreeSegmentList(pi);
  pi->si = nullptr;
}

// ---- Finding and walking ----

std::int32_t GetPiKind(const PI* pi) {
  // The order matters: an EPBR record carries the logical flag too and would be taken for a
  // logical partition if that test came first.
  if (pi->fsCode == FS_FREE) return PI_KIND_FREE;
  if (pi->fsCode == FS_EPBR) return PI_KIND_EPBR;
  if (pi->fsCode == FS_EXTENDED) return PI_KIND_EXTENDED;
  if (pi->flags & PI_FLAG_LOGICAL) return PI_KIND_LOGICAL;
  return PI_KIND_PRIMARY;
}

PI* FindPi(PI* first, std::uint32_t firstSector, std::uint32_t lastSector, std::int32_t kindMask) {
  // Returns the first record of a wanted kind that overlaps the sectors from firstSector to
  // lastSector, both included. A negative mask ignores the range and takes the first record of a
  // wanted kind.
  if (kindMask >= 0 && lastSector < firstSector) return nullptr;
  for (PI* p = first; p; p = p->next) {
    if (!(GetPiKind(p) & kindMask)) continue;
    if (kindMask < 0) return p;
    if (p->startSector < firstSector) {
      // Start 100 and count 100 end before 200, so a search from 200 passes this record by and one
      // from 199 finds it.
      if (std::uint64_t{p->startSector} + p->sectorCount > firstSector) return p;
    } else if (p->startSector <= lastSector) {
      return p;
    }
  }
  return nullptr;
}

DRIVE_INFO* FindDiskByUnit(std::uint32_t diskNumber) {
  DRIVE_INFO* d = nullptr;
  zkGetDiskListEx(&d, 0);
  for (; d; d = d->next)
    if (d->diskNumber == diskNumber) return d;
  return nullptr;
}

PI* FindPiByDriveLetter(char letter) {
  // The cast keeps letters above 127 from reaching toupper as negative values. Asking for '*'
  // finds the first record that has no letter.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  DRIVE_INFO* d = nullptr;
  zkGetDiskList(&d);
  for (; d; d = d->next)
    for (PI* p = d->firstPi; p; p = p->next)
      if (p->driveLetter == upper) return p;
  return nullptr;
}

ZKRESULT FindPiBySerial(PI** inOut, std::uint32_t identifier, std::uint32_t* diskNumber, std::uint32_t* partNumber) {
  // A record passed in *inOut is where the search resumes, just after it, so repeated calls walk
  // through all partitions with the same identifier. On failure *inOut keeps its value.
  PI* after = inOut ? *inOut : nullptr;
  bool skipping = after != nullptr;
  std::uint32_t diskIndex = 1;
  for (DRIVE_INFO* d = FindDiskByUnit(0); d; d = d->next, ++diskIndex) {
    // Both numbers count from 1 by position in the lists, and each record counts, links and free
    // space included.
    std::uint32_t partIndex = 1;
    for (PI* p = d->firstPi; p; p = p->next, ++partIndex) {
      if (skipping) {
        if (p == after) skipping = false;
        continue;
      }
      if (p->serial != identifier) continue;
      if (inOut) *inOut = p;
      if (diskNumber) *diskNumber = diskIndex;
      if (partNumber) *partNumber = partIndex;
      return ZK_OK;
    }
  }
  return ERR_NW_NO_SEGMENT;
}

ZKRESULT GetNwSegmentPi(PI* pi, PI** out, std::uint32_t* index) {
  *out = nullptr;
  // Steps through the 16 identifiers of the mirror header, one per call. The caller starts with
  // *index at 0 and passes it back; a return to 0 means the end, while a null *out with a raised
  // index means a member that is not on these disks.
  if (*index > 15) {
    *index = 0;
    return ERR_NW_INDEX;
  }
  std::uint8_t header[kSectorSize] = {};
  const ZKRESULT r = ReadNetWareMirrorHeader(pi, header);
  if (r != ZK_OK) return r;
  // Index 3 reads offset 44.
  const std::uint32_t id = LoadLE32(header + 32 + 4 * *index);
  if (id == 0) {
    *index = 0;
    return r;
  }
  PI* found = nullptr;
  if (FindPiBySerial(&found, id, nullptr, nullptr) == ZK_OK) *out = found;
  ++*index;
  return r;
}

ZKRESULT GetFirstNwSegmentPi(PI* pi, PI** out) {
  *out = nullptr;
  std::uint8_t header[kSectorSize] = {};
  if (ZKRESULT r = ReadNetWareMirrorHeader(pi, header)) return r;
  const std::uint32_t id = LoadLE32(header + 32);
  PI* found = nullptr;
  // Unlike GetNwSegmentPi, an empty first place or a member that cannot be found is an error here.
  if (id == 0 || FindPiBySerial(&found, id, nullptr, nullptr) != ZK_OK) return ERR_NW_NO_SEGMENT;
  *out = found;
  return ZK_OK;
}

PI* NextPrimaryLevelPi(PI* pi) {
  PI* p = pi ? pi->next : nullptr;
  while (p && (p->flags & PI_FLAG_LOGICAL)) p = p->next;
  return p;
}

PI* NextLogicalPi(PI* pi) {
  // Looks at the very next record only, so a free-space record standing in between gives null.
  PI* p = pi ? pi->next : nullptr;
  return p && GetPiKind(p) == PI_KIND_LOGICAL ? p : nullptr;
}

PI* FindEpbrPiBefore(PI* pi) {
  // Null has two meanings: pi is not in the list from there on, or no EPBR precedes it.
  // zkDeletePartition recognises the first EPBR of the chain by it.
  if (!pi || !pi->disk) return nullptr;
  PI* p = pi->disk->extendedPi ? pi->disk->extendedPi : pi->disk->firstPi;
  PI* last = nullptr;
  for (; p && p != pi; p = p->next)
    if (p->fsCode == FS_EPBR) last = p;
  return p == pi ? last : nullptr;
}

PI* NextEpbrPi(PI* pi) {
  // The chain's records are contiguous in the list, so the first one without the logical flag ends
  // the search.
  for (PI* p = pi ? pi->next : nullptr; p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
    if (p->fsCode == FS_EPBR) return p;
  return nullptr;
}

bool IsEmptyEpbrPi(const PI* pi) {
  if (!pi || pi->fsCode != FS_EPBR) return false;
  const PI* n = pi->next;
  return !n || n->fsCode == FS_FREE || n->fsCode == FS_EPBR || !(n->flags & PI_FLAG_LOGICAL);
}

// ---- Copies and removal ----

ZKRESULT DuplicatePi(const PI* pi, PI** copy) {
  // The copy holds the same pointers as the original, the NetWare segment list among them. Release
  // it with FreeDuplicatePi; DeletePi would also free that list, which the original still uses.
  PI* c = new PI;
  if (!c) return ERR_OUT_OF_MEMORY;
  *c = *pi;
  c->flags |= PI_FLAG_DETACHED;
  *copy = c;
  return ZK_OK;
}

ZKRESULT FreeDuplicatePi(PI** copy) {
  if (!copy || !*copy) return ERR_BAD_POINTER;
  // Without the detached flag the record may still be in a disk's list, which would be left
  // pointing at freed memory.
  if (!((*copy)->flags & PI_FLAG_DETACHED)) return ERR_NOT_DETACHED;
  delete *copy;
  *copy = nullptr;
  return ZK_OK;
}

ZKRESULT DeletePi(PI** ref) {
  // Takes the record out of its list, then releases its NetWare data and the record. A linked
  // record that is not found in its list is reported as ERR_BAD_POINTER but is freed all the same,
  // and *ref becomes null.
  if (!ref || !*ref) return ERR_BAD_POINTER;
  PI* pi = *ref;
  ZKRESULT r = ZK_OK;
  if (!(pi->flags & PI_FLAG_DETACHED)) {
    r = ERR_BAD_POINTER;
    if (DRIVE_INFO* disk = pi->disk) {
      for (PI** at = &disk->firstPi; *at; at = &(*at)->next) {
        if (*at != pi) continue;
        *at = pi->next;
        r = ZK_OK;
        break;
      }
      // The disk must not keep a pointer to a freed container.
      if (disk->extendedPi == pi) disk->extendedPi = nullptr;
    }
  }
  FreeNetWareSegmentInfo(pi);
  delete pi;
  *ref = nullptr;
  return r;
}

void FreeDiskPis(DRIVE_INFO* disk) {
  while (PI* p = disk->firstPi) {
    // The head is moved on before the record is freed, because its next pointer is gone
    // afterwards.
    disk->firstPi = p->next;
    FreeNetWareSegmentInfo(p);
    delete p;
  }
  disk->extendedPi = nullptr;
}

// ---- Drive letters ----

namespace {

// The parameter block of DOS IOCTL 440Dh, minor code 086Fh (drive map information).
struct DRIVE_MAP_INFO {
  std::uint8_t allocationLength;
  std::uint8_t infoLength;
  std::uint8_t flags;
  std::uint8_t int13Unit;
  zk::LeU32 associatedDriveMap;
  zk::LeU32 partitionStartLow;
  zk::LeU32 partitionStartHigh;
};
// DOS fills the block by fixed offsets, so padding would shift the fields; allocationLength has to
// state the same 16 bytes.
static_assert(sizeof(DRIVE_MAP_INFO) == 16);

}  // namespace

// Drive numbers count from 1 for A, so 3 is C. ZK_OK alone does not promise a place on a hard
// disk: the outputs stay 255 and 0xFFFFFFFF for a drive that has none.
ZKRESULT GetDriveAndSector(std::uint32_t driveNumber, std::uint32_t* diskNumber, std::uint32_t* startSector) {
  DbgPrint("Enter GetDriveAndSector\n");
  *diskNumber = 255;
  *startSector = 0xFFFFFFFF;
  DRIVE_MAP_INFO info{};
  info.allocationLength = 16;
  DIOC_REGISTERS regs{};
  regs.reg_EAX = 0x440D;
  regs.reg_EBX = driveNumber;
  regs.reg_ECX = 0x086F;
  regs.reg_EDX = reinterpret_cast<std::uintptr_t>(&info);
  // DOS reports failure through the carry flag. Set beforehand, it also exposes a call that
  // returns without having been handled.
  regs.reg_Flags = DIOC_CARRY;
  std::uint32_t e = 0;
  if (!DiskDeviceIoControl(Vwin32Handle(), VWIN32_DIOC_DOS_IOCTL, &regs, sizeof(regs), &e) ||
      (regs.reg_Flags & DIOC_CARRY)) {
    DbgPrint("Exit GetDriveAndSector\n");
    return 255;
  }
  const char letter = static_cast<char>('A' + driveNumber - 1);
  DbgPrint("%c: ucFlags = 0x%02X %s,%s,%s,%s,%s", letter, info.flags, (info.flags & 1) ? "Log" : "",
           (info.flags & 2) ? "Phy" : "", (info.flags & 4) ? "ProtOnly" : "", (info.flags & 8) ? "Eject" : "",
           (info.flags & 16) ? "Notify" : "");
  DbgPrint(" ucInt13Unit = 0x%02X Child drives = 0x%08lX\n", info.int13Unit,
           static_cast<std::uint32_t>(info.associatedDriveMap));
  DbgPrint("  ulPartitionStartRBA Low = %lu High = %lu\n", static_cast<std::uint32_t>(info.partitionStartLow),
           static_cast<std::uint32_t>(info.partitionStartHigh));
  // 0xFF means no BIOS unit, and bit 0x80 marks a hard disk: 0x81 becomes disk 1. A start beyond
  // 32 bits cannot be matched to a record.
  if (info.int13Unit != 0xFF && (info.int13Unit & 0x80) && info.partitionStartHigh == 0u) {
    *diskNumber = info.int13Unit & 0x7Fu;
    *startSector = info.partitionStartLow;
  }
  DbgPrint("Exit GetDriveAndSector\n");
  return ZK_OK;
}

ZKRESULT DriveLetters() {
  DbgPrint("Enter DriveLetters\n");
  if (DbgWanted(5)) DbgWrite(5, "Query Windows for Drive Letters\n");
  bool assigned = false;
  bool dynamicSeen = false;
  // Covers C to Z; A and B are left out as floppy drives.
  for (std::uint32_t drive = 3; drive <= 26; ++drive) {
    std::uint32_t unit = 0, start = 0;
    if (GetDriveAndSector(drive, &unit, &start) != ZK_OK) continue;
    DRIVE_INFO* disk = FindDiskByUnit(unit);
    if (!disk) continue;
    if (disk->flags & DRIVE_FLAG_DYNAMIC) {
      // Remembered so that a system whose letters are all on dynamic disks does not end in
      // ERR_NO_DRIVE_LETTERS.
      dynamicSeen = true;
      continue;
    }
    for (PI* p = disk->firstPi; p; p = p->next) {
      if (p->startSector != start) continue;
      // The first letter found for a partition stays. Only letters given during this call count as
      // assigned.
      if (p->driveLetter == '*') {
        p->driveLetter = static_cast<char>('A' + drive - 1);
        p->flags |= PI_FLAG_OS_MOUNTED;
        assigned = true;
      }
      break;
    }
  }
  ZKRESULT r = ZK_OK;
  if (!assigned && !dynamicSeen) {
    DbgPrint("We're running under Windows but no drive letters exist\n");
    r = ERR_NO_DRIVE_LETTERS;
  }
  DbgPrint("Exit DriveLetters\n");
  return r;
}

ZKRESULT ReadTableSector(DRIVE_INFO* disk, std::uint32_t sector, TABLE_SECTOR_RECORD* record) {
  void* block = nullptr;
  if (zkGetMemory(kSectorSize, &block) != ZK_OK) return ERR_NO_SECTOR_BUFFER;
  auto* buffer = static_cast<std::uint8_t*>(block);
  // Fills the signature with something that is not 0xAA55, so that a tolerated read error, which
  // may leave the buffer unfilled, is not taken for a valid table.
  StoreLE16(buffer + kSignatureOffset, 0xF6F6);
  ZKRESULT r = phyRead(disk, sector, buffer, 1);
  if (r == ERR_TABLE_READ_TOLERATED) r = ZK_OK;
  if (r == ZK_OK) {
    record->signature = LoadLE16(buffer + kSignatureOffset);
    // Without the signature only record->signature is set and the other fields keep their old
    // content, so callers must check it before using the entries.
    if (record->signature == kTableSignature) {
      record->bootMenuByte = buffer[kBootMenuByteOffset];
      std::memcpy(record->bootMenuName, buffer + kBootMenuNameOffset, 8);
      std::memcpy(record->entries, buffer + kTableEntriesOffset, sizeof(record->entries));
      if (sector == 0) disk->ntSignature = LoadLE32(buffer + kNtSignatureOffset);
    }
  }
  zkFreeMemory(block);
  return r;
}
