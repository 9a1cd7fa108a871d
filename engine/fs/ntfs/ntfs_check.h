// The NTFS volume check (ntfsCheck) and the repairable findings it files with the engine's error
// manager. The check walks the volume in six passes (the reserved records and the log file's restart
// areas, the clusters of the reserved records, the user records, clusters no file owns, the index of
// every directory, records no directory reaches); it changes nothing itself. A repairable finding is
// an NTFS_ERROR whose ApplyFix the user interface calls while the finding is being logged; the check
// then walks the record again.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/error_mgr.h"
#include "foundation/result_codes.h"

struct PI;
class Bitmap;
class NTFS_FILESYSTEM;

// What the check counts, filled when it ends without a fault (byte counts are clusters times the
// cluster size).
struct NTFS_CHECK_STATS {
  std::uint64_t userDataBytes = 0;
  std::uint64_t slackBytes = 0;
  std::uint64_t directoryBytes = 0;
  std::uint64_t systemBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t badBytes = 0;
  std::uint64_t volumeBytes = 0;
  std::uint32_t userClusters = 0;
  std::uint32_t directoryClusters = 0;
  std::uint32_t systemClusters = 0;
  std::uint32_t usedClusters = 0;
  std::uint32_t freeClusters = 0;
  std::uint32_t badClusters = 0;
  std::uint32_t clusterCount = 0;
  std::uint32_t userFiles = 0;
  std::uint32_t systemFiles = 0;
  std::uint32_t directories = 0;
};

// Checks the NTFS volume of the partition. mode 1: findings may be repaired (through the user
// interface); 0: report only. A volume that was not shut down cleanly or is hibernated is reported
// and nothing on it is repaired. ZK_OK, the first non-zero answer of the error manager, or the fault
// that ended the check. stats may be null.
ZKRESULT ntfsCheck(PI* pi, void* stats, std::uint32_t mode);

// After a grow of a volume that ntfsCheck found clean just before: whether what the grow wrote holds
// together (the boot sector and its backup name the partition's size, $Bad covers the volume,
// $Bitmap has a bit for every cluster with those of the added room clear but its own and $Bad's,
// the mirror holds $MFT's first records), read without walking the files. `oldVolumeSectors`: the
// sectors the boot sector counted before the grow. *sound false (a volume that does not load
// among them): ntfsCheck is to judge the volume. Writes nothing and files no finding.
ZKRESULT ntfsCheckGrown(PI* pi, std::uint64_t oldVolumeSectors, bool* sound);

// Engine codes the check files.
namespace ntfs_check {
inline constexpr std::uint32_t kWarning = 64;
inline constexpr std::uint32_t kError = 96;
inline constexpr std::uint32_t kFatal = 128;

inline constexpr ZKRESULT CROSS_LINKED = 501;
inline constexpr ZKRESULT PREPARE_FAILED = 745;
inline constexpr ZKRESULT LOG_TOO_SHORT = 1504;
inline constexpr ZKRESULT BAD_RESTART = 1511;
inline constexpr ZKRESULT NOT_CLEAN = 1516;
inline constexpr ZKRESULT ENTRY_DIFFERS = 1529;
inline constexpr ZKRESULT ZERO_LINKS = 1530;
inline constexpr ZKRESULT TOO_MANY_CLUSTERS = 1532;
inline constexpr ZKRESULT CLUSTERS_NOT_ALLOCATED = 1534;
inline constexpr ZKRESULT RECORD_BEYOND_32 = 1537;
inline constexpr ZKRESULT RUN_GAP = 1542;
inline constexpr ZKRESULT RUN_OVERLAP = 1543;
inline constexpr ZKRESULT RUN_LIMITS = 1547;
inline constexpr ZKRESULT RECORD_NUMBER_FIELD = 1555;
inline constexpr ZKRESULT NOT_NTFS = 1601;
inline constexpr ZKRESULT MIRROR_DIFFERS = 1602;
inline constexpr ZKRESULT SYSTEM_OUTSIDE_ROOT = 1603;
inline constexpr ZKRESULT NOT_IN_PARENT = 1604;
inline constexpr ZKRESULT PARENT_NOT_DIRECTORY = 1605;
inline constexpr ZKRESULT SYSTEM_NOT_MARKED = 1606;
inline constexpr ZKRESULT IN_USE_MARKED_FREE = 1607;
inline constexpr ZKRESULT FREE_MARKED_IN_USE = 1608;
inline constexpr ZKRESULT LOST_CLUSTERS = 1609;
inline constexpr ZKRESULT OVERFLOW_BIT_CLEAR = 1610;
inline constexpr ZKRESULT BAD_SYSTEM_NAME = 1611;
inline constexpr ZKRESULT DIRECTORY_FLAG_MISSING = 1612;
inline constexpr ZKRESULT DIRECTORY_FLAG_WRONG = 1613;
inline constexpr ZKRESULT BOOT_MISPLACED = 1614;
inline constexpr ZKRESULT INDEX_BITMAP_MISSING = 1618;
inline constexpr ZKRESULT BAD_MIRROR_SIZE = 1621;
inline constexpr ZKRESULT BOOT_TOO_SHORT = 1622;
inline constexpr ZKRESULT ROOT_NOT_DIRECTORY = 1623;
inline constexpr ZKRESULT BAD_ROOT_FORMAT = 1624;
inline constexpr ZKRESULT BAD_UPCASE_SIZE = 1626;
inline constexpr ZKRESULT WRONG_UPCASE = 1627;
inline constexpr ZKRESULT ATTRIBUTES_OUT_OF_ORDER = 1628;
inline constexpr ZKRESULT BAD_ATTRDEF = 1629;
inline constexpr ZKRESULT BAD_LENGTHS = 1630;
inline constexpr ZKRESULT BAD_BITMAP_SIZE = 1631;
inline constexpr ZKRESULT NO_DATA = 1633;
inline constexpr ZKRESULT DIRECTORY_WITH_DATA = 1634;
inline constexpr ZKRESULT NO_FILE_NAME = 1635;
inline constexpr ZKRESULT NO_STANDARD_INFORMATION = 1636;
inline constexpr ZKRESULT BAD_MFT_BITMAP_SIZE = 1637;
inline constexpr ZKRESULT INDEX_BITMAP_SMALL = 1638;
inline constexpr ZKRESULT INDEX_BLOCK_UNREACHED = 1639;
inline constexpr ZKRESULT INDEX_BLOCK_MARKED_FREE = 1640;
inline constexpr ZKRESULT INDEX_BITMAP_WITHOUT_BLOCKS = 1641;
inline constexpr ZKRESULT SEQUENCE_DIFFERS = 1642;
inline constexpr ZKRESULT NAME_NOT_INDEXED = 1643;
inline constexpr ZKRESULT SYSTEM_SEQUENCE = 1644;
inline constexpr ZKRESULT BAD_CLUS_SIZE = 1645;
inline constexpr ZKRESULT LOG_UNDER_1MB = 1648;
inline constexpr ZKRESULT INDEX_WITH_LENGTH = 1651;
inline constexpr ZKRESULT BAD_LIST_ENTRY = 1652;
inline constexpr ZKRESULT SYSTEM_COMPRESSED = 1653;
inline constexpr ZKRESULT ENTRY_PAST_MFT = 1647;  // an index entry names a record past $MFT's end
inline constexpr ZKRESULT ORPHAN_RECORDS = 1655;
inline constexpr ZKRESULT MFT_POSITION = 1656;
inline constexpr ZKRESULT MIRROR_POSITION = 1657;
inline constexpr ZKRESULT SOME_CLUSTERS_LOST = 2005;

// Answers of the fix record for lost clusters and cross-links.
inline constexpr std::uint32_t ANSWER_REPAIR = 1;
inline constexpr std::uint32_t ANSWER_DELETE_ALL = 2;
inline constexpr std::uint32_t ANSWER_KEEP_ONE = 4;
inline constexpr std::uint32_t ANSWER_KEEP_AS_FILE = 5;
inline constexpr std::uint32_t ANSWER_FREE = 6;
}  // namespace ntfs_check

// ---- Repairable findings ----
// Each holds its volume; ApplyFix takes the volume lock (an answer of "already locked" counts as
// held), repairs, and sets the fixed flag on success. An error that is not fixable, or already
// fixed, changes nothing.
class NTFS_ERROR : public ZKERROR {
 public:
  NTFS_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t code, std::uint32_t severity, std::uint32_t fixable);
  ~NTFS_ERROR() override;
  // What the finding needs before it is logged (the records a cross-link involves).
  virtual ZKRESULT Prepare() { return ZK_OK; }
  ZKRESULT AddParams(std::uint32_t value1, std::uint32_t value2);
  NTFS_FILESYSTEM* Volume() const { return volume_; }

 protected:
  // The common rules around a repair: answers 0 when fixed, else non-zero.
  ZKRESULT RunFix(ZKFIXINFO* fix, bool answerAccepted, ZKRESULT (*repair)(NTFS_ERROR*, ZKFIXINFO*));

 private:
  NTFS_FILESYSTEM* volume_;
};

// Code 1604 (index entry repaired from the file's own name), 1630 (attribute lengths), 1602 (the
// MFT mirror, copied again from $MFT) and 1610 (the bits of $Bitmap past the last cluster set).
class NTFS_GENERAL_ERROR : public NTFS_ERROR {
 public:
  NTFS_GENERAL_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t code, std::uint32_t severity,
                     std::uint32_t fixable);
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
  std::uint32_t Record() const { return record_; }

 private:
  std::uint32_t record_;
};

// Code 1604 found in a directory's index: the entry of `entryRecord` is rewritten.
class NTFS_BAD_INDEXINFO_ERROR : public NTFS_ERROR {
 public:
  NTFS_BAD_INDEXINFO_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t directory, std::uint32_t entryRecord,
                           std::uint32_t code, std::uint32_t severity, std::uint32_t fixable);
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
  std::uint32_t EntryRecord() const { return entryRecord_; }

 private:
  std::uint32_t directory_;
  std::uint32_t entryRecord_;
};

// Code 1534: a file's clusters are free in the volume bitmap; the repair marks them used there and
// in the check's claimed-cluster map (not owned).
class NTFS_VOLBITMAP_ERROR : public NTFS_ERROR {
 public:
  NTFS_VOLBITMAP_ERROR(NTFS_FILESYSTEM* volume, Bitmap* claimed, std::uint32_t record, std::uint32_t code,
                       std::uint32_t severity, std::uint32_t fixable);
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
  Bitmap* Claimed() const { return claimed_; }
  std::uint32_t Record() const { return record_; }

 private:
  Bitmap* claimed_;
  std::uint32_t record_;
};

// Code 1609: clusters marked used that no file owns; answer 5 keeps them as a new file in the root
// (FILEnnnn.ZKE), answer 6 frees them.
class NTFS_LOSTCLUSTER_ERROR : public NTFS_ERROR {
 public:
  NTFS_LOSTCLUSTER_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last, std::uint32_t code,
                         std::uint32_t severity, std::uint32_t fixable);
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
  std::uint32_t First() const { return first_; }
  std::uint32_t Last() const { return last_; }

 private:
  std::uint32_t first_;
  std::uint32_t last_;
};

// Code 501: records that share clusters. Prepare lists them (name and record number), those whose
// runs fit their sizes and lie in clusters the volume bitmap marked used first: the file listed
// first is the likely owner of the clusters. Answer 2
// deletes every listed record that is not protected; answer 4 keeps the chosen one's clusters where
// they are and gives every other listed file copies of the clusters it shares (no file is deleted).
// No cluster that a kept or protected record uses is ever freed: shared clusters are copied to new
// clusters and the runs remapped at the same VCNs (sizes unchanged).
class NTFS_CROSSLINK_ERROR : public NTFS_ERROR {
 public:
  NTFS_CROSSLINK_ERROR(NTFS_FILESYSTEM* volume, Bitmap* claimed, std::uint32_t record, std::uint32_t attributeType,
                       std::uint32_t code, std::uint32_t severity, std::uint32_t fixable);
  ZKRESULT Prepare() override;
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
  std::uint32_t Record() const { return record_; }
  Bitmap* Claimed() const { return claimed_; }
  // The volume bitmap as the check read it (not owned; may stay null): a file whose runs reach
  // clusters it marked free is not the owner of the clusters it shares.
  void SetBitmapAsRead(const Bitmap* asRead) { asRead_ = asRead; }
  // The record numbers Prepare listed.
  std::vector<std::uint32_t> ListedRecords();

 private:
  const Bitmap* asRead_ = nullptr;
  Bitmap* claimed_;
  std::uint32_t record_;
  std::uint32_t attributeType_;
};

// Code 1655: in-use records from `first` to `last` that no directory names. The repair enters each
// base record into the directory its names give (every name must give the same one, an existing
// directory without an entry of that name); a record it cannot enter is left as it is and the
// finding stays unfixed.
class NTFS_ORPHAN_ERROR : public NTFS_ERROR {
 public:
  NTFS_ORPHAN_ERROR(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last, std::uint32_t code,
                    std::uint32_t severity, std::uint32_t fixable);
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;

 private:
  std::uint32_t first_;
  std::uint32_t last_;
};

// Repairs of the volume (ntfs_check_repair.cpp). Each answers 0 or the first failure (49 for a
// failed write, 4 for a bad option).
namespace ntfs_check {
struct FILE_VIEW;
ZKRESULT FixBadFileLength(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint32_t type);
ZKRESULT FixBadIndexInfo(NTFS_FILESYSTEM* volume, std::uint32_t record);
// An entry of the directory that names the record under a name the file does not have there is
// replaced by entries of the file's own names in that directory (added first, then the stale one
// removed; the link count follows). NOT_IN_PARENT, with nothing written, when the directory holds no
// such entry or the file has no name there.
ZKRESULT FixIndexEntryName(NTFS_FILESYSTEM* volume, std::uint32_t directory, std::uint32_t record);
ZKRESULT FixBadVolumeBitmap(NTFS_FILESYSTEM* volume, std::uint32_t record, Bitmap* claimed);
ZKRESULT FixLostClusters(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last, std::uint32_t option);
ZKRESULT FixOrphanRecords(NTFS_FILESYSTEM* volume, std::uint32_t first, std::uint32_t last);
// Writes the records the mirror holds again from $MFT, when each of them reads there whole (its
// signature and update sequence intact); else MIRROR_DIFFERS and nothing is written.
ZKRESULT FixMftMirror(NTFS_FILESYSTEM* volume);
// Files that share clusters: the volume's own records keep theirs, then the one kept (answer
// ANSWER_KEEP_ONE), then the others in turn, each getting copies of the clusters an earlier one
// holds (at the same place in the file, its sizes as they were). ANSWER_DELETE_ALL deletes every
// listed file but the volume's own, except one whose directory entries cannot be removed, which is
// kept as above. `faulty` is the record whose walk found the finding: records before it were walked
// already, so their new clusters count as claimed in `claimed`.
ZKRESULT FixCrossLinks(NTFS_FILESYSTEM* volume, const std::vector<std::uint32_t>& records, std::uint32_t answer,
                       std::uint32_t keep, Bitmap* claimed, std::uint32_t faulty);
// Whether the runs of every non-resident attribute of the file cover exactly the clusters its
// allocated size gives (and its data size fits in them).
bool RunsFitAllocation(NTFS_FILESYSTEM* volume, const FILE_VIEW& view);
// The real runs (start, count) of every non-resident attribute of the record, across its extension
// records.
ZKRESULT RecordClusters(NTFS_FILESYSTEM* volume, std::uint32_t record,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>* runs);
}  // namespace ntfs_check
