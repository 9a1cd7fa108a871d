// Restoring a stored partition into free space of a local disk: the partition is made at the free
// space's start, the stored used blocks are written back to their places run by run, a volume
// that must go into smaller room has its blocks beyond the new end written into free clusters
// below it and is then resized, and what the new place changes is repaired (label in the model,
// bad clusters, geometry, serial number, hidden sectors, active flag, disk signature).
#include "engine/operations/disk_helpers.h"
#include "engine/operations/image_restore.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <memory>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/operations/engine.h"
#include "engine/operations/image_store.h"
#include "engine/operations/image_store_parts.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "engine/operations/relocation.h"
#include "engine/operations/volume_head.h"
#include "engine/operations/windows_fixups.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "foundation/ui_bridge.h"
#include "imagestore/part_store.h"

using namespace zk::imaging;

namespace {

constexpr std::uint32_t kWindowBlocks = 500;
constexpr std::uint32_t kTimerGroup = 2;
constexpr std::uint32_t kCopyingDataText = 439;
constexpr std::uint32_t kVerifyingTargetText = 478;
constexpr std::uint32_t kBeyondCylinder1024Text = 343;
constexpr std::uint32_t kBeyondCylinder1024Caption = 344;
constexpr std::uint32_t kYesNoWarning = 0x4000400C;

bool NetWareSupport() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

bool IsFat(std::uint32_t fsCode) { return fsCode == FS_FAT || fsCode == FS_FAT32; }

// File systems whose partitions need not end on a cylinder boundary.
bool KeepsStoredSize(std::uint32_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS:
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP:
      return true;
    default:
      return false;
  }
}

// True when a listed bad sector lies in the sectors [first, end).
bool HasBadSector(const SECT_LIST& bad, std::uint64_t first, std::uint64_t end) {
  if (bad.GetCount() == 0) return false;
  const std::uint32_t* begin = bad.GetSectors();
  const std::uint32_t* stop = begin + bad.GetCount();
  const std::uint32_t* at = std::lower_bound(begin, stop, first, [](std::uint32_t s, std::uint64_t v) { return s < v; });
  return at != stop && *at < end;
}

using zk::relocation::RELOCATION_UNIT;

class RestoreJob {
 public:
  RestoreJob(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags)
      : freeSpace_(freeSpace), disk_(freeSpace->disk), store_(store), number_(number), flags_(flags) {}

  ZKRESULT Run() {
    const ZKRESULT r = Steps();
    CleanUp(r);
    return r;
  }

 private:
  ZKRESULT Steps();
  ZKRESULT ReadRecord();
  ZKRESULT Place();
  ZKRESULT PlanShrink();
  ZKRESULT ChooseType(std::uint8_t* type);
  ZKRESULT CreatePartition(std::uint8_t type);
  ZKRESULT TestTarget();
  ZKRESULT CopyInPlace();
  ZKRESULT ReadBlocks(std::uint8_t* into, std::uint32_t count);
  ZKRESULT WriteChunk(const std::uint8_t* from, std::uint32_t count, std::uint32_t* next);
  ZKRESULT WriteRun(const std::uint8_t* from, std::uint32_t first, std::uint32_t left, std::uint32_t position,
                    std::uint32_t* consumed, std::uint32_t* next);
  ZKRESULT WriteBlocks(std::uint32_t block, const std::uint8_t* data, std::uint32_t count);
  ZKRESULT Relocate();
  ZKRESULT FinishVolume();
  ZKRESULT Repair();
  void FixDiskSignature();
  void CleanUp(ZKRESULT result);
  ZKRESULT Position() { return progress_->SetPosition(done_, total_); }
  RELOCATION_UNIT Unit() const;

  PI* freeSpace_;
  DRIVE_INFO* disk_;
  PartStore* store_;
  std::uint32_t number_;
  std::uint32_t flags_;

  IMAGE_RECORD rec_;
  std::uint32_t storedSignature_ = 0;
  std::unique_ptr<Bitmap> map_;
  std::uint32_t bpb_ = 0, spb_ = 1;
  bool verify_ = false;

  // Placement.
  std::uint32_t start_ = 0, avail_ = 0, need_ = 0;
  bool epbrTrack_ = false;
  // Shrink state.
  bool shrinking_ = false;
  std::uint32_t newFsSize_ = 0;
  std::uint32_t inPlaceLast_ = 0;  // last block written in place
  std::uint32_t inPlace_ = 0, relocate_ = 0;

  PROGRESS* progress_ = nullptr;
  CTimer* timers_[6] = {};
  PI* created_ = nullptr;
  zkhandle handle_ = kNoHandle;
  // The volume's first sectors, written once all others are in place; until the end the table
  // entry carries the in-progress type, so that a run cut short is never taken for a whole volume.
  VOLUME_HEAD head_;
  bool marked_ = false;
  FILESYSTEM* fs_ = nullptr;
  BAD_SECT_LIST bad_;
  EngineBuffer buffer_, behind_, scratch_;
  std::uint32_t bufferBlocks_ = 0, runCap_ = 0xFFFFFFFF;
  std::uint64_t done_ = 0, total_ = 0;
  std::uint64_t directBlocks_ = 0, fragBlocks_ = 0, emptyBlocks_ = 0;
};

void Start(CTimer* t) {
  if (t) t->Start();
}
void Stop(CTimer* t) {
  if (t) t->Stop();
}
enum { kFragWrite, kDirectWrite, kPsWrite, kPsRead, kDeployTime, kTotalTime };

ZKRESULT RestoreJob::Steps() {
  if (CTimingManager* timing = enGetTimingManager()) {
    enStopTimers();
    const char* names[] = {"Frag Write", "Direct Write", "PS Write", "PS Read", "Deploy Time", "Total Time"};
    for (int i = 0; i < 6; ++i) timers_[i] = timing->CreateTimer(names[i], kTimerGroup);
    Start(timers_[kTotalTime]);
  }
  progress_ = new PROGRESS;
  if (!progress_) return ERR_OUT_OF_MEMORY;
  progress_->SetTextId(kCopyingDataText);
  progress_->SetRange(0, 3);
  verify_ = SwitchIsSet(SW_RAV);

  // Everything the image says is checked before the disk changes.
  if (ZKRESULT r = ReadRecord()) return r;
  if (ZKRESULT r = Place()) return r;
  std::uint8_t type = 0;
  if (ZKRESULT r = ChooseType(&type)) return r;
  if (ZKRESULT r = CreatePartition(type)) return r;
  SayTypeChanged(created_->startSector, static_cast<std::uint8_t>(rec_.partitionType), created_->typeByte);
  if (ZKRESULT r = progress_->SetPercent(100)) return r;

  created_->fsCode = static_cast<std::uint8_t>(rec_.fileSystemType);
  const std::uint64_t usedSectors = std::uint64_t{rec_.usedBlockCount} * spb_;
  const std::uint64_t fsSectors = shrinking_ ? newFsSize_ : std::uint64_t{rec_.blockCount} * spb_;
  created_->usedSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(usedSectors, 0xFFFFFFFF));
  created_->freeSectors = fsSectors > usedSectors ? static_cast<std::uint32_t>(fsSectors - usedSectors) : 0;
  created_->driveLetter = '*';

  if (flags_ & RESTORE_TEST_SECTORS) {
    if (ZKRESULT r = TestTarget()) return r;
  }
  if (ZKRESULT r = CopyInPlace()) return r;
  if (shrinking_) {
    if (ZKRESULT r = Relocate()) return r;
  }
  if (ZKRESULT r = FinishVolume()) return r;
  if (ZKRESULT r = Repair()) return r;

  zkLogClose(handle_);
  handle_ = kNoHandle;
  if (marked_) {
    const auto giveType = [this]() -> ZKRESULT {
      enops::DISK_LOCK lock(disk_);
      if (lock.Result() != ZK_OK) return lock.Result();
      return SetPartitionType(created_, created_->typeByte, created_->fsCode);
    };
    if (ZKRESULT r = IsFat(rec_.fileSystemType) ? ReleaseFatType(created_, created_->typeByte, giveType) : giveType())
      return r;
    marked_ = false;
  }
  DropFreeSpacePis(disk_);
  BuildFreeSpacePis(disk_);
  ResetLegalOps();
  if (rec_.partFlags & PART_FLAG_ACTIVE) {
    bool anyActive = false;
    for (PI* p = disk_->firstPi; p; p = p->next)
      if ((p->flags & PI_FLAG_ACTIVE) && !(p->flags & PI_FLAG_LOGICAL)) anyActive = true;
    if (!anyActive && !(created_->flags & PI_FLAG_LOGICAL)) {
      if (ZKRESULT r = enSetActive(created_)) return r;
    }
  }
  FixDiskSignature();
  if ((rec_.partFlags & PART_FLAG_DOMAIN_CONTROLLER) && !SwitchIsSet(SW_NPB)) ConvertPdcToBdc(created_);
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  ResetLegalOps();
  return progress_->Done();
}

ZKRESULT RestoreJob::ReadRecord() {
  if (ZKRESULT r = store_->OpenPartition(number_ - 1)) return r;
  if (ZKRESULT r = ReadImageRecord(store_, &rec_)) return r;
  storedSignature_ = store_->GetDiskSignature();
  spb_ = rec_.sectorsPerBlock;
  bpb_ = rec_.BytesPerBlock();
  if (ZKRESULT r = progress_->SetPercent(10)) return r;
  Bitmap* map = nullptr;
  if (ZKRESULT r = OpenStoredBlocks(store_, rec_, &map, "RetrievePartition")) return r;
  map_.reset(map);
  return progress_->SetPercent(85);
}

ZKRESULT RestoreJob::Place() {
  const std::uint32_t track = PlacementTrack(disk_);
  const std::uint32_t cylinder = PlacementCylinder(disk_);
  if (track == 0 || cylinder == 0) return ERR_INVALID_PARAMETER;
  start_ = freeSpace_->startSector;
  avail_ = freeSpace_->sectorCount;
  need_ = rec_.totalSectors;
  std::uint32_t toBoundary = cylinder - start_ % cylinder;
  // A logical partition needs a track before it for its table, unless an empty table of the
  // extended partition stands within a track before the free space and is taken over (on a disk
  // laid out in MiB a track is a whole placement unit, so the start's alignment cannot tell).
  const PI* epbr = nullptr;
  for (const PI* p = disk_->firstPi; p && p->startSector <= start_; p = p->next)
    if (p->fsCode == FS_EPBR) epbr = p;
  const bool reused = epbr && IsEmptyEpbrPi(epbr) && std::uint64_t{epbr->startSector} + track >= start_;
  if ((freeSpace_->flags & PI_FLAG_LOGICAL) && !reused) {
    epbrTrack_ = true;
    need_ = need_ + track < need_ ? 0xFFFFFFFF : need_ + track;
  }
  if (start_ < track) {
    const std::uint32_t skip = track - start_;
    start_ = track;
    avail_ = avail_ > skip ? avail_ - skip : 0;
    toBoundary = cylinder - track % cylinder;
  }
  if (!KeepsStoredSize(rec_.fileSystemType)) need_ = RoundToUnit(toBoundary, cylinder, need_, ROUND_UP);
  DbgPrint("RetrievePartition: %lu sectors stored, %lu free at sector %lu\n", rec_.totalSectors, avail_, start_);
  inPlaceLast_ = rec_.blockCount - 1;
  inPlace_ = rec_.usedBlockCount;
  if (need_ <= avail_) return ZK_OK;
  return PlanShrink();
}

RELOCATION_UNIT RestoreJob::Unit() const {
  RELOCATION_UNIT u;
  if (IsFat(rec_.fileSystemType)) {
    u.base = rec_.fatParam2 / spb_;
    u.size = std::max<std::uint32_t>(1, rec_.fatParam1 / spb_);
  }
  return u;
}

// The stored volume goes into less room than it had: it fits as it is when its last used block
// ends inside the room, else the used blocks beyond the new end must find free units below it.
ZKRESULT RestoreJob::PlanShrink() {
  shrinking_ = true;
  newFsSize_ = avail_;
  if (epbrTrack_) {
    const std::uint32_t track = PlacementTrack(disk_);
    newFsSize_ = newFsSize_ > track ? newFsSize_ - track : 0;
  }
  std::uint32_t lastUsed = rec_.bitmapMark1;
  if (lastUsed == 0 && (IsFat(rec_.fileSystemType) || rec_.fileSystemType == FS_NTFS)) {
    const std::uint32_t last = map_->GetPrevSet(rec_.blockCount);
    lastUsed = last == BITMAP_NONE ? 0 : last;
  }
  const std::uint32_t highest = map_->GetPrevSet(rec_.blockCount);
  if (highest != BITMAP_NONE) lastUsed = std::max(lastUsed, highest);
  // An NTFS volume keeps its last sector for the backup boot sector, outside its clusters: the
  // cluster that holds it takes no data.
  const std::uint32_t newBlocks =
      rec_.fileSystemType == FS_NTFS && newFsSize_ > 0 ? (newFsSize_ - 1) / spb_ : newFsSize_ / spb_;
  const auto cannot = [this](const char* why) {
    DbgPrint("RetrievePartition: %lu sectors are too few for the stored partition: %s\n", avail_, why);
    return ERR_TARGET_TOO_SMALL;
  };
  if (newBlocks == 0) return cannot("no room");
  // The end of the last used block, not its start.
  if (std::uint64_t{lastUsed} + 1 <= newBlocks) {
    need_ = avail_;
    return ZK_OK;
  }
  if (NetWareSupport()) return cannot("the volume cannot be moved together");
  const bool ext2 = rec_.fileSystemType == FS_EXT2;
  if (rec_.bitmapMark2 == 0 || lastUsed < rec_.bitmapMark2 ||
      (std::uint64_t{rec_.bitmapMark2} + 1 > newBlocks && !ext2))
    return cannot("the fixed area does not fit");

  // Whole units below the new end receive the used units beyond it.
  zk::relocation::SHRINK_PLAN plan;
  const char* why = zk::relocation::PlanRelocation(*map_, rec_.blockCount, newBlocks, Unit(), &plan);
  inPlaceLast_ = plan.inPlaceLast;
  inPlace_ = plan.inPlace;
  relocate_ = plan.relocate;
  DbgPrint("RetrievePartition: %lu blocks to relocate, %lu of %lu units needed\n", relocate_,
           static_cast<std::uint32_t>(plan.neededUnits), static_cast<std::uint32_t>(plan.freeUnits));
  if (why) return cannot(why);
  need_ = avail_;
  return ZK_OK;
}

ZKRESULT RestoreJob::ChooseType(std::uint8_t* type) {
  std::uint8_t t = static_cast<std::uint8_t>(rec_.partitionType);
  const bool below1024 = std::uint64_t{start_} + need_ <= disk_->chsLimitSectors;
  // The stored form stays where it reaches the whole partition: an LBA type anywhere, a CHS type
  // within the reach of CHS addresses. Past that reach a FAT type takes its LBA form.
  if (!below1024) {
    const bool fatToLba = IsFat(rec_.fileSystemType) && (t == 0x0B || t == 0x1B || t == 0x04 || t == 0x14);
    const bool other = !IsFat(rec_.fileSystemType) && !(rec_.fileSystemType == FS_NETWARE && NetWareSupport());
    // Only a partition that really ends past cylinder 1023 of a cylinder-laid disk is asked about.
    if ((fatToLba || other) && EndsPastBootCylinders(disk_, std::uint64_t{start_} + need_) && !SwitchIsSet(SW_I24) &&
        enops::Interactive()) {
      const std::uint32_t answer = GetUIBridge()->MessageBox(enops::MessageText(kBeyondCylinder1024Text), kYesNoWarning,
                                                             enops::MessageText(kBeyondCylinder1024Caption));
      if (answer == MB_ANSWER_NO) return ERR_USER_CANCELLED;
    }
    if (fatToLba) {
      switch (t) {
        case 0x0B: t = 0x0C; break;
        case 0x1B: t = 0x1C; break;
        case 0x04: t = 0x0E; break;
        case 0x14: t = 0x1E; break;
      }
    }
  }
  *type = t;
  return ZK_OK;
}

ZKRESULT RestoreJob::CreatePartition(std::uint8_t type) {
  enops::DISK_LOCK lock(disk_);
  if (lock.Result() != ZK_OK) return lock.Result();
  const auto slot = static_cast<std::uint8_t>(rec_.tableIndex);
  if (ZKRESULT r = zkCreatePartition(disk_, type, start_, need_, slot, true, true)) return r;
  DropFreeSpacePis(disk_);
  BuildFreeSpacePis(disk_);
  created_ = FindPi(disk_->firstPi, start_, 0xFFFFFFFF, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!created_) return ERR_RESTORED_PARTITION_NOT_FOUND;
  if (shrinking_ && created_->sectorCount < newFsSize_) newFsSize_ = created_->sectorCount;
  if (created_->fsCode != FS_EXTENDED) {
    if (ZKRESULT r = SetPartitionType(created_, kVolumeInProgressType, created_->fsCode)) return r;
    marked_ = true;
  }
  if (ZKRESULT r = zkLogOpen(created_, &handle_)) {
    handle_ = kNoHandle;
    return r;
  }
  if (ZKRESULT r = head_.Begin(handle_, created_->sectorCount, verify_)) return r;
  if (IsFat(rec_.fileSystemType)) head_.KeepType(created_->typeByte);
  return progress_->SetPercent(95);
}

// Reads the whole new partition; a bad sector under a used block ends the restore, the others
// are marked in the volume afterwards.
ZKRESULT RestoreJob::TestTarget() {
  const std::uint32_t size = created_->sectorCount;
  const double used = static_cast<double>(inPlace_ + relocate_) * spb_;
  const double share = size / (2 * used + size) * ((shrinking_ ? 0 : 8) - 3 + 90);
  progress_->SetRange(3, 3 + static_cast<std::uint32_t>(share));
  SECTOR_TEST_RANGE range;
  range.disk = disk_;
  range.startSector = created_->startSector;
  range.sectorCount = size;
  if (ZKRESULT r = bad_.TestSects(range, 0, size, kVerifyingTargetText, 0xFFFFFFFF)) return r;
  bad_.Sort();
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  for (std::uint32_t i = 0; i < bad_.GetCount(); ++i) {
    const std::uint32_t block = bad_.GetSectors()[i] / spb_;
    if (block < rec_.blockCount && map_->IsSet(block)) return ERR_BAD_SECTORS_UNDER_DATA;
  }
  return ZK_OK;
}

// count blocks from the data stream into the buffer, in pieces of about 1 % with fine progress.
ZKRESULT RestoreJob::ReadBlocks(std::uint8_t* into, std::uint32_t count) {
  return ReadDataBlocks(store_, into, count, bpb_, (flags_ & RESTORE_FINE_PROGRESS) != 0, total_, &done_, progress_);
}

ZKRESULT RestoreJob::WriteBlocks(std::uint32_t block, const std::uint8_t* data, std::uint32_t count) {
  const std::uint64_t first = std::uint64_t{block} * spb_;
  std::uint64_t sectors = std::uint64_t{count} * spb_;
  // The last block may be cut short by the end of the partition.
  if (first + sectors > created_->sectorCount && first < created_->sectorCount) sectors = created_->sectorCount - first;
  return head_.Write(static_cast<std::uint32_t>(first), data, static_cast<std::uint32_t>(sectors));
}

// Writes the used run that starts at `first` from the buffer (its block at `position`), or a
// window of short runs close together as one request with the gaps between them zeroed.
ZKRESULT RestoreJob::WriteRun(const std::uint8_t* from, std::uint32_t first, std::uint32_t left, std::uint32_t position,
                              std::uint32_t* consumed, std::uint32_t* next) {
  const Bitmap& map = *map_;
  const std::uint32_t stop = inPlaceLast_ + 1;
  std::uint32_t end = map.GetNextClear(first);
  if (end == BITMAP_NONE || end > stop) end = stop;
  const std::uint32_t run = std::min({end - first, runCap_, left});
  end = first + run;
  const std::uint8_t* data = from + std::uint64_t{position} * bpb_;

  std::uint32_t windowEnd = end, taken = run;
  if (run < kWindowBlocks && run < left && run < runCap_) {
    const std::uint64_t limit = std::uint64_t{first} + kWindowBlocks;
    for (;;) {
      const std::uint32_t f = windowEnd < stop ? map.GetNextSet(windowEnd) : BITMAP_NONE;
      if (f == BITMAP_NONE || f >= stop || f >= limit) break;
      std::uint32_t e = map.GetNextClear(f);
      if (e == BITMAP_NONE || e > stop) e = stop;
      if (e > limit || taken + (e - f) > left) break;
      windowEnd = e;
      taken += e - f;
    }
    if (windowEnd != end && HasBadSector(bad_, std::uint64_t{first} * spb_, std::uint64_t{windowEnd} * spb_)) {
      windowEnd = end;
      taken = run;
    }
  }
  if (windowEnd == end) {
    Start(timers_[kDirectWrite]);
    const ZKRESULT r = WriteBlocks(first, data, run);
    Stop(timers_[kDirectWrite]);
    if (r != ZK_OK) return r;
    directBlocks_ += run;
    *consumed = run;
    *next = end;
    return ZK_OK;
  }

  // The runs at their offsets in the scratch buffer, zeros between them.
  if (!scratch_) {
    if (ZKRESULT r = scratch_.Allocate(std::size_t{kWindowBlocks} * bpb_)) return r;
  }
  std::uint8_t* out = scratch_.Data();
  std::uint32_t b = first;
  while (b < windowEnd) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE || e > windowEnd) e = windowEnd;
    const std::uint64_t n = std::uint64_t{e - b} * bpb_;
    std::memcpy(out + std::uint64_t{b - first} * bpb_, data, n);
    data += n;
    fragBlocks_ += e - b;
    const std::uint32_t f = e < windowEnd ? map.GetNextSet(e) : windowEnd;
    const std::uint32_t gapEnd = f == BITMAP_NONE || f > windowEnd ? windowEnd : f;
    std::memset(out + std::uint64_t{e - first} * bpb_, 0, std::uint64_t{gapEnd - e} * bpb_);
    emptyBlocks_ += gapEnd - e;
    b = gapEnd;
  }
  Start(timers_[kFragWrite]);
  const ZKRESULT r = WriteBlocks(first, out, windowEnd - first);
  Stop(timers_[kFragWrite]);
  if (r != ZK_OK) return r;
  *consumed = taken;
  *next = windowEnd;
  return ZK_OK;
}

ZKRESULT RestoreJob::CopyInPlace() {
  const std::uint32_t largest = std::max(inPlace_, relocate_);
  const std::uint32_t asked = GetImageBufferSize(created_, store_, largest, bpb_);
  if (asked == 0) return ERR_OUT_OF_MEMORY;
  bufferBlocks_ = TransferBufferBlocks(asked, bpb_);
  if (bufferBlocks_ == 0) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = buffer_.Allocate(std::uint64_t{bufferBlocks_} * bpb_)) return r;
  DbgPrint("ReadBuffer Size: %lu bytes\n", bufferBlocks_ * bpb_);
  total_ = 2ull * (inPlace_ + relocate_);
  if (flags_ & RESTORE_FINE_PROGRESS)
    runCap_ = std::max<std::uint32_t>(1000, static_cast<std::uint32_t>(static_cast<double>(total_) * 0.01));
  progress_->SetNextRange(shrinking_ ? 90 : 98);

  // Write behind: a chunk goes to the disk on another thread while the next one is decoded from
  // the image. Without room for a second buffer the two take turns.
  const bool overlap = behind_.Allocate(std::uint64_t{bufferBlocks_} * bpb_) == ZK_OK && behind_;
  std::uint8_t* chunks[2] = {buffer_.Data(), overlap ? behind_.Data() : buffer_.Data()};
  std::future<ZKRESULT> writing;
  std::uint32_t writingCount = 0;
  // Waits for the chunk being written; its blocks count as done.
  auto settle = [&]() -> ZKRESULT {
    if (!writing.valid()) return ZK_OK;
    const ZKRESULT w = writing.get();
    if (w != ZK_OK) return w;
    done_ += writingCount;
    return Position();
  };

  Start(timers_[kDeployTime]);
  std::uint32_t remaining = inPlace_, next = 0;
  for (std::uint32_t turn = 0; remaining > 0; ++turn) {
    const std::uint32_t count = std::min(remaining, bufferBlocks_);
    std::uint8_t* chunk = chunks[turn % 2];
    Start(timers_[kPsRead]);
    const ZKRESULT rr = ReadBlocks(chunk, count);
    Stop(timers_[kPsRead]);
    if (rr != ZK_OK) {
      settle();
      return rr;
    }
    if (ZKRESULT w = settle()) return w;
    remaining -= count;
    writingCount = count;
    bool handed = false;
    if (overlap) {
      try {
        writing = std::async(std::launch::async, [this, chunk, count, &next] { return WriteChunk(chunk, count, &next); });
        handed = true;
      } catch (const std::system_error&) {
        // No thread to be had: this chunk is written here.
      }
    }
    if (!handed) {
      if (ZKRESULT w = WriteChunk(chunk, count, &next)) return w;
      done_ += count;
      if (ZKRESULT r = Position()) return r;
    }
  }
  if (ZKRESULT w = settle()) return w;
  Stop(timers_[kDeployTime]);
  return ZK_OK;
}

// Writes a chunk of count used blocks, from the used block at or after *next on; touches nothing the
// reading side uses, so that it can run beside it.
ZKRESULT RestoreJob::WriteChunk(const std::uint8_t* from, std::uint32_t count, std::uint32_t* next) {
  // On the write-behind thread these writes belong to the volume head's group of the job's thread.
  UNORDERED_WRITES unordered(UNORDERED_WRITES::PART);
  Start(timers_[kPsWrite]);
  std::uint32_t position = 0, left = count;
  while (left > 0) {
    const std::uint32_t first = *next <= inPlaceLast_ ? map_->GetNextSet(*next) : BITMAP_NONE;
    if (first == BITMAP_NONE || first > inPlaceLast_) return ERR_IMAGE_CORRUPT;
    std::uint32_t consumed = 0;
    if (ZKRESULT r = WriteRun(from, first, left, position, &consumed, next)) return r;
    position += consumed;
    left -= consumed;
  }
  Stop(timers_[kPsWrite]);
  return ZK_OK;
}

// The used blocks beyond the new end, in ascending order, each unit of them into the next whole
// free unit below the end at the same offset; then the volume follows the runs and its new size.
ZKRESULT RestoreJob::Relocate() {
  const Bitmap& map = *map_;
  zk::relocation::RELOCATOR relocator(map, Unit(), inPlaceLast_);
  std::uint32_t relocated = 0, bufferLeft = 0, position = 0;
  std::uint32_t b = inPlaceLast_ + 1;
  while (relocated < relocate_) {
    if (bufferLeft == 0) {
      const std::uint32_t count = std::min(relocate_ - relocated, bufferBlocks_);
      if (ZKRESULT r = ReadBlocks(buffer_.Data(), count)) return r;
      bufferLeft = count;
      position = 0;
    }
    const std::uint32_t s = b < rec_.blockCount ? map.GetNextSet(b) : BITMAP_NONE;
    if (s == BITMAP_NONE || s >= rec_.blockCount) return ERR_IMAGE_CORRUPT;
    std::uint32_t e = map.GetNextClear(s);
    if (e == BITMAP_NONE || e > rec_.blockCount) e = rec_.blockCount;
    // The piece of the run that stays inside one source unit and the buffer.
    std::uint32_t target = 0, k = 0;
    if (ZKRESULT r = relocator.Place(s, e, bufferLeft, &target, &k))
      return r == ERR_OUT_OF_MEMORY ? r : ERR_IMAGE_CORRUPT;
    if (ZKRESULT r = WriteBlocks(target, buffer_.Data() + std::uint64_t{position} * bpb_, k)) return r;
    position += k;
    bufferLeft -= k;
    relocated += k;
    done_ += k;
    b = s + k;
    if (ZKRESULT r = Position()) return r;
  }
  progress_->SetNextRange(98);
  if (ZKRESULT r = FinishVolume()) return r;
  const ZKRESULT r =
      ResizeRestoredFileSystem(created_, rec_.totalSectors, newFsSize_, relocator.From(), relocator.To());
  relocator.Clear();
  if (r != ZK_OK) return r;
  return progress_->SetPercent(100);
}

// Every block is in place: the volume's first sectors complete it.
ZKRESULT RestoreJob::FinishVolume() { return head_.Finish(); }

ZKRESULT RestoreJob::Repair() {
  if (ZKRESULT r = OpenFileSystem(created_, &fs_, 0, 0)) return r;
  if (ZKRESULT r = fs_->Init()) return r;
  progress_->SetNextRange(100);
  char label[kPiTextSize] = {};
  if (enGetLabel(created_, label, sizeof(label)) == ZK_OK) std::memcpy(created_->label, label, sizeof(label));
  if (ZKRESULT r = progress_->SetPercent(20)) return r;
  // The bad clusters the volume lists are the source disk's: they are cleared, and the target's
  // are marked. An NTFS volume that lists none keeps its $BadClus record as stored; rewriting it
  // would only give it a new sequence number.
  SECT_LIST listed;
  const bool listsNone = dynamic_cast<NTFS_FILESYSTEM*>(fs_) && fs_->GetBadSectors(&listed) == ZK_OK &&
                         listed.GetCount() == 0;
  if (!listsNone)
    if (ZKRESULT r = fs_->ClearBadClusters()) return r;
  if (bad_.GetCount() > 0) {
    if (ZKRESULT r = fs_->AddBadSectors(&bad_)) return r;
  }
  if (ZKRESULT r = progress_->SetPercent(50)) return r;
  if (ZKRESULT r = fs_->SetGeometry(disk_->heads, disk_->sectorsPerTrack)) return r;
  if (ZKRESULT r = progress_->SetPercent(70)) return r;
  std::uint32_t serial = fs_->GetSerialNumber();
  if (created_->typeByte == 0x12 && (created_->flags2 & PI_FLAG2_COMPAQ_EISA)) {
    serial = zk::LoadLE32(reinterpret_cast<const std::uint8_t*>("EISA"));
    if (ZKRESULT r = fs_->SetSerialNumber(serial)) return r;
  }
  // Two volumes with one serial number confuse the systems that know them by it.
  created_->serial = 0;
  if (IsSerialNumberInUse(serial)) {
    DbgPrint("RetrievePartition: serial number %08lX is in use; the volume gets a new one\n", serial);
    if (ZKRESULT r = fs_->SetSerialNumber(0)) return r;
    serial = fs_->GetSerialNumber();
  }
  created_->serial = serial;
  if (ZKRESULT r = fs_->UpdateHiddenSectors()) return r;
  // An HPFS volume stored while it was in use comes back marked clean.
  if (auto* hpfsVolume = dynamic_cast<HPFS_FILESYSTEM*>(fs_))
    if (ZKRESULT r = hpfsVolume->MarkClean()) return r;
  // A restored NetWare partition is one of its own (an id of its own, apart from the partition it
  // was stored from, which may still be on a disk), with its redirected blocks written home; an
  // NSS partition's table copies follow its new place.
  if (auto* netware = dynamic_cast<NETWPART_VOLUME*>(fs_); netware && NetWareSupport()) {
    if (ZKRESULT r = nwUpdateNssMediaExpand(created_, rec_.totalSectors)) return r;
    if (ZKRESULT r = netware->restampAfterRestore(created_)) return r;
    if (ZKRESULT r = netware->resolveRedirectedBlocks()) return r;
  }
  CloseFileSystem(fs_);
  return ZK_OK;
}

// The NT disk signature the image came with goes to a disk that has none, unless another disk
// carries it; then the drive letters Windows remembers follow the partition to its new place.
void RestoreJob::FixDiskSignature() {
  if (storedSignature_ == 0) return;
  std::uint8_t sector0[kSectorSize];
  const bool read = phyRead(disk_, 0, sector0, 1) == ZK_OK;
  if (read && zk::LoadLE32(sector0 + kNtSignatureOffset) == 0) {
    bool taken = false;
    DRIVE_INFO* d = nullptr;
    zkGetDiskList(&d);
    for (; d; d = d->next)
      if (d != disk_ && d->GetNtSignature() == storedSignature_) taken = true;
    if (taken && rec_.startSector != 0) {
      CreateNtMbrDiskSignature(disk_);
    } else {
      zk::StoreLE32(sector0 + kNtSignatureOffset, storedSignature_);
      if (phyWrite(disk_, 0, sector0, 1) == ZK_OK) disk_->SetNtSignature(storedSignature_);
    }
  }
  if (rec_.startSector != 0) {
    if (disk_->GetNtSignature() != 0)
      FixW2KStickyDriveLetters(created_, storedSignature_, rec_.startSector, disk_->GetNtSignature(),
                               created_->startSector);
  } else {
    FixW2KStickyDriveLettersBySignature(created_, storedSignature_, created_->startSector);
  }
}

void RestoreJob::CleanUp(ZKRESULT result) {
  // A restore that ends here unfinished is undone below, in order after what it wrote.
  if (result != ZK_OK) head_.Abandon();
  Stop(timers_[kTotalTime]);
  if (timers_[kTotalTime]) {
    enDumpStatistics("\nCPU RetrievePartition Timings", 0xFFFFFFFF);
    const double mb = static_cast<double>(bpb_) / 1048576.0;
    DbgPrint("Direct Blocks: %9.3f MB\nFragBlocks:    %9.3f MB\nEmpty Blocks:  %9.3f MB\n", directBlocks_ * mb,
             fragBlocks_ * mb, emptyBlocks_ * mb);
  }
  for (CTimer*& t : timers_) {
    CTimer::Delete(t);
    t = nullptr;
  }
  if (result != ZK_OK && progress_) progress_->NotifyData(result);
  if (handle_ != kNoHandle) zkLogClose(handle_);
  handle_ = kNoHandle;
  if (fs_) CloseFileSystem(fs_);
  store_->CloseDataStream();
  delete progress_;
  progress_ = nullptr;
  // A failed restore leaves the free space as it found it.
  if (result != ZK_OK && created_) {
    enops::DISK_LOCK lock(disk_);
    if (ZKRESULT r = zkDeletePartition(&created_, true))
      DbgPrint("RetrievePartition: the partition it made could not be deleted (%lu)\n", r);
    DropFreeSpacePis(disk_);
    BuildFreeSpacePis(disk_);
    ResetLegalOps();
  }
}

}  // namespace

ZKRESULT RetrievePartition(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags) {
  if (!freeSpace || !store || !freeSpace->disk || number == 0) return ERR_INVALID_PARAMETER;
  DbgPrint("\nRetrievePartition (image partition %lu at sector %lu) ...\n", number, freeSpace->startSector);
  if (freeSpace->fsCode != FS_FREE) return ERR_NOT_FREE_SPACE;
  RestoreJob job(freeSpace, store, number, flags);
  const ZKRESULT r = job.Run();
  DbgPrint("RetrievePartition complete (zkRet == %lu)\n", r);
  return r;
}

ZKRESULT WriteAndVerifySectors(std::uint32_t handle, std::uint32_t sector, const void* buffer, std::uint32_t count,
                               bool verify) {
  if (ZKRESULT r = zkLogWrite(handle, sector, buffer, count)) return r;
  if (!verify || count == 0) return ZK_OK;
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  const std::uint64_t bytes = std::uint64_t{count} * kSectorSize;
  std::uint32_t piece = count;
  if (bytes > budget / 2) piece = std::max<std::uint32_t>(1, budget / 2 / kSectorSize);
  EngineBuffer back;
  if (ZKRESULT r = back.Allocate(std::size_t{piece} * kSectorSize)) return r;
  const auto* expected = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t at = 0; at < count; at += piece) {
    const std::uint32_t n = std::min(piece, count - at);
    if (ZKRESULT r = zkLogRead(handle, sector + at, back.Data(), n)) return r;
    if (std::memcmp(back.Data(), expected + std::uint64_t{at} * kSectorSize, std::size_t{n} * kSectorSize) != 0)
      return ERR_WRITE_FAULT;
  }
  return ZK_OK;
}

ZKRESULT ResizeRestoredFileSystem(PI* pi, std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                                  COPY_EXTENT* movedTo) {
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  const ZKRESULT r = fs->Resize(oldSize, newSize, movedFrom, movedTo);
  CloseFileSystem(fs);
  return r;
}

bool IsSerialNumberInUse(std::uint32_t serial) {
  DRIVE_INFO* d = nullptr;
  if (zkGetDiskList(&d) != ZK_OK) return false;
  for (; d; d = d->next)
    for (PI* p = d->firstPi; p; p = p->next)
      if (p->serial == serial && p->fsCode != FS_FREE) return true;
  return false;
}
