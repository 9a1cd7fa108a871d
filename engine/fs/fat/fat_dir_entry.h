// The 32-byte FAT directory entries as they lie on disk: the short entry and the long-name piece,
// their classes, the start cluster, and the checksum that ties a long name to its short entry.
#pragma once

#include <cstdint>

#include "foundation/endian.h"

inline constexpr std::uint32_t kDirEntryBytes = 32;
inline constexpr std::uint32_t kDirEntriesPerSector = 16;

// First name byte.
inline constexpr std::uint8_t DIR_FREE = 0x00;
inline constexpr std::uint8_t DIR_DELETED = 0xE5;
inline constexpr std::uint8_t DIR_KANJI_E5 = 0x05;  // a name whose first byte is 0xE5 is stored so

// Attribute bits.
inline constexpr std::uint8_t ATTR_READ_ONLY = 0x01;
inline constexpr std::uint8_t ATTR_HIDDEN = 0x02;
inline constexpr std::uint8_t ATTR_SYSTEM = 0x04;
inline constexpr std::uint8_t ATTR_VOLUME = 0x08;
inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;
inline constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;

// Long names: 13 UTF-16 characters per piece, at most 20 pieces (260 characters).
inline constexpr std::uint32_t kLfnCharsPerPiece = 13;
inline constexpr std::uint32_t kLfnMaxPieces = 20;
inline constexpr std::uint8_t LFN_LAST_PIECE = 0x40;
inline constexpr std::uint8_t LFN_PIECE_MASK = 0x3F;

// A short entry.
struct FAT_DIR_ENTRY {
  std::uint8_t name[11];  // 8 + 3, blank padded
  std::uint8_t attributes;
  std::uint8_t reserved;  // case bits of some writers
  std::uint8_t createTenths;
  std::uint8_t createTime[2];
  std::uint8_t createDate[2];
  std::uint8_t accessDate[2];
  std::uint8_t clusterHigh[2];  // FAT32: high word of the start cluster; FAT12/16: EA handle
  std::uint8_t writeTime[2];
  std::uint8_t writeDate[2];
  std::uint8_t clusterLow[2];
  std::uint8_t size[4];
};
static_assert(sizeof(FAT_DIR_ENTRY) == kDirEntryBytes);

// A long-name piece, stored before its short entry in reverse order (the last piece first).
struct FAT_LFN_ENTRY {
  std::uint8_t order;  // piece number 1..20, LFN_LAST_PIECE on the last; 0xE5 when deleted
  std::uint8_t name1[10];
  std::uint8_t attributes;  // ATTR_LONG_NAME
  std::uint8_t type;        // 0
  std::uint8_t checksum;    // LfnChecksum of the short name
  std::uint8_t name2[12];
  std::uint8_t zero[2];
  std::uint8_t name3[4];
};
static_assert(sizeof(FAT_LFN_ENTRY) == kDirEntryBytes);

inline std::uint32_t EntryHighWord(const FAT_DIR_ENTRY& e) { return zk::LoadLE16(e.clusterHigh); }
inline std::uint32_t EntryLowWord(const FAT_DIR_ENTRY& e) { return zk::LoadLE16(e.clusterLow); }
inline std::uint32_t EntrySize(const FAT_DIR_ENTRY& e) { return zk::LoadLE32(e.size); }
// The start cluster; the high word counts only in a FAT32 directory.
inline std::uint32_t EntryStartCluster(const FAT_DIR_ENTRY& e, bool fat32) {
  return fat32 ? (EntryHighWord(e) << 16) | EntryLowWord(e) : EntryLowWord(e);
}
inline void SetEntryStartCluster(FAT_DIR_ENTRY& e, std::uint32_t cluster, bool withHighWord) {
  zk::StoreLE16(e.clusterLow, static_cast<std::uint16_t>(cluster & 0xFFFF));
  if (withHighWord) zk::StoreLE16(e.clusterHigh, static_cast<std::uint16_t>(cluster >> 16));
}

inline bool EntryIsFree(const FAT_DIR_ENTRY& e) { return e.name[0] == DIR_FREE; }
inline bool EntryIsDeleted(const FAT_DIR_ENTRY& e) { return e.name[0] == DIR_DELETED; }
inline bool EntryIsLongName(const FAT_DIR_ENTRY& e) { return e.attributes == ATTR_LONG_NAME; }
inline bool EntryInUse(const FAT_DIR_ENTRY& e) { return !EntryIsFree(e) && !EntryIsDeleted(e); }
inline bool EntryIsVolumeLabel(const FAT_DIR_ENTRY& e) {
  return !EntryIsLongName(e) && (e.attributes & ATTR_VOLUME) != 0;
}
inline bool EntryIsDirectory(const FAT_DIR_ENTRY& e) {
  return EntryInUse(e) && !EntryIsLongName(e) && (e.attributes & ATTR_DIRECTORY) != 0;
}
inline bool EntryIsDot(const FAT_DIR_ENTRY& e) { return EntryIsDirectory(e) && e.name[0] == '.'; }
inline bool EntryIsFile(const FAT_DIR_ENTRY& e) {
  return EntryInUse(e) && !EntryIsLongName(e) && (e.attributes & (ATTR_VOLUME | ATTR_DIRECTORY)) == 0;
}

// The checksum over the 11 bytes of a short name that every piece of its long name carries.
inline unsigned char LfnChecksum(const unsigned char shortName[11]) {
  unsigned char sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  return sum;
}

// The 13 characters of one piece, in order.
inline void LfnPieceChars(const FAT_LFN_ENTRY& e, char16_t out[kLfnCharsPerPiece]) {
  for (int i = 0; i < 5; ++i) out[i] = static_cast<char16_t>(zk::LoadLE16(e.name1 + 2 * i));
  for (int i = 0; i < 6; ++i) out[5 + i] = static_cast<char16_t>(zk::LoadLE16(e.name2 + 2 * i));
  for (int i = 0; i < 2; ++i) out[11 + i] = static_cast<char16_t>(zk::LoadLE16(e.name3 + 2 * i));
}
