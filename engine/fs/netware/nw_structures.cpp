/*
 * Recognises NetWare control sectors by their texts, settles redundant copies into one result, and
 * sizes and lays out the redirection area. It does no disk access and keeps no state: callers pass
 * in sector buffers or a header and get back an index, a merged sector or a filled table list. The
 * copy routines skip null pointers and copies whose text does not match.
 */
#include "engine/fs/netware/nw_structures.h"

#include <cstring>

namespace {

std::uint16_t UpdateCount(const std::uint8_t* sector) { return zk::LoadLE16(sector + 14); }

}  // namespace

bool nwIsHotfixSector(const std::uint8_t* sector) { return std::memcmp(sector, kNwHotfixText, 8) == 0; }
bool nwIsMirrorSector(const std::uint8_t* sector) { return std::memcmp(sector, kNwMirrorText, 8) == 0; }
// Byte 0 is not tested; the text starts at byte 1 and must be followed by a zero.
bool nwIsDefSector(const std::uint8_t* sector) {
  return std::memcmp(sector + 1, kNwDefTableText, 12) == 0 && sector[13] == 0;
}
bool nwIsVdtSector(const std::uint8_t* sector) { return std::memcmp(sector, kNwVdtText, 16) == 0; }

int nwElectHeader(const std::uint8_t* const copies[kNwHeaderCopies], const char* text) {
  int best = -1;
  std::uint16_t bestCount = 0;
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    const std::uint8_t* copy = copies[i];
    if (!copy || std::memcmp(copy, text, 8) != 0) continue;
    // The strict comparison gives ties to the lowest index, and a copy whose count is 0 is not
    // elected.
    if (UpdateCount(copy) > bestCount) {
      bestCount = UpdateCount(copy);
      best = static_cast<int>(i);
    }
  }
  return best;
}

ZKRESULT nwMergeVdt(const std::uint8_t* const copies[kNwHeaderCopies], std::uint8_t out[kNwSectorSize]) {
  std::memset(out, 0, kNwSectorSize);
  bool taken = false;
  for (std::uint32_t c = 0; c < kNwHeaderCopies; ++c) {
    const std::uint8_t* copy = copies[c];
    if (!copy || !nwIsVdtSector(copy)) continue;
    if (!taken) {
      std::memcpy(out, copy, kNwSectorSize);
      taken = true;
      continue;
    }
    // A count above eight names entries the sector does not hold: only the eight there are merged.
    std::uint32_t count = zk::LoadLE32(copy + offsetof(NW_VDT, entryCount));
    if (count > kNwMaxVolSegments) count = kNwMaxVolSegments;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = offsetof(NW_VDT, entries) + i * sizeof(SegStruct);
      // The 32-bit value at byte 16 of an entry decides: 7 replaces 5, while a tie keeps the
      // earlier copy's entry.
      if (zk::LoadLE32(copy + at + 16) > zk::LoadLE32(out + at + 16)) std::memcpy(out + at, copy + at, sizeof(SegStruct));
    }
  }
  return taken ? ZK_OK : ERR_NW_NO_VDT;
}

// The added constants make neighbouring bands meet: 25599 and 25600 both give 512. The last bound
// also keeps 2 * a within 32 bits.
std::uint32_t nwDefaultRedirAreaSize(std::uint32_t a) {
  if (a < 31) return 0;
  if (a < 1550) return 31;
  if (a < 25600) return (2 * a + 99) / 100;
  if (a < 0x40000) return (2 * a + 999) / 1000 + 460;
  if (a < 0x1900000) return (2 * a + 9999) / 10000 + 932;
  if (a < 1253500000) return (2 * a + 99999) / 100000 + 5650;
  return 30720;
}

NW_TABLE_GEOMETRY nwTableGeometry(std::uint32_t areaSectors, std::uint32_t sectorsPerBlock) {
  NW_TABLE_GEOMETRY g{};
  if (sectorsPerBlock == 0) return g;
  g.entries = areaSectors / sectorsPerBlock;
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock} * kNwSectorSize;
  // Four bytes per entry, rounded up to whole blocks: 1250 entries in 4096-byte blocks take 5000
  // bytes, so 2 blocks.
  g.tableBlocks = static_cast<std::uint32_t>((std::uint64_t{g.entries} * 4 + blockBytes - 1) / blockBytes);
  return g;
}

std::uint32_t nwTablesInUse(const RedirectInfoTable& header) {
  std::uint32_t used = 0;
  while (used < kNwMaxRedirectTables && header.Tables[used].RedirectionTable != 0) ++used;
  return used;
}

ZKRESULT nwPlaceTables(RedirectInfoTable* header) {
  // Cleared first because the search below compares against these entries, and old positions would
  // count as taken. The list is therefore lost even when an error is returned.
  for (NW_TABLE_LOCATION& entry : header->Tables) entry = NW_TABLE_LOCATION{};
  header->zero = 0;
  const std::uint32_t n = header->sectorsPerBlock;
  const std::uint32_t s = header->RedirectionAreaSize;
  const NW_TABLE_GEOMETRY g = nwTableGeometry(s, n);
  if (n == 0) return ERR_NW_BLOCK_SIZE;
  if (g.tableBlocks > kNwMaxRedirectTables) return ERR_NW_TABLE_BLOCKS;
  std::uint64_t candidate = kNwFirstTableSector;
  for (std::uint32_t i = 0; i < g.tableBlocks; ++i) {
    NW_TABLE_LOCATION& entry = header->Tables[i];
    zk::LeU32* const fields[4] = {&entry.RedirectionTable, &entry.errorTable, &entry.redirectionCopy,
                                  &entry.errorCopy};
    for (zk::LeU32* field : fields) {
      std::uint64_t p = candidate;
      // Past the end of the area, the search restarts at the first table sector and moves in block
      // steps past starts already given out.
      if (p + n > s) {
        p = kNwFirstTableSector;
        for (const NW_TABLE_LOCATION& other : header->Tables) {
          while (p == other.RedirectionTable || p == other.errorTable || p == other.redirectionCopy ||
                 p == other.errorCopy)
            p += n;
        }
        if (p + n > s) return ERR_NW_NO_TABLE_ROOM;
      }
      *field = static_cast<std::uint32_t>(p);
      // Advances even after a restart, so once one table misses the end, the later ones restart
      // too.
      candidate += 64;
    }
  }
  return ZK_OK;
}

// Both the leading and trailing texts must match; 0 also stands for a failed check.
std::uint32_t nwNssExpandValue(const std::uint8_t* sector) {
  if (std::memcmp(sector, kNwNssExpandText, 16) != 0 ||
      std::memcmp(sector + offsetof(NW_NSS_EXPAND, trailer), kNwNssExpandText, 16) != 0)
    return 0;
  return zk::LoadLE32(sector + offsetof(NW_NSS_EXPAND, sectorsAdded));
}

void nwSegmentName(const SegStruct& entry, char name[16]) {
  std::uint32_t length = entry.nameLength;
  // Leaves the sixteenth byte for the terminator, whatever length is stored.
  if (length > 15) length = 15;
  std::memcpy(name, entry.name, length);
  name[length] = 0;
}
