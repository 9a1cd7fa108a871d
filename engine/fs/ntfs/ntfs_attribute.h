// NTFS_ATTRIBUTE: an open attribute of an open file. It finds the attribute's first segment in the
// base record or, through the attribute list, in an extension record; keeps the run list of a
// non-resident attribute in memory (all of its segments); and reads the value at any byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class Bitmap;
class NTFS_FRS;
class NTFS_FILESYSTEM;

// One run in memory: VCNs follow from the runs before it. LCN_HOLE_READ / LCN_HOLE_MADE mark holes.
struct NTFS_RUN {
  std::uint32_t vcn;
  std::uint32_t lcn;
  std::uint32_t length;
};

// Attribute open modes.
inline constexpr std::uint32_t ATTR_MODE_RESIDENT = 0;
inline constexpr std::uint32_t ATTR_MODE_NON_RESIDENT = 1;
inline constexpr std::uint32_t ATTR_MODE_EITHER = 3;

class NTFS_ATTRIBUTE : public ENGINE_OBJECT {
 public:
  static constexpr std::uint32_t kMagic = 0x52545441;  // "ATTR"
  static constexpr std::uint32_t kOpen = 0x01;
  static constexpr std::uint32_t kNonResident = 0x02;
  static constexpr std::uint32_t kMainHeld = 0x04;
  static constexpr std::uint32_t kSecondHeld = 0x08;
  static constexpr std::uint32_t kValueChanged = 0x100;
  static constexpr std::uint32_t kRunsChanged = 0x200;

  NTFS_ATTRIBUTE() = default;
  ~NTFS_ATTRIBUTE();
  NTFS_ATTRIBUTE(const NTFS_ATTRIBUTE&) = delete;
  NTFS_ATTRIBUTE& operator=(const NTFS_ATTRIBUTE&) = delete;

  // Finds and opens the attribute of the file: ERR_NTFS_NO_ATTRIBUTE when absent,
  // ERR_NTFS_NON_RESIDENT / ERR_NTFS_RESIDENT when its form does not fit the mode, and the run-list
  // codes of the mapping pairs. Registers the handle with the file.
  ZKRESULT Open(NTFS_FRS* file, std::uint32_t mode, std::uint32_t type, std::int32_t nameLength, const char16_t* name,
                std::int32_t id);
  ZKRESULT Close();

  bool IsOpen() const { return magic_ == kMagic; }
  bool IsNonResident() const { return (flags_ & kNonResident) != 0; }
  std::uint32_t Type() const { return type_; }
  std::int32_t Id() const { return id_; }
  // The attribute's name and its length (the record's copy, unaligned UTF-16).
  bool NameEquals(std::int32_t nameLength, const char16_t* name) const;
  std::uint32_t& Users() { return users_; }

  // Data size (non-resident) or value length; all ones when not open.
  std::uint64_t GetValueSize() const;
  std::uint64_t GetAllocatedSize() const;
  std::uint64_t GetInitializedSize() const;
  // The resident value inside the record; null for a non-resident or closed handle.
  const std::uint8_t* GetResidentValue(std::uint32_t* length) const;

  // The run that holds the VCN: its LCN at that VCN (or a hole marker), the clusters left in the run
  // from it, and the run's own LCN and length. ERR_NTFS_NOT_FOUND past the end of the run list.
  ZKRESULT LookupVcn(std::uint64_t vcn, std::uint32_t* lcn, std::uint32_t* clustersLeft, std::uint32_t* runLcn = nullptr,
                     std::uint32_t* runLength = nullptr) const;
  // The run that holds the VCN, decoded straight from the mapping pairs of the segment that covers
  // it (the first segment, else the one the attribute list names), without the run list in memory:
  // the LCN at the VCN (for a hole the running LCN before it), the clusters left in the run, the
  // run's LCN and length, where its pair begins in the attribute record and its offset size (0 for
  // a hole). ERR_NTFS_NOT_FOUND for a VCN past the allocation; ERR_NTFS_TOO_FEW_CLUSTERS when the
  // pairs end before it; ERR_NTFS_CLUSTER_TOO_LARGE for an LCN past 32 bits.
  struct DISK_RUN {
    std::uint32_t lcn = 0;
    std::uint32_t clustersLeft = 0;
    std::uint32_t runLcn = 0;
    std::uint32_t runLength = 0;
    std::uint32_t pairPosition = 0;
    std::uint32_t offsetBytes = 0;
  };
  ZKRESULT LookupVcnOnDisk(std::uint64_t vcn, DISK_RUN* out);

  // Figures over the runs on disk (holes left out); ERR_NTFS_NOT_FOUND when there is none.
  struct RUN_STATISTICS {
    std::uint32_t count = 0;
    std::uint32_t shortest = 0;
    std::uint32_t longest = 0;
    std::uint32_t lowestLcn = 0;
    std::uint32_t averageLength = 0;
    std::uint32_t highestCluster = 0;
  };
  ZKRESULT RunStatistics(RUN_STATISTICS* out) const;

  // The place of a byte offset: non-resident: the LCN, the offset in that cluster and the clusters
  // left in the run (ERR_NTFS_SEEK above the data size, ERR_NTFS_IN_HOLE in a hole); resident: the
  // value's position in the record plus the offset in `offsetInCluster`.
  ZKRESULT MapOffset(std::uint64_t offset, std::uint32_t* lcn, std::uint32_t* offsetInCluster,
                     std::uint32_t* clustersLeft) const;
  // Reads count bytes at the offset. Bytes at and past the initialized size read as zeros;
  // ERR_NTFS_SEEK for an offset past the data size, ERR_NTFS_END_OF_FILE for a count that passes it,
  // ERR_NTFS_IN_HOLE when the range meets a hole.
  ZKRESULT Read(std::uint64_t offset, void* buffer, std::uint32_t count);

  // Writes count bytes at the offset inside the value; writing never extends it (ERR_NTFS_SEEK,
  // ERR_NTFS_END_OF_FILE as for Read; ERR_NTFS_IN_HOLE in a hole). A resident write replaces the
  // whole value (ERR_INVALID_PARAMETER for another count). Partial clusters go through the volume's
  // cluster cache, whole clusters straight to the disk. A write past the initialized size first
  // zero-fills the gap and then raises the initialized size.
  ZKRESULT Write(std::uint64_t offset, const void* buffer, std::uint32_t count);
  // Writes the first `bits` bits of the map at offset 0 ((bits + 7) / 8 bytes).
  ZKRESULT WriteBitmap(const Bitmap* map, std::uint32_t bits);

  // ---- Sizes and clusters ----
  // Non-resident: the data size; the allocated size when forced or larger (all ones: the data size
  // in whole clusters); the initialized size (all ones: the data size). Resident: the value length
  // must stay as it is (ERR_NTFS_NON_RESIDENT for another). The unnamed $DATA of a file copies its
  // sizes into the $FILE_NAME values of the base record.
  ZKRESULT SetSizes(std::uint64_t data, std::uint64_t allocated, std::uint64_t initialized, bool force);
  // Adds `count` clusters after the last run, from the volume's allocator, marked used in the
  // volume bitmap. ERR_INVALID_PARAMETER for 0, ERR_NTFS_VOLUME_FULL without room.
  ZKRESULT AddClusts(std::uint32_t count);
  // Appends a run (or a hole: LCN_HOLE_READ / LCN_HOLE_MADE); a real run is marked used.
  ZKRESULT AppendRun(std::uint32_t lcn, std::uint32_t count);
  // Keeps the first `keep` clusters; the rest are freed in the volume bitmap. ERR_NTFS_NOT_FOUND when
  // VCN `keep` lies past the run list.
  ZKRESULT Truncate(std::uint32_t keep);
  // Moves the attribute's clusters [from, from + count) to [to, to + count): the data is copied in
  // chunks of the memory budget (at most 16 MiB; backwards when the ranges overlap with `to` above
  // `from`), then the runs point at the new place and the volume bitmap frees the old clusters and
  // marks the new ones. A failed copy leaves runs and bitmap as they were. Clusters of the range
  // that the attribute does not hold give ERR_INVALID_PARAMETER before anything is copied.
  ZKRESULT MoveClusters(std::uint32_t from, std::uint32_t to, std::uint32_t count);
  // The run list becomes `runs` (the same clusters in number, from the same first VCN) for data that
  // is already in its new place: the volume bitmap is left as it is. ERR_INVALID_PARAMETER for runs
  // of another length. Defined with the shrink on the fly (ntfs_shrink_on_the_fly.cpp).
  ZKRESULT ReplaceRuns(const std::vector<NTFS_RUN>& runs);
  // Writes a changed run list back as the attribute's mapping pairs. An attribute that lives in one
  // segment of its base record is rewritten there while its runs fit; otherwise it moves out of the
  // base record into extension records, as many segments as its runs need, named by the file's
  // attribute list (made when the file has none), and the records of its old segments are freed.
  // Runs that fit the base record again bring the attribute back into it when no other attribute
  // lives outside it: the list is removed and the extension records are freed.
  // $MFT's own data, the attribute list itself and files whose list is non-resident are not
  // spread: ERR_UNSUPPORTED_REQUEST (ERR_NTFS_EXTENSION_HEADER for the list) with records unchanged;
  // so is a list that would not fit its base record.
  ZKRESULT FlushRuns();
  // $MFT's own data whose runs no longer fit the records that hold them, spread afresh: record 0
  // keeps as many runs as it holds (at least those of the first 16 records and of every record
  // used here as an extension record), the rest go to free records of $MFT as extension records,
  // named by record 0's attribute list (made when it has none). The new records and their bits
  // are written first, then record 0 (the one write that makes the new layout the volume's), then
  // the old extension records are freed. A shape that cannot be written so (a non-resident list,
  // a list that does not fit record 0, no free record that record 0's runs reach) answers
  // ERR_UNSUPPORTED_REQUEST before anything is written.
  ZKRESULT SpreadMftRuns();
  bool RunsChanged() const { return (flags_ & kRunsChanged) != 0; }
  // The run list was written to the records by the caller (segment by segment): nothing is left for
  // FlushRuns or Close to write.
  void RunsWritten() { flags_ &= ~kRunsChanged; }
  bool HeaderIs(const std::uint8_t* attribute) const { return header_ == attribute; }
  // The header moved with the bytes of its record (an attribute before it grew or shrank).
  void RecordBytesMoved(const std::uint8_t* from, const std::uint8_t* end, std::ptrdiff_t delta);

  // Index block and log restart page readers, with their checks and fix-ups removed.
  ZKRESULT ReadIndexBlock(std::uint64_t offset, std::uint32_t size, std::uint8_t* buffer);
  ZKRESULT ReadRestartPage(std::uint32_t page, std::uint8_t* buffer);
  // Writes an index block read by ReadIndexBlock: its fix-ups are applied to a copy, which is written.
  ZKRESULT WriteIndexBlock(std::uint64_t offset, std::uint32_t size, const std::uint8_t* buffer);

  const NTFS_RUN* Runs(std::uint32_t* count) const {
    *count = runCount_;
    return runs_;
  }

 private:
  ZKRESULT FindFirstSegment(std::uint32_t type, std::int32_t nameLength, const char16_t* name, std::int32_t id);
  ZKRESULT LoadRuns();
  ZKRESULT AddRunNode(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length);
  ZKRESULT DecodeSegment(const std::uint8_t* segment, std::uint64_t expectedVcn, std::uint64_t* nextVcn);
  // Reads or writes (the buffer is then only read) bytes of a non-resident value.
  ZKRESULT TransferNonResident(std::uint64_t offset, std::uint8_t* data, std::uint32_t count, bool write);
  // FlushRuns for an attribute that needs (or has) segments in extension records.
  ZKRESULT SpreadRuns();
  // FlushRuns for an attribute in extension records whose runs fit its base record again.
  ZKRESULT GatherRuns(bool* gathered);
  ZKRESULT EmptyOldRecords(const std::vector<std::uint32_t>& oldRecords, const std::u16string& name);
  // The list entries of every other attribute (from the list, or made for the base record's
  // attributes when the file has none) and the records of this attribute's segments outside the
  // base record; *secondInBase tells whether the base record holds a segment after the first.
  void OtherListEntries(const std::u16string& name, std::vector<std::uint8_t>* others,
                        std::vector<std::uint32_t>* oldRecords, bool* secondInBase);
  // The first segment's mapping pairs in its record become `pairs` (the caller made sure they
  // fit), the bytes after it moving with them; its last VCN is clusters - 1.
  void PlaceFirstPairs(const std::vector<std::uint8_t>& pairs, std::uint64_t clusters);
  // The handle lets go of its records and leaves the file's registry (the run list stays).
  void Detach();
  // Takes every segment of this attribute out of the base record.
  ZKRESULT RemoveBaseSegments(const std::u16string& name);
  // Bytes in use in the base record without this attribute's segments and the attribute list.
  std::uint64_t BaseBytesWithout(const std::u16string& name);
  // The whole run list as mapping pairs from VCN 0 (with the end byte); its clusters answered.
  std::uint64_t EncodeRuns(std::vector<std::uint8_t>* pairs) const;
  // The attribute record of the first segment, writable, with its record marked changed.
  std::uint8_t* ChangeHeader();
  void ReleaseSecond();

  std::uint32_t magic_ = 0;
  NTFS_FRS* file_ = nullptr;
  std::int32_t mainHandle_ = -1;
  std::int32_t secondHandle_ = -1;
  const std::uint8_t* header_ = nullptr;
  std::uint32_t mainRecord_ = 0;
  std::uint32_t secondRecord_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t type_ = 0;
  std::int32_t id_ = -1;
  NTFS_RUN* runs_ = nullptr;
  std::uint32_t runCount_ = 0;
  std::uint32_t runCapacity_ = 0;
  mutable std::uint32_t lookupHint_ = 0;
  std::uint32_t users_ = 0;
};
