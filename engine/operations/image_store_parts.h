// What the partition store and the image verification share inside the engine's operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

class Bitmap;
class FILESYSTEM;
class PartStore;
struct PI;

class PROGRESS;

namespace zk::imaging {

// A buffer from the engine allocator, freed with its owner.
class EngineBuffer {
 public:
  EngineBuffer() = default;
  ~EngineBuffer() { zkFreeMemory(data_); }
  EngineBuffer(const EngineBuffer&) = delete;
  EngineBuffer& operator=(const EngineBuffer&) = delete;
  ZKRESULT Allocate(std::size_t bytes) {
    zkFreeMemory(data_);
    return zkGetMemory(bytes, &data_);
  }
  std::uint8_t* Data() const { return static_cast<std::uint8_t*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
};

// A handle on a partition for the copy, locked against the host when the host has the partition
// mounted; unlocked and closed by Release or the owner's end.
class PartitionAccess {
 public:
  PartitionAccess() = default;
  ~PartitionAccess() { Release(); }
  PartitionAccess(const PartitionAccess&) = delete;
  PartitionAccess& operator=(const PartitionAccess&) = delete;
  ZKRESULT Open(PI* pi);
  void Release();
  std::uint32_t Handle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0xFFFFFFFF;
  bool locked_ = false;
};

// The used-block map of the open and initialised volume as a store makes it: every sector with
// the all-sectors switch or flag, the system area and directories only with the system-only
// switch, else the system area, directories and file data. The caller owns *map.
ZKRESULT MakeUsedBlockMap(FILESYSTEM* fs, std::uint32_t flags, Bitmap** map);

// The block count a map stands for: its recorded count, or its bits when none was recorded; never
// more than its bits.
std::uint32_t MapBlockCount(const Bitmap* map);

// The file systems that the engine checks and measures before a store: FAT, FAT32, HPFS, NTFS,
// ext2, Linux swap, and NetWare while NetWare support is on.
bool HasEngineFileSystem(const PI* pi);

// Reads whole: *got bytes come from the open data stream, fewer only at its end or on an error.
ZKRESULT ReadStreamFully(PartStore* store, std::uint8_t* buffer, std::uint64_t length, std::uint64_t* got);

// Reads `count` blocks of the open data stream into `into`: in one piece, or with `fine` in pieces
// of about 1 % of `total` blocks (whole 64 KB units). Each piece is added to the process's progress
// record and to *done, and `progress` is set to *done of `total`. ERR_IMAGE_READ on a short stream.
ZKRESULT ReadDataBlocks(PartStore* store, std::uint8_t* into, std::uint32_t count, std::uint32_t bytesPerBlock,
                        bool fine, std::uint64_t total, std::uint64_t* done, PROGRESS* progress);

}  // namespace zk::imaging
