// ntfsCheck: the six passes over one NTFS volume. Findings go to the engine's error manager; a
// repairable one is an NTFS_ERROR that the user interface may repair while it is logged, after which
// the record is walked again. Every walk over on-disk structures is bounded by the record, block or
// value that holds it, and by the record count or the tree depth.
#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_check_upcase.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/legal_ops.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_check_view.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

using namespace ntfs;
using namespace ntfs_check;

namespace {

// Compares what an NTFS volume's file records claim with what its bitmaps and directory indexes
// say. Run opens the volume and calls the passes in a fixed order, because they share maps: pass 1
// builds them, passes 2 and 3 clear claimed_ as records claim clusters, and pass 4 reports what is
// still set. Pass 5 clears unreached_ as index entries name records, and pass 6 reports the rest.
// Findings leave through the Log helpers or LogRepairable; a non-zero return ends the check, while
// zero lets it go on.
constexpr const char* kRoutine = "NTFS Check";
// The bitmap searches here are tested against this value for "nothing found", and mirrorDiffers_
// uses it for "no record". INDEX_WALK::notInParent starts with the same value written out and is
// compared with kNone, so the two must stay equal.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kLogPage = 4096;
// One two-byte entry for each of the 65536 UTF-16 code units.
constexpr std::uint32_t kUpcaseBytes = 131072;
// Message ids of the progress texts.
constexpr std::uint32_t kTextSystemFiles = 436;
constexpr std::uint32_t kTextUserFiles = 437;
constexpr std::uint32_t kTextLostClusters = 435;
constexpr std::uint32_t kTextIndexes = 434;
constexpr std::uint32_t kTextConnectivity = 314;

// The types the record walk refuses in non-resident form.
bool MustBeResident(std::uint32_t type) {
  return type == ATTR_FILE_NAME || type == ATTR_STANDARD_INFORMATION || type == ATTR_INDEX_ROOT;
}

// Run refuses a partition whose type byte is not in this list, even when the volume opened as
// NTFS.
bool IsNtfsTypeByte(std::uint8_t t) {
  switch (t) {
    case 0x07: case 0x01: case 0x04: case 0x06: case 0x17: case 0x11: case 0x14: case 0x16: case 0x87: case 0x86:
      return true;
    default:
      return false;
  }
}

// The expected names of the reserved records on volumes of version 3 and later (record 9 is $Quota
// below version 3, record 11 unnamed there).
const char16_t* SystemName(std::uint32_t n, std::uint32_t major) {
  static const char16_t* const kNames[] = {u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                                           u"$Bitmap", u"$Boot",    u"$BadClus", u"$Secure", u"$UpCase",  u"$Extend"};
  if (n == 9 && major < 3) return u"$Quota";
  // The table would give a name for record 11 below version 3 as well; CheckSystemRecord keeps
  // that from mattering, because its name limit is 10 there and it returns before asking.
  return n < 12 ? kNames[n] : nullptr;
}

// Rounds a bit count up to whole 64-bit words, the unit in which the record and volume bitmaps are
// sized: 64 stays 64, 100 becomes (100 + 63) & ~63 = 128, and 0 stays 0.
std::uint32_t Round64Bits(std::uint64_t n) { return static_cast<std::uint32_t>((n + 63) & ~std::uint64_t{63}); }

// What the cluster walk of one record found.
struct WALK {
  // Keeps the first fault only, since later ones do not overwrite it; the order of the tests in
  // Walk therefore decides what is filed and whether it can be repaired. The tests for "no fault
  // yet" rely on ZK_OK being zero.
  ZKRESULT fault = ZK_OK;
  std::uint32_t attribute = 0;  // type of the attribute walked when the fault arose
  // Counts the clusters of real runs, those in conflict included. Holes and runs past the end of
  // the volume add nothing.
  std::uint64_t clusters = 0;
  std::uint64_t slack = 0;
  bool conflict = false;        // a run met clusters not free to claim
  bool crossLink = false;       // ... and one of them is used in the volume bitmap
};

// What the index pass needs of a file record, taken while the user-record pass has it in hand, so
// that the index pass does not read it again.
struct NAME_SUMMARY {
  // The states decide how CheckEntry treats a name: kNonResident and kNotIndexed end the entry's
  // check with an error, kNoValue is passed over, and kNameOutside still supplies flags and
  // creation time but cannot match the entry's name.
  static constexpr std::uint8_t kFull = 0;
  static constexpr std::uint8_t kNonResident = 1;
  static constexpr std::uint8_t kNotIndexed = 2;
  static constexpr std::uint8_t kNoValue = 3;      // a value too short for its fields
  static constexpr std::uint8_t kNameOutside = 4;  // fields read, the name runs past the value
  std::uint8_t state = kNoValue;
  // The whole 64-bit file reference, sequence number included, so that it can be compared with the
  // parent in an index entry in one step.
  std::uint64_t parent = 0;
  std::uint64_t created = 0;
  std::uint32_t flags = 0;
  // An index into SUMMARY_POOL::chars rather than a pointer, because the vector moves its contents
  // as it grows.
  std::uint32_t nameAt = 0;
  std::uint16_t nameLength = 0;
};
// One file record reduced to what CheckEntry asks about. The names lie in the pool as one stretch,
// from firstName for names elements, which holds because Summarise appends all names of a record
// before it is called for the next one.
struct RECORD_SUMMARY {
  // Stays false for records that were free, unreadable or extensions in pass 3; CheckEntry reads
  // such a record itself.
  bool known = false;
  bool hasData = false;      // an unnamed $DATA
  bool hasRoot = false;      // an "$I30" index root
  // Keeps CheckEntry from reporting a missing name when the name may lie in a record other than
  // the base.
  bool listElsewhere = false;  // the attribute list names a $FILE_NAME in another record
  std::uint16_t sequence = 0;
  std::uint16_t links = 0;
  std::uint16_t flags = 0;
  std::uint32_t firstName = 0;
  std::uint32_t names = 0;
};
struct SUMMARY_POOL {
  std::vector<NAME_SUMMARY> names;
  std::vector<char16_t> chars;
};

// Appends the record's names to the pool and overwrites *out. Both must belong together
// afterwards: a summary is meaningless with another pool, and clearing one calls for clearing the
// other, as LogRepairable does.
void Summarise(const FILE_VIEW& file, RECORD_SUMMARY* out, SUMMARY_POOL* pool) {
  const auto* h = RecordHeader(file.Base());
  *out = RECORD_SUMMARY{};
  out->sequence = h->sequenceNumber.Get();
  out->links = h->linkCount.Get();
  out->flags = h->flags.Get();
  out->firstName = static_cast<std::uint32_t>(pool->names.size());
  for (const std::uint8_t* a : file.attributes) {
    if (AttributeAt(a)->type != ATTR_FILE_NAME) continue;
    NAME_SUMMARY n;
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (AttributeAt(a)->nonResident) {
      // The two states set here leave parent, flags and name at zero; CheckEntry returns on them
      // before it looks at those fields.
      n.state = NAME_SUMMARY::kNonResident;
    } else if (!(AsResident(a)->residentFlags & 0x01)) {
      // Bit 0 of the resident flags says that the attribute is indexed, which a $FILE_NAME must be
      // for a directory entry to stand for it.
      n.state = NAME_SUMMARY::kNotIndexed;
    } else if (ResidentValue(a, &v, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE)) {
      const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
      n.parent = zk::LoadLE64(v);
      n.created = fn->creationTime.Get();
      n.flags = fn->flags.Get();
      n.nameLength = fn->nameLength;
      // The name must end inside the value. With the 66 fixed bytes of a $FILE_NAME, a
      // five-character name needs 66 + 10 = 76 bytes; in a value of 74 the fields are kept and the
      // name is not copied.
      if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > length) {
        n.state = NAME_SUMMARY::kNameOutside;
      } else {
        n.state = NAME_SUMMARY::kFull;
        n.nameAt = static_cast<std::uint32_t>(pool->chars.size());
        for (std::uint32_t i = 0; i < fn->nameLength; ++i)
          pool->chars.push_back(zk::LoadLE16(v + sizeof(FILE_NAME_VALUE) + 2 * i));
      }
    }
    pool->names.push_back(n);
    ++out->names;
  }
  out->hasData = FindFirst(file, ATTR_DATA, 0, nullptr) != nullptr;
  out->hasRoot = FindFirst(file, ATTR_INDEX_ROOT, kIndexNameI30Length, u"$I30") != nullptr;
  if (file.listAttribute) {
    const std::uint8_t* list = file.listValue.data();
    const auto length = static_cast<std::uint32_t>(file.listValue.size());
    // Stops at the first $FILE_NAME entry that points to another record, as one is enough. An
    // entry that points back to this record does not count.
    for (const ATTRIBUTE_LIST_ENTRY* l = NextListEntry(list, length, nullptr); l && !out->listElsewhere;
         l = NextListEntry(list, length, l))
      out->listElsewhere = l->type.Get() == ATTR_FILE_NAME && l->segmentNumber.Get() != file.record;
  }
  // Set last, so that a summary is used only once it is filled.
  out->known = true;
}

class CHECKER {
 public:
  // Any non-zero mode gives 1. The value is handed to each repairable error when it is built, so
  // changing fixable_ later does not reach errors already filed.
  CHECKER(PI* pi, std::uint32_t mode) : pi_(pi), fixable_(mode ? 1u : 0u) {}
  ~CHECKER() {
    if (fs_) CloseFileSystem(fs_);
  }
  ZKRESULT Run(NTFS_CHECK_STATS* stats);

 private:
  // ---- filing ----
  template <class... A>
  void Step(const char* code, A... values) {
    // Prints a step code with up to two numbers. Values are cut to 32 bits for the format, so a
    // 64-bit size of 4 GiB or more shows only its low half.
    if constexpr (sizeof...(A) == 0) DbgPrint("[%s]\n", code);
    else if constexpr (sizeof...(A) == 1) DbgPrint("(%s %lu)\n", code, static_cast<std::uint32_t>(values)...);
    else DbgPrint("(%s %lu %lu)\n", code, static_cast<std::uint32_t>(values)...);
  }
  // A fatal finding ends the check: the error manager answers it as a cancel, and the check ends
  // with the finding's own code, so that its caller tells the damage from a user's cancel.
  static ZKRESULT Ended(ZKRESULT code, std::uint32_t severity, ZKRESULT r) {
    return severity >= kFatal && r == ERR_USER_CANCELLED && code != ZK_OK ? code : r;
  }
  // A zero return means the finding is recorded and the check goes on. Callers that write "return
  // Log(...)" therefore skip the remaining tests of their record, not the rest of the pass, unless
  // the severity is fatal or the user cancels.
  ZKRESULT Log(ZKRESULT code, std::uint32_t severity) {
    return Ended(code, severity, LogEngineError(mgr_, code, severity, nullptr));
  }
  ZKRESULT Log1(ZKRESULT code, std::uint32_t severity, std::uint32_t p1) {
    return Ended(code, severity, LogEngineError1(mgr_, code, severity, p1, nullptr));
  }
  ZKRESULT Log2(ZKRESULT code, std::uint32_t severity, std::uint32_t p1, std::uint32_t p2) {
    return Ended(code, severity, LogEngineError2(mgr_, code, severity, p1, p2, nullptr));
  }
  // A recorded error for a record's fault: with the record and attribute for codes 1600 to 1699.
  ZKRESULT LogFault(ZKRESULT code, std::uint32_t n, std::uint32_t attribute) {
    // Codes in this range take two parameters, the record and the attribute type; the others are
    // filed without any.
    return code >= 1600 && code <= 1699 ? Log2(code, kError, n, attribute) : Log(code, kError);
  }
  ZKRESULT LogRepairable(NTFS_ERROR* error, bool* fixed);

  // ---- the passes ----
  ZKRESULT Pass1();
  ZKRESULT CheckSystemRecord(std::uint32_t n);
  ZKRESULT SpecialTest(std::uint32_t n, const FILE_VIEW& view);
  ZKRESULT TestMft(const FILE_VIEW& view);
  ZKRESULT TestMirror(const FILE_VIEW& view);
  ZKRESULT FileMirrorDiffers();
  ZKRESULT TestLogFile(const FILE_VIEW& view);
  ZKRESULT TestRestartAreas(const FILE_VIEW& view, const std::vector<RUN>& runs);
  ZKRESULT TestIndexRoot(std::uint32_t n, const FILE_VIEW& view, const char* steps[5]);
  ZKRESULT TestBitmap(const FILE_VIEW& view);
  ZKRESULT TestUpcase(const FILE_VIEW& view);
  ZKRESULT TestHibernation();
  ZKRESULT Pass2();
  ZKRESULT Pass3();
  ZKRESULT UserRecord(std::uint32_t n, const std::uint8_t* record);
  ZKRESULT Pass4();
  ZKRESULT Pass5();
  ZKRESULT WalkIndex(const FILE_VIEW& dir, std::uint32_t* entryRecord);
  ZKRESULT WalkNode(const FILE_VIEW& dir, const std::uint8_t* first, const std::uint8_t* end, std::uint32_t depth,
                    std::uint32_t* entryRecord);
  ZKRESULT CheckEntry(const FILE_VIEW& dir, const std::uint8_t* entry, std::uint32_t* entryRecord);
  ZKRESULT Pass6();

  // ---- the cluster walk ----
  void Walk(const FILE_VIEW& view, WALK* walk);
  void Claim(std::uint32_t lcn, std::uint32_t length, WALK* walk);
  // Walks record n, files what it finds (pass 2 or 3 step codes) and tells whether it counts.
  // A fault the walk finds that no repair mends is filed and handed back through *other.
  ZKRESULT WalkAndFile(std::uint32_t n, FILE_VIEW* view, const char* const steps[5], WALK* walk, bool* counts,
                       ZKRESULT* other);

  // Record n in the FRS-size buffer as ReadFrs reads it (fix-ups removed from "FILE" records), taken
  // from a window of $MFT read in one request; records the window cannot hold are read singly.
  ZKRESULT ReadRecord(std::uint32_t n, std::uint8_t* out);
  bool LoadWindow(std::uint64_t offset);

  ZKRESULT Progress(PROGRESS* level, std::uint64_t done, std::uint64_t total) {
    return level ? level->SetPosition(done, total) : ZK_OK;
  }

  PI* pi_;
  // May be null: LogRepairable and the end of Run both test it.
  ZKERRORMGR* mgr_ = theErrorMgr;
  FILESYSTEM* fs_ = nullptr;
  NTFS_FILESYSTEM* vol_ = nullptr;
  // Starts from the caller's mode and drops to 0 when the volume turns out dirty or hibernated.
  // That is settled before the first repairable error is built, which is why pass 1 only notes a
  // differing mirror.
  std::uint32_t fixable_;
  std::uint32_t cluster_ = 0;
  std::uint32_t clusters_ = 0;
  std::uint32_t records_ = 0;
  std::uint32_t major_ = 0;
  std::uint32_t minor_ = 0;
  std::uint32_t mirrorDiffers_ = kNone;  // the first record the mirror does not hold as $MFT does
  std::unique_ptr<Bitmap> disk_;       // the volume bitmap as read
  // Begins as a copy of disk_. A cluster set in disk_ but clear here has been claimed already, a
  // cluster clear in both was free from the start, and what is still set after pass 3 belongs to
  // no file.
  std::unique_ptr<Bitmap> claimed_;    // runs cleared as files claim them
  // Begins with the records marked in the record bitmap. Bits go out when an index entry names the
  // record, when it is an accepted extension record, or when it is marked but free.
  std::unique_ptr<Bitmap> unreached_;  // records no index names yet
  // Filled by pass 3 and read by CheckEntry, so pass 5 must not run before pass 3 has seen every
  // record.
  std::unique_ptr<Bitmap> directory_;  // records known to be directories
  std::unique_ptr<PROGRESS> whole_;
  // The window of $MFT's data: its byte offset in the stream and its bytes (empty: none). A repair
  // may write records, so every filing of a repairable finding drops it.
  std::vector<RUN> mftRuns_;
  // Data past this length was never written to disk; LoadWindow does not read beyond it.
  std::uint64_t mftInitialized_ = 0;
  bool mftRunsRead_ = false;
  std::uint64_t windowStart_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;  // not zeroed: it is always read over
  std::uint64_t windowBytes_ = 0;           // bytes in the window (0: none)
  std::uint64_t windowCapacity_ = 0;
  // Scratch space for CheckEntry, kept between calls to save an allocation for each entry.
  // CheckEntry does not call itself, so one buffer is enough.
  std::vector<std::uint8_t> entryRecord_;
  // Summaries of the user records (by record number), until a repair changes the volume.
  std::vector<RECORD_SUMMARY> summaries_;
  SUMMARY_POOL summaryPool_;
  // Counters.
  std::uint64_t userClusters_ = 0, slack_ = 0, directoryClusters_ = 0, systemClusters_ = 0, badClusters_ = 0,
                usedClusters_ = 0;
  // The count of directories starts at 1 for the root: pass 3 begins at record 16, and
  // CheckSystemRecord leaves record 5 out of systemFiles_.
  std::uint32_t userFiles_ = 0, directories_ = 1, systemFiles_ = 0;
};

// Files an error whose repair may run inside LogError. The caller gives up the error object with
// this call, whatever is returned. ZK_OK means only that it was filed; *fixed says whether the
// volume was changed, and the caller must then read again whatever it still holds of it.
ZKRESULT CHECKER::LogRepairable(NTFS_ERROR* error, bool* fixed) {
  *fixed = false;
  ZKERROR* e = error;
  ZKERROR_HANDLE handle = ZKERROR_NO_HANDLE;
  if (!mgr_) {
    delete error;
    return ERR_INVALID_PARAMETER;
  }
  // Dropped before the error is logged, since the repair writes to the volume during that call and
  // the window would keep the old bytes.
  windowBytes_ = 0;
  if (ZKRESULT r = mgr_->LogError(&e, &handle)) return r;
  ZKERRORHANDLER handler(handle);
  const std::uint32_t* flag = handler.FixedFlag();
  *fixed = flag && *flag == 1;
  if (*fixed) {
    // A repair may change other records than the one reported, so all summaries go. The empty
    // vector also tells UserRecord to take no more of them, and CheckEntry then reads each record
    // it needs.
    summaries_.clear();
    summaryPool_ = SUMMARY_POOL{};
  }
  return ZK_OK;
}

// ---------------------------------------------------------------------------------------------
// Records read through a window of $MFT

bool CHECKER::LoadWindow(std::uint64_t offset) {
  // 1 MiB of $MFT at a time for the passes that visit every record in order; the index pass looks
  // records up in name order, which jumps about $MFT, through the volume's cluster cache.
  constexpr std::uint64_t kWindowBytes = 1u << 20;
  windowBytes_ = 0;
  // The runs of $MFT are read once. The flag is set before the attempt, so after a failure
  // mftRuns_ stays empty, each later call falls through to false, and records are read singly
  // without trying again.
  if (!mftRunsRead_) {
    mftRunsRead_ = true;
    FILE_VIEW mft;
    std::vector<std::uint8_t> raw(vol_->GetFrsSize());
    if (vol_->ReadFrs(FRS_MFT, raw.data(), true) != ZK_OK || LoadFileView(vol_, FRS_MFT, raw.data(), &mft) != ZK_OK)
      return false;
    const std::uint8_t* data = FindFirst(mft, ATTR_DATA, 0, nullptr);
    if (!data || !AttributeAt(data)->nonResident ||
        AttributeRuns(vol_, Segments(mft, ATTR_DATA, u""), &mftRuns_) != ZK_OK) {
      mftRuns_.clear();
      return false;
    }
    mftInitialized_ = AsNonResident(data)->initializedSize.Get();
  }
  const std::uint64_t vcn = offset / cluster_;
  // The window covers a single run, beginning at the cluster that holds the offset. With 4096-byte
  // clusters and 1024-byte records, record 1000 lies at byte 1024000, which is VCN 250, and up to
  // 256 clusters are read from there.
  for (const RUN& run : mftRuns_) {
    if (vcn < run.vcn || vcn >= run.vcn + run.length) continue;
    if (run.lcn == LCN_HOLE_READ) return false;
    // At least one cluster, because clusters larger than 1 MiB would make the quotient zero.
    const std::uint64_t count = std::min<std::uint64_t>(run.vcn + run.length - vcn, std::max<std::uint64_t>(1, kWindowBytes / cluster_));
    const std::uint64_t start = vcn * cluster_;
    // Bytes past the initialized size are left out, and so is a last cluster that is only partly
    // initialized, since the division below rounds down. Records there are read singly.
    const std::uint64_t bytes = std::min(count * cluster_, mftInitialized_ > start ? mftInitialized_ - start : 0);
    const std::uint64_t clusters = bytes / cluster_;
    if (clusters == 0) return false;
    // The buffer only grows; a shorter run reuses it, and windowBytes_ tells how much of it is
    // valid.
    if (clusters * cluster_ > windowCapacity_) {
      window_ = std::make_unique_for_overwrite<std::uint8_t[]>(clusters * cluster_);
      windowCapacity_ = clusters * cluster_;
    }
    if (vol_->ReadClusters(static_cast<std::uint32_t>(run.lcn + (vcn - run.vcn)), static_cast<std::uint32_t>(clusters),
                           window_.get()) != ZK_OK)
      return false;
    // Set only after a successful read. Earlier returns leave windowBytes_ at zero, so ReadRecord
    // does not mistake old bytes for records.
    windowStart_ = start;
    windowBytes_ = clusters * cluster_;
    return true;
  }
  return false;
}

// Returns ZK_OK for a record without the "FILE" signature too and leaves its bytes as they are, so
// callers must test the signature before they use the header.
ZKRESULT CHECKER::ReadRecord(std::uint32_t n, std::uint8_t* out) {
  const std::uint32_t frs = vol_->GetFrsSize();
  const std::uint64_t offset = std::uint64_t{n} * frs;
  auto inside = [&] { return windowBytes_ && offset >= windowStart_ && offset + frs <= windowStart_ + windowBytes_; };
  // The second inside() catches a record that starts in the loaded run but ends in another one, as
  // can happen when clusters are smaller than records; ReadFrs then takes it.
  if (n == FRS_MFT || (!inside() && (!LoadWindow(offset) || !inside()))) return vol_->ReadFrs(n, out, false);
  std::memcpy(out, window_.get() + (offset - windowStart_), frs);
  if (std::memcmp(out, "FILE", 4) != 0) return ZK_OK;
  // The update sequence header is checked first, because the removal trusts the offset it finds
  // there.
  if (ZKRESULT r = CheckUpdateSequenceHeader(out, frs, kUsaOffsetNew, 0)) return r;
  return RemoveUpdateSequence(out, out + RecordHeader(out)->usaOffset.Get(), frs / kSectorSize);
}

// ---------------------------------------------------------------------------------------------
// The cluster walk

void CHECKER::Claim(std::uint32_t lcn, std::uint32_t length, WALK* walk) {
  // The sum is taken in 64 bits so that a large LCN cannot wrap. A run past the end touches
  // neither map, as the bits there do not stand for clusters.
  if (std::uint64_t{lcn} + length > clusters_) {
    if (!walk->fault) walk->fault = ERR_NTFS_CLUSTER_PAST_END;
    return;
  }
  const std::uint32_t end = lcn + length;
  std::uint32_t clear = claimed_->GetNextClear(lcn);
  // Suppose a run covers clusters 100 to 109 and claimed_ is clear at 104 and 105. The stretch
  // found is 104 to 106. If disk_ is set at 104, someone claimed it before and the run is
  // cross-linked; if disk_ is clear at both, the clusters are merely not marked as used.
  if (clear != kNone && clear < end) {
    // Only a faulty run is looked at further: each stretch of it that is not free to claim is
    // looked up in the unchanged volume bitmap; a cluster used there was claimed by another file.
    walk->conflict = true;
    while (clear != kNone && clear < end && !walk->crossLink) {
      std::uint32_t set = claimed_->GetNextSet(clear);
      if (set == kNone || set > end) set = end;
      const std::uint32_t used = disk_->GetNextSet(clear);
      if (used != kNone && used < set) walk->crossLink = true;
      if (set >= end) break;
      clear = claimed_->GetNextClear(set);
    }
  }
  // Clears the whole run even after a conflict, so pass 4 does not report the clusters as lost as
  // well.
  claimed_->Clear(lcn, length);
  walk->clusters += length;
}

// Checks the structure of a record's attribute list and non-resident attributes and claims their
// clusters on the way. It goes on after a fault where it can, because runs left unclaimed would
// show up again as lost clusters. Walking the same record twice conflicts with itself unless its
// bits are set again in between.
void CHECKER::Walk(const FILE_VIEW& view, WALK* walk) {
  *walk = WALK{};
  auto fail = [&](ZKRESULT code, std::uint32_t type) {
    if (!walk->fault) {
      walk->fault = code;
      walk->attribute = type;
    }
  };
  for (const std::uint8_t* a : view.attributes)
    if (view.InBase(a) && AttributeAt(a)->nonResident && MustBeResident(AttributeAt(a)->type))
      fail(ERR_NTFS_RESIDENT, AttributeAt(a)->type);

  if (view.listAttribute) {
    const std::uint8_t* list = view.listValue.data();
    const auto length = static_cast<std::uint32_t>(view.listValue.size());
    std::uint32_t previous = 0;
    for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, length, nullptr); e; e = NextListEntry(list, length, e)) {
      // Types must not fall from entry to entry. Equal neighbours are allowed: one type can occur
      // with several names or be split into several segments.
      if (e->type.Get() < previous) fail(ATTRIBUTES_OUT_OF_ORDER, ATTR_ATTRIBUTE_LIST);
      previous = e->type.Get();
      // An entry has 26 fixed bytes, then the name, padded to 8. Without a name that makes 32;
      // with the four characters of "$I30" it is 26 + 8 = 34, rounded to 40. The name offset is
      // tested only when there is a name.
      if ((e->nameLength && e->nameOffset != 26) || e->length.Get() != Round8(26u + 2u * e->nameLength))
        fail(BAD_LIST_ENTRY, ATTR_ATTRIBUTE_LIST);
    }
  }

  // Every non-resident attribute once, from its first segment.
  std::vector<std::pair<std::uint32_t, std::u16string>> seen;
  for (const std::uint8_t* a : view.attributes) {
    const auto* h = AttributeAt(a);
    if (!h->nonResident) continue;
    std::u16string name = AttributeName(a);
    // Segments gathers all pieces of one attribute, so later pieces met in this loop were handled
    // with the first. Taking them again would claim their clusters twice.
    if (std::find(seen.begin(), seen.end(), std::make_pair(h->type.Get(), name)) != seen.end()) continue;
    seen.emplace_back(h->type.Get(), name);
    const std::uint32_t type = h->type.Get();
    const std::vector<const std::uint8_t*> segments = Segments(view, type, name);
    const auto* first = AsNonResident(segments.front());
    // The sizes of an attribute are kept in the segment that starts at VCN 0. Without it there is
    // nothing to test the runs against, so the attribute is left unclaimed.
    if (first->startingVcn.Get() != 0) {
      fail(RUN_LIMITS, type);
      continue;
    }
    const std::uint64_t allocated = first->allocatedSize.Get();
    const std::uint64_t data = first->dataSize.Get();
    const std::uint64_t initialized = first->initializedSize.Get();
    // Cluster numbers are 32 bits wide here, so an attribute that claims more clusters cannot be
    // walked.
    if (allocated / cluster_ > 0xFFFFFFFFull) {
      fail(ERR_NTFS_CLUSTER_PAST_END, type);
      continue;
    }
    // Initialized, data and allocated size must not fall in that order, and the allocation must be
    // whole clusters: with 4096-byte clusters, 5000 bytes of data in 8192 allocated pass, while an
    // allocation of 8000 does not.
    if (allocated % cluster_ || data > allocated || initialized > data) fail(BAD_LENGTHS, type);
    std::uint64_t expected = 0;
    for (const std::uint8_t* s : segments) {
      const auto* n = AsNonResident(s);
      // Each segment must start where the one before ended. After a segment with VCNs 0 to 9,
      // expected is 10: a start at 12 leaves a gap and a start at 8 overlaps.
      if (n->startingVcn.Get() > expected) fail(RUN_GAP, type);
      else if (n->startingVcn.Get() < expected) fail(RUN_OVERLAP, type);
      std::vector<RUN> runs;
      if (ZKRESULT r = AttributeRuns(vol_, {s}, &runs)) {
        fail(r, type);
        break;
      }
      std::uint64_t end = n->startingVcn.Get();
      for (const RUN& run : runs) {
        // A hole takes up VCNs but owns no clusters, so it moves end without being claimed.
        if (run.lcn != LCN_HOLE_READ) Claim(run.lcn, run.length, walk);
        end = run.vcn + run.length;
      }
      // The highest VCN is inclusive. For an attribute without runs it is all ones, and adding 1
      // wraps to 0, which equals the starting VCN.
      if (end != n->lastVcn.Get() + 1) fail(RUN_LIMITS, type);
      expected = end;
    }
    if (expected > allocated / cluster_ && view.record != FRS_BAD_CLUS) fail(TOO_MANY_CLUSTERS, type);
    // The unused tail of the last cluster. With 4096-byte clusters, 5000 bytes leave 4096 - 904 =
    // 3192; sizes that fill their clusters, zero included, leave none.
    if (data % cluster_) walk->slack += cluster_ - data % cluster_;
  }
  // A bitmap conflict becomes the fault only when the structure had none. A record with damaged
  // runs is thus reported for those and not sent to a repair that works from its runs.
  if (!walk->fault && walk->conflict) {
    walk->fault = CLUSTERS_NOT_ALLOCATED;
    walk->attribute = 0;
  }
}

// The steps are, in order: a fault was found, it is a cross-link, and then the outcome after a
// repair: still cross-linked, still unallocated, or another fault. *counts turns true only for a
// record that ends without a fault, so callers leave damaged ones out of their totals.
ZKRESULT CHECKER::WalkAndFile(std::uint32_t n, FILE_VIEW* view, const char* const steps[5], WALK* walk,
                              bool* counts, ZKRESULT* other) {
  *counts = false;
  *other = ZK_OK;
  Walk(*view, walk);
  if (walk->fault == ZK_OK) {
    *counts = true;
    return ZK_OK;
  }
  Step(steps[0], n);
  const ZKRESULT fault = walk->fault;
  // Only these two faults have a repair. For the others *other carries the code, which pass 2
  // ignores and UserRecord uses to end the check.
  if (fault != CLUSTERS_NOT_ALLOCATED && fault != BAD_LENGTHS) {
    *other = fault;
    return LogFault(fault, n, walk->attribute);
  }

  NTFS_ERROR* error = nullptr;
  const bool crossLink = fault == CLUSTERS_NOT_ALLOCATED && walk->crossLink;
  if (crossLink) {
    Step(steps[1], n);
    // The error works directly on claimed_ and disk_ through plain pointers, so both maps must
    // stay in place while it is filed and repaired.
    auto* crossLink = new NTFS_CROSSLINK_ERROR(vol_, claimed_.get(), n, walk->attribute, CROSS_LINKED, kError, fixable_);
    crossLink->SetBitmapAsRead(disk_.get());
    error = crossLink;
  } else if (fault == CLUSTERS_NOT_ALLOCATED) {
    error = new NTFS_VOLBITMAP_ERROR(vol_, claimed_.get(), n, CLUSTERS_NOT_ALLOCATED, kError, fixable_);
  } else {
    error = new NTFS_GENERAL_ERROR(vol_, n, BAD_LENGTHS, kError, fixable_);
  }
  if (!error) return ERR_OUT_OF_MEMORY;
  // Each kind is prepared in its own way: cross-links through Prepare, bad lengths with record and
  // attribute as parameters, and the bitmap error needs nothing more. Until it is logged the error
  // still belongs to this method, hence the delete on failure.
  ZKRESULT prepared = crossLink ? error->Prepare() : fault == BAD_LENGTHS ? error->AddParams(n, walk->attribute) : ZK_OK;
  if (prepared != ZK_OK) {
    delete error;
    if (ZKRESULT r = Log(prepared, kError)) return r;
    return Log(PREPARE_FAILED, kFatal);
  }
  bool fixed = false;
  if (ZKRESULT r = LogRepairable(error, &fixed)) return r;
  if (!fixed) return ZK_OK;

  // Repaired: the record is read and walked again. A record the repair deleted is done; the runs
  // of one that stays are given back to the claimed map first, so that the second walk looks at the
  // record as the repair left it (no other record shares them any more).
  FILE_VIEW again;
  // Read from the volume itself, as the caller's view still shows the record before the repair.
  ZKRESULT r = ReadFileView(vol_, n, &again);
  if (r == ERR_NTFS_RECORD_FREE) return ZK_OK;
  if (r == ZK_OK) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    // Without this step the first walk's cleared bits would make the second see each of its own
    // runs as claimed already, and a repaired record would be reported as cross-linked.
    if (RecordClusters(vol_, n, &runs) == ZK_OK)
      for (const auto& [lcn, length] : runs)
        if (std::uint64_t{lcn} + length <= clusters_) claimed_->Set(lcn, length);
    *view = std::move(again);
    // Walk starts from an empty WALK, so the clusters counted the first time are not added again.
    Walk(*view, walk);
    r = walk->fault;
  }
  if (r == ZK_OK) {
    *counts = true;
    return ZK_OK;
  }
  // Walk has a single code for both kinds of conflict; crossLink tells them apart for the report.
  if (r == CLUSTERS_NOT_ALLOCATED && walk->crossLink) r = CROSS_LINKED;
  Step(r == CROSS_LINKED ? steps[2] : r == CLUSTERS_NOT_ALLOCATED ? steps[3] : steps[4], n);
  return LogFault(r, n, walk->attribute);
}

// ---------------------------------------------------------------------------------------------
// Pass 1: the reserved records

ZKRESULT CHECKER::Pass1() {
  // Record 0 sets up unreached_ and directory_, and record 6 sets up disk_ and claimed_. A record
  // whose tests stop early may leave its maps null, which Run looks for after the pass.
  static const std::uint32_t kOrder[] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  PROGRESS child;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t n = kOrder[i];
    if (ZKRESULT r = CheckSystemRecord(n)) return r;
    // The record bitmap must mark every reserved record.
    const Bitmap* records = vol_->GetRecordBitmap();
    if (!records || !records->IsSet(n)) {
      Step("FBSYS01", n);
      if (ZKRESULT r = Log1(SYSTEM_NOT_MARKED, kError, n)) return r;
    }
    // Passes 1 and 2 share one progress range: this pass reports 1 to 16 of 32, and pass 2 goes on
    // with 17 to 32.
    if (ZKRESULT r = child.SetPosition(i + 1, 32)) return r;
  }
  return ZK_OK;
}

// Tests what the reserved records have in common, then hands over to SpecialTest. A fault after
// which later tests still have something to work on is filed and passed; one that takes away their
// data returns.
ZKRESULT CHECKER::CheckSystemRecord(std::uint32_t n) {
  // Damage to $MFT ends the check. For the name and data tests the same holds for $Bitmap, since
  // the cluster passes cannot work without its map.
  const std::uint32_t severe = n == 0 ? kFatal : kError;
  const std::uint32_t severe06 = n == 0 || n == 6 ? kFatal : kError;
  std::vector<std::uint8_t> raw(vol_->GetFrsSize());
  ZKRESULT r = vol_->ReadFrs(n, raw.data(), n <= 10);
  const auto* h = RecordHeader(raw.data());
  const bool isFile = r == ZK_OK && std::memcmp(raw.data(), "FILE", 4) == 0;
  const bool inUse = isFile && (h->flags.Get() & FRS_FLAG_IN_USE);
  const bool base = isFile && h->baseRecord.Get() == 0;
  if (r == ZK_OK && n > 10 && !inUse) return ZK_OK;  // a free reserved record has nothing to test
  if (r != ZK_OK) {
    Step("FCSYS01", n);
    return Log(r, severe);
  }
  if (n != 5 && n != 11 && inUse && base) ++systemFiles_;
  // Records above this limit have no fixed name or content to compare, so they are left after the
  // tests for standard information and sequence.
  const std::uint32_t nameLimit = major_ < 3 ? 10 : 11;
  FILE_VIEW view;
  if ((r = LoadFileView(vol_, n, raw.data(), &view))) {
    Step("FCSYS01", n);
    return Log(r, severe);
  }
  if (n < nameLimit || base) {
    if (!FindFirst(view, ATTR_STANDARD_INFORMATION, 0, nullptr)) {
      Step("FCSYS02", n);
      if ((r = Log(NO_STANDARD_INFORMATION, severe))) return r;
    }
  }
  if (n <= 10) {
    const std::uint16_t sequence = h->sequenceNumber.Get();
    // The reserved records carry their own number as sequence number, except record 0, which
    // carries 1 because a sequence number of zero is not used.
    if (sequence != (n == 0 ? 1 : n)) {
      Step("FCSYS04", n, sequence);
      if ((r = Log2(SYSTEM_SEQUENCE, kWarning, n, sequence))) return r;
    }
  }
  if (n > nameLimit) return ZK_OK;
  DbgPrint("%s:   Checking %s\n", kRoutine, n == 5 ? ". (root)" : "system file");

  const std::uint8_t* fileName = FindFirst(view, ATTR_FILE_NAME, -1, nullptr);
  if (!fileName) {
    Step("FCSYS05", n);
    return Log(NO_FILE_NAME, severe06);
  }
  if (AttributeAt(fileName)->nonResident) {
    Step("FCSYS06", n);
    return Log(ERR_NTFS_RESIDENT, severe06);
  }
  const std::uint8_t* v = nullptr;
  std::uint32_t length = 0;
  if (ResidentValue(fileName, &v, &length) != ZK_OK || length < sizeof(FILE_NAME_VALUE)) {
    Step("FCSYS05", n);
    return Log(NO_FILE_NAME, severe06);
  }
  const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
  // The stored length is cut to what the value can hold. In a value of 74 bytes, a stored length
  // of 10 becomes (74 - 66) / 2 = 4; the comparison then works on those characters and does not
  // read past the value.
  const std::uint32_t nameLength = std::min<std::uint32_t>(fn->nameLength, (length - sizeof(FILE_NAME_VALUE)) / 2);
  std::u16string name(nameLength, u'\0');
  for (std::uint32_t i = 0; i < nameLength; ++i) name[i] = zk::LoadLE16(v + sizeof(FILE_NAME_VALUE) + 2 * i);
  const char16_t* expected = SystemName(n, major_);
  // The two low bits mark a name as valid for Win32 and DOS. A reserved file whose name has
  // neither is refused even when the text is right.
  if ((fn->nameSpace & 3) == 0 ||
      (expected && NtfsCompareNames(nameLength, name.data(), std::char_traits<char16_t>::length(expected), expected) != 0)) {
    Step("FCSYS07", n);
    if ((r = Log2(BAD_SYSTEM_NAME, kError, n, 48))) return r;
  }
  if ((fn->parentRecord.Get() != FRS_ROOT && fn->parentRecord.Get() != 11) || fn->parentHigh.Get() != 0) {
    Step("FCSYS08", n);
    if ((r = Log2(SYSTEM_OUTSIDE_ROOT, severe, n, 48))) return r;
  }
  const std::uint8_t* root = FindFirst(view, ATTR_INDEX_ROOT, kIndexNameI30Length, u"$I30");
  // From version 3 on, record 9 keeps its contents in a stream named "$SDS" and has no unnamed one
  // to look for.
  const std::uint8_t* data = n == 9 && major_ >= 3 ? FindFirst(view, ATTR_DATA, 4, u"$SDS") : FindFirst(view, ATTR_DATA, 0, nullptr);
  const bool directory = n == 5 || (n == 11 && major_ >= 3);
  if (directory) {
    if (!root) {
      Step("FCSYS09", n);
      return Log1(DIRECTORY_FLAG_WRONG, kError, n);
    }
    if (data) {
      Step("FCSYS10", n);
      return Log2(DIRECTORY_WITH_DATA, kError, n, 128);
    }
    // A directory has no unnamed data, so the sizes copied into its name must be zero.
    if (fn->allocatedSize.Get() != 0 || fn->dataSize.Get() != 0) {
      Step("FCSYS11", n);
      return Log2(INDEX_WITH_LENGTH, kError, n, 48);
    }
    // Compressed index blocks cannot be moved by a resize.
    const std::uint8_t* blocks = FindFirst(view, ATTR_INDEX_ALLOCATION, kIndexNameI30Length, u"$I30");
    if (blocks && (AttributeAt(blocks)->flags.Get() & 0x0001)) pi_->flags &= ~PI_LEGAL_RESIZE;
  } else {
    if (data && (AttributeAt(data)->flags.Get() & 0x0001)) {
      Step("FCSYS13", n);
      if ((r = Log1(SYSTEM_COMPRESSED, kFatal, n))) return r;
    }
    if (data && root) {
      Step("FCSYS14", n);
      if ((r = Log2(DIRECTORY_FLAG_MISSING, n == 0 ? kFatal : kError, n, 144))) return r;
    }
    // SpecialTest relies on this return: its tests for files use the unnamed $DATA without looking
    // for null.
    if (!data) {
      Step("FCSYS12", n);
      return Log1(NO_DATA, severe06, n);
    }
  }
  return SpecialTest(n, view);
}

ZKRESULT CHECKER::SpecialTest(std::uint32_t n, const FILE_VIEW& view) {
  switch (n) {
    case FRS_MFT: return TestMft(view);
    case FRS_MFT_MIRROR: return TestMirror(view);
    case FRS_LOG_FILE: return TestLogFile(view);
    case FRS_VOLUME: {
      DbgPrint("%s:     Checking label and version\n", kRoutine);
      const std::uint8_t* info = FindFirst(view, ATTR_VOLUME_INFORMATION, -1, nullptr);
      const std::uint8_t* v = nullptr;
      std::uint32_t length = 0;
      if (!info || ResidentValue(info, &v, &length) != ZK_OK || length < sizeof(VOLUME_INFORMATION)) {
        Step("F000303");
        return Log(ERR_NTFS_NO_ATTRIBUTE, kError);
      }
      const auto* vi = reinterpret_cast<const VOLUME_INFORMATION*>(v);
      DbgPrint("                       NTFS Version: %d.%-2d\n", major_, vi->minorVersion);
      DbgPrint("                       NTFS Flags: 0x%02X\n", vi->flags.Get());
      // A volume marked dirty was not shut down cleanly: it is reported and never repaired.
      if (vi->flags.Get() & 0x0001) {
        fixable_ = 0;
        Step("F000210");
        if (ZKRESULT r = Log(NOT_CLEAN, kError)) return r;
      }
      return ZK_OK;
    }
    case FRS_ATTR_DEF: {
      DbgPrint("%s:      Checking attribute definition table size\n", kRoutine);
      const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
      const std::uint64_t size = AttributeAt(data)->nonResident ? AsNonResident(data)->dataSize.Get()
                                                                 : AsResident(data)->valueLength.Get();
      // The size sits in different headers for the two forms, so it is taken according to
      // nonResident before this comparison.
      if (size < 2240) {
        Step("F000402", size);
        return Log2(BAD_ATTRDEF, kError, 4, 128);
      }
      return ZK_OK;
    }
    case FRS_ROOT: {
      static const char* kSteps[5] = {"F000501", "F000503", "F000505", "F000506", "F000502"};
      return TestIndexRoot(n, view, kSteps);
    }
    case FRS_BITMAP: return TestBitmap(view);
    case FRS_BOOT: {
      DbgPrint("%s:     Checking position of primary Boot record\n", kRoutine);
      const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
      if (!AttributeAt(data)->nonResident) {
        Step("F000701");
        return Log(ERR_NTFS_NON_RESIDENT, kError);
      }
      std::vector<RUN> runs;
      ZKRESULT r = AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs);
      if (r != ZK_OK || runs.empty()) {
        Step("F000702");
        return Log(r ? r : ERR_NTFS_NOT_FOUND, kError);
      }
      // The boot sector is the first sector of the volume, so the file that holds it must start at
      // cluster 0.
      if (runs[0].lcn != 0) {
        Step("F000703", runs[0].lcn);
        return Log2(BOOT_MISPLACED, kError, 7, 128);
      }
      if (AsNonResident(data)->dataSize.Get() < 512) {
        Step("F000704", AsNonResident(data)->dataSize.Get());
        return Log2(BOOT_TOO_SHORT, kWarning, 7, 128);
      }
      return ZK_OK;
    }
    case FRS_BAD_CLUS: {
      DbgPrint("%s:     Checking size of Bad Cluster file\n", kRoutine);
      const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
      if (!data || AttributeAt(data)->nonResident) {
        // Without its unnamed stream the size test has nothing to read: it is skipped.
        Step("F000801");
        return Log(data ? ERR_NTFS_RESIDENT : ERR_NTFS_NO_ATTRIBUTE, kWarning);
      }
      // The unnamed stream must be empty, because the bad clusters are recorded in "$Bad"; pass 2
      // counts them from there.
      if (AsResident(data)->valueLength.Get() != 0) {
        Step("F000802", AsResident(data)->valueLength.Get());
        if (ZKRESULT r = Log2(BAD_CLUS_SIZE, kWarning, 8, 128)) return r;
      }
      if (!FindFirst(view, ATTR_DATA, 4, u"$Bad")) {
        Step("F000804");
        return Log(ERR_NTFS_NO_ATTRIBUTE, kError);
      }
      return ZK_OK;
    }
    case FRS_UPCASE: return TestUpcase(view);
    case 11:
      if (major_ >= 3) {
        static const char* kSteps[5] = {"F001101", "F001103", "F001105", "F001107", "F001102"};
        return TestIndexRoot(n, view, kSteps);
      }
      return ZK_OK;
    default: return ZK_OK;
  }
}

// Compares $MFT with the boot sector and builds the two record maps. They are made before the size
// of the bitmap is tested, so that a bitmap that is too small, which is not fatal, still leaves
// the later passes their maps.
ZKRESULT CHECKER::TestMft(const FILE_VIEW& view) {
  DbgPrint("%s:     Comparing positions of MFT\n", kRoutine);
  std::vector<RUN> runs;
  if (ZKRESULT r = AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs)) {
    Step("F000002");
    return Log(r, kFatal);
  }
  // An empty run list is tested first, which keeps runs[0] from being read when there is none.
  if (runs.empty() || runs[0].lcn != vol_->BootSector().mftLcn.Get()) {
    // The check goes on: the maps below are built whatever the first run says.
    Step("F000001", runs.empty() ? 0 : runs[0].lcn, static_cast<std::uint32_t>(vol_->BootSector().mftLcn.Get()));
    if (ZKRESULT r = Log(MFT_POSITION, kWarning)) return r;
  }
  DbgPrint("%s:     Checking MFT Bitmap size\n", kRoutine);
  const std::uint32_t bits = Round64Bits(records_);
  const Bitmap* recordBitmap = vol_->GetRecordBitmap();
  unreached_ = std::make_unique<Bitmap>();
  directory_ = std::make_unique<Bitmap>();
  if (!recordBitmap || unreached_->Create(bits, 0) || directory_->Create(bits, 0)) {
    Step("F000004");
    return Log(ERR_OUT_OF_MEMORY, kFatal);
  }
  // Takes over each record marked in use below the rounded count. Bits the record bitmap may hold
  // beyond it have no place in the new map.
  for (std::uint32_t b = recordBitmap->GetNextSet(0); b != kNone && b < bits; b = recordBitmap->GetNextSet(b + 1))
    unreached_->SetBit(b);
  const std::uint8_t* bitmap = FindFirst(view, ATTR_BITMAP, 0, nullptr);
  if (!bitmap) {
    Step("F000002");
    return Log(ERR_NTFS_NO_ATTRIBUTE, kFatal);
  }
  const std::uint64_t size = AttributeAt(bitmap)->nonResident ? AsNonResident(bitmap)->dataSize.Get()
                                                               : AsResident(bitmap)->valueLength.Get();
  // The stream must have a bit for each record, in whole 64-bit words: 1000 records round to 1024
  // bits, so anything under 128 bytes is too small.
  if (size * 8 < bits) {
    Step("F000005", static_cast<std::uint32_t>(size * 8), bits);
    return Log(BAD_MFT_BITMAP_SIZE, kError);
  }
  return ZK_OK;
}

ZKRESULT CHECKER::TestMirror(const FILE_VIEW& view) {
  DbgPrint("%s:     Checking size of MFT Mirror\n", kRoutine);
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  if (!AttributeAt(data)->nonResident) {
    Step("F000101");
    return Log(ERR_NTFS_NON_RESIDENT, kError);
  }
  const std::uint64_t size = AsNonResident(data)->dataSize.Get();
  // Four records or one cluster, whichever is more: with 1024-byte records, 4096 bytes on
  // 4096-byte clusters and 65536 on 64 KiB clusters.
  const std::uint64_t expected = std::max<std::uint64_t>(4ull * vol_->GetFrsSize(), cluster_);
  if (size != expected) {
    Step("F000102", size, expected);
    if (ZKRESULT r = Log(BAD_MIRROR_SIZE, kWarning)) return r;
  }
  std::vector<RUN> runs;
  if (ZKRESULT r = AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs)) {
    Step("F000103");
    return Log(r, kError);
  }
  if (runs.empty() || runs[0].lcn != vol_->BootSector().mftMirrorLcn.Get()) {
    Step("F000104", runs.empty() ? 0 : runs[0].lcn, static_cast<std::uint32_t>(vol_->BootSector().mftMirrorLcn.Get()));
    if (ZKRESULT r = Log(MIRROR_POSITION, kWarning)) return r;
  }
  DbgPrint("%s:     Comparing contents of MFT and MFT Mirror\n", kRoutine);
  const std::uint32_t frs = vol_->GetFrsSize();
  // The first half takes the record from $MFT, the second the one from the mirror.
  std::vector<std::uint8_t> both(2 * std::size_t{frs});
  // The records as they lie on disk, fix-ups included: both copies are written alike.
  FILE_VIEW mft;
  std::vector<RUN> mftRuns;
  std::vector<std::uint8_t> mftRaw(frs);
  // The view passed in is the mirror's, so $MFT's own runs have to be read here before the two can
  // be compared.
  if (vol_->ReadFrs(FRS_MFT, mftRaw.data(), false) != ZK_OK || LoadFileView(vol_, FRS_MFT, mftRaw.data(), &mft) != ZK_OK ||
      AttributeRuns(vol_, Segments(mft, ATTR_DATA, u""), &mftRuns) != ZK_OK) {
    Step("F000103");
    return Log(ERR_NTFS_NO_ATTRIBUTE, kError);
  }
  // Every record the mirror holds: the first four, or a whole cluster of them on volumes whose
  // clusters hold more. A mirror that does not match is damage: the volume's other readers refuse
  // it. Its repair copies the records from $MFT.
  const std::uint32_t mirrored = vol_->MirroredRecords(size);
  std::uint32_t differs = kNone;
  // Ends at the first difference, because a single error covers the whole mirror; the number of
  // that record is only its parameter.
  for (std::uint32_t e = 0; e < mirrored && differs == kNone; ++e) {
    DbgPrint("%s:   Checking MFT Mirror Entry %lu\n", kRoutine, e);
    if (ZKRESULT r = ReadRuns(vol_, mftRuns, std::uint64_t{e} * frs, frs, both.data())) {
      Step("F000105");
      if ((r = Log(r, kWarning))) return r;
      // A record of $MFT that cannot be read gives nothing to compare with, so it does not count
      // against the mirror.
      continue;
    }
    // A mirror record that cannot be read differs as much as one that holds other bytes.
    if (ReadRuns(vol_, runs, std::uint64_t{e} * frs, frs, both.data() + frs) != ZK_OK) {
      Step("F000106", e);
      differs = e;
    } else if (std::memcmp(both.data(), both.data() + frs, frs) != 0) {
      Step("F000107", e);
      differs = e;
    }
  }
  // Filed once the check knows whether the volume may be written at all.
  mirrorDiffers_ = differs;
  return ZK_OK;
}

// Must run after pass 1 and TestHibernation, as either may set fixable_ to 0 and the error takes
// that value when it is built. Whether it was repaired makes no difference here, since no later
// pass uses the mirror.
ZKRESULT CHECKER::FileMirrorDiffers() {
  if (mirrorDiffers_ == kNone) return ZK_OK;
  auto* error = new NTFS_GENERAL_ERROR(vol_, FRS_MFT_MIRROR, MIRROR_DIFFERS, kError, fixable_);
  if (ZKRESULT r = error->AddParameter(mirrorDiffers_)) {
    delete error;
    return Log(r, kError);
  }
  mirrorDiffers_ = kNone;
  bool fixed = false;
  return LogRepairable(error, &fixed);
}

ZKRESULT CHECKER::TestLogFile(const FILE_VIEW& view) {
  DbgPrint("%s:     Checking log file size\n", kRoutine);
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  if (!AttributeAt(data)->nonResident) {
    Step("F000201");
    return Log(ERR_NTFS_NON_RESIDENT, kError);
  }
  const std::uint64_t size = AsNonResident(data)->dataSize.Get();
  // Two restart pages of 4096 bytes must fit before anything else in the log.
  if (size < 8192) {
    Step("F000202", size);
    return Log(LOG_TOO_SHORT, kError);
  }
  if (size < 1048576) {
    Step("F000203", size);
    return Log(LOG_UNDER_1MB, kWarning);
  }
  std::vector<RUN> runs;
  if (ZKRESULT r = AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs)) {
    Step("F000201");
    return Log(r, kError);
  }
  return TestRestartAreas(view, runs);
}

// The restart pages of the log file: "RSTR" pages with 4 KiB pages, a client named "NTFS", and the
// area with the higher current LSN saying whether the volume was shut down cleanly.
ZKRESULT CHECKER::TestRestartAreas(const FILE_VIEW&, const std::vector<RUN>& runs) {
  DbgPrint("%s:     Checking restart areas\n", kRoutine);
  std::vector<std::uint8_t> pages(2 * kLogPage);
  static constexpr PROTECTED_BLOCK_RULE kRestart{{'R', 'S', 'T', 'R'}, 30, 30, ERR_NTFS_RSTR_SIGNATURE};
  for (std::uint32_t p = 0; p < 2; ++p) {
    std::uint8_t* page = pages.data() + p * kLogPage;
    ZKRESULT r = ReadRuns(vol_, runs, std::uint64_t{p} * kLogPage, kLogPage, page);
    if (r == ZK_OK) r = CheckAndRemoveFixups(page, kLogPage, kRestart);
    // Either page may end the test here, and the volume then counts as cleanly shut down as far as
    // the log is concerned.
    if (r == ERR_NTFS_RSTR_SIGNATURE) return ZK_OK;  // a log file without restart area
    if (r != ZK_OK) {
      Step(p == 0 ? "F000205" : "F000206");
      return Log(r, kError);
    }
  }
  // Page header: magic, USA offset 30 and count 9, check-disk LSN, system and log page sizes,
  // restart-area offset, minor and major version.
  std::uint64_t lsn[2] = {};
  const std::uint8_t* area[2] = {};
  const std::uint8_t* client[2] = {};
  bool bad = false;
  for (std::uint32_t p = 0; p < 2; ++p) {
    const std::uint8_t* page = pages.data() + p * kLogPage;
    const std::uint16_t areaOffset = zk::LoadLE16(page + 24);
    // The count of 9 is one update sequence number plus one saved word for each of the 4096 / 512
    // = 8 sectors of the page.
    if (zk::LoadLE16(page + 4) != 30 || zk::LoadLE16(page + 6) != 9 || zk::LoadLE32(page + 16) != kLogPage ||
        zk::LoadLE32(page + 20) != kLogPage || areaOffset < 32 || areaOffset > 255 ||
        static_cast<std::int16_t>(zk::LoadLE16(page + 28)) != 1) {
      bad = true;
      continue;
    }
    area[p] = page + areaOffset;
    lsn[p] = zk::LoadLE64(area[p]);
  }
  if (bad) {
    Step("F000207");
    return Log(BAD_RESTART, kWarning);
  }
  for (std::uint32_t p = 0; p < 2; ++p) {
    const std::uint16_t clientOffset = zk::LoadLE16(area[p] + 22);
    // With both offsets at most 255, a client record starts no later than byte 510 of its page.
    // The last byte read from it is at offset 39, so these reads stay within the 4096 bytes.
    if (clientOffset < 40 || clientOffset > 255) {
      Step("F000208");
      return Log(BAD_RESTART, kWarning);
    }
    client[p] = area[p] + clientOffset;
  }
  for (std::uint32_t p = 0; p < 2; ++p) {
    // Client record: oldest and restart LSNs, links, sequence, name length (bytes) at 28, name at 32.
    const std::uint32_t nameBytes = zk::LoadLE32(client[p] + 28);
    const std::uint8_t* name = client[p] + 32;
    const std::uint8_t* pageEnd = pages.data() + (p + 1) * kLogPage;
    // The length is in bytes: four UTF-16 characters make 8. The loop converts the case of each
    // character first, so a name in small letters passes as well.
    bool ntfs = nameBytes == 8 && name + 8 <= pageEnd;
    for (std::uint32_t i = 0; ntfs && i < 4; ++i)
      ntfs = CpConvertCase(zk::LoadLE16(name + 2 * i), 2) == static_cast<char16_t>("NTFS"[i]);
    if (!ntfs) {
      Step("F000209");
      return Log(BAD_RESTART, kWarning);
    }
  }
  DbgPrint("%s:     Checking for improperly dismounted volume\n", kRoutine);
  // The page with the higher LSN was written last and gives the current state; with equal numbers
  // the first page is taken.
  const std::uint32_t p = lsn[1] > lsn[0] ? 1 : 0;
  const std::uint8_t* page = pages.data() + p * kLogPage;
  const std::uint16_t major = zk::LoadLE16(page + 28);
  const std::uint16_t minor = zk::LoadLE16(page + 26);
  bool dirty;
  // The log tells a clean shutdown in two ways. Up to version 3.0 a field of the client record
  // must be 1; from 3.1 on, bit 0x0002 of the restart area's flags means clean, so the volume is
  // dirty when it is not set.
  if (major_ < 3 || (major_ == 3 && minor_ == 0)) dirty = zk::LoadLE32(client[p] + 20) != 1;
  else dirty = (zk::LoadLE16(area[p] + 14) & 0x0002) == 0;
  (void)major;
  (void)minor;
  if (dirty) {
    fixable_ = 0;
    Step("F000210");
    return Log(NOT_CLEAN, kError);
  }
  return ZK_OK;
}

// Checks the "$I30" root of a reserved directory without following its entries, which is left to
// pass 5. The step codes are, in order: not marked as a directory, value too short, wrong
// collation or block size, wrong index header, and no usable root.
ZKRESULT CHECKER::TestIndexRoot(std::uint32_t n, const FILE_VIEW& view, const char* steps[5]) {
  DbgPrint("%s:     Checking %s index structure\n", kRoutine, n == 5 ? "root" : "extended");
  const auto* h = RecordHeader(view.Base());
  const std::uint8_t* fileName = FindFirst(view, ATTR_FILE_NAME, -1, nullptr);
  const std::uint8_t* v = nullptr;
  std::uint32_t length = 0;
  const bool named = fileName && ResidentValue(fileName, &v, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE);
  // Two marks must agree: the directory flag of the record and bit 0x10000000 in the attributes
  // kept with its name.
  if (!(h->flags.Get() & FRS_FLAG_DIRECTORY) || !named ||
      !(reinterpret_cast<const FILE_NAME_VALUE*>(v)->flags.Get() & 0x10000000)) {
    Step(steps[0]);
    return Log2(ROOT_NOT_DIRECTORY, kError, n, 48);
  }
  const std::uint8_t* root = FindFirst(view, ATTR_INDEX_ROOT, kIndexNameI30Length, u"$I30");
  if (!root || ResidentValue(root, &v, &length) != ZK_OK) {
    Step(steps[4]);
    return Log(root ? ERR_NTFS_RESIDENT : ERR_NTFS_NO_ATTRIBUTE, kError);
  }
  // The root value and the index header after it take 16 bytes each, so fewer than 32 cannot hold
  // the fields read below.
  if (length <= 31) {
    Step(steps[1]);
    return Log2(BAD_ROOT_FORMAT, kError, n, 144);
  }
  const auto* value = reinterpret_cast<const INDEX_ROOT_VALUE*>(v);
  // The block size is counted in clusters, or in 512-byte units when clusters are larger than 4096
  // bytes. A count of 1 on 4096-byte clusters and a count of 8 on 64 KiB clusters both mean 4096.
  // A negative count is worked out by NtfsBlockSize instead.
  const std::uint32_t unit = cluster_ > 4096 ? 512 : cluster_;
  const std::uint32_t blockSize = static_cast<std::int8_t>(value->clustersPerIndexBlock) < 0
                                      ? NtfsBlockSize(static_cast<std::int8_t>(value->clustersPerIndexBlock), cluster_)
                                      : value->clustersPerIndexBlock * unit;
  if (value->collationRule.Get() != COLLATION_FILE_NAME || value->bytesPerIndexBlock.Get() != blockSize) {
    Step(steps[2]);
    return Log2(BAD_ROOT_FORMAT, kError, n, 144);
  }
  const auto* header = reinterpret_cast<const INDEX_HEADER*>(v + sizeof(INDEX_ROOT_VALUE));
  // Entries follow directly after the 16-byte header, and a resident root has no spare room, so
  // the used and allocated lengths must be equal.
  if (header->entriesOffset.Get() != 16 || header->indexLength.Get() != header->allocatedSize.Get()) {
    Step(steps[3]);
    return Log2(BAD_ROOT_FORMAT, kError, n, 144);
  }
  return ZK_OK;
}

// Reads $Bitmap into disk_ and copies it to claimed_. Its faults are fatal except for a resident
// stream's counterpart in other files: without both maps no cluster of the volume can be checked.
ZKRESULT CHECKER::TestBitmap(const FILE_VIEW& view) {
  DbgPrint("%s:     Checking size of volume bitmap\n", kRoutine);
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  if (!AttributeAt(data)->nonResident) {
    Step("F000601");
    return Log(ERR_NTFS_NON_RESIDENT, kFatal);
  }
  // Rounded like the stream itself: 1000001 clusters need 1000064 bits, or 125008 bytes. The extra
  // bits at the end are looked at in pass 4.
  const std::uint32_t bits = Round64Bits(clusters_);
  const std::uint64_t size = AsNonResident(data)->dataSize.Get();
  if (size * 8 < bits) {
    Step("F000602", static_cast<std::uint32_t>(size * 8), bits);
    return Log2(BAD_BITMAP_SIZE, kFatal, 6, 128);
  }
  std::vector<RUN> runs;
  if (ZKRESULT r = AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs); r != ZK_OK || runs.empty()) {
    Step("F000603");
    return Log(r ? r : ERR_NTFS_NOT_FOUND, kFatal);
  }
  // The stream's runs together must hold the bytes the map needs.
  std::uint64_t held = 0;
  for (const RUN& run : runs) held += std::uint64_t{run.length} * cluster_;
  // The size in the header alone does not prove that the clusters are there, so the runs are added
  // up before anything is read through them.
  if (held < bits / 8) {
    Step("F000604", static_cast<std::uint32_t>(held / cluster_));
    return Log(ERR_NTFS_TOO_FEW_CLUSTERS, kFatal);
  }
  DbgPrint("%s:     Counting used clusters in volume bitmap\n", kRoutine);
  std::vector<std::uint8_t> bytes(bits / 8);
  disk_ = std::make_unique<Bitmap>();
  claimed_ = std::make_unique<Bitmap>();
  ZKRESULT r = ReadRuns(vol_, runs, 0, bits / 8, bytes.data());
  if (r == ZK_OK) r = disk_->Create(bits, 0);
  if (r == ZK_OK) r = disk_->StoreBits(bytes.data(), bits / 8);
  if (r != ZK_OK) {
    Step("F000606");
    // Both maps are dropped together, since Run takes a pointer that is set to mean a filled map.
    disk_.reset();
    claimed_.reset();
    return Log(r, kFatal);
  }
  r = claimed_->Copy(*disk_);
  if (r != ZK_OK) {
    Step("F000607");
    disk_.reset();
    claimed_.reset();
    return Log(r, kFatal);
  }
  // Stops at the last real cluster; the rounding bits behind it are set on a sound volume and
  // would raise the count.
  usedClusters_ = disk_->CountSet(0, clusters_ - 1, kNone);
  return ZK_OK;
}

ZKRESULT CHECKER::TestUpcase(const FILE_VIEW& view) {
  DbgPrint("%s:     Checking size of Upper Case table\n", kRoutine);
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  std::vector<std::uint8_t> table;
  const std::uint64_t size = AttributeAt(data)->nonResident ? AsNonResident(data)->dataSize.Get()
                                                             : AsResident(data)->valueLength.Get();
  if (size != kUpcaseBytes) {
    Step("F001002");
    return Log2(BAD_UPCASE_SIZE, kWarning, 10, 128);
  }
  DbgPrint("%s:     Checking contents of Upper Case table\n", kRoutine);
  // The size was compared first, so the table handed to the comparisons below has the full 131072
  // bytes they are meant for.
  if (ZKRESULT r = ReadValue(vol_, view, data, kUpcaseBytes, &table)) {
    Step("F001003");
    return Log(r, kWarning);
  }
  // One of the engine's own case mappings, or a table a formatter derived from the Unicode
  // character database (newer formatters write those); anything else is a damaged table.
  const int variant = UpcaseBuiltInVariant(table.data());
  if (variant >= 0) {
    DbgPrint("%s:       Upcase table has NT %d.x format.\n", kRoutine, variant + 3);
  } else if (IsUnicodeUpcaseTable(table.data())) {
    DbgPrint("%s:       Upcase table follows the Unicode case mappings.\n", kRoutine);
  } else {
    Step("F001004");
    return Log2(WRONG_UPCASE, kWarning, 10, 128);
  }
  return ZK_OK;
}

// A hibernated system keeps its memory image in hiberfil.sys of the root, starting "hibr": the
// volume is in use by that system and is never repaired.
ZKRESULT CHECKER::TestHibernation() {
  std::uint32_t record = 0;
  // No file, an unreadable record or data that cannot be read all count as not hibernated; the
  // passes report such damage on their own.
  if (vol_->FindFile(u"hiberfil.sys", &record) != ZK_OK) return ZK_OK;
  FILE_VIEW view;
  if (ReadFileView(vol_, record, &view) != ZK_OK) return ZK_OK;
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  if (!data || !AttributeAt(data)->nonResident || AsNonResident(data)->initializedSize.Get() < 4) return ZK_OK;
  std::vector<RUN> runs;
  std::uint8_t head[4] = {};
  if (AttributeRuns(vol_, Segments(view, ATTR_DATA, u""), &runs) != ZK_OK || ReadRuns(vol_, runs, 0, 4, head) != ZK_OK)
    return ZK_OK;
  // Setting bit 0x20 turns ASCII capitals into small letters ('H' 0x48 becomes 0x68), so one
  // comparison covers both spellings. Four zero bytes become spaces and match neither word.
  for (std::uint8_t& b : head) b = static_cast<std::uint8_t>(b | 0x20);
  if (std::memcmp(head, "hibr", 4) != 0 && std::memcmp(head, "wake", 4) != 0) return ZK_OK;
  DbgPrint("%s: the volume is hibernated\n", kRoutine);
  fixable_ = 0;
  Step("F000212");
  return Log(NOT_CLEAN, kError);
}

// ---------------------------------------------------------------------------------------------
// Pass 2: the clusters of the reserved records

ZKRESULT CHECKER::Pass2() {
  static const char* const kSteps[5] = {"FFSYS02", "FFSYS03", "FFSYS04", "FFSYS05", "FFSYS06"};
  PROGRESS child;
  std::vector<std::uint8_t> raw(vol_->GetFrsSize());
  for (std::uint32_t n = 0; n < 16; ++n) {
    ZKRESULT r = vol_->ReadFrs(n, raw.data(), n <= 10);
    // Free records and extension records are passed over: the clusters of an extension are claimed
    // through its base record.
    const bool usable = r == ZK_OK && std::memcmp(raw.data(), "FILE", 4) == 0 &&
                        (RecordHeader(raw.data())->flags.Get() & FRS_FLAG_IN_USE) &&
                        RecordHeader(raw.data())->baseRecord.Get() == 0;
    if (r != ZK_OK) {
      Step("FFSYS01", n);
      if ((r = Log(r, kError))) return r;
    } else if (usable) {
      FILE_VIEW view;
      WALK walk;
      bool counts = false;
      if ((r = LoadFileView(vol_, n, raw.data(), &view))) {
        Step("FFSYS02", n);
        if ((r = LogFault(r, n, 0))) return r;
      } else {
        ZKRESULT other = ZK_OK;
        // A fault without a repair is left in other and not looked at, so one damaged reserved
        // record does not keep the rest from being walked.
        if ((r = WalkAndFile(n, &view, kSteps, &walk, &counts, &other))) return r;
        if (counts) {
          // The root's index is counted with the directories, and the bad clusters are kept apart
          // from the system files.
          if (n == FRS_ROOT) directoryClusters_ += walk.clusters;
          else if (n == FRS_BAD_CLUS) badClusters_ = walk.clusters;
          else systemClusters_ += walk.clusters;
          if (n == FRS_BAD_CLUS) {
            // $BadClus holds the whole volume sparse; only $Bad's real runs are bad clusters.
            std::vector<RUN> runs;
            badClusters_ = 0;
            if (AttributeRuns(vol_, Segments(view, ATTR_DATA, u"$Bad"), &runs) == ZK_OK)
              for (const RUN& run : runs)
                if (run.lcn != LCN_HOLE_READ) badClusters_ += run.length;
          }
        }
      }
    }
    if ((r = child.SetPosition(n + 17, 32))) return r;
  }
  DbgPrint("%s: ...  OK\n", kRoutine);
  DbgPrint("%s: Checking user file entries...\n", kRoutine);
  return ZK_OK;
}

// ---------------------------------------------------------------------------------------------
// Pass 3: the user records

ZKRESULT CHECKER::Pass3() {
  // The first two passes handle 16 records, and 304 is 16 times 19: with 16 records they get the
  // full 19 percent, with 64 records 304 / 64 = 4, and from 304 records on the lower bound of 1
  // applies.
  whole_->SetRange(std::max<std::uint32_t>(1, 304 / std::max<std::uint32_t>(records_, 1)), 19);
  whole_->SetTextId(kTextUserFiles);
  PROGRESS child;
  // This pass starts at record 16, so the reserved directories are entered by hand. Without them
  // each entry of the root would fail in CheckEntry, its parent not being known as a directory.
  directory_->SetBit(FRS_ROOT);
  if (major_ >= 3) directory_->SetBit(11);
  summaries_.assign(records_, RECORD_SUMMARY{});
  std::vector<std::uint8_t> raw(vol_->GetFrsSize());
  const Bitmap* recordBitmap = vol_->GetRecordBitmap();
  for (std::uint32_t n = 16; n < records_; ++n) {
    // Progress is reported at every 256th record only; this is also where a cancel that
    // SetPosition returns ends the pass.
    if ((n & 0xFF) == 0) {
      if (ZKRESULT r = child.SetPosition(n - 15, records_ - 16)) return r;
    }
    ZKRESULT r = ReadRecord(n, raw.data());
    if (r != ZK_OK) {
      Step("FUSER01", n);
      if ((r = Log(r, kError))) return r;
      continue;
    }
    const bool inUse = std::memcmp(raw.data(), "FILE", 4) == 0 && (RecordHeader(raw.data())->flags.Get() & FRS_FLAG_IN_USE);
    const bool marked = recordBitmap && recordBitmap->IsSet(n);
    if (!inUse) {
      if (marked) {
        Step("FUSER02", n);
        // The record is reported here, so it is taken out of the map that pass 6 reports from.
        unreached_->ClearBit(n);
        if ((r = Log1(FREE_MARKED_IN_USE, kError, n))) return r;
      }
      continue;
    }
    if (!marked) {
      Step("FUSER03", n);
      // The record is checked all the same. Its bit was not taken over into unreached_, so it does
      // not appear among the orphans later.
      if ((r = Log1(IN_USE_MARKED_FREE, kError, n))) return r;
    }
    if ((r = UserRecord(n, raw.data()))) return r;
  }
  DbgPrint("%s: ...  OK\n", kRoutine);
  DbgPrint("%s: Checking for orphan clusters...\n", kRoutine);
  return ZK_OK;
}

// Checks one record in use. An extension record is only tied to its base; a base record is walked
// for its clusters and then tested for the attributes its flags call for. A record that fails a
// test is left out of the totals.
ZKRESULT CHECKER::UserRecord(std::uint32_t n, const std::uint8_t* record) {
  static const char* const kSteps[5] = {"FUSER09", "FUSER10", "FUSER11", "FUSER12", "FUSER13"};
  const auto* h = RecordHeader(record);
  const std::uint64_t baseReference = h->baseRecord.Get();
  // A file reference has the record number in its low 48 bits and the sequence number above.
  // Record numbers are 32 bits wide here, so bits 32 to 47 must be zero.
  if ((baseReference >> 32) & 0xFFFF) {
    Step("FUSER04", n);
    return Log2(RECORD_BEYOND_32, kError, n, 0);
  }
  ZKRESULT r;
  if (major_ > 3 || (major_ == 3 && minor_ >= 1)) {
    // From version 3.1 on the header stores the record's own number in bytes 44 to 47. An update
    // sequence array that starts before 48 means the older, shorter header, in which these bytes
    // are something else.
    if (h->usaOffset.Get() > 47) {
      if (h->reserved.Get() != 0) {
        Step("FUSER05", n);
        if ((r = Log2(RECORD_BEYOND_32, kError, n, 0))) return r;
      }
      if (h->recordNumber.Get() != n) {
        Step("FUSER06", n);
        if ((r = Log2(RECORD_NUMBER_FIELD, kError, h->recordNumber.Get(), n))) return r;
      }
    }
  }
  if (baseReference != 0) {
    // An extension record: its base must be an in-use base record; it is reached through it.
    const auto base = static_cast<std::uint32_t>(baseReference & 0xFFFFFFFF);
    std::vector<std::uint8_t> baseRaw(vol_->GetFrsSize());
    // The base is read only to see that it can be; its contents are not used. A number past the
    // last record is turned away before the read.
    if ((r = base < records_ ? vol_->ReadFrs(base, baseRaw.data(), true) : ERR_NTFS_NOT_FOUND)) {
      Step("FUSER07", n);
      return Log(r, kError);
    }
    const std::uint8_t* list = nullptr;
    // Success is the error here: an attribute list belongs in the base record, and one in an
    // extension would lead back into other records.
    if (FindAttribute(record, vol_->GetFrsSize(), ATTR_ATTRIBUTE_LIST, -1, nullptr, -1, false, &list) == ZK_OK) {
      Step("FUSER08", n);
      return Log2(ERR_NTFS_LIST_IN_EXTENSION, kError, base, 32);
    }
    // No index entry names an extension record, so without this pass 6 would take it for an
    // orphan.
    unreached_->ClearBit(n);
    return ZK_OK;
  }

  FILE_VIEW view;
  WALK walk;
  bool counts = false;
  // A structure of the record's clusters that no repair mends ends the check, after it is filed.
  if ((r = LoadFileView(vol_, n, record, &view))) {
    Step("FUSER09", n);
    if (ZKRESULT l = LogFault(r, n, 0)) return l;
    // Returned even when the finding was filed without trouble, so the check ends with the
    // record's fault code.
    return r;
  }
  // Taken before the walk, because a repair during the walk empties summaries_. Once that has
  // happened the sizes differ and no further summary is written.
  if (summaries_.size() == records_) Summarise(view, &summaries_[n], &summaryPool_);
  ZKRESULT other = ZK_OK;
  if ((r = WalkAndFile(n, &view, kSteps, &walk, &counts, &other))) return r;
  if (other != ZK_OK) return other;
  if (!counts) return ZK_OK;

  if (!FindFirst(view, ATTR_STANDARD_INFORMATION, 0, nullptr)) {
    Step("FUSER14", n);
    return Log(NO_STANDARD_INFORMATION, kError);
  }
  const std::uint8_t* fileName = FindFirst(view, ATTR_FILE_NAME, -1, nullptr);
  if (!fileName) {
    Step("FUSER15", n);
    return Log(NO_FILE_NAME, kError);
  }
  if (AttributeAt(fileName)->nonResident) {
    Step("FUSER16", n);
    return Log(ERR_NTFS_RESIDENT, kError);
  }
  // Read from the view and not from the record passed in: after a repair the view holds the record
  // as it is now, while the caller's buffer is old.
  const std::uint16_t flags = RecordHeader(view.Base())->flags.Get();
  const bool isDirectory = flags & FRS_FLAG_DIRECTORY;
  // A directory needs a root named "$I30"; the other indexes use names of their own, so any root
  // will do for them.
  const std::uint8_t* root = isDirectory ? FindFirst(view, ATTR_INDEX_ROOT, kIndexNameI30Length, u"$I30")
                                         : FindFirst(view, ATTR_INDEX_ROOT, -1, nullptr);
  const std::uint8_t* data = FindFirst(view, ATTR_DATA, 0, nullptr);
  if (flags & (FRS_FLAG_DIRECTORY | FRS_FLAG_VIEW_INDEX)) {
    if (!root) {
      Step("FUSER17", n);
      return Log1(DIRECTORY_FLAG_WRONG, kError, n);
    }
    if (data) {
      Step("FUSER18", n);
      return Log2(DIRECTORY_WITH_DATA, kError, n, 128);
    }
    const std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (ResidentValue(fileName, &v, &length) == ZK_OK && length >= sizeof(FILE_NAME_VALUE)) {
      const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(v);
      if (fn->allocatedSize.Get() != 0 || fn->dataSize.Get() != 0) {
        Step("FUSER19", n);
        return Log2(INDEX_WITH_LENGTH, kError, n, 48);
      }
    }
    // Reached only by records that passed the tests above. A directory that failed one stays
    // unmarked, and entries that name it as parent end pass 5 with PARENT_NOT_DIRECTORY.
    directory_->SetBit(n);
    directoryClusters_ += walk.clusters;
    ++directories_;
    return ZK_OK;
  }
  // Records with this flag need neither unnamed data nor an index root, and they are not counted.
  if (flags & 0x0004) return ZK_OK;
  if (!data) {
    Step("FUSER20", n);
    return Log1(NO_DATA, kError, n);
  }
  if (root) {
    Step("FUSER21", n);
    return Log2(DIRECTORY_FLAG_MISSING, kError, n, 144);
  }
  // Clusters and slack come from the same walk, after a repair from the second one, so that the
  // user data size worked out in Run fits both.
  userClusters_ += walk.clusters;
  slack_ += walk.slack;
  ++userFiles_;
  return ZK_OK;
}

// ---------------------------------------------------------------------------------------------
// Pass 4: clusters marked used that no file owns

ZKRESULT CHECKER::Pass4() {
  whole_->SetRange(19, 20);
  whole_->SetTextId(kTextLostClusters);
  PROGRESS child;
  // When the volume fills the partition to its last sector, no room is left behind it for the
  // copy. For 1000000 sectors and 8 sectors per cluster the cluster looked at is 500000 / 8 =
  // 62500; its bit is cleared so that it is not filed as lost.
  if (vol_->BootSector().totalSectors.Get() == pi_->sectorCount) {
    // The sector in the middle of a partition may hold a copy of the boot sector.
    const std::uint32_t centre = (pi_->sectorCount / 2) / vol_->GetSectorsPerCluster();
    if (centre < clusters_ && claimed_->IsSet(centre)) {
      DbgPrint("%s:   Center cluster (cluster 0x%lX) marked used but is not in any file.\n", kRoutine, centre);
      claimed_->ClearBit(centre);
    }
  }
  for (std::uint32_t s = claimed_->GetNextSet(0); s != kNone && s < clusters_;) {
    std::uint32_t e = claimed_->GetNextClear(s);
    // Both ends of the range are inclusive. With clusters 100 to 104 set, the next clear one is
    // 105 and e is 104. The search then goes on at 106, because 105 is known to be clear.
    e = (e == kNone || e > clusters_ ? clusters_ : e) - 1;
    auto* error = new NTFS_LOSTCLUSTER_ERROR(vol_, s, e, LOST_CLUSTERS, kError, fixable_);
    if (!error) return ERR_OUT_OF_MEMORY;
    if (error->AddParams(s, e) != ZK_OK) {
      delete error;
      if (ZKRESULT r = Log(SOME_CLUSTERS_LOST, kError)) return r;
      return Log(PREPARE_FAILED, kFatal);
    }
    bool fixed = false;
    if (ZKRESULT r = LogRepairable(error, &fixed)) return r;
    // Stops before the search would start outside the clusters; the bits behind them are handled
    // separately below.
    if (e + 2 >= clusters_) break;
    s = claimed_->GetNextSet(e + 2);
  }
  // The bits past the last cluster must be set (the volume's other readers take a clear one for a
  // used cluster missing from $Bitmap). One repair sets them all.
  for (std::uint32_t b = clusters_; b < claimed_->GetValidBits(); ++b)
    if (!claimed_->IsSet(b)) {
      // Claim refuses runs past the end, so these bits are still as they were read from $Bitmap.
      Step("CLUST02");
      auto* error = new NTFS_GENERAL_ERROR(vol_, FRS_BITMAP, OVERFLOW_BIT_CLEAR, kWarning, fixable_);
      if (ZKRESULT r = error->AddParameter(b)) {
        delete error;
        return Log(r, kError);
      }
      bool fixed = false;
      if (ZKRESULT r = LogRepairable(error, &fixed)) return r;
      // The map is brought in line with the repaired volume, so the loop finds no further clear
      // bit and files the error once.
      if (fixed)
        for (std::uint32_t p = b; p < claimed_->GetValidBits(); ++p) claimed_->SetBit(p);
    }
  if (ZKRESULT r = child.SetPercent(100)) return r;
  DbgPrint("%s: ...  OK\n", kRoutine);
  DbgPrint("%s: Checking index structure...\n", kRoutine);
  return ZK_OK;
}

// ---------------------------------------------------------------------------------------------
// Pass 5: the index of every directory

struct INDEX_WALK {
  std::vector<RUN> runs;
  // Works like claimed_ on a small scale: a bit still set after the walk is a block marked as used
  // that no entry leads to.
  std::vector<std::uint8_t> blockMap;  // one bit per index block; cleared as blocks are reached
  bool hasAllocation = false;
  bool hasBitmap = false;
  std::uint32_t blockSize = 0;
  // The size that one step of a child's block number stands for: a cluster, or 512 bytes on
  // volumes with clusters above 4096.
  std::uint32_t unit = 0;
  std::uint32_t notInParent = 0xFFFFFFFFu;  // the first entry whose file does not name this directory
};

namespace {
// The state of the index being walked. WalkIndex sets it before it calls WalkNode and puts the
// former value back afterwards; WalkNode must not be called without it.
thread_local INDEX_WALK* g_index = nullptr;
}

ZKRESULT CHECKER::Pass5() {
  whole_->SetRange(20, 100);
  whole_->SetTextId(kTextIndexes);
  PROGRESS child;
  std::vector<std::uint8_t> raw(vol_->GetFrsSize());
  // Starts at 0, unlike pass 3, because the entries of the reserved directories must clear their
  // records in unreached_ too.
  for (std::uint32_t n = 0; n < records_; ++n) {
    ZKRESULT r = ReadRecord(n, raw.data());
    if (r != ZK_OK) {
      Step("INDEX01", n);
      if ((r = Log(r, kError))) return r;
    } else {
      const auto* h = RecordHeader(raw.data());
      if (std::memcmp(raw.data(), "FILE", 4) == 0 && (h->flags.Get() & FRS_FLAG_IN_USE) && h->baseRecord.Get() == 0 &&
          (h->flags.Get() & FRS_FLAG_DIRECTORY)) {
        FILE_VIEW dir;
        std::uint32_t entryRecord = n;
        r = LoadFileView(vol_, n, raw.data(), &dir);
        if (r == ZK_OK) r = WalkIndex(dir, &entryRecord);
        // The only result with a repair. The check goes on whether or not it was made, and the
        // index is not walked a second time; any other fault of an index ends the check once it is
        // filed.
        if (r == NOT_IN_PARENT) {
          Step("INDEX02", n);
          auto* error = new NTFS_BAD_INDEXINFO_ERROR(vol_, n, entryRecord, NOT_IN_PARENT, kError, fixable_);
          if (!error) return ERR_OUT_OF_MEMORY;
          if (error->AddParams(n, 144) != ZK_OK) {
            delete error;
            if ((r = Log(NOT_IN_PARENT, kError))) return r;
            return Log(PREPARE_FAILED, kFatal);
          }
          bool fixed = false;
          if ((r = LogRepairable(error, &fixed))) return r;
        } else if (r != ZK_OK) {
          Step("INDEX02", n);
          if (ZKRESULT l = LogFault(r, n, 144)) return l;
          return r;
        }
      }
    }
    if ((r = child.SetPosition(n + 1, records_))) return r;
  }
  DbgPrint("%s: ...  OK\n", kRoutine);
  return ZK_OK;
}

// Checks the frame of a directory's index, then walks its entries from the root. *entryRecord is
// left at the record last looked at, or at the first file that does not name this directory, which
// the caller puts into its error.
ZKRESULT CHECKER::WalkIndex(const FILE_VIEW& dir, std::uint32_t* entryRecord) {
  const std::uint8_t* root = FindFirst(dir, ATTR_INDEX_ROOT, kIndexNameI30Length, u"$I30");
  if (!root) return ERR_NTFS_NO_ATTRIBUTE;
  const std::uint8_t* v = nullptr;
  std::uint32_t length = 0;
  if (ZKRESULT r = ResidentValue(root, &v, &length)) return r;
  if (length < sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER)) return ERR_NTFS_INDEX_NODE;
  const auto* value = reinterpret_cast<const INDEX_ROOT_VALUE*>(v);
  INDEX_WALK walk;
  walk.unit = cluster_ > 4096 ? 512 : cluster_;
  const auto code = static_cast<std::int8_t>(value->clustersPerIndexBlock);
  walk.blockSize = code < 0 ? NtfsBlockSize(code, cluster_) : value->clustersPerIndexBlock * walk.unit;
  // WalkNode divides by the block size and allocates buffers of it, so zero and outsized values
  // have to be stopped here.
  if (value->bytesPerIndexBlock.Get() != walk.blockSize || walk.blockSize < 512 || walk.blockSize > 65536)
    return ERR_NTFS_INDEX_BLOCK_SIZE;
  const std::uint8_t* allocation = FindFirst(dir, ATTR_INDEX_ALLOCATION, kIndexNameI30Length, u"$I30");
  const std::uint8_t* bitmap = FindFirst(dir, ATTR_BITMAP, kIndexNameI30Length, u"$I30");
  if (allocation) {
    if (!AttributeAt(allocation)->nonResident) return ERR_NTFS_RESIDENT;
    walk.hasAllocation = true;
    if (ZKRESULT r = AttributeRuns(vol_, Segments(dir, ATTR_INDEX_ALLOCATION, u"$I30"), &walk.runs)) return r;
  }
  if (bitmap) {
    walk.hasBitmap = true;
    if (ZKRESULT r = ReadValue(vol_, dir, bitmap, 1u << 20, &walk.blockMap)) return r;
  }
  // Blocks and their bitmap come as a pair; a small directory that fits its root has neither.
  if (walk.hasBitmap && !walk.hasAllocation) return INDEX_BITMAP_WITHOUT_BLOCKS;
  if (walk.hasAllocation && !walk.hasBitmap) return INDEX_BITMAP_MISSING;
  const auto* header = reinterpret_cast<const INDEX_HEADER*>(v + sizeof(INDEX_ROOT_VALUE));
  const std::uint32_t first = sizeof(INDEX_ROOT_VALUE) + header->entriesOffset.Get();
  const std::uint32_t end = sizeof(INDEX_ROOT_VALUE) + header->indexLength.Get();
  // Offsets in an index header count from the header itself, hence the added size of the root
  // value. Both ends are tested against the value before any entry is read.
  if (first > length || end > length || first > end) return ERR_NTFS_INDEX_NODE;
  INDEX_WALK* outer = g_index;
  g_index = &walk;
  ZKRESULT r = WalkNode(dir, v + first, v + end, 0, entryRecord);
  g_index = outer;
  if (r != ZK_OK) return r;
  // Looked at only after the whole tree was walked without another fault, so damage to the
  // structure is reported ahead of a missing name.
  if (walk.notInParent != kNone) {
    *entryRecord = walk.notInParent;
    return NOT_IN_PARENT;
  }
  for (std::uint8_t byte : walk.blockMap)
    if (byte) return INDEX_BLOCK_UNREACHED;
  return ZK_OK;
}

// Walks one node entry by entry and goes down into a child before it checks the entry that leads
// to it, which is the sorted order of the tree. The caller must have bounded p and end to the
// node's buffer.
ZKRESULT CHECKER::WalkNode(const FILE_VIEW& dir, const std::uint8_t* p, const std::uint8_t* end, std::uint32_t depth,
                           std::uint32_t* entryRecord) {
  INDEX_WALK& walk = *g_index;
  // Limits the recursion; each level also holds a block buffer of up to 64 KiB.
  if (depth > 32) return ERR_NTFS_INDEX_NODE;
  for (;;) {
    if (p + sizeof(INDEX_ENTRY) > end) return ERR_NTFS_INDEX_NODE;
    const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
    const std::uint32_t length = e->length.Get();
    // A length of at least one entry header makes sure that each turn moves forward, so a zero
    // length cannot hold the loop in place.
    if (length < sizeof(INDEX_ENTRY) || length % 8 || p + length > end) return ERR_NTFS_INDEX_NODE;
    *entryRecord = static_cast<std::uint32_t>(e->fileReference.Get() & 0xFFFFFFFF);
    if (e->flags.Get() & INDEX_ENTRY_NODE) {
      if (!walk.hasBitmap) return INDEX_BITMAP_MISSING;
      if (length < sizeof(INDEX_ENTRY) + 8) return ERR_NTFS_INDEX_NODE;
      const std::uint64_t vcn = zk::LoadLE64(p + length - 8);
      // The child's number counts units, the bitmap counts blocks. With 512-byte clusters and
      // 4096-byte blocks, number 16 gives 16 * 512 / 4096 = block 2; with 64 KiB clusters the unit
      // is also 512, and number 8 gives block 1.
      const std::uint64_t block = vcn * walk.unit / walk.blockSize;
      if (block >= std::uint64_t{walk.blockMap.size()} * 8) return INDEX_BITMAP_SMALL;
      if (!(walk.blockMap[block / 8] & (1u << (block % 8)))) return INDEX_BLOCK_MARKED_FREE;
      // Clearing the bit allows one visit for each block. An entry that leads back to a block
      // already seen fails the test above, so a loop in the tree cannot run on.
      walk.blockMap[block / 8] &= static_cast<std::uint8_t>(~(1u << (block % 8)));
      // Each level has its own buffer, because the entry in the parent's block is still used after
      // the child has been walked.
      std::vector<std::uint8_t> buffer(walk.blockSize);
      static constexpr PROTECTED_BLOCK_RULE kIndexBlock{{'I', 'N', 'D', 'X'}, 40, 40, ERR_NTFS_INDX_SIGNATURE};
      if (ZKRESULT r = ReadRuns(vol_, walk.runs, vcn * walk.unit, walk.blockSize, buffer.data())) return r;
      if (ZKRESULT r = CheckAndRemoveFixups(buffer.data(), walk.blockSize, kIndexBlock)) return r;
      const auto* header = reinterpret_cast<const INDEX_HEADER*>(buffer.data() + sizeof(INDEX_BLOCK_HEADER));
      // Added in 64 bits, so that offsets near the 32-bit limit cannot wrap and pass the test
      // below.
      const std::uint64_t first = sizeof(INDEX_BLOCK_HEADER) + std::uint64_t{header->entriesOffset.Get()};
      const std::uint64_t last = sizeof(INDEX_BLOCK_HEADER) + std::uint64_t{header->indexLength.Get()};
      if (first >= walk.blockSize || last > walk.blockSize || first > last) return ERR_NTFS_INDEX_NODE;
      if (ZKRESULT r = WalkNode(dir, buffer.data() + first, buffer.data() + last, depth + 1, entryRecord)) return r;
      *entryRecord = static_cast<std::uint32_t>(e->fileReference.Get() & 0xFFFFFFFF);
    }
    // Tested only after the child was walked: the end entry has no key of its own but may lead to
    // the block with the highest names.
    if (e->flags.Get() & INDEX_ENTRY_END) return ZK_OK;
    ZKRESULT r = CheckEntry(dir, p, entryRecord);
    // A file missing from its parent is filed once per directory, with its first entry; the walk goes
    // on so that the entries after it are reached.
    if (r == NOT_IN_PARENT) {
      if (walk.notInParent == kNone) walk.notInParent = *entryRecord;
      r = ZK_OK;
    }
    if (r != ZK_OK) return r;
    p += length;
  }
}

// Compares one entry with the record it names. Damage is returned at once, whereas a name that
// does not match is held back until the flags have been compared, because NOT_IN_PARENT leads to a
// repair and the other codes do not.
ZKRESULT CHECKER::CheckEntry(const FILE_VIEW& dir, const std::uint8_t* p, std::uint32_t* entryRecord) {
  const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
  const std::uint64_t reference = e->fileReference.Get();
  const auto record = static_cast<std::uint32_t>(reference & 0xFFFFFFFF);
  *entryRecord = record;
  if ((reference >> 32) & 0xFFFF) return RECORD_BEYOND_32;
  // The record maps are created with the rounded count, so this keeps the lookups by record inside
  // them. Numbers between the true count and the rounded one are turned away further down, before
  // anything is read.
  if (record >= Round64Bits(records_)) return ENTRY_PAST_MFT;
  // Done before the key is tested: the record has been named by an index, even if the entry turns
  // out to be wrong in other ways.
  unreached_->ClearBit(record);
  if (e->keyLength.Get() < sizeof(FILE_NAME_VALUE) || sizeof(INDEX_ENTRY) + e->keyLength.Get() > e->length.Get())
    return ERR_NTFS_INDEX_NODE;
  const auto* key = reinterpret_cast<const FILE_NAME_VALUE*>(p + sizeof(INDEX_ENTRY));
  if (sizeof(FILE_NAME_VALUE) + 2u * key->nameLength > e->keyLength.Get()) return ERR_NTFS_INDEX_NODE;
  if (key->parentHigh.Get() != 0) return RECORD_BEYOND_32;
  if (!directory_->IsSet(key->parentRecord.Get())) return PARENT_NOT_DIRECTORY;

  // The record as the user-record pass summarised it, or read now.
  const RECORD_SUMMARY* summary = nullptr;
  const SUMMARY_POOL* pool = &summaryPool_;
  RECORD_SUMMARY fresh;
  SUMMARY_POOL freshPool;
  // Summaries are missing after a repair and for records pass 3 did not accept as base records;
  // the reserved records below 16 have none either.
  if (record < summaries_.size() && summaries_[record].known) {
    summary = &summaries_[record];
  } else {
    if (record >= records_) return ERR_NTFS_NOT_FOUND;
    std::vector<std::uint8_t>& raw = entryRecord_;
    raw.resize(vol_->GetFrsSize());
    if (ZKRESULT r = vol_->ReadFrs(record, raw.data(), true)) return r;
    if (RecordHeader(raw.data())->baseRecord.Get() != 0) return ERR_NTFS_EXTENSION_AS_BASE;
    FILE_VIEW file;
    if (ZKRESULT r = LoadFileView(vol_, record, raw.data(), &file)) return r;
    Summarise(file, &fresh, &freshPool);
    summary = &fresh;
    pool = &freshPool;
  }
  // The top 16 bits of the reference must match the record's sequence number; a difference means
  // that the entry was made for an earlier file in the same record.
  if (summary->sequence != static_cast<std::uint16_t>(reference >> 48)) return SEQUENCE_DIFFERS;
  if (summary->links == 0) return ZERO_LINKS;
  const std::uint8_t* keyName = p + sizeof(INDEX_ENTRY) + sizeof(FILE_NAME_VALUE);
  std::u16string wanted(key->nameLength, u'\0');
  for (std::uint32_t i = 0; i < key->nameLength; ++i) wanted[i] = zk::LoadLE16(keyName + 2 * i);
  const std::uint64_t keyParent = zk::LoadLE64(key);
  bool found = false;
  bool anyName = false;
  const NAME_SUMMARY* own = nullptr;
  // Looks at one name more than there are links: with two links, the first three. A damaged record
  // with a long row of names is thus not searched to its end.
  const std::uint32_t limit = std::max<std::uint32_t>(summary->links, 1) + 1;
  for (std::uint32_t i = 0; i < summary->names && i < limit; ++i) {
    const NAME_SUMMARY& n = pool->names[summary->firstName + i];
    anyName = true;
    if (n.state == NAME_SUMMARY::kNonResident) return ERR_NTFS_RESIDENT;
    if (n.state == NAME_SUMMARY::kNotIndexed) return NAME_NOT_INDEXED;
    if (n.state == NAME_SUMMARY::kNoValue) continue;
    // The first name with readable fields serves for the flag comparisons until a name that
    // matches the entry takes its place.
    if (!own) own = &n;
    // The name must point to the directory being walked and agree with the parent in the key,
    // sequence number included.
    if (((n.parent >> 32) & 0xFFFF) != 0 || static_cast<std::uint32_t>(n.parent) != dir.record || n.parent != keyParent)
      continue;
    if (n.state != NAME_SUMMARY::kFull) continue;
    if (NtfsCompareNames(n.nameLength, pool->chars.data() + n.nameAt, key->nameLength, wanted.data()) == 0) {
      found = true;
      own = &n;
    }
  }
  if (!anyName) return NO_FILE_NAME;
  // When the attribute list names a $FILE_NAME in another record, the name may be there, so its
  // absence here is not held against the file.
  const ZKRESULT fault = found || summary->listElsewhere ? ZK_OK : NOT_IN_PARENT;
  const std::uint16_t flags = summary->flags;
  if (!(flags & (FRS_FLAG_DIRECTORY | 0x0004 | FRS_FLAG_VIEW_INDEX))) {
    if (!summary->hasData) return ERR_NTFS_NO_ATTRIBUTE;
    // The creation time must agree only for records 1 to 11; for other files the copy in the index
    // may differ without being reported.
    if (own && record >= 1 && record <= 11 && own->created != key->creationTime.Get()) return ENTRY_DIFFERS;
    // Bit 0x10000000 marks a directory. For a file neither the key nor the record's own name may
    // have it; for a directory both must.
    if ((key->flags.Get() & 0x10000000) || (own && (own->flags & 0x10000000))) return ENTRY_DIFFERS;
  } else if (flags & FRS_FLAG_DIRECTORY) {
    if (!summary->hasRoot) return ERR_NTFS_NO_ATTRIBUTE;
    if (!(key->flags.Get() & 0x10000000) || (own && !(own->flags & 0x10000000))) return ENTRY_DIFFERS;
  }
  return fault;
}

// ---------------------------------------------------------------------------------------------
// Pass 6: records no directory reaches

ZKRESULT CHECKER::Pass6() {
  whole_->SetRange(99, 100);
  whole_->SetTextId(kTextConnectivity);
  PROGRESS child;
  DbgPrint("%s: Checking for orphan FRSs...\n", kRoutine);
  const std::uint32_t bits = unreached_->GetValidBits();
  // Starts at 16, because reserved records such as 12 to 15 may be in use without an entry in a
  // directory.
  for (std::uint32_t s = unreached_->GetNextSet(16); s != kNone && s < bits;) {
    std::uint32_t e = unreached_->GetNextClear(s);
    e = (e == kNone || e > bits ? bits : e) - 1;
    // Records a repair took out of use meanwhile are no orphans: the run is cut at them.
    const Bitmap* inUse = vol_->GetRecordBitmap();
    if (inUse && !inUse->IsSet(s)) {
      // The run's first record was freed, so the search moves on by one and looks at the rest of
      // the run again.
      s = unreached_->GetNextSet(s + 1);
      continue;
    }
    if (inUse) {
      const std::uint32_t freed = inUse->GetNextClear(s);
      // If records 40 to 50 are unreached and a repair freed 45, the range ends at 44. The next
      // search starts at e + 2 = 46, which passes over the freed record and picks up the rest.
      if (freed != kNone && freed <= e) e = freed - 1;
    }
    Step("MFTMAP1");
    auto* error = new NTFS_ORPHAN_ERROR(vol_, s, e, ORPHAN_RECORDS, kError, fixable_);
    if (!error) return ERR_OUT_OF_MEMORY;
    if (error->AddParams(s, e) != ZK_OK) {
      delete error;
      if (ZKRESULT r = Log2(ORPHAN_RECORDS, kError, s, e)) return r;
      return Log(PREPARE_FAILED, kFatal);
    }
    bool fixed = false;
    if (ZKRESULT r = LogRepairable(error, &fixed)) return r;
    if (e + 2 >= bits) break;
    s = unreached_->GetNextSet(e + 2);
  }
  DbgPrint("%s: ...  OK\n", kRoutine);
  return ZK_OK;
}

// ---------------------------------------------------------------------------------------------

ZKRESULT CHECKER::Run(NTFS_CHECK_STATS* stats) {
  // Cleared at the start and set again at the end if the check fails, so that an earlier result
  // does not stay with the partition.
  pi_->flags &= ~PI_FLAG_UNREADABLE;
  if (ZKRESULT r = OpenFileSystem(pi_, &fs_, 0, FS_NTFS)) return r;
  ZKRESULT result = ZK_OK;
  vol_ = dynamic_cast<NTFS_FILESYSTEM*>(fs_);
  if (!vol_ || !IsNtfsTypeByte(pi_->typeByte) || pi_->fsCode != FS_NTFS) {
    Step("RPART01");
    result = Log(NOT_NTFS, kFatal);
    // A damage code must stand even when the error manager answers with zero, since the following
    // steps go by result alone and would use a volume that is not there.
    if (result == ZK_OK) result = NOT_NTFS;
  }
  if (result == ZK_OK && !vol_->IsLoaded()) {
    if (ZKRESULT r = vol_->Init()) {
      Step("RBOOT01");
      result = Log(r, kFatal);
      if (result == ZK_OK) result = r;
    }
  }
  if (result == ZK_OK) {
    // Kept as plain numbers for the passes. They are read after Init, which is where a volume that
    // was not loaded yet gets them.
    cluster_ = vol_->GetBytesPerCluster();
    clusters_ = static_cast<std::uint32_t>(vol_->GetClusterCount());
    records_ = vol_->GetRecordCount();
    major_ = vol_->GetMajorVersion();
    minor_ = vol_->GetMinorVersion();
    const auto& boot = vol_->BootSector();
    DbgPrint("%s: Partition information\n", kRoutine);
    DbgPrint("            Sector size: %lu bytes\n", std::uint32_t{boot.bytesPerSector.Get()});
    DbgPrint("            Cluster size: %lu bytes [%lu sector(s)]\n", cluster_, vol_->GetSectorsPerCluster());
    DbgPrint("            File Record size: %lu bytes\n", vol_->GetFrsSize());
    DbgPrint("            Beginning of MFT: cluster 0x%lX\n", static_cast<std::uint32_t>(boot.mftLcn.Get()));
    DbgPrint("            Beginning of MFT mirror: cluster 0x%lX\n", static_cast<std::uint32_t>(boot.mftMirrorLcn.Get()));
    DbgPrint("            File system size: 0x%lX (%lu) clusters\n", clusters_, clusters_);
    whole_ = std::make_unique<PROGRESS>();
    whole_->SetRange(0, std::max<std::uint32_t>(1, 304 / std::max<std::uint32_t>(records_, 1)));
    whole_->SetTextId(kTextSystemFiles);
    result = Pass1();
    // Between pass 1 and the first repairable error, so that a hibernated volume is known before
    // any repair can be offered.
    if (result == ZK_OK) result = TestHibernation();
    if (result == ZK_OK) result = FileMirrorDiffers();
    // Without the maps pass 1 builds (a damaged $MFT or $Bitmap) nothing later can be checked.
    if (result == ZK_OK && (!disk_ || !claimed_ || !unreached_ || !directory_)) {
      result = Log(ERR_NTFS_NO_BITMAP, kFatal);
      if (result == ZK_OK) result = ERR_NTFS_NO_BITMAP;
    }
    if (result == ZK_OK) result = Pass2();
    if (result == ZK_OK) result = Pass3();
    if (result == ZK_OK) result = Pass4();
    if (result == ZK_OK) result = Pass5();
    if (result == ZK_OK) result = Pass6();
    if (whole_) {
      const ZKRESULT done = whole_->Done();
      // The progress result counts only when the passes themselves succeeded; otherwise it would
      // hide their code.
      if (result == ZK_OK) result = done;
      whole_.reset();
    }
  }
  // A cancel before any error was found leaves the partition marked as readable. The statistics
  // are then filled with what had been counted up to that point.
  if (result == ZK_OK || (result == ERR_USER_CANCELLED && mgr_ && mgr_->GetErrorCount() == 0)) {
    if (stats && vol_) {
      const std::uint64_t c = cluster_;
      stats->userClusters = static_cast<std::uint32_t>(userClusters_);
      stats->slackBytes = slack_;
      // Whole clusters less their unused tails: a file of 5000 bytes on 4096-byte clusters has two
      // clusters and 3192 bytes of slack, and 8192 - 3192 gives 5000 again.
      stats->userDataBytes = userClusters_ * c - slack_;
      stats->directoryClusters = static_cast<std::uint32_t>(directoryClusters_);
      stats->directoryBytes = directoryClusters_ * c;
      stats->systemClusters = static_cast<std::uint32_t>(systemClusters_);
      stats->systemBytes = systemClusters_ * c;
      stats->usedClusters = static_cast<std::uint32_t>(usedClusters_);
      stats->usedBytes = usedClusters_ * c;
      stats->freeClusters = static_cast<std::uint32_t>(clusters_ - usedClusters_);
      stats->freeBytes = (clusters_ - usedClusters_) * c;
      stats->badClusters = static_cast<std::uint32_t>(badClusters_);
      stats->badBytes = badClusters_ * c;
      stats->clusterCount = clusters_;
      stats->volumeBytes = clusters_ * c;
      stats->userFiles = userFiles_;
      stats->systemFiles = systemFiles_;
      stats->directories = directories_;
    }
    if (vol_) pi_->fileSystemSectors = clusters_ * vol_->GetSectorsPerCluster();
  } else {
    pi_->flags |= PI_FLAG_UNREADABLE;
  }
  return result;
}

}  // namespace

// The entry point. stats may be null; otherwise it must point to an NTFS_CHECK_STATS, because it
// is cast without a test. Any non-zero mode lets findings be repaired, as long as the volume is
// neither dirty nor hibernated.
ZKRESULT ntfsCheck(PI* pi, void* stats, std::uint32_t mode) {
  if (!pi) return ERR_INVALID_PARAMETER;
  CHECKER checker(pi, mode);
  return checker.Run(static_cast<NTFS_CHECK_STATS*>(stats));
}
