// Writes of a FAT volume made as one step: held while the step runs, then written as a journal into
// clusters that are free both before and after it, committed, made in place, and the journal
// cleared, all under the in-progress type (disk/switch_journal.h).
#include <algorithm>
#include <vector>

#include "disk/pi.h"
#include "disk/switch_journal.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"

namespace {

// Sectors a step's journal may take: clusters free now and not freed by the step, and what lies
// past the data area, short of the partition's last sector (the head's place). Empty when that
// sector is not free itself.
std::vector<SECTOR_RUN> StepFreeRuns(const FAT_FILESYSTEM* volume, const std::function<bool(std::uint32_t)>& freed) {
  std::vector<SECTOR_RUN> runs;
  const PI* pi = volume->GetPI();
  const FAT_INFO* info = volume->GetFatInfo();
  if (!pi || !info || !info->fat || pi->sectorCount < 2) return runs;
  const std::uint32_t head = pi->sectorCount - 1;
  const std::uint32_t first = FatInfoFirstDataSector(info);
  const std::uint32_t spc = info->sectorsPerCluster;
  const std::uint32_t last = FatInfoLastCluster(info);
  const std::uint64_t dataEnd = first + std::uint64_t{info->clusterCount} * spc;
  auto free = [&](std::uint32_t c) { return info->fat->GetNextCluster(c) == 0 && !(freed && freed(c)); };
  if (head < first || (head < dataEnd && !free(FatInfoSectorToCluster(info, head)))) return runs;
  auto add = [&](std::uint64_t a, std::uint64_t b) {  // relative [a, b)
    b = std::min<std::uint64_t>(b, head);
    if (a >= b) return;
    if (!runs.empty() && runs.back().start + runs.back().count == pi->startSector + a)
      runs.back().count += static_cast<std::uint32_t>(b - a);
    else
      runs.push_back({static_cast<std::uint32_t>(pi->startSector + a), static_cast<std::uint32_t>(b - a)});
  };
  for (std::uint32_t c = info->fat->GetNextFreeCluster(2); c != kNoCluster && c <= last;
       c = info->fat->GetNextFreeCluster(c + 1))
    if (free(c)) {
      const std::uint64_t s = FatInfoClusterToSector(info, c);
      add(s, s + spc);
    }
  add(dataEnd, head);
  return runs;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::WriteAsOneStep(const std::function<ZKRESULT()>& step,
                                        const std::function<bool(std::uint32_t)>& freedByStep, bool dataBeside) {
  PI* pi = GetPI();
  if (!pi || !pi->disk || deferredFat_ || HoldingSwitchJournal()) return step();
  // The journal is only found under the in-progress type: where the table cannot carry it (a GPT
  // disk), the step is written as it comes.
  const bool marked = !IsInProgress();
  if (marked && MarkInProgress() != ZK_OK) return step();
  std::uint32_t head = 0;
  ZKRESULT r = ZK_OK;
  {
    SWITCH_JOURNAL journal(pi->disk, pi->startSector, pi->sectorCount);
    std::vector<bool> freeAtStart;
    if (dataBeside) {
      const FAT_INFO* info = GetFatInfo();
      const std::uint32_t last = FatInfoLastCluster(info);
      freeAtStart.assign(std::size_t{last} + 1, false);
      for (std::uint32_t c = info->fat->GetNextFreeCluster(2); c != kNoCluster && c <= last;
           c = info->fat->GetNextFreeCluster(c + 1))
        freeAtStart[c] = info->fat->GetNextCluster(c) == 0;
      const std::uint32_t base = pi->startSector + FatInfoFirstDataSector(info);
      const std::uint32_t spc = info->sectorsPerCluster;
      journal.PassThrough([&freeAtStart, base, spc](std::uint32_t sector) {
        if (sector < base) return false;
        const std::uint64_t c = (sector - base) / spc + 2;
        return c < freeAtStart.size() && freeAtStart[c];
      });
    }
    r = step();
    // What the step wrote goes down even after a failure, as it would have without the journal.
    bool journaled = false;
    // The journal keeps off every cluster in use when the step began: those the step frees still
    // hold what the volume names until the head is down.
    const auto freed = [&](std::uint32_t c) {
      return (freedByStep && freedByStep(c)) || (dataBeside && (c >= freeAtStart.size() || !freeAtStart[c]));
    };
    if (ZKRESULT c = journal.Commit(StepFreeRuns(this, freed), &journaled); r == ZK_OK) r = c;
    if (journaled) head = journal.HeadSector();
  }
  if (head)
    if (ZKRESULT c = ClearSwitchJournal(pi->disk, head); r == ZK_OK) r = c;
  if (marked)
    if (ZKRESULT c = RestorePartitionType(); r == ZK_OK) r = c;
  return r;
}
