// Moves of whole runs of sectors of NetWare partitions: a segment's data (or any run of a
// partition's sectors) copied into a free range of the same or another NetWare partition, in
// batches, with overlapping ranges copied in the direction that never overwrites what is still to
// be read, and an optional read test of the destination sectors first.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class Bitmap;
struct PI;

inline constexpr ZKRESULT ERR_NW_REGION_OVERLAP = 1459;    // an empty range, or one that runs into a neighbour
inline constexpr ZKRESULT ERR_NW_TOO_MANY_SEGMENTS = 1460;  // the target partition holds eight segments already
inline constexpr ZKRESULT ERR_NW_BAD_RANGE = 1462;          // the free range is too small or lies before the data area

// A free range of a NetWare partition that a run of sectors can move into. Sectors are counted
// from the partition's start.
struct FreeSpace {
  FreeSpace(PI* partition, std::uint32_t first, std::uint32_t sectors) : pi(partition), start(first), count(sectors) {}
  PI* pi;
  std::uint32_t start;
  std::uint32_t count;
  std::uint32_t getSectorsPerBlock() const { return 1; }
};

// A run of sectors to move: partition-relative start and count, moved in pieces of
// sectorsPerBlock; with `used`, only the pieces holding a set bit (bit 0 = the run's first sector).
struct NwRegion {
  PI* pi = nullptr;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::uint32_t sectorsPerBlock = 1;
  const Bitmap* used = nullptr;
};
