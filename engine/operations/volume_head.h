// The first sectors of a volume that is being written block by block (a restore, a copy): its boot
// sector, a FAT32 volume's backup boot sector and an ext2 superblock all lie in them. They are
// zeroed on the disk first and held back while every other block is written; only when the rest
// is in place do they go to the disk. A run cut short leaves no volume that this engine or
// another tool takes for whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "disk/unordered_writes.h"

#include "foundation/result_codes.h"

// The table type of a partition whose volume is being written: the partition model knows it as
// work under way (PI_FLAG_IN_PROGRESS), other systems as no file system of theirs.
inline constexpr std::uint8_t kVolumeInProgressType = 0x3C;

class VOLUME_HEAD {
 public:
  // Sectors held: 8 KiB, or the whole partition when it is smaller.
  static constexpr std::uint32_t kSectors = 16;

  // Zeroes the head of the partition open as `handle` (partitionSectors long) and holds a zeroed
  // copy of it; `verify` reads each write back. The writes from here to Finish need no order
  // among themselves (nothing names them before the head goes out): they form one unordered
  // group of the calling thread, synced once when Finish begins. A thread that writes for it
  // holds an UNORDERED_WRITES part while it does.
  ZKRESULT Begin(std::uint32_t handle, std::uint32_t partitionSectors, bool verify);
  // Writes count sectors at partition sector first: what falls in the head is held, the rest is
  // written. Before Begin or after Finish everything is written.
  ZKRESULT Write(std::uint32_t first, const void* data, std::uint32_t count);
  // The table type the partition gets once the work is done: for a FAT volume Finish first sets
  // FAT entry 1 of every copy to it (its low byte, every other bit set), so that a cut after the
  // volume is whole gives the partition this type back rather than the one its size calls for.
  // ReleaseFatType clears it again when the work ends.
  void KeepType(std::uint8_t type) { keptType_ = type; }
  // Writes the held head (once); after it the volume is whole on the disk.
  ZKRESULT Finish();
  // Gives up a volume that will not be finished: the writes since Begin are synced and the head
  // stays zeroed, so that the work that undoes the rest is ordered after them.
  ZKRESULT Abandon();

 private:
  // Entry 1 of every FAT copy of the held volume set to keptType_'s record.
  ZKRESULT RecordFatType();

  std::uint32_t handle_ = 0;
  std::uint8_t keptType_ = 0;
  bool holding_ = false, verify_ = false;
  std::vector<std::uint8_t> held_;
  std::optional<UNORDERED_WRITES> unordered_;
};

class PI;
// The end of a restore or copy that kept the partition's type in its FAT volume (KeepType): the
// type goes into the volume's type sector, then FAT entry 1 of every copy is set to all ones again,
// then giveTableType gives the table the type, and the type sector gets its old bytes back. For a
// volume that is not FAT only giveTableType runs.
ZKRESULT ReleaseFatType(PI* pi, std::uint8_t type, const std::function<ZKRESULT()>& giveTableType);
