/*
 * Works out, from the disk's layout and a partition's file system, which operations the
 * partition's flags may offer. SetLegalOps clears the old answer, grants bits by type and file
 * system, then withdraws those the neighbours or free sectors rule out through MoveCheck and
 * ResizeCheck. CountCopyTargets pairs a partition with free areas, or a free area with partitions,
 * using FitsForCopy. Its marks sit in the flags of records on all disks, so the disk list and the
 * partition lists must be built before any of this runs.
 */
#include "disk/legal_ops.h"

#include "disk/disk_switches.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"

namespace {

// CHECK, MOVE, RESIZE and bits 28, 24, 22, 20 and 16 in one value.
constexpr std::uint32_t kFatSet = 0x79510000;
constexpr std::uint32_t kRestrictedSet = PI_LEGAL_CHECK | PI_LEGAL_BIT24;

// Added in 64 bits, because start 0xFFFFFF00 plus 0x200 sectors would wrap to 0x100 in 32. The
// result is the first sector after the partition.
std::uint64_t EndOf(const PI* pi) { return std::uint64_t{pi->startSector} + pi->sectorCount; }

// A sector number that does not fit 32 bits counts as uncovered; without the range test the cast
// would look up an unrelated low sector.
bool Covers(DRIVE_INFO* disk, std::uint64_t sector, std::int32_t kinds) {
  return sector <= 0xFFFFFFFFu && FindPi(disk->firstPi, static_cast<std::uint32_t>(sector),
                                         static_cast<std::uint32_t>(sector), kinds) != nullptr;
}

bool IsLogical(const PI* pi) { return (pi->flags & PI_FLAG_LOGICAL) != 0; }

// Counts what occupies the four entries of the MBR table: records that are neither logical nor
// free space. The copy pairing needs this to stay below four before a new primary is added.
std::uint32_t MbrCount(const DRIVE_INFO* disk) {
  std::uint32_t n = 0;
  for (const PI* p = disk->firstPi; p; p = p->next)
    if (!IsLogical(p) && p->fsCode != FS_FREE) ++n;
  return n;
}

// The FAT set for a FAT partition whose first sector shows fewer than 32 sectors per cluster also
// carries bit 23.
std::uint32_t FatBits(PI* pi) {
  std::uint32_t bits = kFatSet;
  std::uint8_t sector[kSectorSize];
  // A failed read or a missing 55 AA signature is not reported; the caller just gets the plain set
  // without bit 23.
  if (phyRead(pi->disk, pi->startSector, sector, 1) == ZK_OK && sector[510] == 0x55 && sector[511] == 0xAA &&
      sector[13] < 32)
    bits |= PI_LEGAL_BIT23;
  return bits;
}

// Withdraws MOVE when there is no space on either side. It expects MOVE to be granted already and
// never adds it.
void MoveCheck(PI* pi) {
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t t = disk->sectorsPerTrack;
  const std::uint32_t c = std::uint32_t{disk->heads} * t;
  const bool logical = IsLogical(pi);
  const bool extended = pi->fsCode == FS_EXTENDED;
  // A logical partition lies inside the extended one, so that container must not count as an
  // obstacle for it.
  const std::int32_t mask = PI_KIND_PRIMARY | PI_KIND_EPBR | PI_KIND_LOGICAL | (logical ? 0 : PI_KIND_EXTENDED);
  // Looks one track and one sector back, so a gap of a track or less does not count as space. With
  // 63 sectors per track and a start of 32130, sector 32066 is tested. Signed, because a start
  // within the first track gives a negative number.
  const std::int64_t before = std::int64_t{pi->startSector} - t - 1;
  bool keep;
  if (before >= 0 && !Covers(disk, static_cast<std::uint64_t>(before), mask) && pi->startSector > t &&
      (!extended || pi->startSector > c) && (!logical || pi->startSector > c + t)) {
    keep = true;
  } else if (extended) {
    // An extended partition can also give up space at its own front: this holds when nothing lies
    // one track after its start and it is larger than a cylinder.
    keep = !Covers(disk, std::uint64_t{pi->startSector} + t, PI_KIND_PRIMARY | PI_KIND_EPBR | PI_KIND_LOGICAL) &&
           pi->sectorCount > c;
  } else {
    keep = !Covers(disk, EndOf(pi), mask) && EndOf(pi) < disk->usableSectors;
  }
  if (!keep) pi->flags &= ~PI_LEGAL_MOVE;
}

// Returns false when the file system could not be opened: the remaining checks are left out.
bool ResizeCheck(PI* pi) {
  DRIVE_INFO* disk = pi->disk;
  const std::uint32_t c = std::uint32_t{disk->heads} * disk->sectorsPerTrack;
  if (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) {
    // Counting is done once per record; a nonzero count is reused on later calls, so it has to be
    // zeroed to force a recount.
    if (pi->countedUsedSectors == 0) {
      std::uint32_t used = 0, total = 0;
      bool aligned = true;
      if (CountFatUsedSectors(pi, &used, &total, &aligned) != ZK_OK) return false;
      pi->countedUsedSectors = pi->usedSectors = used;
      pi->freeSectors = total > used ? total - used : 0;
      if (!aligned) pi->flags2 |= PI_FLAG2_FAT_UNALIGNED;
    }
    // Less than one cylinder of slack rules out a resize. With 16065 sectors per cylinder, room
    // 20000 and 5000 used leave 15000, so RESIZE goes. The first comparison keeps the unsigned
    // subtraction from wrapping.
    if (pi->room < pi->countedUsedSectors || pi->room - pi->countedUsedSectors < c) pi->flags &= ~PI_LEGAL_RESIZE;
    return true;
  }
  if (pi->fsCode == FS_NETWARE && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) {
    DbgPrint("SetLegalOps: NetWare resize limits are left to the NetWare layer\n");
    return false;
  }
  std::uint32_t minimum = 0, maximum = 0;
  // Without bounds there is nothing to judge by, so RESIZE stays as granted.
  if (GetFsResizeBounds(pi, &minimum, &maximum) != ZK_OK) return true;
  const bool blocked = Covers(disk, EndOf(pi), PI_KIND_PRIMARY | PI_KIND_EPBR | PI_KIND_LOGICAL) ||
                       EndOf(pi) >= disk->usableSectors;
  if ((maximum - minimum < c || pi->fsCode == FS_EXTENDED) && blocked) {
    // Even when blocked behind, an extended partition keeps RESIZE unless a logical partition
    // reaches its last sector, since its free tail can be cut off.
    if (pi->fsCode != FS_EXTENDED || Covers(disk, EndOf(pi) - 1, PI_KIND_LOGICAL)) pi->flags &= ~PI_LEGAL_RESIZE;
  }
  return true;
}

}  // namespace

ZKRESULT SetLegalOps(PI* pi) {
  if (!pi || !pi->disk) return ZK_OK;
  DRIVE_INFO* disk = pi->disk;
  const bool restricted = (disk->flags & DRIVE_FLAG_REMOTE) && !DiskSwitchIsSet(SW_RDBG);
  const std::uint64_t end = EndOf(pi);
  const std::uint8_t fs = pi->fsCode;
  const std::uint8_t type = pi->typeByte;
  const bool active = (pi->flags & PI_FLAG_ACTIVE) != 0;
  const bool logical = IsLogical(pi);
  // A reference, not a copy: MoveCheck and ResizeCheck change pi->flags directly and the later
  // tests on f must see that.
  std::uint32_t& f = pi->flags;

  f &= ~(PI_LEGAL_OPS | PI_FLAG_BEYOND_1024);
  if (disk->chsLimitSectors < end) f |= PI_FLAG_BEYOND_1024;
  // Nothing may be done to the record of a GPT disk.
  if (disk->flags & DRIVE_FLAG_GPT) return ZK_OK;
  if (!active && !logical && fs != FS_EXTENDED && fs != FS_FREE && fs != FS_NETWARE && fs != FS_LINUX_SWAP &&
      fs != FS_DYNAMIC)
    f |= PI_LEGAL_SET_ACTIVE;
  if (IsHiddenType(type)) {
    f |= PI_LEGAL_UNHIDE;
  } else if (!(active && (disk->flags & DRIVE_FLAG_FIRST) && !logical)) {
    switch (type) {
      case 0x01: case 0x04: case 0x06: case 0x0E: case 0x0B: case 0x0C: case 0x65: case 0x07:
        f |= PI_LEGAL_HIDE;
        break;
      default:
        break;
    }
  }
  // With this switch an active partition may be hidden even on the first disk, which the branch
  // above refuses.
  if (DiskSwitchIsSet(SW_DPC) && active && !(f & PI_LEGAL_HIDE)) {
    switch (type) {
      case 0x01: case 0x11: case 0x04: case 0x14: case 0x06: case 0x16: case 0x0E: case 0x1E:
      case 0x0B: case 0x1B: case 0x0C: case 0x1C: case 0x07: case 0x17:
        f |= PI_LEGAL_HIDE;
        break;
      default:
        break;
    }
  }
  if (fs != FS_EXTENDED && fs != FS_FREE && fs != FS_BAD_TABLE) {
    f |= PI_LEGAL_DELETE;
    if (fs != FS_DYNAMIC && !restricted) f |= PI_LEGAL_BIT24;
  }
  if (fs != FS_BAD_TABLE && fs != FS_DYNAMIC) f |= PI_LEGAL_BIT31;

  bool perFs = true;
  // A partition past the usable end skips the file-system part below, the only place that grants
  // MOVE and RESIZE, but keeps a DELETE granted above.
  if (disk->usableSectors < end) {
    DbgPrint("%s extends beyond bound\n", GetPiTypeName(pi, 1));
    f &= ~PI_LEGAL_BIT24;
    perFs = false;
  } else if (logical && disk->extendedPi && EndOf(disk->extendedPi) > disk->usableSectors) {
    f &= ~PI_LEGAL_DELETE;
    perFs = false;
  }
  bool copyStep = false;
  if (perFs) {
    copyStep = true;
    const bool fat32Type = type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C;
    const bool wholeSectors = pi->bytesPerSector % 512 == 0;
    switch (fs) {
      case FS_UNFORMATTED:
        f |= restricted ? PI_LEGAL_BIT24 : (PI_LEGAL_MOVE | PI_LEGAL_RESIZE | PI_LEGAL_BIT24);
        copyStep = false;
        break;
      case FS_BAD_TABLE:
        f |= PI_LEGAL_CHECK;
        copyStep = false;
        break;
      case FS_DYNAMIC:
        return ZK_OK;
      default:
        if (f & PI_FLAG_UNREADABLE) {
          f |= PI_LEGAL_CHECK | PI_LEGAL_BIT24;
          if (fs == FS_HPFS && !restricted) f |= PI_LEGAL_MOVE;
          copyStep = false;
        } else if (fs == FS_FAT || fs == FS_FAT32) {
          // FAT32 type bytes take the set without touching the disk; the other types cost a boot
          // sector read in FatBits.
          if (wholeSectors) f |= restricted ? kRestrictedSet : (fat32Type ? kFatSet : FatBits(pi));
        } else if (fs == FS_FREE) {
          // Free space inside the extended partition needs no MBR entry; elsewhere a free table
          // slot must exist.
          if ((logical || FindFreeSlot(disk, 0) != kNoSlot) && pi->startSector < disk->usableSectors)
            f |= PI_LEGAL_CREATE;
        } else if (fs == FS_NTFS) {
          f |= restricted ? kRestrictedSet : 0x79010000u;
        } else if (fs == FS_EXTENDED) {
          if (!restricted) f |= PI_LEGAL_MOVE | PI_LEGAL_RESIZE;
          // An extended partition may be deleted only once no logical partition is left in it.
          if (!NextLogicalPi(pi) && !FindPi(pi->next, 0, 0xFFFFFFFFu, PI_KIND_LOGICAL)) f |= PI_LEGAL_DELETE;
        } else if (fs == FS_HPFS || fs == FS_EXT2) {
          f |= restricted ? kRestrictedSet : 0x69010000u;
        } else if (fs == FS_LINUX_SWAP) {
          f |= restricted ? kRestrictedSet : 0x69000000u;
        } else if (fs == FS_NETWARE && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) {
          pi->flags2 &= 0x0000FFFFu;
          f |= restricted ? 0x43000000u : (0x69000000u | PI_LEGAL_DELETE);
          f &= ~PI_LEGAL_SET_ACTIVE;
        } else if (IsMupSwitchSet() && !restricted) {
          f |= PI_LEGAL_MOVE;
        }
        break;
    }
  }
  if (copyStep && (IsFsTypeHandled(pi) || fs == FS_FREE)) {
    std::uint32_t partners = 0;
    // Besides counting, this rewrites PI_FLAG_COPY_TARGET on the records of all disks, so after a
    // pass over several partitions the marks belong to the last one that got here. Call it again
    // for the chosen partition before relying on them.
    CountCopyTargets(pi, &partners);
    if (partners > 0) f |= PI_LEGAL_COPY;
  }
  if (type == 0x12 && fs == FS_UNFORMATTED)
    f &= ~(PI_LEGAL_SET_ACTIVE | PI_LEGAL_BIT24 | PI_LEGAL_RESIZE | PI_LEGAL_MOVE);
  if (type == 0x12 || type == 0xDE)
    f &= ~(PI_LEGAL_SET_ACTIVE | PI_LEGAL_BIT24 | PI_LEGAL_MOVE | PI_LEGAL_BIT16 | PI_LEGAL_BIT22 | PI_LEGAL_BIT23 |
           PI_LEGAL_BIT28);
  if (f & PI_LEGAL_MOVE) MoveCheck(pi);
  if ((f & PI_LEGAL_RESIZE) && !ResizeCheck(pi)) return ZK_OK;
  // Both masks leave the lower half of the flags alone. The restricted one removes CHECK, DELETE
  // and bit 24; the other leaves only COPY, HIDE, UNHIDE, CREATE and bits 20, 22 and 31 of the
  // upper half.
  if (type == 0x86 || type == 0x87) f &= restricted ? 0xBCFFFFFFu : 0x845EFFFFu;
  return ZK_OK;
}

ZKRESULT SetDiskLegalOps(DRIVE_INFO* disk) {
  for (PI* pi = disk ? disk->firstPi : nullptr; pi; pi = pi->next) SetLegalOps(pi);
  return ZK_OK;
}

ZKRESULT ResetLegalOps() {
  for (DRIVE_INFO* d = FindDiskByUnit(0); d; d = d->next) SetDiskLegalOps(d);
  return ZK_OK;
}

bool FitsForCopy(const PI* s, const PI* f) {
  const DRIVE_INFO* disk = f->disk;
  const std::uint32_t length = s->sectorCount;
  std::uint64_t a = f->sectorCount;
  std::uint64_t b = f->sectorsToCylinderEnd;
  const std::uint32_t t = disk->sectorsPerTrack;
  std::uint64_t e = 0;
  if (a < length) return false;
  // Free space starting in the disk's first track loses a track at the front. For start 0, 20000
  // sectors and 63 per track, 19937 remain and e is 63. The minimum stops b from wrapping below
  // zero.
  if (f->startSector < t) {
    a -= std::min<std::uint64_t>(a, t);
    if (a < length) return false;
    b -= std::min<std::uint64_t>(b, t);
    e = t;
  }
  // A logical area that does not begin one track into the extended partition gives up a further
  // track at its front.
  if (IsLogical(f) && disk->extendedPi && f->startSector != disk->extendedPi->startSector + t) {
    a -= std::min<std::uint64_t>(a, t);
    if (a < length) return false;
    e += t;
    b -= std::min<std::uint64_t>(b, t);
  }
  std::uint64_t x = 0;
  // A copy to another disk, or between primary and logical, has its length rounded up; x ends as
  // the extra sectors beyond the source's length.
  if (s->disk != f->disk || IsLogical(s) != IsLogical(f)) {
    x = RoundToUnit(static_cast<std::uint32_t>(b), f->sectorsPerCylinder, length, ROUND_UP);
    if (a < x) return false;
    x = x > length ? x - length : 0;
  }
  // Applies to FS_FAT only: the copy, front tracks and rounding included, must end within the
  // disk's CHS limit.
  if (s->fsCode == FS_FAT && f->startSector + e + length + x > disk->chsLimitSectors) return false;
  return a - e >= length + x;
}

ZKRESULT CountCopyTargets(PI* pi, std::uint32_t* count) {
  *count = 0;
  const bool given_free = pi->fsCode == FS_FREE;
  const bool roomInMbr = !given_free || IsLogical(pi) || MbrCount(pi->disk) <= 3;
  const bool remote = (pi->disk->flags & DRIVE_FLAG_REMOTE) != 0;
  for (DRIVE_INFO* d = FindDiskByUnit(0); d; d = d->next) {
    // Skipped disks are still walked below, so that marks from an earlier call are cleared there
    // too. A copy between two remote disks is not offered.
    const bool skipDisk = (d->flags & DRIVE_FLAG_PREFERENCE) || (remote && (d->flags & DRIVE_FLAG_REMOTE));
    const std::uint32_t mbrCount = MbrCount(d);
    for (PI* r = d->firstPi; r; r = r->next) {
      bool mark = false;
      if (!skipDisk && pi->fsCode != FS_EXTENDED && pi->fsCode != FS_EPBR) {
        if (given_free) mark = roomInMbr && r->fsCode != FS_FREE && IsFsTypeHandled(r) && FitsForCopy(r, pi);
        else mark = r->fsCode == FS_FREE && IsFsTypeHandled(pi) && (IsLogical(r) || mbrCount < 4) && FitsForCopy(pi, r);
      }
      if (mark) {
        r->flags |= PI_FLAG_COPY_TARGET;
        ++*count;
      } else {
        r->flags &= ~PI_FLAG_COPY_TARGET;
      }
    }
  }
  return ZK_OK;
}
