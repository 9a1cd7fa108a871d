// Giving a FAT volume a new geometry in place: a new size (the start stays), a new cluster size,
// FAT16 <-> FAT32. Data sectors stay where they are; only the numbering changes. Before the switch,
// clusters that would lie outside the new data area move away (and, when clusters grow, every run
// of clusters that becomes one new cluster is put on the new grid) through the cluster mover, so
// that up to the switch the old volume stays whole at every write. A volume whose clusters grow
// while it grows has room that neither layout uses: the runs that do not fill their future cluster
// are copied there instead, in one group of writes, and the switch names the copies. The switch
// itself translates every chain from old to new cluster numbers through the sector each cluster
// starts at (or its copy), rewrites the directory start clusters, re-lays the root, and writes the
// new FATs and boot sector.
//
// The switch's writes (directory sectors, the FAT copies, the boot sector) are held and go down as a
// journal first (disk/switch_journal.h), in free sectors of both layouts, committed by a head in the
// partition's last sector; the next open replays a committed journal. Without room for the journal
// (or with the partition's last sector in use) the writes are made in place, directory sectors, then
// the FATs, then the boot sector, and a cut between the first and the last leaves directories and
// FAT apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"

class BAD_SECT_LIST;

inline constexpr ZKRESULT ERR_BAD_CLUSTER_IN_VACATED_AREA = 509;  // bad cluster where the system area goes
inline constexpr ZKRESULT ERR_BAD_SECTOR_UNDER_DATA = 2022;        // bad sector inside a new cluster with data
inline constexpr ZKRESULT ERR_CLUSTER_ALIGNMENT_FAILED = 2021;
inline constexpr ZKRESULT ERR_UNTRANSLATABLE_CLUSTER = 2004;

// The new cluster that holds the first sector of `cluster` in the new geometry: 0 stays 0, 1 and
// end marks stay as they are, a cluster whose first sector lies before the new data area gives 0.
std::uint32_t MapClusterToNewGeometry(const FAT_INFO* oldInfo, const FAT_INFO* newInfo, std::uint32_t cluster);

// Runs of clusters copied, before the switch of a growing volume, into new clusters of the area the
// growth adds (where neither layout has anything) instead of being aligned in place: the switch
// names the copies in place of the old clusters.
struct FAT_RELOCATION {
  struct RUN {
    std::uint32_t oldCluster;  // the old cluster that begins the moved run
    std::uint32_t newCluster;  // the new cluster of its copy
  };
  std::vector<RUN> runs;       // in increasing order of oldCluster, one per moved run only
  std::uint32_t firstSector = 0;  // the sectors the copies take, [firstSector, endSector)
  std::uint32_t endSector = 0;
  bool Empty() const { return runs.empty(); }
  // The new cluster of the moved run that `oldCluster` begins; 0 when it begins none.
  std::uint32_t NewClusterOf(std::uint32_t oldCluster) const {
    const auto at = std::lower_bound(runs.begin(), runs.end(), oldCluster,
                                     [](const RUN& run, std::uint32_t c) { return run.oldCluster < c; });
    return at != runs.end() && at->oldCluster == oldCluster ? at->newCluster : 0;
  }
};

// Plans and makes the copies of a growth of the cluster size to newSectorsPerCluster (target: the
// new layout, phase and regionStart as for AlignClusters) on a volume whose partition already has
// its new size: every run of chain clusters that does not already fill its future cluster is copied
// into the added area, all in one group of writes synced once. *plan stays empty (and nothing is
// written) when the added area cannot take every run and the switch's journal besides, or the
// volume has bad clusters; the caller then aligns in place.
ZKRESULT RelocateRunsIntoGrowth(FAT_FILESYSTEM* volume, const FAT_INFO* target, std::uint32_t phase,
                                std::uint32_t regionStart, FAT_RELOCATION* plan);

// The switch: builds the new FAT from the old chains, rewrites the directories and the root, and
// installs `newInfo` in the volume (it always takes ownership of it). Every check that can fail is
// made before the first write; after the first write every remaining write is still made and the
// first failing one is the result. *journalHead: the committed journal's head (absolute sector) that
// the caller clears once the partition's entry is final, 0 when the switch went down in place.
// With `relocation`, the moved runs' new clusters are the copies it names.
ZKRESULT MigrateGeometry(FAT_FILESYSTEM* volume, FAT_INFO* newInfo, BAD_SECT_LIST* badSectors,
                         std::uint32_t* journalHead = nullptr, const FAT_RELOCATION* relocation = nullptr);

// Whether every chain is laid in runs of newSpc / current sectors per cluster that each fill one
// group (one future cluster) with the given phase, and no data lies outside the allowed clusters.
bool IsDataAligned(FAT_FILESYSTEM* volume, std::uint32_t newSectorsPerCluster, std::uint16_t phase,
                   std::uint32_t firstAllowed, std::uint32_t lastAllowed);

// Told when the switch begins (true) and when its last write is made (false); tests and
// benchmarks use it to find the window. Null: nobody is told.
using GEOMETRY_SWITCH_OBSERVER = void (*)(bool begins);
void SetGeometrySwitchObserver(GEOMETRY_SWITCH_OBSERVER observer);
