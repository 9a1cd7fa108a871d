#include "engine/operations/disk_copy_job.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/preferences.h"
#include "disk/reboot_manager.h"
#include "engine/operations/copy_ops.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "engine/operations/partition_placement.h"
#include "engine/operations/resize_ops.h"
#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/op_object.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_text.h"

namespace {

constexpr std::uint32_t kUiNoActiveOnTarget = 34;
constexpr std::uint32_t kUiCopiedViewResult = 35;
constexpr std::uint32_t kUiCopyCaption = 36;
constexpr std::uint32_t kUiMbFormat = 40;
constexpr std::uint32_t kUiCannotFitUnresizable = 41;
constexpr std::uint32_t kAskYesNo = MB_ICON_QUESTION | MB_DEFAULT_YES | MB_BUTTON_YES | MB_BUTTON_NO;
constexpr std::uint32_t kNoticeOk = MB_ICON_INFORMATION | MB_DEFAULT_OK | MB_BUTTON_OK;

// Copy flags of every partition of the job, and those the job flags add.
constexpr std::uint32_t kCopyBase = COPY_WHOLE_PARTITION | COPY_NO_TARGET_CHECK | COPY_NO_BOOT_FIXUP;
constexpr std::uint32_t kCopyAllSectors = COPY_ALL_SECTORS | COPY_NO_SOURCE_CHECK | COPY_NO_TARGET_CHECK;
constexpr std::uint32_t k64KClusterKB = 64;

// The boot manager's sector layout that the fix-up rewrites.
constexpr std::size_t kBmSelfSectorsOffset = 0x20;
constexpr std::size_t kBmNextChsOffset = 0x55;
constexpr std::size_t kBmStartChsLow = 0x5A;
constexpr std::size_t kBmStartChsHigh = 0x5B;
constexpr std::size_t kBmStartChsHead = 0x5D;
constexpr std::size_t kBmMenuEntries = 4;
constexpr std::size_t kBmMenuEntrySize = 16;
constexpr std::size_t kEpbrMenuOffset = 0x18A;
constexpr std::size_t kEpbrMenuBytes = 9;

bool IsHiddenFatType(std::uint8_t type) {
  return type == 0x11 || type == 0x14 || type == 0x16 || type == 0x1B || type == 0x1C || type == 0x1E;
}

// MB with one decimal as the user sees it: printed and read back.
double OneDecimalMB(double mb) {
  const std::string text = zk::Format(UiTextCp932(kUiMbFormat), mb);
  double value = 0;
  return ParseLocalizedNumber(text.c_str(), &value) ? value : std::strtod(text.c_str(), nullptr);
}

// One selected partition, found again by disk and start: every change of a disk's table rebuilds
// its records, so no record pointer outlives a deletion, a copy or a resize.
struct COPY_ITEM {
  DRIVE_INFO* disk = nullptr;
  std::uint32_t start = 0;
  double chosenMB = 0;
  double usedMB = 0;
  bool logical = false;
  bool resizable = false;
  bool bootManager = false;
  PI* Find() const { return disk ? FindPi(disk->firstPi, start, start, PI_KIND_PRIMARY | PI_KIND_LOGICAL) : nullptr; }
};

class DISK_COPY_JOB {
 public:
  DISK_COPY_JOB(SELECTED_PARTITION* list, PI* target, std::uint32_t jobFlags)
      : list_(list), target_(target), jobFlags_(jobFlags) {}
  ~DISK_COPY_JOB();
  ZKRESULT Run();

 private:
  bool WholeDisk() const { return (jobFlags_ & JOB_WHOLE_DISK) != 0; }
  std::uint32_t CopyFlags() const;
  ZKRESULT CheckSources();
  ZKRESULT MakeRoom();
  ZKRESULT CopyItem(std::uint32_t number);
  ZKRESULT FixBootManager();
  ZKRESULT Finish();

  SELECTED_PARTITION* list_;
  PI* target_;
  std::uint32_t jobFlags_;
  bool fit_ = false;

  bool saved64K_ = false;
  bool savedRav_ = false;
  bool ravSaved_ = false;
  std::vector<COPY_ITEM> items_;
  double usedMB_ = 0, sizeMB_ = 0, chosenMB_ = 0;
  std::uint32_t logicalCount_ = 0, primaryCount_ = 0;
  bool unresizable_ = false, bootManager_ = false;
  DRIVE_INFO* sourceDisk_ = nullptr;
  DRIVE_INFO* disk_ = nullptr;
  std::uint32_t diskNumber_ = 0;
  double targetMB_ = 0, fitRatio_ = 1;
  PI* freeSpace_ = nullptr;
  std::unique_ptr<PARTITION_PLACEMENT> placement_;
  std::unique_ptr<PROGRESS> progress_;
  std::uint32_t position_ = 1;
  std::vector<std::uint32_t> sourcePrimaryStarts_, newPrimaryStarts_;
  // The least room of each item on the target (whole-disk copies), in sectors.
  std::vector<std::uint64_t> needs_;
  std::uint32_t newBootManagerStart_ = 0;
  bool copiedBootManager_ = false;
};

DISK_COPY_JOB::~DISK_COPY_JOB() {
  if (theEnginePreferences) theEnginePreferences->SetAllow64KClusters(saved64K_);
  if (ravSaved_ && theSwitchTable) {
    if (savedRav_) theSwitchTable->Set(SW_RAV);
    else theSwitchTable->Clear(SW_RAV);
  }
}

std::uint32_t DISK_COPY_JOB::CopyFlags() const {
  std::uint32_t flags = kCopyBase;
  if (!(jobFlags_ & JOB_CHECK)) flags |= COPY_NO_SOURCE_CHECK;
  if (jobFlags_ & JOB_BAD_SECTOR_TEST) flags |= COPY_TEST_TARGET;
  if (jobFlags_ & JOB_ALL_SECTORS) flags |= kCopyAllSectors;
  if (WholeDisk()) flags |= COPY_KEEP_VISIBILITY;
  if (SwitchIsSet(SW_IFC)) flags |= COPY_NO_SOURCE_CHECK;
  return flags;
}

// Sums, counts and the refusals that come before any change: an item that is the target, and for
// a whole disk any item on the target disk or a partition there that holds the log, error or
// debug file (emptying the disk would delete it under the job).
ZKRESULT DISK_COPY_JOB::CheckSources() {
  for (SELECTED_PARTITION* s = list_; s; s = s->next) {
    PI* pi = s->record;
    if (!pi || !pi->disk) return ERR_JOB_NO_ENTRY;
    if (pi == target_) return ERR_JOB_SOURCE_ON_TARGET;
    if (WholeDisk() && pi->disk == disk_) {
      DbgPrint("CopyDiskToDisk: the partition at %lu is a source on the target disk\n", pi->startSector);
      return ERR_JOB_SOURCE_ON_TARGET;
    }
    COPY_ITEM item;
    item.disk = pi->disk;
    item.start = pi->startSector;
    item.chosenMB = s->selectedSizeMB;
    item.usedMB = (pi->usedSectors >> 11);
    item.logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
    item.resizable = IsImageableFsType(pi->fsCode);
    item.bootManager = pi->fsCode == FS_BOOT_MANAGER;
    usedMB_ += pi->usedSectors / 2048.0;
    sizeMB_ += pi->sectorCount / 2048.0;
    chosenMB_ += s->selectedSizeMB;
    if (item.logical) ++logicalCount_;
    else ++primaryCount_;
    if (!item.resizable) unresizable_ = true;
    if (item.bootManager) bootManager_ = true;
    if (!sourceDisk_) sourceDisk_ = pi->disk;
    items_.push_back(item);
  }
  // Each source is read as its copy will read it (volume, check, map of used space) while every
  // disk is still as it was: a source the engine cannot copy refuses the job, not its fifth step.
  for (SELECTED_PARTITION* s = list_; s; s = s->next)
    if (const ZKRESULT r = CheckCopySource(s->record, CopyFlags())) {
      DbgPrint("CopyDiskToDisk: the partition at %lu cannot be copied (%lu)\n", s->record->startSector, r);
      return r;
    }
  if (WholeDisk()) {
    if (PI* inUse = zk::jobs::FindPartitionInUseOnDisk(disk_, nullptr)) {
      DbgPrint("CopyDiskToDisk: the partition at %lu holds a file in use; the disk is not emptied\n",
               inUse->startSector);
      return ERR_JOB_TARGET_IN_USE;
    }
  } else if (target_->fsCode != FS_FREE && zk::jobs::IsPartitionInUse(target_, nullptr)) {
    return ERR_JOB_TARGET_IN_USE;
  }
  return ZK_OK;
}

ZKRESULT DISK_COPY_JOB::MakeRoom() {
  // A whole disk is always emptied with the question.
  if (const ZKRESULT r = MakeJobRoom(&target_, WholeDisk(), diskNumber_, 1, &freeSpace_)) return r;
  if (!WholeDisk()) {
    if (SwitchIsSet(SW_MBR) && sourceDisk_ != disk_)
      if (const ZKRESULT r = zkCopyFirstHeadPreservePartTable(sourceDisk_, disk_)) return r;
  } else {
    if (const ZKRESULT r = CopyFirstHead(sourceDisk_, disk_)) return r;
    // The first track's copy leaves the table empty: the free space is found again.
    freeSpace_ = FindPi(disk_->firstPi, 0, 0xFFFFFFFF, PI_KIND_FREE);
    if (!freeSpace_) return ERR_JOB_NO_FREE_SPACE;
  }
  return ZK_OK;
}

ZKRESULT DISK_COPY_JOB::CopyItem(std::uint32_t number) {
  const COPY_ITEM& item = items_[number - 1];
  PI* source = item.Find();
  if (!source) return ERR_PARTITION_NOT_FOUND;
  if (ClusterSizeToKB(source->clusterSectors * std::max<std::uint32_t>(source->bytesPerSector, 512)) == k64KClusterKB &&
      theEnginePreferences)
    theEnginePreferences->SetAllow64KClusters(true);
  if (JobStatus* status = TheJobStatus()) {
    UI_PARTITION_INFO row{};
    FillUiPartitionRecord(source, &row);
    status->SetPartitionText(zk::Format("%c:%s", row.letter ? row.letter : '*', row.label).c_str());
    status->SetPartitionType(row.typeName);
    status->SetPartitionSize(source->sectorCount / 2048.0);
    status->SetPartitionUsed(source->usedSectors / 2048.0);
    status->SetPartitionFree(source->freeSectors / 2048.0);
  }
  const double sourceMB = OneDecimalMB(source->sectorCount / 2048.0);
  const bool resized = fit_ || item.chosenMB != sourceMB;

  const std::uint32_t rememberedStart = freeSpace_->startSector;
  if (item.logical && !disk_->extendedPi) {
    // A logical partition that shrinks is copied at its full size first: the extended partition
    // holds that much for it.
    std::vector<PLACEMENT_ITEM> plan;
    for (const COPY_ITEM& i : items_) {
      PLACEMENT_ITEM p;
      p.logical = i.logical;
      if (p.logical) {
        PI* pi = i.Find();
        const double fullMB = pi ? pi->sectorCount / 2048.0 : i.chosenMB;
        // A partition that keeps its size is copied with its exact sectors, not its MB shown.
        const bool kept = !fit_ && pi && i.chosenMB == OneDecimalMB(fullMB);
        double scaled = kept ? fullMB : i.chosenMB * (fit_ && i.resizable ? fitRatio_ : 1.0);
        // Never less than it can be shrunk to.
        const std::size_t at = static_cast<std::size_t>(&i - items_.data());
        if (at < needs_.size()) scaled = std::max(scaled, (needs_[at] - PlacementTrack(disk_)) / 2048.0);
        p.needMB = i.chosenMB < static_cast<std::uint32_t>(fullMB) ? fullMB : scaled;
        p.sumMB = scaled;
      }
      plan.push_back(p);
    }
    placement_->SetRoom(freeSpace_, static_cast<std::uint32_t>(items_.size()), fit_, fitRatio_);
    // Fitting, the extended partition takes the rest of the room when only logical partitions
    // follow: they share it.
    bool onlyLogicalsFollow = true;
    for (std::size_t j = number - 1; j < items_.size(); ++j) onlyLogicalsFollow = onlyLogicalsFollow && items_[j].logical;
    const bool takeWhole = fit_ && onlyLogicalsFollow;
    if (const ZKRESULT r = placement_->CreateExtended(plan, 1.0, takeWhole, rememberedStart)) return r;
    freeSpace_ = placement_->FreeSpace();
    source = item.Find();
    if (!source) return ERR_PARTITION_NOT_FOUND;
  }
  if (!item.logical) sourcePrimaryStarts_.push_back(source->startSector);

  const auto share = [&](std::uint32_t factor) {
    return usedMB_ > 0 ? static_cast<std::uint32_t>(item.usedMB / usedMB_ * factor)
                       : factor / std::max<std::uint32_t>(static_cast<std::uint32_t>(items_.size()), 1u);
  };
  std::uint32_t s = share(resized ? 68 : 88);
  progress_->SetRange(position_, std::min<std::uint32_t>(position_ + s, 100));
  position_ += s;
  if (JobStatus* status = TheJobStatus()) status->SetCounter(number, static_cast<std::uint32_t>(items_.size()));
  if (theProgressInfo) {
    theProgressInfo->ResetRate();
    theProgressInfo->Notify(2);
  }

  const std::uint32_t copyFrom = freeSpace_->startSector;
  ZKRESULT r = zkCopyPartition(source, freeSpace_, 0, CopyFlags());
  if (r != ZK_OK) return r;
  DropFreeSpacePis(disk_);
  BuildFreeSpacePis(disk_);
  s = share(resized ? 30 : 10);
  progress_->SetRange(position_, std::min<std::uint32_t>(position_ + s, 100));
  position_ += s;

  PI* pi = FindPi(disk_->firstPi, copyFrom, 0xFFFFFFFF, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!pi) return ERR_JOB_RESTORED_NOT_FOUND;
  const std::uint32_t start = pi->startSector;
  if (!(pi->flags & PI_FLAG_LOGICAL)) newPrimaryStarts_.push_back(start);
  if ((pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) && !IsHiddenFatType(pi->typeByte))
    if (REBOOT_MANAGER* rm = GetRebootManager()) rm->PartitionCreated(disk_->diskNumber, start, 0);
  if ((jobFlags_ & JOB_HIDE) && (pi->flags & PI_LEGAL_HIDE)) {
    if ((r = enHide(pi)) != ZK_OK) return r;
    pi = FindPi(disk_->firstPi, start, start, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
    if (!pi) return ERR_JOB_RESTORED_NOT_FOUND;
  }

  if (pi->fsCode == FS_BOOT_MANAGER) {
    // The boot manager keeps its size; its menu is fixed once every partition has its place.
    copiedBootManager_ = true;
    newBootManagerStart_ = start;
  } else {
    placement_->SetRoom(freeSpace_, static_cast<std::uint32_t>(items_.size()), fit_, fitRatio_);
    // What the items after this one need at the least stays free for them.
    std::uint64_t later = 0;
    for (std::size_t j = number; j < needs_.size() && j < items_.size(); ++j)
      if (!item.logical || items_[j].logical) later += needs_[j];
    placement_->SetLaterNeed(later);
    const bool keepSize = !fit_ && item.chosenMB == sourceMB;
    const PI* from = item.Find();
    const std::uint32_t sourceSectors = from ? from->sectorCount : pi->sectorCount;
    const std::uint32_t newSize = placement_->NewSize(pi, item.chosenMB, keepSize, number);
    if ((r = placement_->Resize(&pi, newSize)) != ZK_OK) return r;
    pi = FindPi(disk_->firstPi, start, start, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
    if (!pi) return ERR_JOB_RESTORED_NOT_FOUND;
    // A size kept as the source's that the placement units changed (whole cylinders) is said.
    if (keepSize) SaySizeChanged(start, sourceSectors, pi->sectorCount);
  }
  r = placement_->CheckAndAdvance(pi, (pi->flags & PI_LEGAL_CHECK) && !SwitchIsSet(SW_IFC), number);
  freeSpace_ = placement_->FreeSpace();
  if (theEnginePreferences) theEnginePreferences->SetAllow64KClusters(saved64K_);
  return r;
}

// The copied boot manager finds itself and the partitions of its menu by cylinder, head and
// sector: its own fields and the menu entries of the primary partitions are moved to their new
// places on the target disk, and the logical partitions' menu bytes come over from the source's
// extended boot records.
ZKRESULT DISK_COPY_JOB::FixBootManager() {
  PI* bm = FindPi(disk_->firstPi, newBootManagerStart_, newBootManagerStart_, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!bm) return ERR_JOB_RESTORED_NOT_FOUND;
  const std::uint32_t start = bm->startSector;
  zkhandle h{};
  ZKRESULT r = zkLogOpen(bm, &h);
  if (r != ZK_OK) return r;
  std::vector<std::uint8_t> sector(512, 0);
  std::vector<std::uint8_t> menu(3 * 512, 0);
  auto run = [&]() -> ZKRESULT {
    if (ZKRESULT e = zkLogRead(h, 0, sector.data(), 1)) return e;
    sector[kBmSelfSectorsOffset] = 32;
    sector[kBmSelfSectorsOffset + 1] = sector[kBmSelfSectorsOffset + 2] = sector[kBmSelfSectorsOffset + 3] = 0;
    SetChsFromLba(&sector[kBmNextChsOffset], start + 1, disk_);
    std::uint8_t chs[3] = {};
    SetChsFromLba(chs, start, disk_);
    sector[kBmStartChsHead] = chs[0];
    sector[kBmStartChsLow] = chs[1];
    sector[kBmStartChsHigh] = chs[2];
    if (ZKRESULT e = zkLogWrite(h, 0, sector.data(), 1)) return e;
    if (ZKRESULT e = zkLogRead(h, 1, sector.data(), 1)) return e;
    SetChsFromLba(&sector[1], start + 3, disk_);
    if (ZKRESULT e = zkLogWrite(h, 1, sector.data(), 1)) return e;
    if (ZKRESULT e = zkLogRead(h, 3, menu.data(), 3)) return e;
    const std::size_t pairs = std::min(sourcePrimaryStarts_.size(), newPrimaryStarts_.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      std::uint8_t from[3] = {}, to[3] = {};
      SetChsFromLba(from, sourcePrimaryStarts_[i], sourceDisk_);
      SetChsFromLba(to, newPrimaryStarts_[i], disk_);
      for (std::size_t e = 0; e < kBmMenuEntries; ++e) {
        std::uint8_t* entry = &menu[e * kBmMenuEntrySize];
        if (std::memcmp(entry + 1, from, 3) == 0) std::memcpy(entry + 1, to, 3);
      }
    }
    return zkLogWrite(h, 3, menu.data(), 3);
  };
  r = run();
  const ZKRESULT closed = zkLogClose(h);
  if (r == ZK_OK) r = closed;
  if (r != ZK_OK) return r;
  // The extended boot records of both disks, pair by pair.
  PI* s = sourceDisk_->extendedPi;
  PI* t = disk_->extendedPi;
  for (; s && t; s = s->next, t = t->next) {
    if (s->fsCode != FS_EPBR || t->fsCode != FS_EPBR) continue;
    std::uint8_t from[512], to[512];
    if ((r = phyRead(sourceDisk_, s->startSector, from, 1)) != ZK_OK) return r;
    if (from[kEpbrMenuOffset] == 0) continue;
    if ((r = phyRead(disk_, t->startSector, to, 1)) != ZK_OK) return r;
    std::memcpy(to + kEpbrMenuOffset, from + kEpbrMenuOffset, kEpbrMenuBytes);
    if ((r = phyWrite(disk_, t->startSector, to, 1)) != ZK_OK) return r;
  }
  return ZK_OK;
}

ZKRESULT DISK_COPY_JOB::Finish() {
  WriteLogFile("Disk to disk finished");
  if (jobFlags_ & JOB_HIDE_SOURCES) {
    for (const COPY_ITEM& item : items_) {
      PI* pi = item.Find();
      if (!pi) continue;
      pi->flags |= PI_LEGAL_HIDE;
      if (const ZKRESULT r = enHide(pi)) DbgPrint("CopyDiskToDisk: source at %lu not hidden (%lu)\n", item.start, r);
    }
  }
  if (jobFlags_ & JOB_HIDE) return ZK_OK;
  UIBRIDGE* ui = GetUIBridge();
  std::uint32_t answer = MB_ANSWER_NO;
  if (!DiskHasActivePartition(diskNumber_)) {
    answer = ui->MessageBox(UiTextCp932(kUiNoActiveOnTarget), kAskYesNo, UiTextCp932(kUiCopyCaption));
    if (answer == MB_ANSWER_YES)
      if (const ZKRESULT r = SetFirstActive(disk_, newPrimaryStarts_)) return r;
  }
  if (answer == MB_ANSWER_NO) ui->MessageBox(UiTextCp932(kUiCopiedViewResult), kAskYesNo, UiTextCp932(kUiCopyCaption));
  return ZK_OK;
}

ZKRESULT DISK_COPY_JOB::Run() {
  saved64K_ = theEnginePreferences && theEnginePreferences->Allow64KClusters();
  if (!list_) return ERR_JOB_NO_LIST;
  if (!target_ || !target_->disk) return ERR_JOB_NO_TARGET;
  disk_ = target_->disk;
  diskNumber_ = GetDiskListNumber(disk_);
  // Without fitting every partition keeps its size: a disk that cannot hold them so is refused
  // here, before anything is written, as one too small even for shrunk copies is.
  if (WholeDisk())
    if (const ZKRESULT r = CheckShrunkFit(target_, list_, &needs_, (jobFlags_ & JOB_FIT) == 0)) return r;
  const double targetSectors = WholeDisk() ? disk_->usableSectors : target_->sectorCount;
  targetMB_ = targetSectors / 2048.0;

  ravSaved_ = theSwitchTable != nullptr;
  savedRav_ = SwitchIsSet(SW_RAV);
  if (theSwitchTable) {
    if (jobFlags_ & JOB_VERIFY_WRITES) theSwitchTable->Set(SW_RAV);
    else theSwitchTable->Clear(SW_RAV);
  }
  if (const ZKRESULT r = CheckSources()) return r;
  if (!WholeDisk()) {
    SLOT_CHECK check;
    check.target = target_;
    check.count = static_cast<std::uint32_t>(items_.size());
    check.logicalCount = logicalCount_;
    check.primaryCount = primaryCount_;
    check.bootManager = bootManager_;
    check.caption = kUiCopyCaption;
    bool stop = false;
    if (const ZKRESULT r = CheckPrimarySlots(check, &stop)) return r;
    if (stop) return ZK_OK;
  }
  fit_ = (jobFlags_ & JOB_FIT) != 0;
  if (fit_ && unresizable_ && !WholeDisk()) {
    GetUIBridge()->MessageBox(UiTextCp932(kUiCannotFitUnresizable), kNoticeOk, UiTextCp932(kUiCopyCaption));
    fit_ = false;
  }
  progress_ = std::make_unique<PROGRESS>();
  progress_->SetRange(0, 1);

  PLACEMENT_RULES rules;
  rules.job = "CopyDiskToDisk";
  rules.noFailMinimum = false;
  rules.netware = false;
  rules.keepWithoutRoomBehind = true;
  placement_ = std::make_unique<PARTITION_PLACEMENT>(disk_, rules);
  if (const ZKRESULT r = MakeRoom()) return r;
  fitRatio_ = chosenMB_ > 0 ? targetMB_ / chosenMB_ : 1.0;

  if (JobStatus* status = TheJobStatus()) status->SetTotalSize((jobFlags_ & JOB_ALL_SECTORS) ? sizeMB_ : usedMB_);
  if (theProgressInfo) {
    theProgressInfo->StartRateClock();
    theProgressInfo->StartOperationClock();
  }
  for (std::uint32_t n = 1; n <= items_.size(); ++n)
    if (const ZKRESULT r = CopyItem(n)) return r;
  if (WholeDisk() && copiedBootManager_)
    if (const ZKRESULT r = FixBootManager()) return r;
  progress_->SetPercent(100);
  progress_->SetRange(position_, 100);
  progress_->SetPercent(100);
  return Finish();
}

}  // namespace

ZKRESULT CopyDiskToDisk(SELECTED_PARTITION* list, PI* target, std::uint32_t jobFlags, void*) {
  DbgPrint("\nCopyDiskToDisk ...\n");
  DISK_COPY_JOB job(list, target, jobFlags);
  // A copy stopped by a finding about a source answers that finding, not a cancel.
  const ZKRESULT r = enops::CheckStopReason(job.Run());
  DbgPrint("CopyDiskToDisk complete (zkRet == %lu)\n", r);
  return r;
}

ZKRESULT RunDiskToDiskCopy(CFSDiskOperation* operation, JobStatus** status) {
  if (status) *status = TheJobStatus();
  if (!operation) return ERR_BAD_POINTER;
  SELECTED_PARTITION* list = nullptr;
  // Nothing selected is answered as for the operation's other kinds.
  if (BuildSelectedPartitionList(operation->GetPartitionSelect(), &list) != ZK_OK || !list) {
    FreeSelectedPartitionList(&list);
    return ERR_COPY_NO_SELECTION;
  }
  PI* target = nullptr;
  ZKRESULT r = FindPartitionByIndex(operation->GetTargetPartition(), &target);
  if (r == ZK_OK) r = CopyDiskToDisk(list, target, operation->GetOptions(), nullptr);
  FreeSelectedPartitionList(&list);
  return r;
}
