// A NetWare volume as a whole: volume blocks numbered from 0 that lie in the segments of one or
// more NetWare partitions, on one or more disks. It maps a block to its partition sector, reads
// and writes blocks, shares its FAT and directory table among users, checks itself and gives the
// map of its used blocks for imaging. Volumes are made and found through the volume manager
// (nw_volmgr.h).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/netware/nw_segment.h"
#include "foundation/result_codes.h"

class Bitmap;
class NWFat;
class RedirectionArea;
class NWDir;
class ZKERRORMGR;
struct PI;

inline constexpr ZKRESULT ERR_NW_NO_SEGMENT_FOUND = 1403;
inline constexpr ZKRESULT ERR_NW_INVALID_BLOCK = 1406;
inline constexpr ZKRESULT ERR_NW_SEGMENT_MISSING = 1414;
inline constexpr ZKRESULT ERR_NW_FAT_IN_USE = 1436;
inline constexpr ZKRESULT ERR_NW_BLOCK_TOTAL = 1441;
inline constexpr ZKRESULT ERR_NW_UNEQUAL_SEGMENTS = 1445;
inline constexpr ZKRESULT ERR_NW_FIRST_BLOCK = 1447;
inline constexpr ZKRESULT ERR_NW_BLOCKS_IN_VOLUME = 1448;
inline constexpr ZKRESULT ERR_NW_FAT_BLOCK = 1449;
inline constexpr ZKRESULT ERR_NW_MIRROR_FAT_BLOCK = 1450;
inline constexpr ZKRESULT ERR_NW_DIR_BLOCK = 1451;
inline constexpr ZKRESULT ERR_NW_MIRROR_DIR_BLOCK = 1452;
inline constexpr char kNwLocalHost[] = "000.000.000.000";

class NWVolume {
 public:
  NWVolume(NetW_Segment* seed, std::uint32_t partitionId);
  ~NWVolume();
  NWVolume(const NWVolume&) = delete;
  NWVolume& operator=(const NWVolume&) = delete;

  // Collects the volume's segments from every NetWare partition of every open disk.
  // ERR_NW_NO_SEGMENT (1419) without the home partition, ERR_NW_NO_SEGMENT when none fits.
  ZKRESULT open();

  // The shared FAT, loaded on first use; each get is paired with one release.
  ZKRESULT getFat(NWFat** out);
  ZKRESULT adoptFat(NWFat* fat);
  void releaseFat(NWFat** fat);
  ZKRESULT getDir(NWDir** out);
  void releaseDir(NWDir** dir);
  bool isFatInUse() const { return fatUsers_ > 0; }
  int getFatUseCount() const { return fatUsers_; }

  NetW_Segment* findSegmentForBlock(std::uint32_t block) const;
  ZKRESULT readBlock(std::uint32_t block, void* buffer);
  ZKRESULT writeBlock(std::uint32_t block, const void* buffer);
  // Runs of blocks, one transfer per segment they cross; the sectors of a block whose home went bad
  // are read from and written to the spare block of its partition's hot-fix area that holds them.
  // The first failing transfer ends the call with its code. With `verify` the written blocks are read back and compared (ERR_WRITE_FAULT).
  ZKRESULT readBlocks(std::uint32_t first, std::uint32_t count, void* buffer);
  ZKRESULT writeBlocks(std::uint32_t first, std::uint32_t count, const void* buffer, bool verify);

  // Segments present and consistent, then the directory and the FAT. Findings go to the manager;
  // the answer is the manager's when it asks to stop, else 0 (or an error that stopped the check).
  ZKRESULT check(ZKERRORMGR* mgr);
  // Frees the chains of the FAT that nothing names (a head no directory entry names, or the rest of
  // a chain whose head is gone), as the check files them, and writes the FAT; a chain stops where
  // it meets a block a named chain holds. *chains: how many were freed.
  ZKRESULT freeLostChains(std::uint32_t* chains);
  // Sets the bits of the chain from `first` in a bitmap of blocks-in-volume bits.
  ZKRESULT markChain(Bitmap* map, std::uint32_t first);
  // One bit per volume block: with `fromChains` the blocks of the FAT's, the directory's and the
  // live files' chains (a live file below a deleted directory is not one: a purge takes it), else
  // every block whose FAT entry is in use.
  ZKRESULT getBlockBitmap(Bitmap** out, bool fromChains);

  // The volume's first blocks and block count; each setter brings the segment entries in step
  // (updateSegments).
  void setFirstFatBlock(std::uint32_t b);
  void setMirrorFatBlock(std::uint32_t b);
  void setFirstDirBlock(std::uint32_t b);
  void setMirrorDirBlock(std::uint32_t b);
  void setBlocksInVolume(std::uint32_t n);
  // While a relocation has no room for both FAT copies: the mirror FAT block takes the primary's
  // number and follows it; restoreMirrorFat gives the mirror its own first block back.
  void dropMirrorFat();
  void restoreMirrorFat(std::uint32_t block);
  bool mirrorFollowsPrimary() const { return mirrorFollows_; }
  // Puts the volume-wide values into every segment's entry in memory: segment count, blocks in
  // volume, the four first blocks, the volume name, and each segment's first block and position
  // from the segments before it. Nothing is written.
  ZKRESULT updateSegments();
  // Raises the stamp and writes the definition table of every partition that holds a segment of
  // the volume (with alsoMirrors, the tables of its mirror members too), the entries numbered in
  // their partition's list order. The first failure (a partition that cannot be read, a table
  // that cannot be written) ends it and is the answer.
  ZKRESULT writeEntries(bool alsoMirrors);
  // The free sectors of the segments (those whose usage can be worked out). The caller holds a
  // reference on the volume, so that working out a segment's usage cannot rebuild it.
  std::uint32_t getFreeSectors();

  // Partition sectors [sector, sector + count) of a segment's partition, through its hot-fix area.
  ZKRESULT transferSectors(PI* pi, std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write);

  // After a segment changed size or place, or the volume was restored: from the segment at
  // `position` on, the data blocks standing on the FAT blocks' standard places move away, the FAT
  // chains are rebuilt there and the entries written. `moves` and `fat` may be given by a resize
  // (null: made here). ERR_NW_FAT_IN_USE when someone else holds the FAT; ERR_NW_NO_ROOM_TO_RESIZE
  // when a segment has no room for both FAT copies.
  ZKRESULT relocateSegmentBlocks(std::uint32_t position, std::uint32_t* moves, NWFat* fat);
  // The volume's four first blocks that moved (bit set in `moved`) take their new numbers; with
  // `clear` their moves entries and bits are cleared.
  void updateFirstBlocks(std::uint32_t* moves, Bitmap* moved, bool clear);

  // Takes a segment into the volume list at its position (where two claim one position, the one
  // that fits better stays).
  void attachSegment(NetW_Segment* s) { nwInsertVolumeSegment(&m_pSi, s, 1, this); }
  void detachSegment(NetW_Segment* s);
  // Counting of the segments the volume list holds (the list code keeps it).
  void segmentAttached() { ++attached_; }
  void segmentDropped() { --attached_; }

  NetW_Segment* getSegments() const { return m_pSi; }
  bool spansPartitions() const;
  // Drops the hot-fix table kept for the partition: the next transfer reads it anew (after the
  // partition's hot-fix area changed).
  void forgetArea(PI* pi);
  std::uint32_t getStamp() const { return stamp_; }
  std::uint32_t getBlockShift() const { return blockShift_; }
  std::uint32_t getSectorsPerBlock() const { return sectorsPerBlock_; }
  std::uint32_t getBytesPerBlock() const { return sectorsPerBlock_ * 512; }
  std::uint32_t getFirstFatBlock() const { return firstFat_; }
  std::uint32_t getMirrorFatBlock() const { return mirrorFat_; }
  std::uint32_t getFirstDirBlock() const { return firstDir_; }
  std::uint32_t getMirrorDirBlock() const { return mirrorDir_; }
  std::uint32_t getBlocksInVolume() const { return blocks_; }
  std::uint32_t getPartitionId() const { return partitionId_; }
  std::uint32_t getSegmentCount() const { return segmentCount_; }
  std::uint32_t getAttachedSegments() const { return attached_; }
  std::uint8_t getEntryByte23() const { return byte23_; }
  const char* getName() const { return name_; }
  const char* getHostId() const { return host_; }
  bool refusesMirrorCopies() const { return refusesMirrorCopies_; }
  // While set, the volume outlives the detaching of its last segment (a delete takes its segments
  // away one by one and destroys it itself).
  void setBeingDestroyed(bool v) { beingDestroyed_ = v; }
  void setRefusesMirrorCopies(bool v) { refusesMirrorCopies_ = v; }

 private:
  ZKRESULT findSegments(NetW_Segment** head);
  ZKRESULT blockIo(std::uint32_t first, std::uint32_t count, void* buffer, bool write);
  // The loaded hot-fix area of a partition, null for a partition without one; loaded once for the
  // volume's life.
  ZKRESULT areaOf(PI* pi, RedirectionArea** out);

  std::uint32_t stamp_, blockShift_, sectorsPerBlock_, firstFat_, mirrorFat_, firstDir_, mirrorDir_, blocks_;
  std::uint32_t partitionId_, segmentCount_, attached_ = 0;
  std::uint8_t byte23_;
  char name_[16] = {};
  char host_[16] = {};
  bool beingDestroyed_ = false;
  bool mirrorFollows_ = false;
  bool refusesMirrorCopies_ = false;
  NetW_Segment* m_pSi = nullptr;
  NWFat* fat_ = nullptr;
  int fatUsers_ = 0;
  NWDir* dir_ = nullptr;
  int dirUsers_ = 0;
  std::vector<std::uint8_t> verifyBuffer_;
  std::vector<std::pair<PI*, std::unique_ptr<RedirectionArea>>> areas_;
};

// The remote address text of the record's disk, "000.000.000.000" for a local disk.
void nwHostIdOf(const PI* pi, char out[16]);

// Volumes keep a partition's hot-fix table for their transfers: when this goes out of scope, every
// volume with a segment in the partition reads it anew (after the partition's layout changed).
class NW_FORGET_AREA_ON_EXIT {
 public:
  explicit NW_FORGET_AREA_ON_EXIT(PI* pi) : pi_(pi) {}
  ~NW_FORGET_AREA_ON_EXIT();
  NW_FORGET_AREA_ON_EXIT(const NW_FORGET_AREA_ON_EXIT&) = delete;
  NW_FORGET_AREA_ON_EXIT& operator=(const NW_FORGET_AREA_ON_EXIT&) = delete;

 private:
  PI* pi_;
};

// The lost chains of every volume with a segment in the NetWare partition freed (freeLostChains);
// *chains: how many, over all of them.
ZKRESULT nwFreeLostChains(PI* pi, std::uint32_t* chains);
