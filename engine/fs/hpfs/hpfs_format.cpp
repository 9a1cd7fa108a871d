// hpfsFormat: an empty HPFS volume on a partition. The volume map is built from scratch and the
// structures are placed with its cursor allocator: the bitmap pointer list and band 0's bitmap
// near the start, each further band's bitmap at its preferred home, the bad-sector and hot-fix
// lists and the code pages low, the directory band (with its bitmap, the spare dirblks, the root
// fnode and root dirblk) in the middle of the volume. Small structures go through a write-back
// sector cache private to the format; the bitmaps are written once at the end, then the super and
// spare blocks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "disk/zklib.h"
#include "engine/fs/format_start.h"
#include "engine/fs/hpfs/hpfs_boot_image.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "foundation/code_page.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

using namespace hpfs;

namespace {

inline constexpr std::uint32_t MSG_TESTING_BAD_SECTORS = 427;
// The vector in SECTOR_CACHE gets this size once and never grows, so NODE pointers into it stay
// valid.
inline constexpr std::uint32_t kCacheNodes = 56;  // at least 50
inline constexpr std::uint32_t kSpareDirblks = 20;
// 3,652 days of 86,400 seconds, the start of 1980 in Unix time; WriteRoot uses it as a lower bound
// for its time stamps.
inline constexpr std::uint32_t kUnixTime1980 = 315532800;
inline constexpr std::uint32_t FLAGS_UP = HPFS_ALLOC_UP | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;
inline constexpr std::uint32_t FLAGS_DOWN = HPFS_ALLOC_DOWN | HPFS_ALLOC_CONSECUTIVE | HPFS_ALLOC_ALIGN4 | HPFS_ALLOC_MARK;
// For single sectors such as the two code page sectors, which need neither a run nor alignment.
inline constexpr std::uint32_t FLAGS_UP_ANY = HPFS_ALLOC_UP | HPFS_ALLOC_MARK;

// A write-back cache of single sectors: writes land in nodes, the least recently used node is
// written out when another sector needs it, and Close writes every dirty node.
class SECTOR_CACHE {
 public:
  explicit SECTOR_CACHE(zkhandle handle) : handle_(handle), nodes_(kCacheNodes) {}

  // Takes `count` whole consecutive sectors from `data`. An error from Put stops the loop, and the
  // sectors before it stay in the cache.
  ZKRESULT Write(std::uint32_t first, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A dirblk holds its own sector number at byte 16. A mismatch is only logged and the write
    // still goes ahead. Just the first sector is looked at, because the signature stands there
    // alone.
    if (count >= 1 && zk::LoadLE32(bytes) == DIRBLK_SIGNATURE && zk::LoadLE32(bytes + 16) != first)
      DbgPrint("Sector %ld is corrupt!\n", static_cast<long>(first));
    for (std::uint32_t i = 0; i < count; ++i)
      if (ZKRESULT r = Put(first + i, bytes + std::size_t{i} * kSectorSize)) return r;
    return ZK_OK;
  }

  // Has to be called explicitly: there is no destructor that writes, so nodes still dirty when the
  // object dies are dropped. A failed run does not stop the later ones, and the first error is the
  // one returned.
  ZKRESULT Close() {
    ZKRESULT first = ZK_OK;
    // Dirty nodes in sector order, so that neighbouring sectors go out as one write.
    std::vector<NODE*> dirty;
    for (auto& n : nodes_)
      if (n.dirty) dirty.push_back(&n);
    std::sort(dirty.begin(), dirty.end(), [](const NODE* a, const NODE* b) { return a->sector < b->sector; });
    for (std::size_t i = 0; i < dirty.size();) {
      // [i, j) becomes the longest run of adjoining sectors: dirty sectors 20, 21, 22 and 40 go
      // out as two writes, of three sectors and of one.
      std::size_t j = i + 1;
      while (j < dirty.size() && dirty[j]->sector == dirty[j - 1]->sector + 1) ++j;
      std::vector<std::uint8_t> run((j - i) * kSectorSize);
      for (std::size_t k = i; k < j; ++k) std::memcpy(&run[(k - i) * kSectorSize], dirty[k]->data, kSectorSize);
      const ZKRESULT r = zkLogWrite(handle_, dirty[i]->sector, run.data(), static_cast<std::uint32_t>(j - i));
      if (r && !first) first = r;
      for (std::size_t k = i; k < j; ++k) dirty[k]->dirty = false;
      i = j;
    }
    return first;
  }

 private:
  struct NODE {
    // Marks an empty node; no sector of a volume has this number, so the lookup in Put cannot hit
    // it.
    std::uint32_t sector = 0xFFFFFFFF;
    // The clock value of the last Put. Empty nodes keep 0 while real uses start at 1, so empty
    // nodes are taken before a filled one is evicted.
    std::uint64_t used = 0;
    bool dirty = false;
    std::uint8_t data[kSectorSize];
  };

  // Replaces the whole sector, so a miss never has to read the old content from disk.
  ZKRESULT Put(std::uint32_t sector, const std::uint8_t* data) {
    NODE* node = nullptr;
    for (auto& n : nodes_)
      if (n.sector == sector) node = &n;
    if (!node) {
      node = &*std::min_element(nodes_.begin(), nodes_.end(), [](const NODE& a, const NODE& b) { return a.used < b.used; });
      // The victim goes to disk before its node is renumbered. If that write fails, the node keeps
      // its old sector and stays dirty.
      if (node->dirty)
        if (ZKRESULT r = zkLogWrite(handle_, node->sector, node->data, 1)) return r;
      node->sector = sector;
    }
    std::memcpy(node->data, data, kSectorSize);
    node->dirty = true;
    node->used = ++clock_;
    return ZK_OK;
  }

  zkhandle handle_;
  std::vector<NODE> nodes_;
  std::uint64_t clock_ = 0;
};

// Good for one Run. Its working state is the global volume map behind hpfsMap(), which Run
// creates, Build fills and the destructor frees, so two formats cannot overlap.
class HPFS_FORMATTER {
 public:
  HPFS_FORMATTER(PI* pi, const char* label, std::uint32_t flags) : pi_(pi), label_(label), flags_(flags) {}
  // Cleans up for each early return in Run. The boot sector copy lives in the map, so whatever
  // needs it, like RefreshPi, must be done before this.
  ~HPFS_FORMATTER() {
    hpfsFreeVolumeMap();
    if (handle_ != 0xFFFFFFFF) zkLogClose(handle_);
  }

  ZKRESULT Run(PROGRESS* level) {
    HPFS_VOLUME_MAP& m = hpfsMap();
    wasFat_ = pi_->fsCode == FS_FAT || pi_->fsCode == FS_FAT32;
    if (!(pi_->flags & PI_FLAG_LOCKED)) return ERR_LOCK_VIOLATION;
    level->SetPercent(1);
    if (ZKRESULT r = zkLogOpen(pi_, &handle_)) return r;
    hpfsResetFreeRunTable();
    // Size.
    const std::uint32_t s = pi_->sectorCount & ~3u;
    // `s` is the partition size rounded down to a multiple of 4: 1,000,003 sectors give a volume
    // of 1,000,000.
    if (s < kMinSectors) return ERR_HPFS_FORMAT_NO_ROOM;
    if (ZKRESULT r = hpfsNewVolumeMap(s)) return r;
    // An empty map: every sector of the volume free, the tail of the last band in use.
    hpfsMarkFree(handle_, 0, s);
    hpfsResetAllocator(s);
    level->SetPercent(10);
    level->SetRange(10, 70);
    BAD_SECT_LIST bad;
    // Any non-zero value starts the read test, while Build compares with exactly 1 when it sets
    // the spare block's flags.
    if (flags_) {
      const SECTOR_TEST_RANGE range{pi_->disk, pi_->startSector, s};
      if (ZKRESULT r = bad.TestSects(range, 0, s, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF)) return r;
      bad.Sort();
      // Bad sectors are marked before anything is allocated, so the allocator goes around them.
      for (std::uint32_t i = 0; i < bad.GetCount(); ++i) hpfsMarkUsed(bad.GetSector(i), 1);
    }
    // Nothing but bad sectors has been marked so far, so a short count means one lies in the
    // system area. That area has a fixed place and cannot move, so the format is refused.
    if (hpfsCountFreeSectors(0, kSystemSectors) != kSystemSectors) return ERR_HPFS_BAD_SYSTEM_SECTOR;
    hpfsMarkUsed(0, kSystemSectors);
    // The size, the read test and the system sectors are settled without a write.
    if (ZKRESULT r = BeginFormatWrites(pi_)) return r;
    // Created only after BeginFormatWrites, since even a Put may write to disk when it evicts a
    // node.
    SECTOR_CACHE cache(handle_);
    level->SetRange(0, 100);
    if (ZKRESULT r = Build(s, &cache, level)) return r;
    // Write back, then the bitmaps, the bad sectors found and the headers.
    if (ZKRESULT r = cache.Close()) return r;
    level->SetPercent(90);
    // Has to follow Build, because each allocation there changes the band bitmaps.
    if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
    if (ZKRESULT r = hpfsAppendBadSectors(handle_, &bad)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
    // The boot sector goes last: until it is written the partition does not look like an HPFS
    // volume, so a format cut short is never taken for a whole one.
    if (ZKRESULT r = zkLogWrite(handle_, LSN_BOOT, &m.boot, 1)) return r;
    level->SetPercent(97);
    // wasFat_ was read on entry and describes the file system that was there before the format.
    if (!wasFat_) {
      OS_PARTITION_VIEW view;
      view.logical = (pi_->flags & PI_FLAG_LOGICAL) != 0;
      view.typeByte = pi_->typeByte;
      view.startSector = pi_->startSector;
      view.sectorCount = pi_->sectorCount;
      std::uint32_t restart = 0;
      NotifyPartitionSize(&view, reinterpret_cast<const std::uint8_t*>(&m.boot), &restart, false);
    }
    RefreshPi();
    return level->Done();
  }

 private:
  // Places the structures one after another. Each Alloc marks what it takes, so the order of the
  // calls decides the layout. The super and spare blocks are only filled in memory here; Run
  // writes them later.
  ZKRESULT Build(std::uint32_t s, SECTOR_CACHE* cache, PROGRESS* level) {
    HPFS_VOLUME_MAP& m = hpfsMap();
    SUPER_BLOCK& super = m.super;
    SPARE_BLOCK& spare = m.spare;
    const std::uint32_t listSectors = PointerListSectors(s);
    std::uint32_t lsn = 0;
    // Bitmap pointer list.
    if (ZKRESULT r = Alloc(20, &lsn, listSectors, FLAGS_UP)) return r;
    super.bitmapList = lsn;
    // Band bitmaps: even bands from their start upward, odd bands from their end downward.
    for (std::uint32_t i = 0; i < m.bandCount; ++i) {
      const std::uint32_t p = i * kBandSectors;
      const bool odd = i & 1;
      // This pairs neighbours: band 1 aims at the last sectors before 2 * kBandSectors and band 2
      // starts right there, so their bitmaps adjoin and leave long free runs between the pairs.
      std::uint32_t start = odd ? p + kBandSectors - kBandBitmapSectors : p;
      // A last odd band may be cut short, with its preferred home past the volume; the downward
      // search then starts at the volume's last sector.
      if (std::uint64_t{start} >= s) start = s - 1;
      if (ZKRESULT r = Alloc(start, &lsn, kBandBitmapSectors, odd ? FLAGS_DOWN : FLAGS_UP)) return r;
      m.bitmapLsns[i] = lsn;
    }
    std::vector<LeU32> list(std::size_t{listSectors} * kSectorSize / 4);
    // Only the places are recorded now; the bitmaps themselves still change with later
    // allocations.
    for (std::uint32_t i = 0; i < m.bandCount; ++i) list[i] = m.bitmapLsns[i];
    if (ZKRESULT r = cache->Write(super.bitmapList, list.data(), listSectors)) return r;
    // Bad-sector list.
    std::vector<std::uint8_t> zero(8 * kSectorSize, 0);
    // Four zero sectors make an empty list. Run adds the bad sectors it found only after the cache
    // is closed, so these zeros cannot overwrite them.
    if (ZKRESULT r = Alloc(28, &lsn, 4, FLAGS_UP)) return r;
    super.badList = lsn;
    if (ZKRESULT r = cache->Write(lsn, zero.data(), 4)) return r;
    level->SetPercent(75);
    // Hot-fix list with its replacement sectors, the lowest free ones from sector 24 on.
    if (ZKRESULT r = Alloc(super.badList, &lsn, 4, FLAGS_UP)) return r;
    spare.hotFixList = lsn;
    // The table holds two halves of `capacity` entries, so twice the capacity must fit in the four
    // sectors.
    const std::uint32_t capacity = HotFixCapacity(s);
    spare.hotFixCapacity = capacity;
    spare.hotFixUsed = 0;
    std::vector<LeU32> hotFix(kBandBitmapBytes / 4);
    for (std::uint32_t i = 0; i < capacity; ++i) {
      // Starting again at 24 is harmless, because the sectors chosen earlier are already marked
      // used.
      std::uint32_t sector = 24;
      while (sector < s && !m.IsFree(sector)) ++sector;
      if (sector >= s) return ERR_NO_DISK_SPACE;
      hpfsMarkUsed(sector, 1);
      // Replacement sectors fill the second half: with a capacity of 100 they take entries 100 to
      // 199, and the first half is left alone since no sector is hot-fixed yet.
      hotFix[capacity + i] = sector;
    }
    if (ZKRESULT r = cache->Write(spare.hotFixList, hotFix.data(), 4)) return r;
    // Code pages: a directory sector and a data sector with the entries of 850 and 437.
    m.lowCursor = spare.hotFixList;
    std::uint32_t cpDir = 0, cpData = 0;
    if (ZKRESULT r = Alloc(kHpfsNoStart, &cpDir, 1, FLAGS_UP_ANY)) return r;
    if (ZKRESULT r = Alloc(kHpfsNoStart, &cpData, 1, FLAGS_UP_ANY)) return r;
    spare.codePageDir = cpDir;
    spare.codePageCount = 2;
    if (ZKRESULT r = WriteCodePages(cpDir, cpData, cache)) return r;
    // Undoes the low cursor set for the code pages, so that it does not steer the later searches.
    hpfsResetCursors(s);
    level->SetPercent(80);
    // Directory band and the spare dirblks.
    const std::uint32_t bandSize = DirectoryBandSectors(s);
    std::uint32_t bandFirst = 0;
    // Rounds the middle of the volume down to a band start: with five full bands the middle is 2.5
    // bands in, and the search begins at band 2. Below two bands it begins at 0.
    if (ZKRESULT r = Alloc((s / 2) / kBandSectors * kBandSectors, &bandFirst, bandSize, FLAGS_UP)) return r;
    super.dirBandSectors = bandSize;
    super.dirBandFirst = bandFirst;
    super.dirBandLast = bandFirst + bandSize - 1;
    spare.spareDirblkCount = kSpareDirblks;
    spare.freeSpareDirblks = kSpareDirblks;
    for (std::uint32_t i = 0; i < kSpareDirblks; ++i) {
      // The directory band is already marked used, so the spare dirblks end up outside it.
      if (ZKRESULT r = Alloc(super.dirBandLast, &lsn, kDirblkSectors, FLAGS_UP)) return r;
      spare.spareDirblks[i] = lsn;
    }
    level->SetPercent(85);
    // Directory band bitmap: every slot free.
    const std::uint32_t h = s > 0x7FFF ? bandFirst - 12 : (s - 4) / 2;
    // On volumes above 0x7FFF sectors the search starts 12 sectors before the band. Smaller ones
    // start just short of the middle: 20,000 sectors give 9,998.
    if (ZKRESULT r = Alloc(h, &lsn, 4, FLAGS_UP)) return r;
    super.dirBandBitmap = lsn;
    std::fill(m.dirBitmap.begin(), m.dirBitmap.end(), 0);
    // A set bit is a free slot, and one bit stands for one dirblk: slot 10 is bit 2 of byte 1.
    for (std::uint32_t k = 0; k < bandSize / kDirblkSectors; ++k) m.dirBitmap[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
    std::fill(std::begin(m.dirBitmapDirty), std::end(m.dirBitmapDirty), true);
    // Reserved block.
    m.lowCursor = s > 0x7FFF ? s / 2 - 6 : super.dirBandBitmap.Get();
    if (ZKRESULT r = Alloc(kHpfsNoStart, &lsn, 8, FLAGS_UP)) return r;
    super.reservedBlock = lsn;
    if (ZKRESULT r = cache->Write(lsn, zero.data(), 8)) return r;
    hpfsResetCursors(s);
    level->SetPercent(86);
    // Root fnode and root dirblk.
    std::uint32_t fnodeLsn = 0, dirblkLsn = 0;
    if (s > 0x7FFF) {
      // Searching downward from just before the band keeps the root fnode close to the directory
      // data.
      if (ZKRESULT r = Alloc(bandFirst - 4, &fnodeLsn, 1, FLAGS_DOWN)) return r;
    } else if (ZKRESULT r = Alloc(super.reservedBlock, &fnodeLsn, 1, FLAGS_UP)) {
      return r;
    }
    super.rootFnode = fnodeLsn;
    // The root dirblk is taken from ordinary space, not from a slot of the directory band, so the
    // band bitmap filled above stays correct with every slot free.
    if (ZKRESULT r = Alloc(super.dirBandBitmap, &dirblkLsn, kDirblkSectors, s >= 0x8000 ? FLAGS_UP : FLAGS_DOWN)) return r;
    if (ZKRESULT r = WriteRoot(fnodeLsn, dirblkLsn, cache)) return r;
    // The loader sectors and the boot sector's copy (written after the headers).
    if (ZKRESULT r = WriteBootArea()) return r;
    super.signature1 = SUPER_SIGNATURE1;
    super.signature2 = SUPER_SIGNATURE2;
    super.version = 2;
    super.functionalVersion = FunctionalVersion(s, super.functionalVersion);
    spare.signature1 = SPARE_SIGNATURE1;
    spare.signature2 = SPARE_SIGNATURE2;
    // Only the value 1 leaves the fast-format flag clear; 0 and other values set it.
    spare.flags = flags_ == 1 ? 0 : SPARE_FAST_FORMAT;
    return ZK_OK;
  }

  // Turns the allocator's out-of-room code into the format's own and passes other results through.
  ZKRESULT Alloc(std::uint32_t start, std::uint32_t* first, std::uint32_t count, std::uint32_t flags) {
    const ZKRESULT r = hpfsAllocAt(start, first, count, flags);
    return r == ERR_HPFS_NO_ROOM ? ERR_HPFS_FORMAT_NO_ROOM : r;
  }

  ZKRESULT WriteCodePages(std::uint32_t dirLsn, std::uint32_t dataLsn, SECTOR_CACHE* cache) {
    CODE_PAGE_DIR dir{};
    CODE_PAGE_DATA data{};
    dir.signature = CPDIR_SIGNATURE;
    dir.count = 2;
    data.signature = CPDATA_SIGNATURE;
    data.count = 2;
    data.firstIndex = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
      CODE_PAGE_ENTRY entry;
      BuildCodePageEntry(i, &entry);
      // The same sum goes into the data sector and the directory entry, so it is taken once the
      // entry is complete.
      const std::uint32_t sum = Checksum(&entry, sizeof(entry));
      const std::uint16_t offset = static_cast<std::uint16_t>(offsetof(CODE_PAGE_DATA, entries) + i * sizeof(entry));
      std::memcpy(reinterpret_cast<std::uint8_t*>(&data) + offset, &entry, sizeof(entry));
      data.checksums[i] = sum;
      data.offsets[i] = offset;
      dir.entries[i].index = static_cast<std::uint16_t>(i);
      dir.entries[i].codePage = entry.codePage;
      dir.entries[i].checksum = sum;
      dir.entries[i].dataSector = dataLsn;
      dir.entries[i].dataIndex = static_cast<std::uint16_t>(i);
    }
    if (ZKRESULT r = cache->Write(dirLsn, &dir, 1)) return r;
    return cache->Write(dataLsn, &data, 1);
  }

  // The root fnode and root dirblk refer to each other, so both sectors must be allocated before
  // this is called.
  ZKRESULT WriteRoot(std::uint32_t fnodeLsn, std::uint32_t dirblkLsn, SECTOR_CACHE* cache) {
    FNODE fnode{};
    fnode.signature = FNODE_SIGNATURE;
    // The root has no directory above it and names itself as parent.
    fnode.parent = fnodeLsn;
    fnode.flags = FNODE_DIRECTORY;
    fnode.areaOffset = kFnodeAreaOffset;
    fnode.alloc.freeEntries = kFnodeLeaves - 1;
    fnode.alloc.usedEntries = 1;
    // Counted in bytes from the allocation header: past the header and the one leaf in use.
    fnode.alloc.firstFree = sizeof(ALLOC_HEADER) + sizeof(ALLOC_LEAF);
    auto* leaf = reinterpret_cast<ALLOC_LEAF*>(fnode.entries);
    leaf->diskSector = dirblkLsn;
    // The first field of the second 12-byte leaf; all ones there ends the list of leaves.
    zk::StoreLE32(fnode.entries + 12, 0xFFFFFFFF);
    if (ZKRESULT r = cache->Write(fnodeLsn, &fnode, 1)) return r;

    DIRBLK block{};
    block.signature = DIRBLK_SIGNATURE;
    // Set for the top dirblk of a directory, whose parent field therefore holds the fnode and not
    // another dirblk.
    block.topFlag = 1;
    block.parent = fnodeLsn;
    block.self = dirblkLsn;
    const std::uint32_t now = std::max(GetTimeSeed(), kUnixTime1980);
    auto* dotdot = reinterpret_cast<DIRENT*>(block.entries);
    // 31 fixed bytes and 2 name bytes make 33, rounded up to a multiple of 4. The end entry below
    // has a 1-byte name and fits 32 exactly.
    dotdot->length = 36;
    dotdot->flags = DIRENT_SPECIAL;
    dotdot->attributes = DIRENT_ATTR_DIRECTORY;
    dotdot->fnode = fnodeLsn;
    dotdot->modified = now;
    dotdot->accessed = now;
    dotdot->created = now;
    dotdot->fileSize = 5;
    dotdot->nameLength = 2;
    // The name of the parent entry is the two bytes 01 01, placed right after the fixed part.
    block.entries[31] = 1;
    block.entries[32] = 1;
    auto* end = reinterpret_cast<DIRENT*>(block.entries + 36);
    end->length = 32;
    end->flags = DIRENT_END;
    end->nameLength = 1;
    block.entries[36 + 31] = 0xFF;
    block.firstFree = kDirblkHeaderBytes + 36 + 32;
    return cache->Write(dirblkLsn, &block, kDirblkSectors);
  }

  // Writes zeros over the loader sectors directly, past the cache, but only prepares the boot
  // sector in memory.
  ZKRESULT WriteBootArea() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    std::vector<std::uint8_t> loader(kLoaderSectors * kSectorSize, 0);
    if (ZKRESULT r = zkLogWrite(handle_, 1, loader.data(), kLoaderSectors)) return r;
    BOOT_SECTOR& boot = m.boot;
    // The image goes in first and the fields below overwrite parts of it; copying it later would
    // undo them.
    std::memcpy(&boot, kHpfsBoot, sizeof(boot));
    boot.jump[0] = 0xEB;
    boot.jump[1] = 0x4D;
    boot.jump[2] = 0x90;
    std::memcpy(boot.oemName, "OS2 20.0", 8);
    boot.bytesPerSector = kSectorSize;
    boot.sectorsPerCluster = 8;
    boot.reservedSectors = 1;
    boot.fatCount = 0;
    boot.rootEntries = 512;
    boot.smallSectors = 0;
    boot.media = 0xF8;
    boot.sectorsPerTrack = pi_->disk ? pi_->disk->GetSectorsPerTrack() : 63;
    boot.heads = pi_->disk ? pi_->disk->heads : 255;
    // A logical partition stores its distance from its table sector, taken as one track, for
    // example 63; others store the absolute start.
    boot.hiddenSectors = (pi_->flags & PI_FLAG_LOGICAL) && pi_->disk ? pi_->disk->GetSectorsPerTrack() : pi_->startSector;
    // The full partition size, not the rounded one used for the volume structures.
    boot.totalSectors = pi_->sectorCount;
    boot.driveNumber = 0x80;
    boot.extendedSignature = 0x28;
    // Tests the serial that came with the image just copied; a new one is made only when that is
    // zero.
    if (boot.serial == 0) boot.serial = GenerateSerialNumber();
    std::memset(boot.label, 0, sizeof(boot.label));
    // A longer label is cut to the field and a shorter one is padded with zeros. A label that
    // fills the field has no terminator.
    if (label_) std::memcpy(boot.label, label_, std::min<std::size_t>(std::strlen(label_), sizeof(boot.label)));
    std::memcpy(boot.fsName, "HPFS    ", 8);
    return ZK_OK;
  }

  void RefreshPi() {
    const BOOT_SECTOR& boot = hpfsMap().boot;
    pi_->serial = boot.serial;
    // One byte more than the label, so that a full 11-character label is still terminated for the
    // conversion.
    char dos[12] = {};
    std::memcpy(dos, boot.label, 11);
    char text[kPiTextSize] = {};
    ConvertCodePageString(GetUserCodePageSlot(), text, CP_SLOT_DOS, dos, sizeof(text) - 1);
    text[kPiTextSize - 1] = 0;
    TrimTrailingBlanks(text);
    std::memcpy(pi_->label, text, kPiTextSize);
  }

  PI* pi_;
  // Borrowed from the caller and may be null, which gives an empty label.
  const char* label_;
  std::uint32_t flags_;
  zkhandle handle_ = 0xFFFFFFFF;
  bool wasFat_ = false;
};

}  // namespace

ZKRESULT hpfsFormat(PI* pi, const char* label, std::uint32_t flags) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  std::unique_ptr<HPFS_FORMATTER> format(new HPFS_FORMATTER(pi, label, flags));
  const ZKRESULT r = format->Run(level.get());
  // Alloc has translated this code already; this covers the calls Run makes directly.
  return r == ERR_HPFS_NO_ROOM ? ERR_HPFS_FORMAT_NO_ROOM : r;
}
