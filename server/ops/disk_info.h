// The information objects over the machine's own disks: the partitions of one disk or of all
// disks, read from the partition model, and the listing that numbers the NetWare volumes after
// the partitions. The factories CreateDiskInfo and CreateVolSetListInfo (op_interfaces.h) make
// them; these are the constructors behind the factories.
#pragma once

#include <cstdint>

#include "foundation/memory.h"
#include "engine/operations/op_interfaces.h"

// Disk settings of the volume-set listing beyond the disk numbers: the volumes only, and all
// disks followed by the volumes.
inline constexpr std::int32_t VOLSET_DISK_VOLUMES = 1024;
inline constexpr std::int32_t VOLSET_DISK_ALL = 1025;
// Volumes beyond this many are not listed.
inline constexpr std::uint32_t kMaxListedVolumes = 164;

// Partitions of all disks; null when memory is exhausted.
CFSDiskInfo* NewDiskInfo();
// The volume-set listing over `inner`, whose reference it takes over (and releases when it cannot
// be made); null when memory is exhausted.
CFSDiskInfo* NewVolSetListInfo(CFSDiskInfo* inner);

// The reference counting of the disk information classes: made with one reference, the last
// Release destroys the object T.
template <typename T>
class COUNTED_DISK_INFO : public CFSDiskInfo, public ENGINE_OBJECT {
 public:
  CFSInfo* AddRef() override {
    refs_.Add();
    return this;
  }
  void Release() override {
    if (refs_.Drop()) delete static_cast<T*>(this);
  }

 protected:
  COUNTED_DISK_INFO() = default;
  ~COUNTED_DISK_INFO() = default;

 private:
  OP_REFCOUNT refs_;
};
