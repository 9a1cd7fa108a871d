#include "engine/fs/fat/fat_geometry_limits.h"

#include <algorithm>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/partition_limits.h"
#include "foundation/debug_log.h"

namespace {

constexpr std::uint32_t kFat16MaxClusters = 65524;
// The largest FAT12 count a new layout takes: 4,085 and 4,086 are read as FAT16 by other systems.
constexpr std::uint32_t kFat12MaxClusters = 4084;
constexpr std::uint64_t kSectorLimit = 0xFFFFFFFFu;

std::uint32_t Clamp(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kSectorLimit)); }

// The value moved to the nearest point where base + value is a multiple of unit: up or down.
std::uint32_t RoundTo(std::uint32_t value, std::uint32_t base, std::uint32_t unit, bool up) {
  if (unit == 0 || value == 0) return value;
  const std::uint64_t end = std::uint64_t{base} + value;
  const std::uint64_t r = end % unit;
  if (r == 0) return value;
  if (up) return Clamp(end - r + unit - base);
  return end - r > base ? static_cast<std::uint32_t>(end - r - base) : 0;
}

void ZeroInvalid(std::uint32_t* minimum, std::uint32_t* maximum) {
  if (*minimum == 0 || *maximum == 0 || *maximum < *minimum) *minimum = *maximum = 0;
}

}  // namespace

void ComputeFatGeometryTables(const FAT_GEOMETRY_INPUT& in, FAT_GEOMETRY_TABLES* out) {
  *out = FAT_GEOMETRY_TABLES{};
  const std::uint64_t bps = in.bytesPerSector ? in.bytesPerSector : 512;
  const std::uint64_t fats = std::max<std::uint32_t>(in.fatCount, 1);
  const std::uint64_t spc = std::max<std::uint32_t>(in.sectorsPerCluster, 1);
  for (int k = 0; k < kFatClusterSizes; ++k) {
    const std::uint64_t sk = std::uint64_t{1} << k;
    const std::uint64_t needed = in.needed[k];
    const std::uint64_t ea = in.ea[k];
    // The room the system area may take (sectors).
    std::uint64_t room = 0;
    if (in.deferredFat) {
      room = sk == 64 ? 65536 : 16384;
    } else if (spc < sk) {
      const std::uint64_t usable = in.clusterCount > in.badClusters ? in.clusterCount - in.badClusters : 0;
      const std::uint64_t available = usable / (sk / spc);
      if (available < needed) break;  // this and every larger size cannot hold the data
      room = in.firstDataSector + sk * (available - needed);
    } else {
      room = in.firstDataSector + std::uint64_t{in.freeClusters} * spc;
    }
    // FAT12/16.
    const std::uint64_t overhead = std::uint64_t{in.rootSectors} + in.reservedSectors;
    auto max16For = [&](std::uint64_t systemRoom) -> std::uint64_t {
      std::uint64_t m = systemRoom > overhead ? (systemRoom - overhead) / fats : 0;
      if (m > 256 || in.deferredFat) m = 256;
      // The most clusters a FAT of m sectors numbers by the layout's own rule (FatSectorsForClusters).
      const std::uint64_t clusters = m < 16 ? std::min<std::uint64_t>(bps * m > 5 ? (bps * m - 5) * 2 / 3 : 0, kFat12MaxClusters)
                                            : std::min<std::uint64_t>((bps * m - 4) / 2, kFat16MaxClusters);
      return clusters ? clusters * sk + overhead + fats * m : 0;
    };
    const bool fat16 = needed <= kFat16MaxClusters;
    if (fat16) {
      const std::uint64_t f = ((needed + ea + 2) * 2 + bps - 1) / bps;
      const std::uint64_t system = std::max<std::uint64_t>(in.reservedSectors + 2 * f + in.rootSectors, in.firstDataSector);
      out->min16[k] = Clamp((needed + ea) * sk + system);
      out->max16[k] = Clamp(max16For(room));
    }
    // FAT32.
    const std::uint64_t fatCap = sk == 64 ? 65536 : 16384;
    const bool fat32 = in.partitionType != 0x12 && in.partitionType != 0xDE;
    auto max32For = [&](std::uint64_t systemRoom) -> std::uint64_t {
      std::uint64_t m = in.deferredFat ? fatCap : systemRoom > 32u + in.rootSectors ? (systemRoom - 32 - in.rootSectors) / fats : 0;
      if (m <= 513) return 0;
      m = std::min(m, fatCap);
      return ((bps * (m - 1) - 8) / 4) * sk + fats * m + in.rootSectors + 32;
    };
    if (fat32 && max32For(room) != 0) {
      const std::uint64_t floorClusters = 514 * bps / 4;
      const std::uint64_t minClusters = std::max(floorClusters, needed);
      const std::uint64_t minFat =
          std::max<std::uint64_t>(FatSectorsForClusters(Clamp(minClusters), static_cast<std::uint32_t>(bps), true), 514);
      out->min32[k] = Clamp(minClusters * sk + fats * minFat + in.rootSectors + 32);
      out->max32[k] = Clamp(max32For(room));
    }
    // At the present cluster size a growth may go in steps: each step's FAT takes at most the
    // room its volume has free, and the volume it leaves has the room the step added. Each step
    // keeps the clusters in use (and a tail short of a cluster), so the next one may give its
    // system area what the last step's size leaves beside them.
    if (sk == spc && in.growInSteps && !in.deferredFat && in.totalSectors != 0) {
      const std::uint64_t inUse = in.clusterCount > in.freeClusters ? in.clusterCount - in.freeClusters : 0;
      const std::uint64_t held = inUse * sk + sk - 1;
      auto grown = [&](std::uint32_t* maximum, auto maxFor) {
        std::uint64_t stepRoom = room;
        for (int step = 0; step < kFatSizeSteps && *maximum != 0; ++step) {
          const std::uint32_t reached = in.unit ? RoundTo(*maximum, in.base, in.unit, false) : *maximum;
          if (reached <= in.totalSectors || reached <= held || reached - held <= stepRoom) break;
          stepRoom = reached - held;
          const std::uint32_t next = Clamp(maxFor(stepRoom));
          if (next <= *maximum) break;
          *maximum = next;
        }
      };
      if (fat16) grown(&out->max16[k], max16For);
      if (out->max32[k] != 0) grown(&out->max32[k], max32For);
    }
    // The present cluster size and family hold the present size, whatever the rule above gives
    // for a FAT laid out by another tool (one that numbers a few clusters more in its last sector).
    const bool present = sk == spc && in.totalSectors != 0;
    std::uint32_t* ownMin = in.fat32 ? &out->min32[k] : &out->min16[k];
    std::uint32_t* ownMax = in.fat32 ? &out->max32[k] : &out->max16[k];
    const bool minAbove = present && (*ownMin == 0 || *ownMin > in.totalSectors);
    const bool maxBelow = present && *ownMax < in.totalSectors;
    if (in.unit) {
      out->min16[k] = RoundTo(out->min16[k], in.base, in.unit, true);
      out->min32[k] = RoundTo(out->min32[k], in.base, in.unit, true);
      out->max16[k] = RoundTo(out->max16[k], in.base, in.unit, false);
      out->max32[k] = RoundTo(out->max32[k], in.base, in.unit, false);
    }
    if (maxBelow) *ownMax = in.totalSectors;
    if (minAbove || (maxBelow && *ownMin > in.totalSectors)) *ownMin = in.totalSectors;
    ZeroInvalid(&out->min16[k], &out->max16[k]);
    ZeroInvalid(&out->min32[k], &out->max32[k]);
  }
  // Smaller clusters than the present ones: the data stays in its sectors and only its numbering
  // changes, so everything in use lies behind a system area at least as large as the present one
  // (or as large as the FAT that many small clusters need).
  int present = 0;
  while (present + 1 < kFatClusterSizes && (std::uint64_t{1} << present) < spc) ++present;
  const std::uint64_t inUse = spc * std::uint64_t{in.needed[present]};
  for (int k = 0; k < present; ++k) {
    const std::uint64_t sk = std::uint64_t{1} << k;
    const std::uint32_t clusters = Clamp(inUse / sk);
    auto apply = [&](std::uint32_t* minimum, std::uint32_t* maximum, std::uint64_t system) {
      std::uint32_t floor = Clamp(std::max<std::uint64_t>(in.firstDataSector, system) + inUse);
      if (in.unit) floor = RoundTo(floor, in.base, in.unit, true);
      if (*maximum != 0 && *maximum < floor) *minimum = *maximum = 0;
      else if (*minimum != 0 && *minimum < floor) *minimum = floor;
    };
    apply(&out->min16[k], &out->max16[k],
          std::uint64_t{FatSectorsForClusters(clusters, static_cast<std::uint32_t>(bps), false)} * fats + spc +
              in.rootSectors + 1);
    apply(&out->min32[k], &out->max32[k],
          std::uint64_t{FatSectorsForClusters(clusters, static_cast<std::uint32_t>(bps), true)} * fats + spc + 32);
  }
}

namespace {

// What the tables are computed from: the volume's layout and the clusters its contents need at
// each size (by file sizes from the directory tree, or by cluster chains).
ZKRESULT MeasureVolume(FAT_FILESYSTEM* fat, std::uint32_t byFiles, std::uint32_t round, FAT_GEOMETRY_INPUT* out) {
  if (ZKRESULT r = fat->InitIfNeeded()) return r;
  const FAT_INFO* info = fat->GetFatInfo();
  FAT_BLOCKS* blocks = info->fat;
  FAT_GEOMETRY_INPUT& in = *out;
  const std::uint32_t spc = info->sectorsPerCluster;
  if (byFiles) {
    if (ZKRESULT r = fat->LoadDirTree()) return r;
    FAT_DIR_BLOCKS* tree = fat->GetDirTree();
    std::uint64_t bytes[kFatClusterSizes] = {}, slack[kFatClusterSizes] = {};
    const std::uint64_t dirBytes = std::uint64_t{tree->GetBlockCount()} * 512;
    for (int k = 0; k < kFatClusterSizes; ++k) bytes[k] = dirBytes;
    for (FAT_DIR_ENTRY* e = tree->GetFirstFileEntry(); e; e = tree->GetNextFileEntry(false)) {
      const std::uint64_t size = EntrySize(*e);
      for (int k = 0; k < kFatClusterSizes; ++k) {
        const std::uint64_t unit = 512ull << k;
        bytes[k] += size;
        slack[k] += (size + unit - 1) / unit * unit - size;
      }
    }
    for (int k = 0; k < kFatClusterSizes; ++k) in.needed[k] = Clamp((bytes[k] + slack[k]) / (512ull << k));
  } else {
    for (std::uint32_t s = blocks->GetNextChainStart(2); s != kNoCluster && s <= fat->GetLastCluster();
         s = blocks->GetNextChainStart(s + 1)) {
      if (!blocks->IsUsed(s) || blocks->GetNextCluster(s) == FAT_BAD) continue;
      std::uint64_t n = 0;
      if (blocks->WalkChain(s, [&](std::uint32_t) { ++n; }) != ZK_OK) return ERR_FAT_CHAIN;
      for (int k = 0; k < kFatClusterSizes; ++k) {
        const std::uint64_t sk = 1ull << k;
        in.needed[k] = Clamp(in.needed[k] + (spc < sk ? (spc * n + sk - 1) / sk : spc * n / sk));
      }
    }
  }
  in.bytesPerSector = info->bytesPerSector;
  in.sectorsPerCluster = spc;
  in.clusterCount = info->clusterCount;
  in.totalSectors = info->totalSectors;
  in.fat32 = info->fatType == FAT_LIMITS_FAT32;
  in.badClusters = FatInfoCountBadClusters(info);
  in.freeClusters = FatInfoCountFreeClusters(info);
  in.firstDataSector = FatInfoFirstDataSector(info);
  in.reservedSectors = info->reservedSectors;
  in.rootSectors = FatInfoRootDirSectors(info);
  in.fatCount = info->fatCount;
  in.deferredFat = fat->IsDeferredFat();
  PI* pi = fat->GetPI();
  in.partitionType = pi ? pi->typeByte : 0;
  if (round && pi && pi->disk) {
    // The partition's placement unit: a cylinder, or 1 MiB on a disk of today's tools.
    in.unit = pi->sectorsPerCylinder ? pi->sectorsPerCylinder : std::uint32_t{pi->disk->heads} * pi->disk->sectorsPerTrack;
    in.base = pi->startSector;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT FatOneStepRange(FAT_FILESYSTEM* fat, std::uint32_t* minimum, std::uint32_t* maximum) {
  if (!fat || !minimum || !maximum) return ERR_INVALID_PARAMETER;
  *minimum = *maximum = 0;
  FAT_GEOMETRY_INPUT in;
  if (ZKRESULT r = MeasureVolume(fat, 0, 1, &in)) return r;
  in.growInSteps = false;
  FAT_GEOMETRY_TABLES t;
  ComputeFatGeometryTables(in, &t);
  int k = 0;
  while (k + 1 < kFatClusterSizes && (1u << k) < in.sectorsPerCluster) ++k;
  const bool fat32 = fat->GetFatType() == FAT_LIMITS_FAT32;
  *maximum = fat32 ? t.max32[k] : t.max16[k];
  // A shrink keeps the old system area until its switch: the clusters in use must fit between
  // the old first data sector and the new end.
  const std::uint64_t inUse = in.clusterCount > in.freeClusters ? in.clusterCount - in.freeClusters : 0;
  std::uint32_t packed = Clamp(in.firstDataSector + inUse * in.sectorsPerCluster + in.sectorsPerCluster - 1);
  if (in.unit) packed = RoundTo(packed, in.base, in.unit, true);
  *minimum = std::max(fat32 ? t.min32[k] : t.min16[k], packed);
  return ZK_OK;
}

std::uint32_t GetGeometryLimits(FILESYSTEM* volume, PARTITION_LIMITS* limits, std::uint32_t byFiles,
                                std::uint32_t cap, std::uint32_t round) {
  auto* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(volume);
  if (!fatLimits || !fat) return ERR_INVALID_PARAMETER;
  FAT_GEOMETRY_INPUT in;
  if (ZKRESULT r = MeasureVolume(fat, byFiles, round, &in)) return r;
  DbgPrint("GetGeometryLimits: Analyzing cluster chains\r\n");
  FAT_GEOMETRY_TABLES t;
  ComputeFatGeometryTables(in, &t);
  const FAT_INFO* info = fat->GetFatInfo();
  const std::uint32_t spc = info->sectorsPerCluster;
  PI* pi = fat->GetPI();
  std::uint32_t rootUsed = 0;
  if (info->fatType != 3) fat->CountRootEntries(&rootUsed, 0);
  return fatLimits->Init(t.min16, t.max16, t.min32, t.max32, info->totalSectors, spc, info->bytesPerSector, rootUsed,
                         info->rootEntries, pi, cap, info->fatType);
}
