// The bounds of one volume segment's resize inside the free space around it in its partition
// (lowest and highest start, least and greatest size) and the start and size chosen within them.
// Sizes and starts are in sectors; starts are relative to the partition's data area.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct NetW_Segment;

inline constexpr std::uint32_t kNwAnchorLeft = 1;   // the start stays
inline constexpr std::uint32_t kNwAnchorRight = 2;  // the end stays
inline constexpr std::uint32_t kNwSegmentMove = 3;  // a partition's resize copies it whole elsewhere
inline constexpr ZKRESULT ERR_NW_BLOCK_SHIFT = 1481;  // a start shift that is not whole blocks

class NETWSI_LIMITS {
 public:
  NETWSI_LIMITS(NetW_Segment* seg, std::uint32_t anchor);
  NETWSI_LIMITS(NetW_Segment* seg, const NETWSI_LIMITS& source);
  // A change chosen by a partition's resize: the segment's new start and size counted from the
  // partition's new data area, whose first sector lies `credit` sectors before the present one (so
  // that the segment, left as it is, starts at its present start plus the credit).
  NETWSI_LIMITS(NetW_Segment* seg, std::uint32_t anchor, std::uint32_t newStart, std::uint32_t newSize,
                std::uint32_t credit);
  virtual ~NETWSI_LIMITS() = default;

  // Every bound, the new start and the new size at the segment's present start and size.
  void reset();
  // The size rounded to whole blocks (half a block or more goes up) within the bounds; without a
  // left anchor the highest start follows, so that the segment still ends inside its room.
  void setSize(std::uint32_t size);
  // The start moved to the initial block alignment shifted by offset (the data area's own shift
  // when the partition moves), within the bounds.
  void setStart(std::uint32_t start, std::int32_t offset);

  NetW_Segment* getSegment() const { return m_pSeg; }
  std::uint32_t getInitialSize() const { return initialSize_; }
  std::uint32_t getInitialStart() const { return initialStart_; }
  std::uint32_t getLowestStart() const { return lowestStart_; }
  std::uint32_t getHighestStart() const { return highestStart_; }
  std::uint32_t getMinSize() const { return minSize_; }
  std::uint32_t getMaxSize() const { return maxSize_; }
  std::uint32_t getNewSize() const { return newSize_; }
  std::uint32_t getNewStart() const { return newStart_; }
  std::uint32_t getAnchor() const { return anchor_; }
  bool isAnchorRightOnly() const { return anchor_ == kNwAnchorRight; }
  // With a partition's resize: the segment's data is copied whole to its new place (the size
  // stays and the two places do not overlap), rather than grown and shrunk into it.
  bool isMove() const { return anchor_ == kNwSegmentMove; }
  std::uint32_t getCredit() const { return credit_; }

 private:
  friend struct NetW_Segment;
  NetW_Segment* m_pSeg;
  std::uint32_t initialSize_ = 0;
  std::uint32_t initialStart_ = 0;
  std::uint32_t lowestStart_ = 0;
  std::uint32_t highestStart_ = 0;
  std::uint32_t minSize_ = 0;
  std::uint32_t maxSize_ = 0;
  std::uint32_t newSize_ = 0;
  std::uint32_t newStart_ = 0;
  std::uint32_t anchor_ = 0;
  std::uint32_t credit_ = 0;
  // The highest start for the initial size: setSize works from it, so that choosing a size twice
  // does not move the bound twice.
  std::uint32_t highestForInitial_ = 0;
};
