// Free-space records: every usable gap of a disk is a record of fs code FS_FREE, so that the
// layers above can offer to create partitions there. Also every record's room to grow, the
// reserved region and the rounding of partition placement.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// Rounding modes of RoundToUnit and RoundToUnitEnd.
inline constexpr std::uint32_t ROUND_UP = 0;
inline constexpr std::uint32_t ROUND_DOWN = 1;
inline constexpr std::uint32_t ROUND_NEAREST = 2;

// Makes the free-space records of a disk (its old ones must be gone) and sets every record's room.
ZKRESULT BuildFreeSpacePis(DRIVE_INFO* disk);
void DropFreeSpacePis(DRIVE_INFO* disk);
ZKRESULT MakeFreeSpacePi(std::uint32_t start, std::uint32_t count, DRIVE_INFO* disk, bool logical, bool link);
// Sets the process-wide reserved region, then rebuilds the free space of the first disk.
ZKRESULT SetReservedRegion(std::uint32_t start, std::uint32_t count);

// value rounded to base + k x unit (up, down or nearest); below base gives base.
std::uint32_t RoundToUnit(std::uint32_t base, std::uint32_t unit, std::uint32_t value, std::uint32_t mode);
// value rounded so that value + offset ends on a unit boundary; below unit - offset gives that.
std::uint32_t RoundToUnitEnd(std::uint32_t offset, std::uint32_t unit, std::uint32_t value, std::uint32_t mode);
