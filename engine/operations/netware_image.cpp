/*
 * Saves a NetWare volume as one partition record of an image and builds such a record back into
 * free disk space as a volume of one segment. Storing takes the volume from the volume manager,
 * checks it, counts the used blocks in its bitmap, and writes the record, the bitmap and then the
 * blocks. Restoring runs as one job object whose steps share its members and depend on their
 * order: check the record, measure the room, make the partition, copy, finish. Restored blocks
 * find their place only through the bitmap, so bitmap and data are walked in step. Both directions
 * end in a clean-up that removes a failed result.
 */
#include "engine/operations/netware_image.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_structures.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "engine/fs/netware/nw_volume_names.h"
#include "engine/operations/engine_services_interface.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/image_store.h"
#include "engine/operations/image_store_parts.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/endian.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "imagestore/part_store.h"

using namespace zk::imaging;

namespace {

inline constexpr std::uint32_t kMsgStoringVolume = 439;
inline constexpr std::uint32_t kNwPartitionType = 0x65;
inline constexpr std::uint32_t kPartFlagVolume = 0x10;
// Set on the record when kNwStoreAllocated was not asked for; NW_RESTORE::Finish reads it to
// decide whether deleted directory entries must be purged.
inline constexpr std::uint32_t kPartFlagLiveOnly = 0x20;

// Lets CopyUsedBlocks read from a volume through the general block source interface. It only
// borrows the volume, so it must be gone before the volume is released.
class VolumeBlocks : public IMAGE_BLOCK_SOURCE {
 public:
  explicit VolumeBlocks(NWVolume* volume) : volume_(volume) {}
  ZKRESULT ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) override {
    return volume_->readBlocks(first, count, buffer);
  }

 private:
  NWVolume* volume_;
};

}  // namespace

// One result code runs through the whole function: each step that can fail is entered only while r
// is ZK_OK, so a failure falls through to the shared clean-up at the end instead of returning
// early.
ZKRESULT StoreNetWareVolume(PartStore* store, const char* name, std::uint32_t flags) {
  DbgPrint("\nStoreNetWareVolume (%s)\n", name);
  std::unique_ptr<PROGRESS> progress(new (std::nothrow) PROGRESS);
  if (!progress) return ERR_OUT_OF_MEMORY;
  progress->SetTextId(kMsgStoringVolume);
  progress->SetRange(0, 1);
  NWVolume* volume = nullptr;
  Bitmap* map = nullptr;
  // Stays -1 until a record has been added; the clean-up closes or deletes a record only when this
  // is 0 or more.
  int index = -1;
  ZKRESULT r = NwVolMgr::getVolume(name, kNwLocalHost, &volume);
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) r = volume->check(theErrorMgr);
  if (r == ZK_OK) {
    progress->SetRange(1, 4);
    // The second argument is true when only live blocks are wanted, that is, when
    // kNwStoreAllocated is absent. The bitmap belongs to this function and is deleted at the end.
    r = volume->getBlockBitmap(&map, (flags & kNwStoreAllocated) == 0);
  }
  std::uint32_t used = 0;
  // This line also runs after a failed lookup, when volume may still be null; the count is then 0.
  const std::uint32_t blocks = volume ? volume->getBlocksInVolume() : 0;
  if (r == ZK_OK) {
    for (std::uint32_t b = 0; b < blocks; ++b) used += map->IsSet(b);
    r = progress->SetPercent(30);
  }
  std::uint32_t bufferBlocks = 0;
  if (r == ZK_OK) {
    // The buffer is sized before the record is added, so running out of memory here leaves the
    // image without a new partition.
    const std::uint32_t asked = GetImageBufferSize(nullptr, store, used, volume->getBytesPerBlock());
    bufferBlocks = TransferBufferBlocks(asked, volume->getBytesPerBlock());
    if (asked == 0 || bufferBlocks == 0) r = ERR_OUT_OF_MEMORY;
  }
  // A failed AddPartition must not leave an index behind, or the clean-up would close and delete a
  // record that was not made.
  if (r == ZK_OK && (r = store->AddPartition(&index)) != ZK_OK) index = -1;
  if (r == ZK_OK) {
    const std::uint32_t spb = volume->getSectorsPerBlock();
    store->SetFileSystemType(FS_NETWARE);
    store->SetSectorSize(512);
    store->SetTotalSectors(spb * blocks);
    store->SetDriveLetter('*');
    store->SetPartitionType(kNwPartitionType);
    store->SetTableIndex(0);
    store->SetPartFlags(PART_FLAG_PRIMARY | kPartFlagVolume | ((flags & kNwStoreAllocated) ? 0 : kPartFlagLiveOnly));
    // Both marks get the number of the last block: a volume of 1000 blocks gives 999.
    store->SetBitmapMark1(blocks - 1);
    store->SetBitmapMark2(blocks - 1);
    store->SetNetWareBlockShift(volume->getBlockShift());
    store->SetNetWareBlockCount(blocks);
    store->SetNetWareFirstFatBlock(volume->getFirstFatBlock());
    store->SetNetWareMirrorFatBlock(volume->getMirrorFatBlock());
    store->SetNetWareFirstDirBlock(volume->getFirstDirBlock());
    store->SetNetWareMirrorDirBlock(volume->getMirrorDirBlock());
    store->SetNetWareEntryByte23(volume->getEntryByte23());
    r = progress->SetPercent(50);
    if (r == ZK_OK) r = WriteImageBitmap(map, store);
    // These setters run even if writing the bitmap failed; that does no harm, because the failed
    // record is deleted below.
    store->SetSectorsPerBlock(spb);
    store->SetBlockCount(blocks);
    store->SetUsedBlockCount(used);
    if (r == ZK_OK) r = progress->SetPercent(90);
    // Used blocks are counted among the same blocks, so used cannot exceed blocks and this comes
    // out as the size of the whole volume.
    store->SetMinimumSectors(std::max(spb * blocks, spb * used));
    store->SetPartLabel(volume->getName());
  }
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) {
    progress->SetNextRange(100);
    r = store->CreateUdataStream();
  }
  if (r == ZK_OK) {
    // The source and the copy description live only in this scope, while the volume, the bitmap
    // and the progress object they point to are still held.
    VolumeBlocks source(volume);
    USED_BLOCK_COPY copy;
    copy.map = map;
    copy.blockCount = blocks;
    copy.usedBlocks = used;
    copy.bytesPerBlock = volume->getBytesPerBlock();
    copy.sectorsPerBlock = volume->getSectorsPerBlock();
    copy.bufferBlocks = bufferBlocks;
    copy.source = &source;
    copy.store = store;
    copy.flags = flags;
    copy.progress = progress.get();
    r = CopyUsedBlocks(copy);
    if (r == ZK_OK) r = store->CloseDataStream();
  }
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) r = progress->Done();
  if (r != ZK_OK) progress->NotifyData(r);
  // The record is closed on success and failure alike, and before a failed one is deleted.
  if (index >= 0) store->ClosePartition();
  if (r != ZK_OK && index >= 0) store->DeletePartition(static_cast<std::uint32_t>(index));
  delete map;
  if (volume) NwVolMgr::releaseVolume(&volume);
  if (r != ZK_OK) DbgPrint("StoreNetWareVolume (%s) failed with error code %lu.\n", name, r);
  return r;
}

// The hot-fix area is sized from the table area plus the volume, counted in units of 8 sectors,
// and the answer is turned back into sectors. The unit count is capped at 32 bits before the cast,
// so a huge volume cannot wrap round to a small area.
std::uint64_t NetWareRestoreSectors(std::uint64_t volumeSectors, std::uint32_t* areaSize) {
  std::uint64_t need = std::uint64_t{kNwVdtAreaSectors} + volumeSectors;
  const std::uint32_t area =
      nwDefaultRedirAreaSize(static_cast<std::uint32_t>(std::min<std::uint64_t>(need / 8, 0xFFFFFFFF))) * 8;
  if (areaSize) *areaSize = area;
  return need + area;
}

namespace {

// Longest span, in volume blocks, of one merged write in WriteChunk, and also the size of the
// scratch buffer. The two must stay equal, or a merged window could run past the buffer.
inline constexpr std::uint32_t kWindowBlocks = 500;
inline constexpr std::uint32_t kVerifyingTargetText = 478;
inline constexpr std::uint32_t kNwSectorsPerHotfixBlock = 8;
// Partition type the table shows from Create until the last step of Finish puts the stored type in
// its place.
inline constexpr std::uint8_t kVolumeInProgress = 0x3C;

// One restore, used once: Run goes through the steps and then cleans up. What a step opens stays
// in the members, so any step can simply return an error and leave the release to CleanUp.
class NW_RESTORE {
 public:
  NW_RESTORE(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags)
      : freeSpace_(freeSpace), disk_(freeSpace->disk), store_(store), number_(number), flags_(flags) {}
  ZKRESULT Run() {
    const ZKRESULT r = Steps();
    CleanUp(r);
    return r;
  }

 private:
  ZKRESULT Steps();
  ZKRESULT ReadRecord();
  // Passes the empty range 0 to 0, so no partition of the target disk is left out of the search
  // for the name.
  ZKRESULT CheckName();
  ZKRESULT Place();
  ZKRESULT Create();
  ZKRESULT TestTarget();
  ZKRESULT Copy();
  ZKRESULT ReadBlocks(std::uint8_t* into, std::uint32_t count);
  ZKRESULT WriteChunk(const std::uint8_t* from, std::uint32_t count);
  ZKRESULT Finish();
  void CleanUp(ZKRESULT result);
  ZKRESULT Position() { return progress_->SetPosition(done_, total_); }

  PI* freeSpace_;
  DRIVE_INFO* disk_;
  PartStore* store_;
  std::uint32_t number_, flags_;
  bool verify_ = false;
  IMAGE_RECORD rec_;
  std::uint32_t shift_ = 0, fatBlock_ = 0, mirrorFatBlock_ = 0, dirBlock_ = 0, mirrorDirBlock_ = 0, byte23_ = 0;
  char name_[16] = {};
  std::unique_ptr<Bitmap> map_;
  std::uint32_t bpb_ = 0, spb_ = 0;
  std::uint32_t start_ = 0, need_ = 0, area_ = 0;
  std::unique_ptr<PROGRESS> progress_;
  // Once set, this marks a partition that CleanUp deletes if the restore fails.
  PI* created_ = nullptr;
  bool marked_ = false;
  FILESYSTEM* fs_ = nullptr;
  NWVolume* volume_ = nullptr;
  NWDir* dir_ = nullptr;
  EngineBuffer buffer_, scratch_;
  // next_ is the volume block where the next write goes on searching; it carries over from one
  // buffer load to the next. runCap_ limits a single run, and its starting value means no limit.
  std::uint32_t bufferBlocks_ = 0, runCap_ = 0xFFFFFFFF, next_ = 0;
  // Progress in blocks: total_ is twice the used blocks, because each block counts once when read
  // and once when written.
  std::uint64_t done_ = 0, total_ = 0;
};

ZKRESULT NW_RESTORE::Steps() {
  progress_.reset(new (std::nothrow) PROGRESS);
  if (!progress_) return ERR_OUT_OF_MEMORY;
  progress_->SetTextId(kMsgStoringVolume);
  progress_->SetRange(0, 3);
  verify_ = SwitchIsSet(SW_RAV);
  // Everything the image says is checked, and the room measured, before the disk changes.
  if (ZKRESULT r = ReadRecord()) return r;
  if (ZKRESULT r = CheckName()) return r;
  if (ZKRESULT r = Place()) return r;
  if (ZKRESULT r = Create()) return r;
  if (ZKRESULT r = progress_->SetPercent(95)) return r;
  // Worked out in 64 bits before the cast. With 1000 blocks of 8 sectors and 300 of them used,
  // 2400 sectors are used and 5600 free.
  const std::uint64_t used = std::uint64_t{rec_.usedBlockCount} * spb_;
  created_->usedSectors = static_cast<std::uint32_t>(used);
  created_->freeSectors = static_cast<std::uint32_t>(std::uint64_t{rec_.blockCount} * spb_ - used);
  created_->driveLetter = '*';
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  // The test needs the partition's sector range and the segment's start, so it can only follow
  // Create; it comes before Copy so that a bad target is refused before any block is written.
  if (flags_ & kNwRestoreTestSectors)
    if (ZKRESULT r = TestTarget()) return r;
  if (ZKRESULT r = Copy()) return r;
  return Finish();
}

ZKRESULT NW_RESTORE::ReadRecord() {
  // The caller counts records from 1, the store from 0.
  if (ZKRESULT r = store_->OpenPartition(number_ - 1)) return r;
  if (ZKRESULT r = ReadImageRecord(store_, &rec_)) return r;
  shift_ = store_->GetNetWareBlockShift();
  fatBlock_ = store_->GetNetWareFirstFatBlock();
  mirrorFatBlock_ = store_->GetNetWareMirrorFatBlock();
  dirBlock_ = store_->GetNetWareFirstDirBlock();
  mirrorDirBlock_ = store_->GetNetWareMirrorDirBlock();
  byte23_ = store_->GetNetWareEntryByte23();
  char label[101] = {};
  store_->GetPartLabel(label, sizeof label);
  const std::size_t nameLength = strnlen(label, sizeof label);
  // name_ starts zeroed and gets at most 15 bytes, so it is always terminated. A longer label is
  // cut here but then refused by the length check below.
  std::memcpy(name_, label, std::min<std::size_t>(nameLength, 15));
  // A record that is no whole volume of one block size describes nothing this restore can build.
  const bool netwareType = rec_.partitionType == 0x65 || rec_.partitionType == 0x64 || rec_.partitionType == 0x51 ||
                           rec_.partitionType == 0x3D;
  // A shift of 3 to 7 means blocks of 8 to 128 sectors. The block count is multiplied in 64 bits
  // so that a wrapped product cannot match the total, the four FAT and directory blocks must lie
  // inside the volume, and byte23_ must fit the single byte Create stores it in.
  const bool volume = rec_.fileSystemType == FS_NETWARE && netwareType && (rec_.partFlags & kPartFlagVolume) && shift_ >= 3 &&
                      shift_ <= 7 && rec_.sectorsPerBlock == (1u << shift_) &&
                      store_->GetNetWareBlockCount() == rec_.blockCount &&
                      std::uint64_t{rec_.blockCount} * rec_.sectorsPerBlock == rec_.totalSectors &&
                      fatBlock_ < rec_.blockCount && mirrorFatBlock_ < rec_.blockCount &&
                      dirBlock_ < rec_.blockCount && mirrorDirBlock_ < rec_.blockCount && byte23_ <= 0xFF &&
                      nameLength >= 1 && nameLength <= 15;
  if (!volume) {
    DbgPrint("RetrieveNetWareVolumes: stored partition %lu is no NetWare volume record\n", number_);
    return ERR_IMAGE_CORRUPT;
  }
  spb_ = rec_.sectorsPerBlock;
  bpb_ = rec_.BytesPerBlock();
  if (ZKRESULT r = progress_->SetPercent(10)) return r;
  Bitmap* map = nullptr;
  if (ZKRESULT r = OpenStoredBlocks(store_, rec_, &map, "RetrieveNetWareVolumes")) return r;
  // From here map_ owns the bitmap; TestTarget and WriteChunk both read it.
  map_.reset(map);
  return progress_->SetPercent(85);
}

// A volume is known by its name on its host: a second volume of a name the target's host has
// already would leave that name naming two volumes.
ZKRESULT NW_RESTORE::CheckName() { return CheckNetWareVolumeName(name_, disk_, 0, 0); }

// The partition: table area, volume and hot-fix area, from the free space's start (past the first
// track) to a cylinder boundary; a logical one has its table's track before it.
ZKRESULT NW_RESTORE::Place() {
  const std::uint32_t track = PlacementTrack(disk_);
  const std::uint32_t cylinder = PlacementCylinder(disk_);
  // A cylinder of 0 would divide by zero in the remainder below.
  if (track == 0 || cylinder == 0) return ERR_INVALID_PARAMETER;
  start_ = freeSpace_->startSector;
  std::uint64_t avail = freeSpace_->sectorCount;
  std::uint64_t need = NetWareRestoreSectors(rec_.totalSectors, &area_);
  // A logical partition takes one more track, for the table in front of it.
  if (freeSpace_->flags & PI_FLAG_LOGICAL) need += track;
  // Skipping to the end of the first track costs free room too: with a track of 63, a start at 0
  // and 10000 free sectors, the start becomes 63 and 9937 sectors are left.
  if (start_ < track) {
    const std::uint32_t skip = track - start_;
    start_ = track;
    avail = avail > skip ? avail - skip : 0;
  }
  // Sectors from the start to the next cylinder boundary. With cylinders of 16065 sectors and a
  // start at 63 this is 16002; a start on a boundary gives a whole cylinder, never 0.
  const std::uint32_t toBoundary = cylinder - start_ % cylinder;
  if (need > 0xFFFFFFFFu) need = 0xFFFFFFFFu;
  need_ = RoundToUnit(toBoundary, cylinder, static_cast<std::uint32_t>(need), ROUND_UP);
  // If rounding gives less than the need, the unrounded need is kept, so the comparison with the
  // free room never passes on too small a size.
  if (need_ < need) need_ = static_cast<std::uint32_t>(need);
  DbgPrint("RetrieveNetWareVolumes: %lu sectors stored, %lu needed, %lu free at sector %lu\n", rec_.totalSectors,
           need_, static_cast<std::uint32_t>(avail), start_);
  if (need_ > avail) return ERR_TARGET_TOO_SMALL;
  return ZK_OK;
}

ZKRESULT NW_RESTORE::Create() {
  {
    enops::DISK_LOCK lock(disk_);
    if (lock.Result() != ZK_OK) return lock.Result();
    const auto slot = static_cast<std::uint8_t>(rec_.tableIndex);
    if (ZKRESULT r = zkCreatePartition(disk_, static_cast<std::uint8_t>(rec_.partitionType), start_, need_, slot, true))
      return r;
    // The new partition takes sectors from the free space, so those records are rebuilt before it
    // is looked up. After this point the job works with created_ and disk_, not with freeSpace_.
    DropFreeSpacePis(disk_);
    BuildFreeSpacePis(disk_);
    created_ = FindPi(disk_->firstPi, start_, 0xFFFFFFFF, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
    if (!created_) return ERR_RESTORED_PARTITION_NOT_FOUND;
    // Until every block is written, the table says the partition is work under way: a restore cut
    // short leaves no partition that is taken for a whole volume.
    created_->fsCode = FS_NETWARE;
    if (ZKRESULT r = SetPartitionType(created_, kVolumeInProgress, FS_NETWARE)) return r;
    marked_ = true;
  }
  // The volume definition: one segment holding the whole volume, right after the table copies.
  std::uint8_t image[kNwSectorSize] = {};
  std::memcpy(image, kNwVdtText, 16);
  zk::StoreLE32(image + 16, 1);
  SegStruct entry{};
  // ReadRecord has limited the name to 1 to 15 characters, so the length fits its byte.
  entry.nameLength = static_cast<std::uint8_t>(std::strlen(name_));
  std::memcpy(entry.name, name_, entry.nameLength);
  entry.blockShift = static_cast<std::uint8_t>(shift_);
  entry.segmentsInVolume = 1;
  entry.segmentNumber = 0;
  entry.byte23 = static_cast<std::uint8_t>(byte23_);
  // The same table area size that NetWareRestoreSectors puts before the volume, so the room
  // measured in Place matches this layout.
  entry.startingDiskSector = kNwVdtAreaSectors;
  // Equals the record's total sectors, as ReadRecord has checked: 1000 blocks with a shift of 3
  // make 8000 sectors.
  entry.sectorsInSegment = rec_.blockCount << shift_;
  entry.blocksInVolume = rec_.blockCount;
  entry.firstVolumeBlock = 0;
  entry.fatBlock = fatBlock_;
  entry.mirrorFatBlock = mirrorFatBlock_;
  entry.directoryBlock = dirBlock_;
  entry.mirrorDirectoryBlock = mirrorDirBlock_;
  std::memcpy(image + offsetof(NW_VDT, entries), &entry, sizeof entry);
  if (ZKRESULT r = OpenFileSystem(created_, &fs_, 0, 0)) return r;
  // On a mismatch fs_ stays set, and CleanUp closes it.
  auto* part = dynamic_cast<NETWPART_VOLUME*>(fs_);
  if (!part) return ERR_NW_UNEXPECTED_PI;
  if (ZKRESULT r = part->initializeNew(kNwSectorsPerHotfixBlock, image, &area_)) return r;
  if (!created_->si) return ERR_NW_NO_SEGMENT_FOUND;
  return NwVolMgr::getVolumeForSegment(&volume_, created_->si, created_->serial, false);
}

// Reads the whole new partition; a bad sector under a used volume block ends the restore.
ZKRESULT NW_RESTORE::TestTarget() {
  BAD_SECT_LIST bad;
  SECTOR_TEST_RANGE range;
  range.disk = disk_;
  range.startSector = created_->startSector;
  range.sectorCount = created_->sectorCount;
  if (ZKRESULT r = bad.TestSects(range, 0, created_->sectorCount, kVerifyingTargetText, 0xFFFFFFFF)) return r;
  // Create made a single segment, so the first one holds the whole volume and its start is the
  // start of block 0.
  const NetW_Segment* s = volume_->getSegments();
  const std::uint64_t first = s->getAbsoluteStartSector();
  for (std::uint32_t i = 0; i < bad.GetCount(); ++i) {
    const std::uint64_t sector = bad.GetSectors()[i];
    // Bad sectors outside the volume's blocks, such as in the table or hot-fix area, do not end
    // the restore.
    if (sector < first || sector >= first + std::uint64_t{rec_.blockCount} * spb_) continue;
    // With the volume at sector 1000 and 8 sectors per block, bad sector 1017 lies in block 17 / 8
    // = 2; it matters only if block 2 is to receive data.
    if (map_->IsSet(static_cast<std::uint32_t>((sector - first) / spb_))) return ERR_BAD_SECTORS_UNDER_DATA;
  }
  return ZK_OK;
}

ZKRESULT NW_RESTORE::ReadBlocks(std::uint8_t* into, std::uint32_t count) {
  return ReadDataBlocks(store_, into, count, bpb_, (flags_ & kNwRestoreFineProgress) != 0, total_, &done_, progress_.get());
}

// Writes `count` used blocks from the buffer, run by run from the used block at or after next_; runs
// shorter than the window with others close behind go out as one write with the gaps zeroed.
ZKRESULT NW_RESTORE::WriteChunk(const std::uint8_t* from, std::uint32_t count) {
  const Bitmap& map = *map_;
  const std::uint32_t stop = rec_.blockCount;
  std::uint32_t left = count;
  while (left > 0) {
    const std::uint32_t first = next_ < stop ? map.GetNextSet(next_) : BITMAP_NONE;
    // Data is left but the bitmap has no used block for it, so the two do not belong together.
    if (first == BITMAP_NONE || first >= stop) return ERR_IMAGE_CORRUPT;
    std::uint32_t end = map.GetNextClear(first);
    if (end == BITMAP_NONE || end > stop) end = stop;
    // A run may be longer than the data at hand: with 900 used blocks in a row and 300 left in the
    // buffer, 300 are written, and the next load goes on in the middle of the run.
    const std::uint32_t run = std::min({end - first, runCap_, left});
    end = first + run;
    // taken counts the blocks consumed from the buffer, while windowEnd also spans the gaps; the
    // two differ as soon as a second run joins.
    std::uint32_t windowEnd = end, taken = run;
    if (run < kWindowBlocks && run < left && run < runCap_) {
      const std::uint64_t limit = std::uint64_t{first} + kWindowBlocks;
      for (;;) {
        const std::uint32_t f = windowEnd < stop ? map.GetNextSet(windowEnd) : BITMAP_NONE;
        if (f == BITMAP_NONE || f >= stop || f >= limit) break;
        std::uint32_t e = map.GetNextClear(f);
        if (e == BITMAP_NONE || e > stop) e = stop;
        // Only whole runs join the window. One that would pass the limit or needs more data than
        // is left waits for the next turn of the outer loop.
        if (e > limit || taken + (e - f) > left) break;
        windowEnd = e;
        taken += e - f;
      }
    }
    // Nothing was joined, so the run goes straight from the transfer buffer without a copy.
    if (windowEnd == end) {
      if (ZKRESULT r = volume_->writeBlocks(first, run, from, verify_)) return r;
      from += std::uint64_t{run} * bpb_;
    } else {
      if (!scratch_)
        if (ZKRESULT r = scratch_.Allocate(std::size_t{kWindowBlocks} * bpb_)) return r;
      std::uint8_t* out = scratch_.Data();
      // Spreads the packed data to its block positions. For used blocks 10 to 14 and 20 to 29, 15
      // blocks are taken and 20 written, with blocks 15 to 19 zeroed between them.
      for (std::uint32_t b = first; b < windowEnd;) {
        std::uint32_t e = map.GetNextClear(b);
        if (e == BITMAP_NONE || e > windowEnd) e = windowEnd;
        const std::uint64_t n = std::uint64_t{e - b} * bpb_;
        std::memcpy(out + std::uint64_t{b - first} * bpb_, from, n);
        from += n;
        std::uint32_t f = e < windowEnd ? map.GetNextSet(e) : windowEnd;
        if (f == BITMAP_NONE || f > windowEnd) f = windowEnd;
        // Without this, the gap would carry what an earlier window left in the scratch buffer. The
        // window ends with a used run, so the last gap is empty.
        std::memset(out + std::uint64_t{e - first} * bpb_, 0, std::uint64_t{f - e} * bpb_);
        b = f;
      }
      if (ZKRESULT r = volume_->writeBlocks(first, windowEnd - first, out, verify_)) return r;
    }
    left -= taken;
    // Moves on only after the write has succeeded, and past the joined runs as well.
    next_ = windowEnd;
    done_ += taken;
    if (ZKRESULT r = Position()) return r;
  }
  return ZK_OK;
}

ZKRESULT NW_RESTORE::Copy() {
  const std::uint32_t asked = GetImageBufferSize(created_, store_, rec_.usedBlockCount, bpb_);
  bufferBlocks_ = asked ? TransferBufferBlocks(asked, bpb_) : 0;
  if (bufferBlocks_ == 0) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = buffer_.Allocate(std::uint64_t{bufferBlocks_} * bpb_)) return r;
  total_ = 2ull * rec_.usedBlockCount;
  // The cap is 1 % of the total but at least 1000 blocks: 1000000 used blocks give 20000, while
  // 30000 would give 600 and so get 1000. It therefore stays above kWindowBlocks and does not stop
  // short runs from being joined.
  if (flags_ & kNwRestoreFineProgress)
    runCap_ = std::max<std::uint32_t>(1000, static_cast<std::uint32_t>(static_cast<double>(total_) * 0.01));
  progress_->SetNextRange(98);
  // A record without used blocks skips the loop and counts as copied.
  for (std::uint32_t remaining = rec_.usedBlockCount; remaining > 0;) {
    const std::uint32_t count = std::min(remaining, bufferBlocks_);
    if (ZKRESULT r = ReadBlocks(buffer_.Data(), count)) return r;
    if (ZKRESULT r = WriteChunk(buffer_.Data(), count)) return r;
    remaining -= count;
  }
  return ZK_OK;
}

ZKRESULT NW_RESTORE::Finish() {
  buffer_.Allocate(0);
  progress_->SetNextRange(100);
  // Only the blocks of live files were stored: the chains of deleted entries lead nowhere now.
  if (rec_.partFlags & kPartFlagLiveOnly) {
    // If a step fails before releaseDir, dir_ stays set and CleanUp gives it back.
    if (ZKRESULT r = volume_->getDir(&dir_)) return r;
    bool purged = false;
    if (ZKRESULT r = dir_->purgeEntries(&purged)) return r;
    if (purged)
      if (ZKRESULT r = dir_->write()) return r;
    volume_->releaseDir(&dir_);
  }
  if (ZKRESULT r = progress_->SetPercent(20)) return r;
  if (ZKRESULT r = volume_->check(theErrorMgr)) return r;
  if (ZKRESULT r = progress_->SetPercent(50)) return r;
  // The volume is one segment now: its FAT blocks go to the places a volume of one segment has
  // them, and the data blocks standing there move away.
  if (ZKRESULT r = volume_->relocateSegmentBlocks(0, nullptr, nullptr)) return r;
  if (ZKRESULT r = progress_->SetPercent(70)) return r;
  // The volume and the file system are let go before the partition's type changes under them.
  NwVolMgr::releaseVolume(&volume_);
  CloseFileSystem(fs_);
  // CleanUp closes whatever fs_ still points to, so it must be null once closed here.
  fs_ = nullptr;
  {
    enops::DISK_LOCK lock(disk_);
    if (lock.Result() != ZK_OK) return lock.Result();
    // The stored type goes in only after the copy, the check and the relocation have all
    // succeeded.
    if (ZKRESULT r = SetPartitionType(created_, static_cast<std::uint8_t>(rec_.partitionType), FS_NETWARE)) return r;
    marked_ = false;
    DropFreeSpacePis(disk_);
    BuildFreeSpacePis(disk_);
  }
  ResetLegalOps();
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  return progress_->Done();
}

// Runs after success too, when it mainly closes the data stream. The order goes from the inside
// out: directory, volume, file system, and only then the partition they stand on.
void NW_RESTORE::CleanUp(ZKRESULT result) {
  if (result != ZK_OK && progress_) progress_->NotifyData(result);
  if (dir_ && volume_) volume_->releaseDir(&dir_);
  if (volume_) NwVolMgr::releaseVolume(&volume_);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  store_->CloseDataStream();
  // A failed restore leaves the free space as it found it.
  if (result != ZK_OK && created_) {
    enops::DISK_LOCK lock(disk_);
    // A failed deletion is only logged; the caller still gets the error that ended the restore.
    if (ZKRESULT r = zkDeletePartition(&created_, true))
      DbgPrint("RetrieveNetWareVolumes: the partition it made could not be deleted (%lu)\n", r);
    DropFreeSpacePis(disk_);
    BuildFreeSpacePis(disk_);
    ResetLegalOps();
  }
}

}  // namespace

ZKRESULT CheckNetWareVolumeName(const char* name, const DRIVE_INFO* disk, std::uint64_t goingStart,
                                std::uint64_t goingEnd) {
  if (!name || !disk) return ERR_INVALID_PARAMETER;
  // The lookup answers with the partition that holds the name, which the log line then reports.
  if (const PI* holder = nwFindVolumeOnHost(name, disk, goingStart, goingEnd)) {
    DbgPrint("NetWare volume %s exists on the target's host already (disk %lu, partition at sector %lu); a second "
             "one of that name is not made\n",
             name, holder->disk ? std::uint32_t{holder->disk->diskNumber} : 0u, holder->startSector);
    return ERR_NW_VOLUME_NAME_TAKEN;
  }
  return ZK_OK;
}

ZKRESULT RetrieveNetWareVolumes(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags) {
  // Number 0 is refused because ReadRecord subtracts 1 from it, which would wrap round.
  if (!freeSpace || !store || !freeSpace->disk || number == 0) return ERR_INVALID_PARAMETER;
  DbgPrint("\nRetrieveNetWareVolumes (image partition %lu at sector %lu) ...\n", number, freeSpace->startSector);
  if (freeSpace->fsCode != FS_FREE) return ERR_NOT_FREE_SPACE;
  NW_RESTORE job(freeSpace, store, number, flags);
  const ZKRESULT r = job.Run();
  DbgPrint("RetrieveNetWareVolumes complete (zkRet == %lu)\n", r);
  return r;
}
