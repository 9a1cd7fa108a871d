// Files by path on an NTFS volume: the path resolver over the $I30 indexes from the root, and byte
// access to a file's unnamed $DATA through an NTFS_FILE_HANDLE.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_handle.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/memory.h"

using namespace ntfs;

namespace {

constexpr std::uint16_t kCompressedFlag = 0x0001;

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The $FILE_NAME values of the base record repeat the sizes of a resident unnamed $DATA (the
// directory entries are refreshed from them).
void SetFileNameSizes(NTFS_FRS* frs, std::uint32_t frsSize, std::uint64_t end) {
  std::uint8_t* base = frs->BaseRecord();
  const std::uint8_t* a = nullptr;
  for (ZKRESULT w = FirstAttribute(base, frsSize, &a); w == ZK_OK && AttributeAt(a)->type.Get() <= ATTR_FILE_NAME;
       w = NextAttribute(base, frsSize, &a)) {
    const std::uint8_t* v = nullptr;
    std::uint32_t n = 0;
    if (AttributeAt(a)->type.Get() != ATTR_FILE_NAME || ResidentValue(a, &v, &n) != ZK_OK || n < sizeof(FILE_NAME_VALUE))
      continue;
    auto* fn = reinterpret_cast<FILE_NAME_VALUE*>(const_cast<std::uint8_t*>(v));
    fn->dataSize = end;
    fn->allocatedSize = Round8(static_cast<std::uint32_t>(end));
  }
}

// ResizeResidentData for a file with an attribute list, which names the attribute by its record
// and instance number: the attribute is rewritten in the record that holds it (the base record or
// an extension record), keeping both, so the list stays as it is. Where it goes to clusters and
// its runs outgrow that record, closing the attribute spreads them as for any other.
// Gives a new, empty non-resident unnamed $DATA the clusters for `end` bytes and writes the old
// resident value at its start (the rest reads as zeros). *clusters says what to give back on failure.
ZKRESULT FillNewDataClusters(NTFS_FILESYSTEM* volume, NTFS_FRS* frs, std::uint64_t end,
                             const std::vector<std::uint8_t>& old, NTFS_ATTRIBUTE** data, std::uint32_t* clusters) {
  const std::uint32_t bpc = volume->GetBytesPerCluster();
  *clusters = static_cast<std::uint32_t>((end + bpc - 1) / bpc);
  ZKRESULT r = frs->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, data);
  if (r == ZK_OK) r = (*data)->AddClusts(*clusters);
  if (r == ZK_OK) volume->MarkVolumeBitmapChanged();
  else *clusters = 0;
  if (r == ZK_OK) r = (*data)->SetSizes(end, std::uint64_t{*clusters} * bpc, 0, true);
  if (r == ZK_OK && !old.empty()) r = (*data)->Write(0, old.data(), static_cast<std::uint32_t>(old.size()));
  return r;
}

// The resident unnamed $DATA put, with its value, into an extension record of its own (see
// NTFS_FRS::MoveResidentOut); the handle's attribute is opened again wherever it now lies.
ZKRESULT MoveDataOut(NTFS_FRS* frs, NTFS_FILE_HANDLE* handle, const std::vector<std::uint8_t>& value) {
  if (handle->data) frs->CloseAttribute(handle->data);
  const ZKRESULT r = frs->MoveResidentOut(ATTR_DATA, 0, nullptr, value.data(), static_cast<std::uint32_t>(value.size()));
  const ZKRESULT o = frs->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &handle->data);
  return r != ZK_OK ? r : o;
}

ZKRESULT ResizeListedResidentData(NTFS_FILESYSTEM* volume, NTFS_FILE_HANDLE* handle, std::uint64_t end) {
  NTFS_FRS* frs = handle->frs;
  if (!handle->data || handle->data->IsNonResident()) return ERR_UNSUPPORTED_REQUEST;
  std::uint32_t length = 0;
  const std::uint8_t* value = handle->data->GetResidentValue(&length);
  if (!value) return ERR_NTFS_ATTRIBUTE_DATA;
  const std::vector<std::uint8_t> old(value, value + length);
  const bool resident = end <= 0xFFFFu && frs->CanRewriteResident(ATTR_DATA, 0, nullptr, static_cast<std::uint32_t>(end),
                                                                  false) == ZK_OK;
  if (!resident && frs->CanRewriteResident(ATTR_DATA, 0, nullptr, 0, true) == ERR_NTFS_ATTRIBUTE_DATA) {
    // Its record cannot hold even the form without clusters: the data goes, as it is, to a record
    // of its own first (refused, with nothing changed, when the base record has no room for the
    // list that names it).
    if (ZKRESULT r = MoveDataOut(frs, handle, old)) return r;
  }
  // Refused before anything changes when even the form without clusters has no room.
  if (!resident)
    if (ZKRESULT r = frs->CanRewriteResident(ATTR_DATA, 0, nullptr, 0, true)) return r;

  handle->data = nullptr;  // the handle goes with the attribute record
  NTFS_ATTRIBUTE* data = nullptr;
  std::uint32_t clusters = 0;
  ZKRESULT r = ZK_OK;
  if (resident) {
    std::vector<std::uint8_t> grown(old);
    grown.resize(static_cast<std::size_t>(end), 0);  // cut, or zeros after the old end
    r = frs->RewriteResident(ATTR_DATA, 0, nullptr, grown.data(), static_cast<std::uint32_t>(end), false);
    if (r == ZK_OK) r = frs->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &data);
    if (r == ZK_OK) SetFileNameSizes(frs, volume->GetFrsSize(), end);
  } else {
    r = frs->RewriteResident(ATTR_DATA, 0, nullptr, nullptr, 0, true);
    if (r == ZK_OK) r = FillNewDataClusters(volume, frs, end, old, &data, &clusters);
  }
  if (r != ZK_OK) {
    // Back to the old value, in the room it had.
    if (data) {
      if (clusters) data->Truncate(0);
      data->RunsWritten();
      frs->CloseAttribute(data);
    }
    if (frs->RewriteResident(ATTR_DATA, 0, nullptr, old.data(), length, false) != ZK_OK)
      DbgPrint("NTFS_FILESYSTEM: [Error] the resident $DATA of record %lu was not put back\n", frs->RecordNumber());
    frs->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &handle->data);
    return r;
  }
  handle->data = data;
  frs->MarkChanged();
  return ZK_OK;
}

// A resident unnamed $DATA cut or grown to `end` bytes: rewritten resident while the record has
// room, else moved to clusters (its bytes written there, the rest up to `end` reading as zeros). The
// handle's attribute is opened again. On failure the record is as it was.
ZKRESULT ResizeResidentData(NTFS_FILESYSTEM* volume, NTFS_FILE_HANDLE* handle, std::uint64_t end) {
  NTFS_FRS* frs = handle->frs;
  std::uint32_t listLength = 0;
  if (frs->AttributeList(&listLength)) return ResizeListedResidentData(volume, handle, end);
  const std::uint32_t frsSize = volume->GetFrsSize();
  std::uint8_t* base = frs->BaseRecord();
  const std::uint8_t* attribute = nullptr;
  if (FindAttribute(base, frsSize, ATTR_DATA, 0, nullptr, -1, true, &attribute) != ZK_OK ||
      AttributeAt(attribute)->nonResident)
    return ERR_UNSUPPORTED_REQUEST;
  const std::uint8_t* value = nullptr;
  std::uint32_t length = 0;
  if (ZKRESULT r = ResidentValue(attribute, &value, &length)) return r;
  const std::vector<std::uint8_t> old(value, value + length);
  const std::vector<std::uint8_t> saved(base, base + frsSize);
  const std::uint32_t room = frsSize - RecordHeader(base)->bytesInUse.Get();
  const bool resident = end <= 0xFFFFu && Round8(static_cast<std::uint32_t>(end)) <= Round8(length) + room;
  if (!resident && sizeof(NONRESIDENT_ATTRIBUTE) + 8 > AttributeAt(attribute)->length.Get() + room) {
    // The record cannot hold even the form without clusters: the data goes, as it is, to a record
    // of its own named by a new attribute list, and grows there.
    if (ZKRESULT r = MoveDataOut(frs, handle, old)) return r;
    return ResizeListedResidentData(volume, handle, end);
  }

  handle->data = nullptr;  // the handle goes with the attribute record
  ZKRESULT r = frs->RemoveAttribute(const_cast<std::uint8_t*>(attribute));
  NTFS_ATTRIBUTE* data = nullptr;
  std::uint32_t clusters = 0;
  if (r == ZK_OK && resident) {
    std::vector<std::uint8_t> grown(old);
    grown.resize(static_cast<std::size_t>(end), 0);  // cut, or zeros after the old end
    r = frs->AddResidentAttribute(ATTR_DATA, 0, nullptr, grown.data(), static_cast<std::uint32_t>(end));
    if (r == ZK_OK) r = frs->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &data);
    // The directory entries repeat the sizes of the $FILE_NAME values.
    if (r == ZK_OK) SetFileNameSizes(frs, frsSize, end);
  } else if (r == ZK_OK) {
    r = frs->AddNonResidentAttribute(ATTR_DATA, 0, nullptr);
    if (r == ZK_OK) r = FillNewDataClusters(volume, frs, end, old, &data, &clusters);
  }
  if (r != ZK_OK) {
    if (data) {
      if (clusters) data->Truncate(0);
      frs->CloseAttribute(data);
    }
    std::memcpy(base, saved.data(), frsSize);
    frs->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &handle->data);
    return r;
  }
  handle->data = data;
  frs->MarkChanged();
  return ZK_OK;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::NormalizePath(const char16_t* path, std::u16string* out) {
  if (!path || !out) return ERR_INVALID_PARAMETER;
  std::u16string_view view(path);
  // Only a drive prefix is dropped; any other ':' would name a stream, which is not reachable.
  if (view.size() >= 2 && view[1] == u':' && IsDriveLetter(view[0])) view.remove_prefix(2);
  if (view.find(u':') != std::u16string_view::npos) return ERR_NTFS_INVALID_PATH;
  if (!view.empty() && view[0] == u'\\') {
    if (view.size() == 1) {
      out->assign(1, u'.');
      return ZK_OK;
    }
    view.remove_prefix(1);
  }
  std::u16string p(view);
  if (p.empty() || p.back() == u'\\') return ERR_NTFS_INVALID_PATH;
  std::size_t from = 0;
  while (from <= p.size()) {
    std::size_t to = p.find(u'\\', from);
    if (to == std::u16string::npos) to = p.size();
    const std::u16string component = p.substr(from, to - from);
    if (!IsValidNtfsName(component.c_str())) return ERR_NTFS_INVALID_PATH;
    from = to + 1;
  }
  *out = std::move(p);
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::NormalizePathA(const char* path, std::u16string* out) {
  char16_t* wide = nullptr;
  if (ZKRESULT r = AnsiToUtf16Alloc(path, &wide)) return r;
  const ZKRESULT r = NormalizePath(wide, out);
  zkFreeMemory(wide);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::FindFile(const char16_t* path, std::uint32_t* record, std::uint32_t* parent,
                                   std::uint32_t start) {
  if (!record) return ERR_INVALID_PARAMETER;
  *record = 0xFFFFFFFF;
  if (parent) *parent = 0xFFFFFFFF;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  std::u16string normal;
  if (ZKRESULT r = NormalizePath(path, &normal)) return r;
  NTFS_FRS* directory = nullptr;
  if (ZKRESULT r = OpenFrs(start, FRS_MODE_READ_IN_USE, &directory)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(directory, 0, kIndexNameI30Length, kIndexNameI30);
  std::uint32_t current = start;
  std::size_t from = 0;
  while (r == ZK_OK) {
    std::size_t to = normal.find(u'\\', from);
    const bool last = to == std::u16string::npos;
    if (last) to = normal.size();
    const std::uint8_t* entry = nullptr;
    r = index.FindEntry(static_cast<std::uint32_t>(to - from), normal.data() + from, &entry);
    if (r != ZK_OK) break;
    if (!entry) {
      r = ERR_NTFS_NAME_NOT_FOUND;
      break;
    }
    const std::uint32_t found = static_cast<std::uint32_t>(zk::LoadLE64(entry));
    if (last) {
      *record = found;
      if (parent) *parent = current;
      break;
    }
    index.Close();
    CloseFrs(directory);
    if ((r = OpenFrs(found, FRS_MODE_READ_IN_USE, &directory))) break;
    current = found;
    r = index.Open(directory, 0, kIndexNameI30Length, kIndexNameI30);
    from = to + 1;
  }
  const ZKRESULT closed = index.IsOpen() ? index.Close() : ZK_OK;
  const ZKRESULT released = CloseFrs(directory);
  if (r == ZK_OK) r = closed != ZK_OK ? closed : released;
  if (r != ZK_OK) {
    *record = 0xFFFFFFFF;
    if (parent) *parent = 0xFFFFFFFF;
  }
  return r;
}

ZKRESULT NTFS_FILESYSTEM::FindFileA(const char* path, std::uint32_t* record, std::uint32_t* parent,
                                    std::uint32_t start) {
  if (!path || !record) return ERR_INVALID_PARAMETER;
  char16_t* wide = nullptr;
  if (ZKRESULT r = AnsiToUtf16Alloc(path, &wide)) return r;
  const ZKRESULT r = FindFile(wide, record, parent, start);
  zkFreeMemory(wide);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::OpenFrsAttribute(std::uint32_t record, std::uint32_t type, std::int32_t nameLength,
                                           const char16_t* name, NTFS_FRS** frs, NTFS_ATTRIBUTE** attribute) {
  if (!frs || !attribute) return ERR_INVALID_PARAMETER;
  *frs = nullptr;
  *attribute = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, frs)) return r;
  if (ZKRESULT r = (*frs)->OpenAttribute(ATTR_MODE_EITHER, type, nameLength, name, -1, attribute)) {
    CloseFrs(*frs);
    return r;
  }
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::CloseFrsAttribute(NTFS_FRS*& frs, NTFS_ATTRIBUTE*& attribute) {
  ZKRESULT r = ZK_OK;
  if (frs && attribute) r = frs->CloseAttribute(attribute);
  attribute = nullptr;
  const ZKRESULT c = CloseFrs(frs);
  return r != ZK_OK ? r : c;
}

ZKRESULT NTFS_FILESYSTEM::OpenFile(const char* path, NTFS_FILE_HANDLE** handle) {
  if (!handle) return ERR_INVALID_PARAMETER;
  *handle = nullptr;
  if (!path || !*path || path[std::strlen(path) - 1] == '\\') return ERR_NTFS_INVALID_PATH;
  std::uint32_t record = 0;
  if (ZKRESULT r = FindFileA(path, &record)) return r;
  return OpenFile2(record, handle);
}

ZKRESULT NTFS_FILESYSTEM::OpenFile2(std::uint32_t record, NTFS_FILE_HANDLE** handle) {
  if (!handle) return ERR_INVALID_PARAMETER;
  *handle = nullptr;
  auto* h = new (std::nothrow) NTFS_FILE_HANDLE;
  if (!h) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = OpenFrsAttribute(record, ATTR_DATA, 0, nullptr, &h->frs, &h->data);
  if (r == ZK_OK) {
    // The compressed flag lives in the attribute record's header, in its first segment.
    const std::uint8_t* record0 = h->frs->BaseRecord();
    const std::uint8_t* a = nullptr;
    if (FindAttribute(record0, GetFrsSize(), ATTR_DATA, 0, nullptr, -1, true, &a) == ZK_OK &&
        (AttributeAt(a)->flags.Get() & kCompressedFlag))
      r = ERR_NTFS_COMPRESSED;
  }
  if (r == ZK_OK) {
    // More than one $DATA attribute: the file has named streams.
    std::uint32_t streams = 0;
    const std::uint8_t* base = h->frs->BaseRecord();
    const std::uint8_t* a = nullptr;
    for (ZKRESULT w = FirstAttribute(base, GetFrsSize(), &a); w == ZK_OK && AttributeAt(a)->type.Get() <= ATTR_DATA;
         w = NextAttribute(base, GetFrsSize(), &a)) {
      const auto* at = AttributeAt(a);
      if (at->type.Get() == ATTR_DATA && (!at->nonResident || AsNonResident(a)->startingVcn.Get() == 0)) ++streams;
    }
    std::uint32_t listLength = 0;
    const std::uint8_t* list = h->frs->AttributeList(&listLength);
    if (list) {
      streams = 0;
      for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e;
           e = NextListEntry(list, listLength, e))
        if (e->type.Get() == ATTR_DATA && e->startingVcn.Get() == 0) ++streams;
    }
    if (streams > 1) h->flags |= NTFS_FILE_HANDLE::kNamedStreams;
  }
  if (r != ZK_OK) {
    if (h->frs) CloseFrsAttribute(h->frs, h->data);
    delete h;
    return r;
  }
  *handle = h;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::Read(NTFS_FILE_HANDLE* handle, void* buffer, std::uint32_t count) {
  if (!handle || !handle->data) return ERR_INVALID_PARAMETER;
  if (count == 0) return ZK_OK;
  if (ZKRESULT r = handle->data->Read(handle->position, buffer, count)) return r;
  handle->position += count;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::Write(NTFS_FILE_HANDLE* handle, const void* buffer, std::uint32_t count) {
  if (!handle || !handle->data) return ERR_INVALID_PARAMETER;
  if (handle->flags & NTFS_FILE_HANDLE::kReadOnly) return ERR_NTFS_READ_ONLY_HANDLE;
  if (count == 0) return ZK_OK;
  const std::uint64_t end = std::uint64_t{handle->position} + count;
  if (end > 0xFFFFFFFFull) return ERR_NTFS_SIZE_TOO_LARGE;
  if (!handle->data->IsNonResident() && end > handle->data->GetValueSize()) {
    if (ZKRESULT r = ResizeResidentData(this, handle, end)) return r;
    handle->flags |= NTFS_FILE_HANDLE::kWritten;
  }
  NTFS_ATTRIBUTE* data = handle->data;
  if (data->IsNonResident()) {
    std::uint64_t allocated = data->GetAllocatedSize();
    if (allocated < end) {
      const std::uint32_t bpc = GetBytesPerCluster();
      const auto more = static_cast<std::uint32_t>((end - allocated + bpc - 1) / bpc);
      if (ZKRESULT r = data->AddClusts(more)) return r;
      MarkVolumeBitmapChanged();
      allocated += std::uint64_t{more} * bpc;
    }
    // The data size reaches the end of the write before the bytes are written, so that they lie
    // inside the data; the gap from the old end reads as zeros (the initialized size stays).
    if (data->GetValueSize() < end || data->GetAllocatedSize() < allocated) {
      const std::uint64_t size = data->GetValueSize() < end ? end : data->GetValueSize();
      if (ZKRESULT r = data->SetSizes(size, allocated, data->GetInitializedSize(), false)) return r;
    }
    if (ZKRESULT r = data->Write(handle->position, buffer, count)) return r;
  } else {
    // A resident value is rewritten whole (it was grown above).
    std::uint32_t length = 0;
    const std::uint8_t* value = data->GetResidentValue(&length);
    if (!value) return ERR_NTFS_NOT_OPEN;
    if (end > length) return ERR_NTFS_ATTRIBUTE_DATA;
    std::vector<std::uint8_t> copy(value, value + length);
    std::memcpy(copy.data() + handle->position, buffer, count);
    if (ZKRESULT r = data->Write(0, copy.data(), length)) return r;
  }
  handle->position = static_cast<std::uint32_t>(end);
  handle->flags |= NTFS_FILE_HANDLE::kWritten;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::Seek(NTFS_FILE_HANDLE* handle, std::uint32_t position) {
  if (!handle) return ERR_INVALID_PARAMETER;
  if (!handle->data) return ERR_NTFS_NO_DATA;
  handle->position = position;
  return ZK_OK;
}

std::uint32_t NTFS_FILESYSTEM::GetFileSize(NTFS_FILE_HANDLE* handle) {
  if (!handle || !handle->data) return 0;
  const std::uint64_t size = handle->data->GetValueSize();
  if (size >> 63) return 0;
  return size >= 0x100000000ull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

ZKRESULT NTFS_FILESYSTEM::SetFileSize(NTFS_FILE_HANDLE* handle, std::uint32_t size) {
  if (!handle || !handle->data) return ERR_INVALID_PARAMETER;
  if (!handle->data->IsNonResident()) {
    if (handle->data->GetValueSize() == size) return ZK_OK;
    if (ZKRESULT r = ResizeResidentData(this, handle, size)) return r;
    handle->flags |= NTFS_FILE_HANDLE::kWritten;
    return ZK_OK;
  }
  NTFS_ATTRIBUTE* data = handle->data;
  const std::uint64_t allocated = data->GetAllocatedSize();
  if (allocated >> 63) return ERR_NTFS_SIZE_TOO_LARGE;
  if (allocated < size) return ERR_NTFS_END_OF_FILE;
  const std::uint64_t initialized = data->GetInitializedSize();
  if (ZKRESULT r = data->SetSizes(size, allocated, initialized < size ? initialized : size, false)) return r;
  handle->flags |= NTFS_FILE_HANDLE::kWritten;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::CloseFile(NTFS_FILE_HANDLE* handle) {
  if (!handle) return ERR_INVALID_PARAMETER;
  ZKRESULT first = ZK_OK;
  auto keep = [&first](ZKRESULT r) {
    if (first == ZK_OK) first = r;
  };
  NTFS_ATTRIBUTE* data = handle->data;
  const bool written = (handle->flags & NTFS_FILE_HANDLE::kWritten) != 0;
  if (written && data && data->IsNonResident()) {
    const std::uint64_t size = data->GetValueSize();
    if (size < handle->position || (handle->flags & NTFS_FILE_HANDLE::kCutAtClose)) {
      // The position reached is the file's size: clusters past it go back to the volume.
      const std::uint32_t bpc = GetBytesPerCluster();
      const std::uint64_t needed = (std::uint64_t{handle->position} + bpc - 1) / bpc;
      const std::uint64_t held = data->GetAllocatedSize() / bpc;
      ZKRESULT r = ZK_OK;
      if (needed < held) {
        r = data->Truncate(static_cast<std::uint32_t>(needed));
        if (r == ZK_OK) MarkVolumeBitmapChanged();
      }
      const std::uint64_t initialized = data->GetInitializedSize();
      if (r == ZK_OK) {
        const std::uint64_t allocated = (needed < held ? needed : held) * bpc;
        r = data->SetSizes(handle->position, allocated,
                           initialized < handle->position ? initialized : handle->position, true);
      }
      keep(r);
    }
  }
  if (written && handle->frs) {
    if (data && data->RunsChanged()) keep(data->FlushRuns());
    handle->frs->MarkChanged();
    keep(handle->frs->Write());
    keep(UpdateIEs(handle->frs));
  }
  if (stateFlags_ & kStateVolumeBitmapChanged) {
    const ZKRESULT r = WriteVolumeBitmap();
    if (r != ZK_OK) DbgPrint("NTFS_FILESYSTEM::CloseFile failed writing volume bitmap\n");
    keep(r);
  }
  const ZKRESULT closed = handle->frs ? CloseFrsAttribute(handle->frs, handle->data) : ZK_OK;
  delete handle;
  return first != ZK_OK ? first : closed;
}

ZKRESULT NTFS_FILESYSTEM::UpdateIEs(NTFS_FRS* file) { return UpdateIndexEntries(file, kIndexSizes); }

ZKRESULT NTFS_FILESYSTEM::UpdateIndexEntries(NTFS_FRS* file, std::uint32_t fields) {
  if (!file) return ERR_INVALID_PARAMETER;
  // The sizes the directory entries repeat are those of the $FILE_NAME values of the base record.
  std::vector<std::vector<std::uint8_t>> names;
  const std::uint8_t* base = file->BaseRecord();
  const std::uint8_t* a = nullptr;
  for (ZKRESULT w = FirstAttribute(base, GetFrsSize(), &a); w == ZK_OK && AttributeAt(a)->type.Get() <= ATTR_FILE_NAME;
       w = NextAttribute(base, GetFrsSize(), &a)) {
    if (AttributeAt(a)->type.Get() != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ResidentValue(a, &value, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE))
      names.emplace_back(value, value + length);
  }
  for (const std::vector<std::uint8_t>& value : names) {
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(value.data());
    if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > value.size()) continue;
    std::u16string name;
    for (std::uint32_t i = 0; i < fn->nameLength; ++i)
      name.push_back(static_cast<char16_t>(zk::LoadLE16(value.data() + sizeof(FILE_NAME_VALUE) + 2 * i)));
    NTFS_FRS* directory = nullptr;
    if (ZKRESULT r = OpenFrs(fn->parentRecord.Get(), FRS_MODE_READ_IN_USE, &directory)) return r;
    NTFS_INDEX index;
    ZKRESULT r = index.Open(directory, 0, kIndexNameI30Length, kIndexNameI30);
    const std::uint8_t* entry = nullptr;
    if (r == ZK_OK) r = index.FindEntry(static_cast<std::uint32_t>(name.size()), name.data(), &entry);
    if (r == ZK_OK && entry && static_cast<std::uint32_t>(zk::LoadLE64(entry)) == file->RecordNumber()) {
      auto* key = reinterpret_cast<FILE_NAME_VALUE*>(const_cast<std::uint8_t*>(entry) + sizeof(INDEX_ENTRY));
      const FILE_NAME_VALUE before = *key;
      if (fields & kIndexSizes) {
        key->allocatedSize = fn->allocatedSize.Get();
        key->dataSize = fn->dataSize.Get();
      }
      if (fields & kIndexTimes) {
        key->creationTime = fn->creationTime.Get();
        key->modificationTime = fn->modificationTime.Get();
        key->recordChangeTime = fn->recordChangeTime.Get();
        key->accessTime = fn->accessTime.Get();
      }
      if (fields & kIndexAttributes) key->flags = fn->flags.Get();
      if (std::memcmp(&before, key, sizeof(before)) != 0) {
        if (index.HasCachedBlock()) {
          index.MarkCachedBlockChanged();
          r = index.WriteCachedBlock();
        } else {
          directory->MarkChanged();
          r = directory->Write();
        }
      }
    }
    const ZKRESULT closed = index.IsOpen() ? index.Close() : ZK_OK;
    const ZKRESULT released = CloseFrs(directory);
    if (r == ZK_OK) r = closed != ZK_OK ? closed : released;
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}
