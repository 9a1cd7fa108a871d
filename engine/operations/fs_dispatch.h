// The file-system check and the resize limits by file-system code, and the size of a NetWare NSS
// partition's expansion area, as the imaging operations call them.
//
// The check and the limits belong to the check, move and resize entry points, which are not part
// of the engine yet; fs_dispatch_standin.cpp answers for them until they land (and goes then):
// - zkCheckFs answers ERR_LAYER_NOT_AVAILABLE and says so in the debug log, so that an operation
//   that must check a volume first stops instead of going on unchecked;
// - enGetResizeLimits gives limits whose smallest size is the partition's present size: an image
//   then never offers to shrink the partition on restore, which is always safe;
// - nwReadNssMediaExpand answers ERR_LAYER_NOT_AVAILABLE (the engine has no NetWare support yet).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
class FILESYSTEM;
class PARTITION_LIMITS;

// Checks the partition's file system through the given volume object (or one of its own); flags
// non-zero: report only, fix nothing.
ZKRESULT zkCheckFs(PI* pi, FILESYSTEM* fs, std::uint32_t flags);
// A new limits object for a resize of the partition; the caller deletes it (also after a failure
// that left one).
ZKRESULT enGetResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags);
// Sectors of the NSS expansion area at the end of a partition of type 0x69.
ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors);
