// The Linux swap volume object and its entry points.
#include "engine/fs/lswap/lswap_filesystem.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "disk/drive_info.h"
#include "disk/partition_tables.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/format_start.h"
#include "engine/fs/partition_sectors.h"
#include "foundation/bitmap.h"
#include "foundation/progress.h"

namespace {

// Keeps a Linux swap area's header page in memory, changes it there, and writes it back when a
// dirty volume is let go. OpenSwap builds or reads the page, the bad-page and page-count methods
// edit it, and UnInit is the point where the edits reach the disk. The entry points at the end
// work through SWAP_VOLUME, which opens the shared volume object, loads the header and, on Finish,
// writes it. Both header formats are handled: the old one keeps a bit per page, version 1 a last
// page number and a list of bad pages.
inline constexpr std::uint32_t MSG_TESTING_BAD_SECTORS = 427;

// Zero stands for a file system size that is not set; the whole partition then counts.
std::uint32_t FileSystemSectors(const PI* pi) { return pi->fileSystemSectors ? pi->fileSystemSectors : pi->sectorCount; }

}  // namespace

FILESYSTEM* NewLswapFileSystem(PI* pi) { return new LSWAP_FILESYSTEM(pi); }

// Letting go of a dirty object writes its header, so a caller that gives up must clear the dirty
// flag first.
LSWAP_FILESYSTEM::~LSWAP_FILESYSTEM() { UnInit(); }

// With create, the header is only built in memory and marked dirty; UnInit writes it. Without it,
// the page is read and tested, and the volume counts as open even when a test fails, so callers
// can still take the label from the page and must look at the result.
ZKRESULT LSWAP_FILESYSTEM::OpenSwap(bool create, bool version1) {
  if (IsOpen()) UnInit();
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  page_.Clear();
  pageCount_ = lswapPageCount(FileSystemSectors(pi), version1);
  ZKRESULT result = ZK_OK;
  if (create) {
    if (version1) {
      page_.V1().version = 1;
      page_.V1().lastPage = pageCount_ ? pageCount_ - 1 : 0;
      page_.SetSignature(kSwapV1Signature);
    } else {
      // A set bit is a usable page. Counting starts at 1 because page 0 holds the header, and
      // lswapCheck refuses an area whose bit 0 is set.
      page_.SetPageBits(1, pageCount_ ? pageCount_ - 1 : 0, true);
      page_.SetSignature(kSwapOldSignature);
    }
    flags_ = kOpen | kDirty;
  } else {
    result = ReadSectors(page_.Bytes(), 0, kSwapPageSectors);
    if (page_.IsOldFormat()) {
      pageCount_ = lswapPageCount(FileSystemSectors(pi), false);
    } else {
      // The sum is taken in 64 bits: a last page of 0xFFFFFFFF would wrap to 0 pages in 32 bits
      // and pass the size test below. The stored count is capped at 0xFFFFFFFF instead.
      const std::uint64_t pages = std::uint64_t{page_.V1().lastPage} + 1;
      pageCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, 0xFFFFFFFFu));
      if (!result && lswapPageCount(FileSystemSectors(pi), true) < pages) result = ERR_SWAP_LARGER_THAN_PARTITION;
      // An area whose last page is its header has no page to swap to: Linux refuses it as empty,
      // and its map would end where its header does.
      if (!result && page_.V1().lastPage == 0) result = ERR_SWAP_BAD_HEADER;
    }
    flags_ = kOpen;
  }
  LabelPartition();
  pi->clusterSectors = kSwapPageSectors;
  return result;
}

// The signature serves as the label. It is read through the version 1 view for both formats, and
// lswapResize later tells the format from this text.
void LSWAP_FILESYSTEM::LabelPartition() {
  PI* pi = GetPI();
  std::memcpy(pi->label, page_.V1().signature, kSwapSignatureSize);
  pi->label[kSwapSignatureSize] = 0;
}

// The first error is the one returned, but the volume is closed in any case: after a failed write
// the flags are cleared too, so the header is not tried again.
ZKRESULT LSWAP_FILESYSTEM::UnInit() {
  ZKRESULT result = FILESYSTEM::UnInit();
  if (!IsOpen()) return result;
  if (IsDirty()) {
    const ZKRESULT r = WriteSectors(page_.Bytes(), 0, kSwapPageSectors);
    if (!result) result = r;
  }
  flags_ = 0;
  pageCount_ = 0;
  return result;
}

// Changes memory only and leaves the dirty flag to the caller. In the old format just the count
// changes here, and the caller must also set or clear the page bits.
void LSWAP_FILESYSTEM::SetPageCount(std::uint32_t pages) {
  pageCount_ = pages;
  if (page_.IsOldFormat()) return;
  SWAP_HEADER_V1& h = page_.V1();
  h.lastPage = pages ? pages - 1 : 0;
  // The kernel refuses an area that lists a page past its last one.
  std::uint32_t kept = 0;
  const std::uint32_t listed = std::min<std::uint32_t>(h.badPageCount, kSwapV1MaxBadPages);
  // Packs the list in place, which works because kept never passes i. With 100 pages, the list 5,
  // 120, 40 becomes 5, 40, 0 and the count 2.
  for (std::uint32_t i = 0; i < listed; ++i)
    if (h.badPages[i] < pages) h.badPages[kept++] = h.badPages[i].Get();
  for (std::uint32_t i = kept; i < listed; ++i) h.badPages[i] = 0;
  h.badPageCount = kept;
}

// Takes sector numbers counted from the start of the partition. The pages entered before an error
// stay in the header, which is marked dirty even then; a caller that must not write them has to
// drop the header.
ZKRESULT LSWAP_FILESYSTEM::AddBadSectors(SECT_LIST* sectors) {
  if (!IsOpen()) return ERR_SWAP_NOT_OPEN;
  if (!sectors) return ZK_OK;
  SWAP_HEADER_V1& h = page_.V1();
  const bool old = page_.IsOldFormat();
  std::uint32_t listed = old ? 0 : std::min<std::uint32_t>(h.badPageCount, kSwapV1MaxBadPages);
  std::uint32_t previous = 0xFFFFFFFF;
  ZKRESULT result = ZK_OK;
  for (std::uint32_t i = 0; i < sectors->GetCount() && !result; ++i) {
    const std::uint32_t page = sectors->GetSector(i) / kSwapPageSectors;
    if (page < kSwapPageSectors) {
      result = ERR_SWAP_BAD_SECTOR_IN_HEADER;
      break;
    }
    // Neighbouring bad sectors usually share a page, so a sorted list lets this skip repeats
    // before the search through the bad pages.
    if (page == previous) continue;
    previous = page;
    if (old) {
      page_.SetPageBits(page, 1, false);
      continue;
    }
    // A page past the area is not in use anyway, and one already listed stays listed once.
    if (page >= pageCount_ || std::any_of(h.badPages, h.badPages + listed, [&](const zk::LeU32& p) { return p == page; }))
      continue;
    // Tested after the search for duplicates, so a full list still accepts a sector whose page is
    // already in it.
    if (listed >= kSwapV1MaxBadPages) {
      result = ERR_SWAP_TOO_MANY_BAD;
      break;
    }
    h.badPages[listed++] = page;
  }
  if (!old) h.badPageCount = listed;
  SetDirty();
  return result;
}

ZKRESULT LSWAP_FILESYSTEM::ClearBadClusters() {
  if (!IsOpen()) return ERR_SWAP_NOT_OPEN;
  if (page_.IsOldFormat()) {
    page_.SetPageBits(1, pageCount_ ? pageCount_ - 1 : 0, true);
    page_.SetPageBits(pageCount_, kSwapOldMaxPages, false);
    page_.SetSignature(kSwapOldSignature);
  } else {
    SWAP_HEADER_V1& h = page_.V1();
    for (auto& p : h.badPages) p = 0;
    h.badPageCount = 0;
  }
  SetDirty();
  return ZK_OK;
}

// Hands the caller a map it owns, one bit per page, with only the header page marked; the bad
// pages are not looked up. On failure the caller's pointer stays null.
ZKRESULT LSWAP_FILESYSTEM::GenerateBitmap(Bitmap** map, std::uint32_t /*flags*/) {
  if (!map) return ERR_INVALID_PARAMETER;
  *map = nullptr;
  if (!IsOpen()) return ERR_SWAP_NOT_OPEN;
  std::unique_ptr<Bitmap> pages(new Bitmap);
  if (!pages) return ERR_OUT_OF_MEMORY;
  // At least one bit is asked for, so that bit 0 can be set even when the page count is 0.
  if (ZKRESULT r = pages->Create(std::max<std::uint32_t>(pageCount_, 1), 0)) return r;
  if (ZKRESULT r = pages->SetBit(0)) return r;
  pages->SetUnitCount(pageCount_);
  pages->SetUnitsPerBit(kSwapPageSectors);
  pages->SetMark1(1);
  pages->SetMark2(1);
  *map = pages.release();
  return ZK_OK;
}

// Gives the same map as GenerateBitmap: neither the sector list nor the flags change it.
ZKRESULT LSWAP_FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST*, PI*) {
  return GenerateBitmap(map, BITMAP_SYSTEM_AREA | BITMAP_SECOND_MAP);
}

// Replaces the bad pages rather than adding to them. The old ones are cleared first, so an error
// while converting or adding the new sectors leaves them cleared in memory.
ZKRESULT LSWAP_FILESYSTEM::ResetBadClusters(SECT_LIST* sectors) {
  if (!IsOpen()) return ERR_SWAP_NOT_OPEN;
  if (ZKRESULT r = ClearBadClusters()) return r;
  if (!sectors) return ZK_OK;
  // The listed sectors are absolute; only those inside the partition count.
  SECT_LIST relative;
  if (ZKRESULT r = PartitionRelativeSectors(GetPI(), *sectors, &relative)) return r;
  return AddBadSectors(&relative);
}

// Works on its own copy of the page read from disk, not on the loaded header. An area without the
// version 1 signature is left as it is and reported as success.
ZKRESULT LSWAP_FILESYSTEM::Resize(std::uint32_t, std::uint32_t newSize, COPY_EXTENT*, COPY_EXTENT*) {
  SWAP_HEADER_PAGE header;
  ZKRESULT r = ReadSectors(header.Bytes(), 0, kSwapPageSectors);
  if (r || !header.HasSignature(kSwapV1Signature)) return r;
  const std::uint32_t pages = lswapPageCount(newSize, true);
  header.V1().lastPage = pages ? pages - 1 : 0;
  return WriteSectors(header.Bytes(), 0, kSwapPageSectors);
}

ZKRESULT LSWAP_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer || length == 0) return ERR_INVALID_PARAMETER;
  const PI* pi = GetPI();
  // The caller may pass the label itself as the buffer; filling it with zeros would then wipe the
  // text before it is copied.
  if (buffer != pi->label) {
    std::memset(buffer, 0, length);
    std::memcpy(buffer, pi->label, std::min<std::size_t>(length, kPiTextSize));
  }
  buffer[length - 1] = 0;
  return ZK_OK;
}

namespace {

// The partition's swap volume for one entry point. The volume object is shared by everyone who
// has the partition open: a header that another holder loaded is worked on in place and the volume
// stays open for it; otherwise the header is loaded here and let go at the end, unwritten unless
// Finish wrote it.
class SWAP_VOLUME {
 public:
  ZKRESULT Open(PI* pi, std::uint32_t exclusive) {
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(pi, &fs, exclusive, FS_LINUX_SWAP)) return r;
    // Kept before the cast is tested, so the destructor closes the file system even when it is not
    // a swap volume.
    base_ = fs;
    volume_ = dynamic_cast<LSWAP_FILESYSTEM*>(fs);
    if (!volume_) return ERR_INVALID_PARAMETER;
    // Must be noted before Load, which opens the header itself and would make it look like another
    // holder's.
    held_ = volume_->IsOpen();
    return ZK_OK;
  }
  ZKRESULT Load() { return held_ ? ZK_OK : volume_->Init(); }
  // Writes the header when it changed.
  ZKRESULT Finish() {
    // UnInit is what writes the page, but it also closes it, so a header that another holder had
    // open is loaded again. The error of the write comes before that of the reload.
    ZKRESULT r = volume_->UnInit();
    if (held_) {
      const ZKRESULT again = volume_->Init();
      if (!r) r = again;
    }
    return r;
  }
  ~SWAP_VOLUME() {
    if (volume_ && !held_) {
      volume_->ClearDirty();  // no failure path writes the header
      volume_->UnInit();
    }
    if (base_) CloseFileSystem(base_);
  }
  LSWAP_FILESYSTEM* operator->() { return volume_; }

 private:
  FILESYSTEM* base_ = nullptr;
  LSWAP_FILESYSTEM* volume_ = nullptr;
  bool held_ = false;
};

void FillStats(const PI* pi, std::uint32_t badSectors, LSWAP_CHECK_STATS* stats) {
  stats->firstSector = pi->startSector;
  // The last sector is inclusive: a start of 63 and a count of 100 give 162.
  stats->lastSector = pi->startSector + pi->sectorCount - 1;
  LbaToChs(stats->firstSector, pi->disk, &stats->firstCylinder, &stats->firstHead, &stats->firstSectorInTrack);
  LbaToChs(stats->lastSector, pi->disk, &stats->lastCylinder, &stats->lastHead, &stats->lastSectorInTrack);
  stats->sectorCount = pi->sectorCount;
  stats->cylinders = pi->disk ? pi->disk->cylinders : 0;
  stats->heads = pi->disk ? pi->disk->heads : 0;
  stats->sectorsPerTrack = pi->disk ? pi->disk->sectorsPerTrack : 0;
  stats->systemSectors = kSwapPageSectors;
  stats->badSectors = badSectors;
  // Summed in 64 bits and compared before subtracting, so more bad sectors than the partition
  // holds give 0 free sectors instead of a wrapped number.
  const std::uint64_t taken = std::uint64_t{kSwapPageSectors} + badSectors;
  stats->freeSectors = pi->sectorCount > taken ? static_cast<std::uint32_t>(pi->sectorCount - taken) : 0;
}

}  // namespace

// Reads and judges the header without marking it dirty. The statistics are optional and are filled
// in only once every test has passed.
ZKRESULT lswapCheck(PI* pi, LSWAP_CHECK_STATS* stats) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  level->SetPercent(30);
  SWAP_VOLUME v;
  if (ZKRESULT r = v.Open(pi, 0)) return r;
  if (ZKRESULT r = v.Load()) return r;
  SWAP_HEADER_PAGE& page = v->GetPage();
  std::uint32_t bad = 0;
  if (!page.IsOldFormat()) {
    const SWAP_HEADER_V1& h = page.V1();
    if (h.version != 1 || h.lastPage == 0 || std::uint64_t{pi->sectorCount} < (std::uint64_t{h.lastPage} + 1) * kSwapPageSectors ||
        !page.HasSignature(kSwapV1Signature) || h.badPageCount > kSwapV1MaxBadPages)
      return ERR_SWAP_BAD_HEADER;
    bad = h.badPageCount * kSwapPageSectors;
  } else {
    if (page.PageBit(0) || !page.HasSignature(kSwapOldSignature)) return ERR_SWAP_BAD_HEADER;
    level->SetPercent(70);
    // Bits past the last page must be clear; within the area, a clear bit is a bad page and adds a
    // page of sectors to the count.
    for (std::uint32_t p = v->GetPageCount(); p < kSwapOldMaxPages; ++p)
      if (page.PageBit(p)) return ERR_SWAP_BAD_HEADER;
    for (std::uint32_t p = 1; p < v->GetPageCount(); ++p) bad += page.PageBit(p) ? 0 : kSwapPageSectors;
  }
  if (stats) FillStats(pi, bad, stats);
  return level->Done();
}

// Plain arithmetic on the partition size: the header is not read, so bad pages are not taken off.
ZKRESULT lswapEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors) {
  if (!pi) return ERR_INVALID_PARAMETER;
  pi->estimateWord = 0;
  if (freeSectors) *freeSectors = pi->sectorCount > kSwapPageSectors ? pi->sectorCount - kSwapPageSectors : 0;
  return ZK_OK;
}

ZKRESULT lswapFormat(PI* pi, const void* /*unused*/, std::uint32_t test) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (pi->sectorCount < kSwapMinSectors) return ERR_SWAP_TOO_SMALL;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  SWAP_VOLUME v;
  if (ZKRESULT r = v.Open(pi, 1)) return r;
  // New areas are always version 1: the only form that Linux has read for a long time.
  if (ZKRESULT r = v->OpenSwap(true, true)) return r;
  level->SetPercent(10);
  level->SetRange(10, 90);
  std::unique_ptr<BAD_SECT_LIST> bad(new BAD_SECT_LIST);
  if (!bad) return ERR_SWAP_NO_LIST_MEMORY;
  const SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
  // Without the full test the header page is still read, since AddBadSectors refuses the format
  // when a bad sector lies there.
  if (ZKRESULT r = bad->TestSects(range, 0, test ? pi->sectorCount : kSwapPageSectors, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF))
    return r;
  bad->Sort();
  if (ZKRESULT r = v->AddBadSectors(bad.get())) return r;
  // The read test and the bad pages are settled without a write.
  if (ZKRESULT r = BeginFormatWrites(pi)) return r;
  if (ZKRESULT r = v.Finish()) return r;
  return level->Done();
}

ZKRESULT lswapGetLabel(PI* pi, char* buffer, std::uint32_t length) {
  if (!pi || !buffer || length == 0) return ERR_INVALID_PARAMETER;
  // Both swap signatures start with S, so a label that does too is taken as already loaded and the
  // disk is not touched.
  if (pi->label[0] != 'S') {
    SWAP_VOLUME v;
    if (ZKRESULT r = v.Open(pi, 0)) return r;
    v.Load();  // the label comes from the header page, whatever else it finds
    if (v->IsOpen()) v->LabelPartition();
  }
  if (buffer != pi->label) {
    std::memset(buffer, 0, length);
    std::memcpy(buffer, pi->label, std::min<std::size_t>(length, kPiTextSize));
  }
  buffer[length - 1] = 0;
  return ZK_OK;
}

ZKRESULT lswapResize(PI* pi, std::uint32_t newCount, std::uint32_t flags) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (newCount < kSwapMinSectors) return ERR_SWAP_TOO_SMALL;
  pi->pendingSize = newCount;
  // The old signature, SWAP-SPACE, has its dash at index 4, where SWAPSPACE2 has an S. The label
  // is read before the header is loaded, so it must already be up to date.
  const bool version1 = pi->label[4] != '-';
  const std::uint32_t newPages = lswapPageCount(newCount, version1);
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  SWAP_VOLUME v;
  if (ZKRESULT r = v.Open(pi, 0)) return r;
  if (ZKRESULT r = v.Load()) return r;
  level->SetRange(10, 90);
  level->SetPercent(10);
  SWAP_HEADER_PAGE& page = v->GetPage();
  // Both are taken now because SetPartitionSize and SetPageCount replace them, and the bit ranges
  // below need the old values.
  const std::uint32_t oldCount = pi->sectorCount, oldPages = v->GetPageCount();
  if (oldCount < newCount) {
    // When growing, the partition comes first, so the header does not name pages the partition
    // does not have yet if this step fails.
    if (ZKRESULT r = SetPartitionSize(pi, newCount)) return r;
    v->SetPageCount(newPages);
    // Growing from 100 to 150 pages sets 50 bits from page 100. The bits go in before the read
    // test, which clears those of the bad pages again.
    if (page.IsOldFormat() && newPages > oldPages) page.SetPageBits(oldPages, newPages - oldPages, true);
    if (flags & 1) {
      std::unique_ptr<BAD_SECT_LIST> bad(new BAD_SECT_LIST);
      if (!bad) return ERR_SWAP_NO_LIST_MEMORY;
      const SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
      // Only the added sectors are tested: from 1000 to 1500, that is 500 sectors starting at
      // 1000.
      if (ZKRESULT r = bad->TestSects(range, oldCount, newCount - oldCount, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF)) return r;
      bad->Sort();
      if (ZKRESULT r = v->AddBadSectors(bad.get())) return r;
    }
  } else {
    v->SetPageCount(newPages);
    // lswapCheck refuses an old-format header with bits set past its last page, so those of the
    // pages that go are cleared.
    if (page.IsOldFormat() && oldPages > newPages) page.SetPageBits(newPages, oldPages - newPages, false);
    if (ZKRESULT r = SetPartitionSize(pi, newCount)) return r;
  }
  // Must precede Finish: OpenSwap counts pages from this size, and after growing, a stale smaller
  // one would make the new header look larger than its partition.
  pi->fileSystemSectors = newCount;
  // SetPageCount and SetPageBits are not relied on to mark the header; without this Finish could
  // close it unwritten.
  v->SetDirty();
  if (ZKRESULT r = v.Finish()) return r;
  return level->Done();
}
