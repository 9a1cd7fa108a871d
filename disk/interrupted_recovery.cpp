#include "disk/interrupted_recovery.h"

#include "foundation/ui_bridge.h"

#include <cstring>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/ext2_resize_record.h"
#include "disk/fat_type_sector.h"
#include "disk/move_marker.h"
#include "disk/netware_resize_marker.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/switch_journal.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/msg_table.h"

using zk::LoadLE16;
using zk::LoadLE32;

namespace {

constexpr std::uint32_t kAnswerYes = 3;

// (disk, first sector) of the FAT partitions the recovery mended during this open.
std::vector<std::pair<const DRIVE_INFO*, std::uint32_t>>& Recovered() {
  static std::vector<std::pair<const DRIVE_INFO*, std::uint32_t>> list;
  return list;
}
constexpr std::uint32_t kChunkSectors = 128;

std::uint32_t Ask(std::uint32_t textId, std::uint32_t flags) {
  MSG_TABLE* table = DiskMessageTable();
  const char* text = table->GetString(textId);
  const char* caption = table->GetString(333);
  return GetUIBridge()->MessageBox(text, flags, caption);
}

enum class FAT_KIND { Fat12, Fat16, Fat32 };

struct FAT_LAYOUT {
  FAT_KIND kind = FAT_KIND::Fat16;
  std::uint32_t start = 0;  // partition's first sector
  std::uint32_t reserved = 0, copies = 0, fatSize = 0, rootEntries = 0, sectorsPerCluster = 0;
  std::uint32_t FatStart(std::uint32_t copy) const { return start + reserved + copy * fatSize; }
  std::uint32_t RootStart() const { return FatStart(copies); }
  std::uint32_t RootSectors() const { return rootEntries / 16; }
  // Whether the FAT copies and the root directory lie inside a partition of `count` sectors (a
  // sum that would wrap the 32-bit sector numbers above does not).
  bool FitsIn(std::uint64_t count) const {
    return std::uint64_t{reserved} + std::uint64_t{copies} * fatSize + RootSectors() <= count;
  }
};

bool ReadLayout(const std::uint8_t* bs, std::uint32_t start, FAT_LAYOUT* l) {
  if (LoadLE16(bs + 510) != 0xAA55 || bs[16] < 2) return false;
  const std::uint32_t fat16 = LoadLE16(bs + 22);
  if (fat16 != 0 ? std::memcmp(bs + 54, "FAT", 3) != 0 : std::memcmp(bs + 82, "FAT32", 5) != 0) return false;
  l->start = start;
  l->reserved = LoadLE16(bs + 14);
  l->copies = bs[16];
  l->rootEntries = LoadLE16(bs + 17);
  l->sectorsPerCluster = bs[13];
  if (l->sectorsPerCluster == 0) return false;
  if (fat16 == 0) {
    l->kind = FAT_KIND::Fat32;
    l->fatSize = LoadLE32(bs + 36);
    return l->fatSize != 0;
  }
  l->fatSize = fat16;
  const std::uint32_t total = LoadLE16(bs + 19) ? LoadLE16(bs + 19) : LoadLE32(bs + 32);
  const std::uint64_t meta = std::uint64_t{l->copies} * l->fatSize + l->reserved + l->rootEntries / 16;
  const std::uint64_t clusters = total > meta ? (total - meta) / l->sectorsPerCluster : 0;
  l->kind = clusters <= 4085 ? FAT_KIND::Fat12 : FAT_KIND::Fat16;
  return true;
}

std::uint8_t SavedType(FAT_KIND kind, const std::uint8_t* marker) {
  switch (kind) {
    case FAT_KIND::Fat32: return marker[4];
    case FAT_KIND::Fat16: return marker[2];
    default: return static_cast<std::uint8_t>((marker[1] >> 4) | ((marker[2] & 0x0F) << 4));
  }
}

// The table type for a FAT volume: FAT12 0x01, FAT16 0x04 below 65,536 sectors else 0x06, FAT32
// 0x0B; a primary partition that ends beyond the disk's cylinder-1024 sector takes the LBA form
// (0x0E, 0x0C).
std::uint8_t TypeForVolume(const DRIVE_INFO* disk, const FAT_LAYOUT& l, const std::uint8_t* bs,
                           const PARTITION_TABLE_ENTRY& entry, std::uint32_t tableSector) {
  const std::uint64_t end = std::uint64_t{tableSector} + entry.relativeStart + entry.sectorCount;
  const bool lba = tableSector == 0 && end > disk->chsLimitSectors;
  const std::uint32_t total = LoadLE16(bs + 19) ? LoadLE16(bs + 19) : LoadLE32(bs + 32);
  switch (l.kind) {
    case FAT_KIND::Fat12: return lba ? 0x0E : 0x01;
    case FAT_KIND::Fat16: return lba ? 0x0E : total < 0x10000 ? 0x04 : 0x06;
    default: return lba ? 0x0C : 0x0B;
  }
}

bool IsFatType(std::uint8_t t) {
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

// The type kept in FAT entry 1 while the partition shows 0x3C: the entry with every bit set but
// those of its low byte, which hold the type. 0 when the entry is not such a record.
std::uint8_t TypeRecordOf(FAT_KIND kind, const std::uint8_t* s) {
  std::uint32_t entry = 0, rest = 0;
  switch (kind) {
    case FAT_KIND::Fat12:
      entry = (s[1] >> 4) | (std::uint32_t{s[2]} << 4);
      rest = 0xF00;
      break;
    case FAT_KIND::Fat16:
      entry = LoadLE16(s + 2);
      rest = 0xFF00;
      break;
    default:
      entry = LoadLE32(s + 4) & 0x0FFFFFFF;
      rest = 0x0FFFFF00;
  }
  const auto type = static_cast<std::uint8_t>(entry);
  return (entry & rest) == rest && type != 0xFF ? type : 0;
}

// Copies the source FAT over every other copy, in runs of sectors. The first sector written to a
// target keeps the "copies differ" mark until the markers are cleared at the end.
ZKRESULT SyncFatCopies(DRIVE_INFO* disk, const FAT_LAYOUT& l, std::uint32_t source) {
  std::vector<std::uint8_t> buffer(std::size_t{kChunkSectors} * kSectorSize);
  if (source != 0) {
    std::uint8_t first[kSectorSize];
    if (ZKRESULT r = phyRead(disk, l.FatStart(source), first, 1)) return r;
    first[0] &= static_cast<std::uint8_t>(~FAT_MARK_COPIES_DIFFER);
    if (ZKRESULT r = phyWrite(disk, l.FatStart(source), first, 1)) return r;
  }
  for (std::uint32_t done = 0; done < l.fatSize;) {
    const std::uint32_t n = std::min(kChunkSectors, l.fatSize - done);
    if (ZKRESULT r = phyRead(disk, l.FatStart(source) + done, buffer.data(), n)) return r;
    const std::uint8_t firstByte = buffer[0];
    for (std::uint32_t copy = 0; copy < l.copies; ++copy) {
      if (copy == source) continue;
      if (done == 0) buffer[0] = firstByte >= 9 ? 1 : static_cast<std::uint8_t>(firstByte | 1);
      if (ZKRESULT r = phyWrite(disk, l.FatStart(copy) + done, buffer.data(), n)) return r;
      buffer[0] = firstByte;
    }
    done += n;
  }
  return ZK_OK;
}

// Moves a FAT16 root directory that was put into a cluster chain back to its fixed area and frees
// the chain in every FAT copy.
ZKRESULT RestoreDynamicRoot(DRIVE_INFO* disk, const FAT_LAYOUT& l) {
  std::uint8_t head[kSectorSize];
  if (ZKRESULT r = phyRead(disk, l.RootStart(), head, 1)) return r;
  if (std::memcmp(head, "DYN_ROOT", 8) != 0) return ZK_OK;
  std::vector<std::uint8_t> fat(std::size_t{l.fatSize} * kSectorSize);
  if (ZKRESULT r = phyRead(disk, l.FatStart(0), fat.data(), l.fatSize)) return r;
  const std::size_t rootBytes = std::size_t{l.rootEntries} * 32;
  std::vector<std::uint8_t> root(rootBytes, 0);
  std::vector<std::uint8_t> cluster(std::size_t{l.sectorsPerCluster} * kSectorSize);
  std::vector<std::uint16_t> chain;
  const std::size_t entries = fat.size() / 2;
  std::size_t gathered = 0;
  for (std::uint32_t c = LoadLE16(head + 26); c >= 2 && c <= 0xFFF6 && c < entries && gathered < rootBytes;
       c = LoadLE16(fat.data() + 2 * c)) {
    if (chain.size() > entries) break;  // a chain that loops
    chain.push_back(static_cast<std::uint16_t>(c));
    const std::uint32_t sector = l.RootStart() + l.RootSectors() + (c - 2) * l.sectorsPerCluster;
    if (ZKRESULT r = phyRead(disk, sector, cluster.data(), l.sectorsPerCluster)) return r;
    const std::size_t n = std::min(cluster.size(), rootBytes - gathered);
    std::memcpy(root.data() + gathered, cluster.data(), n);
    gathered += n;
  }
  if (l.RootSectors())
    if (ZKRESULT r = phyWrite(disk, l.RootStart(), root.data(), l.RootSectors())) return r;
  for (std::uint16_t c : chain) zk::StoreLE16(fat.data() + 2 * c, 0);
  for (std::uint32_t copy = 0; copy < l.copies; ++copy) {
    std::vector<std::uint8_t> mine(fat.size());
    if (ZKRESULT r = phyRead(disk, l.FatStart(copy), mine.data(), l.fatSize)) return r;
    for (std::uint16_t c : chain) zk::StoreLE16(mine.data() + 2 * c, 0);
    if (ZKRESULT r = phyWrite(disk, l.FatStart(copy), mine.data(), l.fatSize)) return r;
  }
  return ZK_OK;
}

// A FAT32 volume keeps a copy of its boot sector (at the sector the boot sector names, 6 as
// formatters write it). A change cut after it rewrote the boot sector (the hidden sectors, geometry
// and serial number a copy or restore sets) but before the copy leaves the two apart; the boot
// sector is what the rest of the volume was read by, so the copy is made equal to it.
ZKRESULT MendBackupBootSector(DRIVE_INFO* disk, const FAT_LAYOUT& l) {
  if (l.kind != FAT_KIND::Fat32) return ZK_OK;
  std::uint8_t boot[kSectorSize];
  if (ZKRESULT r = phyRead(disk, l.start, boot, 1)) return r;
  const std::uint32_t backup = LoadLE16(boot + 50);
  // None, or not among the reserved sectors, where a copy may lie.
  if (backup == 0 || backup >= LoadLE16(boot + 14) || LoadLE16(boot + 510) != 0xAA55) return ZK_OK;
  std::uint8_t s[kSectorSize];
  if (ZKRESULT r = phyRead(disk, l.start + backup, s, 1)) return r;
  if (std::memcmp(s, boot, kSectorSize) == 0) return ZK_OK;
  // Only a copy of this volume's boot sector: the same sizes and places (bytes 11-23 and 32-51;
  // the geometry, hidden sectors and serial number between and after them are what such a
  // change rewrites). A sector that holds something else, or a copy of another layout, is left
  // for the FAT support to refuse.
  if (LoadLE16(s + 510) != 0xAA55 || std::memcmp(s + 11, boot + 11, 23 - 11 + 1) != 0 ||
      std::memcmp(s + 32, boot + 32, 51 - 32 + 1) != 0)
    return ZK_OK;
  DbgPrint("RecoverInterruptedPartition: the boot sector's copy at %lu differs; written from the boot sector\n",
           l.start + backup);
  return phyWrite(disk, l.start + backup, boot, 1);
}

ZKRESULT ClearMarkers(DRIVE_INFO* disk, const FAT_LAYOUT& l) {
  // FAT32 entries are 28 bits wide: the top four bits of entries 0 and 1 stay clear, as a
  // formatter writes them, so that the cleared copy equals the copies that never held a mark.
  static const std::uint8_t kFirst[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const std::uint8_t kFirst32[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  const std::size_t n = l.kind == FAT_KIND::Fat12 ? 3 : l.kind == FAT_KIND::Fat16 ? 4 : 8;
  for (std::uint32_t copy = 0; copy < l.copies; ++copy) {
    std::uint8_t s[kSectorSize];
    if (ZKRESULT r = phyRead(disk, l.FatStart(copy), s, 1)) return r;
    if (s[0] >= 8) {
      // A copy without step marks may still keep the type in entry 1: all its bits are set again.
      if (TypeRecordOf(l.kind, s) == 0) continue;
      if (l.kind == FAT_KIND::Fat12) {
        s[1] |= 0xF0;
        s[2] = 0xFF;
      } else if (l.kind == FAT_KIND::Fat16) {
        s[2] = s[3] = 0xFF;
      } else {
        s[4] = s[5] = s[6] = 0xFF;
        s[7] |= 0x0F;
      }
    } else {
      std::memcpy(s, l.kind == FAT_KIND::Fat32 ? kFirst32 : kFirst, n);
    }
    if (ZKRESULT r = phyWrite(disk, l.FatStart(copy), s, 1)) return r;
  }
  return ZK_OK;
}

}  // namespace


bool TakeRecoveredFatPartition(const DRIVE_INFO* disk, std::uint32_t start) {
  auto& list = Recovered();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->first == disk && it->second == start) {
      list.erase(it);
      return true;
    }
  return false;
}

namespace {

// The type of an ext2 volume or a swap area that fills the entry (what mkfs leaves: at most one
// block short of its end), 0 for anything else. Such a volume is the one the partition held
// before a move began, or holds once its copy is done; an entry spanning both areas of a move is
// larger by the distance and never matches.
std::uint8_t TypeOfWholeVolume(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  constexpr std::uint32_t kHead = 8;  // sectors: the ext2 superblock and the swap header page
  if (count < kHead) return 0;
  std::uint8_t head[kHead * kSectorSize];
  if (phyRead(disk, first, head, kHead) != ZK_OK) return 0;
  std::uint64_t volume = 0, unit = 0;
  std::uint8_t type = 0;
  const std::uint8_t* super = head + 1024;
  if (LoadLE16(super + 56) == 0xEF53 && LoadLE32(super + 24) <= 6) {
    // A resize cut short is the engine's to finish or undo: it keeps the type to give back.
    if (ReadExt2ResizeRecord(super, nullptr)) return 0;
    unit = (1024u << LoadLE32(super + 24)) / kSectorSize;
    volume = std::uint64_t{LoadLE32(super + 4)} * unit;
    type = 0x83;
  } else if (std::memcmp(head + 4086, "SWAPSPACE2", 10) == 0) {
    unit = 4096 / kSectorSize;
    volume = (std::uint64_t{LoadLE32(head + 1028)} + 1) * unit;
    type = 0x82;
  }
  if (type == 0 || volume == 0 || volume > count || count - volume >= unit) return 0;
  return type;
}

// The type a NetWare partition starting at `first` keeps a note of: an NSS partition keeps a copy
// of the disk's table sector in its sector 1, whose entry for the partition (the same start) names
// its type. Without such a copy, 0x65 (the type the engine gives NetWare partitions).
std::uint8_t KeptNetWareType(DRIVE_INFO* disk, std::uint32_t first) {
  constexpr std::uint8_t kNetWareType = 0x65;
  std::uint8_t s[kSectorSize];
  if (phyRead(disk, first + 1, s, 1) != ZK_OK || s[510] != 0x55 || s[511] != 0xAA) return kNetWareType;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint8_t* e = s + kTableEntriesOffset + 16 * i;
    if (e[4] >= 0x64 && e[4] <= 0x69 && LoadLE32(e + 8) == first && LoadLE32(e + 12) != 0) return e[4];
  }
  return kNetWareType;
}

// A NetWare partition that fills the entry: a HOTFIX00 header (any of its four copies) whose
// hot-fix area and data area end within the entry's last 8 sectors, or the definition sector
// naming the entry's size. Its type is the one it keeps a note of (KeptNetWareType). A
// partition that holds a resize record is left to the engine, which finishes or puts back the
// resize and gives back the type the record keeps: its header may already name a hot-fix area that
// its tables and segments do not follow.
std::uint8_t TypeOfWholeNetWarePartition(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  constexpr std::uint32_t kHotfixCopies[] = {32, 64, 96, 128};
  NW_RESIZE_RECORD resizing;
  if (FindNwResizeRecord(disk, first, count, &resizing)) return 0;
  std::uint8_t s[kSectorSize];
  for (std::uint32_t at : kHotfixCopies) {
    if (count <= at || phyRead(disk, first + at, s, 1) != ZK_OK || std::memcmp(s, "HOTFIX00", 8) != 0) continue;
    const std::uint64_t end = std::uint64_t{LoadLE32(s + 20)} + LoadLE32(s + 24);
    if (LoadLE32(s + 24) != 0 && end <= count && count - end < 8) return KeptNetWareType(disk, first);
  }
  if (phyRead(disk, first, s, 1) == ZK_OK && std::memcmp(s + 1, "Nw_PaRtItIoN", 12) == 0 && s[13] == 0 &&
      LoadLE32(s + 20) == count)
    return KeptNetWareType(disk, first);
  return 0;
}

}  // namespace

bool AgreesToRecoverInterrupted(const DRIVE_INFO* disk) {
  if (!(disk->flags & DRIVE_FLAG_REMOTE) && !LocalDiskWritable(disk)) return false;
  return Ask(489, 0x400C) == kAnswerYes;
}

void ReportRecoveredInterrupted() {
  Ask(487, 0x1001);
  MarkRebootNeeded(0);
}

ZKRESULT RecoverInterruptedPartition(TABLE_SECTOR_RECORD* record, DRIVE_INFO* disk, std::uint32_t tableSector,
                                     std::uint8_t slot) {
  PARTITION_TABLE_ENTRY& entry = record->entries[slot];
  const std::uint64_t first = std::uint64_t{tableSector} + entry.relativeStart;
  if (first > 0xFFFFFFFFu) return ZK_OK;
  // A disk opened read-only keeps the mark for an open that may write (the listing opens so).
  if (!(disk->flags & DRIVE_FLAG_REMOTE) && !LocalDiskWritable(disk)) return ZK_OK;
  // A layout switch cut short after its journal was committed is made whole from the journal; the
  // volume then has its new layout throughout, and what follows gives the entry its type.
  bool asked = false;
  if (FindSwitchJournal(disk, static_cast<std::uint32_t>(first), entry.sectorCount)) {
    if (Ask(489, 0x400C) != kAnswerYes) return ZK_OK;
    asked = true;
    bool replayed = false;
    if (ZKRESULT r = ReplaySwitchJournal(disk, static_cast<std::uint32_t>(first), entry.sectorCount, &replayed))
      return r;
  }
  // A move cut short is finished from its markers, whatever the file system.
  MOVE_RECORD moving;
  if (FindInterruptedMove(disk, static_cast<std::uint32_t>(first), &moving)) {
    if (Ask(489, 0x400C) != kAnswerYes) return ZK_OK;
    bool resumed = false;
    if (ZKRESULT r = ResumeInterruptedMove(record, disk, tableSector, slot, &resumed)) return r;
    if (resumed) {
      Ask(487, 0x1001);
      MarkRebootNeeded(0);
      return ZK_OK;
    }
  }
  std::uint8_t boot[kSectorSize];
  if (ZKRESULT r = phyRead(disk, static_cast<std::uint32_t>(first), boot, 1)) return r;
  FAT_LAYOUT l;
  if (!ReadLayout(boot, static_cast<std::uint32_t>(first), &l)) {
    // Cut just before a move's markers went down or just after its copy ended: the volume is
    // whole under the entry, which only needs its type back.
    std::uint8_t type = TypeOfWholeVolume(disk, static_cast<std::uint32_t>(first), entry.sectorCount);
    if (type == 0) type = TypeOfWholeNetWarePartition(disk, static_cast<std::uint32_t>(first), entry.sectorCount);
    if (type == 0 || Ask(489, 0x400C) != kAnswerYes) return ZK_OK;
    std::uint8_t table[kSectorSize];
    if (ZKRESULT r = phyRead(disk, tableSector, table, 1)) return r;
    table[kTableEntriesOffset + 16 * slot + 4] = type;
    if (ZKRESULT r = phyWrite(disk, tableSector, table, 1)) return r;
    entry.typeByte = type;
    Ask(487, 0x1001);
    MarkRebootNeeded(0);
    return ZK_OK;
  }
  if (!l.FitsIn(entry.sectorCount)) return ZK_OK;

  // A data-area shift is finished first: while its copy runs, the sectors at the old FAT places
  // are markers or moved data, so the FAT marks can only be read once the volume has its new
  // layout. The FAT support judges the markers (only those that fit this boot sector count).
  bool shifting = false;
  std::uint8_t shiftType = 0;
  const ZKRESULT probe =
      FindFatAlignment(disk, static_cast<std::uint32_t>(first), entry.sectorCount, boot, &shifting, &shiftType);
  if (probe == ZK_OK && shifting) {
    if (!IsFatType(shiftType)) {
      DbgPrint("RecoverInterruptedPartition: saved type %02X is not a FAT type; partition left marked\n",
               static_cast<std::uint32_t>(shiftType));
      return ZK_OK;
    }
    if (!asked && Ask(489, 0x400C) != kAnswerYes) return ZK_OK;
    asked = true;
    if (ZKRESULT r = ResumeFatAlignment(disk, l.start, entry.sectorCount, boot)) return r;
    if (ZKRESULT r = phyRead(disk, static_cast<std::uint32_t>(first), boot, 1)) return r;
    if (!ReadLayout(boot, static_cast<std::uint32_t>(first), &l) || !l.FitsIn(entry.sectorCount)) return ZK_OK;
  }

  std::uint8_t bits = 0;
  std::uint8_t marker[8] = {};
  std::uint32_t source = l.copies - 1;
  bool copiesMarkSeen = false;
  std::uint8_t recorded = 0;  // the type entry 1 keeps between marked steps
  for (std::uint32_t copy = 0; copy < l.copies; ++copy) {
    std::uint8_t s[kSectorSize];
    if (ZKRESULT r = phyRead(disk, l.FatStart(copy), s, 1)) return r;
    if (s[0] >= 8) {
      if (!recorded) recorded = TypeRecordOf(l.kind, s);
      continue;
    }
    if (s[0] & FAT_MARK_COPIES_DIFFER) {
      if (copiesMarkSeen) source = 0;
      copiesMarkSeen = true;
    }
    bits |= s[0];
    std::memcpy(marker, s, sizeof(marker));
  }
  // No copy carries a step mark: the FAT change never reached the copies, or it had finished and
  // cleared its marks; the volume is whole and only the table type is left to give back: the one
  // entry 1 keeps, else the one the volume's type sector keeps (written before the work began and
  // again before its records were cleared), else the type the FAT support gives such a volume.
  std::uint8_t kept = 0;
  if (!shifting && bits == 0 && !IsFatType(recorded))
    kept = ReadFatTypeSector(disk, static_cast<std::uint32_t>(first), entry.sectorCount);
  const std::uint8_t type = shifting                ? shiftType
                            : bits != 0 ? SavedType(l.kind, marker)
                            : IsFatType(recorded) ? recorded
                            : IsFatType(kept) ? kept
                                        : TypeForVolume(disk, l, boot, entry, tableSector);
  if (!IsFatType(type)) {
    // A saved type that is not a FAT type would make the partition disappear or look foreign.
    DbgPrint("RecoverInterruptedPartition: saved type %02X is not a FAT type; partition left marked\n",
             static_cast<std::uint32_t>(type));
    return ZK_OK;
  }
  // Only a plain yes repairs: a closed box, a cancel or an unattended run leaves the disk as it is.
  if (!asked && Ask(489, 0x400C) != kAnswerYes) return ZK_OK;

  if ((bits & FAT_MARK_COPIES_DIFFER))
    if (ZKRESULT r = SyncFatCopies(disk, l, source)) return r;
  if ((bits & FAT_MARK_DYNAMIC_ROOT) && l.kind == FAT_KIND::Fat16)
    if (ZKRESULT r = RestoreDynamicRoot(disk, l)) return r;
  // Without FAT support to judge the markers, the resume is asked directly (and says why not).
  if ((bits & FAT_MARK_ALIGNING) && probe != ZK_OK)
    if (ZKRESULT r = ResumeFatAlignment(disk, l.start, entry.sectorCount, boot)) return r;
  // Before the type comes back: once it has, no later open would mend the copy.
  if (ZKRESULT r = MendBackupBootSector(disk, l)) return r;

  std::uint8_t table[kSectorSize];
  if (ZKRESULT r = phyRead(disk, tableSector, table, 1)) return r;
  table[kTableEntriesOffset + 16 * slot + 4] = type;
  if (ZKRESULT r = phyWrite(disk, tableSector, table, 1)) return r;
  entry.typeByte = type;
  if (ZKRESULT r = ClearMarkers(disk, l)) return r;
  // Cut inside a FAT write under its step marks: one whole FAT copy was kept, so what is left to
  // mend are clusters and counts that copy no longer names. A volume without marks may have been
  // cut while its directories and FAT changed apart; its repair would truncate files, and is left
  // to a check that says so.
  if (bits != 0) Recovered().emplace_back(disk, l.start);
  Ask(487, 0x1001);
  MarkRebootNeeded(0);
  return ZK_OK;
}
