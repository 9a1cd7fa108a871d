// zkdisk: the partition tables of the disks that ZK_DISKS or ZK_DISKMAP name, shown and changed
// through the engine's disk layer. `zkdisk --help` says how; the README lists the exit codes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/free_space.h"
#include "disk/fs_extent.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/reboot_manager.h"
#include "disk/zklib.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/code_page.h"
#include "foundation/error_texts.h"
#include "foundation/format.h"
#include "foundation/resource_file.h"
#include "foundation/switch_table.h"
#include "platform/disk/disk_map.h"
#include "platform/disk/disk_services.h"
#include "tools/common/size_argument.h"

namespace {

// Exit codes (the README lists them).
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;    // the change failed or was refused; a refused change wrote nothing
// Covers an unknown command or option, a wrong argument count and a malformed disk number. A bad
// type byte, start or size is found only in RunChange, after the disks are open, and so ends as
// kExitRefused.
constexpr int kExitUsage = 2;
constexpr int kExitNoDisk = 3;     // a disk could not be opened (the others are still listed)

const char kHelp[] =
    "usage: zkdisk list [--ipe]\n"
    "       zkdisk create <disk> <type> <start> <size> [--wipe]\n"
    "       zkdisk delete <disk> <partition>\n"
    "       zkdisk resize <disk> <partition> <size>\n"
    "       zkdisk move <disk> <partition> <new start>\n"
    "       zkdisk settype <disk> <partition> <type>\n"
    "       zkdisk setactive <disk> <partition>\n"
    "       zkdisk --help\n"
    "\n"
    "Shows and changes the partition tables (MBR and the chain of extended boot records) of the\n"
    "disks named by ZK_DISKS (paths separated by ':', read-only) or ZK_DISKMAP (a map file; a disk\n"
    "marked 'writable' there may be changed). Disks are numbered from 1 in the map's order,\n"
    "partitions as the partitioning tools number them (1-4 in the MBR, 5 on for logical ones),\n"
    "or by their start sector as @<sector>.\n"
    "Sectors are 512 bytes, given in decimal; a size is a number of sectors or a size with K, M, G\n"
    "or T (1024-based: 100M is 204800 sectors); type bytes in hexadecimal (83, 0c, 7).\n"
    "\n"
    "list        one 'disk' line per disk, then one line per partition ('part'), extended boot\n"
    "            record ('epbr') and stretch of free space ('free'), as key=value fields.\n"
    "            A damaged table shows as one 'bad-table' line with its error; --ipe lists what\n"
    "            could be read anyway.\n"
    "create      a primary or extended partition outside the extended partition, a logical one\n"
    "            inside it (its extended boot record takes the first track, or 1 MiB on a disk\n"
    "            aligned to MiB). --wipe clears the new partition's first sector.\n"
    "delete      a partition (an extended one with its logical partitions)\n"
    "resize      sets a partition's size; a file system in it is never cut: to shrink a file\n"
    "            system with its partition use `zkengine resize`.\n"
    "move        copies a partition without a file system to a new start; a file system is\n"
    "            moved by `zkengine move`.\n"
    "settype     changes the type byte; setactive marks one primary partition active.\n"
    "\n"
    "Nothing is changed on a disk whose partitions the host has mounted, nor on a GPT disk.\n"
    "Exit status: 0 done, 1 the change failed or was refused (nothing written when refused),\n"
    "2 usage error, 3 a disk could not be opened.\n";

// ---- Texts for people ----

// An engine text (in the engine's code page) as UTF-8.
std::string EngineToUtf8(const char* text) {
  // A null pointer gives an empty string, so Change can pass the reboot manager's text here
  // without testing it first.
  if (!text || !*text) return "";
  const std::size_t n = std::strlen(text);
  // One unit per source byte, plus one that stays zero so that the length search below finds an
  // end even when the conversion fills the other n.
  std::u16string wide(n + 1, u'\0');
  ConvertCodePageString(CP_SLOT_UTF16, wide.data(), GetUserCodePageSlot(), text, static_cast<std::uint32_t>(n * 2));
  // A two-byte character gives a single unit, so the result can be shorter than n. The unused tail
  // of zeros must go, or it would end up in the UTF-8 text.
  wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
  return zk::Utf16ToUtf8(wide);
}

// Keeps a value inside one key=value field on one line: quotes and backslashes get a backslash,
// and control bytes become hex, so a newline is written as \x0A. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 sequences whole.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += zk::Format("\\x%02X", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ErrorText(ZKRESULT code) { return std::string(zk::ErrorTextUtf8(code)); }

// The number is printed even when a text exists; a code without a text gives just "result N", with
// no empty parentheses.
std::string CodeAndText(ZKRESULT code) {
  const std::string text = ErrorText(code);
  return text.empty() ? zk::Format("result %u", code) : zk::Format("result %u (%s)", code, text);
}

// With 512-byte sectors 2048 of them make 1 MiB. Whole values print without a fraction: 204800
// sectors give 100MiB, while 3000 give 1.5MiB, rounded to one decimal.
std::string MiB(std::uint64_t sectors) {
  if (sectors % 2048 == 0) return zk::Format("%lluMiB", static_cast<unsigned long long>(sectors / 2048));
  return zk::Format("%.1fMiB", static_cast<double>(sectors) / 2048.0);
}

// Null means that there is no name to show, and PrintRecord then leaves the fs field out. A new
// file system code needs a case here before it appears in listings.
const char* FsName(std::uint8_t fs) {
  switch (fs) {
    case FS_FAT: return "FAT";
    case FS_XENIX: return "XENIX";
    case FS_NTFS: return "NTFS";
    case FS_HPFS: return "HPFS";
    case FS_EXT2: return "ext2";
    case FS_BOOT_MANAGER: return "boot-manager";
    case FS_LINUX: return "linux";
    case FS_LINUX_SWAP: return "swap";
    case FS_NETWARE: return "netware";
    case FS_RECOVERY: return "interrupted";
    case FS_FAT32: return "FAT32";
    case FS_DYNAMIC: return "dynamic";
    case FS_UNFORMATTED: return "unformatted";
    default: return nullptr;
  }
}

// ---- The disks ----

struct MAPPED_DISK {
  DISK_MAP_ENTRY entry;
  unsigned number = 0;  // as shown: from 1, CD-ROM units take none (as the engine counts)
};

// Numbers the entries in map order. A disk, a CD-ROM and a second disk get 1, 0 and 2. On a bad
// map the list is empty and *error is set; callers test the error first, because an empty list can
// also come from a map that names nothing.
std::vector<MAPPED_DISK> MappedDisks(std::string* error) {
  const DISK_MAP_RESULT map = LoadDiskMapFromEnvironment();
  std::vector<MAPPED_DISK> out;
  if (!map.ok) {
    *error = map.error;
    return out;
  }
  unsigned number = 1;
  for (const DISK_MAP_ENTRY& e : map.disks) {
    out.push_back({e, e.kind == DISK_KIND::CdRom ? 0u : number});
    if (e.kind != DISK_KIND::CdRom) ++number;
  }
  return out;
}

// A failure to load the code pages only draws a warning, since partition tables can be read and
// changed without them. The resources come first because LoadCodePages reads from theResourceFile.
void LoadTexts() {
  EnsureEngineResources();
  if (!LoadCodePages(theResourceFile, CP_SLOT_WIN))
    std::fprintf(stderr, "zkdisk: the code pages of the engine could not be loaded; labels are shown as bytes\n");
}

// Why the disks cannot be opened, disk by disk: each disk of the map is opened on its own.
struct OPEN_FAILURE {
  const MAPPED_DISK* disk = nullptr;  // null: the map itself
  // Report prints this only for a failure tied to a disk. For the map itself the whole message is
  // in why, so callers may leave ZK_OK here.
  ZKRESULT code = ZK_OK;
  std::string why;
};

// Takes both kinds of failure: with no disk only why is printed, otherwise the number, the path,
// the platform's reason if there is one, and the engine's result.
void Report(const OPEN_FAILURE& f) {
  if (!f.disk) {
    std::fprintf(stderr, "zkdisk: the disks could not be opened: %s\n", f.why.c_str());
    return;
  }
  std::fprintf(stderr, "zkdisk: disk %u (%s) could not be opened: %s%s%s\n", f.disk->number,
               f.disk->entry.path.c_str(), f.why.empty() ? "" : f.why.c_str(), f.why.empty() ? "" : "; ",
               CodeAndText(f.code).c_str());
}

// The reason the platform gives, without its own "disk N: path:" prefix.
std::string PlatformReason(const std::string& path) {
  std::string why = DiskServicesErrorText();
  // Report prints the number and path itself, so everything up to and including "path: " is cut;
  // the 2 is the colon and the space. A text without the path is kept whole.
  const auto at = why.find(path + ": ");
  if (at != std::string::npos) why = why.substr(at + path.size() + 2);
  return why;
}

// Tries one disk through a map that holds it alone, and closes the library again on success. The
// library must be closed on entry. The returned failure points at d, so the caller's list has to
// outlive it.
std::optional<OPEN_FAILURE> OpenOne(const MAPPED_DISK& d) {
  const std::vector<DISK_MAP_ENTRY> one{d.entry};
  UseDiskMap(&one);
  const ZKRESULT r = zkLibOpen();
  std::optional<OPEN_FAILURE> failure;
  if (r != ZK_OK) failure = OPEN_FAILURE{&d, r, PlatformReason(d.entry.path)};
  else zkLibClose();
  // The map in use is the local vector above, so it has to be withdrawn before this function
  // returns, on success and on failure alike.
  UseDiskMap(nullptr);
  return failure;
}

// Called once opening the disks together has failed. The result can still be empty, when each disk
// opens on its own; Change then reports the joint error instead.
std::vector<OPEN_FAILURE> FindOpenFailures(const std::vector<MAPPED_DISK>& disks) {
  std::vector<OPEN_FAILURE> failures;
  for (const MAPPED_DISK& d : disks)
    if (auto f = OpenOne(d)) failures.push_back(*f);
  return failures;
}

// ---- Listing ----

bool ParseNumber(const std::string& text, int base, std::uint32_t* out) {
  // strtoull reports no error for an empty string, it just returns 0, so this case is refused
  // here.
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  // The whole text must be used up, so "12x" fails. A number too big for 64 bits comes back as the
  // largest value and fails the range test. The minus sign needs its own test because strtoull
  // accepts it and wraps the value round.
  if (*end || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// A size in sectors: sectors, or with K, M, G or T.
bool ParseSectorCount(const std::string& text, std::uint32_t* out) {
  const auto sectors = zktools::ParseSectors(text);
  // Sector numbers are 32-bit here. 2T is 4294967296 sectors, one more than fits, and is refused
  // rather than cut to 0.
  if (!sectors || *sectors > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(*sectors);
  return true;
}

// The number a user types and the listing shows, worked out afresh from the record list at each
// call. Free space, extended boot records and bad-table records have none and give an empty
// string.
std::string PartitionNumbers(const DRIVE_INFO* disk, const PI* pi) {
  if (pi->fsCode == FS_FREE || pi->fsCode == FS_EPBR || pi->fsCode == FS_BAD_TABLE) return "";
  // Outside the extended partition the number is the table slot plus one, so slot 2 is partition 3
  // even when slots 0 and 1 are empty.
  if (!(pi->flags & PI_FLAG_LOGICAL)) return pi->slot < 4 ? std::to_string(pi->slot + 1) : "";
  // Logical partitions count from 5 in list order: with two of them ahead of pi the result is 7.
  // Deleting or adding one therefore renumbers those behind it.
  unsigned n = 5;
  for (const PI* p = disk->firstPi; p && p != pi; p = p->next)
    if (GetPiKind(p) == PI_KIND_LOGICAL) ++n;
  return std::to_string(n);
}

// A partition by its number as listed, or by its start sector written as @<sector>.
PI* FindPartition(DRIVE_INFO* disk, const std::string& name) {
  std::uint32_t start = 0;
  // A lone "@" does not count as a start sector; it is compared as a number and matches nothing.
  const bool byStart = name.size() > 1 && name[0] == '@';
  if (byStart && !ParseNumber(name.substr(1), 10, &start)) return nullptr;
  for (PI* p = disk->firstPi; p; p = p->next) {
    const std::string number = PartitionNumbers(disk, p);
    // Skipping unnumbered records also keeps @<sector> from picking free space or an extended boot
    // record that begins at that sector.
    if (number.empty()) continue;
    if (byStart ? p->startSector == start : number == name) return p;
  }
  return nullptr;
}

void PrintRecord(const DRIVE_INFO* disk, const PI* p) {
  const std::int32_t kind = GetPiKind(p);
  // One past the last sector, in 64 bits so that the sum cannot wrap. The line shows the last
  // sector itself: start 2048 with 204800 sectors prints end=206847.
  const std::uint64_t end = std::uint64_t{p->startSector} + p->sectorCount;
  std::string line;
  if (p->fsCode == FS_BAD_TABLE) {
    line = "bad-table";
  } else if (kind == PI_KIND_FREE) {
    line = "free";
  } else if (kind == PI_KIND_EPBR) {
    line = "epbr";
  } else {
    line = "part " + PartitionNumbers(disk, p) + " " +
           (kind == PI_KIND_EXTENDED ? "extended" : kind == PI_KIND_LOGICAL ? "logical" : "primary");
  }
  line += zk::Format(" start=%lu end=%llu sectors=%lu size=%s", p->startSector,
                     static_cast<unsigned long long>(end ? end - 1 : 0), p->sectorCount, MiB(p->sectorCount));
  if (p->fsCode == FS_BAD_TABLE) {
    // In a bad-table record tableSector carries the error code, not a sector. Change reads it the
    // same way.
    line += zk::Format(" error=%lu error-text=%s", p->tableSector, Quoted(ErrorText(p->tableSector)));
    std::printf("%s\n", line.c_str());
    return;
  }
  if (kind == PI_KIND_FREE) {
    if (p->flags & PI_FLAG_LOGICAL) line += " logical";
    std::printf("%s\n", line.c_str());
    return;
  }
  // A zero type byte means there is nothing to show, so neither the type nor its name is printed.
  if (p->typeByte) {
    line += zk::Format(" type=0x%02X", p->typeByte);
    const char* name = GetPiTypeName(p, 0);
    if (name && *name) line += " type-name=" + Quoted(name);
  }
  if (const char* fs = FsName(p->fsCode)) line += zk::Format(" fs=%s", fs);
  if (p->flags & PI_FLAG_ACTIVE) line += " active";
  if (p->label[0] && p->fsCode != FS_LINUX_SWAP) line += " label=" + Quoted(EngineToUtf8(p->label));
  // FAT serials are split into two halves, 0x1234ABCD giving 1234-ABCD; NTFS serials print as one
  // eight-digit number.
  if (p->serial && (p->fsCode == FS_FAT || p->fsCode == FS_FAT32))
    line += zk::Format(" serial=%04X-%04X", p->serial >> 16, p->serial & 0xFFFF);
  else if (p->serial && p->fsCode == FS_NTFS)
    line += zk::Format(" serial=%08X", p->serial);
  // Both fields hold a marker value when the record has no table entry behind it, and the markers
  // must not be printed as a place on the disk.
  if (p->slot != kNoSlot && p->tableSector != kNoTableSector)
    line += zk::Format(" table=%lu slot=%u", p->tableSector, p->slot);
  std::printf("%s\n", line.c_str());
}

// Decides whether PrintDisk shows a layout field. A damaged table counts as no partitions, and so
// does a disk with nothing but free space.
bool HasPartitions(const DRIVE_INFO* disk) {
  for (const PI* p = disk->firstPi; p; p = p->next)
    if (p->fsCode == FS_BAD_TABLE) return false;
    else if (p->fsCode != FS_FREE) return true;
  return false;
}

void PrintDisk(const DRIVE_INFO* disk, const MAPPED_DISK& mapped) {
  std::string line = zk::Format("disk %u path=%s sectors=%lu size=%s geometry=%lu/%u/%u", mapped.number,
                                Quoted(mapped.entry.path), disk->totalSectors, MiB(disk->totalSectors),
                                disk->cylinders, disk->heads, disk->sectorsPerTrack);
  if (mapped.entry.writable) line += " writable";
  if (disk->flags & DRIVE_FLAG_GPT) line += " gpt";
  else if (disk->flags & DRIVE_FLAG_DYNAMIC) line += " dynamic";
  else if (HasPartitions(disk))
    line += (disk->flags & DRIVE_FLAG_FREE_LAYOUT) ? " layout=mib" : " layout=cylinders";
  std::printf("%s\n", line.c_str());
  for (const PI* p = disk->firstPi; p; p = p->next) PrintRecord(disk, p);
}

const MAPPED_DISK* MappedOf(const std::vector<MAPPED_DISK>& disks, const DRIVE_INFO* disk) {
  return disk->unit < disks.size() ? &disks[disk->unit] : nullptr;
}

void PrintOpenDisks(const std::vector<MAPPED_DISK>& disks) {
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next)
    if (const MAPPED_DISK* m = MappedOf(disks, disk)) PrintDisk(disk, *m);
}

int List() {
  std::string mapError;
  const std::vector<MAPPED_DISK> disks = MappedDisks(&mapError);
  if (!mapError.empty()) {
    Report({nullptr, ZK_OK, "disk map: " + mapError});
    return kExitNoDisk;
  }
  if (disks.empty()) {
    std::fprintf(stderr, "zkdisk: no disk is named: set ZK_DISKS or ZK_DISKMAP (see zkdisk --help)\n");
    return kExitNoDisk;
  }
  // The usual path opens the disks together, once. The slower path below runs only if that fails.
  if (zkLibOpen() == ZK_OK) {
    PrintOpenDisks(disks);
    zkLibClose();
    return kExitOk;
  }
  // One disk that cannot be opened keeps the engine from opening any; the others are still
  // listed, each opened on its own, and each bad one is reported with its reason.
  int status = kExitOk;
  for (const MAPPED_DISK& d : disks) {
    // OpenOne leaves the library closed and the map withdrawn, so a disk that passes is opened a
    // second time below to be listed.
    if (auto f = OpenOne(d)) {
      Report(*f);
      status = kExitNoDisk;
      continue;
    }
    const std::vector<DISK_MAP_ENTRY> one{d.entry};
    UseDiskMap(&one);
    if (zkLibOpen() == ZK_OK) {
      DRIVE_INFO* disk = nullptr;
      zkGetDiskList(&disk);
      // The list comes from a map with one entry, so unit numbers do not index the full list here.
      // d is passed directly, which keeps the number the disk has in the full map.
      for (; disk; disk = disk->next) PrintDisk(disk, d);
      zkLibClose();
    }
    UseDiskMap(nullptr);
  }
  return status;
}

// ---- Changes ----

struct REFUSAL {
  ZKRESULT code;
  std::string why;
};

// Copies a partition's sectors to a new start, in the order that overlapping ranges need.
ZKRESULT CopySectors(DRIVE_INFO* disk, std::uint32_t from, std::uint32_t to, std::uint32_t count) {
  constexpr std::uint32_t kChunk = 2048;
  std::vector<std::uint8_t> buffer(std::size_t{kChunk} * kSectorSize);
  // When the target lies above the source, an overlap would overwrite source sectors not yet read
  // if copying began at the front, so the copy starts from the end.
  const bool backwards = to > from;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(kChunk, count - done);
    // For 5000 sectors copied backwards the offsets are 2952, 904 and 0, with lengths 2048, 2048
    // and 904; forwards they are 0, 2048 and 4096.
    const std::uint32_t offset = backwards ? count - done - n : done;
    if (ZKRESULT r = phyRead(disk, from + offset, buffer.data(), n)) return r;
    if (ZKRESULT r = phyWrite(disk, to + offset, buffer.data(), n)) return r;
    done += n;
    // Progress appears only above 65536 sectors (32 MiB). The carriage return redraws the same
    // line, and the newline after the loop ends it.
    if (count > 65536) std::fprintf(stderr, "\rzkdisk: moving %u of %u sectors", static_cast<unsigned>(done), static_cast<unsigned>(count));
  }
  if (count > 65536) std::fprintf(stderr, "\n");
  return ZK_OK;
}

// Copies the sectors first and changes the table afterwards, so a read or write error returns with
// the entry still naming the old start.
ZKRESULT MovePartition(PI* pi, std::uint32_t newStart) {
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t count = pi->sectorCount;
  // An extended partition is refused because its logical partitions would have to move with it.
  // The sum is 64-bit so that a start near the 32-bit limit cannot wrap and pass.
  if (pi->fsCode == FS_EXTENDED || std::uint64_t{newStart} + count > disk->totalSectors) return ERR_INVALID_PARAMETER;
  const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
  if (!logical) {
    // Ranges overlap when each starts before the other ends. A partition at 2048 with 1000 sectors
    // ends before 3048, so a new start of 3048 is accepted and 3047 refused.
    for (const PI* p = disk->firstPi; p; p = p->next)
      if (p != pi && !(p->flags & PI_FLAG_LOGICAL) && p->fsCode != FS_FREE &&
          p->startSector < std::uint64_t{newStart} + count && newStart < std::uint64_t{p->startSector} + p->sectorCount)
        return ERR_INVALID_PARAMETER;
  }
  // The volume stays locked for the whole copy. Unlocking happens only if the lock was taken,
  // while the handle is closed either way.
  zkhandle h = 0;
  if (ZKRESULT r = zkLogOpen(pi, &h)) return r;
  ZKRESULT r = zkLogLock(h);
  if (r == ZK_OK) {
    r = CopySectors(disk, pi->startSector, newStart, count);
    zkLogUnlock(h, 0);
  }
  zkLogClose(h);
  if (r != ZK_OK) return r;
  if (logical) return SetLogicalPartitionExtent(pi, newStart, count);
  // Free-space records describe the gaps of the old layout. They are dropped before the extent
  // changes and rebuilt afterwards, also when the change fails, so the list has its free space
  // again.
  DropFreeSpacePis(disk);
  // The end passed here is one past the last sector, unlike WriteTableEntry in SetActive, which is
  // given the last sector itself.
  r = SetPartitionExtent(pi, newStart, newStart + count);
  if (r == ZK_OK) RecordPartitionChange(PARTITION_MOVED, pi, 0);
  BuildFreeSpacePis(disk);
  return r;
}

// Rewrites every primary and extended entry of the MBR, with 0x80 for the chosen partition and 0
// for the others, so that one active flag remains.
ZKRESULT SetActive(PI* pi) {
  if (pi->flags & PI_FLAG_LOGICAL || pi->fsCode == FS_EXTENDED) return ERR_INVALID_PARAMETER;
  for (PI* p = pi->disk->firstPi; p; p = p->next) {
    if (GetPiKind(p) != PI_KIND_PRIMARY && GetPiKind(p) != PI_KIND_EXTENDED) continue;
    const bool active = p == pi;
    // Table sector 0 is the MBR. The flag in memory is changed only after the entry has been
    // written, so a failed write leaves that record as it was.
    if (ZKRESULT r = WriteTableEntry(p->disk, 0, p->slot, p->startSector, p->startSector + p->sectorCount - 1,
                                     active ? 0x80 : 0, p->typeByte))
      return r;
    if (active) p->flags |= PI_FLAG_ACTIVE;
    else p->flags &= ~PI_FLAG_ACTIVE;
  }
  return ZK_OK;
}

// What a change would do to a file system that the partition holds: a shrink below its size and a
// move are the engine's work, never a table change.
std::optional<REFUSAL> FileSystemRefusal(const std::string& op, PI* pi, std::uint32_t value) {
  if (op != "resize" && op != "move") return std::nullopt;
  if (GetPiKind(pi) != PI_KIND_PRIMARY && GetPiKind(pi) != PI_KIND_LOGICAL) return std::nullopt;
  FS_EXTENT fs;
  // If no file system is recognised there is nothing to protect, and the table change may go
  // ahead.
  if (!FindFileSystemExtent(pi->disk, pi->startSector, pi->sectorCount, &fs)) return std::nullopt;
  // A size equal to the file system's is allowed. With fs.sectors at 200000, a resize to 199999 is
  // refused and one to 200000 passes.
  if (op == "resize" && value < fs.sectors)
    return REFUSAL{ERR_FS_WOULD_BE_CUT,
                   zk::Format("the %s file system in it takes %llu sectors; a partition of %lu sectors would cut it. "
                              "Shrink the file system with its partition by `zkengine resize`",
                              fs.name, static_cast<unsigned long long>(fs.sectors), value)};
  // Only file systems that record their own position are refused; for others a plain copy of the
  // sectors is enough.
  if (op == "move" && fs.moves)
    return REFUSAL{ERR_FS_WOULD_MOVE, zk::Format("it holds a %s file system, which records where it lies. "
                                                 "Move it by `zkengine move`",
                                                 fs.name)};
  return std::nullopt;
}

struct CHANGE {
  std::vector<std::string> args;  // op, disk, ...
  std::string target;             // for messages
};

// Runs on a disk that Change has checked and locked. It indexes c.args without testing the length,
// relying on the argument counts enforced in main. *why may stay empty on failure; the message
// then shows only the result.
ZKRESULT RunChange(const CHANGE& c, DRIVE_INFO* disk, std::string* why) {
  const std::string& op = c.args[0];
  if (op == "create") {
    std::uint32_t type = 0, start = 0, count = 0;
    if (!ParseNumber(c.args[2], 16, &type) || type == 0 || type > 0xFF) {
      *why = "the type byte '" + c.args[2] + "' is not a hexadecimal number from 1 to ff";
      return ERR_INVALID_PARAMETER;
    }
    if (!ParseNumber(c.args[3], 10, &start) || !ParseSectorCount(c.args[4], &count)) {
      *why = std::string("the start is a sector number in decimal, the size ") + zktools::kSectorSizeForms;
      return ERR_INVALID_PARAMETER;
    }
    // A sixth argument can only be --wipe, since main lets no other through, so its presence alone
    // asks for the wipe.
    const ZKRESULT r = zkCreatePartition(disk, static_cast<std::uint8_t>(type), start, count, 255, c.args.size() > 5);
    if (r == ERR_INVALID_PARAMETER)
      *why = "the range must lie on the disk, clear of other partitions (inside the extended partition for a "
             "logical one, clear of it otherwise)";
    return r;
  }
  PI* pi = FindPartition(disk, c.args[2]);
  if (!pi) {
    *why = "the disk has no partition " + c.args[2] + " (see zkdisk list)";
    return ERR_INVALID_PARAMETER;
  }
  std::uint32_t value = 0;
  if (op == "resize") {
    if (!ParseSectorCount(c.args[3], &value)) {
      *why = "'" + c.args[3] + "' is not a size: " + zktools::kSectorSizeForms;
      return ERR_INVALID_PARAMETER;
    }
  } else if (op == "settype" || op == "move") {
    if (!ParseNumber(c.args[3], op == "settype" ? 16 : 10, &value)) {
      *why = "'" + c.args[3] + "' is not a " + (op == "settype" ? "hexadecimal type byte" : "decimal sector number");
      return ERR_INVALID_PARAMETER;
    }
  }
  // Comes before any of the operations below, so a refusal here leaves the disk unwritten.
  if (auto refusal = FileSystemRefusal(op, pi, value)) {
    *why = refusal->why;
    return refusal->code;
  }
  if (op == "delete") return zkDeletePartition(&pi, true);
  if (op == "setactive") {
    const ZKRESULT r = SetActive(pi);
    if (r == ERR_INVALID_PARAMETER) *why = "only a primary partition can be active";
    return r;
  }
  if (op == "settype") {
    // Extended types are barred in both directions: a link type marks a container for logical
    // partitions, and changing it either way would alter how the table chain is read.
    if (value == 0 || value > 0xFF || IsLinkType(static_cast<std::uint8_t>(value)) || IsLinkType(pi->typeByte)) {
      *why = "the type byte must be 1 to ff, and neither the old nor the new one an extended type";
      return ERR_INVALID_PARAMETER;
    }
    // Detection works on a detached copy, so the real record keeps its old type and file system
    // code until SetPartitionType is called with both new values.
    PI probe = *pi;
    probe.next = nullptr;
    probe.typeByte = static_cast<std::uint8_t>(value);
    probe.fsCode = FS_UNKNOWN;
    DetectFsByType(&probe);
    return SetPartitionType(pi, static_cast<std::uint8_t>(value), probe.fsCode);
  }
  if (op == "resize") {
    const ZKRESULT r = SetPartitionSize(pi, value);
    if (r == ERR_LARGER_THAN_ROOM) *why = zk::Format("there are %lu sectors up to the next partition or the end", pi->room);
    return r;
  }
  const ZKRESULT r = MovePartition(pi, value);
  if (r == ERR_INVALID_PARAMETER) *why = "the new place must lie on the disk, clear of the other partitions";
  return r;
}

int Change(const CHANGE& c) {
  std::string mapError;
  // The map is read here for its error text and for the failure reports.
  const std::vector<MAPPED_DISK> disks = MappedDisks(&mapError);
  if (!mapError.empty()) {
    Report({nullptr, ZK_OK, "disk map: " + mapError});
    return kExitNoDisk;
  }
  std::uint32_t number = 0;
  // Zero is refused as well, since the lookup below uses number - 1 and would wrap.
  if (!ParseNumber(c.args[1], 10, &number) || number == 0) {
    std::fprintf(stderr, "zkdisk: '%s' is not a disk number (disks count from 1)\n", c.args[1].c_str());
    return kExitUsage;
  }
  if (ZKRESULT r = zkLibOpen()) {
    const std::vector<OPEN_FAILURE> failures = FindOpenFailures(disks);
    for (const OPEN_FAILURE& f : failures) Report(f);
    if (failures.empty()) Report({nullptr, r, CodeAndText(r)});
    return kExitNoDisk;
  }
  DRIVE_INFO* disk = FindDiskByUnit(number - 1);
  // The chain stops at the first obstacle. GPT and damaged disks are turned away before the lock
  // is tried, and RunChange is reached only with the lock held.
  ZKRESULT r = ZK_OK;
  std::string why;
  if (!disk) {
    r = ERR_INVALID_PARAMETER;
    why = zk::Format("there is no disk %u", number);
  } else if (disk->flags & DRIVE_FLAG_GPT) {
    r = ERR_GPT_DISK;
    why = "it holds a GUID partition table, which this tool does not change";
  } else if (disk->firstPi && disk->firstPi->fsCode == FS_BAD_TABLE) {
    r = disk->firstPi->tableSector;
    why = "its partition table is damaged (see zkdisk list)";
  } else if ((r = zkLockDisk(disk)) != ZK_OK) {
    why = "the host uses a partition of this disk (mounted, swap or held by another program); unmount it first";
  } else {
    r = RunChange(c, disk, &why);
    zkUnlockDisk(disk);
  }
  // Asked before the library closes and before DeleteRebootManager, because the answer and the
  // reason text come from that manager.
  const bool restart = GetRebootManager()->IsRebootNeeded();
  if (r == ZK_OK && restart) {
    char* text = GetRebootManager()->GetReasonText();
    std::printf("done; the host must re-read the partition table of disk %u:\n%s", number,
                EngineToUtf8(text).c_str());
    if (text) zkFreeMemory(text);
  } else if (r == ZK_OK) {
    std::printf("done\n");
  }
  const ZKRESULT closed = zkLibClose();
  // An earlier failure keeps its own code. A needed reboot is not an error, as the user has been
  // told of it above.
  if (r == ZK_OK && closed != ZK_OK && closed != ERR_REBOOT_NEEDED) r = closed;
  DeleteRebootManager();
  if (r != ZK_OK) {
    std::fprintf(stderr, "zkdisk: %s on disk %u%s refused: %s%s%s\n", c.args[0].c_str(), number,
                 c.target.empty() ? "" : (" partition " + c.target).c_str(), why.c_str(), why.empty() ? "" : "; ",
                 CodeAndText(r).c_str());
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  SWITCH_TABLE switches;  // the engine switches this tool sets (--ipe)
  // The table lives on main's stack, so the pointer is good only until main returns. It is set
  // before the hooks and the disk layer are used.
  theSwitchTable = &switches;
  RegisterFatVolumeHooks();  // FAT partitions are judged by the FAT volume
  // No operator answers questions here: the table repair at open stays off, so that a listing
  // never writes.
  switches.Accept(SW_AFX);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  LoadTexts();
  ReportDiskOpenFailures(false);  // this program names the disk and the reason itself
  if (args[0] == "list") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--ipe") {
        std::fprintf(stderr, "zkdisk: unknown option '%s'\n%s", args[i].c_str(), kHelp);
        return kExitUsage;
      }
      // Set while the arguments are read, because List opens the disks and the tables are read
      // then.
      SetDiskSwitch(SW_IPE, true);
    }
    return List();
  }
  // Counts the command word too: resize, disk, partition and size make 4. Zero marks an unknown
  // command.
  std::size_t want = 0;
  const std::string& op = args[0];
  if (op == "create") want = 5;
  else if (op == "resize" || op == "move" || op == "settype") want = 4;
  else if (op == "delete" || op == "setactive") want = 3;
  // The only optional argument of a change command. It must come last, and any other sixth word
  // falls through to the argument count error.
  const bool wipe = op == "create" && args.size() == 6 && args[5] == "--wipe";
  if (want == 0) {
    std::fprintf(stderr, "zkdisk: unknown command '%s'\n%s", op.c_str(), kHelp);
    return kExitUsage;
  }
  if (args.size() != want && !wipe) {
    std::fprintf(stderr, "zkdisk: %s takes %zu arguments\n%s", op.c_str(), want - 1, kHelp);
    return kExitUsage;
  }
  // A partition to be created has no number yet, so target stays empty and the error message names
  // the disk alone.
  CHANGE c{args, op == "create" ? "" : args[2]};
  return Change(c);
}
