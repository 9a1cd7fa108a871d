/*
 * Holds the settings of one operation and carries out the disk kinds. Callers set a kind, disks
 * and selections, then call Run, which dispatches on kind_. The source side is an information
 * object with a selection over it, and the target side is a second such pair. SetDefaults and
 * SetSourceDisk drop source selections that no longer apply. The runs for delete, hide, set active
 * and create extended start from the first selected source partition and hand the work to the
 * engine, while disk copy receives the whole operation object.
 */
#include "server/ops/disk_operation.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_text.h"
#include "engine/operations/disk_copy_job.h"
#include "engine/operations/disk_helpers.h"
#include "server/ops/disk_jobs.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"

namespace {

constexpr std::uint32_t UI_COPY_TARGET_LOST = 10;
constexpr std::uint32_t UI_DISK_TO_DISK_CAPTION = 36;
constexpr std::uint32_t UI_COPY_TARGET_DELETED = 97;

constexpr std::size_t kPrefixLength = sizeof(kSessionPathPrefix) - 1;

// Relies on the OP_ values being consecutive from OP_DISK_COPY to OP_CREATE_EXTENDED. A new disk
// kind must fall inside that range to get a selection mode in SetKind.
bool IsDiskKind(std::uint32_t kind) { return kind >= OP_DISK_COPY && kind <= OP_CREATE_EXTENDED; }

}  // namespace

template <typename Interface>
DiskOperationImpl<Interface>::DiskOperationImpl() {
  ZKRESULT code = ZK_OK;
  CFSDiskInfo* source = CreateVolSetListInfo(&code);
  // The target is made only after the source succeeded, so code still holds the reason for the
  // first failure.
  CFSDiskInfo* target = source ? CreateVolSetListInfo(&code) : nullptr;
  if (!source || !target) {
    if (source) source->Release();
    // A null object with code still ZK_OK is reported as out of memory, so an unmade operation
    // never looks whole.
    constructed_ = code != ZK_OK ? code : ERR_OUT_OF_MEMORY;
    return;
  }
  Construct(source, target);
}

template <typename Interface>
DiskOperationImpl<Interface>::DiskOperationImpl(CFSDiskInfo* sourceInfo, CFSDiskInfo* targetInfo) {
  if (!sourceInfo || !targetInfo) {
    // Ownership passes to this constructor even when it fails, so the one object that was given is
    // released here. The members stay null and the destructor does not release it again.
    if (sourceInfo) sourceInfo->Release();
    if (targetInfo) targetInfo->Release();
    constructed_ = ERR_BAD_POINTER;
    return;
  }
  Construct(sourceInfo, targetInfo);
}

template <typename Interface>
void DiskOperationImpl<Interface>::Construct(CFSDiskInfo* sourceInfo, CFSDiskInfo* targetInfo) {
  // The members are stored before anything can fail. After an early return the destructor then
  // releases whatever was made and skips the null pointers.
  sourceInfo_ = sourceInfo;
  targetInfo_ = targetInfo;
  sourceSelect_ = CreatePartitionSelect(sourceInfo_);
  targetSelect_ = CreatePartitionSelect(targetInfo_);
  if (!sourceSelect_ || !targetSelect_) {
    constructed_ = ERR_OUT_OF_MEMORY;
    return;
  }
  // Needs both selections and both information objects, because SetDefaults clears and resets
  // them. The results of the two disk calls below are not kept in constructed_, so a source disk
  // without partitions still leaves a whole object.
  DiskOperationImpl::SetDefaults();
  DiskOperationImpl::SetTargetDisk(0);
  DiskOperationImpl::SetSourceDisk(0);
  CopyText(interfaceAddressText_, "192.168.0.1");
  CopyText(secondAddressText_, "192.168.0.254");
  targetSelect_->SetMode(SEL_MODE_SINGLE);
}

template <typename Interface>
DiskOperationImpl<Interface>::~DiskOperationImpl() {
  if (sourceSelect_) sourceSelect_->Release();
  if (targetSelect_) targetSelect_->Release();
  if (sourceInfo_) sourceInfo_->Release();
  if (targetInfo_) targetInfo_->Release();
}

template <typename Interface>
CFSDiskOperation* DiskOperationImpl<Interface>::AddRef() {
  refs_.Add();
  return this;
}

template <typename Interface>
void DiskOperationImpl<Interface>::Release() {
  if (refs_.Drop()) delete this;
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SetKind(std::uint32_t kind) {
  kind_ = kind;
  // A kind outside the disk range is still stored, but the selection keeps its mode and the kind
  // number itself is the answer.
  if (!IsDiskKind(kind)) return kind;
  sourceSelect_->SetInfo(sourceInfo_);
  // The order of the kinds matters here: copy, delete and hide (1 to 3) allow several partitions,
  // set active and create extended (4 and 5) just one.
  return sourceSelect_->SetMode(kind <= OP_HIDE ? SEL_MODE_MULTIPLE : SEL_MODE_SINGLE);
}

template <typename Interface>
void DiskOperationImpl<Interface>::SetDefaults() {
  DiskOperationImpl::SetKind(0);
  options_ &= ~(OPT_CHECK_BAD_SECTORS | OPT_ALL_SECTORS);
  options_ |= OPT_CHECK_FS;
  options_ &=
      ~(OPT_CBS_RAV | OPT_COPY_FLAG_8 | OPT_HIDE_AFTER_RESTORE | OPT_COPY_FLAG_128 | OPT_VERIFY | OPT_VERIFY_IMAGE);
  // Switches come after the clearing above, so they win over the defaults. Starting from an option
  // word of 0, no switch gives 0x2, and SW_CBS alone gives 0x406. OPT_AUTO_RESIZE and
  // OPT_REMOVABLE_IMAGE keep their earlier state.
  if (SwitchIsSet(SW_CAS)) options_ |= OPT_ALL_SECTORS;
  if (SwitchIsSet(SW_CBS)) options_ |= OPT_CHECK_BAD_SECTORS | OPT_CBS_RAV;
  if (SwitchIsSet(SW_IFC)) options_ &= ~OPT_CHECK_FS;
  if (SwitchIsSet(SW_RAV)) options_ |= OPT_VERIFY | OPT_CBS_RAV;
  if (SwitchIsSet(SW_VIP)) options_ |= OPT_VERIFY_IMAGE;
  multicast_ = false;
  multicastClient_ = false;
  customClientMode_ = false;
  server_ = nullptr;
  serverUi_ = nullptr;
  DiskOperationImpl::ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
  if (targetSelect_->IsSelected(0)) targetSelect_->Unselect(targetSelect_->GetFirstSelected());
  sourceInfo_->Reset();
  targetInfo_->Reset();
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::Run(JobStatus** status) {
  switch (kind_) {
    // Only the disk copy receives status; the other kinds leave the caller's pointer untouched.
    case OP_DISK_COPY: return RunDiskToDiskCopy(this, status);
    case OP_CREATE_EXTENDED: return RunCreateExtended();
    case OP_DELETE: return RunDelete();
    case OP_HIDE: return RunHide();
    case OP_SET_ACTIVE: return RunSetActive();
    default: return ERR_NOT_HANDLED;
  }
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SetSourceDisk(std::int32_t disk) {
  const std::uint32_t before = sourceInfo_->GetDisk();
  ZKRESULT rc = sourceInfo_->SetDisk(disk);
  if (rc == ZK_OK) rc = DiskOperationImpl::CheckSourceDisk();
  // Compares the disk actually in force, not the result code. A change to a disk without
  // partitions returns an error yet still clears the selection, while a call that leaves the disk
  // as it was keeps it.
  if (sourceInfo_->GetDisk() != before) DiskOperationImpl::ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
  return rc;
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SelectTarget(std::uint32_t n) {
  targetSelect_->Select(n);
  return DiskOperationImpl::CheckTarget(true);
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::CheckTarget(bool quiet) {
  if (kind_ != OP_DISK_COPY) return ZK_OK;
  PI* target = nullptr;
  ZKRESULT rc = FindPartitionByIndex(DiskOperationImpl::GetTargetPartition(), &target);
  if (rc != ZK_OK) return rc;
  if (!target) return ERR_PARTITION_NOT_FOUND;
  // Free space holds no partition to lose, so neither the source comparison nor the confirmation
  // is needed.
  if (target->fsCode == FS_FREE) return ZK_OK;
  SELECTED_PARTITION* list = nullptr;
  rc = BuildSelectedPartitionList(sourceSelect_, &list);
  if (rc == ZK_OK && !IsNotInList(target, list)) rc = ERR_TARGET_IS_SOURCE;
  if (rc == ZK_OK && !quiet)
    rc = AskConfirmation(UI_DISK_TO_DISK_CAPTION, GetUiText(UI_COPY_TARGET_LOST) + GetUiText(UI_COPY_TARGET_DELETED));
  // Reached on success and on failure alike once the build was tried, so a refused target or a
  // declined confirmation does not leak the list.
  FreeSelectedPartitionList(&list);
  return rc;
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SetTimeToLive(std::int32_t ttl) {
  timeToLive_ = ttl;
  return ZK_OK;
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SetSessionPath(const char* name) {
  // A null, empty or unchanged name keeps the stored path, and the call then only checks that
  // there is one. A bare name such as Lab1 is stored as the prefix, a backslash and Lab1; a name
  // already starting with the prefix, in any letter case, is stored without a second one.
  if (name && *name && strcasecmp(name, sessionPath_) != 0) {
    if (strncasecmp(name, kSessionPathPrefix, kPrefixLength) == 0) {
      CopyText(sessionPath_, name);
    } else {
      std::string path = kSessionPathPrefix;
      path += '\\';
      path += name;
      CopyText(sessionPath_, path.c_str());
    }
  }
  return DiskOperationImpl::CheckSessionPath();
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::SelectedRecord(PI** record) {
  const std::uint32_t n = DiskOperationImpl::GetSelectedPartition();
  if (n == 0) return ERR_NO_PARTITION_SELECTED;
  const ZKRESULT rc = FindPartitionByIndex(n, record);
  if (rc != ZK_OK) return rc;
  // The disk link is checked too, because RunCreateExtended passes record->disk on to find the
  // placement unit.
  return *record && (*record)->disk ? ZK_OK : ERR_PARTITION_NOT_FOUND;
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::RunDelete() {
  const std::uint32_t n = DiskOperationImpl::GetSelectedPartition();
  if (n == 0) return ERR_NO_PARTITION_SELECTED;
  // Must precede IsExtended, which takes no number and so answers for the current partition. An
  // extended container is then deleted through its disk number, other partitions by their own
  // number.
  const ZKRESULT rc = sourceInfo_->SetCurrentPartition(n);
  if (rc != ZK_OK) return rc;
  if (sourceInfo_->IsExtended()) return DeleteLogicalPartitions(sourceInfo_->GetDiskOfPartition(n), 0);
  return DeletePartitionByNumber(n);
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::RunHide() {
  PI* record = nullptr;
  if (const ZKRESULT rc = SelectedRecord(&record)) return rc;
  if (record->fsCode == FS_NETWARE && IsNetWareSupportOn()) return HideNetWareMirrorSet(record);
  return GetEngineServices()->Hide(record);
}

template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::RunSetActive() {
  PI* record = nullptr;
  if (const ZKRESULT rc = SelectedRecord(&record)) return rc;
  return GetEngineServices()->SetActive(record);
}

// The extended partition begins on the first cylinder boundary in the selected free space (never
// in cylinder 0) and spans whole cylinders, cut at the end of the free space.
template <typename Interface>
ZKRESULT DiskOperationImpl<Interface>::RunCreateExtended() {
  PI* record = nullptr;
  if (const ZKRESULT rc = SelectedRecord(&record)) return rc;
  // The disk's placement unit: a cylinder, or 1 MiB on a disk of today's tools.
  const std::uint32_t cylinder = PlacementCylinder(record->disk);
  if (cylinder == 0) return ERR_CREATE_NO_ROOM;
  const std::uint32_t start =
      cylinder >= record->startSector ? cylinder : RoundToUnitEnd(cylinder, cylinder, record->startSector, ROUND_UP);
  std::uint32_t size = RoundToUnit(cylinder, cylinder, record->sectorCount, ROUND_UP);
  // Summed in 64 bits, since start plus count can pass the 32-bit range.
  const std::uint64_t end = std::uint64_t{record->startSector} + record->sectorCount;
  // A free space that holds no cylinder boundary before its end has no room for the partition.
  if (start >= end) return ERR_CREATE_NO_ROOM;
  // With a cylinder of 16065 and free space of 100000 sectors from sector 63, start is 16065 and
  // end 100063. The rounded size, at least 100000, would run past the end, so it becomes 83998.
  if (start + std::uint64_t{size} > end) size = static_cast<std::uint32_t>(end - start);
  return GetEngineServices()->Create(record, FS_EXTENDED, nullptr, size, start, 0, '*');
}

// The member bodies are visible only in this source, so a further interface needs its own
// instantiation here to link.
template class DiskOperationImpl<CFSDiskOperation>;
template class DiskOperationImpl<CFSImageOperation>;
