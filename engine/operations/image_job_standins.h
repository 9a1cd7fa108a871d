// Services the imaging jobs call that other parts of the engine provide: the restore of one
// partition and of a disk's first track, the store of the first track, the smallest restore size
// of an image partition, and the check and resize entry points. Until the check and resize entry
// points are linked in, image_job_standins.cpp answers for them: each answers
// ERR_LAYER_NOT_AVAILABLE and says so in the debug log.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
class PartStore;
class PARTITION_LIMITS;
struct PI;

// The restore of a partition and of the first track, and the smallest restore size.
#include "engine/operations/image_restore.h"

// The check and resize entry points.
ZKRESULT enCheck(PI* pi, std::uint32_t flags);
ZKRESULT enGetNoFailResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags);
ZKRESULT enResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
ZKRESULT enNoFailResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
