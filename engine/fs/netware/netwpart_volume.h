// The volume object of a NetWare partition (file-system code FS_NETWARE, built while the engine's
// NetWare feature is on). It loads the partition's layout: the hot-fix area through its
// RedirectionArea or, without one, the definition sector in sector 0; and the volume definition
// table at the start of the data area, whose entries describe the volume segments the partition
// holds. It answers the layout's figures, the label, the free sectors and the used-space map, and
// checks the layout.
//
// The segments are taken from the definition table's entries (at most eight, ordered by their
// start). Of a segment, the blocks its volume's FAT uses count as used; a segment whose volume
// cannot be built whole (another disk missing) or whose FAT does not read counts as wholly used:
// imaging then keeps every sector of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/switch_journal.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_structures.h"

class ZKERRORMGR;
struct NW_RESIZE_RECORD;
class NETWPART_LIMITS;
class NETWSI_LIMITS;
class NWMover;
struct FreeSpace;
struct NW_RIGHT_SEGMENT_STEP;
struct NetW_Segment;
struct NwRegion;

inline constexpr ZKRESULT ERR_NW_SEGMENT_NOT_FOUND = 1457;
// Members of a mirror set whose data areas differ (their sizes, or their segments' places).
inline constexpr ZKRESULT ERR_NW_MIRROR_SIZES_DIFFER = 1484;
// A mirror set cannot be changed: a member its primary lists is on no open disk.
inline constexpr ZKRESULT ERR_NW_MIRROR_MEMBER_MISSING = 1485;

// A partition holding part of a volume that spans partitions cannot be copied: the copy would
// share the volume's other segments with it. Answered with the engine's "cannot be done" code.
inline constexpr ZKRESULT ERR_NW_SPANNING_NOT_COPIED = 1;

inline constexpr ZKRESULT ERR_NW_UNEXPECTED_PI = 706;
inline constexpr ZKRESULT ERR_NW_TOO_MANY_BAD = 1035;
// Copy flags of FixupAfterCopy: the copy takes over its source's identity (not carried out by this
// engine: answered 1), or joins its source's mirror set.
inline constexpr std::uint32_t kNwCopyTakeOver = 0x40000;
inline constexpr std::uint32_t kNwCopyJoinMirror = 0x80000;

class NETWPART_VOLUME : public FILESYSTEM {
 public:
  explicit NETWPART_VOLUME(PI* pi) : FILESYSTEM(pi) {}
  ~NETWPART_VOLUME() override;

  ZKRESULT Init() override;
  // Loads the layout unless it is loaded.
  ZKRESULT InitIfNeeded() override { return tableName_[0] ? ZK_OK : Init(); }
  ZKRESULT UnInit() override;
  // One bit per sector: the area's system, reserved and redirected blocks (or sectors 0-160
  // without hot-fix area), the four table copies and the segments' blocks in use.
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  // A copy cannot carry bad sectors over: ERR_NW_TOO_MANY_BAD for a non-empty list.
  ZKRESULT GenerateCopyBitmap(Bitmap** map, SECT_LIST* sectors) override;
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) override;
  ZKRESULT ResetBadClusters(SECT_LIST* sectors) override;
  ZKRESULT UpdateHiddenSectors() override { return ZK_OK; }
  // The segments as "NAME(n)", joined by ", ", at most 120 characters.
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;

  bool hasRedirectionArea() const { return hasRedirectionArea_; }
  RedirectionArea* getRedirectionArea() { return m_pRedirectArea.get(); }
  std::uint32_t getDataAreaStart() const;
  std::uint32_t getDataAreaSize() const;
  void setDataAreaSize(std::uint32_t sectors);
  std::uint32_t getRedirectionAreaSize() const;
  std::uint32_t getPartitionId() const;
  void setPartitionId(std::uint32_t id);
  void setDefTableSize(std::uint32_t sectors);
  // Sector 0 without hot-fix area, else the HOTFIX00 header.
  ZKRESULT writeHeader();
  std::uint32_t getNumberOfSegmentEntries() const { return m_numberOfSegmentEntries; }
  // The segment entries in the order of their start sectors.
  const std::vector<SegStruct>& getSegments() const { return segments_; }
  // Reads the best MIRROR00 copy's first 96 bytes, once.
  ZKRESULT readMirrorHeader();
  const std::uint8_t* getMirrorHeader() const { return mirrorHeader_; }
  // Writes the table built from the segments to its four copies; with `propagate`, a member of a
  // mirror set also rewrites the table of every other member it names, from that member's own
  // segments, at that member's own data start. The result is that of the last write.
  ZKRESULT writeVdt(bool propagate);
  // Numbers the record's segments (its segment list) in list order and takes their entries as the
  // table writeVdt writes.
  void renumberSegments();
  // Makes the partition a fresh NetWare partition: a new hot-fix area of *areaSize sectors (0: the
  // default size, handed back) with `sectorsPerBlock` sectors per block, the given table image (or
  // an empty sector) as the four volume definition table copies, the record completed again and
  // the layout loaded.
  ZKRESULT initializeNew(std::uint32_t sectorsPerBlock, const std::uint8_t* image, std::uint32_t* areaSize);

  // The free sectors outside the segments and the free blocks inside them, 0 on any error.
  std::uint32_t countFreeSectors();
  // Label "NETWARE", data start, id as serial word, used and free sectors into the record; a
  // primary of a mirror set fills its partners' records too (they do not walk further).
  ZKRESULT fillPiSummary(bool withPartners = true);
  // The layout checks: the redirection area, the data area against the partition, the segments
  // against each other and the data area. Findings go to the manager.
  ZKRESULT validate(ZKERRORMGR* mgr, std::uint32_t skipVolumes);
  // The smallest and largest size of the partition (mirror members bound the largest) and its
  // present data-area and redirection-area sizes.
  ZKRESULT getResizeLimits(NETWPART_LIMITS* limits);
  // The segment with that table index moved and resized to the limits' choice
  // (ERR_NW_SEGMENT_NOT_FOUND when there is none); with retest the sectors it newly takes in are read-tested first. In
  // a mirror set the primary's partners follow (resizeMirroredSegment); a copy alone is refused.
  ZKRESULT resizeSegment(std::int32_t index, NETWSI_LIMITS* limits, bool retest);

  // ---- The partition's resize (nw_partition_resize.cpp) ----
  // Carries out the resize the limits planned. Anchored left (the start stays): the hot-fix area
  // takes its new size (the data area's first sector moves with it, the segments keep their
  // places on the disk and their table starts follow), the partition's entry, the data-area size
  // and the headers change; the segments stay where they are, the limits keep them inside the new
  // data area. Anchored right (the end stays): resizeAnchorRight. The primary of a mirror set leads
  // the set (resizeMirrorSet): its partners follow with the same plan; a copy alone and a
  // right-anchored change of a mirror set are refused (ERR_LAYER_NOT_AVAILABLE) before anything is
  // written. Findings of the volume checks go to `mgr`.
  ZKRESULT resize(NETWPART_LIMITS* limits, bool retest, ZKERRORMGR* mgr);
  // Carries out a resize the limits planned with the end kept (anchor right): the segments and the
  // data area's end stay where they lie on the disk; a new head (hot-fix area with the redirected
  // blocks' data, or the definition sector) and the volume definition table are laid at the new
  // first sector, then the partition's entry takes the new start and size. Everything is checked
  // before the first write: a start below the free space before the partition (or, for a logical
  // partition, on its boot record), a GPT disk or a head that would reach a segment write nothing.
  ZKRESULT resizeAnchorRight(NETWPART_LIMITS* limits, bool retest);
  // With the end kept: the segments the new head would reach moved up or given up at their fronts.
  ZKRESULT changeSegmentsForHead(const std::vector<NW_RIGHT_SEGMENT_STEP>& steps, bool retest);
  // Slot 13: a resize to newSize sectors with the start kept. Lists of moved blocks are not
  // handled (1, nothing changed).
  ZKRESULT Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) override;
  // Every segment's data-area relative start moves by delta (the data area's first sector moved
  // the other way while the data stayed); the table entries follow.
  void shiftSegmentStarts(std::int64_t delta);
  // What the next open needs to finish or put back a change of the hot-fix area to newAreaSize.
  ZKRESULT makeResizeRecord(std::uint32_t newAreaSize, NW_RESIZE_RECORD* record);
  // The hot-fix area takes the size the limits chose, as one switch that a cut leaves whole (the
  // record of both sides and a journal headed in the last sector, or with that sector in use a
  // journalled switch recorded at sector 40); one that cannot be so is refused
  // (ERR_NW_NOT_ONE_SWITCH) with nothing written.
  ZKRESULT changeArea(NETWPART_LIMITS* limits);
  // The partition's sectors from `from` (partition-relative) on outside every segment, and its
  // volumes' free blocks there: absolute, sorted, apart runs.
  ZKRESULT freeOfVolumes(std::uint64_t from, std::vector<SECTOR_RUN>* out);

  // ---- Mirror sets resized as one (nw_mirror_resize.cpp) ----
  // The primary's resize with every partner following: each partner's plan (the same size, data
  // area and hot-fix area, its segments at the same data-area places) is checked before the first
  // write on any member (ERR_NW_NO_ROOM_FOR_SEGMENTS when one cannot follow,
  // ERR_NW_MIRROR_MEMBER_MISSING when a listed member is on no open disk); then the primary is
  // resized, then each partner. Partners are opened one at a time (a set of up to sixteen members
  // against eight partition handles), once for their checks and once for their resizes; a partner
  // whose data area or segments changed in between is not resized (ERR_NW_NO_ROOM_FOR_SEGMENTS).
  // A copy is refused (ERR_LAYER_NOT_AVAILABLE): its primary is resized.
  ZKRESULT resizeMirrorSet(NETWPART_LIMITS* limits, bool retest, ZKERRORMGR* mgr);
  // The partner's limits for the primary's plan `limits`, checked; ERR_NW_NO_ROOM_FOR_SEGMENTS (or
  // another code of the checks) when it cannot follow.
  ZKRESULT planMirrorPartner(NETWPART_LIMITS& limits, NETWPART_VOLUME* partner, NETWPART_LIMITS* out);
  // The primary's segment resized to the limits, then the segment of the same table index of
  // every partner with the same start and size. Each partner's segment must be alike the
  // primary's (ERR_NW_SEGMENT_NOT_FOUND, ERR_NW_BLOCK_SHIFT) and have room for the change
  // (ERR_NW_NO_ROOM_FOR_SEGMENTS), checked before the first write on any member, the partners
  // opened one at a time as for resizeMirrorSet (ERR_NW_BLOCK_SHIFT when a partner's segment moved
  // between its check and its resize). A copy is refused (ERR_LAYER_NOT_AVAILABLE).
  ZKRESULT resizeMirroredSegment(NetW_Segment* seg, NETWSI_LIMITS* limits, bool retest);
  // The check of a mirror-set member against every other member on the open disks that holds a
  // segment of the same volume: a data area of another size or segments at other places is a
  // finding (ERR_NW_MIRROR_SIZES_DIFFER, with both data-area sizes), as a resize cut between the
  // primary and its copies leaves it.
  ZKRESULT checkMirrorPartners(ZKERRORMGR* mgr);
  // While set, resize and resizeSegment act on this member alone: its primary leads the set.
  void setFollowsPrimary(bool follows) { followsPrimary_ = follows; }

  // ---- Whole segments (nw_segment_moves.cpp) ----
  // The segment's used blocks copied into `free` (of this or another NetWare partition), then the
  // segment itself moved there (or, with `copy`, a second entry made there), and the definition
  // tables of both partitions written. Nothing is written when the range does not fit
  // (ERR_NW_BAD_RANGE), runs into a segment (ERR_NW_REGION_OVERLAP), the other partition holds
  // eight segments (ERR_NW_TOO_MANY_SEGMENTS) or the read test fails.
  ZKRESULT moveSegment(NetW_Segment* segment, const FreeSpace& free, bool retest, bool copy);
  // Only the data of moveSegment: the segment's entry still describes the source.
  ZKRESULT moveSegmentData(NetW_Segment* segment, const FreeSpace& free, bool retest);
  // A free place (data-area sector into *via) clear of the segment, of its destination `to` and of
  // every other segment, for a move whose destination overlaps the segment; false when the move
  // does not overlap or no such place exists.
  bool findStepPlace(const NetW_Segment* segment, std::uint32_t to, std::uint32_t* via);
  // Gives back the redirected blocks of [first, first + count) (data-area sectors) after their data
  // was moved out, except those reaching into [keep, keep + keepCount).
  ZKRESULT releaseMovedBlocks(std::uint32_t first, std::uint32_t count, std::uint32_t keep, std::uint32_t keepCount);
  // Copies the region's used pieces to the same offsets from free.start, through the mover (whose
  // transfers read the source partition and write the destination). Inside one partition an
  // overlapping destination is copied from the end backward when it lies after the source, else
  // forward. With retest the destination sectors the source does not cover are read-tested first.
  ZKRESULT moveRegion(const NwRegion& region, const FreeSpace& free, NWMover* mover, bool retest);
  // The segment with that table index leaves the partition (and the volume it belongs to), the
  // others are numbered anew and the definition table is written; in a mirror set every member
  // loses its segment of that index. ERR_NW_SEGMENT_NOT_FOUND (nothing written) when a member
  // lacks it.
  ZKRESULT removeSegment(std::int32_t index);
  // The segment with that table index takes the volume name (at most 15 characters), and so does
  // the segment of that index of every mirror member; nothing is written here. When any of them
  // lacks the segment (ERR_NW_SEGMENT_NOT_FOUND) no name changes.
  ZKRESULT setSegmentName(const char* name, std::int32_t index);

  // ---- Ids, mirror sets, copies and restores ----
  // A restored or copied partition becomes one of its own: a new id (at least 10 above every id
  // present) in its header, and with a hot-fix area in its MIRROR00 copies with a member list of
  // itself alone; the record's id, data start and mirror bits follow.
  ZKRESULT restampAfterRestore(PI* source);
  // Finishes a copy of `source`: its volume names registered, a new id, redirected blocks written
  // home (the copy's own sectors are sound), and with kNwCopyJoinMirror a place in the source's
  // mirror set. The target's bad sectors cannot be carried over (ERR_NW_TOO_MANY_BAD).
  ZKRESULT FixupAfterCopy(SECT_LIST* targetBadSectors, PI* source, std::uint32_t flags) override;
  // Whether a volume with a segment in this partition has segments in other partitions too.
  ZKRESULT hasSpanningVolume(bool* spanning);
  // Hides this partition, or with wholeSet every member of its mirror set, primary first
  // (ERR_NW_NO_SEGMENT without a primary), through `hide` (the engine's partition hide). A
  // partition outside a set is hidden alone.
  ZKRESULT hideMirrorSet(bool wholeSet, ZKRESULT (*hide)(PI*));
  // Writes every redirected block back to its home and gives its spare block back.
  ZKRESULT resolveRedirectedBlocks();

 private:
  std::unique_ptr<RedirectionArea> m_pRedirectArea;
  std::uint8_t* m_pDefTable = nullptr;
  bool hasRedirectionArea_ = false;
  std::uint8_t sector0_[kNwSectorSize] = {};
  bool segmentsRepointed_ = false;
  bool followsPrimary_ = false;
  std::uint8_t mirrorHeader_[kNwMirrorShortSize] = {};
  char tableName_[16] = {};
  std::uint32_t m_numberOfSegmentEntries = 0;
  std::uint8_t tableHeaderBytes_[12] = {};
  std::vector<SegStruct> segments_;

  // The table image of a segment list under this object's name and header bytes.
  void BuildVdt(const std::vector<SegStruct>& segments, std::uint8_t table[kNwSectorSize]) const;
};

// The figures of one segment entry, for listings.
struct NW_SEGMENT_SUMMARY {
  char volumeName[16];
  std::uint32_t segmentNumber;
  std::uint32_t segmentsInVolume;
  std::uint32_t startSector;  // partition-relative
  std::uint32_t sectors;
  std::uint32_t sectorsPerBlock;
  std::uint32_t blocksInVolume;
};
// The layout figures of a NetWare partition record: data start and size, redirection area size
// and spare blocks in use, and its segments. Opens and closes the volume object.
struct NW_PARTITION_SUMMARY {
  bool hotFix = false;
  std::uint32_t dataStart = 0, dataSize = 0, redirectionAreaSize = 0, redirectedBlocks = 0;
  std::uint32_t partitionId = 0;
  // Of a mirror-set member: whether it is the set's primary, and the member ids its MIRROR00
  // header lists (empty outside a set).
  bool mirrorPrimary = false;
  std::vector<std::uint32_t> mirrorMembers;
  std::vector<NW_SEGMENT_SUMMARY> segments;
};
ZKRESULT nwSummarizePartition(PI* pi, NW_PARTITION_SUMMARY* out);
// Whether the NetWare partition may be copied: ERR_NW_SPANNING_NOT_COPIED when one of its volumes
// spans partitions, else 0 (also for a layout that does not read: the copy finds that itself).
ZKRESULT nwCheckCopyAllowed(PI* pi);
