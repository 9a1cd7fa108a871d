// The check of a stored partition: its record and streams against each other, its bitmap against
// the one the partition's file system gives now, and every stored block against the disk's, apart
// from the fields a restore sets for the volume's new place.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/image_store.h"
#include "engine/operations/image_store_parts.h"
#include "engine/operations/restore_adjusted_fields.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"
#include "imagestore/part_store.h"

using namespace zk::imaging;

namespace {

constexpr std::uint32_t kVerifyingText = 479;
constexpr std::uint32_t kMaxVerifyBlocks = 10240;

// The stored bitmap and the disk's have the same bits set.
ZKRESULT CompareBitmaps(const Bitmap& stored, std::uint32_t storedBlocks, const Bitmap& disk, std::uint32_t used) {
  const std::uint32_t diskBlocks = MapBlockCount(&disk);
  const std::uint32_t diskUsed = diskBlocks ? disk.CountSet(0, diskBlocks - 1, 0xFFFFFFFF) : 0;
  if (diskUsed != used) {
    DbgPrint("Bitmaps not identical - different number of bits set (%lu of %lu blocks, the image %lu)\n", diskUsed, diskBlocks, used);
    return ERR_IMAGE_CORRUPT;
  }
  auto runEnd = [](const Bitmap& map, std::uint32_t first, std::uint32_t blocks) {
    const std::uint32_t end = map.GetNextClear(first);
    return end == BITMAP_NONE || end > blocks ? blocks : end;
  };
  std::uint32_t a = stored.GetNextSet(0), b = disk.GetNextSet(0);
  while (a != BITMAP_NONE && a < storedBlocks) {
    if (a != b) {
      DbgPrint("Bitmaps not identical at bit\n");
      return ERR_IMAGE_CORRUPT;
    }
    const std::uint32_t endA = runEnd(stored, a, storedBlocks), endB = runEnd(disk, b, diskBlocks);
    if (endA != endB) {
      DbgPrint("Bitmaps not identical at bit\n");
      return ERR_IMAGE_CORRUPT;
    }
    a = stored.GetNextSet(endA);
    b = disk.GetNextSet(endB);
  }
  if (b != BITMAP_NONE && b < diskBlocks) {
    DbgPrint("Bitmaps not identical at bit\n");
    return ERR_IMAGE_CORRUPT;
  }
  return ZK_OK;
}

class VerifyJob {
 public:
  VerifyJob(PI* pi, PartStore* store, std::uint32_t number, std::uint32_t flags)
      : pi_(pi), store_(store), number_(number), flags_(flags) {}

  ZKRESULT Run() {
    const ZKRESULT r = Steps();
    if (r != ZK_OK) {
      if (progress_) progress_->NotifyData(r);
      DbgPrint("Error occurred during image verification\n");
    }
    CleanUp();
    return r;
  }

 private:
  ZKRESULT Steps();
  ZKRESULT OpenStoredPartition();
  ZKRESULT CompareBlocks();
  ZKRESULT ReadDiskBlocks(std::uint8_t* out, std::uint32_t count);
  bool EqualApartFromAdjusted(std::uint64_t length);
  ZKRESULT CheckStreamOnly();
  void CleanUp() {
    store_->CloseDataStream();
    store_->ClosePartition();
    access_.Release();
    if (fs_) CloseFileSystem(fs_);
    delete progress_;
    progress_ = nullptr;
  }

  PI* pi_;
  PartStore* store_;
  std::uint32_t number_;
  std::uint32_t flags_;
  PROGRESS* progress_ = nullptr;
  FILESYSTEM* fs_ = nullptr;
  PartitionAccess access_;
  std::unique_ptr<Bitmap> stored_, disk_;
  EngineBuffer image_, disk_buffer_;
  std::uint32_t blockCount_ = 0, used_ = 0, sectorsPerBlock_ = 0, bytesPerBlock_ = 0, bufferBlocks_ = 0;
  std::uint32_t position_ = 0;  // the next stored block to read from the disk
  // The runs of blocks (first, count) in the buffers, in their order there.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
  std::vector<RESTORE_ADJUSTED_FIELD> adjusted_;
  bool adjustedKnown_ = false;
  std::uint64_t done_ = 0, total_ = 0;
};

ZKRESULT VerifyJob::Steps() {
  progress_ = new PROGRESS;
  if (!progress_) return ERR_OUT_OF_MEMORY;
  progress_->SetTextId(kVerifyingText);
  progress_->SetNextRange(5);
  DbgPrint("Verifying image number %d with partition starting at sector %d\n", number_, pi_ ? pi_->startSector : 0);
  if (number_ == 0) return ERR_INVALID_PARAMETER;
  if (!pi_) return CheckStreamOnly();
  // A NetWare partition's map of used sectors comes from its layout and volumes, which the engine
  // reads only with its NetWare support on: without it the partition cannot be compared, which is
  // not to say that it differs.
  if (pi_->fsCode == FS_NETWARE && !(theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)))
    return ERR_UNSUPPORTED_REQUEST;

  if (ZKRESULT r = OpenStoredPartition()) return r;
  if (ZKRESULT r = progress_->SetPercent(30)) return r;
  // A record that stores every block leaves nothing for a map to tell: each block is compared with
  // the partition's. The map the volume gives now would not do: an image of the partition's raw
  // bytes, or of a volume whose own map claims every cluster, stores blocks the volume's map may
  // count otherwise (or in other units) while the sectors are the same.
  if (used_ == blockCount_) {
    if (std::uint64_t{blockCount_} * sectorsPerBlock_ > pi_->sectorCount) {
      DbgPrint("The stored blocks reach past the partition's %lu sectors\n", pi_->sectorCount);
      return ERR_IMAGE_CORRUPT;
    }
    if (ZKRESULT r = progress_->SetPercent(100)) return r;
    return CompareBlocks();
  }

  // The bitmap of the partition as it is now, made the way the store made it.
  if (ZKRESULT r = OpenFileSystem(pi_, &fs_, 0, 0)) return r;
  if (ZKRESULT r = fs_->Init()) return r;
  Bitmap* now = nullptr;
  if (ZKRESULT r = MakeUsedBlockMap(fs_, flags_, &now)) return r;
  disk_.reset(now);
  CloseFileSystem(fs_);
  if (ZKRESULT r = progress_->SetPercent(90)) return r;
  if (ZKRESULT r = CompareBitmaps(*stored_, blockCount_, *disk_, used_)) return r;
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  return CompareBlocks();
}

ZKRESULT VerifyJob::OpenStoredPartition() {
  if (ZKRESULT r = store_->OpenPartition(number_ - 1)) return r;
  IMAGE_RECORD record;
  if (ZKRESULT r = ReadImageRecord(store_, &record)) return r;
  blockCount_ = record.blockCount;
  used_ = record.usedBlockCount;
  sectorsPerBlock_ = record.sectorsPerBlock;
  bytesPerBlock_ = record.BytesPerBlock();
  Bitmap* map = nullptr;
  if (ZKRESULT r = ReadImageBitmap(&map, blockCount_, store_)) return r;
  stored_.reset(map);
  if (stored_->CountSet(0, blockCount_ - 1, 0xFFFFFFFF) != used_) {
    DbgPrint("Image bitmap does not hold the used block count\n");
    return ERR_IMAGE_CORRUPT;
  }
  std::uint64_t length = 0;
  if (ZKRESULT r = store_->OpenUdataStream(&length)) return r;
  if (length != std::uint64_t{used_} * bytesPerBlock_) {
    DbgPrint("Image data stream is not as long as the used blocks\n");
    return ERR_IMAGE_CORRUPT;
  }
  return ZK_OK;
}

ZKRESULT VerifyJob::CompareBlocks() {
  bufferBlocks_ = std::min(GetImageBufferSize(pi_, store_, used_, bytesPerBlock_), kMaxVerifyBlocks);
  if (bufferBlocks_ == 0) return ERR_OUT_OF_MEMORY;
  const std::uint64_t bytes = std::uint64_t{bufferBlocks_} * bytesPerBlock_;
  if (ZKRESULT r = image_.Allocate(bytes)) return r;
  if (ZKRESULT r = disk_buffer_.Allocate(bytes)) return r;
  progress_->SetNextRange(100);
  if (ZKRESULT r = access_.Open(pi_)) return r;
  total_ = 2ull * used_;
  std::uint32_t remaining = used_;
  std::uint64_t offset = 0;  // of the buffers in the data stream
  while (remaining > 0) {
    const std::uint32_t count = std::min(bufferBlocks_, remaining);
    const std::uint64_t length = std::uint64_t{count} * bytesPerBlock_;
    std::uint64_t got = 0;
    if (ZKRESULT r = ReadStreamFully(store_, image_.Data(), length, &got)) return r;
    if (got != length) return ERR_IMAGE_READ;
    done_ += count;
    if (ZKRESULT r = progress_->SetPosition(done_, total_)) return r;
    if (ZKRESULT r = ReadDiskBlocks(disk_buffer_.Data(), count)) return r;
    done_ += count;
    if (ZKRESULT r = progress_->SetPosition(done_, total_)) return r;
    if (!adjustedKnown_) {
      // The fields a restore sets, found from the volume's head as the image stores it.
      adjustedKnown_ = true;
      if (!runs_.empty() && runs_.front().first == 0)
        adjusted_ = RestoreAdjustedFields(image_.Data(), std::uint64_t{runs_.front().second} * bytesPerBlock_,
                                          pi_->sectorCount);
    }
    if (std::memcmp(image_.Data(), disk_buffer_.Data(), length) != 0 && !EqualApartFromAdjusted(length)) {
      std::uint64_t at = 0;
      while (image_.Data()[at] == disk_buffer_.Data()[at]) ++at;
      DbgPrint("Blocks not identical at offset %d\n", static_cast<std::uint32_t>(offset + at));
      return ERR_IMAGE_CORRUPT;
    }
    offset += length;
    remaining -= count;
  }
  if (ZKRESULT r = progress_->Done()) return r;
  DbgPrint("Image Verification complete\n");
  return ZK_OK;
}

// The next `count` stored blocks from the disk, run by run along the stored bitmap; a run may go
// on into the next buffer.
ZKRESULT VerifyJob::ReadDiskBlocks(std::uint8_t* out, std::uint32_t count) {
  runs_.clear();
  while (count > 0) {
    const std::uint32_t first = stored_->GetNextSet(position_);
    if (first == BITMAP_NONE || first >= blockCount_) return ERR_IMAGE_CORRUPT;
    std::uint32_t end = stored_->GetNextClear(first);
    if (end == BITMAP_NONE || end > blockCount_) end = blockCount_;
    const std::uint32_t take = std::min(end - first, count);
    if (ZKRESULT r = zkLogRead(access_.Handle(), first * sectorsPerBlock_, out, take * sectorsPerBlock_)) return r;
    runs_.emplace_back(first, take);
    out += std::uint64_t{take} * bytesPerBlock_;
    count -= take;
    position_ = first + take;
  }
  return ZK_OK;
}

// Buffers that differ are equal still when they differ only in the fields a restore sets: those
// bits of the image's buffer take the disk's, and the rest is compared again. A FAT volume's total
// of sectors must be the same number, in whichever field each boot sector keeps it.
bool VerifyJob::EqualApartFromAdjusted(std::uint64_t length) {
  if (adjusted_.empty()) return false;
  std::uint8_t* image = image_.Data();
  const std::uint8_t* disk = disk_buffer_.Data();
  std::uint64_t at = 0;  // of the run in the buffers
  for (const auto& [first, count] : runs_) {
    const std::uint64_t from = std::uint64_t{first} * bytesPerBlock_, to = from + std::uint64_t{count} * bytesPerBlock_;
    if (from == 0 && to >= 512 && !SameFatTotal(image + at, disk + at)) return false;
    for (const RESTORE_ADJUSTED_FIELD& f : adjusted_) {
      const std::uint64_t a = std::max(f.byte, from), b = std::min(f.byte + f.length, to);
      // A field with its one restored value counts as adjusted only where the disk holds that value.
      if (f.value && (a != f.byte || b != f.byte + f.length ||
                      std::memcmp(disk + at + (a - from), f.value, f.length) != 0))
        continue;
      for (std::uint64_t x = a; x < b; ++x) {
        std::uint8_t& i = image[at + x - from];
        i = static_cast<std::uint8_t>((i & ~f.mask) | (disk[at + x - from] & f.mask));
      }
    }
    at += to - from;
  }
  return std::memcmp(image, disk, length) == 0;
}

// An item without a partition (a NetWare volume): what the image says of itself must hold
// together, and its data must read back whole; there is no disk side to compare with.
ZKRESULT VerifyJob::CheckStreamOnly() {
  DbgPrint("Image number %d has no partition to compare; its record and data are checked alone\n", number_);
  if (ZKRESULT r = store_->OpenPartition(number_ - 1)) return r;
  blockCount_ = store_->GetBlockCount();
  used_ = store_->GetUsedBlockCount();
  sectorsPerBlock_ = store_->GetSectorsPerBlock();
  const std::uint32_t sectorSize = store_->GetSectorSize();
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * sectorSize;
  if (blockCount_ == 0 || used_ > blockCount_ || blockBytes == 0 || blockBytes > 0x2000000) return ERR_IMAGE_CORRUPT;
  bytesPerBlock_ = static_cast<std::uint32_t>(blockBytes);
  Bitmap* map = nullptr;
  if (ZKRESULT r = ReadImageBitmap(&map, blockCount_, store_)) return r;
  stored_.reset(map);
  if (stored_->CountSet(0, blockCount_ - 1, 0xFFFFFFFF) != used_) return ERR_IMAGE_CORRUPT;
  std::uint64_t length = 0;
  if (ZKRESULT r = store_->OpenUdataStream(&length)) return r;
  if (length != std::uint64_t{used_} * bytesPerBlock_) return ERR_IMAGE_CORRUPT;
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  progress_->SetNextRange(100);
  bufferBlocks_ = std::min(GetImageBufferSize(nullptr, store_, used_, bytesPerBlock_), kMaxVerifyBlocks);
  if (bufferBlocks_ == 0) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = image_.Allocate(std::uint64_t{bufferBlocks_} * bytesPerBlock_)) return r;
  for (std::uint32_t remaining = used_; remaining > 0;) {
    const std::uint32_t count = std::min(bufferBlocks_, remaining);
    const std::uint64_t bytes = std::uint64_t{count} * bytesPerBlock_;
    std::uint64_t got = 0;
    if (ZKRESULT r = ReadStreamFully(store_, image_.Data(), bytes, &got)) return r;
    if (got != bytes) return ERR_IMAGE_READ;
    remaining -= count;
    if (ZKRESULT r = progress_->SetPosition(used_ - remaining, used_)) return r;
  }
  if (ZKRESULT r = progress_->Done()) return r;
  DbgPrint("Image Verification complete\n");
  return ZK_OK;
}

}  // namespace

ZKRESULT VerifyImage(PI* pi, PartStore* store, std::uint32_t number, std::uint32_t flags) {
  if (!store) return ERR_INVALID_PARAMETER;
  VerifyJob job(pi, store, number, flags);
  return job.Run();
}
