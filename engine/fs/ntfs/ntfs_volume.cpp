/*
 * Loads an NTFS volume and serves its clusters, FILE records, bitmaps, label and boot sector.
 * InitEx reads the boot sector, derives the geometry, sets up the cluster cache and then opens
 * $MFT and $Bitmap, each step resting on the one before. Allocating and freeing change bitmaps in
 * memory and raise state flags; UnInit writes what is still flagged. While records are held,
 * WriteFrs collects images in memory and the frees are kept back until WriteHeldFrs puts
 * everything out in order or DropHeldFrs gives it up.
 */
#include "engine/fs/ntfs/ntfs_volume.h"

#include <algorithm>
#include <cstring>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/unordered_writes.h"
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"

using namespace ntfs;

FILESYSTEM* NewNtfsFileSystem(PI* pi) { return new NTFS_FILESYSTEM(pi); }

NTFS_FILESYSTEM::NTFS_FILESYSTEM(PI* pi) : FILESYSTEM(pi) {}

// A write failure inside UnInit is lost here, since a destructor has no result to give.
NTFS_FILESYSTEM::~NTFS_FILESYSTEM() { UnInit(); }

// A plain load: no allocation limit, no formatting and no lock. InitEx ignores the last two
// arguments.
ZKRESULT NTFS_FILESYSTEM::Init() { return InitEx(0, 0, 0, 1, 2); }

ZKRESULT NTFS_FILESYSTEM::InitIfNeeded() { return IsLoaded() ? ZK_OK : Init(); }

// ---- Loading ----

ZKRESULT NTFS_FILESYSTEM::InitBoot(std::uint8_t* bootSector) {
  if (!bootSector) {
    DbgPrint("NTFS_FILESYSTEM::InitBoot: unable to get memory\n");
    return ERR_OUT_OF_MEMORY;
  }
  if (ZKRESULT r = ReadSectors(bootSector, 0, 1)) {
    DbgPrint("NTFS_FILESYSTEM::InitBoot: zkLogRead error %d\n", static_cast<std::int32_t>(r));
    return r;
  }
  // The eight bytes after the three-byte jump must be the name padded with four blanks.
  if (std::memcmp(bootSector + 3, "NTFS    ", 8) != 0) return ERR_NTFS_BOOT_SIGNATURE;
  return ZK_OK;
}

// Turns the boot sector into the sizes the rest of the class computes with. Sizes are counted in
// units of kSectorSize whatever the volume's own sector size is, so a volume with 4096-byte
// sectors and one sector per cluster has clusters of eight units.
ZKRESULT NTFS_FILESYSTEM::CheckGeometry() {
  const NTFS_BOOT_SECTOR& b = BootSector();
  if (b.jump[0] != 0xE9 && b.jump[0] != 0xEB) return ERR_NTFS_BOOT_SIGNATURE;
  const std::uint32_t spc = b.sectorsPerCluster;
  // x & (x - 1) clears the lowest set bit, so just powers of two leave zero: 8 & 7 is 0, but 6 & 5
  // is 4.
  if (spc == 0 || (spc & (spc - 1)) != 0) return ERR_NTFS_CLUSTER_SIZE;
  const std::uint32_t bpc = std::uint32_t{b.bytesPerSector} * spc;
  if (bpc == 0 || bpc % kSectorSize != 0) return ERR_NTFS_CLUSTER_SIZE;
  bytesPerCluster_ = bpc;
  if (PI* pi = GetPI()) pi->clusterSectors = bpc / kSectorSize;
  frsSize_ = NtfsBlockSize(static_cast<std::int8_t>(b.frsSizeCode), bpc);
  // This also catches the 0 that NtfsBlockSize gives for an unusable code, so later divisions by
  // frsSize_ have a divisor.
  if (frsSize_ < 512 || frsSize_ > 4096) return ERR_NTFS_FRS_SIZE;
  frsSectors_ = frsSize_ / kSectorSize;
  const std::uint64_t total = b.totalSectors;
  // This bound is what lets cluster * sectors-per-cluster be computed in 32 bits elsewhere, for
  // clusters below clusterCount_. The division that follows drops a rest: 1003 sectors at 8 per
  // cluster make 125 clusters, and the last 3 sectors belong to none.
  if (total >> 32) return ERR_NTFS_CLUSTER_TOO_LARGE;
  // Cluster numbers are 32 bits in the engine, so the cluster count always fits.
  clusterCount_ = total / (bpc / kSectorSize);
  allocationLimit_ = static_cast<std::uint32_t>(clusterCount_);
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::AllocateCache() {
  void* block = nullptr;
  // One block serves all slots. The slots point into it, so they own nothing and become invalid
  // together when it is freed.
  if (zkGetMemory(std::size_t{kCacheSlots} * bytesPerCluster_, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  cacheBlock_ = static_cast<std::uint8_t*>(block);
  for (std::uint32_t i = 0; i < kCacheSlots; ++i) {
    cache_[i] = CACHE_ENTRY{};
    cache_[i].buffer = cacheBlock_ + std::size_t{i} * bytesPerCluster_;
  }
  return ZK_OK;
}

// Copies an on-disk bitmap into a map in memory. The shorter of the two decides: 100 bits want 13
// bytes, but a value of 8 bytes fills just 64 bits and the others keep what the map held. An empty
// value is no error.
ZKRESULT NTFS_FILESYSTEM::FillBitmapFrom(NTFS_ATTRIBUTE* attribute, Bitmap* bitmap, std::uint32_t bits) {
  const std::uint64_t bytesWanted = (std::uint64_t{bits} + 7) / 8;
  const std::uint64_t size = attribute->GetValueSize();
  const std::uint32_t bytes = static_cast<std::uint32_t>(size < bytesWanted ? size : bytesWanted);
  if (bytes == 0) return ZK_OK;
  void* block = nullptr;
  if (zkGetMemory(bytes, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = attribute->Read(0, block, bytes);
  if (r == ZK_OK) r = bitmap->StoreBits(block, bytes);
  zkFreeMemory(block);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::LoadMetadata(std::uint32_t limit) {
  // Record 0 has to come first: ReadFrs finds it through the boot sector, while the other records
  // are read through the mftData_ opened from it. The handles opened here stay open until UnInit,
  // which also closes what a failure halfway leaves behind.
  if (ZKRESULT r = OpenFrs(FRS_MFT, FRS_MODE_READ_IN_USE, &mftFrs_)) return r;
  // The unnamed $DATA of record 0 becomes the volume's $MFT data handle while it loads its runs.
  ZKRESULT r = mftFrs_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &mftData_);
  if (r != ZK_OK) return r;
  // A rest smaller than one record at the end of the data is not counted.
  const std::uint64_t records = mftData_->GetValueSize() / frsSize_;
  if (records >> 32) return ERR_NTFS_TOO_MANY_RECORDS;
  if (records < kSystemRecords) return ERR_NTFS_TOO_FEW_RECORDS;
  recordCount_ = static_cast<std::uint32_t>(records);
  // The record bitmap may be resident on small volumes; either form is read the same way.
  if ((r = mftFrs_->OpenAttribute(ATTR_MODE_EITHER, ATTR_BITMAP, 0, nullptr, -1, &mftBitmap_))) return r;
  if ((r = recordBitmap_->Create(Round64(recordCount_), 0))) return r;
  recordBitmap_->SetUnitsPerBit(frsSectors_);
  if ((r = FillBitmapFrom(mftBitmap_, recordBitmap_, recordBitmap_->GetValidBits()))) return r;

  if ((r = OpenFrs(FRS_BITMAP, FRS_MODE_READ_IN_USE, &bitmapFrs_))) return r;
  if ((r = bitmapFrs_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &bitmapData_))) return r;
  const auto clusters = static_cast<std::uint32_t>(clusterCount_);
  if ((r = FillBitmapFrom(bitmapData_, volumeBitmap_, Round64(clusters)))) return r;
  // Bits past the cluster count (up to the map's end) are not clusters of the volume.
  freeClusters_ = clusters ? volumeBitmap_->CountClear(0, clusters - 1, 0xFFFFFFFF) : 0;
  (void)limit;

  // The version is needed later by InitFrsHeader, which chooses the record header's layout by it.
  if ((r = ReadVolumeInformation(volumeInformation_))) return r;
  const auto* info = reinterpret_cast<const VOLUME_INFORMATION*>(volumeInformation_);
  majorVersion_ = info->majorVersion;
  minorVersion_ = info->minorVersion;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::InitEx(std::uint32_t limit, std::uint32_t format, std::uint32_t lock, std::uint32_t major,
                                 std::uint32_t minor) {
  (void)major;
  (void)minor;
  if (IsLoaded()) {
    // The partition pointer is taken before UnInit and given back after it, so that a reload works
    // on the same partition.
    PI* pi = GetPI();
    UnInit();
    ChangePI(pi);
  }
  securityCache_.clear();
  if (format) {
    DbgPrint("NTFS_FILESYSTEM::InitEx: formatting load not available\n");
    return ERR_UNSUPPORTED_REQUEST;
  }
  if (lock) {
    const ZKRESULT r = Lock();
    // A volume that is locked already is good enough for the caller's wish and does not stop the
    // load.
    if (r != ZK_OK && r != ERR_ALREADY_LOCKED) return r;
  }
  ZKRESULT r = InitBoot(boot_);
  // Just a shortage reported by InitBoot is renamed; one from AllocateCache below reaches the
  // caller as ERR_OUT_OF_MEMORY.
  if (r == ERR_OUT_OF_MEMORY) r = ERR_NTFS_LOW_MEMORY;
  if (r == ZK_OK) r = CheckGeometry();
  if (r == ZK_OK) r = AllocateCache();
  if (r != ZK_OK) {
    UnInit();
    return r;
  }
  // Set before the metadata is loaded, because OpenFrs and ReadFrs refuse a volume that is not
  // loaded. The plain assignment also clears any change flags.
  stateFlags_ = kStateLoaded;
  // The map covers the larger of the two counts, so a limit beyond the present end of the volume
  // still has bits to allocate from.
  const std::uint64_t bitsFor = limit > clusterCount_ ? limit : clusterCount_;
  if (limit) {
    allocationLimit_ = limit;
    rover_ = limit / 8;
  } else {
    // The allocator's rover starts an eighth of the way in: at cluster 10000 of 80000.
    rover_ = static_cast<std::uint32_t>(clusterCount_ / 8);
  }
  roverWrapped_ = 0;
  recordBitmap_ = new Bitmap;
  volumeBitmap_ = new Bitmap;
  if (!recordBitmap_ || !volumeBitmap_) r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) r = volumeBitmap_->Create(Round64(static_cast<std::uint32_t>(bitsFor)), 0);
  if (r == ZK_OK) {
    volumeBitmap_->SetUnitsPerBit(GetSectorsPerCluster());
    r = LoadMetadata(limit);
  }
  if (r != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::InitEx: load failed, error %lu\n", r);
    UnInit();
  }
  return r;
}

// Writes what is pending, then releases everything. The bitmaps go first because they are written
// through attributes of records that the loop below closes and deletes. Records are deleted
// whatever their use count, so a pointer obtained from OpenFrs must not be used after this.
ZKRESULT NTFS_FILESYSTEM::UnInit() {
  // Everything is released even when a write fails; the first failure is answered.
  ZKRESULT first = ZK_OK;
  if (stateFlags_ & kStateRecordBitmapChanged) {
    if (ZKRESULT r = WriteMftBitmap()) {
      DbgPrint("NTFS_FILESYSTEM::UnInit failed writing MFT bitmap\n");
      first = r;
    }
  }
  if (stateFlags_ & kStateVolumeBitmapChanged) {
    if (ZKRESULT r = WriteVolumeBitmap()) {
      DbgPrint("NTFS_FILESYSTEM::UnInit failed writing volume bitmap\n");
      if (first == ZK_OK) first = r;
    }
  }
  // $MFT's own record goes last: every other record is written through its $DATA.
  for (int pass = 0; pass < 2; ++pass) {
    for (NTFS_FRS*& frs : registry_) {
      if (!frs || (pass == 0 && frs == mftFrs_)) continue;
      NTFS_FRS* record = frs;
      // The slot is emptied before the record goes, so the table is not left pointing to a deleted
      // object.
      frs = nullptr;
      const ZKRESULT r = record->Close();
      if (first == ZK_OK) first = r;
      delete record;
    }
  }
  // Cleared after the loop, which still compares against mftFrs_ to hold $MFT's record back in the
  // first pass.
  mftFrs_ = bitmapFrs_ = nullptr;
  mftData_ = mftBitmap_ = bitmapData_ = nullptr;
  zkFreeMemory(cacheBlock_);
  for (CACHE_ENTRY& e : cache_) e = CACHE_ENTRY{};
  reserved_.Clear();
  delete volumeBitmap_;
  delete recordBitmap_;
  delete copyMap_;
  copyMap_ = nullptr;
  volumeBitmap_ = recordBitmap_ = nullptr;
  stateFlags_ = 0;
  Unlock(0);
  FILESYSTEM::UnInit();
  return first;
}

// ---- The cluster cache ----

ZKRESULT NTFS_FILESYSTEM::ReadClusters(std::uint32_t cluster, std::uint32_t count, void* buffer) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  // The sum is made in 64 bits: cluster 0xFFFFFFFF with a count of 2 would wrap to 1 in 32 bits
  // and pass. The read itself goes past the cache, so bytes changed in a cached buffer show up
  // here after StoreCluster and not before.
  if (std::uint64_t{cluster} + count > clusterCount_) return ERR_NTFS_CLUSTER_PAST_END;
  const std::uint32_t spc = GetSectorsPerCluster();
  // The partition layer takes 32-bit sector numbers; a volume's sectors always fit them.
  return ReadSectors(buffer, cluster * spc, count * spc);
}

// Hands out a pointer into the cache, not a copy. It holds until a later miss reuses the slot, and
// reuse does not write the buffer back, so a caller that changes the bytes must pass the slot to
// StoreCluster before asking for other clusters. A hit resets the slot's age; a miss ages the
// valid slots.
ZKRESULT NTFS_FILESYSTEM::GetCluster(std::uint32_t cluster, std::uint8_t** buffer, std::uint32_t* slot) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  for (std::uint32_t i = 0; i < kCacheSlots; ++i) {
    if (cache_[i].valid && cache_[i].cluster == cluster) {
      cache_[i].age = 0;
      *buffer = cache_[i].buffer;
      if (slot) *slot = i;
      return ZK_OK;
    }
  }
  // The first empty slot, else the oldest (the first of equal ages); every valid slot ages by one.
  std::uint32_t victim = kCacheSlots;
  for (std::uint32_t i = 0; i < kCacheSlots; ++i) {
    CACHE_ENTRY& e = cache_[i];
    if (!e.valid) {
      if (victim == kCacheSlots) victim = i;
    } else if (e.age < 65530) {
      // Ageing stops at 65530, so that no number of misses can wrap an old slot round to a small
      // age.
      ++e.age;
    }
  }
  // No slot is empty. The strict comparison keeps the first of equals: ages 3, 7, 7 choose slot 1.
  if (victim == kCacheSlots) {
    victim = 0;
    for (std::uint32_t i = 1; i < kCacheSlots; ++i)
      if (cache_[i].age > cache_[victim].age) victim = i;
  }
  CACHE_ENTRY& e = cache_[victim];
  // Marked empty before the read, so a failed read leaves an unused slot and not the old cluster's
  // number over partly replaced bytes.
  e.valid = 0;
  if (ZKRESULT r = ReadClusters(cluster, 1, e.buffer)) return r;
  e.valid = 1;
  e.age = 0;
  e.cluster = cluster;
  *buffer = e.buffer;
  if (slot) *slot = victim;
  return ZK_OK;
}

// Writes a slot's buffer to the cluster it was loaded from; the slot number comes from GetCluster.
// After a failed write the slot stays valid with the changed bytes, so the store can be repeated.
ZKRESULT NTFS_FILESYSTEM::StoreCluster(std::uint32_t slot) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (slot >= kCacheSlots || !cache_[slot].valid) return ERR_INVALID_PARAMETER;
  CACHE_ENTRY& e = cache_[slot];
  const std::uint32_t spc = GetSectorsPerCluster();
  const ZKRESULT r = WriteSectors(e.buffer, e.cluster * spc, spc);
  if (r != ZK_OK) DbgPrint("NTFS_FILESYSTEM::StoreCluster: zkLogWrite error %d\n", static_cast<std::int32_t>(r));
  stateFlags_ |= kStateClusterWritten;
  if (e.age < 65530) ++e.age;
  return r;
}

ZKRESULT NTFS_FILESYSTEM::WriteClusters(std::uint32_t cluster, std::uint32_t count, const void* buffer) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (std::uint64_t{cluster} + count > clusterCount_) return ERR_NTFS_CLUSTER_PAST_END;
  const std::uint32_t spc = GetSectorsPerCluster();
  const ZKRESULT r = WriteSectors(buffer, cluster * spc, count * spc);
  // A cached copy of a written cluster takes the new bytes (or is dropped when the write failed),
  // so that a later partial write through the cache never puts the old bytes back.
  for (CACHE_ENTRY& e : cache_) {
    // The second test makes the subtraction in the third one non-negative. Writing clusters 100 to
    // 103 updates a cached 102 from two clusters into the source buffer.
    if (!e.valid || e.cluster < cluster || e.cluster - cluster >= count) continue;
    if (r == ZK_OK)
      std::memcpy(e.buffer, static_cast<const std::uint8_t*>(buffer) + std::size_t{e.cluster - cluster} * bytesPerCluster_,
                  bytesPerCluster_);
    else e.valid = 0;
  }
  return r;
}

// Forgets cached clusters without writing them, so changes not yet stored are lost. Comparing the
// distance from `first` avoids the sum first + count, which could wrap for a large count.
void NTFS_FILESYSTEM::InvalidateClusters(std::uint32_t first, std::uint32_t count) {
  for (CACHE_ENTRY& e : cache_) {
    if (e.valid && e.cluster >= first && e.cluster - first < count) e.valid = 0;
  }
}

// ---- Records ----

ZKRESULT NTFS_FILESYSTEM::ReadFrs(std::uint32_t record, std::uint8_t* buffer, bool check) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  ZKRESULT r;
  // A held image is newer than the disk. It was stored with its update sequence applied, just as
  // on the disk, so the steps below treat both alike.
  if (const auto held = heldFrs_.find(record); held != heldFrs_.end()) {
    std::memcpy(buffer, held->second.data(), frsSize_);
    r = ZK_OK;
  } else if (record == FRS_MFT) {
    // Record 0 describes where $MFT lies, so it cannot be read through $MFT's data; the boot
    // sector names its first cluster.
    const std::uint64_t lcn = BootSector().mftLcn;
    if (lcn >= clusterCount_) return ERR_NTFS_CLUSTER_PAST_END;
    r = ReadSectors(buffer, static_cast<std::uint32_t>(lcn) * GetSectorsPerCluster(), frsSectors_);
  } else {
    if (!mftData_) return ERR_NTFS_NOT_OPEN;
    r = mftData_->Read(std::uint64_t{record} * frsSize_, buffer, frsSize_);
  }
  if (r != ZK_OK) return r;
  const bool isFile = std::memcmp(buffer, "FILE", 4) == 0;
  // The flags can be tested before the update sequence is undone, because that replaces just the
  // last two bytes of each sector and the flags lie elsewhere.
  if (check) {
    if (!isFile) return ERR_NTFS_FRS_SIGNATURE;
    if (!(RecordHeader(buffer)->flags & FRS_FLAG_IN_USE)) return ERR_NTFS_RECORD_FREE;
  }
  // Without `check`, a record that lacks the signature is returned as read, with success. Such a
  // caller has to look at the signature itself.
  if (!isFile) return ZK_OK;
  // The header is checked first because its usaOffset is about to be used as an offset into the
  // buffer.
  if ((r = CheckUpdateSequenceHeader(buffer, frsSize_, kUsaOffsetNew, 0))) return r;
  return RemoveUpdateSequence(buffer, buffer + RecordHeader(buffer)->usaOffset, frsSectors_);
}

// Writes one record, or keeps its image while records are held. The update sequence is applied in
// the caller's own buffer and taken out again after the write, failed or not, so the buffer must
// be writable and stays usable as a record. A second image of a held record replaces the first.
ZKRESULT NTFS_FILESYSTEM::WriteFrs(std::uint32_t record, std::uint8_t* buffer) {
  if (!IsLoaded() || !mftData_) return ERR_NTFS_NOT_OPEN;
  if (std::memcmp(buffer, "FILE", 4) != 0) return ERR_NTFS_FRS_SIGNATURE;
  if (ZKRESULT r = CheckUpdateSequenceHeader(buffer, frsSize_, kUsaOffsetNew, 0)) return r;
  std::uint8_t* usa = buffer + RecordHeader(buffer)->usaOffset;
  ApplyUpdateSequence(buffer, usa, frsSectors_);
  ZKRESULT r = ZK_OK;
  if (holdFrs_) {
    // The holder made room for every record it writes; one more would overtake the held ones.
    if (heldFrs_.count(record) || heldFrs_.size() < FrsHoldLimit()) heldFrs_[record].assign(buffer, buffer + frsSize_);
    else r = ERR_INVALID_PARAMETER;
  } else {
    const FRS_IMAGE image{record, buffer};
    // The journal gets the image before it goes to its place; if the journal refuses, the place is
    // left untouched.
    if (frsJournal_) r = frsJournal_(frsJournalContext_, &image, 1);
    if (r == ZK_OK) r = mftData_->Write(std::uint64_t{record} * frsSize_, buffer, frsSize_);
  }
  RemoveUpdateSequence(buffer, usa, frsSectors_);
  return r;
}

// Ends a batch of held changes in a fixed order: journal all images in one call, write them in
// place, then let the held frees take effect. If the images cannot be written, the frees are taken
// back through DropHeldFrs.
ZKRESULT NTFS_FILESYSTEM::WriteHeldFrs() {
  clustersTakenHeld_.clear();
  if (heldFrs_.empty() && heldFrees_.empty() && heldClusterFrees_.empty()) return ZK_OK;
  if (!IsLoaded() || !mftData_) return ERR_NTFS_NOT_OPEN;
  std::vector<FRS_IMAGE> images;
  images.reserve(heldFrs_.size());
  // These entries point into the buffers of heldFrs_, which therefore must not be cleared until
  // the images are written.
  for (const auto& [record, image] : heldFrs_) images.push_back({record, image.data()});
  const auto count = static_cast<std::uint32_t>(images.size());
  ZKRESULT r = frsJournal_ && count ? frsJournal_(frsJournalContext_, images.data(), count) : ZK_OK;
  if (r == ZK_OK) r = WriteFrsImages(images.data(), count);
  heldFrs_.clear();
  // The records and clusters freed meanwhile may go free on the disk once the records that stopped
  // naming them are there: in the journal (the recovery puts them in place), else synced in place.
  const bool frees = !heldFrees_.empty() || !heldClusterFrees_.empty();
  if (r == ZK_OK && frees && !frsJournal_) r = UNORDERED_WRITES::Sync();
  if (r != ZK_OK) {
    DropHeldFrs();
    return r;
  }
  // WriteMftBitmap may already have stored these records as still in use; the flag makes the
  // bitmap go out again with them free.
  if (!heldFrees_.empty()) stateFlags_ |= kStateRecordBitmapChanged;
  heldFrees_.clear();
  // Every range is tried even after one fails, and the first error is the one returned.
  for (const CLUSTER_RANGE& c : heldClusterFrees_)
    if (ZKRESULT f = SetClustersUsed(c.first, c.count, false); r == ZK_OK) r = f;
  heldClusterFrees_.clear();
  return r;
}

void NTFS_FILESYSTEM::DropHeldFrs() {
  heldFrs_.clear();
  // The records on the disk still name the clusters held back: they stay in use.
  heldClusterFrees_.clear();
  clustersTakenHeld_.clear();
  // The base records on the disk still name the freed records, so their bits are set again.
  // Otherwise AllocateFrs could hand out a record that a file is using.
  if (recordBitmap_)
    for (const std::uint32_t record : heldFrees_) recordBitmap_->SetBit(record);
  heldFrees_.clear();
}

// Writes images whose update sequence is already applied, joining sectors that follow each other
// on the disk into one request. It goes past mftData_->Write for speedless detail such as sizes,
// which do not change for records inside the initialized part.
ZKRESULT NTFS_FILESYSTEM::WriteFrsImages(const FRS_IMAGE* images, std::uint32_t count) {
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint64_t initialized = mftData_->GetInitializedSize();
  std::vector<std::uint8_t> run;
  std::uint32_t runSector = 0;
  // The sectors gathered so far go out in one request; a cached copy of a cluster they fall in
  // takes the new bytes (or is dropped when the write failed).
  const auto flush = [&]() -> ZKRESULT {
    if (run.empty()) return ZK_OK;
    const auto sectors = static_cast<std::uint32_t>(run.size() / kSectorSize);
    const ZKRESULT r = WriteSectors(run.data(), runSector, sectors);
    for (CACHE_ENTRY& e : cache_) {
      if (!e.valid) continue;
      // A request may cover just part of a cached cluster. With 8 sectors per cluster and a run of
      // sectors 84 to 91, cluster 10 spans 80 to 87, so four sectors are copied to the buffer from
      // its sector 4 on.
      const std::uint64_t first = std::uint64_t{e.cluster} * spc;
      const std::uint64_t from = std::max<std::uint64_t>(first, runSector);
      const std::uint64_t to = std::min<std::uint64_t>(first + spc, std::uint64_t{runSector} + sectors);
      if (from >= to) continue;
      if (r == ZK_OK)
        std::memcpy(e.buffer + (from - first) * kSectorSize, run.data() + (from - runSector) * kSectorSize,
                    (to - from) * kSectorSize);
      else e.valid = 0;
    }
    run.clear();
    return r;
  };
  for (std::uint32_t n = 0; n < count; ++n) {
    const std::uint64_t offset = std::uint64_t{images[n].record} * frsSize_;
    // A record past the initialized part of $MFT goes through the attribute, which zeroes the gap
    // before it and moves the initialized size.
    if (offset + frsSize_ > initialized) {
      // What has been gathered goes out first, which keeps the writes in the order of the images.
      if (ZKRESULT r = flush()) return r;
      if (ZKRESULT r = mftData_->Write(offset, images[n].image, frsSize_)) return r;
      continue;
    }
    // Mapped sector by sector, since a record larger than a cluster can be split between two runs
    // of $MFT.
    for (std::uint32_t i = 0; i < frsSectors_; ++i) {
      std::uint32_t lcn = 0, inCluster = 0, left = 0;
      if (ZKRESULT r = mftData_->MapOffset(offset + std::uint64_t{i} * kSectorSize, &lcn, &inCluster, &left)) return r;
      // Cluster 100 at 8 sectors per cluster with byte offset 1536 is sector 803.
      const std::uint32_t sector = lcn * spc + inCluster / kSectorSize;
      if (!run.empty() && sector != runSector + run.size() / kSectorSize)
        if (ZKRESULT r = flush()) return r;
      if (run.empty()) runSector = sector;
      run.insert(run.end(), images[n].image + std::size_t{i} * kSectorSize, images[n].image + std::size_t{i + 1} * kSectorSize);
    }
  }
  return flush();
}

// Copies the first records of $MFT into the mirror's data and, if asked, tells the mirror's first
// cluster. The caller runs it after its changes to those records have been written.
ZKRESULT NTFS_FILESYSTEM::UpdateMftMirror(std::uint32_t* mirrorLcn) {
  if (!IsLoaded() || !mftData_ || !mftFrs_) return ERR_NTFS_NOT_OPEN;
  // Both pending writes come before the copy, which is taken from $MFT's data. The bitmap precedes
  // record 0 because a resident bitmap lives inside that record.
  if (stateFlags_ & kStateRecordBitmapChanged) {
    if (ZKRESULT r = WriteMftBitmap()) return r;
  }
  if (mftFrs_->Flags() & NTFS_FRS::kChanged) {
    if (ZKRESULT r = mftFrs_->Write()) return r;
  }
  NTFS_FRS* mirror = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ZKRESULT r = OpenFrs(FRS_MFT_MIRROR, FRS_MODE_READ_IN_USE, &mirror);
  if (r == ZK_OK) r = mirror->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &data);
  // The mirror holds the first four records, or a whole cluster of them where a cluster holds
  // more: on volumes of 16 KB clusters and up that takes in $BadClus and the other system records,
  // and the checkers compare every record the mirror holds.
  const std::uint32_t records = r == ZK_OK ? MirroredRecords(data->GetValueSize()) : 0;
  const std::uint32_t bytes = records * frsSize_;
  void* block = nullptr;
  if (r == ZK_OK && zkGetMemory(bytes, &block) != ZK_OK) r = ERR_OUT_OF_MEMORY;
  // Read as plain data and not through ReadFrs, so the update sequences stay applied and the
  // mirror gets the same bytes as $MFT.
  if (r == ZK_OK) r = mftData_->Read(0, block, bytes);
  if (r == ZK_OK) r = data->Write(0, block, bytes);
  if (r == ZK_OK && mirrorLcn) {
    std::uint32_t left = 0;
    r = data->LookupVcn(0, mirrorLcn, &left);
  }
  // Reached on failures too. The attribute is closed before the record it belongs to.
  if (data) mirror->CloseAttribute(data);
  if (mirror) CloseFrs(mirror);
  if (block) zkFreeMemory(block);
  return r;
}

// With 1024-byte records a mirror of 65536 bytes holds 64. A shorter one is raised to
// kMinMirroredRecords, and the result is then cut to the records $MFT has.
std::uint32_t NTFS_FILESYSTEM::MirroredRecords(std::uint64_t mirrorBytes) const {
  std::uint64_t records = mirrorBytes / frsSize_;
  if (records < kMinMirroredRecords) records = kMinMirroredRecords;
  if (records > recordCount_) records = recordCount_;
  return static_cast<std::uint32_t>(records);
}

ZKRESULT NTFS_FILESYSTEM::WriteVolumeBitmap() {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!volumeBitmap_ || !bitmapData_) return ERR_NTFS_NO_BITMAP;
  const ZKRESULT r = bitmapData_->WriteBitmap(volumeBitmap_, Round64(static_cast<std::uint32_t>(clusterCount_)));
  // A failed write keeps the flag, so the bitmap is still due at UnInit.
  if (r == ZK_OK) stateFlags_ &= ~kStateVolumeBitmapChanged;
  return r;
}

ZKRESULT NTFS_FILESYSTEM::WriteMftBitmap() {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_ || !mftBitmap_) return ERR_NTFS_NO_BITMAP;
  // Records freed while their base records are held go out still marked (those handed out again
  // meanwhile are marked anyway).
  std::vector<std::uint32_t> stillNamed;
  // Bits are set for the write and cleared again after it. The IsSet test leaves out records that
  // were handed out again; clearing those afterwards would free a record in use.
  for (const std::uint32_t record : heldFrees_)
    if (!recordBitmap_->IsSet(record) && recordBitmap_->SetBit(record) == ZK_OK) stillNamed.push_back(record);
  const ZKRESULT r = mftBitmap_->WriteBitmap(recordBitmap_, Round64(recordCount_));
  for (const std::uint32_t record : stillNamed) recordBitmap_->ClearBit(record);
  // While frees are held the disk has a fuller bitmap than memory, so it stays marked as changed.
  if (r == ZK_OK && heldFrees_.empty()) stateFlags_ &= ~kStateRecordBitmapChanged;
  return r;
}

// Finds a free record and marks it in memory; the caller writes the record's contents. When none
// is left, $MFT is extended and searched once more.
ZKRESULT NTFS_FILESYSTEM::AllocateFrs(bool mftItself, std::uint32_t* record) {
  *record = 0;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_) return ERR_NTFS_NO_BITMAP;
  std::uint32_t start = mftItself ? kSystemRecords : 24;
  std::uint32_t found = recordBitmap_->GetNextClear(start);
  // An ordinary request skips the first free record and takes the second, leaving the first for a
  // request made for $MFT itself. With 30 and 35 free, a file gets 35 and 30 stays in reserve.
  if (!mftItself && found < recordCount_) found = recordBitmap_->GetNextClear(found + 1);
  if (found == BITMAP_NONE || found >= recordCount_) {
    if (ZKRESULT r = ExtendMft(1)) return r;
    found = recordBitmap_->GetNextClear(start);
    if (!mftItself && found < recordCount_) found = recordBitmap_->GetNextClear(found + 1);
    if (found == BITMAP_NONE || found >= recordCount_) return ERR_NTFS_VOLUME_FULL;
  }
  if (ZKRESULT r = recordBitmap_->SetBit(found)) return r;
  stateFlags_ |= kStateRecordBitmapChanged;
  *record = found;
  return ZK_OK;
}

// Grows $MFT in a fixed order: room in the record bitmap, the bitmap's sizes, then the data and
// the new empty records. The bitmap leads so that no record is added without a bit to track it.
ZKRESULT NTFS_FILESYSTEM::ExtendMft(std::uint32_t records) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_ || !mftData_ || !mftBitmap_) return ERR_NTFS_NO_BITMAP;
  const std::uint32_t old = recordCount_;
  // Growing 100 records by one gives 104, the next multiple of eight.
  std::uint32_t wanted = Round8(old + records);
  if (wanted < 32) wanted = 32;
  // The record bitmap: its attribute must hold round64(new) bits.
  if (mftBitmap_->IsNonResident() && mftBitmap_->GetAllocatedSize() * 8 < Round64(wanted)) {
    // AddClusts brings the cluster and SetSizes enters it in the allocated size; the value size is
    // raised further down. One cluster of 4096 bytes has bits for 32768 records.
    if (ZKRESULT r = mftBitmap_->AddClusts(1)) return r;
    const std::uint64_t allocated = mftBitmap_->GetAllocatedSize() + bytesPerCluster_;
    if (ZKRESULT r = mftBitmap_->SetSizes(mftBitmap_->GetValueSize(), allocated, mftBitmap_->GetInitializedSize(), true))
      return r;
  }
  if (Round64(wanted) > recordBitmap_->GetValidBits()) {
    if (ZKRESULT r = recordBitmap_->SetBitCount(Round64(wanted))) return r;
  }
  // The bitmap's value grows in steps of 64 bits: going from 100 to 104 records changes nothing,
  // while 128 to 136 raises it to 192 bits, or 24 bytes.
  if (Round64(old) < Round64(wanted)) {
    const std::uint64_t bytes = Round64(wanted) / 8;
    if (!mftBitmap_->IsNonResident() && mftBitmap_->GetValueSize() < bytes) {
      DbgPrint("NTFS_FILESYSTEM::ExtendMft: a resident record bitmap cannot grow here\n");
      return ERR_NTFS_VOLUME_FULL;
    }
    if (mftBitmap_->IsNonResident()) {
      if (ZKRESULT r = mftBitmap_->SetSizes(bytes, ~std::uint64_t{0}, bytes, false)) return r;
    }
  }
  // $MFT's own data: clusters for the new records, then its sizes.
  const std::uint64_t need = std::uint64_t{wanted} * frsSize_;
  if (mftData_->GetAllocatedSize() < need) {
    // Eight new 1024-byte records take 2 clusters of 4096 bytes. With 64 KB clusters the division
    // gives 0, hence the minimum of one, and the loop makes up for what the division cut off.
    std::uint64_t clusters = std::uint64_t{frsSize_} * (wanted - old) / bytesPerCluster_;
    if (clusters == 0) clusters = 1;
    while ((mftData_->GetAllocatedSize() + clusters * bytesPerCluster_) < need) ++clusters;
    if (ZKRESULT r = mftData_->AddClusts(static_cast<std::uint32_t>(clusters))) return r;
    const std::uint64_t allocated = mftData_->GetAllocatedSize() + clusters * bytesPerCluster_;
    if (ZKRESULT r = mftData_->SetSizes(need, allocated, need, true)) return r;
  } else if (ZKRESULT r = mftData_->SetSizes(need, ~std::uint64_t{0}, need, false)) {
    return r;
  }
  recordCount_ = wanted;
  // The new records are written empty, so that no stale bytes ever read as a record.
  void* block = nullptr;
  if (zkGetMemory(frsSize_, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  auto* buffer = static_cast<std::uint8_t*>(block);
  ZKRESULT r = ZK_OK;
  for (std::uint32_t n = old; n < wanted && r == ZK_OK; ++n) {
    // Flags of zero mean a record not in use, so a checked ReadFrs answers ERR_NTFS_RECORD_FREE
    // for it.
    InitFrsHeader(buffer, 0, n);
    r = WriteFrs(n, buffer);
  }
  zkFreeMemory(block);
  // Record 0 carries the new runs and sizes and is written after the new records; if one of those
  // failed, this write is skipped.
  if (r == ZK_OK) r = mftFrs_->Write();
  stateFlags_ |= kStateRecordBitmapChanged;
  return r;
}

// Clears the bit and leaves the record's bytes alone. During a hold the number is also remembered,
// so that WriteMftBitmap goes on storing it as used, although AllocateFrs may hand it out again at
// once.
ZKRESULT NTFS_FILESYSTEM::FreeFrs(std::uint32_t record) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_) return ERR_NTFS_NO_BITMAP;
  if (record >= recordCount_) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = recordBitmap_->ClearBit(record)) return r;
  if (holdFrs_) heldFrees_.push_back(record);
  stateFlags_ |= kStateRecordBitmapChanged;
  return ZK_OK;
}

// Takes one particular record. Unlike AllocateFrs it does not extend $MFT, and it refuses a record
// that is in use.
ZKRESULT NTFS_FILESYSTEM::ClaimFrs(std::uint32_t record) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_) return ERR_NTFS_NO_BITMAP;
  if (record >= recordCount_ || recordBitmap_->IsSet(record)) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = recordBitmap_->SetBit(record)) return r;
  stateFlags_ |= kStateRecordBitmapChanged;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::AllocateClusterRuns(std::uint32_t count, const ALLOCATION_HINT* hint, bool contiguous,
                                              std::vector<CLUSTER_RANGE>* runs) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!volumeBitmap_) return ERR_NTFS_NO_BITMAP;
  // The allocator works on a copy of the rover, which is taken back even after a failure. The free
  // count and the changed flag are not touched here; SetClustersUsed keeps those.
  ALLOCATOR_STATE state{allocationLimit_, rover_, roverWrapped_};
  const ZKRESULT r = AllocateClusters(*volumeBitmap_, &state, reserved_, count, hint, contiguous, runs);
  rover_ = state.rover;
  roverWrapped_ = state.wrapped;
  return r;
}

ZKRESULT NTFS_FILESYSTEM::SetClustersUsed(std::uint32_t first, std::uint32_t count, bool used) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!volumeBitmap_) return ERR_NTFS_NO_BITMAP;
  if (std::uint64_t{first} + count > clusterCount_) return ERR_NTFS_CLUSTER_PAST_END;
  // Counting the bits set beforehand keeps the total right when part of the range is already in
  // the wanted state. With 100 free and 4 of 10 clusters in use, taking the range gives 100 + 4 -
  // 10 = 94, and freeing it gives 104.
  const std::uint32_t before = volumeBitmap_->CountSet(first, first + count - 1, 0xFFFFFFFF);
  if (ZKRESULT r = used ? volumeBitmap_->Set(first, count) : volumeBitmap_->Clear(first, count)) return r;
  freeClusters_ += before;
  freeClusters_ -= used ? count : 0;
  stateFlags_ |= kStateVolumeBitmapChanged;
  return ZK_OK;
}

// During a hold the records on the disk may still name these clusters, so their release waits for
// WriteHeldFrs. Clusters taken during the same hold are not yet named there and go free at once.
ZKRESULT NTFS_FILESYSTEM::FreeClustersNamedByRecord(const std::vector<CLUSTER_RANGE>& ranges) {
  for (const CLUSTER_RANGE& c : ranges) {
    // The range must lie wholly inside one noted range. With 500 to 509 noted, freeing 503 to 506
    // is immediate, while 508 to 511 waits.
    const bool takenHeld = std::any_of(clustersTakenHeld_.begin(), clustersTakenHeld_.end(), [&](const CLUSTER_RANGE& t) {
      return c.first >= t.first && std::uint64_t{c.first} + c.count <= std::uint64_t{t.first} + t.count;
    });
    if (holdFrs_ && !takenHeld) heldClusterFrees_.push_back(c);
    else if (ZKRESULT r = SetClustersUsed(c.first, c.count, false)) return r;
  }
  return ZK_OK;
}

void NTFS_FILESYSTEM::NoteClustersTakenWhileHeld(const std::vector<CLUSTER_RANGE>& ranges) {
  if (holdFrs_) clustersTakenHeld_.insert(clustersTakenHeld_.end(), ranges.begin(), ranges.end());
}

void NTFS_FILESYSTEM::InitFrsHeader(std::uint8_t* buffer, std::uint16_t flags, std::uint32_t record) const {
  std::memset(buffer, 0, frsSize_);
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(buffer);
  std::memcpy(h->magic, "FILE", 4);
  // Version 3.1 has the record number field; 3.0 and 1.2 do not, and their update sequence starts
  // at the older offset.
  const bool recordNumberField = majorVersion_ > 2 && minorVersion_ != 0;
  const std::uint16_t usaOffset = recordNumberField ? kUsaOffsetNew : kUsaOffsetOld;
  // One word for the sequence number and one for each sector: 3 for a 1024-byte record of two
  // sectors.
  const std::uint16_t usaCount = static_cast<std::uint16_t>(frsSectors_ + 1);
  h->usaOffset = usaOffset;
  h->usaCount = usaCount;
  h->sequenceNumber = 1;
  h->linkCount = 0;
  h->flags = flags;
  const std::uint16_t first = static_cast<std::uint16_t>(Round8(usaOffset + 2u * usaCount));
  h->firstAttributeOffset = first;
  // The eight bytes cover the end marker and its padding, so an empty record already counts them
  // as used.
  h->bytesInUse = first + 8u;
  h->bytesAllocated = frsSize_;
  if (recordNumberField) h->recordNumber = record;
  // The end marker: type all ones.
  std::memset(buffer + first, 0xFF, 4);
}

// Reads a resident value from the volume's own record. At most `size` bytes are copied, but
// `length` gets the full length of the value, so a caller can tell a cut or a short value.
ZKRESULT NTFS_FILESYSTEM::ReadVolumeValue(std::uint32_t type, std::uint8_t* buffer, std::uint32_t size,
                                          std::uint32_t* length) {
  NTFS_FRS* volume = nullptr;
  ZKRESULT r = OpenFrs(FRS_VOLUME, FRS_MODE_READ_IN_USE, &volume);
  if (r != ZK_OK) return r;
  NTFS_ATTRIBUTE* attribute = nullptr;
  r = volume->OpenAttribute(ATTR_MODE_RESIDENT, type, 0, nullptr, -1, &attribute);
  if (r == ZK_OK) {
    std::uint32_t valueLength = 0;
    const std::uint8_t* value = attribute->GetResidentValue(&valueLength);
    if (!value) r = ERR_NTFS_ATTRIBUTE_MISMATCH;
    else std::memcpy(buffer, value, valueLength < size ? valueLength : size);
    *length = valueLength;
    volume->CloseAttribute(attribute);
  }
  CloseFrs(volume);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::ReadVolumeInformation(std::uint8_t* buffer) {
  std::uint32_t length = 0;
  if (ZKRESULT r = ReadVolumeValue(ATTR_VOLUME_INFORMATION, buffer, sizeof(VOLUME_INFORMATION), &length)) return r;
  // A shorter value would leave part of the structure unfilled, so it is refused although the read
  // succeeded.
  return length < sizeof(VOLUME_INFORMATION) ? ERR_NTFS_ATTRIBUTE_DATA : ZK_OK;
}

// Takes the first empty slot. The table does not grow, which bounds how many different records can
// be open at a time.
ZKRESULT NTFS_FILESYSTEM::RegisterFrs(NTFS_FRS* frs) {
  for (NTFS_FRS*& slot : registry_) {
    if (!slot) {
      slot = frs;
      return ZK_OK;
    }
  }
  return ERR_NTFS_REGISTRY_FULL;
}

void NTFS_FILESYSTEM::UnregisterFrs(NTFS_FRS* frs) {
  for (NTFS_FRS*& slot : registry_)
    if (slot == frs) slot = nullptr;
}

// Keeps one object per open record: a second opening gets the same object with a higher use count,
// and its `mode` is then not looked at. Every successful call needs its own CloseFrs.
ZKRESULT NTFS_FILESYSTEM::OpenFrs(std::uint32_t record, std::uint32_t mode, NTFS_FRS** out) {
  *out = nullptr;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  for (NTFS_FRS* frs : registry_) {
    if (frs && frs->RecordNumber() == record) {
      ++frs->UseCount();
      *out = frs;
      return ZK_OK;
    }
  }
  auto* frs = new NTFS_FRS;
  if (!frs) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = frs->Open(this, record, mode)) {
    delete frs;
    return r;
  }
  frs->UseCount() = 1;
  *out = frs;
  return ZK_OK;
}

// Sets the caller's pointer to null in any case. The last user closes the record and deletes it
// even when Close fails, so the returned code is the sole sign of that failure.
ZKRESULT NTFS_FILESYSTEM::CloseFrs(NTFS_FRS*& frs) {
  if (!frs) return ERR_INVALID_PARAMETER;
  NTFS_FRS* record = frs;
  frs = nullptr;
  if (record->UseCount() > 1) {
    --record->UseCount();
    return ZK_OK;
  }
  const ZKRESULT r = record->Close();
  delete record;
  return r;
}

// ---- Label, serial, geometry ----

std::uint32_t NTFS_FILESYSTEM::GetSerialNumber() { return static_cast<std::uint32_t>(BootSector().serialNumber); }

// Gives the label in its stored 16-bit units, cut to the buffer and ended by a zero unit. `length`
// counts bytes.
ZKRESULT NTFS_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  std::uint8_t name[510];
  std::uint32_t valueLength = 0;
  ZKRESULT r = ReadVolumeValue(ATTR_VOLUME_NAME, name, sizeof(name), &valueLength);
  // A volume without a $VOLUME_NAME has no label.
  if (r == ERR_NTFS_NO_ATTRIBUTE) r = ZK_OK;
  if (r != ZK_OK) return r;
  std::uint32_t n = valueLength & ~1u;
  if (n > sizeof(name)) n = sizeof(name);
  std::memset(buffer, 0, length);
  std::memcpy(buffer, name, n < length ? n : length);
  if (length >= 2) {
    // The last whole unit of the buffer is cleared: bytes 8 and 9 for a length of 10 or 11.
    const std::uint32_t last = (length - 2) & ~1u;
    buffer[last] = 0;
    buffer[last + 1] = 0;
  }
  return ZK_OK;
}

// Writes the boot sector in memory to sector 0 and, where there is room behind the last cluster,
// to the partition's last sector. With 125 clusters of 8 sectors in a partition of 1003, that is
// sector 1002. Without such room the last sector is part of a cluster and is left alone.
ZKRESULT NTFS_FILESYSTEM::WriteBootSectors() {
  if (ZKRESULT r = WriteSectors(boot_, 0, 1)) return r;
  PI* pi = GetPI();
  if (pi && clusterCount_ * GetSectorsPerCluster() < pi->sectorCount) return WriteSectors(boot_, pi->sectorCount - 1, 1);
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::SetSerialNumber(std::uint32_t serial) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  // A serial of zero asks for a generated one. The change stays in boot_ even if the write after
  // it fails.
  reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_)->serialNumber = serial ? serial : GenerateSerialNumber();
  return WriteBootSectors();
}

ZKRESULT NTFS_FILESYSTEM::UpdateHiddenSectors() {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  PI* pi = GetPI();
  std::uint32_t hidden = pi->startSector;
  // For a logical drive the value is the length of one track and not the start sector, which
  // remains the fallback when no disk is known.
  if (pi->flags & PI_FLAG_LOGICAL) hidden = pi->disk ? pi->disk->sectorsPerTrack : hidden;
  reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_)->hiddenSectors = hidden;
  return WriteBootSectors();
}

ZKRESULT NTFS_FILESYSTEM::SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  auto* b = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
  // Unchanged values end here without a write to the boot sector or its copy.
  if (b->heads == heads && b->sectorsPerTrack == sectorsPerTrack) return ZK_OK;
  b->heads = heads;
  b->sectorsPerTrack = sectorsPerTrack;
  if (ZKRESULT r = WriteBootSectors()) return r;
  // Windows setup keeps a copy of the boot sector that it puts back: it gets the new geometry too.
  FILE_BASE* copy = nullptr;
  if (zkFileOpen(&copy, "\\$WIN_NT$.~BT\\BOOTSECT.DAT", FILE_READ_WRITE | FILE_ENGINE_IO | FILE_FLAG_SHARED, GetPI(), 0,
                 0) != ZK_OK)
    return ZK_OK;
  std::uint32_t written = 0;
  // A failed write to the copy is reported, although the boot sectors already hold the new
  // geometry.
  const ZKRESULT r = zkFileWrite(copy, boot_, sizeof(boot_), &written);
  zkFileClose(copy, 0, nullptr);
  return r;
}

