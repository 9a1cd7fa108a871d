// The image creation job: the selected partitions (and NetWare volumes) of the machine's disks
// into one new image file, with the first track of one disk, then an optional verify pass.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/resize_ops.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"
#include "imagestore/part_store.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/netware_image.h"
#include "engine/operations/netware_layer.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/run_time_control.h"

namespace zk::jobs {

namespace {

// Text numbers passed to UiTextCp932. kUiCreated is a format that takes the image path,
// kUiCreatedEdition is used as it stands, and kUiLowSpace is a format for two MB figures, needed
// first and free second.
constexpr std::uint32_t kUiCreated = 30;
constexpr std::uint32_t kUiCreateCaption = 31;
constexpr std::uint32_t kUiLowSpace = 80;
constexpr std::uint32_t kUiCreatedEdition = 104;
constexpr std::uint32_t kAskYesNo = MB_ICON_QUESTION | MB_DEFAULT_YES | MB_BUTTON_YES | MB_BUTTON_NO;
constexpr std::uint32_t kNoticeOk = MB_ICON_INFORMATION | MB_DEFAULT_OK | MB_BUTTON_OK;

// The StorePartition flag of a NetWare store that takes every allocated block.
constexpr std::uint32_t kStoreNetWareAllBlocks = 0x100000;
// The image-store bits added by the job flags.
constexpr std::uint32_t kImageStoreVerifyFrames = 0x0008;
constexpr std::uint32_t kImageStoreRepair = 0x0080;
constexpr std::uint32_t kImageStoreVerified = 0x0100;

// The sizes of one item of the selection: a partition, or a NetWare volume looked up by name.
struct ITEM_SIZE {
  // For a NetWare volume this is sectors per block times block count; for a partition it is copied
  // from the record.
  std::uint32_t totalSectors = 0;
  std::uint32_t usedSectors = 0;
};

// A partition is answered from its record without any lookup. A NetWare volume is looked up by
// name on each call, so this can fail again in NextItem after SumSelection succeeded.
ZKRESULT MeasureItem(const SELECTED_PARTITION* item, ITEM_SIZE* size) {
  if (item->record) {
    size->totalSectors = item->record->sectorCount;
    size->usedSectors = item->record->usedSectors;
    return ZK_OK;
  }
  NETWARE_LAYER& layer = TheNetWareLayer();
  NWVolume* volume = nullptr;
  // The name field may be filled to its last byte with no terminator. The extra zeroed byte ends
  // the copy in every case.
  std::array<char, sizeof item->volumeName + 1> name{};
  std::copy(std::begin(item->volumeName), std::end(item->volumeName), name.begin());
  if (const ZKRESULT r = layer.GetVolumeByName(name.data(), kNwDefaultHost, &volume)) return r;
  const NW_VOLUME_SIZE s = layer.GetVolumeSize(volume);
  size->totalSectors = s.sectorsPerBlock * s.blockCount;
  const std::uint32_t free = layer.GetFreeSectors(volume);
  // A free count above the total gives 0 used sectors instead of wrapping round to a huge unsigned
  // number.
  size->usedSectors = size->totalSectors > free ? size->totalSectors - free : 0;
  // The volume obtained by name must be given back, and only after the size and free calls that
  // use it.
  layer.ReleaseVolume(&volume);
  return ZK_OK;
}

// strnlen stops at the end of the field, so a name without a terminator is not read past its
// array.
std::string VolumeName(const SELECTED_PARTITION* item) {
  return std::string(item->volumeName, strnlen(item->volumeName, sizeof item->volumeName));
}

// Lets unique_ptr give the store back through Release instead of delete.
struct STORE_RELEASE {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};

// The creation job; one object per call.
class CREATE_JOB {
 public:
  CREATE_JOB(SELECTED_PARTITION* list, const char* path, std::uint32_t jobFlags, std::uint32_t storeFlags)
      : list_(list), path_(path), jobFlags_(jobFlags), storeFlags_(storeFlags) {}
  // Runs on every way out of Run, errors included. The body runs before the members are destroyed,
  // so password_ still owns the buffer that is wiped here.
  ~CREATE_JOB() {
    explicit_bzero(password_.data(), password_.size() * sizeof(char16_t));
    ClearImagePassword();
  }

  ZKRESULT Run(const char* description, std::uint32_t spanBytes, const char* password);

 private:
  ZKRESULT SumSelection();
  // 0 to go on; *stop set when the user declined and the job ends with 0.
  ZKRESULT CheckDestination(bool* stop);
  ZKRESULT StoreFirstTrack();
  ZKRESULT StoreItems();
  ZKRESULT VerifyItems();
  // Progress share and status of the next item; partition number for the status.
  ZKRESULT NextItem(const SELECTED_PARTITION* item, std::uint32_t factor);
  void Finish();
  // Meaningful only after SumSelection has filled both sums. It takes no account of compression.
  double NeededMB() const { return jobFlags_ & JOB_ALL_SECTORS ? totalMB_ : usedMB_; }

  SELECTED_PARTITION* list_;
  const char* path_;
  std::uint32_t jobFlags_;
  std::uint32_t storeFlags_;
  std::uint32_t partitionFlags_ = 0;
  bool verify_ = false;
  double usedMB_ = 0, totalMB_ = 0;
  std::uint16_t itemCount_ = 0, itemNumber_ = 0;
  // Start of the next item's progress range in percent. It is carried on from the store pass into
  // the verify pass, so the bar does not jump back.
  std::uint32_t position_ = 1;
  // The partition the image path lies on, or null when the path leads to no listed partition.
  PI* holder_ = nullptr;
  std::u16string password_;
  // Empty between the successful close of the new image and its reopening for the verify pass.
  // After a failed job step it still holds the image, which Run needs to discard it.
  std::unique_ptr<PartStore, STORE_RELEASE> store_;
  // Made in Run once the store exists; NextItem and the end of Run use it without a test.
  std::unique_ptr<PROGRESS> progress_;
};

ZKRESULT CREATE_JOB::SumSelection() {
  for (const SELECTED_PARTITION* item = list_; item; item = item->next) {
    // holder_ is tested first because NetWare items have a null record: without the test, a null
    // holder would match them and refuse the job.
    if (holder_ && item->record == holder_) return ERR_JOB_IMAGE_ON_SOURCE;
    ITEM_SIZE size;
    if (const ZKRESULT r = MeasureItem(item, &size)) return r;
    // 2048 sectors of 512 bytes make one MB, so 4,194,304 sectors add 2048.0. The fractions are
    // kept, so that small partitions still count.
    usedMB_ += size.usedSectors / 2048.0;
    totalMB_ += size.totalSectors / 2048.0;
    ++itemCount_;
  }
  return ZK_OK;
}

// Asks about an existing file first and about room second. Refusing the overwrite ends the job
// with ERR_USER_CANCELLED, while answering No to the low-space question sets *stop and returns 0.
ZKRESULT CREATE_JOB::CheckDestination(bool* stop) {
  if (FileSysExists(path_)) {
    // Just the low byte of the answer counts; zero there means no.
    if ((g_mediaChangeCallback->ConfirmOverwriteFile(path_) & 0xFF) == 0) return ERR_USER_CANCELLED;
    // The old image goes with all its span files; a failure shows again when the new one is made.
    PartStoreDelete(path_, g_mediaChangeCallback);
  }
  // Asked after the old image was deleted, so that the room it gave up can be counted. If the free
  // space cannot be read, the job goes on without the comparison.
  std::uint64_t total = 0, free = 0;
  if (!FileSysGetFreeSpace(path_, &total, &free)) return ZK_OK;
  // The division is done in integers, so free space is rounded down to whole MB: 1,572,864 bytes
  // count as 1 MB, not 1.5.
  const double freeMB = static_cast<double>(free / 0x100000);
  if (freeMB >= NeededMB()) return ZK_OK;
  const std::string text = zk::Format(UiTextCp932(kUiLowSpace), NeededMB(), freeMB);
  if (GetUIBridge()->MessageBox(text.c_str(), kAskYesNo, UiTextCp932(kUiCreateCaption)) == MB_ANSWER_NO) *stop = true;
  return ZK_OK;
}

// Stores the first track of one disk. A store that is not in the native format, or a disk that is
// not in the list, is logged and answered with ZK_OK, so the image is then made without the track.
ZKRESULT CREATE_JOB::StoreFirstTrack() {
  if (!store_->IsNativeFormat()) {
    DbgPrint("This version of PartStor can't Image the MBR.\n");
    return ZK_OK;
  }
  std::uint32_t disk = 0;
  std::uint32_t value = 0;
  // The switches count disks from 1 and diskNumber counts from 0. A non-zero SW_MBI value
  // overrides SW_DSK: with SW_DSK 2 and SW_MBI 3 the result is disk 2. With neither switch it is
  // disk 0.
  if (SwitchIsSet(SW_DSK) && theSwitchTable->GetValue(SW_DSK, &value) == ZK_OK) disk = value;
  if (SwitchIsSet(SW_MBI) && theSwitchTable->GetValue(SW_MBI, &value) == ZK_OK && value != 0) disk = value;
  if (disk != 0) --disk;
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  for (; d; d = GetNextDisk(d))
    if (d->diskNumber == disk) return zkStoreMbr(d, store_.get());
  DbgPrint("Image MBR Error: disk %lu not found.\n", disk);
  return ZK_OK;
}

// Called once per item in each pass, before the item is stored or verified. It measures the item
// anew, gives it a slice of the progress bar and fills the status display.
ZKRESULT CREATE_JOB::NextItem(const SELECTED_PARTITION* item, std::uint32_t factor) {
  ITEM_SIZE size;
  if (const ZKRESULT r = MeasureItem(item, &size)) return r;
  const std::uint32_t itemMB = size.usedSectors >> 11;
  // A selection of empty partitions shares the range evenly.
  const std::uint32_t share = usedMB_ > 0 ? static_cast<std::uint32_t>(itemMB / usedMB_ * factor)
                                          : factor / std::max<std::uint32_t>(itemCount_, 1);
  // The end is held at 100 whatever the shares add up to.
  progress_->SetRange(position_, std::min<std::uint32_t>(position_ + share, 100));
  position_ += share;
  ++itemNumber_;
  if (JobStatus* status = TheJobStatus()) {
    if (item->record) {
      const PI* pi = item->record;
      status->SetPartitionText(zk::Format("%c:%s", pi->driveLetter, pi->label).c_str());
      status->SetPartitionType(GetPartitionTypeName(pi->fsCode, pi->typeByte));
      status->SetPartitionSize(pi->sectorCount / 2048.0);
      status->SetPartitionUsed(pi->usedSectors / 2048.0);
      // The used count is limited to the partition's size before the subtraction, which is
      // unsigned and would wrap otherwise.
      status->SetPartitionFree((pi->sectorCount - std::min(pi->usedSectors, pi->sectorCount)) / 2048.0);
    } else {
      status->SetPartitionText(VolumeName(item).c_str());
      status->SetPartitionType("Netware");
      status->SetPartitionSize(size.totalSectors >> 11);
      status->SetPartitionUsed(size.usedSectors >> 11);
      // Needs no limit as above, since MeasureItem never gives a NetWare volume more used than
      // total sectors. The shift passes whole MB, where the partition branch passes fractions.
      status->SetPartitionFree((size.totalSectors - size.usedSectors) >> 11);
    }
    status->SetCounter(itemNumber_, itemCount_);
  }
  if (theProgressInfo) {
    theProgressInfo->ResetRate();
    theProgressInfo->Notify(2);
  }
  return ZK_OK;
}

// Stores in list order, which fixes the partition numbers in the image; VerifyItems counts through
// the same list and relies on that order. The first error ends the pass.
ZKRESULT CREATE_JOB::StoreItems() {
  // With a verify pass to follow, storing takes 49 percent and leaves the other 49 to VerifyItems:
  // from 1 to about 50, then to about 99.
  const std::uint32_t factor = verify_ ? 49 : 98;
  for (const SELECTED_PARTITION* item = list_; item; item = item->next) {
    if (const ZKRESULT r = NextItem(item, factor)) return r;
    const ZKRESULT r = item->record ? StorePartition(item->record, store_.get(), nullptr, partitionFlags_)
                                    : StoreNetWareVolume(store_.get(), VolumeName(item).c_str(), partitionFlags_);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

// Opens the finished image anew for reading and compares it item by item. Run must have closed and
// released the written store before. On an early error return the store stays open, and Run
// releases it.
ZKRESULT CREATE_JOB::VerifyItems() {
  int error = 0;
  store_.reset(PartStoreOpenReadOnly(path_, g_mediaChangeCallback, &error));
  // A null store with no error number is answered as a corrupt image, so that a failed open is
  // never taken for success.
  if (!store_) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
  std::uint32_t number = 1;
  for (const SELECTED_PARTITION* item = list_; item; item = item->next, ++number) {
    if (const ZKRESULT r = NextItem(item, 49)) return r;
    // An item without a partition record (a NetWare volume) has its stored record and streams
    // checked; there is no partition to compare them with.
    if (const ZKRESULT r = VerifyImage(item->record, store_.get(), number, partitionFlags_)) return r;
  }
  const ZKRESULT closed = store_->Close();
  store_.reset();
  return closed;
}

// The log line is written in every case; the message box is left out when the QuonSTGEVersion
// feature is non-zero.
void CREATE_JOB::Finish() {
  WriteLogFile("Create finished");
  const bool edition = GetFeatureInt("OEMFeatures", "ToruvoSE", 0) != 0;
  const std::string text = edition ? std::string(UiTextCp932(kUiCreatedEdition))
                                   : zk::Format(UiTextCp932(kUiCreated), path_);
  if (GetFeatureInt("DLFeatures", "QuonSTGEVersion", 0) == 0)
    GetUIBridge()->MessageBox(text.c_str(), kNoticeOk, UiTextCp932(kUiCreateCaption));
}

// The steps build on each other: the holder is found before SumSelection compares with it, the
// sums are ready before CheckDestination and the status use them, and the store is closed before
// it is verified.
ZKRESULT CREATE_JOB::Run(const char* description, std::uint32_t spanBytes, const char* password) {
  if (!list_) return ERR_JOB_NO_LIST;
  if (!path_ || !*path_) return ERR_JOB_NO_PATH;
  partitionFlags_ = CreateStoreFlags(jobFlags_);
  verify_ = CreateVerifies(jobFlags_);
  std::uint32_t driveFlags = 0;
  // A path whose drive flags cannot be read counts as not removable.
  const bool removable = FileSysGetDriveFlags(path_, &driveFlags) && (driveFlags & DRIVE_FLAG_REMOVABLE);
  jobs::FindPartitionByPath(path_, &holder_);
  if (const ZKRESULT r = SumSelection()) return r;

  // Jobs with a compression bit and jobs to removable media skip CheckDestination, and with it
  // both the overwrite question and the free-space comparison.
  if (!(storeFlags_ & (PARTSTORE_COMPRESS_A | PARTSTORE_COMPRESS_B)) && !removable) {
    bool stop = false;
    if (const ZKRESULT r = CheckDestination(&stop)) return r;
    if (stop) return ZK_OK;
  }

  const std::uint32_t imageFlags = CreateImageStoreFlags(storeFlags_, jobFlags_);
  password_ = WidePassword(password);
  // Set before the store is created and cleared by the destructor, so it also covers the verify
  // pass, whose open call takes no password.
  SetImagePassword(password_);
  int error = 0;
  store_.reset(PartStoreCreateNew(path_, password_.c_str(), spanBytes, 0, imageFlags, g_mediaChangeCallback, &error));
  if (!store_) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;

  // From here on errors are gathered in r instead of returned, so that every failure passes the
  // one place below that discards the unfinished image.
  ZKRESULT r = ZK_OK;
  if (description && *description) r = store_->SetDescription(description);
  if (r == ZK_OK) {
    progress_ = std::make_unique<PROGRESS>();
    if (JobStatus* status = TheJobStatus()) {
      status->SetTotalSize(NeededMB());
      status->SetImageFile(path_);
      status->SetImageFlags(store_->GetStoreFlags() & 6);
    }
    if (theProgressInfo) {
      theProgressInfo->StartRateClock();
      theProgressInfo->StartOperationClock();
    }
    r = StoreFirstTrack();
  }
  if (r == ZK_OK) r = StoreItems();
  if (r == ZK_OK) {
    r = store_->Close();
    // Released only after a successful close. After a failed one the store must stay, because
    // Discard below needs it.
    if (r == ZK_OK) store_.reset();
  }
  if (r != ZK_OK) {
    // The unfinished image is deleted again: a failed job leaves no image behind.
    if (store_ && store_->Discard() != 0) DbgPrint("CreateImage: the unfinished image could not be deleted\n");
    store_.reset();
    return r;
  }
  // A verify failure leaves the complete image in place and answers the verify error.
  if (verify_) {
    r = VerifyItems();
    // Released before the result is tested, so a failed verify does not keep the image open
    // either.
    store_.reset();
    if (r != ZK_OK) return r;
  }
  progress_->Done();
  PI* holder = nullptr;
  jobs::FindPartitionByPath(path_, &holder);
  // The new image took space on this partition, so its counts are out of date. The 0 says that no
  // free count is known and has them counted again.
  if (holder) UpdateUsedFreeSects(holder, 0);
  Finish();
  return ZK_OK;
}

}  // namespace

std::uint32_t CreateStoreFlags(std::uint32_t jobFlags) {
  std::uint32_t flags = STORE_FINE_PROGRESS;
  // The two flags have opposite senses: the job flag asks for a check, the store flag suppresses
  // it. SW_IFC suppresses it even when the job asked for it.
  if (!(jobFlags & JOB_CHECK) || SwitchIsSet(SW_IFC)) flags |= STORE_NO_CHECK;
  if (jobFlags & JOB_ALL_SECTORS) flags |= STORE_ALL_SECTORS;
  if (jobFlags & JOB_NETWARE_ALL_BLOCKS) flags |= kStoreNetWareAllBlocks;
  if (GetFeatureInt("DLFeatures", "PdcToBdc", 0) != 0) flags |= STORE_DOMAIN_CONTROLLER;
  return flags;
}

// Run and CreateImageStoreFlags both ask here, so the verified bit in the image and the verify
// pass itself go together. The switch turns verifying on for a job that did not ask.
bool CreateVerifies(std::uint32_t jobFlags) { return SwitchIsSet(SW_VIP) || (jobFlags & JOB_VERIFY_IMAGE); }

// Bits are only added; those the caller passed are kept.
std::uint32_t CreateImageStoreFlags(std::uint32_t storeFlags, std::uint32_t jobFlags) {
  if (jobFlags & JOB_STORE_VERIFY) storeFlags |= kImageStoreVerifyFrames;
  if (jobFlags & JOB_STORE_REPAIR) storeFlags |= kImageStoreRepair;
  if (CreateVerifies(jobFlags)) storeFlags |= kImageStoreVerified;
  if (SwitchIsSet(SW_ZLB)) storeFlags |= PARTSTORE_ZLIB;
  return storeFlags;
}

ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t jobFlags,
                     std::uint32_t storeFlags, const char* description, std::uint32_t spanBytes,
                     const char* password) {
  // The job's arguments are never logged: the password is among them.
  DbgPrint("\nCreateImage ...\n");
  // The job lives until this function returns, and its destructor then wipes the password.
  CREATE_JOB job(list, imagePath, jobFlags, storeFlags);
  const ZKRESULT r = job.Run(description, spanBytes, password);
  DbgPrint("CreateImage complete (zkRet == %lu)\n", r);
  return r;
}

// Converts from the user's code page and cuts the result to kJobPasswordUnits units. Null and
// empty input give an empty string. The caller owns the returned copy and has to wipe it, as the
// job's destructor does.
std::u16string WidePassword(const char* password) {
  if (!password || !*password) return {};
  std::array<char16_t, 2 * kJobPasswordUnits + 2> wide{};
  // The limit is in bytes and one unit short of the array, which starts as zeros, so the length
  // taken below finds a terminator.
  ConvertCodePageString(CP_SLOT_UTF16, wide.data(), GetUserCodePageSlot(), password,
                        static_cast<std::uint32_t>((wide.size() - 1) * sizeof(char16_t)));
  std::u16string text(wide.data(), std::min(kJobPasswordUnits, std::char_traits<char16_t>::length(wide.data())));
  // Clears the stack copy. Unlike a memset on a buffer about to go out of scope, explicit_bzero is
  // not optimized away.
  explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
  return text;
}

}  // namespace zk::jobs
