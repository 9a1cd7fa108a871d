// The HPFS volume object, the boot-sector label reader and the file and free-space estimate.
#include "engine/fs/hpfs/hpfs_filesystem.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/partition_sectors.h"
#include "foundation/bitmap.h"
#include "foundation/date_time.h"

using namespace hpfs;

namespace {

// Entries held by one four-sector bad-list block of 512 words: word 0 links to the next block and
// the entries follow from word 1.
inline constexpr std::uint32_t kBadPerBlock = 511;
inline constexpr std::uint32_t kBlockWords = kBandBitmapBytes / 4;

// Copies up to the first zero byte, the end of the label field or length - 1 characters, whichever
// comes first. The length must not be 0, because the last byte is written unconditionally; both
// callers test for that.
void CopyLabel(const BOOT_SECTOR& boot, char* buffer, std::uint32_t length) {
  std::memset(buffer, 0, length);
  for (std::uint32_t i = 0; i + 1 < length && i < sizeof(boot.label) && boot.label[i]; ++i) buffer[i] = boot.label[i];
  buffer[length - 1] = 0;
}

}  // namespace

FILESYSTEM* NewHpfsFileSystem(PI* pi) { return new HPFS_FILESYSTEM(pi); }

HPFS_FILESYSTEM::HPFS_FILESYSTEM(PI* pi) : FILESYSTEM(pi) {
  // A constructor has no result to return, so a failed read goes unreported here. GenerateBitmap
  // tests the signature and the sector count before it relies on the super block.
  if (ReadSectors(&super_, LSN_SUPER, 1) == ZK_OK) ReadSectors(&spare_, LSN_SPARE, 1);
}

// Keeps one block of bitmap pointers in the caller's buffer, so a loop over ascending bands
// rereads only when it crosses into the next block. The caller starts with loaded at 0xFFFFFFFF,
// which matches no index. It is updated only after a good read, so a failed block is not taken for
// a cached one.
ZKRESULT HPFS_FILESYSTEM::ReadPointerBlock(std::uint32_t band, std::vector<std::uint32_t>* block,
                                           std::uint32_t* loaded) {
  const std::uint32_t index = band / kBandsPerPointerBlock;
  if (*loaded == index) return ZK_OK;
  block->assign(kBlockWords, 0);
  const std::uint32_t lsn = super_.bitmapList + index * kPointerBlockSectors;
  if (ZKRESULT r = ReadSectors(block->data(), lsn, kPointerBlockSectors)) return r;
  *loaded = index;
  return ZK_OK;
}

// Turns the volume's on-disk bitmaps, where a set bit means free, into a map where a set bit means
// in use. The object keeps ownership of the result, and the next successful call deletes it, so
// callers must not hold the pointer across calls. On an error the map comes back null and the
// previous one stays in place.
ZKRESULT HPFS_FILESYSTEM::GenerateBitmap(Bitmap** map, std::uint32_t /*flags*/) {
  if (!map) return ERR_INVALID_PARAMETER;
  *map = nullptr;
  const std::uint32_t sectors = super_.sectorCount;
  if (super_.signature1 != SUPER_SIGNATURE1 || !sectors || sectors > GetPI()->sectorCount) return ERR_HPFS_BAD_BOOT_SECTOR;
  std::unique_ptr<Bitmap> used(new Bitmap);
  if (!used || used->Create(sectors, 0)) return ERR_OUT_OF_MEMORY;
  std::vector<std::uint32_t> pointers;
  std::uint32_t loaded = 0xFFFFFFFF;
  std::vector<std::uint8_t> bits(kBandBitmapBytes);
  const std::uint32_t bands = BandCount(sectors);
  for (std::uint32_t b = 0; b < bands; ++b) {
    if (ZKRESULT r = ReadPointerBlock(b, &pointers, &loaded)) return r;
    const std::uint32_t lsn = zk::LoadLE32(&pointers[b % kBandsPerPointerBlock]);
    // The sum is made in 64 bits so that a pointer near the top of the 32-bit range cannot wrap
    // round and pass the test.
    if (!lsn || std::uint64_t{lsn} + kBandBitmapSectors > sectors) return ERR_HPFS_READ;
    if (ZKRESULT r = ReadSectors(bits.data(), lsn, kBandBitmapSectors)) return r;
    const std::uint32_t base = b * kBandSectors;
    // The last band may be partial: a volume of two full bands and 100 sectors gives 100 here for
    // the third, and the bitmap bits beyond those are ignored.
    const std::uint32_t inBand = std::min(kBandSectors, sectors - base);
    // Runs of in-use sectors (clear bits) become set bits of the used map.
    std::uint32_t runStart = 0, runLength = 0;
    // Ends the current run, if there is one. With bitmap bytes 0x00 and 0xF0, sectors 0 to 11 are
    // collected as one run, and the set bit at 12 makes this call Set(base + 0, 12).
    auto flush = [&]() -> ZKRESULT {
      if (!runLength) return ZK_OK;
      const ZKRESULT r = used->Set(base + runStart, runLength);
      runLength = 0;
      return r;
    };
    for (std::uint32_t j = 0; j < inBand;) {
      const std::uint8_t byte = bits[j >> 3];
      // Whole bytes are taken at once only on a byte boundary with all eight bits inside the band;
      // mixed bytes and a short tail go bit by bit.
      if (!(j & 7) && j + 8 <= inBand && (byte == 0x00 || byte == 0xFF)) {
        if (byte == 0x00) {
          if (!runLength) runStart = j;
          runLength += 8;
        } else if (ZKRESULT r = flush()) {
          return r;
        }
        j += 8;
        continue;
      }
      if (!(byte >> (j & 7) & 1)) {
        if (!runLength) runStart = j;
        ++runLength;
      } else if (ZKRESULT r = flush()) {
        return r;
      }
      ++j;
    }
    // A run reaching the band's end must be written before base changes, since runStart is
    // relative to this band.
    if (ZKRESULT r = flush()) return r;
  }
  // Listed bad sectors are never copied.
  if (super_.badSectorCount) {
    SECT_LIST bad;
    std::uint32_t lastBlock = 0, lastUsed = 0;
    if (ZKRESULT r = ReadBadList(&bad, &lastBlock, &lastUsed)) return r;
    for (std::uint32_t i = 0; i < bad.GetCount(); ++i)
      if (bad.GetSector(i) < sectors) used->ClearBit(bad.GetSector(i));
  }
  // The volume keeps its size wherever it goes (its bands and structures are laid out for it), so
  // its last sector counts as the last used one and the whole volume as the fixed area.
  used->SetUnitCount(sectors);
  used->SetUnitsPerBit(1);
  used->SetMark1(sectors - 1);
  used->SetMark2(sectors - 1);
  // The old map is dropped only now that the new one is complete, so the error returns above leave
  // it usable.
  delete usedMap_;
  usedMap_ = used.release();
  *map = usedMap_;
  return ZK_OK;
}

// The second map, made only on request, is empty and has as many valid bits as the first. This
// object keeps no pointer to it, unlike the first map, which it owns.
ZKRESULT HPFS_FILESYSTEM::GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) {
  if (second) *second = nullptr;
  if (ZKRESULT r = GenerateBitmap(first, flags)) return r;
  if (!(flags & BITMAP_SECOND_MAP) || !second) return ZK_OK;
  std::unique_ptr<Bitmap> other(new Bitmap);
  if (!other || other->Create((*first)->GetValidBits(), 0)) return ERR_OUT_OF_MEMORY;
  *second = other.release();
  return ZK_OK;
}

// Appends the listed sectors, relative to the volume, and reports the last block read and the
// entries used in it, which is where AddBadSectors continues. A count of 600 allows two blocks:
// the first gives 511 entries, the second 89, so lastUsed is 89.
ZKRESULT HPFS_FILESYSTEM::ReadBadList(SECT_LIST* list, std::uint32_t* lastBlock, std::uint32_t* lastUsed) {
  std::vector<std::uint32_t> block(kBlockWords);
  std::uint32_t left = super_.badSectorCount;
  std::uint32_t lsn = super_.badList;
  *lastBlock = lsn;
  *lastUsed = 0;
  // A chain is at most as long as its count needs; a loop or a bad link ends it.
  const std::uint32_t maxBlocks = left / kBadPerBlock + 1;
  for (std::uint32_t blocks = 0; lsn && blocks < maxBlocks; ++blocks) {
    if (std::uint64_t{lsn} + 4 > super_.sectorCount) return ERR_HPFS_READ;
    if (ZKRESULT r = ReadSectors(block.data(), lsn, 4)) return r;
    *lastBlock = lsn;
    const std::uint32_t here = std::min(left, kBadPerBlock);
    for (std::uint32_t i = 0; i < here; ++i)
      if (ZKRESULT r = list->Add(zk::LoadLE32(&block[1 + i]))) return r;
    *lastUsed = here;
    left -= here;
    if (!left) break;
    lsn = zk::LoadLE32(&block[0]);
  }
  return ZK_OK;
}

// Finds the first run of free sectors that is long enough and lies within a single band. It
// reserves nothing: the caller must mark the sectors with UpdateBitmap before searching again, or
// it would get the same ones.
ZKRESULT HPFS_FILESYSTEM::FindFree(std::uint32_t count, std::uint32_t* first) {
  const std::uint32_t sectors = super_.sectorCount;
  if (!count) return ERR_HPFS_NO_ROOM;
  std::vector<std::uint32_t> pointers;
  std::uint32_t loaded = 0xFFFFFFFF;
  std::vector<std::uint8_t> bits(kBandBitmapBytes);
  for (std::uint32_t b = 0; b < BandCount(sectors); ++b) {
    if (ZKRESULT r = ReadPointerBlock(b, &pointers, &loaded)) return r;
    if (ZKRESULT r = ReadSectors(bits.data(), zk::LoadLE32(&pointers[b % kBandsPerPointerBlock]), kBandBitmapSectors))
      return r;
    const std::uint32_t base = b * kBandSectors;
    const std::uint32_t inBand = std::min(kBandSectors, sectors - base);
    // Restarting the run in each band means that free space crossing a band boundary is not
    // joined.
    std::uint32_t run = 0;
    for (std::uint32_t j = 0; j < inBand;) {
      if (!(j & 7) && j + 8 <= inBand && bits[j >> 3] == 0xFF && count > 1) {
        run += 8;
        j += 8;
      } else if (bits[j >> 3] >> (j & 7) & 1) {
        ++run;
        ++j;
      } else {
        run = 0;
        ++j;
      }
      // The byte step can overshoot the count, but j - run is still the start of the run. With
      // bits 6 and 7 free and the next byte 0xFF, a request for 4 ends with j = 16 and run = 10,
      // giving base + 6.
      if (run >= count) {
        *first = base + j - run;
        return ZK_OK;
      }
    }
  }
  return ERR_HPFS_NO_ROOM;
}

// Marks a range free or in use directly in the on-disk bitmaps, one band at a time; usedMap_ is
// not changed. A range running past the volume's end is cut short, but a start beyond it is an
// error.
ZKRESULT HPFS_FILESYSTEM::UpdateBitmap(std::uint32_t first, std::uint32_t count, bool free) {
  const std::uint32_t sectors = super_.sectorCount;
  if (first >= sectors) return ERR_HPFS_BITMAP_RANGE;
  count = std::min(count, sectors - first);
  std::vector<std::uint32_t> pointers;
  std::uint32_t loaded = 0xFFFFFFFF;
  std::vector<std::uint8_t> bits(kBandBitmapBytes);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t sector = first + done;
    const std::uint32_t band = sector / kBandSectors;
    // Stops at the band's end: 5 sectors starting 2 before a boundary are handled as 2, then 3 in
    // the next band.
    const std::uint32_t n = std::min(count - done, (band + 1) * kBandSectors - sector);
    if (ZKRESULT r = ReadPointerBlock(band, &pointers, &loaded)) return r;
    const std::uint32_t lsn = zk::LoadLE32(&pointers[band % kBandsPerPointerBlock]);
    if (ZKRESULT r = ReadSectors(bits.data(), lsn, kBandBitmapSectors)) return r;
    for (std::uint32_t j = sector % kBandSectors, end = j + n; j < end; ++j) {
      if (free) bits[j >> 3] |= static_cast<std::uint8_t>(1u << (j & 7));
      else bits[j >> 3] &= static_cast<std::uint8_t>(~(1u << (j & 7)));
    }
    if (ZKRESULT r = WriteSectors(bits.data(), lsn, kBandBitmapSectors)) return r;
    done += n;
  }
  return ZK_OK;
}

// Takes sector numbers relative to the volume, skips those already listed and appends the rest to
// the on-disk chain, marking each one in use. When nothing is listed yet, the caller's own list is
// used directly and gets sorted in place.
ZKRESULT HPFS_FILESYSTEM::AddBadSectors(SECT_LIST* sectors) {
  if (!sectors) return 6;
  if (!sectors->GetCount()) return ZK_OK;
  SECT_LIST listed;
  std::uint32_t lastBlock = 0, lastUsed = 0;
  if (ZKRESULT r = ReadBadList(&listed, &lastBlock, &lastUsed)) return r;
  SECT_LIST fresh;
  SECT_LIST* add = sectors;
  if (listed.GetCount()) {
    for (std::uint32_t i = 0; i < sectors->GetCount(); ++i)
      if (!listed.IsListed(sectors->GetSector(i)))
        if (ZKRESULT r = fresh.Add(sectors->GetSector(i))) return r;
    add = &fresh;
  }
  if (!add->GetCount()) return ZK_OK;
  add->Sort();
  std::vector<std::uint32_t> block(kBlockWords, 0);
  // The last block is read back so that the new entries go in behind the existing ones and survive
  // the rewrite.
  if (ZKRESULT r = ReadSectors(block.data(), lastBlock, 4)) return r;
  std::uint32_t slot = lastUsed;
  for (std::uint32_t i = 0; i < add->GetCount(); ++i) {
    // A full block gets a successor. The new block is marked in use first, then its link is stored
    // and the full block written, before the buffer is cleared for reuse. With 510 entries used
    // and 3 to add, one fills this block and two go into the next.
    if (slot == kBadPerBlock) {
      std::uint32_t next = 0;
      if (ZKRESULT r = FindFree(4, &next)) return r;
      if (ZKRESULT r = UpdateBitmap(next, 4, false)) return r;
      zk::StoreLE32(&block[0], next);
      if (ZKRESULT r = WriteSectors(block.data(), lastBlock, 4)) return r;
      std::fill(block.begin(), block.end(), 0);
      lastBlock = next;
      slot = 0;
    }
    zk::StoreLE32(&block[1 + slot++], add->GetSector(i));
    if (ZKRESULT r = UpdateBitmap(add->GetSector(i), 1, false)) return r;
  }
  if (ZKRESULT r = WriteSectors(block.data(), lastBlock, 4)) return r;
  // The count is raised last. Since ReadBadList reads no more entries than the count says, a
  // failure before this point leaves the entries already written out of the list.
  super_.badSectorCount = super_.badSectorCount + add->GetCount();
  // The checksums are stamped into the spare block, so a change to the super block means writing
  // both sectors, and stamping has to come after the change.
  StampChecksums(super_, &spare_);
  if (ZKRESULT r = WriteSectors(&super_, LSN_SUPER, 1)) return r;
  return WriteSectors(&spare_, LSN_SPARE, 1);
}

// Empties the bad list and marks its sectors free again. The first block stays allocated as the
// head of the list while later ones are freed: for 600 entries, the second block is released.
ZKRESULT HPFS_FILESYSTEM::ClearBadClusters() {
  if (!super_.badSectorCount) return ZK_OK;
  std::vector<std::uint32_t> block(kBlockWords);
  std::uint32_t left = super_.badSectorCount;
  std::uint32_t lsn = super_.badList;
  const std::uint32_t maxBlocks = left / kBadPerBlock + 1;
  for (std::uint32_t blocks = 0; lsn && blocks < maxBlocks; ++blocks) {
    if (ZKRESULT r = ReadSectors(block.data(), lsn, 4)) return r;
    // The link must be saved before the block is zeroed below, or the rest of the chain would be
    // lost.
    const std::uint32_t next = zk::LoadLE32(&block[0]);
    const std::uint32_t here = std::min(left, kBadPerBlock);
    for (std::uint32_t i = 0; i < here; ++i) {
      const std::uint32_t sector = zk::LoadLE32(&block[1 + i]);
      if (sector < super_.sectorCount)
        if (ZKRESULT r = UpdateBitmap(sector, 1, true)) return r;
    }
    std::fill(block.begin(), block.end(), 0);
    if (ZKRESULT r = WriteSectors(block.data(), lsn, 4)) return r;
    if (lsn != super_.badList)
      if (ZKRESULT r = UpdateBitmap(lsn, 4, true)) return r;
    left -= here;
    lsn = left ? next : 0;
  }
  super_.badSectorCount = 0;
  StampChecksums(super_, &spare_);
  if (ZKRESULT r = WriteSectors(&super_, LSN_SUPER, 1)) return r;
  return WriteSectors(&spare_, LSN_SPARE, 1);
}

// Builds the used map, then checks whether data would land on a bad sector of the target. The
// entries of targetBad are absolute disk sectors. On a conflict the map is deleted and the
// caller's pointer cleared along with it.
ZKRESULT HPFS_FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST* targetBad, PI* target) {
  if (ZKRESULT r = GenerateBitmap(map, 0)) return r;
  if (!targetBad || !target) return 6;
  PI* pi = GetPI();
  // The volume's own bad sectors concern the target only when both lie on the same disk.
  if (target->disk == pi->disk) {
    const std::uint32_t from = std::max(pi->startSector, target->startSector);
    const std::uint32_t to = pi->startSector < target->startSector ? pi->startSector + target->sectorCount - 1
                                                                     : target->startSector + pi->sectorCount - 1;
    if (from < to)
      if (ZKRESULT r = CollectBadSectors(targetBad, from, to)) return r;
  }
  for (std::uint32_t i = 0; i < targetBad->GetCount(); ++i) {
    const std::uint32_t sector = targetBad->GetSector(i);
    if (sector < target->startSector) continue;
    // Volume sector n is placed at target start + n: with a target starting at 1000, bad sector
    // 1250 matters only if volume sector 250 is in use. The volume's own listed bad sectors were
    // cleared from the map, so they cause no conflict.
    if ((*map)->IsSet(sector - target->startSector)) {
      delete usedMap_;
      usedMap_ = nullptr;
      *map = nullptr;
      return ERR_BAD_SECTORS_IN_RANGE;
    }
  }
  return ZK_OK;
}

// Adds the listed bad sectors as absolute disk numbers when they fall between first and last, both
// inclusive. In a partition starting at 63, entry 100 becomes 163.
ZKRESULT HPFS_FILESYSTEM::CollectBadSectors(SECT_LIST* list, std::uint32_t first, std::uint32_t last) {
  SECT_LIST listed;
  std::uint32_t lastBlock = 0, lastUsed = 0;
  if (ZKRESULT r = ReadBadList(&listed, &lastBlock, &lastUsed)) return r;
  const std::uint32_t start = GetPI()->startSector;
  for (std::uint32_t i = 0; i < listed.GetCount(); ++i) {
    const std::uint64_t absolute = std::uint64_t{start} + listed.GetSector(i);
    if (absolute >= first && absolute <= last)
      if (ZKRESULT r = list->Add(static_cast<std::uint32_t>(absolute))) return r;
  }
  return ZK_OK;
}

// Replaces the whole list. The old entries are cleared first, so an empty list leaves the volume
// with none; the new ones arrive as absolute sectors and are made relative to the partition before
// being added.
ZKRESULT HPFS_FILESYSTEM::ResetBadClusters(SECT_LIST* sectors) {
  if (ZKRESULT r = ClearBadClusters()) return r;
  if (!sectors) return 6;
  if (!sectors->GetCount()) return ZK_OK;
  SECT_LIST relative;
  if (ZKRESULT r = PartitionRelativeSectors(GetPI(), *sectors, &relative)) return r;
  return AddBadSectors(&relative);
}

ZKRESULT HPFS_FILESYSTEM::UpdateHiddenSectors() {
  BOOT_SECTOR boot;
  if (ZKRESULT r = ReadSectors(&boot, LSN_BOOT, 1)) return r;
  const PI* pi = GetPI();
  // A logical drive stores the track length, for example 63, instead of its absolute start;
  // without a disk object to ask, it falls back to the start sector.
  boot.hiddenSectors = (pi->flags & PI_FLAG_LOGICAL) && pi->disk ? pi->disk->GetSectorsPerTrack() : pi->startSector;
  return WriteSectors(&boot, LSN_BOOT, 1);
}

std::uint32_t HPFS_FILESYSTEM::GetSerialNumber() {
  BOOT_SECTOR boot;
  // A failed read also gives 0, so callers cannot tell it from a stored serial number of 0.
  return ReadSectors(&boot, LSN_BOOT, 1) ? 0 : boot.serial.Get();
}

// A serial of 0 asks for a generated one. The partition record is updated only after the boot
// sector was written, so the two stay in step on failure.
ZKRESULT HPFS_FILESYSTEM::SetSerialNumber(std::uint32_t serial) {
  if (!serial) serial = GenerateSerialNumber();
  BOOT_SECTOR boot;
  if (ZKRESULT r = ReadSectors(&boot, LSN_BOOT, 1)) return r;
  boot.serial = serial;
  if (ZKRESULT r = WriteSectors(&boot, LSN_BOOT, 1)) return r;
  GetPI()->serial = serial;
  return ZK_OK;
}

ZKRESULT HPFS_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer || !length) return ERR_INVALID_PARAMETER;
  BOOT_SECTOR boot;
  if (ZKRESULT r = ReadSectors(&boot, LSN_BOOT, 1)) return r;
  CopyLabel(boot, buffer, length);
  return ZK_OK;
}

ZKRESULT HPFS_FILESYSTEM::SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) {
  BOOT_SECTOR boot;
  if (ZKRESULT r = ReadSectors(&boot, LSN_BOOT, 1)) return r;
  boot.heads = heads;
  boot.sectorsPerTrack = sectorsPerTrack;
  return WriteSectors(&boot, LSN_BOOT, 1);
}

ZKRESULT HPFS_FILESYSTEM::GetBadSectors(SECT_LIST* list) {
  if (!list) return 6;
  std::uint32_t lastBlock = 0, lastUsed = 0;
  return ReadBadList(list, &lastBlock, &lastUsed);
}

// Clears only the dirty bit and leaves the other flags alone. The checksums are stamped after the
// change, and a volume already clean is not written at all.
ZKRESULT HPFS_FILESYSTEM::MarkClean() {
  if (!(spare_.flags & SPARE_DIRTY)) return ZK_OK;
  spare_.flags = static_cast<std::uint8_t>(spare_.flags & ~SPARE_DIRTY);
  StampChecksums(super_, &spare_);
  return WriteSectors(&spare_, LSN_SPARE, 1);
}

// Reads the label through a handle of its own, without needing a volume object. The handle is
// closed before the result is tested, so a failed read releases it too.
ZKRESULT GetBootSectorLabel(PI* pi, char* buffer, std::uint32_t length) {
  if (!pi || !buffer || !length) return ERR_INVALID_PARAMETER;
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  BOOT_SECTOR boot;
  const ZKRESULT r = zkLogRead(handle, LSN_BOOT, &boot, 1);
  zkLogClose(handle);
  if (r) return r;
  CopyLabel(boot, buffer, length);
  return ZK_OK;
}

// Adjusts the boot sector's hidden-sector field after a partition has moved; pi must already hold
// the new start and table sector. The field is changed only if it matches the old position, as an
// absolute start or, for a logical drive, as the distance from its table sector. Any other value
// is left alone, as is a boot sector that is not accepted.
ZKRESULT hpfsFollowMovedStart(PI* pi, std::uint32_t oldStart, std::uint32_t oldTableSector) {
  if (!pi) return ERR_INVALID_PARAMETER;
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  BOOT_SECTOR boot;
  ZKRESULT r = zkLogRead(handle, LSN_BOOT, &boot, 1);
  if (r == ZK_OK && IsAcceptedBootSector(boot)) {
    const std::uint32_t old = boot.hiddenSectors;
    const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
    std::uint32_t now = old;
    if (old == oldStart) now = pi->startSector;
    else if (logical && oldStart > oldTableSector && old == oldStart - oldTableSector) now = pi->startSector - pi->tableSector;
    if (now != old) {
      boot.hiddenSectors = now;
      r = zkLogWrite(handle, LSN_BOOT, &boot, 1);
    }
  }
  zkLogClose(handle);
  return r;
}

// Estimates from the directory band's bitmap in the currently loaded map, where set bits are free
// dirblks, counting 22 files for each used one plus one extra. With 100 slots and 60 free, that is
// (40 + 1) * 22 = 902. Without a loaded bitmap the answer is 0.
std::uint32_t hpfsEstimateFiles() {
  const HPFS_VOLUME_MAP& m = hpfsMap();
  if (m.dirBitmap.empty()) return 0;
  const std::uint32_t slots = std::min<std::uint32_t>(m.super.dirBandSectors / kDirblkSectors, kBandSectors);
  std::uint32_t free = 0;
  for (std::uint32_t k = 0; k < slots; ++k) free += m.dirBitmap[k >> 3] >> (k & 7) & 1;
  return (slots - free + 1) * 22;
}

ZKRESULT hpfsEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors, std::uint32_t* files) {
  if (ZKRESULT r = hpfsReadSuperBlocks(pi)) return r;
  const std::uint32_t sectors = hpfsMap().Sectors();
  const std::uint32_t free = hpfsCountFreeSectors(0, sectors);
  // Holds back a fiftieth of the volume, at most 4096 sectors: 100000 sectors keep 2000, and from
  // 204800 up the limit applies. Free space at or below the reserve is reported as 0 so that the
  // subtraction cannot wrap.
  const std::uint32_t kept = std::min<std::uint32_t>(sectors / 50, 4096);
  if (freeSectors) *freeSectors = free > kept ? free - kept : 0;
  if (files) *files = hpfsEstimateFiles();
  return ZK_OK;
}
