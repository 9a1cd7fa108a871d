// The HPFS volume map: one engine-wide, in-memory image of an HPFS volume's allocation state (its
// boot, super and spare blocks, every band bitmap, the directory band bitmap), shared by the HPFS
// check, format and resize, with the routines that load, change, search and write it back, and the
// two allocators built on it: the run allocator (a table of the longest free runs, used while
// structures are relocated) and the cursor allocator (an upward and a downward search start, used
// by format and resize). One HPFS operation at a time uses the map; it is not locked.
//
// In the band bitmaps bit n describes sector n: 1 = free, 0 = in use.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "foundation/result_codes.h"

struct PI;
class SECT_LIST;

inline constexpr ZKRESULT ERR_HPFS_NULL_PI = 6;
inline constexpr ZKRESULT ERR_HPFS_BAD_BOOT_SECTOR = 102;
inline constexpr ZKRESULT ERR_HPFS_BITMAP_RANGE = 967;
inline constexpr ZKRESULT ERR_HPFS_READ = 1003;
inline constexpr ZKRESULT ERR_HPFS_NOT_IN_USE = 1019;
inline constexpr ZKRESULT ERR_HPFS_BITMAP_WRITE = 1029;
inline constexpr ZKRESULT ERR_HPFS_LARGER_THAN_PARTITION = 1041;
inline constexpr ZKRESULT ERR_HPFS_EMPTY_RANGE = 1044;
inline constexpr ZKRESULT ERR_HPFS_NO_ROOM = 1046;
inline constexpr ZKRESULT ERR_HPFS_FORMAT_NO_ROOM = 1048;
inline constexpr ZKRESULT ERR_HPFS_BAD_SYSTEM_SECTOR = 1049;

// hpfsAllocSectors flags.
inline constexpr std::uint32_t HPFS_ALLOC_UP = 0x01;
inline constexpr std::uint32_t HPFS_ALLOC_DOWN = 0x02;
inline constexpr std::uint32_t HPFS_ALLOC_CONSECUTIVE = 0x04;
inline constexpr std::uint32_t HPFS_ALLOC_ALIGN4 = 0x08;
inline constexpr std::uint32_t HPFS_ALLOC_MARK = 0x10;
inline constexpr std::uint32_t kHpfsNoStart = 0xFFFFFFFF;

// Relocation mode bits.
inline constexpr std::uint8_t HPFS_RELOCATING = 0x01;
inline constexpr std::uint8_t HPFS_QUIET_MARKING = 0x80;

struct HPFS_RANGE {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
struct HPFS_RUN {
  std::uint32_t length = 0;
  std::uint32_t first = 0;
};

inline constexpr std::uint32_t kHpfsReservedRanges = 40;
inline constexpr std::uint32_t kHpfsFreeRuns = 30;
inline constexpr std::uint32_t kHpfsRunsExhausted = 0xFFFFFFFF;

struct HPFS_VOLUME_MAP {
  hpfs::BOOT_SECTOR boot{};
  hpfs::SUPER_BLOCK super{};
  hpfs::SPARE_BLOCK spare{};
  std::uint32_t bandCount = 0;
  std::vector<std::uint32_t> bitmapLsns;  // one per band, then a 0
  std::vector<std::uint8_t> bitmaps;      // bandCount x 2,048 bytes
  std::vector<std::uint8_t> bandDirty;    // one per band
  std::vector<std::uint8_t> dirBitmap;    // 2,048 bytes, or empty when not loaded
  bool dirBitmapDirty[4] = {};
  HPFS_RANGE reserved[kHpfsReservedRanges + 1] = {};
  std::uint16_t reservedCount = 0;
  std::uint8_t relocationMode = 0;
  HPFS_RUN runs[kHpfsFreeRuns] = {};
  std::uint32_t byteCursor = 0;
  std::uint32_t sizeLimit = 0xFFFFFFFF;
  std::uint32_t lowCursor = 0, highCursor = 0, allocLimit = 0;

  std::uint32_t Sectors() const { return super.sectorCount; }
  bool IsFree(std::uint32_t sector) const { return bitmaps[sector >> 3] >> (sector & 7) & 1; }
  bool RunsExhausted() const { return runs[0].first == kHpfsRunsExhausted; }
};

// The one map of the engine.
HPFS_VOLUME_MAP& hpfsMap();

// Loads the map of the partition's volume: boot, super and spare blocks, the band bitmaps through
// the bitmap pointer list, the directory band bitmap.
ZKRESULT hpfsReadSuperBlocks(PI* pi);
// Frees the band bitmaps, the LSN list, the directory band bitmap and the dirty flags.
void hpfsFreeVolumeMap();
// Makes an empty map for a new volume of `sectors` sectors (every sector in use until freed).
ZKRESULT hpfsNewVolumeMap(std::uint32_t sectors);

ZKRESULT hpfsFlushBitmaps(zkhandle handle);
void hpfsMarkUsed(std::uint32_t first, std::uint32_t count);
ZKRESULT hpfsMarkFree(zkhandle handle, std::uint32_t first, std::uint32_t count);
ZKRESULT hpfsVerifyUsed(std::uint32_t first, std::uint32_t count);
std::uint32_t hpfsCountFreeSectors(std::uint32_t first, std::uint32_t count);

void hpfsClearReservedRanges();
void hpfsAddReservedRange(std::uint32_t first, std::uint32_t count);
bool hpfsIsForbidden(std::uint32_t first, std::uint32_t count, bool dirblk);

ZKRESULT hpfsBuildFreeRunTable(zkhandle handle, std::uint32_t* runCount);
// Resets the free-run table to "valid, empty": it fills on first need.
void hpfsResetFreeRunTable();
ZKRESULT hpfsAllocRun(zkhandle handle, std::uint32_t wanted, HPFS_RUN* result);
ZKRESULT hpfsAllocDirblk(zkhandle handle, HPFS_RUN* result);
ZKRESULT hpfsFreeDirblk(zkhandle handle, std::uint32_t lsn, std::uint32_t count);

void hpfsResetCursors(std::uint32_t sectors);
void hpfsResetAllocator(std::uint32_t sectors);
void hpfsSetAllocLimit(std::uint32_t sector);
std::uint32_t hpfsGetAllocLimit();
void hpfsSetCursor(std::uint32_t sector, std::uint32_t direction);
ZKRESULT hpfsAllocSectors(std::uint32_t* first, std::uint32_t count, std::uint32_t flags);
ZKRESULT hpfsAllocAt(std::uint32_t start, std::uint32_t* first, std::uint32_t count, std::uint32_t flags);

ZKRESULT hpfsCopySectors(zkhandle handle, std::uint32_t destination, std::uint32_t source, std::uint32_t count);
ZKRESULT hpfsWriteSuperSpare(zkhandle handle);
ZKRESULT hpfsAdjustHotFixList(zkhandle handle);
ZKRESULT hpfsAppendBadSectors(zkhandle handle, const SECT_LIST* sectors);
