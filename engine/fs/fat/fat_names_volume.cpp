// The name operations that need the volume: unique basis names in a directory, the long-name
// pieces in front of an open file's entry, and reading and changing a file's short name.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"

namespace {

// Chooses a short name that is free in a directory, finds the long-name pieces in front of an open
// file's entry, and reads or replaces that file's short name. Replacing runs the whole chain: the
// file is opened, the new name looked up in its directory, the pieces counted and read, the short
// entry written, and the pieces written back with a new checksum. That checksum ties pieces to
// their short entry, so the two have to change together. The narrow-character variants convert
// their text and leave the work to the UTF-16 ones.
constexpr std::uint32_t kSector = 512;

// A null path gives an empty string. The buffer is sized from the byte length, the conversion is
// held one unit short of it to leave a NUL, and the string is then cut at the first NUL.
std::u16string Widen(const char* path) {
  std::u16string out;
  if (!path) return out;
  out.resize(std::strlen(path) + 2);
  ConvertCodePageString(CP_SLOT_UTF16, out.data(), GetUserCodePageSlot(), path,
                        static_cast<std::uint32_t>((out.size() - 1) * sizeof(char16_t)));
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

using FIELD = std::array<std::uint8_t, kShortNameFieldBytes>;

// Gives a key for the set of taken names: texts that differ only in the case of single-byte
// letters get the same field.
FIELD FieldOf(const char* text) {
  FIELD f;
  MakeShortNameField(text, f.data(), 0);
  // Compared without case: single-byte letters in upper case, the 0x05 escape kept.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] >= 'a' && f[i] <= 'z') f[i] = static_cast<std::uint8_t>(f[i] - 32);
    // The trail byte of a double-byte character can have the value of a lower-case letter, so it
    // is stepped over; folding it would turn it into another character.
    if (IsDbcsLeadByte(f[i], GetActiveCodePage())) ++i;
  }
  return f;
}

}  // namespace

// A name that survives whole as a short name returns at once, without a search of the directory.
// Only a lossy one is compared with the existing names and given a higher tail.
ZKRESULT FAT_FILESYSTEM::wGetBasisNameFromLFN(const char16_t* longName, char* out, std::uint32_t dir,
                                              bool* caseChanged, bool* lossy) {
  bool lost = false;
  if (ZKRESULT r = GetBasisNameFromLFNEx(longName, out, caseChanged, &lost)) return r;
  if (lossy) *lossy = lost;
  if (!lost) return ZK_OK;
  // Every name the directory holds, short ones and long ones that could stand as short names, in
  // one pass; then the tail grows until the basis is free.
  std::set<FIELD> taken;
  const ZKRESULT r = ForEachEntry(dir, [&](const DIR_ENTRY_AT& at) {
    if (EntryIsVolumeLabel(*at.entry)) return true;
    char text[kShortNameTextBytes];
    FormatShortName(text, at.entry->name);
    taken.insert(FieldOf(text));
    // A long name that is itself a valid short name also blocks that basis, otherwise one name
    // could mean two files. The buffer allows two bytes for each of 255 characters, plus the NUL.
    if (at.longName) {
      char oem[2 * kMaxLongNameChars + 4] = {};
      ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, at.longName, sizeof(oem) - 2);
      if (IsValidShortName(oem, false)) taken.insert(FieldOf(oem));
    }
    return true;
  });
  if (r != ZK_OK) return r;
  // With ABCDEF~1 and ABCDEF~2 taken, a basis of ABCDEF~1 moves on to ABCDEF~3. The loop ends at a
  // free name or when the tail can grow no further.
  while (taken.count(FieldOf(out))) {
    if (!AddNumericTail(out)) {
      DbgPrint("FAT_FILESYSTEM::wGetBasisNameFromLFN: Cannot create non-conflicting basis for LFN.");
      return ERR_INVALID_NAME;
    }
  }
  return ZK_OK;
}

// sector counts from the start of the directory, not of a cluster, and entry is below 16. On
// failure out is empty and *count, if given, is 0.
ZKRESULT FAT_FILESYSTEM::GetLongNameAcrossBlocks(std::uint32_t dir, std::uint32_t sector, std::uint32_t entry,
                                                 char16_t* out, std::uint32_t* count) {
  if (!out) return ERR_INVALID_PARAMETER;
  out[0] = 0;
  if (count) *count = 0;
  constexpr std::uint32_t perSector = kSector / kDirEntryBytes;
  if (entry >= perSector) return ERR_INVALID_PARAMETER;
  // Computed in 64 bits so that a large sector number can't wrap. Sector 2, entry 3 is directory
  // entry 35; entry 0 has nothing in front of it and so no long name.
  const std::uint64_t at = std::uint64_t{sector} * perSector + entry;
  if (at == 0 || at > 0xFFFFFFFFu) return ERR_LFN_NONE;
  // A long name has at most 20 pieces: the 20 entries in front of the short entry hold the whole of
  // it, in whichever sectors and clusters they lie. They are fed forwards, as a directory reader
  // meets them, so that one set of piece rules decides.
  const std::uint32_t d = static_cast<std::uint32_t>(at);
  // For entry 35 this is 20, and entries 15 to 35 are read; for entry 5 it is 5, and the read
  // starts at entry 0. The short entry is the last one read, at position k.
  const std::uint32_t k = std::min(d, kLfnMaxPieces);
  std::uint8_t entries[(kLfnMaxPieces + 1) * kDirEntryBytes];
  if (ZKRESULT r = ReadDirEntries(dir, d - k, k + 1, entries))
    return r == ERR_FAT_NO_EXTENTS || r == ERR_FAT_ENTRY_RANGE ? ERR_NAME_NOT_FOUND : r;
  LFN_COLLECTOR collector;
  for (std::uint32_t i = 0; i < k; ++i) {
    const auto* e = reinterpret_cast<const FAT_DIR_ENTRY*>(entries + std::size_t{i} * kDirEntryBytes);
    // The entries read may include other files. Resetting at each ordinary entry leaves just the
    // unbroken run of pieces directly in front of the short entry.
    if (EntryIsLongName(*e))
      collector.Feed(*reinterpret_cast<const FAT_LFN_ENTRY*>(e));
    else
      collector.Reset();
  }
  const auto* shortEntry = reinterpret_cast<const FAT_DIR_ENTRY*>(entries + std::size_t{k} * kDirEntryBytes);
  std::uint32_t pieces = 0;
  if (!collector.Take(*shortEntry, out, &pieces)) return ERR_LFN_NONE;
  if (count) *count = pieces;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::GetLongNameAcrossBlocksText(std::uint32_t dir, std::uint32_t sector, std::uint32_t entry,
                                                     char* out, std::uint32_t* count) {
  if (!out) return ERR_INVALID_PARAMETER;
  char16_t name[kLfnBufferChars] = {};
  const ZKRESULT r = GetLongNameAcrossBlocks(dir, sector, entry, name, count);
  LongNameToText(r == ZK_OK ? name : u"", out);
  return r;
}

// Returns 0 when there is no long name, and also when the entry can't be located or a read fails.
std::uint32_t FAT_FILESYSTEM::CountLfnEntries(FAT_FILE_HANDLE* file) {
  if (!file) return 0;
  const std::uint32_t e = GetDirEntryIndex(file->dirStartCluster, file->entryCluster, file->entrySector,
                                           file->entryIndex);
  if (e == 0 || e == kNoEntry) return 0;
  constexpr std::uint32_t perSector = kSector / kDirEntryBytes;
  std::uint32_t count = 1;
  char text[kLfnTextBytes];
  ZKRESULT r = ERR_LFN_CONTINUES;
  // An entry at the start of its sector has its pieces in an earlier one, so r keeps its initial
  // ERR_LFN_CONTINUES and the search across sectors runs directly.
  if (file->entryIndex > 0) {
    // Within the entry's own sector first: most names never leave it.
    const bool rootRegion = file->entryCluster == 0 && GetFatType() != FAT_TYPE_32;
    const std::uint32_t first =
        (rootRegion ? GetFirstRootSector() : ClusterToSector(file->entryCluster)) + file->entrySector;
    std::uint8_t sector[kSector];
    if (ReadDirSectors(sector, first, 1) != ZK_OK) return 0;
    r = GetLongNameInBlockText(sector, static_cast<std::int32_t>(file->entryIndex) - 1, &count, text,
                               LfnChecksum(file->entry.name));
  }
  // The wider search starts afresh from the short entry and sets count anew. It takes a place
  // within the directory, so e is split again here; entrySector counts within its cluster.
  if (r == ERR_LFN_CONTINUES) r = GetLongNameAcrossBlocksText(file->dirStartCluster, e / perSector, e % perSector, text, &count);
  return r == ZK_OK ? count : 0;
}

// out needs room for 20 pieces of 32 bytes. They arrive in stored order, farthest first; no long
// name is a success with *count 0.
ZKRESULT FAT_FILESYSTEM::ReadLfnEntries(FAT_FILE_HANDLE* file, void* out, std::uint32_t* count) {
  if (!file || !out || !count) return ERR_INVALID_PARAMETER;
  const std::uint32_t e = GetDirEntryIndex(file->dirStartCluster, file->entryCluster, file->entrySector,
                                           file->entryIndex);
  const std::uint32_t c = CountLfnEntries(file);
  *count = 0;
  if (c == 0) return ZK_OK;
  if (e == kNoEntry || e < c) return ERR_FAT_ENTRY_RANGE;
  *count = c;
  // With the short entry at 35 and three pieces, this reads entries 32 to 34.
  return ReadDirEntries(file->dirStartCluster, e - c, c, out);
}

// out is written only on success and needs 13 bytes.
ZKRESULT FAT_FILESYSTEM::wGetSFNForLFN(const char16_t* path, char* out) {
  if (!out) return ERR_INVALID_PARAMETER;
  FAT_FILE_HANDLE* file = nullptr;
  const ZKRESULT r = wFileOpen(path, &file, FAT_MASK_ANY);
  if (r == ZK_OK) FormatShortName(out, file->entry.name);
  delete file;
  return r;
}

ZKRESULT FAT_FILESYSTEM::GetSFNForLFN(const char* path, char* out) {
  if (!path) return ERR_FAT_NO_PATH;
  const std::u16string wide = Widen(path);
  return wGetSFNForLFN(wide.c_str(), out);
}

ZKRESULT FAT_FILESYSTEM::wSetSFNForLFN(const char16_t* path, const char* shortName) {
  if (!shortName) return ERR_INVALID_PARAMETER;
  if (!IsValidShortName(shortName, false)) return ERR_INVALID_NAME;
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = wFileOpen(path, &raw, FAT_MASK_ANY)) return r;
  // Takes ownership of the handle, so every return below releases it.
  std::unique_ptr<FAT_FILE_HANDLE> file(raw);
  std::uint8_t sector[512];
  std::uint32_t cluster = 0, sectorIndex = 0, index = 0;
  const ZKRESULT found =
      FindEntryInDirectory(shortName, sector, file->entry.attributes, file->dirStartCluster, &cluster, &sectorIndex, &index);
  if (found == ZK_OK) return ERR_NAME_EXISTS;
  // Only a definite "not found" lets the change go on; any other lookup error is passed back
  // before anything is written.
  if (found != ERR_NAME_NOT_FOUND) return found;
  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField(shortName, field, 0);
  if (std::memcmp(field, file->entry.name, kShortNameFieldBytes) == 0) return ZK_OK;
  // The pieces are read while they still carry the old checksum, then re-tied to the new name.
  std::uint8_t pieces[kLfnMaxPieces * kDirEntryBytes];
  std::uint32_t c = 0;
  if (ZKRESULT r = ReadLfnEntries(file.get(), pieces, &c)) return r;
  std::memcpy(file->entry.name, field, kShortNameFieldBytes);
  if (ZKRESULT r = WriteEntry(file.get())) return r;
  if (c == 0) return ZK_OK;
  // Summed over the field as stored, including the 0x05 escape, because readers compute it from
  // the stored entry. Pieces left with the old sum would no longer be accepted as this file's long
  // name.
  const std::uint8_t sum = LfnChecksum(field);
  for (std::uint32_t k = 0; k < c; ++k) reinterpret_cast<FAT_LFN_ENTRY*>(pieces + k * kDirEntryBytes)->checksum = sum;
  const std::uint32_t e = GetDirEntryIndex(file->dirStartCluster, file->entryCluster, file->entrySector,
                                           file->entryIndex);
  if (e == kNoEntry || e < c) {
    DbgPrint("FAT_FILESYSTEM::wSetSFNForLFN: Unexpected error.  The LFN entry count could not fit in directory.\n");
    return ERR_INVALID_PARAMETER;
  }
  // The pieces return to the same entries they were read from; their number and order don't
  // change, so no directory space is needed.
  return WriteDirEntries(file->dirStartCluster, e - c, c, pieces);
}

ZKRESULT FAT_FILESYSTEM::SetSFNForLFN(const char* path, const char* shortName) {
  if (!path) return ERR_FAT_NO_PATH;
  const std::u16string wide = Widen(path);
  return wSetSFNForLFN(wide.c_str(), shortName);
}
