// zkengine limits and resize: how far a partition may shrink, grow or move, and a new size for it
// through the engine's resize entry points.
//
//   limits PARTITION [--by-files] [--no-fail]
//   limits PARTITION --anchor left|right
//   limits PARTITION --segment INDEX [--anchor left|right]
//   resize PARTITION SIZE|min|max [--cluster-size BYTES] [--fat16|--fat32] [--scan] [--free-ends]
//   resize PARTITION SIZE|min|max --anchor left|right [--scan]
//   resize PARTITION SIZE|min|max --segment INDEX [--anchor left|right | --start SECTOR] [--scan]
//
// SIZE is a number of 512-byte sectors, or with K, M or G a size in KiB, MiB or GiB. The size is
// brought to a cylinder end (unless --free-ends) and must lie within the limits that `limits`
// shows. A partition the host has mounted is refused and left as it is. With --segment the
// NetWare volume segment of that table index is measured or resized inside its partition (starts
// are sectors of the partition's data area): --anchor left keeps its start, right its end;
// --start moves it. Without --segment, --anchor right keeps a NetWare partition's end: its start
// moves down into free space before it or up into its own head.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
#include "partition_argument.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

struct RESIZE_OPTIONS {
  std::vector<std::string> positional;
  bool byFiles = false, noFail = false, scan = false, freeEnds = false;
  std::uint8_t fatType = 0;      // 0: as the limits choose
  std::uint32_t clusterBytes = 0;  // 0: as the limits choose
  // A NetWare volume segment by table index (-1: the partition itself), its anchor and new start.
  std::int64_t segment = -1;
  std::uint32_t anchor = 0;
  bool anchorGiven = false;
  std::int64_t start = -1;
};

constexpr std::uint32_t kMibSectors = 2048;
// The engine's answer when a partition (or a member of its NetWare mirror set) has no room for
// the size asked for.
constexpr ZKRESULT kNoRoomForResize = 511;

// Sectors of a SIZE argument; false when it is not one.
bool ParseSize(const std::string& text, std::uint32_t* sectors) {
  const auto s = zktools::ParseSectors(text);
  if (!s || *s == 0 || *s > 0xFFFFFFFFull) return false;
  *sectors = static_cast<std::uint32_t>(*s);
  return true;
}

std::string Split(const std::vector<std::string>& args, bool resize, RESIZE_OPTIONS* o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      o->positional.push_back(a);
    } else if (!resize && a == "--by-files") {
      o->byFiles = true;
    } else if (!resize && a == "--no-fail") {
      o->noFail = true;
    } else if (resize && a == "--scan") {
      o->scan = true;
    } else if (resize && a == "--free-ends") {
      o->freeEnds = true;
    } else if (resize && (a == "--fat16" || a == "--fat32")) {
      o->fatType = a == "--fat16" ? FAT_LIMITS_FAT16 : FAT_LIMITS_FAT32;
    } else if (a == "--segment") {
      const auto n = i + 1 < args.size() ? zktools::ParseWholeNumber(args[i + 1]) : std::nullopt;
      if (!n || *n > 7) return "--segment takes a table index from 0 to 7 (zkengine --netware list shows the segments)";
      o->segment = static_cast<std::int64_t>(*n);
      ++i;
    } else if (a == "--anchor") {
      const std::string side = i + 1 < args.size() ? args[i + 1] : "";
      if (side != "left" && side != "right") return "--anchor takes left (the start stays) or right (the end stays)";
      o->anchor = side == "left" ? kNwAnchorLeft : kNwAnchorRight;
      o->anchorGiven = true;
      ++i;
    } else if (resize && a == "--start") {
      const auto n = i + 1 < args.size() ? zktools::ParseWholeNumber(args[i + 1]) : std::nullopt;
      if (!n || *n > 0xFFFFFFFFull) return "--start takes a sector of the partition's data area";
      o->start = static_cast<std::int64_t>(*n);
      ++i;
    } else if (resize && a == "--cluster-size") {
      const auto bytes = i + 1 < args.size() ? zktools::ParseBytes(args[i + 1]) : std::nullopt;
      const std::uint64_t n = bytes.value_or(0);
      if (n < 512 || n > 65536 || (n & (n - 1)))
        return "--cluster-size takes a power of two from 512 to 65536 bytes";
      o->clusterBytes = static_cast<std::uint32_t>(n);
      ++i;
    } else {
      return "unknown option " + a;
    }
  }
  if (o->segment < 0 && o->start >= 0) return "--start applies to a segment (--segment)";
  if (o->segment < 0 && o->anchorGiven && (o->byFiles || o->noFail || o->freeEnds || o->fatType || o->clusterBytes))
    return "--anchor of a partition takes only --scan";
  if (o->segment >= 0 && (o->byFiles || o->noFail || o->freeEnds || o->fatType || o->clusterBytes))
    return "--segment takes only --anchor, --start and --scan";
  if (o->anchorGiven && o->start >= 0) return "--start moves the segment; it takes no --anchor";
  const std::size_t wanted = resize ? 2 : 1;
  if (o->positional.size() != wanted)
    return resize ? "usage: zkengine resize DISK:N SIZE|min|max [--cluster-size BYTES] [--fat16|--fat32] [--scan] "
                    "[--free-ends]\n       zkengine --netware resize DISK:N SIZE|min|max [--anchor left|right] "
                    "[--scan]\n       zkengine --netware resize DISK:N SIZE|min|max --segment INDEX "
                    "[--anchor left|right | --start SECTOR] [--scan]"
                  : "usage: zkengine limits DISK:N [--by-files] [--no-fail]\n       zkengine --netware limits "
                    "DISK:N [--anchor left|right]\n       zkengine --netware limits "
                    "DISK:N --segment INDEX [--anchor left|right]";
  if (!ParsePartitionArgument(o->positional[0], nullptr, nullptr))
    return BadPartitionArgument(o->positional[0]);
  if (resize) {
    std::uint32_t s = 0;
    const std::string& size = o->positional[1];
    if (size != "min" && size != "max" && !ParseSize(size, &s))
      return std::string("the size is ") + zktools::kSectorSizeForms + ", min or max: " + size;
  }
  return "";
}

const char* FatTypeName(std::uint8_t type) {
  return type == FAT_LIMITS_FAT12 ? "FAT12" : type == FAT_LIMITS_FAT16 ? "FAT16" : "FAT32";
}

// Why no size fits where the least size the volume needs lies above the most its room holds: no
// range is offered then, only the two figures.
std::string NoSizeText(PARTITION_LIMITS* limits) {
  return "no size fits (its volume needs at least " + std::to_string(limits->GetMinSize()) +
         " sectors and its room holds at most " + std::to_string(limits->GetMaxSize()) + ")";
}

// The limits as `limits` prints them.
void PrintLimits(const std::string& spec, const PI* pi, PARTITION_LIMITS* limits) {
  if (limits->GetMinSize() > limits->GetMaxSize())
    std::printf("%s: size %u sectors, which it keeps: %s\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount),
                NoSizeText(limits).c_str());
  else if (limits->GetMinSize() >= pi->sectorCount)
    std::printf("%s: size %u sectors, which cannot shrink (its volume needs all of them), maximum %u\n", spec.c_str(),
                static_cast<unsigned>(pi->sectorCount), static_cast<unsigned>(limits->GetMaxSize()));
  else
    std::printf("%s: size %u sectors, minimum %u, maximum %u\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount),
                static_cast<unsigned>(limits->GetMinSize()), static_cast<unsigned>(limits->GetMaxSize()));
  std::printf("%s: start %u, may move from %u to %u\n", spec.c_str(), static_cast<unsigned>(pi->startSector),
              static_cast<unsigned>(limits->GetMinStart()), static_cast<unsigned>(limits->GetMaxStart()));
  auto* fat = dynamic_cast<FAT_LIMITS*>(limits);
  if (!fat) return;
  std::printf("%s: %s, clusters of %u bytes\n", spec.c_str(), FatTypeName(fat->GetFatType()),
              static_cast<unsigned>(fat->GetClusterSize()));
  for (std::uint8_t type : {FAT_LIMITS_FAT16, FAT_LIMITS_FAT32}) {
    for (std::uint32_t bytes = 512; bytes <= 65536; bytes *= 2) {
      std::uint32_t low = 0, high = 0;
      if (fat->GetRange(type, bytes, &low, &high))
        std::printf("%s: %s with %u-byte clusters: %u to %u sectors\n", spec.c_str(),
                    type == FAT_LIMITS_FAT32 ? "FAT32" : "FAT12/16", static_cast<unsigned>(bytes),
                    static_cast<unsigned>(low), static_cast<unsigned>(high));
    }
  }
}

struct LIMITS_DELETER {
  void operator()(PARTITION_LIMITS* l) const { delete l; }
};
using LIMITS_PTR = std::unique_ptr<PARTITION_LIMITS, LIMITS_DELETER>;

using SEGMENT_LIMITS_PTR = std::unique_ptr<NETWSI_LIMITS>;

// What the volume segments of a NetWare partition become at the size its limits hold, as a resize
// to that size lays them (sectors of the new data area); with `index` only that segment.
void PrintSegmentPlan(const std::string& spec, PI* pi, NETWPART_LIMITS* limits, std::int64_t index) {
  std::uint32_t position = 0;
  for (NetW_Segment* s = pi->si; s; s = s->nextInPartition, ++position) {
    if (index >= 0 && s->getTableIndex() != index) continue;
    char display[24] = {};
    s->getDisplayName(display);
    const NETWSI_LIMITS* l = limits->getSegLimits(position);
    const std::uint32_t size = l ? l->getNewSize() : s->getSectorsInSegment();
    const std::uint32_t start = l ? l->getNewStart() : s->getStartingDiskSector() + limits->getCredit();
    std::printf("%s segment %d (%s): at %u sectors, %u of its %u sectors at data-area sector %u%s\n", spec.c_str(),
                static_cast<int>(s->getTableIndex()), display, static_cast<unsigned>(limits->GetSize()),
                static_cast<unsigned>(size), static_cast<unsigned>(s->getSectorsInSegment()),
                static_cast<unsigned>(start), l ? (l->isMove() ? ", moved whole" : "") : ", as it lies");
  }
}

// The plan of a NetWare partition's least size with its start kept: what each segment gives up.
void PrintLeastSizePlan(const std::string& spec, PI* pi, std::int64_t index) {
  if (pi->fsCode != FS_NETWARE || !pi->si) return;
  PARTITION_LIMITS* raw = nullptr;
  const ZKRESULT r = enGetResizeLimits(pi, &raw, 0);
  LIMITS_PTR limits(raw);
  auto* netware = dynamic_cast<NETWPART_LIMITS*>(raw);
  if (r != ZK_OK || !netware || netware->GetMinSize() > netware->GetMaxSize()) return;
  netware->SetSize(netware->GetMinSize(), 1);
  PrintSegmentPlan(spec, pi, netware, index);
}

// The segment's limits for an anchor, and its name for the lines printed.
ZKRESULT SegmentLimits(const RESIZE_OPTIONS& o, PI* pi, std::uint32_t anchor, SEGMENT_LIMITS_PTR* out,
                       std::string* name) {
  NETWSI_LIMITS* raw = nullptr;
  const ZKRESULT r = enGetSegmentLimits(pi, &raw, static_cast<std::uint32_t>(o.segment), anchor);
  out->reset(raw);
  if (r == ERR_FS_NOT_HANDLED)
    std::fprintf(stderr, "zkengine: %s holds no NetWare volume segments (NetWare partitions need --netware)\n",
                 o.positional[0].c_str());
  if (r != ZK_OK) return r;
  char display[24] = {};
  (*out)->getSegment()->getDisplayName(display);
  *name = o.positional[0] + " segment " + std::to_string(o.segment) + " (" + display + ")";
  return ZK_OK;
}

// A copy in a NetWare mirror set follows its primary: resized alone it would leave the set with two
// data areas. Says so, naming the primary, and answers true.
bool RefuseMirrorCopy(const std::string& spec, PI* pi) {
  if (pi->fsCode != FS_NETWARE || !(pi->flags2 & PI_FLAG2_NW_MIRROR_COPY)) return false;
  PI* primary = nullptr;
  std::string where = "the set's primary";
  if (GetFirstNwSegmentPi(pi, &primary) == ZK_OK && primary && primary->disk) {
    unsigned logicals = 0;
    where += " " + std::to_string(UserDiskNumber(primary->disk)) + ":" + HostPartitionNumber(primary, &logicals);
  }
  std::fprintf(stderr,
               "zkengine: %s is a copy in a NetWare mirror set and is not resized on its own (engine code 40): "
               "resize %s, and its copies follow it with the same plan; nothing was written\n",
               spec.c_str(), where.c_str());
  MarkReported(ERR_LAYER_NOT_AVAILABLE);
  return true;
}

ZKRESULT RunSegmentLimits(const RESIZE_OPTIONS& o, PI* pi) {
  SEGMENT_LIMITS_PTR limits;
  std::string name;
  if (ZKRESULT r = SegmentLimits(o, pi, o.anchor, &limits, &name)) return r;
  std::printf("%s: size %u sectors, minimum %u, maximum %u\n", name.c_str(), limits->getInitialSize(),
              limits->getMinSize(), limits->getMaxSize());
  std::printf("%s: start %u (data-area sector), may move from %u to %u\n", name.c_str(), limits->getInitialStart(),
              limits->getLowestStart(), limits->getHighestStart());
  // Its share when the whole partition shrinks to its least size with its start kept.
  limits.reset();
  PrintLeastSizePlan(o.positional[0], pi, o.segment);
  return ZK_OK;
}

ZKRESULT RunSegmentResize(const RESIZE_OPTIONS& o, PI* pi) {
  // Without --start or --anchor the start stays.
  const std::uint32_t anchor = o.start >= 0 ? 0 : o.anchorGiven ? o.anchor : kNwAnchorLeft;
  SEGMENT_LIMITS_PTR limits;
  std::string name;
  if (RefuseMirrorCopy(o.positional[0], pi)) return ERR_LAYER_NOT_AVAILABLE;
  if (ZKRESULT r = SegmentLimits(o, pi, anchor, &limits, &name)) return r;
  const std::string& asked = o.positional[1];
  std::uint32_t size = 0;
  if (asked == "min") size = limits->getMinSize();
  else if (asked == "max") size = limits->getMaxSize();
  else ParseSize(asked, &size);
  if (size < limits->getMinSize() || size > limits->getMaxSize()) {
    std::fprintf(stderr, "zkengine: %u sectors is outside what %s may become: %u to %u sectors (zkengine limits %s --segment %lld)\n",
                 static_cast<unsigned>(size), name.c_str(), limits->getMinSize(), limits->getMaxSize(),
                 o.positional[0].c_str(), static_cast<long long>(o.segment));
    return ERR_INVALID_PARAMETER;
  }
  limits->setSize(size);
  if (anchor == kNwAnchorRight) {
    // The end stays: the start follows the size.
    const std::uint64_t end = std::uint64_t{limits->getInitialStart()} + limits->getInitialSize();
    limits->setStart(static_cast<std::uint32_t>(end - limits->getNewSize()), 0);
  } else if (o.start >= 0) {
    const auto start = static_cast<std::uint32_t>(o.start);
    if (start < limits->getLowestStart() || start > limits->getHighestStart()) {
      std::fprintf(stderr, "zkengine: %s may start from data-area sector %u to %u at %u sectors, not at %u (zkengine limits %s --segment %lld)\n",
                   name.c_str(), limits->getLowestStart(), limits->getHighestStart(), limits->getNewSize(), start,
                   o.positional[0].c_str(), static_cast<long long>(o.segment));
      return ERR_INVALID_PARAMETER;
    }
    limits->setStart(start, 0);
  }
  std::printf("%s: to %u sectors at data-area sector %u\n", name.c_str(), limits->getNewSize(), limits->getNewStart());
  // Sectors after the last whole block belong to no volume block: a size of whole blocks leaves
  // them out, and the end moves down by them (with --anchor right too: the start moves by whole
  // blocks only).
  const std::uint32_t spb = limits->getSegment()->getSectorsPerBlock();
  const std::uint32_t tail = spb ? limits->getInitialSize() % spb : 0;
  if (tail && limits->getNewSize() % spb == 0)
    std::printf("%s: the %u sectors after its last whole block hold no block and are given up\n",
                name.c_str(), tail);
  if (limits->getNewSize() == limits->getInitialSize() && limits->getNewStart() == limits->getInitialStart()) {
    std::printf("%s: stays as it is\n", name.c_str());
    return ZK_OK;
  }
  NetW_Segment* segment = limits->getSegment();
  if (ZKRESULT r = enResizeSegment(pi, limits.get(), o.scan ? RESIZE_SCAN : 0, static_cast<std::uint32_t>(o.segment)))
    return r;
  std::printf("%s: now %u sectors at data-area sector %u\n", name.c_str(), segment->getSectorsInSegment(),
              segment->getStartingDiskSector());
  return ZK_OK;
}

}  // namespace

std::string CheckLimits(const std::vector<std::string>& args) {
  RESIZE_OPTIONS o;
  return Split(args, false, &o);
}

// The limits of a NetWare partition whose end stays (--anchor right); null and a message when the
// partition is not one.
ZKRESULT RightAnchoredLimits(const std::string& spec, PI* pi, LIMITS_PTR* out) {
  if (pi->fsCode != FS_NETWARE) {
    std::fprintf(stderr, "zkengine: --anchor applies to NetWare partitions (with --netware); %s is not one\n",
                 spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  if (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) {
    std::fprintf(stderr,
                 "zkengine: %s belongs to a NetWare mirror set, whose members would all have to follow: its start "
                 "stays (its size can change with its start kept)\n",
                 spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  PARTITION_LIMITS* raw = nullptr;
  const ZKRESULT r = enGetResizeLimits(pi, &raw, 0);
  out->reset(raw);
  if (r != ZK_OK || !dynamic_cast<NETWPART_LIMITS*>(raw)) {
    std::fprintf(stderr, "zkengine: %s holds no NetWare layout the engine reads (NetWare partitions need --netware)\n",
                 spec.c_str());
    return r != ZK_OK ? r : ERR_INVALID_PARAMETER;
  }
  raw->SetAnchorRight();
  return ZK_OK;
}

// With the end kept: how far the start may move down and up, as sizes and as starts.
void PrintRightLimits(const std::string& spec, const PI* pi, PARTITION_LIMITS* limits) {
  const std::uint64_t end = std::uint64_t{pi->startSector} + pi->sectorCount;
  std::printf("%s: size %u sectors, end kept at sector %llu: minimum %u, maximum %u\n", spec.c_str(),
              static_cast<unsigned>(pi->sectorCount), static_cast<unsigned long long>(end - 1),
              static_cast<unsigned>(limits->GetMinSize()), static_cast<unsigned>(limits->GetMaxSize()));
  std::printf("%s: start %u, may move from %llu to %llu\n", spec.c_str(), static_cast<unsigned>(pi->startSector),
              static_cast<unsigned long long>(end - limits->GetMaxSize()),
              static_cast<unsigned long long>(end - limits->GetMinSize()));
}

ZKRESULT RunLimits(const std::vector<std::string>& args) {
  RESIZE_OPTIONS o;
  Split(args, false, &o);
  PI* pi = nullptr;
  if (ZKRESULT r = FindPartitionArgument(o.positional[0], &pi)) return r;
  if (o.segment >= 0) return RunSegmentLimits(o, pi);
  if (o.anchorGiven && o.anchor == kNwAnchorRight) {
    LIMITS_PTR limits;
    if (ZKRESULT r = RightAnchoredLimits(o.positional[0], pi, &limits)) return r;
    PrintRightLimits(o.positional[0], pi, limits.get());
    return ZK_OK;
  }
  PARTITION_LIMITS* raw = nullptr;
  const ZKRESULT r = o.noFail ? enGetNoFailResizeLimits(pi, &raw, o.byFiles ? 1 : 0)
                              : enGetResizeLimits(pi, &raw, o.byFiles ? 1 : 0);
  LIMITS_PTR limits(raw);
  if (r != ZK_OK) return r;
  PrintLimits(o.positional[0], pi, limits.get());
  auto* netware = dynamic_cast<NETWPART_LIMITS*>(limits.get());
  if (netware && pi->si && limits->GetMinSize() <= limits->GetMaxSize()) {
    netware->SetSize(limits->GetMinSize(), 1);
    PrintSegmentPlan(o.positional[0], pi, netware, -1);
  }
  return ZK_OK;
}

// A NetWare partition resized with its end kept: the start moves by what the size changes.
ZKRESULT RunRightAnchoredResize(const RESIZE_OPTIONS& o, PI* pi) {
  const std::string& spec = o.positional[0];
  LIMITS_PTR limits;
  if (ZKRESULT r = RightAnchoredLimits(spec, pi, &limits)) return r;
  const std::uint64_t end = std::uint64_t{pi->startSector} + pi->sectorCount;
  std::uint32_t size = 0;
  if (o.positional[1] == "min") size = limits->GetMinSize();
  else if (o.positional[1] == "max") size = limits->GetMaxSize();
  else ParseSize(o.positional[1], &size);
  if (limits->GetMinSize() == pi->sectorCount && limits->GetMaxSize() == pi->sectorCount && size != pi->sectorCount) {
    std::fprintf(stderr,
                 "zkengine: %s cannot change its start with its end kept: no free space lies before it and its "
                 "head cannot shrink without reaching its first volume segment (zkengine limits %s --anchor right)\n",
                 spec.c_str(), spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  if (size < limits->GetMinSize() || size > limits->GetMaxSize()) {
    std::fprintf(stderr,
                 "zkengine: %u sectors is outside what %s may become with its end kept: %u to %u sectors, a start "
                 "from %llu to %llu (zkengine limits %s --anchor right)\n",
                 static_cast<unsigned>(size), spec.c_str(), static_cast<unsigned>(limits->GetMinSize()),
                 static_cast<unsigned>(limits->GetMaxSize()), static_cast<unsigned long long>(end - limits->GetMaxSize()),
                 static_cast<unsigned long long>(end - limits->GetMinSize()), spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  limits->SetSize(size, 0);
  if (limits->GetSize() != size) {
    std::fprintf(stderr, "zkengine: %s cannot take %u sectors with its end kept (zkengine limits %s --anchor right)\n",
                 spec.c_str(), static_cast<unsigned>(size), spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  std::printf("%s: to %u sectors from sector %u, its end kept\n", spec.c_str(), static_cast<unsigned>(size),
              static_cast<unsigned>(limits->GetStartSector()));
  if (limits->GetStartSector() == pi->startSector) {
    std::printf("%s: the size stays %u sectors\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
    return ZK_OK;
  }
  if (ZKRESULT r = enResize(pi, limits.get(), o.scan ? RESIZE_SCAN : 0)) {
    if (r == ERR_NW_NO_ROOM_TO_RESIZE_REDIR)
      std::fprintf(stderr,
                   "zkengine: %s keeps its size: its redirected blocks need spare blocks of the new hot-fix area "
                   "outside the old one; move the start further (by at least the hot-fix area's size, zkengine "
                   "--netware list shows it)\n",
                   spec.c_str());
    return r;
  }
  std::printf("%s: now %u sectors from sector %u\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount),
              static_cast<unsigned>(pi->startSector));
  return ZK_OK;
}

std::string CheckResize(const std::vector<std::string>& args) {
  RESIZE_OPTIONS o;
  return Split(args, true, &o);
}

ZKRESULT RunResize(const std::vector<std::string>& args) {
  RESIZE_OPTIONS o;
  Split(args, true, &o);
  const std::string& spec = o.positional[0];
  PI* pi = nullptr;
  if (ZKRESULT r = FindPartitionArgument(spec, &pi)) return r;
  if (o.segment >= 0) return RunSegmentResize(o, pi);
  if (RefuseMirrorCopy(spec, pi)) return ERR_LAYER_NOT_AVAILABLE;
  if (o.anchorGiven && o.anchor == kNwAnchorRight) return RunRightAnchoredResize(o, pi);
  const bool fatVolume = pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32;
  if ((o.fatType || o.clusterBytes) && !fatVolume) {
    std::fprintf(stderr, "zkengine: --cluster-size, --fat16 and --fat32 apply to FAT partitions only; %s is not one\n",
                 spec.c_str());
    return ERR_INVALID_PARAMETER;
  }
  PARTITION_LIMITS* raw = nullptr;
  ZKRESULT r = enGetResizeLimits(pi, &raw, 0);
  LIMITS_PTR limits(raw);
  if (r != ZK_OK) return r;
  if (limits->GetMinSize() > limits->GetMaxSize()) {
    std::fprintf(stderr, "zkengine: %s cannot be resized: %s\n", spec.c_str(), NoSizeText(limits.get()).c_str());
    return ERR_INVALID_PARAMETER;
  }
  std::uint32_t size = 0;
  if (o.positional[1] == "min") size = limits->GetMinSize();
  else if (o.positional[1] == "max") size = limits->GetMaxSize();
  else ParseSize(o.positional[1], &size);
  // `min` of a partition that cannot shrink leaves it as it is (rounding it to a placement unit
  // would make it larger).
  if (o.positional[1] == "min" && size >= pi->sectorCount) {
    std::printf("%s: keeps its %u sectors: it cannot shrink\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
    return ZK_OK;
  }
  if (size < limits->GetMinSize() || size > limits->GetMaxSize()) {
    std::fprintf(stderr, "zkengine: %u sectors is outside what %s may become: %u to %u sectors (zkengine limits %s)\n",
                 static_cast<unsigned>(size), spec.c_str(), static_cast<unsigned>(limits->GetMinSize()),
                 static_cast<unsigned>(limits->GetMaxSize()), spec.c_str());
    // An HPFS volume below its least size answers what its shrink would: it does not fit.
    return pi->fsCode == FS_HPFS && size < limits->GetMinSize() ? ERR_HPFS_BELOW_USED : ERR_INVALID_PARAMETER;
  }
  const auto* fatBefore = dynamic_cast<const FAT_LIMITS*>(limits.get());
  const std::uint32_t presentClusterBytes = fatBefore ? fatBefore->GetClusterSize() : 0;
  const std::uint8_t presentType = fatBefore ? fatBefore->GetFatType() : 0;
  // The largest size of a partition that need not keep to cylinders ends where its room ends (the
  // next partition or the disk's end), as the layout's own partitions do.
  const bool freeLargest = o.positional[1] == "max" && !(pi->flags & PI_FLAG_CYL_ALIGNED);
  // A whole number of MiB asked for a partition that starts on a MiB, as today's partitioning
  // tools lay them out, is kept exactly: rounding it to a cylinder would give neither the size
  // asked for nor a MiB boundary.
  const bool mibExact = o.positional[1] != "min" && o.positional[1] != "max" && size % kMibSectors == 0 &&
                        pi->startSector % kMibSectors == 0;
  const bool freeEnds = o.freeEnds || mibExact;
  limits->SetSize(size, freeEnds || freeLargest ? 0 : 1);
  if (auto* fat = dynamic_cast<FAT_LIMITS*>(limits.get())) {
    const std::uint32_t sized = limits->GetSize();
    if (o.fatType) fat->SetFatType(o.fatType);
    if (o.clusterBytes) fat->SetClusterSize(o.clusterBytes);
    // `max` and `min` keep the cluster size and the FAT type unless they are asked for: as large
    // or as small as the present ones allow, never a change of every cluster that nobody asked
    // for (the partition's least size may be another cluster size's).
    else if (!o.fatType && o.positional[1] == "max" && fat->GetClusterSize() != presentClusterBytes)
      fat->SetClusterSize(presentClusterBytes);
    else if (!o.fatType && o.positional[1] == "min") {
      fat->SetClusterSize(presentClusterBytes);
      std::uint32_t low = 0, high = 0;
      if (fat->GetRange(presentType, presentClusterBytes, &low, &high) && low > limits->GetSize())
        limits->SetStartAndSize(limits->GetStartSector(), low);
    }
    if ((o.fatType && fat->GetFatType() != o.fatType) || (o.clusterBytes && fat->GetClusterSize() != o.clusterBytes)) {
      std::fprintf(stderr, "zkengine: %s cannot have that FAT type or cluster size at %u sectors (zkengine limits %s)\n",
                   spec.c_str(), static_cast<unsigned>(limits->GetSize()), spec.c_str());
      return ERR_INVALID_PARAMETER;
    }
    // A size given as a number is reached or refused: the type and cluster size asked for may
    // not move it (min and max move to that cluster size's own range).
    const bool exact = o.positional[1] != "min" && o.positional[1] != "max";
    if (exact && (o.fatType || o.clusterBytes) && limits->GetSize() != sized) {
      std::uint32_t low = 0, high = 0;
      if (fat->GetRange(fat->GetFatType(), fat->GetClusterSize(), &low, &high) && low <= sized && sized <= high) {
        limits->SetStartAndSize(limits->GetStartSector(), sized);
      } else {
        std::fprintf(stderr,
                     "zkengine: %s cannot be %s with %u-byte clusters at %u sectors; that takes %u to %u sectors "
                     "(zkengine limits %s; --fat16 or --fat32 chooses the type)\n",
                     spec.c_str(), FatTypeName(fat->GetFatType()), static_cast<unsigned>(fat->GetClusterSize()),
                     static_cast<unsigned>(sized), static_cast<unsigned>(low), static_cast<unsigned>(high), spec.c_str());
        return ERR_INVALID_PARAMETER;
      }
    }
    // Any other size must lie in the range of the cluster size and type it keeps: a change that
    // cannot reach it would fail only after it had begun to write.
    std::uint32_t low = 0, high = 0;
    if (limits->IsChanged() &&
        (!fat->GetRange(fat->GetFatType(), fat->GetClusterSize(), &low, &high) || limits->GetSize() < low ||
         limits->GetSize() > high)) {
      std::fprintf(stderr,
                   "zkengine: %s cannot be %u sectors as %s with %u-byte clusters; that takes %u to %u sectors "
                   "(zkengine limits %s; --cluster-size, --fat16 or --fat32 choose others)\n",
                   spec.c_str(), static_cast<unsigned>(limits->GetSize()), FatTypeName(fat->GetFatType()),
                   static_cast<unsigned>(fat->GetClusterSize()), static_cast<unsigned>(low), static_cast<unsigned>(high),
                   spec.c_str());
      return ERR_INVALID_PARAMETER;
    }
    std::printf("%s: to %u sectors, %s with %u-byte clusters\n", spec.c_str(), static_cast<unsigned>(limits->GetSize()),
                FatTypeName(fat->GetFatType()), static_cast<unsigned>(fat->GetClusterSize()));
  } else {
    std::printf("%s: to %u sectors\n", spec.c_str(), static_cast<unsigned>(limits->GetSize()));
    if (auto* netware = dynamic_cast<NETWPART_LIMITS*>(limits.get()); netware && pi->si && limits->IsChanged())
      PrintSegmentPlan(spec, pi, netware, -1);
  }
  // Nothing to change: nothing is written. The primary of a NetWare mirror set goes on: copies that
  // a cut change left behind follow it to its size.
  const bool mirrorPrimary = pi->fsCode == FS_NETWARE && (pi->flags2 & PI_FLAG2_NW_MIRRORED);
  // A volume shorter than its partition is grown to it by a resize to the partition's size.
  const bool mend = !limits->IsChanged() && IsVolumeShorterThanPartition(pi);
  if (!limits->IsChanged() && limits->GetStartSector() == pi->startSector && !mirrorPrimary && !mend) {
    std::printf("%s: the size stays %u sectors\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
    return ZK_OK;
  }
  std::uint32_t flags = 0;
  if (o.scan) flags |= RESIZE_SCAN;
  if (freeEnds) flags |= RESIZE_FREE_ENDS;
  r = enResize(pi, limits.get(), flags);
  if (r == kNoRoomForResize && pi->fsCode == FS_NETWARE && (pi->flags2 & PI_FLAG2_NW_MIRRORED))
    std::fprintf(stderr,
                 "zkengine: %s is the primary of a NetWare mirror set and a copy in the set cannot follow that size "
                 "(its room, its hot-fix area or its segments); no member was written\n",
                 spec.c_str());
  if (r == ERR_SIZE_UNCHANGED || (r == ZK_OK && !limits->IsChanged() && !mirrorPrimary && !mend)) {
    std::printf("%s: the size stays %u sectors\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
    return ZK_OK;
  }
  if (r != ZK_OK) return r;
  if (mend) std::printf("%s: its volume now fills its %u sectors\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
  else std::printf("%s: now %u sectors\n", spec.c_str(), static_cast<unsigned>(pi->sectorCount));
  return ZK_OK;
}

}  // namespace zkengine
