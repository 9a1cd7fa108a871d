/*
 * Changes partition tables on disk, in the MBR and in the chain of EPBRs, and keeps the records in
 * memory in step with them. An operation checks its request against the records, then writes a
 * table sector and updates the matching records once that write has succeeded. FREE_SPACE_SCOPE
 * takes the free-space records out of the list meanwhile, because finding an EPBR's partition, or
 * a partition's EPBR, depends on the two being neighbours. Between StartTableUndo and
 * FinishTableUndo the sectors a deletion is about to change are kept in g_undo, and finishing
 * writes them back. Creating a partition discards what was kept for its disk.
 */
#include "disk/partition_tables.h"

#include <cstring>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/free_space.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/resource_file.h"

namespace {

constexpr std::uint8_t kInProgressTypeByte = 0x3C;  // work under way on the partition

// Entry returns a pointer into bytes, so changing the entry changes the sector that will be
// written. The slot is not checked here and must be 0 to 3.
struct SECTOR {
  std::uint8_t bytes[kSectorSize];
  PARTITION_TABLE_ENTRY* Entry(std::uint8_t slot) {
    return reinterpret_cast<PARTITION_TABLE_ENTRY*>(bytes + kTableEntriesOffset) + slot;
  }
};

// How an entry's CHS triples are written once the cylinder passes 1023.
struct CHS_RULE {
  std::uint32_t cap = 1023;   // cylinder written in place of 1024 and above
  bool endHeadSector = true;  // the end triple then also takes the largest head and sector
};

void PutTriple(std::uint8_t* f, std::uint32_t sector, const DRIVE_INFO* disk, const CHS_RULE& rule, bool end) {
  std::uint32_t cylinder = 0;
  std::uint16_t head = 0, s = 0;
  LbaToChs(sector, disk, &cylinder, &head, &s);
  // Ten bits hold the cylinder, so larger ones are replaced by the cap. The start triple keeps its
  // computed head and sector; only the end triple can take the largest ones.
  if (cylinder >= 1024) {
    cylinder = rule.cap;
    if (end && rule.endHeadSector) {
      head = static_cast<std::uint16_t>(disk->heads - 1);
      s = disk->sectorsPerTrack;
    }
  }
  f[0] = static_cast<std::uint8_t>(head);
  // The sector uses the low six bits and cylinder bits 8 and 9 the top two. Cylinder 300, sector 1
  // gives 0x41 here and 0x2C in the next byte; cylinder 1023, head 254, sector 63 gives FE FF FF.
  f[1] = static_cast<std::uint8_t>((s & 0x3F) | ((cylinder >> 2) & 0xC0));
  f[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// first and last are absolute and both included, while relative is what the table stores as the
// start. Callers must pass last no smaller than first, or the count wraps.
void FillEntry(PARTITION_TABLE_ENTRY* e, const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t last,
               std::uint8_t bootFlag, std::uint8_t type, std::uint32_t relative, const CHS_RULE& rule) {
  e->bootFlag = bootFlag;
  e->typeByte = type;
  PutTriple(&e->beginHead, first, disk, rule, false);
  PutTriple(&e->endHead, last, disk, rule, true);
  e->relativeStart = relative;
  e->sectorCount = last - first + 1;
}

ZKRESULT ReadSector(DRIVE_INFO* disk, std::uint32_t sector, SECTOR& s) { return phyRead(disk, sector, s.bytes, 1); }
// Every table write goes through here: the tables of a GPT disk are never written.
ZKRESULT WriteSector(DRIVE_INFO* disk, std::uint32_t sector, const SECTOR& s) {
  if (disk->flags & DRIVE_FLAG_GPT) return ERR_GPT_DISK;
  return phyWrite(disk, sector, s.bytes, 1);
}

// Accepts a null disk, which zkCreatePartition relies on because it asks this before its own null
// check.
bool IsGpt(const DRIVE_INFO* disk) { return disk && (disk->flags & DRIVE_FLAG_GPT); }

// The distance from an EPBR to its logical partition: one track on a disk laid out in cylinders,
// 1 MiB on a disk of today's tools.
std::uint32_t Track(const DRIVE_INFO* disk) { return PlacementTrack(disk); }
std::uint32_t ExtendedStart(const DRIVE_INFO* disk) { return disk->extendedPi ? disk->extendedPi->startSector : 0; }
// The sector after the partition, not its last one; table writers subtract 1 where they need the
// last.
std::uint32_t EndOf(const PI* pi) { return pi->startSector + pi->sectorCount; }

// ---- The table undo list ----

struct UNDO_NODE : public ENGINE_OBJECT {
  DRIVE_INFO* disk = nullptr;
  std::uint32_t sector = 0;
  std::uint8_t content[kSectorSize] = {};
  UNDO_NODE* next = nullptr;
};

// Owns its nodes. Destroying the list drops the saved sectors without writing them back.
struct UNDO_LIST : public ENGINE_OBJECT {
  UNDO_NODE* head = nullptr;
  ~UNDO_LIST() {
    while (head) {
      UNDO_NODE* n = head;
      head = n->next;
      delete n;
    }
  }
};

// Null outside an undo session, and SaveTableSector then succeeds without saving anything.
UNDO_LIST* g_undo = nullptr;

ZKRESULT SaveTableSector(UNDO_LIST* list, DRIVE_INFO* disk, std::uint32_t sector) {
  // A record without a table sector, such as the first EPBR, has nothing to save.
  if (!list || sector == kNoTableSector) return ZK_OK;
  UNDO_NODE* node = new UNDO_NODE;
  if (!node) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = phyRead(disk, sector, node->content, 1)) {
    delete node;
    return r;
  }
  node->disk = disk;
  node->sector = sector;
  // New nodes go to the head, and the same sector may be saved more than once;
  // WriteBackTableSectors depends on this order.
  node->next = list->head;
  list->head = node;
  return ZK_OK;
}

void DropDiskTableSectors(UNDO_LIST* list, const DRIVE_INFO* disk) {
  if (!list) return;
  for (UNDO_NODE** at = &list->head; *at;) {
    UNDO_NODE* n = *at;
    if (n->disk != disk) {
      // The link moves on only past a node that stays. After a removal it already refers to the
      // following node.
      at = &n->next;
      continue;
    }
    *at = n->next;
    delete n;
  }
}

ZKRESULT WriteBackTableSectors(UNDO_LIST* list) {
  // Most recently saved first, so that the earliest content of a sector is written last.
  while (list && list->head) {
    UNDO_NODE* n = list->head;
    // A node leaves the list only after its sector is written, so a failure keeps it and the ones
    // behind it in the list.
    if (ZKRESULT r = phyWrite(n->disk, n->sector, n->content, 1)) return r;
    list->head = n->next;
    delete n;
  }
  return ZK_OK;
}

// Free-space records are dropped while the tables change and rebuilt on every way out, so that a
// failed operation never leaves the disk without them.
class FREE_SPACE_SCOPE {
 public:
  // Whether the disk had free-space records is noted before they are dropped, so the destructor
  // returns it to the same state.
  explicit FREE_SPACE_SCOPE(DRIVE_INFO* disk) : disk_(disk), had_((disk->flags & DRIVE_FLAG_FREE_PIS) != 0) {
    DropFreeSpacePis(disk);
  }
  ~FREE_SPACE_SCOPE() {
    if (had_) BuildFreeSpacePis(disk_);
    else RestoreExtended();
    SetDiskLegalOps(disk_);
  }
  FREE_SPACE_SCOPE(const FREE_SPACE_SCOPE&) = delete;
  FREE_SPACE_SCOPE& operator=(const FREE_SPACE_SCOPE&) = delete;
  void Rebuild() { had_ = true; }

 private:
  void RestoreExtended() {
    // Works the container out anew from the list, since the operation may have created or deleted
    // one.
    disk_->extendedPi = nullptr;
    for (PI* p = disk_->firstPi; p; p = p->next)
      if (p->fsCode == FS_EXTENDED) disk_->extendedPi = p;
  }
  DRIVE_INFO* disk_;
  bool had_;
};

// The bytes of a boot-menu name in the BIOS code page, padded with blanks.
void PutBootMenuName(std::uint8_t* at, const char* name) {
  char converted[kPiTextSize] = {};
  ConvertCodePageString(CP_SLOT_BIOS, converted, GetUserCodePageSlot(), name, kPiTextSize - 1);
  // The field has no terminator: "DATA" is stored with four blanks after it, and a longer name is
  // cut at 8 bytes. CreatePi trims the blanks when reading.
  const std::size_t n = strnlen(converted, 8);
  std::memset(at, ' ', 8);
  std::memcpy(at, converted, n);
}

ZKRESULT DeleteRecord(PI* pi) {
  // Handles are dropped while the record still exists, so that none is left referring to freed
  // memory.
  ForgetPartitionHandles(pi);
  return DeletePi(&pi);
}

PI* RecordBefore(PI* pi) {
  // The list is linked one way, so it is walked from the head. The first record gives null; a pi
  // that is not in the list gives the last record, so callers also check the type of what they
  // get.
  PI* prev = nullptr;
  for (PI* p = pi->disk->firstPi; p && p != pi; p = p->next) prev = p;
  return prev;
}

}  // namespace

void SetChsFromLba(std::uint8_t* field, std::uint32_t n, const DRIVE_INFO* disk) {
  // A missing geometry counts as 1, which avoids dividing by 0.
  const std::uint32_t spt = disk->sectorsPerTrack ? disk->sectorsPerTrack : 1;
  const std::uint32_t heads = disk->heads ? disk->heads : 1;
  // With 63 sectors and 255 heads, sector 4,819,500 is cylinder 300, head 0, sector 1 and becomes
  // 00 41 2C. Unlike PutTriple there is no cap: only the low ten bits of the cylinder are kept.
  const std::uint32_t cylinder = n / spt / heads;
  field[1] = static_cast<std::uint8_t>((field[1] & 0xC0) | ((n % spt + 1) & 0x3F));
  field[0] = static_cast<std::uint8_t>(n / spt % heads);
  field[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
  field[1] = static_cast<std::uint8_t>((field[1] & 0x3F) | ((cylinder >> 2) & 0xC0));
}

ZKRESULT WriteTableEntry(DRIVE_INFO* disk, std::uint32_t tableSector, std::uint8_t slot, std::uint32_t first,
                         std::uint32_t last, std::uint8_t bootFlag, std::uint8_t typeByte) {
  // A record without a slot has no entry in any table, so there is nothing to write and no error.
  if (slot == kNoSlot) return ZK_OK;
  if (slot > 3) return ERR_INVALID_PARAMETER;
  SECTOR s;
  // The sector is read, changed and written whole, which preserves the other three entries and
  // everything outside the table.
  if (ZKRESULT r = ReadSector(disk, tableSector, s)) return r;
  PARTITION_TABLE_ENTRY* e = s.Entry(slot);
  if (typeByte == 0) {
    *e = PARTITION_TABLE_ENTRY{};
  } else {
    std::uint32_t relative = first;
    if (tableSector != 0 && IsLinkType(typeByte)) {
      if (!disk->extendedPi) return ERR_NO_EXTENDED;
      // A link counts from the start of the container, not from the EPBR that holds it; InitPi
      // adds the same base when reading.
      relative = first - disk->extendedPi->startSector;
    } else if (tableSector != 0) {
      // A logical partition's entry counts from its own EPBR, wherever that lies.
      relative = first - tableSector;
    }
    CHS_RULE rule;
    // The same lower cap is used in SetPartitionExtent, so both write equal triples for a NetWare
    // entry.
    if (typeByte == 0x65) rule.cap = 1022;
    FillEntry(e, disk, first, last, bootFlag, typeByte, relative, rule);
  }
  return WriteSector(disk, tableSector, s);
}

ZKRESULT WriteEpbrSector(DRIVE_INFO* disk, std::uint32_t extendedStart, std::uint32_t epbrSector,
                         std::uint32_t logicalFirst, std::uint32_t logicalLast, std::uint8_t bootFlag,
                         std::uint8_t typeByte, std::uint32_t linkFirst, std::uint32_t linkLast,
                         std::uint8_t bootMenuByte, const char* bootMenuName) {
  // Starts from zeros and replaces the whole sector, so whatever should survive has to be passed
  // in.
  SECTOR s{};
  zk::StoreLE16(s.bytes + kSignatureOffset, kTableSignature);
  // A logical partition goes in entry 0 and the link in entry 1. With no partition, type 0, the
  // link still goes in entry 1, which is the slot callers store in the next EPBR's record.
  std::uint8_t slot = (typeByte == 0 || typeByte == 0x05) ? 1 : 0;
  if (bootMenuName && *bootMenuName) {
    s.bytes[kBootMenuByteOffset] = bootMenuByte;
    PutBootMenuName(s.bytes + kBootMenuNameOffset, bootMenuName);
  }
  const CHS_RULE rule;
  // Start 0 means "none" for the partition and for the link. The two count from different bases:
  // with the container at 2048 and this EPBR at 206,848, a partition at 208,896 is stored as 2048
  // and a link to 411,648 as 409,600.
  if (logicalFirst != 0 && slot < 4) {
    FillEntry(s.Entry(slot), disk, logicalFirst, logicalLast, bootFlag, typeByte, logicalFirst - epbrSector, rule);
    ++slot;
  }
  if (linkFirst != 0 && slot < 4)
    FillEntry(s.Entry(slot), disk, linkFirst, linkLast, 0, 0x05, linkFirst - extendedStart, rule);
  return WriteSector(disk, epbrSector, s);
}

ZKRESULT RewriteEpbrLink(PI* epbr, std::uint32_t linkFirst, std::uint32_t linkLast) {
  DRIVE_INFO* disk = epbr->disk;
  // Gives an EPBR a new link while keeping its partition, whose entry is rebuilt from the record.
  // A linkFirst of 0 ends the chain here.
  PI* logical = NextLogicalPi(epbr);
  ZKRESULT r;
  if (logical) {
    r = WriteEpbrSector(disk, ExtendedStart(disk), epbr->startSector, logical->startSector, EndOf(logical) - 1,
                        (logical->flags & PI_FLAG_ACTIVE) ? 0x80 : 0, logical->typeByte, linkFirst, linkLast,
                        logical->bootMenuByte, logical->bootMenuName);
    if (r == ZK_OK) {
      // The rebuilt sector has the partition in entry 0, whatever slot it was in before, so the
      // record must follow.
      logical->tableSector = epbr->startSector;
      logical->slot = 0;
    }
  } else {
    r = WriteEpbrSector(disk, ExtendedStart(disk), epbr->startSector, 0, 0, 0, 0, linkFirst, linkLast, 0, nullptr);
  }
  return r;
}

ZKRESULT WriteEpbr(PI* pi, std::uint32_t sector) {
  // Writes an EPBR without a partition that leads to the next one in the chain. The sector is
  // passed as the container's start as well, so the link counts from it, as suits the first EPBR.
  PI* next = NextEpbrPi(pi);
  if (next && next->startSector <= sector) return ERR_NEXT_EPBR_NOT_AFTER;
  ZKRESULT r = next ? WriteEpbrSector(pi->disk, sector, sector, 0, 0, 0, 0, next->startSector, EndOf(next) - 1, 0, nullptr)
                    : WriteEpbrSector(pi->disk, sector, sector, 0, 0, 0, 0, 0, 0, 0, nullptr);
  if (r == ZK_OK && next) {
    // The link now sits in entry 1 of the new sector, and later changes to the next EPBR's extent
    // are written through these two fields.
    next->tableSector = sector;
    next->slot = 1;
  }
  return r;
}

ZKRESULT RemoveEpbrPi(PI* pi) {
  // Removes records only and writes nothing to disk. What follows pi goes if it is free space, or
  // an EPBR without a partition; an EPBR that still has one stays.
  PI* follower = pi ? pi->next : nullptr;
  if (!follower || !(follower->flags & PI_FLAG_LOGICAL)) return ZK_OK;
  if (follower->fsCode == FS_FREE) return DeleteRecord(follower);
  if (follower->fsCode != FS_EPBR) return ERR_UNEXPECTED_AFTER_EPBR;
  PI* after = follower->next;
  if (after && (after->flags & PI_FLAG_LOGICAL) && after->fsCode != FS_FREE && after->fsCode != FS_EPBR) return ZK_OK;
  // The free space behind the EPBR goes first, while the pointers to both records are still valid.
  if (after && (after->flags & PI_FLAG_LOGICAL) && after->fsCode == FS_FREE) DeleteRecord(after);
  return DeleteRecord(follower);
}

ZKRESULT SetPartitionExtent(PI* pi, std::uint32_t first, std::uint32_t end) {
  // Writes a new extent to the table entry and then to the record; end is the sector after the
  // last. A record without an entry, such as the first EPBR, is changed in memory only.
  DRIVE_INFO* disk = pi->disk;
  if (end <= first) return ERR_INVALID_PARAMETER;
  if (pi->slot != kNoSlot && pi->tableSector != kNoTableSector) {
    SECTOR s;
    if (ZKRESULT r = ReadSector(disk, pi->tableSector, s)) return r;
    PARTITION_TABLE_ENTRY* e = s.Entry(pi->slot);
    std::uint32_t base = 0;
    // The base must be the one readers add: the container for a link, its own EPBR for a logical
    // partition, and 0 for an entry in the MBR.
    if (pi->fsCode == FS_EPBR) base = ExtendedStart(disk);
    else if (pi->flags & PI_FLAG_LOGICAL) base = pi->tableSector;  // the real position of its EPBR
    CHS_RULE rule;
    if (pi->fsCode == FS_NETWARE) rule.cap = 1022;
    const PARTITION_TABLE_ENTRY before = *e;
    // Flag and type come from the entry on disk, not from the record, so an entry marked 0x3C
    // while work is under way keeps that mark.
    FillEntry(e, disk, first, end - 1, e->bootFlag, e->typeByte, first - base, rule);
    // An entry that already says this (a recovery or a finished move wrote it) is not rewritten.
    if (std::memcmp(&before, e, sizeof(before)) != 0)
      if (ZKRESULT r = WriteSector(disk, pi->tableSector, s)) return r;
  }
  pi->startSector = first;
  pi->sectorCount = end - first;
  pi->fileSystemSectors = end - first;
  return ZK_OK;
}

ZKRESULT SetPartitionSize(PI* pi, std::uint32_t newCount) {
  if (pi && IsGpt(pi->disk)) return ERR_GPT_DISK;
  if (!pi || pi->fsCode == FS_EPBR || newCount == 0) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* disk = pi->disk;
  // A room of 0 sets no limit.
  if (pi->room != 0 && pi->room < newCount) return ERR_LARGER_THAN_ROOM;
  const std::uint32_t cylinder = std::uint32_t{disk->heads} * disk->sectorsPerTrack;
  // The end, not the size, must fall on a boundary: with 16065 sectors per cylinder a start of 63
  // accepts 16002 sectors.
  if ((pi->flags & PI_FLAG_CYL_ALIGNED) && cylinder && (std::uint64_t{pi->startSector} + newCount) % cylinder)
    return ERR_OFF_CYLINDER;
  if (std::uint64_t{pi->startSector} + newCount > 0xFFFFFFFFu) return ERR_INVALID_PARAMETER;
  const std::uint32_t newEnd = pi->startSector + newCount;
  const std::uint32_t oldEnd = EndOf(pi);
  if (pi->fsCode == FS_EXTENDED && newEnd < oldEnd) {
    // A container cannot shrink below what it holds. Free space may be cut, but an EPBR or
    // partition ending past the new end refuses the request.
    for (PI* p = pi->next; p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
      if (p->fsCode != FS_FREE && EndOf(p) > newEnd) return ERR_INVALID_PARAMETER;
  }
  // Begins before RecordBefore is called, because a free-space record between an EPBR and its
  // partition would hide the EPBR.
  FREE_SPACE_SCOPE freeSpace(disk);
  if (!(pi->flags & PI_FLAG_LOGICAL)) {
    if (ZKRESULT r = SetPartitionExtent(pi, pi->startSector, newEnd)) return r;
  } else if (newEnd <= oldEnd) {
    PI* epbr = RecordBefore(pi);
    if (!epbr || epbr->fsCode != FS_EPBR) return ERR_EPBR_NOT_BEFORE_SHRINK;
    // Shrinking goes from the inside out, the partition before its EPBR's link, so if the second
    // write fails the link still covers the partition.
    if (ZKRESULT r = SetPartitionExtent(pi, pi->startSector, newEnd)) return r;
    if (ZKRESULT r = SetPartitionExtent(epbr, epbr->startSector, newEnd)) return r;
  } else {
    // Growing goes from the outside in: container, then link, then partition. No write then leaves
    // a partition reaching past what encloses it.
    PI* ext = disk->extendedPi;
    if (!ext) return ERR_NO_EXTENDED;
    if (oldEnd == EndOf(ext) || newEnd > EndOf(ext))
      if (ZKRESULT r = SetPartitionExtent(ext, ext->startSector, newEnd)) return r;
    PI* epbr = RecordBefore(pi);
    if (!epbr || epbr->fsCode != FS_EPBR) return ERR_EPBR_NOT_BEFORE_GROW;
    if (ZKRESULT r = SetPartitionExtent(epbr, epbr->startSector, newEnd)) return r;
    if (ZKRESULT r = SetPartitionExtent(pi, pi->startSector, newEnd)) return r;
  }
  RecordPartitionChange(PARTITION_CHANGED, pi, 0);
  return ZK_OK;
}

ZKRESULT SetLogicalPartitionExtent(PI* pi, std::uint32_t newStart, std::uint32_t count) {
  if (pi && IsGpt(pi->disk)) return ERR_GPT_DISK;
  if (!pi || pi->fsCode == FS_EPBR || count == 0) return ERR_INVALID_PARAMETER;
  if (!(pi->flags & PI_FLAG_LOGICAL)) return ERR_NOT_LOGICAL;
  DRIVE_INFO* disk = pi->disk;
  PI* ext = disk->extendedPi;
  PI* epbr = RecordBefore(pi);
  if (!ext || !epbr || epbr->fsCode != FS_EPBR) return ERR_EPBR_NOT_BEFORE_SHRINK;
  const std::uint32_t track = Track(disk);
  if (std::uint64_t{newStart} + count > EndOf(ext)) return ERR_INVALID_PARAMETER;
  FREE_SPACE_SCOPE freeSpace(disk);
  PI* next = NextEpbrPi(pi);
  const std::uint32_t linkFirst = next ? next->startSector : 0;
  const std::uint32_t linkLast = next ? EndOf(next) - 1 : 0;
  // The EPBR stays where it is while the partition still starts after it; the entry counts from
  // its real position. Only a partition that moves onto or before its EPBR gets a new EPBR, one
  // track before its new start; the first EPBR of the chain never moves.
  std::uint32_t epbrSector = epbr->startSector;
  if (newStart <= epbr->startSector) {
    // The first EPBR has no slot and cannot move. Another must stay behind the container's first
    // sector: with a container at 2048 and a track of 2048 the lowest start is 4097, which puts
    // the EPBR at 2049.
    if (epbr->slot == kNoSlot || newStart < ext->startSector + track + 1) return ERR_INVALID_PARAMETER;
    epbrSector = newStart - track;
  }
  // The last sector must lie before the next EPBR, or the partition would overwrite the chain.
  if (next && next->startSector <= newStart + count - 1) return ERR_NEXT_EPBR_NOT_AFTER;
  // The EPBR is written at its place before the link in the previous one is turned to it, so the
  // chain does not lead to a sector that was not yet written.
  if (ZKRESULT r = WriteEpbrSector(disk, ext->startSector, epbrSector, newStart, newStart + count - 1,
                                   (pi->flags & PI_FLAG_ACTIVE) ? 0x80 : 0, pi->typeByte, linkFirst, linkLast,
                                   pi->bootMenuByte, pi->bootMenuName))
    return r;
  const std::uint32_t oldStart = pi->startSector;
  pi->startSector = newStart;
  pi->sectorCount = pi->fileSystemSectors = count;
  pi->tableSector = epbrSector;
  pi->slot = 0;
  // The next EPBR's link is now held by the sector just written, which may be a new one.
  if (next) {
    next->tableSector = epbrSector;
    next->slot = 1;
  }
  if (epbr->slot != kNoSlot && epbr->tableSector != kNoTableSector) {
    // The link in the EPBR before points at the (possibly new) EPBR and covers the partition.
    if (ZKRESULT r = SetPartitionExtent(epbr, epbrSector, newStart + count)) return r;
  } else {
    // No entry points at the first EPBR, so only its record takes the new extent.
    epbr->startSector = epbrSector;
    epbr->sectorCount = newStart + count - epbrSector;
  }
  // A change of size alone is not reported as a move.
  if (oldStart != newStart) RecordPartitionChange(PARTITION_MOVED, pi, 0);
  return ZK_OK;
}

ZKRESULT SetPartitionType(PI* pi, std::uint8_t typeByte, std::uint8_t fsCode) {
  if (pi && IsGpt(pi->disk)) return ERR_GPT_DISK;
  if (!pi || pi->slot == kNoSlot || pi->tableSector == kNoTableSector) return ERR_INVALID_PARAMETER;
  SECTOR s;
  if (ZKRESULT r = ReadSector(pi->disk, pi->tableSector, s)) return r;
  PARTITION_TABLE_ENTRY* e = s.Entry(pi->slot);
  // An entry that already has the type is not written again, but the record is still brought in
  // line below.
  if (e->typeByte != typeByte) {
    e->typeByte = typeByte;
    if (ZKRESULT r = WriteSector(pi->disk, pi->tableSector, s)) return r;
  }
  // The mark goes into the table only; the record keeps its real type and file system. Calling
  // again with the real type ends the work, and if that type is the old one no type change is
  // recorded.
  if (typeByte == 0x3C) {
    pi->flags |= PI_FLAG_IN_PROGRESS;
    return ZK_OK;
  }
  pi->flags &= ~PI_FLAG_IN_PROGRESS;
  pi->fsCode = fsCode;
  if (pi->typeByte != typeByte) {
    pi->typeByte = typeByte;
    RecordPartitionChange(PARTITION_TYPE_CHANGED, pi, 0);
  }
  SetDiskLegalOps(pi->disk);
  return ZK_OK;
}

ZKRESULT zkDeletePartition(PI** ref, bool freeRecord) {
  if ((ref && *ref) && IsGpt((*ref)->disk)) return ERR_GPT_DISK;
  if (!ref || !*ref) return ERR_INVALID_PARAMETER;
  PI* pi = *ref;
  if (pi->fsCode == FS_EPBR) {
    // An EPBR stands for the partition it holds, so a request on it deletes that partition.
    pi = NextLogicalPi(pi);
    if (!pi) return ERR_INVALID_PARAMETER;
  }
  if (pi->fsCode == FS_FREE) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* disk = pi->disk;
  // Saved before anything is written, so a sector that cannot be saved stops the deletion while
  // the disk is unchanged.
  if (ZKRESULT r = SaveTableSector(g_undo, disk, pi->tableSector)) return r;
  FREE_SPACE_SCOPE freeSpace(disk);
  ZKRESULT r = ZK_OK;
  if (pi->flags & PI_FLAG_LOGICAL) {
    PI* epbr = RecordBefore(pi);
    if (!epbr || epbr->fsCode != FS_EPBR) return ERR_EPBR_NOT_BEFORE_SHRINK;
    // Null means that this is the first EPBR, which has to stay at the start of the container.
    PI* before = FindEpbrPiBefore(epbr);
    PI* next = NextEpbrPi(pi);
    if (before) {
      if ((r = SaveTableSector(g_undo, disk, epbr->tableSector))) return r;
      if (next) {
        // The previous EPBR is linked past the removed one: in a chain A, B, C, deleting B makes A
        // point at C. Without a next EPBR the link in A is cleared instead.
        if ((r = RewriteEpbrLink(before, next->startSector, EndOf(next) - 1))) return r;
        next->tableSector = before->startSector;
        next->slot = 1;
      } else if ((r = WriteTableEntry(disk, epbr->tableSector, epbr->slot, 0, 0, 0, 0))) {
        return r;
      }
      if (freeRecord) DeleteRecord(epbr);
    } else {
      // Only the partition's entry is cleared, so the link to the rest of the chain survives. The
      // EPBR's record shrinks to one track and can be reused by zkCreatePartition.
      if ((r = WriteTableEntry(disk, pi->tableSector, pi->slot, 0, 0, 0, 0))) return r;
      epbr->sectorCount = epbr->fileSystemSectors = Track(disk);
    }
  } else {
    if ((r = WriteTableEntry(disk, pi->tableSector, pi->slot, 0, 0, 0, 0))) return r;
    if (pi->fsCode == FS_NETWARE)
      DbgPrint("zkDeletePartition: NetWare volumes of the partition at %lu are left to the NetWare layer\n",
               pi->startSector);
    // The container's logical records mean nothing without it and are removed with it; their
    // sectors on disk are not touched.
    if (pi->fsCode == FS_EXTENDED && freeRecord) {
      while (pi->next && (pi->next->flags & PI_FLAG_LOGICAL)) DeleteRecord(pi->next);
    }
  }
  // Reported while the record still exists, since the next step may free it.
  RecordPartitionChange(PARTITION_DELETED, pi, 0);
  if (freeRecord) {
    *ref = nullptr;
    r = DeleteRecord(pi);
  }
  return r;
}

ZKRESULT zkCreatePartition(DRIVE_INFO* disk, std::uint8_t typeByte, std::uint32_t start, std::uint32_t count,
                           std::uint8_t slotHint, bool wipe, bool inProgress) {
  // Link entries must keep their type to be followed, so they do not get the in-progress mark.
  if (IsLinkType(typeByte)) inProgress = false;
  // The type the table entry is written with (typeByte may still take its LBA form below).
  auto tableType = [&] { return inProgress ? kInProgressTypeByte : typeByte; };
  if (IsGpt(disk)) return ERR_GPT_DISK;
  if (count == 0) return ERR_SIZE_ZERO;
  if (!disk || typeByte == 0 || std::uint64_t{start} + count > 0xFFFFFFFFu) return ERR_INVALID_PARAMETER;
  // Sectors saved before this point no longer fit the disk, and writing them back would undo the
  // new partition.
  DropDiskTableSectors(g_undo, disk);
  const std::uint32_t usableEnd = disk->usableSectors ? disk->usableSectors - 1 : 0;
  if (!FindPi(disk->firstPi, 0, usableEnd, PI_KIND_PRIMARY | PI_KIND_EXTENDED)) {
    SECTOR s;
    if (ZKRESULT r = ReadSector(disk, 0, s)) return r;
    // Only a disk without primary or extended partitions is looked at here. One without a table
    // signature first gets a complete MBR from the resources, since WriteTableEntry changes an
    // existing sector and adds no signature.
    if (zk::LoadLE16(s.bytes + kSignatureOffset) != kTableSignature) {
      EnsureEngineResources();
      SECTOR mbr;
      if (GetResourceBlob("LANGSPECIFIC", "MBR", mbr.bytes, kSectorSize) != static_cast<std::int32_t>(kSectorSize))
        return ERR_NO_SECTOR_BUFFER;
      if (ZKRESULT r = WriteSector(disk, 0, mbr)) return r;
    }
  }
  PI* ext = disk->extendedPi;
  const bool inExtended = ext && start >= ext->startSector && start < EndOf(ext);
  const std::uint32_t last = start + count - 1;
  // A partition past the end of the disk or of the extended partition, or over another one,
  // would make a table that loses data: such a request is refused, not only logged.
  if (std::uint64_t{last} >= disk->totalSectors) return ERR_INVALID_PARAMETER;
  if (inExtended && last >= EndOf(ext)) {
    DbgPrint("pi.900\n");
    return ERR_INVALID_PARAMETER;
  }
  // Inside the container the container itself would overlap every request, so it is left out.
  // Outside it, checking the container covers the logical partitions it holds.
  const std::int32_t kinds = inExtended ? (PI_KIND_PRIMARY | PI_KIND_LOGICAL) : (PI_KIND_PRIMARY | PI_KIND_EXTENDED);
  if (FindPi(disk->firstPi, start, last, kinds)) {
    DbgPrint("pi.886\n");
    return ERR_INVALID_PARAMETER;
  }
  FREE_SPACE_SCOPE freeSpace(disk);
  const std::uint32_t track = Track(disk);
  PI* created = nullptr;
  if (inExtended) {
    PI* before = nullptr;
    for (PI* p = ext; p && p->startSector <= start; p = p->next)
      if (p->fsCode == FS_EPBR) before = p;
    std::uint32_t epbrSector = start;
    std::uint32_t first = start;
    std::uint32_t n = count;
    bool reuse = false;
    // An empty EPBR up to one track before the start serves the new partition. With the EPBR at
    // 2048 and a track of 2048, a start of 4096 is used as it is, and a start of 2048 moves the
    // partition to 4096 with 2048 fewer sectors.
    if (before && IsEmptyEpbrPi(before) && std::uint64_t{before->startSector} + track >= start) {
      reuse = true;
      epbrSector = before->startSector;
      if (start == epbrSector) {
        // The partition cannot begin on its own EPBR: it begins one track later.
        if (count <= track) {
          DbgPrint("pi.944\n");
          return ERR_TOO_SMALL_FOR_EPBR;
        }
        first = start + track;
        n = count - track;
      }
    } else {
      // A new EPBR takes the first track of the space asked for, so the count must exceed a track:
      // start 206,848 and count 204,800 give a partition at 208,896 with 202,752 sectors.
      if (count <= track) {
        DbgPrint("pi.944\n");
        return ERR_TOO_SMALL_FOR_EPBR;
      }
      first = start + track;
      n = count - track;
    }
    if (wipe)
      if (ZKRESULT r = WipeSector(disk, first)) return r;
    PI* next = nullptr;
    for (PI* p = ext->next; p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
      if (p->fsCode == FS_EPBR && p->startSector >= start && p != before) {
        next = p;
        break;
      }
    // Written with its link onward before the previous EPBR points here; until then the old chain
    // stays whole.
    if (ZKRESULT r = WriteEpbrSector(disk, ext->startSector, epbrSector, first, first + n - 1, 0, tableType(),
                                     next ? next->startSector : 0, next ? EndOf(next) - 1 : 0, 0, nullptr))
      return r;
    // Records follow what is on the disk from here on.
    std::uint32_t placeholderTable = kNoTableSector;
    std::uint8_t placeholderSlot = kNoSlot;
    if (reuse) {
      // The record is replaced by one with the new extent, but its place in the chain stays. A
      // reused first EPBR passes on that it has no table entry.
      placeholderTable = before->tableSector;
      placeholderSlot = before->slot;
      DeleteRecord(before);
      before = nullptr;
    } else if (before) {
      if (ZKRESULT r = RewriteEpbrLink(before, epbrSector, first + n - 1)) return r;
      placeholderTable = before->startSector;
      placeholderSlot = 1;
    }
    PI* placeholder = nullptr;
    if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, epbrSector, first + n - epbrSector, 0x05, kNoTableSector,
                              kNoSlot, true, &placeholder))
      return r;
    placeholder->tableSector = placeholderTable;
    placeholder->slot = placeholderSlot;
    if (next) {
      next->tableSector = epbrSector;
      next->slot = 1;
    }
    // The record gets the real type even when the table holds the in-progress one; DetectFsByType
    // would otherwise make it FS_RECOVERY. The flag below carries the state instead.
    if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, first, n, typeByte, epbrSector, 0, true, &created)) return r;
    if (inProgress) created->flags |= PI_FLAG_IN_PROGRESS;
    RecordPartitionChange(PARTITION_CREATED_LOGICAL, created, 0);
    return ZK_OK;
  }
  // 0x05 is the extended type for CHS addressing and 0x0F the one for LBA. The end decides: one
  // that lies exactly at the CHS limit still gets 0x05.
  if (typeByte == 0x05 && std::uint64_t{last} + 1 > disk->chsLimitSectors) typeByte = 0x0F;
  else if (typeByte == 0x0F && std::uint64_t{last} + 1 <= disk->chsLimitSectors) typeByte = 0x05;
  if (IsLinkType(typeByte) && ext) return ERR_INVALID_PARAMETER;  // one extended partition per disk
  if (wipe)
    if (ZKRESULT r = WipeSector(disk, start)) return r;
  const std::uint8_t slot = FindFreeSlot(disk, slotHint);
  if (slot == kNoSlot) return ERR_NO_FREE_SLOT;
  if (IsLinkType(typeByte)) {
    // An empty first EPBR, so that nothing left in that sector reads as a chain.
    if (ZKRESULT r = WriteEpbrSector(disk, start, start, 0, 0, 0, 0, 0, 0, 0, nullptr)) return r;
  }
  if (ZKRESULT r = WriteTableEntry(disk, 0, slot, start, last, 0, tableType())) return r;
  if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, start, count, typeByte, 0, slot, true, &created)) return r;
  if (inProgress) created->flags |= PI_FLAG_IN_PROGRESS;
  if (IsLinkType(typeByte)) {
    // The first EPBR gets its own record of one track, with no table entry. Later calls find it as
    // the empty EPBR to reuse.
    if (ZKRESULT r = CreatePi(disk, 0, nullptr, false, start, track, 0x05, kNoTableSector, kNoSlot, true, nullptr))
      return r;
  }
  RecordPartitionChange(PARTITION_CREATED, created, 0);
  return ZK_OK;
}

std::uint32_t GetExtendedUsedLength(const PI* extended) {
  std::uint64_t end = extended->startSector;
  for (const PI* p = extended->next; p && (p->flags & PI_FLAG_LOGICAL); p = p->next) {
    // Free space counts only up to its start, so room at the end is left out: a container at 2048
    // whose last partition ends before 206,848 uses 204,800 sectors.
    const std::uint64_t e = p->fsCode == FS_FREE ? p->startSector : std::uint64_t{p->startSector} + p->sectorCount;
    if (e > end) end = e;
  }
  return static_cast<std::uint32_t>(end - extended->startSector);
}

std::uint8_t FindFreeSlot(DRIVE_INFO* disk, std::uint8_t hint) {
  const PI* first = disk->firstPi;
  // A hint above 3 states no preference, and on an empty disk it becomes slot 0.
  if (!first || (first->fsCode == FS_FREE && !first->next)) return hint <= 3 ? hint : 0;
  bool taken[4] = {};
  // Slots of logical records refer to entries in EPBRs and do not occupy one in the MBR.
  for (const PI* p = first; p; p = p->next)
    if (!(p->flags & PI_FLAG_LOGICAL) && p->fsCode != FS_FREE && p->slot < 4) taken[p->slot] = true;
  if (hint <= 3 && !taken[hint]) return hint;
  for (std::uint8_t s = 0; s < 4; ++s)
    if (!taken[s]) return s;
  return kNoSlot;
}

ZKRESULT WipeSector(DRIVE_INFO* disk, std::uint32_t sector) {
  SECTOR s;
  // One byte value repeated cannot form the signature 0xAA55, so ReadPiBootSector sees a wiped
  // partition as unformatted.
  std::memset(s.bytes, kWipedSectorByte, sizeof(s.bytes));
  return WriteSector(disk, sector, s);
}

ZKRESULT StartTableUndo() {
  // An older session's sectors are discarded, not written back; call FinishTableUndo first to
  // restore them.
  delete g_undo;
  g_undo = new UNDO_LIST;
  return g_undo ? ZK_OK : ERR_OUT_OF_MEMORY;
}

ZKRESULT FinishTableUndo() {
  // The list is deleted even when writing back fails, so the sectors not yet restored cannot be
  // tried again.
  const ZKRESULT r = WriteBackTableSectors(g_undo);
  delete g_undo;
  g_undo = nullptr;
  return r;
}
