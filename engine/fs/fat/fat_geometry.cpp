#include "engine/fs/fat/fat_geometry.h"

#include <algorithm>

#include "disk/preferences.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"

namespace {

struct SIZE_STEP {
  std::uint32_t upTo;  // partition sectors
  std::uint32_t sectorsPerCluster;
};

constexpr SIZE_STEP kFat16Steps[] = {{32737, 8},     {262096, 4},     {524192, 8},
                                     {1048384, 16},  {2096768, 32},   {4193536, 64}};
constexpr std::uint32_t kFat16Largest64K = 8387072;  // with 64 KB clusters

constexpr SIZE_STEP kFat32Steps[] = {{2095104, 1},   {4192256, 2},    {8386560, 4},  {16775168, 8},
                                     {33552384, 16}, {67106816, 32},  {536862720, 64}};

constexpr std::uint32_t kFat12AddressableFatBytes = 8171;  // FATs up to this size hold FAT12 entries
constexpr std::uint32_t kRootShrinkFloor = 64;             // root sectors above this may shrink
constexpr std::uint32_t kRootSectorsWith64K = 96;          // root sectors kept with 64 KB clusters
constexpr std::uint32_t kSmallFatSectors = 256;            // FATs the slack may still grow
constexpr std::uint32_t kFat32MinClusters = 65537;
constexpr std::uint32_t kFat32MaxClusters = 0x200000;
constexpr std::uint32_t kFat32MaxClusters32K = 0x800000;
constexpr std::uint32_t kMaxRootEntries = 1536;             // the largest root a new layout takes
constexpr std::uint32_t kDirEntriesPerRootSector = 16;
constexpr std::uint32_t kAlignSectors = 8;

}  // namespace

std::uint32_t FatSectorsForClusters(std::uint32_t n, std::uint32_t b, bool fat32) {
  if (b == 0) return 0;
  const std::uint64_t n64 = n;
  if (fat32) return static_cast<std::uint32_t>((b + 4 * n64 + 7) / b + 1);
  const std::uint64_t bytes = n <= FAT12_READ_LIMIT ? n64 + (n64 + 4) / 2 + 3 : 2 * n64 + 4;
  return static_cast<std::uint32_t>((bytes + b - 1) / b);
}

std::uint32_t AlignmentPad(std::uint32_t anchor, std::uint32_t value, std::uint32_t step) {
  if (step == 0) return 0;
  if (anchor >= value) return (anchor - value) % step;
  const std::uint32_t r = (value - anchor) % step;
  return r == 0 ? 0 : step - r;
}

std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t n = 0;
  while (value > 1) {
    value /= 2;
    ++n;
  }
  return n;
}

ZKRESULT SelectFat16ClusterSize(std::uint32_t total, std::uint32_t* spc, bool allow64K) {
  if (!spc) return ERR_INVALID_PARAMETER;
  for (const SIZE_STEP& s : kFat16Steps)
    if (total <= s.upTo) {
      *spc = s.sectorsPerCluster;
      return ZK_OK;
    }
  const bool preferred = theEnginePreferences && theEnginePreferences->Allow64KClusters();
  if (total <= kFat16Largest64K && (allow64K || preferred)) {
    *spc = 128;
    return ZK_OK;
  }
  return ERR_NO_CLUSTER_SIZE;
}

ZKRESULT SelectFat32ClusterSize(std::uint32_t total, std::uint32_t* spc) {
  if (!spc) return ERR_INVALID_PARAMETER;
  for (const SIZE_STEP& s : kFat32Steps)
    if (total <= s.upTo) {
      *spc = s.sectorsPerCluster > 8 && SwitchIsSet(SW_F4K) ? 8 : s.sectorsPerCluster;
      return ZK_OK;
    }
  return ERR_NO_CLUSTER_SIZE;
}

ZKRESULT ComputeFatLayout(std::uint32_t reserved, std::uint32_t b, std::uint32_t total, std::uint32_t s,
                          std::uint32_t anchor, std::uint32_t fats, std::uint32_t entries, bool fat32,
                          FAT_LAYOUT_RECORD* out) {
  if (!out) return ERR_INVALID_PARAMETER;
  if (b < 32 || b % 32 != 0 || s == 0 || fats == 0 || total == 0) return ERR_INVALID_PARAMETER;
  const std::uint64_t T = total, F = fats;
  const std::uint64_t requestedRoot = (std::uint64_t{entries} + 15) / 16;
  std::uint64_t R = reserved, root = 0;
  if (fat32) {
    R = std::max<std::uint64_t>(R, 32);
  } else {
    root = (std::uint64_t{entries} * 32 + b - 1) / b;
    if (R == 0) R = 1;
  }
  const std::uint32_t cap = fat32 ? 0xFFFFFFFFu : FAT16_MAX_CLUSTERS;
  auto clustersBehind = [&](std::uint64_t systemArea) -> std::uint32_t {
    if (systemArea >= T) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((T - systemArea) / s, cap));
  };
  auto systemArea = [&](std::uint64_t S) {
    std::uint64_t Y = F * S + R + root;
    if (anchor != 0 && Y <= 0xFFFFFFFFu) Y += AlignmentPad(anchor, static_cast<std::uint32_t>(Y), s);
    return Y;
  };

  // The FAT size and the cluster count depend on each other: a few rounds settle them, and of
  // the last two sizes (which may alternate) the smaller leaves more room for data.
  std::uint32_t n = clustersBehind(R + root);
  std::uint64_t S = FatSectorsForClusters(n, b, fat32);
  std::uint64_t round[4] = {};
  for (std::uint64_t& r : round) {
    n = clustersBehind(systemArea(S));
    S = FatSectorsForClusters(n, b, fat32);
    r = S;
  }
  S = std::min(round[2], round[3]);
  // The smaller one must still hold a link for every cluster behind it; where the two alternate
  // it may fall a sector short, and then the larger is taken.
  if (FatSectorsForClusters(clustersBehind(systemArea(S)), b, fat32) > S) S = std::max(round[2], round[3]);
  std::uint64_t Y = systemArea(S);
  n = clustersBehind(Y);
  if (Y >= T || n == 0) return ERR_INVALID_PARAMETER;

  if (!fat32) {
    // A FAT12-sized FAT addresses only so many clusters; the rest become system area.
    const std::uint64_t fatBytes = std::uint64_t{b} * S;
    std::uint64_t addressable = n;
    if (fatBytes <= kFat12AddressableFatBytes)
      addressable = std::min<std::uint64_t>(fatBytes * 2 / 3 > 2 ? fatBytes * 2 / 3 - 2 : 0, FAT12_READ_LIMIT);
    if (n > addressable) {
      Y += (n - addressable) * s;
      n = static_cast<std::uint32_t>(addressable);
    }
    // Counts that readers disagree on become FAT12's largest.
    if (n > FAT12_MAX_CLUSTERS && n < FAT16_MIN_CLUSTERS) {
      Y += std::uint64_t{n - FAT12_MAX_CLUSTERS} * s;
      n = FAT12_MAX_CLUSTERS;
    }
    if (n == 0) return ERR_INVALID_PARAMETER;
  }

  if (fat32) {
    // The whole system area above the reserved sectors goes to the FATs, an odd rest to the
    // reserved area.
    const std::uint64_t area = Y - R;
    S = area / F;
    R += area % F;
  } else {
    const std::uint64_t slack = Y - F * S - R - root;
    if (S >= kSmallFatSectors) {
      root = Y - R - F * S;
    } else {
      root += slack % F;
      const std::uint64_t each = slack / F;
      const std::uint64_t grow = std::min<std::uint64_t>(each, kSmallFatSectors - S);
      S += grow;
      root += (each - grow) * F;
    }
    // A large root gives clusters back to the data area, one at a time, while the FAT holds them
    // and the count stays in its type.
    while (root > kRootShrinkFloor && s != 128 && root >= s + 32 && root - s >= requestedRoot &&
           FatTypeForNewLayout(n + 1) == FatTypeForNewLayout(n) && FatSectorsForClusters(n + 1, b, false) <= S) {
      Y -= s;
      root -= s;
      ++n;
    }
    // With 64 KB clusters the root keeps at most 96 sectors; the rest goes to the FATs.
    if (s == 128 && root > kRootSectorsWith64K) {
      std::uint64_t excess = root - kRootSectorsWith64K;
      if (excess % F != 0) excess += F - excess % F;
      excess = std::min(excess, root - root % F);
      root -= excess;
      S += excess / F;
    }
  }
  const std::uint64_t data = std::uint64_t{n} * s;
  const std::uint64_t first = R + F * S + root;
  if (first + data > T || S > 0xFFFFFFFFu || R > 0xFFFF) return ERR_INVALID_PARAMETER;
  out->sectorsPerFat = static_cast<std::uint32_t>(S);
  out->rootSectors = static_cast<std::uint32_t>(root);
  out->rootEntries = static_cast<std::uint32_t>(root * b / 32);
  out->firstDataSector = static_cast<std::uint32_t>(first);
  out->dataSectors = static_cast<std::uint32_t>(data);
  out->sectorsPerCluster = s;
  out->clusterCount = n;
  out->reservedSectors = static_cast<std::uint32_t>(R);
  out->totalUsed = static_cast<std::uint32_t>(first + data);
  return ZK_OK;
}

ZKRESULT BuildFatGeometry(FAT_INFO* info, std::uint32_t reserved, std::uint32_t b, std::uint32_t total,
                          std::uint32_t s, std::uint32_t anchor, std::uint32_t fats, std::uint32_t entries, bool fat32,
                          bool align) {
  if (!info) return ERR_INVALID_PARAMETER;
  if (!fat32 && entries < 512) entries = 512;
  FAT_LAYOUT_RECORD layout;
  if (ZKRESULT r = ComputeFatLayout(reserved, b, total, s, anchor, fats, fat32 ? 0 : entries, fat32, &layout)) return r;
  std::uint32_t first = layout.firstDataSector;
  std::uint32_t R = layout.reservedSectors;
  std::uint32_t S = layout.sectorsPerFat;
  std::uint32_t n = layout.clusterCount;
  if (align && first % kAlignSectors != 0) {
    std::uint32_t m = kAlignSectors - first % kAlignSectors;
    std::uint64_t tail = std::uint64_t{total} - first - layout.dataSectors;
    bool dropped = false;
    while (tail < m && n > 0) {
      --n;
      tail += s;
      dropped = true;
    }
    if (dropped) {
      const std::uint32_t smaller = FatSectorsForClusters(n, b, fat32);
      if (smaller < S) {
        m += fats * (S - smaller);
        S = smaller;
      }
    }
    R += m;
    first = R + fats * S + layout.rootSectors;
    DbgPrint("First cluster aligned to 4K boundary\n");
  }
  if (first >= total) return ERR_FAT_BAD_LAYOUT;
  info->rootCluster = 0;
  info->sectorsPerFat = S;
  info->rootEntries = static_cast<std::uint16_t>(std::min<std::uint32_t>(layout.rootEntries, 0xFFFF));
  info->reservedSectors = R;
  info->bytesPerSector = static_cast<std::uint16_t>(b);
  info->sectorsPerCluster = static_cast<std::uint16_t>(s);
  info->totalSectors = total;
  info->fatCount = static_cast<std::uint16_t>(fats);
  info->mirrored = 1;
  info->activeFat = 0;
  info->fat32Version = 0;
  info->extFlags = 0;
  info->fsInfoSector = 1;
  info->backupBootSector = 6;
  info->fatType = fat32 ? FAT_TYPE_32 : n <= FAT12_MAX_CLUSTERS ? FAT_TYPE_12 : FAT_TYPE_16;
  // The count readers derive from the boot sector.
  std::uint32_t c = (total - first) / s;
  if (!fat32 && c > FAT12_MAX_CLUSTERS && c < FAT16_MIN_CLUSTERS) {
    // Readers disagree on these counts: the volume ends early enough to be FAT12's largest.
    info->totalSectors = first + (FAT12_MAX_CLUSTERS + 1) * s - 1;
    c = FAT12_MAX_CLUSTERS;
    info->fatType = FAT_TYPE_12;
  }
  if (!fat32 && c <= FAT12_MAX_CLUSTERS) info->fatType = FAT_TYPE_12;
  info->clusterCount = c;
  if (!fat32) {
    if (c > FAT16_MAX_CLUSTERS) return ERR_FAT_TOO_MANY_CLUSTERS;
    // A larger root than a new layout takes is kept where the volume already has it (mkfs.fat
    // gives a root of one 64 KB cluster 2,048 entries).
    const std::uint32_t asked = (entries + kDirEntriesPerRootSector - 1) / kDirEntriesPerRootSector * kDirEntriesPerRootSector;
    if (layout.rootEntries > std::max(kMaxRootEntries, asked)) return ERR_FAT_ROOT_TOO_LARGE;
  }
  bool valid = FatClusterCountAllowed(info->fatType, c) &&
               FatSectorsFor(info->fatType, c + 2) <= S;
  if (fat32) {
    const std::uint32_t ceiling = SwitchIsSet(SW_F4K) ? FAT32_MAX_CLUSTERS
                                  : s == 64           ? kFat32MaxClusters32K
                                                      : kFat32MaxClusters;
    valid = valid && c >= kFat32MinClusters && c <= ceiling;
  }
  if (!valid) {
    DbgPrint("BuildFatGeometry: %lu clusters of %lu sectors do not make a FAT%s volume\n", c, s,
             fat32 ? "32" : "12/16");
    return ERR_FAT_BAD_LAYOUT;
  }
  return ZK_OK;
}

ZKRESULT ChooseFatClusterSize(std::uint32_t total, bool fat32, const FAT_FORMAT_OPTIONS* options, std::uint32_t* spc) {
  if (!spc) return ERR_INVALID_PARAMETER;
  if (options && options->sectorsPerCluster != 0) {
    const std::uint32_t s = options->sectorsPerCluster;
    if (s > 128 || (s & (s - 1)) != 0) return ERR_INVALID_PARAMETER;
    *spc = s;
    return ZK_OK;
  }
  ZKRESULT r = fat32 ? SelectFat32ClusterSize(total, spc) : SelectFat16ClusterSize(total, spc, false);
  const std::uint8_t wanted = !fat32 && options ? options->fatType : 0;
  if (wanted == 0) return r;
  auto makes = [&](std::uint32_t s) {
    FAT_INFO probe;
    return BuildFatGeometry(&probe, 1, 512, total, s, 0, 2, 512, false, true) == ZK_OK && probe.fatType == wanted;
  };
  if (r == ZK_OK && makes(*spc)) return ZK_OK;
  // 64 KB clusters only where the preferences allow them.
  const bool allow64K = theEnginePreferences && theEnginePreferences->Allow64KClusters();
  for (std::uint32_t s = 1; s <= (allow64K ? 128u : 64u); s *= 2)
    if (makes(s)) {
      *spc = s;
      return ZK_OK;
    }
  return ERR_FAT_BAD_LAYOUT;
}
