// The point in a format where the old volume is given up.
#pragma once

#include "disk/pi.h"
#include "foundation/result_codes.h"

// Overwrites the partition's first sector (bytes 0xF6) just before a format writes the first
// structure of its new volume: a format cut short then leaves no old boot sector in front of
// half-made structures, so the partition is never taken for the old volume. Everything that can
// refuse the format (its layout, the read test of its sectors, the places that bad sectors rule
// out) runs before this call, so a refused format leaves the old volume as it was. A first
// sector that already holds nothing (all zeros, or all 0xF6) is left as it is.
ZKRESULT BeginFormatWrites(PI* pi);
// The same for the partition's sector `offset`, where a file system other than by its first
// sector is known (the ext2 superblock).
ZKRESULT GiveUpFormatSector(PI* pi, std::uint32_t offset);
