// On-disk records of a registry hive file, as far as the hive reader uses them. All numbers are
// little-endian; cell offsets count from the first hive bin (file offset 4096). A cell starts with
// its size as a signed 32-bit number, negative while the cell is allocated, then the cell's data;
// the records below are the data of their cells.
#pragma once

#include <cstdint>

#include "foundation/endian.h"

namespace zk {

// The start of the base block at file offset 0 (only its first 512 bytes are read).
struct REGF_HEADER {
  std::uint8_t signature[4];  // "regf"
  LeU32 primarySequence;
  LeU32 secondarySequence;
  LeU64 lastWritten;
  LeU32 majorVersion;
  LeU32 minorVersion;
  LeU32 fileType;
  LeU32 fileFormat;
  LeU32 rootCell;
  LeU32 hiveLength;  // bytes of hive bins after the base block
  LeU32 clustering;
};
static_assert(sizeof(REGF_HEADER) == 48);
inline constexpr std::uint32_t kRegfNameOffset = 48;  // the hive's file name, UTF-16
inline constexpr std::uint32_t kRegfHeaderRead = 512;
inline constexpr std::uint32_t kRegfChecksumOffset = 508;  // XOR of the 127 words before it

// Key node ("nk").
struct HIVE_NK {
  LeU16 signature;
  LeU16 flags;
  LeU64 lastWritten;
  LeU32 access;
  LeU32 parent;
  LeU32 subkeyCount;
  LeU32 volatileSubkeyCount;
  LeU32 subkeyList;
  LeU32 volatileSubkeyList;
  LeU32 valueCount;
  LeI32 valueList;  // negative: none
  LeU32 security;
  LeU32 className;
  LeU32 maxSubkeyName;
  LeU32 maxSubkeyClass;
  LeU32 maxValueName;
  LeU32 maxValueData;
  LeU32 workVar;
  LeU16 nameLength;
  LeU16 classLength;
  // the 8-bit name follows
};
static_assert(sizeof(HIVE_NK) == 76);

// Subkey list ("lf" or "lh"): a header, then `count` entries.
struct HIVE_SUBKEY_LIST {
  LeU16 signature;
  LeU16 count;
};
static_assert(sizeof(HIVE_SUBKEY_LIST) == 4);
struct HIVE_SUBKEY_ENTRY {
  LeU32 keyCell;
  LeU32 hint;  // "lf": the first four characters of the name, "lh": a hash of the whole name
};
static_assert(sizeof(HIVE_SUBKEY_ENTRY) == 8);

// Value ("vk").
struct HIVE_VK {
  LeU16 signature;
  LeU16 nameLength;  // 0: the key's default value
  LeU32 dataLength;  // bit 31: the data is stored in the dataCell field itself
  LeU32 dataCell;
  LeU32 type;
  LeU16 flags;
  LeU16 spare;
  // the 8-bit name follows
};
static_assert(sizeof(HIVE_VK) == 20);
inline constexpr std::uint32_t kVkDataCellOffset = 8;  // where inline data lies in the record
inline constexpr std::uint32_t kVkInlineData = 0x80000000;
inline constexpr std::uint32_t kVkInlineMax = 4;

inline constexpr std::uint16_t kSigNk = 0x6B6E;  // "nk"
inline constexpr std::uint16_t kSigVk = 0x6B76;  // "vk"
inline constexpr std::uint16_t kSigLf = 0x666C;  // "lf"
inline constexpr std::uint16_t kSigLh = 0x686C;  // "lh"

// The size field in front of every cell.
inline constexpr std::uint32_t kCellHeader = 4;

}  // namespace zk
