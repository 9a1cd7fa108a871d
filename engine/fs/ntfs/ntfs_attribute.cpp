/*
 * Implements one open attribute of an NTFS file, from finding its first segment and decoding its
 * runs into an array to transferring bytes and changing its clusters. Open loads the runs of a
 * non-resident attribute; later changes touch the array and mark it, and FlushRuns, also reached
 * from Close, encodes it into file records again. Pairs that outgrow the base record are spread
 * over extension records named by an attribute list, and gathered back once they fit. New records
 * are written before the base record names them, and old ones are freed after it has dropped them.
 */
#include "engine/fs/ntfs/ntfs_attribute.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_allocator.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// Bytes in one page as ReadRestartPage counts them; a page's offset in the attribute is its number
// times this.
constexpr std::uint32_t kRestartPageSize = 4096;

}  // namespace

// The result of Close is dropped here, so a caller that has to know whether changed runs reached
// their record must call Close itself.
NTFS_ATTRIBUTE::~NTFS_ATTRIBUTE() {
  if (flags_ & kOpen) Close();
}

// NAME_ANY matches even while no header is held; any other request needs the header, because the
// name is read from the attribute record.
bool NTFS_ATTRIBUTE::NameEquals(std::int32_t nameLength, const char16_t* name) const {
  if (nameLength == NAME_ANY) return true;
  if (!header_) return false;
  return AttributeNameMatches(header_, nameLength, name);
}

// Looks in the base record first and, when the attribute is not there, follows the attribute list
// to the extension record that holds VCN 0. On success mainHandle_ holds whichever record contains
// header_, and mainRecord_ is its number. A handle still held on failure is let go by the Close
// that Open then makes.
ZKRESULT NTFS_ATTRIBUTE::FindFirstSegment(std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                          std::int32_t id) {
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t frsSize = volume->GetFrsSize();
  if (ZKRESULT r = file_->OpenFrsBuf(file_->RecordNumber(), &mainHandle_)) return r;
  flags_ |= kMainHeld;
  mainRecord_ = file_->RecordNumber();
  ZKRESULT r = FindAttribute(file_->GetFrsBuf(mainHandle_), frsSize, type, nameLength, name, id, true, &header_);
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file_->AttributeList(&listLength);
  // Any answer but ERR_NTFS_NO_ATTRIBUTE is final. Without a list, or for a tolerant file, that
  // one is final too, since there is nowhere else to look.
  if (r != ERR_NTFS_NO_ATTRIBUTE || !list || (file_->Flags() & NTFS_FRS::kTolerant)) return r;
  // Not in the base record: the list names the record that holds the segment starting at VCN 0.
  const ATTRIBUTE_LIST_ENTRY* entry = nullptr;
  if ((r = FindListEntry(list, listLength, type, nameLength, name, id, 0, &entry))) return r;
  // An entry that points back at the base record adds nothing, because that record was just
  // searched. A number with a high part is refused, as only the low part is passed on below.
  if (entry->segmentNumber == file_->RecordNumber() || entry->segmentHigh != 0) return ERR_NTFS_NO_ATTRIBUTE;
  std::int32_t handle = -1;
  // The extension record is opened before the base handle is closed, so an error here leaves
  // mainHandle_ holding something Close can let go of.
  if ((r = file_->OpenExtensionRecord(entry->segmentNumber, entry->segmentSequence, &handle))) return r;
  file_->CloseFrsBuf(mainHandle_);
  mainHandle_ = handle;
  mainRecord_ = entry->segmentNumber;
  // The id from the list entry picks the attribute inside the extension record, which is why the
  // name is not compared a second time.
  return FindAttribute(file_->GetFrsBuf(mainHandle_), frsSize, type, NAME_ANY, nullptr, entry->id, true, &header_);
}

// Binds the handle to a file that is open and in use, finds the first segment and loads the runs
// of a non-resident attribute. A failure after the first checks goes through Close, so the handle
// ends up either fully open or reset. Registration with the file comes after the runs, and magic_
// is set last.
ZKRESULT NTFS_ATTRIBUTE::Open(NTFS_FRS* file, std::uint32_t mode, std::uint32_t type, std::int32_t nameLength,
                              const char16_t* name, std::int32_t id) {
  if (flags_ & kOpen) Close();
  if (!file || !(file->Flags() & NTFS_FRS::kOpen) || !(file->Flags() & NTFS_FRS::kInUse)) return ERR_NTFS_NOT_OPEN;
  file_ = file;
  flags_ = kOpen;
  ZKRESULT r = FindFirstSegment(type, nameLength, name, id);
  if (r == ZK_OK) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(header_);
    type_ = h->type;
    id_ = h->id;
    if (h->nonResident) flags_ |= kNonResident;
    // Unless the caller accepts either form, bit 0 of the mode states the wanted one: set for
    // non-resident, clear for resident. The attribute has been found by then, so a wrong form gets
    // its own error instead of looking like a missing attribute.
    if ((mode & 3) != ATTR_MODE_EITHER) {
      if (h->nonResident && !(mode & 1)) r = ERR_NTFS_NON_RESIDENT;
      if (!h->nonResident && (mode & 1)) r = ERR_NTFS_RESIDENT;
    }
  }
  NTFS_FILESYSTEM* volume = file->Volume();
  const bool isMftData = file->RecordNumber() == FRS_MFT && type_ == ATTR_DATA && header_ &&
                         AttributeAt(header_)->nameLength == 0;
  // For a tolerant file the run array stays empty. LookupVcn then answers ERR_NTFS_NOT_FOUND, and
  // LookupVcnOnDisk has to be used in its place.
  if (r == ZK_OK && IsNonResident() && !(file->Flags() & NTFS_FRS::kTolerant)) {
    // Records of $MFT's own extension segments are read through the runs loaded so far.
    if (isMftData) volume->SetMftData(this);
    r = LoadRuns();
  }
  if (r == ZK_OK) r = file->RegisterAttribute(this);
  if (r != ZK_OK) {
    if (isMftData && volume->GetMftData() == this) volume->SetMftData(nullptr);
    Close();
    return r;
  }
  magic_ = kMagic;
  return ZK_OK;
}

// Answers the result of the flush but tears the handle down whatever that result is, so after a
// failed flush the run changes held in memory are gone. The caller sees the loss only through the
// returned code.
ZKRESULT NTFS_ATTRIBUTE::Close() {
  // A changed run list goes back into its record before the handle lets go of it.
  const ZKRESULT flushed = (flags_ & kRunsChanged) && header_ ? FlushRuns() : ZK_OK;
  if (file_) {
    file_->UnregisterAttribute(this);
    ReleaseSecond();
    if (flags_ & kMainHeld) file_->CloseFrsBuf(mainHandle_);
    NTFS_FILESYSTEM* volume = file_->Volume();
    // The run array is freed next, so the volume must not go on using this handle to find file
    // records.
    if (volume && volume->GetMftData() == this) volume->SetMftData(nullptr);
  }
  zkFreeMemory(runs_);
  magic_ = 0;
  file_ = nullptr;
  mainHandle_ = secondHandle_ = -1;
  header_ = nullptr;
  flags_ = 0;
  runCount_ = runCapacity_ = 0;
  lookupHint_ = 0;
  users_ = 0;
  return flushed;
}

// The second handle keeps one extension record open while LoadRuns or LookupVcnOnDisk looks at a
// later segment. The flag turns a repeated call into a no-op, so callers need not know whether
// anything is held.
void NTFS_ATTRIBUTE::ReleaseSecond() {
  if (flags_ & kSecondHeld) {
    file_->CloseFrsBuf(secondHandle_);
    flags_ &= ~kSecondHeld;
    secondHandle_ = -1;
  }
}

// ---- Sizes and values ----

std::uint64_t NTFS_ATTRIBUTE::GetValueSize() const {
  // A handle without an attribute answers all ones, here and in the two size methods below, so
  // that an empty value can be told from a closed handle.
  if (!header_) return ~std::uint64_t{0};
  if (IsNonResident()) return AsNonResident(header_)->dataSize;
  return AsResident(header_)->valueLength;
}

std::uint64_t NTFS_ATTRIBUTE::GetAllocatedSize() const {
  if (!header_) return ~std::uint64_t{0};
  if (IsNonResident()) return AsNonResident(header_)->allocatedSize;
  // A resident value lives inside its record and has no clusters of its own, so its length stands
  // for the allocated size as well.
  return AsResident(header_)->valueLength;
}

std::uint64_t NTFS_ATTRIBUTE::GetInitializedSize() const {
  if (!header_) return ~std::uint64_t{0};
  if (IsNonResident()) return AsNonResident(header_)->initializedSize;
  // Resident bytes count as written in full; there is no unwritten tail as in a non-resident
  // attribute.
  return AsResident(header_)->valueLength;
}

// The answer points into the record buffer, so it holds only until the record's bytes move or the
// buffer is let go. Null stands for a closed handle, a non-resident attribute, or a value that
// fails the bounds check of ResidentValue; the length is then left as it was.
const std::uint8_t* NTFS_ATTRIBUTE::GetResidentValue(std::uint32_t* length) const {
  if (!header_ || IsNonResident()) return nullptr;
  const std::uint8_t* value = nullptr;
  std::uint32_t n = 0;
  if (ResidentValue(header_, &value, &n) != ZK_OK) return nullptr;
  if (length) *length = n;
  return value;
}

// ---- The run list ----

ZKRESULT NTFS_ATTRIBUTE::AddRunNode(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length) {
  // Capacity starts at 16 and doubles, so the 17th run moves the array to 32 entries. The old
  // block is freed after the copy, which means a failed allocation leaves the existing runs
  // intact.
  if (runCount_ == runCapacity_) {
    const std::uint32_t capacity = runCapacity_ ? runCapacity_ * 2 : 16;
    void* block = nullptr;
    if (zkGetMemory(std::size_t{capacity} * sizeof(NTFS_RUN), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
    if (runs_) std::memcpy(block, runs_, std::size_t{runCount_} * sizeof(NTFS_RUN));
    zkFreeMemory(runs_);
    runs_ = static_cast<NTFS_RUN*>(block);
    runCapacity_ = capacity;
  }
  runs_[runCount_++] = NTFS_RUN{vcn, lcn, length};
  return ZK_OK;
}

// Appends the runs of one segment to the array and sets *nextVcn to the VCN after them. The
// segment must start exactly at expectedVcn, which keeps the array free of gaps and overlaps. Runs
// added before an error stay in the array; LoadRuns throws them away.
ZKRESULT NTFS_ATTRIBUTE::DecodeSegment(const std::uint8_t* segment, std::uint64_t expectedVcn, std::uint64_t* nextVcn) {
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(segment);
  if (!n->nonResident) return ERR_NTFS_RESIDENT;
  const std::uint64_t start = n->startingVcn;
  // Read as a signed number because an attribute without clusters stores -1 here.
  const auto last = static_cast<std::int64_t>(std::uint64_t{n->lastVcn});
  if (start != expectedVcn) return ERR_NTFS_TOO_FEW_CLUSTERS;
  NTFS_FILESYSTEM* volume = file_->Volume();
  const RUN_LIMITS limits{volume->GetAllocationLimit(), volume->GetClusterCount()};
  const std::uint32_t pairs = n->mappingPairsOffset;
  const std::uint32_t length = n->length;
  std::uint64_t end = start;
  ZKRESULT r = DecodeMappingPairs(segment + pairs, length - pairs, start, limits, &end, [this](const DECODED_RUN& run) {
    return AddRunNode(static_cast<std::uint32_t>(run.vcn), run.lcn, run.length);
  });
  if (r != ZK_OK) return r;
  if (last < 0) {
    // An empty attribute: only its first segment may say so, with no runs.
    if (start != 0 || end != 0) return ERR_NTFS_RUN_LIST_TOO_LONG;
  } else if (end != static_cast<std::uint64_t>(last) + 1) {
    // With a last VCN of 9 the runs have to end at VCN 10: an end of 12 means the pairs cover too
    // much, an end of 8 that clusters are missing.
    return end > static_cast<std::uint64_t>(last) + 1 ? ERR_NTFS_RUN_LIST_TOO_LONG : ERR_NTFS_TOO_FEW_CLUSTERS;
  }
  *nextVcn = end;
  return ZK_OK;
}

// Builds the run array from the segment in header_ and then, when the file has an attribute list,
// from each segment that starts where the previous one ended. Extension records are held one at a
// time in the second handle. A list without an entry for the next VCN ends the walk normally. An
// error frees the array and zeroes its counts, so no partial list is left for LookupVcn.
ZKRESULT NTFS_ATTRIBUTE::LoadRuns() {
  // A second load would append the same runs again behind the first copy.
  if (runCount_) return ERR_NTFS_RUNS_LOADED;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  std::uint64_t next = 0;
  ZKRESULT r = DecodeSegment(header_, 0, &next);
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file_->AttributeList(&listLength);
  const std::uint8_t* name = header_ + AttributeAt(header_)->nameOffset;
  const std::uint32_t nameLength = AttributeAt(header_)->nameLength;
  // The name is copied out as char16_t because FindListEntry takes it in that form. The on-disk
  // name length is one byte, so 256 units hold any name.
  char16_t nameCopy[256];
  for (std::uint32_t i = 0; i < nameLength; ++i) nameCopy[i] = zk::LoadLE16(name + 2 * i);
  const std::uint64_t lastVcn = AsNonResident(header_)->lastVcn;
  // A negative last VCN marks an empty attribute, which has no later segment to look for.
  bool more = r == ZK_OK && list && static_cast<std::int64_t>(lastVcn) >= 0;
  while (more) {
    // The segment that continues at `next`: each step covers at least one more cluster, so the
    // walk ends after at most as many steps as the list has entries.
    const ATTRIBUTE_LIST_ENTRY* entry = nullptr;
    // FindListEntry answers the greatest start not above `next`, which need not be `next` itself.
    // With segments at VCN 0 and 100 and `next` at 250, the entry for 100 comes back, its start
    // differs, and the walk stops. Without the second test that segment would be decoded again.
    if (FindListEntry(list, listLength, type_, static_cast<std::int32_t>(nameLength), nameCopy, -1, next, &entry) != ZK_OK ||
        entry->startingVcn != next)
      break;
    const std::uint8_t* segment = nullptr;
    if (entry->segmentNumber == file_->RecordNumber()) {
      r = FindAttribute(file_->BaseRecord(), file_->Volume()->GetFrsSize(), type_, NAME_ANY, nullptr, entry->id, false,
                        &segment);
    } else {
      // The previous extension record is let go first, because the open below overwrites
      // secondHandle_ and its buffer would stay held.
      ReleaseSecond();
      r = file_->OpenExtensionRecord(entry->segmentNumber, entry->segmentSequence, &secondHandle_);
      if (r == ZK_OK) {
        flags_ |= kSecondHeld;
        secondRecord_ = entry->segmentNumber;
        r = FindAttribute(file_->GetFrsBuf(secondHandle_), file_->Volume()->GetFrsSize(), type_, NAME_ANY, nullptr,
                          entry->id, false, &segment);
      }
    }
    // A list entry whose attribute is missing from the record it names means a part of the run
    // list is lost, so it is reported as too few clusters and not as a missing attribute.
    if (r == ERR_NTFS_NO_ATTRIBUTE) r = ERR_NTFS_TOO_FEW_CLUSTERS;
    if (r == ZK_OK) r = DecodeSegment(segment, next, &next);
    more = r == ZK_OK;
  }
  ReleaseSecond();
  if (r != ZK_OK) {
    zkFreeMemory(runs_);
    runCount_ = runCapacity_ = 0;
  }
  return r;
}

// Translates a VCN through the loaded array without reading any record. For a hole *lcn receives
// the marker itself, so callers have to test it with IsHoleLcn before using it as a cluster
// number. clustersLeft includes the asked cluster: VCN 12 in a run of 8 clusters from VCN 10
// leaves 6. The last two outputs may be null.
ZKRESULT NTFS_ATTRIBUTE::LookupVcn(std::uint64_t vcn, std::uint32_t* lcn, std::uint32_t* clustersLeft,
                                   std::uint32_t* runLcn, std::uint32_t* runLength) const {
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  if (runCount_ == 0) return ERR_NTFS_NOT_FOUND;
  const NTFS_RUN& lastRun = runs_[runCount_ - 1];
  // The runs cover the VCNs from 0 on without gaps, so once this test has passed the search below
  // is bound to end on the run that holds the VCN.
  if (vcn >= std::uint64_t{lastRun.vcn} + lastRun.length) return ERR_NTFS_NOT_FOUND;
  // Sequential reads ask for the same run or the next one; others search.
  std::uint32_t i = lookupHint_ < runCount_ ? lookupHint_ : 0;
  auto holds = [&](std::uint32_t k) { return vcn >= runs_[k].vcn && vcn - runs_[k].vcn < runs_[k].length; };
  // The second test steps i to the following run before it looks. If that fails too, the value of
  // i no longer matters, because the search replaces it.
  if (!holds(i) && !(i + 1 < runCount_ && holds(++i))) {
    std::uint32_t lo = 0, hi = runCount_ - 1;
    // Finds the last run whose first VCN is not above the wanted one. Rounding the middle up keeps
    // the loop moving when two candidates are left: with lo 3 and hi 4, mid is 4, so either branch
    // narrows the range. Rounding down would give 3 and could repeat forever.
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo + 1) / 2;
      if (runs_[mid].vcn <= vcn) lo = mid;
      else hi = mid - 1;
    }
    i = lo;
  }
  // Kept for the next call. Truncate and MoveClusters set it back to 0 when they rework the array.
  lookupHint_ = i;
  const NTFS_RUN& run = runs_[i];
  const auto into = static_cast<std::uint32_t>(vcn - run.vcn);
  *lcn = IsHoleLcn(run.lcn) ? run.lcn : run.lcn + into;
  *clustersLeft = run.length - into;
  if (runLcn) *runLcn = run.lcn;
  if (runLength) *runLength = run.length;
  return ZK_OK;
}

// Answers the same question as LookupVcn by decoding the pairs in the record, so it works without
// the loaded array and can also report where the pair sits. It picks the segment that covers the
// VCN and walks its pairs up to the run that holds it. Changes that still wait for FlushRuns are
// not seen here.
ZKRESULT NTFS_ATTRIBUTE::LookupVcnOnDisk(std::uint64_t vcn, DISK_RUN* out) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  const bool tolerant = (file_->Flags() & NTFS_FRS::kTolerant) != 0;
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t bpc = volume->GetBytesPerCluster();
  // A tolerant file skips this test against the size in the header and relies on the pairs alone;
  // it is also kept to its first segment below.
  if (!tolerant && vcn >= GetAllocatedSize() / bpc) return ERR_NTFS_NOT_FOUND;
  const std::uint8_t* segment = header_;
  const auto* first = AsNonResident(header_);
  // The second test is for an empty first segment: its last VCN of -1 reads as the largest
  // unsigned number, so no VCN would compare above it.
  if (vcn > first->lastVcn || static_cast<std::int64_t>(std::uint64_t{first->lastVcn}) < 0) {
    // A later segment: the list entry with the greatest starting VCN not above the VCN names it.
    std::uint32_t listLength = 0;
    const std::uint8_t* list = file_->AttributeList(&listLength);
    if (!list || tolerant) return ERR_NTFS_NOT_FOUND;
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(header_);
    char16_t name[256];
    for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(header_ + h->nameOffset + 2 * i);
    const ATTRIBUTE_LIST_ENTRY* entry = nullptr;
    if (ZKRESULT r = FindListEntry(list, listLength, type_, h->nameLength, name, -1, vcn, &entry)) return r;
    const std::uint8_t* record = nullptr;
    if (entry->segmentNumber == file_->RecordNumber()) {
      record = file_->BaseRecord();
    } else {
      // An extension record may still be held from an earlier lookup, since this method leaves it
      // open on return; Close or the next lookup lets it go.
      ReleaseSecond();
      if (ZKRESULT r = file_->OpenExtensionRecord(entry->segmentNumber, entry->segmentSequence, &secondHandle_))
        return r;
      flags_ |= kSecondHeld;
      secondRecord_ = entry->segmentNumber;
      record = file_->GetFrsBuf(secondHandle_);
    }
    ZKRESULT r = FindAttribute(record, volume->GetFrsSize(), type_, NAME_ANY, nullptr, entry->id, false, &segment);
    if (r == ERR_NTFS_NO_ATTRIBUTE && !(flags_ & kMainHeld)) r = ERR_NTFS_TOO_FEW_CLUSTERS;
    if (r != ZK_OK) return r;
    if (!AttributeAt(segment)->nonResident) return ERR_NTFS_RESIDENT;
  }
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(segment);
  const RUN_LIMITS limits{volume->GetAllocationLimit(), volume->GetClusterCount()};
  constexpr ZKRESULT kFound = 0xFFFFFFFFu;  // ends the walk at the run that holds the VCN
  // A hole has no LCN of its own, so it reports that of the last run on disk before it in this
  // segment, or 0 when there is none. The pairs of a following run count their offset from the
  // same value.
  std::uint32_t runningLcn = 0;
  bool lcnTooLarge = false;
  std::uint64_t end = 0;
  ZKRESULT r = DecodeMappingPairs(
      segment + n->mappingPairsOffset, n->length - n->mappingPairsOffset, n->startingVcn, limits, &end,
      [&](const DECODED_RUN& run) -> ZKRESULT {
        if (vcn < run.vcn || vcn - run.vcn >= run.length) {
          if (!IsHoleLcn(run.lcn)) runningLcn = run.lcn;
          return ZK_OK;
        }
        const auto into = static_cast<std::uint32_t>(vcn - run.vcn);
        const bool hole = run.offsetBytes == 0;
        // A running LCN below zero arrives as LCN_HOLE_MADE although the pair has an offset. The
        // output is filled in all the same, and the error is answered after the walk.
        lcnTooLarge = !hole && run.lcn == LCN_HOLE_MADE;
        out->runLcn = hole ? runningLcn : run.lcn;
        out->lcn = hole ? runningLcn : run.lcn + into;
        out->clustersLeft = run.length - into;
        out->runLength = run.length;
        // Counted from the start of the attribute record, so a caller can find the run's header
        // byte from the segment.
        out->pairPosition = n->mappingPairsOffset + static_cast<std::uint32_t>(run.pairOffset);
        out->offsetBytes = run.offsetBytes;
        return kFound;
      });
  if (r == kFound) return lcnTooLarge ? ERR_NTFS_CLUSTER_TOO_LARGE : ZK_OK;
  if (r != ZK_OK) return r;
  // The chosen segment should cover the VCN, but its end byte came first.
  return ERR_NTFS_TOO_FEW_CLUSTERS;
}

// Looks at runs on disk only; holes and empty runs are passed over. Runs of 10, 20 and 60 clusters
// give a count of 3, shortest 10, longest 60 and average 30, the average being rounded down. When
// there is no such run the answer is ERR_NTFS_NOT_FOUND, which also avoids a division by zero.
ZKRESULT NTFS_ATTRIBUTE::RunStatistics(RUN_STATISTICS* out) const {
  *out = RUN_STATISTICS{};
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < runCount_; ++i) {
    const NTFS_RUN& run = runs_[i];
    if (IsHoleLcn(run.lcn) || run.length == 0) continue;
    // The first run sets the minimum whatever the field held before; without the count test a
    // starting value of zero would win every comparison.
    if (out->count == 0 || run.length < out->shortest) out->shortest = run.length;
    if (run.length > out->longest) out->longest = run.length;
    if (out->count == 0 || run.lcn < out->lowestLcn) out->lowestLcn = run.lcn;
    const std::uint32_t last = run.lcn + run.length - 1;
    if (last > out->highestCluster) out->highestCluster = last;
    total += run.length;
    ++out->count;
  }
  if (out->count == 0) return ERR_NTFS_NOT_FOUND;
  out->averageLength = static_cast<std::uint32_t>(total / out->count);
  return ZK_OK;
}

// Turns a byte offset into a place on disk. With 4096-byte clusters, offset 10000 of a
// non-resident attribute is VCN 2, byte 1808. For a resident one lcn and clustersLeft are 0, and
// the offset counts from the start of the file record that holds the value. An offset equal to the
// size passes the size test, but if it lies right after the last cluster the lookup answers
// ERR_NTFS_NOT_FOUND.
ZKRESULT NTFS_ATTRIBUTE::MapOffset(std::uint64_t offset, std::uint32_t* lcn, std::uint32_t* offsetInCluster,
                                   std::uint32_t* clustersLeft) const {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!NtfsIsBaseRecord(file_->BaseRecord())) return ERR_NTFS_EXTENSION_AS_BASE;
  if (IsNonResident()) {
    if (offset > GetValueSize()) return ERR_NTFS_SEEK;
    const std::uint32_t bpc = file_->Volume()->GetBytesPerCluster();
    if (ZKRESULT r = LookupVcn(offset / bpc, lcn, clustersLeft)) return r;
    if (IsHoleLcn(*lcn)) return ERR_NTFS_IN_HOLE;
    *offsetInCluster = static_cast<std::uint32_t>(offset % bpc);
    return ZK_OK;
  }
  const RESIDENT_ATTRIBUTE* res = AsResident(header_);
  // The sum is formed in 64 bits, so a huge value length from the header cannot wrap around and
  // pass the test.
  if (std::uint64_t{res->valueOffset} + res->valueLength > res->length) return ERR_NTFS_ATTRIBUTE_MISMATCH;
  if (offset > res->valueLength) return ERR_NTFS_SEEK;
  *lcn = 0;
  *clustersLeft = 0;
  *offsetInCluster = static_cast<std::uint32_t>(header_ - file_->GetFrsBuf(mainHandle_)) + res->valueOffset +
                     static_cast<std::uint32_t>(offset);
  return ZK_OK;
}

// ---- Reading ----

ZKRESULT NTFS_ATTRIBUTE::TransferNonResident(std::uint64_t offset, std::uint8_t* data, std::uint32_t count,
                                             bool write) {
  // Callers have already checked the range against the value size; this loop knows only clusters.
  // One turn moves either a part of a cluster or a stretch of whole clusters inside one run. With
  // 4096-byte clusters and a single run, 10000 bytes from offset 1000 go as 3096 bytes, one whole
  // cluster, and 2808 bytes.
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t bpc = volume->GetBytesPerCluster();
  while (count) {
    std::uint32_t lcn = 0, clustersLeft = 0;
    if (ZKRESULT r = LookupVcn(offset / bpc, &lcn, &clustersLeft)) return r;
    // There are no clusters behind a hole to read or fill, so the transfer stops here. Pieces
    // before the hole have been moved by then, and the caller has to treat the buffer or the range
    // as partly done.
    if (IsHoleLcn(lcn)) return ERR_NTFS_IN_HOLE;
    const auto within = static_cast<std::uint32_t>(offset % bpc);
    std::uint32_t done;
    if (within != 0 || count < bpc) {
      // Part of a cluster: through the cache.
      std::uint8_t* cluster = nullptr;
      std::uint32_t slot = 0;
      if (ZKRESULT r = volume->GetCluster(lcn, &cluster, &slot)) return r;
      done = bpc - within < count ? bpc - within : count;
      if (!write) {
        std::memcpy(data, cluster + within, done);
      } else {
        // The new bytes go into the cached cluster, so the bytes around them keep their content
        // when the whole cluster is stored.
        std::memcpy(cluster + within, data, done);
        if (ZKRESULT r = volume->StoreCluster(slot)) return r;
      }
    } else {
      // Whole clusters go straight to or from the disk, one request for the rest of the run.
      const std::uint32_t clusters = count / bpc < clustersLeft ? count / bpc : clustersLeft;
      // The piece ends with the run, because the next run lies elsewhere on the disk and needs a
      // lookup of its own.
      if (ZKRESULT r = write ? volume->WriteClusters(lcn, clusters, data) : volume->ReadClusters(lcn, clusters, data))
        return r;
      done = clusters * bpc;
    }
    data += done;
    offset += done;
    count -= done;
  }
  return ZK_OK;
}

// Delivers the full count or an error; a read across the end of the value is refused and not
// shortened. A resident value is copied from the record buffer, a non-resident one is read through
// its runs. After an error the output buffer may be filled in part.
ZKRESULT NTFS_ATTRIBUTE::Read(std::uint64_t offset, void* buffer, std::uint32_t count) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!IsNonResident()) {
    std::uint32_t length = 0;
    const std::uint8_t* value = GetResidentValue(&length);
    if (!value) return ERR_NTFS_ATTRIBUTE_MISMATCH;
    if (offset > length) return ERR_NTFS_SEEK;
    if (count > length - offset) return ERR_NTFS_END_OF_FILE;
    std::memcpy(out, value + offset, count);
    return ZK_OK;
  }
  const std::uint64_t size = GetValueSize();
  if (offset > size) return ERR_NTFS_SEEK;
  // The test before this one ensures that offset does not exceed size, so the subtraction cannot
  // go below zero.
  if (count > size - offset) return ERR_NTFS_END_OF_FILE;
  // Bytes past the initialized size were never written: they read as zeros, whatever the disk holds.
  const std::uint64_t initialized = GetInitializedSize() < size ? GetInitializedSize() : size;
  std::uint32_t onDisk = count;
  // Take a size of 10000, an initialized size of 6000 and a read of 3000 bytes at 5000: 1000 bytes
  // come from the disk and 2000 are set to zero. A read that starts at or past 6000 leaves onDisk
  // at 0, and the transfer below does nothing.
  if (offset + count > initialized) {
    const std::uint64_t zeroFrom = offset > initialized ? offset : initialized;
    onDisk = static_cast<std::uint32_t>(zeroFrom - offset);
    std::memset(out + onDisk, 0, count - onDisk);
  }
  return TransferNonResident(offset, out, onDisk, false);
}

// Hands out the header for writing only after marking both the buffer and the file as changed, so
// an edit made through it is not lost when the record is let go. The pointer goes stale together
// with header_ when the record's bytes move.
std::uint8_t* NTFS_ATTRIBUTE::ChangeHeader() {
  file_->SetFrsBufDirty(mainHandle_, 1);
  file_->MarkChanged();
  return const_cast<std::uint8_t*>(header_);
}

// Writes inside the present value size; growing is left to AddClusts and SetSizes. A resident
// value can only be replaced whole, from offset 0 and with exactly its own length. For a
// non-resident one the initialized size is raised after the data has been written, so a failure on
// the way leaves the old size in force and the unwritten bytes still read as zeros.
ZKRESULT NTFS_ATTRIBUTE::Write(std::uint64_t offset, const void* buffer, std::uint32_t count) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  if (!IsNonResident()) {
    std::uint32_t length = 0;
    const std::uint8_t* value = GetResidentValue(&length);
    if (!value) return ERR_NTFS_ATTRIBUTE_MISMATCH;
    if (offset != 0 || count != length) return ERR_INVALID_PARAMETER;
    // Only the record buffer changes here; ChangeHeader marks it so that the record is written
    // with the file.
    std::memcpy(const_cast<std::uint8_t*>(value), in, count);
    ChangeHeader();
    flags_ |= kValueChanged;
    return ZK_OK;
  }
  const std::uint64_t size = GetValueSize();
  if (offset > size) return ERR_NTFS_SEEK;
  if (count > size - offset) return ERR_NTFS_END_OF_FILE;
  const std::uint64_t initialized = GetInitializedSize();
  const std::uint64_t end = offset + count;
  if (end > initialized) {
    // The bytes between the initialized size and the write read as zeros: make them so on disk
    // before the initialized size covers them.
    // Holes read as zeros already and are passed over.
    const std::uint32_t bpc = file_->Volume()->GetBytesPerCluster();
    // With an initialized size of 6000, a write at 20000 and one run across both, the loop zeroes
    // the 14000 bytes between them in pieces of 4096, 4096, 4096 and 1712. A write that starts at
    // or below the initialized size has no gap, and the loop is not entered.
    std::uint64_t gap = initialized < offset ? initialized : offset;
    static const std::uint8_t kZeros[4096] = {};
    while (gap < offset) {
      std::uint32_t lcn = 0, clustersLeft = 0;
      if (ZKRESULT r = LookupVcn(gap / bpc, &lcn, &clustersLeft)) return r;
      // The byte after the current run: the VCN of the gap plus the clusters left, which include
      // that VCN's own cluster. Stopping there matters because the next run may be a hole.
      const std::uint64_t runEnd = (gap / bpc + clustersLeft) * std::uint64_t{bpc};
      const std::uint64_t stop = runEnd < offset ? runEnd : offset;
      if (IsHoleLcn(lcn)) {
        gap = stop;
        continue;
      }
      const auto n = static_cast<std::uint32_t>(stop - gap < sizeof(kZeros) ? stop - gap : sizeof(kZeros));
      // One signature serves both directions, hence the const_cast; with `write` set the buffer is
      // the source.
      if (ZKRESULT r = TransferNonResident(gap, const_cast<std::uint8_t*>(kZeros), n, true)) return r;
      gap += n;
    }
  }
  if (ZKRESULT r = TransferNonResident(offset, const_cast<std::uint8_t*>(in), count, true)) return r;
  if (end > initialized) {
    // ChangeHeader is called after the transfers, so the record is marked as changed only when the
    // new size really holds.
    auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(ChangeHeader());
    n->initializedSize = end;
  }
  return ZK_OK;
}

// Writes the first `bits` bits of the map over the start of the attribute; 20 bits take 3 bytes.
// Bytes the map does not have go out as zeros. The attribute has to be large enough beforehand,
// since a non-resident value smaller than the wanted bytes is filled to its own size and the rest
// of the bits are left out without an error.
ZKRESULT NTFS_ATTRIBUTE::WriteBitmap(const Bitmap* map, std::uint32_t bits) {
  if (!header_ || !map) return ERR_NTFS_NOT_OPEN;
  const std::uint32_t wanted = (bits + 7) / 8;
  // A resident value is rewritten whole; neither form grows here.
  const std::uint64_t size = GetValueSize();
  const auto bytes = static_cast<std::uint32_t>(!IsNonResident() || size < wanted ? size : wanted);
  if (bytes == 0) return ZK_OK;
  void* block = nullptr;
  if (zkGetMemory(bytes, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  std::memset(block, 0, bytes);
  const std::uint32_t have = (map->GetValidBits() + 7) / 8;
  // The block may be longer than the map; only the bytes the map has are asked for, and the
  // cleared remainder stays zero.
  ZKRESULT r = map->GetBits(0, block, bytes < have ? bytes : have);
  if (r == ZK_OK) r = Write(0, block, bytes);
  zkFreeMemory(block);
  return r;
}

// ---- Sizes and clusters ----

void NTFS_ATTRIBUTE::RecordBytesMoved(const std::uint8_t* from, const std::uint8_t* end, std::ptrdiff_t delta) {
  // When the bytes between `from` and `end` of a record buffer shift, a header among them shifts
  // with them. A header in another buffer, or before the moved part, lies outside the range and
  // stays, so the test needs no record number.
  if (header_ && header_ >= from && header_ < end) header_ += delta;
}

// Sets the three sizes of a non-resident attribute without touching its clusters. All ones for
// `allocated` or `initialized` asks for the default: the data size rounded up to whole clusters,
// and the data size itself. With 4096-byte clusters a data size of 5000 gives 8192. The allocated
// size goes down only with `force`. A resident attribute accepts nothing but its present length.
ZKRESULT NTFS_ATTRIBUTE::SetSizes(std::uint64_t data, std::uint64_t allocated, std::uint64_t initialized, bool force) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return data == GetValueSize() ? ZK_OK : ERR_NTFS_NON_RESIDENT;
  const std::uint32_t bpc = file_->Volume()->GetBytesPerCluster();
  constexpr std::uint64_t kDefault = ~std::uint64_t{0};
  if (allocated == kDefault) allocated = (data + bpc - 1) / bpc * bpc;
  if (initialized == kDefault) initialized = data;
  // The initialized size must not exceed the data size, so a larger request is cut down and not
  // refused.
  if (initialized > data) initialized = data;
  auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(ChangeHeader());
  n->dataSize = data;
  if (force || allocated > n->allocatedSize) n->allocatedSize = allocated;
  n->initializedSize = initialized;
  // Only the unnamed $DATA stream has its sizes repeated; other types and named streams are
  // finished here.
  if (type_ != ATTR_DATA || AttributeAt(header_)->nameLength != 0) return ZK_OK;
  // The directory entries of the file repeat its sizes in the $FILE_NAME values of its base record.
  std::uint8_t* base = file_->BaseRecord();
  const std::uint32_t frsSize = file_->Volume()->GetFrsSize();
  const std::uint8_t* a = nullptr;
  // Attribute records are sorted by type, so the walk can stop at the first type above $FILE_NAME.
  // The end marker has a larger type and ends it too.
  for (ZKRESULT r = FirstAttribute(base, frsSize, &a); r == ZK_OK && AttributeAt(a)->type <= ATTR_FILE_NAME;
       r = NextAttribute(base, frsSize, &a)) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    // The two 8-byte sizes written below end at 0x38, so a shorter value has no room for them and
    // is passed over.
    if (ResidentValue(a, &value, &length) != ZK_OK || length < 0x38) continue;
    auto* v = const_cast<std::uint8_t*>(value);
    zk::StoreLE64(v + 0x28, n->allocatedSize);
    zk::StoreLE64(v + 0x30, data);
  }
  // Handle 0 is the buffer of the base record. It is marked separately because ChangeHeader marked
  // the record of the first segment, which may be an extension record.
  file_->SetFrsBufDirty(0, 1);
  return ZK_OK;
}

// Puts `count` clusters at the end of the run array and marks them used in the volume's bitmap
// first, so a refused mark leaves the runs as they were. Clusters that continue the last run
// lengthen it: after 8 clusters at LCN 100, a run at 108 is merged. Holes merge with a hole of the
// same marker and do not touch the bitmap. The pairs in the record follow at the next FlushRuns.
ZKRESULT NTFS_ATTRIBUTE::AppendRun(std::uint32_t lcn, std::uint32_t count) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  NTFS_FILESYSTEM* volume = file_->Volume();
  if (!volume->VolumeBitmap()) return ERR_NTFS_NO_BITMAP;
  if (count == 0) return ZK_OK;
  if (!IsHoleLcn(lcn)) {
    if (ZKRESULT r = volume->SetClustersUsed(lcn, count, true)) return r;
  }
  flags_ |= kRunsChanged;
  if (runCount_) {
    NTFS_RUN& last = runs_[runCount_ - 1];
    const bool sameHole = IsHoleLcn(lcn) && last.lcn == lcn;
    const bool continues = !IsHoleLcn(lcn) && !IsHoleLcn(last.lcn) && last.lcn + last.length == lcn;
    if (sameHole || continues) {
      last.length += count;
      return ZK_OK;
    }
    return AddRunNode(last.vcn + last.length, lcn, count);
  }
  return AddRunNode(0, lcn, count);
}

// Asks the volume for free clusters, with the attribute's last runs on disk as a hint, and appends
// what it gets run by run. The sizes in the header stay as they are, so the caller sets them
// through SetSizes. If an append fails in the middle, the runs appended before it remain.
ZKRESULT NTFS_ATTRIBUTE::AddClusts(std::uint32_t count) {
  if (count == 0) {
    DbgPrint("AddClusts [Error] The number of clusters to add to the attribute is 0\n");
    return ERR_INVALID_PARAMETER;
  }
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  NTFS_FILESYSTEM* volume = file_->Volume();
  if (!volume->VolumeBitmap()) return ERR_NTFS_NO_BITMAP;
  ALLOCATION_HINT hint;
  for (std::uint32_t i = runCount_; i-- > 0;) {
    // The last run on disk, the one before it and none after: the attribute grows at its end.
    if (IsHoleLcn(runs_[i].lcn)) continue;
    hint.hint = CLUSTER_RANGE{runs_[i].lcn, runs_[i].length};
    // Looks further back for a second run on disk, again past any holes, so both hints name real
    // clusters.
    for (std::uint32_t k = i; k-- > 0;)
      if (!IsHoleLcn(runs_[k].lcn)) {
        hint.before = CLUSTER_RANGE{runs_[k].lcn, runs_[k].length};
        break;
      }
    break;
  }
  std::vector<CLUSTER_RANGE> found;
  // An attribute with no runs, or with holes only, leaves the hint empty, and null is passed in
  // its place.
  if (ZKRESULT r = volume->AllocateClusterRuns(count, hint.hint.count ? &hint : nullptr, false, &found)) return r;
  for (const CLUSTER_RANGE& run : found)
    if (ZKRESULT r = AppendRun(run.first, run.count)) return r;
  return ZK_OK;
}

// Keeps the first `keep` clusters and gives the others back to the bitmap. Runs of 10 and 20
// clusters cut at 15 become 10 and 5, and the last 15 clusters of the second run are freed.
// Keeping exactly the present number changes nothing; asking for more answers ERR_NTFS_NOT_FOUND.
// The sizes in the header are left to SetSizes.
ZKRESULT NTFS_ATTRIBUTE::Truncate(std::uint32_t keep) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  NTFS_FILESYSTEM* volume = file_->Volume();
  if (!volume->VolumeBitmap()) return ERR_NTFS_NO_BITMAP;
  std::uint32_t i = 0;
  while (i < runCount_ && keep >= runs_[i].vcn + runs_[i].length) ++i;
  if (i == runCount_) return keep == (runCount_ ? runs_[i - 1].vcn + runs_[i - 1].length : 0) ? ZK_OK : ERR_NTFS_NOT_FOUND;
  for (std::uint32_t k = i; k < runCount_; ++k) {
    NTFS_RUN& run = runs_[k];
    // Only the run that holds the cut keeps a front part; the runs after it are freed from their
    // first cluster on.
    const std::uint32_t from = k == i ? keep - run.vcn : 0;
    if (!IsHoleLcn(run.lcn)) {
      if (ZKRESULT r = volume->SetClustersUsed(run.lcn + from, run.length - from, false)) return r;
    }
    run.length = from;
  }
  // A cut at the first cluster of a run leaves that run with length 0, and it is dropped with
  // those behind it, so no empty run stays in the array.
  runCount_ = runs_[i].length ? i + 1 : i;
  lookupHint_ = 0;
  flags_ |= kRunsChanged;
  return ZK_OK;
}

// Moves `count` clusters of this attribute from LCN `from` to LCN `to`: first the data, then the
// bitmap, then the runs. The future run list is built beforehand in `moved`, so the move can be
// refused before anything has changed. The whole source range has to belong to this attribute, and
// the target has to be free except where it overlaps the source.
ZKRESULT NTFS_ATTRIBUTE::MoveClusters(std::uint32_t from, std::uint32_t to, std::uint32_t count) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  NTFS_FILESYSTEM* volume = file_->Volume();
  if (!volume->VolumeBitmap()) return ERR_NTFS_NO_BITMAP;
  if (count == 0 || from == to) return ZK_OK;
  if (std::uint64_t{from} + count > volume->GetClusterCount() || std::uint64_t{to} + count > volume->GetClusterCount())
    return ERR_NTFS_CLUSTER_PAST_END;
  // The runs after the move: every run is cut where it meets the range, the part inside shifted.
  std::uint64_t held = 0;
  std::vector<NTFS_RUN> moved;
  moved.reserve(std::size_t{runCount_} + 2);
  // Pieces arrive in VCN order, so two neighbours can be joined when their LCNs meet as well.
  // Holes are kept apart, as their markers are not places on the disk.
  auto add = [&moved](std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length) {
    if (!length) return;
    NTFS_RUN* last = moved.empty() ? nullptr : &moved.back();
    if (last && !IsHoleLcn(lcn) && !IsHoleLcn(last->lcn) && last->lcn + last->length == lcn) last->length += length;
    else moved.push_back(NTFS_RUN{vcn, lcn, length});
  };
  const std::uint64_t end = std::uint64_t{from} + count;
  for (std::uint32_t i = 0; i < runCount_; ++i) {
    const NTFS_RUN& run = runs_[i];
    const std::uint64_t runEnd = std::uint64_t{run.lcn} + run.length;
    if (IsHoleLcn(run.lcn) || runEnd <= from || run.lcn >= end) {
      add(run.vcn, run.lcn, run.length);
      continue;
    }
    // Take a run of 10 clusters at LCN 100 and a move of 5 clusters from 103 to 200: lo is 103 and
    // hi is 108, which gives 3 clusters at 100, 5 at 200 and 2 at 108. Parts of length 0 are
    // dropped by `add`.
    const std::uint32_t lo = run.lcn > from ? run.lcn : from;
    const auto hi = static_cast<std::uint32_t>(runEnd < end ? runEnd : end);
    add(run.vcn, run.lcn, lo - run.lcn);
    add(run.vcn + (lo - run.lcn), to + (lo - from), hi - lo);
    add(run.vcn + (hi - run.lcn), hi, static_cast<std::uint32_t>(runEnd - hi));
    held += hi - lo;
  }
  // `held` counts the clusters of the range found in this attribute's runs. A smaller sum means
  // that part of the range is free or belongs to something else, and moving it would break its
  // owner.
  if (held != count) return ERR_INVALID_PARAMETER;
  // The new place must be free, apart from the part of the old one it overlaps.
  const Bitmap* map = volume->GetVolumeBitmap();
  // The first turn tests `to` itself, used or not; later turns jump from one used cluster to the
  // next, so a free stretch costs a single step.
  for (std::uint32_t c = to; c < to + count; c = map->GetNextSet(c + 1)) {
    if (c == BITMAP_NONE || c >= to + count) break;
    if (map->IsSet(c) && (c < from || c >= end)) return ERR_INVALID_PARAMETER;
  }

  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  // The copy buffer takes at most 16 MB and no more than the whole move. A budget smaller than one
  // cluster makes the chunk 0, which is answered below as out of memory.
  if (budget > 0x1000000) budget = 0x1000000;
  const std::uint32_t bpc = volume->GetBytesPerCluster();
  std::uint32_t chunk = budget / bpc;
  if (chunk > count) chunk = count;
  // When the target begins inside the source, copying from the front would overwrite clusters not
  // yet read. For 10 clusters from 100 to 104 the pieces go from the high end: 106 to 109 first,
  // then 102 to 105, then 100 and 101.
  const bool backwards = to > from && to < end;
  // A backward piece is kept no longer than the distance of the move, so it does not overlap its
  // own target, and a write cut short leaves the clusters it was read from untouched.
  if (backwards && chunk > to - from) chunk = to - from;
  void* block = nullptr;
  if (chunk == 0 || zkGetMemory(std::size_t{chunk} * bpc, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = ZK_OK;
  for (std::uint32_t done = 0; done < count && r == ZK_OK;) {
    const std::uint32_t n = count - done < chunk ? count - done : chunk;
    const std::uint32_t at = backwards ? count - done - n : done;
    r = volume->ReadClusters(from + at, n, block);
    if (r == ZK_OK) r = volume->WriteClusters(to + at, n, block);
    done += n;
  }
  zkFreeMemory(block);
  if (r != ZK_OK) return r;
  // Only now, with the data in its new place, do the runs and the bitmap follow.
  if (ZKRESULT c = volume->SetClustersUsed(from, count, false)) return c;
  // Marked after the old range has been cleared; in the other order the clusters that belong to
  // both ranges would end up free.
  if (ZKRESULT c = volume->SetClustersUsed(to, count, true)) return c;
  // The array itself is kept and filled again from `moved`. AddRunNode enlarges it when the cuts
  // have produced more runs than before.
  runCount_ = 0;
  lookupHint_ = 0;
  for (const NTFS_RUN& run : moved)
    if (ZKRESULT c = AddRunNode(run.vcn, run.lcn, run.length)) return c;
  flags_ |= kRunsChanged;
  return ZK_OK;
}

namespace {

// Appends the mapping pair of one run, its offset relative to *previous (which follows it). A hole
// read from the disk stays a run without offset; a run whose running LCN went negative keeps an
// explicit offset to -1.
void AppendPair(const NTFS_RUN& run, std::int64_t* previous, std::vector<std::uint8_t>* out) {
  const bool hole = run.lcn == LCN_HOLE_READ;
  const std::int64_t lcn = run.lcn == LCN_HOLE_MADE ? -1 : static_cast<std::int64_t>(run.lcn);
  std::uint32_t size = 0;
  // The encoder answers a static buffer that its next call overwrites, so the bytes are copied out
  // at once.
  const std::uint8_t* bytes = EncodeRunHeader(run.length, hole ? 0 : lcn - *previous, hole, &size);
  out->insert(out->end(), bytes, bytes + size);
  // A hole leaves the base of the next offset where it was: runs at LCN 100, a hole and LCN 150
  // are stored with the offsets 100 and 50.
  if (!hole) *previous = lcn;
}

// One segment of a run list spread over extension records.
struct SEGMENT {
  std::uint64_t vcn = 0;
  // Clusters covered by the pairs, holes included; the segment's last VCN is vcn + clusters - 1.
  std::uint64_t clusters = 0;
  std::vector<std::uint8_t> pairs;  // with the terminating zero
  // Stays 0 while the layout is planned and is filled in when an extension record has been chosen
  // for the segment.
  std::uint32_t record = 0;
};

// The name of an attribute record, as UTF-16 values.
std::u16string AttributeName(const std::uint8_t* attribute) {
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
  std::u16string name(h->nameLength, u'\0');
  for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset + 2 * i);
  return name;
}

// An attribute-list entry naming an attribute record of `record` (sequence `sequence`).
void AppendListEntry(std::vector<std::uint8_t>* list, std::uint32_t type, const std::u16string& name,
                     std::uint64_t vcn, std::uint32_t record, std::uint16_t sequence, std::uint16_t id) {
  // Rounded up to 8 bytes with the tail left zero. Entries lie back to back, and this length is
  // how a walk finds the next one.
  const std::uint32_t length = Round8(static_cast<std::uint32_t>(sizeof(ATTRIBUTE_LIST_ENTRY) + 2 * name.size()));
  const std::size_t at = list->size();
  list->resize(at + length, 0);
  // Taken after the resize, which may move the vector's storage.
  auto* e = reinterpret_cast<ATTRIBUTE_LIST_ENTRY*>(list->data() + at);
  e->type = type;
  e->length = static_cast<std::uint16_t>(length);
  e->nameLength = static_cast<std::uint8_t>(name.size());
  e->nameOffset = static_cast<std::uint8_t>(sizeof(ATTRIBUTE_LIST_ENTRY));
  e->startingVcn = vcn;
  e->segmentNumber = record;
  e->segmentHigh = 0;
  e->segmentSequence = sequence;
  e->id = id;
  for (std::size_t i = 0; i < name.size(); ++i)
    zk::StoreLE16(list->data() + at + sizeof(ATTRIBUTE_LIST_ENTRY) + 2 * i, name[i]);
}

std::u16string EntryName(const ATTRIBUTE_LIST_ENTRY* e) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(e);
  std::u16string name(e->nameLength, u'\0');
  for (std::uint32_t i = 0; i < e->nameLength; ++i) name[i] = zk::LoadLE16(base + e->nameOffset + 2 * i);
  return name;
}

// Whether a list entry (type, name) sorts after the attribute (type, name).
bool SortsAfter(std::uint32_t entryType, const std::u16string& entryName, std::uint32_t type,
                const std::u16string& name) {
  // Type decides first; names are compared only within one type, in the order of NtfsCompareNames.
  // ListWith uses this to place an attribute's entries.
  if (entryType != type) return entryType > type;
  return NtfsCompareNames(static_cast<std::uint32_t>(entryName.size()), entryName.data(),
                          static_cast<std::uint32_t>(name.size()), name.data()) > 0;
}

// The runs from `first` on, packed into segments of at most `room` bytes of mapping pairs (each
// with its end byte) from VCN `vcn`; none when no run is left.
std::vector<SEGMENT> PackSegments(const NTFS_ATTRIBUTE* a, std::uint32_t first, std::uint64_t vcn, std::uint32_t room) {
  std::uint32_t count = 0;
  const NTFS_RUN* runs = a->Runs(&count);
  std::vector<SEGMENT> segments;
  std::int64_t previous = 0;
  for (std::uint32_t i = first; i < count; ++i) {
    if (segments.empty()) segments.push_back(SEGMENT{vcn, 0, {}, 0});
    std::vector<std::uint8_t> pair;
    // Encoding works on a copy of the running LCN, so a pair that turns out not to fit leaves
    // `previous` unspoilt.
    std::int64_t next = previous;
    AppendPair(runs[i], &next, &pair);
    // A run that does not fit, with one byte kept for the end marker, opens a new segment and is
    // encoded again, because the first offset of a segment counts from 0. After a run at LCN 1000,
    // one at 1010 is stored as offset 10, but at the head of a new segment as 1010, which may take
    // more bytes.
    if (segments.back().pairs.size() + pair.size() + 1 > room) {
      segments.push_back(SEGMENT{segments.back().vcn + segments.back().clusters, 0, {}, 0});
      next = 0;
      pair.clear();
      AppendPair(runs[i], &next, &pair);
    }
    segments.back().pairs.insert(segments.back().pairs.end(), pair.begin(), pair.end());
    segments.back().clusters += runs[i].length;
    previous = next;
  }
  for (SEGMENT& g : segments) g.pairs.push_back(0);
  return segments;
}

// An extension record holding one segment of an attribute: the first segment's header (`head`,
// up to its mapping pairs) with the segment's VCNs and pairs; a segment after the first has zero
// sizes.
std::vector<std::uint8_t> SegmentRecord(NTFS_FILESYSTEM* volume, const std::vector<std::uint8_t>& head,
                                        const SEGMENT& g, std::uint16_t sequence, std::uint32_t base,
                                        std::uint16_t baseSequence, bool firstSegment) {
  const std::uint32_t frsSize = volume->GetFrsSize();
  const auto pairsAt = static_cast<std::uint32_t>(head.size());
  std::vector<std::uint8_t> record(frsSize);
  volume->InitFrsHeader(record.data(), FRS_FLAG_IN_USE, g.record);
  auto* rh = reinterpret_cast<FILE_RECORD_HEADER*>(record.data());
  rh->sequenceNumber = sequence;
  // The reference to the base record keeps the sequence number in its top 16 bits and the record
  // number below them.
  rh->baseRecord = (std::uint64_t{baseSequence} << 48) | base;
  // The one attribute in the record takes id 0, so the next free id is 1. The list entries for
  // these segments are written with id 0 to match.
  rh->nextAttributeId = 1;
  const std::uint32_t firstAttribute = rh->firstAttributeOffset;
  const std::uint32_t length = Round8(pairsAt + static_cast<std::uint32_t>(g.pairs.size()));
  std::uint8_t* a = record.data() + firstAttribute;
  std::memcpy(a, head.data(), head.size());
  std::memcpy(a + pairsAt, g.pairs.data(), g.pairs.size());
  auto* w = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(a);
  w->length = length;
  w->id = 0;
  w->startingVcn = g.vcn;
  // A segment of 10 clusters from VCN 20 ends at VCN 29. An empty first segment gives -1, the form
  // DecodeSegment accepts for an attribute without runs.
  w->lastVcn = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.vcn + g.clusters) - 1);
  if (!firstSegment) w->allocatedSize = w->dataSize = w->initializedSize = 0;
  std::memset(a + length, 0xFF, 4);  // the end marker
  // The end marker counts as 8 bytes, although only its first four are set; the others are zero
  // from the fresh buffer.
  rh->bytesInUse = firstAttribute + length + 8;
  return record;
}

// The list of `others` (entries in their order) with `mine` (the entries of one attribute, type
// and name) in their sorted place.
std::vector<std::uint8_t> ListWith(const std::vector<std::uint8_t>& others, const std::vector<std::uint8_t>& mine,
                                   std::uint32_t type, const std::u16string& name) {
  std::vector<std::uint8_t> list;
  list.reserve(others.size() + mine.size());
  // `others` is sorted already, so `mine` goes before the first entry that sorts after it, or to
  // the end when there is none. The flag keeps it from being inserted again at later entries.
  bool placed = false;
  for (std::size_t at = 0; at < others.size();) {
    const auto* e = reinterpret_cast<const ATTRIBUTE_LIST_ENTRY*>(others.data() + at);
    if (!placed && SortsAfter(e->type, EntryName(e), type, name)) {
      list.insert(list.end(), mine.begin(), mine.end());
      placed = true;
    }
    list.insert(list.end(), others.begin() + static_cast<std::ptrdiff_t>(at),
                others.begin() + static_cast<std::ptrdiff_t>(at + e->length));
    at += e->length;
  }
  if (!placed) list.insert(list.end(), mine.begin(), mine.end());
  return list;
}

}  // namespace

namespace {

// Whether a resident attribute of this type may go to an extension record of its own. The format
// keeps $STANDARD_INFORMATION and the list itself in the base record; $FILE_NAME has one attribute
// per name (a move takes every attribute of its type and name); the volume's name and
// information, and an index root that an index edit may hold open, are read from the base record.
bool MovesToAnExtensionRecord(std::uint32_t type) {
  switch (type) {
    case ATTR_STANDARD_INFORMATION:
    case ATTR_ATTRIBUTE_LIST:
    case ATTR_FILE_NAME:
    case ATTR_VOLUME_NAME:
    case ATTR_VOLUME_INFORMATION:
    case ATTR_INDEX_ROOT:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Walks the base record for the longest resident attribute whose type may leave it, passing over
// `except`. The first one wins among equals, and null means there is none. The answer points into
// the record buffer and goes stale as soon as that record changes.
const std::uint8_t* NTFS_FRS::LargestMovableResident(const std::uint8_t* except) const {
  const std::uint32_t frsSize = volume_->GetFrsSize();
  const std::uint8_t* record = pool_[0].buffer;
  const std::uint8_t* best = nullptr;
  const std::uint8_t* a = nullptr;
  for (ZKRESULT w = FirstAttribute(record, frsSize, &a); w == ZK_OK; w = NextAttribute(record, frsSize, &a)) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
    if (h->type == ATTR_END) break;
    if (a == except || h->nonResident || !MovesToAnExtensionRecord(h->type)) continue;
    if (!best || h->length > AttributeAt(best)->length) best = a;
  }
  return best;
}

// Puts an attribute with its new value into an extension record of its own and rewrites the
// attribute list to name it. The attribute may sit in the base record, in another extension
// record, or not exist yet. Room is checked before anything changes. Then the new record is
// written, after it the base record with the new list, and last the old extension record.
ZKRESULT NTFS_FRS::MoveResidentOut(std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                                   const void* value, std::uint32_t length) {
  if (magic_ != kMagic || !(flags_ & kInUse) || nameLength < 0 || nameLength > 255) return ERR_NTFS_NOT_OPEN;
  const std::uint32_t frsSize = volume_->GetFrsSize();
  std::int32_t handle = -1;
  std::uint8_t* old = nullptr;
  ZKRESULT r = FindFirstSegment(type, nameLength, name, &handle, &old);
  // A missing attribute is no error here: the value then becomes a new attribute under the given
  // name.
  if (r != ZK_OK && r != ERR_NTFS_NO_ATTRIBUTE) return r;
  auto letGo = [&] {
    if (handle >= 0) CloseFrsBuf(handle);
    handle = -1;
  };
  if (old && AttributeAt(old)->nonResident) {
    letGo();
    return ERR_NTFS_NON_RESIDENT;
  }
  const bool inBase = old && handle == 0;
  const std::uint32_t oldRecord = old ? pool_[handle].record : record_;
  // An existing attribute keeps the name as it is stored, so the new record and its list entry
  // carry the same spelling.
  const std::u16string exactName = old ? AttributeName(old) : std::u16string(name, name + nameLength);

  // The list without this attribute's entries (one naming every attribute of the base record when
  // the file has none), and with the new record's entry in its sorted place.
  std::vector<std::uint8_t> others;
  if (flags_ & kListLoaded) {
    for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(listValue_, listLength_, nullptr); e;
         e = NextListEntry(listValue_, listLength_, e)) {
      if (e->type == type && EntryName(e) == exactName) continue;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
      others.insert(others.end(), bytes, bytes + e->length);
    }
  } else {
    const std::uint8_t* a = nullptr;
    for (ZKRESULT w = FirstAttribute(BaseRecord(), frsSize, &a); w == ZK_OK; w = NextAttribute(BaseRecord(), frsSize, &a)) {
      const ATTRIBUTE_RECORD_HEADER* ah = AttributeAt(a);
      if (ah->type == ATTR_END) break;
      if (a == old) continue;
      AppendListEntry(&others, ah->type, AttributeName(a), ah->nonResident ? AsNonResident(a)->startingVcn.Get() : 0,
                      record_, SequenceNumber(), ah->id);
    }
  }
  const std::uint16_t baseSequence = SequenceNumber();
  // After 65535 comes 1, so a new record does not carry sequence number 0. The list entry and the
  // record header both use this value and have to agree.
  const auto sequence = static_cast<std::uint16_t>(baseSequence + 1 == 0x10000 ? 1 : baseSequence + 1);
  std::vector<std::uint8_t> mine;
  // The record number 0 is a placeholder: the room check needs the length of the entry now, and
  // the real number is filled in once a record has been allocated.
  AppendListEntry(&mine, type, exactName, 0, 0, sequence, 0);
  const std::size_t listLength = others.size() + mine.size();

  // Room: the base record without the attribute and the old list, with the new list (resident, or
  // in one run of clusters); the new record with the attribute.
  const auto* bh = RecordHeader(BaseRecord());
  std::uint64_t without = bh->bytesInUse;
  if (inBase) without -= AttributeAt(old)->length;
  if (listAttribute_) without -= AttributeAt(listAttribute_)->length;
  const std::uint32_t valueOffset = Round8(sizeof(RESIDENT_ATTRIBUTE) + 2u * static_cast<std::uint32_t>(exactName.size()));
  const std::uint32_t attributeLength = valueOffset + Round8(length);
  std::vector<std::uint8_t> fresh(frsSize);
  volume_->InitFrsHeader(fresh.data(), FRS_FLAG_IN_USE, 0);
  const std::uint32_t firstAttribute = RecordHeader(fresh.data())->firstAttributeOffset;
  const std::uint64_t listRoom =
      std::min<std::uint64_t>(sizeof(RESIDENT_ATTRIBUTE) + Round8(static_cast<std::uint32_t>(listLength)),
                              NonResidentListRoom(static_cast<std::uint32_t>(listLength)));
  const std::uint8_t* stream = nullptr;
  if (without + listRoom > frsSize && firstAttribute + attributeLength + 8 <= frsSize && listLength <= kMaxListLength) {
    // A base record too full for the list: its largest other resident attribute that may live
    // apart goes to a record of its own first. Its move needs the same list (every entry stays,
    // only the record it names changes), so the room it leaves is known now, and the move that
    // follows finds room too.
    stream = LargestMovableResident(old);
    // `old` still counts here, because the other attribute moves out while `old` is in the record.
    // If the list would not fit even then, that move would fail as well, so it is not begun.
    const std::uint64_t withoutStream =
        std::uint64_t{bh->bytesInUse} - (listAttribute_ ? AttributeAt(listAttribute_)->length.Get() : 0u) -
        (stream ? AttributeAt(stream)->length.Get() : 0u);
    if (stream && withoutStream + listRoom > frsSize) stream = nullptr;
  }
  // Nothing has been changed up to this point, so a refusal leaves the file as it was.
  if ((without + listRoom > frsSize && !stream) || firstAttribute + attributeLength + 8 > frsSize ||
      listLength > kMaxListLength) {
    letGo();
    DbgPrint("NTFS_FRS: record %lu has no room for the list that would name an attribute moved out of it\n", record_);
    return ERR_NTFS_ATTRIBUTE_DATA;
  }
  if (stream) {
    const std::uint32_t streamType = AttributeAt(stream)->type;
    const std::u16string streamName = AttributeName(stream);
    const std::uint8_t* bytes = nullptr;
    std::uint32_t bytesLength = 0;
    r = ResidentValue(stream, &bytes, &bytesLength);
    // The value is copied out, since the nested call removes the attribute these bytes belong to.
    const std::vector<std::uint8_t> streamValue(bytes, bytes + (r == ZK_OK ? bytesLength : 0u));
    letGo();
    if (r == ZK_OK)
      r = MoveResidentOut(streamType, static_cast<std::int32_t>(streamName.size()), streamName.data(), streamValue.data(),
                          static_cast<std::uint32_t>(streamValue.size()));
    // With the other attribute gone, the move starts over from the beginning: the pointers and
    // lengths taken above describe a record that has changed, and the file now has a list that
    // names the moved attribute.
    return r == ZK_OK ? MoveResidentOut(type, nameLength, name, value, length) : r;
  }

  // The new record, its bit first.
  std::uint32_t added = 0;
  // Allocating a record may make $MFT grow. Comparing the count at the end shows whether the
  // mirror has to be brought up to date.
  const std::uint32_t recordsBefore = volume_->GetRecordCount();
  if ((r = volume_->AllocateFrs(false, &added)) != ZK_OK) {
    letGo();
    return r;
  }
  if ((r = volume_->WriteMftBitmap()) != ZK_OK) {
    volume_->FreeFrs(added);
    letGo();
    return r;
  }
  volume_->InitFrsHeader(fresh.data(), FRS_FLAG_IN_USE, added);
  auto* fh = reinterpret_cast<FILE_RECORD_HEADER*>(fresh.data());
  fh->sequenceNumber = sequence;
  fh->baseRecord = (std::uint64_t{baseSequence} << 48) | record_;
  fh->nextAttributeId = 1;
  std::uint8_t* a = fresh.data() + firstAttribute;
  auto* v = reinterpret_cast<RESIDENT_ATTRIBUTE*>(a);
  v->type = type;
  v->length = attributeLength;
  v->nameLength = static_cast<std::uint8_t>(exactName.size());
  v->nameOffset = static_cast<std::uint16_t>(sizeof(RESIDENT_ATTRIBUTE));
  v->flags = old ? AttributeAt(old)->flags.Get() : std::uint16_t{0};
  v->id = 0;
  v->valueLength = length;
  v->valueOffset = static_cast<std::uint16_t>(valueOffset);
  for (std::size_t i = 0; i < exactName.size(); ++i) zk::StoreLE16(a + sizeof(RESIDENT_ATTRIBUTE) + 2 * i, exactName[i]);
  if (length) std::memcpy(a + valueOffset, value, length);
  std::memset(a + attributeLength, 0xFF, 4);  // the end marker
  fh->bytesInUse = firstAttribute + attributeLength + 8;
  // The new record is written while nothing names it yet, so on failure it can simply be given
  // back and the file keeps its old layout.
  if ((r = volume_->WriteFrs(added, fresh.data())) != ZK_OK) {
    volume_->FreeFrs(added);
    letGo();
    return r;
  }

  // The attribute leaves its record (its handles let go of it).
  bool emptied = false;
  if (inBase) {
    r = RemoveAttribute(old);
  } else if (old) {
    // Open handles on the attribute point at bytes that are about to be overwritten. The slot is
    // emptied first, then the handle is closed and deleted, so a pointer to it kept elsewhere must
    // not be used after this call.
    for (NTFS_ATTRIBUTE*& h : attributes_) {
      if (!h || !h->HeaderIs(old)) continue;
      NTFS_ATTRIBUTE* open = h;
      h = nullptr;
      open->Close();
      delete open;
    }
    std::uint8_t* record = pool_[handle].buffer;
    auto* rh = reinterpret_cast<FILE_RECORD_HEADER*>(record);
    const std::uint32_t inUse = rh->bytesInUse;
    const std::uint32_t gone = AttributeAt(old)->length;
    std::uint8_t* after = old + gone;
    // The bytes behind the attribute slide down over it and the freed tail is cleared. Handles on
    // other attributes of the record are then told by how much their headers moved.
    std::memmove(old, after, static_cast<std::size_t>(record + inUse - after));
    std::memset(record + inUse - gone, 0, gone);
    RecordBytesMoved(after, record + inUse, -static_cast<std::ptrdiff_t>(gone), nullptr);
    rh->bytesInUse = inUse - gone;
    const std::uint8_t* first = nullptr;
    // With the end marker in first place the record holds nothing more. It loses its in-use flag
    // here, but its number is given back only after the base record has been written.
    emptied = FirstAttribute(record, frsSize, &first) == ZK_OK && AttributeAt(first)->type == ATTR_END;
    if (emptied) rh->flags = static_cast<std::uint16_t>(rh->flags & ~FRS_FLAG_IN_USE);
    pool_[handle].changed = 1;
  }
  // The base record names the new record from now on: written at once.
  for (std::size_t at = 0; at < mine.size();) {
    auto* e = reinterpret_cast<ATTRIBUTE_LIST_ENTRY*>(mine.data() + at);
    e->segmentNumber = added;
    at += e->length;
  }
  const std::vector<std::uint8_t> newList = ListWith(others, mine, type, exactName);
  if (r == ZK_OK) r = ReplaceAttributeList(newList.data(), static_cast<std::uint32_t>(newList.size()));
  if (r == ZK_OK) {
    pool_[0].changed = 1;
    flags_ |= kChanged;
    r = volume_->WriteFrs(record_, BaseRecord());
  }
  if (r == ZK_OK && old && !inBase) {
    // The old record follows the base record to the disk. In the other order, a stop between the
    // two writes would leave the old list naming an attribute that is no longer there.
    r = volume_->WriteFrs(oldRecord, pool_[handle].buffer);
    if (r == ZK_OK && emptied) r = volume_->FreeFrs(oldRecord);
  }
  letGo();
  // $MFT grew for the new record: its record 0 changed, and $MFTMirr follows.
  if (r == ZK_OK && volume_->GetRecordCount() != recordsBefore) r = volume_->UpdateMftMirror(nullptr);
  return r;
}

// Collects the entries of the file's other attributes in their order and the extension records
// that hold segments of this one. A record with several segments is added once for each;
// EmptyOldRecords skips the repeats. Without a list, entries are made up from the attributes of
// the base record, and oldRecords gets nothing. secondInBase may be null; it reports a later
// segment of this attribute inside the base record.
void NTFS_ATTRIBUTE::OtherListEntries(const std::u16string& name, std::vector<std::uint8_t>* others,
                                      std::vector<std::uint32_t>* oldRecords, bool* secondInBase) {
  const std::uint32_t frsSize = file_->Volume()->GetFrsSize();
  const std::uint32_t base = file_->RecordNumber();
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file_->AttributeList(&listLength);
  if (secondInBase) *secondInBase = false;
  if (list) {
    for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e;
         e = NextListEntry(list, listLength, e)) {
      if (e->type == type_ && EntryName(e) == name) {
        if (e->segmentNumber != base) oldRecords->push_back(e->segmentNumber);
        else if (e->startingVcn != 0 && secondInBase) *secondInBase = true;
        continue;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
      others->insert(others->end(), bytes, bytes + e->length);
    }
    return;
  }
  const std::uint8_t* a = nullptr;
  for (ZKRESULT r = FirstAttribute(file_->BaseRecord(), frsSize, &a); r == ZK_OK;
       r = NextAttribute(file_->BaseRecord(), frsSize, &a)) {
    const ATTRIBUTE_RECORD_HEADER* ah = AttributeAt(a);
    if (ah->type == ATTR_END) break;
    if (ah->type == type_ && AttributeName(a) == name) continue;
    AppendListEntry(others, ah->type, AttributeName(a), ah->nonResident ? AsNonResident(a)->startingVcn.Get() : 0,
                    base, file_->SequenceNumber(), ah->id);
  }
}

// Lets go of the record buffers but, unlike Close, keeps the loaded runs, the type and the other
// flags. The base record can then be rebuilt while this handle points into no buffer. Afterwards
// the caller has to open a record, set header_ and register the handle again, as SpreadRuns and
// GatherRuns do.
void NTFS_ATTRIBUTE::Detach() {
  file_->UnregisterAttribute(this);
  ReleaseSecond();
  if (flags_ & kMainHeld) file_->CloseFrsBuf(mainHandle_);
  flags_ &= ~kMainHeld;
  mainHandle_ = -1;
  header_ = nullptr;
}

// Removes one match at a time and searches again from the start, because a removal moves the bytes
// behind it and makes earlier pointers stale. The loop ends when the search no longer answers with
// an attribute.
ZKRESULT NTFS_ATTRIBUTE::RemoveBaseSegments(const std::u16string& name) {
  const std::uint32_t frsSize = file_->Volume()->GetFrsSize();
  for (;;) {
    const std::uint8_t* segment = nullptr;
    if (FindAttribute(file_->BaseRecord(), frsSize, type_, static_cast<std::int32_t>(name.size()), name.data(), -1,
                      false, &segment) != ZK_OK)
      return ZK_OK;
    if (ZKRESULT r = file_->RemoveAttribute(const_cast<std::uint8_t*>(segment))) return r;
  }
}

// Works out how many bytes the base record would use without this attribute's segments and without
// the attribute list. Callers use it to test a new layout before they remove anything.
std::uint64_t NTFS_ATTRIBUTE::BaseBytesWithout(const std::u16string& name) {
  const std::uint32_t frsSize = file_->Volume()->GetFrsSize();
  const std::uint8_t* baseRecord = file_->BaseRecord();
  std::uint64_t inUse = RecordHeader(baseRecord)->bytesInUse;
  const std::uint8_t* a = nullptr;
  for (ZKRESULT r = FirstAttribute(baseRecord, frsSize, &a); r == ZK_OK; r = NextAttribute(baseRecord, frsSize, &a)) {
    const ATTRIBUTE_RECORD_HEADER* ah = AttributeAt(a);
    if (ah->type == ATTR_END) break;
    if ((ah->type == type_ && AttributeName(a) == name) || ah->type == ATTR_ATTRIBUTE_LIST) inUse -= ah->length;
  }
  return inUse;
}

// Encodes the whole array as a single list, with offsets chained from run to run and the end byte
// added. The answer is the number of clusters covered, holes included, from which the callers
// derive the last VCN.
std::uint64_t NTFS_ATTRIBUTE::EncodeRuns(std::vector<std::uint8_t>* pairs) const {
  pairs->clear();
  pairs->reserve(std::size_t{runCount_} * 4 + 1);
  std::int64_t previous = 0;
  std::uint64_t clusters = 0;
  for (std::uint32_t i = 0; i < runCount_; ++i) {
    AppendPair(runs_[i], &previous, pairs);
    clusters += runs_[i].length;
  }
  pairs->push_back(0);
  return clusters;
}

// Writes the run array back into file records and does nothing when it has not changed. A single
// segment in the base record is rewritten in place if its pairs fit. Otherwise the attribute is
// gathered back into the base record or spread over extension records. kRunsChanged is cleared
// only after one of these has succeeded, so a failed flush can be tried again.
ZKRESULT NTFS_ATTRIBUTE::FlushRuns() {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident() || !(flags_ & kRunsChanged)) return ZK_OK;
  NTFS_FILESYSTEM* volume = file_->Volume();
  if (!volume->GetRecordBitmap()) return ERR_NTFS_NO_BITMAP;
  // Does the attribute live in one segment of its base record? Then it is rewritten there when
  // its runs fit; otherwise it is spread over extension records.
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file_->AttributeList(&listLength);
  bool single = mainRecord_ == file_->RecordNumber();
  if (single && list) {
    const std::u16string name = AttributeName(header_);
    std::uint32_t segments = 0;
    for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e;
         e = NextListEntry(list, listLength, e)) {
      if (e->type != type_ || EntryName(e) != name) continue;
      ++segments;
      // One entry elsewhere, or one with a later start, rules out the rewrite in place: that
      // segment would go on describing clusters that the first one now covers too.
      single = single && e->segmentNumber == file_->RecordNumber() && e->startingVcn == 0;
    }
    single = single && segments <= 1;
  }
  if (!single) {
    // Gathering comes first because it gives the extension records and the list back. When it
    // declines without an error, `gathered` is still false and the runs are spread again.
    bool gathered = false;
    const ZKRESULT r = GatherRuns(&gathered);
    return r != ZK_OK || gathered ? r : SpreadRuns();
  }

  std::uint8_t* record = file_->GetFrsBuf(mainHandle_);
  const std::uint32_t frsSize = volume->GetFrsSize();
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const auto* n = AsNonResident(header_);
  const std::uint32_t at = static_cast<std::uint32_t>(header_ - record);
  const std::uint32_t oldLength = n->length;
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  const std::uint32_t inUse = h->bytesInUse;
  // Checked before the unsigned arithmetic below, which would wrap if the header's counts did not
  // fit the record.
  if (inUse > frsSize || at + oldLength > inUse) return ERR_NTFS_ATTRIBUTE_OFFSET;
  // Free bytes plus the attribute's own, less its header part and 8 bytes for rounding the length
  // up. A 1024-byte record with 600 bytes in use, an attribute of 104 and pairs at 64 leaves 456
  // bytes for pairs.
  const std::uint32_t room = frsSize - inUse + oldLength - pairsAt - 8;
  // Encode into a side buffer first: the record changes only when everything fits.
  std::vector<std::uint8_t> pairs;
  const std::uint64_t clusters = EncodeRuns(&pairs);
  if (pairs.size() > room) return SpreadRuns();
  PlaceFirstPairs(pairs, clusters);
  flags_ &= ~kRunsChanged;
  return ZK_OK;
}

// Replaces the pairs of the segment in header_ and resizes its attribute record on the spot. The
// caller must have made sure that the new length fits the record, as nothing is checked here. The
// bytes behind the attribute are moved before the new pairs are written, since a longer list would
// otherwise overwrite the next attribute.
void NTFS_ATTRIBUTE::PlaceFirstPairs(const std::vector<std::uint8_t>& pairs, std::uint64_t clusters) {
  std::uint8_t* record = file_->GetFrsBuf(mainHandle_);
  auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  const auto* n = AsNonResident(header_);
  const auto at = static_cast<std::uint32_t>(header_ - record);
  const std::uint32_t oldLength = n->length;
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  const std::uint32_t inUse = h->bytesInUse;
  const std::uint32_t newLength = Round8(pairsAt + static_cast<std::uint32_t>(pairs.size()));
  // Signed, because the attribute can shrink as well as grow. Pairs of 20 bytes at offset 64 make
  // a length of 88; from an old length of 72 the delta is 16.
  const auto delta = static_cast<std::ptrdiff_t>(newLength) - static_cast<std::ptrdiff_t>(oldLength);
  std::uint8_t* const after = record + at + oldLength;
  std::memmove(after + delta, after, inUse - (at + oldLength));
  file_->RecordBytesMoved(after, record + inUse, delta, this);
  auto* w = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(ChangeHeader());
  // Cleared up to the rounded length, so no bytes of the old pairs remain behind the new end byte.
  std::memset(record + at + pairsAt, 0, newLength - pairsAt);
  std::memcpy(record + at + pairsAt, pairs.data(), pairs.size());
  w->length = newLength;
  w->lastVcn = static_cast<std::uint64_t>(static_cast<std::int64_t>(clusters) - 1);
  h->bytesInUse = static_cast<std::uint32_t>(inUse + delta);
}

// Moves the whole attribute, its first segment included, out of the base record into as many
// extension records as the runs need, and writes a list that names them. The layout and the room
// are worked out first. Then the records are allocated and written, and only after that is the
// base record changed. An error before that point gives the new records back and leaves the base
// record as it was.
ZKRESULT NTFS_ATTRIBUTE::SpreadRuns() {
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t frsSize = volume->GetFrsSize();
  const std::uint32_t base = file_->RecordNumber();
  const std::uint16_t baseSequence = file_->SequenceNumber();
  const std::u16string name = AttributeName(header_);
  // The list has to stay in the base record, because it is what leads to the extension records.
  if (type_ == ATTR_ATTRIBUTE_LIST) return ERR_NTFS_EXTENSION_HEADER;
  if (base == FRS_MFT) {
    // $MFT keeps the runs of its first records in its base record: it is spread by SpreadMftRuns.
    DbgPrint("NTFS_ATTRIBUTE::FlushRuns: %lu runs of record %lu cannot be spread over extension records here\n",
             runCount_, base);
    return ERR_UNSUPPORTED_REQUEST;
  }
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(header_);
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  // The bytes before the pairs are copied to the front of every segment, so this offset has to lie
  // inside the attribute, behind the fixed header and on an 8-byte boundary.
  if (pairsAt < sizeof(NONRESIDENT_ATTRIBUTE) || pairsAt > n->length || pairsAt % 8) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const std::vector<std::uint8_t> head(header_, header_ + pairsAt);

  // The segments: as many runs as a fresh extension record holds, each with its own offsets.
  std::vector<std::uint8_t> fresh(frsSize);
  volume->InitFrsHeader(fresh.data(), FRS_FLAG_IN_USE, 0);
  const std::uint32_t firstAttribute = RecordHeader(fresh.data())->firstAttributeOffset;
  // Leaves at least 8 bytes for pairs and keeps the subtraction below from wrapping.
  if (firstAttribute + 8 + pairsAt + 8 > frsSize) return ERR_NTFS_ATTRIBUTE_OFFSET;
  // With 1024-byte records, a first attribute at 56 and pairs at 64, a segment has 896 bytes for
  // its pairs.
  const std::uint32_t room = frsSize - firstAttribute - 8 - pairsAt;
  std::vector<SEGMENT> segments = PackSegments(this, 0, 0, room);
  // An attribute without runs still needs a first segment to carry its header; its pairs are just
  // the end byte.
  if (segments.empty()) segments.push_back(SEGMENT{0, 0, {0}, 0});

  // The list as it will be: every other entry kept in its order, this attribute's segments in its
  // sorted place. A file without a list gets one naming every attribute of its base record.
  std::vector<std::uint8_t> others;  // entries of the other attributes
  std::vector<std::uint32_t> oldRecords;
  OtherListEntries(name, &others, &oldRecords, nullptr);
  const std::uint32_t entryLength =
      Round8(static_cast<std::uint32_t>(sizeof(ATTRIBUTE_LIST_ENTRY) + 2 * name.size()));
  const std::size_t newListLength = others.size() + segments.size() * entryLength;

  // Room in the base record: without this attribute's segments and the old list, with the new list
  // (resident, or non-resident in one run of clusters when the record cannot hold its value).
  const std::uint64_t inUse = BaseBytesWithout(name);
  if (inUse + std::min<std::uint64_t>(sizeof(RESIDENT_ATTRIBUTE) + Round8(static_cast<std::uint32_t>(newListLength)),
                                      file_->NonResidentListRoom(static_cast<std::uint32_t>(newListLength))) > frsSize) {
    DbgPrint("NTFS_ATTRIBUTE::FlushRuns: the attribute list of record %lu would not fit it; record unchanged\n", base);
    return ERR_UNSUPPORTED_REQUEST;
  }

  // New records for the segments; all of them or none.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (ZKRESULT r = volume->AllocateFrs(false, &segments[i].record)) {
      for (std::size_t k = 0; k < i; ++k) volume->FreeFrs(segments[k].record);
      return r;
    }
  }
  // Their bits reach $MFT's bitmap before any record names them: a cut after the base record was
  // written never leaves records in use whose bits are clear (their clusters would look unnamed).
  if (ZKRESULT r = volume->WriteMftBitmap()) {
    for (const SEGMENT& s : segments) volume->FreeFrs(s.record);
    return r;
  }
  const std::uint16_t sequence = static_cast<std::uint16_t>(baseSequence + 1 == 0 ? 1 : baseSequence + 1);
  std::vector<std::uint8_t> first;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SEGMENT& g = segments[i];
    std::vector<std::uint8_t> record = SegmentRecord(volume, head, g, sequence, base, baseSequence, i == 0);
    if (ZKRESULT r = volume->WriteFrs(g.record, record.data())) {
      for (const SEGMENT& s : segments) volume->FreeFrs(s.record);
      return r;
    }
    // The image of the first segment's record is kept for the handle, which moves to that record
    // at the end.
    if (i == 0) first = std::move(record);
  }

  // The base record: this attribute's segments out, the new list in; written at once so that the
  // disk never names records that are freed below.
  std::vector<std::uint8_t> mine;
  mine.reserve(newListLength - others.size());
  for (const SEGMENT& g : segments) AppendListEntry(&mine, type_, name, g.vcn, g.record, sequence, 0);
  const std::vector<std::uint8_t> newList = ListWith(others, mine, type_, name);
  // header_ is null from here until the handle moves to its new record, so the steps between work
  // from the copies of the name and the header taken above.
  Detach();
  ZKRESULT r = RemoveBaseSegments(name);
  if (r == ZK_OK) r = file_->ReplaceAttributeList(newList.data(), static_cast<std::uint32_t>(newList.size()));
  if (r == ZK_OK) r = volume->WriteFrs(base, file_->BaseRecord());

  if (r == ZK_OK) r = EmptyOldRecords(oldRecords, name);

  // The handle now holds the first segment in its extension record.
  if (r == ZK_OK) r = file_->OpenFrsBuf(segments[0].record, &mainHandle_);
  if (r == ZK_OK) {
    // The record was written from these same bytes, so the buffer now agrees with the disk.
    // header_ follows from the fixed place of the first attribute in a fresh record.
    std::memcpy(file_->GetFrsBuf(mainHandle_), first.data(), frsSize);
    flags_ |= kMainHeld;
    mainRecord_ = segments[0].record;
    header_ = file_->GetFrsBuf(mainHandle_) + firstAttribute;
    file_->MarkChanged();
    flags_ &= ~kRunsChanged;
  }
  // Registered again even after an error, because Detach took the handle off the file. An earlier
  // error is the one answered.
  if (ZKRESULT again = file_->RegisterAttribute(this); r == ZK_OK) r = again;
  return r;
}

// The old extension records of this attribute: emptied of it, and freed when nothing else is left
// in them.
ZKRESULT NTFS_ATTRIBUTE::EmptyOldRecords(const std::vector<std::uint32_t>& oldRecords, const std::u16string& name) {
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t frsSize = volume->GetFrsSize();
  ZKRESULT r = ZK_OK;
  for (std::size_t i = 0; r == ZK_OK && i < oldRecords.size(); ++i) {
    const std::uint32_t old = oldRecords[i];
    bool seen = false;
    // A record that held several segments is listed several times. A second visit would come to a
    // record that has been emptied and perhaps freed already, so repeats are skipped.
    for (std::size_t k = 0; k < i; ++k) seen |= oldRecords[k] == old;
    if (seen) continue;
    std::int32_t handle = -1;
    if ((r = file_->OpenFrsBuf(old, &handle)) != ZK_OK) break;
    std::uint8_t* record = file_->GetFrsBuf(handle);
    // A buffer without the FILE signature has no loaded record in it yet, so the record is read
    // from the disk before it is walked.
    if (std::memcmp(RecordHeader(record)->magic, "FILE", 4) != 0) r = volume->ReadFrs(old, record, true);
    bool othersLeft = false;
    // A turn removes one matching attribute and walks the record again, as the bytes behind it
    // have moved. The last turn finds no match and leaves othersLeft describing what remains.
    while (r == ZK_OK) {
      // This attribute's first record in it (there may be several), and whether anything else is.
      const std::uint8_t* mine = nullptr;
      othersLeft = false;
      const std::uint8_t* a = nullptr;
      for (r = FirstAttribute(record, frsSize, &a); r == ZK_OK; r = NextAttribute(record, frsSize, &a)) {
        const ATTRIBUTE_RECORD_HEADER* ah = AttributeAt(a);
        if (ah->type == ATTR_END) break;
        if (ah->type == type_ && AttributeName(a) == name) {
          if (!mine) mine = a;
        } else {
          othersLeft = true;
        }
      }
      if (r != ZK_OK || !mine) break;
      auto* rh = reinterpret_cast<FILE_RECORD_HEADER*>(record);
      const std::uint32_t length = AttributeAt(mine)->length;
      auto* gone = const_cast<std::uint8_t*>(mine);
      std::uint8_t* from = gone + length;
      const std::uint32_t used = rh->bytesInUse;
      std::memmove(gone, from, static_cast<std::size_t>(record + used - from));
      std::memset(record + used - length, 0, length);
      file_->RecordBytesMoved(from, record + used, -static_cast<std::ptrdiff_t>(length), this);
      rh->bytesInUse = used - length;
    }
    if (r == ZK_OK) {
      // An emptied record goes to the disk marked as not in use before its number is given back.
      // One that still holds another attribute is written and stays allocated.
      if (!othersLeft) {
        auto* rh = reinterpret_cast<FILE_RECORD_HEADER*>(record);
        rh->flags = static_cast<std::uint16_t>(rh->flags & ~FRS_FLAG_IN_USE);
      }
      r = volume->WriteFrs(old, record);
      if (r == ZK_OK && !othersLeft) r = volume->FreeFrs(old);
    }
    // The record has just been written, or the work on it has failed; either way the buffer must
    // not be written again when it is closed.
    file_->SetFrsBufDirty(handle, 0);
    file_->CloseFrsBuf(handle);
  }
  return r;
}

// An attribute whose runs went out into extension records comes back into its base record once
// they fit there again and no other attribute lives outside it: the attribute list goes and the
// extension records are freed. `gathered` stays false (and nothing changes) when that cannot be.
ZKRESULT NTFS_ATTRIBUTE::GatherRuns(bool* gathered) {
  *gathered = false;
  // Runs in two halves: up to Detach only tests and copies are made, and a layout that does not
  // fit returns ZK_OK with `gathered` still false; after it the base record is rebuilt, written,
  // and the extension records are emptied.
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t frsSize = volume->GetFrsSize();
  const std::uint32_t base = file_->RecordNumber();
  if (type_ == ATTR_ATTRIBUTE_LIST || base == FRS_MFT) return ZK_OK;
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file_->AttributeList(&listLength);
  if (!list || !file_->AttributeListRecord()) return ZK_OK;
  const std::u16string name = AttributeName(header_);
  std::vector<std::uint32_t> oldRecords;
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e;
       e = NextListEntry(list, listLength, e)) {
    const bool mine = e->type == type_ && EntryName(e) == name;
    // Segments of any attribute inside the base record do not need the list, so they are no
    // obstacle.
    if (e->segmentNumber == base) continue;
    if (!mine) return ZK_OK;  // another attribute keeps the list
    oldRecords.push_back(e->segmentNumber);
  }
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(header_);
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  if (pairsAt < sizeof(NONRESIDENT_ATTRIBUTE) || pairsAt > n->length || pairsAt % 8) return ERR_NTFS_ATTRIBUTE_OFFSET;
  std::vector<std::uint8_t> pairs;
  const std::uint64_t clusters = EncodeRuns(&pairs);
  const std::uint32_t length = Round8(pairsAt + static_cast<std::uint32_t>(pairs.size()));
  // Room in the base record without the list and without this attribute's segments there.
  const std::uint64_t inUse = BaseBytesWithout(name);
  // Not an error: FlushRuns sees that nothing was gathered and spreads the runs over extension
  // records.
  if (inUse + length > frsSize) return ZK_OK;

  // The first segment's header (sizes, flags, name) goes with the runs into the base record.
  const std::vector<std::uint8_t> head(header_, header_ + pairsAt);
  Detach();
  *gathered = true;
  // `gathered` is already true at this point, since the base record starts to change. After an
  // error from here on, FlushRuns must not go on to SpreadRuns, because header_ is null.
  ZKRESULT r = RemoveBaseSegments(name);
  if (r == ZK_OK) r = file_->RemoveAttributeList();
  std::uint8_t* a = nullptr;
  if (r == ZK_OK)
    r = file_->InsertAttribute(type_, true, static_cast<std::uint32_t>(name.size()), name.data(), length, &a);
  if (r == ZK_OK) {
    // InsertAttribute gave the attribute an id that fits the base record. The copied header brings
    // the id it had in its extension record, so the new one is saved here and put back below.
    const std::uint16_t id = AttributeAt(a)->id;
    std::memcpy(a, head.data(), head.size());
    auto* w = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(a);
    w->length = length;
    w->id = id;
    w->startingVcn = 0;
    w->lastVcn = static_cast<std::uint64_t>(static_cast<std::int64_t>(clusters) - 1);
    std::memcpy(a + pairsAt, pairs.data(), pairs.size());
    // The base record first: the disk never names records that are freed below.
    r = volume->WriteFrs(base, file_->BaseRecord());
  }
  if (r == ZK_OK) r = EmptyOldRecords(oldRecords, name);
  if (r == ZK_OK) r = file_->OpenFrsBuf(base, &mainHandle_);
  if (r == ZK_OK) {
    flags_ |= kMainHeld;
    mainRecord_ = base;
    header_ = a;
    file_->MarkChanged();
    flags_ &= ~kRunsChanged;
  }
  if (ZKRESULT again = file_->RegisterAttribute(this); r == ZK_OK) r = again;
  return r;
}

// Splits the unnamed data of $MFT between record 0 and extension records. Unlike SpreadRuns it
// keeps the first segment in record 0, because the extension records are themselves found through
// those runs. Before record 0 is written, the new records are named by nothing on the disk; after
// it, the old ones are emptied and freed.
ZKRESULT NTFS_ATTRIBUTE::SpreadMftRuns() {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  NTFS_FILESYSTEM* volume = file_->Volume();
  const std::uint32_t frsSize = volume->GetFrsSize();
  const std::uint32_t bpc = volume->GetBytesPerCluster();
  const std::uint32_t base = file_->RecordNumber();
  const std::uint16_t baseSequence = file_->SequenceNumber();
  const std::u16string name = AttributeName(header_);
  if (base != FRS_MFT || type_ != ATTR_DATA || !name.empty() || mainRecord_ != base || !IsNonResident() ||
      frsSize == 0 || bpc == 0)
    return ERR_INVALID_PARAMETER;
  const Bitmap* records = volume->GetRecordBitmap();
  if (!records) return ERR_NTFS_NO_BITMAP;
  if (file_->Flags() & NTFS_FRS::kOwnsList) {
    DbgPrint("NTFS_ATTRIBUTE::SpreadMftRuns: the attribute list of $MFT is not in its record; not rewritten\n");
    return ERR_UNSUPPORTED_REQUEST;
  }
  const NONRESIDENT_ATTRIBUTE* n = AsNonResident(header_);
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  if (pairsAt < sizeof(NONRESIDENT_ATTRIBUTE) || pairsAt > n->length || pairsAt % 8) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const std::vector<std::uint8_t> head(header_, header_ + pairsAt);
  // The first segment stays in its record and keeps its id, so its list entry has to repeat that
  // number.
  const std::uint16_t baseId = AttributeAt(header_)->id;

  // The entries of every other attribute, kept as they are; the records of this attribute's
  // segments outside record 0, freed once record 0 no longer names them.
  std::vector<std::uint8_t> others;
  std::vector<std::uint32_t> oldRecords;
  bool secondInBase = false;
  OtherListEntries(name, &others, &oldRecords, &secondInBase);
  // The rewrite below replaces the first segment only. A second one in the same record would go on
  // describing runs that the new layout places elsewhere.
  if (secondInBase) {
    DbgPrint("NTFS_ATTRIBUTE::SpreadMftRuns: $MFT's record holds a second segment of its data; not rewritten\n");
    return ERR_UNSUPPORTED_REQUEST;
  }

  // The room of a fresh extension record and of record 0 (without this attribute and the list).
  std::vector<std::uint8_t> fresh(frsSize);
  volume->InitFrsHeader(fresh.data(), FRS_FLAG_IN_USE, 0);
  const std::uint32_t firstAttribute = RecordHeader(fresh.data())->firstAttributeOffset;
  if (firstAttribute + 8 + pairsAt + 8 > frsSize) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const std::uint32_t extensionRoom = frsSize - firstAttribute - 8 - pairsAt;
  const std::uint64_t baseFixed = BaseBytesWithout(name);
  const auto entryLength = static_cast<std::uint32_t>(Round8(sizeof(ATTRIBUTE_LIST_ENTRY)));
  // Clusters of $MFT's data that hold records [0, count).
  auto clustersFor = [&](std::uint64_t count) { return (count * frsSize + bpc - 1) / bpc; };

  // The layout: for an assumed number of extension records the list's size is known, record 0
  // takes runs while they fit, the rest fill extension records; the assumption grows until the
  // layout needs no more records than it assumed.
  std::vector<std::uint8_t> basePairs;
  std::uint64_t baseClusters = 0;
  std::vector<SEGMENT> segments;
  // Assuming one extension record, the list has two entries for this attribute, one of them for
  // record 0. If the runs then need two records, the next turn reserves three entries, which
  // leaves less room in record 0 and may push more runs out. The loop ends at the first assumption
  // that holds.
  for (std::size_t assumed = 1;; ++assumed) {
    if (assumed > 256) return ERR_UNSUPPORTED_REQUEST;
    const std::uint64_t listBytes = others.size() + (assumed + 1) * entryLength;
    const std::uint64_t listAttribute = Round8(static_cast<std::uint32_t>(sizeof(RESIDENT_ATTRIBUTE) + listBytes));
    // Record 0 must at least take the list and the attribute's header part with an end byte; the
    // test also keeps baseRoom below from wrapping.
    if (baseFixed + listAttribute + Round8(pairsAt + 1) > frsSize) {
      DbgPrint("NTFS_ATTRIBUTE::SpreadMftRuns: the attribute list of $MFT would not fit its record; not rewritten\n");
      return ERR_UNSUPPORTED_REQUEST;
    }
    const std::uint64_t baseRoom = frsSize - baseFixed - listAttribute;  // for the attribute record
    basePairs.clear();
    baseClusters = 0;
    segments.clear();
    std::int64_t previous = 0;
    std::uint32_t i = 0;
    for (; i < runCount_; ++i) {
      std::vector<std::uint8_t> pair;
      std::int64_t next = previous;
      AppendPair(runs_[i], &next, &pair);
      // Counts the pairs so far, this pair and the end byte, rounded up just as the attribute
      // record's length will be.
      if (Round8(static_cast<std::uint32_t>(pairsAt + basePairs.size() + pair.size() + 1)) > baseRoom) break;
      basePairs.insert(basePairs.end(), pair.begin(), pair.end());
      baseClusters += runs_[i].length;
      previous = next;
    }
    basePairs.push_back(0);
    // Runs from i on leave record 0, and their VCNs continue after the clusters it keeps.
    segments = PackSegments(this, i, baseClusters, extensionRoom);
    // Fewer segments than assumed are fine too, since the list then comes out shorter than the
    // room kept for it.
    if (segments.size() <= assumed) break;
  }

  // The extension records: free records from 16 on that record 0's own runs reach, so that each is
  // found without the list that names it.
  std::uint32_t candidate = kSystemRecords;
  for (SEGMENT& g : segments) {
    const std::uint32_t found = records->GetNextClear(candidate);
    // The clusters up to the end of the candidate record have to be covered by record 0. With
    // 1024-byte records and 4096-byte clusters, record 20 needs (21 * 1024 + 4095) / 4096 = 6
    // clusters. If record 0 names fewer, finding that record would need the very list that leads
    // to it.
    if (found == BITMAP_NONE || found >= volume->GetRecordCount() || clustersFor(std::uint64_t{found} + 1) > baseClusters) {
      DbgPrint("NTFS_ATTRIBUTE::SpreadMftRuns: no free record within the %lu clusters record 0 names; not rewritten\n",
               static_cast<unsigned long>(baseClusters));
      return ERR_UNSUPPORTED_REQUEST;
    }
    g.record = found;
    // The bits are claimed only later, so the search has to step past a chosen record itself or
    // the next segment would get the same one.
    candidate = found + 1;
  }
  // The records below the first candidate have to be reachable through record 0's runs as well,
  // even when no segment was left over.
  if (clustersFor(kSystemRecords) > baseClusters) return ERR_UNSUPPORTED_REQUEST;

  // The new list: every other entry in its order, this attribute's segments in their sorted place.
  const auto sequence = static_cast<std::uint16_t>(baseSequence + 1 == 0x10000 ? 1 : baseSequence + 1);
  std::vector<std::uint8_t> mine;
  // The entry for the first segment names record 0 with its own sequence number and id. The
  // entries that follow carry the sequence of the new records and id 0, as SegmentRecord writes
  // them.
  AppendListEntry(&mine, type_, name, 0, base, baseSequence, baseId);
  for (const SEGMENT& g : segments) AppendListEntry(&mine, type_, name, g.vcn, g.record, sequence, 0);
  const std::vector<std::uint8_t> newList = ListWith(others, mine, type_, name);

  // The new records' bits, then the records themselves: neither is named by record 0 yet.
  for (const SEGMENT& g : segments)
    if (ZKRESULT r = volume->ClaimFrs(g.record)) return r;
  if (!segments.empty())
    if (ZKRESULT r = volume->WriteMftBitmap()) return r;
  for (const SEGMENT& g : segments) {
    // None of these holds the first segment, so their size fields are zero; record 0 keeps the
    // real sizes.
    std::vector<std::uint8_t> record = SegmentRecord(volume, head, g, sequence, base, baseSequence, false);
    if (ZKRESULT r = volume->WriteFrs(g.record, record.data())) return r;
  }

  // Record 0: the old list out, its own runs rewritten in place, the new list in.
  ReleaseSecond();
  ZKRESULT r = ZK_OK;
  if (const std::uint8_t* oldList = file_->AttributeListRecord())
    r = file_->RemoveAttribute(const_cast<std::uint8_t*>(oldList));
  if (r == ZK_OK) {
    std::uint8_t* record = file_->GetFrsBuf(mainHandle_);
    auto* h = reinterpret_cast<FILE_RECORD_HEADER*>(record);
    // The list sorts before $DATA, so removing it has shifted this attribute. Its position is
    // worked out only now for that reason.
    const auto at = static_cast<std::uint32_t>(header_ - record);
    const std::uint32_t oldLength = AttributeAt(header_)->length;
    const std::uint32_t inUse = h->bytesInUse;
    const std::uint32_t newLength = Round8(pairsAt + static_cast<std::uint32_t>(basePairs.size()));
    // PlaceFirstPairs checks nothing itself, so the record's counts are tested once more against
    // the new length before any bytes move.
    if (inUse > frsSize || at + oldLength > inUse || std::uint64_t{inUse} - oldLength + newLength > frsSize) {
      r = ERR_NTFS_ATTRIBUTE_OFFSET;
    } else {
      PlaceFirstPairs(basePairs, baseClusters);
    }
  }
  if (r == ZK_OK) r = file_->ReplaceAttributeList(newList.data(), static_cast<std::uint32_t>(newList.size()));
  // The one write that makes the new layout the volume's; the old records go after it.
  if (r == ZK_OK) r = volume->WriteFrs(base, file_->BaseRecord());
  if (r == ZK_OK) r = EmptyOldRecords(oldRecords, name);
  if (r == ZK_OK) {
    file_->MarkChanged();
    flags_ &= ~kRunsChanged;
  }
  return r;
}

// Leaves the block in the buffer with its fix-ups removed, ready to be walked. A block without the
// INDX signature is refused with ERR_NTFS_INDX_SIGNATURE. After an error the buffer may hold a raw
// block and must not be used.
ZKRESULT NTFS_ATTRIBUTE::ReadIndexBlock(std::uint64_t offset, std::uint32_t size, std::uint8_t* buffer) {
  if (ZKRESULT r = Read(offset, buffer, size)) return r;
  static constexpr PROTECTED_BLOCK_RULE kIndexBlock{{'I', 'N', 'D', 'X'}, 40, 40, ERR_NTFS_INDX_SIGNATURE};
  return CheckAndRemoveFixups(buffer, size, kIndexBlock);
}

// The fix-ups go into a copy, so the caller's buffer keeps the form ReadIndexBlock gave it and can
// be edited and written again. The size has to be a whole number of sectors, because the fix-ups
// are applied sector by sector.
ZKRESULT NTFS_ATTRIBUTE::WriteIndexBlock(std::uint64_t offset, std::uint32_t size, const std::uint8_t* buffer) {
  if (size < kSectorSize || size % kSectorSize) return ERR_INVALID_PARAMETER;
  // The header is checked before the copy is touched, as the place of the update sequence is read
  // from it just below.
  if (ZKRESULT r = CheckUpdateSequenceHeader(buffer, size, 40, 40)) return r;
  std::vector<std::uint8_t> copy(buffer, buffer + size);
  // Bytes 4 and 5 hold the offset of the update sequence array, low byte first.
  const std::uint16_t usa = static_cast<std::uint16_t>(copy[4] | copy[5] << 8);
  ApplyUpdateSequence(copy.data(), copy.data() + usa, size / kSectorSize);
  return Write(offset, copy.data(), size);
}

// Pages are counted from the start of the attribute, so page 1 begins at byte 4096. As with index
// blocks, the fix-ups are removed in the caller's buffer, which has to hold a full page.
ZKRESULT NTFS_ATTRIBUTE::ReadRestartPage(std::uint32_t page, std::uint8_t* buffer) {
  if (ZKRESULT r = Read(std::uint64_t{page} * kRestartPageSize, buffer, kRestartPageSize)) return r;
  static constexpr PROTECTED_BLOCK_RULE kRestart{{'R', 'S', 'T', 'R'}, 30, 30, ERR_NTFS_RSTR_SIGNATURE};
  return CheckAndRemoveFixups(buffer, kRestartPageSize, kRestart);
}
