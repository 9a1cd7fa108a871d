// What the host itself uses of a disk: partitions that it has mounted, uses as swap, or that a
// device-mapper or RAID device holds. The engine must never write there.
//
// For a block device the partitions come from sysfs; for an image file, from the loop devices
// that the host has attached to the same file (and their partitions). The state is read from
// `root` ("/" normally; tests point it at a tree of their own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SECTOR_RANGE {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

struct HOST_CLAIMS {
  std::vector<SECTOR_RANGE> ranges;  // in 512-byte sectors of the disk
  std::vector<std::string> what;     // one description per range, for messages

  bool Overlaps(std::uint64_t first, std::uint64_t count) const;
};

// The claims on the disk open as `fd` (a block device or a regular file).
HOST_CLAIMS FindHostClaims(int fd, const std::string& root);
