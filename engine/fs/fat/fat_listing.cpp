// Directory listings of the FAT volume into DIRLISTs: one entry per file or directory ("." and
// ".." included), named by its long name or its 8.3 name, with its attributes and, when the list
// asks for details, its size, dates, times and byte offset within the directory.
#include <cstring>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/code_page.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr ZKRESULT ERR_BAD_ROOT_LINK = 504;
// Text room of a long name converted into the caller's code page.
constexpr std::uint32_t kLongNameBytes = 512;

// True for "\" alone or after a drive prefix, as in "C:\". An empty path is not the root, which
// lets ListEx take it to mean the handle it was given.
bool IsRootPath(const char* path) {
  const char* colon = std::strchr(path, ':');
  const char* p = colon ? colon + 1 : path;
  return std::strcmp(p, "\\") == 0;
}

// Unpacks a FAT date: day in bits 0-4, month in bits 5-8, years since 1980 above them. 0x5A21
// gives day 1, month 1, year 45, which is 2025. No range is checked here.
DIR_DATE DateOf(const std::uint8_t* field) {
  const std::uint16_t v = zk::LoadLE16(field);
  DIR_DATE d;
  d.day = v & 0x1F;
  d.month = (v >> 5) & 0x0F;
  d.year = v >> 9;
  return d;
}

// Seconds are stored in steps of two: 0x6B2F gives hour 13, minute 25 and 15 * 2 = 30 seconds. A
// raw count of 30 or 31 yields 60 or 62, which TimeValid rejects.
DIR_TIME TimeOf(const std::uint8_t* field) {
  const std::uint16_t v = zk::LoadLE16(field);
  DIR_TIME t;
  t.hour = v >> 11;
  t.minute = (v >> 5) & 0x3F;
  t.second = static_cast<std::uint8_t>((v & 0x1F) * 2);
  return t;
}

// An unset field of zero fails here, since its day and month are 0. Year 119 is 2099.
bool DateValid(const DIR_DATE& d) { return d.day >= 1 && d.day <= 31 && d.month >= 1 && d.month <= 12 && d.year <= 119; }
bool TimeValid(const DIR_TIME& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

// Lists the entries of a directory's bytes as they are read, a sector or a cluster at a time.
class LISTER {
 public:
  LISTER(DIRLIST* list, std::uint32_t flags, bool twoNames) : list_(list), flags_(flags), twoNames_(twoNames) {}

  // false once the end marker is met or an error stops the walk (then *code holds it).
  bool Feed(const std::uint8_t* data, std::uint32_t bytes, ZKRESULT* code) {
    // offset_ advances for skipped entries too and carries over between calls, so it is the
    // position in the whole directory, not in this buffer. With 4096-byte clusters, the third
    // entry of the second cluster is at 4096 + 64 = 4160.
    for (std::uint32_t at = 0; at + kDirEntryBytes <= bytes; at += kDirEntryBytes, offset_ += kDirEntryBytes) {
      const auto* e = reinterpret_cast<const FAT_DIR_ENTRY*>(data + at);
      // The end marker leaves *code alone, so a caller that began with ZK_OK reports success.
      if (EntryIsFree(*e)) return false;
      // Long-name pieces gathered before a deleted entry must not attach to the next live one.
      if (EntryIsDeleted(*e)) {
        collector_.Reset();
        continue;
      }
      if (EntryIsLongName(*e)) {
        if (twoNames_ || (flags_ & 1)) collector_.Feed(*reinterpret_cast<const FAT_LFN_ENTRY*>(e));
        continue;
      }
      std::uint32_t pieces = 0;
      char16_t wide[kLfnBufferChars];
      const bool hasLong = collector_.Take(*e, wide, &pieces);
      // A volume label is not a file. An entry with both the label and directory bits is still
      // listed.
      if ((e->attributes & ATTR_VOLUME) && !(e->attributes & ATTR_DIRECTORY)) continue;
      if ((*code = Add(*e, hasLong ? wide : nullptr)) != ZK_OK) return false;
    }
    return true;
  }

 private:
  ZKRESULT Add(const FAT_DIR_ENTRY& e, const char16_t* wide) {
    char shortName[16];
    FormatShortName(shortName, e.name);
    // Zero-filled and two bytes longer than the conversion limit, so a name that fills the limit
    // still ends in a zero.
    char longName[kLongNameBytes + 2] = {};
    if (wide) ConvertCodePageString(GetUserCodePageSlot(), longName, CP_SLOT_UTF16, wide, kLongNameBytes);
    const char* name = wide && (twoNames_ || flags_ == 1) ? longName : shortName;
    if (!list_->WantDetails()) {
      // In a two-name list the 8.3 name is the second name only beside a long one; otherwise it is
      // already the main name and the second is empty.
      return twoNames_ ? list_->AddEntryLfn(name, wide ? shortName : "", e.attributes, 0, 0, nullptr, nullptr,
                                            kDirListNoExtra)
                       : list_->AddEntry(name, e.attributes, 0, 0, nullptr, nullptr, kDirListNoExtra);
    }
    const DIR_DATE written = DateOf(e.writeDate);
    const DIR_TIME writtenAt = TimeOf(e.writeTime);
    DIR_DATE created = DateOf(e.createDate);
    DIR_TIME createdAt = TimeOf(e.createTime);
    // The creation time has a finer field counting hundredths of a second, which restores the odd
    // second: 28 seconds with 150 becomes 29 seconds and 50 hundredths. The validity test has to
    // follow this addition.
    createdAt.second = static_cast<std::uint8_t>(createdAt.second + e.createTenths / 100);
    createdAt.hundredths = e.createTenths % 100;
    const bool createdValid = DateValid(created) && TimeValid(createdAt);
    const DIR_DATE accessed = DateOf(e.accessDate);
    const bool accessedValid = DateValid(accessed);
    // The creation date and time are passed together or not at all; null marks a value that is
    // absent or out of range.
    const DIR_DATE* cd = createdValid ? &created : nullptr;
    const DIR_TIME* ct = createdValid ? &createdAt : nullptr;
    const DIR_DATE* ad = accessedValid ? &accessed : nullptr;
    return twoNames_ ? list_->AddEntryLfn(name, wide ? shortName : "", e.attributes, EntrySize(e), 0, &written,
                                          &writtenAt, offset_, cd, ct, ad, nullptr)
                     : list_->AddEntry(name, e.attributes, EntrySize(e), 0, &written, &writtenAt, offset_, cd, ct, ad,
                                       nullptr);
  }

  DIRLIST* list_;
  std::uint32_t flags_;
  bool twoNames_;
  // Both this and the collector outlive a single Feed, so a long name may begin in one cluster and
  // end in the next. One LISTER therefore serves one directory, fed in order.
  std::uint32_t offset_ = 0;
  LFN_COLLECTOR collector_;
};

ZKRESULT ListRoot(FAT_FILESYSTEM& v, LISTER& lister) {
  ZKRESULT code = ZK_OK;
  // Outside FAT32 the root is a fixed run of sectors, read in one go; Feed's result can be ignored
  // because nothing follows, and an error is in code.
  if (v.GetFatType() != FAT_TYPE_32) {
    const std::uint32_t sectors = v.GetRootDirSectors();
    std::vector<std::uint8_t> buffer(std::size_t{sectors} * kSector);
    if (ZKRESULT r = v.ReadDirSectors(buffer.data(), v.GetFirstRootSector(), sectors)) return r;
    lister.Feed(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &code);
    return code;
  }
  std::uint8_t* buffer = v.GetClusterBuffer();
  std::uint32_t c = v.GetRootCluster();
  for (std::uint32_t steps = 0;; ++steps) {
    // Checked before each read, so a link to 0, 1 or past the last cluster is reported rather than
    // read. The step count ends a chain that loops back on itself.
    if (c < 2 || c == FAT_BAD || c > v.GetLastCluster() || steps > v.GetClusterCount()) return ERR_BAD_ROOT_LINK;
    if (ZKRESULT r = v.ReadCluster(c, buffer)) return r;
    if (!lister.Feed(buffer, v.GetClusterBytes(), &code)) return code;
    c = v.GetNextCluster(c);
    if (c >= FAT_EOC) return ZK_OK;
  }
}

ZKRESULT ListEx(FAT_FILESYSTEM& v, DIRLIST* list, const char* path, FAT_FILE_HANDLE* handle, FAT_FILE_HANDLE** out,
                std::uint32_t flags, bool twoNames) {
  if (out) *out = nullptr;
  if (!list || !path) return ERR_INVALID_PARAMETER;
  if (!v.IsLoaded()) return ERR_INVALID_PARAMETER;
  LISTER lister(list, flags, twoNames);
  // The root is listed without a file handle, so *out stays null and a passed handle is not used.
  if (IsRootPath(path)) return ListRoot(v, lister);
  FAT_FILE_HANDLE* dir = nullptr;
  // An empty path with a handle lists that open directory again from its start; a non-empty path
  // is opened anew even when a handle is given.
  if (handle && !*path) {
    dir = handle;
    if (ZKRESULT r = v.Seek(dir, 0)) return r;
  } else if (ZKRESULT r = v.FileOpen(path, &dir, FAT_MASK_DIRECTORY)) {
    return r;
  }
  std::vector<std::uint8_t> buffer(v.GetClusterBytes());
  ZKRESULT code = ZK_OK;
  // At most one read more than the volume has clusters, so a looping chain cannot keep the listing
  // running.
  for (std::uint32_t steps = 0; steps <= v.GetClusterCount(); ++steps) {
    const ZKRESULT r = v.Read(dir, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // A directory that fills its last cluster has no end marker; running past its end is then the
    // normal finish, not an error.
    if (r == ERR_FAT_PAST_END) break;
    if (r != ZK_OK) {
      code = r;
      break;
    }
    if (!lister.Feed(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &code)) break;
  }
  // The caller who passes out takes over the open directory, even when code holds an error.
  // Otherwise only a handle opened here is deleted; the caller's own stays open.
  if (out) {
    *out = dir;
  } else if (dir != handle) {
    delete dir;
  }
  return code;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::ListDirectoryEx(DIRLIST* list, const char* path, FAT_FILE_HANDLE* handle,
                                         FAT_FILE_HANDLE** out, std::uint32_t flags) {
  return ListEx(*this, list, path, handle, out, flags, false);
}

ZKRESULT FAT_FILESYSTEM::GetDirListEx(DIRLIST* list, const char* path, FAT_FILE_HANDLE* handle,
                                      FAT_FILE_HANDLE** out, std::uint32_t flags) {
  return ListEx(*this, list, path, handle, out, flags, true);
}

// With neither a handle nor an out pointer, the directory is opened and closed within the call.
ZKRESULT FAT_FILESYSTEM::ListDirectory(DIRLIST* list, const char* path, std::uint32_t flags) {
  return ListDirectoryEx(list, path, nullptr, nullptr, flags);
}

ZKRESULT FAT_FILESYSTEM::GetDirList(DIRLIST* list, const char* path, std::uint32_t flags) {
  return GetDirListEx(list, path, nullptr, nullptr, flags);
}
