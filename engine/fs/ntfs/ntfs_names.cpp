/*
 * Checks, compares, splits and converts NTFS names held as UTF-16. Path validation takes a path
 * apart with the component splitter and puts each piece through the single-name check, so both
 * apply the same length and character rules. The splitters and the converter report through result
 * codes, while the checks answer with a bool. No state is kept between calls.
 */
#include "engine/fs/ntfs/ntfs_names.h"

#include <cstring>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/code_page.h"
#include "foundation/memory.h"

namespace ntfs {

namespace {

std::size_t Length16(const char16_t* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Characters Windows refuses in names: a file named with one could be neither opened nor deleted.
bool IsForbiddenNameChar(char16_t c) {
  return (c >= 0x01 && c <= 0x1F) || c == u'\\' || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
         c == u'*' || c == u'?' || c == u'/';
}

}  // namespace

// Both units are case-converted before comparing, so the sign gives a case-insensitive order. If
// the shorter name is a prefix of the longer, the first extra unit decides: "ab" against "abc"
// returns minus the converted "c", so the shorter sorts first.
int NtfsCompareNames(std::uint32_t length1, const char16_t* name1, std::uint32_t length2, const char16_t* name2) {
  const std::uint32_t common = length1 < length2 ? length1 : length2;
  for (std::uint32_t i = 0; i < common; ++i) {
    const int a = CpConvertCase(name1[i], 2);
    const int b = CpConvertCase(name2[i], 2);
    if (a != b) return a - b;
  }
  if (length1 > length2) return CpConvertCase(name1[common], 2);
  if (length2 > length1) return -static_cast<int>(CpConvertCase(name2[common], 2));
  return 0;
}

bool IsValidNtfsName(const char16_t* name) {
  if (!name) return false;
  std::size_t n = 0;
  for (; name[n]; ++n) {
    // The length test runs only when a character exists at index n, so a name of exactly
    // kMaxNameLength characters passes.
    if (n >= kMaxNameLength || IsForbiddenNameChar(name[n])) return false;
  }
  return n >= 1;
}

bool IsValidNtfsPath(const char16_t* path) {
  if (!path) return false;
  std::size_t length = Length16(path);
  // One leading backslash is dropped, but a lone "\" keeps its length of 1 and fails the
  // trailing-separator test below.
  if (length > 1 && path[0] == u'\\') {
    ++path;
    --length;
  }
  if (length == 0 || path[length - 1] == u'\\') return false;
  char16_t component[kMaxNameLength + 1];
  const char16_t* cursor = path;
  for (;;) {
    const char16_t* rest = nullptr;
    const ZKRESULT r = NextPathComponent(cursor, u'\\', &rest, component, kMaxNameLength + 1);
    // The last component has no separator after it and is never copied to the buffer, so it is
    // checked in place. A doubled backslash yields an empty component and fails on the next line.
    if (r == ERR_NTFS_PATH_NO_SEPARATOR) return IsValidNtfsName(cursor);
    if (r != ZK_OK || !IsValidNtfsName(component)) return false;
    cursor = rest;
  }
}

ZKRESULT NextPathComponent(const char16_t* path, char16_t separator, const char16_t** rest, char16_t* buffer,
                           std::uint32_t bufferChars) {
  if (!path || !*path) return ERR_NTFS_PATH_EMPTY;
  std::size_t n = 0;
  while (path[n] && path[n] != separator) ++n;
  // Tested before length and emptiness, because callers take this code to mean that the last
  // component is reached.
  if (!path[n]) return ERR_NTFS_PATH_NO_SEPARATOR;
  if (n + 1 > bufferChars) return ERR_NTFS_COMPONENT_TOO_LONG;
  if (n == 0) return ERR_NTFS_PATH_EMPTY;
  std::memcpy(buffer, path, n * sizeof(char16_t));
  buffer[n] = 0;
  if (rest) *rest = path + n + 1;
  return ZK_OK;
}

// Cuts the path in place: "a\b\c" becomes "a\b" and last points at "c" in the same buffer. Without
// a separator the path is unchanged.
ZKRESULT SplitLastPathComponent(char16_t* path, char16_t separator, char16_t** last) {
  if (!path) return ERR_INVALID_PARAMETER;
  char16_t* found = nullptr;
  for (char16_t* p = path; *p; ++p)
    if (*p == separator) found = p;
  if (!found) return ERR_NTFS_PATH_NO_SEPARATOR;
  *found = 0;
  if (last) *last = found + 1;
  return ZK_OK;
}

ZKRESULT AnsiToUtf16Alloc(const char* text, char16_t** out) {
  if (!text || !out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  // Every byte of the text becomes at most one UTF-16 unit.
  const std::size_t chars = std::strlen(text);
  void* block = nullptr;
  if (zkGetMemory((chars + 2) * sizeof(char16_t), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  // The two spare zeroed units lie beyond the size given to the converter, so the result stays
  // terminated. The caller owns the block.
  std::memset(block, 0, (chars + 2) * sizeof(char16_t));
  ConvertCodePageString(CP_SLOT_UTF16, block, GetUserCodePageSlot(), text,
                        static_cast<std::uint32_t>(chars * sizeof(char16_t)));
  *out = static_cast<char16_t*>(block);
  return ZK_OK;
}

// Times, sizes and flags are ignored, and the name must match byte for byte, including case.
bool SameFileName(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength) {
  const auto* x = reinterpret_cast<const FILE_NAME_VALUE*>(a);
  const auto* y = reinterpret_cast<const FILE_NAME_VALUE*>(b);
  if (aLength < sizeof(FILE_NAME_VALUE) || bLength < sizeof(FILE_NAME_VALUE)) return false;
  const std::uint32_t chars = x->nameLength;
  if (x->parentRecord.Get() != y->parentRecord.Get() || x->nameSpace != y->nameSpace || chars != y->nameLength ||
      sizeof(FILE_NAME_VALUE) + 2 * chars > aLength || sizeof(FILE_NAME_VALUE) + 2 * chars > bLength)
    return false;
  return std::memcmp(a + sizeof(FILE_NAME_VALUE), b + sizeof(FILE_NAME_VALUE), 2 * chars) == 0;
}

}  // namespace ntfs
