// zkengine copy: a partition and its file system copied into free space of the same or another
// disk.
//
//   copy DISK:N --to-disk D [--start S] [--size SIZE]
//
// Without --start the copy goes into the largest free space of disk D; with it, into the free space
// that holds sector S, starting at S (brought down to a placement boundary). --size gives the copy
// fewer sectors than the partition has: used data beyond that end is moved below it while it is
// copied, as far as the file system allows; a size above the partition's grows the copy afterwards.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console_frame.h"
#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/copy_ops.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
#include "partition_argument.h"
#include "subcommands.h"
#include "tools/common/size_argument.h"

namespace zkengine {

namespace {

struct COPY_OPTIONS {
  std::string partition;
  unsigned disk = 0;
  bool haveDisk = false, haveStart = false, haveSize = false;
  std::uint32_t start = 0, size = 0;
};

bool ParseNumber(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

std::string Parse(const std::vector<std::string>& args, COPY_OPTIONS* o) {
  const char* usage = "copy DISK:N --to-disk D [--start S] [--size SIZE]";
  if (args.empty()) return std::string("copy takes a partition: ") + usage;
  unsigned d = 0, n = 0;
  if (!ParsePartitionArgument(args[0], &d, &n)) return "copy: " + BadPartitionArgument(args[0]);
  o->partition = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--to-disk" && a != "--start" && a != "--size") return "copy does not know the option " + a;
    if (i + 1 >= args.size()) return a + " needs a number";
    std::uint32_t v = 0;
    if (a == "--size") {
      const auto sectors = zktools::ParseSectors(args[i + 1]);
      if (!sectors || *sectors > 0xFFFFFFFFull)
        return std::string("--size takes ") + zktools::kSectorSizeForms + ", not " + args[i + 1];
      v = static_cast<std::uint32_t>(*sectors);
    } else if (!ParseNumber(args[i + 1], &v)) {
      return a + " needs a number, not " + args[i + 1];
    }
    if (a == "--to-disk") o->disk = v, o->haveDisk = true;
    if (a == "--start") o->start = v, o->haveStart = true;
    if (a == "--size") o->size = v, o->haveSize = true;
    ++i;
  }
  if (!o->haveDisk) return std::string("copy needs the target disk: ") + usage;
  if (o->disk == 0) return "--to-disk takes a disk number from 1 as zkengine list shows it";
  if (o->haveSize && o->size == 0) return "--size must be at least 1 sector";
  return {};
}

struct DUPLICATE {
  PI* pi = nullptr;
  ~DUPLICATE() {
    if (pi) FreeDuplicatePi(&pi);
  }
};

}  // namespace

std::string CheckCopy(const std::vector<std::string>& args) {
  COPY_OPTIONS o;
  return Parse(args, &o);
}

ZKRESULT RunCopy(const std::vector<std::string>& args) {
  COPY_OPTIONS o;
  Parse(args, &o);
  PI* source = nullptr;
  if (ZKRESULT r = FindPartitionArgument(o.partition, &source)) return r;
  DRIVE_INFO* disk = FindUserDisk(o.disk);
  if (!disk) {
    std::fprintf(stderr, "zkengine: there is no disk %u (disks count from 1; zkengine list shows them)\n", o.disk);
    return ERR_INVALID_PARAMETER;
  }
  // Another size needs the file system's resize: without it the copy is refused before it starts.
  if (o.haveSize && o.size != source->sectorCount && !IsResizeAvailable(source->fsCode)) {
    std::fprintf(stderr,
                 "zkengine: the engine cannot resize the file system of %s; copy it without --size (it keeps its "
                 "%u sectors)\n",
                 o.partition.c_str(), source->sectorCount);
    return ERR_UNSUPPORTED_REQUEST;
  }
  PI* space = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode != FS_FREE) continue;
    if (o.haveStart) {
      if (o.start >= p->startSector && o.start - p->startSector < p->sectorCount) space = p;
    } else if (!space || p->sectorCount > space->sectorCount) {
      space = p;
    }
  }
  if (!space) {
    if (o.haveStart)
      std::fprintf(stderr, "zkengine: sector %u of disk %u is not free space (zkengine list shows the free space)\n",
                   o.start, o.disk);
    else
      std::fprintf(stderr, "zkengine: disk %u has no free space; delete or shrink a partition first\n", o.disk);
    return ERR_COPY_DOES_NOT_FIT;
  }
  const std::uint32_t offset = o.haveStart ? o.start - space->startSector : 0;
  // The free-space records are rebuilt by the copy: keep where this one began.
  const std::uint32_t spaceStart = space->startSector;
  // A smaller size: the copy sees free space that ends there.
  DUPLICATE limited;
  PI* target = space;
  // An HPFS volume is not followed while its data streams: a copy smaller than its layout reaches
  // is made at the source's size and then shrunk in place.
  std::uint32_t shrinkTo = 0;
  if (o.haveSize && o.size < source->sectorCount) {
    if (ZKRESULT r = DuplicatePi(space, &limited.pi)) return r;
    const std::uint32_t least = GetMinCopySects({source, nullptr, 0, false});
    std::uint32_t size = o.size;
    if (o.size < least && source->fsCode == FS_HPFS &&
        std::uint64_t{offset} + source->sectorCount <= limited.pi->sectorCount) {
      PARTITION_LIMITS* raw = nullptr;
      if (ZKRESULT r = enGetResizeLimits(source, &raw, 0)) return r;
      std::unique_ptr<PARTITION_LIMITS> limits(raw);
      if (o.size >= limits->GetMinSize()) {
        shrinkTo = o.size;
        size = source->sectorCount;
      }
    }
    const std::uint64_t want = std::uint64_t{offset} + size;
    if (want < limited.pi->sectorCount) limited.pi->sectorCount = static_cast<std::uint32_t>(want);
    target = limited.pi;
    if (size < least) {
      std::fprintf(stderr, "zkengine: %s needs at least %u sectors for its data; %u are too few\n",
                   o.partition.c_str(), least, o.size);
      return ERR_COPY_DOES_NOT_FIT;
    }
  }
  // A size given is the size the copy keeps (no rounding to a cylinder's end afterwards).
  ZKRESULT r = zkCopyPartition(source, target, offset, o.haveSize ? COPY_WHOLE_PARTITION : 0);
  if (r == ERR_NW_SPANNING_NOT_COPIED && source->fsCode == FS_NETWARE) {
    std::fprintf(stderr,
                 "zkengine: %s holds part of a NetWare volume that spans partitions (zkengine --netware list shows "
                 "its segments); a copy would share the volume's other segments and is refused: nothing was written\n",
                 o.partition.c_str());
    MarkReported(r);
    return r;
  }
  if (r == ERR_COPY_DOES_NOT_FIT)
    std::fprintf(stderr,
                 "zkengine: %s does not fit into the free space of disk %u (%u sectors); give a smaller --size or\n"
                 "make room (the data needs at least %u sectors)\n",
                 o.partition.c_str(), o.disk, target->sectorCount, GetMinCopySects({source, nullptr, 0, false}));
  if (r != ZK_OK) return r;
  // The new partition: the first one at or after the start the free space had.
  PI* copy = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (p->fsCode != FS_FREE && p->fsCode != FS_EPBR && p->fsCode != FS_EXTENDED && p != source &&
        p->startSector >= spaceStart && (!copy || p->startSector < copy->startSector))
      copy = p;
  if (copy && shrinkTo && shrinkTo < copy->sectorCount) {
    PARTITION_LIMITS* raw = nullptr;
    if ((r = enGetResizeLimits(copy, &raw, 0)) != ZK_OK) return r;
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    limits->SetSize(shrinkTo, 1);
    if ((r = enResize(copy, limits.get(), 0)) != ZK_OK && r != ERR_SIZE_UNCHANGED) {
      std::fprintf(stderr, "zkengine: the copy is whole with %u sectors; shrinking it to %u failed\n", copy->sectorCount,
                   shrinkTo);
      return r;
    }
    r = ZK_OK;
  }
  if (copy && o.haveSize && o.size > copy->sectorCount) {
    PARTITION_LIMITS* raw = nullptr;
    if ((r = enGetResizeLimits(copy, &raw, 0)) != ZK_OK) return r;
    std::unique_ptr<PARTITION_LIMITS> limits(raw);
    limits->SetSize(std::min(o.size, limits->GetMaxSize()), 1);
    if ((r = enResize(copy, limits.get(), 0)) != ZK_OK && r != ERR_SIZE_UNCHANGED) return r;
    r = ZK_OK;
  }
  if (copy)
    std::printf("%s: copied to disk %u, sectors %u to %u (%u sectors)\n", o.partition.c_str(), o.disk,
                copy->startSector, copy->startSector + copy->sectorCount - 1, copy->sectorCount);
  return r;
}

}  // namespace zkengine
