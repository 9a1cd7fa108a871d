// The data copy of a partition move: the blocks the file system uses go from the source area to
// the destination area of the same disk, in chunks read whole before any of them is written, and
// in the direction that never overwrites a block before it was read (forwards when the destination
// lies before the source, backwards from the end when it lies after it and the areas overlap).
//
// Until the first write lands inside the source area the old partition is whole and the move can
// still be given up (stage MOVE_STAGE_RESTORABLE); from then on the copy must finish, so read and
// write failures no longer stop it: each sector is tried alone, an unreadable one is written as
// zeros, and every such sector is listed for the caller to report once the tables are final.
//
// The table entry of a moving partition carries the in-progress type 0x3C and spans both areas;
// the disk layer's recovery looks for a FAT boot sector at the entry's first sector. So that it
// never takes a half-copied volume for a whole one, the destination's boot sector is written last
// (with its new hidden-sector value), and, when the destination lies after an overlapping source,
// the source's boot sector loses its signature before the first write into the source area.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/move_internal.h"
#include "engine/operations/move_ops.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/memory.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t MSG_MOVING_DATA = 443;
constexpr std::uint32_t MSG_TESTING_BAD = 427;
constexpr std::uint32_t MSG_VERIFYING_DESTINATION = 478;
constexpr std::uint32_t kRetries = 10;
constexpr std::uint32_t kRateBlocks = 5000;
// The largest chunk in bytes: big transfers keep the disk streaming, and the chunk is read whole
// before it is written, so it is also the memory the copy holds.
constexpr std::uint64_t kMaxChunkBytes = 16u << 20;
std::uint64_t g_chunkLimit = kMaxChunkBytes;
constexpr std::size_t kHiddenSectorsOffset = 28;
constexpr std::size_t kFat32BackupOffset = 50;

bool CopiesUsedBlocksOnly(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT: case FS_FAT32: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP:
      return true;
    // A NetWare partition's map holds its hot-fix area, tables and segments; the sectors outside
    // them carry the move's markers, so that a cut move is finished on the next open.
    case FS_NETWARE:
      return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE);
    default:
      return false;
  }
}

bool IsFatBootSector(const std::uint8_t* s) {
  if (zk::LoadLE16(s + 510) != 0xAA55) return false;
  return std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0;
}

struct RUN {
  std::uint32_t first = 0;  // block
  std::uint32_t count = 0;  // blocks
};

// The blocks of one chunk, at most `limit` used blocks within `span` blocks from its first used
// block. Forwards from `from`; backwards below `from` (exclusive). `from` moves to where the next
// chunk begins (or ends, backwards).
std::vector<RUN> NextChunk(const Bitmap& map, std::uint32_t blocks, std::uint32_t limit, std::uint32_t span,
                           bool backwards, std::uint32_t* from) {
  std::vector<RUN> runs;
  std::uint32_t collected = 0;
  if (!backwards) {
    std::uint32_t b = map.GetNextSet(*from);
    const std::uint64_t stop = b < blocks ? std::uint64_t{b} + span : blocks;
    while (collected < limit && b < blocks && b < stop) {
      std::uint32_t e = map.GetNextClear(b);
      if (e > blocks) e = blocks;
      if (e > stop) e = static_cast<std::uint32_t>(stop);
      const std::uint32_t n = std::min(e - b, limit - collected);
      runs.push_back({b, n});
      collected += n;
      b += n;
      if (b < e || b >= stop) break;
      b = b < blocks ? map.GetNextSet(b) : blocks;
    }
    *from = std::min(b, blocks);
  } else {
    std::uint32_t q = *from;
    std::int64_t stop = -1;
    while (collected < limit && q > 0) {
      const std::uint32_t last = map.GetPrevSet(q);
      if (last == BITMAP_NONE || last >= q) {
        q = 0;
        break;
      }
      if (stop < 0) stop = std::int64_t{last} + 1 - span;
      if (std::int64_t{last} < stop) break;
      const std::uint32_t clear = map.GetPrevClear(last);
      std::uint32_t start = clear == BITMAP_NONE ? 0 : clear + 1;
      if (std::int64_t{start} < stop) start = static_cast<std::uint32_t>(stop);
      const std::uint32_t n = std::min(last + 1 - start, limit - collected);
      runs.push_back({last + 1 - n, n});
      collected += n;
      q = last + 1 - n;
      if (q > start) break;
    }
    *from = q;
  }
  return runs;
}

class DATA_MOVER {
 public:
  DATA_MOVER(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags, MOVE_FAILURES* failed,
             MOVE_MARKING* marking)
      : dst_(destination), src_(source), stage_(stage), flags_(flags), failed_(failed), marking_(marking) {}
  ~DATA_MOVER() {
    if (map_ && ownMap_) delete map_;
    if (fs_) CloseFileSystem(fs_);
  }
  ZKRESULT Run();

 private:
  ZKRESULT Copy();
  bool FindMarkerSectors(std::uint32_t blocks, std::uint32_t* found) const;
  ZKRESULT StartMarkers(std::uint32_t blocks);
  ZKRESULT TestDestination(BAD_SECT_LIST* bad);
  ZKRESULT ReadRun(std::uint32_t sector, std::uint8_t* buffer, std::uint32_t count);
  ZKRESULT WriteRun(std::uint32_t sector, const std::uint8_t* buffer, std::uint32_t count);
  ZKRESULT PassNoReturn(PROGRESS* level);
  void PatchBootCopies(std::uint32_t relative, std::uint8_t* buffer, std::uint32_t count) const;
  bool Restorable() const { return *stage_ == MOVE_STAGE_RESTORABLE; }

  PI* dst_;
  PI* src_;
  std::uint32_t* stage_;
  std::uint32_t flags_;
  MOVE_FAILURES* failed_;
  MOVE_MARKING* marking_;
  MOVE_RECORD record_;
  bool kept_ = false;  // markers on the disk
  DRIVE_INFO* disk_ = nullptr;
  FILESYSTEM* fs_ = nullptr;
  Bitmap* map_ = nullptr;
  bool ownMap_ = true;
  std::uint32_t size_ = 0;  // sectors of the partition (both areas)
  std::uint32_t spb_ = 1;
  std::uint32_t hidden_ = 0;
  std::uint32_t backupBoot_ = 0;  // FAT32 backup boot sector, 0 when none
  std::uint8_t boot_[kSectorSize] = {};
  bool haveBoot_ = false;
  // Another file system read through its map of used blocks: its first sector is carried by the
  // markers as it stands (the resume needs only the two areas and the progress).
  bool firstHeld_ = false;
};

ZKRESULT DATA_MOVER::ReadRun(std::uint32_t sector, std::uint8_t* buffer, std::uint32_t count) {
  const ZKRESULT r = phyRead(disk_, sector, buffer, count);
  if (r == ZK_OK) return ZK_OK;
  if (Restorable()) return r;
  // Past the point of no return: sector by sector, and zeros for what cannot be read, so that no
  // stale bytes of another place end up in the moved volume.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* out = buffer + std::size_t{i} * kSectorSize;
    bool ok = false;
    for (std::uint32_t attempt = 0; attempt < kRetries && !ok; ++attempt) ok = phyRead(disk_, sector + i, out, 1) == ZK_OK;
    if (!ok) {
      std::memset(out, 0, kSectorSize);
      DbgPrint("MovePartitionData: sector %lu unreadable, written as zeros\n", sector + i);
      if (failed_) failed_->unreadable.Add(sector + i);
    }
  }
  return ZK_OK;
}

ZKRESULT DATA_MOVER::WriteRun(std::uint32_t sector, const std::uint8_t* buffer, std::uint32_t count) {
  const ZKRESULT r = phyWrite(disk_, sector, buffer, count);
  if (r == ZK_OK) return ZK_OK;
  if (Restorable()) return r;
  for (std::uint32_t i = 0; i < count; ++i) {
    bool ok = false;
    for (std::uint32_t attempt = 0; attempt < kRetries && !ok; ++attempt)
      ok = phyWrite(disk_, sector + i, buffer + std::size_t{i} * kSectorSize, 1) == ZK_OK;
    if (!ok) {
      DbgPrint("MovePartitionData: sector %lu could not be written\n", sector + i);
      if (failed_) failed_->unwritable.Add(sector + i);
    }
  }
  return ZK_OK;
}

// The first write into the source area: the old place can no longer be given back. When the
// source's first sector stays outside the destination (the destination lies after it), its boot
// sector is made unrecognisable first, so that an interrupted move is never taken for the old
// volume; the boot sector itself is in memory and is written to the destination at the end.
ZKRESULT DATA_MOVER::PassNoReturn(PROGRESS* level) {
  if (haveBoot_ && !kept_ && dst_->startSector > src_->startSector) {
    std::uint8_t s[kSectorSize];
    std::memcpy(s, boot_, kSectorSize);
    s[510] = s[511] = 0;
    if (ZKRESULT r = phyWrite(disk_, src_->startSector, s, 1)) return r;
  }
  if (level) level->DisallowCancel();
  *stage_ = MOVE_STAGE_SETTLED;
  return ZK_OK;
}

void DATA_MOVER::PatchBootCopies(std::uint32_t relative, std::uint8_t* buffer, std::uint32_t count) const {
  if (!haveBoot_ || backupBoot_ == 0) return;
  if (backupBoot_ >= relative && backupBoot_ - relative < count) {
    std::uint8_t* s = buffer + std::size_t{backupBoot_ - relative} * kSectorSize;
    if (IsFatBootSector(s)) zk::StoreLE32(s + kHiddenSectorsOffset, hidden_);
  }
}

ZKRESULT DATA_MOVER::TestDestination(BAD_SECT_LIST* bad) {
  // Only the part of the destination that the source does not cover needs a test of its own:
  // the rest is read by the copy anyway.
  const std::uint64_t d0 = dst_->startSector, d1 = d0 + size_;
  const std::uint64_t s0 = src_->startSector, s1 = s0 + size_;
  std::uint64_t first = d0, last = d1;
  if (d0 < s1 && s0 < d1) {
    if (d0 < s0) last = s0;
    else first = s1;
  }
  if (last <= first) return ZK_OK;
  SECTOR_TEST_RANGE range{disk_, dst_->startSector, size_};
  const std::uint32_t text = (flags_ & MOVE_SCAN) ? MSG_TESTING_BAD : MSG_VERIFYING_DESTINATION;
  const ZKRESULT r = bad->TestSects(range, static_cast<std::uint32_t>(first - d0),
                                    static_cast<std::uint32_t>(last - first), text, 0xFFFFFFFF);
  for (std::uint32_t i = 0; i < bad->GetCount(); ++i)
    DbgPrint("Bad physical sector # %ld\n", static_cast<long>(bad->GetSector(i)) + static_cast<long>(dst_->startSector));
  return r;
}

// Three sectors for the markers that neither area's copy touches: outside the used blocks of the
// source and of the destination, and neither the span's first sector nor the destination's.
bool DATA_MOVER::FindMarkerSectors(std::uint32_t blocks, std::uint32_t* found) const {
  const std::uint64_t src = src_->startSector, dst = dst_->startSector;
  const std::uint64_t span = std::min(src, dst);
  auto busy = [&](std::uint64_t x) {
    if (x == span || x == dst || (marking_->avoid != 0 && x == marking_->avoid)) return true;
    for (std::uint64_t base : {src, dst}) {
      if (x < base || x >= base + size_) continue;
      const std::uint64_t b = (x - base) / spb_;
      if (b < blocks && map_->IsSet(static_cast<std::uint32_t>(b))) return true;
    }
    return false;
  };
  std::uint32_t n = 0;
  constexpr std::uint32_t kLookLimit = 1u << 16;  // clear blocks looked at, at most
  std::uint32_t looked = 0;
  for (std::uint32_t b = map_->GetPrevClear(blocks); b != BITMAP_NONE && looked < kLookLimit;
       b = b ? map_->GetPrevClear(b) : BITMAP_NONE, ++looked) {
    for (std::uint64_t base : {src, dst})
      for (std::uint32_t k = 0; k < spb_ && n < 3; ++k) {
        const std::uint64_t x = base + std::uint64_t{b} * spb_ + k;
        if (x > 0xFFFFFFFFu || busy(x)) continue;
        if (std::find(found, found + n, static_cast<std::uint32_t>(x)) != found + n) continue;
        found[n++] = static_cast<std::uint32_t>(x);
      }
    if (n == 3) return true;
  }
  return false;
}

// The markers go down before the entry claims both areas: the boot sector's copy and the first
// record, then the pointer at the span's first sector (over the old boot sector when the partition
// moves towards the end: its copy is on the disk and in memory).
ZKRESULT DATA_MOVER::StartMarkers(std::uint32_t blocks) {
  std::uint32_t places[3] = {};
  const bool forwards = dst_->startSector < src_->startSector;
  if (!(haveBoot_ || firstHeld_) || !FindMarkerSectors(blocks, places)) {
    // No room for markers: the span's first sector holds no boot sector while the copy runs.
    if (forwards) {
      const std::uint8_t zeros[kSectorSize] = {};
      if (ZKRESULT r = phyWrite(disk_, dst_->startSector, zeros, 1)) return r;
    }
    return marking_->claim ? marking_->claim() : ZK_OK;
  }
  record_.source = src_->startSector;
  record_.destination = dst_->startSector;
  record_.size = size_;
  record_.progress = forwards ? 0 : size_;
  record_.tableSector = marking_->tableSector;
  record_.slot = marking_->slot;
  record_.finalType = marking_->finalType;
  record_.backupBoot = backupBoot_;
  record_.hidden = hidden_;
  record_.records[0] = places[0];
  record_.records[1] = places[1];
  record_.bootCopy = places[2];
  std::uint8_t s[kSectorSize];
  std::memcpy(s, boot_, kSectorSize);
  if (haveBoot_) zk::StoreLE32(s + kHiddenSectorsOffset, hidden_);
  record_.bootCrc = MoveMarkerCrc(s, kSectorSize);
  if (ZKRESULT r = phyWrite(disk_, record_.bootCopy, s, 1)) return r;
  if (ZKRESULT r = WriteMoveProgress(disk_, &record_)) return r;
  BuildMovePointer(record_, s);
  if (ZKRESULT r = phyWrite(disk_, record_.SpanStart(), s, 1)) return r;
  kept_ = true;
  if (ZKRESULT r = marking_->claim ? marking_->claim() : ZK_OK) return r;
  // A claim that put the entry into another table sector than foreseen: the record follows it.
  if (record_.tableSector == marking_->tableSector && record_.slot == marking_->slot) return ZK_OK;
  record_.tableSector = marking_->tableSector;
  record_.slot = marking_->slot;
  return WriteMoveProgress(disk_, &record_);
}

ZKRESULT DATA_MOVER::Run() {
  const ZKRESULT r = Copy();
  // A move given up while the old place is still whole gets its boot sector back over the pointer.
  if (r != ZK_OK && kept_ && Restorable() && record_.SpanStart() == src_->startSector)
    phyWrite(disk_, src_->startSector, boot_, 1);
  return r;
}

ZKRESULT DATA_MOVER::Copy() {
  if (!dst_ || !src_ || !stage_ || !dst_->disk || dst_->disk != src_->disk) return ERR_INVALID_PARAMETER;
  *stage_ = MOVE_STAGE_RESTORABLE;
  disk_ = dst_->disk;
  size_ = src_->savedCount ? src_->savedCount : src_->sectorCount;
  PROGRESS level;
  level.SetTextId(MSG_MOVING_DATA);
  if (src_->fsCode == FS_NETWARE) level.DisallowCancel();

  const bool everyBlock = (flags_ & MOVE_ALL_SECTORS) || !CopiesUsedBlocksOnly(src_->fsCode);
  if (!everyBlock) {
    if (ZKRESULT r = OpenFileSystem(src_, &fs_, 0, 0)) return r;
    // ext2 and swap have no lazy opening of their own: their map of used blocks needs them open.
    const bool opensOnInit = src_->fsCode == FS_EXT2 || src_->fsCode == FS_LINUX_SWAP;
    if (ZKRESULT r = opensOnInit ? fs_->Init() : fs_->InitIfNeeded()) return r;
  }
  if (ZKRESULT r = phyRead(disk_, src_->startSector, boot_, 1)) return r;
  haveBoot_ = src_->fsCode == FS_FAT || src_->fsCode == FS_FAT32 ? IsFatBootSector(boot_) : false;
  if (haveBoot_) {
    // The hidden sectors follow the convention the volume keeps: the absolute start, or the
    // distance from the table sector that describes a logical partition.
    const std::uint32_t old = zk::LoadLE32(boot_ + kHiddenSectorsOffset);
    const bool logical = (dst_->flags & PI_FLAG_LOGICAL) != 0;
    if (!logical || old == src_->startSector) hidden_ = dst_->startSector;
    else hidden_ = dst_->startSector - dst_->tableSector;
    if (zk::LoadLE16(boot_ + 22) == 0) backupBoot_ = zk::LoadLE16(boot_ + kFat32BackupOffset);
    if (backupBoot_ >= size_ || backupBoot_ == 0xFFFF) backupBoot_ = 0;
  }
  firstHeld_ = !haveBoot_ && fs_ != nullptr;

  // Bad sectors of the destination, tested when asked for or when every block is copied.
  std::unique_ptr<BAD_SECT_LIST> bad(new BAD_SECT_LIST);
  if (!bad) return ERR_OUT_OF_MEMORY;
  if ((flags_ & MOVE_SCAN) || everyBlock) {
    level.SetNextRange(5);
    if (ZKRESULT r = TestDestination(bad.get())) return r;
  }
  level.SetNextRange(100);

  // The blocks to copy: the file system's, kept off the destination's bad sectors; or all of them.
  bad->Sort();
  std::vector<std::uint32_t> absolute;
  for (std::uint32_t i = 0; i < bad->GetCount(); ++i) absolute.push_back(bad->GetSector(i) + dst_->startSector);
  std::unique_ptr<BAD_SECT_LIST> badAbsolute(new BAD_SECT_LIST);
  if (!badAbsolute) return ERR_OUT_OF_MEMORY;
  for (std::uint32_t s : absolute)
    if (ZKRESULT r = badAbsolute->Add(s)) return r;
  if (fs_) {
    if (ZKRESULT r = fs_->MarkBadSectors(&map_, badAbsolute.get(), dst_)) return r;
    fs_->TakeUsedMap(map_);
    // NTFS keeps the map it marks (its own copy); any other volume gives it up to the move.
    ownMap_ = src_->fsCode != FS_NTFS;
    spb_ = map_ && map_->GetUnitsPerBit() ? map_->GetUnitsPerBit() : 1;
  } else {
    // Without a file system to keep data off them, bad destination sectors stop the move.
    if (badAbsolute->GetCount() != 0) return ERR_BAD_SECTORS_IN_RANGE;
    map_ = new Bitmap;
    if (!map_) return ERR_OUT_OF_MEMORY;
    // Every sector: what the engine cannot read (an unformatted partition among them, which may
    // hold a volume it does not know) is carried whole.
    if (ZKRESULT r = map_->Create(size_, 1)) return r;
  }
  if (!map_) return ERR_INVALID_PARAMETER;
  const std::uint32_t blocks = std::min(map_->GetValidBits(), size_ / spb_);

  // Chunk: 80 % of the memory budget, at most kMaxChunkBytes; moving towards the end over an
  // overlap, at most the distance, so that a chunk never lands on source blocks not read yet.
  const bool backwards = dst_->startSector > src_->startSector;
  const std::uint64_t distance =
      backwards ? dst_->startSector - src_->startSector : src_->startSector - dst_->startSector;
  const bool overlap = distance < size_;
  const std::uint64_t blockBytes = std::uint64_t{spb_} * kSectorSize;
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  std::uint64_t chunk = std::min<std::uint64_t>(std::uint64_t{budget} * 8 / 10, g_chunkLimit) / blockBytes;
  if (chunk == 0) chunk = 3;
  chunk = std::min<std::uint64_t>(chunk, std::max<std::uint32_t>(blocks, 1));
  // Over an overlap a chunk spans at most the distance, in either direction: then no chunk lands
  // on source blocks not read yet, and a chunk done again after a cut reads only what it read.
  const std::uint32_t span =
      overlap ? static_cast<std::uint32_t>(std::max<std::uint64_t>(distance / spb_, 1)) : std::max<std::uint32_t>(blocks, 1);
  chunk = std::min<std::uint64_t>(chunk, span);
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(chunk * blockBytes);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }

  if (marking_)
    if (ZKRESULT r = StartMarkers(blocks)) return r;

  const std::uint64_t total = std::max<std::uint64_t>(std::uint64_t{map_->GetSetCount()} * 2, 1);
  std::uint64_t done = 0, sinceRate = 0;
  std::uint32_t from = backwards ? blocks : 0;
  const std::uint64_t srcStart = src_->startSector, srcEnd = srcStart + size_;
  for (;;) {
    const std::vector<RUN> runs = NextChunk(*map_, blocks, static_cast<std::uint32_t>(chunk), span, backwards, &from);
    if (runs.empty()) break;
    if (ZKRESULT r = level.SetPosition(done, total); r != ZK_OK && Restorable()) return r;
    std::size_t offset = 0;
    for (const RUN& run : runs) {
      const std::uint32_t sectors = run.count * spb_;
      if (ZKRESULT r = ReadRun(src_->startSector + run.first * spb_, buffer.data() + offset, sectors)) return r;
      offset += std::size_t{sectors} * kSectorSize;
      done += sectors;
    }
    offset = 0;
    // The chunk's writes need no order among themselves; they are on the disk before the record
    // that counts them (or the next chunk) is written.
    UNORDERED_WRITES unordered;
    for (const RUN& run : runs) {
      std::uint32_t relative = run.first * spb_;
      std::uint32_t sectors = run.count * spb_;
      std::uint8_t* data = buffer.data() + offset;
      offset += std::size_t{sectors} * kSectorSize;
      done += sectors;
      sinceRate += run.count;
      if (sinceRate >= kRateBlocks) {
        if (ZKRESULT r = level.SetPosition(done, total); r != ZK_OK && Restorable()) return r;
        sinceRate = 0;
      }
      PatchBootCopies(relative, data, sectors);
      // The boot sector goes last (see the top of the file); with markers, any first sector does.
      if (relative == 0 && (haveBoot_ || kept_)) {
        ++relative;
        --sectors;
        data += kSectorSize;
        if (sectors == 0) continue;
      }
      const std::uint64_t w0 = std::uint64_t{dst_->startSector} + relative, w1 = w0 + sectors;
      if (Restorable() && w0 < srcEnd && srcStart < w1)
        if (ZKRESULT r = PassNoReturn(&level)) return r;
      if (ZKRESULT r = WriteRun(static_cast<std::uint32_t>(w0), data, sectors)) return r;
    }
    if (ZKRESULT r = unordered.End()) return r;
    if (kept_) {
      record_.progress = std::min(from * spb_, size_);
      if (ZKRESULT r = WriteMoveProgress(disk_, &record_)) return r;
    }
  }
  // The copy is complete: the old place is not given back any more.
  if (Restorable() && overlap)
    if (ZKRESULT r = PassNoReturn(&level)) return r;
  if (kept_) {
    // Every sector is where it belongs: the record says so, then the boot sector and the entry.
    record_.progress = backwards ? 0 : size_;
    if (ZKRESULT r = WriteMoveProgress(disk_, &record_)) return r;
    if (ZKRESULT r = FinishMoveMarkers(disk_, record_)) return r;
    marking_->kept = true;
  } else if (haveBoot_) {
    std::uint8_t s[kSectorSize];
    std::memcpy(s, boot_, kSectorSize);
    zk::StoreLE32(s + kHiddenSectorsOffset, hidden_);
    if (ZKRESULT r = WriteRun(dst_->startSector, s, 1)) return r;
  }
  if (fs_ && badAbsolute->GetCount() != 0) {
    // The file system now lives at the destination; its bad clusters are those found there.
    CloseFileSystem(fs_);
    if (ZKRESULT r = OpenFileSystem(dst_, &fs_, 0, 0)) return r;
    if (ZKRESULT r = fs_->Init()) return r;
    if (ZKRESULT r = fs_->ResetBadClusters(badAbsolute.get())) return r;
  }
  *stage_ = MOVE_STAGE_SETTLED;
  level.Done();
  return ZK_OK;
}

}  // namespace

void SetMoveChunkLimit(std::uint64_t bytes) { g_chunkLimit = bytes ? bytes : kMaxChunkBytes; }

ZKRESULT MovePartitionDataListing(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags,
                                  MOVE_FAILURES* failed, MOVE_MARKING* marking) {
  DATA_MOVER mover(destination, source, stage, flags, failed, marking);
  return mover.Run();
}

ZKRESULT FileFailedSectors(const MOVE_FAILURES& failed) {
  const std::uint32_t count = failed.unreadable.GetCount() + failed.unwritable.GetCount();
  if (count == 0) return ZK_OK;
  for (const auto& [list, code] : {std::pair<const SECT_LIST*, ZKRESULT>{&failed.unreadable, ERR_READ_FAULT},
                                   {&failed.unwritable, ERR_DRIVE_FAILURE}}) {
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      DbgPrint("Move: the data of sector %lu could not be moved\n", list->GetSector(i));
      if (theErrorMgr) LogEngineError1(theErrorMgr, code, 96, list->GetSector(i), nullptr);
    }
  }
  DbgPrint("Move: %lu sectors of the moved partition hold zeros or stale data\n", count);
  return ERR_MOVE_UNREADABLE_SECTORS;
}

ZKRESULT MovePartitionData(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags) {
  if (!destination || !source || !stage) return ERR_INVALID_PARAMETER;
  std::unique_ptr<MOVE_FAILURES> failed(new (std::nothrow) MOVE_FAILURES);
  if (!failed) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = MovePartitionDataListing(destination, source, stage, flags, failed.get());
  if (r != ZK_OK) return r;
  return FileFailedSectors(*failed);
}
