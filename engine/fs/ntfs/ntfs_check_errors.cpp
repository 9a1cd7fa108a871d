// The repairable findings of the NTFS check: each carries what its repair needs and applies it when
// the user interface asks (ZKERROR::ApplyFix), under the volume lock.
#include <cstring>
#include <string>

#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/zk_list.h"

using namespace ntfs_check;

namespace {

// Answer when no repair was attempted: the finding is not fixable, the answer does not fit it, or
// its code has no repair here. Being non-zero, it keeps RunFix from setting the fixed flag.
constexpr ZKRESULT kNotFixed = 1;
// Answer when the choice was acceptable but a value the repair depends on is missing or of the
// wrong list type; it is given before any repair function is called.
constexpr ZKRESULT kRefused = 4;

// The volume lock for one repair: a lock already held counts as held and stays as it is.
class REPAIR_LOCK {
 public:
  explicit REPAIR_LOCK(NTFS_FILESYSTEM* volume) : volume_(volume) {
    result_ = volume_->Lock();
    // Only a lock obtained here sets taken_. A lock that was already held is reported as ZK_OK
    // with taken_ still false, so the destructor leaves it to its holder; after any other failure
    // there is nothing to release either.
    if (result_ == ERR_ALREADY_LOCKED) result_ = ZK_OK;
    else if (result_ == ZK_OK) taken_ = true;
  }
  ~REPAIR_LOCK() {
    if (taken_) volume_->Unlock(0);
  }
  // A copy would carry taken_ along and unlock the volume a second time.
  REPAIR_LOCK(const REPAIR_LOCK&) = delete;
  REPAIR_LOCK& operator=(const REPAIR_LOCK&) = delete;
  ZKRESULT Result() const { return result_; }

 private:
  NTFS_FILESYSTEM* volume_;
  ZKRESULT result_ = ZK_OK;
  bool taken_ = false;
};

}  // namespace

NTFS_ERROR::NTFS_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t code, std::uint32_t severity, std::uint32_t fixable)
    : ZKERROR(code, severity, 1, fixable, 0, ZKLIST_UNLIMITED), volume_(volume) {}

NTFS_ERROR::~NTFS_ERROR() { volume_ = nullptr; }

// The order matters to readers of the list: value2 lands behind value1, and the BAD_LENGTHS repair
// looks for its attribute type at index 1. If the first add fails, the second is not tried.
ZKRESULT NTFS_ERROR::AddParams(std::uint32_t value1, std::uint32_t value2) {
  if (ZKRESULT r = AddParameter(value1)) return r;
  return AddParameter(value2);
}

// `repair` is a plain function pointer, so the lambdas passed in cannot capture anything. They get
// the finding back as their argument and cast it down, which holds because each ApplyFix passes
// its own object through `this`.
ZKRESULT NTFS_ERROR::RunFix(ZKFIXINFO* fix, bool answerAccepted, ZKRESULT (*repair)(NTFS_ERROR*, ZKFIXINFO*)) {
  // Tested before anything else, so a repeated call answers ZK_OK without locking or writing, even
  // with a null `fix` or another answer.
  if (*FixedFlag() == 1) return ZK_OK;
  // A finding on a volume that must not be written (not shut down cleanly, hibernated) is never
  // repaired, whatever the answer.
  if (!fix || !answerAccepted || *Fixable() == 0 || !volume_) return kNotFixed;
  // Held until the function returns, so it covers both the repair and the setting of the flag.
  REPAIR_LOCK lock(volume_);
  if (lock.Result() != ZK_OK) return lock.Result();
  const ZKRESULT r = repair(this, fix);
  // A failed repair leaves the flag clear, so a later call can try again.
  if (r == ZK_OK) *FixedFlag() = 1;
  return r;
}

// ---- 1604 / 1630 / 1602 / 1610 ----

NTFS_GENERAL_ERROR::NTFS_GENERAL_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t code,
                                       std::uint32_t severity, std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), record_(record) {}

ZKRESULT NTFS_GENERAL_ERROR::ApplyFix(ZKFIXINFO* fix) {
  // The null test comes first because the answer is read before RunFix makes its own check of
  // `fix`.
  return RunFix(fix, fix && fix->answer == ANSWER_REPAIR, [](NTFS_ERROR* e, ZKFIXINFO*) -> ZKRESULT {
    auto* self = static_cast<NTFS_GENERAL_ERROR*>(e);
    if (*self->Code() == NOT_IN_PARENT) return FixBadIndexInfo(self->Volume(), self->record_);
    if (*self->Code() == MIRROR_DIFFERS) return FixMftMirror(self->Volume());
    if (*self->Code() == OVERFLOW_BIT_CLEAR) {
      // Required by the call but not looked at; only the returned code decides whether the finding
      // counts as fixed.
      bool set = false;
      return self->Volume()->SetBitmapPadding(&set);
    }
    if (*self->Code() == BAD_LENGTHS) {
      ZKLIST* list = self->Parameters();
      // Index 1 is the second parameter, the attribute type. A list with fewer than two items, or
      // an item of another class, gives null and the repair is refused.
      auto* type = list->GetCount() > 1 ? dynamic_cast<ZKLISTULONG*>(list->GetItem(1)) : nullptr;
      if (!type) return kRefused;
      return FixBadFileLength(self->Volume(), self->record_, type->GetValue());
    }
    return kNotFixed;
  });
}

// ---- 1604 in an index ----

NTFS_BAD_INDEXINFO_ERROR::NTFS_BAD_INDEXINFO_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t directory,
                                                   std::uint32_t entryRecord, std::uint32_t code,
                                                   std::uint32_t severity, std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), directory_(directory), entryRecord_(entryRecord) {}

ZKRESULT NTFS_BAD_INDEXINFO_ERROR::ApplyFix(ZKFIXINFO* fix) {
  return RunFix(fix, fix && fix->answer == ANSWER_REPAIR, [](NTFS_ERROR* e, ZKFIXINFO*) -> ZKRESULT {
    auto* self = static_cast<NTFS_BAD_INDEXINFO_ERROR*>(e);
    // An entry under a name the file does not have in this directory is rewritten from the file's
    // own name; otherwise the entry that has its name takes the rest of the file's $FILE_NAME.
    const ZKRESULT r = FixIndexEntryName(self->Volume(), self->directory_, self->entryRecord_);
    // Only NOT_IN_PARENT leads to the second repair, since it promises that nothing was written.
    // Any other failure, such as 49 for a failed write, is returned as it is.
    return r == NOT_IN_PARENT ? FixBadIndexInfo(self->Volume(), self->entryRecord_) : r;
  });
}

// ---- 1534 ----

NTFS_VOLBITMAP_ERROR::NTFS_VOLBITMAP_ERROR(NTFS_FILESYSTEM* volume, Bitmap* claimed, std::uint32_t record,
                                           std::uint32_t code, std::uint32_t severity, std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), claimed_(claimed), record_(record) {}

ZKRESULT NTFS_VOLBITMAP_ERROR::ApplyFix(ZKFIXINFO* fix) {
  return RunFix(fix, fix && fix->answer == ANSWER_REPAIR, [](NTFS_ERROR* e, ZKFIXINFO*) -> ZKRESULT {
    auto* self = static_cast<NTFS_VOLBITMAP_ERROR*>(e);
    // The claimed map is borrowed, so it must still exist when the user interface applies the fix.
    return FixBadVolumeBitmap(self->Volume(), self->record_, self->claimed_);
  });
}

// ---- 1609 ----

NTFS_LOSTCLUSTER_ERROR::NTFS_LOSTCLUSTER_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last,
                                               std::uint32_t code, std::uint32_t severity, std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), first_(first), last_(last) {}

ZKRESULT NTFS_LOSTCLUSTER_ERROR::ApplyFix(ZKFIXINFO* fix) {
  const bool accepted = fix && (fix->answer == ANSWER_KEEP_AS_FILE || fix->answer == ANSWER_FREE);
  return RunFix(fix, accepted, [](NTFS_ERROR* e, ZKFIXINFO* f) -> ZKRESULT {
    auto* self = static_cast<NTFS_LOSTCLUSTER_ERROR*>(e);
    // The answer itself is passed on as the option, 5 to keep the clusters as a file or 6 to free
    // them.
    return FixLostClusters(self->Volume(), self->first_, self->last_, f->answer);
  });
}

// ---- 501 ----

NTFS_CROSSLINK_ERROR::NTFS_CROSSLINK_ERROR(NTFS_FILESYSTEM* volume, Bitmap* claimed, std::uint32_t record,
                                           std::uint32_t attributeType, std::uint32_t code, std::uint32_t severity,
                                           std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), claimed_(claimed), record_(record), attributeType_(attributeType) {}

// Reads the records back from the finding's parameters, so it is empty until they have been
// listed. Items of other classes are skipped, and the list order is kept because FixCrossLinks
// serves the files in turn.
std::vector<std::uint32_t> NTFS_CROSSLINK_ERROR::ListedRecords() {
  std::vector<std::uint32_t> records;
  ZKLIST* list = Parameters();
  for (std::uint32_t i = 0; i < list->GetCount(); ++i)
    if (auto* item = dynamic_cast<ZKLISTSTRZULONG*>(list->GetItem(i))) records.push_back(item->GetValue());
  return records;
}

ZKRESULT NTFS_CROSSLINK_ERROR::ApplyFix(ZKFIXINFO* fix) {
  const bool accepted = fix && (fix->answer == ANSWER_DELETE_ALL || fix->answer == ANSWER_KEEP_ONE);
  return RunFix(fix, accepted, [](NTFS_ERROR* e, ZKFIXINFO* f) -> ZKRESULT {
    auto* self = static_cast<NTFS_CROSSLINK_ERROR*>(e);
    // Stays in place for ANSWER_DELETE_ALL, where no file is chosen. With ANSWER_KEEP_ONE and a
    // first value of 57, keep becomes 57; without such a value the repair is refused.
    std::uint32_t keep = 0xFFFFFFFFu;
    if (f->answer == ANSWER_KEEP_ONE) {
      auto* chosen = f->values.GetCount() ? dynamic_cast<ZKLISTULONG*>(f->values.GetItem(0)) : nullptr;
      if (!chosen) return kRefused;
      keep = chosen->GetValue();
    }
    return FixCrossLinks(self->Volume(), self->ListedRecords(), f->answer, keep, self->claimed_, self->record_);
  });
}

// ---- 1655 ----

NTFS_ORPHAN_ERROR::NTFS_ORPHAN_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last,
                                     std::uint32_t code, std::uint32_t severity, std::uint32_t fixable)
    : NTFS_ERROR(volume, code, severity, fixable), first_(first), last_(last) {}

ZKRESULT NTFS_ORPHAN_ERROR::ApplyFix(ZKFIXINFO* fix) {
  return RunFix(fix, fix && fix->answer == ANSWER_REPAIR, [](NTFS_ERROR* e, ZKFIXINFO*) -> ZKRESULT {
    auto* self = static_cast<NTFS_ORPHAN_ERROR*>(e);
    return FixOrphanRecords(self->Volume(), self->first_, self->last_);
  });
}
