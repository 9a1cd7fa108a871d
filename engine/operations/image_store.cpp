// The partition store: a partition's record values, its used-block bitmap and its used blocks,
// read from the disk in ascending order, run by run (short runs with short gaps between them as
// one window), into a transfer buffer that is written to the image's data stream when full.
#include "engine/operations/image_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/image_store_parts.h"
#include "engine/operations/partition_ops_common.h"
#include "engine/operations/windows_fixups.h"
#include "foundation/bitmap.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "foundation/wide_text.h"
#include "imagestore/part_record_check.h"
#include "imagestore/part_store.h"

namespace zk::imaging {

// Any handle still held is released first, so one object can be opened again. If the lock fails
// the handle stays open with locked_ false, and a later Release then closes it without unlocking.
ZKRESULT PartitionAccess::Open(PI* pi) {
  Release();
  if (ZKRESULT r = zkLogOpen(pi, &handle_)) {
    handle_ = kNoHandle;
    return r;
  }
  if (pi->flags & PI_FLAG_OS_MOUNTED) {
    if (ZKRESULT r = zkLogLock(handle_)) return r;
    locked_ = true;
  }
  return ZK_OK;
}

// Can be called repeatedly: the first call resets handle_ and later ones return at once. The
// unlock comes before the close because it needs the open handle.
void PartitionAccess::Release() {
  if (handle_ == kNoHandle) return;
  if (locked_) zkLogUnlock(handle_, 0);
  zkLogClose(handle_);
  handle_ = kNoHandle;
  locked_ = false;
}

// Picks what counts as used from the switches and flags, SW_CAS or STORE_ALL_SECTORS taking
// precedence over SW_SSO. On success the caller owns the map, which StoreJob deletes in CleanUp;
// on failure *out stays null.
ZKRESULT MakeUsedBlockMap(FILESYSTEM* fs, std::uint32_t flags, Bitmap** out) {
  *out = nullptr;
  Bitmap* map = nullptr;
  ZKRESULT r;
  if (SwitchIsSet(SW_CAS) || (flags & STORE_ALL_SECTORS)) {
    DbgPrint("StorePartition: Option set to store all sectors\n");
    // The qualified name calls the base class's GenerateBitmap and bypasses a file system's own
    // version, so the file system's idea of what is in use does not narrow the map.
    r = fs->FILESYSTEM::GenerateBitmap(&map, BITMAP_SYSTEM_AREA | BITMAP_SECOND_MAP);
  } else if (SwitchIsSet(SW_SSO)) {
    DbgPrint("StorePartition: Option set to store only system sectors\n");
    r = fs->GenerateBitmap(&map, BITMAP_SYSTEM_AREA);
  } else {
    // System area, directories and file data; of paging, swap and hibernation files only the
    // first sectors.
    r = fs->GenerateBitmap(&map, 0x13);
  }
  fs->TakeUsedMap(map);
  if (r != ZK_OK) {
    delete map;
    return r;
  }
  // A successful call that delivered no map is still an error, since callers use the map without
  // testing it.
  if (!map) return ERR_INVALID_PARAMETER;
  // The sectors per block come from this value, and StoreJob rejects zero. A map that leaves it
  // unset is taken as one sector per bit.
  if (map->GetUnitsPerBit() == 0) map->SetUnitsPerBit(1);
  *out = map;
  return ZK_OK;
}

// Trusts the recorded unit count only when it is nonzero and within the bits the map holds. With
// 1024 valid bits, a recorded 1000 gives 1000, while 0 or 2000 gives 1024.
std::uint32_t MapBlockCount(const Bitmap* map) {
  const std::uint32_t recorded = map->GetUnitCount();
  const std::uint32_t bits = map->GetValidBits();
  return recorded == 0 || recorded > bits ? bits : recorded;
}

// Decides whether StoreJob runs the file-system check and asks for resize limits. Other types are
// stored without either, and NetWare qualifies only while its feature is set.
bool HasEngineFileSystem(const PI* pi) {
  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS:
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP:
      return true;
    case FS_NETWARE:
      return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE);
    default:
      return false;
  }
}

// Reads count blocks into the buffer and advances *done in blocks, so the progress scale is the
// caller's total. Without fine the whole request is one piece and progress moves once; a count of
// zero reads nothing and succeeds.
ZKRESULT ReadDataBlocks(PartStore* store, std::uint8_t* into, std::uint32_t count, std::uint32_t bytesPerBlock,
                        bool fine, std::uint64_t total, std::uint64_t* done, PROGRESS* progress) {
  constexpr std::uint64_t kPiece = 0x10000;
  const std::uint64_t bytes = std::uint64_t{count} * bytesPerBlock;
  std::uint64_t piece = bytes;
  if (fine) {
    const std::uint64_t share = std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(total) * 0.01), count);
    // About one percent of the total, rounded down to 64 KB pieces but never below one. With total
    // 100000 and 4096-byte blocks the share is 1000 blocks or 4096000 bytes, which becomes 62
    // pieces, 4063232 bytes, or 992 blocks per step.
    piece = std::max<std::uint64_t>(share * bytesPerBlock / kPiece * kPiece, kPiece);
  }
  for (std::uint64_t at = 0; at < bytes;) {
    const std::uint64_t n = std::min(piece, bytes - at);
    std::uint64_t got = 0;
    if (ZKRESULT r = ReadStreamFully(store, into + at, n, &got)) return r;
    // ReadStreamFully reports a stream that ends early as success with a smaller count, so the
    // shortage has to be caught here.
    if (got != n) return ERR_IMAGE_READ;
    at += n;
    if (theProgressInfo) theProgressInfo->AddBytes(static_cast<double>(n));
    *done += n / bytesPerBlock;
    if (ZKRESULT r = progress->SetPosition(*done, total)) return r;
  }
  return ZK_OK;
}

// Repeats the read until length bytes have arrived or the stream gives none. An early end is not
// an error here: callers must compare *got with what they asked for.
ZKRESULT ReadStreamFully(PartStore* store, std::uint8_t* buffer, std::uint64_t length, std::uint64_t* got) {
  *got = 0;
  while (*got < length) {
    // The store takes a 32-bit length, so a longer request is split into asks of at most 1 GB. The
    // minimum is taken in 64 bits before the cast, which therefore loses nothing.
    const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - *got, 0x40000000));
    std::uint32_t n = 0;
    if (ZKRESULT r = store->ReadDataStream(buffer + *got, ask, &n)) return r;
    if (n == 0) break;
    *got += n;
  }
  return ZK_OK;
}

}  // namespace zk::imaging

using namespace zk::imaging;

namespace {

// Counted in blocks, gaps included. It sizes the window buffer and bounds the span WindowEnd may
// return, so the two uses must stay equal.
constexpr std::uint32_t kWindowBlocks = 500;
// A transfer of more than 64 KB is a whole number of 64 KB pieces.
constexpr std::uint32_t kPiece = 0x10000;
// The most a transfer buffer holds: its byte counts stay within 32 bits.
constexpr std::uint64_t kMaxTransferBytes = 0x40000000;
// The most a transfer buffer holds unless ZK_IMAGEBUFFERSIZE asks for more.
constexpr std::uint64_t kDefaultTransferBytes = 8u << 20;
constexpr std::uint32_t kTimerGroup = 2;
constexpr std::uint32_t kCopyingDataText = 439;

// Goes into the partition's line in the image description. A type without a tag leaves its place
// empty, as in "[  C: DATA 2048 MB ]".
const char* TypeTag(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
      return "(FAT)";
    case FS_NTFS:
      return "(NTFS)";
    case FS_HPFS:
      return "(HPFS)";
    case FS_EXT2:
      return "(EXT2)";
    case FS_FAT32:
      return "(FAT32)";
    default:
      return "";
  }
}

// The volume label in the caller's code page; labels of other file systems as they are.
std::string CallerLabel(const PI* pi, const char* raw) {
  // The raw label must be a full kPiTextSize buffer, because two of the cases copy kPiTextSize - 1
  // bytes regardless of its text length. Conversions are given one byte less than the output
  // holds, which keeps the last zero as terminator.
  char out[kPiTextSize] = {};
  const int slot = GetUserCodePageSlot();
  switch (pi->fsCode) {
    case FS_NTFS: {
      // An NTFS label arrives as UTF-16 in a char buffer. Copying it into a zeroed char16_t array
      // gives it the right alignment, and the extra element leaves a terminator after the longest
      // label.
      char16_t wide[kPiTextSize / 2 + 1] = {};
      std::memcpy(wide, raw, kPiTextSize - 1);
      ConvertCodePageString(slot, out, CP_SLOT_UTF16, wide, sizeof(out) - 1);
      break;
    }
    case FS_EXT2:
      if (GetCodePageTable(CP_SLOT_UNIX)) {
        ConvertCodePageString(slot, out, CP_SLOT_UNIX, raw, sizeof(out) - 1);
      } else {
        // Without a Unix table the label is taken as Linux writes it, in UTF-8.
        const std::u16string wide = zk::Utf8ToUtf16(raw);
        ConvertCodePageString(slot, out, CP_SLOT_UTF16, wide.c_str(), sizeof(out) - 1);
      }
      break;
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS:
      ConvertCodePageString(slot, out, CP_SLOT_DOS, raw, sizeof(out) - 1);
      break;
    default:
      std::memcpy(out, raw, sizeof(out) - 1);
      break;
  }
  std::string label(out);
  // FAT labels are blank-padded; a volume without one says NO NAME in its boot sector.
  while (!label.empty() && label.back() == ' ') label.pop_back();
  // The comparison works because the padding is gone by now: "NO NAME    " has become "NO NAME"
  // and is stored as an empty label.
  if ((pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) && label == "NO NAME") label.clear();
  return label;
}

// The logical partitions with a type byte that precede the partition on its disk.
std::uint32_t LogicalIndex(const PI* pi) {
  // Counting starts at the extended partition in the disk's list. For the list primary, extended,
  // logical, logical, pi the answer is 2; a partition that comes before the extended one, or has
  // no disk, gets 0.
  if (!pi->disk) return 0;
  const PI* p = pi->disk->firstPi;
  while (p && p != pi && p->fsCode != FS_EXTENDED) p = p->next;
  std::uint32_t n = 0;
  for (; p && p != pi; p = p->next)
    if (GetPartitionKind(p) == PART_KIND_LOGICAL && p->typeByte != 0) ++n;
  return n;
}

// True when a listed bad sector lies in the sectors [first, end).
bool HasBadSector(const SECT_LIST* bad, std::uint64_t first, std::uint64_t end) {
  if (!bad || bad->GetCount() == 0) return false;
  const std::uint32_t* begin = bad->GetSectors();
  const std::uint32_t* stop = begin + bad->GetCount();
  const std::uint32_t* at = std::lower_bound(begin, stop, first, [](std::uint32_t s, std::uint64_t v) { return s < v; });
  return at != stop && *at < end;
}

// Reads blocks of the partition through its handle.
class PartitionBlocks : public IMAGE_BLOCK_SOURCE {
 public:
  PartitionBlocks(zkhandle handle, std::uint32_t sectorsPerBlock) : handle_(handle), sectorsPerBlock_(sectorsPerBlock) {}
  ZKRESULT ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) override {
    return zkLogRead(handle_, first * sectorsPerBlock_, buffer, count * sectorsPerBlock_);
  }

 private:
  zkhandle handle_;
  std::uint32_t sectorsPerBlock_;
};

// Copies the used blocks with two sides that may run at the same time. The reading side owns
// next_, remaining_, window_ and the run counters; the writing side owns done_ and the progress.
// Run starts at most one fill at a time and waits for it before touching the reading side's state
// again.
class UsedBlockCopier {
 public:
  explicit UsedBlockCopier(USED_BLOCK_COPY& c) : c_(c) {}
  ZKRESULT Run();

 private:
  ZKRESULT FillBuffer(std::uint8_t* out, std::uint32_t* filled, bool report);
  ZKRESULT TimedFill(std::uint8_t* out, std::uint32_t* filled, bool report);
  ZKRESULT WriteBuffer(const std::uint8_t* from, std::uint32_t filled);
  // The last block of a window that starts with the run [first, end), or BITMAP_NONE when the
  // run is read alone.
  std::uint32_t WindowEnd(std::uint32_t first, std::uint32_t end, std::uint32_t length, std::uint32_t room) const;
  // The scale is twice the used blocks, as a block counts once when read and once when written.
  // Without a progress object this succeeds and does nothing.
  ZKRESULT Position() { return c_.progress ? c_.progress->SetPosition(done_, total_) : ZK_OK; }

  // A reference, so the run and read counters are left in the caller's structure for its
  // statistics.
  USED_BLOCK_COPY& c_;
  // buffer_ and ahead_ take turns as transfer buffers. window_ is allocated when the first window
  // is read and kept for later ones.
  EngineBuffer buffer_, ahead_, window_;
  // remaining_ is how many used blocks are still to be read, next_ the block where the search for
  // the next run resumes. runCap_ limits a single read and is no limit unless fine progress is
  // asked for.
  std::uint32_t remaining_ = 0, next_ = 0, runCap_ = 0xFFFFFFFF;
  std::uint64_t done_ = 0, total_ = 0;
};

// Fills the first buffer, then in turns writes the full one while the other is filled. With 2500
// used blocks and room for 1000, the fills are 1000, 1000 and 500, and the third turn writes
// without starting a read.
ZKRESULT UsedBlockCopier::Run() {
  if (!c_.map || !c_.source || !c_.store || c_.bytesPerBlock == 0 || c_.bufferBlocks == 0 || c_.sectorsPerBlock == 0 ||
      c_.blockCount > c_.map->GetValidBits())
    return ERR_INVALID_PARAMETER;
  if (c_.usedBlocks == 0) return ZK_OK;
  if (ZKRESULT r = buffer_.Allocate(std::uint64_t{c_.bufferBlocks} * c_.bytesPerBlock)) return r;
  total_ = 2ull * c_.usedBlocks;
  // One percent of the progress scale, but at least 1000 blocks: 80000 used blocks give a cap of
  // 1600, 20000 would give 400 and get 1000. Long runs are then split so that progress moves
  // between the reads.
  if (c_.flags & STORE_FINE_PROGRESS)
    runCap_ = std::max<std::uint32_t>(1000, static_cast<std::uint32_t>(static_cast<double>(c_.usedBlocks) * 2 * 0.01));
  remaining_ = c_.usedBlocks;
  // Read ahead: the next buffer is filled from the partition on another thread while this one is
  // compressed into the image. Without room for a second buffer the two take turns.
  const bool overlap = remaining_ > c_.bufferBlocks && ahead_.Allocate(std::uint64_t{c_.bufferBlocks} * c_.bytesPerBlock) == ZK_OK && ahead_;
  // Without a second buffer both entries are the same memory, so the turn arithmetic below holds
  // in either case. A fill must then wait until the write has finished.
  std::uint8_t* buffers[2] = {buffer_.Data(), overlap ? ahead_.Data() : buffer_.Data()};
  std::uint32_t filled = 0;
  if (ZKRESULT r = TimedFill(buffers[0], &filled, true)) return r;
  for (std::uint32_t turn = 0;; ++turn) {
    // Used blocks were still expected but the map has no more set bits, so the count and the map
    // disagree. A shortage found in a later turn also ends up here, as that turn passes on an
    // empty buffer.
    if (filled == 0) return ERR_IMAGE_USED_COUNT;
    std::uint8_t* full = buffers[turn % 2];
    std::uint32_t nextFilled = 0;
    std::future<ZKRESULT> reading;
    if (remaining_ > 0 && overlap) {
      try {
        // The fill runs with report false and leaves done_ and the progress to this thread, which
        // changes them in WriteBuffer meanwhile. nextFilled is captured by reference and may not
        // be read before the future is joined.
        reading = std::async(std::launch::async, [this, to = buffers[(turn + 1) % 2], &nextFilled] {
          return TimedFill(to, &nextFilled, false);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the next buffer is filled after this one is written.
      }
    }
    if (c_.writeTimer) c_.writeTimer->Start();
    const ZKRESULT w = WriteBuffer(full, filled);
    if (c_.writeTimer) c_.writeTimer->Stop();
    ZKRESULT r = ZK_OK;
    if (reading.valid()) {
      // Waits for the reader even when the write has failed, because the thread still uses
      // nextFilled and the buffers. The blocks it read are added to the progress here, once both
      // sides are on one thread again.
      r = reading.get();
      if (r == ZK_OK) {
        done_ += nextFilled;
        r = Position();
      }
    } else if (w == ZK_OK && remaining_ > 0) {
      r = TimedFill(buffers[(turn + 1) % 2], &nextFilled, true);
    }
    // When both sides failed, the write's error is the one returned.
    if (w != ZK_OK) return w;
    if (r != ZK_OK) return r;
    // Both tests are needed: a last buffer that has been filled leaves remaining_ at zero but
    // still has to be written in one more turn.
    if (nextFilled == 0 && remaining_ == 0) break;
    filled = nextFilled;
  }
  // Set bits beyond the count: the map changed under the copy.
  const std::uint32_t more = next_ < c_.blockCount ? c_.map->GetNextSet(next_) : BITMAP_NONE;
  if (more != BITMAP_NONE && more < c_.blockCount) return ERR_IMAGE_USED_COUNT;
  return ZK_OK;
}

// Joins short runs into one read when at least the next whole run fits. The result is inclusive:
// from block 100 the limit is 600, and a window ending at block 599 is exactly the 500 blocks
// window_ holds.
std::uint32_t UsedBlockCopier::WindowEnd(std::uint32_t first, std::uint32_t end, std::uint32_t length,
                                         std::uint32_t room) const {
  const Bitmap& map = *c_.map;
  const std::uint32_t last = c_.blockCount - 1;
  // A long run gains nothing from a window. Passing these tests also means the run was not cut by
  // the room or the cap, so end is where it really ends and the search for the next run may start
  // there.
  if (length >= kWindowBlocks || length >= room || length >= runCap_) return BITMAP_NONE;
  const std::uint64_t limit = std::uint64_t{first} + kWindowBlocks;
  const std::uint32_t first2 = map.GetNextSet(end);
  if (first2 == BITMAP_NONE || first2 > last || first2 >= limit) return BITMAP_NONE;
  std::uint32_t end2 = map.GetNextClear(first2);
  if (end2 == BITMAP_NONE || end2 > c_.blockCount) end2 = c_.blockCount;
  // The second run has to fit whole, both in the span of the window and in the room left in the
  // transfer buffer; otherwise the first run is read alone.
  if (end2 > limit || std::uint64_t{length} + (end2 - first2) > room) return BITMAP_NONE;
  // The window stops at the last run that ends at or before first + 500.
  const std::uint32_t edge = limit > last ? c_.blockCount : map.GetPrevClear(static_cast<std::uint32_t>(limit) + 1);
  std::uint32_t windowEnd = edge == BITMAP_NONE ? BITMAP_NONE : map.GetPrevSet(edge);
  // Drops runs from the end until the used blocks fit the room. With runs of 10, 30 and 40 blocks
  // and room for 50, the third run goes and the window ends with the second, holding 40.
  while (windowEnd != BITMAP_NONE && windowEnd >= end && map.CountSet(first, windowEnd, 0xFFFFFFFF) > room) {
    const std::uint32_t gap = map.GetPrevClear(windowEnd);
    windowEnd = gap == BITMAP_NONE ? BITMAP_NONE : map.GetPrevSet(gap);
  }
  // If nothing beyond the first run is left, there is no window to read.
  if (windowEnd == BITMAP_NONE || windowEnd < end) return BITMAP_NONE;
  // Never read across a bad sector: the gaps may hold them.
  const std::uint64_t spb = c_.sectorsPerBlock;
  // The range is tested in sectors and half open: blocks 100 to 149 with 8 sectors each are [800,
  // 1200). A hit anywhere in it, even inside a run, makes the first run be read alone.
  if (HasBadSector(c_.badSectors, first * spb, (std::uint64_t{windowEnd} + 1) * spb)) return BITMAP_NONE;
  return windowEnd;
}

// FillBuffer adds to *filled, so the caller must pass it as zero. The timer stops on failure too.
ZKRESULT UsedBlockCopier::TimedFill(std::uint8_t* out, std::uint32_t* filled, bool report) {
  if (c_.readTimer) c_.readTimer->Start();
  const ZKRESULT r = FillBuffer(out, filled, report);
  if (c_.readTimer) c_.readTimer->Stop();
  return r;
}

// Fills a transfer buffer with the next used blocks. Without `report` it touches nothing but the
// reading side's own state (the caller counts the blocks as done), so that it can run beside a write.
ZKRESULT UsedBlockCopier::FillBuffer(std::uint8_t* out, std::uint32_t* filled, bool report) {
  const Bitmap& map = *c_.map;
  const std::uint32_t bpb = c_.bytesPerBlock;
  std::uint32_t room = c_.bufferBlocks;
  // Ends when the buffer is full or the map has no further set bit, so a partly filled buffer
  // appears only at the end of the map.
  while (room > 0) {
    const std::uint32_t first = next_ < c_.blockCount ? map.GetNextSet(next_) : BITMAP_NONE;
    if (first == BITMAP_NONE || first >= c_.blockCount) break;
    ++c_.runs;
    std::uint32_t end = map.GetNextClear(first);
    if (end == BITMAP_NONE || end > c_.blockCount) end = c_.blockCount;
    // A run longer than the room is continued in the next buffer: of blocks 0 to 1499 with room
    // for 1000, this fill takes 0 to 999 and the next starts at 1000. The continuation counts as
    // another run in the statistics.
    const std::uint32_t length = std::min({end - first, room, runCap_});
    end = first + length;

    std::uint32_t taken = 0;
    const std::uint32_t windowEnd = WindowEnd(first, end, length, room);
    if (windowEnd != BITMAP_NONE) {
      if (!window_) {
        if (ZKRESULT r = window_.Allocate(std::uint64_t{kWindowBlocks} * bpb)) return r;
      }
      // The window is read whole, gaps included, into window_ rather than the transfer buffer,
      // since the gap blocks would not fit the room that was counted. A window of blocks 100 to
      // 149 with runs 100 to 109 and 120 to 149 reads 50 blocks and passes on 40.
      if (ZKRESULT r = c_.source->ReadBlocks(first, windowEnd - first + 1, window_.Data())) return r;
      // The runs of the window, one after the other; the gaps stay behind.
      for (std::uint32_t b = first; b != BITMAP_NONE && b <= windowEnd;) {
        std::uint32_t runEnd = map.GetNextClear(b);
        // A run that reaches the end of the map has no clear bit after it, so its end is taken
        // from the window.
        if (runEnd == BITMAP_NONE || runEnd > windowEnd + 1) runEnd = windowEnd + 1;
        const std::uint64_t n = std::uint64_t{runEnd - b} * bpb;
        std::memcpy(out, window_.Data() + std::uint64_t{b - first} * bpb, n);
        out += n;
        taken += runEnd - b;
        b = runEnd > windowEnd ? BITMAP_NONE : map.GetNextSet(runEnd);
      }
      next_ = windowEnd + 1;
      ++c_.reads;
      ++c_.optimizedReads;
    } else {
      if (ZKRESULT r = c_.source->ReadBlocks(first, length, out)) return r;
      out += std::uint64_t{length} * bpb;
      taken = length;
      next_ = end;
      ++c_.reads;
    }
    // Tested before the subtraction, which would wrap. More blocks than remaining_ means the map
    // has more set bits than the count the record promises.
    if (taken > remaining_) return ERR_IMAGE_USED_COUNT;
    room -= taken;
    remaining_ -= taken;
    *filled += taken;
    if (report) {
      done_ += taken;
      if (ZKRESULT r = Position()) return r;
    }
  }
  return ZK_OK;
}

// Writes in one piece, or with fine progress in steps of about one percent of the scale in whole
// 64 KB pieces. With a scale of 160000 and 4096-byte blocks a step is 1600 blocks, so a buffer of
// 2048 is written as 1600 and 448.
ZKRESULT UsedBlockCopier::WriteBuffer(const std::uint8_t* from, std::uint32_t filled) {
  const std::uint64_t bytes = std::uint64_t{filled} * c_.bytesPerBlock;
  std::uint64_t piece = bytes;
  if (c_.flags & STORE_FINE_PROGRESS) {
    const std::uint64_t share =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(total_) * 0.01), filled);
    piece = std::max<std::uint64_t>(share * c_.bytesPerBlock / kPiece * kPiece, kPiece);
  }
  for (std::uint64_t at = 0; at < bytes;) {
    const auto n = static_cast<std::uint32_t>(std::min(piece, bytes - at));
    if (ZKRESULT r = c_.store->WriteDataStream(from + at, n)) return r;
    at += n;
    if (theProgressInfo) theProgressInfo->AddBytes(n);
    // The second time these blocks are counted; the fill counted them when they were read.
    done_ += n / c_.bytesPerBlock;
    if (ZKRESULT r = Position()) return r;
  }
  return ZK_OK;
}

// Stores one partition. Run calls CleanUp whatever Steps returns, so Steps may leave at any point
// without releasing anything itself, as long as what it acquired is in a member. The partition,
// the store and the caller's label are borrowed.
class StoreJob {
 public:
  StoreJob(PI* pi, PartStore* store, const char* label, std::uint32_t flags)
      : pi_(pi), store_(store), callerLabel_(label), flags_(flags) {}

  ZKRESULT Run() {
    const ZKRESULT r = Steps();
    CleanUp(r);
    return r;
  }

 private:
  ZKRESULT Steps();
  ZKRESULT CopyBlocks();
  void CleanUp(ZKRESULT result);
  void StartTimer(CTimer* t) {
    if (t) t->Start();
  }
  void StopTimer(CTimer* t) {
    if (t) t->Stop();
  }

  PI* pi_;
  PartStore* store_;
  // Null means that the label is taken from the volume.
  const char* callerLabel_;
  std::uint32_t flags_;

  CTimer* totalTimer_ = nullptr;
  CTimer* createTimer_ = nullptr;
  CTimer* readTimer_ = nullptr;
  CTimer* writeTimer_ = nullptr;
  PROGRESS* progress_ = nullptr;
  PartitionAccess access_;
  FILESYSTEM* fs_ = nullptr;
  Bitmap* map_ = nullptr;
  std::unique_ptr<BAD_SECT_LIST> bad_;
  // Stays -1 until the store has added the record; CleanUp uses it to tell whether there is one to
  // delete.
  int index_ = -1;
  // What was taken off pi_->sectorCount, and whether it was; CleanUp adds it back so that the
  // caller's PI has its full size again.
  std::uint32_t nssSectors_ = 0;
  bool nssTaken_ = false;

  std::uint32_t blockCount_ = 0, sectorsPerBlock_ = 1, bytesPerBlock_ = 0, used_ = 0;
  std::uint32_t bufferBlocks_ = 0;
};

// The order matters: the volume object yields the map, bad sectors, FAT values and label before it
// is closed, the record is filled and checked before the bitmap is written, and the block data
// comes last.
ZKRESULT StoreJob::Steps() {
  // Timers, when the engine keeps them.
  if (CTimingManager* timing = enGetTimingManager()) {
    enStopTimers();
    writeTimer_ = timing->CreateTimer("SP Write", kTimerGroup);
    readTimer_ = timing->CreateTimer("SP Read", kTimerGroup);
    createTimer_ = timing->CreateTimer("Create Time", kTimerGroup);
    totalTimer_ = timing->CreateTimer("Total Time", kTimerGroup);
    for (CTimer* t : {writeTimer_, readTimer_, createTimer_}) StopTimer(t);
    StartTimer(totalTimer_);
  }

  progress_ = new PROGRESS;
  if (!progress_) return ERR_OUT_OF_MEMORY;
  progress_->SetTextId(kCopyingDataText);
  // The end of the first progress range, larger where a file-system check will run. For FAT the
  // ranges end at 5, then 8, then 100, so the block copy gets nearly the whole bar.
  std::uint32_t a = 1;
  if (!(flags_ & STORE_NO_CHECK)) {
    switch (pi_->fsCode) {
      case FS_FAT:
      case FS_FAT32:
        a = 5;
        break;
      case FS_NTFS:
      case FS_EXT2:
        a = 7;
        break;
      case FS_HPFS:
        a = 10;
        break;
      default:
        break;
    }
  }
  progress_->SetRange(0, a);

  if (pi_->flags & PI_FLAG_ACCESSIBLE) {
    if (ZKRESULT r = access_.Open(pi_)) return r;
  }

  std::uint32_t domainController = 0;
  // Looked up this early but used only when the partition flags are put into the record.
  if ((flags_ & STORE_DOMAIN_CONTROLLER) && !SwitchIsSet(SW_NPB)) CheckDomainController(pi_, &domainController);

  if (ZKRESULT r = OpenFileSystem(pi_, &fs_, 0, 0)) return r;
  if (ZKRESULT r = fs_->Init()) return r;
  if (!(flags_ & STORE_NO_CHECK) && HasEngineFileSystem(pi_)) {
    const ZKRESULT r = zkCheckFs(pi_, fs_, 1);
    // A file system whose check this engine does not carry is stored unchecked, as its volume
    // object reads it.
    if (r == ERR_LAYER_NOT_AVAILABLE)
      DbgPrint("StorePartition: no file-system check in this engine; partition at %lu stored unchecked\n",
               pi_->startSector);
    else if (r != ZK_OK)
      return r;
  }
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  progress_->SetNextRange(a + 3);

  // A NetWare NSS partition keeps an expansion area at its end that is not stored.
  if (pi_->typeByte == 0x69 && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE)) {
    if (ZKRESULT r = nwReadNssMediaExpand(pi_, &nssSectors_)) return r;
    // Keeps the subtraction from wrapping. For a partition of 1000 sectors and an area of 1200,
    // 1000 are taken off and the same 1000 are given back in CleanUp.
    if (nssSectors_ > pi_->sectorCount) nssSectors_ = pi_->sectorCount;
    // Done before the map, the resize limits and the record are made, so that they work with the
    // reduced size.
    pi_->sectorCount -= nssSectors_;
    nssTaken_ = true;
    pi_->fileSystemSectors = pi_->sectorCount;
  }

  if (ZKRESULT r = MakeUsedBlockMap(fs_, flags_, &map_)) return r;
  if (ZKRESULT r = progress_->SetPercent(30)) return r;
  blockCount_ = MapBlockCount(map_);
  sectorsPerBlock_ = map_->GetUnitsPerBit();
  // A block count of zero has to be caught here, because the next steps use blockCount_ - 1 as the
  // last block.
  if (blockCount_ == 0 || sectorsPerBlock_ == 0 || sectorsPerBlock_ > kMaxSectorsPerBlock) return ERR_INVALID_PARAMETER;
  bytesPerBlock_ = sectorsPerBlock_ * kSectorSize;
  used_ = map_->CountSet(0, blockCount_ - 1, 0xFFFFFFFF);

  bad_.reset(new BAD_SECT_LIST);
  if (!bad_) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = fs_->GetBadSectors(bad_.get())) return r;
  // HasBadSector does a binary search and needs ascending order.
  bad_->Sort();
  std::uint32_t clusterSectors = 0, firstDataSector = 0;
  const bool fat = pi_->fsCode == FS_FAT || pi_->fsCode == FS_FAT32;
  if (fat) {
    // A volume object of another class leaves both values zero, and they are recorded as such.
    if (auto* volume = dynamic_cast<FAT_FILESYSTEM*>(fs_)) {
      clusterSectors = volume->GetSectorsPerCluster();
      firstDataSector = volume->GetFirstDataSector();
    }
  }
  char rawLabel[kPiTextSize] = {};
  std::string label;
  if (callerLabel_) {
    label = callerLabel_;
  } else {
    // A label that cannot be read is no reason to stop: the partition is stored with an empty one.
    if (fs_->GetVolumeLabel(rawLabel, sizeof(rawLabel)) == ZK_OK) {
      rawLabel[sizeof(rawLabel) - 1] = 0;
      label = CallerLabel(pi_, rawLabel);
    }
  }
  // Everything needed from the volume object has been taken by now; map_ and bad_ are used further
  // on.
  CloseFileSystem(fs_);

  // One line per stored partition in the image's description.
  char description[500] = {};
  store_->GetDescription(description, sizeof(description));
  std::string text = description;
  // A partition without a drive letter is shown and recorded as '*'.
  const char letter = pi_->driveLetter ? pi_->driveLetter : '*';
  // Appended to the existing description, so earlier partitions keep their lines. Dividing by 2048
  // turns 512-byte sectors into megabytes: 4194304 sectors are 2048 MB.
  text += zk::Format("\r\n[ %s %c: %s %ld MB ]", TypeTag(pi_->fsCode), letter, label.c_str(), pi_->sectorCount / 2048);
  if (ZKRESULT r = store_->SetDescription(text.c_str())) return r;

  // Stays the full size where the engine cannot work out resize limits.
  std::uint32_t minimum = pi_->sectorCount;
  if (HasEngineFileSystem(pi_)) {
    PARTITION_LIMITS* limits = nullptr;
    const ZKRESULT r = enGetResizeLimits(pi_, &limits, 0);
    if (r == ZK_OK && limits) minimum = limits->GetMinSize();
    // Deleted before the result is tested, so limits handed out along with an error are freed too.
    delete limits;
    if (r != ZK_OK) return r;
  }
  DbgPrint("StorePartition: Minimum size partition can be is %d\n", minimum);
  DbgPrint("StorePartition: Storing %d used blocks\n", used_);

  // The transfer buffer: a whole number of 64 KB pieces when it is larger than one.
  const std::uint32_t asked = GetImageBufferSize(pi_, store_, used_, bytesPerBlock_);
  if (asked == 0) return ERR_OUT_OF_MEMORY;
  bufferBlocks_ = TransferBufferBlocks(asked, bytesPerBlock_);
  DbgPrint("StorePartition: Transfer buffer size = %d\n", static_cast<std::uint32_t>(bufferBlocks_ * bytesPerBlock_));

  // The partition record.
  if (ZKRESULT r = store_->AddPartition(&index_)) {
    // With -1 CleanUp deletes no record, as none was added.
    index_ = -1;
    return r;
  }
  store_->SetSectorSize(kSectorSize);
  store_->SetTotalSectors(pi_->sectorCount);
  store_->SetSectorsPerBlock(sectorsPerBlock_);
  store_->SetBlockCount(blockCount_);
  store_->SetUsedBlockCount(used_);
  store_->SetPartitionType(pi_->typeByte);
  store_->SetFileSystemType(pi_->fsCode);
  store_->SetDriveLetter(static_cast<std::uint8_t>(letter));
  const bool logical = GetPartitionKind(pi_) == PART_KIND_LOGICAL;
  // A logical partition is identified by its place among the logical ones, others by their slot in
  // the partition table.
  if (logical) store_->SetLogicalIndex(LogicalIndex(pi_));
  else store_->SetTableIndex(pi_->slot);
  std::uint32_t partFlags = (pi_->flags & PI_FLAG_LOGICAL) ? PART_FLAG_LOGICAL : PART_FLAG_PRIMARY;
  if (pi_->flags & PI_FLAG_ACTIVE) partFlags |= PART_FLAG_ACTIVE;
  if (pi_->bootMenuByte) partFlags |= PART_FLAG_BOOT_MENU;
  if (domainController) partFlags |= PART_FLAG_DOMAIN_CONTROLLER;
  store_->SetPartFlags(partFlags);
  // With system sectors only, both marks are set to the last block instead of the values the map
  // carries.
  if (SwitchIsSet(SW_SSO)) {
    store_->SetBitmapMark1(blockCount_ - 1);
    store_->SetBitmapMark2(blockCount_ - 1);
  } else {
    store_->SetBitmapMark1(map_->GetMark1());
    store_->SetBitmapMark2(map_->GetMark2());
  }
  if (fat) {
    store_->SetFatParam1(clusterSectors);
    store_->SetFatParam2(firstDataSector);
  }
  // The record passes the check every reader of the image applies, or no image is made: what the
  // store calls good, verify and restore read too.
  char why[200] = {};
  if (PartStoreCheckRecord(store_, why, sizeof why) != 0) {
    DbgPrint("StorePartition: the partition at %lu gives a record no reader takes: %s\n", pi_->startSector, why);
    return ERR_IMAGE_CORRUPT;
  }
  if (ZKRESULT r = progress_->SetPercent(50)) return r;
  if (ZKRESULT r = WriteImageBitmap(map_, store_)) return r;
  if (ZKRESULT r = progress_->SetPercent(90)) return r;
  // The recorded minimum is never less than the used blocks need: 100000 used blocks of 8 sectors
  // are 800000, which replaces a computed minimum of 700000. The result is held to 32 bits.
  const std::uint64_t needed = std::uint64_t{sectorsPerBlock_} * used_;
  store_->SetMinimumSectors(static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(minimum, needed), 0xFFFFFFFF)));
  store_->SetPartLabel(label.c_str());
  // The disk's signature and which table entries are used; a disk whose sector 0 cannot be read
  // leaves them out.
  std::uint8_t sector0[kSectorSize];
  if (pi_->disk && phyRead(pi_->disk, 0, sector0, 1) == ZK_OK) {
    // In a master boot record the disk signature is at offset 440. The four partition entries of
    // 16 bytes start at 446 with the type in their fifth byte, hence 450 + 16 * i. Types 07, 00,
    // 0F, 00 give a used mask of 5 and an extended mask of 4.
    const std::uint32_t signature = zk::LoadLE32(sector0 + 440);
    if (signature) store_->SetDiskSignature(signature);
    std::uint32_t usedMask = 0, extendedMask = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint8_t type = sector0[450 + 16 * i];
      if (type) usedMask |= 1u << i;
      if (type == 0x05 || type == 0x0F) extendedMask |= 1u << i;
    }
    store_->SetMbrUsedMask(usedMask);
    store_->SetMbrExtendedMask(extendedMask);
  }
  store_->SetStartSector(pi_->startSector);

  return CopyBlocks();
}

// Opens the data stream, lets CopyUsedBlocks fill it and closes it. The bitmap stream has been
// closed by then, and a failure here is left to CleanUp, which closes and deletes the partition
// record.
ZKRESULT StoreJob::CopyBlocks() {
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  progress_->SetNextRange(100);
  if (ZKRESULT r = store_->CreateUdataStream()) return r;
  StartTimer(createTimer_);
  PartitionBlocks source(access_.Handle(), sectorsPerBlock_);
  USED_BLOCK_COPY copy;
  copy.map = map_;
  copy.blockCount = blockCount_;
  copy.usedBlocks = used_;
  copy.bytesPerBlock = bytesPerBlock_;
  copy.sectorsPerBlock = sectorsPerBlock_;
  copy.bufferBlocks = bufferBlocks_;
  copy.badSectors = bad_.get();
  copy.source = &source;
  copy.store = store_;
  copy.flags = flags_;
  copy.progress = progress_;
  copy.readTimer = readTimer_;
  copy.writeTimer = writeTimer_;
  if (ZKRESULT r = CopyUsedBlocks(copy)) return r;
  StopTimer(createTimer_);
  // A failed close fails the store, so the record is removed rather than kept with a data stream
  // that did not close properly.
  if (ZKRESULT r = store_->CloseDataStream()) return r;
  if (ZKRESULT r = progress_->SetPercent(100)) return r;
  if (ZKRESULT r = progress_->Done()) return r;
  DbgPrint("StorePartition: Stats Total Runs = %d\n", copy.runs);
  DbgPrint("StorePartition: Stats Total Reads = %d\n", copy.reads);
  DbgPrint("StorePartition: Stats Optimized Reads = %d\n", copy.optimizedReads);
  return ZK_OK;
}

// Runs after success and failure alike, so it has to cope with members that were never set. The
// total timer is stopped before the statistics are printed, and the timers are deleted only after
// that.
void StoreJob::CleanUp(ZKRESULT result) {
  StopTimer(totalTimer_);
  if (totalTimer_) enDumpStatistics("\nStore Partition Timings", 0xFFFFFFFF);
  for (CTimer* t : {totalTimer_, createTimer_, readTimer_, writeTimer_}) CTimer::Delete(t);
  if (nssTaken_) pi_->sectorCount += nssSectors_;
  if (result != ZK_OK && progress_) progress_->NotifyData(result);
  // The partition is closed first and then, after a failure, deleted, so a stopped store leaves no
  // half-written record in the image.
  store_->ClosePartition();
  if (result != ZK_OK && index_ >= 0) store_->DeletePartition(static_cast<std::uint32_t>(index_));
  access_.Release();
  if (fs_) CloseFileSystem(fs_);
  delete map_;
  map_ = nullptr;
  bad_.reset();
  delete progress_;
  progress_ = nullptr;
}

}  // namespace

// The counters in copy are updated in place, also when the copy stops with an error.
ZKRESULT CopyUsedBlocks(USED_BLOCK_COPY& copy) {
  UsedBlockCopier copier(copy);
  return copier.Run();
}

// The pointers are tested here because StoreJob uses both without checking. A null label is
// allowed and means the volume's own.
ZKRESULT StorePartition(PI* pi, PartStore* store, const char* label, std::uint32_t flags) {
  if (!pi || !store) return ERR_INVALID_PARAMETER;
  StoreJob job(pi, store, label, flags);
  // A store stopped by a finding (a check's or the volume's own as it was read) answers that
  // finding, never a cancel that nobody asked for.
  return enops::CheckStopReason(job.Run());
}

std::uint32_t TransferBufferBlocks(std::uint64_t blocks, std::uint32_t bytesPerBlock) {
  if (bytesPerBlock == 0 || blocks == 0) return 0;
  // Limits the buffer to 1 GB but leaves at least one block, even if a single block were larger.
  blocks = std::min<std::uint64_t>(blocks, std::max<std::uint64_t>(1, kMaxTransferBytes / bytesPerBlock));
  const std::uint64_t bytes = blocks * bytesPerBlock;
  // Rounds down to whole 64 KB pieces: 100 blocks of 4096 bytes are 409600, which becomes 393216
  // or 96 blocks. The second test prevents a result of zero: one block of 96 KB would round to 64
  // KB, less than a block, and so stays 1.
  if (bytes > 0xFFFF && bytes / kPiece * kPiece >= bytesPerBlock) blocks = bytes / kPiece * kPiece / bytesPerBlock;
  return static_cast<std::uint32_t>(blocks);
}

// Accepts digits followed directly by an optional K or M and an optional B, with blanks around the
// whole: "8MB" is 8388608 and "64k" is 65536, but "8 MB" and "-1" are refused. On failure *bytes
// is left as it was.
bool ParseImageBufferSize(const char* text, std::uint64_t* bytes) {
  if (!text || !bytes) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  std::uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying whether n * 10 + digit still fits 64 bits, since a wrapped value
    // would pass as a small size.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  std::uint64_t unit = 1;
  if (*p == 'K' || *p == 'k') {
    unit = 1024;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    unit = 0x100000;
    ++p;
  }
  if (*p == 'B' || *p == 'b') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != 0) return false;
  if (n > UINT64_MAX / unit) return false;
  *bytes = n * unit;
  return true;
}

// The environment variable comes first, then the store's flag, then the memory budget. The result
// is in blocks and not yet rounded to 64 KB pieces, which TransferBufferBlocks does; zero is
// returned only for a block size of zero.
std::uint32_t GetImageBufferSize(PI*, PartStore* store, std::uint32_t largest, std::uint32_t bytesPerBlock) {
  if (bytesPerBlock == 0) return 0;
  std::uint64_t blocks = 0;
  bool fromVariable = false;
  if (const char* text = std::getenv("ZK_IMAGEBUFFERSIZE")) {
    std::uint64_t bytes = 0;
    if (ParseImageBufferSize(text, &bytes)) {
      // A size smaller than one block gives zero here and falls through to the memory budget: "1K"
      // with 4096-byte blocks acts as if no size had been set.
      blocks = bytes / bytesPerBlock;
      fromVariable = true;
    } else {
      DbgPrint("GetImageBufferSize: ZK_IMAGEBUFFERSIZE=\"%s\" is not a size and is ignored\n", text);
    }
  }
  // Removable media and multicast sessions take small pieces.
  if (!fromVariable && store && (store->GetStoreFlags() & 0x10)) blocks = 0x40000 / bytesPerBlock;
  if (blocks == 0) {
    // Half the memory budget, but no more than a buffer that stays in the caches: a larger one
    // only adds first-touch page faults and cache misses between the read and the compression.
    std::uint32_t budget = 0;
    QueryMemoryBudget(&budget);
    // With a budget of 12 MB and 4096-byte blocks this is 6 MB or 1536 blocks; from 16 MB upwards
    // it stays at 2048.
    blocks = std::min<std::uint64_t>(budget / 2, kDefaultTransferBytes) / bytesPerBlock;
  }
  // At least 1 even when nothing is used, because std::clamp requires that its lower bound not
  // exceed the upper one.
  const std::uint64_t cap = std::max<std::uint32_t>(largest, 1);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blocks, 1, cap));
}

// On success the caller owns the map and the data stream is left open for reading the blocks. The
// bitmap is read first, and its stream is closed again before the data stream is opened.
ZKRESULT OpenStoredBlocks(PartStore* store, const IMAGE_RECORD& record, Bitmap** out, const char* who) {
  if (!out || !store) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (ZKRESULT r = store->GotoPartitionSpan()) return r;
  Bitmap* read = nullptr;
  if (ZKRESULT r = ReadImageBitmap(&read, record.blockCount, store)) return r;
  std::unique_ptr<Bitmap> map(read);
  map->SetUnitsPerBit(record.sectorsPerBlock);
  // The subtraction cannot wrap, as ReadImageBitmap has already refused a block count of zero.
  if (map->CountSet(0, record.blockCount - 1, 0xFFFFFFFF) != record.usedBlockCount) {
    DbgPrint("%s: the image's bitmap does not hold its used block count\n", who);
    return ERR_IMAGE_CORRUPT;
  }
  std::uint64_t length = 0;
  if (ZKRESULT r = store->OpenUdataStream(&length)) return r;
  // The data stream holds the used blocks and nothing for the others: 100000 used blocks of 4096
  // bytes must make 409600000 bytes.
  if (length != std::uint64_t{record.usedBlockCount} * record.BytesPerBlock()) {
    DbgPrint("%s: the image's data stream is not as long as its used blocks\n", who);
    return ERR_IMAGE_CORRUPT;
  }
  *out = map.release();
  return ZK_OK;
}

ZKRESULT ReadImageBitmap(Bitmap** out, std::uint32_t blockCount, PartStore* store) {
  if (!out || !store) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (blockCount == 0 || blockCount > 0xFFFFFFF0u) return ERR_IMAGE_CORRUPT;
  // Rounded up to whole bytes: 1001 blocks need 126.
  const std::uint64_t bytes = (std::uint64_t{blockCount} + 7) / 8;
  // The stream's length first: a block count that no stream backs allocates nothing.
  std::uint64_t length = 0;
  if (ZKRESULT r = store->OpenUbmapStream(&length)) return r;
  std::unique_ptr<Bitmap> map;
  EngineBuffer buffer;
  // From here errors are collected in r instead of returned, so that the open stream is closed on
  // each path.
  ZKRESULT r = length < bytes ? ERR_IMAGE_CORRUPT : ZK_OK;
  if (r == ZK_OK) {
    map.reset(new Bitmap);
    r = map ? map->Create(blockCount, 0) : ERR_OUT_OF_MEMORY;
  }
  if (r == ZK_OK) r = buffer.Allocate(bytes);
  std::uint64_t got = 0;
  if (r == ZK_OK) r = ReadStreamFully(store, buffer.Data(), bytes, &got);
  store->CloseDataStream();
  if (r != ZK_OK) return r;
  if (got != bytes) return ERR_IMAGE_CORRUPT;
  // Bits past the last block are not part of the map.
  if (blockCount % 8) buffer.Data()[bytes - 1] &= static_cast<std::uint8_t>((1u << (blockCount % 8)) - 1);
  if (ZKRESULT s = map->StoreBits(buffer.Data(), static_cast<std::uint32_t>(bytes))) return s;
  // Records the exact count, so that MapBlockCount returns it rather than the number of bits the
  // map has room for.
  map->SetUnitCount(blockCount);
  *out = map.release();
  return ZK_OK;
}

// The bits are fetched before the stream is created, so a failure up to that point creates no
// stream.
ZKRESULT WriteImageBitmap(const Bitmap* map, PartStore* store) {
  if (!map || !store) return ERR_INVALID_PARAMETER;
  const std::uint32_t blocks = MapBlockCount(map);
  const std::uint64_t bytes = (std::uint64_t{blocks} + 7) / 8;
  EngineBuffer buffer;
  if (bytes) {
    if (ZKRESULT r = buffer.Allocate(bytes)) return r;
    if (ZKRESULT r = map->GetBits(0, buffer.Data(), static_cast<std::uint32_t>(bytes))) return r;
    // Clears the bits past the last block: 13 blocks take 2 bytes, and the mask 0x1F keeps the
    // five that count in the second.
    if (blocks % 8) buffer.Data()[bytes - 1] &= static_cast<std::uint8_t>((1u << (blocks % 8)) - 1);
  }
  if (ZKRESULT r = store->CreateUbmapStream()) return r;
  ZKRESULT r = bytes ? store->WriteDataStream(buffer.Data(), static_cast<std::uint32_t>(bytes)) : ZK_OK;
  // Closed after a failed write too; the write's error then takes precedence over the one from
  // closing.
  const ZKRESULT c = store->CloseDataStream();
  return r != ZK_OK ? r : c;
}

std::uint32_t GetPartitionKind(const PI* pi) {
  if (!pi) return 0;
  // Tested before the logical flag, so an extended partition is reported as extended even if that
  // flag is set on it.
  if (pi->fsCode == FS_EXTENDED) return PART_KIND_EXTENDED;
  if (pi->flags & PI_FLAG_LOGICAL) return pi->fsCode == FS_EPBR ? PART_KIND_EPBR : PART_KIND_LOGICAL;
  return PART_KIND_PRIMARY;
}

ZKRESULT ReadImageRecord(PartStore* store, IMAGE_RECORD* record) {
  if (!store || !record) return ERR_INVALID_PARAMETER;
  // Collected in a local and copied out only after the check has passed, so a refused record
  // leaves the caller's structure unchanged.
  IMAGE_RECORD v;
  v.sectorSize = store->GetSectorSize();
  v.totalSectors = store->GetTotalSectors();
  v.sectorsPerBlock = store->GetSectorsPerBlock();
  v.blockCount = store->GetBlockCount();
  v.usedBlockCount = store->GetUsedBlockCount();
  v.partitionType = store->GetPartitionType();
  v.fileSystemType = store->GetFileSystemType();
  v.tableIndex = store->GetTableIndex();
  v.partFlags = store->GetPartFlags();
  v.bitmapMark1 = store->GetBitmapMark1();
  v.bitmapMark2 = store->GetBitmapMark2();
  v.fatParam1 = store->GetFatParam1();
  v.fatParam2 = store->GetFatParam2();
  v.minimumSectors = store->GetMinimumSectors();
  v.startSector = store->GetStartSector();

  // The one check every reader of an image applies, so that what the image tools call good the
  // engine restores, and what the engine refuses they refuse too.
  char why[200] = {};
  if (PartStoreCheckRecord(store, why, sizeof why) != 0) {
    DbgPrint("Image record: %s\n", why);
    return ERR_IMAGE_CORRUPT;
  }
  *record = v;
  return ZK_OK;
}
