// The driver of a FAT geometry change: target layout, relocation of the data out of the areas the
// new layout takes, growth of the partition, the switch, and the partition's new size and type.
#include <algorithm>
#include <memory>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "disk/switch_journal.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_resize.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/partition_limits.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kPartitionResized = 9;
constexpr std::uint32_t kTestSectorsText = 427;
constexpr std::uint32_t kEaText = 424;
constexpr std::uint32_t kMaxPhaseCounters = 128;

// The table type of a FAT partition after a change of size or family: the LBA form stays when the
// partition had it (or ends beyond the cylinder-1024 limit as a primary), hidden stays hidden.
std::uint8_t TypeByteAfterChange(const PI* pi, std::uint8_t before, const FAT_INFO* info) {
  const bool hidden = IsHiddenType(before);
  // The visible form of a hidden FAT type (GetHiddenType only hides).
  std::uint8_t plain = before;
  switch (before) {
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E: plain = static_cast<std::uint8_t>(before - 0x10); break;
    default: break;
  }
  const bool primary = (pi->flags & PI_FLAG_LOGICAL) == 0;
  const bool beyond = pi->disk && std::uint64_t{pi->startSector} + pi->sectorCount > pi->disk->chsLimitSectors;
  const bool lba = plain == 0x0C || plain == 0x0E || (beyond && primary);
  std::uint8_t type;
  if (info->fatType == FAT_TYPE_32) type = lba ? 0x0C : 0x0B;
  else if (lba) type = 0x0E;
  else if (info->fatType == FAT_TYPE_12) type = 0x01;
  else type = info->totalSectors < 0x10000 ? 0x04 : 0x06;
  return GetHiddenType(type, hidden);
}

bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::uint32_t FAT_FILESYSTEM::FindBestClusterPhase(std::uint32_t newSpc) {
  const std::uint32_t oldSpc = GetSectorsPerCluster();
  if (!info_ || !info_->fat || oldSpc == 0 || newSpc <= oldSpc) return 0;
  const std::uint32_t merge = std::min(newSpc / oldSpc, kMaxPhaseCounters);
  FAT_BLOCKS* fat = info_->fat;
  const std::uint32_t last = GetLastCluster();
  const std::uint32_t count = GetClusterCount();
  std::uint64_t counters[kMaxPhaseCounters] = {};
  for (std::uint32_t s = fat->GetNextChainStart(2); s != kNoCluster && s <= last; s = fat->GetNextChainStart(s + 1)) {
    if (!fat->IsUsed(s) || fat->GetNextCluster(s) == FAT_BAD) continue;
    std::uint32_t c = s;
    std::uint32_t steps = 0;
    while (c >= 2 && c <= last && steps <= count) {
      const std::uint32_t phase = (c - 2) % merge;
      const bool counted = (c - phase - 2) / merge < (count - std::min(count, phase)) / merge;
      if (counted) ++counters[phase];
      // The rest of the group: chain clusters that follow c on the grid count for its phase.
      std::uint32_t at = c;
      std::uint32_t next = fat->GetNextCluster(at);
      for (std::uint32_t i = 1; i < merge && next >= 2 && next <= last; ++i) {
        if (counted && next == c + i) ++counters[phase];
        at = next;
        next = fat->GetNextCluster(at);
        ++steps;
      }
      c = next;
      ++steps;
    }
  }
  std::uint32_t best = 0;
  for (std::uint32_t p = 1; p < std::min<std::uint32_t>(merge, 64); ++p)
    if (counters[p] > counters[best]) best = p;
  return best;
}

ZKRESULT FAT_FILESYSTEM::GrowBeforeRelocation(std::uint32_t newSize) {
  PI* pi = GetPI();
  if (!pi || !info_ || !info_->fat || !deferredFat_) return ERR_INVALID_PARAMETER;
  if (newSize <= GetTotalSectors()) return ZK_OK;
  if (newSize > pi->sectorCount)
    if (ZKRESULT r = SetPartitionSize(pi, newSize)) return r;
  // The present layout counted over the larger size, no further than its FAT family can number.
  const std::uint32_t largest = info_->fatType == FAT_TYPE_12 ? 4084 : info_->fatType == FAT_TYPE_16 ? 65524 : 0x0FFFFFF4;
  const std::uint32_t first = GetFirstDataSector();
  const std::uint32_t count = std::min((newSize - first) / GetSectorsPerCluster(), largest);
  DbgPrint("ChangeGeometry: the deferred volume grows first, to %lu sectors (%lu clusters)\n", newSize, count);
  if (count + 2 > info_->fat->GetValidClusters())
    if (ZKRESULT r = info_->fat->GrowFat(count + 2 - info_->fat->GetValidClusters())) return r;
  info_->clusterCount = std::max(info_->clusterCount, count);
  info_->totalSectors = newSize;
  if (dirTree_)
    if (ZKRESULT r = dirTree_->SetVolumeSize(newSize)) return r;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::ChangeGeometry(FAT_LIMITS* limits, std::uint32_t testFlag) {
  if (!limits) return ERR_INVALID_PARAMETER;
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = InitIfNeeded()) return r;
  const std::uint32_t bps = GetBytesPerSector();
  const std::uint32_t newSpc = bps ? limits->GetClusterSize() / bps : 0;
  if (!PowerOfTwo(newSpc) || newSpc > 128) return ERR_INVALID_PARAMETER;
  const std::uint32_t newSize = limits->GetSize();
  const std::uint32_t oldPartitionSize = pi->sectorCount;
  const std::uint32_t oldSpc = GetSectorsPerCluster();
  const std::uint32_t oldFirstData = GetFirstDataSector();
  const bool fromFat32 = GetFatType() == FAT_TYPE_32;
  const bool toFat32 = limits->GetFatType() == FAT_LIMITS_FAT32;
  const bool conversion = fromFat32 != toFat32;
  PROGRESS progress;
  const FAT_INFO* before = info_;
  bool locked = false;
  bool eaCopy = false;  // a re-laid copy of the attribute file waits for the switch
  std::unique_ptr<BAD_SECT_LIST> bad;
  FAT_RELOCATION relocation;  // runs copied into the added area, named by the switch

  const ZKRESULT result = [&]() -> ZKRESULT {
    // On FAT12/16 the high word of an entry is an OS/2 attribute handle; the deferred mode of a
    // restored volume drops them (the restore carries no attribute file).
    if (deferredFat_ && GetFatType() == FAT_TYPE_16)
      if (ZKRESULT r = ClearEaHandles()) return r;
    const std::uint32_t phase = newSpc > oldSpc ? FindBestClusterPhase(newSpc) : 0;

    // The target layout; nothing has changed when it fails.
    auto target = std::make_unique<FAT_INFO>();
    std::uint32_t reserved = GetReservedSectors();
    if (toFat32 && !fromFat32) reserved = std::max<std::uint32_t>(reserved, 32);
    if (!toFat32 && fromFat32) reserved = 1;
    std::uint32_t rootEntries = 0;
    if (!toFat32) {
      CountRootEntries(&rootEntries, 0);
      // A FAT12/16 root keeps at least its entry count, so that no entry has to move.
      if (!fromFat32) rootEntries = std::max(rootEntries, GetRootEntries());
      const std::uint32_t asked = limits->GetRootEntries();
      if (!conversion && newSize == pi->sectorCount && newSpc == oldSpc && asked > rootEntries) rootEntries = asked;
    }
    const std::uint32_t anchor = oldSpc * phase + oldFirstData;
    if (ZKRESULT r = BuildFatGeometry(target.get(), reserved, bps, newSize, newSpc, anchor, GetFatCount(), rootEntries,
                                      toFat32, false)) {
      DbgPrint("ChangeGeometry: no layout of %lu sectors with %lu sectors per cluster (%lu)\n", newSize, newSpc, r);
      return r;
    }
    target->hiddenSectors = info_->hiddenSectors;
    target->serial = info_->serial;
    if (fromFat32 && toFat32) {
      target->fsInfoSector = info_->fsInfoSector;
      target->backupBootSector = info_->backupBootSector;
    }
    if ((target->fatType == FAT_TYPE_32) != toFat32) return ERR_FAT_BAD_LAYOUT;
    const std::uint32_t newFirstData = FatInfoFirstDataSector(target.get());
    const std::uint32_t newDataEnd = newFirstData + target->clusterCount * newSpc;
    // The system area may only grow over clusters that can be emptied.
    auto frontBad = [&]() -> bool {
      if (newFirstData <= oldFirstData) return false;
      const std::uint32_t lastFront = SectorToCluster(newFirstData - 1);
      return lastFront >= 2 && FatInfoCountBadClusters(info_, 2, std::min(lastFront, GetLastCluster())) != 0;
    };
    if (frontBad()) return ERR_BAD_CLUSTER_IN_VACATED_AREA;

    if (!pi->fileSystem || !IsLocked()) {
      if (ZKRESULT r = Lock(); r != ZK_OK && r != 29) return r;
      locked = true;
    }
    // A restored volume whose FAT writes wait for the switch grows before its data move: the
    // clusters the growth adds can then take what the new system area displaces (on a full
    // volume there is no other room), as no FAT on disk names them before the new one is written.
    if (deferredFat_ && newSize > GetTotalSectors())
      if (ZKRESULT r = GrowBeforeRelocation(newSize)) return r;
    if (conversion && toFat32 && !(pi->flags & PI_FLAG_LOGICAL)) {
      // The new file's FAT change goes through the step-mark protocol like every other.
      BeginCriticalWrite();
      const ZKRESULT r = WriteAsOneStep([&] { return SaveFat16BootSector(); });
      EndCriticalWrite();
      if (r != ZK_OK) return r;
    }
    // The OS/2 attribute file counts clusters: with another cluster size a re-laid copy of it
    // takes its place after the switch (the file itself stays untouched until then).
    if (newSpc != oldSpc && !toFat32) {
      progress.SetRange(0, 2);
      progress.SetTextId(kEaText);
      BeginCriticalWrite();
      const ZKRESULT r = PrepareEaCopy(newSpc, &eaCopy);
      EndCriticalWrite();
      if (r != ZK_OK) return r;
    }
    if (conversion) {
      if (ZKRESULT r = progress.DisallowCancel()) return r;
      if (ZKRESULT r = MarkInProgress()) return r;
    }

    // Growth: the partition first, then (on request) a read test of what it gained.
    auto grow = [&]() -> ZKRESULT {
      if (newSize <= pi->sectorCount) return ZK_OK;
      if (ZKRESULT r = SetPartitionSize(pi, newSize)) return r;
      if (!testFlag) return ZK_OK;
      bad.reset(new BAD_SECT_LIST);
      if (!bad) return ERR_OUT_OF_MEMORY;
      SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
      const std::uint32_t from = GetTotalSectors();
      return bad->TestSects(range, from, newSize - from, kTestSectorsText, 1000);
    };

    // Relocation: the data leaves what the new system area and the end of the volume take. A
    // move that marks the partition in progress leaves the mark for the switch, rather than giving
    // the type back and taking it again (eight ordered writes, each waiting on the disk).
    KeepMarkAfterMove(true);
    progress.SetRange(2, 60);
    const std::uint32_t regionStart = oldSpc * phase + newFirstData;
    if (newSpc <= oldSpc) {
      delete info_->moveMap;
      info_->moveMap = new MOVE_MAP(GetClusterLimit());
      if (!info_->moveMap) return ERR_OUT_OF_MEMORY;
      ZKRESULT r = info_->moveMap->CreateMap();
      const std::uint32_t last = GetLastCluster();
      const std::uint32_t frontLast = regionStart > oldFirstData ? SectorToCluster(regionStart - 1) : 0;
      const std::uint32_t tailFirst = (newDataEnd - std::min(newDataEnd, oldFirstData)) / oldSpc + 2;
      if (r == ZK_OK && frontLast >= 2) FatInfoReserveClusters(info_, 2, std::min(frontLast, last));
      if (r == ZK_OK && tailFirst <= last) r = PlanRangeEvacuation(tailFirst, last);
      if (r == ZK_OK && frontLast >= 2) {
        if (frontBad()) r = ERR_BAD_CLUSTER_IN_VACATED_AREA;
        else r = PlanRangeEvacuation(2, std::min(frontLast, last));
      }
      FatInfoFreeReservedClusters(info_, 2, last);
      if (r == ZK_OK) {
        BeginCriticalWrite();
        r = ExecuteMoveMap();
        EndCriticalWrite();
      }
      delete info_->moveMap;
      info_->moveMap = nullptr;
      if (r == ZK_OK && ((frontLast >= 2 && CountUsedInRange(2, std::min(frontLast, last)) != 0) ||
                         (tailFirst <= last && CountUsedInRange(tailFirst, last) != 0)))
        r = ERR_CLUSTERS_NOT_MOVED;
      if (r != ZK_OK) return r;
    } else {
      // A volume that grows has room that neither layout uses: the runs that must move are copied
      // there in one group, rather than aligned in place round after round.
      if (!deferredFat_ && newSize > GetTotalSectors()) {
        if (ZKRESULT r = grow()) return r;
        if (!bad || bad->GetCount() == 0)
          if (ZKRESULT r = RelocateRunsIntoGrowth(this, target.get(), phase, regionStart, &relocation)) return r;
      }
      if (relocation.Empty())
        if (ZKRESULT r = AlignClusters(newSpc, phase, regionStart, newDataEnd)) return r;
    }

    progress.SetRange(60, 82);
    if (ZKRESULT r = grow()) return r;
    progress.SetRange(82, 100);
    // A step mark left in entry 0 goes before the switch.
    if (info_->fat->GetNextCluster(0) < kStepMarkLimit) {
      info_->fat->SetNextCluster(0, FAT_EOC, 0);
      // Entry 1 keeps the partition's type while it shows 0x3C.
      const bool keep = inProgressType_ && savedTypeByte_ != kTypeInProgress;
      info_->fat->SetNextCluster(1, keep ? FatTypeRecord(info_->fatType, savedTypeByte_) : 0xFFFFFFFF, 0);
      if (ZKRESULT r = FlushFat()) return r;
    }

    DbgPrint("Changing the cluster size from %d to %d sectors per cluster\r\n", oldSpc, newSpc);
    if (ZKRESULT r = progress.DisallowCancel()) return r;
    if (ZKRESULT r = MarkInProgress()) return r;
    // The new FAT keeps in entry 1 the type the partition takes with the new volume, for a cut
    // between the switch and the type's write.
    {
      const std::uint32_t size = pi->sectorCount;
      pi->sectorCount = newSize;
      typeAfterSwitch_ = savedTypeByte_ == kTypeInProgress ? 0 : TypeByteAfterChange(pi, savedTypeByte_, target.get());
      pi->sectorCount = size;
    }
    std::uint32_t journalHead = 0;
    ZKRESULT r = MigrateGeometry(this, target.release(), bad.get(), &journalHead,
                                 relocation.Empty() ? nullptr : &relocation);
    const std::uint8_t switchedType = typeAfterSwitch_;
    typeAfterSwitch_ = 0;
    if (info_ == before) return r;
    // From the switch on the partition's own type is the one the new volume takes: what marks the
    // work from here (step marks, entry 1, the type sector) keeps that one.
    if (switchedType && inProgressType_) savedTypeByte_ = switchedType;
    if (eaCopy) {
      BeginCriticalWrite();
      const ZKRESULT e = InstallEaCopy();
      EndCriticalWrite();
      if (e == ZK_OK) eaCopy = false;
      else if (r == ZK_OK) r = e;
    }
    // The switch is whole on disk: its journal goes before the entry leaves the in-progress type
    // (a cut between leaves a marked partition with the new volume, which the next open takes).
    if (journalHead)
      if (ZKRESULT e = ClearSwitchJournal(pi->disk, journalHead); e != ZK_OK && r == ZK_OK) r = e;

    // The partition takes the new size, the table type the new family.
    if (pi->sectorCount != newSize) r = SetPartitionSize(pi, newSize);
    const std::uint8_t type = TypeByteAfterChange(pi, inProgressType_ ? savedTypeByte_ : pi->typeByte, info_);
    const std::uint8_t fsCode = info_->fatType == FAT_TYPE_32 ? FS_FAT32 : FS_FAT;
    if (inProgressType_)
      if (ZKRESULT e = WriteTypeSector(type); e != ZK_OK && r == ZK_OK) r = e;
    if (ZKRESULT e = WriteTypeRecord(0); e != ZK_OK && r == ZK_OK) r = e;
    if (ZKRESULT e = SetPartitionType(pi, type, fsCode); e == ZK_OK) inProgressType_ = 0;
    else if (r == ZK_OK) r = e;
    if (ZKRESULT e = UpdateBootSectorFiles(); e != ZK_OK && r == ZK_OK) r = e;
    std::uint32_t reboot = 0;
    (void)NotifyPartitionChanged(kPartitionResized, pi, &reboot, pi->startSector, pi->startSector);
    // The partition's counts.
    const std::uint32_t used = CountUsedClusters();
    const std::uint64_t inUse = std::uint64_t{used} * newSpc + GetFirstDataSector();
    pi->freeSectors = GetTotalSectors() > inUse ? static_cast<std::uint32_t>(GetTotalSectors() - inUse) : 0;
    pi->usedSectors = pi->sectorCount > pi->freeSectors ? pi->sectorCount - pi->freeSectors : 0;
    pi->fileSystemSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(inUse, 0xFFFFFFFFu));
    return r;
  }();

  KeepMarkAfterMove(false);
  // Nothing of the new geometry written: the partition keeps its size and its type.
  if (info_ == before) {
    // The copy of the attribute file is of no use to the old geometry.
    if (eaCopy) {
      BeginCriticalWrite();
      (void)FileDelete("\\^DATA.MAG", FAT_MASK_ANY);
      EndCriticalWrite();
    }
    if (pi->sectorCount != oldPartitionSize) (void)SetPartitionSize(pi, oldPartitionSize);
    (void)RestorePartitionType();
  }
  if (locked) (void)Unlock(0);
  if ((pi->flags & PI_FLAG_ACTIVE) && !(pi->flags & PI_FLAG_LOGICAL) && info_ != before) MarkRebootNeeded(0);
  if (result == ZK_OK) progress.Done();
  return result;
}
