/*
 * Gathers one NTFS file into a FILE_VIEW and resolves names, runs and values from it. Loading runs
 * in two stages: the base record's attributes come first, because the attribute list among them
 * may itself lie in clusters and is read through the half-built view, then the records that list
 * names are read and collected. Attribute pointers handed out point into the view's own buffers,
 * so they last only as long as the view keeps them. The lookups read header fields without checks
 * of their own, relying on the shape check made during collection. For a non-resident value,
 * ReadValue chains Segments, AttributeRuns and ReadRuns.
 */
#include "engine/fs/ntfs/ntfs_check_view.h"

#include <algorithm>
#include <cstring>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace ntfs_check {

namespace {

// A list longer than this is damage: 256 KiB holds thousands of segments.
constexpr std::uint32_t kMaxListBytes = 256u * 1024;

// The header fields the check reads must lie inside the attribute record: the non-resident header
// with its sizes and mapping pairs, the resident header, the name.
ZKRESULT CheckShape(const std::uint8_t* a) {
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
  const std::uint32_t length = h->length.Get();
  // The flag picks which header layout is read below, so a value other than 0 or 1 leaves the form
  // undecided.
  if (h->nonResident > 1) return ERR_NTFS_FORM_FLAG;
  // The name length counts 16-bit units: offset 64 with 4 units ends at 72, so a record of 72
  // bytes passes and one of 71 fails. AttributeName depends on this bound.
  if (h->nameLength && std::uint32_t{h->nameOffset.Get()} + 2u * h->nameLength > length) return ERR_NTFS_ATTRIBUTE_OFFSET;
  if (h->nonResident) {
    // The length is tested first, so the pairs offset is read only from a complete header. An
    // offset equal to the length passes here and is refused in AttributeRuns.
    if (length < sizeof(NONRESIDENT_ATTRIBUTE) || AsNonResident(a)->mappingPairsOffset.Get() > length)
      return ERR_NTFS_ATTRIBUTE_OFFSET;
  } else if (length < sizeof(RESIDENT_ATTRIBUTE)) {
    return ERR_NTFS_ATTRIBUTE_OFFSET;
  }
  return ZK_OK;
}

ZKRESULT CollectAttributes(const std::uint8_t* record, std::uint32_t frsSize, std::vector<const std::uint8_t*>* out) {
  const std::uint8_t* a = nullptr;
  ZKRESULT r = FirstAttribute(record, frsSize, &a);
  // Each step moves forward by at least 16 bytes inside the record, so the walk is bounded.
  while (r == ZK_OK) {
    // The end marker is tested before the shape because it carries no full attribute header.
    if (AttributeAt(a)->type == ATTR_END) break;
    if (ZKRESULT shape = CheckShape(a)) return shape;
    out->push_back(a);
    r = NextAttribute(record, frsSize, &a);
  }
  // Running out of attributes is the normal end of the walk, not an error.
  return r == ERR_NTFS_NOT_FOUND ? ZK_OK : r;
}

}  // namespace

// Compares addresses, so only a pointer taken from this view can match; a copy of the same
// attribute in another buffer does not.
bool FILE_VIEW::InBase(const std::uint8_t* attribute) const {
  const std::uint8_t* b = Base();
  return b && attribute >= b && attribute < b + RecordHeader(b)->bytesAllocated.Get();
}

std::u16string AttributeName(const std::uint8_t* attribute) {
  const auto* h = AttributeAt(attribute);
  std::u16string name(h->nameLength, u'\0');
  for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset.Get() + 2 * i);
  return name;
}

ZKRESULT LoadFileView(NTFS_FILESYSTEM* volume, std::uint32_t record, const std::uint8_t* base, FILE_VIEW* view) {
  const std::uint32_t frsSize = volume->GetFrsSize();
  *view = FILE_VIEW{};
  view->record = record;
  view->buffers.emplace_back(new std::uint8_t[frsSize]);
  view->numbers.push_back(record);
  // The view keeps its own copy since its attribute pointers must outlive the caller's buffer,
  // which in ReadFileView is a local vector.
  std::memcpy(view->buffers[0].get(), base, frsSize);
  const std::uint8_t* b = view->buffers[0].get();
  std::vector<const std::uint8_t*> baseAttributes;
  if (ZKRESULT r = CollectAttributes(b, frsSize, &baseAttributes)) return r;
  // Must be set before the list is read: for a non-resident list, ReadValue finds the list's
  // segments through view->attributes.
  view->attributes = baseAttributes;
  for (const std::uint8_t* a : baseAttributes)
    if (AttributeAt(a)->type == ATTR_ATTRIBUTE_LIST) view->listAttribute = a;
  if (!view->listAttribute) return ZK_OK;

  if (ZKRESULT r = ReadValue(volume, *view, view->listAttribute, kMaxListBytes, &view->listValue)) return r;
  const std::uint8_t* list = view->listValue.data();
  const auto length = static_cast<std::uint32_t>(view->listValue.size());
  if (ZKRESULT r = CheckAttributeList(list, length)) return r;
  const std::uint16_t sequence = RecordHeader(b)->sequenceNumber.Get();
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, length, nullptr); e; e = NextListEntry(list, length, e)) {
    // Several entries can name the same record, so each is loaded once. For record 40, entries
    // naming 40, 57, 57 and 61 load just 57 and 61.
    const std::uint32_t number = e->segmentNumber.Get();
    if (number == record || std::find(view->numbers.begin(), view->numbers.end(), number) != view->numbers.end())
      continue;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[frsSize]);
    // A free extension record contradicts the list that names it, so it gets the extension error;
    // passing ERR_NTFS_RECORD_FREE on would look like a free base record.
    if (ZKRESULT r = volume->ReadFrs(number, buffer.get(), true)) return r == ERR_NTFS_RECORD_FREE ? ERR_NTFS_EXTENSION_HEADER : r;
    const auto* h = RecordHeader(buffer.get());
    // The reference holds the record number in its low 48 bits and the sequence number in the top
    // 16: base record 40 with sequence 3 must appear as 0x0003000000000028.
    if ((h->baseRecord.Get() & 0xFFFFFFFFFFFFull) != record || (h->baseRecord.Get() >> 48) != sequence)
      return ERR_NTFS_EXTENSION_HEADER;
    view->numbers.push_back(number);
    view->buffers.push_back(std::move(buffer));
  }
  for (std::size_t i = 1; i < view->buffers.size(); ++i)
    if (ZKRESULT r = CollectAttributes(view->buffers[i].get(), frsSize, &view->attributes)) return r;
  return ZK_OK;
}

ZKRESULT ReadFileView(NTFS_FILESYSTEM* volume, std::uint32_t record, FILE_VIEW* view) {
  std::vector<std::uint8_t> buffer(volume->GetFrsSize());
  if (ZKRESULT r = volume->ReadFrs(record, buffer.data(), true)) return r;
  // A base record has a zero base reference; an extension record names its base there.
  if (RecordHeader(buffer.data())->baseRecord.Get() != 0) return ERR_NTFS_EXTENSION_AS_BASE;
  return LoadFileView(volume, record, buffer.data(), view);
}

ZKRESULT FileNameValues(const FILE_VIEW& view, std::vector<std::pair<const std::uint8_t*, std::uint32_t>>* values) {
  for (const std::uint8_t* a : view.attributes) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ZKRESULT r = ResidentValue(a, &value, &length)) return r;
    if (length < sizeof(FILE_NAME_VALUE)) return ERR_NTFS_ATTRIBUTE_DATA;
    values->emplace_back(value, length);
  }
  return ZK_OK;
}

const std::uint8_t* FindFirst(const FILE_VIEW& view, std::uint32_t type, std::int32_t nameLength,
                              const char16_t* name) {
  for (const std::uint8_t* a : view.attributes) {
    const auto* h = AttributeAt(a);
    if (h->type != type) continue;
    if (nameLength >= 0 && !AttributeNameMatches(a, nameLength, name)) continue;
    // A later segment is passed over because the value's sizes are taken from the one that starts
    // at VCN 0.
    if (h->nonResident && AsNonResident(a)->startingVcn.Get() != 0) continue;
    return a;
  }
  return nullptr;
}

std::vector<const std::uint8_t*> Segments(const FILE_VIEW& view, std::uint32_t type, const std::u16string& name) {
  std::vector<const std::uint8_t*> out;
  for (const std::uint8_t* a : view.attributes)
    if (AttributeAt(a)->type == type && AttributeAt(a)->nonResident && AttributeName(a) == name) out.push_back(a);
  // View order puts the base record's segments first whatever their VCN, while ReadRuns needs
  // ascending runs.
  std::stable_sort(out.begin(), out.end(), [](const std::uint8_t* x, const std::uint8_t* y) {
    return AsNonResident(x)->startingVcn.Get() < AsNonResident(y)->startingVcn.Get();
  });
  return out;
}

ZKRESULT AttributeRuns(NTFS_FILESYSTEM* volume, const std::vector<const std::uint8_t*>& segments,
                       std::vector<RUN>* runs) {
  runs->clear();
  const RUN_LIMITS limits{volume->GetClusterCount(), volume->GetClusterCount()};
  for (const std::uint8_t* s : segments) {
    const auto* n = AsNonResident(s);
    const std::uint32_t pairs = n->mappingPairsOffset.Get();
    // Keeps the unsigned subtraction below from wrapping and ensures at least one byte of pairs.
    if (pairs >= n->length.Get()) return ERR_NTFS_RUN_LIST_TOO_LONG;
    std::uint64_t end = 0;
    ZKRESULT r = DecodeMappingPairs(s + pairs, n->length.Get() - pairs, n->startingVcn.Get(), limits, &end,
                                    [&](const DECODED_RUN& d) -> ZKRESULT {
                                      runs->push_back(RUN{d.vcn, IsHoleLcn(d.lcn) ? LCN_HOLE_READ : d.lcn, d.length});
                                      return ZK_OK;
                                    });
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

// Makes one pass over the runs, with offset + done as the next byte wanted. The runs must ascend:
// after a gap no later run matches, and the read ends with ERR_NTFS_END_OF_FILE.
ZKRESULT ReadRuns(NTFS_FILESYSTEM* volume, const std::vector<RUN>& runs, std::uint64_t offset, std::uint32_t size,
                  std::uint8_t* buffer) {
  const std::uint32_t cluster = volume->GetBytesPerCluster();
  std::vector<std::uint8_t> piece;
  std::uint64_t done = 0;
  for (const RUN& run : runs) {
    if (done >= size) break;
    const std::uint64_t runStart = run.vcn * cluster;
    const std::uint64_t runEnd = runStart + std::uint64_t{run.length} * cluster;
    const std::uint64_t want = offset + done;
    if (want >= runEnd || want < runStart) continue;
    const std::uint64_t take = std::min<std::uint64_t>(runEnd - want, size - done);
    if (run.lcn == LCN_HOLE_READ) {
      std::memset(buffer + done, 0, take);
    } else {
      // With 4096-byte clusters, want 5000 and take 4000 touch VCNs 1 to 2, so two clusters are
      // read and the copy starts 904 bytes into them. If the run maps VCN 0 to LCN 100, reading
      // starts at LCN 101.
      const std::uint64_t firstVcn = want / cluster;
      const std::uint64_t lastVcn = (want + take - 1) / cluster;
      const auto count = static_cast<std::uint32_t>(lastVcn - firstVcn + 1);
      const auto lcn = static_cast<std::uint32_t>(run.lcn + (firstVcn - run.vcn));
      if (want % cluster == 0 && take % cluster == 0) {
        // Whole clusters go straight into the caller's buffer.
        if (ZKRESULT r = volume->ReadClusters(lcn, count, buffer + done)) return r;
      } else {
        piece.resize(std::size_t{count} * cluster);
        if (ZKRESULT r = volume->ReadClusters(lcn, count, piece.data())) return r;
        std::memcpy(buffer + done, piece.data() + (want - firstVcn * cluster), take);
      }
    }
    done += take;
  }
  // Runs that end early fail the call, though the buffer may already be partly filled.
  return done == size ? ZK_OK : ERR_NTFS_END_OF_FILE;
}

ZKRESULT ReadValue(NTFS_FILESYSTEM* volume, const FILE_VIEW& view, const std::uint8_t* first, std::uint32_t limit,
                   std::vector<std::uint8_t>* value) {
  if (!AttributeAt(first)->nonResident) {
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (ZKRESULT r = ResidentValue(first, &v, &length)) return r;
    value->assign(v, v + length);
    return ZK_OK;
  }
  const std::uint64_t size = AsNonResident(first)->dataSize.Get();
  if (size > limit) return ERR_NTFS_SIZE_TOO_LARGE;
  std::vector<RUN> runs;
  if (ZKRESULT r = AttributeRuns(volume, Segments(view, AttributeAt(first)->type, AttributeName(first)), &runs)) return r;
  // Zero-filled first, so bytes past the initialized size read as zeros: with size 10000 and
  // initialized size 6000, the last 4000 stay zero.
  value->assign(size, 0);
  // Capped at the data size, or a larger initialized size would write past the buffer.
  const std::uint64_t initialized = std::min(size, AsNonResident(first)->initializedSize.Get());
  if (initialized == 0) return ZK_OK;
  return ReadRuns(volume, runs, 0, static_cast<std::uint32_t>(initialized), value->data());
}

}  // namespace ntfs_check
