// Deleting files and empty directories: every $FILE_NAME leaves its directory's index, then the
// clusters of the record's non-resident attributes and the record itself are freed.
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

namespace {

// The index entry of one $FILE_NAME value, as the directory holds it.
std::vector<std::uint8_t> FileNameEntry(std::uint64_t reference, const std::uint8_t* value, std::uint32_t length) {
  const std::uint32_t entryLength = static_cast<std::uint32_t>((sizeof(INDEX_ENTRY) + length + 7) & ~std::size_t{7});
  std::vector<std::uint8_t> e(entryLength, 0);
  zk::StoreLE64(e.data(), reference);
  zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(entryLength));
  zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(length));
  std::memcpy(e.data() + sizeof(INDEX_ENTRY), value, length);
  return e;
}

constexpr std::uint32_t kFirstUserRecord = 16;

ZKRESULT StopAtFirst(const std::uint8_t*, void*) { return ERR_DIRECTORY_NOT_EMPTY; }

}  // namespace

ZKRESULT NTFS_FILESYSTEM::DeleteFrsFromIndexes(std::uint32_t record) {
  // Every $FILE_NAME of the file, in its base record or in the extension records its attribute list
  // names (a file with many names keeps some of them there).
  ntfs_check::FILE_VIEW view;
  if (ZKRESULT r = ntfs_check::ReadFileView(this, record, &view)) return r;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> names;  // parent and entry
  const std::uint64_t reference = record | std::uint64_t{RecordHeader(view.Base())->sequenceNumber.Get()} << 48;
  for (const std::uint8_t* a : view.attributes) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ZKRESULT r = ResidentValue(a, &value, &length)) return r;
    if (length < sizeof(FILE_NAME_VALUE)) return ERR_NTFS_ATTRIBUTE_DATA;
    names.emplace_back(zk::LoadLE32(value), FileNameEntry(reference, value, length));
  }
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
