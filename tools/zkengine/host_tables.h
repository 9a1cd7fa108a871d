// The partition tables the host's kernel holds: those of the block devices among the engine's
// disks. A kernel reads a block device's table when it first sees the device and keeps it; an
// image file has no table in the kernel. zkengine compares them before and after a run to say
// whether the host must read them again.
#pragma once

#include <string>
#include <vector>

#include "platform/disk/disk_map.h"

namespace zkengine {

struct HOST_TABLE {
  std::string path;     // the block device
  std::string entries;  // every MBR and extended boot record entry, in chain order
  bool operator==(const HOST_TABLE&) const = default;
};

// The tables of the map's block devices; image files and devices that cannot be read are left out.
std::vector<HOST_TABLE> ReadHostTables(const std::vector<DISK_MAP_ENTRY>& disks);
// The block devices whose tables differ between the two readings.
std::vector<std::string> ChangedHostTables(const std::vector<HOST_TABLE>& before,
                                           const std::vector<HOST_TABLE>& after);

}  // namespace zkengine
