#include "platform/disk/geometry.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kDefaultHeads = 255;
constexpr std::uint32_t kDefaultSectors = 63;
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kEntrySize = 16;

}  // namespace

bool GuessGeometryFromTable(std::span<const std::uint8_t, 512> s, std::uint32_t* heads,
                            std::uint32_t* sectorsPerTrack) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  std::uint32_t h = 0, spt = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* e = s.data() + kTableOffset + i * kEntrySize;
    const std::uint8_t type = e[4];
    const std::uint32_t endHead = e[5];
    const std::uint32_t endSector = e[6] & 0x3F;
    if (type == 0 || endSector == 0) continue;
    // An entry of a protective or LBA-only table says nothing about a geometry.
    if (type == 0xEE) continue;
    if (h == 0) {
      h = endHead + 1;
      spt = endSector;
    } else if (h != endHead + 1 || spt != endSector) {
      return false;
    }
  }
  if (h == 0) return false;
  *heads = h;
  *sectorsPerTrack = spt;
  return true;
}

DISK_GEOMETRY ChooseGeometry(const DISK_MAP_ENTRY& entry, std::uint64_t sizeSectors, const std::uint8_t* sector0) {
  DISK_GEOMETRY g;
  g.totalSectors = sizeSectors;
  g.heads = kDefaultHeads;
  g.sectorsPerTrack = kDefaultSectors;
  if (entry.heads != 0) {
    g.heads = entry.heads;
    g.sectorsPerTrack = entry.sectorsPerTrack;
  } else if (sector0) {
    std::uint32_t h = 0, s = 0;
    if (GuessGeometryFromTable(std::span<const std::uint8_t, 512>(sector0, 512), &h, &s)) {
      g.heads = h;
      g.sectorsPerTrack = s;
    }
  }
  const std::uint64_t perCylinder = std::uint64_t{g.heads} * g.sectorsPerTrack;
  std::uint64_t cylinders = sizeSectors / perCylinder;
  // A cylinder count from the map may only shrink what the engine sees, never reach past the end.
  if (entry.cylinders != 0 && entry.cylinders < cylinders) {
    cylinders = entry.cylinders;
    g.totalSectors = cylinders * perCylinder;
  }
  g.cylinders = static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFFFFFFu));
  g.biosCylinders = std::min<std::uint32_t>(g.cylinders, 1024);
  return g;
}
