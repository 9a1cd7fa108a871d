// Services the imaging jobs call that other parts of the engine provide: the restore of one
// partition and of a disk's first track, the store of the first track, the smallest restore size
// of an image partition, and the check and resize entry points. Until those parts are linked in,
// image_job_standins.cpp answers for the ones not yet there: each answers ERR_LAYER_NOT_AVAILABLE
// and says so in the debug log, so that a job that needs them stops clearly instead of going on.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
class PartStore;
class PARTITION_LIMITS;
struct PI;

// Restores stored partition `number` (from 1) into the free space; the image's partition record
// stays open.
ZKRESULT RetrievePartition(PI* freeSpace, PartStore* store, std::uint32_t number, std::uint32_t flags);
// The first track of the disk into the image's MBR stream, and back.
ZKRESULT zkStoreMbr(DRIVE_INFO* disk, PartStore* store);
ZKRESULT zkRetrieveMbr(DRIVE_INFO* disk, PartStore* store);
// The smallest partition (sectors) that can hold stored partition `number` (from 1); 0 when the
// record cannot be opened.
std::uint32_t GetImageMinSectsByIndex(PartStore* store, std::uint32_t number);

// The check and resize entry points.
ZKRESULT enCheck(PI* pi, std::uint32_t flags);
ZKRESULT enGetNoFailResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags);
ZKRESULT enResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
ZKRESULT enNoFailResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
