// The engine entry points that script commands run, gathered in one table so that each command
// maps onto one entry point and the commands can be tried against a recording table. The engine's
// own table binds the partition entry points; an entry point that this build does not have answers
// ERR_OP_NOT_AVAILABLE ("not available") and the script stops there.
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

struct SCRIPT_ENTRY_POINTS {
  ZKRESULT (*getCreateInfo)(PI* freeSpace, SCRIPT_CREATE_INFO* info);
  ZKRESULT (*create)(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                     std::uint8_t flags, char driveLetter);
  ZKRESULT (*remove)(PI* pi, std::uint32_t wipe);
  ZKRESULT (*setActive)(PI* pi);
  // Hides a visible partition, unhides a hidden one.
  ZKRESULT (*hide)(PI* pi);
  // Commands whose entry points come with the image and resize layers.
  ZKRESULT (*resizePartition)(PI* pi, bool toMaximum);
  ZKRESULT (*store)(PI* pi);
  ZKRESULT (*restore)(PI* freeSpace);
};

// The table the commands call: the engine's, or the one a test installed.
const SCRIPT_ENTRY_POINTS& GetScriptEntryPoints();
// Installs a table (the caller keeps it alive); null puts the engine's back.
void SetScriptEntryPoints(const SCRIPT_ENTRY_POINTS* table);
