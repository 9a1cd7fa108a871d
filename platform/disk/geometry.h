// The geometry a disk unit reports: the map's, else the one its partition table was written
// with, else 255 heads x 63 sectors per track (what the host's partitioning tools assume).
#pragma once

#include <cstdint>
#include <span>

#include "platform/disk/disk_map.h"

struct DISK_GEOMETRY {
  std::uint64_t totalSectors = 0;  // whole 512-byte sectors the engine may address
  std::uint32_t cylinders = 0;     // totalSectors / (heads x sectors), uncapped
  std::uint32_t heads = 0;
  std::uint32_t sectorsPerTrack = 0;
  std::uint32_t biosCylinders = 0;  // what the BIOS query reports: at most 1024
};

// Heads and sectors per track that the end addresses of the table's entries show: end head + 1
// and end sector of one entry, accepted only when that geometry gives every entry's begin and end
// addresses from its LBA start and count (addresses at cylinder 1023 or beyond, and begin
// addresses left empty, are not compared). False when sector 0 has no table, no entry has an end address, or no candidate
// reproduces the entries (a table of today's tools, aligned to 1 MiB, ends its partitions
// anywhere in a cylinder).
bool GuessGeometryFromTable(std::span<const std::uint8_t, 512> sector0, std::uint32_t* heads,
                            std::uint32_t* sectorsPerTrack);

// Chooses the geometry for a disk of `sizeSectors` sectors. `sector0` may be null (unreadable).
DISK_GEOMETRY ChooseGeometry(const DISK_MAP_ENTRY& entry, std::uint64_t sizeSectors,
                             const std::uint8_t* sector0);
