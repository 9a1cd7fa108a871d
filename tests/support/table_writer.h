// Writes crafted partition tables (MBR and EPBR sectors) into image files, for tests that need
// layouts no partitioning tool makes: loops, wrapped entries, entries past the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_file.h"

namespace zktest {

struct CRAFTED_ENTRY {
  std::uint8_t slot = 0;
  std::uint8_t type = 0;
  std::uint32_t relativeStart = 0;  // as stored: absolute in the MBR, relative in an EPBR
  std::uint32_t count = 0;
  std::uint32_t chsFirst = 0;       // absolute first sector the CHS fields describe
  std::uint8_t bootFlag = 0;
};

// Geometry for the CHS fields; cylinders above 1023 are written as 1023.
struct CRAFT_GEOMETRY {
  std::uint32_t heads = 64;
  std::uint32_t sectorsPerTrack = 32;
};

inline void PutChs(std::uint8_t* field, std::uint64_t sector, const CRAFT_GEOMETRY& g) {
  std::uint64_t cylinder = sector / g.sectorsPerTrack / g.heads;
  const std::uint32_t head = static_cast<std::uint32_t>(sector / g.sectorsPerTrack % g.heads);
  const std::uint32_t s = static_cast<std::uint32_t>(sector % g.sectorsPerTrack + 1);
  if (cylinder > 1023) cylinder = 1023;
  field[0] = static_cast<std::uint8_t>(head);
  field[1] = static_cast<std::uint8_t>((s & 0x3F) | ((cylinder >> 2) & 0xC0));
  field[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// Writes the entries (the others cleared) and the signature into the sector, keeping its first
// 446 bytes.
inline void WriteCraftedTable(const std::string& image, std::uint32_t sector, const std::vector<CRAFTED_ENTRY>& entries,
                              const CRAFT_GEOMETRY& g = {}) {
  std::vector<std::uint8_t> s = ReadFileRange(image, std::uint64_t{sector} * 512, 512);
  s.resize(512);
  std::fill(s.begin() + 446, s.end(), 0);
  for (const CRAFTED_ENTRY& e : entries) {
    std::uint8_t* p = s.data() + 446 + 16 * e.slot;
    p[0] = e.bootFlag;
    PutChs(p + 1, e.chsFirst, g);
    p[4] = e.type;
    PutChs(p + 5, std::uint64_t{e.chsFirst} + (e.count ? e.count - 1 : 0), g);
    for (int i = 0; i < 4; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(e.relativeStart >> (8 * i));
      p[12 + i] = static_cast<std::uint8_t>(e.count >> (8 * i));
    }
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  WriteFileRange(image, std::uint64_t{sector} * 512, s.data(), s.size());
}

// A classic layout: primaries in the MBR, then an extended partition whose EPBRs each sit one
// track before their logical partition. Sizes in sectors.
struct CLASSIC_PART {
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t count;
};

inline void WriteClassicLayout(const std::string& image, const std::vector<CLASSIC_PART>& primaries,
                               const CLASSIC_PART* extended, const std::vector<CLASSIC_PART>& logicals,
                               const CRAFT_GEOMETRY& g = {}) {
  std::vector<CRAFTED_ENTRY> mbr;
  std::uint8_t slot = 0;
  for (const CLASSIC_PART& p : primaries) mbr.push_back({slot++, p.type, p.start, p.count, p.start});
  if (extended) mbr.push_back({slot++, extended->type, extended->start, extended->count, extended->start});
  WriteCraftedTable(image, 0, mbr, g);
  if (!extended) return;
  const std::uint32_t track = g.sectorsPerTrack;
  for (std::size_t i = 0; i < logicals.size(); ++i) {
    const CLASSIC_PART& l = logicals[i];
    const std::uint32_t epbr = l.start - track;
    std::vector<CRAFTED_ENTRY> entries{{0, l.type, track, l.count, l.start}};
    if (i + 1 < logicals.size()) {
      const CLASSIC_PART& n = logicals[i + 1];
      const std::uint32_t nextEpbr = n.start - track;
      entries.push_back({1, 0x05, nextEpbr - extended->start, n.start + n.count - nextEpbr, nextEpbr});
    }
    WriteCraftedTable(image, epbr, entries, g);
  }
}

}  // namespace zktest
