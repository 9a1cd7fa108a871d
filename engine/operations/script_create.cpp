/*
 * Creates a partition for a script line and makes it the script's current partition.
 * ScriptCreatePartition asks the engine what the free space allows, settles size and start, runs
 * the create and then calls ScriptSelectCreatedPartition, which finds the new record by its
 * position because the create rebuilds the records. The two share the script state: placementKind
 * must be set before the selection reads it. Disks and records are numbered from 1, and 0 means
 * none.
 */
#include "engine/operations/script_create.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/pi.h"
#include "engine/operations/script_entry_points.h"
#include "engine/operations/script_reader.h"
#include "foundation/debug_log.h"
#include "foundation/ui_bridge.h"

namespace {

constexpr double kSectorsPerMb = 2048.0;

// Megabytes rounded to one decimal the way they are shown, so that a comparison agrees with what
// the user sees (printed and read back, independent of the locale).
double ShownMb(std::uint32_t sectors) {
  // The buffer is ample: the largest 32-bit sector count prints as 2097152.0. As an example,
  // 204900 sectors are 100.05 MB and come back as 100.0.
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof(text), sectors / kSectorsPerMb, std::chars_format::fixed, 1);
  double value = 0;
  std::from_chars(text, printed.ptr, value);
  return value;
}

std::uint32_t KindBitOf(std::uint32_t fsCode) {
  switch (fsCode) {
    case FS_FAT: return SCRIPT_KIND_FAT;
    case FS_FAT32: return SCRIPT_KIND_FAT32;
    case FS_HPFS: return SCRIPT_KIND_HPFS;
    case FS_NTFS: return SCRIPT_KIND_NTFS;
    case FS_EXT2: return SCRIPT_KIND_EXT2;
    case FS_LINUX_SWAP: return SCRIPT_KIND_LINUX_SWAP;
    case FS_EXTENDED: return SCRIPT_KIND_EXTENDED;
    default: return 0;
  }
}

// The label the new partition gets, cut to what its file system holds; none for the others.
std::string LabelFor(std::uint32_t fsCode, const std::string& label) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS: return label.substr(0, 11);
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP: return label.substr(0, 256);
    default: return {};
  }
}

// The unit that the disk's partitions are placed in: a cylinder of the disk's geometry, or 1 MiB on a
// disk laid out by today's tools (as the create entry point places partitions).
std::uint32_t PlacementUnit(const PI* freeSpace) {
  return freeSpace->disk ? PlacementCylinder(freeSpace->disk) : freeSpace->sectorsPerCylinder;
}

// Sectors rounded so that a partition at the free space's start ends on the nearest unit boundary.
std::uint32_t RoundToFreeSpaceUnit(const PI* freeSpace, std::uint32_t sectors) {
  const std::uint32_t unit = PlacementUnit(freeSpace);
  // Without a unit there is nothing to align to, and the modulo below would divide by zero.
  if (unit == 0) return sectors;
  // The first argument is the distance from the start to the next boundary: start 63 with unit
  // 2048 gives 1985. A start already on a boundary gives a whole unit, not 0.
  return RoundToUnit(unit - freeSpace->startSector % unit, unit, sectors, ROUND_NEAREST);
}

}  // namespace

DRIVE_INFO* ScriptFindDisk(std::uint32_t position) {
  DRIVE_INFO* disk = nullptr;
  if (position == 0 || zkGetDiskList(&disk) != ZK_OK) return nullptr;
  for (std::uint32_t n = 1; disk && n < position; ++n) disk = disk->next;
  return disk;
}

// Free spaces are numbered along with partitions, while FS_EPBR records are passed over.
// ScriptRecordNumber must skip the same records, as it is the inverse.
PI* ScriptRecordByNumber(DRIVE_INFO* disk, std::int32_t n) {
  if (!disk || n <= 0) return nullptr;
  std::int32_t k = 0;
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
    if (pi->fsCode == FS_EPBR) continue;
    if (++k == n) return pi;
  }
  return nullptr;
}

std::int32_t ScriptRecordNumber(const DRIVE_INFO* disk, const PI* pi) {
  if (!disk) return 0;
  std::int32_t k = 0;
  for (const PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode == FS_EPBR) continue;
    ++k;
    if (p == pi) return k;
  }
  return 0;
}

// Returns 0 when the usable space ends within the limit and needs no cut, and one more than the
// FAT maximum when it starts at or past the limit. In between it returns the rest: limit 1000000,
// start 400000 and usable 800000 give 600000.
std::uint32_t ScriptFatSizeBelowCyl1024(const PI* freeSpace, std::uint32_t usable) {
  const DRIVE_INFO* disk = freeSpace ? freeSpace->disk : nullptr;
  if (!disk) return 0;
  const std::uint64_t limit = disk->chsLimitSectors;
  // Added in 64 bits, as start plus size could wrap around in 32.
  if (std::uint64_t{freeSpace->startSector} + usable <= limit) return 0;
  if (limit <= freeSpace->startSector) return kScriptFatMaxSectors + 1;
  return static_cast<std::uint32_t>(limit - freeSpace->startSector);
}

// A size outside the shown range by up to one placement unit is still accepted. With a 1 MB unit
// and a maximum of 100 MB, 100.8 becomes 99.8, passes and is rounded to 100 MB from an aligned
// start; 101.5 becomes 100.5 and is refused.
ZKRESULT ScriptCheckCreateSize(std::uint32_t minimumSectors, std::uint32_t maximumSectors, double minimumMb,
                               double maximumMb, double sizeMb, const PI* freeSpace, std::uint32_t* sectors) {
  const double cylinderMb = PlacementUnit(freeSpace) / kSectorsPerMb;
  double size = sizeMb;
  if (size > maximumMb) {
    size -= cylinderMb;
    if (size * kSectorsPerMb > maximumSectors) return ERR_SCRIPT_SIZE_RANGE;
  } else if (size < minimumMb) {
    size += cylinderMb;
    if (size * kSectorsPerMb < minimumSectors) return ERR_SCRIPT_SIZE_RANGE;
  }
  // Taking off a unit can go below zero, as with 0.5 MB asked, a maximum of 0.2 and a unit of 1. A
  // negative value must not reach the unsigned cast.
  if (size < 0) return ERR_SCRIPT_SIZE_RANGE;
  std::uint32_t n = RoundToFreeSpaceUnit(freeSpace, static_cast<std::uint32_t>(size * kSectorsPerMb));
  // Rounding may have left the range again, so the exact sector bounds have the last word.
  n = std::min(std::max(n, minimumSectors), maximumSectors);
  *sectors = n;
  return ZK_OK;
}

void ScriptSelectCreatedPartition(const PI* pi, std::uint32_t startSector) {
  SCRIPT_STATE& state = GetScriptState();
  // Cleared first, so that each early return leaves no partition selected.
  state.currentPartition = 0;
  DRIVE_INFO* list = nullptr;
  const ZKRESULT r = zkGetDiskList(&list);
  if (r != ZK_OK || !list) {
    // The failure is only shown: the partition exists by now, and ScriptCreatePartition still
    // returns success.
    GetUIBridge()->ShowMessageParams(r != ZK_OK ? r : ERR_SCRIPT_NO_DISK, MSG_TYPE_ERROR, 0, MSG_PARAM(), MSG_PARAM());
    return;
  }
  DRIVE_INFO* disk = ScriptFindDisk(state.currentDisk);
  if (!disk) return;
  const std::uint8_t kind = state.placementKind;
  if (kind != SCRIPT_PLACED_AT_START && kind != SCRIPT_PLACED_AT_END && kind != SCRIPT_PLACED_BEFORE) {
    state.currentPartition = static_cast<std::int16_t>(ScriptRecordNumber(disk, pi));
    return;
  }
  std::int32_t n = 0;
  const PI* before = nullptr;
  for (const PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode == FS_EPBR) continue;
    ++n;
    // Finds the first record that starts after startSector. Created at the end, that is the new
    // partition, behind the remaining free space. Created at the start, the new partition is the
    // record before it if that one starts exactly at startSector, otherwise this one, moved up by
    // alignment.
    if (p->startSector > startSector) {
      std::int32_t chosen = n;
      if (kind == SCRIPT_PLACED_BEFORE) --chosen;
      else if (kind == SCRIPT_PLACED_AT_START && before && before->startSector == startSector) --chosen;
      state.currentPartition = static_cast<std::int16_t>(chosen);
      return;
    }
    before = p;
  }
  // With no later record the last one is taken. For a partition at the end this means it was not
  // found, and the selection stays 0.
  if (kind != SCRIPT_PLACED_AT_END) state.currentPartition = static_cast<std::int16_t>(n);
}

ZKRESULT ScriptCreatePartition(PI* freeSpace, const CREATE_OPTIONS* options, std::uint32_t flags) {
  if (!freeSpace || !options) return ERR_SCRIPT_NULL_ARGUMENT;
  const SCRIPT_ENTRY_POINTS& engine = GetScriptEntryPoints();
  SCRIPT_CREATE_INFO info;
  if (ZKRESULT r = engine.getCreateInfo(freeSpace, &info)) return r;
  const std::uint32_t fsCode = options->fsCode;
  // FS_UNFORMATTED has no kind bit and skips the test; other codes without a bit are refused.
  if (fsCode != FS_UNFORMATTED && !(info.kinds & KindBitOf(fsCode))) return ERR_SCRIPT_FS_NOT_HERE;

  std::uint32_t maximum = info.usable;
  if (fsCode == FS_FAT) {
    const std::uint32_t below = std::min(ScriptFatSizeBelowCyl1024(freeSpace, info.usable), kScriptFatMaxSectors);
    // 0 means no cut, so it must not be taken as a maximum.
    if (below != 0) maximum = std::min(below, info.usable);
  }
  const double minimumMb = ShownMb(info.minimum);
  const double maximumMb = ShownMb(maximum);

  const std::string label = LabelFor(fsCode, options->label);
  std::uint32_t size = freeSpace->sectorCount;
  // A negative size stands for the whole free space and bypasses the range check.
  if (options->size >= 0) {
    if (ZKRESULT r = ScriptCheckCreateSize(info.minimum, maximum, minimumMb, maximumMb, options->size, freeSpace, &size))
      return r;
  }
  const std::uint32_t freeStart = freeSpace->startSector;
  // A partition that fills the free space counts as placed at the start. Otherwise, a free space
  // at 2048 with 1000000 sectors puts 204800 sectors at 797248.
  const bool atEnd = options->position == CREATE_AT_END && size < freeSpace->sectorCount;
  const std::uint32_t start = atEnd ? freeStart + freeSpace->sectorCount - size : freeStart;
  SCRIPT_STATE& state = GetScriptState();
  state.placementKind = atEnd ? SCRIPT_PLACED_AT_END : SCRIPT_PLACED_AT_START;
  DRIVE_INFO* disk = freeSpace->disk;
  DbgPrint("script: create fs %lu, %lu sectors at %lu\n", fsCode, size, start);

  const ZKRESULT r = engine.create(freeSpace, static_cast<std::uint8_t>(fsCode), label.empty() ? nullptr : label.c_str(),
                                   size, start, static_cast<std::uint8_t>(flags), '*');
  // The free-space record is rebuilt by the create: only the disk and the remembered start are used.
  if (r != ZK_OK) {
    // The old number may no longer fit the records, so later lines must not use it.
    state.currentPartition = 0;
    return r;
  }
  std::uint32_t selectFrom = freeStart;
  // The extended container may start elsewhere than the free space did, so its own start is
  // searched for.
  if (fsCode == FS_EXTENDED && !atEnd && disk && disk->extendedPi) selectFrom = disk->extendedPi->startSector;
  ScriptSelectCreatedPartition(nullptr, selectFrom);
  return ZK_OK;
}
