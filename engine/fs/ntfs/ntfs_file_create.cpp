// New files and directories: a free record built with $STANDARD_INFORMATION, its $FILE_NAMEs (an
// 8.3 name beside a long one that is no valid 8.3 name) and an empty $DATA or "$I30" root, then
// indexed in its parent directory. A record that fails before it is indexed is freed again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_names.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"

using namespace ntfs;

namespace {

// Bits of the record header's flags word: a new directory is written with 0x0003, a new file with
// 0x0001.
constexpr std::uint16_t kRecordInUse = 0x0001;
constexpr std::uint16_t kRecordDirectory = 0x0002;
constexpr std::uint32_t kFileNameDirectory = 0x10000000;  // $FILE_NAME flags of a directory
constexpr std::uint8_t kResidentIndexed = 0x01;

// Adding 7 and clearing the low three bits rounds up and leaves multiples of 8 alone: 92 gives 99,
// then 96, and 96 stays 96.
std::uint32_t RoundUp8(std::size_t n) { return static_cast<std::uint32_t>((n + 7) & ~std::size_t{7}); }

}  // namespace

// Asks for the clusters of one index block, at least one, and two more when a cluster is smaller
// than two blocks. With 4096-byte blocks, 512-byte clusters need 8 + 2 = 10, 4096-byte clusters 1
// + 2 = 3, and 65536-byte clusters just 1, because 4096 / 65536 is 0 and max lifts it to 1. It
// only compares with the free count and reserves nothing.
ZKRESULT NTFS_FILESYSTEM::CheckRoomForNames() {
  const std::uint32_t bpc = GetBytesPerCluster();
  const std::uint32_t block = NtfsBlockSize(static_cast<std::int8_t>(BootSector().indexBlockSizeCode), bpc);
  const std::uint32_t needed = std::max(1u, block / bpc) + (bpc < 2 * block ? 2 : 0);
  return GetFreeClusters() < needed ? ERR_NTFS_VOLUME_FULL : ZK_OK;
}

// Tries candidates against the directory until a lookup reports one as not found. AddNumericTail
// changes basis in place, so each round looks up a different name; when it can make no further
// one, the creation fails with ERR_FILE_CREATE. *out is set only on success.
ZKRESULT NTFS_FILESYSTEM::MakeShortName(const char16_t* longName, std::uint32_t directory, std::u16string* out) {
  char basis[16] = {};
  if (ZKRESULT r = GetBasisNameFromLFN(longName, basis)) return r;
  for (;;) {
    std::u16string candidate(basis, basis + std::strlen(basis));
    std::vector<std::uint8_t> entry;
    const ZKRESULT r = LookupName(candidate.c_str(), directory, &entry);
    if (r == ERR_NTFS_NAME_NOT_FOUND) {
      *out = candidate;
      return ZK_OK;
    }
    // Only "not found" proves a candidate free. Another lookup error must end the search, or an
    // unreadable index would pass for a taken name.
    if (r != ZK_OK) return r;
    if (!AddNumericTail(basis)) return ERR_FILE_CREATE;
  }
}

// Gives the directory one index entry for each $FILE_NAME in the file's base record and raises the
// link count by the number indexed. The record must already be on disk and in use, as it is opened
// here by number.
ZKRESULT NTFS_FILESYSTEM::AddFrsToIndex(std::uint32_t record, std::uint32_t directory) {
  NTFS_FRS* dir = nullptr;
  if (ZKRESULT r = OpenFrs(directory, FRS_MODE_READ_IN_USE, &dir)) return r;
  NTFS_FRS* file = nullptr;
  ZKRESULT r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
  NTFS_INDEX index;
  if (r == ZK_OK) r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
  if (r == ZK_OK) {
    std::uint8_t* base = file->BaseRecord();
    auto* header = reinterpret_cast<FILE_RECORD_HEADER*>(base);
    // A file reference holds the record number in its low 48 bits and the sequence number in the
    // top 16: record 40 with sequence 3 gives 0x0003000000000028.
    const std::uint64_t reference = record | std::uint64_t{header->sequenceNumber.Get()} << 48;
    // The $FILE_NAME values are copied first: each insertion may move the directory's record bytes,
    // and the file's own record when it is the directory.
    std::vector<std::vector<std::uint8_t>> entries;
    const std::uint8_t* a = nullptr;
    // Attributes lie in ascending type order, so the walk can stop at the first type above
    // $FILE_NAME.
    for (ZKRESULT w = FirstAttribute(base, GetFrsSize(), &a); w == ZK_OK && AttributeAt(a)->type <= ATTR_FILE_NAME;
         w = NextAttribute(base, GetFrsSize(), &a)) {
      if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
      const std::uint8_t* value = nullptr;
      std::uint32_t length = 0;
      if ((r = ResidentValue(a, &value, &length)) != ZK_OK) break;
      if (length < sizeof(FILE_NAME_VALUE)) {
        r = ERR_NTFS_ATTRIBUTE_DATA;
        break;
      }
      // The entry is its header, the $FILE_NAME value as key, and zero padding to 8 bytes. A
      // 76-byte value after the 16-byte header makes 92, so the entry length is 96 while the key
      // length stays 76.
      const std::uint32_t entryLength = RoundUp8(sizeof(INDEX_ENTRY) + length);
      std::vector<std::uint8_t> e(entryLength, 0);
      zk::StoreLE64(e.data(), reference);
      zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(entryLength));
      zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(length));
      std::memcpy(e.data() + sizeof(INDEX_ENTRY), value, length);
      entries.push_back(std::move(e));
    }
    std::size_t indexed = 0;
    for (const std::vector<std::uint8_t>& e : entries) {
      // An error from collecting the values also stops here, before the first insertion, so a
      // partly read set of names is never indexed.
      if (r != ZK_OK) break;
      r = index.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()));
      if (r == ZK_OK) ++indexed;
    }
    // A name that could not be indexed takes the ones indexed before it out again: the caller
    // frees the record, and no entry may name it then.
    while (r != ZK_OK && indexed > 0) {
      const std::vector<std::uint8_t>& e = entries[indexed - 1];
      if (ZKRESULT d = index.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) {
        DbgPrint("AddFrsToIndex: [Error] a name of record %lu stays indexed. zkRet == %lu\n", record, d);
        break;
      }
      --indexed;
    }
    // The header is fetched again because the insertions may have moved the record's bytes. After
    // a full rollback indexed is 0 and the link count is unchanged; a file with a long and an 8.3
    // name gains 2.
    header = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
    header->linkCount = static_cast<std::uint16_t>(header->linkCount.Get() + indexed);
    file->MarkChanged();
    if (ZKRESULT w = file->Write(); r == ZK_OK) r = w;
  }
  // The index was opened on dir, so it is closed before dir is.
  if (index.IsOpen()) index.Close();
  if (file) CloseFrs(file);
  CloseFrs(dir);
  return r;
}

// Undoes the allocation of a record that has no index entry. Each step runs even if an earlier one
// failed, so as much as possible is released, and the first error is the one returned.
ZKRESULT NTFS_FILESYSTEM::FreeNewRecord(std::uint32_t record) {
  NTFS_FRS* frs = nullptr;
  (void)frs;
  // A record that never got an index entry holds no clusters: an empty header not in use.
  std::vector<std::uint8_t> buffer(GetFrsSize());
  InitFrsHeader(buffer.data(), 0, record);
  ZKRESULT r = WriteFrs(record, buffer.data());
  if (ZKRESULT f = FreeFrs(record); r == ZK_OK) r = f;
  if (ZKRESULT w = WriteMftBitmap(); r == ZK_OK) r = w;
  if (ZKRESULT m = UpdateMftMirror(nullptr); r == ZK_OK) r = m;
  return r;
}

ZKRESULT NTFS_FILESYSTEM::CreateNew(const char16_t* path, std::uint32_t fileAttributes, bool directory,
                                    std::uint32_t* recordOut, std::uint32_t* parentOut) {
  // Set before anything can fail, so a caller that gets an early error finds ~0 in both outputs
  // and no stale record number.
  if (recordOut) *recordOut = ~0u;
  if (parentOut) *parentOut = ~0u;
  CHANGE change;
  if (ZKRESULT r = BeginChange(&change)) return r;
  // CreateNewIn runs to its end before EndChange is entered, so EndChange receives its result
  // whether it succeeded or failed.
  return EndChange(&change, CreateNewIn(&change, path, fileAttributes, directory, recordOut, parentOut));
}

// Works in three stages: checks that leave the volume alone, building the complete record, then
// indexing it in the parent. The name becomes reachable only in the last stage, so a failure while
// building can be undone by freeing the record.
ZKRESULT NTFS_FILESYSTEM::CreateNewIn(CHANGE* change, const char16_t* path, std::uint32_t fileAttributes,
                                      bool directory, std::uint32_t* recordOut, std::uint32_t* parentOut) {
  std::u16string normal;
  if (ZKRESULT r = NormalizePath(path, &normal)) return r;
  if (normal == u".") return ERR_NTFS_INVALID_PATH;
  // The last backslash splits parent from name: "dir\sub\a.txt" gives "dir\sub" and "a.txt".
  // Without one the parent is the root directory.
  const std::size_t slash = normal.rfind(u'\\');
  const std::u16string name = slash == std::u16string::npos ? normal : normal.substr(slash + 1);
  std::uint32_t parent = FRS_ROOT;
  if (slash != std::u16string::npos) {
    const std::u16string dirPath = normal.substr(0, slash);
    if (FindFile(dirPath.c_str(), &parent) != ZK_OK) return ERR_FILE_NO_PATH;
  }
  bool parentIsDirectory = false;
  if (IsDirectory(parent, &parentIsDirectory) != ZK_OK || !parentIsDirectory) return ERR_FILE_NO_PATH;
  std::vector<std::uint8_t> existing;
  ZKRESULT r = LookupName(name.c_str(), parent, &existing);
  // Success of the lookup is the failure case here: the name is taken. Only
  // ERR_NTFS_NAME_NOT_FOUND lets the creation go on.
  if (r == ZK_OK) return ERR_FILE_EXISTS;
  if (r != ERR_NTFS_NAME_NOT_FOUND) return r;

  // The names: one valid upper-case 8.3 name serves both name spaces; otherwise an 8.3 name is
  // made beside the long one.
  std::u16string shortName;
  const bool oneName = FatCheckShortName(name.c_str(), false) == 0;
  if (!oneName && (r = MakeShortName(name.c_str(), parent, &shortName))) return r;
  if ((r = CheckDirectoryEditable(parent))) return r;
  if ((r = CheckRoomForNames())) return r;
  // Every check is done: from here on the volume is written.
  if ((r = MarkChangeUnfinished(change))) return r;
  std::uint32_t securityId = 0;
  std::vector<std::uint8_t> descriptor;
  if ((r = ParentSecurity(parent, directory, &securityId, &descriptor))) return r;
  std::uint16_t parentSequence = 0;
  {
    NTFS_FRS* p = nullptr;
    if ((r = OpenFrs(parent, FRS_MODE_READ_IN_USE, &p))) return r;
    parentSequence = p->SequenceNumber();
    CloseFrs(p);
  }

  std::uint32_t record = 0;
  if ((r = AllocateFrs(false, &record))) return r;
  // Nothing has been written to the record itself yet, so giving its number back is enough.
  if ((r = WriteMftBitmap())) {
    FreeFrs(record);
    return r;
  }
  // The record is made in use on disk first (its sequence number one past the one it had, so that
  // stale references to the old file no longer match), then built through an open handle.
  {
    std::vector<std::uint8_t> buffer(GetFrsSize());
    std::uint16_t sequence = 1;
    // The old sequence number must be read before InitFrsHeader rebuilds the buffer. Without a
    // readable "FILE" record there is none to continue, and 1 is used.
    if (ReadFrs(record, buffer.data(), false) == ZK_OK && std::memcmp(buffer.data(), "FILE", 4) == 0)
      sequence = static_cast<std::uint16_t>(RecordHeader(buffer.data())->sequenceNumber.Get() + 1);
    // 0xFFFF + 1 wraps to 0, which NTFS does not use as a sequence number, so the count restarts
    // at 1.
    if (sequence == 0) sequence = 1;
    InitFrsHeader(buffer.data(), static_cast<std::uint16_t>(kRecordInUse | (directory ? kRecordDirectory : 0)), record);
    reinterpret_cast<FILE_RECORD_HEADER*>(buffer.data())->sequenceNumber = sequence;
    r = WriteFrs(record, buffer.data());
  }
  NTFS_FRS* frs = nullptr;
  if (r == ZK_OK) r = OpenFrs(record, FRS_MODE_READ_IN_USE, &frs);
  if (r == ZK_OK) {
    // The directory bit goes into the $FILE_NAME flags only: attributes 0x20 become 0x10000020
    // there, while $STANDARD_INFORMATION gets 0x20.
    const std::uint32_t nameFlags = fileAttributes | (directory ? kFileNameDirectory : 0);
    r = frs->AddStandardInformation(fileAttributes, securityId);
    // Three cases: a descriptor from ParentSecurity is stored in the record; with neither
    // descriptor nor id a default one is added; a nonzero id alone needs no attribute, since
    // $STANDARD_INFORMATION already carries it.
    if (r == ZK_OK && !descriptor.empty())
      r = frs->AddResidentAttribute(ATTR_SECURITY_DESCRIPTOR, 0, nullptr, descriptor.data(),
                                    static_cast<std::uint32_t>(descriptor.size()));
    else if (r == ZK_OK && securityId == 0)
      r = frs->AddSecurityDescriptor(directory ? 2 : 1);
    if (r == ZK_OK && !oneName)
      r = frs->AddFileName(parent, parentSequence, static_cast<std::uint32_t>(shortName.size()), shortName.c_str(),
                           NAMESPACE_DOS, nameFlags, 0, 0);
    if (r == ZK_OK)
      r = frs->AddFileName(parent, parentSequence, static_cast<std::uint32_t>(name.size()), name.c_str(),
                           oneName ? NAMESPACE_WIN32_AND_DOS : NAMESPACE_WIN32, nameFlags, 0, 0);
    if (r == ZK_OK && directory) {
      // An empty index still needs its end entry, so the root is three 16-byte parts, 48 bytes in
      // all. Offsets and lengths in INDEX_HEADER count from that header: entries start at 16 and
      // end at 32.
      std::uint8_t root[sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER) + sizeof(INDEX_ENTRY)] = {};
      auto* v = reinterpret_cast<INDEX_ROOT_VALUE*>(root);
      v->indexedType = ATTR_FILE_NAME;
      v->collationRule = COLLATION_FILE_NAME;
      const std::uint32_t blockSize =
          NtfsBlockSize(static_cast<std::int8_t>(BootSector().indexBlockSizeCode), GetBytesPerCluster());
      v->bytesPerIndexBlock = blockSize;
      v->clustersPerIndexBlock = static_cast<std::uint8_t>(NtfsIndexBlockUnits(blockSize, GetBytesPerCluster()));
      auto* h = reinterpret_cast<INDEX_HEADER*>(root + sizeof(INDEX_ROOT_VALUE));
      h->entriesOffset = sizeof(INDEX_HEADER);
      h->indexLength = sizeof(INDEX_HEADER) + sizeof(INDEX_ENTRY);
      h->allocatedSize = sizeof(INDEX_HEADER) + sizeof(INDEX_ENTRY);
      std::uint8_t* end = root + sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER);
      // The end entry has only a length and its flag; reference and key length stay zero from the
      // initializer.
      zk::StoreLE16(end + 8, sizeof(INDEX_ENTRY));
      zk::StoreLE16(end + 12, INDEX_ENTRY_END);
      r = frs->AddResidentAttribute(ATTR_INDEX_ROOT, kIndexNameI30Length, kIndexNameI30, root, sizeof(root));
    } else if (r == ZK_OK) {
      r = frs->AddResidentAttribute(ATTR_DATA, 0, nullptr, nullptr, 0);
    }
    if (r == ZK_OK) {
      // The names are indexed: mark their attribute records so.
      std::uint8_t* base = frs->BaseRecord();
      const std::uint8_t* a = nullptr;
      // Done after the last attribute is added, as adding one may move the others. Byte 22 of a
      // resident attribute record holds its indexed flag.
      for (ZKRESULT w = FirstAttribute(base, GetFrsSize(), &a); w == ZK_OK; w = NextAttribute(base, GetFrsSize(), &a))
        if (AttributeAt(a)->type == ATTR_FILE_NAME) const_cast<std::uint8_t*>(a)[22] |= kResidentIndexed;
      frs->MarkChanged();
      r = frs->Write();
    }
    CloseFrs(frs);
  }
  if (r == ZK_OK) r = AddFrsToIndex(record, parent);
  if (r != ZK_OK) {
    // The result of the cleanup is dropped so that the caller sees the error that stopped the
    // creation.
    FreeNewRecord(record);
    return r;
  }
  // The file is now indexed, so a failed write from here on is reported without freeing the
  // record, and both outputs are still set.
  if (stateFlags_ & kStateVolumeBitmapChanged) r = WriteVolumeBitmap();
  // Taking the record may have changed $MFT's own record (its bitmap): the mirror follows.
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  if (recordOut) *recordOut = record;
  if (parentOut) *parentOut = parent;
  return r;
}
