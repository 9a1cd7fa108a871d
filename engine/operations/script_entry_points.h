// The engine entry points that script commands run, gathered in one table so that each command
// maps onto one entry point and the commands can be tried against a recording table. The engine's
// own table binds the partition entry points, the resize entry points and the image creation and
// restoration jobs, as `zkengine` drives them.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// What a free space allows a new partition: its minimum size (sectors to the first cylinder
// boundary), the sectors a partition can use, and the kinds that may be created (bits below).
struct SCRIPT_CREATE_INFO {
  std::uint32_t minimum = 0;
  std::uint32_t usable = 0;
  std::uint32_t kinds = 0;
};
inline constexpr std::uint32_t SCRIPT_KIND_FAT = 0x1;
inline constexpr std::uint32_t SCRIPT_KIND_HPFS = 0x2;
inline constexpr std::uint32_t SCRIPT_KIND_EXTENDED = 0x4;
inline constexpr std::uint32_t SCRIPT_KIND_FAT32 = 0x8;
inline constexpr std::uint32_t SCRIPT_KIND_NTFS = 0x10;
inline constexpr std::uint32_t SCRIPT_KIND_EXT2 = 0x20;
inline constexpr std::uint32_t SCRIPT_KIND_LINUX_SWAP = 0x40;

// Create flag: scan for bad sectors while formatting.
inline constexpr std::uint8_t SCRIPT_CREATE_SCAN = 0x1;

// What STORE hands to the image creation job.
struct SCRIPT_STORE {
  PI* const* partitions = nullptr;
  std::uint32_t count = 0;
  const char* imagePath = "";
  const char* description = "";
  std::uint32_t compression = 0;  // SCRIPT_COMPRESS_*
};
inline constexpr std::uint32_t SCRIPT_COMPRESS_OFF = 0;
inline constexpr std::uint32_t SCRIPT_COMPRESS_LOW = 1;
inline constexpr std::uint32_t SCRIPT_COMPRESS_HIGH = 2;

// How RESTORE sizes the restored partitions: as stored; each scaled to its share of the free
// space (the last one takes what is left); as stored with the last one grown to the end of the
// room; as stored with the largest one taking the room the others leave.
inline constexpr std::uint32_t SCRIPT_RESIZE_NO = 0;
inline constexpr std::uint32_t SCRIPT_RESIZE_PROPORTIONAL = 1;
inline constexpr std::uint32_t SCRIPT_RESIZE_MAX = 2;
inline constexpr std::uint32_t SCRIPT_RESIZE_MOST_SPACE = 3;

// What RESTORE hands to the image restoration job.
struct SCRIPT_RESTORE {
  PI* freeSpace = nullptr;
  const char* imagePath = "";
  std::int32_t imagePartition = 0;  // 0 = every partition of the image, else one counted from 1
  std::uint32_t resize = SCRIPT_RESIZE_NO;
};

struct SCRIPT_ENTRY_POINTS {
  ZKRESULT (*getCreateInfo)(PI* freeSpace, SCRIPT_CREATE_INFO* info);
  ZKRESULT (*create)(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                     std::uint8_t flags, char driveLetter);
  ZKRESULT (*remove)(PI* pi, std::uint32_t wipe);
  ZKRESULT (*setActive)(PI* pi);
  // Hides a visible partition, unhides a hidden one.
  ZKRESULT (*hide)(PI* pi);
  // Gives the partition (or the extended container) `sectors`, ending on a placement unit;
  // 0 = as large as the room behind it allows. ERR_SCRIPT_SIZE_RANGE when the size lies outside
  // what it may become.
  ZKRESULT (*resizePartition)(PI* pi, std::uint32_t sectors);
  // Stores the partitions into a new image file (the image creation job).
  ZKRESULT (*store)(const SCRIPT_STORE& request);
  // Restores image partitions into a free space (the image restoration job).
  ZKRESULT (*restore)(const SCRIPT_RESTORE& request);
};

// The table the commands call: the engine's, or the one a test installed.
const SCRIPT_ENTRY_POINTS& GetScriptEntryPoints();
// Installs a table (the caller keeps it alive); null puts the engine's back.
void SetScriptEntryPoints(const SCRIPT_ENTRY_POINTS* table);
