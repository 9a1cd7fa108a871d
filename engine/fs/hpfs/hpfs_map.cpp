// The HPFS volume map: loading, bit-range primitives, reserved ranges, the free-run table and the
// run allocator, dirblk allocation, the cursor allocator, and the writers of the super and spare
// blocks, the hot-fix list and the bad-sector list.
#include "engine/fs/hpfs/hpfs_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "disk/pi.h"
#include "disk/sect_list.h"
#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/progress.h"

using namespace hpfs;

namespace {

// One map is shared by all the code here, so one volume is worked on at a time. A set bit means a
// free sector and a clear bit a sector in use, lowest bit first: sector 21 is bit 5 of byte 2.
// Changes stay in memory, with their bands flagged dirty, until hpfsFlushBitmaps writes them.
HPFS_VOLUME_MAP g_map;

// Sets (free) or clears (in use) the bits of a sector range; whole bytes at a time where the range
// covers them.
void SetBits(std::uint8_t* bits, std::uint32_t first, std::uint32_t count, bool value) {
  // The 64-bit end keeps first + count from wrapping near 2^32. For first 5 and count 14, bits 5-7
  // are set singly, byte 1 goes through memset and bits 16-18 are set singly. There is no bounds
  // check here; callers clamp the range first.
  std::uint64_t n = first, end = std::uint64_t{first} + count;
  while (n < end && (n & 7)) {
    if (value) bits[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
    else bits[n >> 3] &= static_cast<std::uint8_t>(~(1u << (n & 7)));
    ++n;
  }
  if (end - n >= 8) {
    const std::uint64_t bytes = (end - n) >> 3;
    std::memset(bits + (n >> 3), value ? 0xFF : 0x00, bytes);
    n += bytes << 3;
  }
  while (n < end) {
    if (value) bits[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
    else bits[n >> 3] &= static_cast<std::uint8_t>(~(1u << (n & 7)));
    ++n;
  }
}

// Counts the set bits, that is the free sectors: single bits up to a byte boundary, then 64 bits
// at a time, then bytes, then the remaining bits. The same routine serves the directory band
// bitmap, where a set bit is a free dirblk slot.
std::uint32_t CountBits(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) {
  std::uint64_t n = first, end = std::uint64_t{first} + count;
  std::uint32_t total = 0;
  while (n < end && (n & 7)) total += bits[n >> 3] >> (n & 7) & 1, ++n;
  while (end - n >= 64) {
    std::uint64_t word;
    // The copy through memcpy is needed because the byte position need not be aligned for a 64-bit
    // load. Byte order does not matter to a bit count.
    std::memcpy(&word, bits + (n >> 3), 8);
    total += static_cast<std::uint32_t>(std::popcount(word));
    n += 64;
  }
  while (end - n >= 8) total += static_cast<std::uint32_t>(std::popcount(bits[n >> 3])), n += 8;
  while (n < end) total += bits[n >> 3] >> (n & 7) & 1, ++n;
  return total;
}

// The bitmap bytes the map holds (every band, the last one's sectors past the end at 0).
std::uint64_t MapSectors() { return std::uint64_t{g_map.bandCount} * kBandSectors; }

void MarkBandsDirty(std::uint32_t first, std::uint32_t count) {
  // With HPFS_QUIET_MARKING set, bits change without the band becoming dirty.
  // hpfsBuildFreeRunTable relies on this to keep its temporary marks from reaching the disk.
  if (!count || (g_map.relocationMode & HPFS_QUIET_MARKING)) return;
  const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{first} + count - 1) / kBandSectors);
  for (std::uint32_t b = first / kBandSectors; b <= last && b < g_map.bandCount; ++b) g_map.bandDirty[b] = 1;
}

// Clamps a range to the sectors the map holds.
std::uint32_t Clamp(std::uint32_t first, std::uint32_t count) {
  // The limit is whole bands, not the volume's sector count, so hpfsResetAllocator can still reach
  // the bits between the volume's end and the end of the last band. After hpfsFreeVolumeMap it is
  // 0, which turns marking into a no-op.
  const std::uint64_t limit = MapSectors();
  if (first >= limit) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, limit - first));
}

ZKRESULT ReadBands(zkhandle handle, PROGRESS* level) {
  // Bitmaps that follow each other four sectors apart are read in one transfer.
  std::uint32_t band = 0;
  // An LSN of 0 ends the list, and bands from there on keep their zeroed bytes, which read as in
  // use. With bitmaps at 20, 24, 28 and 65532, the first transfer takes 12 sectors for three bands
  // and the second takes 4.
  while (band < g_map.bandCount && g_map.bitmapLsns[band] != 0) {
    std::uint32_t run = 1;
    while (band + run < g_map.bandCount && g_map.bitmapLsns[band + run] != 0 &&
           g_map.bitmapLsns[band + run] == g_map.bitmapLsns[band] + run * kBandBitmapSectors)
      ++run;
    if (zkLogRead(handle, g_map.bitmapLsns[band], &g_map.bitmaps[std::size_t{band} * kBandBitmapBytes],
                  run * kBandBitmapSectors))
      return ERR_HPFS_READ;
    band += run;
    if (level)
      if (ZKRESULT r = level->SetPosition(band, g_map.bandCount)) return r;
  }
  return ZK_OK;
}

}  // namespace

HPFS_VOLUME_MAP& hpfsMap() { return g_map; }

// Swapping with an empty vector gives the memory back, which clear() need not do. The boot, super
// and spare copies are left as they were.
void hpfsFreeVolumeMap() {
  std::vector<std::uint32_t>().swap(g_map.bitmapLsns);
  std::vector<std::uint8_t>().swap(g_map.bitmaps);
  std::vector<std::uint8_t>().swap(g_map.bandDirty);
  std::vector<std::uint8_t>().swap(g_map.dirBitmap);
  g_map.bandCount = 0;
}

// The engine frees the map after the check and the used and free count.
void hpfsFreeWorkBuffers() { hpfsFreeVolumeMap(); }

// Builds an empty map for a volume that is not read from disk. All bits start at 0, so the whole
// volume counts as in use until the caller frees ranges. The bitmap LSNs must be filled in before
// a flush, because hpfsFlushBitmaps writes a dirty band to whatever LSN it finds.
ZKRESULT hpfsNewVolumeMap(std::uint32_t sectors) {
  hpfsFreeVolumeMap();
  g_map.boot = {};
  g_map.super = {};
  g_map.spare = {};
  g_map.super.sectorCount = sectors;
  g_map.bandCount = BandCount(sectors);
  // The extra entry stays 0 and ends the list, even when all bands have a bitmap.
  g_map.bitmapLsns.assign(std::size_t{g_map.bandCount} + 1, 0);
  g_map.bitmaps.assign(std::size_t{g_map.bandCount} * kBandBitmapBytes, 0);
  g_map.bandDirty.assign(g_map.bandCount, 0);
  g_map.dirBitmap.assign(kBandBitmapBytes, 0);
  std::fill(std::begin(g_map.dirBitmapDirty), std::end(g_map.dirBitmapDirty), false);
  g_map.reservedCount = 0;
  g_map.reserved[0] = {};
  // This value sets no limit of its own: hpfsAllocRun takes the smaller of it and the sector count
  // for its byte scan.
  g_map.sizeLimit = 0xFFFFFFFF;
  return ZK_OK;
}

// Loads the boot, super and spare blocks, then the pointer list, the band bitmaps and the
// directory band bitmap, in that order, since each step takes its place or size from an earlier
// one. The old map is dropped first, so a failed load leaves no bitmaps behind.
ZKRESULT hpfsReadSuperBlocks(PI* pi) {
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  hpfsFreeVolumeMap();
  g_map.boot = {};
  g_map.super = {};
  g_map.spare = {};
  if (!pi) return ERR_HPFS_NULL_PI;
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  // The steps sit in a lambda so that an early return still passes through zkLogClose and the
  // clean-up below it.
  auto load = [&]() -> ZKRESULT {
    if (zkLogRead(handle, LSN_BOOT, &g_map.boot, 1)) return ERR_HPFS_READ;
    if (!IsAcceptedBootSector(g_map.boot)) return ERR_HPFS_BAD_BOOT_SECTOR;
    if (zkLogRead(handle, LSN_SUPER, &g_map.super, 1) || zkLogRead(handle, LSN_SPARE, &g_map.spare, 1))
      return ERR_HPFS_READ;
    const std::uint32_t sectors = g_map.super.sectorCount;
    if (sectors > g_map.boot.totalSectors) return ERR_HPFS_LARGER_THAN_PARTITION;
    // A volume past its partition, or too small to hold its own system area, cannot be loaded.
    if (sectors < kSystemSectors || sectors > pi->sectorCount) return ERR_HPFS_BAD_BOOT_SECTOR;
    g_map.bandCount = BandCount(sectors);
    const std::uint32_t listSectors = PointerListSectors(sectors);
    // The list is read as whole pointer blocks of 512 LSNs. A volume of 0x800000 sectors has 512
    // bands and needs one block of 4 sectors; one sector more needs two blocks.
    std::vector<std::uint32_t> list(std::size_t{listSectors} * kSectorSize / 4);
    g_map.bandDirty.assign(g_map.bandCount, 0);
    if (g_map.super.bitmapList >= sectors || zkLogRead(handle, g_map.super.bitmapList, list.data(), listSectors))
      return ERR_HPFS_READ;
    g_map.bitmaps.assign(std::size_t{g_map.bandCount} * kBandBitmapBytes, 0);
    g_map.bitmapLsns.assign(std::size_t{g_map.bandCount} + 1, 0);
    for (std::uint32_t b = 0; b < g_map.bandCount; ++b) {
      const std::uint32_t lsn = zk::LoadLE32(&list[b]);
      // The entries left at 0 by this stop are what later ends the loops in ReadBands and
      // hpfsBuildFreeRunTable.
      if (lsn == 0) break;
      // A bitmap named outside the volume is not read: the check reports the volume.
      if (std::uint64_t{lsn} + kBandBitmapSectors > sectors) return ERR_HPFS_READ;
      g_map.bitmapLsns[b] = lsn;
    }
    if (ZKRESULT r = ReadBands(handle, level.get())) return r;
    g_map.dirBitmap.assign(kBandBitmapBytes, 0);
    if (g_map.super.dirBandBitmap >= sectors ||
        zkLogRead(handle, g_map.super.dirBandBitmap, g_map.dirBitmap.data(), kBandBitmapSectors))
      return ERR_HPFS_READ;
    std::fill(std::begin(g_map.dirBitmapDirty), std::end(g_map.dirBitmapDirty), false);
    return ZK_OK;
  };
  ZKRESULT result = load();
  zkLogClose(handle);
  if (result) {
    hpfsFreeVolumeMap();
    return result;
  }
  return level->Done();
}

// Writes the dirty bands, then the dirty sectors of the directory band bitmap. A flag is cleared
// after its write succeeds, so after an error the unwritten parts stay dirty and a later call
// tries them again.
ZKRESULT hpfsFlushBitmaps(zkhandle handle) {
  for (std::uint32_t b = 0; b < g_map.bandCount; ++b) {
    if (!g_map.bandDirty[b]) continue;
    if (zkLogWrite(handle, g_map.bitmapLsns[b], &g_map.bitmaps[std::size_t{b} * kBandBitmapBytes], kBandBitmapSectors))
      return ERR_HPFS_BITMAP_WRITE;
    g_map.bandDirty[b] = 0;
  }
  if (g_map.dirBitmap.empty()) return ZK_OK;
  // The directory band bitmap is tracked by sector, with one flag for each 512 of its 2,048 bytes,
  // while a volume band is written as four sectors together.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!g_map.dirBitmapDirty[i]) continue;
    if (zkLogWrite(handle, g_map.super.dirBandBitmap + i, &g_map.dirBitmap[std::size_t{i} * kSectorSize], 1))
      return ERR_HPFS_BITMAP_WRITE;
    g_map.dirBitmapDirty[i] = false;
  }
  return ZK_OK;
}

void hpfsMarkUsed(std::uint32_t first, std::uint32_t count) {
  count = Clamp(first, count);
  if (!count) return;
  SetBits(g_map.bitmaps.data(), first, count, false);
  MarkBandsDirty(first, count);
}

// Frees a range and may do disk work: once the free-run table is exhausted, a large enough range
// makes it rebuild the table, which flushes and rereads the bitmaps. The caller therefore needs a
// valid handle and must handle an error.
ZKRESULT hpfsMarkFree(zkhandle handle, std::uint32_t first, std::uint32_t count) {
  count = Clamp(first, count);
  if (!count) return ZK_OK;
  SetBits(g_map.bitmaps.data(), first, count, true);
  MarkBandsDirty(first, count);
  // The table holds runs of whole free bytes, so a rebuild pays off when the range surely covers
  // one. For first 21 there are 3 sectors left in the first byte, and a count of 11 reaches
  // through 31, filling byte 3. An aligned start counts a full 8 here and so needs 16.
  const std::uint32_t inFirstByte = 8 - (first & 7);
  if (count >= inFirstByte + 8 && g_map.RunsExhausted()) {
    std::uint32_t runs = 0;
    return hpfsBuildFreeRunTable(handle, &runs);
  }
  return ZK_OK;
}

// Unlike the marking calls, this does not clamp: an empty range is an error, and a range that
// passes the volume's end counts as not in use. One free sector is enough to fail the whole range.
ZKRESULT hpfsVerifyUsed(std::uint32_t first, std::uint32_t count) {
  if (!count) return ERR_HPFS_EMPTY_RANGE;
  if (std::uint64_t{first} + count > g_map.Sectors()) return ERR_HPFS_NOT_IN_USE;
  return CountBits(g_map.bitmaps.data(), first, count) ? ERR_HPFS_NOT_IN_USE : ZK_OK;
}

std::uint32_t hpfsCountFreeSectors(std::uint32_t first, std::uint32_t count) {
  count = Clamp(first, count);
  return count ? CountBits(g_map.bitmaps.data(), first, count) : 0;
}

void hpfsClearReservedRanges() {
  g_map.reservedCount = 0;
  g_map.reserved[0] = {};
}

// Extends an entry that the new range touches: 100-107 with 8 sectors from 108 becomes 100-115. It
// stops at the first match, so two entries that now touch stay separate, which makes no difference
// to the overlap test in hpfsIsForbidden.
void hpfsAddReservedRange(std::uint32_t first, std::uint32_t count) {
  if (!count) return;
  for (std::uint32_t i = 0; i < g_map.reservedCount; ++i) {
    HPFS_RANGE& r = g_map.reserved[i];
    if (r.last + 1 == first) {
      r.last += count;
      return;
    }
    if (r.first == first + count) {
      r.first -= count;
      return;
    }
  }
  if (g_map.reservedCount >= kHpfsReservedRanges) return;
  g_map.reserved[g_map.reservedCount++] = {first, first + count - 1};
  // An empty entry follows the last one in use, so the array needs room for one more than
  // kHpfsReservedRanges.
  g_map.reserved[g_map.reservedCount] = {};
}

// Tells whether a place must not be handed out, whatever its bits say. A dirblk of four sectors is
// judged by the directory band alone: inside it is allowed, outside it is refused while the band
// has a free slot or when the block reaches the size limit. Other ranges are tested against the
// reserved ranges and the preferred bitmap homes; count must be at least 1.
bool hpfsIsForbidden(std::uint32_t first, std::uint32_t count, bool dirblk) {
  const SUPER_BLOCK& s = g_map.super;
  if (dirblk && count == kDirblkSectors) {
    if (first >= s.dirBandFirst && first < s.dirBandLast) return false;
    const std::uint32_t slots = s.dirBandSectors / kDirblkSectors;
    const bool bandHasRoom = !g_map.dirBitmap.empty() && CountBits(g_map.dirBitmap.data(), 0, std::min(slots, kBandSectors)) != 0;
    return bandHasRoom || std::uint64_t{first} + 4 >= g_map.sizeLimit;
  }
  const std::uint64_t last = std::uint64_t{first} + count - 1;
  for (std::uint32_t i = 0; i < g_map.reservedCount; ++i)
    if (first <= g_map.reserved[i].last && last >= g_map.reserved[i].first) return true;
  // The homes count even where a band's bitmap now lies elsewhere. Those of bands 1 and 2 meet, at
  // 32764-32767 and 32768-32771, so together they block eight sectors.
  for (std::uint32_t b = 1; b < g_map.bandCount; ++b) {
    const std::uint32_t home = PreferredBitmapHome(b);
    if (first <= home + kBandBitmapSectors - 1 && last >= home) return true;
  }
  return false;
}

// Zeroing the first entry also removes the exhausted mark that hpfsAllocRun puts there, so the
// next allocation tries the table again.
void hpfsResetFreeRunTable() {
  for (auto& r : g_map.runs) r = {};
  g_map.byteCursor = 0;
}

// Fills the table with the longest free runs, longest first, and reports how many runs were found,
// including those that did not fit in the table.
ZKRESULT hpfsBuildFreeRunTable(zkhandle handle, std::uint32_t* runCount) {
  if (runCount) *runCount = 0;
  // The flush has to come first: the bitmaps are reread from disk at the end, and changes not yet
  // written would be lost.
  if (ZKRESULT r = hpfsFlushBitmaps(handle)) return r;
  // Reserved ranges and every band bitmap's own sectors must not look free while runs are counted;
  // the marks are undone by reading the bitmaps back.
  g_map.relocationMode |= HPFS_QUIET_MARKING;
  for (std::uint32_t i = 0; i < g_map.reservedCount; ++i)
    hpfsMarkUsed(g_map.reserved[i].first, g_map.reserved[i].last - g_map.reserved[i].first + 1);
  for (std::uint32_t b = 0; b < g_map.bandCount && g_map.bitmapLsns[b]; ++b)
    hpfsMarkUsed(g_map.bitmapLsns[b], kBandBitmapSectors);
  g_map.relocationMode &= static_cast<std::uint8_t>(~HPFS_QUIET_MARKING);
  hpfsResetFreeRunTable();
  std::uint32_t found = 0;
  const std::uint32_t bytes = static_cast<std::uint32_t>((std::uint64_t{g_map.Sectors()} + 7) / 8);
  const std::uint8_t* bits = g_map.bitmaps.data();
  for (std::uint32_t i = 0; i < bytes;) {
    // Only fully free bytes count, so runs start at a multiple of 8 and have a length that is one
    // too. Free sectors 13-40 give a run of 24 from sector 16; the loose sectors at both ends are
    // left to the byte scan in hpfsAllocRun.
    if (bits[i] != 0xFF) {
      ++i;
      continue;
    }
    std::uint32_t j = i;
    while (j < bytes && bits[j] == 0xFF) ++j;
    const HPFS_RUN run{(j - i) * 8, i * 8};
    ++found;
    std::uint32_t at = 0;
    while (at < kHpfsFreeRuns && g_map.runs[at].length >= run.length) ++at;
    if (at < kHpfsFreeRuns) {
      // Shifts the shorter runs down one place, and the last entry drops out. Runs of equal length
      // keep their disk order, because the search above passes entries of the same length.
      std::memmove(&g_map.runs[at + 1], &g_map.runs[at], (kHpfsFreeRuns - at - 1) * sizeof(HPFS_RUN));
      g_map.runs[at] = run;
    }
    i = j;
  }
  // Reading the bitmaps back undoes the temporary marks.
  zkhandle h = handle;
  for (std::uint32_t b = 0; b < g_map.bandCount && g_map.bitmapLsns[b]; ++b) {
    if (ZKRESULT r = zkLogRead(h, g_map.bitmapLsns[b], &g_map.bitmaps[std::size_t{b} * kBandBitmapBytes], kBandBitmapSectors)) {
      if (runCount) *runCount = 0;
      return r;
    }
  }
  if (runCount) *runCount = found;
  return ZK_OK;
}

// Allocates up to the wanted number of sectors in one run and marks them in use. Success can bring
// a shorter run, so the caller must look at the returned length and ask again for the rest.
ZKRESULT hpfsAllocRun(zkhandle handle, std::uint32_t wanted, HPFS_RUN* result) {
  *result = {};
  // Takes sectors from the front of an entry and shrinks it in place, so the table stays in step
  // with the bitmap without a rebuild. The entries are not sorted again.
  auto take = [&](HPFS_RUN& entry, std::uint32_t n) {
    *result = {n, entry.first};
    hpfsMarkUsed(entry.first, n);
    entry.first += n;
    entry.length -= n;
  };
  auto bestFit = [&]() -> HPFS_RUN* {
    // Searching from the short end finds a small run that fits and saves the long ones. After
    // entries have shrunk, the order is no longer strict and the fit may not be the smallest.
    for (int i = kHpfsFreeRuns - 1; i >= 0; --i)
      if (g_map.runs[i].length >= wanted && g_map.runs[i].length) return &g_map.runs[i];
    return nullptr;
  };
  if (!g_map.RunsExhausted()) {
    HPFS_RUN* fit = bestFit();
    if (!fit) {
      std::uint32_t count = 0;
      if (ZKRESULT r = hpfsBuildFreeRunTable(handle, &count)) return r;
      fit = bestFit();
    }
    if (fit) {
      take(*fit, wanted);
      return ZK_OK;
    }
    // Reached just after a rebuild that found no fit, so the first entry is the longest run there
    // is. With 100 wanted and 64 the longest, the caller gets 64.
    if (g_map.runs[0].length) {
      take(g_map.runs[0], g_map.runs[0].length);
      return ZK_OK;
    }
    // No fully free byte is left. The mark sends later calls straight to the byte scan, until the
    // table is rebuilt or reset.
    g_map.runs[0].first = kHpfsRunsExhausted;
    g_map.byteCursor = 0;
  }
  // Exhausted: a byte scan up to the size limit.
  const std::uint64_t limitSector = std::min<std::uint64_t>(g_map.sizeLimit, g_map.Sectors());
  const std::uint32_t endByte = static_cast<std::uint32_t>((limitSector + 7) / 8);
  // The cursor is kept between calls and stays on a byte that gave sectors, since that byte may
  // hold more. For byte 0x76 and 4 wanted, one call returns the two sectors at bits 1-2 and the
  // next the three at bits 4-6.
  for (; g_map.byteCursor < endByte; ++g_map.byteCursor) {
    const std::uint8_t byte = g_map.bitmaps[g_map.byteCursor];
    if (!byte) continue;
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      const std::uint32_t sector = g_map.byteCursor * 8 + bit;
      // The table was built with reserved ranges and bitmaps masked out, but those marks are gone
      // by now, so the scan must ask hpfsIsForbidden itself.
      if (!(byte >> bit & 1) || sector >= limitSector || hpfsIsForbidden(sector, 1, false)) continue;
      std::uint32_t n = 0;
      while (bit + n < 8 && (byte >> (bit + n) & 1) && n < wanted && sector + n < limitSector) ++n;
      while (n > 1 && hpfsIsForbidden(sector, n, false)) --n;
      hpfsMarkUsed(sector, n);
      *result = {n, sector};
      return ZK_OK;
    }
  }
  return ERR_NO_DISK_SPACE;
}

// Takes a slot of the directory band if there is one, else four sectors from the ordinary free
// space.
ZKRESULT hpfsAllocDirblk(zkhandle handle, HPFS_RUN* result) {
  *result = {};
  const SUPER_BLOCK& s = g_map.super;
  const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
  std::int64_t slot = -1;
  if (!g_map.dirBitmap.empty()) {
    // The first pass looks at bits 0 and 4 of a byte, so it prefers slots at multiples of four, 16
    // sectors apart. The second pass takes any set bit and covers the whole bitmap, so bits past
    // the band's last slot have to be 0.
    for (std::uint32_t k = 0; k * 8 < slots && slot < 0; ++k) {
      const std::uint8_t byte = g_map.dirBitmap[k];
      if (byte & 0x01) slot = k * 8;
      else if ((byte & 0x10) && k * 8 + 4 < slots) slot = k * 8 + 4;
    }
    for (std::uint32_t k = 0; k < kBandBitmapBytes && slot < 0; ++k)
      if (g_map.dirBitmap[k]) slot = k * 8 + std::countr_zero(static_cast<unsigned>(g_map.dirBitmap[k]));
  }
  if (slot >= 0) {
    const auto index = static_cast<std::uint32_t>(slot);
    g_map.dirBitmap[index >> 3] &= static_cast<std::uint8_t>(~(1u << (index & 7)));
    // The byte index divided by 512 picks the bitmap sector to write. Slot 12, for example, is bit
    // 4 of byte 1 in sector 0 and lies 48 sectors into the band.
    g_map.dirBitmapDirty[(index >> 3) / kSectorSize] = true;
    *result = {kDirblkSectors, s.dirBandFirst + kDirblkSectors * index};
    hpfsMarkUsed(result->first, kDirblkSectors);
    return ZK_OK;
  }
  HPFS_RUN run;
  if (ZKRESULT r = hpfsAllocRun(handle, kDirblkSectors, &run)) return r;
  // A dirblk cannot be split, so a shorter run is given back and the call fails.
  if (run.length < kDirblkSectors) {
    if (ZKRESULT r = hpfsMarkFree(handle, run.first, run.length)) return r;
    return ERR_NO_DISK_SPACE;
  }
  *result = run;
  return ZK_OK;
}

// Inside the directory band this sets the slot's bit and leaves the volume bitmap alone, so the
// band's sectors stay in use there; count is not looked at. Elsewhere the sectors are freed as an
// ordinary range.
ZKRESULT hpfsFreeDirblk(zkhandle handle, std::uint32_t lsn, std::uint32_t count) {
  const SUPER_BLOCK& s = g_map.super;
  if (lsn >= s.dirBandFirst && lsn <= s.dirBandLast && !g_map.dirBitmap.empty()) {
    const std::uint32_t index = (lsn - s.dirBandFirst) / kDirblkSectors;
    if (index < kBandSectors) {
      g_map.dirBitmap[index >> 3] |= static_cast<std::uint8_t>(1u << (index & 7));
      g_map.dirBitmapDirty[(index >> 3) / kSectorSize] = true;
    }
    return ZK_OK;
  }
  return hpfsMarkFree(handle, lsn, count);
}

// Opens the whole volume to the cursor allocator. The cursors and the limit are sector numbers
// that may themselves be used, hence the last sector and not the count.
void hpfsResetCursors(std::uint32_t sectors) {
  g_map.lowCursor = kSystemSectors;
  g_map.highCursor = sectors ? sectors - 1 : 0;
  g_map.allocLimit = g_map.highCursor;
}

void hpfsResetAllocator(std::uint32_t sectors) {
  hpfsResetCursors(sectors);
  const std::uint64_t end = MapSectors();
  // Marks the bits past the volume's end as in use so that no search finds them. A volume of
  // 40,000 sectors has three bands, or 49,152 bits, and 40000-49151 are cleared.
  if (end > sectors) hpfsMarkUsed(sectors, static_cast<std::uint32_t>(end - sectors));
}

void hpfsSetAllocLimit(std::uint32_t sector) {
  g_map.allocLimit = sector;
  if (g_map.highCursor > sector) g_map.highCursor = sector;
  // Once the low cursor is within 16 sectors of the high one, it goes back to 0 so that an upward
  // search has room. The system sectors are then kept out by their bits alone.
  if (std::uint64_t{g_map.lowCursor} + 16 > g_map.highCursor) g_map.lowCursor = 0;
}

std::uint32_t hpfsGetAllocLimit() { return g_map.allocLimit; }

// Moves the cursor of one direction. A downward start above the limit is lowered to it; an upward
// start above the limit leaves the low cursor where it is.
void hpfsSetCursor(std::uint32_t sector, std::uint32_t direction) {
  if (direction & HPFS_ALLOC_DOWN) {
    g_map.highCursor = std::min(sector, g_map.allocLimit);
  } else if (sector <= g_map.allocLimit) {
    g_map.lowCursor = sector;
    if (std::uint64_t{sector} + 16 >= g_map.allocLimit) g_map.highCursor = g_map.allocLimit;
    return;
  }
  if (std::uint64_t{g_map.lowCursor} + 16 >= g_map.highCursor) g_map.lowCursor = 0;
}

namespace {

// One search of the cursor allocator over [low, high]; the span's first and last sector.
bool FindUp(std::uint32_t low, std::uint32_t high, std::uint32_t n, std::uint32_t flags, std::uint32_t* first,
            std::uint32_t* last) {
  const bool consecutive = (flags & HPFS_ALLOC_CONSECUTIVE) && n > 1;
  const bool align = flags & HPFS_ALLOC_ALIGN4;
  if (high >= g_map.Sectors()) high = g_map.Sectors() - 1;
  std::uint64_t s = low;
  if (consecutive) {
    std::uint64_t runStart = 0;
    std::uint32_t run = 0;
    for (; s <= high; ++s) {
      // Skips eight sectors in use at once, if all of them lie within the range; the loop's own
      // step adds the eighth. The run has to restart because the skipped sectors break it.
      if (!(s & 7) && s + 8 <= std::uint64_t{high} + 1 && g_map.bitmaps[s >> 3] == 0) {
        run = 0;
        s += 7;
        continue;
      }
      if (!g_map.IsFree(static_cast<std::uint32_t>(s))) {
        run = 0;
        continue;
      }
      if (!run) runStart = s;
      ++run;
      // With alignment, the sectors before the next multiple of 4 do not count. For a free run
      // from 13 and n of 4, the start is 16 and the search ends at 19. Testing s against start
      // first keeps the subtraction from wrapping.
      const std::uint64_t start = align ? (runStart + 3) & ~std::uint64_t{3} : runStart;
      if (s >= start && s - start + 1 >= n) {
        *first = static_cast<std::uint32_t>(start);
        *last = static_cast<std::uint32_t>(s);
        return true;
      }
    }
    return false;
  }
  // Scattered search: the span from first to last holds n free sectors, possibly with used ones
  // between them. Free sectors 8, 10 and 11 satisfy n of 3 with the span 8-11. Alignment applies
  // to the first sector.
  std::uint32_t found = 0;
  for (; s <= high; ++s) {
    if (!(s & 7) && s + 8 <= std::uint64_t{high} + 1 && g_map.bitmaps[s >> 3] == 0) {
      s += 7;
      continue;
    }
    if (!g_map.IsFree(static_cast<std::uint32_t>(s))) continue;
    if (!found && align && (s & 3)) continue;
    if (!found) *first = static_cast<std::uint32_t>(s);
    if (++found == n) {
      *last = static_cast<std::uint32_t>(s);
      return true;
    }
  }
  return false;
}

bool FindDown(std::uint32_t low, std::uint32_t high, std::uint32_t n, std::uint32_t flags, std::uint32_t* first,
              std::uint32_t* last) {
  const bool consecutive = (flags & HPFS_ALLOC_CONSECUTIVE) && n > 1;
  const bool align = flags & HPFS_ALLOC_ALIGN4;
  if (high >= g_map.Sectors()) high = g_map.Sectors() - 1;
  // A single sector goes this way too, because the index used in the scattered search below needs
  // n of at least 2.
  if (consecutive || n == 1) {
    std::uint32_t run = 0;
    // The signed 64-bit counter lets the loop end when low is 0. With 13-22 free, n of 4 and
    // alignment, 19 completes four sectors but is not aligned; the search goes on to 16 and
    // returns 16-19.
    for (std::int64_t s = high; s >= low; --s) {
      if (!g_map.IsFree(static_cast<std::uint32_t>(s))) {
        run = 0;
        continue;
      }
      ++run;
      if (run >= n && (!align || !(s & 3))) {
        *first = static_cast<std::uint32_t>(s);
        *last = static_cast<std::uint32_t>(s + n - 1);
        return true;
      }
    }
    return false;
  }
  // Scattered: the highest aligned free start with n - 1 free sectors above it.
  std::vector<std::uint32_t> above;
  for (std::int64_t s = high; s >= low; --s) {
    if (!g_map.IsFree(static_cast<std::uint32_t>(s))) continue;
    if (above.size() + 1 >= n && (!align || !(s & 3))) {
      *first = static_cast<std::uint32_t>(s);
      *last = above[above.size() - (n - 1)];
      return true;
    }
    // The list runs from high to low, so the entry n - 1 from its end is the last sector needed.
    // For free sectors 30, 27, 25 and 24 with n of 3 and alignment, the start is 24 and the last
    // is 27.
    above.push_back(static_cast<std::uint32_t>(s));
  }
  return false;
}

// Marks the n sectors of a span found above. A span with gaps is walked so that sectors already in
// use are not counted among the n.
void MarkSpan(std::uint32_t first, std::uint32_t last, std::uint32_t n) {
  if (last - first + 1 == n) {
    hpfsMarkUsed(first, n);
    return;
  }
  std::uint32_t left = n;
  for (std::uint32_t s = first; s <= last && left; ++s)
    if (g_map.IsFree(s)) hpfsMarkUsed(s, 1), --left;
}

}  // namespace

// Searches from the cursor of the chosen direction and returns the first sector found. It goes by
// the bitmap alone and does not ask hpfsIsForbidden. Without HPFS_ALLOC_MARK the sectors stay free
// in the bitmap and marking them is up to the caller, though the cursor has moved past them.
ZKRESULT hpfsAllocSectors(std::uint32_t* first, std::uint32_t count, std::uint32_t flags) {
  if (!count || !g_map.Sectors()) return ERR_NO_DISK_SPACE;
  std::uint32_t a = 0, b = 0;
  const bool down = flags & HPFS_ALLOC_DOWN;
  bool found = down ? FindDown(0, g_map.highCursor, count, flags, &a, &b)
                    : FindUp(g_map.lowCursor, g_map.allocLimit, count, flags, &a, &b);
  if (!found) {
    // Sectors may have been freed behind the cursor, so a failed search is repeated once over
    // everything up to the limit.
    g_map.lowCursor = 0;
    g_map.highCursor = g_map.allocLimit;
    found = down ? FindDown(0, g_map.highCursor, count, flags, &a, &b)
                 : FindUp(g_map.lowCursor, g_map.allocLimit, count, flags, &a, &b);
  }
  if (!found || b > g_map.allocLimit) return ERR_NO_DISK_SPACE;
  if (down) g_map.highCursor = a ? a - 1 : 0;
  else g_map.lowCursor = b + 1;
  if (flags & HPFS_ALLOC_MARK) MarkSpan(a, b, count);
  *first = a;
  return ZK_OK;
}

// Allocates near a given start for this one call, or from the present cursors with kHpfsNoStart.
// After a given start the cursors are reset even on failure, and that also puts the allocation
// limit back to the volume's last sector.
ZKRESULT hpfsAllocAt(std::uint32_t start, std::uint32_t* first, std::uint32_t count, std::uint32_t flags) {
  if (start != kHpfsNoStart) hpfsSetCursor(start, flags & (HPFS_ALLOC_UP | HPFS_ALLOC_DOWN));
  const ZKRESULT r = hpfsAllocSectors(first, count, flags);
  if (start != kHpfsNoStart) hpfsResetCursors(g_map.Sectors());
  return r ? ERR_HPFS_NO_ROOM : ZK_OK;
}

// Copies from low to high in chunks. If the two ranges overlap and do not fit in one chunk, the
// destination must lie below the source, or sectors would be overwritten before they are read.
ZKRESULT hpfsCopySectors(zkhandle handle, std::uint32_t destination, std::uint32_t source, std::uint32_t count) {
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  std::uint32_t chunk = std::min<std::uint32_t>(count, std::max<std::uint32_t>(budget / 1024, 1));
  std::vector<std::uint8_t> buffer;
  while (chunk) {
    try {
      buffer.resize(std::size_t{chunk} * kSectorSize);
      break;
    } catch (const std::bad_alloc&) {
      // Halving retries with a smaller buffer; after a failure at one sector the chunk becomes 0
      // and the copy is given up before anything is written.
      chunk /= 2;
    }
  }
  if (!chunk) return ERR_OUT_OF_MEMORY;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(chunk, count - done);
    if (ZKRESULT r = zkLogRead(handle, source + done, buffer.data(), n)) return r;
    if (ZKRESULT r = zkLogWrite(handle, destination + done, buffer.data(), n)) return r;
    done += n;
  }
  return ZK_OK;
}

// The spare block holds the checksums of both blocks, so a change to either one means stamping and
// writing both.
ZKRESULT hpfsWriteSuperSpare(zkhandle handle) {
  StampChecksums(g_map.super, &g_map.spare);
  if (ZKRESULT r = zkLogWrite(handle, LSN_SUPER, &g_map.super, 1)) return r;
  return zkLogWrite(handle, LSN_SPARE, &g_map.spare, 1);
}

// Rebuilds the hot-fix list when the sector count calls for another capacity. The spare sectors'
// LSNs start at the index equal to the capacity, so a new capacity moves them and the list is
// written anew in another place.
ZKRESULT hpfsAdjustHotFixList(zkhandle handle) {
  const std::uint32_t sectors = g_map.Sectors();
  const std::uint32_t c = HotFixCapacity(sectors);
  std::uint32_t o = g_map.spare.hotFixCapacity;
  if (c == o) return ZK_OK;
  std::vector<LeU32> old(kBandBitmapBytes / 4), fresh(kBandBitmapBytes / 4);
  const std::uint32_t oldLsn = g_map.spare.hotFixList;
  if (oldLsn == 0) o = 0;
  else if (ZKRESULT r = zkLogRead(handle, oldLsn, old.data(), 4)) return r;
  // The block holds 512 entries, so a capacity of up to 256 keeps o + i inside it.
  o = std::min<std::uint32_t>(o, 256);
  const std::uint32_t kept = std::min(o, c);
  // Going from 20,000 to 40,000 sectors raises the capacity from 50 to 100: old entries 50-99 move
  // to 100-149, and 50 newly allocated sectors fill 150-199. The entries below the capacity are
  // written as 0.
  for (std::uint32_t i = 0; i < kept; ++i) fresh[c + i] = old[o + i].Get();
  for (std::uint32_t i = kept; i < c; ++i) {
    std::uint32_t lsn = 0;
    if (ZKRESULT r = hpfsAllocSectors(&lsn, 1, HPFS_ALLOC_UP | HPFS_ALLOC_MARK)) return r;
    fresh[c + i] = lsn;
  }
  g_map.spare.hotFixCapacity = c;
  std::uint32_t lsn = 0;
  if (ZKRESULT r = hpfsAllocSectors(&lsn, 4, HPFS_ALLOC_UP | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK))
    return r;
  g_map.spare.hotFixList = lsn;
  // The order matters: the new sectors are marked in use on disk, then the list is written, then
  // the spare block that points to it. The old list is freed after that, so an early stop does not
  // leave the spare block pointing to freed sectors.
  if (ZKRESULT r = hpfsFlushBitmaps(handle)) return r;
  if (ZKRESULT r = zkLogWrite(handle, lsn, fresh.data(), 4)) return r;
  if (ZKRESULT r = hpfsWriteSuperSpare(handle)) return r;
  if (oldLsn) {
    if (ZKRESULT r = hpfsMarkFree(handle, oldLsn, 4)) return r;
    // After a shrink, the spare sectors that no longer have a place in the list go back to free
    // space.
    for (std::uint32_t i = c; i < o; ++i)
      if (old[o + i] != 0)
        if (ZKRESULT r = hpfsMarkFree(handle, old[o + i], 1)) return r;
  }
  return hpfsFlushBitmaps(handle);
}

// Adds sectors to the end of a chain of four-sector blocks. Entry 0 holds the next block's LSN, or
// 0 in the last, and entries 1-511 hold sector numbers. The list is not searched for duplicates,
// so a sector passed again is stored and counted again.
ZKRESULT hpfsAppendBadSectors(zkhandle handle, const SECT_LIST* sectors) {
  std::vector<LeU32> block(kBandBitmapBytes / 4);
  std::uint32_t lsn = g_map.super.badList;
  if (ZKRESULT r = zkLogRead(handle, lsn, block.data(), 4)) return r;
  // A volume has no room for more than a quarter of its sectors in such blocks, so the guard ends
  // a chain that loops.
  for (std::uint32_t guard = 0; block[0] != 0 && guard < g_map.Sectors() / 4; ++guard) {
    lsn = block[0];
    if (ZKRESULT r = zkLogRead(handle, lsn, block.data(), 4)) return r;
  }
  std::uint32_t slot = 1;
  while (slot < 512 && block[slot] != 0) ++slot;
  for (std::uint32_t i = 0; sectors && i < sectors->GetCount(); ++i) {
    const std::uint32_t sector = sectors->GetSector(i);
    if (sector >= g_map.Sectors()) continue;
    if (slot == 512) {
      std::uint32_t next = 0;
      if (ZKRESULT r = hpfsAllocSectors(&next, 4, HPFS_ALLOC_UP | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK))
        return r;
      std::vector<LeU32> zero(kBandBitmapBytes / 4);
      // The new block is zeroed on disk before the full one is linked to it, so the chain does not
      // lead to stale data if a later write fails.
      if (ZKRESULT r = zkLogWrite(handle, next, zero.data(), 4)) return r;
      block[0] = next;
      if (ZKRESULT r = zkLogWrite(handle, lsn, block.data(), 4)) return r;
      lsn = next;
      block.assign(block.size(), LeU32{});
      slot = 1;
    }
    block[slot++] = sector;
    // The count changes in memory only; the caller has to write it with hpfsWriteSuperSpare.
    g_map.super.badSectorCount = g_map.super.badSectorCount + 1;
    // Clearing the bit keeps the allocators from handing out the bad sector.
    hpfsMarkUsed(sector, 1);
  }
  if (ZKRESULT r = zkLogWrite(handle, lsn, block.data(), 4)) return r;
  return hpfsFlushBitmaps(handle);
}
