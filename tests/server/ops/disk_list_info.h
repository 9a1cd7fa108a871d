// A disk information object over the engine's disk list for the disk-operation tests: partitions
// numbered over all disks (EPBR placeholders not counted), one disk or all of them chosen with
// SetDisk. It answers the questions that the operation and its selections ask; the others answer
// their empty values.
#pragma once

#include <cstring>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/partition_lookup.h"
#include "tests/support/null_info.h"

// Answers questions about a disk and one partition by walking the engine's disk list afresh on
// calls that need it, so no count is cached here. SetDisk narrows the first, last and count
// answers to one disk, while 0 spans all of them. SetCurrentPartition picks the record that the
// per-partition getters read, and until it succeeds they give neutral values such as '*' or 0. Its
// number runs over all disks whatever SetDisk chose.
class DiskListInfo final : public zktest::NULL_INFO_METHODS<CFSDiskInfo> {
 public:
  CFSInfo* AddRef() override {
    ++refs_;
    return this;
  }
  // The count starts at 1 for the creator, and the private destructor leaves this as the way to
  // destroy the object, so it must live on the heap.
  void Release() override {
    if (--refs_ == 0) delete this;
  }
  void Reset() override { current_ = nullptr; }
  std::uint32_t GetDisk() override { return disk_; }
  std::uint32_t GetDiskOfPartition(std::uint32_t n) override { return ::GetDiskOfPartition(n); }
  std::uint32_t GetFirstPartition() override {
    // Free and extended records of the earlier disks count too: with 5 records on disk 1, disk 2
    // starts at 6. With disk 0 the loop never runs and the answer is 1.
    std::uint32_t first = 1;
    std::uint32_t number = 1;
    for (DRIVE_INFO* d = Head(); d && number < disk_; d = d->next, ++number) first += Count(d, true, true);
    return first;
  }
  std::uint32_t GetLastPartition() override {
    const std::uint32_t count = GetPartitionCount(1, 1);
    // With no records this equals the first number, not one below it.
    return count == 0 ? GetFirstPartition() : GetFirstPartition() + count - 1;
  }
  std::uint32_t GetPartitionCount(std::uint8_t includeExtended, std::uint8_t includeFree) override {
    std::uint32_t count = 0, number = 1;
    for (DRIVE_INFO* d = Head(); d; d = d->next, ++number)
      if (disk_ == 0 || disk_ == number) count += Count(d, includeExtended != 0, includeFree != 0);
    return count;
  }
  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    // Cleared first so that a failed lookup cannot leave the previous partition current.
    current_ = nullptr;
    const ZKRESULT rc = FindPartitionByIndex(n, &current_);
    if (rc != ZK_OK) return rc;
    return current_ ? ZK_OK : ERR_PARTITION_NOT_FOUND;
  }
  char GetDriveLetter() override { return current_ ? current_->driveLetter : '*'; }
  char* GetLabel(char* buffer, std::size_t length) override {
    // A zero length would make length - 1 wrap around.
    if (length == 0) return buffer;
    std::strncpy(buffer, current_ ? current_->label : "", length - 1);
    // strncpy adds no terminator when the label fills the space; length 4 turns "SYSTEM" into
    // "SYS".
    buffer[length - 1] = '\0';
    return buffer;
  }
  std::uint8_t GetFsType() override { return current_ ? current_->fsCode : 0; }
  std::uint8_t GetPartitionType() override { return current_ ? current_->typeByte : 0; }
  double GetSizeMB() override { return current_ ? current_->sectorCount / 2048.0 : 0; }
  bool IsExtended() override { return current_ && current_->fsCode == FS_EXTENDED; }
  bool IsLogical() override { return current_ && (current_->flags & PI_FLAG_LOGICAL) && current_->fsCode != FS_EPBR; }
  bool IsActive() override { return current_ && (current_->flags & PI_FLAG_ACTIVE); }
  bool IsHidden() override { return current_ && IsHiddenType(current_->typeByte); }
  ZKRESULT SetDisk(std::int32_t n) override {
    std::uint32_t disks = 0;
    for (DRIVE_INFO* d = Head(); d; d = d->next) ++disks;
    if (n < 0 || static_cast<std::uint32_t>(n) > disks) return ERR_BAD_DRIVE_NUMBER;
    // Choosing the same disk again keeps the current partition.
    if (static_cast<std::uint32_t>(n) != disk_) Reset();
    disk_ = static_cast<std::uint32_t>(n);
    return ZK_OK;
  }
  bool IsVolume() override { return false; }
  bool IsDomainController() override { return false; }

 private:
  ~DiskListInfo() = default;
  static DRIVE_INFO* Head() {
    DRIVE_INFO* d = nullptr;
    zkGetDiskList(&d);
    return d;
  }
  static std::uint32_t Count(const DRIVE_INFO* d, bool includeExtended, bool includeFree) {
    std::uint32_t count = 0;
    for (const PI* p = d->firstPi; p; p = p->next) {
      if (p->fsCode == FS_EPBR) continue;
      if (p->fsCode == FS_EXTENDED && !includeExtended) continue;
      if (p->fsCode == FS_FREE && !includeFree) continue;
      ++count;
    }
    return count;
  }

  std::uint32_t refs_ = 1;
  std::uint32_t disk_ = 0;
  PI* current_ = nullptr;
};
