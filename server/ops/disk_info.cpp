/*
 * Answers questions about the partitions on the machine's own disks from the partition model.
 * SetDisk chooses one disk, or 0 for all of them, and with it the range of partition numbers.
 * SetCurrentPartition then looks up one record, and the per-partition queries read it until Reset,
 * a change of disk or the next SetCurrentPartition ends it. A NetWare partition can also get a
 * volume object opened beside the record, from which its label is read. Without a current
 * partition, sizes read as 0 and flags such as IsActive as false.
 */
#include "server/ops/disk_info.h"

#include <algorithm>
#include <cstring>

#include "disk/drive_info.h"
#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/netware_layer.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/windows_fixups.h"

namespace {

// The NetWare partition label is read into at most this many bytes.
constexpr std::size_t kNetWareLabelLength = 15;

// Partition numbers count over all disks whatever the disk setting; the disk setting only gives
// the range from GetFirstPartition to GetLastPartition. The current partition's record belongs to
// the partition model: a rebuild of the model invalidates it, so callers set the current
// partition again before each series of queries.
class _CFSDiskInfo final : public COUNTED_DISK_INFO<_CFSDiskInfo> {
 public:
  _CFSDiskInfo() { SetDisk(0); }
  ~_CFSDiskInfo() { Reset(); }

  // Ends the current partition.
  void Reset() override {
    TheNetWareLayer().DeletePartitionVolume(&netWarePartition_);
    current_ = nullptr;
  }
  std::uint32_t GetDisk() override { return disk_; }
  std::uint32_t GetDiskOfPartition(std::uint32_t n) override { return ::GetDiskOfPartition(n); }
  const char* GetPath() override { return nullptr; }
  bool IsImage() override { return false; }
  std::uint32_t GetFirstPartition() override { return GetGlobalPartitionIndex(disk_, 1); }
  // Free areas and extended partitions are included in the count: a first number of 5 with 3
  // entries gives 7. A count of 0 returns the first number itself, as subtracting 1 could wrap
  // below zero.
  std::uint32_t GetLastPartition() override {
    const std::uint32_t first = GetFirstPartition();
    const std::uint32_t count = ::GetPartitionCount(disk_, true, true);
    return count == 0 ? first : first + count - 1;
  }
  std::uint32_t GetPartitionCount(std::uint8_t includeExtended, std::uint8_t includeFree) override {
    return ::GetPartitionCount(disk_, includeExtended != 0, includeFree != 0);
  }

  // Looks the target up on its own and leaves the current partition as it is. The selection list
  // is freed after the build in every case, whether the build or the space check failed.
  ZKRESULT CheckRestoreTarget(std::uint32_t target, CPartitionSelect* selection, std::int32_t* resizeChoice,
                              bool interactive) override {
    PI* pi = nullptr;
    ZKRESULT rc = FindPartitionByIndex(target, &pi);
    if (rc != ZK_OK) return rc;
    if (!pi) return ERR_PARTITION_NOT_FOUND;
    SELECTED_PARTITION* list = nullptr;
    rc = BuildSelectedPartitionList(selection, &list);
    if (rc == ZK_OK) rc = CheckCopySpace(pi, list, resizeChoice, interactive);
    FreeSelectedPartitionList(&list);
    return rc;
  }

  double GetTotalMB(std::uint32_t flag) override {
    if (disk_ != 0) return GetDiskSizeMB(disk_, flag);
    double total = 0.0;
    const std::uint32_t disks = GetDiskCount();
    for (std::uint32_t d = 1; d <= disks; ++d) total += GetDiskSizeMB(d, flag);
    return total;
  }

  // Leaves the last partition that could be made current as the current one.
  std::uint32_t GetPrimaryCount() override {
    std::uint32_t count = 0;
    const std::uint32_t last = GetLastPartition();
    // The test for 0 ends the loop when the first number is 0 or when n wraps. An extended
    // partition that is not flagged logical is counted.
    for (std::uint32_t n = GetFirstPartition(); n <= last && n != 0; ++n)
      if (SetCurrentPartition(n) == ZK_OK && !IsLogical() && GetFsType() != FS_FREE) ++count;
    return count;
  }

  ZKRESULT GetChsLimitMB(double* out) override { return GetDiskChsLimitMB(disk_, out); }

  // A failed call leaves no current partition.
  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    Reset();
    PI* pi = nullptr;
    ZKRESULT rc = FindPartitionByIndex(n, &pi);
    if (rc != ZK_OK) return rc;
    if (!pi) return ERR_PARTITION_NOT_FOUND;
    if (pi->fsCode == FS_NETWARE && IsNetWareSupportOn()) {
      rc = TheNetWareLayer().OpenPartitionVolume(pi, &netWarePartition_);
      if (rc != ZK_OK) return rc;
    }
    // Set last, so that a NetWare volume that fails to open leaves no current partition behind.
    current_ = pi;
    return ZK_OK;
  }

  char GetDriveLetter() override { return current_ ? current_->driveLetter : '*'; }
  char* GetLabel(char* buffer, std::size_t length) override {
    if (!buffer || length == 0) return buffer;
    buffer[0] = '\0';
    if (!current_) return buffer;
    if (netWarePartition_ && IsNetWareSupportOn()) {
      TheNetWareLayer().GetPartitionLabel(netWarePartition_, buffer, std::min(length, kNetWareLabelLength));
      return buffer;
    }
    // The label may fill its field without a NUL, so the search is bounded by the field and by the
    // caller's room: a buffer of 8 takes at most 7 characters.
    const std::size_t n = strnlen(current_->label, std::min(length - 1, sizeof current_->label));
    std::memcpy(buffer, current_->label, n);
    buffer[n] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return current_ ? current_->fsCode : 0; }
  std::uint8_t GetPartitionType() override { return current_ ? current_->typeByte : 0; }
  // 2048 sectors of 512 bytes make one MB: 4194304 sectors give 2048.0.
  double GetSizeMB() override { return current_ ? current_->sectorCount / 2048.0 : 0.0; }
  double GetMinSizeMB() override {
    double mb = 0.0;
    if (current_) GetPartitionMinSizeMB(current_, &mb);
    return mb;
  }
  double GetMinRestoreMB() override { return GetMinSizeMB(); }
  double GetUsedExtentMB() override { return GetSizeMB(); }
  double GetUsedMB() override { return current_ ? current_->usedSectors / 2048.0 : 0.0; }
  double GetFreeMB() override { return current_ ? current_->freeSectors / 2048.0 : 0.0; }
  std::uint32_t GetClusterSizeKB() override {
    if (!current_) return 0;
    // Multiplied in 64 bits so that a product too big for 32 is seen and answered with 0 instead
    // of wrapping; 128 sectors of 512 bytes pass 65536 on.
    const std::uint64_t bytes = std::uint64_t{current_->clusterSectors} * current_->bytesPerSector;
    return bytes > 0xFFFFFFFFu ? 0 : ClusterSizeToKB(static_cast<std::uint32_t>(bytes));
  }
  std::uint32_t GetImageMediaFlags() override { return 0; }
  std::uint32_t GetImageFlag20() override { return 0; }
  bool CanHide() override { return current_ && (current_->flags & PI_LEGAL_HIDE); }
  bool CanSetActive() override {
    if (!current_) return true;
    if (!(current_->flags & PI_LEGAL_SET_ACTIVE)) return false;
    // The record is compared by address with the one found active on the same disk: a partition
    // that is already active cannot be set active again.
    return FindActivePrimaryPartition(current_->disk) != current_;
  }
  bool IsSendableFs() override { return current_ && IsImageableFsType(current_->fsCode); }
  bool IsExtended() override { return current_ && current_->fsCode == FS_EXTENDED; }
  bool IsLogical() override { return current_ && (current_->flags & PI_FLAG_LOGICAL); }
  bool IsActive() override {
    return current_ && (current_->flags & PI_FLAG_ACTIVE) && !(current_->flags & PI_FLAG_LOGICAL);
  }
  bool IsBootable() override { return current_ && (current_->displayFlags & 2); }
  // In MBR type bytes 0x10 marks the hidden variant, as 0x17 does for 0x07.
  bool IsHidden() override { return current_ && (current_->typeByte & 0x10); }
  bool IsNetWareMirrored() override {
    return current_ && current_->fsCode == FS_NETWARE && (current_->flags2 & 3) && IsNetWareSupportOn();
  }
  bool IsSpanned() override { return false; }
  std::uint32_t GetVolumeValue() override { return 0; }
  double GetReservedMB() override { return 0.0; }

  ZKRESULT SetDisk(std::int32_t n) override {
    // The sign is tested before the cast, and a refused number changes nothing. Choosing the same
    // disk again keeps the current partition.
    if (n < 0 || static_cast<std::uint32_t>(n) > GetDiskCount()) return ERR_BAD_DRIVE_NUMBER;
    if (static_cast<std::uint32_t>(n) != disk_) {
      Reset();
      disk_ = static_cast<std::uint32_t>(n);
    }
    return ZK_OK;
  }
  bool IsVolume() override { return false; }
  bool IsDomainController() override {
    std::uint32_t controller = 0;
    if (current_) CheckDomainController(current_, &controller);
    return controller != 0;
  }

 private:
  std::uint32_t disk_ = 0;
  // Borrowed from the partition model and never freed here; the NetWare volume below is held by
  // this object and given back in Reset.
  PI* current_ = nullptr;
  NETWPART_VOLUME* netWarePartition_ = nullptr;
};

}  // namespace

CFSDiskInfo* NewDiskInfo() { return new _CFSDiskInfo; }
