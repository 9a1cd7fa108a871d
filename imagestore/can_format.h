// On-disk records of the image container: the frame header, the directory header and the
// directory entry. All integers are little-endian.
#pragma once

#include <cstdint>

#include "foundation/endian.h"

namespace zk::imagestore {

inline constexpr std::uint32_t kCanMagic = 0x4E414324;       // "$CAN"
inline constexpr std::uint32_t kCanGuardMagic = 0x12268978;  // frame 0 with the old-reader guard
inline constexpr std::uint32_t kCdhMagic = 0x48444324;       // "$CDH"
inline constexpr std::uint32_t kCdeMagic = 0x45444324;       // "$CDE"

inline constexpr std::uint32_t kFrameHeaderSize = 96;
inline constexpr std::uint32_t kGuardDataOffset = 2048;
inline constexpr std::uint32_t kGuardMarkOffset1 = 2020;
inline constexpr std::uint32_t kGuardMarkOffset2 = 2024;
inline constexpr std::uint32_t kPlainFrameSize = 0x20000;
inline constexpr std::uint32_t kRepairFrameBytes = 0x46000;
inline constexpr std::uint32_t kRepairDataEnd = 0x40000;
inline constexpr std::uint8_t kFormatVersion = 1;
// Scrambled containers end the data area of every frame with its keyed MAC; the frame's logical
// bytes stop before it.
inline constexpr std::uint32_t kFrameMacBytes = 32;

struct CanFrameHeader {
  LeU32 magic;
  LeU32 dataOffset;      // where scrambling starts; logical bytes always start at 96
  LeU32 headerSize;
  LeU16 reserved12;
  std::uint8_t version;
  std::uint8_t minReader;
  LeU32 imageSetId;      // creation time, the same in every span file of an image
  LeU32 mode;
  LeU32 passwordCheck;   // CRC-32 of the password, 0 without one
  LeU32 frameSize;
  LeU32 dataEnd;
  std::uint8_t cipherSalt[12];  // reserved in unprotected containers: the scrambler's salt and key check
  LeU32 frameNumber;
  LeU32 frameFlags;
  LeU64 logicalStart;
  LeU32 logicalLength;
  LeI32 extraOffset;     // frame 0: reserved area offset; frame with the directory: directory header offset
  LeU32 storedLength;
  std::uint8_t reserved76[12];
  LeU32 headerCrc;       // CRC-32 of bytes 0 to 87
  LeU32 dataCrc;         // CRC-32 of bytes 96 to the data end
};
static_assert(sizeof(CanFrameHeader) == kFrameHeaderSize);
// Bytes 14 to 47 are the same in every frame of a container.
inline constexpr std::uint32_t kTemplateStart = 14;
inline constexpr std::uint32_t kTemplateEnd = 48;

inline constexpr std::uint32_t kIndexEntries = 1024;
inline constexpr std::uint32_t kSpanEntries = 999;
inline constexpr std::uint32_t kMaxDirectory = 30000;
inline constexpr std::uint32_t kDirTablesSize = kFrameHeaderSize + kIndexEntries * 8 + kSpanEntries * 4;  // 12284
inline constexpr std::uint32_t kReservedAreaSize = kDirTablesSize + kMaxDirectory;                         // 42284

struct CanDirHeader {
  LeU32 magic;
  LeU32 directoryOffset;  // 12284
  LeU32 indexOffset;      // 96
  LeU32 directoryLength;
  LeU64 logicalBytes;
  LeU32 frameCount;
  LeU32 spanCount;
  LeU32 reservedSize;
  LeU32 groupSize;
  LeU32 indexEntries;
  LeU32 spanEntries;
  std::uint8_t reserved[48];
};
static_assert(sizeof(CanDirHeader) == 96);

struct CanDirEntry {
  LeU32 magic;
  LeU32 size;
  LeU32 id;
  LeU32 parent;
  LeU32 tag;
  LeU32 flags;
  LeU64 position;
  LeU64 length;
  LeU32 nameOffset;  // 56
  LeU32 nameLength;  // UTF-16 units, terminator included
  LeU32 dataLength;
  LeU32 childCount;
};
static_assert(sizeof(CanDirEntry) == 56);

}  // namespace zk::imagestore
