#include "engine/fs/fat/fat_mover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include <sys/mman.h>

#include "disk/phy_io.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kSector = 512;
// Sources at most this many sectors apart are read in one request, the gap read through.
constexpr std::uint32_t kReadGapSectors = 100;
// Largest staging buffer for merged reads and writes.
constexpr std::uint32_t kStagingBytesMax = 8u << 20;
// Clusters up to which the predecessors are kept in memory (64 MiB of them), and moves up to
// which the plan's check works on a copy of them (when a quarter of the memory budget holds it).
constexpr std::uint32_t kPredecessorLimit = 16u << 20;

// An uninitialised block for the queue's buffers: every byte of it is read into before it is
// written out. It is aligned to and asked for in huge pages, so that its first use costs a few
// page faults, not one per 4 KiB (the buffers are megabytes, filled once per round).
std::uint8_t* AllocateLarge(std::size_t bytes) {
  constexpr std::size_t kHugePage = 2u << 20;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p) (void)madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

// ---- Mover ----

Mover::Mover(zkhandle handle, std::uint32_t clusterBytes)
    : handle_(handle), clusterBytes_(clusterBytes), sectorsPerCluster_(std::max<std::uint32_t>(clusterBytes / kSector, 1)) {}

Mover::~Mover() { Free(); }

void Mover::Free() {
  std::free(buffers_);
  buffers_ = nullptr;
  jobs_.clear();
  staging_ = nullptr;
  stagingBytes_ = 0;
  count_ = 0;
  capacity_ = 0;
}

ZKRESULT Mover::Init(std::uint32_t maxJobs) {
  DbgPrint("Mover Init: ulMaxClusters = %d\n", maxJobs);
  Free();
  if (clusterBytes_ == 0) return ERR_INVALID_PARAMETER;
  std::uint32_t capacity = std::max<std::uint32_t>(maxJobs, 1);
  std::uint32_t budget = 0;
  if (QueryMemoryBudget(&budget) != ZK_OK) budget = 0;
  const std::uint32_t byMemory = std::max<std::uint32_t>(budget / 2 / clusterBytes_, 1);
  if (byMemory < capacity) {
    capacity = byMemory;
    DbgPrint("Mover Init: Queue size limited by memory to %d jobs\n", capacity);
  }
  // A round moves at most 1,000 clusters, or up to 8 MiB of them when they are small: its FAT
  // and entry writes (one step each) then stay few beside the data. Progress follows the reads
  // and writes inside a round, so a round may span several percents of the move.
  const std::uint32_t byRound = std::max<std::uint32_t>(kMoverMaxJobs, kMoverRoundBytes / clusterBytes_);
  if (capacity > byRound) {
    capacity = byRound;
    DbgPrint("Mover Init: Queue size limited to %d jobs for progress updates\n", capacity);
  }
  const std::size_t staging =
      std::max<std::size_t>(clusterBytes_, std::min<std::size_t>(kStagingBytesMax, std::size_t{budget} / 2)) /
      clusterBytes_ * clusterBytes_;
  const std::size_t clusters = std::size_t{capacity} * clusterBytes_;
  buffers_ = AllocateLarge(clusters + staging);
  if (!buffers_) return ERR_OUT_OF_MEMORY;
  staging_ = buffers_ + clusters;
  stagingBytes_ = staging;
  try {
    jobs_.resize(capacity);
  } catch (const std::bad_alloc&) {
    Free();
    return ERR_OUT_OF_MEMORY;
  }
  capacity_ = capacity;
  count_ = 0;
  return ZK_OK;
}

std::uint32_t Mover::Push(std::uint32_t source, std::uint32_t target, std::uint32_t temporary) {
  if (count_ >= capacity_) return 0;
  JOB& j = jobs_[count_];
  j.source = source;
  j.target = target;
  j.temporary = temporary;
  j.slot = count_;
  ++count_;
  return 1;
}

ZKRESULT Mover::ReadSources() {
  auto first = jobs_.begin();
  auto last = first + count_;
  // Jobs are mostly queued in source order already: then the sort is skipped.
  const auto bySource = [](const JOB& a, const JOB& b) { return a.source < b.source; };
  if (!std::is_sorted(first, last, bySource)) std::sort(first, last, bySource);
  // While no buffer holds data yet, the buffers follow the sources' order, so that adjacent
  // sources are read straight into adjacent buffers.
  if (count_ > 0 && jobs_[0].source != 0)
    for (std::uint32_t k = 0; k < count_; ++k) jobs_[k].slot = k;
  const std::uint32_t stagingClusters = static_cast<std::uint32_t>(stagingBytes_ / clusterBytes_);
  std::uint32_t i = 0;
  while (i < count_ && jobs_[i].source == 0) ++i;
  while (i < count_) {
    // A group: sources close enough together, whose span fits the staging buffer.
    const std::uint32_t start = jobs_[i].source;
    std::uint32_t j = i + 1;
    while (j < count_) {
      const std::uint32_t previousEnd = jobs_[j - 1].source + sectorsPerCluster_;
      const std::uint32_t next = jobs_[j].source;
      if (next < previousEnd || next - previousEnd > kReadGapSectors) break;
      if (std::uint64_t{next} + sectorsPerCluster_ - start > std::uint64_t{stagingClusters} * sectorsPerCluster_) break;
      if (j - i >= requestLimit_) break;
      ++j;
    }
    const std::uint32_t span = jobs_[j - 1].source + sectorsPerCluster_ - start;
    if (span == (j - i) * sectorsPerCluster_ && Consecutive(i, j)) {
      if (ZKRESULT r = zkLogRead(handle_, start, Buffer(jobs_[i]), span)) return r;
    } else {
      if (ZKRESULT r = zkLogRead(handle_, start, staging_, span)) return r;
      for (std::uint32_t k = i; k < j; ++k)
        std::memcpy(Buffer(jobs_[k]), staging_ + std::size_t{jobs_[k].source - start} * kSector, clusterBytes_);
    }
    ++readRequests_;
    for (std::uint32_t k = i; k < j; ++k) jobs_[k].source = 0;
    if (hook_) hook_(j - i);
    i = j;
  }
  return ZK_OK;
}

bool Mover::Consecutive(std::uint32_t i, std::uint32_t j) const {
  for (std::uint32_t k = i + 1; k < j; ++k)
    if (jobs_[k].slot != jobs_[i].slot + (k - i)) return false;
  return true;
}

ZKRESULT Mover::WriteKeyed(std::uint32_t JOB::*key) {
  // The clusters written are ones no chain names yet: their order does not matter, only that all
  // of them are on the disk before the FAT links them (the sync at the end, or the caller's).
  UNORDERED_WRITES unordered = groupHeld_ ? UNORDERED_WRITES(UNORDERED_WRITES::PART) : UNORDERED_WRITES();
  auto first = jobs_.begin();
  auto last = first + count_;
  const auto byKey = [key](const JOB& a, const JOB& b) { return a.*key < b.*key; };
  if (!std::is_sorted(first, last, byKey)) std::sort(first, last, byKey);
  const std::uint32_t stagingClusters = static_cast<std::uint32_t>(stagingBytes_ / clusterBytes_);
  std::uint32_t i = 0;
  while (i < count_ && jobs_[i].*key == 0) ++i;
  while (i < count_) {
    std::uint32_t j = i + 1;
    const std::uint32_t most = std::min(stagingClusters, requestLimit_);
    while (j < count_ && j - i < most && jobs_[j].*key == jobs_[j - 1].*key + sectorsPerCluster_) ++j;
    const std::uint32_t at = jobs_[i].*key;
    if (Consecutive(i, j)) {
      if (ZKRESULT r = zkLogWrite(handle_, at, Buffer(jobs_[i]), (j - i) * sectorsPerCluster_)) return r;
    } else {
      for (std::uint32_t k = i; k < j; ++k)
        std::memcpy(staging_ + std::size_t{k - i} * clusterBytes_, Buffer(jobs_[k]), clusterBytes_);
      if (ZKRESULT r = zkLogWrite(handle_, at, staging_, (j - i) * sectorsPerCluster_)) return r;
    }
    ++writeRequests_;
    if (hook_) hook_(j - i);
    i = j;
  }
  return unordered.End();
}

ZKRESULT Mover::WriteTemps() { return WriteKeyed(&JOB::temporary); }
ZKRESULT Mover::WriteTargets() { return WriteKeyed(&JOB::target); }

std::uint8_t* Mover::FindQueuedSector(std::uint32_t clusterFirstSector, std::uint32_t sectorIndex) {
  if (sectorIndex >= sectorsPerCluster_ || clusterFirstSector == 0) return nullptr;
  for (std::uint32_t i = 0; i < count_; ++i) {
    JOB& j = jobs_[i];
    if (j.source == clusterFirstSector || j.temporary == clusterFirstSector)
      return Buffer(j) + std::size_t{sectorIndex} * kSector;
  }
  return nullptr;
}

// ---- EXECUTOR_FAT ----

EXECUTOR_FAT::EXECUTOR_FAT(FAT_FILESYSTEM* volume) : volume_(volume), flatPlanLimit_(kPredecessorLimit) {}

EXECUTOR_FAT::~EXECUTOR_FAT() {
  EndInnerLevel();
  delete movedBmp_;
  delete tempClustBmp_;
  delete mover_;
}

std::uint32_t EXECUTOR_FAT::TargetOf(std::uint32_t source) const {
  if (!target_.empty()) return source < target_.size() ? target_[source] : 0;
  return moveMap_ && source < moveMap_->GetValidClusters() ? moveMap_->GetNextCluster(source) : 0;
}

bool EXECUTOR_FAT::Planned(std::uint32_t source) const {
  if (!target_.empty()) return source >= 2 && source < target_.size() && target_[source] != 0;
  return moveMap_ && moveMap_->IsUsed(source) && source >= 2;
}

void EXECUTOR_FAT::BuildTargets() {
  target_.clear();
  mapBehind_ = false;
  if (!moveMap_ || moveMap_->GetValidClusters() > flatPlanLimit_) return;
  try {
    target_.assign(moveMap_->GetValidClusters(), 0);
  } catch (const std::bad_alloc&) {
    target_.clear();
    return;
  }
  // A planned move is a used entry of the map (SetNextCluster marks every entry it gives a value).
  moveMap_->ForEachUsedEntry(2, moveMap_->GetValidClusters() - 1,
                             [&](std::uint32_t s, std::uint32_t t) { target_[s] = t; });
}

std::uint32_t EXECUTOR_FAT::NextPlanned(std::uint32_t c, std::uint32_t limit) const {
  if (target_.empty()) {
    const std::uint32_t s = moveMap_->GetNextUsedCluster(c);
    return s != kNoCluster && s <= limit ? s : kNoCluster;
  }
  const std::uint32_t end = std::min<std::uint64_t>(limit, target_.size() - 1);
  for (c = std::max<std::uint32_t>(c, 2); c <= end; ++c)
    if (target_[c] != 0) return c;
  return kNoCluster;
}

std::uint32_t EXECUTOR_FAT::PrevPlanned(std::uint32_t c) const {
  if (target_.empty()) {
    const std::uint32_t s = moveMap_->GetPrevUsedCluster(c);
    return s != kNoCluster && s >= 2 ? s : kNoCluster;
  }
  for (c = std::min<std::uint64_t>(c, target_.size()); c-- > 2;)
    if (target_[c] != 0) return c;
  return kNoCluster;
}

void EXECUTOR_FAT::SetTarget(std::uint32_t source, std::uint32_t target) {
  if (source < target_.size()) {
    target_[source] = target;
    if (target == 0) {
      mapBehind_ = true;
      return;
    }
  }
  moveMap_->SetNextCluster(source, target, 0);
}

void EXECUTOR_FAT::SyncMap() {
  if (!mapBehind_ || !moveMap_) return;
  mapBehind_ = false;
  std::vector<std::uint32_t> done;
  bool left = false;
  moveMap_->ForEachUsedEntry(2, moveMap_->GetValidClusters() - 1, [&](std::uint32_t s, std::uint32_t) {
    if (s < target_.size() && target_[s] == 0) done.push_back(s);
    else left = true;
  });
  // Every move done: the map empties at once, not entry by entry.
  if (!left && moveMap_->CreateMap() == ZK_OK) return;
  for (const std::uint32_t s : done) moveMap_->SetNextCluster(s, 0, 0);
}

// The levels of the move's progress. The outer level (the one Execute makes) runs over 2 to 100
// after the directory tree's read; for a large move each whole percent of it is filled by an
// inner level, made again when the next percent begins.
namespace {
std::uint32_t OuterPoint(std::uint32_t percent) { return 2 + percent * 98 / 100; }
}  // namespace

void EXECUTOR_FAT::EndInnerLevel() {
  if (!inner_) return;
  delete inner_;  // completes the level and gives its range to the outer one
  inner_ = nullptr;
}

ZKRESULT EXECUTOR_FAT::Report() {
  if (pending_ != ZK_OK) return pending_;
  return ReportDone(moved_);
}

ZKRESULT EXECUTOR_FAT::OpenInnerLevel(std::uint32_t percent) {
  progress_->SetRange(OuterPoint(percent), OuterPoint(percent + 1));
  inner_ = new PROGRESS;
  if (!inner_) return ERR_OUT_OF_MEMORY;
  inner_->SetTextId(kMovingClustersText);
  innerPercent_ = percent;
  nextPercent_ = percent + 1;
  return ZK_OK;
}

ZKRESULT EXECUTOR_FAT::ReportDone(std::uint64_t shown) {
  if (!progress_ || total_ == 0) return ZK_OK;
  const std::uint64_t done = std::min<std::uint64_t>(shown, total_);
  if (total_ <= kTwoLevelMoves) return progress_->SetPosition(done, total_);
  const auto percent = static_cast<std::uint32_t>(done * 100 / total_);
  if (inner_ && percent != innerPercent_) EndInnerLevel();
  // A percent that one report passed over shows its level all the same, full at once.
  ZKRESULT answer = ZK_OK;
  while (!inner_ && nextPercent_ < std::min<std::uint32_t>(percent, 100)) {
    if (ZKRESULT r = OpenInnerLevel(nextPercent_)) return r;
    if (ZKRESULT r = inner_->SetPercent(100); r != ZK_OK && answer == ZK_OK) answer = r;
    EndInnerLevel();
  }
  if (percent >= 100) {
    progress_->SetRange(2, 100);
    const ZKRESULT r = progress_->SetPosition(done, total_);
    return answer != ZK_OK ? answer : r;
  }
  if (!inner_)
    if (ZKRESULT r = OpenInnerLevel(percent)) return r;
  // The clusters of this percent: from the first cluster of it to the first of the next.
  const std::uint64_t low = (std::uint64_t{percent} * total_ + 99) / 100;
  const std::uint64_t high = (std::uint64_t{percent + 1} * total_ + 99) / 100;
  const ZKRESULT r = inner_->SetPosition(done - std::min(done, low), std::max<std::uint64_t>(high - low, 1));
  return answer != ZK_OK ? answer : r;
}

void EXECUTOR_FAT::FollowRequests(std::uint32_t count, std::uint32_t from, std::uint32_t to) {
  if (!mover_) return;
  const std::uint64_t base = moved_;
  std::uint32_t done = 0;
  mover_->SetRequestHook([this, base, count, from, to, done](std::uint32_t jobs) mutable {
    done = std::min(done + jobs, count);
    const std::uint64_t within = count ? std::uint64_t{done} * (to - from) / count : 0;
    // A cancel waits for the end of the round: the queued data are then where the FAT names them.
    if (ZKRESULT r = ReportDone(base + from + within); r != ZK_OK && pending_ == ZK_OK) pending_ = r;
  });
}

void EXECUTOR_FAT::SetQueueLimit(std::uint32_t jobs) { queueLimit_ = jobs; }
void EXECUTOR_FAT::SetFlatPlanLimit(std::uint32_t clusters) { flatPlanLimit_ = clusters; }

namespace {
// Clears the executor's pointer to a level that lives on the stack of the call that made it.
struct PROGRESS_RESET {
  PROGRESS** p;
  ~PROGRESS_RESET() { *p = nullptr; }
};
}  // namespace

ZKRESULT EXECUTOR_FAT::BeginMove(PROGRESS* progress, std::uint32_t treeShare, std::uint32_t last) {
  progress_ = progress;
  nextPercent_ = 0;
  pending_ = ZK_OK;
  progress->SetRange(0, treeShare);
  if (ZKRESULT r = volume_->LoadDirTree()) return r;
  progress->SetRange(treeShare, 100);
  delete movedBmp_;
  movedBmp_ = new FLAT_BITS;
  if (!movedBmp_ || !movedBmp_->Create(last + 1)) return ERR_OUT_OF_MEMORY;
  return ZK_OK;
}

ZKRESULT EXECUTOR_FAT::Execute(MOVE_MAP* map) {
  if (!volume_ || !map) return ERR_INVALID_PARAMETER;
  FAT_INFO* info = volume_->GetFatInfo();
  if (!info || !info->fat) return ERR_INVALID_PARAMETER;
  moveMap_ = map;
  const std::uint32_t last = volume_->GetLastCluster();
  total_ = map->CountUsedClusters(2, std::min(last, map->GetValidClusters() - 1));
  BuildTargets();
  DbgPrint("Execute - Total Clusters to be Moved = %d\n", total_);
  if (total_ == 0) return ZK_OK;
  if (!info->fat->IsFatInMemory())
    if (ZKRESULT r = volume_->ReadFat()) return r;

  PROGRESS progress;
  PROGRESS_RESET reset{&progress_};
  if (ZKRESULT r = BeginMove(&progress, 2, last)) return r;
  delete mover_;
  mover_ = new Mover(volume_->GetHandle(), volume_->GetClusterBytes());
  if (!mover_) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = mover_->Init(queueLimit_ ? std::min(total_, queueLimit_) : total_)) return r;
  // Requests of at most a hundredth of the move (and no less than 1 MiB), so that the progress
  // moves with each percent inside a round.
  mover_->SetRequestLimit(std::max(total_ / 100, (1u << 20) / volume_->GetClusterBytes()));
  if (ZKRESULT r = CheckMapIntegrity(last)) return r;
  DbgPrint("Execute - QueueSize = %d\n", mover_->GetFreeSlots());
  DbgPrint("Execute - Longest Move Chain = %d\n", longestChain_);

  BuildPredecessors();
  // The FAT writes of a relocation go through the step-mark protocol, so that a cut in the
  // middle of writing the copies leaves one complete copy for the recovery at open. The partition
  // shows the in-progress type for the whole move, not once per batch.
  const bool ownCritical = !volume_->IsCriticalWrite();
  if (ownCritical) volume_->BeginCriticalWrite();
  const bool ownMark = !volume_->IsInProgress() && !volume_->IsDeferredFat() && volume_->MarkInProgress() == ZK_OK;
  remaining_ = total_;
  moved_ = 0;
  ZKRESULT result = ZK_OK;
  while (result == ZK_OK) {
    std::uint32_t movedThisRound = 0;
    // Direct part: every source whose target is free. When they are few (all of them fit the
    // queue with room to spare) and other moves wait, they stay queued and go with the indirect
    // part's batch, so that one step relinks both.
    std::uint32_t position = 2;
    std::uint32_t direct = 0;
    std::uint32_t carried = 0;
    // The round's direct copies are synced once, before the round links them.
    UNORDERED_WRITES copies;
    mover_->SetGroupHeldByCaller(true);
    while (result == ZK_OK && direct < kDirectMovesPerRound) {
      const std::uint32_t n = QueueDirectJobs(&position, last);
      if (n == 0) break;
      if (direct == 0 && position > last && remaining_ > n && mover_->GetFreeSlots() > 0) {
        carried = n;
        break;
      }
      FollowRequests(2 * n, direct, direct + n);
      result = mover_->ReadSources();
      if (result == ZK_OK) result = mover_->WriteTemps();
      mover_->Clear();
      direct += n;
      // The copies count as progress before they are relinked at the end of the round.
      if (result == ZK_OK) {
        const std::uint32_t relinked = moved_;
        moved_ += direct;
        result = Report();
        moved_ = relinked;
      }
    }
    mover_->SetGroupHeldByCaller(false);
    if (ZKRESULT r = copies.End(); r != ZK_OK && result == ZK_OK) result = r;
    if (result != ZK_OK) break;
    if (direct > 0) {
      std::vector<MOVE> batch;
      batch.reserve(direct);
      for (std::uint32_t s = movedBmp_->NextSet(2); s != kNoCluster && s <= last; s = movedBmp_->NextSet(s + 1))
        batch.push_back({s, TargetOf(s)});
      result = RelinkBatch(batch, false);
      if (result != ZK_OK) break;
      for (const MOVE& m : batch) {
        SetTarget(m.source, 0);
        movedBmp_->Clear(m.source);
      }
      remaining_ -= static_cast<std::uint32_t>(batch.size());
      moved_ += static_cast<std::uint32_t>(batch.size());
      movedThisRound += static_cast<std::uint32_t>(batch.size());
      DbgPrint("Execute - Clusters Moved Directly = %d (%d remaining)\n", direct, remaining_);
      if ((result = Report()) != ZK_OK) break;
    }
    // Indirect part: chain tails and whole loops through temporaries, with the direct moves carried
    // over (their copies go straight to their targets with the copies to the temporaries).
    if (remaining_ > 0 && direct < mover_->GetCapacity()) {
      std::vector<MOVE> first;  // the batch's first step: direct moves, then sources to temporaries
      if (carried > 0) {
        first.reserve(carried);
        for (std::uint32_t s = movedBmp_->NextSet(2); s != kNoCluster && s <= last; s = movedBmp_->NextSet(s + 1))
          first.push_back({s, TargetOf(s)});
      }
      std::vector<INDIRECT_JOB> jobs;
      const std::uint32_t n = QueueIndirectJobs(last, &jobs);
      const std::uint32_t size = n + static_cast<std::uint32_t>(first.size());
      if (size > 0) {
        FollowRequests(3 * n + 2 * static_cast<std::uint32_t>(first.size()), 0, size);
        result = mover_->ReadSources();
        if (result == ZK_OK) result = mover_->WriteTemps();
        std::vector<MOVE> toTarget;
        for (const INDIRECT_JOB& j : jobs) {
          first.push_back({j.source, j.temporary});
          toTarget.push_back({j.temporary, j.target});
        }
        if (result == ZK_OK) result = RelinkBatch(first, n > 0);
        if (result == ZK_OK) {
          for (const MOVE& m : first) {
            const std::uint32_t source = m.source;
            SetTarget(source, 0);
            movedBmp_->Clear(source);
          }
          remaining_ -= size;
          if (n > 0) result = mover_->WriteTargets();
        }
        if (result == ZK_OK && n > 0) result = RelinkBatch(toTarget, false);
        mover_->Clear();
        if (result != ZK_OK) break;
        moved_ += size;
        movedThisRound += size;
        DbgPrint("Execute - Clusters Moved Indirectly = %d, directly with them %d (%d remaining)\n", n, size - n,
                 remaining_);
        if ((result = Report()) != ZK_OK) break;
      }
    }
    if (remaining_ > 0 && movedThisRound == 0) {
      DbgPrint("Execute - There are %d entries still in the move map\n", remaining_);
      result = ERR_CLUSTERS_NOT_MOVED;
      break;
    }
    if (remaining_ == 0) {
      if (brokenLoopTable_.empty()) break;
      // Broken loops finish from their temporaries, whose final targets are free by now.
      for (auto it = brokenLoopTable_.rbegin(); it != brokenLoopTable_.rend(); ++it) {
        SetTarget(it->source, it->target);
        ++remaining_;
      }
      brokenLoopTable_.clear();
    }
  }
  if (result == ERR_USER_CANCELLED) DbgPrint("Execute cancelled with %d out of %d clusters moved\n", moved_, total_);
  SyncMap();
  // Whatever was changed is written, also after a failure.
  ZKRESULT finish = ZK_OK;
  if (info->fat->IsModified()) finish = volume_->FlushFat();
  if (FAT_DIR_BLOCKS* tree = volume_->GetDirTree())
    if (ZKRESULT r = tree->WriteDirectory(false, false); r != ZK_OK && finish == ZK_OK) finish = r;
  if (ownCritical) volume_->EndCriticalWrite();
  if (ownMark && !volume_->KeepsMarkAfterMove())
    if (ZKRESULT r = volume_->RestorePartitionType(); r != ZK_OK && finish == ZK_OK) finish = r;
  EndInnerLevel();
  if (result == ZK_OK) result = finish;
  if (result == ZK_OK) progress.Done();
  return result;
}

ZKRESULT EXECUTOR_FAT::ExecuteInPlace(MOVE_MAP* map) {
  if (!volume_ || !map) return ERR_INVALID_PARAMETER;
  FAT_INFO* info = volume_->GetFatInfo();
  if (!info || !info->fat) return ERR_INVALID_PARAMETER;
  moveMap_ = map;
  const std::uint32_t last = volume_->GetLastCluster();
  const std::uint32_t limit = std::min(last, map->GetValidClusters() - 1);
  total_ = map->CountUsedClusters(2, limit);
  BuildTargets();
  DbgPrint("ExecuteInPlace - Total Clusters to be Relinked = %d\n", total_);
  if (total_ == 0) return ZK_OK;
  FAT_BLOCKS* fat = info->fat;
  if (!fat->IsFatInMemory())
    if (ZKRESULT r = volume_->ReadFat()) return r;
  // The data are at the targets already: a target must hold nothing the FAT knows of, and no
  // target may be another move's source (its data would have been overwritten).
  std::vector<MOVE> batch;
  batch.reserve(total_);
  FLAT_BITS dest;
  if (!dest.Create(last + 1)) return ERR_OUT_OF_MEMORY;
  for (std::uint32_t s = map->GetNextUsedCluster(2); s != kNoCluster && s <= limit; s = map->GetNextUsedCluster(s + 1)) {
    const std::uint32_t t = TargetOf(s);
    if (!fat->IsUsed(s) || fat->GetNextCluster(s) == FAT_BAD) {
      DbgPrint("ExecuteInPlace - Cluster %d scheduled to be relinked is free or bad\n", s);
      return ERR_MOVE_PLAN_INVALID;
    }
    if (t < 2 || t > last || fat->IsUsed(t) || Planned(t) || dest.IsSet(t)) {
      DbgPrint("ExecuteInPlace - Cluster %d cannot take the data of cluster %d\n", t, s);
      return ERR_MOVE_PLAN_INVALID;
    }
    dest.Set(t);
    batch.push_back({s, t});
  }

  PROGRESS progress;
  PROGRESS_RESET reset{&progress_};
  if (ZKRESULT r = BeginMove(&progress, 50, last)) return r;
  for (const MOVE& m : batch) movedBmp_->Set(m.source);

  // One batch: the moved directory clusters all take their new numbers in the tree before any
  // entry is written, so that no entry is written into a directory sector at its old place.
  const bool ownCritical = !volume_->IsCriticalWrite();
  if (ownCritical) volume_->BeginCriticalWrite();
  ZKRESULT result = RelinkBatch(batch, false);
  if (result == ZK_OK) {
    for (const MOVE& m : batch) {
      SetTarget(m.source, 0);
      movedBmp_->Clear(m.source);
    }
    moved_ = total_;
    remaining_ = 0;
  }
  SyncMap();
  ZKRESULT finish = ZK_OK;
  if (fat->IsModified()) finish = volume_->FlushFat();
  if (FAT_DIR_BLOCKS* tree = volume_->GetDirTree())
    if (ZKRESULT r = tree->WriteDirectory(false, false); r != ZK_OK && finish == ZK_OK) finish = r;
  if (ownCritical) volume_->EndCriticalWrite();
  if (result == ZK_OK) result = finish;
  if (result == ZK_OK) result = Report();
  if (result == ZK_OK) progress.Done();
  return result;
}

ZKRESULT EXECUTOR_FAT::CheckMapIntegrity(std::uint32_t last) {
  if (!mover_) {
    DbgPrint("EXECUTOR_FAT::CheckMapIntegrity - mMover is NULL.\n");
    return ERR_INVALID_PARAMETER;
  }
  if (!moveMap_) {
    DbgPrint("EXECUTOR_FAT::CheckMapIntegrity - moveMap is NULL.\n");
    return ERR_INVALID_PARAMETER;
  }
  FAT_BLOCKS* fat = volume_->GetFatInfo()->fat;
  const std::uint32_t limit = std::min(last, moveMap_->GetValidClusters() - 1);
  FLAT_BITS dest;
  if (!dest.Create(last + 1)) return ERR_OUT_OF_MEMORY;
  // The walks below follow chains across the whole map: on a copy of the moves (sources in
  // ascending order) they cost a search each, not a visit of another block of the map.
  std::vector<MOVE> moves;
  std::uint32_t budget = 0;
  if (QueryMemoryBudget(&budget) != ZK_OK) budget = 0;
  bool copied = target_.empty() && total_ <= kPredecessorLimit && std::uint64_t{total_} * sizeof(MOVE) <= budget / 4;
  if (copied) {
    try {
      moves.reserve(total_);
    } catch (const std::bad_alloc&) {
      copied = false;
    }
  }
  for (std::uint32_t s = NextPlanned(2, limit); s != kNoCluster; s = NextPlanned(s + 1, limit)) {
    const std::uint32_t t = TargetOf(s);
    if (!fat->IsUsed(s) || fat->GetNextCluster(s) == FAT_BAD) {
      DbgPrint("CheckMapIntegrity - Cluster %d scheduled to be moved (it is a free cluster)\n", s);
      return ERR_MOVE_PLAN_INVALID;
    }
    if (t < 2 || t > last) {
      DbgPrint("CheckMapIntegrity - Cluster %d scheduled to be moved beyond last cluster\n", s);
      return ERR_MOVE_PLAN_INVALID;
    }
    if (dest.IsSet(t)) {
      DbgPrint("CheckMapIntegrity - Cluster %d is destination for more than one move\n", t);
      return ERR_MOVE_PLAN_INVALID;
    }
    if (fat->IsUsed(t) && !Planned(t)) {
      DbgPrint("CheckMapIntegrity - Target cluster %d is occupied and is not scheduled for a move\n", t);
      return ERR_MOVE_PLAN_INVALID;
    }
    dest.Set(t);
    if (copied && moves.size() < total_) moves.push_back({s, t});
  }
  copied = copied && moves.size() == total_;
  // The target of a planned move; 0 when x is not a source.
  auto next = [&](std::uint32_t x) -> std::uint32_t {
    if (!copied) return Planned(x) ? TargetOf(x) : 0;
    auto it = std::lower_bound(moves.begin(), moves.end(), x, [](const MOVE& m, std::uint32_t v) { return m.source < v; });
    return it != moves.end() && it->source == x ? it->target : 0;
  };
  // Move chains from their heads (sources that are nobody's destination), each walked once: the
  // heads are all found before a walk clears the marks of the sources it passes.
  std::vector<std::uint32_t> heads;
  for (std::uint32_t s = NextPlanned(2, limit); s != kNoCluster; s = NextPlanned(s + 1, limit))
    if (!dest.IsSet(s)) heads.push_back(s);
  longestChain_ = 0;
  for (const std::uint32_t s : heads) {
    std::uint32_t length = 0;
    for (std::uint32_t x = s, t = next(x); t != 0 && length <= total_; t = next(x), ++length) {
      dest.Clear(t);
      x = t;
    }
    longestChain_ = std::max(longestChain_, length);
  }
  // What is still a destination lies on a loop.
  std::uint32_t loops = 0;
  longestLoop_ = 0;
  for (std::uint32_t c = dest.NextSet(2); c != kNoCluster && c <= last; c = dest.NextSet(c + 1)) {
    std::uint32_t length = 0;
    std::uint32_t x = c;
    do {
      const std::uint32_t t = next(x);
      dest.Clear(t);
      x = t;
      ++length;
    } while (x != c && x != 0 && length <= total_);
    ++loops;
    if (length <= mover_->GetFreeSlots()) {
      longestLoop_ = std::max(longestLoop_, length);
      continue;
    }
    // Longer than the queue: one of its moves goes to a temporary first.
    if (!tempClustBmp_)
      if (ZKRESULT r = BuildTempClusters(last)) return r;
    const std::uint32_t temporary = NextTempCluster(2);
    if (temporary == kNoCluster) {
      DbgPrint("CheckMapIntegrity - No temp clusts available to break looping move chain\n");
      return ERR_MOVE_PLAN_INVALID;
    }
    if (brokenLoopTable_.size() + 1 >= kMaxBrokenLoops) {
      DbgPrint("CheckMapIntegrity - Too many looping move chains found\n");
      return ERR_MOVE_PLAN_INVALID;
    }
    tempClustBmp_->ClearBit(temporary);
    brokenLoopTable_.push_back({temporary, TargetOf(c)});
    SetTarget(c, temporary);
    ++brokenLoops_;
  }
  if (loops) DbgPrint("CheckMapIntegrity - Move map contains %d looping chains\n", loops);
  return ZK_OK;
}

std::uint32_t EXECUTOR_FAT::QueueDirectJobs(std::uint32_t* position, std::uint32_t last) {
  if (!mover_) {
    DbgPrint("EXECUTOR_FAT::QueueDirectJobs - mMover is NULL.\n");
    return 0;
  }
  if (!movedBmp_) {
    DbgPrint("EXECUTOR_FAT::QueueDirectJobs - movedBmp is NULL.\n");
    return 0;
  }
  FAT_BLOCKS* fat = volume_->GetFatInfo()->fat;
  const std::uint32_t limit = std::min(last, moveMap_->GetValidClusters() - 1);
  std::uint32_t n = 0;
  for (std::uint32_t s = NextPlanned(*position, limit); s != kNoCluster; s = NextPlanned(s + 1, limit)) {
    if (movedBmp_->IsSet(s)) continue;
    const std::uint32_t t = TargetOf(s);
    if (fat->IsUsed(t)) continue;
    // The copy is written with the temporaries' (its target is free now).
    if (!mover_->Push(volume_->ClusterToSector(s), 0, volume_->ClusterToSector(t))) {
      *position = s;
      return n;
    }
    movedBmp_->Set(s);
    ++n;
  }
  *position = last + 1;
  return n;
}

ZKRESULT EXECUTOR_FAT::BuildTempClusters(std::uint32_t last) {
  FAT_BLOCKS* fat = volume_->GetFatInfo()->fat;
  delete tempClustBmp_;
  tempClustBmp_ = new Bitmap;
  if (!tempClustBmp_ || tempClustBmp_->Create(last + 1, 0) != ZK_OK) return ERR_OUT_OF_MEMORY;
  // Free clusters that no planned move names and no pending relocation holds.
  for (std::uint32_t c = 2; c <= last; ++c)
    if (!fat->IsUsed(c) && !fat->IsReserved(c)) tempClustBmp_->SetBit(c);
  const std::uint32_t limit = std::min(last, moveMap_->GetValidClusters() - 1);
  for (std::uint32_t s = NextPlanned(2, limit); s != kNoCluster; s = NextPlanned(s + 1, limit)) {
    tempClustBmp_->ClearBit(s);
    tempClustBmp_->ClearBit(TargetOf(s));
  }
  for (const MOVE& m : brokenLoopTable_) tempClustBmp_->ClearBit(m.target);
  return ZK_OK;
}

std::uint32_t EXECUTOR_FAT::CountTempClusters(std::uint32_t last) {
  if (!tempClustBmp_ && BuildTempClusters(last) != ZK_OK) return 0;
  return tempClustBmp_->CountSet(2, last, 0xFFFFFFFF);
}

std::uint32_t EXECUTOR_FAT::NextTempCluster(std::uint32_t cluster) {
  if (!tempClustBmp_) return kNoCluster;
  const std::uint32_t c = tempClustBmp_->GetNextSet(cluster + 1);
  return c == BITMAP_NONE || c >= tempClustBmp_->GetValidBits() ? kNoCluster : c;
}

std::uint32_t EXECUTOR_FAT::QueueIndirectJobs(std::uint32_t last, std::vector<INDIRECT_JOB>* jobs) {
  if (!mover_) {
    DbgPrint("EXECUTOR_FAT::QueueIndirectJobs - mMover is NULL.\n");
    return 0;
  }
  if (!movedBmp_) {
    DbgPrint("EXECUTOR_FAT::QueueIndirectJobs - movedBmp is NULL.\n");
    return 0;
  }
  if (!moveMap_ || !jobs) {
    DbgPrint("EXECUTOR_FAT::QueueIndirectJobs - moveMap is NULL.\n");
    return 0;
  }
  jobs->clear();
  std::uint32_t budget = std::min(mover_->GetFreeSlots(), CountTempClusters(last));
  std::uint32_t temporary = 1;
  const std::uint32_t limit = std::min(last, moveMap_->GetValidClusters() - 1);
  auto queue = [&](std::uint32_t g) -> bool {
    const std::uint32_t d = NextTempCluster(temporary);
    if (d == kNoCluster) return false;
    const std::uint32_t h = TargetOf(g);
    if (!mover_->Push(volume_->ClusterToSector(g), volume_->ClusterToSector(h), volume_->ClusterToSector(d)))
      return false;
    temporary = d;
    jobs->push_back({g, d, h});
    movedBmp_->Set(g);
    --budget;
    return true;
  };
  // First the highest sources down, each whose target is free or queued already: where files
  // shift up by a few clusters (a cluster alignment), their move chains interleave, and this takes
  // the top of all of them together, so that the batch reads, writes and relinks adjacent clusters.
  // A source whose target waits for another move is passed over, and so are the moves before it.
  std::uint32_t passed = 0;
  const std::uint32_t passLimit = std::max<std::uint32_t>(budget, 64) * 4;
  for (std::uint32_t c = PrevPlanned(limit + 1); c != kNoCluster && budget > 0; c = PrevPlanned(c)) {
    if (movedBmp_->IsSet(c)) continue;
    const std::uint32_t h = TargetOf(c);
    if (Planned(h) && !movedBmp_->IsSet(h)) {
      if (++passed > passLimit) break;
      continue;
    }
    if (!queue(c)) return static_cast<std::uint32_t>(jobs->size());
  }
  // Then chain tails and whole loops from the lowest source up.
  for (std::uint32_t c = NextPlanned(2, limit); c != kNoCluster && budget > 0; c = NextPlanned(c + 1, limit)) {
    if (movedBmp_->IsSet(c)) continue;
    // Forward to the end of c's move chain, or around its loop.
    std::uint32_t g = c;
    std::uint32_t length = 1;
    bool loop = false;
    for (;;) {
      const std::uint32_t h = TargetOf(g);
      if (!Planned(h) || movedBmp_->IsSet(h)) break;
      if (h == c) {
        loop = true;
        break;
      }
      g = h;
      if (++length > remaining_) return static_cast<std::uint32_t>(jobs->size());  // a damaged map
    }
    if (loop) {
      // A loop goes whole or not at all: part of one would overwrite data not yet read.
      if (length > budget) continue;
      std::uint32_t x = c;
      do {
        if (!queue(x)) return static_cast<std::uint32_t>(jobs->size());
        x = TargetOf(x);
      } while (x != c);
      continue;
    }
    // A chain: its last moves (ending at a cluster that is free or read in this batch).
    std::vector<std::uint32_t> tail{g};
    for (std::uint32_t x = g; tail.size() < budget;) {
      const std::uint32_t p = moveMap_->GetPreviousCluster(x);
      if (p < 2 || !Planned(p) || movedBmp_->IsSet(p) || TargetOf(p) != x) break;
      tail.push_back(p);
      x = p;
    }
    for (std::uint32_t x : tail)
      if (!queue(x)) return static_cast<std::uint32_t>(jobs->size());
  }
  return static_cast<std::uint32_t>(jobs->size());
}


void EXECUTOR_FAT::BuildPredecessors() {
  predecessor_.clear();
  const FAT_INFO* info = volume_->GetFatInfo();
  const std::uint32_t limit = info->fat->GetValidClusters();
  if (limit > kPredecessorLimit) return;
  predecessor_.assign(limit, 0);
  const std::uint32_t last = volume_->GetLastCluster();
  info->fat->ForEachUsedEntry(2, last, [&](std::uint32_t c, std::uint32_t next) {
    if (next >= 2 && next < limit) predecessor_[next] = c;
  });
}

std::uint32_t EXECUTOR_FAT::PredecessorOf(std::uint32_t c) {
  if (predecessor_.empty()) return volume_->GetFatInfo()->fat->GetPreviousCluster(c);
  return c < predecessor_.size() ? predecessor_[c] : 0;
}

// FAT[from] = to, with the predecessors following.
void EXECUTOR_FAT::Link(std::uint32_t from, std::uint32_t to) {
  FAT_BLOCKS* fat = volume_->GetFatInfo()->fat;
  if (!predecessor_.empty()) {
    const std::uint32_t old = fat->GetNextCluster(from);
    if (old >= 2 && old < predecessor_.size() && predecessor_[old] == from) predecessor_[old] = 0;
    if (to >= 2 && to < predecessor_.size()) predecessor_[to] = from;
  }
  fat->SetNextCluster(from, to, 0);
}

std::size_t EXECUTOR_FAT::BatchPosition(std::uint32_t c) const {
  if (!batchSlot_.empty()) return c < batchSlot_.size() && batchSlot_[c] ? batchSlot_[c] - 1 : kNotInBatch;
  const auto it = batchMap_.find(c);
  return it != batchMap_.end() ? it->second : kNotInBatch;
}

ZKRESULT EXECUTOR_FAT::RelinkBatch(const std::vector<MOVE>& batch, bool tempPass) {
  if (batch.empty()) return ZK_OK;
  // The batch's sources by cluster: a flat array beside the predecessors where they are kept.
  const std::uint32_t clusters = volume_->GetFatInfo()->fat->GetValidClusters();
  batchMap_.clear();
  bool flat = !predecessor_.empty();
  if (!flat) {
    batchSlot_.clear();
  } else if (batchSlot_.size() != clusters) {
    try {
      batchSlot_.assign(clusters, 0);
    } catch (const std::bad_alloc&) {
      batchSlot_.clear();
      flat = false;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::uint32_t s = batch[i].source;
    if (flat && s < clusters) batchSlot_[s] = static_cast<std::uint32_t>(i + 1);
    else if (!flat) batchMap_.emplace(s, i);
  }
  // The batch's FAT and entry writes are one step: a cut leaves the chains as they were (the copies
  // in clusters nothing names) or as the batch makes them.
  const ZKRESULT r = volume_->WriteAsOneStep([&] { return RelinkBatchWrites(batch, tempPass); },
                                             [&](std::uint32_t c) { return BatchPosition(c) != kNotInBatch; });
  batchMap_.clear();
  for (const MOVE& m : batch)
    if (m.source < batchSlot_.size()) batchSlot_[m.source] = 0;
  return r;
}

ZKRESULT EXECUTOR_FAT::RelinkBatchWrites(const std::vector<MOVE>& batch, bool tempPass) {
  FAT_BLOCKS* fat = volume_->GetFatInfo()->fat;
  struct FACTS {
    std::uint32_t next = 0, previous = 0;
    bool head = false;
    std::int8_t keep = -1;  // -1 unknown; 1: an old chain still reads through it until the entries change
  };
  std::vector<FACTS> facts(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    facts[i].next = fat->GetNextCluster(batch[i].source);
    facts[i].previous = PredecessorOf(batch[i].source);
    facts[i].head = facts[i].previous == 0;
  }
  // A source stays linked until the entries change when its old chain is still read from a
  // moved head: it is a head, or its predecessor moved with it and stays.
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    path.clear();
    std::size_t k = i;
    std::int8_t value = 0;
    for (;;) {
      if (facts[k].keep >= 0) {
        value = facts[k].keep;
        break;
      }
      if (facts[k].head) {
        value = 1;
        facts[k].keep = 1;
        break;
      }
      const std::size_t at = BatchPosition(facts[k].previous);
      if (at == kNotInBatch || path.size() > batch.size()) {
        value = 0;
        facts[k].keep = 0;
        break;
      }
      path.push_back(k);
      k = at;
    }
    for (std::size_t p : path) facts[p].keep = value;
  }
  // 2. The copies join the chains: FAT[t] = FAT[s] (a link into another moved cluster goes to
  // its target), the predecessor points at t, and sources no old chain needs are freed.
  std::vector<MOVE> heads;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::uint32_t next = facts[i].next;
    if (const std::size_t at = BatchPosition(next); at != kNotInBatch) next = batch[at].target;
    fat->SetNextCluster(batch[i].target, next, facts[i].head ? 1 : 0);
    if (next >= 2 && next < predecessor_.size()) predecessor_[next] = batch[i].target;
    if (facts[i].head) heads.push_back(batch[i]);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (facts[i].head || BatchPosition(facts[i].previous) != kNotInBatch) continue;
    Link(facts[i].previous, batch[i].target);
  }
  bool keptAny = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (facts[i].keep == 1) {
      keptAny = true;
      continue;
    }
    Link(batch[i].source, 0);
  }
  if (ZKRESULT r = volume_->FlushFat()) return r;
  // 3. Entries and the boot sector name the targets.
  if (ZKRESULT r = FixDirectories(heads, batch, tempPass)) return r;
  // 4. Only now are the clusters the old entries named free.
  if (keptAny) {
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (facts[i].keep == 1) Link(batch[i].source, 0);
    if (ZKRESULT r = volume_->FlushFat()) return r;
  }
  return ZK_OK;
}

ZKRESULT EXECUTOR_FAT::FixDirectories(const std::vector<MOVE>& heads, const std::vector<MOVE>& batch, bool tempPass) {
  if (!movedBmp_) {
    DbgPrint("EXECUTOR_FAT::FixDirectories - movedBmp is NULL.\n");
    return ZK_OK;
  }
  FAT_DIR_BLOCKS* tree = volume_->GetDirTree();
  if (!tree) return ZK_OK;
  ZKRESULT failure = ZK_OK;
  // The tree's copies of moved directory clusters take their new sector numbers (the data are
  // already there on disk).
  if (const Bitmap* dirs = tree->GetDirClusterMap()) {
    for (const MOVE& m : batch) {
      if (!dirs->IsSet(m.source)) continue;
      if (ZKRESULT r = tree->MoveDirectoryCluster(m.source, m.target, false, false, true, nullptr)) {
        DbgPrint("FixDirectories - directory cluster %d could not follow to %d (%d)\n", m.source, m.target, r);
        failure = r;
      }
    }
  }
  if (failure != ZK_OK) return failure;
  const bool fat32 = volume_->GetFatType() == 3;
  std::vector<FAT_DIR_BLOCKS::LOCATION> places;
  for (const MOVE& h : heads) {
    if (fat32 && h.source == volume_->GetRootCluster()) {
      volume_->SetRootCluster(h.target);
      if (ZKRESULT r = volume_->WriteBootSector(0)) return r;
      continue;
    }
    const ZKRESULT r = tree->UpdateStartingCluster(h.source, h.target, false, false, &places);
    if (r != ZK_OK) {
      DbgPrint("FixDirectories - start cluster %d could not change to %d (%d)\n", h.source, h.target, r);
      return r;
    }
    if (tempPass) UpdateQueueMemory(h.source, h.target, places);
    if (ZKRESULT w = WriteChangedEntries(h.target, places)) return w;
  }
  return ZK_OK;
}

// Writes the sectors of the entries that now name `target`, in the order that keeps every view
// of a moved directory readable: its own "." entry (inside the copy, which no entry names yet),
// then the entries that name it from its parent, then the ".." entries of its subdirectories.
ZKRESULT EXECUTOR_FAT::WriteChangedEntries(std::uint32_t target, const std::vector<FAT_DIR_BLOCKS::LOCATION>& places) {
  FAT_DIR_BLOCKS* tree = volume_->GetDirTree();
  const std::uint32_t first = volume_->ClusterToSector(target);
  const std::uint32_t sectors = volume_->GetSectorsPerCluster();
  std::vector<std::pair<int, std::uint32_t>> order;
  std::uint8_t sector[512];
  for (const FAT_DIR_BLOCKS::LOCATION& at : places) {
    int rank = 1;
    if (at.block >= first && at.block < first + sectors) {
      rank = 0;
    } else if (tree->GetBlockData(at.block, sector, sizeof(sector)) == ZK_OK && at.index < kDirEntriesPerSector) {
      const auto& e = *reinterpret_cast<const FAT_DIR_ENTRY*>(sector + at.index * kDirEntryBytes);
      if (EntryIsDot(e)) rank = 2;
    }
    order.push_back({rank, at.block});
  }
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end(),
                          [](const auto& a, const auto& b) { return a.second == b.second; }),
              order.end());
  std::vector<std::uint32_t> written;
  for (const auto& [rank, block] : order) {
    if (std::find(written.begin(), written.end(), block) != written.end()) continue;
    written.push_back(block);
    if (ZKRESULT r = tree->GetBlockData(block, sector, sizeof(sector))) return r;
    if (ZKRESULT r = volume_->WriteSectors(sector, block, 1)) return r;
    BLOCK_DESCRIPTOR* d = nullptr;
    if (tree->FindBlock(block, &d) == ZK_OK) d->flags &= static_cast<std::uint16_t>(~BLOCK_MODIFIED);
  }
  return ZK_OK;
}

void EXECUTOR_FAT::UpdateQueueMemory(std::uint32_t oldStart, std::uint32_t newStart,
                                     const std::vector<FAT_DIR_BLOCKS::LOCATION>& places) {
  if (!mover_) {
    DbgPrint("EXECUTOR_FAT::UpdateQueueMemory - mMover is NULL.\n");
    return;
  }
  const bool fat32 = volume_->GetFatType() == 3;
  for (const FAT_DIR_BLOCKS::LOCATION& at : places) {
    if (at.index >= kDirEntriesPerSector) {
      DbgPrint("UpdateQueueMemory: Invalid index into sector %d\n", at.block);
      continue;
    }
    const std::uint32_t cluster = volume_->SectorToCluster(at.block);
    if (cluster < 2) continue;  // a FAT12/16 root sector is never in flight
    const std::uint32_t first = volume_->ClusterToSector(cluster);
    std::uint8_t* sector = mover_->FindQueuedSector(first, at.block - first);
    if (!sector) continue;
    auto& e = *reinterpret_cast<FAT_DIR_ENTRY*>(sector + at.index * kDirEntryBytes);
    const bool matches = fat32 ? EntryStartCluster(e, true) == oldStart : EntryLowWord(e) == (oldStart & 0xFFFF);
    if (!matches) {
      DbgPrint("UpdateQueueMemory: Directory Entry mismatch\n");
      continue;
    }
    SetEntryStartCluster(e, newStart, fat32);
  }
}
