// What a directory listing shows of an NTFS file: its attribute word, its four times and its 8.3
// name, read and changed in $STANDARD_INFORMATION, its $FILE_NAME values and the directory entries
// that repeat them; directory listings by path and the cluster map of a file.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/ntfs/cluster_run_list.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_info.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// Offsets in $STANDARD_INFORMATION: created, modified, record changed, accessed, attributes.
constexpr std::uint32_t kSiCreated = 0, kSiModified = 8, kSiChanged = 16, kSiAccessed = 24, kSiAttributes = 32;

// The writable $FILE_NAME values of the base record.
std::vector<std::uint8_t*> FileNameValues(NTFS_FRS* file) {
  std::vector<std::uint8_t*> out;
  const std::uint8_t* base = file->BaseRecord();
  const std::uint32_t frsSize = file->Volume()->GetFrsSize();
  const std::uint8_t* a = nullptr;
  for (ZKRESULT r = FirstAttribute(base, frsSize, &a); r == ZK_OK && AttributeAt(a)->type.Get() <= ATTR_FILE_NAME;
       r = NextAttribute(base, frsSize, &a)) {
    if (AttributeAt(a)->type.Get() != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    // The size test guarantees that callers can touch every fixed field of FILE_NAME_VALUE without
    // running past the value.
    if (ResidentValue(a, &value, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE))
      out.push_back(const_cast<std::uint8_t*>(value));
  }
  return out;
}

// The record's $STANDARD_INFORMATION value (at least 48 bytes), writable.
ZKRESULT StandardInformation(NTFS_FRS* file, NTFS_ATTRIBUTE** attribute, std::uint8_t** value) {
  if (ZKRESULT r = file->OpenAttribute(ATTR_MODE_EITHER, ATTR_STANDARD_INFORMATION, 0, nullptr, -1, attribute))
    return r;
  std::uint32_t length = 0;
  const std::uint8_t* v = (*attribute)->GetResidentValue(&length);
  // The last field used is the 4-byte attribute word at offset 32, which ends at byte 36, so 48
  // bytes cover all the offsets above.
  if (!v || length < 48) {
    file->CloseAttribute(*attribute);
    return ERR_NTFS_RESIDENT;
  }
  *value = const_cast<std::uint8_t*>(v);
  return ZK_OK;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::IsDirectory(std::uint32_t record, bool* directory) {
  if (!directory) return ERR_INVALID_PARAMETER;
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) {
    DbgPrint("NTFS_FILESYSTEM::IsDirectory failed opening FRS #%lu. zkRet == %d\n", record, r);
    return r;
  }
  *directory = (RecordHeader(file->BaseRecord())->flags.Get() & FRS_FLAG_DIRECTORY) != 0;
  return CloseFrs(file);
}

ZKRESULT NTFS_FILESYSTEM::GetAttributes(std::uint32_t record, std::uint32_t* attributes) {
  if (!attributes) return ERR_INVALID_PARAMETER;
  NTFS_FRS* file = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  if (r == ZK_OK) {
    r = ntfs::GetFileAttributes(file, attributes);
    const ZKRESULT c = CloseFrs(file);
    // A read error takes precedence; the close result is reported only when the read itself
    // worked.
    if (r == ZK_OK) r = c;
  }
  if (r != ZK_OK) DbgPrint("NTFS_FILESYSTEM::GetAttributes failed. zkRet == %d\n", r);
  return r;
}

// Works in two passes: the attribute word is written and the record closed, then SetDateTime opens
// the record again to stamp the times. An error in the first pass leaves the times alone.
ZKRESULT NTFS_FILESYSTEM::SetAttributes(std::uint32_t record, std::uint32_t attributes, bool updateIndex) {
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* standard = nullptr;
  std::uint8_t* value = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  // If the record opens but its $STANDARD_INFORMATION cannot be had, the record is closed here, so
  // the error branch below has nothing to release whichever step failed.
  if (r == ZK_OK && (r = StandardInformation(file, &standard, &value))) CloseFrs(file);
  if (r != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::SetAttributes failed. zkRet == %d\n", r);
    return r;
  }
  const bool directory = (RecordHeader(file->BaseRecord())->flags.Get() & FRS_FLAG_DIRECTORY) != 0;
  // The directory bit is refused on a plain file, yet a directory need not pass it: the stored
  // flag is taken from the record header. Nothing has been written at this point.
  if ((attributes & NTFS_ATTR_DIRECTORY_INDEX) && !directory) {
    DbgPrint("NTFS_FILESYSTEM::SetAttributes can not set a file to have a directory attribute. File %lu\n", record);
    file->CloseAttribute(standard);
    CloseFrs(file);
    return ERR_INVALID_PARAMETER;
  }
  // $STANDARD_INFORMATION keeps the plain word; the $FILE_NAME values carry the directory flag.
  zk::StoreLE32(value + kSiAttributes, attributes & ~NTFS_ATTR_DIRECTORY_INDEX);
  // For a directory and attributes 0x20, $STANDARD_INFORMATION receives 0x20 while each name value
  // receives 0x20 plus the directory bit. For a plain file both hold 0x20.
  for (std::uint8_t* fn : FileNameValues(file))
    reinterpret_cast<FILE_NAME_VALUE*>(fn)->flags =
        (attributes & ~NTFS_ATTR_DIRECTORY_INDEX) | (directory ? NTFS_ATTR_DIRECTORY_INDEX : 0);
  file->MarkChanged();
  file->CloseAttribute(standard);
  // The index entries are updated after the values in the record have been changed and while the
  // record is still open, since the update works from the same file object.
  if (updateIndex) r = UpdateIndexEntries(file, kIndexAttributes);
  const ZKRESULT closed = CloseFrs(file);
  if (r == ZK_OK) r = closed;
  if (r != ZK_OK) return r;
  const std::uint64_t now = GetCurrentFileTime();
  // Creation time is kept, access and record change become now, and the modification time moves
  // only for a directory: changing the attributes of a file does not alter its data.
  return SetDateTime(record, kKeepTime, now, directory ? now : kKeepTime, now, updateIndex);
}

// The creation time is the one required output; the other three may be null. Values are passed on
// as stored, as 64-bit little-endian NTFS times, without conversion.
ZKRESULT NTFS_FILESYSTEM::GetDateTime(std::uint32_t record, std::uint64_t* created, std::uint64_t* accessed,
                                      std::uint64_t* modified, std::uint64_t* changed) {
  if (!created) return ERR_INVALID_PARAMETER;
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* standard = nullptr;
  std::uint8_t* value = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  if (r == ZK_OK && (r = StandardInformation(file, &standard, &value))) CloseFrs(file);
  if (r != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::GetDateTime failed. zkRet == %d\n", r);
    return r;
  }
  *created = zk::LoadLE64(value + kSiCreated);
  if (accessed) *accessed = zk::LoadLE64(value + kSiAccessed);
  if (modified) *modified = zk::LoadLE64(value + kSiModified);
  if (changed) *changed = zk::LoadLE64(value + kSiChanged);
  file->CloseAttribute(standard);
  return CloseFrs(file);
}

// A time equal to kKeepTime leaves that field as it is, so a caller can change one time without
// first reading the other three. If all four are kKeepTime the call is refused before the record
// is opened.
ZKRESULT NTFS_FILESYSTEM::SetDateTime(std::uint32_t record, std::uint64_t created, std::uint64_t accessed,
                                      std::uint64_t modified, std::uint64_t changed, bool updateIndex) {
  if (created == kKeepTime && accessed == kKeepTime && modified == kKeepTime && changed == kKeepTime) {
    DbgPrint("SetDateTime [Error] - All times default to -1. No change.\n");
    return ERR_INVALID_PARAMETER;
  }
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* standard = nullptr;
  std::uint8_t* value = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  if (r == ZK_OK && (r = StandardInformation(file, &standard, &value))) CloseFrs(file);
  if (r != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::SetDateTime failed. zkRet == %d\n", r);
    return r;
  }
  auto put = [](std::uint8_t* at, std::uint64_t time) {
    if (time != kKeepTime) zk::StoreLE64(at, time);
  };
  put(value + kSiCreated, created);
  put(value + kSiAccessed, accessed);
  put(value + kSiModified, modified);
  put(value + kSiChanged, changed);
  // The name values repeat the same four times, and kKeepTime is honoured for each separately. A
  // kept time is therefore not copied over from $STANDARD_INFORMATION; a difference between the
  // two places stays.
  for (std::uint8_t* fn : FileNameValues(file)) {
    put(fn + offsetof(FILE_NAME_VALUE, creationTime), created);
    put(fn + offsetof(FILE_NAME_VALUE, accessTime), accessed);
    put(fn + offsetof(FILE_NAME_VALUE, modificationTime), modified);
    put(fn + offsetof(FILE_NAME_VALUE, recordChangeTime), changed);
  }
  file->MarkChanged();
  file->CloseAttribute(standard);
  if (updateIndex) r = UpdateIndexEntries(file, kIndexTimes);
  const ZKRESULT closed = CloseFrs(file);
  return r != ZK_OK ? r : closed;
}

// The size is in bytes, not characters, and must hold at least the terminator. The parent selects
// the directory whose name entry is meant, as a hard-linked file can have a name in several. On
// failure the buffer is not written.
ZKRESULT NTFS_FILESYSTEM::GetShortNameByFrs(std::uint32_t record, std::uint32_t parent, std::uint32_t size,
                                            char16_t* name) {
  if (!name || size < 2) return ERR_INVALID_PARAMETER;
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  std::u16string shortName;
  ZKRESULT r = ntfs::GetShortName(file, parent, &shortName);
  const ZKRESULT closed = CloseFrs(file);
  if (r == ZK_OK) r = closed;
  if (r != ZK_OK) return r;
  // One unit is set aside for the terminator: 26 bytes give room for 12 characters, and 2 or 3
  // bytes give an empty string. A longer name is cut without an error.
  const std::size_t n = std::min<std::size_t>(shortName.size(), size / 2 - 1);
  std::memcpy(name, shortName.data(), n * sizeof(char16_t));
  name[n] = 0;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::GetShortName(const char* path, std::uint32_t size, char* name) {
  if (!path || !name || size == 0) return ERR_INVALID_PARAMETER;
  std::uint32_t record = 0, parent = 0;
  if (ZKRESULT r = FindFileA(path, &record, &parent)) {
    DbgPrint("NTFS_FILESYSTEM::GetShortName: [Error] Could not find %s\n", path);
    return r;
  }
  char16_t wide[kMaxNameLength + 1];
  // Here the size is passed as sizeof, in bytes, to match what the callee expects.
  if (ZKRESULT r = GetShortNameByFrs(record, parent, sizeof(wide), wide)) return r;
  // Every UTF-16 unit takes at most 3 bytes in the user's code page.
  std::vector<char> converted(sizeof(wide) / 2 * 3 + 2, 0);
  // The buffer starts zeroed and its last 2 bytes are withheld from the converter, so the result
  // is terminated whatever length it takes.
  ConvertCodePageString(GetUserCodePageSlot(), converted.data(), CP_SLOT_UTF16, wide,
                        static_cast<std::uint32_t>(converted.size() - 2));
  // With strncpy the rest of the caller's buffer is filled with zeros, and a name that does not
  // fit is cut at size - 1 bytes. A size of 1 yields an empty string.
  std::strncpy(name, converted.data(), size - 1);
  name[size - 1] = 0;
  return ZK_OK;
}

// Passing a null entry turns this into a plain test of whether the name exists. The name must be
// null-terminated, as its length is counted here.
ZKRESULT NTFS_FILESYSTEM::LookupName(const char16_t* name, std::uint32_t directory, std::vector<std::uint8_t>* entry) {
  if (!name) return ERR_INVALID_PARAMETER;
  NTFS_FRS* frs = nullptr;
  if (ZKRESULT r = OpenFrs(directory, FRS_MODE_READ_IN_USE, &frs)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(frs, 0, kIndexNameI30Length, kIndexNameI30);
  const std::uint8_t* found = nullptr;
  if (r == ZK_OK) r = index.FindEntry(static_cast<std::uint32_t>(std::char_traits<char16_t>::length(name)), name, &found);
  // The search can succeed as a call and still find nothing; that case is turned into an error so
  // that ZK_OK means the entry exists.
  if (r == ZK_OK && !found) r = ERR_NTFS_NAME_NOT_FOUND;
  if (r == ZK_OK && entry) {
    // An index entry varies in size with its name, so its own length field decides how much is
    // copied. The copy is made before the index is closed, which leaves the caller independent of
    // it.
    const std::uint32_t length = reinterpret_cast<const INDEX_ENTRY*>(found)->length.Get();
    entry->assign(found, found + length);
  }
  if (index.IsOpen()) index.Close();
  const ZKRESULT closed = CloseFrs(frs);
  return r != ZK_OK ? r : closed;
}

// With a type given, only that attribute is listed and a resident one is an error; with type 0,
// the non-resident attributes are gathered, falling back to the record's own clusters. On success
// the caller owns the chain and frees it with CLUSTER_RUN_LIST::FreeChain; on failure *chain stays
// null.
ZKRESULT NTFS_FILESYSTEM::ListClusters(const char* path, CLUSTER_RUN** chain, std::uint32_t type) {
  if (!path || !chain) return ERR_INVALID_PARAMETER;
  *chain = nullptr;
  std::uint32_t record = 0, parent = 0;
  ZKRESULT r = FindFileA(path, &record, &parent);
  DbgPrint("ListClusters: File Entry FRS# %lu, Parent index FRS# %lu\n", record, parent);
  if (r != ZK_OK) return r;
  NTFS_FRS* file = nullptr;
  if ((r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file))) return r;
  CLUSTER_RUN* head = nullptr;
  CLUSTER_RUN* tail = nullptr;
  // Adds at the tail so that runs keep their order. It never writes next in the new run, so the
  // end of the chain depends on CLUSTER_RUN starting with a null next.
  auto append = [&](std::uint32_t start, std::uint32_t count) -> ZKRESULT {
    auto* run = new (std::nothrow) CLUSTER_RUN;
    if (!run) return ERR_OUT_OF_MEMORY;
    run->start = start;
    run->count = count;
    run->prev = tail;
    if (tail) tail->next = run;
    else head = run;
    tail = run;
    return ZK_OK;
  };
  auto addRuns = [&](NTFS_ATTRIBUTE* a) -> ZKRESULT {
    std::uint32_t count = 0;
    const NTFS_RUN* runs = a->Runs(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Holes of a sparse file occupy no clusters and are left out: runs of 4 at 100, a hole of 8
      // and 2 at 200 yield just 100/4 and 200/2. The chain thus shows which clusters are in use,
      // not at what file offset.
      if (IsHoleLcn(runs[i].lcn) || runs[i].length == 0) continue;
      DbgPrint("File %s has external clusters.  Using %lu to %lu.\n", path, runs[i].lcn, runs[i].lcn + runs[i].length);
      if (ZKRESULT e = append(runs[i].lcn, runs[i].length)) return e;
    }
    return ZK_OK;
  };
  if (type != 0) {
    NTFS_ATTRIBUTE* a = nullptr;
    r = file->OpenAttribute(ATTR_MODE_EITHER, type, 0, nullptr, -1, &a);
    if (r == ZK_OK) {
      if (!a->IsNonResident()) {
        r = ERR_NTFS_RESIDENT;
      } else {
        std::uint32_t count = 0;
        const NTFS_RUN* runs = a->Runs(&count);
        for (std::uint32_t i = 0; i < count && r == ZK_OK; ++i) {
          if (IsHoleLcn(runs[i].lcn) || runs[i].length == 0) continue;
          DbgPrint("File %s and attribute %lu has clusters.  Using %lu to %lu.\n", path, type, runs[i].lcn,
                   runs[i].lcn + runs[i].length - 1);
          r = append(runs[i].lcn, runs[i].length);
        }
      }
      file->CloseAttribute(a);
    }
  } else {
    // Every non-resident attribute of the base record, in record order.
    std::vector<std::uint32_t> types;
    const std::uint8_t* base = file->BaseRecord();
    const std::uint8_t* at = nullptr;
    for (ZKRESULT w = FirstAttribute(base, GetFrsSize(), &at); w == ZK_OK && AttributeAt(at)->type != ATTR_END;
         w = NextAttribute(base, GetFrsSize(), &at)) {
      const auto* h = AttributeAt(at);
      // Only unnamed attributes pass, because the open below gives no name. The test for VCN 0
      // takes an attribute split into pieces by its first piece, so that its type is not collected
      // again for a later one.
      if (h->nonResident && AsNonResident(at)->startingVcn.Get() == 0 && h->nameLength == 0)
        types.push_back(h->type.Get());
    }
    for (std::uint32_t t : types) {
      NTFS_ATTRIBUTE* a = nullptr;
      if ((r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, t, 0, nullptr, -1, &a))) break;
      r = addRuns(a);
      file->CloseAttribute(a);
      if (r != ZK_OK) break;
    }
    if (r == ZK_OK && !head) {
      // The file lives inside its record: the clusters of $MFT that hold it.
      std::uint32_t lcn = 0, inCluster = 0, left = 0;
      // The offset is widened to 64 bits before multiplying: record 5,000,000 at 1024 bytes lies
      // at 5,120,000,000, beyond what 32 bits can hold.
      r = GetMftData() ? GetMftData()->MapOffset(std::uint64_t{record} * GetFrsSize(), &lcn, &inCluster, &left)
                       : ERR_NTFS_NOT_OPEN;
      // A record smaller than a cluster divides to 0 and still counts as one cluster: 1024 / 4096
      // gives 1, while 1024 / 512 gives 2.
      const std::uint32_t clusters = GetFrsSize() / GetBytesPerCluster() ? GetFrsSize() / GetBytesPerCluster() : 1;
      if (r == ZK_OK) {
        DbgPrint("File %s contained in FRS.  Using clusters %lu to %lu.\n", path, lcn, lcn + clusters);
        r = append(lcn, clusters);
      }
    }
  }
  const ZKRESULT closed = CloseFrs(file);
  if (r == ZK_OK) r = closed;
  if (r != ZK_OK) {
    // Runs already gathered are released, so a caller never sees a partial chain.
    CLUSTER_RUN_LIST::FreeChain(head);
    return r;
  }
  *chain = head;
  return ZK_OK;
}

// A missing name and a path that leads to something other than a directory both come back as
// ERR_PATH_NOT_FOUND, so the caller handles one error for either.
ZKRESULT NTFS_FILESYSTEM::ListDirectory(DIRLIST* list, const char* path, std::uint32_t type) {
  if (!list || !path) return ERR_INVALID_PARAMETER;
  std::uint32_t record = 0;
  ZKRESULT r = FindFileA(path, &record);
  if (r == ERR_NTFS_NAME_NOT_FOUND) return ERR_PATH_NOT_FOUND;
  if (r != ZK_OK) return r;
  NTFS_FRS* directory = nullptr;
  if ((r = OpenFrs(record, FRS_MODE_READ_IN_USE, &directory))) return r;
  const std::uint8_t* base = directory->BaseRecord();
  // The index is opened only for an in-use base record with the directory flag; an extension
  // record holds merely overflow attributes of another file and cannot be listed.
  if (std::memcmp(RecordHeader(base)->magic, "FILE", 4) != 0 || !NtfsIsBaseRecord(base) ||
      !(RecordHeader(base)->flags.Get() & FRS_FLAG_IN_USE) || !(RecordHeader(base)->flags.Get() & FRS_FLAG_DIRECTORY)) {
    CloseFrs(directory);
    return ERR_PATH_NOT_FOUND;
  }
  NTFS_INDEX index;
  r = index.Open(directory, 0, kIndexNameI30Length, kIndexNameI30);
  if (r == ZK_OK) r = index.ListEntries(type, list);
  // Open may have failed, so the index is closed only if it is open, and in any case before the
  // record it was opened on.
  if (index.IsOpen()) index.Close();
  const ZKRESULT closed = CloseFrs(directory);
  return r != ZK_OK ? r : closed;
}

ZKRESULT NTFS_FILESYSTEM::GetDirList(DIRLIST* list, const char* path, std::uint32_t type) {
  // The value 0xFFFFFFFF stands for the default selection; any other type reaches ListDirectory
  // unchanged.
  return ListDirectory(list, path, type == 0xFFFFFFFFu ? LIST_BOTH_NAMES : type);
}

// Returns null on failure, but also for data that has no allocated clusters, and the two cannot be
// told apart. Data resident in the record counts as a failure here, since ListClusters is asked
// for ATTR_DATA. The caller owns the list and deletes each extent.
FILE_EXTENT* NTFS_FILESYSTEM::GetFileExtents(const char* path) {
  CLUSTER_RUN* chain = nullptr;
  if (ListClusters(path, &chain, ATTR_DATA) != ZK_OK) return nullptr;
  FILE_EXTENT* head = nullptr;
  FILE_EXTENT* tail = nullptr;
  const std::uint32_t spc = GetSectorsPerCluster();
  bool failed = false;
  for (CLUSTER_RUN* run = chain; run && !failed; run = run->next) {
    auto* extent = new (std::nothrow) FILE_EXTENT;
    if (!extent) {
      failed = true;
      break;
    }
    // Clusters become sectors by a plain factor: with 8 sectors per cluster, a run of 4 clusters
    // at 100 becomes 32 sectors from sector 800.
    extent->startSector = run->start * spc;
    extent->sectorCount = run->count * spc;
    extent->previous = tail;
    if (tail) tail->next = extent;
    else head = extent;
    tail = extent;
  }
  CLUSTER_RUN_LIST::FreeChain(chain);
  if (failed) {
    // When memory runs out, the extents built so far are deleted and head ends as null, so no
    // shortened list is mistaken for the whole file.
    while (head) {
      FILE_EXTENT* next = head->next;
      delete head;
      head = next;
    }
  }
  return head;
}
