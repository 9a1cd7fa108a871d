// FAT files by path: lookup, open, read, write, seek, size, create, delete, rename and copy.
#include "engine/fs/fat/fat_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/fat/fat_names.h"
#include "foundation/code_page.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"

namespace {

// Serves FAT files by path and by open handle. A path is walked component by component to a
// directory entry; the handle keeps a copy of that entry, its place on disk, a position and a list
// of sector runs built on first need. ResizeChain changes the FAT and the entry copy in memory,
// TransferRuns or WriteClusters moves the data, and then the FAT and the entry are written, at
// once or, with deferredUpdate, by Flush. Narrow-path calls widen the path and use the UTF-16
// ones.
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kPathChars = 1024;

bool IsFat32(const FAT_FILESYSTEM& v) { return v.GetFatType() == FAT_TYPE_32; }
// Data clusters start at 2, so 0, 1, the bad mark and the end marks all fail this test, which is
// why callers also use it to spot a failed search.
bool IsLink(const FAT_FILESYSTEM& v, std::uint32_t c) { return c >= 2 && c <= v.GetLastCluster(); }

std::size_t Length16(const char16_t* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A narrow path of the engine's caller to UTF-16; empty on null.
std::u16string Widen(const char* path) {
  if (!path) return {};
  // One element more than the converter is told of stays zero and ends the string. A path of two
  // bytes gets four elements, of which three, or 6 bytes, are offered.
  std::vector<char16_t> out(std::strlen(path) + 2, 0);
  ConvertCodePageString(CP_SLOT_UTF16, out.data(), GetUserCodePageSlot(), path,
                        static_cast<std::uint32_t>((out.size() - 1) * sizeof(char16_t)));
  return out.data();
}

// The path after its drive part (up to the first ':').
const char16_t* SkipDrive(const char16_t* path) {
  for (const char16_t* p = path; *p; ++p)
    if (*p == u':') return p + 1;
  return path;
}

// The directory that a start cluster read from an entry names: 0 in a ".." entry is the root.
std::uint32_t DirOf(const FAT_FILESYSTEM& v, std::uint32_t start) {
  // On FAT12/16 the 0 stays, since there it stands for the fixed root region.
  return start == 0 && IsFat32(v) ? v.GetRootCluster() : start;
}

bool NamesEqual16(const char16_t* a, const char16_t* b) {
  // The extra one takes in the terminator, so a name does not equal a longer one that it begins:
  // "AB" against "ABC" compares 4 characters.
  const std::size_t n = std::max(Length16(a), Length16(b)) + 1;
  return CpStrNICmp(CP_SLOT_UTF16, a, b, n) == 0;
}

}  // namespace

// ---- Handle ----

FAT_FILE_HANDLE::FAT_FILE_HANDLE(FAT_FILESYSTEM* v) : volume(v) {}

// Pending changes are not written here, so with deferredUpdate the owner calls Flush before
// deleting the handle.
FAT_FILE_HANDLE::~FAT_FILE_HANDLE() { FreeExtentList(extents); }

// Binds the handle to an entry and its place, and rewinds it. volume must be set, since reading
// the start cluster depends on the volume. The old run list is freed because it describes the
// former entry's chain.
void FAT_FILE_HANDLE::SetEntry(const FAT_DIR_ENTRY& e, std::uint32_t dirStart, std::uint32_t entryClusterIn,
                               std::uint32_t entrySectorIn, std::uint32_t entryIndexIn, bool deferred) {
  entry = e;
  dirStartCluster = dirStart;
  entryCluster = entryClusterIn;
  entrySector = entrySectorIn;
  entryIndex = entryIndexIn;
  deferredUpdate = deferred;
  currentCluster = volume->GetStartCluster(entry);
  ulFileClustIdx = 0;
  position = 0;
  FreeExtentList(extents);
  extents = nullptr;
  dirty = false;
}

// Writes what deferred updates left in memory, the FAT before the entry that relies on it. dirty
// is cleared last, so a failed Flush can be repeated.
ZKRESULT FAT_FILE_HANDLE::Flush() {
  if (!dirty) return ZK_OK;
  DbgPrint("FAT's dirty.  Flushing FAT Blocks.");
  if (ZKRESULT r = volume->FlushFat()) return r;
  if (ZKRESULT r = volume->WriteEntry(this)) return r;
  dirty = false;
  return ZK_OK;
}

ZKRESULT FAT_FILE_HANDLE::Seek(std::uint32_t pos) { return volume->Seek(this, pos); }
ZKRESULT FAT_FILE_HANDLE::SetSize(std::uint32_t size) { return volume->SetFileSize(this, size); }
ZKRESULT FAT_FILE_HANDLE::Read(void* buffer, std::uint32_t bytes) { return volume->Read(this, buffer, bytes); }
void FAT_FILE_HANDLE::SetStartCluster(std::uint32_t cluster) { volume->SetStartCluster(entry, cluster); }
std::uint32_t FAT_FILE_HANDLE::GetStartCluster() const { return volume->GetStartCluster(entry); }

// Writes the whole entry copy at once, whatever deferredUpdate says; the date and time setters do
// the same.
ZKRESULT FAT_FILE_HANDLE::SetAttributes(std::uint8_t attributes) {
  entry.attributes = attributes;
  return volume->WriteEntry(this);
}

ZKRESULT FAT_FILE_HANDLE::SetWriteDate(std::uint16_t date) {
  zk::StoreLE16(entry.writeDate, date);
  return volume->WriteEntry(this);
}

ZKRESULT FAT_FILE_HANDLE::SetWriteTime(std::uint16_t time) {
  zk::StoreLE16(entry.writeTime, time);
  return volume->WriteEntry(this);
}

// Unpacks the DOS fields: date 22639 is day 15, month 3, year 44 after 1980, and time 28079 is
// 13:45:30. Each output may be null. The access stamp has only a date, so its time is given as 0.
// extra, when given, needs room for two values.
ZKRESULT FAT_FILE_HANDLE::GetTimes(FILETIME* creation, FILETIME* access, FILETIME* write, std::uint32_t* extra) {
  auto toFileTime = [](std::uint16_t date, std::uint16_t time, FILETIME* out) {
    if (!out) return;
    DOS_DATE_RECORD d{static_cast<std::uint8_t>(date & 31), static_cast<std::uint8_t>((date >> 5) & 15),
                      static_cast<std::uint16_t>(date >> 9), 255};
    DOS_TIME_RECORD t{static_cast<std::uint8_t>(time >> 11), static_cast<std::uint8_t>((time >> 5) & 63),
                      static_cast<std::uint8_t>((time & 31) * 2), 0};
    DosDateTimeToFileTime(d, t, out);
  };
  toFileTime(zk::LoadLE16(entry.createDate), zk::LoadLE16(entry.createTime), creation);
  toFileTime(zk::LoadLE16(entry.accessDate), 0, access);
  toFileTime(zk::LoadLE16(entry.writeDate), zk::LoadLE16(entry.writeTime), write);
  if (extra) extra[0] = extra[1] = 0;
  return ZK_OK;
}

ZKRESULT FAT_FILE_HANDLE::SetTimes(const FILETIME& creation, const FILETIME& access, const FILETIME& write) {
  // A FILETIME with all bits set means that this stamp stays as it is.
  auto given = [](const FILETIME& t) { return !(t.dwLowDateTime == 0xFFFFFFFF && t.dwHighDateTime == 0xFFFFFFFF); };
  std::uint16_t date = 0, time = 0;
  if (given(creation)) {
    FileTimeToDosDateTime(creation, &date, &time);
    zk::StoreLE16(entry.createDate, date);
    zk::StoreLE16(entry.createTime, time);
  }
  if (given(access)) {
    FileTimeToDosDateTime(access, &date, nullptr);
    zk::StoreLE16(entry.accessDate, date);
  }
  if (given(write)) {
    FileTimeToDosDateTime(write, &date, &time);
    zk::StoreLE16(entry.writeDate, date);
    zk::StoreLE16(entry.writeTime, time);
  }
  return volume->WriteEntry(this);
}

// ---- Start clusters and chains ----

std::uint32_t FAT_FILESYSTEM::GetStartCluster(const FAT_DIR_ENTRY& e) const {
  // The threshold must match the one in SetStartCluster, or a number stored by one could be read
  // back differently by the other.
  return EntryStartCluster(e, GetClusterLimit() >= 65538);
}

void FAT_FILESYSTEM::SetStartCluster(FAT_DIR_ENTRY& e, std::uint32_t cluster) const {
  SetEntryStartCluster(e, cluster, GetClusterLimit() >= 65538);
}

// Puts newCluster directly after cluster. The new one takes over the old link first: with 5 -> 9,
// adding 7 gives 7 -> 9 and then 5 -> 7. At the end of a chain it is the end mark that moves on in
// this way.
void FAT_FILESYSTEM::LinkCluster(std::uint32_t cluster, std::uint32_t newCluster) {
  SetNextCluster(newCluster, GetNextCluster(cluster), 0);
  SetNextCluster(cluster, newCluster, 0);
}

// Searches for a free cluster from the given one and links it in behind it. Only the FAT in memory
// changes, so the caller has to flush. added may be null.
ZKRESULT FAT_FILESYSTEM::AppendCluster(std::uint32_t cluster, std::uint32_t* added) {
  const std::uint32_t f = GetNextFreeCluster(cluster);
  if (!IsLink(*this, f)) return ERR_FAT_DISK_FULL;
  LinkCluster(cluster, f);
  if (added) *added = f;
  return ZK_OK;
}

// ---- Directory walks and lookups ----

namespace {

// Walks the sectors of a directory a cluster (or the whole FAT12/16 root) at a time, gathering long
// names; visit(sector data, entry at) returns false to stop, leaving *stopped set. The end marker or
// the end of the chain ends the walk.
ZKRESULT ScanDirectory(FAT_FILESYSTEM& v, std::uint32_t dir,
                       const std::function<bool(const std::uint8_t*, const DIR_ENTRY_AT&)>& visit, bool* stopped) {
  *stopped = false;
  LFN_COLLECTOR collector;
  char16_t longName[kLfnBufferChars];
  // The fixed root has no chain, so it is read as one block; its entries report cluster 0 and a
  // sector counted from the root's start.
  const bool rootRegion = dir == 0 && !IsFat32(v);
  if (dir == 0 && !rootRegion) dir = v.GetRootCluster();
  const std::uint32_t spc = rootRegion ? v.GetRootDirSectors() : v.GetSectorsPerCluster();
  // A buffer of its own, so the walk itself does not use the volume's cluster buffer. The entry
  // and the name given to visit are valid only during that call.
  std::vector<std::uint8_t> buffer(std::size_t{spc} * kSector);
  std::uint32_t c = dir;
  for (std::uint32_t steps = 0;; ++steps) {
    // Whatever is no link ends the walk without an error, and so does a step count beyond the
    // number of clusters.
    if (!rootRegion && (!IsLink(v, c) || steps > v.GetClusterCount())) return ZK_OK;
    const std::uint32_t first = rootRegion ? v.GetFirstRootSector() : v.ClusterToSector(c);
    if (ZKRESULT r = v.ReadDirSectors(buffer.data(), first, spc)) return r;
    for (std::uint32_t s = 0; s < spc; ++s) {
      const std::uint8_t* sector = buffer.data() + std::size_t{s} * kSector;
      for (std::uint32_t i = 0; i < kSector / kDirEntryBytes; ++i) {
        const auto* e = reinterpret_cast<const FAT_DIR_ENTRY*>(sector + i * kDirEntryBytes);
        if (EntryIsFree(*e)) return ZK_OK;
        if (EntryIsLongName(*e)) {
          collector.Feed(*reinterpret_cast<const FAT_LFN_ENTRY*>(e));
          continue;
        }
        // Pieces gathered before a deleted entry belong to no later entry, so they are dropped.
        if (EntryIsDeleted(*e)) {
          collector.Reset();
          continue;
        }
        std::uint32_t pieces = 0;
        const bool hasLong = collector.Take(*e, longName, &pieces);
        const DIR_ENTRY_AT at{e, hasLong ? longName : nullptr, pieces, rootRegion ? 0 : c, s, i};
        if (!visit(sector, at)) {
          *stopped = true;
          return ZK_OK;
        }
      }
    }
    if (rootRegion) return ZK_OK;
    c = v.GetNextCluster(c);
  }
}

// Whether an entry has every bit of the mask (mask 0: anything but a label).
bool MaskMatches(const FAT_DIR_ENTRY& e, std::uint32_t mask) {
  // Further attribute bits do no harm: a directory mask also accepts a hidden directory.
  if ((e.attributes & mask) != mask) return false;
  return mask != 0 || !(e.attributes & ATTR_VOLUME);
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::ForEachEntry(std::uint32_t dir, const std::function<bool(const DIR_ENTRY_AT&)>& visit) {
  bool stopped = false;
  // A visitor that stops early is not an error, so the flag is dropped.
  return ScanDirectory(*this, dir, [&](const std::uint8_t*, const DIR_ENTRY_AT& at) { return visit(at); }, &stopped);
}

// Compares one path component with the short and the long name of each entry that fits the mask.
// On a match the whole sector is copied out, so the caller finds the entry at *entryIndexOut times
// the entry size. The place outputs are set only on a match.
ZKRESULT FAT_FILESYSTEM::wFindEntryInDirectory(const char16_t* name, std::uint8_t* sector, std::uint32_t mask,
                                               std::uint32_t dirStart, std::uint32_t* entryClusterOut,
                                               std::uint32_t* entrySectorOut, std::uint32_t* entryIndexOut) {
  if (!name || !sector || !entryClusterOut || !entrySectorOut || !entryIndexOut) return ERR_INVALID_PARAMETER;
  const bool label = mask == FAT_MASK_LABEL;
  // The name up to its first '\' (a label is taken whole).
  std::u16string component;
  for (const char16_t* p = name; *p && (label || *p != u'\\'); ++p) component += *p;
  if (component.empty() || component.size() > kMaxLongNameChars) return ERR_NAME_NOT_FOUND;
  char oem[2 * kMaxLongNameChars + 4] = {};
  // Room for two bytes per character; the last two bytes are not offered to the converter and stay
  // zero as the terminator.
  ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, component.c_str(), sizeof(oem) - 2);
  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField(oem, field, label ? SFN_LABEL : 0);
  // A name that is not a valid short name is compared with long names only, since its packed form
  // could equal the field of some other entry. The two dot names are let through explicitly.
  const bool shortValid = component == u"." || component == u".." || IsValidShortName(oem, label);

  bool stopped = false;
  const ZKRESULT r = ScanDirectory(
      *this, dirStart,
      [&](const std::uint8_t* data, const DIR_ENTRY_AT& at) {
        if (!MaskMatches(*at.entry, mask)) return true;
        const bool match = (shortValid && ShortNameFieldsEqual(at.entry->name, field)) ||
                           (at.longName && NamesEqual16(at.longName, component.c_str()));
        if (!match) return true;
        std::memcpy(sector, data, kSector);
        *entryClusterOut = at.cluster;
        *entrySectorOut = at.sector;
        *entryIndexOut = at.index;
        return false;
      },
      &stopped);
  if (r != ZK_OK) return r;
  return stopped ? ZK_OK : ERR_NAME_NOT_FOUND;
}

ZKRESULT FAT_FILESYSTEM::FindEntryInDirectory(const char* name, std::uint8_t* sector, std::uint32_t mask,
                                              std::uint32_t dirStart, std::uint32_t* entryClusterOut,
                                              std::uint32_t* entrySectorOut, std::uint32_t* entryIndexOut) {
  if (!name) return ERR_INVALID_PARAMETER;
  const std::u16string wide = Widen(name);
  return wFindEntryInDirectory(wide.c_str(), sector, mask, dirStart, entryClusterOut, entrySectorOut, entryIndexOut);
}

// Walks the path from the root, one component a round. Components before the last must be
// directories, and the last must satisfy mask. dirStart ends as the start of the directory that
// holds the entry. The root has no entry of its own, so an empty path or a lone backslash gives
// ERR_NAME_NOT_FOUND.
ZKRESULT FAT_FILESYSTEM::wFindEntryByPath(const char16_t* path, std::uint8_t* sector, std::uint32_t mask,
                                          std::uint32_t* dirStart, std::uint32_t* entryClusterOut,
                                          std::uint32_t* entrySectorOut, std::uint32_t* entryIndexOut) {
  if (!path || !sector || !dirStart || !entryClusterOut || !entrySectorOut || !entryIndexOut)
    return ERR_INVALID_PARAMETER;
  std::uint32_t dir = IsFat32(*this) ? GetRootCluster() : 0;
  *dirStart = dir;
  *entryClusterOut = dir;
  const char16_t* p = SkipDrive(path);
  const bool label = mask == FAT_MASK_LABEL;
  // A directory chain cannot be deeper than the volume has clusters.
  for (std::uint32_t depth = 0; depth <= GetClusterCount() + 1; ++depth) {
    if (!label && *p == u'\\') ++p;
    const char16_t* end = p;
    while (*end && (label || *end != u'\\')) ++end;
    const bool last = *end == 0 || end[1] == 0;
    if (ZKRESULT r = wFindEntryInDirectory(p, sector, last ? mask : FAT_MASK_DIRECTORY, dir, entryClusterOut,
                                           entrySectorOut, entryIndexOut))
      return r;
    *dirStart = dir;
    if (label || last) return ZK_OK;
    // The lookup has just copied the parent's sector here, so the start of the next directory is
    // taken from it.
    const auto* e = reinterpret_cast<const FAT_DIR_ENTRY*>(sector + *entryIndexOut * kDirEntryBytes);
    dir = DirOf(*this, GetStartCluster(*e));
    p = end;
  }
  return ERR_NAME_NOT_FOUND;
}

// ---- Open ----

ZKRESULT FAT_FILESYSTEM::wFileOpen(const char16_t* path, FAT_FILE_HANDLE** out, std::uint32_t mask) {
  // The caller owns the handle and deletes it; on failure *out is null. The run list is not built
  // yet, so a break further along the chain shows up at a later read, write or size change, not
  // here.
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  std::uint8_t sector[kSector];
  std::uint32_t dirStart = 0, cluster = 0, sectorIndex = 0, index = 0;
  if (ZKRESULT r = wFindEntryByPath(path, sector, mask, &dirStart, &cluster, &sectorIndex, &index)) return r;
  auto* file = new FAT_FILE_HANDLE(this);
  if (!file) return ERR_OUT_OF_MEMORY;
  FAT_DIR_ENTRY e;
  std::memcpy(&e, sector + index * kDirEntryBytes, kDirEntryBytes);
  file->SetEntry(e, dirStart, cluster, sectorIndex, index, false);
  *out = file;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::FileOpen(const char* path, FAT_FILE_HANDLE** out, std::uint32_t mask) {
  if (!path) return ERR_FAT_NO_PATH;
  const std::u16string wide = Widen(path);
  return wFileOpen(wide.c_str(), out, mask);
}

// ---- Entry ----

ZKRESULT FAT_FILESYSTEM::WriteEntry(FAT_FILE_HANDLE* file) {
  if (!file) return ERR_INVALID_PARAMETER;
  std::uint8_t sector[kSector];
  const std::uint32_t at = ClusterToSector(file->entryCluster) + file->entrySector;
  // The sector is read first and written back whole, so the other entries in it keep their
  // contents.
  if (ZKRESULT r = ReadDirSectors(sector, at, 1)) return r;
  std::memcpy(sector + file->entryIndex * kDirEntryBytes, &file->entry, kDirEntryBytes);
  return WriteDirSectors(sector, at, 1);
}

// Marks the entry and its long-name pieces deleted. The pieces go first, so a failure in between
// leaves the file reachable by its short name. The cluster chain is not touched: the caller frees
// it or hands it on.
ZKRESULT FAT_FILESYSTEM::DeleteEntries(FAT_FILE_HANDLE* file) {
  if (!file) return ERR_INVALID_PARAMETER;
  const std::uint32_t pieces = CountLfnEntries(file);
  if (pieces > 0) {
    const std::uint32_t e =
        GetDirEntryIndex(file->dirStartCluster, file->entryCluster, file->entrySector, file->entryIndex);
    if (e == kNoEntry || e < pieces) return ERR_FAT_ENTRY_RANGE;
    std::uint8_t entries[kLfnMaxPieces * kDirEntryBytes];
    // The pieces lie directly before the short entry: with that entry at 10 and 2 pieces, they are
    // entries 8 and 9.
    if (ZKRESULT r = ReadDirEntries(file->dirStartCluster, e - pieces, pieces, entries)) return r;
    for (std::uint32_t k = 0; k < pieces; ++k) entries[k * kDirEntryBytes] = DIR_DELETED;
    if (ZKRESULT r = WriteDirEntries(file->dirStartCluster, e - pieces, pieces, entries)) return r;
  }
  file->entry.name[0] = DIR_DELETED;
  return WriteEntry(file);
}

// ---- Size and chain ----

namespace {

std::uint32_t ClustersFor(std::uint32_t bytes, std::uint32_t clusterBytes) {
  // Rounds up, in 64 bits because sizes near 4 GiB would overflow: 4097 bytes in clusters of 4096
  // take 2, and 0 bytes take none.
  return static_cast<std::uint32_t>((std::uint64_t{bytes} + clusterBytes - 1) / clusterBytes);
}

// The last cluster of a chain of n clusters from start.
std::uint32_t LastOfChain(FAT_FILESYSTEM& v, std::uint32_t start, std::uint32_t n) {
  std::uint32_t c = start;
  // Stops early at a broken link and then returns that value, which is not a valid cluster.
  for (std::uint32_t k = 1; k < n && IsLink(v, c); ++k) c = v.GetNextCluster(c);
  return c;
}

}  // namespace

// Changes the chain and the entry copy in memory to hold `size` bytes; nothing is written. On a
// full disk the chain is given back as it was and 2008 returned.
static ZKRESULT ResizeChain(FAT_FILESYSTEM& v, FAT_FILE_HANDLE* f, std::uint32_t size) {
  const std::uint32_t c = v.GetClusterBytes();
  const std::uint32_t oldSize = EntrySize(f->entry);
  // n and m are the cluster counts before and after. With 4096-byte clusters, growing from 5000 to
  // 9000 bytes goes from 2 to 3, while 5000 to 8000 leaves the chain as it is and changes only the
  // size.
  const std::uint32_t n = ClustersFor(oldSize, c);
  const std::uint32_t m = ClustersFor(size, c);
  const std::uint32_t start = v.GetStartCluster(f->entry);
  if (n > 0 && !IsLink(v, start)) return ERR_FAT_BROKEN_CHAIN;
  if (n < m) {
    std::uint32_t last = n ? LastOfChain(v, start, n) : 0;
    std::uint32_t firstNew = 0;
    std::uint32_t added = 0;
    for (; added < m - n; ++added) {
      // Searching on from the last cluster helps to keep the chain in few runs.
      const std::uint32_t free = v.GetNextFreeCluster(last ? last : 2);
      if (!IsLink(v, free)) break;
      if (last) {
        v.LinkCluster(last, free);
      } else {
        // The first cluster of an empty file has no predecessor to take an end mark from, so it
        // gets one here and the entry gets its start.
        v.SetNextCluster(free, FAT_EOC, 0);
        v.SetStartCluster(f->entry, free);
      }
      if (!firstNew) firstNew = free;
      last = free;
    }
    if (added < m - n) {
      // Give the clusters back: cut after the old last cluster, or empty the file again.
      std::uint32_t k = firstNew;
      for (std::uint32_t i = 0; i < added; ++i) {
        // The link is read before it is cleared, or the rest of the new clusters would be out of
        // reach.
        const std::uint32_t next = v.GetNextCluster(k);
        v.SetNextCluster(k, 0, 0);
        k = next;
      }
      if (n) {
        v.SetNextCluster(LastOfChain(v, start, n), FAT_EOC, 0);
      } else {
        v.SetStartCluster(f->entry, 0);
      }
      return ERR_FAT_DISK_FULL;
    }
    // A handle at the end of a full last cluster, or on an empty file, had no cluster; it now gets
    // the first new one.
    if (f->currentCluster >= FAT_EOC || f->currentCluster == 0) f->currentCluster = firstNew;
  } else if (m < n) {
    if (m == 0) {
      // An empty file has no clusters at all.
      v.SetStartCluster(f->entry, 0);
    }
    // The first surplus cluster is fetched before the next line overwrites the link to it.
    std::uint32_t k = m ? v.GetNextCluster(LastOfChain(v, start, m)) : start;
    if (m) v.SetNextCluster(LastOfChain(v, start, m), FAT_EOC, 0);
    for (std::uint32_t i = 0; i < n - m && IsLink(v, k); ++i) {
      const std::uint32_t next = v.GetNextCluster(k);
      v.SetNextCluster(k, 0, 0);
      k = next;
    }
    // A position beyond the new end no longer has a cluster.
    if (m == 0) f->currentCluster = 0;
    else if (f->position / c >= m) f->currentCluster = FAT_EOC;
  }
  zk::StoreLE32(f->entry.size, size);
  // The old list describes the old chain, so it is rebuilt after each size change. An empty file
  // keeps a null list.
  FreeExtentList(f->extents);
  f->extents = nullptr;
  ZKRESULT r = ZK_OK;
  if (m > 0) {
    f->extents = v.BuildExtentList(v.GetStartCluster(f->entry), &r);
    if (!f->extents) return r ? r : ERR_FAT_NO_EXTENTS;
  }
  f->ulFileClustIdx = f->position / c;
  return ZK_OK;
}

// Writes the FAT and the entry in the order that keeps the volume consistent: the FAT first when
// the file grew, the entry first when it shrank.
static ZKRESULT CommitSize(FAT_FILESYSTEM& v, FAT_FILE_HANDLE* f, bool grew) {
  if (f->deferredUpdate) {
    // Only marked here; Flush writes the FAT and the entry later.
    f->dirty = true;
    return ZK_OK;
  }
  // In either order, a failure of the second write leaves at worst clusters allocated without a
  // file, not an entry that reaches into clusters the FAT calls free.
  if (grew) {
    if (ZKRESULT r = v.FlushFat()) return r;
    return v.WriteEntry(f);
  }
  if (ZKRESULT r = v.WriteEntry(f)) return r;
  return v.FlushFat();
}

// Where a byte position lies in the extent list.
struct EXTENT_POS {
  // The run that holds the position; TransferRuns sets it to null when the list is used up.
  FILE_EXTENT* run = nullptr;
  std::uint32_t sector = 0;  // within the run
  std::uint32_t offset = 0;  // within the sector
};

static ZKRESULT Locate(FILE_EXTENT* runs, std::uint32_t position, EXTENT_POS* out) {
  // With runs of 8 and 4 sectors, position 5000 passes the first 4096 bytes and leaves 904, which
  // is sector 1, offset 392 of the second run. Position 6144, exactly the end, gives
  // ERR_FAT_PAST_END; anything beyond it, or an empty list, gives ERR_FAT_NO_EXTENTS.
  std::uint64_t left = position;
  for (FILE_EXTENT* e = runs; e; e = e->next) {
    const std::uint64_t bytes = std::uint64_t{e->sectorCount} * kSector;
    if (left < bytes) {
      out->run = e;
      out->sector = static_cast<std::uint32_t>(left / kSector);
      out->offset = static_cast<std::uint32_t>(left % kSector);
      return ZK_OK;
    }
    left -= bytes;
    if (left == 0 && !e->next) return ERR_FAT_PAST_END;
  }
  return ERR_FAT_NO_EXTENTS;
}

// Reads (data to buffer) or writes (data from buffer) n bytes at the handle's position through the
// extent list: whole sectors straight, as many in one call as the run allows; partial sectors
// through a sector buffer. zeros writes zero bytes instead of data.
static ZKRESULT TransferRuns(FAT_FILESYSTEM& v, FAT_FILE_HANDLE* f, std::uint8_t* data, std::uint32_t n, bool write,
                             bool zeros) {
  // From offset 100 in a sector, 1500 bytes go as 412 to fill that sector, 1024 as two whole
  // sectors and 64 into the last, if the run is long enough. The position moves with each piece,
  // so after an error it shows how much was done. data may be null when zeros is set.
  EXTENT_POS at;
  if (ZKRESULT r = Locate(f->extents, f->position, &at)) return r;
  std::uint8_t sector[kSector];
  std::vector<std::uint8_t> zeroRun;
  bool wholeDone = false;
  while (n > 0) {
    if (!at.run) return write && wholeDone ? ERR_FAT_EXTENTS_SHORT : ERR_FAT_NO_EXTENTS;
    const std::uint32_t abs = at.run->startSector + at.sector;
    std::uint32_t done = 0;
    if (at.offset != 0 || n < kSector) {
      const std::uint32_t k = std::min(n, kSector - at.offset);
      // Read even for a write, because the bytes of the sector outside this piece must keep their
      // values.
      if (ZKRESULT r = v.ReadSectors(sector, abs, 1)) return r;
      if (write) {
        if (zeros) std::memset(sector + at.offset, 0, k);
        else std::memcpy(sector + at.offset, data, k);
        if (ZKRESULT r = v.WriteSectors(sector, abs, 1)) return r;
      } else {
        std::memcpy(data, sector + at.offset, k);
      }
      done = k;
      at.offset += k;
      if (at.offset == kSector) {
        at.offset = 0;
        ++at.sector;
      }
    } else {
      // One call stays within the run, since the sector after it on disk need not belong to the
      // file.
      const std::uint32_t sectors = std::min(n / kSector, at.run->sectorCount - at.sector);
      if (write && zeros) {
        // At most 256 sectors, or 128 KiB, of zeros are held in memory; the same block is written
        // as often as needed.
        const std::uint32_t chunk = std::min<std::uint32_t>(sectors, 256);
        zeroRun.assign(std::size_t{chunk} * kSector, 0);
        for (std::uint32_t s = 0; s < sectors; s += chunk)
          if (ZKRESULT r = v.WriteSectors(zeroRun.data(), abs + s, std::min(chunk, sectors - s))) return r;
      } else if (write) {
        if (ZKRESULT r = v.WriteSectors(data, abs, sectors)) return r;
      } else if (ZKRESULT r = v.ReadSectors(data, abs, sectors)) {
        return r;
      }
      done = sectors * kSector;
      at.sector += sectors;
      wholeDone = true;
    }
    if (data && !zeros) data += done;
    n -= done;
    f->position += done;
    // Both branches can reach the end of the run, so the step to the next one is taken here.
    if (at.sector == at.run->sectorCount) {
      at.run = at.run->next;
      at.sector = 0;
    }
  }
  return ZK_OK;
}

// Grows or shrinks a file and leaves the position where it was. New bytes are zeroed on disk
// before CommitSize runs, so the entry on disk does not get the larger size ahead of them.
// Anything that is not a file is refused.
ZKRESULT FAT_FILESYSTEM::SetFileSize(FAT_FILE_HANDLE* f, std::uint32_t size) {
  if (!f) return ERR_INVALID_PARAMETER;
  if (!f->IsFile()) return ERR_NOT_A_FILE;
  const std::uint32_t oldSize = EntrySize(f->entry);
  // Walks the old chain first, so a broken one is refused before the FAT or the entry changes.
  if (oldSize && !f->extents) {
    ZKRESULT r = ZK_OK;
    f->extents = BuildExtentList(GetStartCluster(f->entry), &r);
    if (!f->extents) return ERR_FAT_NO_EXTENTS;
  }
  if (ZKRESULT r = ResizeChain(*this, f, size)) return r;
  if (size > oldSize) {
    // The new bytes read as zeros, never as what the clusters held before.
    const std::uint32_t keep = f->position;
    f->position = oldSize;
    const ZKRESULT r = TransferRuns(*this, f, nullptr, size - oldSize, true, true);
    f->position = keep;
    if (r) return r;
  }
  return CommitSize(*this, f, size > oldSize);
}

// Moves to a byte position by following the chain. A file can be sought up to its size, inclusive;
// for a directory only the chain sets a limit. A forward seek walks on from currentCluster instead
// of starting again.
ZKRESULT FAT_FILESYSTEM::Seek(FAT_FILE_HANDLE* f, std::uint32_t pos) {
  if (!f) return ERR_INVALID_PARAMETER;
  if (f->IsFile() && pos > EntrySize(f->entry)) return ERR_FAT_SEEK;
  const std::uint32_t target = pos / GetClusterBytes();
  // Links lead only forwards, so a target behind the current cluster means starting at the first
  // one, and so does an earlier failed seek.
  if (target < f->ulFileClustIdx || f->ulFileClustIdx == kBadClusterIndex) {
    f->currentCluster = GetStartCluster(f->entry);
    f->ulFileClustIdx = 0;
  }
  while (f->ulFileClustIdx < target && f->currentCluster < FAT_BAD) {
    f->currentCluster = GetNextCluster(f->currentCluster);
    ++f->ulFileClustIdx;
  }
  // An end mark is accepted when it is reached exactly at the target: in a file of 8192 bytes with
  // 4096-byte clusters, position 8192 has target 2, and two steps end on the mark.
  if (f->currentCluster < FAT_BAD || f->ulFileClustIdx == target) {
    f->position = pos;
    return ZK_OK;
  }
  DbgPrint("file->ulFileClustIdx = %d ", f->ulFileClustIdx);
  DbgPrint("ulTargetClustIdx = %d ", target);
  // Makes the next seek start from the first cluster; the position is left unchanged.
  f->ulFileClustIdx = kBadClusterIndex;
  return ERR_FAT_SEEK;
}

// There are no short reads: a request that passes the file's end is refused before any data moves.
// The sum is taken in 64 bits, so a large n cannot wrap round. A directory's entry carries no
// size, so there the chain alone sets the limit.
ZKRESULT FAT_FILESYSTEM::Read(FAT_FILE_HANDLE* f, void* buffer, std::uint32_t n) {
  if (!f || !buffer) return ERR_INVALID_PARAMETER;
  if (f->IsFile()) {
    if (std::uint64_t{f->position} + n > EntrySize(f->entry)) {
      DbgPrint("FAT_FILESYSTEM::Read: Read past end of file.  Pos=%lu, Bytes=%lu, Size=%lu.", f->position, n,
               EntrySize(f->entry));
      return ERR_FAT_PAST_END;
    }
    if (f->currentCluster >= FAT_BAD) {
      DbgPrint("FAT_FILESYSTEM::Read: Cluster out of range: %lu.", f->currentCluster);
      return ERR_FAT_PAST_END;
    }
  } else if (f->currentCluster >= FAT_BAD) {
    DbgPrint("FAT_FILESYSTEM::Read: Dir Cluster out of range: %lu.", f->currentCluster);
    return ERR_FAT_PAST_END;
  }
  if (n == 0) return ZK_OK;
  if (!f->extents) {
    f->extents = BuildExtentList(GetStartCluster(f->entry));
    if (!f->extents) return ERR_FAT_NO_EXTENTS;
  }
  return TransferRuns(*this, f, static_cast<std::uint8_t*>(buffer), n, false, false);
}

// Writes n bytes at the position and grows the file when they pass its end. The chain grows in
// memory first; on disk the data comes first, then the FAT, then the entry, so an interruption
// before the last step leaves the old size in the entry. With deferredUpdate the last two wait for
// Flush.
ZKRESULT FAT_FILESYSTEM::Write(FAT_FILE_HANDLE* f, const void* data, std::uint32_t n) {
  if (!f || !data) return ERR_INVALID_PARAMETER;
  if (!f->IsFile()) return ERR_NOT_A_FILE;
  const std::uint32_t oldSize = EntrySize(f->entry);
  const std::uint64_t end = std::uint64_t{f->position} + n;
  // The size field of a FAT entry has 32 bits, so a file cannot end beyond this.
  if (end > 0xFFFFFFFFull) return ERR_FAT_DISK_FULL;
  if (oldSize && !f->extents) {
    f->extents = BuildExtentList(GetStartCluster(f->entry));
    if (!f->extents) return ERR_FAT_NO_EXTENTS;
  }
  const bool grows = end > oldSize;
  if (grows)
    if (ZKRESULT r = ResizeChain(*this, f, static_cast<std::uint32_t>(end))) return r;
  if (f->currentCluster >= FAT_BAD) {
    DbgPrint("FAT_FILESYSTEM::Write: Cluster out of range: %lu.", f->currentCluster);
    return ERR_FAT_PAST_END;
  }
  // Contents first: a gap between the old end and the position reads as zeros.
  if (f->position > oldSize) {
    const std::uint32_t keep = f->position;
    f->position = oldSize;
    const ZKRESULT r = TransferRuns(*this, f, nullptr, keep - oldSize, true, true);
    f->position = keep;
    if (r) return r;
  }
  if (n)
    if (ZKRESULT r = TransferRuns(*this, f, static_cast<std::uint8_t*>(const_cast<void*>(data)), n, true, false))
      return r;
  if (f->deferredUpdate) {
    f->dirty = true;
    return ZK_OK;
  }
  if (grows)
    if (ZKRESULT r = FlushFat()) return r;
  StampWriteTime(f->entry);
  f->entry.attributes |= ATTR_ARCHIVE;
  return WriteEntry(f);
}

// Writes cluster by cluster along currentCluster instead of through the run list. After a call
// that grew the file, the entry's size is normally the rounded step and not the end of the data,
// so a caller that wants the exact length sets it with SetSize afterwards.
ZKRESULT FAT_FILESYSTEM::WriteClusters(FAT_FILE_HANDLE* f, const void* data, std::uint32_t n) {
  if (!f || !data) return ERR_INVALID_PARAMETER;
  if (!f->IsFile()) return ERR_NOT_A_FILE;
  const std::uint32_t size = EntrySize(f->entry);
  const std::uint64_t end = std::uint64_t{f->position} + n;
  if (end > 0xFFFFFFFFull) return ERR_FAT_DISK_FULL;
  bool grew = false;
  if (end > size) {
    if (size && !f->extents) {
      f->extents = BuildExtentList(GetStartCluster(f->entry));
      if (!f->extents) return ERR_FAT_NO_EXTENTS;
    }
    // Grow in large steps, so that a file written piece by piece is laid out in long runs; when
    // the step does not fit, exactly what the data needs.
    std::uint64_t step = (end / kWriteClustersStep + 1) * kWriteClustersStep;
    // The step is the next multiple above end, even when end is itself a multiple. Near 4 GiB that
    // would not fit the size field, so end itself is used.
    if (step > 0xFFFFFFFFull) step = end;
    ZKRESULT r = ResizeChain(*this, f, static_cast<std::uint32_t>(step));
    if (r == ERR_FAT_DISK_FULL && step != end) r = ResizeChain(*this, f, static_cast<std::uint32_t>(end));
    const std::uint32_t keep = f->position;
    // Going back to 0 and forward again follows the new chain, so that currentCluster matches the
    // position.
    if (r == ZK_OK) r = Seek(f, 0);
    if (r == ZK_OK) r = Seek(f, keep);
    if (r != ZK_OK) {
      DbgPrint("=> %d ", f->currentCluster);
      return r;
    }
    grew = true;
  }
  const std::uint32_t clusterBytes = GetClusterBytes();
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint8_t* buffer = GetClusterBuffer();
  while (n > 0) {
    const std::uint32_t offset = f->position % clusterBytes;
    const std::uint32_t k = std::min(n, clusterBytes - offset);
    if (!IsLink(*this, f->currentCluster)) return ERR_FAT_PAST_END;
    const std::uint32_t first = ClusterToSector(f->currentCluster);
    // A whole cluster is possible only at offset 0. With 4096-byte clusters, 6000 bytes from
    // position 1000 go as 3096 and 2904, both through the buffer, which keeps the bytes around
    // them. The caller's data must not lie in that buffer, since the read would overwrite it.
    if (k != clusterBytes) {
      DbgPrint("Yak Yak ");
      if (ZKRESULT r = ReadSectors(buffer, first, GetSectorsPerCluster())) return r;
      std::memcpy(buffer + offset, in, k);
      if (ZKRESULT r = WriteSectors(buffer, first, GetSectorsPerCluster())) return r;
    } else if (ZKRESULT r = WriteSectors(in, first, GetSectorsPerCluster())) {
      return r;
    }
    in += k;
    n -= k;
    // Advances the position and also moves currentCluster on to the cluster of the next piece.
    const ZKRESULT r = Seek(f, f->position + k);
    if (r != ZK_OK && n > 0) return r;
  }
  ZKRESULT r = ZK_OK;
  if (f->deferredUpdate) {
    f->dirty = true;
  } else {
    if (grew) r = FlushFat();
    StampWriteTime(f->entry);
    f->entry.attributes |= ATTR_ARCHIVE;
    if (r == ZK_OK) r = WriteEntry(f);
  }
  DbgPrint("=> %d ", f->currentCluster);
  return r;
}

// ---- Create, delete, rename, copy ----

namespace {

// The parent directory's start cluster and the last component of a path.
ZKRESULT SplitPath(FAT_FILESYSTEM& v, const char16_t* path, std::uint32_t* parent, std::u16string* name) {
  // For C:\A\B.TXT the name is B.TXT, and \A is opened as a directory to learn its start. Without
  // a directory part the parent is the root. The last component is not looked up, so it need not
  // exist.
  const char16_t* p = SkipDrive(path);
  const char16_t* slash = nullptr;
  for (const char16_t* q = p; *q; ++q)
    if (*q == u'\\') slash = q;
  *parent = IsFat32(v) ? v.GetRootCluster() : 0;
  if (!slash) {
    *name = p;
    return ZK_OK;
  }
  *name = slash + 1;
  const std::u16string dirPath(p, slash);
  if (dirPath.empty() || dirPath == u"\\") return ZK_OK;
  FAT_FILE_HANDLE* dir = nullptr;
  if (ZKRESULT r = v.wFileOpen(dirPath.c_str(), &dir, FAT_MASK_DIRECTORY)) return r;
  const std::uint32_t start = dir->GetStartCluster();
  // Only the start cluster is needed, so the handle goes at once, before the check that may
  // return.
  delete dir;
  if (start == 0 || start >= FAT_BAD) return ERR_NAME_NOT_FOUND;
  *parent = start;
  return ZK_OK;
}

}  // namespace

// Makes the entries of a new file, directory or label. A directory gets its first cluster with
// "." and ".." (written before the FAT links it, and both before the entry names it) unless
// withCluster is false.
static ZKRESULT CreateEntries(FAT_FILESYSTEM& v, const char16_t* path, std::uint8_t attributes, bool withCluster) {
  if (!path || !*path) return ERR_FAT_NO_PATH;
  const bool label = (attributes & ATTR_VOLUME) != 0;
  FAT_FILE_HANDLE* existing = nullptr;
  // Only ERR_NAME_NOT_FOUND lets creation go on: success means a duplicate, and another error
  // leaves that question open. A missing parent directory also gives this code, and SplitPath then
  // fails on it.
  ZKRESULT r = v.wFileOpen(path, &existing, label ? attributes : FAT_MASK_ANY);
  delete existing;
  if (r == ZK_OK) return ERR_NAME_EXISTS;
  if (r != ERR_NAME_NOT_FOUND) return r;

  std::uint32_t dir = IsFat32(v) ? v.GetRootCluster() : 0;
  std::u16string name;
  if (label) {
    // A label always goes into the root, and its text is taken whole, without splitting at
    // backslashes.
    name = SkipDrive(path);
  } else if ((r = SplitPath(v, path, &dir, &name))) {
    return r;
  }
  std::uint8_t pieces[kLfnMaxPieces * kDirEntryBytes];
  std::uint32_t pieceCount = 0;
  char shortText[kShortNameTextBytes] = {};
  FAT_DIR_ENTRY e{};
  if (label) {
    if (!wIsValidShortName(name.c_str(), true)) return ERR_INVALID_NAME;
    char oem[24] = {};
    ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, name.c_str(), 22);
    MakeShortNameField(oem, e.name, SFN_LABEL);
  } else {
    if (name.empty() || !IsValidLongName(name.c_str()) || name == u"." || name == u"..") return ERR_INVALID_NAME;
    bool caseChanged = false, lossy = false;
    if ((r = v.wGetBasisNameFromLFN(name.c_str(), shortText, dir == v.GetRootCluster() && IsFat32(v) ? 0 : dir,
                                    &caseChanged, &lossy)))
      return r;
    // Long-name pieces are made only when the short name does not carry the name exactly, because
    // its case changed or characters were lost.
    if (caseChanged || lossy)
      if ((r = BuildLfnEntries(name.c_str(), shortText, pieces, &pieceCount))) return r;
    MakeShortNameField(shortText, e.name, 0);
  }
  e.attributes = attributes;
  StampWriteTime(e);
  StampCreationTime(e);

  // The root is passed on as 0 on FAT32 too; the entry services turn it back into the root
  // cluster.
  const std::uint32_t listDir = dir == v.GetRootCluster() && IsFat32(v) ? 0 : dir;
  std::uint32_t cluster = 0, entry = 0;
  // One entry more than there are pieces, all neighbours, since the pieces must stand directly
  // before their short entry. This step may already grow the directory on disk.
  if ((r = v.FindContiguousFreeEntries(listDir, pieceCount + 1, &cluster, &entry, 2))) return r;
  const std::uint32_t perSector = kSector / kDirEntryBytes;
  // entry counts within the cluster found: with 16 entries to a sector, 35 is sector 2, entry 3.
  // The result counts from the start of the directory, as WriteDirEntries needs it.
  const std::uint32_t first = v.GetDirEntryIndex(listDir, cluster, entry / perSector, entry % perSector);
  if (first == kNoEntry) return ERR_FAT_ENTRY_RANGE;

  if ((attributes & ATTR_DIRECTORY) && !label && withCluster) {
    const std::uint32_t own = v.GetNextFreeCluster(2);
    if (!IsLink(v, own)) return ERR_FAT_DISK_FULL;
    v.SetStartCluster(e, own);
    std::uint8_t* buffer = v.GetClusterBuffer();
    std::memset(buffer, 0, v.GetClusterBytes());
    // Copied after the start cluster is set, so "." names the new directory itself and carries its
    // time stamps.
    FAT_DIR_ENTRY dot = e;
    std::memcpy(dot.name, ".          ", kShortNameFieldBytes);
    dot.attributes = ATTR_DIRECTORY;
    FAT_DIR_ENTRY dotdot = dot;
    std::memcpy(dotdot.name, "..         ", kShortNameFieldBytes);
    // In ".." the root is written as 0, on FAT32 too, as the format requires.
    const std::uint32_t parentStart = listDir == 0 ? 0 : listDir;
    v.SetStartCluster(dotdot, parentStart);
    std::memcpy(buffer, &dot, kDirEntryBytes);
    std::memcpy(buffer + kDirEntryBytes, &dotdot, kDirEntryBytes);
    if ((r = v.WriteCluster(own, buffer))) return r;
    v.SetNextCluster(own, FAT_EOC, 1);
    if ((r = v.FlushFat())) return r;
  }
  std::uint8_t all[(kLfnMaxPieces + 1) * kDirEntryBytes];
  std::memcpy(all, pieces, pieceCount * kDirEntryBytes);
  std::memcpy(all + pieceCount * kDirEntryBytes, &e, kDirEntryBytes);
  return v.WriteDirEntries(listDir, first, pieceCount + 1, all);
}

// Only a directory gets a cluster at once; a new file keeps start cluster 0 until it grows.
ZKRESULT FAT_FILESYSTEM::wFileCreate(const char16_t* path, std::uint8_t attributes) {
  return CreateEntries(*this, path, attributes, true);
}

ZKRESULT FAT_FILESYSTEM::FileCreate(const char* path, std::uint8_t attributes) {
  if (!path) return ERR_FAT_NO_PATH;
  const std::u16string wide = Widen(path);
  return wFileCreate(wide.c_str(), attributes);
}

namespace {

// Whether a directory holds anything but its dot entries.
ZKRESULT DirectoryIsEmpty(FAT_FILESYSTEM& v, std::uint32_t start, bool* empty) {
  *empty = true;
  // Stops at the first entry that is not a dot entry. After an error *empty may still be true, so
  // the caller checks the result first.
  return v.ForEachEntry(start, [&](const DIR_ENTRY_AT& at) {
    if (EntryIsDot(*at.entry)) return true;
    *empty = false;
    return false;
  });
}

}  // namespace

// Removes the entry, then frees the chain. The entry goes to disk before the FAT, so a failure in
// between leaves clusters without a file and not an entry that names free clusters.
ZKRESULT FAT_FILESYSTEM::wFileDelete(const char16_t* path, std::uint32_t mask) {
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = wFileOpen(path, &raw, mask)) return r;
  std::unique_ptr<FAT_FILE_HANDLE> file(raw);
  const std::uint32_t start = file->GetStartCluster();
  // A directory goes only when it is empty: its entries would otherwise name freed clusters.
  if (file->IsDirectory() && IsLink(*this, start)) {
    bool empty = true;
    if (ZKRESULT r = DirectoryIsEmpty(*this, start, &empty)) return r;
    if (!empty) return ERR_DIR_NOT_EMPTY;
  }
  if (ZKRESULT r = DeleteEntries(file.get())) return r;
  std::uint32_t c = start;
  for (std::uint32_t steps = 0; IsLink(*this, c) && steps <= GetClusterCount(); ++steps) {
    // Read before the link is cleared. A loop in the chain also ends here, as a cluster freed
    // earlier has the link 0.
    const std::uint32_t next = GetNextCluster(c);
    SetNextCluster(c, 0, 0);
    c = next;
  }
  return FlushFat();
}

ZKRESULT FAT_FILESYSTEM::FileDelete(const char* path, std::uint32_t mask) {
  if (!path) return ERR_FAT_NO_PATH;
  const std::u16string wide = Widen(path);
  return wFileDelete(wide.c_str(), mask);
}

// Renames or moves without copying file contents: a new entry is made, takes over the old one's
// chain, size and stamps, and then the old one is deleted. When newPath already exists,
// CreateEntries returns ERR_NAME_EXISTS and the old entry stays.
ZKRESULT FAT_FILESYSTEM::wFileRename(const char16_t* oldPath, const char16_t* newPath, std::uint32_t mask) {
  if (!oldPath || !newPath) return ERR_INVALID_PARAMETER;
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = wFileOpen(oldPath, &raw, mask)) return r;
  std::unique_ptr<FAT_FILE_HANDLE> old(raw);
  const bool directory = old->IsDirectory();
  const std::uint32_t start = old->GetStartCluster();
  if (directory) {
    // A directory cannot move below itself: walk up from the new parent to the root.
    std::uint32_t parent = 0;
    std::u16string name;
    if (ZKRESULT r = SplitPath(*this, newPath, &parent, &name)) return r;
    std::uint8_t* buffer = GetClusterBuffer();
    for (std::uint32_t steps = 0; IsLink(*this, parent) && parent != GetRootCluster(); ++steps) {
      if (parent == start || steps > GetClusterCount()) return ERR_INVALID_PARAMETER;
      if (ZKRESULT r = ReadCluster(parent, buffer)) return r;
      // The second entry of a directory is "..", whose start is the parent, or 0 below the root,
      // which ends the walk. Meeting start on the way means that the new place lies inside the
      // directory being moved.
      parent = GetStartCluster(*reinterpret_cast<const FAT_DIR_ENTRY*>(buffer + kDirEntryBytes));
    }
  }
  // The new entry is made without a cluster of its own: it takes over the old entry's.
  if (ZKRESULT r = CreateEntries(*this, newPath, old->entry.attributes, false)) return r;
  if (ZKRESULT r = wFileOpen(newPath, &raw, FAT_MASK_ANY)) return r;
  std::unique_ptr<FAT_FILE_HANDLE> renamed(raw);
  // From byte 13 on, an entry holds time stamps, start cluster and size. The bytes before it are
  // the name, the attributes and a reserved byte, and they stay as CreateEntries made them.
  std::memcpy(reinterpret_cast<std::uint8_t*>(&renamed->entry) + 13, reinterpret_cast<std::uint8_t*>(&old->entry) + 13,
              kDirEntryBytes - 13);
  // For a moment both entries name the same chain. Deleting the old one first could leave the data
  // without any entry if the next write failed.
  if (ZKRESULT r = WriteEntry(renamed.get())) return r;
  if (ZKRESULT r = DeleteEntries(old.get())) return r;
  // The ".." of a moved directory still names its former parent, so it is set to the new one, with
  // 0 for the root.
  if (directory && IsLink(*this, start)) {
    std::uint8_t sector[kSector];
    const std::uint32_t at = ClusterToSector(start);
    if (ZKRESULT r = ReadDirSectors(sector, at, 1)) return r;
    auto* dotdot = reinterpret_cast<FAT_DIR_ENTRY*>(sector + kDirEntryBytes);
    const std::uint32_t parent = renamed->dirStartCluster == GetRootCluster() && IsFat32(*this)
                                     ? 0
                                     : renamed->dirStartCluster;
    SetStartCluster(*dotdot, parent);
    if (ZKRESULT r = WriteDirSectors(sector, at, 1)) return r;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::FileRename(const char* oldPath, const char* newPath, std::uint32_t mask) {
  if (!oldPath || !newPath) return ERR_INVALID_PARAMETER;
  const std::u16string a = Widen(oldPath), b = Widen(newPath);
  return wFileRename(a.c_str(), b.c_str(), mask);
}

// Copies a file cluster by cluster into a new chain. The target takes over attributes, size and
// write stamp, while its creation stamp is the time of the copy. Only files are accepted.
ZKRESULT FAT_FILESYSTEM::wFileCopy(const char16_t* source, const char16_t* target, std::uint32_t mask) {
  if (!source || !target) return ERR_INVALID_PARAMETER;
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = wFileOpen(source, &raw, mask)) return r;
  std::unique_ptr<FAT_FILE_HANDLE> from(raw);
  if (!from->IsFile()) return ERR_NOT_A_FILE;
  // An existing target returns here, before the clean-up at the end, which would delete it.
  if (ZKRESULT r = CreateEntries(*this, target, from->entry.attributes, false)) return r;
  ZKRESULT r = wFileOpen(target, &raw, FAT_MASK_ANY);
  // wFileOpen sets raw to null before it can fail, so after an error this pointer is empty and
  // does not also own the source's handle.
  std::unique_ptr<FAT_FILE_HANDLE> to(raw);
  if (r == ZK_OK) {
    // The data first, then the FAT, then the entry that names it.
    std::uint32_t s = from->GetStartCluster();
    std::uint32_t previous = 0;
    std::uint32_t first = 0;
    std::uint8_t* buffer = GetClusterBuffer();
    for (std::uint32_t steps = 0; r == ZK_OK && IsLink(*this, s); ++steps) {
      if (steps > GetClusterCount()) {
        r = ERR_FAT_BROKEN_CHAIN;
        break;
      }
      const std::uint32_t t = GetNextFreeCluster(previous ? previous : 2);
      if (!IsLink(*this, t)) {
        r = ERR_FAT_DISK_FULL;
        break;
      }
      // Marked as an end at once, so the next search does not find the same cluster free, and the
      // chain is closed wherever the copy stops.
      SetNextCluster(t, FAT_EOC, previous ? 0 : 1);
      if (previous) SetNextCluster(previous, t, 0);
      if (!first) first = t;
      previous = t;
      r = ReadSectors(buffer, ClusterToSector(s), GetSectorsPerCluster());
      if (r == ZK_OK) r = WriteSectors(buffer, ClusterToSector(t), GetSectorsPerCluster());
      s = GetNextCluster(s);
    }
    if (r == ZK_OK) r = FlushFat();
    if (r == ZK_OK) {
      SetStartCluster(to->entry, first);
      std::memcpy(to->entry.size, from->entry.size, 4);
      std::memcpy(to->entry.writeDate, from->entry.writeDate, 2);
      std::memcpy(to->entry.writeTime, from->entry.writeTime, 2);
      r = WriteEntry(to.get());
    } else {
      // Give back what the copy took.
      for (std::uint32_t c = first, steps = 0; IsLink(*this, c) && steps <= GetClusterCount(); ++steps) {
        const std::uint32_t next = GetNextCluster(c);
        SetNextCluster(c, 0, 0);
        c = next;
      }
    }
  }
  if (r != ZK_OK && r != ERR_NAME_EXISTS) {
    // The target's handle goes before its entry is deleted. wFileDelete also flushes the FAT,
    // which writes out the clusters given back above.
    to.reset();
    wFileDelete(target, FAT_MASK_ANY);
  }
  return r;
}

ZKRESULT FAT_FILESYSTEM::FileCopy(const char* source, const char* target, std::uint32_t mask) {
  if (!source || !target) return ERR_INVALID_PARAMETER;
  const std::u16string a = Widen(source), b = Widen(target);
  return wFileCopy(a.c_str(), b.c_str(), mask);
}

// ---- Text helpers ----

const char* StrChrDbcs(const char* text, char c) {
  const std::uint32_t cp = GetActiveCodePage();
  for (const char* p = text; *p; ++p) {
    // A trail byte can equal an ASCII character: in Shift-JIS, 0x83 0x5C is one character whose
    // second byte looks like a backslash. Lead and trail are therefore skipped together. The test
    // of p[1] keeps a lead byte at the very end from stepping over the terminator.
    if (IsDbcsLeadByte(static_cast<std::uint8_t>(*p), cp) && p[1]) {
      ++p;
      continue;
    }
    if (*p == c) return p;
  }
  // A search for the terminator itself also ends here with null, unlike strchr.
  return nullptr;
}

const char* StrRChrDbcs(const char* text, char c) {
  const char* found = nullptr;
  // Goes forwards from hit to hit, because DBCS text read backwards does not show whether a byte
  // is a lead or a trail.
  for (const char* p = text; (p = StrChrDbcs(p, c)); ++p) found = p;
  return found;
}

// False for a null text. A lead byte does not count as a match, since it is only half of a
// character.
bool IsByteAt(const char* text, char c) {
  return text && *text == c && !IsDbcsLeadByte(static_cast<std::uint8_t>(c), GetActiveCodePage());
}
