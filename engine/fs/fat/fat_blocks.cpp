/*
 * Holds a FAT12, FAT16 or FAT32 table in memory as blocks of widened 32-bit entries and tells
 * which cluster follows or precedes another, which are free and where chains begin. ReadFat
 * decodes sectors into blocks, CompressBlockData picks a block's form (all zero, run list or raw
 * array) and fills its counters, SetNextCluster edits an entry within that form, and
 * UncompressBlockData encodes a block again for the write methods. Bitmaps of used, chain-start
 * and reserved clusters shadow the table, so edits have to go through SetNextCluster to keep
 * table, counters and maps in agreement. Lookups and edits need fatInMemory_, which ReadFat or
 * CreateEmptyFat sets. WriteFat skips a table in which no block bears BLOCK_MODIFIED.
 */
#include "engine/fs/fat/fat_blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "disk/phy_io.h"
#include "foundation/debug_log.h"

namespace {

// 960 is a multiple of 3, 4 and 8, the sectors per block of the three FAT types, so a full buffer
// holds whole blocks whatever the type.
constexpr std::uint32_t kReadBufferSectors = 960;
// 96 sectors are 12 FAT32 blocks of 8; being a multiple of 3 and 4 too, it can also be taken off a
// buffer of whole blocks and leave whole blocks.
constexpr std::uint32_t kGroupSectors = 96;
constexpr std::uint32_t kPartialWriteFatSectors = 256;  // FAT32 copies this large are written by changed blocks
// CompressBlockData leaves blocks with this many entries or fewer raw, even in run-list mode.
constexpr std::uint32_t kRunListMinEntries = 100;
// Spare runs added whenever a run buffer is allocated for an edit, so that a series of edits does
// not reallocate each time.
constexpr std::uint32_t kRunGrowth = 10;

// Values from FAT_SPECIAL up are marks, not cluster numbers; they must stay out of the link range
// and must not clear chain-start bits.
bool IsSpecial(std::uint32_t v) { return v >= FAT_SPECIAL; }
// A bad mark occurs in two forms, with and without the widened top bits, and both have to count.
bool IsBadMark(std::uint32_t v) { return v == FAT_SPECIAL || v == FAT_BAD; }

// A run covers consecutive entries. With a nonzero first value the entries rise by one: start 10,
// length 4, first 200 means that entries 10 to 13 hold 200 to 203. A first value of 0 means that
// the whole run is free.
FAT_RUN* Runs(BLOCK_DESCRIPTOR* d) { return static_cast<FAT_RUN*>(d->data); }
std::uint32_t RunCount(const BLOCK_DESCRIPTOR* d) { return d->stats[FAT_STAT_RUNS]; }
std::uint32_t* RawEntries(BLOCK_DESCRIPTOR* d) { return static_cast<std::uint32_t*>(d->data); }

// The value of entry i of a run that holds it.
std::uint32_t RunValue(const FAT_RUN& r, std::uint32_t i) { return r.first ? r.first + (i - r.start) : 0; }

// Gives a run-list block an owned buffer with room for `runs` runs and a few more; false without
// memory (the block is unchanged then).
bool GrowRunBuffer(BLOCK_DESCRIPTOR* d, std::uint32_t runs) {
  // dataSize has 16 bits, so a larger buffer is refused below rather than recorded with a
  // truncated size.
  const std::uint32_t bytes = (runs + kRunGrowth) * sizeof(FAT_RUN);
  void* p = nullptr;
  if (bytes > 0xFFFF || zkGetMemory(bytes, &p) != ZK_OK) return false;
  // The runs are copied before the old buffer is released, and the count in stats stays as it is:
  // the caller adds its new runs afterwards and must fetch the run pointer again.
  std::memcpy(p, d->data, RunCount(d) * sizeof(FAT_RUN));
  FreeOwnedData(d);
  d->data = p;
  d->dataSize = static_cast<std::uint16_t>(bytes);
  d->flags |= BLOCK_OWNS_DATA;
  return true;
}

// The widened in-memory value of an on-disk FAT12 or FAT16 entry.
std::uint32_t Widen12(std::uint32_t v) { return v >= 0xFF7 ? v | 0xFFFFF000u : v; }
// Marks of the narrow types move to the top of the 32-bit range, so one comparison with
// FAT_SPECIAL serves all types: 0xFF7 in FAT12 and 0xFFF7 in FAT16 both become 0xFFFFFFF7.
// Ordinary cluster numbers pass unchanged.
std::uint32_t Widen16(std::uint32_t v) { return v >= 0xFFF7 ? v | 0xFFFF0000u : v; }

}  // namespace

// A block has the same number of entries in every type, so its size on disk varies: 1024 entries
// take 1536 bytes (3 sectors) in FAT12, 2048 (4) in FAT16 and 4096 (8) in FAT32.
std::uint32_t FatSectorsPerBlock(std::int16_t type) { return type == 1 ? 3 : type == 2 ? 4 : 8; }

// Rounds up to whole 512-byte sectors. A FAT12 entry takes a byte and a half, so 2849 entries give
// (8547 + 1023) / 1024 = 9 sectors. The sum is done in 64 bits because tripling a large count
// would overflow 32.
std::uint32_t FatSectorsFor(std::int16_t type, std::uint32_t entries) {
  const std::uint64_t n = entries;
  if (type == 1) return static_cast<std::uint32_t>((n * 3 + 1023) / 1024);
  if (type == 2) return static_cast<std::uint32_t>((n + 255) / 256);
  return static_cast<std::uint32_t>((n + 127) / 128);
}

// ---- Construction ----

FAT_BLOCKS::FAT_BLOCKS(std::int16_t type, std::uint32_t validClusters) : FAT_BLOCKS(type, validClusters, false) {}

// The form of the blocks is settled here once: run lists are used if the memory budget is below 8
// per cluster or can't be queried. The product is taken in 64 bits so that a huge cluster count
// can't wrap and look small.
FAT_BLOCKS::FAT_BLOCKS(std::int16_t type, std::uint32_t validClusters, bool moveMap)
    : SYSTEM_BLOCKS(validClusters / kFatEntriesPerBlock + 1),
      validClusters_(validClusters),
      inMemoryType_(type),
      onDiskType_(type) {
  SetBlockSize(4096);
  std::uint32_t budget = 0;
  if (QueryMemoryBudget(&budget) != ZK_OK || std::uint64_t{budget} < std::uint64_t{validClusters} * 8) {
    DbgPrint("FAT_BLOCKS() - Using run lists to conserve memory.");
    runListMode_ = true;
  }
  MakeMaps();
  if (moveMap) moveMap_ = true;
}

// Either all three maps exist afterwards or none does. A constructor can't return the failure, so
// ReadFat and CreateEmptyFat test the pointers and report ERR_OUT_OF_MEMORY.
void FAT_BLOCKS::MakeMaps() {
  chainStartMap_ = new Bitmap;
  usedMap_ = new Bitmap;
  reservedMap_ = new Bitmap;
  if (!chainStartMap_ || !usedMap_ || !reservedMap_ || chainStartMap_->Create(validClusters_, 1) != ZK_OK ||
      usedMap_->Create(validClusters_, 0) != ZK_OK || reservedMap_->Create(validClusters_, 0) != ZK_OK) {
    delete chainStartMap_;
    delete usedMap_;
    delete reservedMap_;
    chainStartMap_ = usedMap_ = reservedMap_ = nullptr;
    return;
  }
  // Clusters 0 and 1 are reserved: they count as used, so a search for free clusters passes over
  // them, and they start no chain. The other clusters are presumed chain starts until a link to
  // them is found.
  chainStartMap_->Clear(0, 2);
  usedMap_->Set(0, 2);
}

FAT_BLOCKS::~FAT_BLOCKS() {
  delete chainStartMap_;
  delete usedMap_;
  delete reservedMap_;
}

// The caches and the index hold raw descriptor pointers, so this has to run whenever blocks are
// added, deleted or renumbered; otherwise a later lookup could follow a pointer to a descriptor
// that is gone or now has another number.
void FAT_BLOCKS::ResetCaches() {
  next_ = CACHE();
  previous_ = CACHE();
  descriptors_.clear();
}

// Finds the descriptor through the block map and notes it in an index by block number. The index
// is an aid and not a requirement: if it can't grow, the descriptor is still returned, just not
// remembered.
BLOCK_DESCRIPTOR* FAT_BLOCKS::LookUpDescriptor(std::uint32_t k) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(k, &d) != ZK_OK) return nullptr;
  if (k >= descriptors_.size()) {
    try {
      // Sized for the whole block map at once, so that walking up through the blocks does not
      // resize the index at each step.
      descriptors_.resize(std::max<std::size_t>(k + 1, GetMapSize()), nullptr);
    } catch (const std::bad_alloc&) {
      return d;  // found without the index
    }
  }
  descriptors_[k] = d;
  return d;
}

// Changes a range of bits, cut off at the end of the FAT. Callers rely on the cut: with 100
// clusters, first 2 and count 100 change bits 2 to 99. A missing map or a start beyond the FAT is
// silently ignored, which lets links with wild targets be passed in.
void FAT_BLOCKS::ChangeBits(Bitmap* map, std::uint32_t first, std::uint32_t count, bool set) {
  if (!map || first >= validClusters_) return;
  count = std::min(count, validClusters_ - first);
  if (set) {
    map->Set(first, count);
  } else {
    map->Clear(first, count);
  }
}

// The maps change only where a bit flips: a test costs less than a change that finds nothing to do.
void FAT_BLOCKS::ClearChainStart(std::uint32_t c) {
  if (chainStartMap_ && c < validClusters_ && chainStartMap_->IsSet(c)) chainStartMap_->ClearBit(c);
}

// ---- Block forms ----

bool FAT_BLOCKS::CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t addFlags) {
  std::memset(d->stats, 0, sizeof d->stats);
  const std::uint32_t k = d->blockNumber;
  const std::uint32_t b = k * kFatEntriesPerBlock;
  const std::uint32_t count = d->entryCount;
  if (SYSTEM_BLOCKS::CompressBlockData(d, addFlags)) {
    d->stats[FAT_STAT_FREE] = count;
    ChangeBits(chainStartMap_, b, count, false);
    return true;
  }
  // Lookups treat blocks above this one as empty without looking at them, so it must rise before
  // the block's entries can be found.
  if (k > highestNonEmpty_) highestNonEmpty_ = k;
  d->dataSize = static_cast<std::uint16_t>(count * 4);
  const std::uint32_t* values = static_cast<const std::uint32_t*>(d->data);
  // The lowest and highest cluster linked to from this block let GetPreviousCluster skip blocks
  // that can't hold a link. A low of 0 means that no link has been seen; marks are left out, since
  // one end mark would stretch the range to the top.
  std::uint32_t& low = d->stats[FAT_STAT_LOW_LINK];
  std::uint32_t& high = d->stats[FAT_STAT_HIGH_LINK];
  auto noteLink = [&](std::uint32_t v) {
    if (IsSpecial(v)) return;
    if (low == 0 || v < low) low = v;
    if (v > high) high = v;
  };

  std::uint32_t e = 0;
  if (runListMode_ && count > kRunListMinEntries) {
    // A run list must fit in half the room of the raw entries to be worth having: 1024 entries
    // take 4096 bytes raw, so the list gets 2048.
    const std::uint32_t half = count * 4 / 2;
    void* scratch = nullptr;
    if (zkGetMemory(half, &scratch) == ZK_OK) {
      auto* runs = static_cast<FAT_RUN*>(scratch);
      std::uint32_t n = 0;
      while (e < count && (n * sizeof(FAT_RUN)) < half - 8) {
        FAT_RUN& r = runs[n++];
        r.start = static_cast<std::uint16_t>(e);
        r.first = values[e];
        // Values 5, 6, 7, 0, 0 give the runs (start 0, length 3, first 5) and (start 3, length 2,
        // first 0). In a nonzero run the next value is also tested for 0, because an end mark
        // widened to 0xFFFFFFFF plus one wraps to 0 and would otherwise swallow a free entry.
        std::uint32_t len = 1;
        if (r.first == 0) {
          while (e + len < count && values[e + len] == 0) ++len;
          d->stats[FAT_STAT_FREE] += len;
          ChangeBits(chainStartMap_, b + e, len, false);
        } else {
          while (e + len < count && values[e + len] != 0 && values[e + len] == values[e + len - 1] + 1) ++len;
          // Each value is visited although the run is known, since a run of consecutive values can
          // reach into the marks and the bad ones have to be counted singly.
          for (std::uint32_t j = 0; j < len; ++j) {
            const std::uint32_t v = values[e + j];
            noteLink(v);
            if (IsBadMark(v)) {
              ++d->stats[FAT_STAT_BAD];
              ClearChainStart(b + e + j);
            }
          }
          if (!IsSpecial(r.first) && r.first < validClusters_)
            ChangeBits(chainStartMap_, r.first, std::min(len, validClusters_ - r.first), false);
          // This marks the clusters that own the entries, while the change before it was for the
          // clusters the entries point to.
          ChangeBits(usedMap_, b + e, len, true);
        }
        r.length = static_cast<std::uint16_t>(len);
        e += len;
      }
      // The raw data is released only once the whole block has been turned into runs; until then
      // it is the sole copy of the entries.
      if (e >= count) {
        FreeOwnedData(d);
        d->data = scratch;
        // The size recorded covers just the runs in use, not the whole scratch buffer, so the
        // first edit that adds a run moves the list to a buffer with spare room.
        d->dataSize = static_cast<std::uint16_t>(n * sizeof(FAT_RUN));
        d->flags = static_cast<std::uint16_t>((d->flags | BLOCK_RUN_LIST | BLOCK_OWNS_DATA) & ~BLOCK_RAW);
        d->stats[FAT_STAT_RUNS] = n;
        return true;
      }
      // The runs would take too much room: the rest of the block is accounted raw.
      zkFreeMemory(scratch);
      // The counters and map bits gathered so far stay valid, and e is not reset: the loop below
      // goes on at the first entry not yet accounted, so none is counted twice. Just the run count
      // has to go back to 0.
      d->stats[FAT_STAT_RUNS] = 0;
    }
  }
  // The maps change once per span, not once per entry: a span of free entries, a span of used
  // ones, and within it each run of links to consecutive clusters (what a file written in one
  // piece leaves), whose targets start no chain.
  auto clearTargets = [&](std::uint32_t firstTarget, std::uint32_t n) {
    if (firstTarget < FAT_SPECIAL) ChangeBits(chainStartMap_, firstTarget, std::min(n, FAT_SPECIAL - firstTarget), false);
  };
  while (e < count) {
    const std::uint32_t spanFirst = e;
    if (values[e] == 0) {
      while (e < count && values[e] == 0) ++e;
      d->stats[FAT_STAT_FREE] += e - spanFirst;
      ChangeBits(chainStartMap_, b + spanFirst, e - spanFirst, false);
      continue;
    }
    std::uint32_t runFirst = e;
    for (; e < count && values[e] != 0; ++e) {
      const std::uint32_t v = values[e];
      noteLink(v);
      if (IsBadMark(v)) {
        ++d->stats[FAT_STAT_BAD];
        ClearChainStart(b + e);
      }
      // Values 11, 12, 13, 20 clear targets 11 to 13 in one change when 20 breaks the run, and 20
      // opens the next one.
      if (e > runFirst && v != values[e - 1] + 1) {
        clearTargets(values[runFirst], e - runFirst);
        runFirst = e;
      }
    }
    // The run still open at the end of the span has not been handled by the loop; it has at least
    // one entry, because the span began with a nonzero value.
    clearTargets(values[runFirst], e - runFirst);
    ChangeBits(usedMap_, b + spanFirst, e - spanFirst, true);
  }
  d->flags = static_cast<std::uint16_t>((d->flags | BLOCK_RAW) & ~BLOCK_RUN_LIST);
  return false;
}

// Expands a block into the encoding of onDiskType_, which may differ from the type it was read in.
// Entries that don't fit in the buffer are dropped, so a short last block can be asked for with
// just its own length. Returns false if the block has none of the known forms.
bool FAT_BLOCKS::UncompressBlockData(BLOCK_DESCRIPTOR* d, void* buffer, std::uint32_t length) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The zeroing is needed twice over: free entries are not written at all below, and FAT12 entries
  // are put in with OR.
  std::memset(out, 0, length);
  if (d->flags & BLOCK_ALL_ZERO) return true;
  const std::uint32_t count = d->entryCount;
  auto put = [&](std::uint32_t i, std::uint32_t v) {
    switch (onDiskType_) {
      case 1: {
        // Two FAT12 entries share three bytes. With entry 2 = 0x123 and entry 3 = 0x456, the first
        // writes 0x23 and 0x01 at bytes 3 and 4, and the second, shifted by four bits, adds 0x60
        // and 0x45 at bytes 4 and 5, giving 23 61 45. The mask also turns a widened mark such as
        // 0xFFFFFFF7 back into 0xFF7.
        const std::uint32_t at = (i & 1) ? (3 * i - 1) / 2 : 3 * i / 2;
        if (at + 1 >= length) return;
        const std::uint32_t word = (i & 1) ? (v & 0xFFF) << 4 : (v & 0xFFF);
        out[at] |= static_cast<std::uint8_t>(word);
        out[at + 1] |= static_cast<std::uint8_t>(word >> 8);
        break;
      }
      case 2:
        if (2 * i + 1 < length) {
          out[2 * i] = static_cast<std::uint8_t>(v);
          out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        break;
      default:
        if (4 * i + 3 < length) {
          for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(v >> (8 * j));
        }
        break;
    }
  };
  if (d->flags & BLOCK_RUN_LIST) {
    const FAT_RUN* runs = Runs(d);
    for (std::uint32_t r = 0; r < RunCount(d); ++r) {
      if (runs[r].first == 0) continue;
      for (std::uint32_t j = 0; j < runs[r].length; ++j) put(runs[r].start + j, runs[r].first + j);
    }
    return true;
  }
  if (d->flags & BLOCK_RAW) {
    const std::uint32_t* v = RawEntries(d);
    if (onDiskType_ == 3 && std::endian::native == std::endian::little) {
      // FAT32 entries are held as they lie on disk (the reserved top bits clear): one copy of
      // those that fit the buffer.
      std::memcpy(out, v, std::size_t{std::min(count, length / 4)} * 4);
      return true;
    }
    for (std::uint32_t i = 0; i < count; ++i)
      if (v[i]) put(i, v[i]);
    return true;
  }
  return false;
}

// Warns if the block still has entries that are neither free nor bad, but deletes it all the same.
// The caches are dropped first, as they may point at this block's descriptor.
ZKRESULT FAT_BLOCKS::DeleteBlock(std::uint32_t n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(n, &d) == ZK_OK && d->entryCount > d->stats[FAT_STAT_FREE] + d->stats[FAT_STAT_BAD])
    DbgPrint("DeleteBlock Warning: Deleting a block containing valid clusters");
  ResetCaches();
  return SYSTEM_BLOCKS::DeleteBlock(n);
}

ZKRESULT FAT_BLOCKS::ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean) {
  ResetCaches();
  return SYSTEM_BLOCKS::ChangeBlockNumber(oldNumber, newNumber, keepClean);
}

// ---- Reading and writing ----

ZKRESULT FAT_BLOCKS::ReadFat(zkhandle handle, std::uint32_t firstSector) {
  if (GetBlockCount() != 0 || fatInMemory_) ClearFat();
  if (!chainStartMap_ || !usedMap_ || !reservedMap_) return ERR_OUT_OF_MEMORY;
  inMemoryType_ = onDiskType_;
  const std::uint32_t size = FatSectorsFor(inMemoryType_, validClusters_);
  const std::uint32_t perBlock = FatSectorsPerBlock(inMemoryType_);
  DbgPrint("Reading FAT - %d sectors at %d", size, firstSector);

  std::uint32_t bufferSectors = std::min(size, kReadBufferSectors);
  void* buffer = nullptr;
  if (zkGetMemory(std::size_t{bufferSectors} * 512, &buffer) != ZK_OK) {
    // With little memory the table is read one block at a time, which is the least the decoding
    // below can work with.
    bufferSectors = perBlock;
    if (zkGetMemory(std::size_t{bufferSectors} * 512, &buffer) != ZK_OK) return ERR_OUT_OF_MEMORY;
  }
  void* convert = nullptr;
  if (zkGetMemory(kFatEntriesPerBlock * 4, &convert) != ZK_OK) {
    zkFreeMemory(buffer);
    return ERR_STORE_FULL;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  auto* values = static_cast<std::uint32_t*>(convert);

  ZKRESULT r = ZK_OK;
  // Rounded up, so the last block may be short: 2500 clusters make blocks of 1024, 1024 and 452
  // entries.
  const std::uint32_t blocks = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  std::uint32_t sector = 0;          // FAT-relative sector of the next read
  std::uint32_t inBuffer = 0;        // sectors held
  std::uint32_t used = 0;            // sectors of the buffer already decoded
  for (std::uint32_t k = 0; k < blocks && r == ZK_OK; ++k) {
    if (used >= inBuffer) {
      const std::uint32_t rest = size - sector;
      // A read that isn't the last one takes whole blocks, so no block is split between two fills
      // of the buffer and no FAT12 entry is cut in half.
      const std::uint32_t take = rest <= bufferSectors ? rest : bufferSectors - bufferSectors % perBlock;
      r = zkLogRead(handle, firstSector + sector, bytes, take);
      if (r != ZK_OK) break;
      sector += take;
      inBuffer = take;
      used = 0;
    }
    const std::uint32_t entries =
        k + 1 < blocks ? kFatEntriesPerBlock : validClusters_ - k * kFatEntriesPerBlock;
    const std::uint8_t* src = bytes + std::size_t{used} * 512;
    const std::uint32_t available = (inBuffer - used) * 512;
    if (inMemoryType_ == 3) {
      // FAT32 entries are little-endian words whose top four bits are reserved: one copy, one mask.
      std::memcpy(values, src, std::size_t{entries} * 4);
      if constexpr (std::endian::native != std::endian::little)
        for (std::uint32_t i = 0; i < entries; ++i) values[i] = __builtin_bswap32(values[i]);
      // The reserved bits are dropped so that they can't make a link look like a mark or like a
      // cluster outside the FAT.
      for (std::uint32_t i = 0; i < entries; ++i) values[i] &= 0x0FFFFFFF;
    }
    for (std::uint32_t i = 0; i < entries && inMemoryType_ != 3; ++i) {
      std::uint32_t v = 0;
      switch (inMemoryType_) {
        case 1: {
          // The same byte positions as in UncompressBlockData: an even entry takes the low 12 bits
          // of the two bytes, an odd one the high 12. Bytes 23 61 at an even entry read as 0x6123
          // and give 0x123.
          const std::uint32_t at = (i & 1) ? (3 * i - 1) / 2 : 3 * i / 2;
          const std::uint32_t word = at + 1 < available ? src[at] | std::uint32_t{src[at + 1]} << 8 : 0;
          v = Widen12((i & 1) ? word >> 4 : word & 0xFFF);
          break;
        }
        case 2:
          v = Widen16(src[2 * i] | std::uint32_t{src[2 * i + 1]} << 8);
          break;
        default:
          v = (src[4 * i] | std::uint32_t{src[4 * i + 1]} << 8 | std::uint32_t{src[4 * i + 2]} << 16 |
               std::uint32_t{src[4 * i + 3]} << 24) &
              0x0FFFFFFF;
          break;
      }
      values[i] = v;
    }
    // For a short last block this may pass the end of the buffer, which does no harm because the
    // loop ends there.
    used += perBlock;
    r = AddBlock(k, values, inMemoryType_, static_cast<std::uint16_t>(entries), ADD_FROM_DISK);
  }
  ResetCaches();
  if (r == ZK_OK) {
    // Must be set before the repair below, since both GetNextCluster and GetPreviousCluster answer
    // 0 while the table is not in memory.
    fatInMemory_ = true;
    // Entries 0 and 1 are no links: a cluster they seem to name gets its chain-start bit back from
    // the real links.
    for (std::uint32_t reserved : {0u, 1u}) {
      const std::uint32_t v = GetNextCluster(reserved);
      // Called for its side effect: the search ignores entries 0 and 1, and if no other entry
      // links to v it sets the chain-start bit that CompressBlockData had cleared.
      if (v != 0 && v < validClusters_) GetPreviousCluster(v);
    }
  }
  zkFreeMemory(convert);
  zkFreeMemory(buffer);
  return r;
}

// Writes the table from its first to its last sector in the given type and keeps that type for
// later writes. Sectors from the end of the content up to fatSectors are filled with zeros; with
// fatSectors 0 nothing is added.
ZKRESULT FAT_BLOCKS::WriteWholeFat(zkhandle handle, std::int16_t onDiskType, std::uint32_t firstSector,
                                   std::uint32_t fatSectors) {
  if (fatSectors != 0) DbgPrint("Writing FAT - %d sectors at %d", fatSectors, firstSector);
  onDiskType_ = onDiskType;
  // The blocks are expanded in the encoding they are written in.
  const std::uint32_t perBlock = FatSectorsPerBlock(onDiskType_);
  const std::uint32_t content = FatSectorsFor(onDiskType_, validClusters_);
  std::uint32_t bufferSectors = std::min(content, kReadBufferSectors);
  void* buffer = nullptr;
  while (bufferSectors && zkGetMemory(std::size_t{bufferSectors} * 512, &buffer) != ZK_OK) {
    // Each failed request gives up 96 sectors, from 960 down to 192; if 192 can't be had either,
    // the write fails before a sector is touched.
    if (bufferSectors < 192 + kGroupSectors) return ERR_STORE_FULL;
    bufferSectors -= kGroupSectors;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  ZKRESULT r = ZK_OK;
  std::uint32_t sector = firstSector;
  std::uint32_t gathered = 0;
  const std::uint32_t blocks = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  for (std::uint32_t k = 0; k < blocks && r == ZK_OK; ++k) {
    // The last block may need fewer sectors: 2500 FAT32 entries take 20 sectors, two blocks of 8
    // and a tail of 4.
    const std::uint32_t tail = content % perBlock;
    const std::uint32_t len = (k + 1 == blocks && tail) ? tail : perBlock;
    r = GetBlockData(k, bytes + std::size_t{gathered} * 512, len * 512);
    if (r != ZK_OK) break;
    gathered += len;
    // The buffer goes out once another full block would not fit, or after the last block. The test
    // needs no buffer size that is a multiple of the block size.
    if (k + 1 == blocks || bufferSectors - gathered < perBlock) {
      r = zkLogWrite(handle, sector, bytes, gathered);
      sector += gathered;
      gathered = 0;
    }
  }
  if (r == ZK_OK && content < fatSectors && buffer) {
    std::memset(bytes, 0, std::size_t{bufferSectors} * 512);
    for (std::uint32_t left = fatSectors - content; left && r == ZK_OK;) {
      const std::uint32_t n = std::min(left, bufferSectors);
      r = zkLogWrite(handle, sector, bytes, n);
      sector += n;
      left -= n;
    }
  }
  if (buffer) zkFreeMemory(buffer);
  return r;
}

// Visits the blocks that exist and stops at the first one with the mark, so a table without
// changes costs a full walk.
bool FAT_BLOCKS::IsModified() {
  for (std::uint32_t k = GetFirstBlock(); k != kNoBlock; k = GetNextBlock(k)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(k, &d) == ZK_OK && (d->flags & BLOCK_MODIFIED)) return true;
  }
  return false;
}

void FAT_BLOCKS::ClearModifiedMarks() {
  for (std::uint32_t k = GetFirstBlock(); k != kNoBlock; k = GetNextBlock(k)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(k, &d) == ZK_OK) d->flags &= ~BLOCK_MODIFIED;
  }
}

// Brings one copy of the FAT on disk up to date. FAT12, FAT16 and FAT32 copies below 256 sectors
// are written whole; from 32,641 clusters up, a FAT32 copy has just its changed parts written. If
// several copies are to be written, clearModified belongs with the last: once the marks are gone,
// a further call finds nothing to write.
ZKRESULT FAT_BLOCKS::WriteFat(zkhandle handle, std::uint32_t firstSector, std::uint32_t clearModified) {
  if (!IsModified()) {
    DbgPrint("FAT at %d unchanged - not written", firstSector);
    return ZK_OK;
  }
  const std::uint32_t size = FatSectorsFor(onDiskType_, validClusters_);
  if (onDiskType_ != 3 || size < kPartialWriteFatSectors) {
    const ZKRESULT r = WriteWholeFat(handle, onDiskType_, firstSector, 0);
    if (r != ZK_OK) return r;
    DbgPrint("Updated entire FAT starting at %d", firstSector);
    if (clearModified) ClearModifiedMarks();
    return ZK_OK;
  }
  return WriteChangedBlocks(handle, firstSector, clearModified);
}

// A FAT32 copy is written where blocks changed: groups of up to 96 sectors that open at a changed
// block and end at the last changed block they hold, never past the end of the copy.
ZKRESULT FAT_BLOCKS::WriteChangedBlocks(zkhandle handle, std::uint32_t firstSector, std::uint32_t clearModified) {
  void* buffer = nullptr;
  if (zkGetMemory(kGroupSectors * 512, &buffer) != ZK_OK) return ERR_STORE_FULL;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t size = FatSectorsFor(3, validClusters_);
  const std::uint32_t blocks = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  ZKRESULT r = ZK_OK;
  bool open = false;
  std::uint32_t groupFirst = 0, gathered = 0, changedSectors = 0, changed = 0;
  // The first group goes down on its own (it holds entries 0 and 1, where a step mark says that
  // this copy is changing); the other groups need no order among themselves and are synced
  // together before the copy counts as written.
  std::optional<UNORDERED_WRITES> rest;
  auto flush = [&]() {
    if (open && changedSectors) {
      // Writes up to the last changed block; what was gathered after it is dropped.
      r = zkLogWrite(handle, firstSector + 8 * groupFirst, bytes, changedSectors);
      // Created after the first group has been written, so that group stays outside the unordered
      // writes and the later ones fall inside.
      if (!rest) rest.emplace();
    }
    open = false;
    gathered = changedSectors = 0;
  };
  for (std::uint32_t k = 0; k < blocks && r == ZK_OK; ++k) {
    BLOCK_DESCRIPTOR* d = nullptr;
    r = FindBlock(k, &d);
    if (r != ZK_OK) break;
    const bool modified = (d->flags & BLOCK_MODIFIED) != 0;
    // Unchanged blocks are skipped just while no group is open; inside a group they must be
    // gathered, or the blocks after them would land on the wrong sectors.
    if (!open && !modified) continue;
    if (!open) {
      open = true;
      groupFirst = k;
    }
    const std::uint32_t len = (k + 1 == blocks && size % 8) ? size % 8 : 8;
    r = GetBlockData(k, bytes + std::size_t{gathered} * 512, len * 512);
    if (r != ZK_OK) break;
    gathered += len;
    if (modified) {
      ++changed;
      // Includes this block and everything before it in the group, so trailing unchanged blocks
      // don't count.
      changedSectors = gathered;
      if (clearModified) d->flags &= ~BLOCK_MODIFIED;
    }
    if (gathered + 8 > kGroupSectors) flush();
  }
  // Writes the group still open after the last block, which the loop flushes only when it is full.
  if (r == ZK_OK) flush();
  if (rest)
    if (ZKRESULT e = rest->End(); r == ZK_OK) r = e;
  DbgPrint("Updated FAT starting at %d - %d sectors changed", firstSector, changed);
  zkFreeMemory(buffer);
  return r;
}

// ---- Life cycle ----

ZKRESULT FAT_BLOCKS::CreateEmptyFat(std::uint32_t moveMap) {
  if (GetBlockCount() != 0 || fatInMemory_) ClearFat();
  if (!chainStartMap_ || !usedMap_ || !reservedMap_) return ERR_OUT_OF_MEMORY;
  if (validClusters_ != 0) {
    // Free clusters start no chain, unlike the state ClearFat leaves, where the bits are set in
    // expectation of links to be read. The count runs past the end on purpose; ChangeBits cuts it
    // off.
    ChangeBits(chainStartMap_, 2, validClusters_, false);
    ChangeBits(usedMap_, 2, validClusters_, false);
    const std::uint32_t blocks = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
    // The block map must have room for the highest block number before the blocks are added.
    if (GetMapSize() < blocks) {
      const ZKRESULT r = SetMapSize(blocks);
      if (r != ZK_OK) return r;
    }
    for (std::uint32_t k = 0; k < blocks; ++k) {
      const std::uint32_t entries = k + 1 < blocks ? kFatEntriesPerBlock : validClusters_ - k * kFatEntriesPerBlock;
      const ZKRESULT r = AddBlock(k, nullptr, inMemoryType_, static_cast<std::uint16_t>(entries), 0);
      if (r != ZK_OK) return r;
    }
    ResetCaches();
  }
  fatInMemory_ = true;
  highestNonEmpty_ = 0;
  if (moveMap) {
    // In this mode entries need not form file chains: clusters from 2 up begin with their
    // chain-start bit set, clusters 0 and 1 are not counted as used, and GetPreviousCluster
    // searches without asking whether the cluster is in use.
    moveMap_ = true;
    ChangeBits(chainStartMap_, 2, validClusters_, true);
    ChangeBits(usedMap_, 0, 2, false);
  }
  return ZK_OK;
}

// Drops the blocks and puts the bits of clusters from 2 up back to what MakeMaps gave them, ready
// for ReadFat. Reservations are lost as well; moveMap_ is kept.
void FAT_BLOCKS::ClearFat() {
  ResetBlocks();
  ChangeBits(chainStartMap_, 2, validClusters_, true);
  ChangeBits(usedMap_, 2, validClusters_, false);
  ChangeBits(reservedMap_, 2, validClusters_, false);
  highestNonEmpty_ = 0;
  ResetCaches();
  fatInMemory_ = false;
}

// Adds n free clusters at the end, first by filling up a short last block, then with new empty
// blocks. Growing 2500 clusters by 2000 raises the last block from 452 to 1024 entries, which uses
// 572, and the remaining 1428 become blocks of 1024 and 404.
ZKRESULT FAT_BLOCKS::GrowFat(std::uint32_t n) {
  if (n == 0) return ZK_OK;
  if (std::uint64_t{validClusters_} + n > 0xFFFFFFF0u) return ERR_INVALID_PARAMETER;
  // The maps grow before the table, so a cluster has its bits by the time it becomes valid. If a
  // later step fails, the maps are longer than the FAT, but searches and counts stop at
  // validClusters_.
  for (Bitmap* map : {chainStartMap_, usedMap_, reservedMap_}) {
    if (!map) return ERR_OUT_OF_MEMORY;
    const ZKRESULT r = map->SetBitCount(validClusters_ + n);
    if (r != ZK_OK) return r;
  }
  ResetCaches();
  const std::uint32_t blocks = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  BLOCK_DESCRIPTOR* last = nullptr;
  if (blocks && FindBlock(blocks - 1, &last) == ZK_OK && last->entryCount < kFatEntriesPerBlock) {
    const std::uint32_t count = last->entryCount;
    const std::uint32_t m = std::min<std::uint32_t>(n, kFatEntriesPerBlock - count);
    // Each form is lengthened in its own way: a run list by a free run, a raw array by zeros in a
    // new buffer. An all-zero block holds no data, so its counters alone change.
    if (last->flags & BLOCK_RUN_LIST) {
      FAT_RUN* runs = Runs(last);
      const std::uint32_t nr = RunCount(last);
      // A free run at the end is made longer instead of adding a second one beside it, which keeps
      // neighbouring free runs merged.
      if (nr && runs[nr - 1].first == 0) {
        runs[nr - 1].length = static_cast<std::uint16_t>(runs[nr - 1].length + m);
      } else {
        if ((nr + 1) * sizeof(FAT_RUN) > last->dataSize) {
          if (!GrowRunBuffer(last, nr + 1)) return ERR_STORE_FULL;
          runs = Runs(last);
        }
        runs[nr] = FAT_RUN{static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(m), 0};
        last->stats[FAT_STAT_RUNS] = nr + 1;
      }
    } else if (last->flags & BLOCK_RAW) {
      void* p = nullptr;
      if (zkGetMemory(std::size_t{count + m} * 4, &p) != ZK_OK) return ERR_STORE_FULL;
      std::memcpy(p, last->data, std::size_t{count} * 4);
      std::memset(static_cast<std::uint8_t*>(p) + count * 4, 0, std::size_t{m} * 4);
      FreeOwnedData(last);
      last->data = p;
      last->dataSize = static_cast<std::uint16_t>((count + m) * 4);
      last->flags |= BLOCK_OWNS_DATA;
    }
    last->stats[FAT_STAT_FREE] += m;
    last->entryCount = static_cast<std::uint16_t>(count + m);
    last->flags |= BLOCK_MODIFIED;
    // Moved on together with the entries added, here and in the loop below, so after a failure it
    // matches the blocks that were really extended.
    validClusters_ += m;
    n -= m;
  }
  std::uint32_t k = (validClusters_ + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  const std::uint32_t newBlocks = (n + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  if (k + newBlocks > GetMapSize()) {
    const ZKRESULT r = SetMapSize(k + newBlocks);
    if (r != ZK_OK) return r;
  }
  while (n) {
    const std::uint32_t entries = std::min<std::uint32_t>(n, kFatEntriesPerBlock);
    const ZKRESULT r = AddBlock(k++, nullptr, inMemoryType_, static_cast<std::uint16_t>(entries), 0);
    ResetCaches();
    if (r != ZK_OK) return r;
    validClusters_ += entries;
    n -= entries;
  }
  return ZK_OK;
}

// ---- Entries ----

std::uint32_t FAT_BLOCKS::EntryOf(CACHE& cache, BLOCK_DESCRIPTOR* d, std::uint32_t i) {
  if (d->flags & BLOCK_ALL_ZERO) return 0;
  if (d->flags & BLOCK_RUN_LIST) {
    const FAT_RUN* runs = Runs(d);
    const std::uint32_t n = RunCount(d);
    std::uint32_t r = cache.run;
    // The remembered run is used just if it covers i. Because the runs divide the block without
    // gaps or overlaps, a run that covers i is the right one, however old the index is; a reset
    // index of kNoCluster fails the first test.
    if (r >= n || i < runs[r].start || i >= std::uint32_t{runs[r].start} + runs[r].length) {
      r = 0;
      while (r < n && std::uint32_t{runs[r].start} + runs[r].length <= i) ++r;
      if (r >= n) return 0;
      cache.run = r;
    }
    return RunValue(runs[r], i);
  }
  if (d->flags & BLOCK_RAW) return i < d->entryCount ? RawEntries(d)[i] : 0;
  DbgPrint("FAT_BLOCKS::GetNextCluster: Get to end of function without another return");
  return 0;
}

// Returns the entry of cluster c: 0 if it is free, but also 0 if the table isn't loaded, c is out
// of range or its block can't be found. Marks come back with the top four bits set, so 0x0FFFFFFF
// reads as 0xFFFFFFFF whatever the FAT type, and callers can compare with FAT_BAD directly.
std::uint32_t FAT_BLOCKS::GetNextCluster(std::uint32_t c) {
  if (!fatInMemory_) {
    DbgPrint("FAT_BLOCKS::GetNextCluster: fat blocks not in memory return 0");
    return 0;
  }
  if (c >= validClusters_) {
    DbgPrint("FAT_BLOCKS::GetNextCluster: invalid cluster number %u > %u", c, validClusters_);
    return 0;
  }
  const std::uint32_t k = c / kFatEntriesPerBlock;
  if (k > highestNonEmpty_) return 0;
  BLOCK_DESCRIPTOR* d = CachedBlock(next_, k);
  if (!d) {
    DbgPrint("FAT_BLOCKS::GetNextCluster: FindBlock returned %d", ERR_BLOCK_NOT_FOUND);
    return 0;
  }
  const std::uint32_t i = c % kFatEntriesPerBlock;
  // A raw block (the common form) is read here; the others through EntryOf.
  const std::uint32_t v = (d->flags & (BLOCK_ALL_ZERO | BLOCK_RUN_LIST | BLOCK_RAW)) == BLOCK_RAW
                              ? (i < d->entryCount ? RawEntries(d)[i] : 0)
                              : EntryOf(next_, d, i);
  return IsSpecial(v) ? v | 0xF0000000u : v;
}

// Called when block k has become all zero; looks downward for the next block with data. If it
// finds none, or a block can't be looked up, the old value stays: a bound that is too high costs
// some searching, while one too low would make GetNextCluster report used entries as free.
void FAT_BLOCKS::LowerHighestNonEmpty(std::uint32_t k) {
  if (k != highestNonEmpty_) return;
  for (std::uint32_t j = k; j-- > 0;) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(j, &d) != ZK_OK) return;
    if (!(d->flags & BLOCK_ALL_ZERO)) {
      highestNonEmpty_ = j;
      return;
    }
  }
}

// Stores v as the entry of cluster c and brings the block's counters, its form and the maps into
// line. The change for each form adjusts the free count and takes away an old bad mark; the shared
// part after it adds a new bad mark and widens the link range. Storing the value already there, or
// failing for lack of memory, returns before anything is marked as modified.
void FAT_BLOCKS::SetNextCluster(std::uint32_t c, std::uint32_t v, std::uint32_t chainStart) {
  if (!fatInMemory_) {
    DbgPrint("SetNextCluster - FAT not in memory");
    return;
  }
  // Marks are held without their top four bits, the reverse of what GetNextCluster does, so a
  // value it returned can be stored again and compares equal to the entry.
  if (v > FAT_SPECIAL - 1) v &= 0x0FFFFFFF;
  if (c >= validClusters_) {
    DbgPrint("SetNextCluster - Attempting to set cluster %d ValidClusters = %d", c, validClusters_);
    return;
  }
  const std::uint32_t k = c / kFatEntriesPerBlock;
  const std::uint32_t i = c % kFatEntriesPerBlock;
  BLOCK_DESCRIPTOR* d = CachedBlock(next_, k);
  if (!d) {
    DbgPrint("SetNextCluster - Can't locate block %d", k);
    return;
  }
  if (i >= d->entryCount) {
    DbgPrint("SetNextCluster - Block %d has only %d clusters", k, d->entryCount);
    return;
  }
  if (d->flags & BLOCK_ALL_ZERO) {
    if (!SetClusterInAllZeroBlock(d, i, d->entryCount, v)) return;
  } else if (d->flags & BLOCK_RUN_LIST) {
    if (!SetClusterInRunListBlock(d, i, v)) return;
  } else {
    std::uint32_t& entry = RawEntries(d)[i];
    const std::uint32_t old = entry;
    if (old == v) return;
    if (old == 0) --d->stats[FAT_STAT_FREE];
    if (v == 0) ++d->stats[FAT_STAT_FREE];
    if (IsBadMark(old)) --d->stats[FAT_STAT_BAD];
    entry = v;
  }

  // The range is only ever widened here, since narrowing it after a link is removed would take a
  // scan of the block. It may thus be too wide, which costs a needless search but hides no link.
  std::uint32_t& low = d->stats[FAT_STAT_LOW_LINK];
  std::uint32_t& high = d->stats[FAT_STAT_HIGH_LINK];
  if (v != 0 && !IsSpecial(v) && (low == 0 || v < low)) low = v;
  if (IsBadMark(v)) {
    ++d->stats[FAT_STAT_BAD];
  } else if (!IsSpecial(v) && v > high) {
    high = v;
  }

  // The last used entry is gone, so the block falls back to the all-zero form and its buffer is
  // freed. The run indexes are reset with it, as they referred to the list just dropped.
  if (d->stats[FAT_STAT_FREE] >= d->entryCount) {
    FreeOwnedData(d);
    d->flags = static_cast<std::uint16_t>((d->flags | BLOCK_ALL_ZERO) & ~(BLOCK_RAW | BLOCK_RUN_LIST));
    d->data = nullptr;
    d->dataSize = 0;
    d->stats[FAT_STAT_RUNS] = 0;
    next_.run = previous_.run = kNoCluster;
    LowerHighestNonEmpty(k);
  }

  // Entries 0 and 1 are no clusters, so their values leave the maps alone.
  if (c > 1) {
    if (v != 0) {
      if (usedMap_ && !usedMap_->IsSet(c)) usedMap_->SetBit(c);
      // The new target has a predecessor now. The target of the link that was overwritten gets no
      // bit here; GetPreviousCluster sets it when a search finds that nothing links to that
      // cluster any more.
      if (!IsSpecial(v)) ClearChainStart(v);
      if (chainStart && chainStartMap_ && !chainStartMap_->IsSet(c)) chainStartMap_->SetBit(c);
      if (k > highestNonEmpty_) highestNonEmpty_ = k;
    } else {
      if (usedMap_ && usedMap_->IsSet(c)) usedMap_->ClearBit(c);
      ClearChainStart(c);
    }
  }
  d->flags |= BLOCK_MODIFIED;
}

// Gives an empty block its first nonzero entry, which means giving it a buffer. Returns false,
// with the block untouched, if v is 0 or there is no memory.
bool FAT_BLOCKS::SetClusterInAllZeroBlock(BLOCK_DESCRIPTOR* d, std::uint32_t i, std::uint32_t count,
                                          std::uint32_t v) {
  if (v == 0) return false;
  void* p = nullptr;
  if (runListMode_) {
    const std::uint32_t bytes = kRunGrowth * sizeof(FAT_RUN);
    if (zkGetMemory(bytes, &p) != ZK_OK) {
      DbgPrint("SetClusterInAllZeroBlock: Out of Memory");
      return false;
    }
    auto* runs = static_cast<FAT_RUN*>(p);
    std::uint32_t n = 0;
    // At most three runs result. For i = 5, count = 1024 and v = 9 they are 5 free entries, one
    // entry with 9, and 1018 free entries from 6 on, so the block is covered without a gap.
    if (i > 0) runs[n++] = FAT_RUN{0, static_cast<std::uint16_t>(i), 0};
    runs[n++] = FAT_RUN{static_cast<std::uint16_t>(i), 1, v};
    if (i + 1 < count) runs[n++] = FAT_RUN{static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(count - i - 1), 0};
    d->data = p;
    d->dataSize = static_cast<std::uint16_t>(bytes);
    d->stats[FAT_STAT_RUNS] = n;
    d->flags = static_cast<std::uint16_t>((d->flags | BLOCK_RUN_LIST | BLOCK_OWNS_DATA) & ~BLOCK_ALL_ZERO);
  } else {
    if (zkGetMemory(std::size_t{count} * 4, &p) != ZK_OK) {
      DbgPrint("SetClusterInAllZeroBlock: Out of Memory");
      return false;
    }
    std::memset(p, 0, std::size_t{count} * 4);
    static_cast<std::uint32_t*>(p)[i] = v;
    d->data = p;
    d->dataSize = static_cast<std::uint16_t>(count * 4);
    d->flags = static_cast<std::uint16_t>((d->flags | BLOCK_RAW | BLOCK_OWNS_DATA) & ~BLOCK_ALL_ZERO);
  }
  --d->stats[FAT_STAT_FREE];
  // A first link sets both ends of the range, replacing what was left from before the block became
  // empty; a mark leaves them alone.
  if (v < validClusters_) d->stats[FAT_STAT_LOW_LINK] = d->stats[FAT_STAT_HIGH_LINK] = v;
  next_.run = previous_.run = kNoCluster;
  return true;
}

// Keeps the runs a gap-free partition of the block: the run that holds i is split around it, and
// the new one-entry run joins a neighbour that it continues.
bool FAT_BLOCKS::SetClusterInRunListBlock(BLOCK_DESCRIPTOR* d, std::uint32_t i, std::uint32_t v) {
  FAT_RUN* runs = Runs(d);
  std::uint32_t n = RunCount(d);
  std::uint32_t r = 0;
  while (r < n && std::uint32_t{runs[r].start} + runs[r].length <= i) ++r;
  if (r >= n) {
    DbgPrint("SetClusterInRunListBlock - Run list too short");
    return false;
  }
  const FAT_RUN old = runs[r];
  const std::uint32_t f = RunValue(old, i);
  if (v == f) return false;

  // The pieces that replace run r: before i, i itself, after i.
  FAT_RUN pieces[3];
  std::uint32_t np = 0, mid = 0;
  // Clearing entry 1 of a run with values 5, 6, 7 gives three pieces: entry 0 with 5, entry 1
  // free, and entry 2 with 7. The first value of the last piece is 5 + 2, because it has to
  // continue the old numbering.
  if (i > old.start) pieces[np++] = FAT_RUN{old.start, static_cast<std::uint16_t>(i - old.start), old.first};
  mid = np;
  pieces[np++] = FAT_RUN{static_cast<std::uint16_t>(i), 1, v};
  const std::uint32_t end = std::uint32_t{old.start} + old.length;
  if (i + 1 < end)
    pieces[np++] = FAT_RUN{static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(end - i - 1),
                           old.first ? old.first + (i + 1 - old.start) : 0};
  auto continues = [](const FAT_RUN& a, const FAT_RUN& b) {  // b follows a as one run
    if (a.first == 0 || b.first == 0) return a.first == 0 && b.first == 0;
    return b.first == a.first + a.length;
  };
  // The new entry can touch the previous run only if it was the first of the old run, and the next
  // run only if it was the last.
  const bool joinPrevious = mid == 0 && r > 0 && continues(runs[r - 1], pieces[mid]);
  const bool joinNext = mid + 1 == np && r + 1 < n && continues(pieces[mid], runs[r + 1]);

  // Runs after the change: n - 1 + np, less one per join.
  const std::uint32_t total = n - 1 + np - (joinPrevious ? 1 : 0) - (joinNext ? 1 : 0);
  // Room is made before a run is changed, so running out of memory leaves the list as it was.
  // GrowRunBuffer moves the runs, hence the new pointer.
  if (total * sizeof(FAT_RUN) > d->dataSize) {
    if (!GrowRunBuffer(d, total)) {
      DbgPrint("SetClusterInRunListBlock: Out of Memory");
      return false;
    }
    runs = Runs(d);
  }
  // Gather the result in place: runs before r, the pieces (joined to neighbours), runs after r.
  FAT_RUN middle[3];
  std::uint32_t nm = 0;
  for (std::uint32_t p = 0; p < np; ++p) middle[nm++] = pieces[p];
  std::uint32_t firstAfter = r + 1;
  std::uint32_t keepBefore = r;
  // The next run is joined first, so that joining the previous one then takes in the combined
  // length. With entries 0 to 3 holding 10 to 13, entry 4 free and entries 5 to 7 holding 15 to
  // 17, storing 14 in entry 4 gives length 1 + 3 = 4, then 4 + 4 = 8: one run from 10 to 17.
  if (joinNext) {
    middle[nm - 1].length = static_cast<std::uint16_t>(middle[nm - 1].length + runs[r + 1].length);
    ++firstAfter;
  }
  if (joinPrevious) {
    FAT_RUN merged = runs[r - 1];
    merged.length = static_cast<std::uint16_t>(merged.length + middle[0].length);
    middle[0] = merged;
    --keepBefore;
  }
  const std::uint32_t after = n - firstAfter;
  // The runs after the change are moved first, as the copy that follows may overwrite the place
  // where they stood. Source and destination can overlap, so it has to be memmove.
  std::memmove(runs + keepBefore + nm, runs + firstAfter, after * sizeof(FAT_RUN));
  std::memcpy(runs + keepBefore, middle, nm * sizeof(FAT_RUN));
  n = keepBefore + nm + after;

  if (f == 0) --d->stats[FAT_STAT_FREE];
  if (v == 0) ++d->stats[FAT_STAT_FREE];
  if (IsBadMark(f)) --d->stats[FAT_STAT_BAD];
  d->stats[FAT_STAT_RUNS] = n;
  next_.run = previous_.run = kNoCluster;
  return true;
}

// Returns the cluster whose entry in this block links to c, or 0 if there is none. In a run list
// the position is computed, not searched for entry by entry: in block 2, a run at start 10 with
// length 5 and first 300 links to 302 from 2048 + 10 + 2 = 2060.
std::uint32_t FAT_BLOCKS::FindLinkInBlock(BLOCK_DESCRIPTOR* d, std::uint32_t c) {
  const std::uint32_t base = d->blockNumber * kFatEntriesPerBlock;
  if (d->flags & BLOCK_RUN_LIST) {
    const FAT_RUN* runs = Runs(d);
    const std::uint32_t n = RunCount(d);
    // The last condition leaves out entries 0 and 1, whose values are not links; the raw scan does
    // the same by starting at 2 in block 0.
    auto holds = [&](std::uint32_t r) {
      return runs[r].first != 0 && runs[r].first <= c && c - runs[r].first < runs[r].length &&
             base + runs[r].start + (c - runs[r].first) > 1;
    };
    if (previous_.d == d && previous_.run < n && holds(previous_.run))
      return base + runs[previous_.run].start + (c - runs[previous_.run].first);
    for (std::uint32_t r = 0; r < n; ++r) {
      if (holds(r)) {
        previous_.run = r;
        return base + runs[r].start + (c - runs[r].first);
      }
    }
    return 0;
  }
  if (d->flags & BLOCK_RAW) {
    const std::uint32_t* v = RawEntries(d);
    for (std::uint32_t i = base == 0 ? 2 : 0; i < d->entryCount; ++i)
      if (v[i] == c) return base + i;
  }
  return 0;
}

// Finds the cluster that links to c by searching the blocks, since the table records links forward
// only. It returns 0 if c is free, starts a chain or has no predecessor. The block of the last hit
// is tried first, then c's own block, the blocks below it and those above. If two entries link to
// c, this order decides which is returned.
std::uint32_t FAT_BLOCKS::GetPreviousCluster(std::uint32_t c) {
  // Clusters 0 and 1 are reserved: no chain passes through them, and their chain-start bits stay
  // clear.
  if (!fatInMemory_ || c < 2 || c >= validClusters_) return 0;
  if (!moveMap_ && !IsUsed(c)) return 0;
  if (IsChainStart(c)) return 0;
  auto candidate = [&](BLOCK_DESCRIPTOR* d) {
    // Compares two counters and so rules out most of the work for a block whose links all lie
    // elsewhere; an all-zero block is excluded outright because its range may be left over from
    // earlier contents.
    return d && !(d->flags & BLOCK_ALL_ZERO) && d->stats[FAT_STAT_LOW_LINK] <= c && c <= d->stats[FAT_STAT_HIGH_LINK];
  };
  auto search = [&](BLOCK_DESCRIPTOR* d) -> std::uint32_t {
    if (!candidate(d)) return 0;
    const std::uint32_t found = FindLinkInBlock(d, c);
    if (found) {
      if (previous_.d != d) {
        previous_.d = d;
      }
    }
    return found;
  };
  const std::uint32_t own = c / kFatEntriesPerBlock;
  BLOCK_DESCRIPTOR* cached = (previous_.d && HasBlock(previous_.d->blockNumber)) ? previous_.d : nullptr;
  if (cached && cached->blockNumber != own) {
    if (const std::uint32_t p = search(cached)) return p;
  }
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(own, &d) != ZK_OK) return 0;
  // A run index belongs to one block's list, so it is dropped when the cache turns to another
  // block.
  if (previous_.d != d) previous_ = CACHE{d, kNoCluster};
  if (const std::uint32_t p = search(d)) return p;
  for (std::uint32_t k = own; k-- > 0;) {
    if (FindBlock(k, &d) != ZK_OK || (cached && d == cached)) continue;
    if (candidate(d)) {
      previous_ = CACHE{d, kNoCluster};
      if (const std::uint32_t p = search(d)) return p;
    }
  }
  for (std::uint32_t k = own + 1; k <= highestNonEmpty_; ++k) {
    if (FindBlock(k, &d) != ZK_OK || (cached && d == cached)) continue;
    if (candidate(d)) {
      previous_ = CACHE{d, kNoCluster};
      if (const std::uint32_t p = search(d)) return p;
    }
  }
  // The whole table was searched in vain, so c does start a chain; with the bit set, the next call
  // answers at once. This also catches up on links that SetNextCluster overwrote.
  if (chainStartMap_) chainStartMap_->SetBit(c);
  return 0;
}

// ---- Maps ----

std::uint32_t FAT_BLOCKS::GetNextUsedCluster(std::uint32_t c) const {
  if (!usedMap_ || c >= validClusters_) return kNoCluster;
  const std::uint32_t n = usedMap_->GetNextSet(c);
  return n < validClusters_ ? n : kNoCluster;
}

std::uint32_t FAT_BLOCKS::GetLastUsedCluster() const {
  if (!usedMap_) return kNoCluster;
  const std::uint32_t n = usedMap_->GetPrevSet(validClusters_);
  return n < validClusters_ ? n : kNoCluster;
}

std::uint32_t FAT_BLOCKS::GetPrevUsedCluster(std::uint32_t c) const {
  if (!usedMap_) return kNoCluster;
  const std::uint32_t n = usedMap_->GetPrevSet(std::min(c, validClusters_));
  return n < validClusters_ ? n : kNoCluster;
}

std::uint32_t FAT_BLOCKS::GetNextChainStart(std::uint32_t c) const {
  if (!chainStartMap_ || c >= validClusters_) return kNoCluster;
  const std::uint32_t n = chainStartMap_->GetNextSet(c);
  return n < validClusters_ ? n : kNoCluster;
}

// Finds a cluster that is neither used nor reserved by letting each map skip its own stretch in
// turn. With 2 to 9 used and 10 to 14 reserved, a search from 2 goes to 10, then to 15, where the
// used map is asked again.
std::uint32_t FAT_BLOCKS::GetNextFreeCluster(std::uint32_t c) const {
  if (!usedMap_ || !reservedMap_) return kNoCluster;
  while (c < validClusters_) {
    c = usedMap_->GetNextClear(c);
    if (c >= validClusters_) return kNoCluster;
    if (!reservedMap_->IsSet(c)) return c;
    c = reservedMap_->GetNextClear(c);
  }
  return kNoCluster;
}

// Uses the bad count of each block to pass over blocks without bad clusters, and reads entries one
// by one just in the others. Comparing with FAT_BAD works because GetNextCluster returns marks in
// widened form.
std::uint32_t FAT_BLOCKS::GetNextBadCluster(std::uint32_t c) {
  if (!fatInMemory_ || c >= validClusters_ || c / kFatEntriesPerBlock > highestNonEmpty_) return kNoCluster;
  while (c < validClusters_) {
    const std::uint32_t k = c / kFatEntriesPerBlock;
    if (k > highestNonEmpty_) return kNoCluster;
    BLOCK_DESCRIPTOR* d = nullptr;
    const std::uint32_t nextBlock = (k + 1) * kFatEntriesPerBlock;
    if (FindBlock(k, &d) != ZK_OK || d->stats[FAT_STAT_BAD] == 0) {
      c = nextBlock;
      continue;
    }
    // Ends at the block boundary so that the next block's count is tested before its entries are
    // read.
    for (; c < nextBlock && c < validClusters_; ++c)
      if (GetNextCluster(c) == FAT_BAD) return c;
  }
  return kNoCluster;
}

// Both ends are included, and the part beyond the FAT is cut off. A reservation leaves the table
// itself unchanged; it just keeps these clusters from being found or counted as free.
void FAT_BLOCKS::ReserveClusters(std::uint32_t first, std::uint32_t last) {
  if (first > last) {
    DbgPrint("ReserveClusters - Range start is greater than range end");
    return;
  }
  ChangeBits(reservedMap_, first, last - first + 1, true);
}

void FAT_BLOCKS::FreeReservedClusters(std::uint32_t first, std::uint32_t last) {
  if (first > last) {
    DbgPrint("FreeReservedClusters - Range start is greater than range end");
    return;
  }
  ChangeBits(reservedMap_, first, last - first + 1, false);
}

namespace {

// Clips a count range to the FAT, with the warnings of the caller's name.
bool ClipRange(const char* name, std::uint32_t validClusters, std::uint32_t first, std::uint32_t* last) {
  // The range includes both ends. With 100 clusters, 2 to 150 becomes 2 to 99, while 120 to 150 is
  // refused by the last test, because its start then lies past its end.
  if (*last < first || validClusters == 0) return false;
  if (first < 2) DbgPrint("%s Warning - Including the first 2 clusters", name);
  if (*last >= validClusters) {
    DbgPrint("%s Warning - Trying to count beyond the last cluster", name);
    *last = validClusters - 1;
  }
  return first <= *last;
}

}  // namespace

std::uint32_t FAT_BLOCKS::CountUsedClusters(std::uint32_t first, std::uint32_t last) const {
  if (!usedMap_ || !ClipRange("CountUsedClusters", validClusters_, first, &last)) return 0;
  return usedMap_->CountSet(first, last, 0xFFFFFFFF);
}

std::uint32_t FAT_BLOCKS::CountReservedClusters(std::uint32_t first, std::uint32_t last) const {
  if (!reservedMap_ || !ClipRange("CountReservedClusters", validClusters_, first, &last)) return 0;
  return reservedMap_->CountSet(first, last, 0xFFFFFFFF);
}

// Counts clusters that are neither used nor reserved. For 2 to 20 with 2 to 9 used and 8 to 12
// reserved, 11 are not used; of the reserved ones 10, 11 and 12 are not used either, so the result
// is 11 - 3 = 8. Reserved clusters already in use must not be subtracted again.
std::uint32_t FAT_BLOCKS::CountFreeClusters(std::uint32_t first, std::uint32_t last) const {
  if (!usedMap_ || !reservedMap_ || !ClipRange("CountFreeClusters", validClusters_, first, &last)) return 0;
  const std::uint32_t clear = usedMap_->CountClear(first, last, 0xFFFFFFFF);
  // Reserved clusters that are free do not count as free.
  std::uint32_t reservedFree = 0;
  for (std::uint32_t c = reservedMap_->GetNextSet(first); c <= last && c < validClusters_;) {
    // Goes by whole runs of reserved clusters. runEnd is the first cluster after the run, held to
    // last + 1, which can't overflow because ClipRange has put last below validClusters_.
    const std::uint32_t runEnd = std::min(reservedMap_->GetNextClear(c), last + 1);
    reservedFree += usedMap_->CountClear(c, runEnd - 1, 0xFFFFFFFF);
    if (runEnd > last) break;
    c = reservedMap_->GetNextSet(runEnd);
  }
  return clear - reservedFree;
}

// Counts the chain-start bits as they stand. A cluster that lost its predecessor through
// SetNextCluster is included once GetPreviousCluster or a chainStart argument has set its bit.
std::uint32_t FAT_BLOCKS::CountChains() const {
  if (!chainStartMap_ || validClusters_ == 0) return 0;
  return chainStartMap_->CountSet(0, validClusters_ - 1, 0xFFFFFFFF);
}
