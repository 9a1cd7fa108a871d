// The checks that run while a disk's tables are read: one dump line and the checks of every entry,
// then the whole list; a failing list becomes one bad-table placeholder.
#include "disk/table_checks.h"

#include <string>

#include "disk/disk_log.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

CHS_TRIPLE Begin(const PARTITION_TABLE_ENTRY* e) {
  return {ChsCylinder(e->beginSectorCyl, e->beginCylinder), e->beginHead, ChsSector(e->beginSectorCyl)};
}

CHS_TRIPLE End(const PARTITION_TABLE_ENTRY* e) {
  return {ChsCylinder(e->endSectorCyl, e->endCylinder), e->endHead, ChsSector(e->endSectorCyl)};
}

CHS_TRIPLE ChsOf(std::uint32_t sector, const DRIVE_INFO* disk) {
  std::uint32_t c = 0;
  std::uint16_t h = 0, s = 0;
  LbaToChs(sector, disk, &c, &h, &s);
  return {c, h, s};
}

std::uint64_t TripleToSector(const CHS_TRIPLE& t, const DRIVE_INFO* disk) {
  return (std::uint64_t{t.cylinder} * disk->heads + t.head) * disk->sectorsPerTrack + t.sector - 1;
}

// The word that opens a check's message: errors of cylinder-aligned entries are errors, link
// entries report warnings, other entries information only.
struct CHECK_VOICE {
  bool aligned;
  bool link;
  std::string Head(ZKRESULT code, bool warningForLink = true) const {
    if (!aligned) return "Info";
    if (link && warningForLink) return zk::Format("Warning #%u", code);
    return zk::Format("Error #%u", code);
  }
  // Whether the check sets the entry's result.
  bool Counts(bool countsForLink) const { return aligned && (!link || countsForLink); }
};

}  // namespace

bool IsChsPlaceholder(const CHS_TRIPLE& t, const DRIVE_INFO* disk, std::uint8_t type, std::uint32_t sector) {
  if (t.cylinder == 1023) return true;
  if (t.cylinder == 1022 && (type == 0x3D || type == 0x65 || type == 0x69)) return true;
  switch (type) {
    case 0x0C: case 0x0E: case 0x0F: case 0x1C: case 0x1E: case 0x85:
      return true;
    default:
      break;
  }
  const CHS_TRIPLE actual = ChsOf(sector, disk);
  if (actual.cylinder >= 1024 && (actual.cylinder & 0x3FF) == t.cylinder && actual.head == t.head &&
      actual.sector == t.sector)
    return true;
  if (t.cylinder == 1022 && disk->extendedPi && sector >= disk->chsLimitSectors) {
    const PI* x = disk->extendedPi;
    if (sector >= x->startSector && std::uint64_t{sector} < std::uint64_t{x->startSector} + x->sectorCount) return true;
  }
  return sector >= disk->chsLimitSectors;
}

ZKRESULT CheckTableEntry(DRIVE_INFO* disk, const PARTITION_TABLE_ENTRY* entry, PI* pi, bool ignore) {
  if (IsCylinderAlignedType(pi->typeByte)) pi->flags |= PI_FLAG_CYL_ALIGNED;
  const CHECK_VOICE voice{(pi->flags & PI_FLAG_CYL_ALIGNED) != 0,
                          pi->tableSector != 0 && IsLinkType(entry->typeByte)};
  const CHS_TRIPLE begin = Begin(entry), end = End(entry);
  const std::uint32_t start = pi->startSector;
  const std::uint32_t last = pi->sectorCount ? start + pi->sectorCount - 1 : start;

  std::string line = pi->slot == kNoSlot ? std::string("      None -") : zk::Format("%10lu %d", pi->tableSector, pi->slot);
  const bool beginPlaceholder = IsChsPlaceholder(begin, disk, entry->typeByte, start);
  if (beginPlaceholder) {
    const CHS_TRIPLE a = ChsOf(start, disk);
    line += zk::Format(" %02X   [%4lu %4u %4u] %02X", entry->bootFlag, a.cylinder, a.head, a.sector, entry->typeByte);
  } else {
    line += zk::Format(" %02X    %4lu %4u %4u  %02X", entry->bootFlag, begin.cylinder, begin.head, begin.sector,
                       entry->typeByte);
  }
  const bool endPlaceholder = IsChsPlaceholder(end, disk, entry->typeByte, last);
  if (endPlaceholder) {
    const CHS_TRIPLE a = ChsOf(last, disk);
    line += zk::Format(" [%4lu %4u %4u] %10lu %10lu", a.cylinder, a.head, a.sector, start, pi->sectorCount);
    line += " [Large Drive Placeholders]\r\n";
    line += zk::Format("                %7lu %4u %4u", begin.cylinder, begin.head, begin.sector);
    line += zk::Format("   %7lu %4u %4u                         Actual Values", end.cylinder, end.head, end.sector);
  } else {
    line += zk::Format("  %4lu %4u %4u  %10lu %10lu", end.cylinder, end.head, end.sector, start, pi->sectorCount);
  }
  if (entry->bootFlag & 0x7F)
    line += zk::Format("Warning: Partition boot flag expected to be 0x00 or 0x80,\r\n  not 0x%02X. This should not be a problem.\n",
                       entry->bootFlag);
  line += "\r\n";
  DbgPrintLevel(2, "%s", line);

  ZKRESULT result = ZK_OK;
  auto note = [&](ZKRESULT code, bool counts, const std::string& text) {
    DbgPrintLevel(2, "%s", text);
    if (counts && result == ZK_OK) result = code;
  };
  if (begin.cylinder >= disk->cylinders)
    note(TABLE_ERR_BEGINS_AFTER_END, false,
         voice.Head(TABLE_ERR_BEGINS_AFTER_END, false) +
             zk::Format(": Partition begins after end of disk.\r\n  ucBeginCylinder (%lu) must be less than %lu.\r\n",
                        begin.cylinder, disk->cylinders));
  if (begin.head > 1)
    note(TABLE_ERR_HEAD_BOUNDARY, voice.Counts(true),
         voice.Head(TABLE_ERR_HEAD_BOUNDARY) +
             zk::Format(": Partition didn't begin on head boundary.\r\nucBeginHead expected to be 0 or 1, not %u.\r\n",
                        begin.head));
  if (begin.sector != 1)
    note(TABLE_ERR_NOT_SECTOR_1, voice.Counts(true),
         voice.Head(TABLE_ERR_NOT_SECTOR_1) +
             zk::Format(": Partition didn't begin on head boundary.\r\n  ucBeginSector expected to be 1, not %u.\r\n",
                        begin.sector));
  if (end.cylinder >= disk->cylinders)
    note(TABLE_ERR_ENDS_AFTER_END, false,
         voice.Head(TABLE_ERR_ENDS_AFTER_END) +
             zk::Format(": Partition ends after end of disk.\r\n  ucEndCylinder (%lu) must be less than %lu.\r\n",
                        end.cylinder, disk->cylinders));
  if (end.head != static_cast<std::uint32_t>(disk->heads - 1))
    note(TABLE_ERR_CYLINDER_END, voice.Counts(false),
         voice.Head(TABLE_ERR_CYLINDER_END) +
             zk::Format(": Partition didn't end on cylinder boundary.\r\n  ucEndHead expected to be %u, not %u.\r\n",
                        disk->heads - 1, end.head));
  if (end.sector != disk->sectorsPerTrack)
    note(TABLE_ERR_CYLINDER_END, voice.Counts(false),
         voice.Head(TABLE_ERR_CYLINDER_END) +
             zk::Format(": Partition didn't end on cylinder boundary.\r\n  ucEndSector expected to be %u, not %u.\r\n",
                        disk->sectorsPerTrack, end.sector));
  // A placeholder triple says nothing about the start or the length.
  const std::uint64_t beginSector = TripleToSector(begin, disk);
  if (!beginPlaceholder && begin.sector != 0 && beginSector != start)
    note(TABLE_ERR_START, voice.Counts(true),
         voice.Head(TABLE_ERR_START, false) +
             zk::Format(": Starting sector of partition is inconsistent.\r\n  ulStartSect = %lu\r\n  Begin C,H,S = %I64u\r\n",
                        start, beginSector));
  if (start < pi->tableSector && pi->tableSector != kNoTableSector)
    note(TABLE_ERR_CHAIN_BACKWARDS, voice.Counts(true),
         voice.Head(TABLE_ERR_CHAIN_BACKWARDS, false) +
             ": Logical Drive chain extends toward start of drive.\r\n"
             "  This is incompatible with DOS FDISK.\r\n  Linux fdisk is one source of this problem.\r\n");
  if (pi->sectorCount == 0)
    note(TABLE_ERR_NO_SECTORS, voice.Counts(false),
         voice.Head(TABLE_ERR_NO_SECTORS, false) + ": This partition unexpectedly contains no sectors.\r\n");
  if (!beginPlaceholder && !endPlaceholder && begin.sector != 0 && end.sector != 0) {
    const std::uint64_t span = TripleToSector(end, disk) + 1 - beginSector;
    if (span != pi->sectorCount)
      note(TABLE_ERR_COUNT, voice.Counts(false),
           voice.Head(TABLE_ERR_COUNT) +
               zk::Format(": Number of sectors in partition is inconsistent.\r\n  ucSectors   = %lu\n  end - begin = %I64u\n",
                          pi->sectorCount, span));
  }
  // A CHS address that could be a real one (a sector below cylinder 1024, a triple that is no
  // placeholder) should name the sector the LBA fields name. Where it names another, the entry is
  // marked; the LBA fields hold, and CheckPartitionList says so.
  // A geometry given for the disk (map or switch) may differ from the one the table was written
  // with: an address that names the sector under the 255 x 63 geometry today's tools assume is
  // not a contradiction either.
  auto differs = [&](const CHS_TRIPLE& t, bool placeholder, std::uint32_t sector) {
    if (placeholder || t.sector == 0) return false;  // sector 0: the entry gives no CHS address
    const CHS_TRIPLE a = ChsOf(sector, disk);
    if (a.cylinder == t.cylinder && a.head == t.head && a.sector == t.sector) return false;
    const std::uint32_t tools = sector / 63 / 255;
    return tools >= 1024 || tools != t.cylinder || sector / 63 % 255 != t.head || sector % 63 + 1 != t.sector;
  };
  const bool beginDiffers = differs(begin, beginPlaceholder, start);
  const bool endDiffers = pi->sectorCount != 0 && differs(end, endPlaceholder, last);
  pi->flags2 &= ~PI_FLAG2_CHS_MISMATCH;
  if (beginDiffers || endDiffers) {
    pi->flags2 |= PI_FLAG2_CHS_MISMATCH;
    const std::uint32_t sector = beginDiffers ? start : last;
    const CHS_TRIPLE a = ChsOf(sector, disk);
    const CHS_TRIPLE& t = beginDiffers ? begin : end;
    DbgPrintLevel(2, "%s",
                  zk::Format("Error #%u: CHS and LBA values of the partition disagree.\r\n"
                             "  %s C,H,S = %lu %u %u, but sector %lu is C,H,S %lu %u %u\r\n",
                             TABLE_ERR_CHS_MISMATCH, beginDiffers ? "Begin" : "End", t.cylinder, t.head, t.sector,
                             sector, a.cylinder, a.head, a.sector));
  }
  return ignore ? ZK_OK : result;
}

namespace {

// Whether the table keeps to the cylinders of the disk's geometry, as the tools of old did: every
// partition starts on a track and ends on a cylinder, and they do not all start on whole MiB. A
// table of today's tools (1 MiB aligned, the last partition to the disk's end) does not, even
// where its geometry makes a MiB a whole number of cylinders; its cylinder rules are hints only.
// So is an empty label of theirs.
bool KeepsToCylinders(const DRIVE_INFO* disk) {
  const std::uint64_t track = disk->sectorsPerTrack;
  const std::uint64_t cylinder = track * disk->heads;
  if (cylinder == 0) return false;
  bool allOnMiB = true, any = false;
  for (const PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode == FS_FREE || p->fsCode == FS_EPBR) continue;
    any = true;
    const std::uint64_t end = std::uint64_t{p->startSector} + p->sectorCount;
    if (p->startSector % track != 0 || end % cylinder != 0) return false;
    if (p->fsCode != FS_EXTENDED && p->startSector % kMiBSectors != 0) allOnMiB = false;
  }
  // A disk without partitions is one of today's tools when its table carries a disk signature, as
  // every label they write does; a blank disk, or an empty table of old, keeps the geometry's rules.
  if (!any) return disk->ntSignature == 0;
  return !allOnMiB;
}

}  // namespace

ZKRESULT CheckPartitionList(DRIVE_INFO* disk, bool ignore) {
  // The layout decides what the cylinder rules are: errors on a disk laid out in cylinders,
  // information on any other. Partitions of the latter need not keep to cylinders when they change.
  if (!KeepsToCylinders(disk)) {
    disk->flags |= DRIVE_FLAG_FREE_LAYOUT;
    for (PI* p = disk->firstPi; p; p = p->next) p->flags &= ~PI_FLAG_CYL_ALIGNED;
  } else {
    disk->flags &= ~DRIVE_FLAG_FREE_LAYOUT;
  }
  // Sizes and moves keep to the disk's placement unit: a cylinder, or 1 MiB on a MiB disk.
  const std::uint32_t unit = PlacementCylinder(disk);
  for (PI* p = disk->firstPi; p; p = p->next) {
    p->sectorsPerCylinder = unit;
    p->sectorsToCylinderEnd = unit ? unit - p->startSector % unit : 0;
  }
  ZKRESULT result = ZK_OK;
  // Damage (overlaps, entries past the disk's end) outranks the cylinder rules' findings.
  bool damaged = false;
  bool outOfOrder = false;
  int previousSlot = -1;
  std::uint64_t previousEnd = 0, extStart = 0, extEnd = 0, previousEpbrEnd = 0, previousLogicalEnd = 0;
  const PI* epbr = nullptr;
  unsigned activeCount = 0;
  const std::uint64_t spc = std::uint64_t{disk->heads} * disk->sectorsPerTrack;
  auto offCylinder = [&](std::uint64_t end) { return spc != 0 && end % spc != 0; };
  auto take = [&](ZKRESULT code) {
    if (result == ZK_OK) result = code;
  };
  auto damage = [&](ZKRESULT code) {
    if (!damaged) result = code;
    damaged = true;
  };
  auto cylinderEnd = [&]() {
    if (!damaged) result = TABLE_ERR_CYLINDER_END;
  };
  const std::uint64_t diskEnd = disk->totalSectors;

  for (PI* p = disk->firstPi; p; p = p->next) {
    const std::string at = zk::Format("\nDisk[%u], Part[%lu]:", disk->diskNumber, p->startSector);
    const std::uint64_t start = p->startSector;
    const std::uint64_t end = start + p->sectorCount;
    const bool aligned = (p->flags & PI_FLAG_CYL_ALIGNED) != 0;
    const std::int32_t kind = GetPiKind(p);
    if (p->fsCode != FS_FREE && start >= diskEnd) {
      DbgPrint("%s Error #%u: Partition starting at %lu begins after the end of the disk (%lu sectors).\r\n", at,
               TABLE_ERR_BEGINS_AFTER_END, p->startSector, disk->totalSectors);
      damage(TABLE_ERR_BEGINS_AFTER_END);
    } else if (p->fsCode != FS_FREE && end > diskEnd) {
      DbgPrint("%s Error #%u: Partition starting at %lu ends after the end of the disk (%lu sectors).\r\n", at,
               TABLE_ERR_ENDS_AFTER_END, p->startSector, disk->totalSectors);
      damage(TABLE_ERR_ENDS_AFTER_END);
    }
    // Every reader of today goes by the LBA fields; CHS values that name another place are hints,
    // rewritten from the LBA fields when the table sector is next written.
    if (p->flags2 & PI_FLAG2_CHS_MISMATCH)
      DbgPrint("%s Info: Partition starting at %lu has CHS values that name another place than its LBA values.\r\n",
               at, p->startSector);
    if (!(p->flags & PI_FLAG_LOGICAL)) {
      if (p->slot != kNoSlot && p->fsCode != FS_FREE) {
        if (p->slot < previousSlot) outOfOrder = true;
        previousSlot = p->slot;
      }
      if (start < previousEnd) {
        DbgPrint("%s Error #%u: Primary partition starting at %lu overlaps previous partition.\r\n", at,
                 TABLE_ERR_OVERLAP, p->startSector);
        damage(TABLE_ERR_OVERLAP);
      }
      previousEnd = end;
      if (kind == PI_KIND_EXTENDED) {
        extStart = start;
        extEnd = end;
      }
      if (disk->flags & DRIVE_FLAG_FIRST) {
        if (kind == PI_KIND_EXTENDED && (p->flags & PI_FLAG_ACTIVE))
          DbgPrint("%s Error: Extended partition is marked active, which is illegal.\r\n", at);
        if ((p->flags & PI_FLAG_ACTIVE) && ++activeCount > 1)
          DbgPrint("%s Warning: More than one partition is marked active.\r\n", at);
      }
      if (aligned && offCylinder(end)) cylinderEnd();
    } else if (kind == PI_KIND_EPBR) {
      if (start < previousEpbrEnd)
        DbgPrint("%s Warning #%u: EPBR partition starting at %lu overlaps previous EPBR partition.\r\n", at,
                 TABLE_ERR_OVERLAP, p->startSector);
      if (start < extStart) {
        DbgPrint("%s Error #%u: EPBR partition starting at %lu overlaps extended partition.\r\n", at, TABLE_ERR_OVERLAP,
                 p->startSector);
        damage(TABLE_ERR_OVERLAP);
      }
      if (end > extEnd)
        DbgPrint("%s Warning #%u: EPBR partition starting at %lu overlaps extended partition.\r\n", at,
                 TABLE_ERR_OVERLAP, p->startSector);
      if (IsEmptyEpbrPi(p) && start != extStart)
        DbgPrint("%s Warning: EPBR partition starting at %lu is without logical partition.\r\n", at, p->startSector);
      previousEpbrEnd = end;
      epbr = p;
    } else if (kind == PI_KIND_LOGICAL) {
      if (start < previousLogicalEnd) {
        DbgPrint("%s Error #%u: Logical starting at %lu overlaps the previous logical partition.\r\n", at,
                 TABLE_ERR_OVERLAP, p->startSector);
        damage(TABLE_ERR_OVERLAP);
      }
      previousLogicalEnd = end;
      if (start < extStart || end > extEnd) {
        DbgPrint("%s Error #%u: Logic starting at %lu overlaps extended partition.\r\n", at, TABLE_ERR_OVERLAP,
                 p->startSector);
        damage(TABLE_ERR_OVERLAP);
      } else if (epbr && (start < epbr->startSector ||
                          end > std::uint64_t{epbr->startSector} + epbr->sectorCount)) {
        DbgPrint("%s Warning #%u: Logical starting at %lu overlaps enclosing extended volume.\r\n", at,
                 TABLE_ERR_OVERLAP, p->startSector);
      }
      // Old tools put a logical partition one head after its EPBR; others put it nearer or
      // farther (sfdisk with explicit starts: the sector after it). The EPBR's entry says where it
      // is: another offset is no damage, on any layout. A logical partition over its own table
      // sector is.
      if (epbr && start <= epbr->startSector) {
        DbgPrint("%s Error #%u: Logical starting at %lu does not lie behind its EPBR.\r\n", at,
                 TABLE_ERR_LOGICAL_OFFSET, p->startSector);
        damage(TABLE_ERR_LOGICAL_OFFSET);
      } else if (!epbr || start != std::uint64_t{epbr->startSector} + disk->sectorsPerTrack) {
        DbgPrint("%s Info: Logical starting at %lu is not one head away from EPBR.\r\n", at, p->startSector);
      }
      if (aligned && offCylinder(end)) cylinderEnd();
    }
  }
  if (outOfOrder)
    DbgPrint("%s Info: MBR Partition Table not in sequential order.\r\n", zk::Format("\nDisk[%u], Part[%lu]:", disk->diskNumber, 0u));
  SetDiskLegalOps(disk);
  return ignore ? ZK_OK : result;
}

ZKRESULT BadMbr(DRIVE_INFO* disk, ZKRESULT error, bool ignore) {
  if (error == ZK_OK || ignore) return ZK_OK;
  DbgPrint("BadMbr: Drive %d, Partition table error #%lu.\n", disk->diskNumber, error);
  FreeDiskPis(disk);
  PI* pi = new PI;
  if (!pi) return error;
  pi->disk = disk;
  pi->fsCode = FS_BAD_TABLE;
  pi->driveLetter = '*';
  pi->startSector = 0;
  pi->sectorCount = disk->totalSectors;
  pi->fileSystemSectors = 0;
  pi->tableSector = error;
  pi->slot = kNoSlot;
  disk->firstPi = pi;
  disk->flags |= DRIVE_FLAG_NO_FREE_PIS;
  return ZK_OK;
}

ZKRESULT HandleLDM(DRIVE_INFO* disk) {
  DbgPrint("HandleLDM: Drive %d, unsupported partition type, make whole drive unaccessable.\n", disk->diskNumber);
  FreeDiskPis(disk);
  PI* pi = new PI;
  if (!pi) {
    DbgPrint("HandleLDM: Unable to allocate memory for partition info.\n");
    return ERR_OUT_OF_MEMORY;
  }
  pi->disk = disk;
  pi->fsCode = FS_DYNAMIC;
  pi->typeByte = 0x42;
  pi->driveLetter = '*';
  pi->startSector = 0;
  pi->sectorCount = pi->usedSectors = pi->fileSystemSectors = disk->totalSectors;
  pi->slot = kNoSlot;
  disk->firstPi = pi;
  disk->flags |= DRIVE_FLAG_DYNAMIC;
  return ZK_OK;
}

ZKRESULT CompleteDnPi(DRIVE_INFO* disk, bool ignore) {
  DbgPrint("Enter CompleteDnPi\n");
  if (!disk) {
    DbgPrint("CompleteDnPi: disk pointer is NULL\n");
    return ERR_NULL_DISK;
  }
  ZKRESULT r = ZK_OK;
  if (disk->flags & DRIVE_FLAG_DYNAMIC) {
    r = HandleLDM(disk);
  } else {
    if (disk->extendedPi) r = AddEpbrPi(disk->extendedPi, true);
    if (r == ZK_OK) {
      r = CheckPartitionList(disk, ignore);
      if (r != ZK_OK) r = BadMbr(disk, r, ignore);
    }
  }
  DbgPrint("Exit CompleteDnPi\n");
  return r;
}
