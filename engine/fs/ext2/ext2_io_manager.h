// The library's I/O manager over engine partition handles.
//
// libext2fs reaches its device only through an io_manager. Ours reads and writes the blocks of the
// volume through the partition handle of the engine volume that is currently bound: the library
// opens a "device" by name, and the only name it can open is the one that ext2BindVolume made last.
// One volume is bound at a time for the whole engine; the resizer may switch on a block relocation
// map for the length of one resize, through which every transfer is redirected.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "disk/partition_handles.h"
#include "foundation/result_codes.h"

// Room for a device name: 16 hexadecimal digits of a pointer-sized value and the terminator.
inline constexpr std::size_t kExt2DeviceNameSize = 32;

// Makes the device name of a volume object (any stable address that identifies it) and binds the
// I/O manager to it: the library handle that opens this name reads and writes through `handle`.
errcode_t ext2BindVolume(const void* volume, zkhandle handle, char (&name)[kExt2DeviceNameSize]);
// Forgets the binding when it still names this volume (a later open of its name then fails).
void ext2UnbindVolume(const void* volume);

// The I/O manager given to ext2fs_open and ext2fs_initialize.
extern io_manager zk_io_manager;

// Magic of the channel's private data.
inline constexpr errcode_t ZK_IO_PRIVATE_MAGIC = 0x7F2BB70E;

// One run of blocks of a relocation list.
struct EXT2_BLOCK_RANGE {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  EXT2_BLOCK_RANGE* next = nullptr;
};

// The n-th block of the concatenated source ranges lives at the n-th block of the concatenated
// target ranges while relocation is active. The lists stay the caller's and must outlive it.
void ext2SetBlockRelocation(bool active, const EXT2_BLOCK_RANGE* source, const EXT2_BLOCK_RANGE* target);
std::uint32_t ext2RelocateBlock(std::uint32_t block);
bool ext2IsRelocated(std::uint32_t block);
// True when any of the blocks lies in a source range.
bool ext2RangeRelocated(std::uint32_t block, std::uint32_t count);

// Transfer counters of the I/O manager (disk transfers it issued), for tests and benchmarks.
struct EXT2_IO_COUNTERS {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t zeroings = 0;  // ranges made to read as zeros without being sent zeros
};
EXT2_IO_COUNTERS ext2IoCounters();

// While on, whole-block writes through the channel are held in memory and reach the disk at the
// next flush, read, partial-block write, block-size change or close, as runs of consecutive
// blocks in block order: for the many small writes of a close (each group's bitmaps, superblock
// copy and descriptors) that need no order among themselves. Turning it off writes what is held.
// Only for writes inside a group of unordered writes, where a flush is the point of order.
errcode_t ext2GatherWrites(io_channel io, bool on);

// True when the disk knows, without a read, that the blocks read as zeros (a hole of a disk image
// file); false when it cannot tell cheaply (a block device, relocated blocks, held writes), and
// the caller reads.
bool ext2ReadsAsZeros(io_channel io, blk64_t block, blk64_t count);

// Makes count blocks from block on read as zeros without reading them: nothing where the disk
// knows they do already (a hole), else one zero-range request of the disk (a hole punched in an
// image file, BLKZEROOUT on a block device, zeros written in large pieces where neither is
// offered). Relocated blocks get zeros written where they live. Stale bytes there would otherwise
// read as inodes. The library's zeroout request of the channel does the same.
errcode_t ext2ZeroStaleBlocks(io_channel io, blk64_t block, blk64_t count);
