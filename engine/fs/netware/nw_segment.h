// The segments of NetWare volumes. A segment is one run of sectors in the data area of a NetWare
// partition, described by one entry of that partition's volume definition table. Every segment
// sits in two lists: its partition's list (pi->si, in table order when built, start order for
// later insertions) and the list of the volume it belongs to (in position order, built when the
// volume opens, nw_volume.h).
#pragma once

#include <cstdint>

#include "engine/fs/netware/nw_structures.h"
#include "foundation/result_codes.h"

struct PI;
class Bitmap;
class NWFat;
class NWVolume;
class NETWPART_VOLUME;
class NETWSI_LIMITS;
class ZKERRORMGR;

inline constexpr ZKRESULT ERR_NW_BAD_BLOCK_SHIFT = 1442;
inline constexpr ZKRESULT ERR_NW_BAD_SEGMENT_POSITION = 1443;
inline constexpr ZKRESULT ERR_NW_BAD_SEGMENT_COUNT = 1444;
inline constexpr std::uint32_t kNwMaxSegmentsPerVolume = 32;
inline constexpr ZKRESULT ERR_NW_MOVE_PLAN = 2020;  // the move plan cannot be carried out as it stands

struct NetW_Segment {
  NetW_Segment(PI* pi, const std::uint8_t* entry, std::int32_t tableIndex);
  ~NetW_Segment();
  NetW_Segment(const NetW_Segment&) = delete;
  NetW_Segment& operator=(const NetW_Segment&) = delete;

  std::int32_t getTableIndex() const { return tableIndex_; }
  std::uint32_t getBlockShift() const { return m_SegStruct.blockShift; }
  std::uint32_t getSectorsPerBlock() const { return 1u << (m_SegStruct.blockShift & 31); }
  std::uint32_t getSegmentCount() const { return m_SegStruct.segmentsInVolume; }
  std::uint32_t getMySegmentPosition() const { return m_SegStruct.segmentNumber; }
  std::uint8_t getEntryByte23() const { return m_SegStruct.byte23; }
  std::uint32_t getVolumeStamp() const { return m_SegStruct.stamp; }
  std::uint32_t getStartingDiskSector() const { return m_SegStruct.startingDiskSector; }
  std::uint32_t getSectorsInSegment() const { return m_SegStruct.sectorsInSegment; }
  std::uint32_t getBlocksInVolume() const { return m_SegStruct.blocksInVolume; }
  std::uint32_t getFirstBlockInSegment() const { return m_SegStruct.firstVolumeBlock; }
  std::uint32_t getFirstFatBlock() const { return m_SegStruct.fatBlock; }
  std::uint32_t getMirrorFatBlock() const { return m_SegStruct.mirrorFatBlock; }
  std::uint32_t getFirstDirBlock() const { return m_SegStruct.directoryBlock; }
  std::uint32_t getMirrorDirBlock() const { return m_SegStruct.mirrorDirectoryBlock; }
  std::uint32_t getBlocksInSegment() const { return getSectorsInSegment() / getSectorsPerBlock(); }
  // The last volume block the segment holds (first - 1 for a segment smaller than a block).
  std::uint32_t getLastBlockInSegment() const { return getFirstBlockInSegment() + getBlocksInSegment() - 1; }
  // Partition-relative first sector.
  std::uint32_t getAbsoluteStartSector() const;
  const SegStruct& entry() const { return m_SegStruct; }
  PI* getPi() const { return m_pPi; }
  // The segment now lives in another partition record; answers the previous one.
  PI* setPi(PI* pi) {
    PI* previous = m_pPi;
    m_pPi = pi;
    return previous;
  }
  // One bit per sector of the segment (bit 0 its first): its blocks that the volume's FAT uses, or
  // every sector when the volume cannot be built whole.
  ZKRESULT markUsedSectors(Bitmap* map);
  // The same bits set in a map made by the caller, the segment's first sector at bit `at`.
  ZKRESULT markUsedSectorsAt(Bitmap* map, std::uint32_t at);
  // The free sectors as imaging counts them: those of the volume's free blocks and the partial
  // block at the end, or none when the volume cannot be built whole (imaging then keeps every
  // sector of the segment).
  std::uint32_t getImageFreeSectors();
  NWVolume* getVolume() const { return volume_; }

  // The counted name with a zero byte; `out` holds 16 bytes.
  void getName(char out[16]) const;
  void setName(const char* name);
  // "NAME(position)".
  void getDisplayName(char out[24]) const;

  // Usage figures, worked out from the volume's FAT when stale (at construction and after a size
  // change): the free sectors (free blocks and a partial block at the end) and the fewest sectors
  // the segment can shrink to (its used blocks with room for their FAT blocks, and at least up to
  // the FAT blocks' standard places). A volume that cannot be built leaves them as they were.
  ZKRESULT getFreeSectors(std::uint32_t* out);
  ZKRESULT getMinSectors(std::uint32_t* out);
  // Sectors less free sectors; all of them when the figures cannot be worked out.
  std::uint32_t getUsedSectors();
  void setStartingDiskSector(std::uint32_t sector) { m_SegStruct.startingDiskSector = sector; }
  void setSectorCount(std::uint32_t sectors) {
    m_SegStruct.sectorsInSegment = sectors;
    usageStale_ = true;
  }

  // Volume-wide entry fields, kept in step by the volume (nothing is written here).
  void setVolumeStamp(std::uint32_t v) { m_SegStruct.stamp = v; }
  void setSegmentCount(std::uint32_t v) { m_SegStruct.segmentsInVolume = static_cast<std::uint8_t>(v); }
  void setMySegmentPosition(std::uint32_t v) { m_SegStruct.segmentNumber = static_cast<std::uint8_t>(v); }
  void setBlocksInVolume(std::uint32_t v) { m_SegStruct.blocksInVolume = v; }
  void setFirstBlockInSegment(std::uint32_t v) { m_SegStruct.firstVolumeBlock = v; }
  void setFirstFatBlock(std::uint32_t v) { m_SegStruct.fatBlock = v; }
  void setMirrorFatBlock(std::uint32_t v) { m_SegStruct.mirrorFatBlock = v; }
  void setFirstDirBlock(std::uint32_t v) { m_SegStruct.directoryBlock = v; }
  void setMirrorDirBlock(std::uint32_t v) { m_SegStruct.mirrorDirectoryBlock = v; }
  void setTableIndex(std::int32_t i) { tableIndex_ = i; }

  // The segment grows to newSize sectors, at its front when newStart lies before its start (the
  // new blocks come first and the blocks after them are renumbered), else at its back: the FAT
  // gets the entries and FAT blocks the new blocks need, the entries of every segment of the volume
  // are written, and the FAT blocks are re-laid from this segment on. With `fat`, the caller's
  // FAT reference is replaced by one on the grown FAT. ERR_NW_FAT_IN_USE when someone else holds
  // the FAT; before the entries are written a failure leaves the segment and the volume as they were.
  ZKRESULT growTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat);
  // The segment shrinks to newSize sectors, giving blocks up at its front when newStart lies after
  // its start, else at its back: the used blocks there move to free blocks of the segment first.
  // ERR_NW_NO_ROOM_TO_RESIZE below the used blocks (plus one block for the volume's first segment).
  ZKRESULT shrinkTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat);
  // The bounds of this segment's resize inside the free space around it in `part`'s data area,
  // after the limits' reset. A failure to work out the least size resets them and is the answer.
  ZKRESULT getLimits(NETWSI_LIMITS* limits, NETWPART_VOLUME* part);
  // Moves and resizes the segment to the limits' new start and size: with testSectors the sectors
  // newly taken in are read-tested first; the segment grows at its front and its back until it
  // covers its new place, then gives up what lies outside it. A start shift that is not whole
  // blocks (ERR_NW_BLOCK_SHIFT) or a size below the used blocks (ERR_NW_NO_ROOM_TO_RESIZE) is
  // refused before anything is written.
  ZKRESULT resize(NETWSI_LIMITS* limits, std::uint32_t messageId, int testSectors);
  // The least size a shrink may reach: the used sectors, and a block more for the volume's first
  // segment.
  std::uint32_t getShrinkFloor();

  // Carries out a move plan for the blocks of this segment (the FAT's entry range): moves[b] = the
  // block b's data goes to (0: it stays). The data is copied, FAT links, chain heads, the
  // volume's first blocks and the directory follow, the old blocks are freed. A plan that names a
  // target twice, outside the range or on a block that stays is refused (ERR_NW_MOVE_PLAN) before
  // anything moves.
  ZKRESULT relocateBlocks(std::uint32_t* moves);
  std::uint32_t sectorOfBlock(std::uint32_t b) const {
    return (b - getFirstBlockInSegment()) * getSectorsPerBlock() + getAbsoluteStartSector();
  }
  std::uint32_t blockOfSector(std::uint32_t s) const {
    return (s - getAbsoluteStartSector()) / getSectorsPerBlock() + getFirstBlockInSegment();
  }

  // Block shift 3..7, segment count at most 32, position at most 31: else 1442, 1444, 1443 logged.
  ZKRESULT validate(ZKERRORMGR* mgr) const;

  // Links the segment into a partition list in start order. 1440 for a table index of 8 or more,
  // ERR_NW_SEGMENT_START when it runs into the following segment; either leaves the list as it is.
  ZKRESULT insertIntoPartition(NetW_Segment** head);
  void removeFromPartition(NetW_Segment** head);
  // Unlinks the segment from its volume list; with `detach` the volume is told.
  void removeFromVolume(NetW_Segment** head, bool detach);

  NetW_Segment* nextInPartition = nullptr;
  NetW_Segment* prevInPartition = nullptr;
  NetW_Segment* nextInVolume = nullptr;
  NetW_Segment* prevInVolume = nullptr;

 private:
  friend void nwInsertVolumeSegment(NetW_Segment**, NetW_Segment*, int, NWVolume*);
  std::int32_t tableIndex_;
  PI* m_pPi;
  NWVolume* volume_ = nullptr;
  SegStruct m_SegStruct;
  std::uint32_t freeSectors_ = 0;
  std::uint32_t minSectors_ = 0;
  bool usageStale_ = true;
  ZKRESULT computeUsage();
  ZKRESULT resizeInVolume(NETWSI_LIMITS* limits, std::uint32_t messageId, int testSectors);
  // shrinkTo's work once it is checked and covered.
  ZKRESULT shrinkBlocksTo(std::uint32_t newSize, std::uint32_t newStart, NWFat** fat);
};

// Builds pi->si from the partition's volume definition table (at most eight entries, table order).
// On any error nothing is kept and pi->si stays null.
ZKRESULT nwBuildSegmentList(PI* pi, NetW_Segment** head);
// Deletes every segment of the list and clears the head.
void nwFreeSegmentList(NetW_Segment** head);
NetW_Segment* nwFindSegmentByIndex(NetW_Segment* list, std::int32_t index);

// Inserts s into a volume list at its position; where two segments claim one position, the one
// that scores higher stays (ties keep the one already there).
void nwInsertVolumeSegment(NetW_Segment** head, NetW_Segment* s, int count, NWVolume* volume);
// -1 when s cannot stand between prev and next in the volume, else how well it fits.
int nwScoreSegment(const NetW_Segment* s, const NetW_Segment* prev, const NetW_Segment* next, const NWVolume* volume);

// Hands the list builder and freer to the disk layer.
void RegisterNetWareSegmentLists();
