// zkdisk: a test tool over the disk library.
//
//   zkdisk list [--ipe]
//
// Opens the disks that ZK_DISKS or ZK_DISKMAP name (read-only unless the map says otherwise; the
// listing itself never writes) and prints one line per disk and one per partition record, in
// list order. Every line is a record word followed by space-separated key=value fields; the label
// comes last, in double quotes; a double quote, a backslash and bytes outside printable ASCII are
// written as backslash-quote, two backslashes and \xHH. Numbers are decimal unless they start
// with 0x.
//
//   disk <n> unit=<u> cylinders=<c> heads=<h> spt=<s> sectors=<geometry sectors> usable=<u> flags=0x<8 hex>
//   part <n> start=<sector> count=<sectors> type=0x<2 hex> fs=<code> kind=<primary|extended|epbr|logical|free>
//        table=<table sector, or the table error of a bad-table record> slot=<0-3|255> flags=0x<8 hex>
//        serial=0x<8 hex> label="<label>"
//
// --ipe opens with partition-table errors ignored.
//
// Changing the tables (the disk must be writable in the map; <disk> counts from 0, sectors are
// decimal, a partition is named by its start sector, type bytes are hexadecimal):
//
//   zkdisk create <disk> <type> <start> <count> [--wipe]
//                                       a primary or extended partition outside the extended
//                                       partition, a logical one inside it (its EPBR takes the
//                                       first track unless an empty EPBR lies just before <start>)
//   zkdisk delete <disk> <start>        a primary, extended (with its logicals) or logical partition
//   zkdisk resize <disk> <start> <count>
//   zkdisk move <disk> <start> <new start>
//                                       copies the partition's sectors and moves its entry
//   zkdisk settype <disk> <start> <type>
//   zkdisk setactive <disk> <start>     marks a primary partition active and the others not
//
// After a change the tool prints "result <code>" and, when the host must be restarted to see the
// change, "restart needed" followed by the reason lines. Exit status 0, 1 with a message on stderr
// when the disks cannot be opened or the change fails, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/reboot_manager.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "foundation/code_page.h"
#include "foundation/switch_table.h"
#include "platform/disk/disk_services.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

const char* KindName(const PI* pi) {
  switch (GetPiKind(pi)) {
    case PI_KIND_FREE: return "free";
    case PI_KIND_EPBR: return "epbr";
    case PI_KIND_EXTENDED: return "extended";
    case PI_KIND_LOGICAL: return "logical";
    default: return "primary";
  }
}

std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p >= 0x20 && *p < 0x7F) {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", *p);
      out += hex;
    }
  }
  return out + "\"";
}

int List() {
  if (!zktest::LoadStandardCodePages()) std::fprintf(stderr, "zkdisk: code-page tables not found; labels stay empty\n");
  const ZKRESULT r = zkLibOpen();
  if (r != ZK_OK) {
    std::fprintf(stderr, "zkdisk: the disks could not be opened (result %u) %s\n", static_cast<unsigned>(r),
                 DiskServicesErrorText().c_str());
    return 1;
  }
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) {
    const unsigned long long geometry =
        static_cast<unsigned long long>(disk->cylinders) * disk->heads * disk->sectorsPerTrack;
    std::printf("disk %u unit=%u cylinders=%u heads=%u spt=%u sectors=%llu usable=%u flags=0x%08X\n",
                static_cast<unsigned>(disk->diskNumber), static_cast<unsigned>(disk->unit),
                static_cast<unsigned>(disk->cylinders), static_cast<unsigned>(disk->heads),
                static_cast<unsigned>(disk->sectorsPerTrack), geometry, static_cast<unsigned>(disk->usableSectors),
                static_cast<unsigned>(disk->flags));
    for (const PI* p = disk->firstPi; p; p = p->next) {
      std::printf("part %u start=%u count=%u type=0x%02X fs=%u kind=%s table=%u slot=%u flags=0x%08X serial=0x%08X label=%s\n",
                  static_cast<unsigned>(disk->diskNumber), static_cast<unsigned>(p->startSector),
                  static_cast<unsigned>(p->sectorCount), static_cast<unsigned>(p->typeByte),
                  static_cast<unsigned>(p->fsCode), KindName(p), static_cast<unsigned>(p->tableSector),
                  static_cast<unsigned>(p->slot), static_cast<unsigned>(p->flags), static_cast<unsigned>(p->serial),
                  Quoted(p->label).c_str());
    }
  }
  zkLibClose();
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: zkdisk list [--ipe]\n"
               "       zkdisk create <disk> <type> <start> <count> [--wipe]\n"
               "       zkdisk delete <disk> <start>\n"
               "       zkdisk resize <disk> <start> <count>\n"
               "       zkdisk move <disk> <start> <new start>\n"
               "       zkdisk settype <disk> <start> <type>\n"
               "       zkdisk setactive <disk> <start>\n"
               "  disks from ZK_DISKS or ZK_DISKMAP; sectors decimal, types hexadecimal\n");
}

bool ParseNumber(const char* text, int base, std::uint32_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (!*text || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

PI* FindPartition(DRIVE_INFO* disk, std::uint32_t start) {
  for (PI* p = disk->firstPi; p; p = p->next) {
    const std::int32_t kind = GetPiKind(p);
    if (p->startSector == start && (kind == PI_KIND_PRIMARY || kind == PI_KIND_EXTENDED || kind == PI_KIND_LOGICAL))
      return p;
  }
  return nullptr;
}

// Copies a partition's sectors to a new start, in the order that overlapping ranges need.
ZKRESULT CopySectors(DRIVE_INFO* disk, std::uint32_t from, std::uint32_t to, std::uint32_t count) {
  constexpr std::uint32_t kChunk = 2048;
  std::vector<std::uint8_t> buffer(std::size_t{kChunk} * kSectorSize);
  const bool backwards = to > from;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(kChunk, count - done);
    const std::uint32_t offset = backwards ? count - done - n : done;
    if (ZKRESULT r = phyRead(disk, from + offset, buffer.data(), n)) return r;
    if (ZKRESULT r = phyWrite(disk, to + offset, buffer.data(), n)) return r;
    done += n;
  }
  return ZK_OK;
}

ZKRESULT MovePartition(PI* pi, std::uint32_t newStart) {
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t count = pi->sectorCount;
  if (pi->fsCode == FS_EXTENDED || std::uint64_t{newStart} + count > disk->totalSectors) return ERR_INVALID_PARAMETER;
  const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
  if (!logical) {
    for (const PI* p = disk->firstPi; p; p = p->next)
      if (p != pi && !(p->flags & PI_FLAG_LOGICAL) && p->fsCode != FS_FREE &&
          p->startSector < std::uint64_t{newStart} + count && newStart < std::uint64_t{p->startSector} + p->sectorCount)
        return ERR_INVALID_PARAMETER;
  }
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
  DropFreeSpacePis(disk);
  r = SetPartitionExtent(pi, newStart, newStart + count);
  if (r == ZK_OK) RecordPartitionChange(PARTITION_MOVED, pi, 0);
  BuildFreeSpacePis(disk);
  return r;
}

ZKRESULT SetActive(PI* pi) {
  if (pi->flags & PI_FLAG_LOGICAL || pi->fsCode == FS_EXTENDED) return ERR_INVALID_PARAMETER;
  for (PI* p = pi->disk->firstPi; p; p = p->next) {
    if (GetPiKind(p) != PI_KIND_PRIMARY && GetPiKind(p) != PI_KIND_EXTENDED) continue;
    const bool active = p == pi;
    if (ZKRESULT r = WriteTableEntry(p->disk, 0, p->slot, p->startSector, p->startSector + p->sectorCount - 1,
                                     active ? 0x80 : 0, p->typeByte))
      return r;
    if (active) p->flags |= PI_FLAG_ACTIVE;
    else p->flags &= ~PI_FLAG_ACTIVE;
  }
  return ZK_OK;
}

ZKRESULT RunChange(const std::vector<std::string>& args, DRIVE_INFO* disk) {
  const std::string& op = args[0];
  std::uint32_t start = 0, value = 0;
  if (op != "create" && !ParseNumber(args[2].c_str(), 10, &start)) return ERR_INVALID_PARAMETER;
  if (op == "create") {
    std::uint32_t type = 0, count = 0;
    if (!ParseNumber(args[2].c_str(), 16, &type) || type > 0xFF || !ParseNumber(args[3].c_str(), 10, &start) ||
        !ParseNumber(args[4].c_str(), 10, &count))
      return ERR_INVALID_PARAMETER;
    const bool wipe = args.size() > 5;
    return zkCreatePartition(disk, static_cast<std::uint8_t>(type), start, count, 255, wipe);
  }
  PI* pi = FindPartition(disk, start);
  if (!pi) {
    std::fprintf(stderr, "zkdisk: no partition starts at sector %u\n", static_cast<unsigned>(start));
    return ERR_INVALID_PARAMETER;
  }
  if (op == "delete") return zkDeletePartition(&pi, true);
  if (op == "setactive") return SetActive(pi);
  if (op == "settype") {
    if (!ParseNumber(args[3].c_str(), 16, &value) || value == 0 || value > 0xFF || IsLinkType(value) ||
        IsLinkType(pi->typeByte))
      return ERR_INVALID_PARAMETER;
    PI probe = *pi;
    probe.next = nullptr;
    probe.typeByte = static_cast<std::uint8_t>(value);
    probe.fsCode = FS_UNKNOWN;
    DetectFsByType(&probe);
    return SetPartitionType(pi, static_cast<std::uint8_t>(value), probe.fsCode);
  }
  if (!ParseNumber(args[3].c_str(), 10, &value)) return ERR_INVALID_PARAMETER;
  if (op == "resize") return SetPartitionSize(pi, value);
  return MovePartition(pi, value);
}

int Change(const std::vector<std::string>& args) {
  if (!zktest::LoadStandardCodePages()) std::fprintf(stderr, "zkdisk: code-page tables not found\n");
  if (ZKRESULT r = zkLibOpen()) {
    std::fprintf(stderr, "zkdisk: the disks could not be opened (result %u) %s\n", static_cast<unsigned>(r),
                 DiskServicesErrorText().c_str());
    return 1;
  }
  std::uint32_t diskNumber = 0;
  DRIVE_INFO* disk = nullptr;
  if (ParseNumber(args[1].c_str(), 10, &diskNumber)) disk = FindDiskByUnit(diskNumber);
  ZKRESULT r = disk ? RunChange(args, disk) : ERR_INVALID_PARAMETER;
  std::printf("result %u\n", static_cast<unsigned>(r));
  if (GetRebootManager()->IsRebootNeeded()) {
    char* text = GetRebootManager()->GetReasonText();
    std::printf("restart needed\n%s", text ? text : "");
    if (text) zkFreeMemory(text);
  }
  const ZKRESULT closed = zkLibClose();
  if (closed != ZK_OK && closed != ERR_REBOOT_NEEDED) r = closed;
  DeleteRebootManager();
  if (r != ZK_OK) std::fprintf(stderr, "zkdisk: %s failed (result %u)\n", args[0].c_str(), static_cast<unsigned>(r));
  return r == ZK_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  SWITCH_TABLE switches;  // the engine switches this tool sets (--ipe)
  theSwitchTable = &switches;
  // No operator answers this tool's questions: the table repair at open stays off, so that a
  // listing never writes.
  switches.Accept(SW_AFX);
  if (argc >= 2 && std::strcmp(argv[1], "list") != 0) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string& op = args[0];
    std::size_t want = 0;
    if (op == "create") want = 5;
    else if (op == "resize" || op == "move" || op == "settype") want = 4;
    else if (op == "delete" || op == "setactive") want = 3;
    const bool wipe = op == "create" && args.size() == 6 && args[5] == "--wipe";
    if (want == 0 || (args.size() != want && !wipe)) {
      Usage();
      return 2;
    }
    return Change(args);
  }
  if (argc < 2) {
    Usage();
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipe") == 0) {
      SetDiskSwitch(SW_IPE, true);
    } else {
      Usage();
      return 2;
    }
  }
  return List();
}
