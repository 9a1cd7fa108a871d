// The limits of a NetWare partition's resize: the smallest and largest size it may take and, for a
// chosen size, the new size of its data area and of its redirection (hot-fix) area. A mirror set
// is kept in step: the primary's limits are bounded by every member's.
//
// With the start kept, a data area that shrinks below its segments takes the sectors it loses from
// all of them (distributeShrink): each segment gives up free blocks at its end in proportion to its
// free space, never below its least size, and the segments behind move down, into the sectors the
// ones before gave up and the gaps between them, only as far as they must. The chosen change of
// each segment is kept by its place in the partition's list (a NETWSI_LIMITS per slot, none for one
// that stays). What the segments cannot give up makes the chosen size grow by the missing blocks
// (ERR_NW_NO_ROOM_FOR_SEGMENTS beyond the maximum). A segment whose volume cannot be read whole, a
// segment followed by more segments of its volume (a change would renumber their blocks), and every
// segment of a mirror set (whose members would have to follow) stays where it lies with its size,
// and so do the segments before it. With the end kept (anchor right) the segments keep their ends where they lie on the
// disk as well, and so does the data area's end: the start may move down into free space before
// the partition, or up into the partition. When the new head and the definition table would reach
// segments, those are first moved up whole into a gap before the next one or give up free blocks
// at their front, walked from the last to the first; a size beyond what they can make room for is
// refused (the limits keep the original size).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_structures.h"
#include "engine/fs/partition_limits.h"
#include "foundation/result_codes.h"

class NETWPART_VOLUME;
struct NetW_Segment;

// With the end kept, what one segment (by its place in the partition's list) does before the new
// head is laid: it moves up whole to a place that does not overlap its old one, or gives up whole
// blocks at its front and keeps its end.
struct NW_RIGHT_SEGMENT_STEP {
  std::uint32_t position = 0;
  std::uint32_t oldStart = 0;
  std::uint32_t oldSize = 0;
  std::uint32_t newStart = 0;
  std::uint32_t newSize = 0;
  bool move = false;
};

inline constexpr ZKRESULT ERR_NW_NO_ROOM_FOR_SEGMENTS = 511;
// The hot-fix area a partition without one gets when its start moves with its end kept and the
// data area would otherwise not be whole blocks: 192 + 8 sectors, plus the odd sectors.
inline constexpr std::uint32_t kNwRightCreatedArea = 200;

class NETWPART_LIMITS : public PARTITION_LIMITS {
 public:
  NETWPART_LIMITS() = default;
  ~NETWPART_LIMITS() override = default;

  // The end stays: the maximum is the room from the lowest start to the original end, the minimum
  // where the new head still ends before the segments, moved up or given up at their fronts.
  void SetAnchorRight() override;
  // Picks the size and derives the data-area and redirection-area sizes; a failure leaves the
  // limits at the original size.
  void SetSize(std::uint32_t size, std::uint32_t round) override;
  // Checks the derived sizes against the chosen size and the disk (0 or ERR_NW_PARTITION_LIMITS)
  // and the segments' chosen changes against their neighbours and the data area
  // (ERR_NW_SEGMENT_LIMITS).
  ZKRESULT validateLimits();

  // The change chosen for the segment at a place of the partition's list (null: it stays as it
  // lies). setSegLimits takes over the object and drops the one it replaces.
  NETWSI_LIMITS* getSegLimits(std::uint32_t position) const;
  void setSegLimits(std::uint32_t position, NETWSI_LIMITS* limits);
  // With the start kept: how many sectors the data area's first sector moves down (what the hot-fix
  // area gives up), so that a segment that stays starts that much further into the data area.
  std::uint32_t getCredit() const { return credit_; }

  std::uint32_t getLDASize() const { return ldaSize_; }
  std::uint32_t getLDABlocks() const { return ldaSize_ / 8; }
  std::uint32_t getRedirAreaSize() const { return redirAreaSize_; }
  std::uint32_t getOldLDASize() const { return oldLdaSize_; }
  std::uint32_t getOldLDABlocks() const { return oldLdaSize_ / 8; }
  std::uint32_t getOldRedirAreaSize() const { return oldRedirAreaSize_; }
  std::uint32_t getTailSectors() const { return tailSectors_; }
  std::uint32_t getDataEnd() const { return dataEnd_; }
  // With the end kept: the segment steps a chosen size needs, last segment first (none when the
  // new head ends before the first segment). False when the segments cannot make room for it.
  bool PlanRightSegments(std::uint32_t chosen, std::vector<NW_RIGHT_SEGMENT_STEP>* steps) const;

 private:
  friend class NETWPART_VOLUME;
  ZKRESULT ApplySize(std::uint32_t size, std::uint32_t round);
  // With the start kept: spreads what the segments must give up for the chosen data-area size over
  // them and places them; raises the data-area size where they cannot give up enough.
  ZKRESULT distributeShrink();
  void clearSegLimits();
  ZKRESULT validateSegLimits() const;
  // The least size at which the segments fit as distributeShrink places them, from a first guess.
  std::uint32_t LeastLeftSize(std::uint32_t guess);
  // With the end kept: the hot-fix area size a chosen size gives, and whether the new head leaves
  // every segment where it lies.
  std::uint32_t RightHeadSize(std::uint32_t chosen) const;
  bool RightSizeFits(std::uint32_t chosen) const;
  // The data-area relative sector (of the old data area) from which the segments must lie for a
  // chosen size with the end kept, and whether they can be brought there.
  std::int64_t RightFrontier(std::uint32_t chosen) const;
  bool PlanRightFrontier(std::int64_t frontier, std::vector<NW_RIGHT_SEGMENT_STEP>* steps) const;

  // Each segment in list order, as the end-kept planning sees it: start, size, sectors per block
  // and the least size it may give up down to (its size when it can give up nothing). Empty for a
  // mirror set, whose members would have to follow.
  struct RIGHT_SEGMENT {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    std::uint32_t spb = 0;
    std::uint32_t floor = 0;
  };
  std::vector<RIGHT_SEGMENT> rightSegments_;

  // Each segment in list order, as the start-kept planning sees it: the segment, its start (of the
  // present data area), its sectors and whole-block sectors, sectors per block, the least size it
  // may give up down to, and whether it must stay as it is.
  struct LEFT_SEGMENT {
    NetW_Segment* seg = nullptr;
    std::uint32_t start = 0;
    std::uint32_t sectors = 0;
    std::uint32_t whole = 0;
    std::uint32_t spb = 0;
    std::uint32_t floor = 0;
    bool fixed = false;
  };
  std::vector<LEFT_SEGMENT> leftSegments_;
  bool HasStepPlace(std::size_t i, std::int64_t to, const std::vector<std::int64_t>& size,
                    const std::vector<std::int64_t>& lowest) const;
  std::unique_ptr<NETWSI_LIMITS> segLimits_[kNwMaxVolSegments];
  std::uint32_t credit_ = 0;

  std::uint32_t ldaSize_ = 0;
  std::uint32_t redirAreaSize_ = 0;
  std::uint32_t oldLdaSize_ = 0;
  std::uint32_t oldRedirAreaSize_ = 0;
  std::uint32_t tailSectors_ = 0;
  std::uint32_t dataEnd_ = 0;
  // Data-area relative end of the last segment (0 without segments) and the first segment's
  // sectors per block (0 without segments).
  std::uint32_t segmentsEnd_ = 0;
  std::uint32_t firstSegmentBlock_ = 0;
  // Data-area relative start of the first segment; spare blocks in use (system and redirected).
  std::uint32_t firstSegmentStart_ = 0;
  std::uint32_t usedSpareBlocks_ = 0;
  // The limits of a mirror partner, asked by its primary: they do not ask partners of their own
  // (two damaged headers may name each other).
  bool asPartner_ = false;
  bool hasRedirectionArea_ = false;
  std::uint32_t oldDataStart_ = 0;
};
