// NTFS names and paths: comparison in the volume's upper case, validation, and splitting paths into
// components. Names are UTF-16 (char16_t); counted names carry no terminator.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

namespace ntfs {

inline constexpr std::uint32_t kMaxNameLength = 255;

// Compares two counted names character by character after upper-casing (code-page case variant 2).
// The first difference decides; when one name ends first the next character of the longer name
// decides (positive when the first is longer, negative when the second is); 0 when equal.
int NtfsCompareNames(std::uint32_t length1, const char16_t* name1, std::uint32_t length2, const char16_t* name2);

// 1 to 255 characters, none of 0x01-0x1F, '\\', '<', '>', ':', '"', '|', '*', '?', '/' (the
// characters Windows refuses in names).
bool IsValidNtfsName(const char16_t* name);
// Whether two $FILE_NAME values (`aLength` and `bLength` bytes) hold the same name: parent, name
// space and the exact characters.
bool SameFileName(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength);
// One leading '\\' is dropped (for paths longer than one character); every component must be a
// valid name; empty paths, empty components and a trailing '\\' are invalid.
bool IsValidNtfsPath(const char16_t* path);

// Copies the component before the separator into the buffer (NUL-terminated) and sets `rest` to the
// text after the separator. ERR_NTFS_COMPONENT_TOO_LONG when it does not fit the buffer,
// ERR_NTFS_PATH_EMPTY when the path starts with the separator or is empty, ERR_NTFS_PATH_NO_SEPARATOR
// when no separator follows (the whole rest is then the last component).
ZKRESULT NextPathComponent(const char16_t* path, char16_t separator, const char16_t** rest, char16_t* buffer,
                           std::uint32_t bufferChars);
// Cuts the path at its last separator (a NUL is written there) and sets `last` to what follows;
// ERR_NTFS_PATH_NO_SEPARATOR when there is none.
ZKRESULT SplitLastPathComponent(char16_t* path, char16_t separator, char16_t** last);

// A new UTF-16 copy (engine memory, NUL-terminated) of a text in the user's code page.
// ERR_INVALID_PARAMETER for null arguments, ERR_OUT_OF_MEMORY without memory. Free with zkFreeMemory.
ZKRESULT AnsiToUtf16Alloc(const char* text, char16_t** out);

}  // namespace ntfs
