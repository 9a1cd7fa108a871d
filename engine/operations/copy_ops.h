// Partition copy: one partition with its file system copied into free space of the same or another
// disk (shrunk on the fly into smaller room), the size questions asked before a copy, and the copy
// of a disk's first track.
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"
#include "foundation/result_codes.h"

class Bitmap;
class DRIVE_INFO;
class FILESYSTEM;
class SECT_LIST;
struct COPY_EXTENT;
struct PI;

// Copy flags (bits not listed are ignored).
inline constexpr std::uint32_t COPY_TEST_TARGET = 0x00001;      // read-test the new partition first
inline constexpr std::uint32_t COPY_NEW_SERIAL = 0x00800;       // the copy gets a new volume serial (always on)
inline constexpr std::uint32_t COPY_WHOLE_PARTITION = 0x01000;  // copy the source's whole sector count
inline constexpr std::uint32_t COPY_NO_SOURCE_CHECK = 0x02000;  // no check of the source first
inline constexpr std::uint32_t COPY_NO_TARGET_CHECK = 0x04000;  // no check of a copy whose size stays
inline constexpr std::uint32_t COPY_NO_BOOT_FIXUP = 0x08000;    // leave BOOT.INI and the /etc files alone
inline constexpr std::uint32_t COPY_PROGRESS_STEPS = 0x10000;   // runs of at most 1 % of the work (always on)
inline constexpr std::uint32_t COPY_ALL_SECTORS = 0x20000;      // every sector counts as used
inline constexpr std::uint32_t COPY_KEEP_VISIBILITY = 0x40000;  // a primary FAT copy stays visible

// Results of the copy.
inline constexpr ZKRESULT ERR_COPY_BAD_SECTORS_UNDER_DATA = 122;
inline constexpr ZKRESULT ERR_COPY_DOES_NOT_FIT = 123;
inline constexpr ZKRESULT ERR_COPY_PARTITION_NOT_FOUND = 124;
inline constexpr ZKRESULT ERR_COPY_SECOND_EXTENDED = 126;
inline constexpr ZKRESULT ERR_COPY_SHRINK_FAILED = 713;

// The size questions (passed by value).
struct COPY_SIZE_QUERY {
  PI* pi = nullptr;
  Bitmap* map = nullptr;  // the partition's used-space map, or null to make one
  std::uint32_t flags = 0;
  bool showWait = false;  // show a "please wait" box while the volume is read
};
struct COPY_FIT_QUERY {
  PI* pi = nullptr;
  std::uint32_t size = 0;  // sectors
  Bitmap* map = nullptr;
  std::uint32_t flags = 0;
  bool showWait = false;
};

// Copies `source` into the free-space record `destination` (same or another disk), `offset`
// sectors after the free space's start (0: at its start). On a failure after the new partition
// was made it is deleted again.
ZKRESULT zkCopyPartition(PI* source, PI* destination, std::uint32_t offset, std::uint32_t flags);

// What zkCopyPartition reads of `source` before its first write, done alone: the volume opened, its
// check run (unless `flags` leave it out) and its map of used space made. A job that copies
// several partitions asks it of each before it changes any disk.
ZKRESULT CheckCopySource(PI* source, std::uint32_t flags);

// The data stream of a copy: the used blocks of `map` from source to the new partition
// `destination`; blocks beyond the destination's end go to free blocks below it and the copy's
// file system is then told where (ResizeAfterShrinkCopy).
ZKRESULT CopyPartitionData(PI* destination, PI* source, FILESYSTEM* sourceFs, SECT_LIST* sourceBad, Bitmap* map,
                           std::uint32_t flags);

// Opens the copy's volume and has it follow a resize from oldSize to newSize sectors with the
// relocated runs (both lists null when nothing moved).
ZKRESULT ResizeAfterShrinkCopy(PI* pi, std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                               COPY_EXTENT* movedTo);

// The smallest sector count the partition's data can be copied into (its own size on failure and
// with COPY_ALL_SECTORS).
std::uint32_t GetMinCopySects(COPY_SIZE_QUERY query);
// Whether the partition can be copied into query.size sectors.
bool CanCopyPartitionToSize(COPY_FIT_QUERY query);

// The first track of source onto destination. A destination whose sector 0 holds a table keeps
// its signature and table (only the boot code and the rest of the track are replaced); onto one
// without, CopyFirstHead.
ZKRESULT zkCopyFirstHeadPreservePartTable(DRIVE_INFO* source, DRIVE_INFO* destination);
// The first track of source onto destination with the partition table cleared; the destination
// takes the source's disk signature.
ZKRESULT CopyFirstHead(DRIVE_INFO* source, DRIVE_INFO* destination);

// A second data stream for FAT volumes: every used run goes to the cluster the volume's FAT names
// for its cluster (in place where the entry is 0).
ZKRESULT CopyFatDataByChain(zkhandle source, zkhandle destination, Bitmap* map, std::uint32_t flags,
                            FILESYSTEM* fatVolume);
