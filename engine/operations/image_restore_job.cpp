// The image restoration job: chosen partitions of an image onto a disk, one after the other into
// free space that the job makes (a replaced partition, or a whole disk emptied), with an extended
// partition made for logical entries when the disk has none, each partition then brought to its
// chosen size (or its share of the room when fitting), checked and hidden as asked. Also the
// check whether a choice of image partitions fits into a target.
#include <algorithm>
#include <cmath>
#include <cstdint>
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
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/preferences.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/resize_ops.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "engine/operations/netware_image.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_placement.h"
#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "foundation/globals_manager.h"
#include "foundation/logging_file.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "imagestore/part_record_check.h"
#include "imagestore/part_store.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/run_time_control.h"

namespace zk::jobs {

namespace {

constexpr std::uint32_t kUiDoesNotFitOne = 12;
constexpr std::uint32_t kUiErrorCaption = 37;
constexpr std::uint32_t kUiRestoredViewResult = 38;
constexpr std::uint32_t kUiRestoreCaption = 39;
constexpr std::uint32_t kUiNoActive = 44;
constexpr std::uint32_t kUiDoesNotFitSeveral = 100;
constexpr std::uint32_t kUiRestoredEdition = 105;
constexpr std::uint32_t kUiFitShort = 116;
constexpr std::uint32_t kAskYesNo = MB_ICON_QUESTION | MB_DEFAULT_YES | MB_BUTTON_YES | MB_BUTTON_NO;
constexpr std::uint32_t kNoticeOk = MB_ICON_INFORMATION | MB_DEFAULT_OK | MB_BUTTON_OK;

constexpr std::uint8_t FS_BOOT_MANAGER = 10;
constexpr std::uint32_t kRetrieveBase = 0x1F000;
constexpr std::uint32_t kRetrieveTestSectors = 0x1;
constexpr std::uint32_t k64KClusterKB = 64;

bool IsLogicalEntry(const IMAGE_PARTITION_ENTRY* e) { return (e->partFlags & PART_FLAG_LOGICAL) != 0; }

// MB rounded to one decimal as the user sees it: printed and read back.
double RoundedMB(double mb, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, mb);
  double value = 0;
  return ParseLocalizedNumber(text, &value) ? value : std::strtod(text, nullptr);
}

struct STORE_RELEASE {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};

// The least room of every entry of a list, in list order: the sectors it can be restored into
// (`minimum`) and the room that takes on the disk (`need`: on whole placement units, a logical
// entry behind its table's unit), and the sum of the rooms.
struct LEAST_ROOM {
  std::vector<std::uint32_t> minimum;
  std::vector<std::uint64_t> need;
  std::uint64_t total = 0;
};

// A file system the engine resizes goes down to its image's minimum, any other keeps its stored
// size. A FAT volume keeps its type and cluster size: at least the least cluster count of its
// type behind its present system area; a FAT12 volume keeps its size.
LEAST_ROOM LeastRoom(PartStore* store, const IMAGE_PARTITION_ENTRY* list, const PARTITION_PLACEMENT& placement) {
  DRIVE_INFO* disk = placement.Disk();
  const std::uint32_t unit = std::max<std::uint32_t>(PlacementCylinder(disk), 1);
  const std::uint32_t track = PlacementTrack(disk);
  LEAST_ROOM out;
  for (const IMAGE_PARTITION_ENTRY* e = list; e; e = e->next) {
    const auto stored = static_cast<std::uint32_t>(std::ceil(e->storedSizeMB * 2048 - 1e-6));
    std::uint32_t least = stored;
    if (placement.HasResize(e->fsCode)) {
      least = std::min(stored, std::max<std::uint32_t>(GetImageMinSectsByIndex(store, e->number), 1));
      IMAGE_RECORD record;
      if ((e->fsCode == FS_FAT || e->fsCode == FS_FAT32) && store->OpenPartition(e->number - 1) == 0) {
        if (ReadImageRecord(store, &record) == ZK_OK && record.fatParam1 != 0) {
          const std::uint64_t clusters = (record.totalSectors - record.fatParam2) / record.fatParam1;
          const std::uint64_t typeLeast =
              clusters < 4085 ? stored
                              : record.fatParam2 + std::uint64_t{clusters < 65525 ? 4085u : 65525u} * record.fatParam1;
          least = static_cast<std::uint32_t>(std::min<std::uint64_t>(stored, std::max<std::uint64_t>(least, typeLeast)));
        }
        store->ClosePartition();
      }
    }
    out.minimum.push_back(least);
    const std::uint64_t room = std::uint64_t{least} + (IsLogicalEntry(e) ? track : 0);
    out.need.push_back((room + unit - 1) / unit * unit);
    out.total += out.need.back();
    DbgPrint("RestoreImage: partition %lu needs at least %lu sectors\n", e->number,
             static_cast<std::uint32_t>(out.need.back()));
  }
  return out;
}

// Entries that need `total` sectors against a room of `room`: 0 when they fit, else the user is
// told the MiB needed, the room and the shortfall, and the answer is ERR_JOB_DOES_NOT_FIT.
ZKRESULT SayShortfall(std::uint64_t total, std::uint64_t room) {
  if (total <= room) return ZK_OK;
  const std::string text =
      zk::Format(UiTextCp932(kUiFitShort), static_cast<std::uint32_t>((total + 2047) / 2048),
                 static_cast<std::uint32_t>(room / 2048), static_cast<std::uint32_t>((total - room + 2047) / 2048));
  GetUIBridge()->MessageBox(text.c_str(), kNoticeOk, UiTextCp932(kUiErrorCaption));
  return ERR_JOB_DOES_NOT_FIT;
}

class RESTORE_JOB {
 public:
  RESTORE_JOB(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* path, std::uint32_t jobFlags,
              std::uint32_t restoreFlags)
      : list_(list), target_(target), wholeDisk_(wholeDisk), path_(path), jobFlags_(jobFlags),
        restoreFlags_(restoreFlags) {}
  ~RESTORE_JOB();

  ZKRESULT Run();

 private:
  bool Fit() const { return (jobFlags_ & JOB_FIT) != 0; }
  ZKRESULT CheckSlots(bool* stop);
  ZKRESULT ReadChosenPartitions();
  ZKRESULT RestoreFirstTrack();
  ZKRESULT MakeRoom();
  ZKRESULT RestoreEntry(IMAGE_PARTITION_ENTRY* e, std::uint32_t number);
  ZKRESULT CreateExtended(std::uint32_t number, std::uint32_t rememberedStart);
  void RemoveRestored();
  double ImageMinMB(const IMAGE_PARTITION_ENTRY* e);
  ZKRESULT PlanFit();
  ZKRESULT AskQuestions();

  IMAGE_PARTITION_ENTRY* list_;
  PI* target_;
  bool wholeDisk_;
  const char* path_;
  std::uint32_t jobFlags_;
  std::uint32_t restoreFlags_;

  bool saved64K_ = false;
  bool savedRav_ = false;
  bool stateSaved_ = false;
  std::uint32_t retrieveFlags_ = kRetrieveBase;
  double usedMB_ = 0, sizeMB_ = 0;
  std::uint32_t count_ = 0, logicalCount_ = 0, primaryCount_ = 0;
  bool bootManager_ = false;
  DRIVE_INFO* disk_ = nullptr;
  std::uint32_t diskNumber_ = 0;
  double targetMB_ = 0, fitRatio_ = 1;
  PI* freeSpace_ = nullptr;
  std::uint32_t position_ = 1;
  std::vector<std::uint32_t> primaryStarts_;  // of the restored primary partitions, in order
  // When fitting, per entry: the least sectors it can be restored into, and that with its table's
  // unit (a logical one) rounded up to whole placement units.
  std::vector<std::uint32_t> minimum_;
  std::vector<std::uint64_t> need_;
  std::unique_ptr<PARTITION_PLACEMENT> placement_;
  std::unique_ptr<PartStore, STORE_RELEASE> store_;
  std::unique_ptr<PROGRESS> progress_;
  // What this job made, removed again when a later step fails or is cancelled: the starts of the
  // partitions restored so far and whether the extended partition is its own.
  std::vector<std::uint32_t> restored_;
  bool madeExtended_ = false;
};

RESTORE_JOB::~RESTORE_JOB() {
  if (!stateSaved_) return;
  if (theEnginePreferences) theEnginePreferences->SetAllow64KClusters(saved64K_);
  if (theSwitchTable) {
    if (savedRav_) theSwitchTable->Set(SW_RAV);
    else theSwitchTable->Clear(SW_RAV);
  }
}

ZKRESULT RESTORE_JOB::CheckSlots(bool* stop) {
  SLOT_CHECK check;
  check.target = target_;
  check.wholeDisk = wholeDisk_;
  check.count = count_;
  check.logicalCount = logicalCount_;
  check.primaryCount = primaryCount_;
  check.bootManager = bootManager_;
  check.caption = kUiRestoreCaption;
  check.noticeIntoLogical =
      !GetFeatureInt("DLFeatures", "EasyRestore", 0) && !GetFeatureInt("DLFeatures", "ImageSelect", 0);
  return CheckPrimarySlots(check, stop);
}

// Each chosen partition's record passes its check and its data is read through once, every frame
// with its checks: a damaged frame anywhere refuses the restore while the disk is as it was.
ZKRESULT RESTORE_JOB::ReadChosenPartitions() {
  for (const IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next) {
    if (const std::uint32_t r = store_->OpenPartition(e->number - 1)) return r;
    IMAGE_RECORD record;
    ZKRESULT r = ReadImageRecord(store_.get(), &record);
    char why[200] = {};
    if (r == ZK_OK) r = PartStoreReadPartitionData(store_.get(), nullptr, nullptr, why, sizeof why);
    store_->ClosePartition();
    if (r != ZK_OK) {
      DbgPrint("RestoreImage: stored partition %lu cannot be read whole: %s\n", e->number, why);
      return r;
    }
  }
  return ZK_OK;
}

ZKRESULT RESTORE_JOB::RestoreFirstTrack() {
  if (!store_->IsNativeFormat()) {
    DbgPrint("This version of PartStor can't restore the MBR.\n");
    return ZK_OK;
  }
  if (!SwitchIsSet(SW_MBR)) return ZK_OK;
  std::uint32_t disk = 0, value = 0;
  if (SwitchIsSet(SW_DSK) && theSwitchTable->GetValue(SW_DSK, &value) == ZK_OK) disk = value;
  if (theSwitchTable->GetValue(SW_MBR, &value) == ZK_OK && value != 0) disk = value;
  if (disk != 0) --disk;
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  for (; d; d = GetNextDisk(d))
    if (d->diskNumber == disk) return zkRetrieveMbr(d, store_.get());
  DbgPrint("Restore MBR Error: disk %lu not found.\n", disk);
  return ZK_OK;
}

ZKRESULT RESTORE_JOB::MakeRoom() {
  if (const ZKRESULT r = MakeJobRoom(&target_, wholeDisk_, diskNumber_, restoreFlags_ & RESTORE_CONFIRM_DISK, &freeSpace_))
    return r;
  targetMB_ = wholeDisk_ ? disk_->usableSectors / 2048.0 : freeSpace_->sectorCount >> 11;
  if (theProgressInfo) {
    theProgressInfo->StartRateClock();
    theProgressInfo->StartOperationClock();
  }
  fitRatio_ = sizeMB_ > 0 ? targetMB_ / sizeMB_ : 1.0;
  return ZK_OK;
}

double RESTORE_JOB::ImageMinMB(const IMAGE_PARTITION_ENTRY* e) {
  return RoundedMB(GetImageMinSectsByIndex(store_.get(), e->number) / 2048.0, "%6.1f");
}

// Logical entries need, while restored, the larger of their chosen size and the image's minimum
// when they shrink; the extended partition is planned in chosen sizes and scaled when fitting.
ZKRESULT RESTORE_JOB::CreateExtended(std::uint32_t number, std::uint32_t rememberedStart) {
  std::vector<PLACEMENT_ITEM> items;
  std::size_t i = 0;
  for (const IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next, ++i) {
    PLACEMENT_ITEM item;
    item.logical = IsLogicalEntry(e);
    if (item.logical && Fit()) {
      // Its share of the room, never below what it can be restored into.
      item.needMB = item.sumMB = std::max(e->sizeMB * fitRatio_, minimum_[i] / 2048.0);
    } else if (item.logical) {
      item.needMB = e->sizeMB < e->storedSizeMB ? std::max(e->sizeMB, ImageMinMB(e)) : e->sizeMB;
      item.sumMB = e->sizeMB;
    }
    items.push_back(item);
  }
  placement_->SetRoom(freeSpace_, count_, Fit(), fitRatio_);
  // Fitting, the extended partition takes the rest of the room when only logical partitions
  // follow: they share it.
  bool onlyLogicalsFollow = true;
  for (std::size_t j = number - 1; j < items.size(); ++j) onlyLogicalsFollow = onlyLogicalsFollow && items[j].logical;
  const ZKRESULT r = placement_->CreateExtended(items, 1.0, Fit() && onlyLogicalsFollow, rememberedStart);
  freeSpace_ = placement_->FreeSpace();
  return r;
}

ZKRESULT RESTORE_JOB::RestoreEntry(IMAGE_PARTITION_ENTRY* e, std::uint32_t number) {
  if (store_->OpenPartition(e->number - 1) == 0) {
    const std::uint32_t bytes = store_->GetSectorSize() * store_->GetSectorsPerBlock();
    if (ClusterSizeToKB(bytes) == k64KClusterKB && theEnginePreferences) theEnginePreferences->SetAllow64KClusters(true);
    store_->ClosePartition();
  }
  if (JobStatus* status = TheJobStatus()) {
    status->SetPartitionText(zk::Format("%c:%s", e->driveLetter ? e->driveLetter : '*', e->label).c_str());
    status->SetPartitionType(e->typeName);
    status->SetPartitionSize(e->storedSizeMB);
    status->SetPartitionUsed(e->usedMB);
    status->SetPartitionFree(e->storedSizeMB - e->usedMB);
    status->SetImageFlags(store_->GetStoreFlags() & 6);
  }
  const std::uint32_t rememberedStart = freeSpace_->startSector;
  if (IsLogicalEntry(e) && !disk_->extendedPi) {
    if (const ZKRESULT r = CreateExtended(number, rememberedStart)) return r;
    madeExtended_ = disk_->extendedPi != nullptr;
  }

  const bool resized = Fit() || e->sizeMB != e->storedSizeMB;
  const auto share = [&](std::uint32_t factor) {
    return usedMB_ > 0 ? static_cast<std::uint32_t>(e->usedMB / usedMB_ * factor) : factor / std::max(count_, 1u);
  };
  std::uint32_t s = share(resized ? 68 : 88);
  progress_->SetRange(position_, std::min<std::uint32_t>(position_ + s, 100));
  position_ += s;
  if (JobStatus* status = TheJobStatus()) status->SetCounter(number, count_);
  if (theProgressInfo) {
    theProgressInfo->ResetRate();
    theProgressInfo->Notify(2);
  }

  const std::uint32_t restoreFrom = freeSpace_->startSector;
  ZKRESULT r = e->isVolume ? RetrieveNetWareVolumes(freeSpace_, store_.get(), e->number, retrieveFlags_)
                           : RetrievePartition(freeSpace_, store_.get(), e->number, retrieveFlags_);
  store_->ClosePartition();
  if (r != ZK_OK) return r;
  restored_.push_back(restoreFrom);
  s = share(resized ? 30 : 10);
  progress_->SetRange(position_, std::min<std::uint32_t>(position_ + s, 100));
  position_ += s;

  PI* pi = FindPi(disk_->firstPi, restoreFrom, 0xFFFFFFFF, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!pi) return ERR_JOB_RESTORED_NOT_FOUND;
  if ((jobFlags_ & JOB_HIDE) && (pi->flags & PI_LEGAL_HIDE))
    if ((r = enHide(pi)) != ZK_OK) return r;
  placement_->SetRoom(freeSpace_, count_, Fit(), fitRatio_);
  if (Fit()) {
    std::uint64_t later = 0;
    std::size_t j = 0;
    for (const IMAGE_PARTITION_ENTRY* x = list_; x; x = x->next, ++j)
      if (j >= number && (!IsLogicalEntry(e) || IsLogicalEntry(x))) later += need_[j];
    placement_->SetLaterNeed(later);
  }
  const std::uint32_t newSize = placement_->NewSize(pi, e->sizeMB, !Fit() && e->sizeMB == e->storedSizeMB, number);
  const std::uint32_t start = pi->startSector;
  if ((r = placement_->Resize(&pi, newSize)) != ZK_OK) return r;
  // The records were rebuilt by the resize: the partition is looked up again.
  pi = FindPi(disk_->firstPi, start, start, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!pi) return ERR_JOB_RESTORED_NOT_FOUND;
  if (!(pi->flags & PI_FLAG_LOGICAL)) primaryStarts_.push_back(start);
  // A size kept as stored that the placement units changed (whole cylinders) is said.
  if (!Fit() && e->sizeMB == e->storedSizeMB)
    SaySizeChanged(start, static_cast<std::uint32_t>(std::ceil(e->storedSizeMB * 2048 - 1e-6)), pi->sectorCount);
  r = placement_->CheckAndAdvance(pi, (jobFlags_ & JOB_CHECK) && (pi->flags & PI_LEGAL_CHECK), number);
  freeSpace_ = placement_->FreeSpace();
  if (theEnginePreferences) theEnginePreferences->SetAllow64KClusters(saved64K_);
  return r;
}

void RESTORE_JOB::RemoveRestored() {
  for (auto at = restored_.rbegin(); at != restored_.rend(); ++at) {
    PI* pi = FindPi(disk_->firstPi, *at, *at, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
    if (!pi) continue;
    if (const ZKRESULT r = enDelete(pi, 0))
      DbgPrint("RestoreImage: the partition restored at %lu could not be removed (%lu)\n", *at, r);
  }
  restored_.clear();
  if (madeExtended_ && disk_->extendedPi && GetExtendedUsedLength(disk_->extendedPi) == 0)
    if (const ZKRESULT r = enDelete(disk_->extendedPi, 0))
      DbgPrint("RestoreImage: the extended partition it made could not be removed (%lu)\n", r);
  madeExtended_ = false;
}

// Every entry at its least room must fit before anything is written; a room too small is refused
// with what is missing.
ZKRESULT RESTORE_JOB::PlanFit() {
  const LEAST_ROOM least = LeastRoom(store_.get(), list_, *placement_);
  minimum_ = least.minimum;
  need_ = least.need;
  return SayShortfall(least.total, freeSpace_->sectorCount);
}

ZKRESULT RESTORE_JOB::AskQuestions() {
  if (GetFeatureInt("DLFeatures", "EasyRestore", 0) || GetFeatureInt("DLFeatures", "ImageSelect", 0)) return ZK_OK;
  std::uint32_t answer = MB_ANSWER_NO;
  UIBRIDGE* ui = GetUIBridge();
  if ((restoreFlags_ & RESTORE_ASK_ACTIVE) && !(jobFlags_ & JOB_HIDE) && !DiskHasActivePartition(diskNumber_)) {
    answer = ui->MessageBox(UiTextCp932(kUiNoActive), kAskYesNo, UiTextCp932(kUiRestoreCaption));
    if (answer == MB_ANSWER_YES)
      if (const ZKRESULT r = SetFirstActive(disk_, primaryStarts_)) return r;
  }
  if ((restoreFlags_ & RESTORE_ASK_VIEW) && answer == MB_ANSWER_NO)
    ui->MessageBox(UiTextCp932(kUiRestoredViewResult), kAskYesNo, UiTextCp932(kUiRestoreCaption));
  if (GetFeatureInt("OEMFeatures", "ToruvoSE", 0))
    ui->MessageBox(UiTextCp932(kUiRestoredEdition), kNoticeOk, UiTextCp932(kUiRestoreCaption));
  return ZK_OK;
}

ZKRESULT RESTORE_JOB::Run() {
  saved64K_ = theEnginePreferences && theEnginePreferences->Allow64KClusters();
  if (!list_) return ERR_JOB_NO_LIST;
  if (!path_ || !*path_) return ERR_JOB_NO_PATH;
  if (!target_ || !target_->disk) return ERR_JOB_NO_TARGET;
  disk_ = target_->disk;
  diskNumber_ = GetDiskListNumber(disk_);
  PLACEMENT_RULES rules;
  rules.job = "RestoreImage";
  rules.noFailMinimum = true;
  rules.netware = true;
  placement_ = std::make_unique<PARTITION_PLACEMENT>(disk_, rules);

  for (const IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next) {
    usedMB_ += e->usedMB;
    sizeMB_ += e->sizeMB;
    ++count_;
    if (IsLogicalEntry(e)) ++logicalCount_;
    else ++primaryCount_;
    if (e->fsCode == FS_BOOT_MANAGER) bootManager_ = true;
  }
  // The partition that holds the image, the log or the debug file is never deleted, nor is the
  // disk that holds one emptied: refused before anything changes.
  if (wholeDisk_) {
    if (PI* inUse = jobs::FindPartitionInUseOnDisk(disk_, path_)) {
      DbgPrint("RestoreImage: the partition at %lu holds a file in use; the disk is not emptied\n", inUse->startSector);
      return ERR_JOB_TARGET_IN_USE;
    }
  } else if (target_->fsCode != FS_FREE && jobs::IsPartitionInUse(target_, path_)) {
    return ERR_JOB_TARGET_IN_USE;
  }
  // A stored volume whose name the target's host has already (or that the image holds twice)
  // would make a second volume of that name: refused before anything changes. The partitions the
  // job deletes to make room do not count.
  const bool replaced = !wholeDisk_ && target_->fsCode != FS_FREE;
  const std::uint64_t goingStart = replaced ? target_->startSector : 0;
  const std::uint64_t goingEnd = wholeDisk_ ? UINT64_MAX : replaced ? goingStart + target_->sectorCount : 0;
  for (const IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next) {
    if (!e->isVolume) continue;
    if (const ZKRESULT r = CheckNetWareVolumeName(e->label, disk_, goingStart, goingEnd)) return r;
    for (const IMAGE_PARTITION_ENTRY* f = list_; f != e; f = f->next)
      if (f->isVolume && std::strcmp(f->label, e->label) == 0) {
        DbgPrint("RestoreImage: the image holds NetWare volume %s twice\n", e->label);
        return ERR_NW_VOLUME_NAME_TAKEN;
      }
  }
  bool stop = false;
  if (const ZKRESULT r = CheckSlots(&stop)) return r;
  if (stop) return ZK_OK;

  stateSaved_ = true;
  savedRav_ = SwitchIsSet(SW_RAV);
  if (jobFlags_ & JOB_VERIFY_WRITES) theSwitchTable->Set(SW_RAV);
  else theSwitchTable->Clear(SW_RAV);
  if (jobFlags_ & JOB_BAD_SECTOR_TEST) retrieveFlags_ |= kRetrieveTestSectors;

  int error = 0;
  store_.reset(PartStoreOpenReadOnly(path_, g_mediaChangeCallback, &error));
  if (!store_) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
  progress_ = std::make_unique<PROGRESS>();
  progress_->SetRange(0, 1);
  if (JobStatus* status = TheJobStatus()) {
    status->SetTotalSize(usedMB_);
    status->SetImageFile(path_);
  }
  // The image must be readable, every frame of every chosen partition, before anything on the
  // disk is written or deleted.
  if (const ZKRESULT r = ReadChosenPartitions()) return r;
  if (const ZKRESULT r = RestoreFirstTrack()) return r;

  // A stored NetWare volume is restored into a NetWare partition of its own, which only the
  // engine's NetWare support makes.
  const bool netware = theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE);
  for (const IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next)
    if (e->isVolume && !netware) {
      DbgPrint("RestoreImage: stored partition %lu is a NetWare volume and NetWare support is off\n", e->number);
      return ERR_LAYER_NOT_AVAILABLE;
    }

  if (const ZKRESULT r = MakeRoom()) return r;
  if (Fit())
    if (const ZKRESULT r = PlanFit()) return r;
  std::uint32_t number = 1;
  for (IMAGE_PARTITION_ENTRY* e = list_; e; e = e->next, ++number)
    if (const ZKRESULT r = RestoreEntry(e, number)) {
      // A failed or cancelled restore leaves none of the partitions it made.
      RemoveRestored();
      return r;
    }
  progress_->Done();
  WriteLogFile("Restore finished");
  return AskQuestions();
}

}  // namespace

ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* imagePath,
                      std::uint32_t jobFlags, std::uint32_t restoreFlags) {
  DbgPrint("\nRestoreImage ...\n");
  RESTORE_JOB job(list, target, wholeDisk, imagePath, jobFlags, restoreFlags);
  const ZKRESULT r = job.Run();
  DbgPrint("RestoreImage complete (zkRet == %lu)\n", r);
  return r;
}

ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath, std::int32_t* option,
                           bool offer, bool fit) {
  if (!target || !list) return ERR_INVALID_PARAMETER;
  if (fit && target->disk && imagePath) {
    // Fitting, the restore shrinks every partition it can down to its least room: that is what
    // must fit, as the restore itself works it out.
    int error = 0;
    std::unique_ptr<PartStore, STORE_RELEASE> store(PartStoreOpenReadOnly(imagePath, nullptr, &error));
    if (!store) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
    PLACEMENT_RULES rules;
    rules.job = "RestoreImage";
    rules.netware = true;
    const PARTITION_PLACEMENT placement(target->disk, rules);
    return SayShortfall(LeastRoom(store.get(), list, placement).total, target->sectorCount);
  }
  if (GetFeatureInt("DLFeatures", "ShowResizeOptionsDialog", 0) != 0) offer = false;
  double available = target->sectorCount / 2048.0;
  std::uint32_t mask = 14, count = 0, logicals = 0;
  bool resizable = false;
  double needed = 0, before = 0, sum = 0;
  double singleMinimum = 0;
  for (const IMAGE_PARTITION_ENTRY* e = list; e; e = e->next) {
    ++count;
    if (IsLogicalEntry(e)) ++logicals;
    const bool imageable = IsImageableFsType(e->fsCode);
    if (imageable) resizable = true;
    else mask &= ~0x2u;
    // The smallest the partition can become, from the image; its chosen size for a file system
    // that cannot be resized.
    double minimum = e->sizeMB;
    if (imageable && jobs::GetImagePartitionLeastMB(imagePath, e->number, &minimum) != ZK_OK) minimum = e->sizeMB;
    singleMinimum = minimum;
    const double x = imageable && e->sizeMB < e->storedSizeMB ? minimum : e->sizeMB;
    needed = std::max(needed, before + x);
    before += e->sizeMB;
    sum += e->sizeMB;
  }
  double overhead = 0;
  if (IsLogicalPartition(target) || (target->flags & PI_FLAG_LOGICAL)) {
    if (GetTableTrackOverheadMB(target, count, &overhead) == ZK_OK) available -= overhead;
  } else if (target->disk && !target->disk->extendedPi && logicals > 0) {
    if (GetTableTrackOverheadMB(target, logicals, &overhead) == ZK_OK) available -= overhead;
  }
  available = RoundedMB(available, "%.1lf");
  needed = RoundedMB(needed, "%.1lf");
  sum = RoundedMB(sum, "%.1lf");
  ZKRESULT r = ZK_OK;
  if (needed > available) {
    // One partition that can shrink into the room fits.
    if (count == 1 && singleMinimum <= available) return ZK_OK;
    const std::string text = count == 1 ? zk::Format(UiTextCp932(kUiDoesNotFitOne), available, singleMinimum)
                                        : std::string(UiTextCp932(kUiDoesNotFitSeveral));
    GetUIBridge()->MessageBox(text.c_str(), kNoticeOk, UiTextCp932(kUiErrorCaption));
    return ERR_JOB_DOES_NOT_FIT;
  }
  if (available > sum && resizable && offer) {
    // The resize options are a window of the program. Where none is installed the sizes are kept
    // as chosen: nothing was asked, so nothing was cancelled.
    std::int32_t choice = option ? *option : 0;
    if (RESIZE_OPTIONS_DIALOG dialog = GetResizeOptionsDialog()) {
      dialog(&choice, mask);
      if (choice == -1) r = ERR_USER_CANCELLED;
    }
    if (option) *option = choice;
  }
  if (r != ZK_OK && r != ERR_JOB_DOES_NOT_FIT) GetUIBridge()->ShowMessage(r, 96);
  return r;
}

}  // namespace zk::jobs
