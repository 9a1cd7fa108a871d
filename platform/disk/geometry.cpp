#include "platform/disk/geometry.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kDefaultHeads = 255;
constexpr std::uint32_t kDefaultSectors = 63;
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kEntrySize = 16;

}  // namespace

namespace {

struct CHS_VIEW {
  std::uint32_t cylinder, head, sector;
};

struct TABLE_ENTRY_VIEW {
  std::uint8_t type;
  CHS_VIEW begin, end;
  std::uint64_t first, last;  // LBA of the first and the last sector
};

// Whether the address names `sector` under this geometry; addresses whose cylinder cannot be
// written (1023 and beyond) are not compared. Counts the addresses compared.
bool Names(const CHS_VIEW& a, std::uint64_t sector, std::uint32_t h, std::uint32_t spt, std::size_t* checked) {
  const std::uint64_t cylinder = sector / spt / h;
  if (cylinder >= 1023) return true;
  ++*checked;
  return a.cylinder == cylinder && a.head == sector / spt % h && a.sector == sector % spt + 1;
}

// Whether every entry's begin and end addresses name its first and last sectors under this
// geometry, wherever the cylinder can still be written (below 1023); at least one entry's end
// must be checked that way.
bool ReproducesEntries(const TABLE_ENTRY_VIEW* entries, std::size_t n, std::uint32_t h, std::uint32_t spt) {
  if (h == 0 || h > 255 || spt == 0 || spt > 63) return false;
  std::size_t ends = 0, begins = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TABLE_ENTRY_VIEW& e = entries[i];
    if (!Names(e.end, e.last, h, spt, &ends)) return false;
    if (e.begin.sector != 0 && !Names(e.begin, e.first, h, spt, &begins)) return false;
  }
  return ends > 0;
}

}  // namespace

bool GuessGeometryFromTable(std::span<const std::uint8_t, 512> s, std::uint32_t* heads,
                            std::uint32_t* sectorsPerTrack) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  TABLE_ENTRY_VIEW entries[4];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* e = s.data() + kTableOffset + i * kEntrySize;
    const std::uint8_t type = e[4];
    const std::uint32_t endSector = e[6] & 0x3F;
    // An entry of a protective or LBA-only table says nothing about a geometry.
    if (type == 0 || endSector == 0 || type == 0xEE) continue;
    const std::uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<std::uint32_t>(e[11]) << 24;
    const std::uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | static_cast<std::uint32_t>(e[15]) << 24;
    if (count == 0) continue;
    const CHS_VIEW begin{(e[2] & 0xC0u) << 2 | e[3], e[1], e[2] & 0x3Fu};
    const CHS_VIEW end{(e[6] & 0xC0u) << 2 | e[7], e[5], endSector};
    entries[n++] = {type, begin, end, start, std::uint64_t{start} + count - 1};
  }
  // The end address of an entry that closes a cylinder shows the geometry it was written with;
  // the guess stands only when it also gives every entry's begin and end where the table puts them.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t h = entries[i].end.head + 1, spt = entries[i].end.sector;
    if (!ReproducesEntries(entries, n, h, spt)) continue;
    *heads = h;
    *sectorsPerTrack = spt;
    return true;
  }
  return false;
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
