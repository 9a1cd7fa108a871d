// A whole file allocation table in memory, in blocks of 1,024 entries, with the cluster maps
// derived from it (used clusters, chain starts, clusters reserved for a pending move), read from
// and written to disk in FAT12, FAT16 or FAT32 encoding.
//
// Every entry is held as a 32-bit value whatever the FAT type: 0 is free, 2 to ValidClusters - 1
// names the next cluster, 0x0FFFFFF7 or more is special (0x0FFFFFF7 and 0xFFFFFFF7 mark a bad
// cluster, the others end a chain). GetNextCluster answers every special value with its top four
// bits set. A block is held all-zero (no data), raw (one value per entry) or, in run-list mode, as
// runs of free entries and of ascending links, whichever the memory allows.
//
// A MOVE_MAP uses the same store as a map from old to new cluster numbers during a relocation.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/fat/block_store.h"

inline constexpr ZKRESULT ERR_FAT_CHAIN = 2002;          // a chain loops, or runs into a free or bad cluster
inline constexpr ZKRESULT ERR_CLUSTER_OUT_OF_RANGE = 2004;

inline constexpr std::uint32_t kFatEntriesPerBlock = 1024;
inline constexpr std::uint32_t FAT_SPECIAL = 0x0FFFFFF7;  // values at or above are special
inline constexpr std::uint32_t FAT_BAD = 0xFFFFFFF7;      // as GetNextCluster answers a bad cluster
inline constexpr std::uint32_t FAT_EOC = 0xFFFFFFF8;      // GetNextCluster: this or above ends a chain
inline constexpr std::uint32_t kNoCluster = 0xFFFFFFFF;

// Statistics words of a FAT block descriptor.
inline constexpr int FAT_STAT_LOW_LINK = 0;   // smallest link value seen (only widens)
inline constexpr int FAT_STAT_HIGH_LINK = 1;  // largest link value seen (only widens)
inline constexpr int FAT_STAT_FREE = 2;
inline constexpr int FAT_STAT_RUNS = 3;
inline constexpr int FAT_STAT_BAD = 4;

// One run of a run-list block: entries start .. start + length - 1 hold first, first + 1, ...;
// a first value of 0 is a run of free entries.
struct FAT_RUN {
  std::uint16_t start;
  std::uint16_t length;
  std::uint32_t first;
};
static_assert(sizeof(FAT_RUN) == 8);

// Sectors of one FAT copy of this type for this many entries, and sectors per block of 1,024.
std::uint32_t FatSectorsFor(std::int16_t type, std::uint32_t entries);
std::uint32_t FatSectorsPerBlock(std::int16_t type);

class FAT_BLOCKS : public SYSTEM_BLOCKS {
 public:
  // type 1 FAT12, 2 FAT16, 3 FAT32; validClusters = entries including the reserved 0 and 1.
  FAT_BLOCKS(std::int16_t type, std::uint32_t validClusters);
  ~FAT_BLOCKS() override;

  bool CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t addFlags) override;
  bool UncompressBlockData(BLOCK_DESCRIPTOR* d, void* buffer, std::uint32_t length) override;
  ZKRESULT DeleteBlock(std::uint32_t n) override;
  ZKRESULT ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean) override;

  // Reads one FAT copy that starts at a partition-relative sector.
  ZKRESULT ReadFat(zkhandle handle, std::uint32_t firstSector);
  // Writes the FAT to one copy. Called once per copy, with clearModified only for the last. A FAT
  // in which nothing changed is not written.
  ZKRESULT WriteFat(zkhandle handle, std::uint32_t firstSector, std::uint32_t clearModified);
  // Writes every block in the given encoding; a copy of fatSectors (when larger) is filled up
  // with zero sectors.
  ZKRESULT WriteWholeFat(zkhandle handle, std::int16_t onDiskType, std::uint32_t firstSector,
                         std::uint32_t fatSectors);
  ZKRESULT CreateEmptyFat(std::uint32_t moveMap);
  void ClearFat();
  // Appends n free entries.
  ZKRESULT GrowFat(std::uint32_t n);

  std::uint32_t GetNextCluster(std::uint32_t c);
  void SetNextCluster(std::uint32_t c, std::uint32_t v, std::uint32_t chainStart);
  // The cluster whose entry is c, or 0.
  std::uint32_t GetPreviousCluster(std::uint32_t c);

  std::uint32_t GetNextUsedCluster(std::uint32_t c) const;
  std::uint32_t GetLastUsedCluster() const;
  // The last used cluster below c; kNoCluster when none.
  std::uint32_t GetPrevUsedCluster(std::uint32_t c) const;
  std::uint32_t GetNextFreeCluster(std::uint32_t c) const;
  std::uint32_t GetNextChainStart(std::uint32_t c) const;
  std::uint32_t GetNextBadCluster(std::uint32_t c);

  void ReserveClusters(std::uint32_t first, std::uint32_t last);
  void FreeReservedClusters(std::uint32_t first, std::uint32_t last);
  std::uint32_t CountFreeClusters(std::uint32_t first, std::uint32_t last) const;
  std::uint32_t CountUsedClusters(std::uint32_t first, std::uint32_t last) const;
  std::uint32_t CountReservedClusters(std::uint32_t first, std::uint32_t last) const;
  std::uint32_t CountChains() const;

  // Calls visit(cluster, value) for every cluster from max(first, 2) to min(last, ValidClusters - 1)
  // whose entry is not free, in ascending order, with the value GetNextCluster answers: one pass
  // over the blocks, free blocks skipped whole. visit must not change this FAT.
  template <class F>
  void ForEachUsedEntry(std::uint32_t first, std::uint32_t last, F&& visit);

  // Walks the chain from `first`, calling visit(cluster) for each cluster in order, at most
  // ValidClusters - 2 of them: ERR_FAT_CHAIN for a chain that loops or runs into a free or bad
  // cluster, ERR_CLUSTER_OUT_OF_RANGE for a link outside 2 .. ValidClusters - 1; the clusters
  // before the fault have been visited.
  template <class F>
  ZKRESULT WalkChain(std::uint32_t first, F&& visit);

  std::uint32_t GetValidClusters() const { return validClusters_; }
  bool IsFatInMemory() const { return fatInMemory_; }
  std::int16_t GetInMemoryType() const { return inMemoryType_; }
  std::int16_t GetOnDiskType() const { return onDiskType_; }
  void SetOnDiskType(std::int16_t type) { onDiskType_ = type; }
  bool IsMoveMap() const { return moveMap_; }
  // Run lists take less memory; the constructor chooses by the memory budget. Set it before the
  // FAT is read or created.
  bool IsRunListMode() const { return runListMode_; }
  void SetRunListMode(bool on) { runListMode_ = on; }
  bool IsUsed(std::uint32_t c) const { return usedMap_ && usedMap_->IsSet(c); }
  bool IsChainStart(std::uint32_t c) const { return chainStartMap_ && chainStartMap_->IsSet(c); }
  bool IsReserved(std::uint32_t c) const { return reservedMap_ && reservedMap_->IsSet(c); }
  std::uint32_t GetHighestNonEmptyBlock() const { return highestNonEmpty_; }
  // Whether any block changed since it was read or last written.
  bool IsModified();

 protected:
  FAT_BLOCKS(std::int16_t type, std::uint32_t validClusters, bool moveMap);

 private:
  struct CACHE {
    BLOCK_DESCRIPTOR* d = nullptr;
    std::uint32_t run = kNoCluster;  // index of the run last found, kNoCluster when none
  };

  void MakeMaps();
  // Forgets the caches and the descriptor index: called whenever blocks come, go or move.
  void ResetCaches();
  // The descriptor of block k, null when there is none. The descriptors are looked up once and
  // then found by their number in descriptors_, so that a walk over the FAT costs no search per
  // block it enters.
  BLOCK_DESCRIPTOR* Descriptor(std::uint32_t k) {
    return k < descriptors_.size() && descriptors_[k] ? descriptors_[k] : LookUpDescriptor(k);
  }
  BLOCK_DESCRIPTOR* LookUpDescriptor(std::uint32_t k);
  // The descriptor of block k; the cache keeps its run hint while it stays on that block.
  BLOCK_DESCRIPTOR* CachedBlock(CACHE& cache, std::uint32_t k) {
    BLOCK_DESCRIPTOR* d = Descriptor(k);
    if (d && d != cache.d) cache = CACHE{d, kNoCluster};
    return d;
  }
  std::uint32_t EntryOf(CACHE& cache, BLOCK_DESCRIPTOR* d, std::uint32_t i);
  bool SetClusterInAllZeroBlock(BLOCK_DESCRIPTOR* d, std::uint32_t i, std::uint32_t count, std::uint32_t v);
  bool SetClusterInRunListBlock(BLOCK_DESCRIPTOR* d, std::uint32_t i, std::uint32_t v);
  std::uint32_t FindLinkInBlock(BLOCK_DESCRIPTOR* d, std::uint32_t c);
  void LowerHighestNonEmpty(std::uint32_t k);
  void ClearChainStart(std::uint32_t c);
  ZKRESULT WriteChangedBlocks(zkhandle handle, std::uint32_t firstSector, std::uint32_t clearModified);
  void ClearModifiedMarks();
  // Sets the bits first .. first + count - 1 that lie below ValidClusters.
  void ChangeBits(Bitmap* map, std::uint32_t first, std::uint32_t count, bool set);

  std::uint32_t validClusters_ = 0;
  std::uint16_t bytesPerEntry_ = 4;
  std::int16_t inMemoryType_ = 0;
  std::int16_t onDiskType_ = 0;
  std::uint16_t entriesPerBlock_ = kFatEntriesPerBlock;
  bool fatInMemory_ = false;
  bool moveMap_ = false;
  bool runListMode_ = false;
  CACHE next_;
  CACHE previous_;
  std::vector<BLOCK_DESCRIPTOR*> descriptors_;  // by block number; null where not looked up yet
  Bitmap* chainStartMap_ = nullptr;
  Bitmap* usedMap_ = nullptr;
  Bitmap* reservedMap_ = nullptr;
  std::uint32_t highestNonEmpty_ = 0;
};

class MOVE_MAP : public FAT_BLOCKS {
 public:
  explicit MOVE_MAP(std::uint32_t validClusters) : FAT_BLOCKS(3, validClusters, true) {}
  ~MOVE_MAP() override = default;
  ZKRESULT CreateMap() { return CreateEmptyFat(1); }
};

template <class F>
void FAT_BLOCKS::ForEachUsedEntry(std::uint32_t first, std::uint32_t last, F&& visit) {
  if (!fatInMemory_ || validClusters_ == 0) return;
  first = first < 2 ? 2 : first;
  last = last < validClusters_ - 1 ? last : validClusters_ - 1;
  auto answer = [](std::uint32_t v) { return v >= FAT_SPECIAL ? v | 0xF0000000u : v; };
  for (std::uint32_t k = first / kFatEntriesPerBlock; first <= last && k <= highestNonEmpty_; ++k) {
    const std::uint32_t base = k * kFatEntriesPerBlock;
    if (base > last) break;
    BLOCK_DESCRIPTOR* d = Descriptor(k);
    if (!d || (d->flags & BLOCK_ALL_ZERO)) continue;
    const std::uint32_t from = first > base ? first - base : 0;
    const std::uint32_t to = std::uint32_t{d->entryCount} < last - base + 1 ? d->entryCount : last - base + 1;
    if ((d->flags & (BLOCK_RUN_LIST | BLOCK_RAW)) == BLOCK_RAW) {
      const std::uint32_t* values = static_cast<const std::uint32_t*>(d->data);
      for (std::uint32_t i = from; i < to; ++i)
        if (values[i]) visit(base + i, answer(values[i]));
    } else if (d->flags & BLOCK_RUN_LIST) {
      const FAT_RUN* runs = static_cast<const FAT_RUN*>(d->data);
      for (std::uint32_t r = 0; r < d->stats[FAT_STAT_RUNS]; ++r) {
        if (runs[r].first == 0) continue;
        const std::uint32_t a = runs[r].start > from ? runs[r].start : from;
        const std::uint32_t b = std::uint32_t{runs[r].start} + runs[r].length < to ? runs[r].start + runs[r].length : to;
        for (std::uint32_t i = a; i < b; ++i) visit(base + i, answer(runs[r].first + (i - runs[r].start)));
      }
    }
  }
}

template <class F>
ZKRESULT FAT_BLOCKS::WalkChain(std::uint32_t first, F&& visit) {
  if (first < 2 || first >= validClusters_) return ERR_CLUSTER_OUT_OF_RANGE;
  std::uint32_t c = first;
  for (std::uint32_t steps = 0;; ++steps) {
    if (steps >= validClusters_ - 2) return ERR_FAT_CHAIN;
    visit(c);
    const std::uint32_t n = GetNextCluster(c);
    if (n >= FAT_EOC) return ZK_OK;
    if (n == 0 || n == FAT_BAD) return ERR_FAT_CHAIN;
    if (n < 2 || n >= validClusters_) return ERR_CLUSTER_OUT_OF_RANGE;
    c = n;
  }
}
