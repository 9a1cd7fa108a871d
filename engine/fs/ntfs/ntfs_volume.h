// NTFS_FILESYSTEM: the volume object of an NTFS partition. It loads the boot sector's geometry, the
// $MFT and its record bitmap, the volume bitmap and the volume information; it owns the 16-slot
// cluster cache and the registry of the volume's open file records (NTFS_FRS), and carries every
// per-volume value that records and attributes use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/fs/filesystem.h"
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_allocator.h"
#include "engine/fs/ntfs/ntfs_layout.h"

class Bitmap;
class PROGRESS;
class NTFS_FRS;
class NTFS_ATTRIBUTE;
struct NTFS_FILE_HANDLE;
struct CLUSTER_RUN;

// NTFS_FRS::Open modes.
inline constexpr std::uint32_t FRS_MODE_NEW = 1;
inline constexpr std::uint32_t FRS_MODE_SYSTEM = 2;
inline constexpr std::uint32_t FRS_MODE_READ = 3;          // a free record stays open as free
inline constexpr std::uint32_t FRS_MODE_READ_IN_USE = 4;   // the record must be in use
inline constexpr std::uint32_t FRS_MODE_TOLERANT = 0x100;  // size checks off; extension records allowed

class NTFS_FILESYSTEM : public FILESYSTEM {
 public:
  static constexpr std::uint32_t kCacheSlots = 16;
  static constexpr std::uint32_t kRegistrySlots = 72;
  static constexpr std::uint32_t kMinMirroredRecords = 4;

  explicit NTFS_FILESYSTEM(PI* pi);
  ~NTFS_FILESYSTEM() override;

  // ---- FILESYSTEM operations ----
  ZKRESULT Init() override;          // InitEx with no limit, no format, no lock, version 1.2
  ZKRESULT InitIfNeeded() override;  // Init only when not loaded
  ZKRESULT UnInit() override;
  ZKRESULT AddBadSectors(SECT_LIST*) override;
  ZKRESULT ClearBadClusters() override;
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  ZKRESULT GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) override;
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST*, PI*) override;
  ZKRESULT ResetBadClusters(SECT_LIST*) override;
  ZKRESULT UpdateHiddenSectors() override;
  ZKRESULT Resize(std::uint32_t, std::uint32_t, COPY_EXTENT*, COPY_EXTENT*) override;
  ZKRESULT ListDirectory(DIRLIST*, const char*, std::uint32_t) override;
  ZKRESULT GetDirList(DIRLIST*, const char*, std::uint32_t) override;
  FILE_EXTENT* GetFileExtents(const char*) override;
  std::uint32_t GetSerialNumber() override;
  ZKRESULT SetSerialNumber(std::uint32_t serial) override;
  // The label as UTF-16 (the buffer is `length` bytes of char16_t), terminated at its last even byte.
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;
  ZKRESULT SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) override;
  ZKRESULT GetBadSectors(SECT_LIST*) override;

  // ---- Members used by the NTFS layer ----
  // Reads sector 0 into the 512-byte buffer; ERR_NTFS_BOOT_SIGNATURE without the "NTFS    " id.
  ZKRESULT InitBoot(std::uint8_t* bootSector);
  // Loads the volume (see the class comment). limit: clusters at and above it are never allocated
  // (0: the cluster count). Only the normal load is carried here: the format flag is refused.
  ZKRESULT InitEx(std::uint32_t limit, std::uint32_t format, std::uint32_t lock, std::uint32_t major,
                  std::uint32_t minor);
  bool IsLoaded() const { return (stateFlags_ & kStateLoaded) != 0; }

  // The cluster through the cache: a pointer to its bytes (valid until the next cache call) and,
  // when asked, its slot.
  ZKRESULT GetCluster(std::uint32_t cluster, std::uint8_t** buffer, std::uint32_t* slot);
  // Whole clusters straight from the disk, bypassing the cache.
  ZKRESULT ReadClusters(std::uint32_t cluster, std::uint32_t count, void* buffer);
  // Drops every cached copy of the clusters [first, first + count): a direct write over them makes
  // the cached bytes stale.
  void InvalidateClusters(std::uint32_t first, std::uint32_t count);
  // Writes the cache slot's cluster back to the disk.
  ZKRESULT StoreCluster(std::uint32_t slot);
  // Whole clusters straight to the disk; cached copies of them are refreshed from the buffer.
  ZKRESULT WriteClusters(std::uint32_t cluster, std::uint32_t count, const void* buffer);

  // Reads record n into the FRS-size buffer with its fix-ups removed. With `check` the record must
  // carry "FILE" (ERR_NTFS_FRS_SIGNATURE) and be in use (ERR_NTFS_RECORD_FREE). A record without
  // "FILE" and without the check is answered as it stands.
  ZKRESULT ReadFrs(std::uint32_t record, std::uint8_t* buffer, bool check);
  // Builds an empty, zero-filled "FILE" record in the FRS-size buffer: update sequence at 48 (with
  // the record number at 0x2C) on volumes of version 3.1 and later, else at 42; sequence number 1,
  // no links, the flags, an end marker as its only attribute.
  void InitFrsHeader(std::uint8_t* buffer, std::uint16_t flags, std::uint32_t record) const;
  // Writes record n from the FRS-size buffer (fix-ups applied for the write and removed again):
  // ERR_NTFS_FRS_SIGNATURE without "FILE", ERR_NTFS_UPDATE_SEQUENCE for a bad array header.
  ZKRESULT WriteFrs(std::uint32_t record, std::uint8_t* buffer);
  // A journal that is handed record images (fix-ups applied, as they go to the disk) before any of
  // them is written: one at a time, or the held ones together (see HoldFrsWrites); it answers once
  // they are on the disk, and a failure answered by it stops the write. None by default.
  struct FRS_IMAGE {
    std::uint32_t record;
    const std::uint8_t* image;
  };
  using FRS_JOURNAL = ZKRESULT (*)(void* context, const FRS_IMAGE* images, std::uint32_t count);
  // `batch`: the most records the journal takes at once.
  void SetFrsJournal(FRS_JOURNAL journal, void* context, std::uint32_t batch = 1) {
    frsJournal_ = journal;
    frsJournalContext_ = context;
    frsJournalBatch_ = journal ? batch : 0;
  }
  bool HasFrsJournal() const { return frsJournal_ != nullptr; }
  // The most records held at once: what the journal takes in one batch (without a journal, a
  // bound on the memory they take).
  std::uint32_t FrsHoldLimit() const { return frsJournal_ ? frsJournalBatch_ : 1024; }
  // While on, record writes stay in memory (ReadFrs reads them from there) until WriteHeldFrs: many
  // records then cost one journal write instead of one each.
  void HoldFrsWrites(bool hold) { holdFrs_ = hold; }
  std::uint32_t HeldFrsCount() const { return static_cast<std::uint32_t>(heldFrs_.size()); }
  // Hands the held records to the journal in one batch and then writes them, in record order, in
  // the caller's group of unordered writes; nothing is held afterwards. Records freed while writes
  // were held keep their bits in the record bitmap on the disk until then (see FreeFrs).
  ZKRESULT WriteHeldFrs();
  // Forgets the held records unwritten (a failed step: the disk keeps the records as they were,
  // and the records freed meanwhile are in use again).
  void DropHeldFrs();
  // Record images (fix-ups applied) written in their own sectors rather than through the cluster
  // cache, whose unit is a whole cluster (up to 64 KiB for a record of 1 KiB): the write follows the
  // records, and records that lie together on the disk go in one request. Used for held records,
  // which the journal has whole before they are written (a record torn inside its sectors is
  // written again from there).
  ZKRESULT WriteFrsImages(const FRS_IMAGE* images, std::uint32_t count);
  // Set while the sector after the volume holds a resize's marker (a recovery under way): the
  // boot sector's backup is not written there until the marker may go.
  void HoldBackupBoot(bool hold) { backupBootHeld_ = hold; }
  // Copies the records that $MFTMirr holds (the first four, or a cluster of them where a cluster
  // holds more) from $MFT into it, after writing a changed record bitmap and $MFT's own record; the
  // LCN of the mirror's first cluster when asked.
  ZKRESULT UpdateMftMirror(std::uint32_t* mirrorLcn);
  // How many of the first records a mirror of that many bytes holds.
  std::uint32_t MirroredRecords(std::uint64_t mirrorBytes) const;

  // ---- Records and clusters in use ----
  // The volume and record bitmaps into their attributes; the changed flag is cleared on success.
  ZKRESULT WriteVolumeBitmap();
  ZKRESULT WriteMftBitmap();
  // A record for a new file (from 24; from 16 for $MFT's own extension records, mftItself), its bit
  // set. The first free record from 24 stays free: it is the one Windows keeps for its own use.
  ZKRESULT AllocateFrs(bool mftItself, std::uint32_t* record);
  // Clears the record's bit. While record writes are held, the record bitmap written to the disk
  // keeps the bit set until the held records are down: the base record on the disk names an
  // extension record until its new image (or the journal holding it) is there.
  ZKRESULT FreeFrs(std::uint32_t record);
  // Sets the bit of a free record chosen by the caller (ERR_INVALID_PARAMETER when it is in use or
  // past the records $MFT holds).
  ZKRESULT ClaimFrs(std::uint32_t record);
  // Grows $MFT by at least `records` records (to a multiple of 8, at least 32): clusters for its
  // data and, when needed, for its record bitmap; the new records are written empty.
  ZKRESULT ExtendMft(std::uint32_t records);
  // `count` free clusters from the allocator (see ntfs_allocator.h), not yet marked used.
  ZKRESULT AllocateClusterRuns(std::uint32_t count, const ntfs::ALLOCATION_HINT* hint, bool contiguous,
                               std::vector<ntfs::CLUSTER_RANGE>* runs);
  ntfs::RESERVED_RANGES& ReservedRanges() { return reserved_; }
  // Marks clusters used or free in the volume bitmap.
  ZKRESULT SetClustersUsed(std::uint32_t first, std::uint32_t count, bool used);
  // Clusters a record stops naming (an attribute list replaced, made resident or removed). While
  // record writes are held, the record on the disk still names them: they stay marked used (on the
  // disk and for the allocator) until WriteHeldFrs has the records down, unless they were taken
  // while the same records were held, which no record on the disk names. Otherwise free at once.
  ZKRESULT FreeClustersNamedByRecord(const std::vector<ntfs::CLUSTER_RANGE>& ranges);
  // Clusters taken while record writes are held (see FreeClustersNamedByRecord).
  void NoteClustersTakenWhileHeld(const std::vector<ntfs::CLUSTER_RANGE>& ranges);
  // Whether clusters wait for the held records before they go free.
  bool HasHeldClusterFrees() const { return !heldClusterFrees_.empty(); }
  std::uint64_t HeldClusterFreeCount() const {
    std::uint64_t n = 0;
    for (const ntfs::CLUSTER_RANGE& c : heldClusterFrees_) n += c.count;
    return n;
  }
  Bitmap* VolumeBitmap() { return volumeBitmap_; }
  void MarkVolumeBitmapChanged() { stateFlags_ |= kStateVolumeBitmapChanged; }

  // The first 12 bytes of record 3's $VOLUME_INFORMATION.
  ZKRESULT ReadVolumeInformation(std::uint8_t* buffer);

  // The open-record registry: the record's shared NTFS_FRS (one more user), or a new one opened in
  // the mode. CloseFrs drops one user and closes the record at the last; the pointer is nulled.
  ZKRESULT OpenFrs(std::uint32_t record, std::uint32_t mode, NTFS_FRS** out);
  ZKRESULT CloseFrs(NTFS_FRS*& frs);
  ZKRESULT RegisterFrs(NTFS_FRS* frs);
  void UnregisterFrs(NTFS_FRS* frs);

  // ---- Bitmaps and bad clusters ----
  // The clusters of the "$Bad" stream of $BadClus that lie on disk.
  ZKRESULT CountBadClusters(std::uint64_t* count);
  // The smallest size in clusters that a shrink on the fly can reach: above $LogFile, $Bitmap and
  // $MFT, with room below for every used cluster above that point and for $Bitmap and $MFT's first
  // run.
  ZKRESULT CalcMinSotf(std::uint32_t* minimum);
  // Grows the volume to fill `sectors` sectors of its partition (see ntfs_resize.cpp): the volume
  // is loaded here; the partition takes the new size first unless keepPartition.
  // With a progress level: its text, its percent steps and the user's cancel (or skip), answered
  // until the first write. With scan, every sector the volume gains is read-tested before the first
  // write, and the clusters holding an unreadable one go into $Bad with the new room.
  ZKRESULT GrowTo(std::uint32_t sectors, bool keepPartition, PROGRESS* progress = nullptr, bool scan = false);
  // Shrinks the volume to `sectors` sectors (see ntfs_resize.cpp): the volume is loaded here; the
  // partition takes the new size last unless keepPartition.
  // With a progress level, the user may cancel (or skip) while files move: the shrink stops
  // between two files and leaves the volume whole at its old size.
  ZKRESULT ShrinkTo(std::uint32_t sectors, bool keepPartition, PROGRESS* progress = nullptr);
  // Moves the clusters at and above `end` of every file (but $Bad) below it; the progress level,
  // when given, goes from `low` to `high` percent over the records and its cancel is answered
  // between two files.
  // Before a shrink's first write: every file's records and every non-resident attribute, through
  // every list, read whole (the code of the first that does not is answered).
  ZKRESULT PlanRelocation();
  // A non-resident attribute list with clusters at or above `end` written anew below it. With
  // `leftBehind` (a batch of moves) the old clusters join it, still marked, and the bitmap is the
  // caller's to write; without, it is written before the record and the old clusters freed after.
  ZKRESULT MoveListBelow(NTFS_FRS* file, std::uint32_t end, bool* moved,
                         std::vector<ntfs::CLUSTER_RANGE>* leftBehind = nullptr);
  ZKRESULT RelocateAbove(std::uint32_t end, PROGRESS* progress = nullptr, std::uint32_t low = 0,
                         std::uint32_t high = 100);
  // After a record the mirror holds was written: the mirror follows (also where the boot sector
  // still names it), then the boot sectors name $MFT's and the mirror's first clusters.
  ZKRESULT FollowMirroredRecord();
  // Gives back the clusters $Bitmap marks used that no record names (every run of every record in
  // use, extension records too, is walked): what a shrink cut between a file's new place and its
  // record, or between its record and the bitmap, left behind. *given counts them. A record that
  // does not read as a record, or whose runs do not decode, stops it with nothing changed.
  // Records in use whose record-bitmap bit is clear count when their base record lists them: they
  // get their bit back.
  ZKRESULT GiveBackUnnamedClusters(std::uint32_t* given);
  // Whether the base record `baseReference` (record and sequence number) is in use and its
  // attribute list names `record`.
  bool ListedByItsBase(std::uint32_t record, std::uint64_t baseReference);
  // Extension records of $MFT that record 0's attribute list does not name (a shrink cut while it
  // spread $MFT's runs afresh: new records written before record 0 named them, or old ones not yet
  // freed after it stopped naming them) are freed, their bit cleared before the record is marked
  // unused, so that the clusters they name count as unnamed; records from 16 on whose bit is set
  // but that are not in use (new extension records the cut kept from being written) lose the bit.
  // *freed counts both.
  ZKRESULT FreeUnlistedMftExtensions(std::uint32_t* freed);
  // Sets the bits of $Bitmap past the last cluster (to the end of its value) that a cut grow left
  // clear; *set tells whether any was clear.
  ZKRESULT SetBitmapPadding(bool* set);
  // An attribute spread over extension records (an attribute list) after its runs moved: every
  // segment keeps its VCNs and gets its mapping pairs anew, the extension records written first
  // (each one record write) and the base record's segments changed in the open file, which the
  // caller writes. ERR_UNSUPPORTED_REQUEST, with nothing written, when a segment's pairs would not
  // fit its record.
  ZKRESULT RewriteSegments(NTFS_FRS* file, NTFS_ATTRIBUTE* attribute, const std::u16string& name);
  // Finishes the volume at `sectors` after its data was written into a partition of that size,
  // the clusters beyond the new end moved as the two lists say (see ntfs_shrink_on_the_fly.h).
  ZKRESULT ShrinkOnTheFly(std::uint32_t sectors, std::uint32_t current, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo);
  // The security ids that new records take on volumes of version 3 and later (0 until found): a
  // walk of $Secure's "$SII" index over the descriptors after the built-in ids, the last one that
  // passes ACEs on serving directories and the last one that does not serving files.
  // ERR_NTFS_NO_SECURITY_IDS when the walk does not find both (the ids then stay 0);
  // ERR_INVALID_PARAMETER on older volumes, which keep descriptors in their records.
  ZKRESULT FindDefaultSecurityIds();
  std::uint32_t DefaultFileSecurityId() const { return defaultFileSecurityId_; }
  std::uint32_t DefaultDirectorySecurityId() const { return defaultDirectorySecurityId_; }
  // ---- Files by path (ntfs_file_access.cpp) ----
  // The path as the resolver walks it: a leading drive prefix ("C:") and one leading '\' dropped,
  // a lone '\' as "." (the root's own entry). ERR_NTFS_INVALID_PATH for an empty path, one that
  // ends in '\', a ':' anywhere else (named streams are not reachable: a ':' never redirects the
  // path) and a component that Windows cannot open (see IsValidNtfsName).
  ZKRESULT NormalizePath(const char16_t* path, std::u16string* out);
  ZKRESULT NormalizePathA(const char* path, std::u16string* out);
  // The record a path names from the start directory (FRS_ROOT: the root) and the directory it was
  // found in (both all ones on failure). ERR_NTFS_NAME_NOT_FOUND when a component is missing; a
  // component before the last that is no directory fails with the index open's code.
  ZKRESULT FindFile(const char16_t* path, std::uint32_t* record, std::uint32_t* parent = nullptr,
                    std::uint32_t start = ntfs::FRS_ROOT);
  ZKRESULT FindFileA(const char* path, std::uint32_t* record, std::uint32_t* parent = nullptr,
                     std::uint32_t start = ntfs::FRS_ROOT);
  // Records with their attribute: the record opened in use, then the attribute (either form); the
  // record is closed again when the attribute fails.
  ZKRESULT OpenFrsAttribute(std::uint32_t record, std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                            NTFS_FRS** frs, NTFS_ATTRIBUTE** attribute);
  ZKRESULT CloseFrsAttribute(NTFS_FRS*& frs, NTFS_ATTRIBUTE*& attribute);

  // A file's unnamed $DATA by path or record number: ERR_NTFS_INVALID_PATH for an empty path or one
  // ending in '\', ERR_NTFS_COMPRESSED for compressed data. A failed open leaves no handle.
  ZKRESULT OpenFile(const char* path, NTFS_FILE_HANDLE** handle);
  ZKRESULT OpenFile2(std::uint32_t record, NTFS_FILE_HANDLE** handle);
  // Reads count bytes at the position and advances it (no clipping at the end of the data).
  ZKRESULT Read(NTFS_FILE_HANDLE* handle, void* buffer, std::uint32_t count);
  // Writes count bytes at the position and advances it. A write that ends past the data size first
  // raises the data size to its end (clusters added when the allocation is short; a value stored in
  // the record grows there while it has room, else moves to clusters); the gap up to the write reads
  // as zeros. ERR_NTFS_READ_ONLY_HANDLE for a handle that refuses writes; ERR_UNSUPPORTED_REQUEST
  // for a record value of a file with an attribute list.
  ZKRESULT Write(NTFS_FILE_HANDLE* handle, const void* buffer, std::uint32_t count);
  ZKRESULT Seek(NTFS_FILE_HANDLE* handle, std::uint32_t position);
  // The data size in 32 bits: all ones from 4 GiB.
  std::uint32_t GetFileSize(NTFS_FILE_HANDLE* handle);
  // The data size becomes `size` within the allocation (ERR_NTFS_END_OF_FILE above it); a value
  // stored in the record is cut or grown there.
  ZKRESULT SetFileSize(NTFS_FILE_HANDLE* handle, std::uint32_t size);
  // Writes what changed (a file cut at the position gives back its clusters past it), refreshes the
  // file's directory entries, writes a changed volume bitmap and frees the handle.
  ZKRESULT CloseFile(NTFS_FILE_HANDLE* handle);
  // The sizes of the file's entries in its directories follow its $DATA.
  ZKRESULT UpdateIEs(NTFS_FRS* file);

  // ---- One change of the volume's files (ntfs_volume_change.cpp) ----
  // CreateNew, DeletePath and MovePath each run as one change: BeginChange takes the partition's
  // volume lock (one already held, by the caller or a file object, is used and left held; a refusal
  // is the answer, before anything is written); MarkChangeUnfinished, called before the first write,
  // sets the dirty flag of $VOLUME_INFORMATION (left alone when it is set already); EndChange clears
  // it once every step succeeded and gives back a lock BeginChange took. A change that fails or is
  // cut after its first write leaves the volume marked dirty. The first error wins.
  // A change begun inside another (a create inside a write of a new file) is part of it: the outer
  // change holds the lock and the mark, and clears the mark at its own end.
  //
  // Where the partition table takes the in-progress type and the volume has a free sector just
  // before its last one, MarkChangeUnfinished makes the change one step instead: the partition
  // shows the type 0x3C (its own type written first into the free sector before the last, and
  // kept there until the type is back), its last sector holds the engine's own mark (with the
  // partition's own type) in place of the backup boot sector, and every write of the change is held
  // until EndChange, which writes them as a journal (head in that free sector), then in place, then
  // writes the own type over the journal's head, puts the backup boot sector back, gives the
  // partition its type and clears the own type's sector. A cut anywhere
  // leaves the files all as they were or all as the change makes them once the next writable open
  // has run ntfsRecoverInterrupted; the dirty flag, which the volume's checkers read as a volume
  // another system left unclean, is not touched.
  struct STEP;
  struct CHANGE {
    bool locked = false;
    bool marked = false;
    bool wasDirty = false;
    bool nested = false;
    std::shared_ptr<STEP> step;  // the held writes of a change made as one step
  };
  static constexpr std::uint16_t kVolumeDirty = 0x0001;
  ZKRESULT BeginChange(CHANGE* change);
  ZKRESULT MarkChangeUnfinished(CHANGE* change);
  ZKRESULT EndChange(CHANGE* change, ZKRESULT result);
  // Whether the directory's index can take and give up names (see NTFS_INDEX::CheckEditable):
  // checked before a change writes anything.
  ZKRESULT CheckDirectoryEditable(std::uint32_t directory);
  // Sets or clears the dirty flag of $VOLUME_INFORMATION, $MFTMirr following.
  ZKRESULT SetDirtyFlag(bool dirty);
  // Writes what the volume still keeps in memory: the record and volume bitmaps when changed and
  // every changed open record ($MFT's own last).
  ZKRESULT FlushChanged();

  // ---- New files (ntfs_file_create.cpp) ----
  // Makes a file (an empty unnamed $DATA) or a directory (an empty "$I30") at the path and indexes
  // its names in the parent: the record and the parent when asked. ERR_FILE_EXISTS when the path is
  // taken, ERR_FILE_NO_PATH when the parent is missing or no directory,
  // ERR_NTFS_INVALID_PATH for a path without a name. A failure after the record was taken frees it.
  // A name that is no valid upper-case 8.3 name gets an 8.3 name beside it (MakeShortName); the
  // new file takes the security of its parent directory (ParentSecurity).
  ZKRESULT CreateNew(const char16_t* path, std::uint32_t fileAttributes, bool directory, std::uint32_t* record,
                     std::uint32_t* parent);
  // Room on the volume for a directory index to grow by a block where new names need one (with the
  // clusters $MFT may take): ERR_NTFS_VOLUME_FULL, checked before a change writes anything.
  ZKRESULT CheckRoomForNames();
  // The basis 8.3 name of a long name, its numeric tail raised until the directory holds no such
  // name. ERR_FILE_CREATE when the tail can grow no further.
  ZKRESULT MakeShortName(const char16_t* longName, std::uint32_t directory, std::u16string* out);
  // Inserts an index entry for every $FILE_NAME of the record into the directory's "$I30"; the
  // record's link count follows.
  ZKRESULT AddFrsToIndex(std::uint32_t record, std::uint32_t directory);
  // Deletes the file or empty directory at the path: the index entries of all its names, the
  // clusters of its non-resident attributes (over every segment its attribute list names) and its
  // records, extension records first. Refused before anything changes: ERR_DIRECTORY_NOT_EMPTY,
  // ERR_ACCESS_DENIED for the volume's own files (records below 16), ERR_NTFS_INVALID_PATH for the
  // root, the code of a record or run list that does not read whole.
  ZKRESULT DeletePath(const char16_t* path);
  // Renames or moves the file or directory at `from` to `to`: an existing directory at `to` takes
  // it under its old name. The old names leave their index first, the new ones (an 8.3 name made
  // beside a long name that needs one) are indexed last, with the old times, sizes and flags; a
  // failure in between puts the old names back. ERR_FILE_EXISTS when `to` names another file,
  // ERR_FILE_NO_PATH when its directory is missing, ERR_INVALID_PARAMETER for a directory moved
  // below itself, ERR_ACCESS_DENIED for the volume's own files.
  // A wanted 8.3 name, when given, is the new name's 8.3 name where it is a valid one and free in
  // the new directory (else one is made as for any long name).
  ZKRESULT MovePath(const char16_t* from, const char16_t* to, const char16_t* wantedShortName = nullptr);
  // The work of CreateNew, DeletePath and MovePath inside their change.
  ZKRESULT CreateNewIn(CHANGE* change, const char16_t* path, std::uint32_t fileAttributes, bool directory,
                       std::uint32_t* record, std::uint32_t* parent);
  ZKRESULT DeletePathIn(CHANGE* change, const char16_t* path);
  ZKRESULT MovePathIn(CHANGE* change, const char16_t* from, const char16_t* to, const char16_t* wantedShortName);
  // One name of a file that has others moved: that name (with its 8.3 partner) leaves its directory
  // and record as UnlinkName takes it, and one new $FILE_NAME with its times, sizes and flags joins
  // a record of the file (see PlanNameRoom; the list names it) and the new directory's index.
  // ERR_NTFS_ATTRIBUTE_DATA, with nothing changed, when no record has room for it. With `onlyName`
  // the file's one name is renamed so (a file whose names its list may put in any record).
  ZKRESULT MoveOneName(CHANGE* change, std::uint32_t record, std::uint32_t oldParent, const std::u16string& oldName,
                       std::uint32_t newParent, std::uint16_t parentSequence, const std::u16string& name,
                       bool onlyName = false);
  // Where a renamed link's new $FILE_NAME (of `valueLength` bytes) goes in place of the one whose
  // value is `oldValue`: the base record; the extension record the old name leaves; a record of its
  // own that the list names; or the base record once its largest movable resident attribute
  // (`moveType`, `moveName`, its value `moveOut`) has a record of its own. kNone when none of
  // them has room. Nothing is written.
  struct NAME_ROOM {
    enum PLACE { kNone, kBase, kExtension, kNewRecord } place = kNone;
    std::uint32_t extension = 0;
    std::uint32_t moveType = 0;
    std::u16string moveName;
    std::vector<std::uint8_t> moveOut;
  };
  ZKRESULT PlanNameRoom(std::uint32_t record, const std::vector<std::uint8_t>& oldValue, std::uint32_t valueLength,
                        NAME_ROOM* room);
  // Puts the $FILE_NAME value, marked indexed, into the file's extension record `segment` (with
  // `fresh`: a new record, whose bit was set by AllocateFrs) and writes it: its sequence number and
  // the attribute's id for the list entry naming it.
  ZKRESULT PutNameInExtension(NTFS_FRS* file, std::uint32_t segment, bool fresh, const std::vector<std::uint8_t>& value,
                              std::uint16_t* sequence, std::uint16_t* id);
  // The directory named by the record's first $FILE_NAME.
  ZKRESULT ParentOf(std::uint32_t record, std::uint32_t* parent);
  // Removes the index entry of every $FILE_NAME of the record from the directory it names; the
  // record's link count follows.
  ZKRESULT DeleteFrsFromIndexes(std::uint32_t record);
  // Removes one name of a file that has others: the $FILE_NAME that the directory's index entry
  // holds (with its partner of the Win32 and DOS name spaces) leaves the index, its record (base or
  // extension, an extension record left empty leaving use) and the attribute list; the link count
  // follows. *lastName, with nothing changed, when the file has no other name (unless
  // `evenTheLast`: a rename that gives it a new one next).
  ZKRESULT UnlinkName(std::uint32_t record, std::uint32_t parent, const std::vector<std::uint8_t>& entry,
                      bool* lastName, bool evenTheLast = false);
  // Takes the records out of use, in the order given: each is written empty, with its sequence
  // number moved on, and cleared in the record bitmap (which the caller writes).
  ZKRESULT FreeFileRecords(const std::vector<std::uint32_t>& records);
  // ---- Security of new files (ntfs_security.cpp) ----
  // What a new file (or directory) in the directory takes for its security: the descriptor it
  // inherits from the directory's (the directory's own when it passes nothing on), as a security id
  // of $Secure on volumes of version 3 and later, else as the bytes of its own
  // $SECURITY_DESCRIPTOR. Neither (id 0, no bytes) when the directory has no descriptor or a
  // damaged one: the new file then gets the format's default.
  ZKRESULT ParentSecurity(std::uint32_t parent, bool directory, std::uint32_t* securityId,
                          std::vector<std::uint8_t>* descriptor);
  // The descriptor that rules the record: the one $Secure holds under the security id of its
  // $STANDARD_INFORMATION, else its own $SECURITY_DESCRIPTOR (empty when it has neither), and that
  // id (0 without one). ERR_NTFS_ATTRIBUTE_DATA for a descriptor that is damaged or not found.
  ZKRESULT ReadSecurityDescriptor(std::uint32_t record, std::vector<std::uint8_t>* descriptor,
                                  std::uint32_t* securityId);
  // The security id of the descriptor in $Secure: an entry with the same bytes, found through the
  // "$SDH" hash index, else a new entry after the last one of "$SDS" (both copies written) indexed in
  // "$SII" and then "$SDH".
  ZKRESULT SecurityIdFor(const std::vector<std::uint8_t>& descriptor, std::uint32_t* id);
  // A record taken for a new file that failed before its clusters or index entries existed.
  ZKRESULT FreeNewRecord(std::uint32_t record);

  // ---- What a listing shows of a file (ntfs_file_attributes.cpp) ----
  // Times are FILETIME values in the order created, accessed, modified, record changed; all ones
  // keeps a time. Attribute words are NTFS's, with ntfs::NTFS_ATTR_DIRECTORY_INDEX for directories.
  static constexpr std::uint64_t kKeepTime = ~std::uint64_t{0};
  ZKRESULT IsDirectory(std::uint32_t record, bool* directory);
  ZKRESULT GetAttributes(std::uint32_t record, std::uint32_t* attributes);
  // Into $STANDARD_INFORMATION and every $FILE_NAME (and, with updateIndex, the directory entries);
  // then accessed and changed become now (modified too for a directory). The directory flag on a
  // file is refused with ERR_INVALID_PARAMETER and nothing changes.
  ZKRESULT SetAttributes(std::uint32_t record, std::uint32_t attributes, bool updateIndex);
  ZKRESULT GetDateTime(std::uint32_t record, std::uint64_t* created, std::uint64_t* accessed, std::uint64_t* modified,
                       std::uint64_t* changed);
  // Every time that is not kKeepTime into $STANDARD_INFORMATION and every $FILE_NAME (and, with
  // updateIndex, the directory entries). All four kept: ERR_INVALID_PARAMETER.
  ZKRESULT SetDateTime(std::uint32_t record, std::uint64_t created, std::uint64_t accessed, std::uint64_t modified,
                       std::uint64_t changed, bool updateIndex);
  // The 8.3 name of the file at the path, in the user's code page (at most size - 1 bytes and a 0).
  ZKRESULT GetShortName(const char* path, std::uint32_t size, char* name);
  // The 8.3 name of the record in that directory (at most size / 2 - 1 characters and a 0).
  ZKRESULT GetShortNameByFrs(std::uint32_t record, std::uint32_t parent, std::uint32_t size, char16_t* name);
  // A copy of the directory's index entry of that name; ERR_NTFS_NAME_NOT_FOUND when absent.
  ZKRESULT LookupName(const char16_t* name, std::uint32_t directory, std::vector<std::uint8_t>* entry);
  // The clusters of the file's unnamed attribute of that type in run order (holes left out), or
  // with type 0 of all its non-resident attributes, or the clusters of its file record when it has
  // none. *chain is null when there are no runs. A resident attribute of the type is refused with
  // ERR_NTFS_RESIDENT: its bytes share clusters with other records.
  ZKRESULT ListClusters(const char* path, CLUSTER_RUN** chain, std::uint32_t type);

  // Geometry and state.
  const ntfs::NTFS_BOOT_SECTOR& BootSector() const { return *reinterpret_cast<const ntfs::NTFS_BOOT_SECTOR*>(boot_); }
  std::uint32_t GetBytesPerCluster() const { return bytesPerCluster_; }
  std::uint32_t GetSectorsPerCluster() const { return bytesPerCluster_ / ntfs::kSectorSize; }
  std::uint32_t GetFrsSize() const { return frsSize_; }
  std::uint32_t GetFrsSectors() const { return frsSectors_; }
  std::uint64_t GetClusterCount() const { return clusterCount_; }
  std::uint32_t GetAllocationLimit() const { return allocationLimit_; }
  std::uint32_t GetFreeClusters() const { return freeClusters_; }
  std::uint32_t GetMajorVersion() const { return majorVersion_; }
  std::uint32_t GetMinorVersion() const { return minorVersion_; }
  std::uint32_t GetRecordCount() const { return recordCount_; }
  const Bitmap* GetVolumeBitmap() const { return volumeBitmap_; }
  const Bitmap* GetRecordBitmap() const { return recordBitmap_; }
  NTFS_ATTRIBUTE* GetMftData() const { return mftData_; }
  void SetMftData(NTFS_ATTRIBUTE* data) { mftData_ = data; }

 private:
  static constexpr std::uint32_t kStateLoaded = 0x01;
  static constexpr std::uint32_t kStateVolumeBitmapChanged = 0x08;
  static constexpr std::uint32_t kStateRecordBitmapChanged = 0x10;
  static constexpr std::uint32_t kStateClusterWritten = 0x20;

  struct CACHE_ENTRY {
    std::uint8_t valid = 0;
    std::uint16_t age = 0;
    std::uint32_t cluster = 0;
    std::uint8_t* buffer = nullptr;
  };

  // Copies fields of the record's $FILE_NAME values into the directory entries that index them:
  // kIndexSizes, kIndexTimes, kIndexAttributes.
  static constexpr std::uint32_t kIndexSizes = 0x0C;
  static constexpr std::uint32_t kIndexTimes = 0xF0;
  static constexpr std::uint32_t kIndexAttributes = 0x1000;
  ZKRESULT UpdateIndexEntries(NTFS_FRS* file, std::uint32_t fields);
  ZKRESULT CheckGeometry();
  ZKRESULT AllocateCache();
  ZKRESULT LoadMetadata(std::uint32_t limit);
  // A resident value of record 3 ($Volume): up to `size` bytes copied, its whole length answered.
  ZKRESULT ReadVolumeValue(std::uint32_t type, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* length);
  ZKRESULT FillBitmapFrom(NTFS_ATTRIBUTE* attribute, Bitmap* bitmap, std::uint32_t bits);
  ZKRESULT OpenBadClusters(NTFS_FRS** file, NTFS_ATTRIBUTE** bad);
  // $Bad anew from the sorted bad clusters (each at its own VCN, holes between), written with the
  // volume bitmap.
  ZKRESULT RebuildBadClusters(const std::vector<std::uint32_t>& clusters);
  void CloseBadClusters(NTFS_FRS*& file, NTFS_ATTRIBUTE*& bad);
  // Clears in the map the clusters of the file's non-resident attributes that an image of the
  // system area leaves out (flags of GenerateBitmap).
  ZKRESULT ClearFileData(Bitmap* map, NTFS_FRS* file, std::uint32_t flags);
  // Leaves all but the first sectors of a page or hibernation file out of the map.
  ZKRESULT DropLargeSystemFile(Bitmap* map, const char16_t* path, std::uint32_t* minimumUnit);
  // Unit count, sectors per bit and the last used unit of a cluster map of this volume.
  void SetMapValues(Bitmap* map) const;
  ZKRESULT WriteBootSectors();
  // The start and end of a change made as one step (ntfs_volume_change.cpp).
  ZKRESULT BeginStep(CHANGE* change);
  ZKRESULT EndStep(CHANGE* change, ZKRESULT result);

  std::uint8_t boot_[512] = {};
  std::uint8_t volumeInformation_[12] = {};
  std::uint32_t bytesPerCluster_ = 0;
  std::uint32_t frsSize_ = 0;
  std::uint32_t frsSectors_ = 0;
  std::uint64_t clusterCount_ = 0;
  std::uint32_t majorVersion_ = 0;
  std::uint32_t minorVersion_ = 0;
  std::uint32_t allocationLimit_ = 0;
  std::uint32_t freeClusters_ = 0;
  std::uint32_t recordCount_ = 0;
  std::uint32_t stateFlags_ = 0;
  NTFS_FRS* mftFrs_ = nullptr;
  NTFS_FRS* bitmapFrs_ = nullptr;
  NTFS_ATTRIBUTE* bitmapData_ = nullptr;
  NTFS_ATTRIBUTE* mftData_ = nullptr;
  NTFS_ATTRIBUTE* mftBitmap_ = nullptr;
  Bitmap* volumeBitmap_ = nullptr;
  Bitmap* recordBitmap_ = nullptr;
  Bitmap* copyMap_ = nullptr;  // MarkBadSectors' answer, owned here
  CACHE_ENTRY cache_[kCacheSlots];
  std::uint8_t* cacheBlock_ = nullptr;
  NTFS_FRS* registry_[kRegistrySlots] = {};
  std::uint32_t rover_ = 0;
  std::uint32_t roverWrapped_ = 0;
  ntfs::RESERVED_RANGES reserved_;
  CHANGE* activeChange_ = nullptr;  // the outermost change under way
  FRS_JOURNAL frsJournal_ = nullptr;
  void* frsJournalContext_ = nullptr;
  std::uint32_t frsJournalBatch_ = 0;
  bool holdFrs_ = false;
  std::map<std::uint32_t, std::vector<std::uint8_t>> heldFrs_;  // record -> image as it goes to the disk
  std::vector<std::uint32_t> heldFrees_;  // records freed while writes were held: still set on the disk
  std::vector<ntfs::CLUSTER_RANGE> heldClusterFrees_;   // free once the held records are down
  std::vector<ntfs::CLUSTER_RANGE> clustersTakenHeld_;  // taken while the records are held
  bool backupBootHeld_ = false;
  std::uint32_t defaultFileSecurityId_ = 0;
  std::uint32_t defaultDirectorySecurityId_ = 0;
  // Descriptors lately found or added in $Secure, with their ids (new files in one directory share one).
  struct SECURE_FILE;
  static constexpr std::size_t kSecurityCacheSize = 8;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> securityCache_;
};

// GetVolumeLabelW (declared in ntfs_label.h) is defined in ntfs_label.cpp: the partition's
// label through its shared volume object, loaded only when it is not loaded yet.
