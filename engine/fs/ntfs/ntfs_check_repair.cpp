// The repairs behind the NTFS check's findings: attribute lengths, a directory's index entry, the
// volume bitmap, lost clusters and cross-linked files. Each changes the volume only as far as its
// finding needs and writes the volume bitmap, the record bitmap and the MFT mirror it changed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_check_view.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/file_object.h"
#include "foundation/zk_list.h"

using namespace ntfs;

namespace ntfs_check {

namespace {

constexpr ZKRESULT kWriteFailed = 49;
constexpr ZKRESULT kBadOption = 4;
using RUNS = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Records the volume keeps for itself whatever a repair answers.
bool IsProtected(NTFS_FILESYSTEM* volume, std::uint32_t record) {
  if (record < kSystemRecords) return true;
  const std::uint32_t major = volume->GetMajorVersion();
  return (major == 1 && record <= 23) || (major >= 3 && record <= 27);
}

// Sorted, merged cluster ranges and what they share with another set.
RUNS Normalise(RUNS runs) {
  std::sort(runs.begin(), runs.end());
  RUNS out;
  for (const auto& [s, n] : runs) {
    if (!out.empty() && std::uint64_t{out.back().first} + out.back().second >= s) {
      const std::uint64_t end = std::max<std::uint64_t>(std::uint64_t{out.back().first} + out.back().second,
                                                        std::uint64_t{s} + n);
      out.back().second = static_cast<std::uint32_t>(end - out.back().first);
    } else {
      out.emplace_back(s, n);
    }
  }
  return out;
}

RUNS Intersect(const RUNS& a, const RUNS& b) {
  RUNS out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint64_t s = std::max(a[i].first, b[j].first);
    const std::uint64_t ea = std::uint64_t{a[i].first} + a[i].second, eb = std::uint64_t{b[j].first} + b[j].second;
    const std::uint64_t e = std::min(ea, eb);
    if (s < e) out.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e - s));
    (ea < eb) ? ++i : ++j;
  }
  return out;
}

// a without the clusters of b (both normalised).
RUNS Subtract(const RUNS& a, const RUNS& b) {
  RUNS out;
  std::size_t j = 0;
  for (const auto& [s0, n0] : a) {
    std::uint64_t s = s0;
    const std::uint64_t e = std::uint64_t{s0} + n0;
    while (j < b.size() && std::uint64_t{b[j].first} + b[j].second <= s) ++j;
    std::size_t k = j;
    while (s < e && k < b.size() && b[k].first < e) {
      if (b[k].first > s) out.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(b[k].first - s));
      s = std::max<std::uint64_t>(s, std::uint64_t{b[k].first} + b[k].second);
      ++k;
    }
    if (s < e) out.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e - s));
  }
  return out;
}

// The resident $FILE_NAME values of the file long enough for their fields: value and length.
std::vector<std::pair<const std::uint8_t*, std::uint32_t>> FileNameValues(const FILE_VIEW& view) {
  std::vector<std::pair<const std::uint8_t*, std::uint32_t>> out;
  for (const std::uint8_t* a : view.attributes) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME || AttributeAt(a)->nonResident) continue;
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (ResidentValue(a, &v, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE)) out.emplace_back(v, length);
  }
  return out;
}

// The long name of a record's first $FILE_NAME (its 8.3 name when that is all it has).
std::u16string RecordName(const FILE_VIEW& view) {
  std::u16string best;
  for (const auto& [v, length] : FileNameValues(view)) {
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
    const std::uint32_t n = std::min<std::uint32_t>(
        {fn->nameLength, static_cast<std::uint32_t>((length - sizeof(FILE_NAME_VALUE)) / 2), 255u});
    std::u16string name(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i) name[i] = zk::LoadLE16(v + sizeof(FILE_NAME_VALUE) + 2 * i);
    if (fn->nameSpace != NAMESPACE_DOS) return name;
    if (best.empty()) best = name;
  }
  return best;
}

ZKRESULT Flush(NTFS_FILESYSTEM* volume) {
  if (ZKRESULT r = volume->WriteMftBitmap(); r != ZK_OK && r != ERR_NTFS_NO_BITMAP) return kWriteFailed;
  if (volume->WriteVolumeBitmap()) return kWriteFailed;
  if (volume->UpdateMftMirror(nullptr)) return kWriteFailed;
  return ZK_OK;
}

// Takes the record and its extension records out of use, once its directory entries are gone. Its
// clusters are freed except those in `keep` (clusters a kept or protected record still uses); the
// freed ones leave the claimed map.
ZKRESULT DeleteRecord(NTFS_FILESYSTEM* volume, std::uint32_t record, const RUNS& keep, Bitmap* claimed) {
  FILE_VIEW view;
  if (ZKRESULT r = ReadFileView(volume, record, &view)) return r;
  RUNS own;
  if (ZKRESULT r = RecordClusters(volume, record, &own)) return r;
  for (const auto& [s, n] : Subtract(Normalise(own), keep)) {
    if (ZKRESULT r = volume->SetClustersUsed(s, n, false)) return r;
    if (claimed) claimed->Clear(s, n);
  }
  std::vector<std::uint32_t> records(view.numbers.begin() + 1, view.numbers.end());
  records.push_back(record);
  if (ZKRESULT r = volume->FreeFileRecords(records)) return r == ERR_NTFS_RECORD_FREE ? r : kWriteFailed;
  DbgPrint("NTFS_FILESYSTEM::FixCrossLinkedInfo: Deleted cross-linked file. FRS# %lu\n", record);
  return ZK_OK;
}

// Gives every cluster of `shared` that the record holds a cluster of its own: new clusters are
// taken, the data copied and the runs pointed at them, at the same VCNs and with the sizes as they
// were. The old clusters stay used (another record holds them).
// `walked`: the check has walked the record already, so its new clusters count as claimed; else they
// wait in the claimed map for its walk.
ZKRESULT Unshare(NTFS_FILESYSTEM* volume, std::uint32_t record, const RUNS& shared, Bitmap* claimed, bool walked) {
  NTFS_FRS* file = nullptr;
  if (ZKRESULT r = volume->OpenFrs(record, FRS_MODE_READ_IN_USE, &file)) return r;
  ZKRESULT r = ZK_OK;
  // Every non-resident attribute of the base record, and of the list.
  std::vector<std::pair<std::uint32_t, std::u16string>> attributes;
  FILE_VIEW view;
  if ((r = ReadFileView(volume, record, &view)) == ZK_OK) {
    for (const std::uint8_t* a : view.attributes) {
      if (!AttributeAt(a)->nonResident || AsNonResident(a)->startingVcn.Get() != 0) continue;
      attributes.emplace_back(AttributeAt(a)->type.Get(), AttributeName(a));
    }
  }
  for (const auto& [type, name] : attributes) {
    if (r != ZK_OK) break;
    NTFS_ATTRIBUTE* attribute = nullptr;
    if ((r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, type, static_cast<std::int32_t>(name.size()), name.data(), -1,
                                 &attribute)))
      break;
    // The attribute's own clusters that are shared, run by run.
    std::uint32_t count = 0;
    const NTFS_RUN* runs = attribute->Runs(&count);
    RUNS mine;
    for (std::uint32_t i = 0; i < count; ++i)
      if (!IsHoleLcn(runs[i].lcn)) mine.emplace_back(runs[i].lcn, runs[i].length);
    // A cluster the attribute holds twice is shared with itself: every run gets its own copy.
    const RUNS todo = Intersect(Normalise(mine), shared);
    for (const auto& [s, n] : todo) {
      std::vector<CLUSTER_RANGE> fresh;
      if ((r = volume->AllocateClusterRuns(n, nullptr, true, &fresh))) break;
      if (fresh.size() != 1 || fresh[0].count != n) {
        r = ERR_NTFS_VOLUME_FULL;
        break;
      }
      if ((r = attribute->MoveClusters(s, fresh[0].first, n))) break;
      // MoveClusters gave the old clusters back: another record still uses them.
      if ((r = volume->SetClustersUsed(s, n, true))) break;
      if (claimed) {
        if (walked) claimed->Clear(fresh[0].first, n);
        else claimed->Set(fresh[0].first, n);
      }
      DbgPrint("NTFS_FILESYSTEM::FixCrossLinkedInfo: Frs# %lu clusters %lu to %lu copied to %lu\n", record, s,
               s + n - 1, fresh[0].first);
    }
    if (r == ZK_OK && attribute->RunsChanged()) r = attribute->FlushRuns();
    file->CloseAttribute(attribute);
  }
  const ZKRESULT c = volume->CloseFrs(file);
  return r != ZK_OK ? r : c;
}

}  // namespace

namespace {

// Calls `each` with the segments (in VCN order) of every non-resident attribute of the file, once
// per attribute, until it answers non-zero.
template <class EACH>
ZKRESULT ForEachNonResident(const FILE_VIEW& view, EACH each) {
  std::vector<std::pair<std::uint32_t, std::u16string>> seen;
  for (const std::uint8_t* a : view.attributes) {
    if (!AttributeAt(a)->nonResident) continue;
    auto key = std::make_pair(AttributeAt(a)->type.Get(), AttributeName(a));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (ZKRESULT r = each(Segments(view, key.first, key.second))) return r;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT RecordClusters(NTFS_FILESYSTEM* volume, std::uint32_t record, RUNS* runs) {
  runs->clear();
  FILE_VIEW view;
  if (ZKRESULT r = ReadFileView(volume, record, &view)) return r;
  return ForEachNonResident(view, [&](const std::vector<const std::uint8_t*>& segments) -> ZKRESULT {
    std::vector<RUN> list;
    if (ZKRESULT r = AttributeRuns(volume, segments, &list)) return r;
    for (const RUN& run : list)
      if (run.lcn != LCN_HOLE_READ) runs->emplace_back(run.lcn, run.length);
    return ZK_OK;
  });
}

bool RunsFitAllocation(NTFS_FILESYSTEM* volume, const FILE_VIEW& view) {
  const std::uint64_t clusterBytes = volume->GetBytesPerCluster();
  constexpr ZKRESULT kDoesNotFit = 1;
  return ForEachNonResident(view, [&](const std::vector<const std::uint8_t*>& segments) -> ZKRESULT {
    const auto* first = AsNonResident(segments.front());
    if (first->startingVcn.Get() != 0) return kDoesNotFit;
    const std::uint64_t allocated = first->allocatedSize.Get();
    if (allocated % clusterBytes || first->dataSize.Get() > allocated) return kDoesNotFit;
    if (AsNonResident(segments.back())->lastVcn.Get() + 1 != allocated / clusterBytes) return kDoesNotFit;
    std::vector<RUN> runs;
    if (AttributeRuns(volume, segments, &runs) != ZK_OK) return kDoesNotFit;
    std::uint64_t covered = 0;
    for (const RUN& run : runs) covered += run.length;
    return covered == allocated / clusterBytes ? ZK_OK : kDoesNotFit;
  }) == ZK_OK;
}

ZKRESULT FixBadFileLength(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t type) {
  FILE_VIEW view;
  if (ReadFileView(volume, record, &view) != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::FixBadFileLength->ERROR:\n\tThe attribute %lu for FRS #: %lu was not found.\n", type, record);
    return ERR_NTFS_NO_ATTRIBUTE;
  }
  const std::uint64_t cluster = volume->GetBytesPerCluster();
  bool changed = false;
  bool found = false;
  for (std::size_t b = 0; b < view.buffers.size(); ++b) {
    std::uint8_t* buffer = view.buffers[b].get();
    for (const std::uint8_t* a : view.attributes) {
      if (a < buffer || a >= buffer + volume->GetFrsSize()) continue;
      if (AttributeAt(a)->type != type || !AttributeAt(a)->nonResident || AsNonResident(a)->startingVcn.Get() != 0) continue;
      found = true;
      // The allocation over the whole run list: the last segment's highest VCN.
      std::uint64_t clusters = 0;
      for (const std::uint8_t* s : Segments(view, type, AttributeName(a)))
        clusters = std::max<std::uint64_t>(clusters, AsNonResident(s)->lastVcn.Get() + 1);
      auto* n = const_cast<NONRESIDENT_ATTRIBUTE*>(AsNonResident(a));
      std::uint64_t allocated = n->allocatedSize.Get(), data = n->dataSize.Get(), initialized = n->initializedSize.Get();
      if (allocated % cluster || allocated > clusters * cluster) {
        DbgPrint("Attribute allocated length is wrong!\n");
        allocated = clusters * cluster;
      }
      if (data > allocated) {
        DbgPrint("Attribute file size is wrong!\n");
        data = allocated;
      }
      if (initialized > data) {
        DbgPrint("Attribute valid data length is wrong!\n");
        initialized = data;
      }
      if (allocated != n->allocatedSize.Get() || data != n->dataSize.Get() || initialized != n->initializedSize.Get()) {
        n->allocatedSize = allocated;
        n->dataSize = data;
        n->initializedSize = initialized;
        DbgPrint("NTFS_FILESYSTEM::FixBadFileLength: Writing fix to disk.\n");
        if (volume->WriteFrs(view.numbers[b], buffer)) {
          DbgPrint("NTFS_FILESYSTEM::FixBadFileLength->ERROR: Unable to fix length information for attribute.\n");
          return kWriteFailed;
        }
        changed = true;
      }
    }
  }
  if (!found) {
    DbgPrint("NTFS_FILESYSTEM::FixBadFileLength->ERROR:\n\tThe attribute %lu for FRS #: %lu was not found.\n", type, record);
    return ERR_NTFS_NO_ATTRIBUTE;
  }
  // Nothing that could be changed was wrong: the finding is not fixed.
  if (!changed) return BAD_LENGTHS;
  if (volume->UpdateMftMirror(nullptr)) return kWriteFailed;
  DbgPrint("NTFS_FILESYSTEM::FixBadFileLength: Corrected bad attribute information.\n");
  return ZK_OK;
}

ZKRESULT FixBadIndexInfo(NTFS_FILESYSTEM* volume, std::uint32_t record) {
  FILE_VIEW view;
  if (ZKRESULT r = ReadFileView(volume, record, &view)) return r;
  const std::uint8_t* fileName = FindFirst(view, ATTR_FILE_NAME, -1, nullptr);
  const std::uint8_t* v = nullptr;
  std::uint32_t length = 0;
  if (!fileName || ResidentValue(fileName, &v, &length) != ZK_OK || length < sizeof(FILE_NAME_VALUE))
    return NO_FILE_NAME;
  const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
  if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > length) return NO_FILE_NAME;
  std::vector<std::uint8_t> key(v, v + sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength);
  const std::uint32_t parent = fn->parentRecord.Get();
  NTFS_FRS* directory = nullptr;
  if (ZKRESULT r = volume->OpenFrs(parent, FRS_MODE_READ_IN_USE, &directory)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(directory, 0, kIndexNameI30Length, kIndexNameI30);
  const std::uint8_t* entry = nullptr;
  std::u16string name(fn->nameLength, u'\0');
  for (std::uint32_t i = 0; i < fn->nameLength; ++i) name[i] = zk::LoadLE16(key.data() + sizeof(FILE_NAME_VALUE) + 2 * i);
  if (r == ZK_OK) r = index.FindEntry(fn->nameLength, name.data(), &entry);
  if (r == ZK_OK && !entry) r = ERR_NTFS_NAME_NOT_FOUND;
  if (r == ZK_OK) {
    auto* target = const_cast<std::uint8_t*>(entry) + sizeof(INDEX_ENTRY);
    DbgPrint("NTFS_FILESYSTEM::FixBadIndexInfo: Writing fix for index: FRS# %lu, file: FRS# %lu.\n", parent, record);
    std::memcpy(target, key.data(), 60);
    std::memcpy(target + 62, key.data() + 62, 2);
    const std::uint8_t* base = directory->BaseRecord();
    if (entry >= base && entry < base + volume->GetFrsSize()) {
      DbgPrint("NTFS_FILESYSTEM::FixBadIndexInfo: Write fix in INDEX_ROOT attribute.\n");
      directory->MarkChanged();
    } else {
      DbgPrint("NTFS_FILESYSTEM::FixBadIndexInfo: Write fix in IAB.\n");
      index.MarkCachedBlockChanged();
      if (index.WriteCachedBlock()) r = kWriteFailed;
    }
  }
  if (index.IsOpen()) index.Close();
  const ZKRESULT c = volume->CloseFrs(directory);
  if (r == ZK_OK && c != ZK_OK) r = kWriteFailed;
  if (r == ZK_OK && volume->UpdateMftMirror(nullptr)) r = kWriteFailed;
  return r;
}

namespace {

// An index entry for InsertEntry and DeleteEntry: header and key, without a sub-node VCN.
std::vector<std::uint8_t> EntryOf(std::uint64_t reference, const std::uint8_t* key, std::uint32_t keyLength) {
  const std::uint32_t length = Round8(static_cast<std::uint32_t>(sizeof(INDEX_ENTRY)) + keyLength);
  std::vector<std::uint8_t> e(length, 0);
  zk::StoreLE64(e.data(), reference);
  zk::StoreLE16(e.data() + 8, static_cast<std::uint16_t>(length));
  zk::StoreLE16(e.data() + 10, static_cast<std::uint16_t>(keyLength));
  std::memcpy(e.data() + sizeof(INDEX_ENTRY), key, keyLength);
  return e;
}

std::u16string KeyName(const std::uint8_t* key) {
  const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(key);
  std::u16string name(fn->nameLength, u'\0');
  for (std::uint32_t i = 0; i < fn->nameLength; ++i) name[i] = zk::LoadLE16(key + sizeof(FILE_NAME_VALUE) + 2 * i);
  return name;
}

// The entries of a directory's index that name one record, as the index walk finds them.
struct NAMED_ENTRIES {
  std::uint32_t record = 0;
  std::vector<std::vector<std::uint8_t>> keys;
};

ZKRESULT CollectEntriesOf(const std::uint8_t* p, void* user) {
  auto* found = static_cast<NAMED_ENTRIES*>(user);
  const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
  if (static_cast<std::uint32_t>(e->fileReference.Get()) != found->record) return ZK_OK;
  const std::uint32_t keyLength = e->keyLength.Get();
  if (keyLength < sizeof(FILE_NAME_VALUE) || sizeof(INDEX_ENTRY) + keyLength > e->length.Get()) return ZK_OK;
  const std::uint8_t* key = p + sizeof(INDEX_ENTRY);
  if (sizeof(FILE_NAME_VALUE) + 2u * reinterpret_cast<const FILE_NAME_VALUE*>(key)->nameLength > keyLength) return ZK_OK;
  found->keys.emplace_back(key, key + keyLength);
  return ZK_OK;
}

}  // namespace

ZKRESULT FixIndexEntryName(NTFS_FILESYSTEM* volume, std::uint32_t directory, std::uint32_t record) {
  // The file's own names in this directory.
  FILE_VIEW view;
  if (ZKRESULT r = ReadFileView(volume, record, &view)) return r;
  std::vector<std::vector<std::uint8_t>> names;
  for (const auto& [v, length] : FileNameValues(view)) {
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
    if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > length) continue;
    if (fn->parentRecord.Get() == directory && fn->parentHigh.Get() == 0)
      names.emplace_back(v, v + sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength);
  }
  if (names.empty()) return NOT_IN_PARENT;
  const std::uint64_t reference = record | std::uint64_t{RecordHeader(view.Base())->sequenceNumber.Get()} << 48;

  NTFS_FRS* dir = nullptr;
  if (ZKRESULT r = volume->OpenFrs(directory, FRS_MODE_READ_IN_USE, &dir)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
  NAMED_ENTRIES found;
  found.record = record;
  if (r == ZK_OK) r = index.Walk(CollectEntriesOf, nullptr, &found);
  // Entries of the record under a name it does not have here are stale.
  std::vector<std::vector<std::uint8_t>> stale;
  for (const std::vector<std::uint8_t>& key : found.keys) {
    const std::u16string name = KeyName(key.data());
    bool own = false;
    for (const std::vector<std::uint8_t>& n : names) {
      const std::u16string mine = KeyName(n.data());
      own = own || NtfsCompareNames(static_cast<std::uint32_t>(mine.size()), mine.data(),
                                    static_cast<std::uint32_t>(name.size()), name.data()) == 0;
    }
    if (!own) stale.push_back(key);
  }
  std::int32_t links = 0;
  bool changed = false;
  if (r == ZK_OK && stale.empty()) r = NOT_IN_PARENT;
  // The file's names that are not indexed go in first, the stale entries leave after them: a
  // failure between the two leaves the file reachable.
  for (const std::vector<std::uint8_t>& n : names) {
    if (r != ZK_OK) break;
    const std::u16string mine = KeyName(n.data());
    const std::uint8_t* entry = nullptr;
    if ((r = index.FindEntry(static_cast<std::uint32_t>(mine.size()), mine.data(), &entry))) break;
    if (entry) continue;  // indexed already (or the name belongs to another file here)
    const std::vector<std::uint8_t> e = EntryOf(reference, n.data(), static_cast<std::uint32_t>(n.size()));
    DbgPrint("NTFS_FILESYSTEM::FixBadIndexInfo: Entering file FRS# %lu into index FRS# %lu under its own name.\n",
             record, directory);
    if ((r = index.InsertEntry(e.data(), static_cast<std::uint32_t>(e.size()))) == ZK_OK) ++links;
    changed = true;
  }
  for (const std::vector<std::uint8_t>& key : stale) {
    if (r != ZK_OK) break;
    const std::vector<std::uint8_t> e = EntryOf(reference, key.data(), static_cast<std::uint32_t>(key.size()));
    DbgPrint("NTFS_FILESYSTEM::FixBadIndexInfo: Removing a stale entry of FRS# %lu from index FRS# %lu.\n", record,
             directory);
    if ((r = index.DeleteEntry(e.data(), static_cast<std::uint32_t>(e.size()))) == ZK_OK) --links;
    changed = true;
  }
  if (index.IsOpen()) index.Close();
  const ZKRESULT c = volume->CloseFrs(dir);
  if (r == ZK_OK && c != ZK_OK) r = kWriteFailed;
  // The link count follows the entries.
  if (links != 0) {
    NTFS_FRS* file = nullptr;
    ZKRESULT w = volume->OpenFrs(record, FRS_MODE_READ_IN_USE, &file);
    if (w == ZK_OK) {
      auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(file->BaseRecord());
      h->linkCount = static_cast<std::uint16_t>(std::max<std::int32_t>(0, std::int32_t{h->linkCount.Get()} + links));
      file->MarkChanged();
      w = file->Write();
      if (ZKRESULT cl = volume->CloseFrs(file); w == ZK_OK) w = cl;
    }
    if (r == ZK_OK && w != ZK_OK) r = kWriteFailed;
  }
  if (changed && volume->UpdateMftMirror(nullptr) && r == ZK_OK) r = kWriteFailed;
  return r;
}

ZKRESULT FixBadVolumeBitmap(NTFS_FILESYSTEM* volume, std::uint32_t record, Bitmap* claimed) {
  RUNS runs;
  if (ZKRESULT r = RecordClusters(volume, record, &runs)) return r;
  for (const auto& [s, n] : runs) {
    if (ZKRESULT r = volume->SetClustersUsed(s, n, true)) return r;
    if (claimed) claimed->Set(s, n);
    DbgPrint("NTFS_FILESYSTEM::FixBadVolumeBitmap: Set cluster %lu to cluster %lu as used.\n", s, s + n - 1);
  }
  if (volume->WriteVolumeBitmap()) {
    DbgPrint("NTFS_FILESYSTEM::FixBadVolumeBitmap->ERROR: Unable to fix volume bitmap.\n");
    return kWriteFailed;
  }
  DbgPrint("NTFS_FILESYSTEM::FixBadVolumeBitmap: Wrote fix to volume bitmap.\n");
  return ZK_OK;
}

ZKRESULT FixLostClusters(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last, std::uint32_t option) {
  if (last < first || last >= volume->GetClusterCount()) {
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters: Cluster number combination incorrect\n");
    return kBadOption;
  }
  const std::uint32_t count = last - first + 1;
  if (option == ANSWER_FREE) {
    if (volume->SetClustersUsed(first, count, false) || volume->WriteVolumeBitmap()) {
      DbgPrint("NTFS_FILESYSTEM::FixLostClusters->ERROR: Unable to delete lost clusters from volume bitmap.\n");
      return kWriteFailed;
    }
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters: Deleted lost clusters from volume bitmap.\n");
    return ZK_OK;
  }
  if (option != ANSWER_KEEP_AS_FILE) {
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters->ERROR: Bad fix option for lost clusters.  Fix option: %lu\n", option);
    return kBadOption;
  }
  std::uint32_t record = 0;
  ZKRESULT r = ERR_FILE_EXISTS;
  for (std::uint32_t i = 0; i < 65536 && r == ERR_FILE_EXISTS; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "FILE%.4x.ZKE", i);
    std::u16string path = u"\\";
    for (const char* c = name; *c; ++c) path += static_cast<char16_t>(*c);
    r = volume->CreateNew(path.c_str(), 0x20, false, &record, nullptr);
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters: CreateFile called with file \"%s\". zkRet = %lu\n", name, r);
  }
  if (r != ZK_OK) return r;
  NTFS_FRS* file = nullptr;
  if ((r = volume->OpenFrs(record, FRS_MODE_READ_IN_USE, &file))) return r;
  NTFS_ATTRIBUTE* data = nullptr;
  r = file->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &data);
  if (r == ZK_OK && !data->IsNonResident()) {
    file->CloseAttribute(data);
    const std::uint8_t* attribute = nullptr;
    r = FindAttribute(file->BaseRecord(), volume->GetFrsSize(), ATTR_DATA, 0, nullptr, -1, true, &attribute);
    if (r == ZK_OK) r = file->RemoveAttribute(const_cast<std::uint8_t*>(attribute));
    if (r == ZK_OK) r = file->AddNonResidentAttribute(ATTR_DATA, 0, nullptr);
    if (r == ZK_OK) r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &data);
  }
  if (r == ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters: Adding lost clusters to file's data attribute.\n");
    const std::uint64_t bytes = std::uint64_t{count} * volume->GetBytesPerCluster();
    r = data->AppendRun(first, count);
    if (r == ZK_OK) r = data->SetSizes(bytes, bytes, bytes, true);
    if (r == ZK_OK) r = data->FlushRuns();
  }
  if (data) file->CloseAttribute(data);
  if (r == ZK_OK) {
    file->MarkChanged();
    if (file->Write()) r = kWriteFailed;
  }
  if (r == ZK_OK) r = volume->UpdateIEs(file);
  const ZKRESULT c = volume->CloseFrs(file);
  if (r == ZK_OK && c != ZK_OK) r = kWriteFailed;
  if (r == ZK_OK) r = Flush(volume);
  if (r != ZK_OK) {
    DbgPrint("NTFS_FILESYSTEM::FixLostClusters->ERROR: Unable to write lost clusters to disk.\n");
    return r == kWriteFailed ? r : r;
  }
  DbgPrint("NTFS_FILESYSTEM::FixLostClusters: Wrote lost clusters to disk.\n");
  return ZK_OK;
}

ZKRESULT FixOrphanRecords(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last) {
  if (last < first || last >= volume->GetRecordCount()) return kBadOption;
  ZKRESULT result = ZK_OK;
  for (std::uint32_t record = first; record <= last; ++record) {
    FILE_VIEW view;
    if (ReadFileView(volume, record, &view) != ZK_OK) {
      result = ORPHAN_RECORDS;
      continue;
    }
    // The directory every name of the record gives.
    std::uint32_t parent = 0xFFFFFFFFu;
    bool agree = true;
    for (const std::uint8_t* a : view.attributes) {
      if (AttributeAt(a)->type != ATTR_FILE_NAME || !view.InBase(a)) continue;
      const std::uint8_t* v = nullptr;
      std::uint32_t length = 0;
      if (ResidentValue(a, &v, &length) != ZK_OK || length < sizeof(FILE_NAME_VALUE)) {
        agree = false;
        break;
      }
      const std::uint32_t named = reinterpret_cast<const FILE_NAME_VALUE*>(v)->parentRecord.Get();
      if (parent != 0xFFFFFFFFu && named != parent) agree = false;
      parent = named;
    }
    bool directory = false;
    if (!agree || parent == 0xFFFFFFFFu || parent == record || volume->IsDirectory(parent, &directory) != ZK_OK ||
        !directory) {
      DbgPrint("NTFS_FILESYSTEM::FixOrphanRecords: Frs# %lu names no directory it can be entered into\n", record);
      result = ORPHAN_RECORDS;
      continue;
    }
    // The link count follows the names entered.
    std::vector<std::uint8_t> base(view.Base(), view.Base() + volume->GetFrsSize());
    const std::uint16_t links = RecordHeader(base.data())->linkCount.Get();
    reinterpret_cast<FILE_RECORD_HEADER*>(base.data())->linkCount = std::uint16_t{0};
    if (volume->WriteFrs(record, base.data())) return kWriteFailed;
    if (ZKRESULT r = volume->AddFrsToIndex(record, parent)) {
      DbgPrint("NTFS_FILESYSTEM::FixOrphanRecords: Frs# %lu not entered into Frs# %lu: %lu\n", record, parent, r);
      reinterpret_cast<FILE_RECORD_HEADER*>(base.data())->linkCount = links;
      if (volume->WriteFrs(record, base.data())) return kWriteFailed;
      result = ORPHAN_RECORDS;
      continue;
    }
    DbgPrint("NTFS_FILESYSTEM::FixOrphanRecords: Frs# %lu entered into Frs# %lu\n", record, parent);
  }
  if (ZKRESULT r = Flush(volume)) return r;
  return result;
}

ZKRESULT FixMftMirror(NTFS_FILESYSTEM* volume) {
  NTFS_FRS* mirror = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  ZKRESULT r = volume->OpenFrs(FRS_MFT_MIRROR, FRS_MODE_READ_IN_USE, &mirror);
  if (r == ZK_OK) r = mirror->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &data);
  const std::uint32_t records = r == ZK_OK ? volume->MirroredRecords(data->GetValueSize()) : 0;
  if (data) mirror->CloseAttribute(data);
  if (mirror) volume->CloseFrs(mirror);
  if (r != ZK_OK) return r;
  // $MFT's copies are the ones kept: each must be a whole record, else the mirror may hold the only
  // good copy and nothing is overwritten.
  std::vector<std::uint8_t> buffer(volume->GetFrsSize());
  for (std::uint32_t n = 0; n < records; ++n) {
    if (volume->ReadFrs(n, buffer.data(), false) != ZK_OK || std::memcmp(buffer.data(), "FILE", 4) != 0) {
      DbgPrint("NTFS_FILESYSTEM::FixMftMirror: record %lu of $MFT is not whole; the mirror is left as it is\n", n);
      return MIRROR_DIFFERS;
    }
  }
  if (volume->UpdateMftMirror(nullptr)) return kWriteFailed;
  DbgPrint("NTFS_FILESYSTEM::FixMftMirror: %lu records written to the mirror\n", records);
  return ZK_OK;
}

ZKRESULT FixCrossLinks(NTFS_FILESYSTEM* volume, const std::vector<std::uint32_t>& records, std::uint32_t answer,
                       std::uint32_t keep, Bitmap* claimed, std::uint32_t faulty) {
  if (answer != ANSWER_DELETE_ALL && answer != ANSWER_KEEP_ONE) return kBadOption;
  if (answer == ANSWER_KEEP_ONE && std::find(records.begin(), records.end(), keep) == records.end()) return kBadOption;
  // The order in which records settle their clusters: the volume's own records, the one kept, then
  // the others. Every record after the first keeps the clusters no earlier record holds and gets
  // copies of the others; no file is deleted unless the answer was to delete them all.
  std::vector<std::uint32_t> order, doomed;
  for (std::uint32_t r : records)
    if (IsProtected(volume, r)) order.push_back(r);
  if (answer == ANSWER_KEEP_ONE && !IsProtected(volume, keep)) order.push_back(keep);
  for (std::uint32_t r : records) {
    if (IsProtected(volume, r) || (answer == ANSWER_KEEP_ONE && r == keep)) continue;
    if (answer == ANSWER_KEEP_ONE) {
      order.push_back(r);
      continue;
    }
    // A file is deleted only once no directory names it any more: a record whose entries stay
    // (an index the engine cannot change) is kept and gets copies instead.
    if (ZKRESULT e = volume->DeleteFrsFromIndexes(r)) {
      DbgPrint("NTFS_FILESYSTEM::FixCrossLinkedInfo->WARNING: %d - Unable to delete cross-linked file index entries. Frs# %lu\n",
               e, r);
      order.push_back(r);
    } else {
      doomed.push_back(r);
    }
  }
  // Clusters of every record that stays: never freed.
  RUNS keepClusters;
  for (std::uint32_t r : order) {
    RUNS runs;
    if (ZKRESULT e = RecordClusters(volume, r, &runs)) return e;
    keepClusters.insert(keepClusters.end(), runs.begin(), runs.end());
  }
  keepClusters = Normalise(keepClusters);
  for (std::uint32_t r : doomed) {
    if (ZKRESULT e = DeleteRecord(volume, r, keepClusters, claimed)) {
      DbgPrint("NTFS_FILESYSTEM::FixCrossLinkedInfo->ERROR: %d - Unable to delete cross-linked file. FRS# %lu\n", e, r);
      Flush(volume);
      return e;
    }
  }
  RUNS taken;
  for (std::uint32_t r : order) {
    RUNS runs;
    if (ZKRESULT e = RecordClusters(volume, r, &runs)) return e;
    if (!IsProtected(volume, r)) {
      RUNS shared = Intersect(Normalise(runs), taken);
      // Clusters the record itself holds more than once.
      RUNS sorted = runs;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t k = 1; k < sorted.size(); ++k) {
        const RUNS self = Intersect({sorted[k - 1]}, {sorted[k]});
        shared.insert(shared.end(), self.begin(), self.end());
      }
      shared = Normalise(shared);
      if (!shared.empty()) {
        if (ZKRESULT e = Unshare(volume, r, shared, claimed, r < faulty)) {
          Flush(volume);
          return e;
        }
        if (ZKRESULT e = RecordClusters(volume, r, &runs)) return e;
      }
    }
    runs.insert(runs.end(), taken.begin(), taken.end());
    taken = Normalise(runs);
  }
  return Flush(volume);
}

}  // namespace ntfs_check

// ---- the cross-link search (the preparation of a 501 finding) ----
using ntfs_check::RUNS;

ZKRESULT NTFS_CROSSLINK_ERROR::Prepare() {
  DbgPrint("ntfsFindCrossLinks: Start\n");
  NTFS_FILESYSTEM* volume = Volume();
  if (!volume) return 4;
  RUNS faulty;
  ZKRESULT r = ntfs_check::RecordClusters(volume, record_, &faulty);
  faulty = ntfs_check::Normalise(faulty);
  struct SHARER {
    std::u16string name;
    std::uint32_t record;
    bool fits;
  };
  std::vector<SHARER> sharers;
  std::vector<std::uint8_t> raw(volume->GetFrsSize());
  for (std::uint32_t i = 0; r == ZK_OK && i < volume->GetRecordCount(); ++i) {
    if (volume->ReadFrs(i, raw.data(), true) != ZK_OK) continue;
    if (RecordHeader(raw.data())->baseRecord.Get() != 0) continue;
    ntfs_check::FILE_VIEW view;
    if (ntfs_check::LoadFileView(volume, i, raw.data(), &view) != ZK_OK) continue;
    RUNS runs;
    if (ntfs_check::RecordClusters(volume, i, &runs) != ZK_OK) continue;
    // The faulty record is listed as one of the sharers when it holds a cluster twice or shares one
    // with another record found here.
    if (i != record_ && ntfs_check::Intersect(ntfs_check::Normalise(runs), faulty).empty()) continue;
    DbgPrint("ntfsFindCrossLinks: Frs# %lu cross-linked with Frs# %lu\n", record_, i);
    bool fits = ntfs_check::RunsFitAllocation(volume, view);
    for (const auto& [lcn, length] : runs)
      if (fits && asRead_) {
        const std::uint32_t clear = asRead_->GetNextClear(lcn);
        fits = clear == 0xFFFFFFFFu || clear >= lcn + length;
      }
    sharers.push_back({ntfs_check::RecordName(view), i, fits});
  }
  // The clusters belong to a file whose runs cover exactly what its sizes say, in clusters the
  // volume bitmap marked used; one whose runs reach past its allocation or into free clusters is
  // the one whose run went astray. Those that fit are listed first, so that the file listed first is
  // the likely owner.
  std::stable_partition(sharers.begin(), sharers.end(), [](const SHARER& s) { return s.fits; });
  for (const SHARER& s : sharers) {
    if (r != ZK_OK) break;
    auto* item = new ZKLISTSTRZULONG;
    if (!item || item->Set(s.name.c_str(), s.record) != ZK_OK) {
      delete item;
      r = ERR_OUT_OF_MEMORY;
      break;
    }
    const ZKRESULT added = Parameters()->Add(item);
    if (added != ZK_OK && added != 743) {
      delete item;
      r = added;
    }
  }
  DbgPrint("ntfsFindCrossLinks: End\n");
  return r;
}
