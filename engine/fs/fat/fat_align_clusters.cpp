// Cluster alignment before a growth of the cluster size: every run of ratio = new / current sectors
// per cluster consecutive chain clusters is moved onto one group of the future cluster grid, and no
// data stays in groups that may not hold any (the front the new system area takes, the end beyond
// the new size, groups with a bad cluster).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "disk/pi.h"
#include "disk/unordered_writes.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_mover.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/fat/fat_resize.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kAlignText = 425;
constexpr std::uint32_t kSectorBytes = 512;

struct GRID {
  std::uint32_t ratio = 1;
  std::uint32_t phase = 0;
  std::uint32_t groups = 0;  // groups 0 .. groups - 1 may hold data (the group limit)
  std::uint32_t First(std::uint32_t g) const { return phase + 2 + g * ratio; }
  bool OnGrid(std::uint32_t c) const { return c >= phase + 2; }
  std::uint32_t Group(std::uint32_t c) const { return (c - phase - 2) / ratio; }
  std::uint32_t Offset(std::uint32_t c) const { return (c - phase - 2) % ratio; }
};

// The grid of a growth; groups end at the last allowed cluster.
GRID MakeGrid(FAT_FILESYSTEM* v, std::uint32_t newSpc, std::uint32_t phase, std::uint32_t lastAllowed) {
  GRID g;
  const std::uint32_t spc = std::max<std::uint32_t>(v->GetSectorsPerCluster(), 1);
  g.ratio = std::max<std::uint32_t>(newSpc / spc, 1);
  g.phase = phase;
  const std::uint32_t end = std::min(lastAllowed, v->GetLastCluster());
  g.groups = end + 1 >= phase + 2 ? (end + 1 - phase - 2) / g.ratio : 0;
  return g;
}

// The chain from `start`, at most `limit` clusters; empty when it is broken.
bool ReadChain(FAT_BLOCKS* fat, std::uint32_t start, std::vector<std::uint32_t>* chain) {
  chain->clear();
  return fat->WalkChain(start, [&](std::uint32_t c) { chain->push_back(c); }) == ZK_OK;
}

template <class F>
ZKRESULT ForEachChain(FAT_FILESYSTEM* v, F&& visit) {
  FAT_BLOCKS* fat = v->GetFatInfo()->fat;
  const std::uint32_t last = v->GetLastCluster();
  std::vector<std::uint32_t> chain;
  for (std::uint32_t s = fat->GetNextChainStart(2); s != kNoCluster && s <= last; s = fat->GetNextChainStart(s + 1)) {
    if (!fat->IsUsed(s) || fat->GetNextCluster(s) == FAT_BAD) continue;
    if (!ReadChain(fat, s, &chain)) {
      DbgPrint("Cluster alignment: the chain of cluster %lu is broken\n", s);
      return ERR_FAT_CHAIN;
    }
    if (ZKRESULT r = visit(chain)) return r;
  }
  return ZK_OK;
}

// Places the runs that do not begin a usable group (in chain order, as pass 2 meets them) on
// groups that are empty, so that each run's copy goes straight to clusters nothing uses and is
// written once: wave 0 takes the groups empty now; the groups the runs of a wave leave empty take
// the runs of the next wave, whose copies the mover then writes once the wave's sources are free.
// Where the waves run dry (a full volume), the runs left over are not placed: pass 2 gives them
// the lowest groups left, and the mover takes them through temporaries. placed[i] tells whether
// the i-th such run got its group here (its moves are in the map).
ZKRESULT PlaceRunsInEmptyGroups(FAT_FILESYSTEM* v, const GRID& grid, const Bitmap& blocked, Bitmap& claimed,
                                std::vector<std::uint8_t>* placed) {
  // More waves than this cost more relinking rounds of the mover than its temporaries would.
  constexpr std::uint32_t kMaxWaves = 24;
  FAT_BLOCKS* fat = v->GetFatInfo()->fat;
  MOVE_MAP* map = v->GetFatInfo()->moveMap;
  const std::uint32_t last = v->GetLastCluster();
  std::vector<std::uint32_t> clusters;  // the runs' clusters, one run after the other
  std::vector<std::uint32_t> starts;    // where each run begins in clusters
  try {
    ZKRESULT r = ForEachChain(v, [&](const std::vector<std::uint32_t>& chain) -> ZKRESULT {
      for (std::size_t at = 0; at < chain.size(); at += grid.ratio) {
        const std::uint32_t c = chain[at];
        if (grid.OnGrid(c) && grid.Offset(c) == 0 && grid.Group(c) < grid.groups && !blocked.IsSet(grid.Group(c)))
          continue;
        starts.push_back(static_cast<std::uint32_t>(clusters.size()));
        const std::size_t end = std::min<std::size_t>(chain.size(), at + grid.ratio);
        clusters.insert(clusters.end(), chain.begin() + static_cast<std::ptrdiff_t>(at),
                        chain.begin() + static_cast<std::ptrdiff_t>(end));
      }
      return ZK_OK;
    });
    if (r != ZK_OK) return r;
    starts.push_back(static_cast<std::uint32_t>(clusters.size()));
    placed->assign(starts.size() - 1, 0);
    // Used clusters in each group, and the groups empty now.
    std::vector<std::uint32_t> used(grid.groups, 0);
    for (std::uint32_t c = fat->GetNextUsedCluster(2); c != kNoCluster && c <= last; c = fat->GetNextUsedCluster(c + 1))
      if (grid.OnGrid(c) && grid.Group(c) < grid.groups) ++used[grid.Group(c)];
    auto empty = [&](std::uint32_t g) { return used[g] == 0 && !claimed.IsSet(g) && !blocked.IsSet(g); };
    std::vector<std::uint32_t> wave;
    for (std::uint32_t g = 0; g < grid.groups; ++g)
      if (empty(g)) wave.push_back(g);
    std::size_t run = 0;
    for (std::uint32_t n = 0; n < kMaxWaves && run + 1 < starts.size() && !wave.empty(); ++n) {
      std::vector<std::uint32_t> left;  // groups this wave's runs leave empty
      std::size_t i = 0;
      for (; i < wave.size() && run + 1 < starts.size(); ++i, ++run) {
        const std::uint32_t g = wave[i];
        claimed.SetBit(g);
        (*placed)[run] = 1;
        const std::uint32_t target = grid.First(g);
        for (std::uint32_t k = starts[run]; k < starts[run + 1]; ++k) {
          const std::uint32_t c = clusters[k];
          map->SetNextCluster(c, target + (k - starts[run]), 0);
          if (grid.OnGrid(c) && grid.Group(c) < grid.groups && --used[grid.Group(c)] == 0) left.push_back(grid.Group(c));
        }
      }
      // Groups of this wave not taken stay empty for the next one.
      left.insert(left.end(), wave.begin() + static_cast<std::ptrdiff_t>(i), wave.end());
      std::sort(left.begin(), left.end());
      left.erase(std::unique(left.begin(), left.end()), left.end());
      wave.clear();
      for (std::uint32_t g : left)
        if (empty(g)) wave.push_back(g);
    }
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::PlanClusterAlignment(std::uint32_t newSpc, std::uint32_t phase, std::uint32_t firstAllowed,
                                              std::uint32_t lastAllowed) {
  if (!info_ || !info_->fat || !info_->moveMap) return ERR_INVALID_PARAMETER;
  FAT_BLOCKS* fat = info_->fat;
  MOVE_MAP* map = info_->moveMap;
  const GRID grid = MakeGrid(this, newSpc, phase, lastAllowed);
  const std::uint32_t last = GetLastCluster();
  const std::uint32_t bits = std::max(grid.groups, GetClusterLimit() / grid.ratio + 1);
  Bitmap blocked, claimed;
  if (blocked.Create(bits, 0) != ZK_OK || claimed.Create(bits, 0) != ZK_OK) return ERR_OUT_OF_MEMORY;
  // Groups with a bad cluster hold no data.
  for (std::uint32_t c = fat->GetNextBadCluster(2); c != kNoCluster && c <= last; c = fat->GetNextBadCluster(c + 1))
    if (grid.OnGrid(c)) {
      blocked.SetBit(grid.Group(c));
      claimed.SetBit(grid.Group(c));
    }
  // The front that the data leaves: a bad cluster there cannot be left.
  for (std::uint32_t g = 0; grid.First(g) < firstAllowed && g < bits; ++g) {
    if (blocked.IsSet(g)) return ERR_BAD_CLUSTER_IN_VACATED_AREA;
    blocked.SetBit(g);
  }
  for (std::uint32_t c = 2; c < std::min(grid.phase + 2, firstAllowed); ++c)
    if (fat->GetNextCluster(c) == FAT_BAD) return ERR_BAD_CLUSTER_IN_VACATED_AREA;
  auto usable = [&](std::uint32_t g) { return g < grid.groups && !blocked.IsSet(g); };
  auto startsGroup = [&](std::uint32_t c) { return grid.OnGrid(c) && grid.Offset(c) == 0; };
  auto move = [&](std::uint32_t from, std::uint32_t to) {
    if (from != to) map->SetNextCluster(from, to, 0);
  };
  PROGRESS progress;
  progress.SetRange(10, 40);
  // Pass 1: runs that already begin a usable group keep it; their other clusters join them.
  ZKRESULT r = ForEachChain(this, [&](const std::vector<std::uint32_t>& chain) -> ZKRESULT {
    for (std::size_t at = 0; at < chain.size(); at += grid.ratio) {
      const std::uint32_t c = chain[at];
      if (!startsGroup(c) || !usable(grid.Group(c))) continue;
      claimed.SetBit(grid.Group(c));
      for (std::uint32_t i = 1; i < grid.ratio && at + i < chain.size(); ++i) move(chain[at + i], c + i);
    }
    return ZK_OK;
  });
  if (r != ZK_OK) return r;
  progress.SetRange(40, 70);
  // Pass 2: the other runs go first to groups that are empty (in waves), then to the lowest group
  // left.
  std::vector<std::uint8_t> placed;
  r = PlaceRunsInEmptyGroups(this, grid, blocked, claimed, &placed);
  if (r != ZK_OK) return r;
  progress.SetRange(70, 100);
  std::uint32_t next = 0;
  std::size_t run = 0;
  r = ForEachChain(this, [&](const std::vector<std::uint32_t>& chain) -> ZKRESULT {
    for (std::size_t at = 0; at < chain.size(); at += grid.ratio) {
      const std::uint32_t c = chain[at];
      if (startsGroup(c) && usable(grid.Group(c))) continue;
      if (placed[run++]) continue;
      while (next < grid.groups && (claimed.IsSet(next) || blocked.IsSet(next))) ++next;
      if (next >= grid.groups) {
        DbgPrint("PlanClusterAlignment: no free group left\n");
        return ERR_NO_DISK_SPACE;
      }
      claimed.SetBit(next);
      const std::uint32_t target = grid.First(next);
      for (std::uint32_t i = 0; i < grid.ratio && at + i < chain.size(); ++i) move(chain[at + i], target + i);
    }
    return ZK_OK;
  });
  if (r == ZK_OK) progress.Done();
  return r;
}

bool IsDataAligned(FAT_FILESYSTEM* v, std::uint32_t newSpc, std::uint16_t phase, std::uint32_t firstAllowed,
                   std::uint32_t lastAllowed) {
  if (!v || !v->GetFatInfo() || !v->GetFatInfo()->fat) return false;
  FAT_BLOCKS* fat = v->GetFatInfo()->fat;
  const GRID grid = MakeGrid(v, newSpc, phase, lastAllowed);
  std::uint32_t faults = 0;
  const ZKRESULT r = ForEachChain(v, [&](const std::vector<std::uint32_t>& chain) -> ZKRESULT {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::uint32_t c = chain[i];
      const bool placed = grid.OnGrid(c) && grid.Offset(c) == i % grid.ratio &&
                          (i % grid.ratio == 0 || c == chain[i - 1] + 1);
      if (!placed) {
        DbgPrint("IsDataAligned - Cluster %d (Start = %d Index = %d) not aligned\n", c, chain[0],
                 static_cast<std::uint32_t>(i));
        ++faults;
      } else if (grid.Group(c) >= grid.groups) {
        DbgPrint("IsDataAligned - Cluster %d value too big\n", c);
        ++faults;
      }
    }
    return ZK_OK;
  });
  if (r != ZK_OK) return false;
  for (std::uint32_t c = 2; c < firstAllowed && c <= v->GetLastCluster(); ++c) {
    const std::uint32_t e = fat->GetNextCluster(c);
    if (e != 0 && e != FAT_BAD) {
      DbgPrint("IsDataAligned - Cluster %d found in vacated region\n", c);
      ++faults;
    }
  }
  for (std::uint32_t b = fat->GetNextBadCluster(std::max<std::uint32_t>(firstAllowed, 2));
       b != kNoCluster && b < lastAllowed && b <= v->GetLastCluster(); b = fat->GetNextBadCluster(b + 1)) {
    if (!grid.OnGrid(b)) continue;
    const std::uint32_t first = grid.First(grid.Group(b));
    for (std::uint32_t c = first; c < first + grid.ratio && c <= v->GetLastCluster(); ++c) {
      const std::uint32_t e = fat->GetNextCluster(c);
      if (e != 0 && e != FAT_BAD) {
        DbgPrint("IsDataAligned - BAD Cluster %d not marked as BAD\n", c);
        ++faults;
      }
    }
  }
  return faults == 0;
}

ZKRESULT FAT_FILESYSTEM::AlignClusters(std::uint32_t newSpc, std::uint32_t phase, std::uint32_t regionStart,
                                       std::uint32_t newSize) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (newSpc <= GetSectorsPerCluster()) return ZK_OK;
  PROGRESS progress;
  progress.SetTextId(kAlignText);
  delete info_->moveMap;
  info_->moveMap = new MOVE_MAP(GetClusterLimit());
  if (!info_->moveMap) return ERR_OUT_OF_MEMORY;
  const std::uint32_t first = SectorToCluster(std::max(GetFirstDataSector(), regionStart));
  // The last cluster whose sectors all lie before the new end.
  const std::uint32_t end = std::min(newSize, GetTotalSectors());
  const std::uint32_t last = end > GetFirstDataSector() ? (end - GetFirstDataSector()) / GetSectorsPerCluster() + 1 : 0;
  ZKRESULT r = info_->moveMap->CreateMap();
  progress.SetRange(0, 10);
  if (r == ZK_OK) r = PlanClusterAlignment(newSpc, phase, first, last);
  progress.SetRange(10, 100);
  if (r == ZK_OK) {
    BeginCriticalWrite();
    r = ExecuteMoveMap();
    EndCriticalWrite();
  }
  delete info_->moveMap;
  info_->moveMap = nullptr;
  if (r != ZK_OK) return r;
  if (!IsDataAligned(this, newSpc, static_cast<std::uint16_t>(phase), first, last)) {
    DbgPrint("Cluster alignment was not successful\r\n");
    return ERR_CLUSTER_ALIGNMENT_FAILED;
  }
  progress.Done();
  return ZK_OK;
}

namespace {

// One old cluster of a moved run and the sector its copy starts at.
struct COPY_PIECE {
  std::uint32_t cluster;
  std::uint32_t target;
};

// Sectors the switch's journal takes at most: the new FATs, the boot area, every directory sector
// of the new layout (a directory's runs each make one new cluster) and the journal's index.
std::uint64_t JournalBound(const FAT_INFO* target, std::uint64_t directorySectors) {
  const std::uint64_t held = std::uint64_t{target->fatCount} * target->sectorsPerFat + target->reservedSectors +
                             FatInfoRootDirSectors(target) + directorySectors;
  return held + held / 16 + 64;
}

// Copies the pieces (in target order) with reads of consecutive old clusters and writes of
// consecutive targets, the gaps between runs zeroed; one group of writes, synced at its end.
ZKRESULT CopyPieces(FAT_FILESYSTEM* v, const std::vector<COPY_PIECE>& pieces, PROGRESS* progress) {
  const std::uint32_t spc = v->GetSectorsPerCluster();
  std::uint32_t budget = 0;
  if (QueryMemoryBudget(&budget) != ZK_OK) budget = 0;
  const std::uint32_t bufferSectors =
      std::max<std::uint32_t>(std::min<std::uint32_t>(budget / 2, 2u << 20) / kSectorBytes / spc, 1) * spc;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(std::size_t{bufferSectors} * kSectorBytes);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  UNORDERED_WRITES copies;
  std::uint32_t base = 0, filled = 0;  // the buffer holds [base, base + filled)
  auto flush = [&]() -> ZKRESULT {
    if (filled == 0) return ZK_OK;
    const ZKRESULT r = v->WriteSectors(buffer.data(), base, filled);
    filled = 0;
    return r;
  };
  for (std::size_t i = 0; i < pieces.size();) {
    const std::uint32_t target = pieces[i].target;
    if (filled == 0 || target < base || target + spc > base + bufferSectors) {
      if (ZKRESULT r = flush()) return r;
      base = target;
    }
    // The gap since the last piece holds nothing.
    if (target - base > filled)
      std::memset(buffer.data() + std::size_t{filled} * kSectorBytes, 0, std::size_t{target - base - filled} * kSectorBytes);
    std::size_t n = 1;
    while (i + n < pieces.size() && pieces[i + n].cluster == pieces[i].cluster + n &&
           pieces[i + n].target == target + n * spc && target + (n + 1) * spc <= base + bufferSectors)
      ++n;
    const std::uint32_t sectors = static_cast<std::uint32_t>(n) * spc;
    if (ZKRESULT r = v->ReadSectors(buffer.data() + std::size_t{target - base} * kSectorBytes,
                                    v->ClusterToSector(pieces[i].cluster), sectors))
      return r;
    filled = target - base + sectors;
    i += n;
    if (ZKRESULT r = progress->SetPosition(i, pieces.size())) return r;
  }
  if (ZKRESULT r = flush()) return r;
  return copies.End();
}

}  // namespace

ZKRESULT RelocateRunsIntoGrowth(FAT_FILESYSTEM* v, const FAT_INFO* target, std::uint32_t phase,
                                std::uint32_t regionStart, FAT_RELOCATION* plan) {
  if (!v || !target || !plan || !v->GetFatInfo() || !v->GetFatInfo()->fat || !v->GetPI()) return ERR_INVALID_PARAMETER;
  *plan = FAT_RELOCATION{};
  const FAT_INFO* info = v->GetFatInfo();
  const std::uint32_t spc = v->GetSectorsPerCluster();
  const std::uint32_t newSpc = target->sectorsPerCluster;
  const std::uint32_t last = v->GetLastCluster();
  if (newSpc <= spc || v->IsDeferredFat() || FatInfoCountBadClusters(info, 2, last) != 0) return ZK_OK;
  // The added area: new clusters wholly past the old data area, short of the partition's last
  // sector (the journal head's place).
  const std::uint64_t oldEnd = v->GetFirstDataSector() + std::uint64_t{info->clusterCount} * spc;
  const std::uint32_t newFirst = FatInfoFirstDataSector(target);
  const std::uint64_t newEnd = std::min<std::uint64_t>(newFirst + std::uint64_t{target->clusterCount} * newSpc,
                                                       v->GetPI()->sectorCount - 1);
  if (oldEnd < newFirst || oldEnd >= newEnd) return ZK_OK;
  std::uint32_t next = static_cast<std::uint32_t>((oldEnd - newFirst + newSpc - 1) / newSpc + 2);
  const std::uint32_t firstAdded = next;
  auto sectorOf = [&](std::uint32_t n) { return FatInfoClusterToSector(target, n); };
  if (std::uint64_t{sectorOf(next)} + newSpc > newEnd) return ZK_OK;

  PROGRESS progress;
  progress.SetTextId(kAlignText);
  progress.SetRange(0, 5);
  // Directory chains go through the switch's journal.
  if (ZKRESULT r = v->LoadDirTree()) return r;
  const Bitmap* directories = v->GetDirTree() ? v->GetDirTree()->GetDirClusterMap() : nullptr;
  const std::uint32_t end = v->GetTotalSectors();
  const std::uint32_t lastAllowed = end > v->GetFirstDataSector() ? (end - v->GetFirstDataSector()) / spc + 1 : 0;
  const GRID grid = MakeGrid(v, newSpc, phase, lastAllowed);
  const std::uint32_t firstAllowed = v->SectorToCluster(std::max(v->GetFirstDataSector(), regionStart));
  std::vector<COPY_PIECE> pieces;
  std::uint64_t directorySectors = 0;
  bool fits = true;
  try {
    const ZKRESULT r = ForEachChain(v, [&](const std::vector<std::uint32_t>& chain) -> ZKRESULT {
      const bool directory = (directories && directories->IsSet(chain[0])) ||
                             (info->fatType == FAT_TYPE_32 && chain[0] == info->rootCluster);
      if (directory) directorySectors += (chain.size() / grid.ratio + 1) * newSpc;
      for (std::size_t at = 0; at < chain.size() && fits; at += grid.ratio) {
        const std::uint32_t c = chain[at];
        const std::size_t length = std::min<std::size_t>(grid.ratio, chain.size() - at);
        // A run stays when it begins a group that may hold data and fills it in order.
        bool stays = grid.OnGrid(c) && grid.Offset(c) == 0 && grid.Group(c) < grid.groups &&
                     grid.First(grid.Group(c)) >= firstAllowed;
        for (std::size_t i = 1; i < length && stays; ++i) stays = chain[at + i] == c + i;
        if (stays) continue;
        if (std::uint64_t{sectorOf(next)} + newSpc > newEnd) {
          fits = false;
          break;
        }
        plan->runs.push_back({c, next});
        for (std::size_t i = 0; i < length; ++i)
          pieces.push_back({chain[at + i], sectorOf(next) + static_cast<std::uint32_t>(i) * spc});
        ++next;
      }
      return ZK_OK;
    });
    if (r != ZK_OK) {
      *plan = FAT_RELOCATION{};
      return r;
    }
    // Chains come in directory order; the switch looks the runs up by their old cluster.
    std::sort(plan->runs.begin(), plan->runs.end(),
              [](const FAT_RELOCATION::RUN& a, const FAT_RELOCATION::RUN& b) { return a.oldCluster < b.oldCluster; });
  } catch (const std::bad_alloc&) {
    *plan = FAT_RELOCATION{};
    return ERR_OUT_OF_MEMORY;
  }
  if (!fits || pieces.empty() || newEnd - sectorOf(next) < JournalBound(target, directorySectors)) {
    DbgPrint("RelocateRunsIntoGrowth: %s; the runs are aligned in place\n",
             pieces.empty() ? "nothing to move" : "the added area is too small");
    *plan = FAT_RELOCATION{};
    return ZK_OK;
  }
  plan->firstSector = sectorOf(firstAdded);
  plan->endSector = sectorOf(next);
  DbgPrint("RelocateRunsIntoGrowth: %lu clusters copied into %lu new clusters from %lu\n",
           static_cast<std::uint32_t>(pieces.size()), next - firstAdded, firstAdded);
  progress.SetRange(5, 100);
  if (ZKRESULT r = CopyPieces(v, pieces, &progress)) {
    *plan = FAT_RELOCATION{};
    return r;
  }
  progress.Done();
  return ZK_OK;
}
