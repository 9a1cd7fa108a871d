// On-disk layout of older images: a header in the first span file, one 512-byte record per
// partition, and each partition's block bitmap and data stored after its record, possibly running
// on into later span files. Little-endian throughout.
#pragma once

#include <cstdint>

#include "foundation/endian.h"

namespace zk::imagestore::older {

inline constexpr std::uint32_t kHeaderMagicA = 0x12268977;
inline constexpr std::uint32_t kHeaderMagicB = 0x12268978;
inline constexpr std::uint32_t kSpanZeroMagic = 0x12268979;
inline constexpr std::uint32_t kRecordMagicA = 0x14378314;
inline constexpr std::uint32_t kRecordMagicB = 0x14378900;
inline constexpr std::uint32_t kRecordMagicC = 0x24378314;

inline constexpr std::uint32_t kRecordSize = 512;
inline constexpr std::uint32_t kFirstHeaderPart = 512;     // read first; its size field says how much follows
inline constexpr std::uint32_t kHeaderImageSize = 65536;   // the most header that is loaded
inline constexpr std::uint32_t kRecordCopiesOffset = 2048; // record copies in the header image
inline constexpr std::uint32_t kSpanZeroHeaderSize = 2048;
inline constexpr std::uint32_t kOldestReaderRefused = 4;   // images that need this reader version or newer

// Header flag bit 0: the record copies are kept in span 0.
inline constexpr std::uint8_t HEADER_RECORDS_IN_SPAN0 = 0x01;

// Record flags.
inline constexpr std::uint32_t PART_DATA_COMPRESSED = 0x001;
inline constexpr std::uint32_t PART_BITMAP_COMPRESSED = 0x002;
inline constexpr std::uint32_t PART_LOGICAL = 0x004;
inline constexpr std::uint32_t PART_CONTINUES = 0x008;
inline constexpr std::uint32_t PART_CONTINUATION_ENDED = 0x010;
inline constexpr std::uint32_t PART_ACTIVE = 0x100;
inline constexpr std::uint32_t PART_HIDDEN = 0x200;
inline constexpr std::uint32_t PART_FLAG_800 = 0x800;

struct OlderHeader {
  LeU32 magic;
  LeU32 headerSize;
  LeU32 partitionCount;
  char description[100];
  char description2[400];
  LeU32 imageId;          // +512
  LeU32 spanCount;        // +516
  std::uint8_t reserved1[2020 - 520];
  LeU32 formatVersion;    // +2020; 0 = an early header
  LeU32 readerVersion;    // +2024
  std::uint8_t flags;     // +2028
  std::uint8_t reserved2[3];
  LeU32 updatedCount;     // +2032
  std::uint8_t reserved3[2048 - 2036];
};
static_assert(sizeof(OlderHeader) == 2048);

struct OlderRecord {
  LeU32 magic;
  LeU32 recordSize;
  LeU32 imageId;
  LeU32 reserved1;
  LeU32 partitionType;     // +16
  LeU32 fileSystem;        // +20
  LeU32 totalSectors;      // +24
  LeU32 sectorsPerBlock;   // +28
  LeU32 blockCount;        // +32
  LeU32 bytesPerSector;    // +36
  LeU16 year;              // +40
  std::uint8_t month;      // +42
  std::uint8_t day;        // +43
  LeU32 reserved2;
  LeU32 bitmapBytes;       // +48
  LeU32 dataBytesLow;      // +52
  LeU32 flags;             // +56
  LeU32 compression;       // +60
  std::uint8_t driveLetter;  // +64
  std::uint8_t reserved3[3];
  LeU32 minimumSectors;    // +68
  LeU32 usedBlocks;        // +72
  LeU32 fatParam1;         // +76
  LeU32 span;              // +80, header copies: span of the partition
  LeU32 recordOffset;      // +84, header copies: offset of its record there
  LeU32 value88;           // +88
  LeU32 maskedPassword;    // +92
  LeU32 dataBytesHigh;     // +96
  LeU32 bitmapMark1;       // +100
  LeU32 bitmapMark2;       // +104
  LeU32 fatParam2;         // +108
  char label[100];         // +112
  char comment[256];       // +212
  LeU32 replacesSpan;      // +468, updated records: the record they replace
  LeU32 replacesOffset;    // +472
  LeU32 startSector;       // +476
  std::uint8_t reserved4[508 - 480];
  LeU32 diskSignature;     // +508
};
static_assert(sizeof(OlderRecord) == 512);

inline bool IsRecordMagic(std::uint32_t magic) {
  return magic == kRecordMagicA || magic == kRecordMagicB || magic == kRecordMagicC;
}

}  // namespace zk::imagestore::older
