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
                                      std::uint16_t parentSequence, const std::u16string& name) {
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

  // Room for the new $FILE_NAME where the old one lies is checked before anything changes (the
  // list, which loses the old name's entry for the new one's, does not grow).
  NAME_SWAP swap{&value};
  bool lastName = false;
  if (ZKRESULT r = UnlinkName(record, oldParent, entry, &lastName, &swap)) return r;
  if (ZKRESULT r = MarkChangeUnfinished(change)) return r;
  swap.check = false;
  if (ZKRESULT r = UnlinkName(record, oldParent, entry, &lastName, &swap)) return r;
  NTFS_FRS* file = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  if (r != ZK_OK) return r;
  std::uint8_t* added = nullptr;
  if (!swap.inPlace) r = file->AddResidentAttribute(ATTR_FILE_NAME, 0, nullptr, value.data(), valueLength, &added);
  if (r == ZK_OK && !swap.inPlace) {
    added[22] |= kResidentIndexed;
    const std::uint16_t id = AttributeAt(added)->id.Get();
    std::uint32_t listLength = 0;
    if (const std::uint8_t* list = file->AttributeList(&listLength)) {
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
      e->segmentNumber = record;
      e->segmentSequence = file->SequenceNumber();
      e->id = id;
      grown.insert(grown.end(), list + at, list + listLength);
      r = file->ReplaceAttributeList(grown.data(), static_cast<std::uint32_t>(grown.size()));
    }
  }
  const std::uint64_t reference = record | std::uint64_t{file->SequenceNumber()} << 48;
  if (r == ZK_OK && !swap.inPlace) {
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
  CloseFrs(file);
  if (r != ZK_OK) return r;
  // The long name carries the times, sizes and flags over.
  const std::vector<std::uint8_t>* longName = nullptr;
  for (const auto& v : oldNames)
    if (reinterpret_cast<const FILE_NAME_VALUE*>(v.data())->nameSpace != NAMESPACE_DOS) longName = &v;
  // A name its attribute list keeps in an extension record is renamed there (below).
  const std::size_t oldSlash = source.rfind(u'\\');
  std::u16string oldName = oldSlash == std::u16string::npos ? source : source.substr(oldSlash + 1);
  const std::size_t nameCount = NameCount(*this, record);
  if (!longName && nameCount == 0) return ERR_NTFS_NO_ATTRIBUTE;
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
  if (nameCount > 1 || !longName)
    return MoveOneName(change, record, oldParent, oldSlash == std::u16string::npos ? source : source.substr(oldSlash + 1),
                       newParent, parentSequence, name);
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
