/*
 * Each override ends in Refuse, which logs the class and the operation and supplies the error
 * code; no override touches the volume. Methods that hand back bitmaps or a label clear those
 * outputs first, so a caller that overlooks the error finds null or zeros instead of stale data.
 */
#include "engine/fs/unavailable_filesystem.h"

#include <cstring>

#include "foundation/debug_log.h"

// className_ is a stored pointer, not a copy, and is printed here with %s, so its string must
// outlive the object.
ZKRESULT UNAVAILABLE_FILESYSTEM::Refuse(const char* operation) const {
  DbgPrint("\n%s::%s: this file system is not supported by the engine", className_, operation);
  return ERR_UNSUPPORTED_REQUEST;
}

ZKRESULT UNAVAILABLE_FILESYSTEM::Init() { return Refuse("Init"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::InitIfNeeded() { return Refuse("InitIfNeeded"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::AddBadSectors(SECT_LIST*) { return Refuse("AddBadSectors"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::ClearBadClusters() { return Refuse("ClearBadClusters"); }

ZKRESULT UNAVAILABLE_FILESYSTEM::GenerateBitmap(Bitmap** map, std::uint32_t) {
  if (map) *map = nullptr;
  return Refuse("GenerateBitmap");
}

ZKRESULT UNAVAILABLE_FILESYSTEM::GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t) {
  if (first) *first = nullptr;
  if (second) *second = nullptr;
  return Refuse("GenerateBitmaps");
}

ZKRESULT UNAVAILABLE_FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST*, PI*) {
  if (map) *map = nullptr;
  return Refuse("MarkBadSectors");
}

ZKRESULT UNAVAILABLE_FILESYSTEM::ResetBadClusters(SECT_LIST*) { return Refuse("ResetBadClusters"); }

ZKRESULT UNAVAILABLE_FILESYSTEM::GenerateCopyBitmap(Bitmap** map, SECT_LIST*) {
  if (map) *map = nullptr;
  return Refuse("GenerateCopyBitmap");
}

ZKRESULT UNAVAILABLE_FILESYSTEM::FixupAfterCopy(SECT_LIST*, PI*, std::uint32_t) { return Refuse("FixupAfterCopy"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::UpdateHiddenSectors() { return Refuse("UpdateHiddenSectors"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::Resize(std::uint32_t, std::uint32_t, COPY_EXTENT*, COPY_EXTENT*) {
  return Refuse("Resize");
}
// The list is left exactly as the caller passed it; only the result tells a refusal from an empty
// directory.
ZKRESULT UNAVAILABLE_FILESYSTEM::ListDirectory(DIRLIST*, const char*, std::uint32_t) {
  return Refuse("ListDirectory");
}
ZKRESULT UNAVAILABLE_FILESYSTEM::GetDirList(DIRLIST*, const char*, std::uint32_t) { return Refuse("GetDirList"); }

// The signature has no room for a result code, so the refusal shows only as null and in the log.
FILE_EXTENT* UNAVAILABLE_FILESYSTEM::GetFileExtents(const char*) {
  Refuse("GetFileExtents");
  return nullptr;
}

// The 0 returned here cannot be told from a volume whose serial number is 0.
std::uint32_t UNAVAILABLE_FILESYSTEM::GetSerialNumber() {
  Refuse("GetSerialNumber");
  return 0;
}

ZKRESULT UNAVAILABLE_FILESYSTEM::SetSerialNumber(std::uint32_t) { return Refuse("SetSerialNumber"); }

ZKRESULT UNAVAILABLE_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  // The whole buffer is zeroed, not just its first byte: a length of 12 gives 12 zero bytes, read
  // as an empty string.
  if (buffer && length) std::memset(buffer, 0, length);
  return Refuse("GetVolumeLabel");
}

ZKRESULT UNAVAILABLE_FILESYSTEM::SetGeometry(std::uint16_t, std::uint16_t) { return Refuse("SetGeometry"); }
ZKRESULT UNAVAILABLE_FILESYSTEM::GetBadSectors(SECT_LIST*) { return Refuse("GetBadSectors"); }
