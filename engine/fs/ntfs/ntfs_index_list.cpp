// NTFS_INDEX::ListEntries: a directory's entries into a DIRLIST, with the names converted to the
// user's code page, the attribute byte of each file and, when the list wants them, sizes and times.
#include <string>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_info.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// A counted UTF-16 name in the user's code page. Every UTF-16 unit takes at most 3 bytes in any
// code page the engine converts to (UTF-8 included), so the buffer always holds the whole name.
std::string ToUserCodePage(const char16_t* name, std::uint32_t length) {
  std::u16string source(name, length);
  std::vector<char> out(std::size_t{length} * 3 + 2, 0);
  ConvertCodePageString(GetUserCodePageSlot(), out.data(), CP_SLOT_UTF16, source.c_str(),
                        static_cast<std::uint32_t>(out.size() - 2));
  return std::string(out.data());
}

bool ToDirTime(std::uint64_t fileTime, DIR_DATE* date, DIR_TIME* time) {
  DOS_DATE_RECORD d{};
  DOS_TIME_RECORD t{};
  if (FileTimeToEngineDateTime(fileTime, &d, &t) != ZK_OK) return false;
  date->day = d.day;
  date->month = d.month;
  date->year = d.year;
  time->hour = t.hour;
  time->minute = t.minute;
  time->second = t.second;
  time->hundredths = t.hundredths;
  return true;
}

bool KeepsNameSpace(std::uint32_t type, std::uint8_t nameSpace) {
  // Long-name listings keep every name a user can open: POSIX names (written by Linux tools),
  // Win32 names and names valid in both; the DOS name of a file with a separate long name is left
  // out. 8.3 listings keep DOS names and names valid in both.
  if (type == LIST_LONG_NAMES || type == LIST_BOTH_NAMES) return nameSpace != NAMESPACE_DOS;
  if (type == LIST_SHORT_NAMES) return nameSpace == NAMESPACE_DOS || nameSpace == NAMESPACE_WIN32_AND_DOS;
  return true;
}

struct LISTER {
  NTFS_FILESYSTEM* volume;
  std::uint32_t type;
  DIRLIST* list;

  ZKRESULT Add(const std::uint8_t* entry) {
    const auto* e = reinterpret_cast<const INDEX_ENTRY*>(entry);
    const std::uint32_t keyLength = e->keyLength.Get();
    if (keyLength < sizeof(FILE_NAME_VALUE)) return ZK_OK;
    const std::uint32_t record = static_cast<std::uint32_t>(e->fileReference.Get());
    if (record < kSystemRecords) return ZK_OK;
    const std::uint8_t* key = entry + sizeof(INDEX_ENTRY);
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(key);
    if (!KeepsNameSpace(type, fn->nameSpace)) return ZK_OK;
    if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > keyLength) return ERR_NTFS_INDEX_NODE;
    std::u16string wide;
    for (std::uint32_t i = 0; i < fn->nameLength; ++i)
      wide.push_back(static_cast<char16_t>(zk::LoadLE16(key + sizeof(FILE_NAME_VALUE) + 2 * i)));
    const std::string name = ToUserCodePage(wide.data(), fn->nameLength);

    NTFS_FRS* file = nullptr;
    if (ZKRESULT r = volume->OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
    std::uint32_t ntfsAttributes = 0;
    ZKRESULT r = GetFileAttributes(file, &ntfsAttributes);
    std::u16string shortWide;
    if (r == ZK_OK && type == LIST_BOTH_NAMES) {
      r = GetShortName(file, fn->parentRecord.Get(), &shortWide);
      if (r == ERR_NTFS_NO_ATTRIBUTE) r = ZK_OK;  // a POSIX or Win32-only name has no 8.3 name
    }
    volume->CloseFrs(file);
    if (r != ZK_OK) return r;
    const std::uint32_t attributes = NtfsAttrToEngineAttr(ntfsAttributes);

    DIR_DATE modifiedDate, createdDate, accessedDate;
    DIR_TIME modifiedTime, createdTime, accessedTime;
    std::uint32_t sizeLow = 0, sizeHigh = 0;
    const bool details = list->WantDetails() != 0;
    if (details) {
      if (!ToDirTime(fn->modificationTime.Get(), &modifiedDate, &modifiedTime))
        DbgPrint("TraverseIndexBuffer [Warning] Failed to get modification time for %s\n", name.c_str());
      if (!ToDirTime(fn->creationTime.Get(), &createdDate, &createdTime))
        DbgPrint("TraverseIndexBuffer [Warning] Failed to get creation time for %s\n", name.c_str());
      if (!ToDirTime(fn->accessTime.Get(), &accessedDate, &accessedTime))
        DbgPrint("TraverseIndexBuffer [Warning] Failed to get last access time for %s\n", name.c_str());
      const std::uint64_t size = fn->dataSize.Get();
      sizeLow = static_cast<std::uint32_t>(size);
      sizeHigh = static_cast<std::uint32_t>(size >> 32);
    }
    const DIR_DATE* md = details ? &modifiedDate : nullptr;
    const DIR_TIME* mt = details ? &modifiedTime : nullptr;
    const DIR_DATE* cd = details ? &createdDate : nullptr;
    const DIR_TIME* ct = details ? &createdTime : nullptr;
    const DIR_DATE* ad = details ? &accessedDate : nullptr;
    const DIR_TIME* at = details ? &accessedTime : nullptr;
    if (type == LIST_BOTH_NAMES) {
      const std::string shortName = ToUserCodePage(shortWide.data(), static_cast<std::uint32_t>(shortWide.size()));
      return list->AddEntryLfn(name.c_str(), shortName.c_str(), attributes, sizeLow, sizeHigh, md, mt, kDirListNoExtra,
                               cd, ct, ad, at);
    }
    return list->AddEntry(name.c_str(), attributes, sizeLow, sizeHigh, md, mt, kDirListNoExtra, cd, ct, ad, at);
  }
};

ZKRESULT ListOne(const std::uint8_t* entry, void* user) { return static_cast<LISTER*>(user)->Add(entry); }

}  // namespace

ZKRESULT NTFS_INDEX::ListEntries(std::uint32_t type, DIRLIST* list) {
  if (!list) return ERR_INVALID_PARAMETER;
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  LISTER lister{GetFileSystem(), type, list};
  return Walk(ListOne, nullptr, &lister);
}
