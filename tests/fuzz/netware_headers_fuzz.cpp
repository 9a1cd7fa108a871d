// Arbitrary bytes as the sectors of a NetWare partition's headers: four HOTFIX00 copies, four
// MIRROR00 copies and four volume definition table copies (a copy the input does not fill is
// zero). The election, the table merge, the table geometry and placement of the elected header
// and the NSS record reader must answer without reading outside their sectors.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "engine/fs/netware/nw_structures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::size_t kSectors = 13;
  std::uint8_t sectors[kSectors][kNwSectorSize] = {};
  for (std::size_t i = 0; i < kSectors && i * kNwSectorSize < size; ++i)
    std::memcpy(sectors[i], data + i * kNwSectorSize,
                size - i * kNwSectorSize < kNwSectorSize ? size - i * kNwSectorSize : kNwSectorSize);
  const std::uint8_t* hotfix[4] = {sectors[0], sectors[1], sectors[2], sectors[3]};
  const std::uint8_t* mirror[4] = {sectors[4], sectors[5], sectors[6], sectors[7]};
  const std::uint8_t* vdt[4] = {sectors[8], sectors[9], sectors[10], sectors[11]};

  const int best = nwElectHeader(hotfix, kNwHotfixText);
  if (best >= 0) {
    if (!nwIsHotfixSector(hotfix[best])) __builtin_trap();
    RedirectInfoTable header;
    std::memcpy(&header, hotfix[best], sizeof(header));
    const NW_TABLE_GEOMETRY g = nwTableGeometry(header.RedirectionAreaSize, header.sectorsPerBlock);
    if (header.sectorsPerBlock != 0 && g.entries > header.RedirectionAreaSize) __builtin_trap();
    if (nwTablesInUse(header) > kNwMaxRedirectTables) __builtin_trap();
    if (nwPlaceTables(&header) == ZK_OK) {
      // Every placed block lies inside the area.
      for (std::uint32_t i = 0; i < nwTablesInUse(header); ++i)
        for (std::uint32_t s : {std::uint32_t{header.Tables[i].RedirectionTable}, std::uint32_t{header.Tables[i].errorTable},
                                std::uint32_t{header.Tables[i].redirectionCopy}, std::uint32_t{header.Tables[i].errorCopy}})
          if (std::uint64_t{s} + header.sectorsPerBlock > header.RedirectionAreaSize) __builtin_trap();
    }
  }
  nwElectHeader(mirror, kNwMirrorText);
  std::uint8_t merged[kNwSectorSize];
  if (nwMergeVdt(vdt, merged) == ZK_OK) {
    const auto* table = reinterpret_cast<const NW_VDT*>(merged);
    char name[16];
    for (const SegStruct& e : table->entries) nwSegmentName(e, name);
  }
  nwIsDefSector(sectors[12]);
  nwNssExpandValue(sectors[12]);
  std::uint32_t a = 0;
  std::memcpy(&a, sectors[12], sizeof(a));
  if (nwDefaultRedirAreaSize(a) > 30720) __builtin_trap();
  return 0;
}
