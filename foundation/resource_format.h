// Layout of the engine resource file: the container of the engine's message texts, code-page
// tables and boot code that is stored inside the program. Shared by the reader and the build tool.
//
//   header (42 bytes)
//   string index: N x {u32 id, i32 length}, ascending ids. A length above 0 is the length of the
//                 text without its NUL; 0 or below means "the same text as index entry -length".
//   u32 M, the number of named blobs
//   M blob entries: NUL-terminated name ("GROUP NAME", one blank between), then i32 size; above 0
//                 the size in bytes, 0 or below "the same data as entry -size"; names ascending
//   string data:  S bytes, the texts with a positive length in index order, each with its NUL
//   blob data:    the blobs with a positive size, in entry order, back to back
//
// All numbers little-endian; texts in code page 932.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/endian.h"

namespace zk::resfile {

// The magic is compared without regard to case.
inline constexpr char kMagic[] = "Vantelmore resource file\x1A\n";
inline constexpr std::size_t kMagicSize = 26;
static_assert(sizeof(kMagic) - 1 == kMagicSize);
inline constexpr std::uint32_t kVersion = 1;

struct FileHeader {
  char magic[kMagicSize];
  LeU32 version;
  LeU32 totalLength;
  LeU32 stringCount;     // N
  LeU32 stringDataSize;  // S
};
static_assert(sizeof(FileHeader) == 42);

struct StringIndexEntry {
  LeU32 id;
  LeU32 length;  // signed: see above
};
static_assert(sizeof(StringIndexEntry) == 8);

// Blob groups that the engine understands.
inline constexpr char kGroupCodePage[] = "CODEPAGE_INFO";
inline constexpr char kGroupAltForms[] = "ALT_FORMS";
inline constexpr char kGroupMbr[] = "MBR";
inline constexpr char kNameLangSpecific[] = "LANGSPECIFIC";

}  // namespace zk::resfile
