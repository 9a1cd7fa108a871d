/*
 * Carries out the image jobs: writing partitions to an image file, restoring an image, and sending
 * one to a multicast session. Setters collect the job in members, SetKind decides whether the
 * image or the disks are the source, and Run lets the shared part try first and then branches by
 * kind. One image information object serves them all. It must be open while lists and profiles are
 * built from it, and is closed before the file is written, restored or sent, except in a client
 * restore, where it is closed afterwards.
 */
#include "server/ops/image_operation.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "disk/drive_info.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_text.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/engine_services_interface.h"
#include "imagestore/part_store.h"
#include "server/multicast/mc_server.h"
#include "engine/operations/feature_settings.h"
#include "server/ops/image_span_list.h"
#include "server/ops/multicast_send.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "server/ops/restore_profile.h"

namespace {

// Both values are the largest signed 32-bit number, so a switch value cut to the maximum asks
// CreateImage for the same span as no split at all.
constexpr std::uint32_t kSplitSizeMax = 0x7FFFFFFF;
constexpr std::uint32_t kNoSplit = 0x7FFFFFFF;
// Drive flag of a removable drive with the letter A:, B: or C:.
constexpr std::uint32_t kDriveFlagRemovableLetter = 0x10;

// Restore job flags: ask to view the result, offer an active partition, confirm the deletion of
// the target disk's partitions.
constexpr std::uint32_t kJobViewResult = 1;
constexpr std::uint32_t kJobOfferActive = 2;
constexpr std::uint32_t kJobConfirmDiskDelete = 4;

constexpr std::uint32_t kUiRestoreCaption = 45;
constexpr std::uint32_t kUiRestoreMessage = 43;
constexpr std::uint32_t kUiRestoreDeletesTarget = 96;

// Copies text into a buffer of N bytes, keeping N - 1 characters.
template <std::size_t N>
void CopyKept(char (&buffer)[N], const char* text) {
  // strncpy writes no terminator when the text fills the count, hence the next line. Shorter text
  // is padded with zeros, so nothing of an older text remains.
  std::strncpy(buffer, text ? text : "", N - 1);
  buffer[N - 1] = '\0';
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

bool DriveFlagsHave(const char* path, std::uint32_t bits) {
  std::uint32_t flags = 0;
  // A failed query counts as the bits not being set.
  return FileSysGetDriveFlags(path, &flags) && (flags & bits) != 0;
}

// Releases a selected-partition list when the scope ends.
struct SELECTED_LIST {
  SELECTED_PARTITION* head = nullptr;
  ~SELECTED_LIST() { FreeSelectedPartitionList(&head); }
};

}  // namespace

std::uint32_t CompressionLevelOf(const char* setting) {
  // atoi reads leading digits and gives 0 for text without a number, so unreadable settings end in
  // the default.
  switch (std::atoi(OrEmpty(setting))) {
    case 2: return 4;
    case 1: return 2;
    default: return 0;
  }
}

_CFSImageOperation::_CFSImageOperation(CFSImageInfo* imageInfo) {
  imageInfo_ = imageInfo;
  // An earlier failure of the shared part is kept rather than replaced by ERR_BAD_POINTER.
  if (!imageInfo_ && constructed_ == ZK_OK) constructed_ = ERR_BAD_POINTER;
  // The calls below use imageInfo_ without a test, so a failed construction must stop here.
  if (constructed_ != ZK_OK) return;
  compressionLevel_ = CompressionLevelOf(GetFeatureText("DLFeatures", "CompressionLevel", "0", 32).c_str());
  // CheckImageFileName refuses the wildcard, so no image opens and the result is ignored; the
  // pattern still lands in imageFile_ as the initial name.
  SetImageFile("*.ZKI");
  SetDefaults();
}

_CFSImageOperation::~_CFSImageOperation() {
  ::explicit_bzero(password_, sizeof(password_));
  // Gives back the reference taken over in the constructor; it is null when construction failed
  // for want of one.
  if (imageInfo_) imageInfo_->Release();
}

ZKRESULT _CFSImageOperation::SetKind(std::uint32_t kind) {
  const ZKRESULT r = Shared::SetKind(kind);
  // The shared result counts only for kinds from OP_DISK_COPY to OP_CREATE_EXTENDED; other kinds
  // that are not image kinds answer ZK_OK.
  if (!IsImageKind(kind)) return kind >= OP_DISK_COPY && kind <= OP_CREATE_EXTENDED ? r : ZK_OK;
  // The selection must look at the same source the job reads: the image's partitions for restore
  // and send, the disks' for create.
  sourceSelect_->SetInfo(IsImageSourceKind(kind) ? static_cast<CFSInfo*>(imageInfo_) : sourceInfo_);
  return sourceSelect_->SetMode(SEL_MODE_MULTIPLE);
}

void _CFSImageOperation::SetDefaults() {
  // compressionLevel_ and imageFile_ are not reset here and keep their values.
  Shared::SetDefaults();
  passwordEnabled_ = false;
  std::uint32_t size = 0;
  splitEnabled_ = SwitchIsSet(SW_MFS);
  // A switch value of 3000000000 is cut to 2147483647. If the value cannot be read, splitting
  // stays on with the default size.
  if (splitEnabled_ && theSwitchTable->GetValue(SW_MFS, &size) == ZK_OK)
    splitSize_ = size > kSplitSizeMax ? kSplitSizeMax : size;
  else
    splitSize_ = DEFAULT_SPLIT_SIZE;
  ::explicit_bzero(password_, sizeof(password_));
  description_[0] = '\0';
  imageInfo_->Reset();
  targetInfo_->Reset();
}

ZKRESULT _CFSImageOperation::Run(JobStatus** status) {
  const ZKRESULT r = Shared::Run(status);
  // Only ERR_NOT_HANDLED passes the job on to the image kinds; any other answer, success included,
  // is final.
  if (r != ERR_NOT_HANDLED) return r;
  switch (GetKind()) {
    case OP_CREATE_IMAGE: return RunImageCreate(status);
    case OP_RESTORE_IMAGE: return RunImageRestore(status);
    case OP_MULTICAST_SEND: return RunMulticastSend();
    default: return ERR_NOT_HANDLED;
  }
}

CFSInfo* _CFSImageOperation::GetSourceInfo() {
  // The pointer is lent without adding a reference.
  return IsImageSourceKind(kind_) ? static_cast<CFSInfo*>(imageInfo_) : sourceInfo_;
}

ZKRESULT _CFSImageOperation::CheckTarget(bool quiet) {
  if (GetKind() != OP_RESTORE_IMAGE) return Shared::CheckTarget(quiet);
  PI* target = nullptr;
  if (const ZKRESULT r = FindPartitionByIndex(GetTargetPartition(), &target)) return r;
  // Free space holds nothing to lose, so it needs neither the check nor the question.
  if (!target || target->fsCode == FS_FREE) return ZK_OK;
  // Restoring over the partition that holds the image would destroy the file being read. This
  // comes before the quiet test, so quiet drops only the question.
  if (IsPartitionInUse(target, imageFile_)) return ERR_TARGET_HOLDS_IMAGE;
  if (quiet) return ZK_OK;
  return AskConfirmation(kUiRestoreCaption, GetUiText(kUiRestoreMessage) + GetUiText(kUiRestoreDeletesTarget));
}

void _CFSImageOperation::SetMulticast(bool on) {
  Shared::SetMulticast(on);
  // The kind follows only if the shared part kept the flag on. Switching multicast off leaves the
  // kind as it is.
  if (multicast_) SetKind(OP_MULTICAST_SEND);
}

void _CFSImageOperation::SetMulticastClient(bool on) {
  Shared::SetMulticastClient(on);
  if (multicastClient_) SetKind(OP_RESTORE_IMAGE);
}

ZKRESULT _CFSImageOperation::SetSessionPath(const char* name) {
  const ZKRESULT r = Shared::SetSessionPath(name);
  if (r != ZK_OK || GetKind() != OP_RESTORE_IMAGE || !GetSourceInfo()->IsImage()) return r;
  // Compared before OpenImage, which replaces the stored path.
  const bool changed = std::strcmp(OrEmpty(imageInfo_->GetPath()), OrEmpty(GetSessionPath())) != 0;
  const ZKRESULT opened = imageInfo_->OpenImage(GetSessionPath(), false);
  // Selected partitions are those of the previous image, so they are dropped even when the new one
  // failed to open.
  if (changed) ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
  return opened;
}

ZKRESULT _CFSImageOperation::ReadRestoreProfile() {
  if (GetKind() != OP_RESTORE_IMAGE || !IsMulticastClient()) return Shared::ReadRestoreProfile();
  // A client reads the profile through the session's stream, which no file-system extender of
  // this program offers.
  if (FILEHANDLE* stream = FileSysOpenStream(GetSessionPath(), "MCCLIENT")) stream->Release();
  return ERR_MCAST_NO_RESPONSE;
}

ZKRESULT _CFSImageOperation::SetImageFile(const char* path) {
  path = OrEmpty(path);
  // Must be worked out before OpenImage, which overwrites the path compared here.
  const bool changed = std::strcmp(OrEmpty(imageInfo_->GetPath()), path) != 0;
  const ZKRESULT r = imageInfo_->OpenImage(path, NameOnlyOpen());
  if (changed) {
    if (IsImageSourceKind(GetKind())) {
      ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
    } else {
      FILEHANDLE* media = FileSysOpenStream(path, "CDTMEDIA");
      // Either sign is enough to mark the image as removable. The stream is opened only as a probe
      // and released at once.
      if (media || DriveFlagsHave(path, kDriveFlagRemovableLetter)) SetOption(OPT_REMOVABLE_IMAGE);
      if (media) media->Release();
    }
  }
  // Keeps the text as given, also after a failed open, while imageInfo_->GetPath answers the
  // completed full path.
  CopyKept(imageFile_, path);
  return r;
}

ZKRESULT _CFSImageOperation::LoadImageInfo() {
  const ZKRESULT r = imageInfo_->OpenImage(imageFile_, NameOnlyOpen());
  // Past this point the image is a file to be created, opened by name only, and the question is
  // whether its place is allowed.
  if (r != ZK_OK || IsImageSourceKind(GetKind())) return r;
  if (DriveFlagsHave(imageFile_, DRIVE_FLAG_REMOVABLE)) return r;
  PI* holder = nullptr;
  FindPartitionByPath(imageFile_, &holder);
  // No known partition holds the path, so it cannot clash with the selection.
  if (!holder) return ZK_OK;
  SELECTED_LIST list;
  const ZKRESULT built = BuildSelectedPartitionList(GetPartitionSelect(), &list.head);
  // Writing the image into a partition that is being imaged would change the source during the
  // copy. Records are compared by address, so both lookups must yield the same partition records.
  for (SELECTED_PARTITION* p = list.head; p; p = p->next)
    if (p->record == holder) return ERR_IMAGE_ON_SOURCE_PARTITION;
  return built;
}

void _CFSImageOperation::SetDescription(const char* text) { CopyKept(description_, text); }

const char* _CFSImageOperation::GetDescription() {
  // A source image answers with the text stored in it, a new image with the text set here.
  return IsImageSourceKind(GetKind()) ? imageInfo_->GetDescription() : description_;
}

void _CFSImageOperation::SetPassword(const char* text) {
  ::explicit_bzero(password_, sizeof(password_));
  CopyKept(password_, text);
}

ZKRESULT _CFSImageOperation::EstimateImageSize() {
  const bool removable = DriveFlagsHave(imageFile_, DRIVE_FLAG_REMOVABLE);
  SELECTED_LIST list;
  if (const ZKRESULT r = BuildSelectedPartitionList(GetPartitionSelect(), &list.head)) return r;
  std::uint64_t total = 0, free = 0;
  // Without a free-space figure the call still succeeds, and estimate_ keeps its earlier numbers.
  if (!FileSysGetFreeSpace(imageFile_, &total, &free)) return ZK_OK;
  IMAGE_SPACE_ESTIMATE estimate;
  // Whole megabytes, rounded down: 1572864 bytes give 1. The cap in the call keeps larger values
  // from wrapping when cut to 32 bits.
  const std::uint64_t freeMB = free / 1048576;
  if (const ZKRESULT r = EstimateImageSpace(list.head, removable,
                                            static_cast<std::uint32_t>(std::min<std::uint64_t>(freeMB, 0xFFFFFFFF)),
                                            0, &estimate))
    return r;
  estimate_.mb = estimate.mb;
  estimate_.mb60 = estimate.mb60;
  estimate_.mb50 = estimate.mb50;
  // Volume counts apply only to removable media and read 0 for a fixed drive.
  estimate_.volumes = removable ? estimate.volumes : 0;
  estimate_.volumes60 = removable ? estimate.volumes60 : 0;
  estimate_.volumes50 = removable ? estimate.volumes50 : 0;
  return ZK_OK;
}

ZKRESULT _CFSImageOperation::RunImageCreate(JobStatus** status) {
  SELECTED_LIST list;
  if (const ZKRESULT r = BuildSelectedPartitionList(GetPartitionSelect(), &list.head)) return r;
  if (!list.head) return ERR_NO_PARTITION_SELECTED;
  const std::uint32_t span = splitEnabled_ ? splitSize_ : kNoSplit;
  // A stored password is passed on only while it is enabled; otherwise the engine gets null.
  const char* password = passwordEnabled_ ? password_ : nullptr;
  imageInfo_->Reset();
  return CreateImage(list.head, imageFile_, GetOptions(), compressionLevel_, GetDescription(), span, password, status);
}

ZKRESULT _CFSImageOperation::RunImageRestore(JobStatus** status) {
  IMAGE_PARTITION_ENTRY* list = nullptr;
  ZKRESULT r = BuildImagePartitionList(GetPartitionSelect(), &list);
  if (r != ZK_OK) {
    FreeImagePartitionList(&list);
    // Without the imaging engine or memory nothing could be listed; other failures mean nothing
    // usable was chosen.
    return r == ERR_OP_NOT_AVAILABLE || r == ERR_ENGINE_NO_DISKS || r == ERR_OUT_OF_MEMORY ? r
                                                                                           : ERR_NO_PARTITION_SELECTED;
  }
  const bool client = IsMulticastClient();
  FILEHANDLE* stream = nullptr;
  // The stream is opened before the target is touched, so a client without a session leaves the
  // disk unchanged.
  if (client) {
    stream = FileSysOpenStream(GetSessionPath(), "MCCLIENT");
    if (!stream) {
      FreeImagePartitionList(&list);
      return ERR_MCAST_NO_RESPONSE;
    }
  }
  const bool edition = GetFeatureInt("OEMFeatures", "ToruvoSE", 0) != 0;
  if (edition) SetOption(OPT_AUTO_RESIZE);
  PI* target = nullptr;
  // From here failures stay in r instead of returning, so that the undo, the stream and the list
  // are all cleaned up at the end.
  r = FindPartitionByIndex(GetTargetPartition(), &target);
  // The list is already built, so the image can be closed now. With a client stream it stays open
  // until the restore has ended.
  if (!stream) imageInfo_->Reset();

  // Starts as 1 + 2 + 4 = 7. A client loses 1 and 4, which leaves 2, and 0 when the active prompt
  // is off too.
  std::uint32_t jobFlags = kJobViewResult | kJobOfferActive | kJobConfirmDiskDelete;
  bool wholeDisk = false;
  if (r == ZK_OK && client) {
    jobFlags &= ~(kJobViewResult | kJobConfirmDiskDelete);
    if (IsNoActivePrompt()) jobFlags &= ~kJobOfferActive;
    r = StartTableUndo();
  }
  if (r == ZK_OK) {
    if (edition) {
      wholeDisk = true;
      SelectTarget(GetGlobalPartitionIndex(GetTargetDisk(), 1));
    } else if (client && !IsCustomClientMode()) {
      // With switch PPR the marked partitions survive and the restore goes into free space;
      // without it the whole target disk is used.
      if (SwitchIsSet(SW_PPR)) {
        r = PrepareProtectedTarget(&target);
      } else {
        wholeDisk = true;
        SelectTarget(GetGlobalPartitionIndex(GetTargetDisk(), 1));
      }
    }
  }
  if (r == ZK_OK)
    r = RestoreImage(list, target, wholeDisk, client ? GetSessionPath() : imageFile_, GetOptions(), status, jobFlags);
  // Runs for a client whatever r holds, so a failed restore ends the undo too.
  if (client) FinishTableUndo();
  if (stream) {
    stream->Release();
    imageInfo_->Reset();
  }
  FreeImagePartitionList(&list);
  return r;
}

ZKRESULT _CFSImageOperation::PrepareProtectedTarget(PI** target) {
  DRIVE_INFO* disk = nullptr;
  if (const ZKRESULT r = FindDiskByNumber(&disk, GetTargetDisk())) return r;
  const char* text = nullptr;
  theSwitchTable->GetString(SW_PPR, &text);
  std::vector<std::uint8_t> marks;
  // The switch text is read into marks before anything is deleted, so a text that is refused costs
  // no partition.
  if (const ZKRESULT r = MarkProtectedPartitions(disk->firstPi, text, &marks)) return r;
  if (const ZKRESULT r = DeleteUnprotectedPartitions(disk->firstPi, marks, disk->extendedPi, DeletePartitionRecord)) return r;
  std::uint32_t number = 0;
  // Searched after the deletions, because they create the space. Finding none is reported with the
  // deletions already made.
  if (!FindLargestFreeSpace(disk->firstPi, &number)) return ERR_IMAGE_NO_ROOM;
  SelectTarget(GetGlobalPartitionIndex(GetTargetDisk(), number));
  // The caller's earlier record may be among those deleted, so the target is looked up again.
  return FindPartitionByIndex(GetTargetPartition(), target);
}

ZKRESULT _CFSImageOperation::RunMulticastSend() {
  if (!IsMulticast()) return ERR_NOT_HANDLED;
  MCSERVER* server = GetServer();
  if (!server) return ERR_MCAST_DRIVER;
  PartStore* store = imageInfo_->GetPartStore();
  if (!store) return ERR_NO_PARTITION_SELECTED;

  // The span count and the partition range in the profile come from the open image, so both are
  // gathered before the Reset below; afterwards the range would shrink to partition 1.
  IMAGE_SPAN_LIST spans;
  if (const ZKRESULT r = spans.Build(imageFile_, store->GetSpanCount())) return r;
  MULTICAST_SEND send;
  send.server = server;
  send.ui = GetServerUI();
  send.profile = MakeRestoreProfile(imageInfo_->GetFirstPartition(), imageInfo_->GetLastPartition(),
                                    [this](std::uint32_t n) { return IsPartitionSelected(n); }, IsCustomClientMode(),
                                    GetOptions());
  send.sessionPath = GetSessionPath();
  send.spanFiles = spans.Names();
  send.interfaceAddress = GetInterfaceAddressText();
  send.secondAddress = GetSecondAddressText();
  send.ttl = GetTimeToLive();
  // The session reads the span files itself: the image is closed first.
  imageInfo_->Reset();
  return SendImageToSession(send);
}
