// Partition copy: a partition and its file system copied into free space of the same or another
// disk. The new table entry is made first, the used blocks stream across in large chunks, and the
// copy is then made a proper citizen of its place: type byte, a volume serial of its own, a disk
// signature of its own where two disks would share one, the drive letters Windows remembers, the
// boot files, the loader's addresses and the boot sector's hidden sectors.
//
// When the free space is smaller than the volume, the used blocks that would lie beyond the new end
// are written into whole free units below it while the data streams through (the shrink on the
// fly), and the copy's file system is then told which runs went where.
#include "engine/operations/copy_ops.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/legal_ops.h"
#include "disk/lilo.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/boot_files.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/image_store_parts.h"
#include "engine/operations/move_internal.h"
#include "engine/operations/move_ops.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "engine/operations/relocation.h"
#include "engine/operations/resize_ops.h"
#include "engine/operations/volume_head.h"
#include "engine/operations/windows_fixups.h"
#include "foundation/bitmap.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/memory.h"
#include "foundation/progress.h"
#include "foundation/resource_file.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"

using zk::relocation::RELOCATION_UNIT;
using zk::relocation::RELOCATOR;

namespace {

constexpr std::uint32_t kCopyingDataText = 439;
constexpr std::uint32_t kVerifyingTargetText = 478;
constexpr std::uint32_t kAnalysingText = 27;
constexpr std::uint32_t kBeyondCylinder1024Text = 343;
constexpr std::uint32_t kBeyondCylinder1024Caption = 344;
constexpr std::uint32_t kStatusBoxFlag = 0x4000000;
constexpr std::uint32_t kYesNoQuestion = 0x400C;
constexpr std::uint32_t kEngineModeNtBoot = 1;
// Short runs closer together than this many blocks are read and written with one request.
constexpr std::uint32_t kWindowBlocks = 500;
// The largest chunk held in memory (as the move's).
constexpr std::uint64_t kMaxChunkBytes = 16u << 20;
constexpr std::uint32_t kFixedMapFlags = 0x13;  // system area, file data, swap files cut
constexpr std::uint32_t kAllSectorsMapFlags = BITMAP_SYSTEM_AREA | BITMAP_SECOND_MAP;

bool IsFat(std::uint8_t fs) { return fs == FS_FAT || fs == FS_FAT32; }

// File systems whose Resize follows relocated runs; the others must not have a used block moved.
bool FollowsRelocation(std::uint8_t fs) { return IsFat(fs) || fs == FS_NTFS || fs == FS_EXT2; }

bool ResizesThroughFileSystem(std::uint8_t fs) {
  switch (fs) {
    case FS_FAT: case FS_FAT32: case FS_HPFS: case FS_NTFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_EXTENDED:
    case FS_UNFORMATTED:
      return true;
    default:
      return false;
  }
}

std::uint8_t LbaForm(std::uint8_t t) {
  switch (t) {
    case 0x05: return 0x0F;
    case 0x04: case 0x06: return 0x0E;
    case 0x0B: return 0x0C;
    case 0x14: case 0x16: return 0x1E;
    case 0x1B: return 0x1C;
    default: return t;
  }
}

bool IsVisibleFatType(std::uint8_t t) {
  return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E || t == 0x0B || t == 0x0C;
}

// The used-space map a copy carries: every sector, or the volume's own (system area, directories,
// file data). The volume gives it up (a map it kept is taken from it): the caller owns it (*owned).
ZKRESULT MakeCopyMap(FILESYSTEM* fs, std::uint32_t flags, Bitmap** out, bool* owned) {
  *out = nullptr;
  Bitmap* map = nullptr;
  const ZKRESULT r = (flags & COPY_ALL_SECTORS) ? fs->FILESYSTEM::GenerateBitmap(&map, kAllSectorsMapFlags)
                                                : fs->GenerateBitmap(&map, kFixedMapFlags);
  fs->TakeUsedMap(map);
  *owned = true;
  if (r != ZK_OK) {
    if (*owned) delete map;
    return r;
  }
  if (!map) return ERR_INVALID_PARAMETER;
  if (map->GetUnitsPerBit() == 0) map->SetUnitsPerBit(1);
  *out = map;
  return ZK_OK;
}

// The relocation unit of a volume: its clusters for FAT (blocks of the FAT map are sectors).
RELOCATION_UNIT UnitOf(FILESYSTEM* fs, std::uint32_t spb) {
  RELOCATION_UNIT u;
  if (fs && fs->GetPI() && IsFat(fs->GetPI()->fsCode)) {
    auto* fat = static_cast<FAT_FILESYSTEM*>(fs);
    u.base = fat->GetFirstDataSector() / spb;
    u.size = std::max<std::uint32_t>(1, fat->GetSectorsPerCluster() / spb);
    // Unit k is cluster k + 2; only a cluster the FAT calls free receives data.
    const std::uint32_t last = fat->GetClusterCount() + 1;
    u.usable = [fat, last](std::uint32_t k) { return k + 2 <= last && fat->GetNextCluster(k + 2) == 0; };
  }
  return u;
}

// The highest used block of the map, or -1 as UINT32_MAX when none.
std::uint32_t LastUsedBlock(const Bitmap& map, std::uint32_t blocks) {
  return blocks ? map.GetPrevSet(blocks) : BITMAP_NONE;
}

// The sectors the map's data needs at least when it goes into smaller room: the end of its last
// used block when nothing may move, else the end of the fixed area and of the used units packed
// behind it (the room in which the relocation plan finds enough free units).
std::uint32_t MinimumSectors(const Bitmap& map, FILESYSTEM* fs, std::uint32_t size) {
  const std::uint32_t spb = std::max<std::uint32_t>(1, map.GetUnitsPerBit());
  const std::uint32_t blocks = std::min(zk::imaging::MapBlockCount(&map), (size + spb - 1) / spb);
  const std::uint32_t last = LastUsedBlock(map, blocks);
  if (last == BITMAP_NONE) return std::min<std::uint32_t>(size, spb);
  const std::uint64_t end = (std::uint64_t{last} + 1) * spb;
  const std::uint8_t code = fs && fs->GetPI() ? fs->GetPI()->fsCode : 0;
  if (!FollowsRelocation(code)) return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, size));
  const RELOCATION_UNIT u = UnitOf(fs, spb);
  // Every unit that holds a used block, packed after the fixed area and the data start.
  std::uint64_t usedUnits = 0;
  std::uint64_t lastUnit = UINT64_MAX;
  for (std::uint32_t b = map.GetNextSet(u.base); b != BITMAP_NONE && b < blocks;) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE || e > blocks) e = blocks;
    const std::uint64_t first = (b - u.base) / u.size, lastU = (e - 1 - u.base) / u.size;
    usedUnits += lastU - first + 1 - (first == lastUnit ? 1 : 0);
    lastUnit = lastU;
    b = e < blocks ? map.GetNextSet(e) : BITMAP_NONE;
  }
  std::uint64_t blocksNeeded = u.base + usedUnits * u.size;
  // The fixed area (FAT's system area, NTFS's shrink minimum) stays where it is.
  blocksNeeded = std::max<std::uint64_t>(blocksNeeded, std::uint64_t{map.GetMark2()} + 1);
  blocksNeeded = std::max<std::uint64_t>(blocksNeeded, u.base + u.size);
  // NTFS keeps a sector past its clusters for the backup boot sector.
  const std::uint64_t extra = code == FS_NTFS ? 1 : 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(blocksNeeded * spb + extra, std::min<std::uint64_t>(end + extra, size)));
}

// A status box shown while a volume is read for a size question.
class WAIT_BOX {
 public:
  explicit WAIT_BOX(bool show) : shown_(show && GetUIBridge()) {
    if (shown_) GetUIBridge()->MessageBox(enops::MessageText(kAnalysingText), kStatusBoxFlag);
  }
  ~WAIT_BOX() {
    if (shown_) GetUIBridge()->CloseStatusBox();
  }

 private:
  bool shown_;
};

// An open and initialised volume of a partition, closed with its owner.
class OPEN_VOLUME {
 public:
  ~OPEN_VOLUME() { Close(); }
  ZKRESULT Open(PI* pi) {
    if (ZKRESULT r = OpenFileSystem(pi, &fs_, 0, 0)) {
      fs_ = nullptr;
      return r;
    }
    return fs_->Init();
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
  }
  FILESYSTEM* Get() const { return fs_; }

 private:
  FILESYSTEM* fs_ = nullptr;
};

// ---- The data stream ----

class DATA_COPIER {
 public:
  DATA_COPIER(PI* dst, PI* src, FILESYSTEM* srcFs, SECT_LIST* srcBad, Bitmap* map, std::uint32_t flags)
      : dst_(dst), src_(src), srcFs_(srcFs), srcBad_(srcBad), map_(*map), flags_(flags) {}
  ~DATA_COPIER() {
    if (in_ != kNoHandle) zkLogClose(in_);
    if (out_ != kNoHandle) zkLogClose(out_);
  }
  ZKRESULT Run();

 private:
  ZKRESULT TestTarget();
  ZKRESULT Plan();
  ZKRESULT CopyChunk(std::uint32_t* from);
  ZKRESULT Write(std::uint32_t block, const std::uint8_t* data, std::uint32_t blocks);
  ZKRESULT Count(std::uint64_t blocks) {
    done_ += blocks;
    return level_.SetPosition(done_, total_);
  }

  PI* dst_;
  PI* src_;
  FILESYSTEM* srcFs_;
  SECT_LIST* srcBad_;
  const Bitmap& map_;
  std::uint32_t flags_;
  PROGRESS level_;
  zkhandle in_ = kNoHandle, out_ = kNoHandle;
  bool verify_ = false;
  std::uint32_t spb_ = 1, blocks_ = 0;
  std::uint64_t blockBytes_ = 512;
  BAD_SECT_LIST dstBad_;
  bool shrinking_ = false;
  std::uint32_t inPlaceLast_ = 0;
  std::uint32_t relocate_ = 0;
  std::unique_ptr<RELOCATOR> relocator_;
  std::vector<std::uint8_t> buffer_;
  // The destination volume's first sectors, written after every other block.
  VOLUME_HEAD head_;
  std::uint32_t bufferBlocks_ = 0, step_ = 0xFFFFFFFF;
  std::uint64_t done_ = 0, total_ = 0;
};

ZKRESULT DATA_COPIER::TestTarget() {
  level_.SetNextRange(25);
  if (theProgressInfo) theProgressInfo->PauseRateClock();
  SECTOR_TEST_RANGE range{dst_->disk, dst_->startSector, dst_->sectorCount};
  const ZKRESULT r = dstBad_.TestSects(range, 0, dst_->sectorCount, kVerifyingTargetText, 0xFFFFFFFF);
  if (theProgressInfo) theProgressInfo->ResumeRateClock();
  if (r != ZK_OK) return r;
  dstBad_.Sort();
  for (std::uint32_t i = 0; i < dstBad_.GetCount(); ++i) {
    const std::uint32_t block = dstBad_.GetSectors()[i] / spb_;
    // Blocks written in place; relocated ones avoid the bad sectors themselves.
    if (block < blocks_ && block <= inPlaceLast_ && map_.IsSet(block)) {
      DbgPrint("CopyPartitionData: bad sector %lu of the destination lies under data\n", dstBad_.GetSectors()[i]);
      return ERR_COPY_BAD_SECTORS_UNDER_DATA;
    }
  }
  return level_.SetPercent(100);
}

// Decides what goes in place and whether the shrink on the fly is needed.
ZKRESULT DATA_COPIER::Plan() {
  // An NTFS volume keeps its last sector for the backup boot sector, outside its clusters: the
  // cluster that holds it takes no data when the volume shrinks.
  const bool ntfs = src_->fsCode == FS_NTFS && dst_->sectorCount < src_->sectorCount && dst_->sectorCount > 0;
  const std::uint32_t dstBlocks = ntfs ? (dst_->sectorCount - 1) / spb_ : dst_->sectorCount / spb_;
  inPlaceLast_ = blocks_ ? blocks_ - 1 : 0;
  const std::uint32_t last = LastUsedBlock(map_, blocks_);
  if (dst_->sectorCount >= std::uint64_t{blocks_} * spb_ || last == BITMAP_NONE || last < dstBlocks) {
    inPlaceLast_ = std::min(inPlaceLast_, dstBlocks ? dstBlocks - 1 : 0);
    // Blocks cut by the end stay in place when nothing used lies beyond it.
    if (last != BITMAP_NONE && last > inPlaceLast_) inPlaceLast_ = last;
    return ZK_OK;
  }
  shrinking_ = true;
  const char* why = nullptr;
  zk::relocation::SHRINK_PLAN plan;
  if (!FollowsRelocation(src_->fsCode)) {
    why = "this file system cannot follow relocated blocks";
  } else if (map_.GetMark2() >= dstBlocks) {
    why = "the fixed area does not fit";
  } else {
    why = zk::relocation::PlanRelocation(map_, blocks_, dstBlocks, UnitOf(srcFs_, spb_), &plan);
  }
  if (why) {
    DbgPrint("Shrink on the fly - Fatal Error, not enough free blocks below boundary\n");
    DbgPrint("CopyPartitionData: %s\n", why);
    return ERR_COPY_SHRINK_FAILED;
  }
  inPlaceLast_ = plan.inPlaceLast;
  relocate_ = plan.relocate;
  DbgPrint("Shrink on the fly - Moving %d blocks to below the %d block boundary\n", relocate_, inPlaceLast_ + 1);
  relocator_ = std::make_unique<RELOCATOR>(map_, UnitOf(srcFs_, spb_), inPlaceLast_, &dstBad_, spb_);
  return ZK_OK;
}

ZKRESULT DATA_COPIER::Write(std::uint32_t block, const std::uint8_t* data, std::uint32_t blocks) {
  const std::uint64_t first = std::uint64_t{block} * spb_;
  std::uint64_t sectors = std::uint64_t{blocks} * spb_;
  // The last block may be cut short by the end of the partition.
  if (first + sectors > dst_->sectorCount) sectors = first < dst_->sectorCount ? dst_->sectorCount - first : 0;
  if (sectors == 0) return ZK_OK;
  if (theProgressInfo) theProgressInfo->AddBytes(static_cast<double>(sectors * kSectorSize));
  return head_.Write(static_cast<std::uint32_t>(first), data, static_cast<std::uint32_t>(sectors));
}

// One buffer's worth: spans of used runs (short runs close together share a span, the free blocks
// between them zeroed) read from the source, then written in place or relocated.
ZKRESULT DATA_COPIER::CopyChunk(std::uint32_t* from) {
  struct SPAN {
    std::uint32_t first, end;  // blocks [first, end) of the source
    std::size_t offset;        // in the buffer
  };
  std::vector<SPAN> spans;
  std::uint32_t room = bufferBlocks_;
  std::size_t offset = 0;
  std::uint32_t b = *from < blocks_ ? map_.GetNextSet(*from) : BITMAP_NONE;
  while (room > 0 && b != BITMAP_NONE && b < blocks_) {
    std::uint32_t e = map_.GetNextClear(b);
    if (e == BITMAP_NONE || e > blocks_) e = blocks_;
    // A span never crosses the in-place end, so that each side is written whole.
    if (b <= inPlaceLast_ && e > inPlaceLast_ + 1) e = inPlaceLast_ + 1;
    e = std::min<std::uint64_t>({e, std::uint64_t{b} + room, std::uint64_t{b} + step_});
    std::uint32_t spanEnd = e;
    // Gather the next runs while the free gap before each is shorter than the window and the span
    // fits the room and the progress step: one read and one write (each a synced request) for many
    // small files instead of one per run.
    const bool inPlace = b <= inPlaceLast_;
    if (inPlace) {
      const std::uint64_t limit = std::min<std::uint64_t>(
          {std::uint64_t{b} + room, std::uint64_t{b} + step_, std::uint64_t{inPlaceLast_} + 1});
      for (;;) {
        const std::uint32_t f = spanEnd < blocks_ ? map_.GetNextSet(spanEnd) : BITMAP_NONE;
        if (f == BITMAP_NONE || f >= limit || f - spanEnd >= kWindowBlocks) break;
        std::uint32_t g = map_.GetNextClear(f);
        if (g == BITMAP_NONE || g > blocks_) g = blocks_;
        if (g > limit) break;
        // No span reads over a bad sector of the source or writes over one of the destination.
        const std::uint64_t s0 = std::uint64_t{spanEnd} * spb_, s1 = std::uint64_t{f} * spb_;
        bool bad = false;
        for (const SECT_LIST* list : {static_cast<const SECT_LIST*>(srcBad_), static_cast<const SECT_LIST*>(&dstBad_)}) {
          if (!list) continue;
          for (std::uint32_t i = 0; i < list->GetCount() && !bad; ++i)
            if (list->GetSectors()[i] >= s0 && list->GetSectors()[i] < s1) bad = true;
        }
        if (bad) break;
        spanEnd = g;
      }
    }
    spans.push_back({b, spanEnd, offset});
    offset += std::size_t{spanEnd - b} * blockBytes_;
    room -= spanEnd - b;
    b = spanEnd < blocks_ ? map_.GetNextSet(spanEnd) : BITMAP_NONE;
    if (!inPlace && b != BITMAP_NONE) {
      // Relocated runs are read one by one (their targets differ).
    }
  }
  *from = b == BITMAP_NONE ? blocks_ : b;
  if (spans.empty()) return ZK_OK;

  for (const SPAN& s : spans) {
    std::uint8_t* data = buffer_.data() + s.offset;
    const std::uint64_t first = std::uint64_t{s.first} * spb_;
    std::uint64_t sectors = std::uint64_t{s.end - s.first} * spb_;
    if (first + sectors > src_->sectorCount) sectors = src_->sectorCount - first;
    if (ZKRESULT r = zkLogRead(in_, static_cast<std::uint32_t>(first), data, static_cast<std::uint32_t>(sectors)))
      return r;
    if (sectors < std::uint64_t{s.end - s.first} * spb_)
      std::memset(data + sectors * kSectorSize, 0, (std::uint64_t{s.end - s.first} * spb_ - sectors) * kSectorSize);
    // The free blocks inside a span carry zeros, not what the source had there.
    for (std::uint32_t c = map_.GetNextClear(s.first); c != BITMAP_NONE && c < s.end;) {
      std::uint32_t n = map_.GetNextSet(c);
      if (n == BITMAP_NONE || n > s.end) n = s.end;
      std::memset(data + std::uint64_t{c - s.first} * blockBytes_, 0, std::uint64_t{n - c} * blockBytes_);
      c = n < s.end ? map_.GetNextClear(n) : BITMAP_NONE;
    }
    if (ZKRESULT r = Count(map_.CountSet(s.first, s.end - 1, 0xFFFFFFFF))) return r;
  }
  for (const SPAN& s : spans) {
    const std::uint8_t* data = buffer_.data() + s.offset;
    if (s.first <= inPlaceLast_) {
      if (ZKRESULT r = Write(s.first, data, s.end - s.first)) return r;
      if (ZKRESULT r = Count(map_.CountSet(s.first, s.end - 1, 0xFFFFFFFF))) return r;
      continue;
    }
    // Beyond the new end: each piece that stays inside one source unit goes to a free unit.
    for (std::uint32_t at = s.first; at < s.end;) {
      std::uint32_t target = 0, n = 0;
      if (ZKRESULT r = relocator_->Place(at, s.end, s.end - at, &target, &n)) {
        if (r == RELOCATOR::ERR_NO_FREE_UNIT)
          DbgPrint("Shrink on the fly - Fatal Error, not enough free blocks below boundary\n");
        return r;
      }
      if (ZKRESULT r = Write(target, data + std::uint64_t{at - s.first} * blockBytes_, n)) return r;
      at += n;
      relocate_ -= n;
      if (ZKRESULT r = Count(n)) return r;
    }
  }
  return ZK_OK;
}

ZKRESULT DATA_COPIER::Run() {
  level_.SetTextId(kCopyingDataText);
  verify_ = SwitchIsSet(SW_RAV);
  spb_ = std::max<std::uint32_t>(1, map_.GetUnitsPerBit());
  blockBytes_ = std::uint64_t{spb_} * kSectorSize;
  const std::uint32_t srcSize = src_->sectorCount;
  blocks_ = std::min(zk::imaging::MapBlockCount(&map_), (srcSize + spb_ - 1) / spb_);
  if (ZKRESULT r = zkLogOpen(src_, &in_)) {
    in_ = kNoHandle;
    return r;
  }
  if (ZKRESULT r = zkLogOpen(dst_, &out_)) {
    out_ = kNoHandle;
    return r;
  }
  if (ZKRESULT r = Plan()) return r;
  if (ZKRESULT r = head_.Begin(out_, dst_->sectorCount, verify_)) return r;
  if (src_->fsCode == FS_FAT || src_->fsCode == FS_FAT32) head_.KeepType(dst_->typeByte);
  if (flags_ & COPY_TEST_TARGET) {
    if (ZKRESULT r = TestTarget()) return r;
  }
  level_.SetNextRange(shrinking_ ? 90 : 100);

  const std::uint32_t used = blocks_ ? map_.CountSet(0, blocks_ - 1, 0xFFFFFFFF) : 0;
  total_ = std::max<std::uint64_t>(2ull * used, 1);
  if (flags_ & COPY_PROGRESS_STEPS)
    step_ = std::max<std::uint32_t>(1000, static_cast<std::uint32_t>(total_ / 100));
  if (used > 0) {
    std::uint32_t budget = 0;
    QueryMemoryBudget(&budget);
    const std::uint64_t bytes = std::min<std::uint64_t>(budget / 2, kMaxChunkBytes);
    bufferBlocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / blockBytes_, std::max(used, kWindowBlocks)));
    if (bufferBlocks_ == 0) return ERR_OUT_OF_MEMORY;
    try {
      buffer_.resize(std::uint64_t{bufferBlocks_} * blockBytes_);
    } catch (const std::bad_alloc&) {
      return ERR_OUT_OF_MEMORY;
    }
  }
  for (std::uint32_t from = 0; used > 0 && from < blocks_;)
    if (ZKRESULT r = CopyChunk(&from)) return r;
  if (shrinking_ && relocate_ != 0) {
    DbgPrint("Shrink on the Fly - There were %d missing blocks still to be adjusted\n", relocate_);
    return ERR_COPY_SHRINK_FAILED;
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (ZKRESULT r = head_.Finish()) return r;
  zkLogClose(out_);
  out_ = kNoHandle;
  // A copy that holds the whole file system needs no resize, also where the file system is shorter
  // than its partition: only a copy cut below the file system's own end is fitted to its room (a
  // resize there lays the volume out anew, cluster size and all).
  const std::uint32_t fsSize =
      src_->fileSystemSectors != 0 && src_->fileSystemSectors < srcSize ? src_->fileSystemSectors : srcSize;
  if (shrinking_ || dst_->sectorCount < fsSize) {
    dst_->fsCode = src_->fsCode;
    level_.SetNextRange(100);
    const ZKRESULT r = ResizeAfterShrinkCopy(dst_, srcSize, dst_->sectorCount, relocator_ ? relocator_->From() : nullptr,
                                             relocator_ ? relocator_->To() : nullptr);
    if (relocator_) relocator_->Clear();
    if (r != ZK_OK) return r;
  }
  ReadPiBootSector(dst_);
  return level_.Done();
}

// ---- The partition copy ----

class PARTITION_COPY {
 public:
  PARTITION_COPY(PI* source, PI* destination, std::uint32_t offset, std::uint32_t flags)
      : src_(source), free_(destination), offset_(offset), flags_(flags | COPY_NEW_SERIAL | COPY_PROGRESS_STEPS) {}
  ~PARTITION_COPY();
  ZKRESULT Run();

 private:
  ZKRESULT Steps();
  ZKRESULT Place();
  ZKRESULT ChooseType(std::uint8_t* type);
  ZKRESULT CheckSource();
  ZKRESULT EnsureMap();
  ZKRESULT FixUp();
  ZKRESULT FinalSize();
  ZKRESULT Unmark();

  PI* src_;
  PI* free_;
  std::uint32_t offset_;
  std::uint32_t flags_;
  DRIVE_INFO* srcDisk_ = nullptr;
  DRIVE_INFO* dstDisk_ = nullptr;
  std::unique_ptr<PROGRESS> progress_;
  zk::imaging::PartitionAccess access_;
  OPEN_VOLUME srcVol_;
  BAD_SECT_LIST bad_;
  Bitmap* map_ = nullptr;
  bool ownMap_ = true;
  std::uint32_t start_ = 0, size_ = 0, epbr_ = 0, final_ = 0;
  PI* created_ = nullptr;
  OPEN_VOLUME copyVol_;
  std::uint32_t srcStart_ = 0, srcCount_ = 0;
  bool marked_ = false;  // the table entry carries the in-progress type
};

// An HPFS source is walked by its check before the copy writes: a tree the copy's own walks cannot
// follow (a loop, directories nested past what they follow) refuses the copy with the check's
// finding, with the target as it was, rather than after the data is written.
ZKRESULT CheckHpfsSource(PI* source, FILESYSTEM* volume) {
  if (source->fsCode != FS_HPFS || !volume) return ZK_OK;
  const ZKRESULT r = zkCheckFs(source, volume, 1);
  return r == ERR_LAYER_NOT_AVAILABLE ? ZK_OK : enops::CheckStopReason(r);
}

PARTITION_COPY::~PARTITION_COPY() {
  if (map_ && ownMap_) delete map_;
}

ZKRESULT PARTITION_COPY::Run() {
  const ZKRESULT r = Steps();
  copyVol_.Close();
  if (r != ZK_OK && created_) {
    DbgPrint("zkCopyPartition: the copy failed (%lu); its partition is deleted again\n", r);
    enops::DISK_LOCK lock(dstDisk_);
    if (ZKRESULT d = zkDeletePartition(&created_, true))
      DbgPrint("zkCopyPartition: the partition it made could not be deleted (%lu)\n", d);
    DropFreeSpacePis(dstDisk_);
    BuildFreeSpacePis(dstDisk_);
    ResetLegalOps();
  }
  srcVol_.Close();
  access_.Release();
  if (r != ZK_OK && progress_) progress_->NotifyData(r);
  return r;
}

// The source's own check, unless the caller has it done or left out.
ZKRESULT PARTITION_COPY::CheckSource() {
  if ((flags_ & COPY_NO_SOURCE_CHECK) || (src_->flags & PI_FLAG_CHECKED)) return ZK_OK;
  progress_->SetRange(3, 8);
  if (theErrorMgr) theErrorMgr->Reset(100, 1, 96);
  srcVol_.Close();
  // 1: a file system the engine does not check.
  if (ZKRESULT r = FixFsAfterMove(src_); r != ZK_OK && r != 1) return r;
  if (ZKRESULT r = srcVol_.Open(src_)) return r;
  if (ZKRESULT r = CheckHpfsSource(src_, srcVol_.Get())) return r;
  // The check may have changed what the volume uses.
  if (map_ && ownMap_) delete map_;
  map_ = nullptr;
  return ZK_OK;
}

ZKRESULT PARTITION_COPY::EnsureMap() {
  if (map_) return ZK_OK;
  return MakeCopyMap(srcVol_.Get(), flags_, &map_, &ownMap_);
}

// Where the copy starts (start_) and whether a table track stands in front of it (epbr_).
ZKRESULT PARTITION_COPY::Place() {
  const std::uint32_t track = PlacementTrack(dstDisk_);
  const std::uint32_t cylinder = PlacementCylinder(dstDisk_);
  if (track == 0 || cylinder == 0) return ERR_INVALID_PARAMETER;
  const std::uint64_t freeEnd = std::uint64_t{free_->startSector} + free_->sectorCount;
  std::uint64_t s = free_->startSector;
  if (offset_ != 0) {
    s = std::uint64_t{free_->startSector} + offset_;
    s -= s % cylinder;
    if (s < free_->startSector) s += cylinder;
  }
  if (s < track) s = track;
  if (s >= freeEnd) return ERR_COPY_DOES_NOT_FIT;
  start_ = static_cast<std::uint32_t>(s);
  // A logical partition needs a track in front of it for its table, unless an empty table of the
  // extended partition stands right before the free space and is taken over.
  const PI* epbr = nullptr;
  for (const PI* p = dstDisk_->firstPi; p && p->startSector <= start_; p = p->next)
    if (p->fsCode == FS_EPBR) epbr = p;
  const bool reused = epbr && IsEmptyEpbrPi(epbr) && std::uint64_t{epbr->startSector} + track >= start_;
  epbr_ = (free_->flags & PI_FLAG_LOGICAL) && !reused ? track : 0;
  return ZK_OK;
}

ZKRESULT PARTITION_COPY::ChooseType(std::uint8_t* type) {
  std::uint8_t t = src_->typeByte;
  const bool logical = (free_->flags & PI_FLAG_LOGICAL) != 0;
  const std::uint64_t end = std::uint64_t{start_} + size_ + epbr_;
  // The source's form of its type stays (an LBA type keeps it, a CHS one too where CHS addresses
  // reach the whole partition); past their reach a primary takes the LBA form.
  if (!logical) {
    if (end > dstDisk_->chsLimitSectors) {
      t = LbaForm(t);
      if (GetEngineMode() != kEngineModeNtBoot && src_->fsCode != FS_EXTENDED && src_->fsCode != FS_NETWARE &&
          EndsPastBootCylinders(dstDisk_, end) && !SwitchIsSet(SW_I24) && enops::Interactive() && GetUIBridge()) {
        const std::uint32_t answer = GetUIBridge()->MessageBox(enops::MessageText(kBeyondCylinder1024Text), kYesNoQuestion,
                                                               enops::MessageText(kBeyondCylinder1024Caption));
        if (answer == MB_ANSWER_NO) return ERR_USER_CANCELLED;
      }
    }
    // Two visible primary FAT partitions on one disk confuse the systems that boot from it. A
    // whole disk copied keeps its source's types: that disk showed them so.
    for (const PI* p = dstDisk_->firstPi; p && !(flags_ & COPY_KEEP_VISIBILITY); p = p->next)
      if (!(p->flags & PI_FLAG_LOGICAL) && p->fsCode != FS_FREE && IsVisibleFatType(p->typeByte)) {
        t = GetHiddenType(t, true);
        break;
      }
  }
  *type = t;
  return ZK_OK;
}

// The size the copy ends with: the fit of the file system to its partition, or only a grown table
// entry where the file system is not to be touched.
ZKRESULT PARTITION_COPY::FinalSize() {
  if (created_->sectorCount != final_ && ResizesThroughFileSystem(created_->fsCode)) {
    progress_->SetRange(80, 97);
    PARTITION_LIMITS* limits = nullptr;
    if (ZKRESULT r = enGetResizeLimits(created_, &limits, 0)) return r;
    std::unique_ptr<PARTITION_LIMITS> own(limits);
    std::uint32_t cluster = 0;
    const bool fat = IsFat(created_->fsCode);
    if (fat) cluster = static_cast<FAT_LIMITS*>(limits)->GetClusterSize();
    limits->SetSize(final_, 1);
    if (fat) static_cast<FAT_LIMITS*>(limits)->SetClusterSize(cluster);
    if (flags_ & (COPY_ALL_SECTORS | COPY_NO_SOURCE_CHECK)) {
      if (limits->GetSize() > created_->sectorCount)
        if (ZKRESULT r = SetPartitionSize(created_, limits->GetSize())) return r;
    } else if (limits->GetSize() != created_->sectorCount && IsResizeAvailable(created_->fsCode)) {
      copyVol_.Close();
      if (ZKRESULT r = enResize(created_, limits, 0)) return r;
    } else if (limits->GetSize() != created_->sectorCount) {
      // Without the file system's resize the copy keeps the size it was written with.
      DbgPrint("zkCopyPartition: no resize for this file system; the copy keeps %lu sectors\n",
               created_->sectorCount);
    }
    return ZK_OK;
  }
  if (created_->sectorCount == final_ && !(flags_ & COPY_NO_TARGET_CHECK)) {
    copyVol_.Close();
    if (theErrorMgr) theErrorMgr->Reset(100, 1, 96);
    const ZKRESULT r = enCheck(created_, created_->fsCode == FS_NETWARE ? 1 : 0);
    if (r == ZK_OK || r == 1414 || (r == 1 && IsMupSwitchSet())) return ZK_OK;
    // A file system whose check this engine does not carry yet is copied unchecked, as a store
    // stores it unchecked; the user is told.
    if (r == ERR_LAYER_NOT_AVAILABLE) {
      SayWrittenUnchecked(created_->startSector);
      return ZK_OK;
    }
    return r;
  }
  return ZK_OK;
}

// The copy is whole: its table entry gets its own type back (a step of the fix-up may have given it).
ZKRESULT PARTITION_COPY::Unmark() {
  if (!marked_) return ZK_OK;
  const auto giveType = [this]() -> ZKRESULT {
    enops::DISK_LOCK lock(dstDisk_);
    if (lock.Result() != ZK_OK) return lock.Result();
    return SetPartitionType(created_, created_->typeByte, created_->fsCode);
  };
  const bool fat = created_->fsCode == FS_FAT || created_->fsCode == FS_FAT32;
  if (ZKRESULT r = fat ? ReleaseFatType(created_, created_->typeByte, giveType) : giveType()) return r;
  marked_ = false;
  return ZK_OK;
}

ZKRESULT PARTITION_COPY::FixUp() {
  created_->flags &= ~PI_FLAG_CHECKED;
  created_->fsCode = src_->fsCode;
  if (src_->fsCode != 0) {
    created_->usedSectors = src_->usedSectors;
    created_->freeSectors = src_->freeSectors;
    created_->countedUsedSectors = src_->countedUsedSectors;
  }
  std::memcpy(created_->label, src_->label, sizeof(created_->label));
  if (ZKRESULT r = copyVol_.Open(created_)) return r;
  FILESYSTEM* fs = copyVol_.Get();

  const bool otherDisk = dstDisk_ != srcDisk_;
  // While the entry shows work under way, a FAT copy's boot sector, its backup and FSInfo (new
  // geometry, serial number) and the disk's signature need no order among themselves: the
  // recovery of a cut makes the backup equal to the boot sector. They are synced once, before the
  // size is settled.
  std::optional<UNORDERED_WRITES> fixes;
  if (src_->fsCode == FS_FAT || src_->fsCode == FS_FAT32) fixes.emplace();
  if (otherDisk && src_->fsCode != FS_NETWARE) {
    if (ZKRESULT r = fs->SetGeometry(dstDisk_->heads, dstDisk_->sectorsPerTrack)) return r;
  }
  // Two disks with one signature: Windows takes the second for the first. On the same disk the
  // signature stays.
  const std::uint32_t srcSignature = srcDisk_->GetNtSignature();
  if (otherDisk && srcSignature != 0 &&
      (dstDisk_->GetNtSignature() == 0 || dstDisk_->GetNtSignature() == srcSignature)) {
    if (ZKRESULT r = CreateNtMbrDiskSignature(dstDisk_)) return r;
  }
  if (srcSignature != 0)
    FixW2KStickyDriveLetters(created_, srcSignature, srcStart_, dstDisk_->GetNtSignature(), created_->startSector);

  switch (src_->fsCode) {
    case FS_FAT: case FS_FAT32: case FS_HPFS: case FS_EXT2: case FS_NTFS:
      if (flags_ & COPY_NEW_SERIAL) {
        const std::uint32_t serial = GenerateSerialNumber();
        if (src_->typeByte != 0x12) {
          created_->serial = serial;
          if (ZKRESULT r = fs->SetSerialNumber(serial)) return r;
        } else {
          // A maker's service partition is known by its serial: the copy keeps it.
          created_->serial = src_->serial;
          src_->serial = serial;
          if (srcVol_.Get())
            if (ZKRESULT r = srcVol_.Get()->SetSerialNumber(serial)) return r;
        }
      }
      break;
    case FS_NETWARE:
      // A copy is a partition of its own: an id apart from its source's (the two would otherwise
      // pass for one mirror set), its volumes registered, its redirected blocks written home.
      if (theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE))
        if (ZKRESULT r = fs->FixupAfterCopy(nullptr, src_, 0)) return r;
      break;
    default:
      break;
  }
  if (fixes)
    if (ZKRESULT r = fixes->End()) return r;
  DropFreeSpacePis(dstDisk_);
  BuildFreeSpacePis(dstDisk_);
  ResetLegalOps();
  if (ZKRESULT r = FinalSize()) return r;
  if (created_->fsCode == FS_UNFORMATTED) UpdateUnformatted(created_);
  RecordPartitionChange(3, created_, 0);

  // The boot files name partitions by number and place; a file that cannot be rewritten is
  // reported and the copy stands.
  if (!(flags_ & COPY_NO_BOOT_FIXUP))
    if (ZKRESULT r = UpdateBootFiles(2, created_, src_))
      DbgPrint("zkCopyPartition: the boot files could not be updated (%lu)\n", r);
  if (ZKRESULT r = UpdateLilo(dstDisk_, created_, created_, srcStart_, srcStart_ + srcCount_, srcDisk_->diskNumber,
                              srcDisk_->heads, srcDisk_->sectorsPerTrack, created_->startSector))
    DbgPrint("zkCopyPartition: the loader's addresses could not be updated (%lu)\n", r);
  if (ZKRESULT r = UpdateLinuxPartitionBootFiles(dstDisk_, created_, dstDisk_->diskNumber,
                                                 GetLinuxPartitionNumber(created_), 2, GetLinuxPartitionNumber(src_)))
    DbgPrint("zkCopyPartition: the Linux boot files could not be updated (%lu)\n", r);

  // An active source makes its copy active on a disk that has no active primary.
  if ((src_->flags & PI_FLAG_ACTIVE) && !(src_->flags & PI_FLAG_LOGICAL) && otherDisk &&
      !(created_->flags & PI_FLAG_LOGICAL)) {
    bool anyActive = false;
    for (const PI* p = dstDisk_->firstPi; p; p = p->next)
      if ((p->flags & PI_FLAG_ACTIVE) && !(p->flags & PI_FLAG_LOGICAL) && p != created_) anyActive = true;
    if (!anyActive) {
      if (ZKRESULT r = WriteTableEntry(dstDisk_, created_->tableSector, created_->slot, created_->startSector,
                                       created_->startSector + created_->sectorCount - 1, 0x80, created_->typeByte))
        return r;
      created_->flags |= PI_FLAG_ACTIVE;
    }
  }
  if (!copyVol_.Get())
    if (ZKRESULT r = copyVol_.Open(created_)) return r;
  if (ZKRESULT r = copyVol_.Get()->UpdateHiddenSectors()) return r;
  return ZK_OK;
}

ZKRESULT PARTITION_COPY::Steps() {
  srcDisk_ = src_->disk;
  dstDisk_ = free_->disk;
  if (!srcDisk_ || !dstDisk_) return ERR_BAD_POINTER;
  if (free_->fsCode != FS_FREE) return ERR_INVALID_PARAMETER;
  srcStart_ = src_->startSector;
  srcCount_ = src_->sectorCount;
  // The sectors the copy carries: the file system's, or the whole partition.
  std::uint32_t copySize = src_->fileSystemSectors ? src_->fileSystemSectors : src_->sectorCount;
  if (src_->fsCode == FS_NTFS && copySize < src_->sectorCount) ++copySize;
  if ((flags_ & COPY_WHOLE_PARTITION) || copySize > src_->sectorCount) copySize = src_->sectorCount;

  if (src_->fsCode == FS_EXTENDED && (dstDisk_ == srcDisk_ || dstDisk_->extendedPi)) {
    DbgPrint("zkCopyPartition: Attempted to create a second extended partition\n");
    return ERR_COPY_SECOND_EXTENDED;
  }
  progress_.reset(new (std::nothrow) PROGRESS);
  if (!progress_) return ERR_OUT_OF_MEMORY;
  progress_->SetTextId(kCopyingDataText);
  progress_->SetRange(0, 3);

  // Everything the copy reads of its source comes before its first write: a volume that cannot be
  // opened, checked or mapped is refused with the disk as it was.
  if (src_->fsCode != FS_EXTENDED) {
    if (ZKRESULT r = access_.Open(src_)) return r;
    if (ZKRESULT r = srcVol_.Open(src_)) return r;
    if (ZKRESULT r = srcVol_.Get()->GetBadSectors(&bad_)) return r;
    bad_.Sort();
    if (ZKRESULT r = CheckSource()) return r;
    if (ZKRESULT r = EnsureMap()) return r;
  }

  if (ZKRESULT r = Place()) return r;
  size_ = copySize;
  if (std::uint64_t{free_->startSector} + free_->sectorCount < std::uint64_t{start_} + size_ + epbr_) {
    const std::uint64_t lost = std::uint64_t{start_ - free_->startSector} + epbr_;
    const std::uint32_t room = free_->sectorCount > lost ? static_cast<std::uint32_t>(free_->sectorCount - lost) : 0;
    bool fits = false;
    if (room > 0 && src_->fsCode != FS_EXTENDED) {
      if (ZKRESULT r = EnsureMap()) return r;
      fits = CanCopyPartitionToSize({src_, room, map_, flags_, true});
    }
    if (!fits) {
      DbgPrint("zkCopyPartition: Free space is too small to copy the partition\n");
      return ERR_COPY_DOES_NOT_FIT;
    }
    size_ = room;
    if (auto* fat = dynamic_cast<FAT_FILESYSTEM*>(srcVol_.Get()); fat && IsFat(src_->fsCode)) {
      FAT_LIMITS fitted;
      if (fat->InitIfNeeded() == ZK_OK && fat->LimitsForFittedSize(room, &fitted) == ZK_OK)
        if (ZKRESULT r = TellClusterSizeChange(start_, room, fat->GetClusterBytes(), fitted.GetClusterSize())) return r;
    }
  }
  std::uint8_t type = 0;
  if (ZKRESULT r = ChooseType(&type)) return r;
  if (src_->fsCode == FS_BOOT_MANAGER || !TypeMatchesFs(src_->typeByte, src_->fsCode)) {
    const std::uint32_t cylinder = PlacementCylinder(dstDisk_);
    const std::uint32_t c = start_ == PlacementTrack(dstDisk_) ? cylinder - start_ : cylinder;
    const std::uint32_t rounded = RoundToUnit(c, cylinder, size_, ROUND_UP);
    if (std::uint64_t{start_} + rounded + epbr_ <= std::uint64_t{free_->startSector} + free_->sectorCount)
      size_ = rounded;
  }

  {
    enops::DISK_LOCK lock(dstDisk_);
    if (lock.Result() != ZK_OK) return lock.Result();
    const std::uint8_t slot = dstDisk_ != srcDisk_ ? src_->slot : 0;
    if (ZKRESULT r = zkCreatePartition(dstDisk_, type, start_, size_ + epbr_, slot, true, true)) return r;
    DropFreeSpacePis(dstDisk_);
    BuildFreeSpacePis(dstDisk_);
  }
  free_ = nullptr;  // rebuilt with the disk's free space
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  if (src_->fsCode == FS_EXTENDED) return progress_->Done();
  created_ = FindPi(dstDisk_->firstPi, start_, 0xFFFFFFFF, PI_KIND_PRIMARY | PI_KIND_LOGICAL);
  if (!created_) {
    DbgPrint("zkCopyPartition: Unable to find partition starting at %d\n", start_);
    return ERR_COPY_PARTITION_NOT_FOUND;
  }
  SayTypeChanged(created_->startSector, src_->typeByte, created_->typeByte);
  // Until the copy is whole its table entry says that work is under way.
  {
    enops::DISK_LOCK lock(dstDisk_);
    if (lock.Result() != ZK_OK) return lock.Result();
    if (ZKRESULT r = SetPartitionType(created_, kVolumeInProgressType, created_->fsCode)) return r;
    marked_ = true;
  }
  // The final size ends on a placement boundary, within the room the partition has.
  final_ = created_->sectorCount;
  if (!(flags_ & COPY_WHOLE_PARTITION)) {
    const std::uint32_t cylinder = PlacementCylinder(dstDisk_);
    const std::uint64_t end = std::uint64_t{created_->startSector} + created_->sectorCount;
    const std::uint64_t rounded = (end + cylinder - 1) / cylinder * cylinder;
    const std::uint64_t grown = rounded - created_->startSector;
    // room: the largest count the partition may have where it stands.
    if (created_->room != 0 && grown <= created_->room) final_ = static_cast<std::uint32_t>(grown);
  }

  progress_->SetNextRange(final_ != created_->sectorCount ? 80 : 97);
  if (ZKRESULT r = CopyPartitionData(created_, src_, srcVol_.Get(), &bad_, map_, flags_)) return r;
  if (ZKRESULT r = FixUp()) return r;
  if (ZKRESULT r = Unmark()) return r;
  progress_->SetRange(97, 100);
  return progress_->Done();
}

}  // namespace

// ---- Entry points ----

ZKRESULT zkCopyPartition(PI* source, PI* destination, std::uint32_t offset, std::uint32_t flags) {
  if (!source || !destination) return ERR_BAD_POINTER;
  DbgPrint("\nzkCopyPartition (sector %lu to free space at %lu, offset %lu) ...\n", source->startSector,
           destination->startSector, offset);
  // A NetWare partition holding part of a volume that spans partitions is not copied: the copy
  // would share the volume's other segments and break at their next change.
  if (source->fsCode == FS_NETWARE)
    if (ZKRESULT r = nwCheckCopyAllowed(source)) return r;
  PARTITION_COPY copy(source, destination, offset, flags);
  // A copy stopped by a finding about its source answers that finding, not a cancel.
  const ZKRESULT r = enops::CheckStopReason(copy.Run());
  DbgPrint("zkCopyPartition complete (zkRet == %lu)\n", r);
  return r;
}

ZKRESULT CheckCopySource(PI* source, std::uint32_t flags) {
  if (!source) return ERR_BAD_POINTER;
  if (source->fsCode == FS_EXTENDED) return ZK_OK;
  if (source->fsCode == FS_NETWARE)
    if (ZKRESULT r = nwCheckCopyAllowed(source)) return r;
  zk::imaging::PartitionAccess access;
  if (ZKRESULT r = access.Open(source)) return r;
  // The FAT check below marks other file systems checked: whether to walk an HPFS tree is decided
  // before it.
  const bool check = !(flags & COPY_NO_SOURCE_CHECK) && !(source->flags & PI_FLAG_CHECKED);
  if (check) {
    if (theErrorMgr) theErrorMgr->Reset(100, 1, 96);
    // 1: a file system the engine does not check.
    if (ZKRESULT r = FixFsAfterMove(source); r != ZK_OK && r != 1) return r;
  }
  OPEN_VOLUME volume;
  if (ZKRESULT r = volume.Open(source)) return r;
  if (check)
    if (ZKRESULT r = CheckHpfsSource(source, volume.Get())) return r;
  Bitmap* map = nullptr;
  bool owned = false;
  const ZKRESULT r = MakeCopyMap(volume.Get(), flags, &map, &owned);
  if (owned) delete map;
  return r;
}

ZKRESULT CopyPartitionData(PI* destination, PI* source, FILESYSTEM* sourceFs, SECT_LIST* sourceBad, Bitmap* map,
                           std::uint32_t flags) {
  if (!destination || !source || !map) return ERR_BAD_POINTER;
  DATA_COPIER copier(destination, source, sourceFs, sourceBad, map, flags);
  return copier.Run();
}

ZKRESULT ResizeAfterShrinkCopy(PI* pi, std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                               COPY_EXTENT* movedTo) {
  // The same as after a restore into less room.
  return ResizeRestoredFileSystem(pi, oldSize, newSize, movedFrom, movedTo);
}

namespace {

// The partition's volume and used-space map for a size question: the caller's map, or one made
// here and deleted with the object.
class SIZE_QUESTION {
 public:
  SIZE_QUESTION(PI* pi, Bitmap* map, std::uint32_t flags, bool showWait) : box_(showWait), map_(map) {
    ok_ = vol_.Open(pi) == ZK_OK && (map_ || MakeCopyMap(vol_.Get(), flags, &map_, &owned_) == ZK_OK);
  }
  ~SIZE_QUESTION() {
    if (owned_) delete map_;
  }
  bool Ok() const { return ok_; }
  FILESYSTEM* Volume() const { return vol_.Get(); }
  Bitmap* Map() const { return map_; }

 private:
  WAIT_BOX box_;
  OPEN_VOLUME vol_;
  Bitmap* map_;
  bool owned_ = false;
  bool ok_ = false;
};

}  // namespace

std::uint32_t GetMinCopySects(COPY_SIZE_QUERY q) {
  if (!q.pi) return 0;
  const std::uint32_t size = q.pi->sectorCount;
  if (q.flags & COPY_ALL_SECTORS) return size;
  SIZE_QUESTION question(q.pi, q.map, q.flags, q.showWait);
  return question.Ok() ? MinimumSectors(*question.Map(), question.Volume(), size) : size;
}

bool CanCopyPartitionToSize(COPY_FIT_QUERY q) {
  if (!q.pi) return false;
  if (q.size >= q.pi->sectorCount) return true;
  // A smaller copy ends with the file system's resize: without one nothing smaller fits.
  if (!IsResizeAvailable(q.pi->fsCode)) return false;
  SIZE_QUESTION question(q.pi, q.map, q.flags, q.showWait);
  if (!question.Ok()) return false;
  Bitmap* map = question.Map();
  FILESYSTEM* volume = question.Volume();
  const std::uint32_t need = (q.flags & COPY_ALL_SECTORS) ? q.pi->sectorCount : MinimumSectors(*map, volume, q.pi->sectorCount);
  bool fits = q.size >= need;
  if (fits && need < q.pi->sectorCount && FollowsRelocation(q.pi->fsCode)) {
    // The relocation must find its free units inside the new end.
    const std::uint32_t spb = std::max<std::uint32_t>(1, map->GetUnitsPerBit());
    const std::uint32_t blocks = std::min(zk::imaging::MapBlockCount(map), (q.pi->sectorCount + spb - 1) / spb);
    const std::uint32_t last = LastUsedBlock(*map, blocks);
    // NTFS: the block that holds the new last sector (the backup boot sector) takes no data.
    const std::uint32_t newBlocks = q.pi->fsCode == FS_NTFS ? (q.size - 1) / spb : q.size / spb;
    if (last != BITMAP_NONE && last >= newBlocks) {
      zk::relocation::SHRINK_PLAN plan;
      fits = map->GetMark2() < newBlocks &&
             !zk::relocation::PlanRelocation(*map, blocks, newBlocks, UnitOf(volume, spb), &plan);
    }
  }
  return fits;
}

// ---- The first track ----

namespace {

ZKRESULT ReadTrack(DRIVE_INFO* disk, std::uint32_t sectors, std::vector<std::uint8_t>* out) {
  try {
    out->assign(std::size_t{sectors} * kSectorSize, 0);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  return phyRead(disk, 0, out->data(), sectors);
}

std::uint32_t TrackOfBoth(const DRIVE_INFO* a, const DRIVE_INFO* b) {
  return std::max<std::uint32_t>(1, std::min(a->sectorsPerTrack, b->sectorsPerTrack));
}

}  // namespace

ZKRESULT CopyFirstHead(DRIVE_INFO* source, DRIVE_INFO* destination) {
  if (!source || !destination) return ERR_BAD_POINTER;
  std::vector<std::uint8_t> track;
  const std::uint32_t n = TrackOfBoth(source, destination);
  if (ZKRESULT r = ReadTrack(source, n, &track)) return r;
  std::memset(track.data() + kTableEntriesOffset, 0, kSignatureOffset - kTableEntriesOffset);
  if (ZKRESULT r = phyWrite(destination, 0, track.data(), n)) return r;
  destination->SetNtSignature(zk::LoadLE32(track.data() + kNtSignatureOffset));
  return ZK_OK;
}

ZKRESULT zkCopyFirstHeadPreservePartTable(DRIVE_INFO* source, DRIVE_INFO* destination) {
  if (!source || !destination) return ERR_BAD_POINTER;
  const auto run = [&]() -> ZKRESULT {
    std::uint8_t own[kSectorSize];
    if (ZKRESULT r = phyRead(destination, 0, own, 1)) return r;
    if (zk::LoadLE16(own + kSignatureOffset) != kTableSignature) return CopyFirstHead(source, destination);
    const std::uint32_t n = TrackOfBoth(source, destination);
    std::vector<std::uint8_t> track;
    if (ZKRESULT r = ReadTrack(source, n, &track)) return r;
    // The boot code comes over; the destination keeps its signature, table and end mark.
    std::memcpy(own, track.data(), kNtSignatureOffset);
    std::memcpy(track.data(), own, kSectorSize);
    if (ZKRESULT r = phyWrite(destination, 0, track.data(), n)) return r;
    // The disk keeps the signature it has, and its record says so.
    destination->SetNtSignature(zk::LoadLE32(own + kNtSignatureOffset));
    return ZK_OK;
  };
  const ZKRESULT r = run();
  if (r != ZK_OK) DbgPrint("zkCopyFirstHeadPreservePartTable failed with error code %lu.\n", r);
  return r;
}

// ---- The FAT data stream by chain ----

ZKRESULT CopyFatDataByChain(zkhandle source, zkhandle destination, Bitmap* map, std::uint32_t flags,
                            FILESYSTEM* fatVolume) {
  if (!map || !fatVolume || !fatVolume->GetPI() || !IsFat(fatVolume->GetPI()->fsCode)) return ERR_BAD_POINTER;
  auto* fat = static_cast<FAT_FILESYSTEM*>(fatVolume);
  PROGRESS level;
  level.SetTextId(kCopyingDataText);
  const std::uint32_t blocks = zk::imaging::MapBlockCount(map);
  const std::uint32_t used = blocks ? map->CountSet(0, blocks - 1, 0xFFFFFFFF) : 0;
  const std::uint64_t total = std::max<std::uint64_t>(2ull * used, 1);
  const std::uint32_t step =
      (flags & COPY_PROGRESS_STEPS) ? std::max<std::uint32_t>(1000, static_cast<std::uint32_t>(total / 100)) : 0xFFFFFFFF;
  const std::uint32_t dataStart = fat->GetFirstDataSector();
  const std::uint32_t spc = std::max<std::uint32_t>(1, fat->GetSectorsPerCluster());
  const std::uint32_t lastCluster = fat->GetClusterCount() + 1;
  std::vector<std::uint8_t> buffer;
  std::uint64_t done = 0, reported = 0;
  for (std::uint32_t b = blocks ? map->GetNextSet(0) : BITMAP_NONE; b != BITMAP_NONE && b < blocks;) {
    std::uint32_t e = map->GetNextClear(b);
    if (e == BITMAP_NONE || e > blocks) e = blocks;
    // A run is copied in pieces of at most one chunk: a volume's used area is often one long run.
    e = std::min<std::uint64_t>({e, std::uint64_t{b} + step, std::uint64_t{b} + kMaxChunkBytes / kSectorSize});
    std::uint32_t target = b, count = e - b;
    if (b >= dataStart) {
      // The cluster that holds the run, and where the FAT sends it.
      const std::uint32_t c = 2 + (b - dataStart) / spc;
      const std::uint32_t n = c <= lastCluster ? fat->GetNextCluster(c) : 0;
      const std::uint32_t inCluster = (b - dataStart) % spc;
      std::uint32_t k = 1;
      if (n != 0 && n >= 2 && n <= lastCluster) {
        while (c + k <= lastCluster && fat->GetNextCluster(c + k) == n + k &&
               std::uint64_t{dataStart} + std::uint64_t{c + k - 2} * spc < e)
          ++k;
        target = dataStart + (n - 2) * spc + inCluster;
      } else {
        while (c + k <= lastCluster && fat->GetNextCluster(c + k) == 0 &&
               std::uint64_t{dataStart} + std::uint64_t{c + k - 2} * spc < e)
          ++k;
      }
      const std::uint64_t cut = std::uint64_t{dataStart} + std::uint64_t{c + k - 2} * spc;
      if (cut < e) count = static_cast<std::uint32_t>(cut - b);
    }
    try {
      buffer.resize(std::size_t{count} * kSectorSize);
    } catch (const std::bad_alloc&) {
      return ERR_OUT_OF_MEMORY;
    }
    if (ZKRESULT r = zkLogRead(source, b, buffer.data(), count)) return r;
    if (ZKRESULT r = WriteAndVerifySectors(destination, target, buffer.data(), count, false)) return r;
    done += 2ull * count;
    if (done - reported >= step || done == total) {
      reported = done;
      if (ZKRESULT r = level.SetPosition(done, total)) return r;
    }
    b = b + count < blocks ? map->GetNextSet(b + count) : BITMAP_NONE;
  }
  return level.Done();
}
