// NTFS on-disk records: the boot sector, file record segments, attribute records, attribute-list
// entries and the values the engine reads. All fields are little-endian and unaligned; the records
// are byte-exact (their sizes are asserted) and the code speaks in their named fields.
//
// A "sector" here is always 512 bytes: the update-sequence stride and all sector arithmetic of the
// NTFS layer use 512 whatever the boot sector's bytes per sector say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/endian.h"

namespace ntfs {

using zk::LeU16;
using zk::LeU32;
using zk::LeU64;

inline constexpr std::uint32_t kSectorSize = 512;

// Attribute types.
inline constexpr std::uint32_t ATTR_STANDARD_INFORMATION = 0x10;
inline constexpr std::uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr std::uint32_t ATTR_FILE_NAME = 0x30;
inline constexpr std::uint32_t ATTR_SECURITY_DESCRIPTOR = 0x50;
inline constexpr std::uint32_t ATTR_VOLUME_NAME = 0x60;
inline constexpr std::uint32_t ATTR_VOLUME_INFORMATION = 0x70;
inline constexpr std::uint32_t ATTR_DATA = 0x80;
inline constexpr std::uint32_t ATTR_INDEX_ROOT = 0x90;
inline constexpr std::uint32_t ATTR_INDEX_ALLOCATION = 0xA0;
inline constexpr std::uint32_t ATTR_BITMAP = 0xB0;
inline constexpr std::uint32_t ATTR_END = 0xFFFFFFFF;

// System record numbers.
inline constexpr std::uint32_t FRS_MFT = 0;
inline constexpr std::uint32_t FRS_MFT_MIRROR = 1;
inline constexpr std::uint32_t FRS_LOG_FILE = 2;
inline constexpr std::uint32_t FRS_VOLUME = 3;
inline constexpr std::uint32_t FRS_ATTR_DEF = 4;
inline constexpr std::uint32_t FRS_ROOT = 5;
inline constexpr std::uint32_t FRS_BITMAP = 6;
inline constexpr std::uint32_t FRS_BOOT = 7;
inline constexpr std::uint32_t FRS_BAD_CLUS = 8;
inline constexpr std::uint32_t FRS_UPCASE = 10;
inline constexpr std::uint32_t kSystemRecords = 16;

// File record flags.
inline constexpr std::uint16_t FRS_FLAG_IN_USE = 0x01;
inline constexpr std::uint16_t FRS_FLAG_DIRECTORY = 0x02;
inline constexpr std::uint16_t FRS_FLAG_VIEW_INDEX = 0x08;

// The boot sector (partition sector 0; a copy sits in the partition's last sector).
struct NTFS_BOOT_SECTOR {
  std::uint8_t jump[3];
  char oemId[8];  // "NTFS    "
  LeU16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  std::uint8_t reserved0[7];
  std::uint8_t media;
  std::uint8_t reserved1[2];
  LeU16 sectorsPerTrack;
  LeU16 heads;
  LeU32 hiddenSectors;
  std::uint8_t reserved2[8];
  LeU64 totalSectors;
  LeU64 mftLcn;
  LeU64 mftMirrorLcn;
  std::uint8_t frsSizeCode;
  std::uint8_t reserved3[3];
  std::uint8_t indexBlockSizeCode;
  std::uint8_t reserved4[3];
  LeU64 serialNumber;
  LeU32 checksum;
  std::uint8_t bootCode[426];
  LeU16 signature;
};
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectorsPerTrack) == 0x18);
static_assert(offsetof(NTFS_BOOT_SECTOR, totalSectors) == 0x28);
static_assert(offsetof(NTFS_BOOT_SECTOR, frsSizeCode) == 0x40);
static_assert(offsetof(NTFS_BOOT_SECTOR, indexBlockSizeCode) == 0x44);
static_assert(offsetof(NTFS_BOOT_SECTOR, serialNumber) == 0x48);

// The header of a file record segment ("FILE"). The record number at 0x2C exists only in the
// 48-byte layout (update sequence at 48).
struct FILE_RECORD_HEADER {
  char magic[4];
  LeU16 usaOffset;
  LeU16 usaCount;
  LeU64 logSequenceNumber;
  LeU16 sequenceNumber;
  LeU16 linkCount;
  LeU16 firstAttributeOffset;
  LeU16 flags;
  LeU32 bytesInUse;
  LeU32 bytesAllocated;
  LeU64 baseRecord;
  LeU16 nextAttributeId;
  LeU16 reserved;
  LeU32 recordNumber;
};
static_assert(sizeof(FILE_RECORD_HEADER) == 48);
inline constexpr std::uint16_t kUsaOffsetOld = 42;
inline constexpr std::uint16_t kUsaOffsetNew = 48;

// The header common to every attribute record, and its resident and non-resident forms.
struct ATTRIBUTE_RECORD_HEADER {
  LeU32 type;
  LeU32 length;
  std::uint8_t nonResident;
  std::uint8_t nameLength;  // UTF-16 characters
  LeU16 nameOffset;
  LeU16 flags;
  LeU16 id;
};
static_assert(sizeof(ATTRIBUTE_RECORD_HEADER) == 16);

struct RESIDENT_ATTRIBUTE : ATTRIBUTE_RECORD_HEADER {
  LeU32 valueLength;
  LeU16 valueOffset;
  std::uint8_t residentFlags;  // bit 0: indexed
  std::uint8_t reserved;
};
static_assert(sizeof(RESIDENT_ATTRIBUTE) == 24);

struct NONRESIDENT_ATTRIBUTE : ATTRIBUTE_RECORD_HEADER {
  LeU64 startingVcn;
  LeU64 lastVcn;  // -1 in an empty attribute
  LeU16 mappingPairsOffset;
  std::uint8_t compressionUnit;
  std::uint8_t reserved[5];
  LeU64 allocatedSize;  // the three sizes hold only in the segment that starts at VCN 0
  LeU64 dataSize;
  LeU64 initializedSize;
};
static_assert(sizeof(NONRESIDENT_ATTRIBUTE) == 64);

// One entry of an $ATTRIBUTE_LIST value; the name follows at nameOffset (26).
struct ATTRIBUTE_LIST_ENTRY {
  LeU32 type;
  LeU16 length;
  std::uint8_t nameLength;
  std::uint8_t nameOffset;
  LeU64 startingVcn;
  LeU32 segmentNumber;
  LeU16 segmentHigh;  // zero
  LeU16 segmentSequence;
  LeU16 id;
};
static_assert(sizeof(ATTRIBUTE_LIST_ENTRY) == 26);

// The $VOLUME_INFORMATION value.
struct VOLUME_INFORMATION {
  std::uint8_t reserved[8];
  std::uint8_t majorVersion;
  std::uint8_t minorVersion;
  LeU16 flags;
};
static_assert(sizeof(VOLUME_INFORMATION) == 12);

// The fixed part of a $FILE_NAME value; the name follows at 0x42.
struct FILE_NAME_VALUE {
  LeU32 parentRecord;
  LeU16 parentHigh;
  LeU16 parentSequence;
  LeU64 creationTime;
  LeU64 modificationTime;
  LeU64 recordChangeTime;
  LeU64 accessTime;
  LeU64 allocatedSize;
  LeU64 dataSize;
  LeU32 flags;
  LeU32 reparse;
  std::uint8_t nameLength;
  std::uint8_t nameSpace;
};
static_assert(sizeof(FILE_NAME_VALUE) == 66);

// The $INDEX_ROOT value: the indexed attribute type, the collation rule and the index block size;
// an INDEX_HEADER follows at 16.
struct INDEX_ROOT_VALUE {
  LeU32 indexedType;
  LeU32 collationRule;
  LeU32 bytesPerIndexBlock;
  std::uint8_t clustersPerIndexBlock;  // a size code (see NtfsBlockSize)
  std::uint8_t reserved[3];
};
static_assert(sizeof(INDEX_ROOT_VALUE) == 16);

// The header of a node's entries, in the root value (at 16) and in an index block (at 24); both
// offsets count from the header itself.
struct INDEX_HEADER {
  LeU32 entriesOffset;
  LeU32 indexLength;  // bytes in use
  LeU32 allocatedSize;
  std::uint8_t flags;  // 1: the node has sub-nodes
  std::uint8_t reserved[3];
};
static_assert(sizeof(INDEX_HEADER) == 16);

// An "INDX" block of $INDEX_ALLOCATION; its INDEX_HEADER follows at 24.
struct INDEX_BLOCK_HEADER {
  char magic[4];
  LeU16 usaOffset;
  LeU16 usaCount;
  LeU64 logSequenceNumber;
  LeU64 vcn;
};
static_assert(sizeof(INDEX_BLOCK_HEADER) == 24);

// One index entry; the key follows at 16 and, with a sub-node, the sub-node's VCN fills the last
// 8 bytes of the entry.
struct INDEX_ENTRY {
  LeU64 fileReference;  // the data part of a view index ($SII, $SDH) overlays it
  LeU16 length;
  LeU16 keyLength;
  LeU16 flags;
  LeU16 reserved;
};
static_assert(sizeof(INDEX_ENTRY) == 16);
inline constexpr std::uint16_t INDEX_ENTRY_NODE = 0x01;
inline constexpr std::uint16_t INDEX_ENTRY_END = 0x02;

// Collation rules of the indexes the engine reads.
inline constexpr std::uint32_t COLLATION_FILE_NAME = 1;
inline constexpr std::uint32_t COLLATION_ULONG = 16;
inline constexpr std::uint32_t COLLATION_SECURITY_HASH = 18;

// $FILE_NAME name spaces.
inline constexpr std::uint8_t NAMESPACE_POSIX = 0;
inline constexpr std::uint8_t NAMESPACE_WIN32 = 1;
inline constexpr std::uint8_t NAMESPACE_DOS = 2;
inline constexpr std::uint8_t NAMESPACE_WIN32_AND_DOS = 3;

inline constexpr std::uint32_t Round8(std::uint32_t x) { return (x + 7u) & ~7u; }
inline constexpr std::uint32_t Round64(std::uint32_t x) { return (x + 63u) & ~63u; }

// Run-list markers for clusters that are not on disk: a hole read from disk, and a hole the engine made.
inline constexpr std::uint32_t LCN_HOLE_READ = 0xFFFFFFFE;
inline constexpr std::uint32_t LCN_HOLE_MADE = 0xFFFFFFFF;
inline constexpr bool IsHoleLcn(std::uint32_t lcn) { return lcn >= LCN_HOLE_READ; }

}  // namespace ntfs
