// Renaming and moving files and directories: the record's names leave their directory index, the
// record gets new $FILE_NAMEs (an 8.3 name made in the new directory beside a long name that needs
// one) with the old times, sizes and flags, and the new names are indexed in the new directory.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_names.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_check_view.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"

using namespace ntfs;

namespace {

constexpr std::uint32_t kFirstUserRecord = 16;
constexpr std::uint8_t kResidentIndexed = 0x01;

// The $FILE_NAME values of a record, in record order.
ZKRESULT ReadFileNames(NTFS_FILESYSTEM* volume, NTFS_FRS* file, std::vector<std::vector<std::uint8_t>>* out) {
  const std::uint8_t* base = file->BaseRecord();
  const std::uint8_t* a = nullptr;
  for (ZKRESULT w = FirstAttribute(base, volume->GetFrsSize(), &a); w == ZK_OK && AttributeAt(a)->type <= ATTR_FILE_NAME;
       w = NextAttribute(base, volume->GetFrsSize(), &a)) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ZKRESULT r = ResidentValue(a, &value, &length)) return r;
    if (length < sizeof(FILE_NAME_VALUE)) return ERR_NTFS_ATTRIBUTE_DATA;
    out->emplace_back(value, value + length);
  }
  return ZK_OK;
}

// Replaces the record's $FILE_NAMEs by the given values, marked indexed, and writes it.
ZKRESULT ReplaceFileNames(NTFS_FILESYSTEM* volume, NTFS_FRS* file, const std::vector<std::vector<std::uint8_t>>& names) {
  for (;;) {
    const std::uint8_t* found = nullptr;
    const ZKRESULT r = FindAttribute(file->BaseRecord(), volume->GetFrsSize(), ATTR_FILE_NAME, 0, nullptr, -1, true, &found);
    if (r == ERR_NTFS_NO_ATTRIBUTE) break;
    if (r) return r;
    if (ZKRESULT d = file->RemoveAttribute(const_cast<std::uint8_t*>(found))) return d;
  }
  for (const std::vector<std::uint8_t>& v : names) {
    std::uint8_t* attribute = nullptr;
    if (ZKRESULT r = file->AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, v.data(), static_cast<std::uint32_t>(v.size()),
                                                &attribute))
      return r;
    attribute[22] |= kResidentIndexed;
  }
  file->MarkChanged();
  return file->Write();
}

std::vector<std::uint8_t> WithName(const std::vector<std::uint8_t>& model, std::uint32_t parent, std::uint16_t parentSequence,
                                   const std::u16string& name, std::uint8_t nameSpace) {
  std::vector<std::uint8_t> v(sizeof(FILE_NAME_VALUE) + 2 * name.size(), 0);
  std::memcpy(v.data(), model.data(), sizeof(FILE_NAME_VALUE));
  auto* fn = reinterpret_cast<FILE_NAME_VALUE*>(v.data());
  fn->parentRecord = parent;
  fn->parentHigh = 0;
  fn->parentSequence = parentSequence;
  fn->nameLength = static_cast<std::uint8_t>(name.size());
  fn->nameSpace = nameSpace;
  for (std::size_t i = 0; i < name.size(); ++i) zk::StoreLE16(v.data() + sizeof(FILE_NAME_VALUE) + 2 * i, name[i]);
  return v;
}

// The names of a file that are links of their own: its $FILE_NAMEs in every record but the 8.3
// names beside a long name. 0 when the records do not read.
std::size_t NameCount(NTFS_FILESYSTEM& volume, std::uint32_t record) {
  ntfs_check::FILE_VIEW view;
  if (ntfs_check::ReadFileView(&volume, record, &view) != ZK_OK) return 0;
  std::size_t names = 0;
  for (const std::uint8_t* a : view.attributes) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ResidentValue(a, &value, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE) &&
        reinterpret_cast<const FILE_NAME_VALUE*>(value)->nameSpace != NAMESPACE_DOS)
      ++names;
  }
  return names;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::MoveOneName(CHANGE* change, std::uint32_t record, std::uint32_t oldParent,
                                      const std::u16string& oldName, std::uint32_t newParent,
                                      std::uint16_t parentSequence, const std::u16string& name, bool onlyName) {
  std::vector<std::uint8_t> entry;
  if (ZKRESULT r = LookupName(oldName.c_str(), oldParent, &entry)) return r;
  const std::uint32_t keyLength = entry.size() >= sizeof(INDEX_ENTRY) ? zk::LoadLE16(entry.data() + 10) : 0;
  if (keyLength < sizeof(FILE_NAME_VALUE) || keyLength > entry.size() - sizeof(INDEX_ENTRY)) return ERR_NTFS_ATTRIBUTE_DATA;
  const std::vector<std::uint8_t> model(entry.begin() + sizeof(INDEX_ENTRY), entry.begin() + sizeof(INDEX_ENTRY) + keyLength);
  // The new name is a link of its own, as the other names are: one $FILE_NAME, in the POSIX name
  // space when the old one was, else Win32 (and DOS where it is a valid upper-case 8.3 name).
  const std::uint8_t oldSpace = reinterpret_cast<const FILE_NAME_VALUE*>(model.data())->nameSpace;
  const std::uint8_t space = FatCheckShortName(name.c_str(), false) == 0 ? NAMESPACE_WIN32_AND_DOS
                             : oldSpace == NAMESPACE_POSIX                ? NAMESPACE_POSIX
                                                                          : NAMESPACE_WIN32;
  const std::vector<std::uint8_t> value = WithName(model, newParent, parentSequence, name, space);
  const auto valueLength = static_cast<std::uint32_t>(value.size());

  // Where the new $FILE_NAME goes is chosen before anything changes.
  NAME_ROOM room;
  if (ZKRESULT r = PlanNameRoom(record, model, valueLength, &room)) return r;
  if (room.place == NAME_ROOM::kNone) return ERR_NTFS_ATTRIBUTE_DATA;
  std::uint32_t fresh = 0;
  if (room.place == NAME_ROOM::kNewRecord)
    if (ZKRESULT r = AllocateFrs(false, &fresh)) return r;

  NTFS_FRS* file = nullptr;
  ZKRESULT r = MarkChangeUnfinished(change);
  if (r == ZK_OK && !room.moveOut.empty()) {
    // A resident attribute of the full base record goes to a record of its own first.
    r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
    if (r == ZK_OK) {
      r = file->MoveResidentOut(room.moveType, static_cast<std::int32_t>(room.moveName.size()), room.moveName.data(),
                                room.moveOut.data(), static_cast<std::uint32_t>(room.moveOut.size()));
      if (ZKRESULT c = CloseFrs(file); r == ZK_OK) r = c;
    }
  }
  bool lastName = false;
  if (r == ZK_OK) r = UnlinkName(record, oldParent, entry, &lastName, onlyName);
  if (r == ZK_OK && lastName && !onlyName) r = ERR_NTFS_ATTRIBUTE_DATA;  // the other names were counted: they are not there
  if (r == ZK_OK) r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  if (r != ZK_OK) {
    if (fresh) FreeFrs(fresh);
    return r;
  }
  // The new $FILE_NAME and the record that holds it.
  std::uint32_t segment = record;
  std::uint16_t segmentSequence = file->SequenceNumber();
  std::uint16_t id = 0;
  if (room.place == NAME_ROOM::kBase) {
    std::uint8_t* added = nullptr;
    r = file->AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, value.data(), valueLength, &added);
    if (r == ZK_OK) {
      added[22] |= kResidentIndexed;
      id = AttributeAt(added)->id.Get();
    }
  } else {
    segment = room.place == NAME_ROOM::kNewRecord ? fresh : room.extension;
    r = PutNameInExtension(file, segment, room.place == NAME_ROOM::kNewRecord, value, &segmentSequence, &id);
  }
  std::uint32_t listLength = 0;
  const std::uint8_t* list = r == ZK_OK ? file->AttributeList(&listLength) : nullptr;
  if (list) {
    // Its entry goes after the last one of its type or a smaller one.
    std::vector<std::uint8_t> grown;
    grown.reserve(listLength + 32);
    std::uint32_t at = 0;
    for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e && e->type.Get() <= ATTR_FILE_NAME;
         e = NextListEntry(list, listLength, e))
      at = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(e) - list) + e->length.Get();
    grown.assign(list, list + at);
    grown.resize(at + 32, 0);
    auto* e = reinterpret_cast<ATTRIBUTE_LIST_ENTRY*>(grown.data() + at);
    e->type = ATTR_FILE_NAME;
    e->length = 32;
    e->nameOffset = static_cast<std::uint8_t>(sizeof(ATTRIBUTE_LIST_ENTRY));
    e->segmentNumber = segment;
    e->segmentSequence = segmentSequence;
    e->id = id;
    grown.insert(grown.end(), list + at, list + listLength);
    r = file->ReplaceAttributeList(grown.data(), static_cast<std::uint32_t>(grown.size()));
  }
  const std::uint64_t reference = record | std::uint64_t{file->SequenceNumber()} << 48;
  if (r == ZK_OK) {
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
    h->linkCount = static_cast<std::uint16_t>(h->linkCount.Get() + 1);
    file->MarkChanged();
  }
  if (ZKRESULT c = CloseFrs(file); r == ZK_OK) r = c;
  NTFS_FRS* dir = nullptr;
  if (r == ZK_OK) r = OpenFrs(newParent, FRS_MODE_READ_IN_USE, &dir);
  if (r == ZK_OK) {
    const std::vector<std::uint8_t> newEntry = FileNameEntry(reference, value.data(), valueLength);
    NTFS_INDEX index;
    r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
    if (r == ZK_OK) r = index.InsertEntry(newEntry.data(), static_cast<std::uint32_t>(newEntry.size()));
    if (index.IsOpen()) index.Close();
    if (ZKRESULT c = CloseFrs(dir); r == ZK_OK) r = c;
  }
  if (r == ZK_OK && (stateFlags_ & kStateVolumeBitmapChanged)) r = WriteVolumeBitmap();
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::PlanNameRoom(std::uint32_t record, const std::vector<std::uint8_t>& oldValue,
                                       std::uint32_t valueLength, NAME_ROOM* room) {
  *room = NAME_ROOM{};
  ntfs_check::FILE_VIEW view;
  if (ZKRESULT r = ntfs_check::ReadFileView(this, record, &view)) return r;
  const std::uint32_t frsSize = GetFrsSize();
  const std::uint32_t attributeLength = (sizeof(RESIDENT_ATTRIBUTE) + valueLength + 7) & ~7u;
  constexpr std::uint32_t kNameEntry = 32;  // a $FILE_NAME's entry in the list
  auto limit = [&](const std::uint8_t* buffer) {
    return std::min<std::uint64_t>(RecordHeader(buffer)->bytesAllocated.Get(), frsSize);
  };
  // The old name's attribute and the record that holds it (the old name leaves it first).
  std::size_t holder = view.buffers.size();
  std::uint32_t oldLength = 0;
  for (const std::uint8_t* a : view.attributes) {
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (AttributeAt(a)->type != ATTR_FILE_NAME || ResidentValue(a, &v, &length) != ZK_OK ||
        !SameFileName(v, length, oldValue.data(), static_cast<std::uint32_t>(oldValue.size())))
      continue;
    for (std::size_t i = 0; i < view.buffers.size(); ++i)
      if (a >= view.buffers[i].get() && a < view.buffers[i].get() + frsSize) holder = i;
    oldLength = AttributeAt(a)->length.Get();
    break;
  }
  const std::uint8_t* base = view.Base();
  const bool listed = view.listAttribute != nullptr;
  const std::uint64_t listGrowth = listed && !AttributeAt(view.listAttribute)->nonResident ? kNameEntry : 0;
  const std::uint64_t used = RecordHeader(base)->bytesInUse.Get() - (holder == 0 ? oldLength : 0);
  if (used + attributeLength + listGrowth <= limit(base)) {
    room->place = NAME_ROOM::kBase;
    return ZK_OK;
  }
  // In the extension record the old name leaves, where the new one fits there and the record
  // keeps something besides the names that leave with the old one (else it leaves use): the list
  // keeps its length.
  if (holder > 0 && holder < view.buffers.size()) {
    const std::uint8_t* x = view.buffers[holder].get();
    const std::uint32_t parent = reinterpret_cast<const FILE_NAME_VALUE*>(oldValue.data())->parentRecord.Get();
    bool kept = false;
    std::uint32_t sameParent = 0;  // names that may leave: the old one and its 8.3 partner at most
    const std::uint8_t* a = nullptr;
    for (ZKRESULT w = FirstAttribute(x, frsSize, &a); w == ZK_OK && AttributeAt(a)->type != ATTR_END && !kept;
         w = NextAttribute(x, frsSize, &a)) {
      const std::uint8_t* v = nullptr;
      std::uint32_t length = 0;
      const bool name = AttributeAt(a)->type == ATTR_FILE_NAME && ResidentValue(a, &v, &length) == ZK_OK &&
                        length >= sizeof(FILE_NAME_VALUE) &&
                        reinterpret_cast<const FILE_NAME_VALUE*>(v)->parentRecord.Get() == parent;
      kept = !name || ++sameParent > 2;
    }
    if (kept && std::uint64_t{RecordHeader(x)->bytesInUse.Get()} - oldLength + attributeLength <= limit(x)) {
      room->place = NAME_ROOM::kExtension;
      room->extension = view.numbers[holder];
      return ZK_OK;
    }
  }
  // In a record of its own, where the base record holds the list's new entry.
  if (listed && used + listGrowth <= limit(base)) {
    room->place = NAME_ROOM::kNewRecord;
    return ZK_OK;
  }
  // In the base record once its largest movable resident attribute has a record of its own (named
  // by the list, made with an entry for every attribute of the base record where there is none).
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  const std::uint8_t* movable = file->LargestMovableResident(nullptr);
  std::uint64_t listAfter = listGrowth;
  if (!listed) {
    std::uint64_t entries = kNameEntry;
    const std::uint8_t* a = nullptr;
    for (ZKRESULT w = FirstAttribute(base, frsSize, &a); w == ZK_OK && AttributeAt(a)->type != ATTR_END;
         w = NextAttribute(base, frsSize, &a))
      entries += (sizeof(ATTRIBUTE_LIST_ENTRY) + 2u * AttributeAt(a)->nameLength + 7) & ~7u;
    listAfter = (sizeof(RESIDENT_ATTRIBUTE) + entries + 7) & ~std::uint64_t{7};
  }
  ZKRESULT r = ZK_OK;
  if (movable && used - AttributeAt(movable)->length.Get() + attributeLength + listAfter <= limit(base)) {
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    r = ResidentValue(movable, &v, &length);
    if (r == ZK_OK) {
      room->place = NAME_ROOM::kBase;
      room->moveType = AttributeAt(movable)->type.Get();
      room->moveName = ntfs_check::AttributeName(movable);
      room->moveOut.assign(v, v + length);
    }
  }
  CloseFrs(file);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::PutNameInExtension(NTFS_FRS* file, std::uint32_t segment, bool fresh,
                                             const std::vector<std::uint8_t>& value, std::uint16_t* sequence,
                                             std::uint16_t* id) {
  const std::uint32_t frsSize = GetFrsSize();
  std::vector<std::uint8_t> buffer(frsSize);
  if (fresh) {
    // A record of its own: its bit reaches the disk before any record names it.
    if (ZKRESULT r = WriteMftBitmap()) return r;
    InitFrsHeader(buffer.data(), FRS_FLAG_IN_USE, segment);
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(buffer.data());
    const std::uint16_t baseSequence = file->SequenceNumber();
    h->sequenceNumber = static_cast<std::uint16_t>(baseSequence + 1 == 0x10000 ? 1 : baseSequence + 1);
    h->baseRecord = (std::uint64_t{baseSequence} << 48) | file->RecordNumber();
  } else if (ZKRESULT r = ReadFrs(segment, buffer.data(), true)) {
    return r;
  }
  std::uint8_t* record = buffer.data();
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const auto valueLength = static_cast<std::uint32_t>(value.size());
  const std::uint32_t length = (sizeof(RESIDENT_ATTRIBUTE) + valueLength + 7) & ~7u;
  const std::uint32_t inUse = h->bytesInUse;
  if (std::uint64_t{inUse} + length > std::min<std::uint64_t>(h->bytesAllocated.Get(), frsSize)) return ERR_NTFS_ATTRIBUTE_DATA;
  // After the attributes of its type and smaller ones.
  const std::uint8_t* a = nullptr;
  ZKRESULT w = FirstAttribute(record, frsSize, &a);
  while (w == ZK_OK && AttributeAt(a)->type <= ATTR_FILE_NAME) w = NextAttribute(record, frsSize, &a);
  if (w != ZK_OK) return w;
  auto* at = const_cast<std::uint8_t*>(a);
  std::memmove(at + length, at, static_cast<std::size_t>(record + inUse - at));
  std::memset(at, 0, length);
  auto* v = reinterpret_cast<RESIDENT_ATTRIBUTE*>(at);
  v->type = ATTR_FILE_NAME;
  v->length = length;
  v->nameOffset = static_cast<std::uint16_t>(sizeof(RESIDENT_ATTRIBUTE));
  v->id = h->nextAttributeId;
  v->valueLength = valueLength;
  v->valueOffset = static_cast<std::uint16_t>(sizeof(RESIDENT_ATTRIBUTE));
  v->residentFlags = kResidentIndexed;
  std::memcpy(at + sizeof(RESIDENT_ATTRIBUTE), value.data(), valueLength);
  *id = h->nextAttributeId;
  h->nextAttributeId = static_cast<std::uint16_t>(h->nextAttributeId.Get() + 1);
  h->bytesInUse = inUse + length;
  *sequence = h->sequenceNumber;
  return WriteFrs(segment, record);
}

ZKRESULT NTFS_FILESYSTEM::ParentOf(std::uint32_t record, std::uint32_t* parent) {
  // The first name wherever it lies: a directory whose record filled up keeps its name in an
  // extension record its attribute list names.
  ntfs_check::FILE_VIEW view;
  if (ZKRESULT r = ntfs_check::ReadFileView(this, record, &view)) return r;
  std::vector<std::pair<const std::uint8_t*, std::uint32_t>> values;
  if (ZKRESULT r = ntfs_check::FileNameValues(view, &values)) return r;
  if (values.empty()) return ERR_NTFS_NO_ATTRIBUTE;
  *parent = zk::LoadLE32(values[0].first);
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::MovePath(const char16_t* from, const char16_t* to, const char16_t* wantedShortName) {
  CHANGE change;
  if (ZKRESULT r = BeginChange(&change)) return r;
  return EndChange(&change, MovePathIn(&change, from, to, wantedShortName));
}

ZKRESULT NTFS_FILESYSTEM::MovePathIn(CHANGE* change, const char16_t* from, const char16_t* to,
                                     const char16_t* wantedShortName) {
  std::u16string source, target;
  if (ZKRESULT r = NormalizePath(from, &source)) return r;
  if (ZKRESULT r = NormalizePath(to, &target)) return r;
  if (source == u"." || target == u".") return ERR_NTFS_INVALID_PATH;
  std::uint32_t record = 0, oldParent = 0;
  if (ZKRESULT r = FindFile(source.c_str(), &record, &oldParent)) return r;
  if (record < kFirstUserRecord) return ERR_ACCESS_DENIED;

  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  std::vector<std::vector<std::uint8_t>> oldNames;
  ZKRESULT r = ReadFileNames(this, file, &oldNames);
  std::uint32_t listLength = 0;
  // A file with an attribute list may keep its names in any of its records: it is renamed one
  // name at a time, as a file with hard links is.
  const bool listed = file->AttributeList(&listLength) != nullptr;
  CloseFrs(file);
  if (r != ZK_OK) return r;
  // The long name carries the times, sizes and flags over.
  const std::vector<std::uint8_t>* longName = nullptr;
  for (const auto& v : oldNames)
    if (reinterpret_cast<const FILE_NAME_VALUE*>(v.data())->nameSpace != NAMESPACE_DOS) longName = &v;
  if (!longName && !listed) return ERR_NTFS_NO_ATTRIBUTE;
  const std::size_t oldSlash = source.rfind(u'\\');
  std::u16string oldName = oldSlash == std::u16string::npos ? source : source.substr(oldSlash + 1);
  if (longName) {
    oldName.clear();
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(longName->data());
    for (std::uint32_t i = 0; i < fn->nameLength && sizeof(FILE_NAME_VALUE) + 2 * i + 1 < longName->size(); ++i)
      oldName += static_cast<char16_t>(zk::LoadLE16(longName->data() + sizeof(FILE_NAME_VALUE) + 2 * i));
  }

  // The target: an existing directory takes the file under its old name; else the path's last name
  // in its parent directory.
  std::uint32_t existing = 0;
  r = FindFile(target.c_str(), &existing);
  bool targetIsDirectory = false;
  if (r == ZK_OK && existing != record && IsDirectory(existing, &targetIsDirectory) == ZK_OK && targetIsDirectory)
    target += u"\\" + oldName;
  else if (r != ZK_OK && r != ERR_NTFS_NAME_NOT_FOUND)
    return r;
  const std::size_t slash = target.rfind(u'\\');
  const std::u16string name = slash == std::u16string::npos ? target : target.substr(slash + 1);
  std::uint32_t newParent = FRS_ROOT;
  if (slash != std::u16string::npos && FindFile(target.substr(0, slash).c_str(), &newParent) != ZK_OK)
    return ERR_FILE_NO_PATH;
  bool parentIsDirectory = false;
  if (IsDirectory(newParent, &parentIsDirectory) != ZK_OK || !parentIsDirectory) return ERR_FILE_NO_PATH;
  if (FindFile(target.c_str(), &existing) == ZK_OK && existing != record) return ERR_FILE_EXISTS;
  // A directory never moves below itself.
  for (std::uint32_t up = newParent, steps = 0; up != FRS_ROOT; ++steps) {
    if (up == record || steps > 1024) return ERR_INVALID_PARAMETER;
    if ((r = ParentOf(up, &up))) return r;
  }
  std::uint16_t parentSequence = 0;
  {
    NTFS_FRS* p = nullptr;
    if ((r = OpenFrs(newParent, FRS_MODE_READ_IN_USE, &p))) return r;
    parentSequence = p->SequenceNumber();
    CloseFrs(p);
  }

  if ((r = CheckDirectoryEditable(oldParent)) || (r = CheckDirectoryEditable(newParent))) return r;
  if ((r = CheckRoomForNames())) return r;
  // A file with other names (hard links) keeps them: only this name goes, and one new name comes.
  if (const std::size_t names = NameCount(*this, record); names > 1 || listed)
    return MoveOneName(change, record, oldParent, oldSlash == std::u16string::npos ? source : source.substr(oldSlash + 1),
                       newParent, parentSequence, name, names <= 1);
  // The old names leave their indexes first; the new ones are indexed last.
  if ((r = MarkChangeUnfinished(change))) return r;
  if ((r = DeleteFrsFromIndexes(record))) return r;
  std::vector<std::vector<std::uint8_t>> newNames;
  // A wanted 8.3 name is taken when it is a valid one, not the name itself and free in the new
  // directory; else a name that needs one gets one made.
  std::u16string shortName;
  if (wantedShortName && *wantedShortName && FatCheckShortName(wantedShortName, false) == 0 &&
      NtfsCompareNames(static_cast<std::uint32_t>(std::char_traits<char16_t>::length(wantedShortName)), wantedShortName,
                       static_cast<std::uint32_t>(name.size()), name.c_str()) != 0) {
    std::vector<std::uint8_t> taken;
    const ZKRESULT l = LookupName(wantedShortName, newParent, &taken);
    if (l == ERR_NTFS_NAME_NOT_FOUND) shortName = wantedShortName;
    else if (l != ZK_OK) r = l;
  }
  const bool oneName = shortName.empty() && FatCheckShortName(name.c_str(), false) == 0;
  if (r == ZK_OK && !oneName && shortName.empty()) r = MakeShortName(name.c_str(), newParent, &shortName);
  if (r == ZK_OK && !oneName) newNames.push_back(WithName(*longName, newParent, parentSequence, shortName, NAMESPACE_DOS));
  if (r == ZK_OK)
    newNames.push_back(WithName(*longName, newParent, parentSequence, name, oneName ? NAMESPACE_WIN32_AND_DOS : NAMESPACE_WIN32));
  if (r == ZK_OK && (r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) == ZK_OK) {
    r = ReplaceFileNames(this, file, newNames);
    CloseFrs(file);
  }
  if (r == ZK_OK) r = AddFrsToIndex(record, newParent);
  if (r != ZK_OK) {
    // Back under the old names where the record still allows it.
    if (OpenFrs(record, FRS_MODE_READ_IN_USE, &file) == ZK_OK) {
      DeleteFrsFromIndexes(record);
      if (ReplaceFileNames(this, file, oldNames) == ZK_OK) {
        CloseFrs(file);
        AddFrsToIndex(record, oldParent);
      } else {
        CloseFrs(file);
      }
    }
    return r;
  }
  if (stateFlags_ & kStateVolumeBitmapChanged) r = WriteVolumeBitmap();
  // The directories' records may be among those $MFTMirr keeps (a whole cluster of records on
  // clusters of 8 KiB and more holds the root's).
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}
