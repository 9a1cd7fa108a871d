// zkengine create, delete, format, label, hide, unhide and setactive: the engine's partition entry
// points on one partition record, named DISK:N as `zkengine list` numbers disks and partitions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_frame.h"
#include "partition_argument.h"
#include "disk/drive_info.h"
#include "disk/disk_upcalls.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/operations/engine.h"
#include "engine/operations/partition_ops.h"
#include "foundation/globals_manager.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

struct FS_NAME {
  const char* name;
  std::uint8_t code;
};
// ParseFs compares these exactly, so "NTFS" is unknown.
constexpr FS_NAME kFsNames[] = {{"fat", FS_FAT},           {"fat32", FS_FAT32},       {"ntfs", FS_NTFS},
                                {"hpfs", FS_HPFS},         {"ext2", FS_EXT2},         {"swap", FS_LINUX_SWAP},
                                {"extended", FS_EXTENDED}, {"unformatted", FS_UNFORMATTED}};

bool ParseFs(const std::string& text, std::uint8_t* code) {
  for (const FS_NAME& f : kFsNames)
    if (text == f.name) {
      *code = f.code;
      return true;
    }
  return false;
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  // Ten digits are enough for 4294967295. The largest ten-digit number still fits unsigned long
  // long, so the range test below sees the true value and not a wrapped one.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// A size in sectors above 0 (sectors, or with K, M, G or T).
bool ParseSectorCount(const std::string& text, std::uint32_t* value) {
  const auto s = zktools::ParseSectors(text);
  // The count must fit the 32 bits it is stored in; `value` is left alone when the text is
  // refused.
  if (!s || *s == 0 || *s > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(*s);
  return true;
}

// The options after the positional arguments: --label TEXT, --scan, --entry-only, --wipe, --remove.
struct OPTIONS {
  std::vector<std::string> positional;
  // Tells `--label ""` from no --label at all: the first passes an empty text to the engine, the
  // second a null pointer.
  bool hasLabel = false;
  std::string label;
  bool scan = false, entryOnly = false, wipe = false, remove = false;
  std::string fs;           // --fs NAME
  std::string clusterSize;  // --cluster-size BYTES
};

// Sorts arguments into positionals and options, and returns an error text or "". The Run functions
// split the same arguments again and ignore that text, so they need the matching Check function to
// have accepted the arguments first; they read positionals without testing the count.
std::string Split(const std::vector<std::string>& args, const std::vector<std::string>& allowed, OPTIONS* o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only a leading "--" makes an option; an argument such as "-1" is a positional.
    if (a.rfind("--", 0) != 0) {
      o->positional.push_back(a);
      continue;
    }
    bool known = false;
    for (const std::string& k : allowed) known = known || k == a;
    // An option that another command takes is unknown here too when this command's list lacks it.
    if (!known) return "unknown option " + a;
    if (a == "--label") {
      if (i + 1 >= args.size()) return "--label needs a text";
      o->hasLabel = true;
      // The next argument is taken whatever it looks like and is skipped by the loop: `--label
      // --scan` sets the label "--scan" and does not ask for a scan.
      o->label = args[++i];
    } else if (a == "--fs" || a == "--cluster-size") {
      if (i + 1 >= args.size()) return a + " needs a value";
      (a == "--fs" ? o->fs : o->clusterSize) = args[++i];
    } else if (a == "--scan") {
      o->scan = true;
    } else if (a == "--entry-only") {
      o->entryOnly = true;
    } else if (a == "--wipe") {
      o->wipe = true;
    } else if (a == "--remove") {
      o->remove = true;
    }
  }
  return "";
}

// Checks the count and the form of DISK:N; whether the disk and partition exist is found out when
// the command runs. `count` must be at least 1, because the first positional is read once the
// count matches.
std::string CheckPartitionArgs(const OPTIONS& o, std::size_t count, const char* usage) {
  if (o.positional.size() != count) return std::string("usage: zkengine ") + usage;
  if (!ParsePartitionArgument(o.positional[0], nullptr, nullptr))
    return BadPartitionArgument(o.positional[0]);
  return "";
}


// The partition record of a DISK:N argument; null with the reason printed.
PI* FindPartition(const std::string& text) {
  PI* pi = nullptr;
  return FindPartitionArgument(text, &pi) == ZK_OK ? pi : nullptr;
}

// The free-space record that holds the sector, or (for sector 0) the disk's first one.
PI* FindFreeSpace(DRIVE_INFO* disk, std::uint32_t sector) {
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
    if (pi->fsCode != FS_FREE) continue;
    // The distance from the start is compared instead of the end being computed, which could wrap:
    // a start of 4294967000 plus 296 sectors is 0 in 32 bits. The test before it keeps the
    // subtraction from going below zero.
    if (sector == 0 || (sector >= pi->startSector && sector - pi->startSector < pi->sectorCount)) return pi;
  }
  return nullptr;
}

void Show(const char* what, const PI* pi) {
  std::printf("%s: start %u, %u sectors, type %02x, fs %u%s\n", what, static_cast<unsigned>(pi->startSector),
              static_cast<unsigned>(pi->sectorCount), static_cast<unsigned>(pi->typeByte),
              static_cast<unsigned>(pi->fsCode), (pi->flags & PI_FLAG_ACTIVE) ? ", active" : "");
}

// A partition or free space that the arguments name does not exist (the reason is printed).
constexpr ZKRESULT kNoSuchRecord = ERR_INVALID_PARAMETER;

}  // namespace

// ---- create ----
std::string CheckCreate(const std::vector<std::string>& args) {
  OPTIONS o;
  if (std::string e = Split(args, {"--label", "--scan", "--entry-only"}, &o); !e.empty()) return e;
  if (o.positional.size() != 4) return "usage: zkengine create DISK FS START SIZE|rest [--label TEXT] [--scan]";
  std::uint32_t n = 0;
  std::uint8_t code = 0;
  // `n` is only scratch here: the numbers are parsed for their validity, and RunCreate parses them
  // again for their values.
  if (!ParseNumber(o.positional[0], &n) || n == 0) return "the disk is a number from 1 as `zkengine list` shows it";
  if (!ParseFs(o.positional[1], &code))
    return "unknown file system " + o.positional[1] + " (fat, fat32, ntfs, hpfs, ext2, swap, extended, unformatted)";
  if (!ParseNumber(o.positional[2], &n)) return "the start is a sector number: " + o.positional[2];
  // "rest" has no number to check; its size depends on the free space, which RunCreate looks up.
  if (o.positional[3] != "rest" && !ParseSectorCount(o.positional[3], &n))
    return std::string("the size is ") + zktools::kSectorSizeForms + " above 0, or rest: " + o.positional[3];
  return "";
}

// Finds the free space that holds the start sector, works out the size, has the engine create the
// partition there and prints the record that results. The parse results are not tested, as
// CheckCreate has been through the same arguments.
ZKRESULT RunCreate(const std::vector<std::string>& args) {
  OPTIONS o;
  Split(args, {"--label", "--scan", "--entry-only"}, &o);
  std::uint32_t diskNumber = 0, start = 0, size = 0;
  std::uint8_t code = 0;
  ParseNumber(o.positional[0], &diskNumber);
  ParseFs(o.positional[1], &code);
  ParseNumber(o.positional[2], &start);
  DRIVE_INFO* disk = FindUserDisk(diskNumber);
  if (!disk) {
    std::fprintf(stderr, "zkengine: there is no disk %u (disks count from 1; zkengine list shows them)\n", diskNumber);
    return kNoSuchRecord;
  }
  PI* free = FindFreeSpace(disk, start);
  if (!free) {
    std::fprintf(stderr, "zkengine: there is no free space at sector %u of disk %u (zkengine list shows it)\n", start,
                 diskNumber);
    return kNoSuchRecord;
  }
  // Sector 0 names the disk's first free space.
  if (start == 0) start = free->startSector;
  if (o.positional[3] == "rest") {
    // What is left from the start to the free space's end: free space at 2048 with 10000 sectors
    // and a start of 3048 gives 9000. The sum is made in 64 bits so that an end beyond the 32-bit
    // range does not wrap before the start is taken off.
    size = static_cast<std::uint32_t>(std::uint64_t{free->startSector} + free->sectorCount - start);
  } else {
    ParseSectorCount(o.positional[3], &size);
  }
  std::uint8_t flags = 0;
  if (o.scan) flags |= CREATE_SCAN;
  if (o.entryOnly) flags |= CREATE_TABLE_ENTRY_ONLY;
  // Copied before the call, so that the search below does not depend on a free-space record that
  // the create may have changed.
  const std::uint32_t before = free->startSector;
  const ZKRESULT r = enCreate(free, code, o.hasLabel ? o.label.c_str() : nullptr, size, start, flags, '*');
  if (r != ZK_OK) return r;
  // The new record: the first of its kind at or after the free space's old start.
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
    const std::int32_t kind = GetPiKind(pi);
    // An extended partition has to be asked for by kind. For the other file systems the mask takes
    // a primary or a logical partition, since the arguments do not say which of the two is made.
    const bool wanted = code == FS_EXTENDED ? kind == PI_KIND_EXTENDED : (kind & (PI_KIND_PRIMARY | PI_KIND_LOGICAL));
    if (wanted && pi->startSector >= before) {
      Show("created", pi);
      break;
    }
  }
  return ZK_OK;
}

// ---- delete ----
std::string CheckDelete(const std::vector<std::string>& args) {
  OPTIONS o;
  if (std::string e = Split(args, {"--wipe"}, &o); !e.empty()) return e;
  return CheckPartitionArgs(o, 1, "delete DISK:N [--wipe]");
}

// Looks up the record, refuses the two cases where removing the entry would take or strand other
// data, then hands it to the engine. Both refusals come before enDelete, so nothing has been
// written when they return.
ZKRESULT RunDelete(const std::vector<std::string>& args) {
  OPTIONS o;
  Split(args, {"--wipe"}, &o);
  PI* pi = FindPartition(o.positional[0]);
  if (!pi) return kNoSuchRecord;
  if (pi->fsCode == FS_EXTENDED) {
    // The walk covers the run of flagged records right after the extended one and stops at the
    // first without the flag. Flagged records of another kind do not hold up the delete.
    for (const PI* p = pi->next; p && (p->flags & PI_FLAG_LOGICAL); p = p->next)
      if (GetPiKind(p) == PI_KIND_LOGICAL) {
        std::fprintf(stderr, "zkengine: the extended partition still holds logical partitions; delete them first\n");
        return kNoSuchRecord;
      }
  }
  // A NetWare partition may hold segments of volumes that go on in other partitions, or be a
  // member of a mirror set: deleting its entry alone would leave those unreadable. Only with
  // NetWare support does the delete take them along.
  if (pi->fsCode == FS_NETWARE && !(theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE))) {
    std::fprintf(stderr,
                 "zkengine: %s is a NetWare partition: its volumes (which may reach into other partitions) and "
                 "its place in a mirror set go with it only with NetWare support; run zkengine --netware delete "
                 "%s; nothing was written\n",
                 o.positional[0].c_str(), o.positional[0].c_str());
    MarkReported(ERR_LAYER_NOT_AVAILABLE);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  // Taken before the delete, because the record may no longer describe the partition afterwards.
  const std::uint32_t start = pi->startSector;
  const ZKRESULT r = enDelete(pi, o.wipe ? 1 : 0);
  if (r == ZK_OK) std::printf("deleted: the partition at sector %u\n", static_cast<unsigned>(start));
  return r;
}

// ---- format ----
namespace {

// The first line lacks the program's name because the usage messages put "usage: zkengine " in
// front; the further lines carry it themselves.
constexpr const char* kFormatUsage =
    "format DISK:N FS [--label TEXT] [--scan]\n"
    "       zkengine format DISK:N ntfs [--label TEXT] [--cluster-size 512|1024|2048|4096] [--scan]\n"
    "       zkengine format DISK:N --fs fat12|fat16|fat32 [--label TEXT] [--cluster-size BYTES] [--scan]";

// The file system and the FAT choices of a format's arguments; an error text, or "".
std::string FormatRequest(const OPTIONS& o, std::uint8_t* code, FAT_FORMAT_OPTIONS* fat) {
  const bool byOption = !o.fs.empty();
  // With --fs the partition stands alone, so giving a file system in both ways is a usage error.
  if (o.positional.size() != (byOption ? 1u : 2u)) return std::string("usage: zkengine ") + kFormatUsage;
  if (byOption) {
    // FAT12 and FAT16 share one file system code and differ in fatType; FAT32 has a code of its
    // own. A plain "fat" leaves fatType at its default.
    if (o.fs == "fat12" || o.fs == "fat16") {
      *code = FS_FAT;
      fat->fatType = o.fs == "fat12" ? FAT_TYPE_12 : FAT_TYPE_16;
    } else if (o.fs == "fat32") {
      *code = FS_FAT32;
    } else {
      return "--fs takes fat12, fat16 or fat32: " + o.fs;
    }
  } else if (!ParseFs(o.positional[1], code) || *code == FS_EXTENDED || *code == FS_UNFORMATTED) {
    // "extended" and "unformatted" end here as well: ParseFs knows them for create, but they are
    // nothing to format with.
    return "unknown file system " + o.positional[1] + " (fat, fat32, ntfs, hpfs, ext2, swap)";
  }
  if (!o.clusterSize.empty()) {
    // Stays 0 when the text is no size or is above the largest, so the one range test below
    // answers for those cases too.
    std::uint32_t bytes = 0;
    if (*code != FS_FAT && *code != FS_FAT32 && *code != FS_NTFS) return "--cluster-size is for FAT and NTFS volumes";
    const std::uint32_t largest = *code == FS_NTFS ? 4096 : 65536;
    const auto given = zktools::ParseBytes(o.clusterSize);
    if (given && *given <= largest) bytes = static_cast<std::uint32_t>(*given);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072 & 3071
    // is 2048 and is refused.
    if (bytes < 512 || bytes > largest || (bytes & (bytes - 1)) != 0)
      return "--cluster-size is a power of two from 512 to " + std::to_string(largest) + " bytes: " + o.clusterSize;
    // The option is in bytes, the engine's field in 512-byte sectors: 4096 becomes 8. NTFS passes
    // its cluster size through this field too.
    fat->sectorsPerCluster = bytes / 512;
  }
  // The count was settled above, so passing it back leaves just the form of DISK:N to be checked.
  return CheckPartitionArgs(o, o.positional.size(), kFormatUsage);
}

// Shared by CheckFormat and RunFormat, so that both split the arguments alike.
const std::vector<std::string> kFormatOptions = {"--label", "--scan", "--fs", "--cluster-size"};

}  // namespace

std::string CheckFormat(const std::vector<std::string>& args) {
  OPTIONS o;
  if (std::string e = Split(args, kFormatOptions, &o); !e.empty()) return e;
  std::uint8_t code = 0;
  FAT_FORMAT_OPTIONS fat;
  return FormatRequest(o, &code, &fat);
}

ZKRESULT RunFormat(const std::vector<std::string>& args) {
  OPTIONS o;
  Split(args, kFormatOptions, &o);
  std::uint8_t code = 0;
  FAT_FORMAT_OPTIONS fat;
  FormatRequest(o, &code, &fat);
  PI* pi = FindPartition(o.positional[0]);
  if (!pi) return kNoSuchRecord;
  // Tested on the record found, since the arguments alone do not show what DISK:N stands for.
  if (pi->fsCode == FS_EXTENDED || pi->fsCode == FS_EPBR) {
    std::fprintf(stderr, "zkengine: an extended partition holds no file system\n");
    return kNoSuchRecord;
  }
  const ZKRESULT r = enFormatEx(pi, code, o.hasLabel ? o.label.c_str() : nullptr, o.scan ? FORMAT_SCAN : 0, &fat);
  if (r == ZK_OK) Show("formatted", pi);
  // These results get a hint about what to try next; the engine's code is still returned.
  if (r == ERR_FAT_BAD_LAYOUT || r == ERR_NO_CLUSTER_SIZE || r == ERR_FAT_TOO_MANY_CLUSTERS)
    std::fprintf(stderr,
                 "zkengine: no FAT volume of that kind fits this partition with that cluster size; "
                 "try another cluster size or FAT type\n");
  return r;
}

// ---- label ----
std::string CheckLabel(const std::vector<std::string>& args) {
  OPTIONS o;
  if (std::string e = Split(args, {"--remove"}, &o); !e.empty()) return e;
  // The optional TEXT is dropped so that one count fits both forms. With --remove it is kept, and
  // the count then refuses a text and a removal given together.
  if (o.positional.size() == 2 && !o.remove) o.positional.pop_back();
  return CheckPartitionArgs(o, 1, "label DISK:N [TEXT | --remove]");
}

// Sets the label when a text or --remove is given, otherwise reads and prints it. Labels go
// through FromTerminal on the way in and ToTerminal on the way out, so the comparison below is
// between texts in the engine's form.
ZKRESULT RunLabel(const std::vector<std::string>& args) {
  OPTIONS o;
  Split(args, {"--remove"}, &o);
  PI* pi = FindPartition(o.positional[0]);
  if (!pi) return kNoSuchRecord;
  if (o.positional.size() == 2 || o.remove) {
    // Removing a label is setting an empty one.
    const std::string text = o.remove ? "" : FromTerminal(o.positional[1]);
    const ZKRESULT r = enSetLabel(pi, text.c_str());
    if (r == ZK_OK) {
      // What the volume holds now, read back: a file system that holds fewer characters than were
      // given has cut the text, which is said, not done silently.
      char stored[kPiTextSize] = {};
      // When the label cannot be read back, the one in the partition record stands in for it.
      std::string kept = enGetLabel(pi, stored, sizeof(stored)) == ZK_OK ? std::string(stored) : std::string(pi->label);
      std::printf("label: \"%s\"\n", ToTerminal(kept).c_str());
      std::string asked = text;
      while (!asked.empty() && asked.back() == ' ') asked.pop_back();
      // Only the lengths in bytes are compared, so a label stored with other letters at the same
      // length gives no message. Trailing blanks are taken off first: "DATA  " stored as "DATA"
      // does not count as cut.
      if (kept.size() < asked.size())
        std::fprintf(stderr, "zkengine: the volume holds a label of at most %zu bytes; \"%s\" was cut to \"%s\"\n",
                     kept.size(), ToTerminal(asked).c_str(), ToTerminal(kept).c_str());
    }
    return r;
  }
  char label[kPiTextSize] = {};
  const ZKRESULT r = enGetLabel(pi, label, sizeof(label));
  if (r == ZK_OK) std::printf("label: \"%s\"\n", ToTerminal(label).c_str());
  return r;
}

// ---- hide, unhide, setactive ----
std::string CheckOnePartition(const std::vector<std::string>& args) {
  OPTIONS o;
  // With no option allowed, each argument accepted is a positional, which is why the Run functions
  // below can read args[0] without splitting again.
  if (std::string e = Split(args, {}, &o); !e.empty()) return e;
  return CheckPartitionArgs(o, 1, "hide|unhide|setactive DISK:N");
}

namespace {

// Serves both directions. A partition that is already as wanted, or whose type cannot change, is
// explained on stdout and counts as success; a failure of the engine is passed on.
ZKRESULT HideOrUnhide(const std::vector<std::string>& args, bool hide) {
  PI* pi = FindPartition(args[0]);
  if (!pi) return kNoSuchRecord;
  // enHide is not told a direction, so this test is what keeps a hide from reaching a partition
  // that can only be unhidden, and the reverse.
  const bool can = (pi->flags & (hide ? PI_LEGAL_HIDE : PI_LEGAL_UNHIDE)) != 0;
  if (!can) {
    // A partition that may be unhidden must be hidden now, which tells this case from a type that
    // cannot be hidden.
    if (hide && (pi->flags & PI_LEGAL_UNHIDE)) std::printf("the partition is hidden already\n");
    else if (!hide && !IsHiddenType(pi->typeByte)) std::printf("the partition is not hidden\n");
    else
      std::printf("type %02x cannot be %s here; nothing changed\n", static_cast<unsigned>(pi->typeByte),
                  hide ? "hidden" : "made visible");
    return ZK_OK;
  }
  // The engine can answer ZK_OK without changing the type; comparing with the old byte keeps that
  // from being shown as done.
  const std::uint8_t before = pi->typeByte;
  const ZKRESULT r = enHide(pi);
  if (r != ZK_OK) return r;
  if (pi->typeByte == before) std::printf("type %02x has no %s form; nothing changed\n", before, hide ? "hidden" : "visible");
  else Show(hide ? "hidden" : "unhidden", pi);
  return ZK_OK;
}

}  // namespace

ZKRESULT RunHide(const std::vector<std::string>& args) { return HideOrUnhide(args, true); }
ZKRESULT RunUnhide(const std::vector<std::string>& args) { return HideOrUnhide(args, false); }

ZKRESULT RunSetActive(const std::vector<std::string>& args) {
  PI* pi = FindPartition(args[0]);
  if (!pi) return kNoSuchRecord;
  // Asked before the legality test, so that a partition already active is a success whatever its
  // legal operations are.
  if (pi->flags & PI_FLAG_ACTIVE) {
    std::printf("the partition is the active one already\n");
    return ZK_OK;
  }
  if (!(pi->flags & PI_LEGAL_SET_ACTIVE)) {
    std::fprintf(stderr, "zkengine: only a primary partition with a file system can be made active\n");
    return kNoSuchRecord;
  }
  const ZKRESULT r = enSetActive(pi);
  if (r == ZK_OK) Show("active", pi);
  return r;
}

}  // namespace zkengine
