/*
 * Wraps a disk information object so that NetWare volumes appear as extra items behind its
 * partitions. While a volume is current, item getters answer from its handle or with a fixed
 * value; otherwise they generally pass the call to the inner object. SetDisk chooses the listing
 * and rebuilds the numbering, and SetCurrentPartition turns an item number into a partition or a
 * volume. The wrapper holds one reference to the inner object and the handle of the current
 * volume, and gives both back at its end.
 */
#include <algorithm>
#include <cstring>

#include "disk/pi.h"
#include "server/ops/disk_info.h"
#include "engine/operations/netware_layer.h"
#include "engine/operations/partition_lookup.h"

namespace {

constexpr std::uint8_t kVolumeTypeByte = 101;

// For other disk values the table stays without volumes and the listing is the inner one.
bool ListsVolumes(std::int32_t disk) { return disk == VOLSET_DISK_VOLUMES || disk == VOLSET_DISK_ALL; }

// Numbers the NetWare volumes that the volume manager knows after the partitions of the inner
// disk information: items inner last + 1 to last are the volumes, in the manager's enumeration
// order. The table of names is built when the disk is set and again whenever the inner last
// partition number has changed since.
class _CFSVolSetListInfo final : public COUNTED_DISK_INFO<_CFSVolSetListInfo> {
 public:
  // Takes over the caller's reference to inner. disk_ is already 0 here, so SetDisk(0) resets no
  // item and just builds the first table.
  explicit _CFSVolSetListInfo(CFSDiskInfo* inner) : inner_(inner) { SetDisk(0); }
  ~_CFSVolSetListInfo() {
    // Reset touches only the volume handle, never inner_, so it may follow the release.
    inner_->Release();
    Reset();
  }

  // Ends the current volume; the inner object keeps its current partition.
  void Reset() override {
    // An index of -1 alone makes IsVolume false, so the getters go back to the inner object.
    currentVolume_ = -1;
    TheNetWareLayer().ReleaseVolume(&volume_);
  }
  std::uint32_t GetDisk() override { return static_cast<std::uint32_t>(disk_); }
  std::uint32_t GetDiskOfPartition(std::uint32_t n) override {
    return IsVolume() ? static_cast<std::uint32_t>(disk_) : inner_->GetDiskOfPartition(n);
  }
  const char* GetPath() override { return inner_->GetPath(); }
  bool IsImage() override { return inner_->IsImage(); }
  std::uint32_t GetFirstPartition() override {
    // The mixed listing begins with the inner partitions, the volumes-only one right behind them:
    // with an inner last number of 5 and two volumes, the latter runs from 6 to 7.
    if (disk_ != VOLSET_DISK_VOLUMES) return inner_->GetFirstPartition();
    Refresh();
    return first_;
  }
  std::uint32_t GetLastPartition() override {
    Refresh();
    return last_;
  }
  // The volumes-only listing counts its volumes alone, as its range holds nothing else.
  std::uint32_t GetPartitionCount(std::uint8_t includeExtended, std::uint8_t includeFree) override {
    Refresh();
    if (disk_ == VOLSET_DISK_VOLUMES) return volumeCount_;
    return inner_->GetPartitionCount(includeExtended, includeFree) + volumeCount_;
  }
  ZKRESULT CheckRestoreTarget(std::uint32_t target, CPartitionSelect* selection, std::int32_t* resizeChoice,
                              bool interactive) override {
    return inner_->CheckRestoreTarget(target, selection, resizeChoice, interactive);
  }
  // Volumes that cannot be found count 0.
  double GetTotalMB(std::uint32_t flag) override {
    double total = 0.0;
    if (ListsVolumes(disk_)) {
      for (std::uint32_t i = 0; i < volumeCount_; ++i) {
        // A local handle is opened and released for each volume, so that summing does not disturb
        // the current item in volume_.
        NWVolume* volume = nullptr;
        if (TheNetWareLayer().GetVolumeByName(names_[i], kNwDefaultHost, &volume) == ZK_OK && volume)
          total += VolumeMB(volume);
        TheNetWareLayer().ReleaseVolume(&volume);
      }
    }
    if (disk_ != VOLSET_DISK_VOLUMES) total += inner_->GetTotalMB(flag);
    return total;
  }
  std::uint32_t GetPrimaryCount() override { return inner_->GetPrimaryCount(); }
  ZKRESULT GetChsLimitMB(double* out) override {
    // A listing with volumes reports a limit of 0 and success instead of asking the inner object.
    if (!ListsVolumes(disk_)) return inner_->GetChsLimitMB(out);
    if (out) *out = 0.0;
    return ZK_OK;
  }

  // A volume that becomes current, or cannot, leaves no current partition in the inner object;
  // a failed call leaves no current item.
  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    // The old volume is dropped first, and the table is refreshed before n is compared, as
    // innerLast_ decides whether n means a partition or a volume.
    Reset();
    Refresh();
    if (n <= innerLast_) return inner_->SetCurrentPartition(n);
    inner_->Reset();
    if (n > last_) return ERR_PARTITION_NOT_FOUND;
    // With innerLast_ 5, item 6 is names_[0] and item 7 is names_[1].
    const std::uint32_t index = n - innerLast_ - 1;
    const ZKRESULT rc = TheNetWareLayer().GetVolumeByName(names_[index], kNwDefaultHost, &volume_);
    if (rc != ZK_OK || !volume_) {
      TheNetWareLayer().ReleaseVolume(&volume_);
      // Success without a handle still counts as a failure and gets a code of its own.
      return rc != ZK_OK ? rc : ERR_NW_VOLUME_NOT_REGISTERED;
    }
    currentVolume_ = static_cast<std::int32_t>(index);
    // The name is copied because a later Rebuild may overwrite names_ while this volume stays
    // current.
    std::memcpy(currentName_, names_[index], sizeof currentName_);
    return ZK_OK;
  }

  char GetDriveLetter() override { return IsVolume() ? '*' : inner_->GetDriveLetter(); }
  char* GetLabel(char* buffer, std::size_t length) override {
    if (!IsVolume()) return inner_->GetLabel(buffer, length);
    if (!buffer || length == 0) return buffer;
    // One byte is kept for the terminator: a buffer of 5 takes at most 4 characters of the name.
    const std::size_t n = strnlen(currentName_, length - 1);
    std::memcpy(buffer, currentName_, n);
    buffer[n] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return IsVolume() ? FS_NETWARE : inner_->GetFsType(); }
  std::uint8_t GetPartitionType() override { return IsVolume() ? kVolumeTypeByte : inner_->GetPartitionType(); }
  double GetSizeMB() override { return IsVolume() ? VolumeMB(volume_) : inner_->GetSizeMB(); }
  double GetMinSizeMB() override { return IsVolume() ? VolumeMB(volume_) : inner_->GetMinSizeMB(); }
  double GetMinRestoreMB() override { return IsVolume() ? 0.0 : inner_->GetMinRestoreMB(); }
  double GetUsedExtentMB() override { return IsVolume() ? 0.0 : inner_->GetUsedExtentMB(); }
  // Free space that the volume reports beyond its size counts as nothing used.
  double GetUsedMB() override {
    return IsVolume() ? std::max(0.0, VolumeMB(volume_) - GetFreeMB()) : inner_->GetUsedMB();
  }
  double GetFreeMB() override {
    // 2048 sectors of 512 bytes make one MB.
    return IsVolume() ? TheNetWareLayer().GetFreeSectors(volume_) / 2048.0 : inner_->GetFreeMB();
  }
  std::uint32_t GetClusterSizeKB() override {
    if (!IsVolume()) return inner_->GetClusterSizeKB();
    // Widened to 64 bits so that the product cannot wrap before the check below; 8 sectors per
    // block give 4096 bytes, and a size beyond 32 bits answers 0.
    const std::uint64_t bytes = std::uint64_t{TheNetWareLayer().GetVolumeSize(volume_).sectorsPerBlock} * 512;
    return bytes > 0xFFFFFFFFu ? 0 : ClusterSizeToKB(static_cast<std::uint32_t>(bytes));
  }
  std::uint32_t GetImageMediaFlags() override { return IsVolume() ? 0 : inner_->GetImageMediaFlags(); }
  std::uint32_t GetImageFlag20() override { return IsVolume() ? 0 : inner_->GetImageFlag20(); }
  bool CanHide() override { return !IsVolume() && inner_->CanHide(); }
  bool CanSetActive() override { return !IsVolume() && inner_->CanSetActive(); }
  bool IsSendableFs() override { return !IsVolume() && inner_->IsSendableFs(); }
  bool IsExtended() override { return !IsVolume() && inner_->IsExtended(); }
  bool IsLogical() override { return !IsVolume() && inner_->IsLogical(); }
  bool IsActive() override { return !IsVolume() && inner_->IsActive(); }
  bool IsBootable() override { return !IsVolume() && inner_->IsBootable(); }
  bool IsHidden() override { return !IsVolume() && inner_->IsHidden(); }
  bool IsNetWareMirrored() override { return !IsVolume() && inner_->IsNetWareMirrored(); }
  bool IsSpanned() override { return inner_->IsSpanned(); }
  // For a volume: its block count.
  std::uint32_t GetVolumeValue() override {
    return IsVolume() ? TheNetWareLayer().GetVolumeSize(volume_).blockCount : 0;
  }
  double GetReservedMB() override { return 0.0; }

  // A rejected number keeps the setting and the table as they were; another disk ends the
  // current item.
  ZKRESULT SetDisk(std::int32_t n) override {
    // The volume listings lie over inner disk 0. The inner object is asked first, since its
    // refusal must leave this object unchanged.
    const ZKRESULT rc = inner_->SetDisk(ListsVolumes(n) ? 0 : n);
    if (rc != ZK_OK) return rc;
    if (n != disk_) {
      Reset();
      inner_->Reset();
      disk_ = n;
    }
    // Runs even when the disk stays the same, which reads the volumes afresh; Refresh reacts only
    // to a changed inner last partition number.
    Rebuild();
    return ZK_OK;
  }
  // Both the index and the handle must be set before a getter may use volume_.
  bool IsVolume() override { return currentVolume_ >= 0 && volume_; }
  bool IsDomainController() override { return !IsVolume() && inner_->IsDomainController(); }

 private:
  double VolumeMB(const NWVolume* volume) {
    const NW_VOLUME_SIZE size = TheNetWareLayer().GetVolumeSize(volume);
    // The 64-bit product keeps large volumes from wrapping: 128 sectors per block times 40000
    // blocks is 5120000 sectors, or 2500 MB.
    return static_cast<double>(std::uint64_t{size.sectorsPerBlock} * size.blockCount) / 2048.0;
  }

  void Refresh() {
    if (inner_->GetLastPartition() != innerLast_) Rebuild();
  }

  void Rebuild() {
    innerLast_ = inner_->GetLastPartition();
    volumeCount_ = 0;
    if (ListsVolumes(disk_)) {
      NETWARE_LAYER& layer = TheNetWareLayer();
      // Starts the enumeration over, so that the first volume lands in names_[0] on each rebuild.
      layer.ResetEnum();
      char name[kNwVolumeNameSize], host[kNwVolumeNameSize];
      // Volumes beyond the table size are left out of the listing.
      while (volumeCount_ < kMaxListedVolumes) {
        // The whole buffer is copied below, so it is cleared first to keep bytes of the previous
        // name out of a shorter one.
        std::memset(name, 0, sizeof name);
        if (layer.GetNextVolume(name, host) != ZK_OK) break;
        std::memcpy(names_[volumeCount_], name, sizeof name);
        names_[volumeCount_][kNwVolumeNameSize] = '\0';
        ++volumeCount_;
      }
    }
    // Without volumes last_ is one below first_, which makes the volume range empty.
    last_ = innerLast_ + volumeCount_;
    first_ = innerLast_ + 1;
  }

  std::int32_t disk_ = 0;
  std::int32_t currentVolume_ = -1;
  NWVolume* volume_ = nullptr;
  CFSDiskInfo* inner_;
  std::uint32_t innerLast_ = 0;
  // Above last_ until the first Rebuild, so the range starts out empty.
  std::uint32_t first_ = 0xFFFFFFFFu;
  std::uint32_t last_ = 0;
  std::uint32_t volumeCount_ = 0;
  // Each name with a terminator after its 16 bytes.
  char names_[kMaxListedVolumes][kNwVolumeNameSize + 1] = {};
  char currentName_[kNwVolumeNameSize + 1] = {};
};

}  // namespace

// Takes over the reference to inner in every case, also when no wrapper results. Null gives null,
// so a failed creation can be passed straight in.
CFSDiskInfo* NewVolSetListInfo(CFSDiskInfo* inner) {
  if (!inner) return nullptr;
  auto* info = new _CFSVolSetListInfo(inner);
  if (!info) inner->Release();
  return info;
}
