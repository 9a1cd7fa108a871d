// Deleting files and empty directories: every $FILE_NAME leaves its directory's index, then the
// clusters of the record's non-resident attributes and the record itself are freed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_check_view.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"

using namespace ntfs;

std::vector<std::uint8_t> ntfs::FileNameEntry(std::uint64_t reference, const std::uint8_t* value, std::uint32_t length) {
  const std::uint32_t entryLength = static_cast<std::uint32_t>((sizeof(INDEX_ENTRY) + length + 7) & ~std::size_t{7});
  std::vector<std::uint8_t> e(entryLength, 0);
  zk::StoreLE64(e.data(), reference);
  zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(entryLength));
  zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(length));
  std::memcpy(e.data() + sizeof(INDEX_ENTRY), value, length);
  return e;
}

namespace {

constexpr std::uint32_t kFirstUserRecord = 16;

ZKRESULT StopAtFirst(const std::uint8_t*, void*) { return ERR_DIRECTORY_NOT_EMPTY; }

// One $FILE_NAME of a file and where it lives.
struct NAME_PLACE {
  std::uint32_t record;  // the base record or an extension record
  std::uint16_t id;      // the attribute's id in that record
  std::vector<std::uint8_t> value;
  std::uint32_t attributeLength, recordInUse, recordAllocated;
  const FILE_NAME_VALUE* Value() const { return reinterpret_cast<const FILE_NAME_VALUE*>(value.data()); }
};

// The same name: parent, name space and the exact characters.
bool SameName(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength) {
  const auto* x = reinterpret_cast<const FILE_NAME_VALUE*>(a);
  const auto* y = reinterpret_cast<const FILE_NAME_VALUE*>(b);
  if (aLength < sizeof(FILE_NAME_VALUE) || bLength < sizeof(FILE_NAME_VALUE)) return false;
  const std::uint32_t chars = x->nameLength;
  if (x->parentRecord.Get() != y->parentRecord.Get() || x->nameSpace != y->nameSpace || chars != y->nameLength ||
      sizeof(FILE_NAME_VALUE) + 2 * chars > aLength || sizeof(FILE_NAME_VALUE) + 2 * chars > bLength)
    return false;
  return std::memcmp(a + sizeof(FILE_NAME_VALUE), b + sizeof(FILE_NAME_VALUE), 2 * chars) == 0;
}

// Puts the value in place of a resident attribute's in a record buffer (not the base record of an
// open file), the attributes after it moved; the record must have room.
void ReplaceResidentValue(std::uint8_t* record, const std::uint8_t* attribute, const std::vector<std::uint8_t>& value) {
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  auto* at = const_cast<std::uint8_t*>(attribute);
  auto* resident = reinterpret_cast<RESIDENT_ATTRIBUTE*>(at);
  const std::uint32_t inUse = h->bytesInUse, oldLength = resident->length;
  const std::uint32_t valueOffset = resident->valueOffset;
  const auto newLength = static_cast<std::uint32_t>((valueOffset + value.size() + 7) & ~std::size_t{7});
  std::memmove(at + newLength, at + oldLength, record + inUse - (at + oldLength));
  if (newLength < oldLength) std::memset(record + inUse - (oldLength - newLength), 0, oldLength - newLength);
  std::memset(at + valueOffset, 0, newLength - valueOffset);
  std::memcpy(at + valueOffset, value.data(), value.size());
  resident->length = newLength;
  resident->valueLength = static_cast<std::uint32_t>(value.size());
  h->bytesInUse = inUse - oldLength + newLength;
}

// Takes an attribute record out of a record buffer (not the base record of an open file, whose
// handles NTFS_FRS::RemoveAttribute keeps in step).
void CutAttribute(std::uint8_t* record, const std::uint8_t* attribute) {
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const std::uint32_t inUse = h->bytesInUse;
  const std::uint32_t length = AttributeAt(attribute)->length;
  auto* at = const_cast<std::uint8_t*>(attribute);
  std::memmove(at, at + length, record + inUse - (at + length));
  std::memset(record + inUse - length, 0, length);
  h->bytesInUse = inUse - length;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::DeleteFrsFromIndexes(std::uint32_t record) {
  // Every $FILE_NAME of the file, in its base record or in the extension records its attribute list
  // names (a file with many names keeps some of them there).
  ntfs_check::FILE_VIEW view;
  if (ZKRESULT r = ntfs_check::ReadFileView(this, record, &view)) return r;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> names;  // parent and entry
  const std::uint64_t reference = record | std::uint64_t{RecordHeader(view.Base())->sequenceNumber.Get()} << 48;
  std::vector<std::pair<const std::uint8_t*, std::uint32_t>> values;
  if (ZKRESULT r = ntfs_check::FileNameValues(view, &values)) return r;
  for (const auto& [value, length] : values) names.emplace_back(zk::LoadLE32(value), FileNameEntry(reference, value, length));
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  ZKRESULT r = ZK_OK;
  for (const auto& [parent, entry] : names) {
    NTFS_FRS* dir = nullptr;
    if ((r = OpenFrs(parent, FRS_MODE_READ_IN_USE, &dir))) break;
    NTFS_INDEX index;
    r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
    if (r == ZK_OK) r = index.DeleteEntry(entry.data(), static_cast<std::uint32_t>(entry.size()));
    if (index.IsOpen()) index.Close();
    CloseFrs(dir);
    if (r != ZK_OK) break;
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
    if (h->linkCount.Get() > 0) h->linkCount = static_cast<std::uint16_t>(h->linkCount.Get() - 1);
    file->MarkChanged();
  }
  if (ZKRESULT w = file->Write(); r == ZK_OK) r = w;
  CloseFrs(file);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::UnlinkName(std::uint32_t record, std::uint32_t parent, const std::vector<std::uint8_t>& entry,
                                      bool* lastName, NAME_SWAP* swap) {
  *lastName = false;
  const auto* e = reinterpret_cast<const INDEX_ENTRY*>(entry.data());
  if (entry.size() < sizeof(INDEX_ENTRY) || e->keyLength.Get() > entry.size() - sizeof(INDEX_ENTRY))
    return ERR_NTFS_ATTRIBUTE_DATA;
  const std::uint8_t* key = entry.data() + sizeof(INDEX_ENTRY);
  const std::uint32_t keyLength = e->keyLength.Get();
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file->AttributeList(&listLength);
  const std::uint16_t sequence = file->SequenceNumber();

  // Every $FILE_NAME with its record: the base record's, then those its list puts elsewhere.
  std::vector<NAME_PLACE> names;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> extensions;  // record and sequence
  for (const ATTRIBUTE_LIST_ENTRY* l = list ? NextListEntry(list, listLength, nullptr) : nullptr; l;
       l = NextListEntry(list, listLength, l))
    if (l->type.Get() == ATTR_FILE_NAME && l->segmentNumber.Get() != record) {
      const std::pair<std::uint32_t, std::uint16_t> x{l->segmentNumber.Get(), l->segmentSequence.Get()};
      if (std::find(extensions.begin(), extensions.end(), x) == extensions.end()) extensions.push_back(x);
    }
  auto collect = [&](std::uint32_t number, const std::uint8_t* buffer) -> ZKRESULT {
    const std::uint8_t* a = nullptr;
    for (ZKRESULT w = FirstAttribute(buffer, GetFrsSize(), &a); w == ZK_OK; w = NextAttribute(buffer, GetFrsSize(), &a)) {
      if (AttributeAt(a)->type == ATTR_END) break;
      if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
      const std::uint8_t* value = nullptr;
      std::uint32_t length = 0;
      if (ZKRESULT r = ResidentValue(a, &value, &length)) return r;
      if (length < sizeof(FILE_NAME_VALUE)) return ERR_NTFS_ATTRIBUTE_DATA;
      const auto* h = RecordHeader(buffer);
      names.push_back(NAME_PLACE{number, AttributeAt(a)->id.Get(), std::vector<std::uint8_t>(value, value + length),
                                 AttributeAt(a)->length, h->bytesInUse, std::min(h->bytesAllocated.Get(), GetFrsSize())});
    }
    return ZK_OK;
  };
  // A file with hundreds of names spreads them over more extension records than the record's
  // buffers hold at once: each is read and let go, and only those of the names going stay open.
  ZKRESULT r = collect(record, file->BaseRecord());
  for (const auto& [number, seq] : extensions) {
    if (r != ZK_OK) break;
    std::int32_t h = -1;
    if ((r = file->OpenExtensionRecord(number, seq, &h))) break;
    r = collect(number, file->GetFrsBuf(h));
    file->CloseFrsBuf(h);
  }

  // The name the entry holds, and its partner in the other one of the Win32 and DOS name spaces.
  std::vector<bool> going(names.size(), false);
  std::size_t found = names.size();
  for (std::size_t i = 0; r == ZK_OK && i < names.size() && found == names.size(); ++i)
    if (SameName(names[i].value.data(), static_cast<std::uint32_t>(names[i].value.size()), key, keyLength)) found = i;
  if (r == ZK_OK && found == names.size()) r = ERR_NTFS_NAME_NOT_FOUND;
  if (r == ZK_OK) {
    going[found] = true;
    const std::uint8_t space = names[found].Value()->nameSpace;
    const std::uint8_t partner = space == NAMESPACE_WIN32 ? NAMESPACE_DOS : space == NAMESPACE_DOS ? NAMESPACE_WIN32 : 0xFF;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i].Value()->nameSpace == partner && names[i].Value()->parentRecord.Get() == parent) {
        going[i] = true;
        break;
      }
    *lastName = std::find(going.begin(), going.end(), false) == going.end();
  }
  bool inPlace = false;
  if (r == ZK_OK && swap) {
    // The record the name lies in holds the new one once the going names in it have left.
    const NAME_PLACE& old = names[found];
    std::uint64_t inUse = old.recordInUse;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (going[i] && names[i].record == old.record) inUse -= names[i].attributeLength;
    inUse += (sizeof(RESIDENT_ATTRIBUTE) + swap->value->size() + 7) & ~std::size_t{7};
    inPlace = old.record != record;
    if (inUse > old.recordAllocated || (!inPlace && *lastName)) r = ERR_NTFS_ATTRIBUTE_DATA;
    swap->inPlace = inPlace;
    if (swap->check && r == ZK_OK) {
      CloseFrs(file);
      return ZK_OK;
    }
    *lastName = false;
  }
  std::vector<std::int32_t> handles(extensions.size(), -1);
  for (std::size_t i = 0; r == ZK_OK && !*lastName && i < names.size(); ++i) {
    if (!going[i] || names[i].record == record) continue;
    const auto at = std::find_if(extensions.begin(), extensions.end(), [&](const auto& x) { return x.first == names[i].record; });
    std::int32_t& h = handles[static_cast<std::size_t>(at - extensions.begin())];
    if (h < 0) r = file->OpenExtensionRecord(at->first, at->second, &h);
  }
  auto closeHandles = [&] {
    for (std::int32_t h : handles)
      if (h >= 0) file->CloseFrsBuf(h);
  };
  if (r != ZK_OK || *lastName) {
    closeHandles();
    CloseFrs(file);
    return r;
  }

  // The names leave the directory's index, then the records, then the list.
  NTFS_FRS* dir = nullptr;
  if ((r = OpenFrs(parent, FRS_MODE_READ_IN_USE, &dir)) == ZK_OK) {
    const std::uint64_t reference = record | std::uint64_t{sequence} << 48;
    for (std::size_t i = 0; r == ZK_OK && i < names.size(); ++i) {
      if (!going[i]) continue;
      const std::vector<std::uint8_t> own =
          FileNameEntry(reference, names[i].value.data(), static_cast<std::uint32_t>(names[i].value.size()));
      NTFS_INDEX index;
      r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
      if (r == ZK_OK) r = index.DeleteEntry(own.data(), static_cast<std::uint32_t>(own.size()));
      if (index.IsOpen()) index.Close();
    }
    if (ZKRESULT c = CloseFrs(dir); r == ZK_OK) r = c;
  }
  std::uint16_t removed = 0;
  std::vector<std::uint32_t> emptied;
  for (std::size_t i = 0; r == ZK_OK && i < names.size(); ++i) {
    if (!going[i]) continue;
    ++removed;
    std::uint8_t* buffer = file->BaseRecord();
    std::int32_t handle = -1;
    if (names[i].record != record) {
      const auto at = std::find_if(extensions.begin(), extensions.end(), [&](const auto& x) { return x.first == names[i].record; });
      handle = handles[static_cast<std::size_t>(at - extensions.begin())];
      buffer = file->GetFrsBuf(handle);
    }
    const std::uint8_t* a = nullptr;
    if ((r = FindAttribute(buffer, GetFrsSize(), ATTR_FILE_NAME, NAME_ANY, nullptr, names[i].id, false, &a))) break;
    if (handle < 0) {
      r = file->RemoveAttribute(const_cast<std::uint8_t*>(a));
    } else if (inPlace && i == found) {
      --removed;
      ReplaceResidentValue(buffer, a, *swap->value);
      r = WriteFrs(names[i].record, buffer);
    } else {
      CutAttribute(buffer, a);
      const std::uint8_t* first = nullptr;
      if (FirstAttribute(buffer, GetFrsSize(), &first) == ZK_OK && AttributeAt(first)->type == ATTR_END)
        emptied.push_back(names[i].record);
      else r = WriteFrs(names[i].record, buffer);
    }
  }
  if (r == ZK_OK && list) {
    std::vector<std::uint8_t> kept;
    for (const ATTRIBUTE_LIST_ENTRY* l = NextListEntry(list, listLength, nullptr); l; l = NextListEntry(list, listLength, l)) {
      bool drop = false;
      for (std::size_t i = 0; i < names.size(); ++i)
        drop |= going[i] && !(inPlace && i == found) && l->type.Get() == ATTR_FILE_NAME &&
                l->segmentNumber.Get() == names[i].record && l->id.Get() == names[i].id;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(l);
      if (!drop) kept.insert(kept.end(), bytes, bytes + l->length.Get());
    }
    r = file->ReplaceAttributeList(kept.data(), static_cast<std::uint32_t>(kept.size()));
  }
  if (r == ZK_OK) {
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
    h->linkCount = static_cast<std::uint16_t>(h->linkCount.Get() > removed ? h->linkCount.Get() - removed : 0);
    file->MarkChanged();
  }
  closeHandles();
  if (ZKRESULT c = CloseFrs(file); r == ZK_OK) r = c;
  // Extension records left empty leave use once the list no longer names them.
  std::sort(emptied.begin(), emptied.end());
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  if (r == ZK_OK) r = FreeFileRecords(emptied);
  if (r == ZK_OK) r = WriteMftBitmap();
  if (r == ZK_OK && (stateFlags_ & kStateVolumeBitmapChanged)) r = WriteVolumeBitmap();
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::FreeFileRecords(const std::vector<std::uint32_t>& records) {
  std::vector<std::uint8_t> buffer(GetFrsSize());
  for (std::uint32_t n : records) {
    if (ZKRESULT r = ReadFrs(n, buffer.data(), true)) return r;
    // An empty record not in use; its sequence number moves on, so that stale references miss.
    std::uint16_t sequence = static_cast<std::uint16_t>(RecordHeader(buffer.data())->sequenceNumber.Get() + 1);
    if (sequence == 0) sequence = 1;
    InitFrsHeader(buffer.data(), 0, n);
    reinterpret_cast<FILE_RECORD_HEADER*>(buffer.data())->sequenceNumber = sequence;
    if (ZKRESULT r = WriteFrs(n, buffer.data())) return r;
    if (ZKRESULT r = FreeFrs(n)) return r;
  }
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::DeletePath(const char16_t* path) {
  CHANGE change;
  if (ZKRESULT r = BeginChange(&change)) return r;
  return EndChange(&change, DeletePathIn(&change, path));
}

ZKRESULT NTFS_FILESYSTEM::DeletePathIn(CHANGE* change, const char16_t* path) {
  std::u16string normal;
  if (ZKRESULT r = NormalizePath(path, &normal)) return r;
  if (normal == u".") return ERR_NTFS_INVALID_PATH;
  std::uint32_t record = 0, parent = 0;
  if (ZKRESULT r = FindFile(normal.c_str(), &record, &parent)) return r;
  if (record < kFirstUserRecord) return ERR_ACCESS_DENIED;  // the volume's own files
  if (ZKRESULT r = CheckDirectoryEditable(parent)) return r;
  // Checks first, so that a refused deletion changes nothing: an empty directory, a file whose
  // records and runs read whole.
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  bool directory = false;
  ZKRESULT r = IsDirectory(record, &directory);
  if (r == ZK_OK && directory) {
    NTFS_INDEX index;
    r = index.Open(file, 0, kIndexNameI30Length, kIndexNameI30);
    if (r == ZK_OK) r = index.Walk(StopAtFirst, nullptr, nullptr);
    if (index.IsOpen()) index.Close();
  }
  CloseFrs(file);
  if (r != ZK_OK) return r;
  // The clusters of every non-resident attribute (the attribute list's own included) over all its
  // segments, and the file's records: the extension records first, the base record last.
  ntfs_check::FILE_VIEW view;
  if ((r = ntfs_check::ReadFileView(this, record, &view))) return r;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
  if ((r = ntfs_check::RecordClusters(this, record, &clusters))) return r;
  for (const auto& [first, count] : clusters)
    if (std::uint64_t{first} + count > GetClusterCount()) return ERR_NTFS_CLUSTER_PAST_END;
  std::vector<std::uint32_t> records(view.numbers.begin() + 1, view.numbers.end());
  records.push_back(record);

  if (!directory) {
    // A file with other names (hard links) loses only this one: its data stays reachable under them.
    const std::size_t slash = normal.rfind(u'\\');
    const std::u16string last = slash == std::u16string::npos ? normal : normal.substr(slash + 1);
    std::vector<std::uint8_t> entry;
    if ((r = LookupName(last.c_str(), parent, &entry))) return r;
    std::size_t names = 0;
    for (const std::uint8_t* a : view.attributes) names += AttributeAt(a)->type == ATTR_FILE_NAME;
    if (names > 1) {
      if ((r = MarkChangeUnfinished(change))) return r;
      bool lastName = false;
      if ((r = UnlinkName(record, parent, entry, &lastName))) return r;
      if (!lastName) return ZK_OK;
    }
  }

  if ((r = MarkChangeUnfinished(change))) return r;
  if ((r = DeleteFrsFromIndexes(record))) return r;
  for (const auto& [first, count] : clusters)
    if ((r = SetClustersUsed(first, count, false))) return r;
  if ((r = FreeFileRecords(records))) return r;
  if ((r = WriteMftBitmap())) return r;
  if (stateFlags_ & kStateVolumeBitmapChanged) r = WriteVolumeBitmap();
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}
