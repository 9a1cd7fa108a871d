// The FAT cluster mover: carries out a MOVE_MAP (source cluster -> target cluster) on a FAT volume.
// Every FAT relocation ends here: cluster data are copied, chains relinked, directory start
// clusters and the FAT32 root cluster updated.
//
// Moves whose target is free go straight to it (direct jobs). Moves whose target still holds
// data of another planned move (chains and loops of moves) pass through free temporary clusters
// (indirect jobs), the highest sources first, so that interleaved chains (files shifted by a few
// clusters) move in runs of adjacent clusters; a round's few direct jobs go with its indirect ones.
// A loop longer than the queue is broken by sending one of its moves to a
// temporary first; that temporary reaches its final target once the map has emptied.
//
// Every batch keeps the volume whole at each write:
//   1. the data are copied to clusters no chain uses;
//   2. the FAT gets FAT[t] = FAT[s] and the predecessor's link to t; a source that nothing but
//      that link named is freed in the same FAT write (written under the step-mark protocol, so
//      a cut leaves either the old or the new FAT);
//   3. directory entries (and on FAT32 the boot sector's root cluster) are rewritten to name t;
//   4. only then are the sources that an entry or the boot sector named freed.
// A cut at any point leaves at most lost clusters; no file ever names a freed cluster.
//
// `Mover` is the I/O queue: whole-cluster jobs {source, target, temporary} read in sector order
// with short gaps read through, and written in runs of consecutive clusters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/memory.h"

class FAT_FILESYSTEM;
class FAT_BLOCKS;
class MOVE_MAP;
class PROGRESS;

inline constexpr ZKRESULT ERR_MOVE_PLAN_INVALID = 2020;  // the plan cannot be carried out as it stands
inline constexpr std::uint32_t kMoverMaxJobs = 1000;
inline constexpr std::uint32_t kMoverRoundBytes = 8u << 20;
inline constexpr std::uint32_t kMaxBrokenLoops = 500;
inline constexpr std::uint32_t kDirectMovesPerRound = 65536;
// Above this many clusters the mover shows two progress levels: the whole move, and an inner one
// titled kMovingClustersText for each percent of it.
inline constexpr std::uint32_t kTwoLevelMoves = 100000;
inline constexpr std::uint32_t kMovingClustersText = 293;

// One bit per cluster for the passes over every planned move: a bit set or cleared in any order
// costs the same (the passes clear bits in ascending order, which the compact map handles slowly).
class FLAT_BITS {
 public:
  bool Create(std::uint32_t bits) {
    try {
      words_.assign((std::size_t{bits} + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bits_ = bits;
    return true;
  }
  bool IsSet(std::uint32_t b) const { return b < bits_ && (words_[b >> 6] >> (b & 63) & 1) != 0; }
  void Set(std::uint32_t b) {
    if (b < bits_) words_[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  void Clear(std::uint32_t b) {
    if (b < bits_) words_[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
  }
  // The first set bit at or after b; 0xFFFFFFFF when none.
  std::uint32_t NextSet(std::uint32_t b) const {
    if (b >= bits_) return 0xFFFFFFFF;
    std::size_t w = b >> 6;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} << (b & 63));
    while (word == 0) {
      if (++w >= words_.size()) return 0xFFFFFFFF;
      word = words_[w];
    }
    const std::uint64_t bit = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(word));
    return bit < bits_ ? static_cast<std::uint32_t>(bit) : 0xFFFFFFFF;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::uint32_t bits_ = 0;
};

class Mover : public ENGINE_OBJECT {
 public:
  struct JOB {
    std::uint32_t source = 0;     // partition-relative first sector; 0 once read
    std::uint32_t target = 0;
    std::uint32_t temporary = 0;  // 0: none; a direct job has its target here (written with the temporaries)
    std::uint32_t slot = 0;       // the job's cluster buffer
  };

  Mover(zkhandle handle, std::uint32_t clusterBytes);
  ~Mover();
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Sizes the queue: at most maxJobs, what half the memory budget holds, and 1,000 jobs or 8 MiB.
  ZKRESULT Init(std::uint32_t maxJobs);
  // 1 when queued, 0 when the queue is full.
  std::uint32_t Push(std::uint32_t source, std::uint32_t target, std::uint32_t temporary);
  void Clear() {
    count_ = 0;
    hook_ = nullptr;
  }
  // Called after each read or write request with the number of jobs it carried (progress).
  void SetRequestHook(std::function<void(std::uint32_t jobs)> hook) { hook_ = std::move(hook); }
  // The most clusters one read or write request carries (at least 1).
  void SetRequestLimit(std::uint32_t clusters) { requestLimit_ = std::max<std::uint32_t>(clusters, 1); }
  // While set, the caller holds the group of unordered writes open and syncs it before anything
  // names the written clusters: WriteTemps and WriteTargets then leave their writes to that sync.
  void SetGroupHeldByCaller(bool held) { groupHeld_ = held; }
  void Free();
  std::uint32_t GetCapacity() const { return capacity_; }
  std::uint32_t GetCount() const { return count_; }
  std::uint32_t GetFreeSlots() const { return capacity_ - count_; }
  ZKRESULT ReadSources();
  ZKRESULT WriteTemps();
  ZKRESULT WriteTargets();
  // The bytes of one sector of a queued cluster whose source or temporary starts at
  // clusterFirstSector; null when no job holds it or the index is past the cluster.
  std::uint8_t* FindQueuedSector(std::uint32_t clusterFirstSector, std::uint32_t sectorIndex);
  // Sectors read and written, and requests made (for benchmarks and tests).
  std::uint64_t GetReadRequests() const { return readRequests_; }
  std::uint64_t GetWriteRequests() const { return writeRequests_; }

 private:
  std::uint8_t* Buffer(const JOB& j) { return buffers_ + std::size_t{j.slot} * clusterBytes_; }
  // Whether jobs i .. j - 1 (as the queue is now ordered) have adjacent buffers in that order.
  bool Consecutive(std::uint32_t i, std::uint32_t j) const;
  // Writes every job whose key (target or temporary sector) is set, in runs of consecutive clusters.
  ZKRESULT WriteKeyed(std::uint32_t JOB::*key);

  zkhandle handle_;
  std::uint32_t clusterBytes_;
  std::uint32_t sectorsPerCluster_;
  std::vector<JOB> jobs_;
  std::uint8_t* buffers_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint8_t* staging_ = nullptr;  // inside the block of buffers_, after the cluster buffers
  std::size_t stagingBytes_ = 0;
  std::uint64_t readRequests_ = 0;
  std::uint64_t writeRequests_ = 0;
  std::function<void(std::uint32_t)> hook_;
  std::uint32_t requestLimit_ = 0xFFFFFFFF;
  bool groupHeld_ = false;
};

class EXECUTOR_FAT : public ENGINE_OBJECT {
 public:
  explicit EXECUTOR_FAT(FAT_FILESYSTEM* volume);
  ~EXECUTOR_FAT();
  EXECUTOR_FAT(const EXECUTOR_FAT&) = delete;
  EXECUTOR_FAT& operator=(const EXECUTOR_FAT&) = delete;

  // Moves every planned cluster; the map is empty afterwards when the result is 0.
  ZKRESULT Execute(MOVE_MAP* map);
  // The same when the data of every planned move already lie at its target (a re-laid image):
  // nothing is read or copied, the chains, entries and FAT32 root follow in one batch in the
  // order above. Every target must be free and no target a source (ERR_MOVE_PLAN_INVALID).
  ZKRESULT ExecuteInPlace(MOVE_MAP* map);
  // Caps the job queue below what memory allows (0: no cap of its own).
  void SetQueueLimit(std::uint32_t jobs);
  // The most clusters a volume may have for the plan to be copied into a flat array; larger
  // volumes read the plan from the map itself (0: always from the map).
  void SetFlatPlanLimit(std::uint32_t clusters);

  // Exposed for tests: the plan checks, the queueing and the temporaries.
  ZKRESULT CheckMapIntegrity(std::uint32_t lastCluster);
  std::uint32_t QueueDirectJobs(std::uint32_t* position, std::uint32_t lastCluster);
  struct INDIRECT_JOB {
    std::uint32_t source, temporary, target;
  };
  std::uint32_t QueueIndirectJobs(std::uint32_t lastCluster, std::vector<INDIRECT_JOB>* jobs);
  std::uint32_t CountTempClusters(std::uint32_t lastCluster);
  // The next temporary after `cluster`; kNoCluster when none.
  std::uint32_t NextTempCluster(std::uint32_t cluster);
  // Patches queued copies of directory sectors whose entries now name newStart in place of oldStart.
  void UpdateQueueMemory(std::uint32_t oldStart, std::uint32_t newStart,
                         const std::vector<FAT_DIR_BLOCKS::LOCATION>& places);

  std::uint32_t GetLongestMoveChain() const { return longestChain_; }
  std::uint32_t GetLongestLoopThatFits() const { return longestLoop_; }
  std::uint32_t GetBrokenLoops() const { return brokenLoops_; }
  std::uint32_t GetMovedClusters() const { return moved_; }
  Mover* GetMover() const { return mover_; }

 private:
  struct MOVE {
    std::uint32_t source, target;
  };
  // Relinks a batch whose data already lie at the targets, in the crash-safe order; the moves
  // leave the map. tempPass: the targets are temporaries whose queued buffers still go out.
  ZKRESULT RelinkBatch(const std::vector<MOVE>& batch, bool tempPass);
  ZKRESULT RelinkBatchWrites(const std::vector<MOVE>& batch, bool tempPass);
  // Where a cluster stands among the sources of the batch being relinked; kNotInBatch when it is
  // none of them.
  static constexpr std::size_t kNotInBatch = ~std::size_t{0};
  std::size_t BatchPosition(std::uint32_t c) const;
  ZKRESULT FixDirectories(const std::vector<MOVE>& heads, const std::vector<MOVE>& batch, bool tempPass);
  ZKRESULT WriteChangedEntries(std::uint32_t target, const std::vector<FAT_DIR_BLOCKS::LOCATION>& places);
  ZKRESULT BuildTempClusters(std::uint32_t lastCluster);
  std::uint32_t TargetOf(std::uint32_t source) const;
  bool Planned(std::uint32_t source) const;
  // Copies the map's moves into target_ (on volumes small enough for it): the passes over the
  // plan then read a flat array, not the map's blocks.
  void BuildTargets();
  // The first planned source at or after c and no further than limit; the last one below c;
  // kNoCluster when none.
  std::uint32_t NextPlanned(std::uint32_t c, std::uint32_t limit) const;
  std::uint32_t PrevPlanned(std::uint32_t c) const;
  // A move done (target 0) leaves the map only at the end of the run (SyncMap), in one piece when
  // the map empties; a changed target goes into the map at once. The map's reverse lookups stay
  // sound meanwhile: no two of its entries name one target, and an entry whose move is done
  // fails the Planned test of every caller.
  void SetTarget(std::uint32_t source, std::uint32_t target);
  void SyncMap();
  // Reports moved_ of total_: one level up to kTwoLevelMoves clusters, above that the outer level
  // in whole percents and an inner level over the percent being moved.
  ZKRESULT Report();
  // Reports `shown` of total_ clusters (moved and in flight); every percent passed gets its level.
  ZKRESULT ReportDone(std::uint64_t shown);
  ZKRESULT OpenInnerLevel(std::uint32_t percent);
  void EndInnerLevel();
  // Until the queue is cleared, each request of its `count` jobs moves the progress from moved_ +
  // from toward moved_ + to; a cancel answer is kept in pending_ for the end of the round.
  void FollowRequests(std::uint32_t count, std::uint32_t from, std::uint32_t to);
  // What both forms of the move begin with: the level becomes the move's, the directory tree is
  // loaded in its first treeShare percent, and the bitmap of moved sources is made.
  ZKRESULT BeginMove(PROGRESS* progress, std::uint32_t treeShare, std::uint32_t last);

  FAT_FILESYSTEM* volume_;
  FLAT_BITS* movedBmp_ = nullptr;
  Bitmap* tempClustBmp_ = nullptr;
  Mover* mover_ = nullptr;
  MOVE_MAP* moveMap_ = nullptr;
  std::uint32_t longestLoop_ = 0;
  std::uint32_t longestChain_ = 0;
  std::uint32_t brokenLoops_ = 0;
  std::vector<MOVE> brokenLoopTable_;  // {temporary, final target}
  std::uint32_t total_ = 0;
  std::uint32_t moved_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint32_t queueLimit_ = 0;
  std::uint32_t flatPlanLimit_;
  PROGRESS* progress_ = nullptr;
  PROGRESS* inner_ = nullptr;        // owned; the level of the percent being moved
  std::uint32_t innerPercent_ = 0;   // the outer percent the inner level covers
  std::uint32_t nextPercent_ = 0;    // the first percent whose inner level has not been shown
  ZKRESULT pending_ = ZK_OK;         // a cancel answered inside a round
  // The cluster whose link names each cluster (0: none), kept while Execute relinks, so that a
  // batch finds its predecessors without searching the FAT; empty on volumes too large for it.
  std::vector<std::uint32_t> predecessor_;
  // The target of each planned source (0: none), a copy of the map kept with it while Execute
  // runs; empty on volumes too large for it.
  std::vector<std::uint32_t> target_;
  bool mapBehind_ = false;  // moves done in target_ that the map still holds
  // The batch being relinked: each source's position + 1 by cluster (0: not in the batch), or on
  // volumes too large for that, a map of the same.
  std::vector<std::uint32_t> batchSlot_;
  std::unordered_map<std::uint32_t, std::size_t> batchMap_;
  void BuildPredecessors();
  std::uint32_t PredecessorOf(std::uint32_t c);
  void Link(std::uint32_t from, std::uint32_t to);
};
